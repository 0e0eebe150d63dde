/*
 * Turns dump text back into header data and stored field bytes. A DumpReader must get read_header
 * first: it reads up to #data and keeps the field count and announced record count, against which
 * next_row checks each row and the #end line. The values next_row hands out are still escaped
 * text, and encode_value turns one at a time into bytes of a record, or into BLOb contents. Those
 * values are views into the reader's line buffer, so they must be used before the next call.
 */
#include "dump_parse.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "pdx/codec.h"

namespace pdxdump {
namespace {

using pdx::FieldType;
namespace codec = pdx::codec;

// Empty items are kept, so "a<TAB><TAB>b" gives three and an empty string gives one. The views
// point into the caller's text and live no longer than it does.
std::vector<std::string_view> split_tabs(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t tab = s.find('\t', start);
    if (tab == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, tab - start));
    start = tab + 1;
  }
}

// The number must fill the whole string and fit T; a leading plus sign or space fails. *out may
// have changed even on failure: "12x" stores 12 and returns false.
template <class T>
bool parse_int(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Fixed-width unsigned decimal of exactly n digits.
bool digits(std::string_view s, size_t n, int* out) {
  // Unlike parse_int this takes no sign, so "-1" cannot pass as a two-digit month or minute.
  if (s.size() != n) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

pdx::Status bad(const std::string& what) { return pdx::Status(pdx::err::kBadValue, what); }

}  // namespace

bool parse_date(std::string_view s, int32_t* day) {
  // YYYY-MM-DD; the year may carry a sign or more digits (damaged dates).
  if (s.size() < 10) return false;
  // The last six characters are "-MM-DD" and the rest is the year: "-002-04-06" gives the year -2.
  std::string_view ys = s.substr(0, s.size() - 6);
  int y, m, d;
  if (!parse_int(ys, &y) || s[s.size() - 6] != '-' || s[s.size() - 3] != '-') return false;
  if (!digits(s.substr(s.size() - 5, 2), 2, &m) || !digits(s.substr(s.size() - 2), 2, &d)) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  const int64_t v = codec::days_from_civil(y, unsigned(m), unsigned(d));
  int yy;
  unsigned mm, dd;
  // Converting back finds days the month does not have. It also catches a day number changed by
  // the narrowing to int32_t, since the date then comes out different.
  codec::civil_from_days(static_cast<int32_t>(v), &yy, &mm, &dd);
  if (yy != y || int(mm) != m || int(dd) != d) return false;  // 2001-02-30 and the like
  *day = static_cast<int32_t>(v);
  return true;
}

bool parse_time(std::string_view s, int32_t* ms) {
  // [-]HH:MM:SS.mmm; hours may exceed 23 in damaged data and print so.
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.size() < 12) return false;
  // The last ten characters are ":MM:SS.mmm", so "100:00:00.000" has three hour digits. The size
  // check above leaves at least two and keeps the fixed positions below inside the string.
  const size_t hl = s.size() - 10;
  int64_t h;
  int m, sec, milli;
  // The sign is already gone, so h < 0 refuses a second minus.
  if (!parse_int(s.substr(0, hl), &h) || h < 0 || s[hl] != ':' || s[hl + 3] != ':' || s[hl + 6] != '.') return false;
  if (!digits(s.substr(hl + 1, 2), 2, &m) || !digits(s.substr(hl + 4, 2), 2, &sec) ||
      !digits(s.substr(hl + 7, 3), 3, &milli) || m > 59 || sec > 59)
    return false;
  // 12:34:56.789 gives 45296789.
  int64_t v = ((h * 60 + m) * 60 + sec) * 1000 + milli;
  if (neg) v = -v;
  // INT32_MIN is refused here, as encode_value does for longs and dates, so the lowest time
  // accepted is -596:31:23.647.
  if (v > INT32_MAX || v <= INT32_MIN) return false;
  *ms = static_cast<int32_t>(v);
  return true;
}

