// No guardian process on Windows yet: a store is still held and undone when
// a write fails, but a process killed in the middle of one leaves what
// engine/FORMAT-NOTES.md describes, until the next opener can replay it.
#include <windows.h>

#include "guard_platform.h"
#include "win32_text.h"

namespace pdx::guard_platform {

std::string absolute(const std::string& path) {
  const std::wstring wide = win32::widen(path);
  if (wide.empty()) return std::string();
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::string();
  std::wstring out(n, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  if (got == 0 || got >= n) return std::string();
  out.resize(got);
  return win32::narrow(out);
}

void* map_private(size_t bytes) {
  // Committed pages cost nothing until touched.
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap(void* p, size_t) {
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

bool start(size_t, int, void**, Guardian*) { return false; }

void stop(Guardian* g) { g->pid = -1; }

}  // namespace pdx::guard_platform
