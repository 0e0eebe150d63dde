/*
 * Strict conversions between text and numbers, plus trimming and a UTF-8 helper; the parsers trim
 * first and write their result only on success.
 */
#include "FieldConvert.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fieldconv {

std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

bool ParseInteger(const std::string& text, long long* out) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  // A sign needs at least one digit after it, so "-" alone fails.
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return false;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return false;
  // strtoll reports overflow only through errno and does not reset it, so an old ERANGE would
  // reject a good value.
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

bool ParseFloat(const std::string& text, double* out) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  // Only plain decimal notation: no hex floats, "inf" or "nan".
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  // The end pointer catches text that passes the character test but is no number: for "1e", strtod
  // stops after the 1.
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

std::string FormatFloat(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", value);
  return buf;
}

void PopUtf8Char(std::string* text) {
  if (text->empty()) return;
  size_t n = text->size() - 1;
  while (n > 0 && (static_cast<unsigned char>((*text)[n]) & 0xC0) == 0x80) --n;
  text->resize(n);
}

}  // namespace fieldconv