bool parse_timestamp(std::string_view s, double* ms) {
  size_t t = s.find('T');
  if (t == std::string_view::npos) {
    // Values outside the calendar print as plain numbers.
    auto r = std::from_chars(s.data(), s.data() + s.size(), *ms);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  }
  int32_t day, tm;
  // "2000-01-01T12:34:56.789" gives day 730120 and 45296789 ms, together 63082413296789, which a
  // double holds exactly.
  if (!parse_date(s.substr(0, t), &day) || !parse_time(s.substr(t + 1), &tm) || tm < 0) return false;
  *ms = double(day) * 86400000.0 + tm;
  return true;
}

// Writes 17 bytes to out, and only once the whole text has been accepted; on failure out is
// untouched.
bool parse_bcd(std::string_view s, int decimals, uint8_t* out) {
  if (decimals < 0 || decimals > 32) return false;
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string_view ip = s.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // Digits are needed on both sides of a point, so ".5" and "12." fail.
  if (ip.empty() || (dot != std::string_view::npos && fp.empty())) return false;
  // The fraction must have exactly the field's decimals and is never padded or rounded: with 4
  // decimals "12.34" fails and "12.3400" passes.
  if (fp.size() != size_t(decimals)) return false;
  // Leading zeros carry nothing (with 32 decimals the integer part is "0" and
  // has no digit position at all).
  size_t first = ip.find_first_not_of('0');
  ip = first == std::string_view::npos ? std::string_view() : ip.substr(first);
  if (ip.size() > size_t(32 - decimals)) return false;
  // The dump prints stored nibbles above 9 as a-f; they come back as such.
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  uint8_t n[32] = {};
  // The 32 digit positions are split at int_width. The integer part is right-aligned before it,
  // the fraction starts at it. With 4 decimals, "12" goes to positions 26 and 27 and the fraction
  // to 28 through 31.
  const size_t int_width = 32 - decimals;
  for (size_t i = 0; i < ip.size(); ++i) {
    int v = nib(ip[i]);
    if (v < 0) return false;
    n[int_width - ip.size() + i] = static_cast<uint8_t>(v);
  }
  for (size_t i = 0; i < fp.size(); ++i) {
    int v = nib(fp[i]);
    if (v < 0) return false;
    n[int_width + i] = static_cast<uint8_t>(v);
  }
  // The decimals share this byte with the sign: 4 decimals give 0xC4, or 0x44 when negative.
  out[0] = static_cast<uint8_t>((neg ? 0x40 : 0xC0) | decimals);
  for (int i = 0; i < 16; ++i) {
    uint8_t b = static_cast<uint8_t>((n[2 * i] << 4) | n[2 * i + 1]);
    // Negative values store their digits inverted, so the pair 12 becomes 0xED and leading zeros
    // become 0xFF. The first byte is not inverted.
    out[1 + i] = neg ? static_cast<uint8_t>(~b) : b;
  }
  return true;
}

