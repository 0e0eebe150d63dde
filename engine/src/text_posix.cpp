// Code page conversion through iconv.
#include <iconv.h>

#include <cerrno>

#include "pdx/file.h"
#include "pdx/text.h"

namespace pdx {

namespace {

// Gives nullopt when iconv doesn't know either name or can't convert the whole input exactly.
// Empty input returns before the names are looked at.
std::optional<std::string> convert(const std::string& to, const std::string& from,
                                   const std::string& in) {
  if (in.empty()) return std::string();
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Four output bytes for each input byte, plus 16: 10 bytes in give room for 56. If that were too
  // little, iconv would fail, so the text is refused and never cut short.
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  bool ok = rc != static_cast<size_t>(-1) && src_left == 0;
  // Irreversible conversions (rc > 0) substituted something: refuse them.
  if (ok && rc > 0) ok = false;
  if (ok) {
    // A null input makes iconv write any closing shift sequence, so dst_left is final only after
    // this.
    size_t flush = iconv(cd, nullptr, nullptr, &dst, &dst_left);
    ok = flush == 0;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

}  // namespace

std::optional<std::string> to_utf8(int code_page, const std::string& bytes) {
  return convert("UTF-8", code_page_name(code_page), bytes);
}

std::optional<std::string> from_utf8(int code_page, const std::string& utf8) {
  return convert(code_page_name(code_page), "UTF-8", utf8);
}

// Only '/' separates: '\' and ':' are ordinary characters of a POSIX name.
size_t last_separator(const std::string& path) { return path.rfind('/'); }

}  // namespace pdx
