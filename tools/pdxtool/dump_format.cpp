/*
 * Turns values, field names and table headers into the text of the dump, and quotes CSV fields.
 * The append functions do the work on a buffer the caller owns; the format functions wrap them
 * around a fresh string, so both give the same text. A timestamp is put together from the date and
 * time forms, and the header text is built from a plain struct that can be filled from an open
 * table. No state is kept between calls.
 */
#include "dump_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "pdx/codec.h"
#include "pdx/text.h"

namespace pdxdump {
namespace {

// Also used for BCD digits, where a nibble of 10 to 15 comes out as a to f.
constexpr char kHex[] = "0123456789abcdef";

// keep_high lets the bytes of multi-byte UTF-8 characters through. 0x7F is a control character and
// is escaped in both modes.
bool stands_as_is(unsigned char c, bool keep_high) {
  return (c >= 0x20 && c < 0x7F && c != '\\') || (keep_high && c >= 0x80);
}

// Accepts capitals too, although the escaping here writes lower case only.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void append_escaped(std::string* out, std::string_view bytes, bool keep_high) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    // Runs that need no escape go in with one append.
    const char* run = p;
    while (p < end && stands_as_is(static_cast<unsigned char>(*p), keep_high)) ++p;
    // The run is empty when two bytes in a row need escaping; the append then adds nothing.
    out->append(run, p);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '\\': out->append("\\\\"); break;
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      default: {
        // Byte 0x1B splits into 1 and 11 and becomes \x1b. The array has no terminating zero,
        // hence the explicit length below.
        const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        out->append(hex, 4);
      }
    }
  }
}

std::string escape(std::string_view bytes) {
  std::string out;
  append_escaped(&out, bytes, false);
  return out;
}
std::string escape_utf8(std::string_view utf8) {
  std::string out;
  append_escaped(&out, utf8, true);
  return out;
}

// One malformed escape rejects the whole text; no partial result is returned.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  // Enough for any input, as an escape is always longer than the byte it stands for.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'x': {
        // Both digits must lie inside the text: in "\x4" the second would be at index 3 of a text
        // of length 3, so it is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step then moves past the last of them.
        i += 2;
        break;
      }
      // "N" is refused here as well, so the blank marker does not decode to a value and has to be
      // recognised before this call.
      default: return std::nullopt;
    }
  }
  return out;
}

namespace {

// v as decimal digits, at least `width` of them (zeros in front).
char* put_digits(char* at, uint64_t v, int width) {
  // The largest 64-bit value has 20 digits, so 24 bytes suffice.
  char buf[24];
  char* e = std::to_chars(buf, buf + sizeof buf, v).ptr;
  for (int n = static_cast<int>(e - buf); n < width; ++n) *at++ = '0';
  // Returns the new end so that calls can be chained. A value wider than the width is written in
  // full, not cut.
  return std::copy(buf, e, at);
}

}  // namespace

void append_double(std::string* out, double v) {
  char buf[64];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double. It adds no terminating zero, so the end pointer marks the length.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void append_date(std::string* out, int32_t day) {
  int y;
  unsigned m, d;
  pdx::codec::civil_from_days(day, &y, &m, &d);
  char buf[32];
  if (y < 0) {
    // Only damaged data gets here; keep printf's form of a padded negative year.
    out->append(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d)));
    return;
  }
  char* p = put_digits(buf, static_cast<uint64_t>(y), 4);
  *p++ = '-';
  p = put_digits(p, m, 2);
  *p++ = '-';
  p = put_digits(p, d, 2);
  out->append(buf, p);
}

// 45296789 gives 12:34:56.789. Hours are not wrapped at 24, so 90000000 prints as 25:00:00.000.
// The value is widened before its sign is dropped because negating the smallest int32_t would
// overflow.
void append_time(std::string* out, int32_t ms) {
  // Negative times only come from damaged data; print them signed rather
  // than wrapped so the damage stays visible.
  const uint64_t v = ms < 0 ? uint64_t(-int64_t(ms)) : uint64_t(ms);
  char buf[32];
  char* p = buf;
  if (ms < 0) *p++ = '-';
  p = put_digits(p, v / 3600000, 2);
  *p++ = ':';
  p = put_digits(p, v / 60000 % 60, 2);
  *p++ = ':';
  p = put_digits(p, v / 1000 % 60, 2);
  *p++ = '.';
  p = put_digits(p, v % 1000, 3);
  out->append(buf, p);
}

void append_timestamp(std::string* out, double ms) {
  constexpr double kDayMs = 86400000.0;
  // Keeps the day number within int32_t: 1e17 ms is about 1.16e9 days. Anything beyond, as well as
  // infinities and NaN, is printed as a plain number.
  if (!std::isfinite(ms) || std::fabs(ms) > 1e17) return append_double(out, ms);
  // floor, not truncation, keeps the time of day from going negative: -1 ms becomes day -1 with
  // 86399999 ms.
  double day = std::floor(ms / kDayMs);
  int32_t ms_of_day = static_cast<int32_t>(std::floor(ms - day * kDayMs));
  // For example, -1e-9 gives day -1, and adding a full day to so small a value rounds to exactly
  // 86400000; this turns it into day 0 at midnight.
  if (ms_of_day >= 86400000) {  // rounding at the day's edge
    day += 1;
    ms_of_day -= 86400000;
  }
  append_date(out, static_cast<int32_t>(day));
  out->push_back('T');
  append_time(out, ms_of_day);
}