pdx::Status encode_value(const pdx::FieldDesc& f, size_t index, std::string_view text, pdx::Record* rec) {
  uint8_t* p = rec->data.data() + f.offset;
  // Clearing first makes the field blank unless a value is written over it, and supplies the zeros
  // after a short Bytes value. After an error the previous contents are gone.
  std::memset(p, 0, f.size);
  // Compared before unescaping, because data consisting of \N is dumped with its backslash doubled
  // and so cannot match.
  if (text == kBlank) return pdx::Status();
  auto bytes = [&](std::string* out) -> pdx::Status {
    auto u = unescape(text);
    if (!u) return bad("malformed escape in \"" + std::string(text) + "\"");
    *out = std::move(*u);
    return pdx::Status();
  };
  switch (f.type) {
    case FieldType::kAlpha: {
      std::string s;
      PDX_RETURN_IF_ERROR(bytes(&s));
      // Sizes count bytes after unescaping: \xc4 is four characters in the dump but one byte in
      // the field.
      if (s.size() > f.size) return bad("text of " + std::to_string(s.size()) + " bytes in a field of " + std::to_string(f.size));
      // Reading an alpha field stops at its first zero byte, so anything after a NUL would be
      // lost.
      if (s.find('\0') != std::string::npos) return bad("NUL byte in an alpha value");
      codec::encode_alpha(s, p, f.size);
      return pdx::Status();
    }
    case FieldType::kBytes: {
      std::string s;
      PDX_RETURN_IF_ERROR(bytes(&s));
      if (s.size() > f.size) return bad(std::to_string(s.size()) + " bytes in a field of " + std::to_string(f.size));
      std::memcpy(p, s.data(), s.size());
      return pdx::Status();
    }
    case FieldType::kShort: {
      int16_t v;
      // Parsing into an int16_t already refuses values such as 40000; only -32768 needs its own
      // check.
      if (!parse_int(text, &v) || v == INT16_MIN) return bad("\"" + std::string(text) + "\" is no short (-32767..32767)");
      codec::encode_short(v, p);
      return pdx::Status();
    }
    case FieldType::kLong:
    case FieldType::kAutoInc: {
      int32_t v;
      if (!parse_int(text, &v) || v == INT32_MIN) return bad("\"" + std::string(text) + "\" is no long integer");
      codec::encode_long(v, p);
      return pdx::Status();
    }
    case FieldType::kDate: {
      int32_t v;
      // parse_date can return INT32_MIN, so it is excluded here; parse_time excludes it by itself.
      if (!parse_date(text, &v) || v == INT32_MIN) return bad("\"" + std::string(text) + "\" is no date (YYYY-MM-DD)");
      codec::encode_long(v, p);
      return pdx::Status();
    }
    case FieldType::kTime: {
      int32_t v;
      if (!parse_time(text, &v)) return bad("\"" + std::string(text) + "\" is no time (HH:MM:SS.mmm)");
      codec::encode_long(v, p);
      return pdx::Status();
    }
    case FieldType::kNumber:
    case FieldType::kCurrency: {
      double v;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      // Trailing text is an error, so "12abc" is not stored as 12.
      if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return bad("\"" + std::string(text) + "\" is no number");
      codec::encode_double(v, p);
      return pdx::Status();
    }
    case FieldType::kTimestamp: {
      double v;
      if (!parse_timestamp(text, &v)) return bad("\"" + std::string(text) + "\" is no timestamp (YYYY-MM-DDTHH:MM:SS.mmm)");
      codec::encode_double(v, p);
      return pdx::Status();
    }
    case FieldType::kLogical:
      if (text != "0" && text != "1") return bad("\"" + std::string(text) + "\" is no logical (0 or 1)");
      codec::encode_logical(text == "1", p);
      return pdx::Status();
    case FieldType::kBcd:
      // parse_bcd writes 17 bytes from p, so the field must be that wide.
      if (!parse_bcd(text, f.decimals, p))
        return bad("\"" + std::string(text) + "\" is no BCD value with " + std::to_string(f.decimals) + " decimals");
      return pdx::Status();
    case FieldType::kMemo:
    case FieldType::kFmtMemo:
    case FieldType::kBinary:
    case FieldType::kOle:
    case FieldType::kGraphic: {
      const bool digest_type = f.type == FieldType::kBinary || f.type == FieldType::kOle || f.type == FieldType::kGraphic;
      // Matches '#', a decimal length, ':' and 16 lowercase hex digits. The shortest is 19
      // characters, as in "#1:af63dc4c8601ec8c", and the size test keeps the indexing from the end
      // in range. Storing it would replace the real contents with their digest. Memo types are not
      // tested, since their dumps carry the contents themselves.
      if (digest_type && text.size() > 18 && text[0] == '#' && text[text.size() - 17] == ':' &&
          text.find_first_not_of("0123456789", 1) == text.size() - 17 &&
          text.substr(text.size() - 16).find_first_not_of("0123456789abcdef") == std::string_view::npos)
        return bad("field " + f.name + " holds only a digest of its contents: make the dump with --blobs=full");
      std::string s;
      PDX_RETURN_IF_ERROR(bytes(&s));
      // The field bytes in the record stay zero; only the contents are handed over, under the
      // field's index.
      rec->new_blobs[index].assign(s.begin(), s.end());
      return pdx::Status();
    }
  }
  return bad("field type this tool cannot write");
}

bool DumpReader::get_line() {
  // Overwrites line_, which ends the life of views split from the previous line. The count moves
  // only on success, so an error at the end of input names the last line read. A carriage return
  // is kept, so a dump with CRLF line ends fails at its first line.
  if (!std::getline(in_, line_)) return false;
  ++line_no_;
  return true;
}

