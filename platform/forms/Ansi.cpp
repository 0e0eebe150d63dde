#include "Ansi.h"

#include "Classes.h"
#include "pdx/text.h"

// Through the engine's code page conversion, so the program's texts decode
// the same way as the table's on every platform, with code page 936 named
// explicitly: the system's own ANSI code page plays no part.
namespace {

constexpr int kProgramCodePage = 936;

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string AnsiToUtf8(std::string_view ansi) {
  if (IsAscii(ansi)) return std::string(ansi);
  if (auto whole = pdx::to_utf8(kProgramCodePage, std::string(ansi))) return *whole;
  // Character by character: a lead byte (0x81..0xFE) takes the byte after
  // it; what does not decode becomes U+FFFD and costs one byte.
  std::string out;
  size_t i = 0;
  while (i < ansi.size()) {
    unsigned char b = static_cast<unsigned char>(ansi[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t len = b >= 0x81 && b <= 0xFE && i + 1 < ansi.size() ? 2 : 1;
    if (auto one = pdx::to_utf8(kProgramCodePage, std::string(ansi.substr(i, len)))) {
      out += *one;
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  auto bytes = pdx::from_utf8(kProgramCodePage, std::string(utf8));
  if (!bytes) throw Exception("Text cannot be held in code page 936: " + std::string(utf8));
  return *bytes;
}
