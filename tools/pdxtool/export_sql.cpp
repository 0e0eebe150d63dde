// Tables as SQL. The text form and the SQLite library form share the value
// decoding (record_values), so both give back the same values.
#include "export_sql.h"

#include <charconv>
#include <cmath>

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
void append_quoted(std::string* out, std::string_view text, Dialect d) {
  const bool has_cr = text.find('\r') != std::string_view::npos;
  if (has_cr && d == Dialect::kSqlite) {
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
    case FieldType::kBcd:
      return pg ? "NUMERIC(32," + std::to_string(f.decimals) + ")" : "TEXT";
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

std::string create_table_sql(const pdx::Table& table, const std::string& name, Dialect d) {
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
    s += ",\n  PRIMARY KEY (";
    for (int k = 0; k < keys; ++k) s += (k ? ", " : "") + quote_identifier(names[k]);
    s += ")";
  }
  return s + "\n);\n";
}

pdx::Status record_values(pdx::Table& table, const pdx::Record& rec, std::vector<Value>* out) {
  namespace c = pdx::codec;
  const auto& fields = table.fields();
  const int cp = table.info().code_page;
  out->resize(fields.size());
  std::vector<uint8_t> blob;
  for (size_t f = 0; f < fields.size(); ++f) {
    const pdx::FieldDesc& fd = fields[f];
    Value& v = (*out)[f];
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
        if (c::decode_long(p, &x)) set_text(Value::Kind::kText, pdxdump::format_date(x));
        break;
      }
      case FieldType::kTime: {
        int32_t x;
        if (c::decode_long(p, &x)) set_text(Value::Kind::kText, pdxdump::format_time(x));
        break;
      }
      case FieldType::kTimestamp: {
        double x;
        if (c::decode_double(p, &x)) set_text(Value::Kind::kText, pdxdump::format_timestamp(x));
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
          PDX_RETURN_IF_ERROR(table.read_blob(f, rec, &blob));
          std::string_view b(reinterpret_cast<const char*>(blob.data()), blob.size());
          if (is_text(fd.type))
            set_text(Value::Kind::kText, utf8_or_escaped(cp, b));
          else
            set_text(Value::Kind::kBlob, std::string(b));
        } else if (!c::all_zero(p, fd.size)) {
          // Bytes fields, and types this reader does not know: the stored bytes.
          set_text(Value::Kind::kBlob, std::string(reinterpret_cast<const char*>(p), fd.size));
        }
    }
  }
  return pdx::Status();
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
      if (pg && v.s.find_first_of("abcdef") == std::string::npos)
        *out += v.s;
      else
        append_quoted(out, v.s, d);
      return;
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
                       const pdx::ProgressFn& progress) {
  const uint32_t n = table.record_count();
  pdx::Status st;
  {
    Buffered o(out);
    std::string* buf = o.buf();
    // '\x..' is a bytea literal only with standard strings, the default
    // since PostgreSQL 9.1; set it so an older server reads it the same.
    if (d == Dialect::kPostgres) *buf += "SET standard_conforming_strings = on;\n";
    *buf += "BEGIN;\n";
    *buf += create_table_sql(table, name, d);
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