pdx::Status DumpReader::error(const std::string& what) const {
  return pdx::Status(pdx::err::kBadValue, "line " + std::to_string(line_no_) + ": " + what);
}

pdx::Status DumpReader::read_header(ParsedHeader* out) {
  // The whole line is compared, so any other number after #dump is refused too.
  if (!get_line() || line_ != "#dump\t1") return error("expected \"#dump<TAB>1\" (is this a dump?)");
  if (!get_line() || line_.rfind("#table\t", 0) != 0) return error("expected the #table line");
  // Everything is collected in a local header and moved to *out at the end, so an error leaves the
  // caller's header unchanged.
  ParsedHeader h;
  std::optional<size_t> nfields;
  auto items = split_tabs(line_);
  for (size_t i = 1; i < items.size(); ++i) {
    std::string_view it = items[i];
    size_t eq = it.find('=');
    if (eq == std::string_view::npos) return error("#table item \"" + std::string(it) + "\" is not key=value");
    std::string_view k = it.substr(0, eq), v = it.substr(eq + 1);
    // Parses into whatever type dst points to, so that type sets the range: a negative record
    // count fails because x is unsigned.
    auto num = [&](auto* dst) { return parse_int(v, dst); };
    bool ok = true;
    if (k == "version") {
      int x = 0;
      ok = num(&x) && (x == 30 || x == 35 || x == 40 || x == 50 || x == 70);
      h.version = x;
    } else if (k == "keyed") {
      ok = v == "0" || v == "1";
      h.keyed = v == "1";
    } else if (k == "keys") {
      int x = 0;
      ok = num(&x) && x >= 0 && x <= 255;
      h.keys = x;
    } else if (k == "records") {
      uint64_t x = 0;
      ok = num(&x);
      h.records = x;
    } else if (k == "fields") {
      size_t x = 0;
      ok = num(&x);
      nfields = x;
    } else if (k == "codepage") {
      int x = 0;
      // "-" leaves code_page empty, which is distinct from a recorded 0.
      if (v != "-") ok = num(&x) && x >= 0 && x <= 0xFFFF, h.code_page = x;
    } else if (k == "blocksize") {
      uint32_t x = 0;
      ok = num(&x);
      h.block_size = x;
    }  // other items: later additions, ignored
    // Fields of h may already hold a rejected value here, but h is dropped with the error.
    if (!ok) return error("bad #table item \"" + std::string(it) + "\"");
  }
  for (;;) {
    if (!get_line()) return error("the dump ends before #data");
    if (line_ == "#data") break;
    if (line_.rfind("#index\t", 0) == 0) {
      auto parts = split_tabs(line_);
      if (parts.size() < 4) return error("an #index line has a name, options and at least one field");
      DumpIndex ix;
      if (parts[1] != "-") {
        auto name = unescape(parts[1]);
        if (!name || name->empty()) return error("bad index name \"" + std::string(parts[1]) + "\"");
        ix.name = *name;
      }
      if (parts[2] != "-") {
        std::string_view opts = parts[2];
        while (!opts.empty()) {
          const size_t comma = opts.find(',');
          const std::string_view o = opts.substr(0, comma);
          if (o == "nocase") ix.case_insensitive = true;
          else if (o == "unique") ix.unique = true;
          else return error("unknown index option \"" + std::string(o) + "\" (nocase, unique)");
          opts = comma == std::string_view::npos ? std::string_view() : opts.substr(comma + 1);
        }
      }
      for (size_t i = 3; i < parts.size(); ++i) {
        std::string_view v = parts[i];
        // The minus is a direction, not part of the number: "-3" means field index 2, descending.
        // Parsing the rest as unsigned refuses "--3".
        const bool desc = !v.empty() && v[0] == '-';
        if (desc) v.remove_prefix(1);
        size_t n = 0;
        // The range test needs the complete field list, which is why #field lines after an #index
        // line are refused below.
        if (!parse_int(v, &n) || n < 1 || n > h.fields.size())
          return error("index field \"" + std::string(parts[i]) + "\" is no field number of the #field lines above");
        ix.fields.push_back(static_cast<int>(n) - 1);
        ix.descending.push_back(desc);
      }
      h.indexes.push_back(std::move(ix));
      continue;
    }
    if (!h.indexes.empty()) return error("#field lines come before the #index lines");
    if (line_.rfind("#field\t", 0) != 0) return error("expected a #field, #index line or #data");
    auto parts = split_tabs(line_);
    // The count includes the "#field" tag itself; the sixth part is the decimals of a BCD field.
    if (parts.size() != 5 && parts.size() != 6) return error("a #field line has 4 or 5 items");
    size_t number;
    // Numbers must run 1, 2, 3 without gaps, so a lost or reordered #field line is noticed.
    if (!parse_int(parts[1], &number) || number != h.fields.size() + 1)
      return error("field number " + std::string(parts[1]) + ", expected " + std::to_string(h.fields.size() + 1));
    DumpField f;
    auto name = unescape(parts[2]);
    if (!name || name->empty()) return error("bad field name \"" + std::string(parts[2]) + "\"");
    f.name = *name;
    pdx::FieldType t;
    if (parts[3].size() != 1 || !pdx::type_from_letter(parts[3][0], &t))
      return error("unknown field type \"" + std::string(parts[3]) + "\"");
    f.letter = parts[3][0];
    if (!parse_int(parts[4], &f.size) || f.size < 1 || f.size > 255) return error("bad field size \"" + std::string(parts[4]) + "\"");
    if (t == pdx::FieldType::kBcd) {
      if (parts.size() != 6 || !parse_int(parts[5], &f.decimals) || f.decimals < 0 || f.decimals > 32)
        return error("a BCD field needs its decimals (0..32)");
    } else if (parts.size() == 6) {
      return error("only BCD fields have decimals");
    }
    h.fields.push_back(std::move(f));
  }
  if (h.fields.empty()) return error("the dump has no #field lines");
  // The fields= item is optional and is compared only when #table had it.
  if (nfields && *nfields != h.fields.size())
    return error("#table says fields=" + std::to_string(*nfields) + ", the dump has " + std::to_string(h.fields.size()));
  // Kept for next_row, which checks the width of each row and the final count against them.
  nfields_ = h.fields.size();
  records_ = h.records;
  *out = std::move(h);
  return pdx::Status();
}

