#include <windows.h>

#include "loader.h"
#include "win32_text.h"

namespace pdx {

const char* engine_module_name() { return "libpdxengine.dll"; }

std::string program_directory() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return std::string("./");
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // Up to and including the last backslash or colon.
  const size_t end = buf.find_last_of(L"\\/:");
  if (end == std::wstring::npos) return std::string("./");
  return win32::narrow(buf.substr(0, end + 1));
}

namespace module_platform {

void* load_entry(const std::string& path, const char* entry, std::string* why) {
  const std::wstring wide = win32::widen(path);
  // Dependencies from the module's own folder and the system, never the
  // current directory.
  HMODULE handle = LoadLibraryExW(
      wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
    handle = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);  // older systems
  if (handle == nullptr) {
    *why = win32::error_text(GetLastError());
    return nullptr;
  }
  void* sym = reinterpret_cast<void*>(GetProcAddress(handle, entry));
  if (sym == nullptr) *why = "the library has no entry point " + std::string(entry);
  return sym;
}

}  // namespace module_platform
}  // namespace pdx
