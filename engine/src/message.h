// Findings and error texts built as printf builds them.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// The format checks follow the printf the program is linked with: mingw's
// own (which knows %zu and %llu) where its headers choose it, not the
// system library's.
#if defined(__MINGW32__)
#define PDX_PRINTF_LIKE(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define PDX_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#endif

namespace pdx {

// At most 255 bytes of the text; longer texts are cut.
inline std::string format_message(const char* fmt, ...) PDX_PRINTF_LIKE(1, 2);
inline std::string format_message(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace pdx