pdx::Status DumpReader::next_row(std::vector<std::string_view>* values, bool* more) {
  *more = false;
  // Once #end has been accepted, further calls read nothing and report no more rows.
  if (ended_) return pdx::Status();
  if (!get_line()) return error("the dump ends without #end (truncated?)");
  // Checked before splitting, so tab is the one control character that gets through, and only as a
  // separator.
  for (unsigned char c : line_)
    if ((c < 0x20 && c != '\t') || c >= 0x7F)
      return error("byte 0x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15] +
                   " is not allowed in a dump (dumps are ASCII; make it without --text)");
  // With a second tab the line counts as a record, so a row of three or more values may begin with
  // "#end".
  if (line_.rfind("#end\t", 0) == 0 && line_.find('\t', 5) == std::string::npos) {
    uint64_t n;
    if (!parse_int(std::string_view(line_).substr(5), &n)) return error("bad #end line");
    // The rows read must match #end and, when #table gave records=, that number too. This catches
    // lines lost from the middle of a dump.
    if (n != rows_) return error("#end says " + std::to_string(n) + " records, the dump has " + std::to_string(rows_));
    if (records_ && *records_ != rows_)
      return error("#table says records=" + std::to_string(*records_) + ", the dump has " + std::to_string(rows_));
    ended_ = true;
    // Reads to the end of the input; empty lines are tolerated there, anything else is an error.
    while (get_line())
      if (!line_.empty()) return error("text after #end");
    return pdx::Status();
  }
  *values = split_tabs(line_);
  // An empty line splits into one empty value, so it passes only in a table with a single field.
  if (values->size() != nfields_)
    return error(std::to_string(values->size()) + " values, the table has " + std::to_string(nfields_) + " fields");
  ++rows_;
  *more = true;
  return pdx::Status();
}

}  // namespace pdxdump
