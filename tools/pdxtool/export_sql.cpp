// Tables as SQL. The text form and the SQLite library form share the value
// decoding (record_values), so both give back the same values.
#include "export_sql.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "dump_format.h"
#include "pdx/codec.h"
#include "pdx/text.h"

namespace pdxexport {
namespace {

using pdx::FieldType;

std::string utf8_or_escaped(int code_page, std::string_view bytes) {
  std::string b(bytes);
  if (auto u = pdx::to_utf8(code_page, b)) return *u;
  // The same fallback as the CSV export, so both forms agree on such text.
  return pdxdump::escape(b);
}

bool is_text(FieldType t) { return t == FieldType::kAlpha || t == FieldType::kMemo; }

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_hex(std::string* out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    out->push_back(kHexDigits[c >> 4]);
    out->push_back(kHexDigits[c & 15]);
  }
}

// Text with a CR goes out in another form: the sqlite3 shell drops a CR at
// the end of each line it reads, even inside a string literal (and a chain
// of char(13) calls runs into its expression depth limit on long memos).
// So does text with a NUL, where the shell's statement would end. (For
// PostgreSQL, text with a NUL never gets here: see unfit_reason.)
void append_quoted(std::string* out, std::string_view text, Dialect d) {
  const bool has_cr = text.find('\r') != std::string_view::npos;
  if (d == Dialect::kSqlite && (has_cr || text.find('\0') != std::string_view::npos)) {
    *out += "CAST(X'";
    append_hex(out, text);
    *out += "' AS TEXT)";
    return;
  }
  if (has_cr) *out += 'E';  // PostgreSQL's escape string: \r, and \\ for a backslash
  out->push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      out->push_back('\'');
    } else if (has_cr && c == '\\') {
      out->push_back('\\');
    } else if (c == '\r') {
      *out += "\\r";
      continue;
    }
    out->push_back(c);
  }
  out->push_back('\'');
}

// Flushes in large pieces: a million records go out without a write per line.
class Buffered {
 public:
  explicit Buffered(std::ostream& out) : out_(out) { buf_.reserve(kFlushAt + 4096); }
  ~Buffered() { flush(); }
  std::string* buf() { return &buf_; }
  void maybe_flush() {
    if (buf_.size() >= kFlushAt) flush();
  }
  void flush() {
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
  }

 private:
  static constexpr size_t kFlushAt = 256 << 10;
  std::ostream& out_;
  std::string buf_;
};

// PostgreSQL's calendar, as day numbers of ours (proleptic Gregorian, day 1 =
// 0001-01-01; a year before 1 counted astronomically, year 0 being 1 BC).
const int32_t kPgFirstDay = pdx::codec::days_from_civil(-4713, 11, 24);  // 4714-11-24 BC
const int32_t kPgLastDate = pdx::codec::days_from_civil(5874897, 12, 31);
const int32_t kPgLastTimestampDay = pdx::codec::days_from_civil(294276, 12, 31);
constexpr int32_t kDayMs = 86400000;

// The year of a date as the dump prints it ("Y-MM-DD...", Y signed and
// padded to 4 digits), and the text after it; false for any other form.
bool split_year(std::string_view iso, int* year, std::string_view* rest) {
  const size_t sign = !iso.empty() && iso[0] == '-' ? 1 : 0;
  const size_t dash = iso.find('-', sign);
  if (dash == std::string_view::npos || dash == sign) return false;
  int y = 0;
  auto r = std::from_chars(iso.data() + sign, iso.data() + dash, y);
  if (r.ec != std::errc() || r.ptr != iso.data() + dash) return false;
  *year = sign ? -y : y;
  *rest = iso.substr(dash);
  return true;
}

