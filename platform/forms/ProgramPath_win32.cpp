/*
 * Finds the running program's path in UTF-16 and hands it on as UTF-8, or an empty string on
 * failure.
 */
#include <windows.h>

#include "Application.h"

std::string ProgramFilePath() {
  // The module's path may be longer than MAX_PATH; grow until it fits.
  std::wstring wide(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
    if (n == 0) return {};
    // A cut-off path reports the full buffer size, so only a smaller count proves it fitted; 260
    // grows to 520, then 1040.
    if (n < wide.size()) {
      wide.resize(n);
      break;
    }
    wide.resize(wide.size() * 2);
  }
  // This call only measures; the length is given explicitly, so no terminating zero is counted.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                  0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), bytes,
                        nullptr, nullptr);
  return utf8;
}

const char* ProgramPathSeparators() { return "\\:"; }