// Reads 17 bytes: a lead byte, then 16 bytes holding 32 digits, high nibble first. A lead byte of
// zero means blank, and its top bit is clear for a negative value.
bool append_bcd(std::string* out, const uint8_t* p, int decimals) {
  if (p[0] == 0) return false;
  const bool negative = (p[0] & 0x80) == 0;
  // Clamped so that the split point below stays within the 32 digits.
  if (decimals < 0) decimals = 0;
  if (decimals > 32) decimals = 32;
  char digits[32];
  for (int i = 0; i < 32; ++i) {
    uint8_t nib = (i % 2 == 0) ? p[1 + i / 2] >> 4 : p[1 + i / 2] & 15;
    // Negative values store each nibble complemented, so a stored 0xA is the digit 5.
    if (negative) nib = 15 - nib;
    digits[i] = kHex[nib];
  }
  // The last digits are the fraction. With 2 decimals and digits ending in 12345, the whole part
  // ends at index 30 and the result is 123.45.
  const int int_digits = 32 - decimals;
  int first = 0;
  while (first < int_digits && digits[first] == '0') ++first;
  if (negative) out->push_back('-');
  // Nothing but zeros before the point, or no whole digits at all: one 0 is written, as in 0.05.
  if (first == int_digits)
    out->push_back('0');
  else
    out->append(digits + first, digits + int_digits);
  if (decimals > 0) {
    out->push_back('.');
    out->append(digits + int_digits, digits + 32);
  }
  return true;
}

std::string format_double(double v) {
  std::string out;
  append_double(&out, v);
  return out;
}
std::string format_date(int32_t day) {
  std::string out;
  append_date(&out, day);
  return out;
}
std::string format_time(int32_t ms) {
  std::string out;
  append_time(&out, ms);
  return out;
}
std::string format_timestamp(double ms) {
  std::string out;
  append_timestamp(&out, ms);
  return out;
}
std::optional<std::string> format_bcd(const uint8_t* p, int decimals) {
  std::string out;
  if (!append_bcd(&out, p, decimals)) return std::nullopt;
  return out;
}

// The XOR comes before the multiplication, which is what makes this FNV-1a and not FNV-1. The
// product wraps modulo 2^64 as the algorithm intends.
uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  // Unsigned, because a negative char would be sign-extended and change the upper bits of the
  // hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string blob_digest(std::string_view bytes) {
  // The longest result is 38 characters: two marks, 20 digits of length and 16 of hash.
  char buf[48];
  std::snprintf(buf, sizeof buf, "#%zu:%016llx", bytes.size(),
                static_cast<unsigned long long>(fnv1a64(bytes)));
  return buf;
}

const char* type_name(pdx::FieldType t) {
  using pdx::FieldType;
  switch (t) {
    case FieldType::kAlpha: return "alpha";
    case FieldType::kDate: return "date";
    case FieldType::kShort: return "short";
    case FieldType::kLong: return "long";
    case FieldType::kCurrency: return "currency";
    case FieldType::kNumber: return "number";
    case FieldType::kLogical: return "logical";
    case FieldType::kMemo: return "memo";
    case FieldType::kBinary: return "binary";
    case FieldType::kFmtMemo: return "formatted memo";
    case FieldType::kOle: return "OLE";
    case FieldType::kGraphic: return "graphic";
    case FieldType::kTime: return "time";
    case FieldType::kTimestamp: return "timestamp";
    case FieldType::kAutoInc: return "autoincrement";
    case FieldType::kBcd: return "BCD";
    case FieldType::kBytes: return "bytes";
  }
  // Reached by a stored code outside the enumeration, which matches no case.
  return "unknown";
}

std::string csv_field(std::string_view value) {
  // A value without special characters is returned unquoted, and that includes an empty one.
  // Otherwise a"b becomes "a""b".
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string header_lines(const DumpHeader& h, std::optional<int> text_code_page) {
  std::string s = "#dump\t1\n#table\tversion=" + std::to_string(h.version) +
                  "\tkeyed=" + (h.keyed ? "1" : "0") + "\trecords=" + std::to_string(h.records) +
                  "\tfields=" + std::to_string(h.fields.size()) + "\tcodepage=" +
                  (h.code_page ? std::to_string(*h.code_page) : "-") +
                  "\tblocksize=" + std::to_string(h.block_size) + "\n";
  for (size_t i = 0; i < h.fields.size(); ++i) {
    const DumpField& f = h.fields[i];
    std::string name = escape(f.name);
    // The escaped stored bytes set above remain when the conversion fails, so a name that cannot
    // be decoded is still printed.
    if (text_code_page) {
      if (auto u = pdx::to_utf8(*text_code_page, f.name)) name = escape_utf8(*u);
    }
    s += "#field\t" + std::to_string(i + 1) + "\t" + name + "\t" + f.letter + "\t" +
         std::to_string(f.size);
    // For other types the column is missing altogether, so their lines have one tab-separated part
    // fewer.
    if (f.decimals >= 0) s += "\t" + std::to_string(f.decimals);
    s += "\n";
  }
  s += "#data\n";
  return s;
}

DumpHeader header_of(const pdx::Table& table) {
  const pdx::TableInfo& info = table.info();
  DumpHeader h;
  h.version = info.level;
  h.keyed = info.keyed;
  h.records = table.record_count();
  // 3.x headers have no code page field; a 4.x+ header holding 0 says 0.
  if (info.level >= 40) h.code_page = info.code_page;
  h.block_size = info.block_size;
  for (const auto& f : table.fields()) {
    DumpField d;
    d.name = f.name;
    d.letter = pdx::type_letter(f.type);
    d.size = f.size;
    // For every other type decimals stays at -1, the value header_lines takes as "leave the column
    // out".
    if (f.type == pdx::FieldType::kBcd) d.decimals = f.decimals;
    h.fields.push_back(std::move(d));
  }
  return h;
}

}  // namespace pdxdump