// The day number of the date that begins `iso`; false when it holds none.
bool day_of(std::string_view iso, int32_t* day) {
  int y;
  std::string_view rest;
  auto digit = [&](size_t at) { return rest[at] >= '0' && rest[at] <= '9'; };
  if (!split_year(iso, &y, &rest) || rest.size() < 6 || rest[0] != '-' || rest[3] != '-' ||
      !digit(1) || !digit(2) || !digit(4) || !digit(5))
    return false;
  auto two = [&](size_t at) { return (rest[at] - '0') * 10 + (rest[at + 1] - '0'); };
  *day = pdx::codec::days_from_civil(y, unsigned(two(1)), unsigned(two(4)));
  return true;
}

// A date or timestamp of ours in PostgreSQL's form: years before 1 as
// (1 - year) BC, so proleptic 0000-03-01 is 0001-03-01 BC, the same day.
void append_pg_datetime(std::string* out, std::string_view iso) {
  int y;
  std::string_view rest;
  out->push_back('\'');
  if (split_year(iso, &y, &rest) && y < 1) {
    char buf[16];
    out->append(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%04d", 1 - y)));
    *out += rest;
    *out += " BC";
  } else {
    *out += iso;
  }
  out->push_back('\'');
}

// Characters of UTF-8 text (bytes that do not continue a sequence).
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A comment line's text: a line break in a name would end the comment.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

pdx::Status at_record(pdx::Status st, uint32_t seq) {
  return st.with("while reading record " + std::to_string(seq + 1));
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

std::string column_type(const pdx::FieldDesc& f, Dialect d) {
  const bool pg = d == Dialect::kPostgres;
  switch (f.type) {
    case FieldType::kAlpha:
      return pg ? "VARCHAR(" + std::to_string(f.size) + ")" : "TEXT";
    case FieldType::kMemo:
      return "TEXT";
    case FieldType::kShort:
      return "SMALLINT";
    // Not "INTEGER" in SQLite: an INTEGER PRIMARY KEY becomes the rowid,
    // which would turn a blank key into a made-up number.
    case FieldType::kLong:
    case FieldType::kAutoInc:
      return pg ? "INTEGER" : "INT";
    case FieldType::kNumber:
    case FieldType::kCurrency:
      return pg ? "DOUBLE PRECISION" : "REAL";
    // SQLite would round a NUMERIC column's 32 digits to a double.
    // The scale as the value prints (append_bcd keeps it to 0..32).
    case FieldType::kBcd:
      return pg ? "NUMERIC(32," + std::to_string(std::clamp(int(f.decimals), 0, 32)) + ")" : "TEXT";
    // SQLite keeps dates as ISO 8601 text, the form its date functions read.
    case FieldType::kDate:
      return pg ? "DATE" : "TEXT";
    case FieldType::kTime:
      return pg ? "TIME" : "TEXT";
    case FieldType::kTimestamp:
      return pg ? "TIMESTAMP" : "TEXT";
    case FieldType::kLogical:
      return pg ? "BOOLEAN" : "INTEGER";
    default:
      return pg ? "BYTEA" : "BLOB";
  }
}

std::vector<std::string> column_names(const pdx::Table& table) {
  std::vector<std::string> out;
  for (const auto& f : table.fields())
    out.push_back(utf8_or_escaped(table.info().code_page, f.name));
  return out;
}

std::string create_table_sql(const pdx::Table& table, const std::string& name, Dialect d,
                             KeyForm key) {
  const auto& fields = table.fields();
  const auto names = column_names(table);
  std::string s = "CREATE TABLE " + quote_identifier(name) + " (";
  for (size_t f = 0; f < fields.size(); ++f) {
    s += f ? ",\n  " : "\n  ";
    s += quote_identifier(names[f]) + " " + column_type(fields[f], d);
  }
  const int keys =
      table.info().keyed ? std::min<int>(table.info().key_fields, int(fields.size())) : 0;
  if (keys > 0) {
    s += key == KeyForm::kPrimary ? ",\n  PRIMARY KEY (" : ",\n  UNIQUE (";
    for (int k = 0; k < keys; ++k) s += (k ? ", " : "") + quote_identifier(names[k]);
    s += ")";
  }
  return s + "\n);\n";
}

namespace {

pdx::Status field_value(pdx::Table& table, const pdx::Record& rec, size_t f, Value* out,
                        std::vector<uint8_t>* blob) {
  namespace c = pdx::codec;
  const pdx::FieldDesc& fd = table.fields()[f];
  const int cp = table.info().code_page;
  Value& v = *out;
  v.kind = Value::Kind::kNull;
  v.s.clear();
  if (fd.offset + fd.size > rec.data.size())
    return pdx::Status(pdx::err::kCorruptHeader,
                       "field " + std::to_string(f + 1) + " lies outside the record");
  const uint8_t* p = rec.data.data() + fd.offset;
  auto set_text = [&](Value::Kind k, std::string s) {
    v.kind = k;
    v.s = std::move(s);
  };
  switch (fd.type) {
    case FieldType::kAlpha: {
      size_t n = 0;
      while (n < fd.size && p[n] != 0) ++n;
      if (n > 0)
        set_text(Value::Kind::kText, utf8_or_escaped(cp, {reinterpret_cast<const char*>(p), n}));
      break;
    }
    case FieldType::kShort: {
      int16_t x;
      if (c::decode_short(p, &x)) v.kind = Value::Kind::kInt, v.i = x;
      break;
    }
    case FieldType::kLong:
    case FieldType::kAutoInc: {
      int32_t x;
      if (c::decode_long(p, &x)) v.kind = Value::Kind::kInt, v.i = x;
      break;
    }
    case FieldType::kNumber:
    case FieldType::kCurrency: {
      double x;
      if (c::decode_double(p, &x)) v.kind = Value::Kind::kReal, v.d = x;
      break;
    }
    case FieldType::kDate: {
      int32_t x;
      if (c::decode_long(p, &x)) set_text(Value::Kind::kDate, pdxdump::format_date(x)), v.i = x;
      break;
    }
    case FieldType::kTime: {
      int32_t x;
      if (c::decode_long(p, &x)) set_text(Value::Kind::kTime, pdxdump::format_time(x)), v.i = x;
      break;
    }
    case FieldType::kTimestamp: {
      double x;
      if (c::decode_double(p, &x))
        set_text(Value::Kind::kTimestamp, pdxdump::format_timestamp(x)), v.d = x;
      break;
    }
    case FieldType::kLogical: {
      bool x;
      if (c::decode_logical(p, &x)) v.kind = Value::Kind::kBool, v.i = x ? 1 : 0;
      break;
    }
    case FieldType::kBcd:
      if (pdxdump::append_bcd(&v.s, p, fd.decimals)) v.kind = Value::Kind::kDecimal;
      break;
    default:
      if (pdx::is_blob(fd.type)) {
        if (c::all_zero(p, fd.size)) break;
        PDX_RETURN_IF_ERROR(table.read_blob(f, rec, blob));
        std::string_view b(reinterpret_cast<const char*>(blob->data()), blob->size());
        if (is_text(fd.type))
          set_text(Value::Kind::kText, utf8_or_escaped(cp, b));
        else
          set_text(Value::Kind::kBlob, std::string(b));
      } else if (!c::all_zero(p, fd.size)) {
        // Bytes fields, and types this reader does not know: the stored bytes.
        set_text(Value::Kind::kBlob, std::string(reinterpret_cast<const char*>(p), fd.size));
      }
  }
  return pdx::Status();
}

// Whether a value goes out as NULL: blank, or one the column cannot hold.
bool goes_out_null(const pdx::FieldDesc& f, const Value& v, Dialect d) {
  return v.kind == Value::Kind::kNull || !unfit_reason(f, v, d).empty();
}

// The first record (counted from 0) with a key field that goes out as NULL,
// and that field; record_count() when there is none.
pdx::Status find_null_key(pdx::Table& table, Dialect d, uint32_t* seq_out, size_t* field_out) {
  const auto& fields = table.fields();
  const size_t keys = std::min<size_t>(size_t(std::max(table.info().key_fields, 0)), fields.size());
  const uint32_t n = table.record_count();
  *seq_out = n;
  pdx::Record rec;
  Value v;
  std::vector<uint8_t> blob;
  for (uint32_t seq = 0; seq < n; ++seq) {
    pdx::Status st = table.read(seq, &rec);
    for (size_t f = 0; st.ok() && f < keys; ++f) {
      st = field_value(table, rec, f, &v, &blob);
      if (st.ok() && goes_out_null(fields[f], v, d)) {
        *seq_out = seq;
        *field_out = f;
        return pdx::Status();
      }
    }
    if (!st.ok()) return at_record(st, seq);
  }
  return pdx::Status();
}

}  // namespace

pdx::Status record_values(pdx::Table& table, const pdx::Record& rec, std::vector<Value>* out) {
  out->resize(table.fields().size());
  std::vector<uint8_t> blob;
  for (size_t f = 0; f < out->size(); ++f)
    PDX_RETURN_IF_ERROR(field_value(table, rec, f, &(*out)[f], &blob));
  return pdx::Status();
}

std::string unfit_reason(const pdx::FieldDesc& f, const Value& v, Dialect d) {
  if (d != Dialect::kPostgres) return {};
  switch (v.kind) {
    case Value::Kind::kDecimal:
      if (v.s.find_first_of("abcdef") != std::string::npos)
        return "BCD " + v.s + " has digits that are not decimal";
      return {};
    case Value::Kind::kDate:
      if (v.i < kPgFirstDay || v.i > kPgLastDate)
        return "date " + v.s + " lies outside PostgreSQL's dates (4714-11-24 BC to 5874897-12-31)";
      return {};
    case Value::Kind::kTimestamp: {
      int32_t day;
      if (!day_of(v.s, &day) || day < kPgFirstDay || day > kPgLastTimestampDay)
        return "timestamp " + v.s +
               " lies outside PostgreSQL's timestamps (4714-11-24 BC to 294276-12-31)";
      return {};
    }
    case Value::Kind::kTime:
      if (v.i < 0 || v.i > kDayMs) return "time " + v.s + " lies outside 00:00:00 to 24:00:00";
      return {};
    case Value::Kind::kText:
      if (v.s.find('\0') != std::string::npos) return "text holds a NUL character";
      if (f.type == FieldType::kAlpha && utf8_length(v.s) > size_t(f.size))
        return "text of " + std::to_string(utf8_length(v.s)) + " characters does not fit VARCHAR(" +
               std::to_string(f.size) + ")";
      return {};
    default:
      return {};
  }
}

void append_literal(std::string* out, const Value& v, Dialect d) {
  const bool pg = d == Dialect::kPostgres;
  switch (v.kind) {
    case Value::Kind::kNull:
      *out += "NULL";
      return;
    case Value::Kind::kInt: {
      char buf[24];
      out->append(buf, std::to_chars(buf, buf + sizeof buf, v.i).ptr);
      return;
    }
    case Value::Kind::kBool:
      if (pg)
        *out += v.i ? "TRUE" : "FALSE";
      else
        out->push_back(v.i ? '1' : '0');
      return;
    case Value::Kind::kReal:
      // SQL has no literal for these; each dialect has its own spelling.
      if (std::isnan(v.d)) {
        *out += pg ? "'NaN'" : "NULL";
      } else if (std::isinf(v.d)) {
        if (pg)
          *out += v.d > 0 ? "'Infinity'" : "'-Infinity'";
        else
          *out += v.d > 0 ? "9e999" : "-9e999";
      } else {
        pdxdump::append_double(out, v.d);
      }
      return;
    case Value::Kind::kDecimal:
      // Exact in PostgreSQL's NUMERIC; kept as text in SQLite (see column_type).
      if (pg)
        *out += v.s;
      else
        append_quoted(out, v.s, d);
      return;
    case Value::Kind::kDate:
    case Value::Kind::kTimestamp:
      if (pg)
        append_pg_datetime(out, v.s);
      else
        append_quoted(out, v.s, d);
      return;
    case Value::Kind::kTime:
    case Value::Kind::kText:
      append_quoted(out, v.s, d);
      return;
    case Value::Kind::kBlob:
      *out += pg ? "'\\x" : "X'";
      append_hex(out, v.s);
      out->push_back('\'');
      return;
  }
}

pdx::Status export_sql(pdx::Table& table, const std::string& name, Dialect d, std::ostream& out,
                       const pdx::ProgressFn& progress, Unfit* unfit) {
  const uint32_t n = table.record_count();
  const auto& fields = table.fields();
  const auto names = column_names(table);
  const bool pg = d == Dialect::kPostgres;
  // SQLite's PRIMARY KEY (not an INTEGER one) takes NULLs; PostgreSQL's does not.
  KeyForm key = KeyForm::kPrimary;
  uint32_t null_key_seq = n;
  size_t null_key_field = 0;
  if (pg && table.info().keyed && table.info().key_fields > 0) {
    PDX_RETURN_IF_ERROR(find_null_key(table, d, &null_key_seq, &null_key_field));
    if (null_key_seq < n) key = KeyForm::kUnique;
  }
  pdx::Status st;
  {
    Buffered o(out);
    std::string* buf = o.buf();
    *buf += "-- " + one_line(quote_identifier(name)) + ": " + std::to_string(n) + " records, " +
            (pg ? "PostgreSQL" : "SQLite") + " dialect, written by pdxtool export --sql.\n";
    if (key == KeyForm::kUnique) {
      std::string cols;
      for (int k = 0; k < table.info().key_fields && k < int(fields.size()); ++k)
        cols += (k ? ", " : "") + quote_identifier(names[k]);
      *buf += "-- The key (" + one_line(cols) + ") is UNIQUE, not PRIMARY KEY: field " +
              one_line(quote_identifier(names[null_key_field])) + " of record " +
              std::to_string(null_key_seq + 1) +
              " goes out as NULL, which a PRIMARY KEY refuses and UNIQUE takes.\n";
    }
    // '\x..' is a bytea literal only with standard strings, the default
    // since PostgreSQL 9.1; set it so an older server reads it the same. Text
    // is UTF-8 whatever the client's locale says.
    if (pg) *buf += "SET standard_conforming_strings = on;\nSET client_encoding = 'UTF8';\n";
    *buf += "BEGIN;\n";
    *buf += create_table_sql(table, name, d, key);
    const std::string insert = "INSERT INTO " + quote_identifier(name) + " VALUES (";
    pdx::Record rec;
    std::vector<Value> values;
    for (uint32_t seq = 0; seq < n; ++seq) {
      if (progress && !progress(seq, n)) {
        st = pdx::Status(pdx::err::kStopped, "Stopped");
        break;
      }
      st = table.read(seq, &rec);
      if (st.ok()) st = record_values(table, rec, &values);
      if (!st.ok()) {
        st = at_record(st, seq);
        break;
      }
      *buf += insert;
      for (size_t f = 0; f < values.size(); ++f) {
        if (f) buf->push_back(',');
        if (pg) {
          if (std::string why = unfit_reason(fields[f], values[f], d); !why.empty()) {
            *buf += "NULL";
            if (unfit && unfit->count++ < Unfit::kNamed)
              unfit->first.push_back("record " + std::to_string(seq + 1) + ", field " +
                                     quote_identifier(names[f]) + ": " + why);
            continue;
          }
        }
        append_literal(buf, values[f], d);
      }
      *buf += ");\n";
      o.maybe_flush();
    }
    if (st.ok()) {
      *buf += "COMMIT;\n";
      if (progress) progress(n, n);
    }
  }
  if (!st.ok()) return st;
  return out ? pdx::Status() : pdx::Status(pdx::err::kIoWrite, "Cannot write the output");
}

}  // namespace pdxexport
