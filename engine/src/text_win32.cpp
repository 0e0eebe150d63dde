// Code page conversion through the system's tables, refusing what does not
// convert exactly; and the UTF-8 <-> wide helpers of the Windows files.
#include <windows.h>

#include "pdx/file.h"
#include "pdx/text.h"
#include "win32_text.h"

namespace pdx {

namespace {

// The same default as code_page_name, so 0 means 437 on either platform.
UINT system_code_page(int code_page) { return code_page == 0 ? 437 : UINT(code_page); }

// Code pages for which the conversion functions take no flags.
bool flagless(UINT cp) {
  // With these code pages the system calls fail if given flags such as MB_ERR_INVALID_CHARS.
  return cp == 42 || cp == 65000 || (cp >= 50220 && cp <= 50229) || cp == 52936 || cp == 54936 ||
         (cp >= 57002 && cp <= 57011);
}

// The first call only measures and the second fills a buffer of that size. Empty input measures 0
// and would come back as nullopt, so callers deal with it beforehand.
std::optional<std::wstring> decode(UINT cp, const std::string& in) {
  const DWORD flags = flagless(cp) ? 0 : MB_ERR_INVALID_CHARS;
  const int n = MultiByteToWideChar(cp, flags, in.data(), int(in.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(size_t(n), L'\0');
  if (MultiByteToWideChar(cp, flags, in.data(), int(in.size()), out.data(), n) != n)
    return std::nullopt;
  return out;
}

std::optional<std::string> encode(UINT cp, const std::wstring& in) {
  // UTF-8 takes WC_ERR_INVALID_CHARS and no default-char report; other code
  // pages must say whether they substituted a character they cannot hold.
  const bool utf8 = cp == CP_UTF8;
  // WC_NO_BEST_FIT_CHARS stops a character from quietly turning into a similar one; it becomes the
  // default character instead, which used_default reports.
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : flagless(cp) ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL used_default = FALSE;
  // The call fails for UTF-8 if this pointer isn't null.
  BOOL* report = utf8 || flagless(cp) ? nullptr : &used_default;
  const int n =
      WideCharToMultiByte(cp, flags, in.data(), int(in.size()), nullptr, 0, nullptr, report);
  if (n <= 0 || used_default) return std::nullopt;
  std::string out(size_t(n), '\0');
  if (WideCharToMultiByte(cp, flags, in.data(), int(in.size()), out.data(), n, nullptr, report) !=
          n ||
      used_default)
    return std::nullopt;
  // Without a default-char report, a round trip shows a substitution.
  if (!utf8 && report == nullptr) {
    // A character replaced by '?' decodes as '?', which differs from the input, so the text is
    // refused.
    auto back = decode(cp, out);
    if (!back || *back != in) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> to_utf8(int code_page, const std::string& bytes) {
  if (bytes.empty()) return std::string();
  auto wide = decode(system_code_page(code_page), bytes);
  if (!wide) return std::nullopt;
  return encode(CP_UTF8, *wide);
}

std::optional<std::string> from_utf8(int code_page, const std::string& utf8) {
  if (utf8.empty()) return std::string();
  auto wide = decode(CP_UTF8, utf8);
  if (!wide) return std::nullopt;
  return encode(system_code_page(code_page), *wide);
}

// The colon counts, so "C:T.DB" gives 1 and the name starts at 2. With no separator the result is
// npos, and adding 1 wraps to 0, which makes the whole path the name.
size_t last_separator(const std::string& path) { return path.find_last_of("/\\:"); }

namespace win32 {

// Returns an empty string for invalid UTF-8 as well as for empty input.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  auto w = decode(CP_UTF8, utf8);
  return w ? *w : std::wstring();
}

// Unlike encode, this passes no flags, so an unpaired surrogate becomes U+FFFD and the rest of the
// text is kept.
std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(uint32_t code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in buf, hence the cast and
  // the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 && buf != nullptr ? narrow(std::wstring(buf, n)) : std::string();
  if (buf != nullptr) LocalFree(buf);
  // System messages usually end in a full stop and a line break; trimmed, code 5 reads "Access is
  // denied (5)" in English.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return (text.empty() ? std::string("error") : text) + " (" + std::to_string(code) + ")";
}

}  // namespace win32
}  // namespace pdx
