#include "dump_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "pdx/codec.h"
#include "pdx/text.h"

namespace pdxdump {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_escape(std::string* out, unsigned char c) {
  out->append("\\x");
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

// Shared by both escapers; `keep_high` leaves bytes >= 0x80 untouched.
std::string escape_impl(std::string_view bytes, bool keep_high) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default:
        if ((c >= 0x20 && c < 0x7F) || (keep_high && c >= 0x80))
          out.push_back(static_cast<char>(c));
        else
          append_hex_escape(&out, c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string escape(std::string_view bytes) { return escape_impl(bytes, false); }
std::string escape_utf8(std::string_view utf8) { return escape_impl(utf8, true); }

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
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
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

std::string format_double(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string format_date(int32_t day) {
  int y;
  unsigned m, d;
  pdx::codec::civil_from_days(day, &y, &m, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
  return buf;
}

std::string format_time(int32_t ms) {
  // Negative times only come from damaged data; print them signed rather
  // than wrapped so the damage stays visible.
  std::string sign = ms < 0 ? "-" : "";
  int64_t v = ms < 0 ? -int64_t(ms) : ms;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(v / 3600000),
                static_cast<long long>(v / 60000 % 60), static_cast<long long>(v / 1000 % 60),
                static_cast<long long>(v % 1000));
  return sign + buf;
}

std::string format_timestamp(double ms) {
  constexpr double kDayMs = 86400000.0;
  if (!std::isfinite(ms) || std::fabs(ms) > 1e17) return format_double(ms);
  double day = std::floor(ms / kDayMs);
  int32_t ms_of_day = static_cast<int32_t>(std::floor(ms - day * kDayMs));
  if (ms_of_day >= 86400000) {  // rounding at the day's edge
    day += 1;
    ms_of_day -= 86400000;
  }
  return format_date(static_cast<int32_t>(day)) + "T" + format_time(ms_of_day);
}

std::optional<std::string> format_bcd(const uint8_t* p, int decimals) {
  if (p[0] == 0) return std::nullopt;
  const bool negative = (p[0] & 0x80) == 0;
  if (decimals < 0) decimals = 0;
  if (decimals > 32) decimals = 32;
  std::string digits;
  digits.reserve(32);
  for (int i = 0; i < 32; ++i) {
    uint8_t nib = (i % 2 == 0) ? p[1 + i / 2] >> 4 : p[1 + i / 2] & 15;
    if (negative) nib = 15 - nib;
    digits.push_back(kHex[nib]);
  }
  std::string integer = digits.substr(0, 32 - decimals);
  size_t first = integer.find_first_not_of('0');
  integer = first == std::string::npos ? "0" : integer.substr(first);
  std::string out = negative ? "-" : "";
  out += integer;
  if (decimals > 0) out += "." + digits.substr(32 - decimals);
  return out;
}

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string blob_digest(std::string_view bytes) {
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
  return "unknown";
}

std::string csv_field(std::string_view value) {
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
    if (text_code_page) {
      if (auto u = pdx::to_utf8(*text_code_page, f.name)) name = escape_utf8(*u);
    }
    s += "#field\t" + std::to_string(i + 1) + "\t" + name + "\t" + f.letter + "\t" +
         std::to_string(f.size);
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
    if (f.type == pdx::FieldType::kBcd) d.decimals = f.decimals;
    h.fields.push_back(std::move(d));
  }
  return h;
}

}  // namespace pdxdump
