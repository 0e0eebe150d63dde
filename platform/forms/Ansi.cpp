#include "Ansi.h"

#include <errno.h>
#include <iconv.h>

#include "Classes.h"

namespace {

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw Exception(std::string("No converter from ") + from + " to " + to);
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Returns false at the first byte sequence that does not convert; *done
  // tells how many input bytes were taken.
  bool Run(std::string_view in, std::string* out, size_t* done) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char buffer[256];
    while (left > 0) {
      char* dst = buffer;
      size_t room = sizeof buffer;
      size_t r = iconv(cd_, &src, &left, &dst, &room);
      out->append(buffer, static_cast<size_t>(dst - buffer));
      if (r == static_cast<size_t>(-1) && errno != E2BIG) {
        *done = in.size() - left;
        return false;
      }
    }
    *done = in.size();
    return true;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string AnsiToUtf8(std::string_view ansi) {
  if (IsAscii(ansi)) return std::string(ansi);
  Converter converter("UTF-8", "CP936");
  std::string out;
  while (!ansi.empty()) {
    size_t done = 0;
    if (converter.Run(ansi, &out, &done)) break;
    out += "\xEF\xBF\xBD";
    ansi.remove_prefix(done + 1);
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  Converter converter("CP936", "UTF-8");
  std::string out;
  size_t done = 0;
  if (!converter.Run(utf8, &out, &done))
    throw Exception("Text cannot be held in code page 936: " + std::string(utf8));
  return out;
}
