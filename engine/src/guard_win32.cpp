// The guardian on Windows. A killed process's locks go with it, so no
// guardian can keep them the way a forked one keeps a POSIX open file
// description. Instead the run is the table's own: a named mapping every
// handle on the table maps (named after the file's identity, so every path
// to the file meets the same run). A store marks it ready before its first
// write and idle after its last, under the table's write lock. Whoever
// takes the write lock next and finds it ready knows the store's process
// died in the middle and performs the same writes again (final bytes, so
// repeating one is harmless): the guardian (pdxguard.exe beside the engine,
// which waits for its parent's end) or any other opener of ours, whichever
// comes first.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include <atomic>

#include "guard_platform.h"
#include "guard_run.h"
#include "win32_text.h"

namespace pdx::guard_platform {
namespace {

HANDLE handle_of(int64_t v) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v)); }
int64_t value_of(HANDLE h) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(h)); }

// The folder of the module this code is in (the engine DLL, or the program
// that links the engine), ending in its separator.
std::wstring own_folder() {
  static const int anchor = 0;
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&anchor), &self))
    return std::wstring();
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(self, path.data(), DWORD(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t cut = path.find_last_of(L"\\/:");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

HANDLE inheritable(HANDLE h, DWORD access) {
  HANDLE out = nullptr;
  const DWORD options = access == 0 ? DUPLICATE_SAME_ACCESS : 0;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, access, TRUE, options))
    return nullptr;
  return out;
}

}  // namespace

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

// The run's name, from the identity of the file (so every path to it,
// and every process, meets the same run); empty when it cannot be had.
std::wstring run_name(int db_handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(db_handle), &info)) return std::wstring();
  wchar_t name[96];
  std::swprintf(name, 96, L"Local\\renumero-store-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  return name;
}

void* table_run(int db_handle, size_t bytes, Guardian* g) {
  const std::wstring name = run_name(db_handle);
  if (name.empty()) return nullptr;
  // Backed by the paging file: the pages are charged, and filled only as
  // stores use them. A new mapping starts zeroed, that is idle.
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                DWORD(uint64_t(bytes) >> 32), DWORD(bytes & 0xFFFFFFFFu),
                                name.c_str());
  if (m == nullptr) return nullptr;
  void* view = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
  if (view == nullptr) {
    CloseHandle(m);
    return nullptr;
  }
  g->mapping = value_of(m);
  return view;
}

void unmap_table_run(void* p, size_t) {
  if (p != nullptr) UnmapViewOfFile(p);
}

bool left_store_waiting(int db_handle) {
  if (db_handle < 0) return false;
  const std::wstring name = run_name(db_handle);
  HANDLE m = name.empty() ? nullptr : OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  if (m == nullptr) return false;  // nobody has the table open for writing
  const auto* state =
      static_cast<const std::atomic<uint32_t>*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 4096));
  const bool ready =
      state != nullptr && state->load(std::memory_order_acquire) == guard_run::kReady;
  if (state != nullptr) UnmapViewOfFile(state);
  CloseHandle(m);
  return ready;
}

bool start(size_t, int, const std::string& db_path, void** run, Guardian* g) {
  if (*run == nullptr || g->mapping < 0) return false;
  const std::wstring folder = own_folder();
  const std::wstring path = win32::widen(db_path);
  if (folder.empty() || path.empty()) return false;
  const std::wstring exe = folder + L"pdxguard.exe";
  if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES) return false;

  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) return false;
  // The guardian's copies of what it needs, and nothing else of ours.
  HANDLE handles[3] = {inheritable(GetCurrentProcess(), SYNCHRONIZE), inheritable(stop, 0),
                       inheritable(handle_of(g->mapping), 0)};
  bool ok = handles[0] && handles[1] && handles[2];
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attr_bytes(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_bytes.data());
  ok = ok && InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
       UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                 sizeof handles, nullptr, nullptr);
  PROCESS_INFORMATION pi{};
  if (ok) {
    std::wstring line = L"\"" + exe + L"\"";
    for (HANDLE h : handles) line += L" " + std::to_wstring(value_of(h));
    line += L" \"" + path + L"\"";
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = attrs;
    ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                        &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attrs);
  }
  for (HANDLE h : handles)
    if (h) CloseHandle(h);
  if (!ok) {
    CloseHandle(stop);
    return false;
  }
  CloseHandle(pi.hThread);
  g->pid = pi.dwProcessId;
  g->process = value_of(pi.hProcess);
  g->stop = value_of(stop);
  return true;
}

void stop(Guardian* g) {
  if (g->stop >= 0) SetEvent(handle_of(g->stop));
  if (g->process >= 0) {
    WaitForSingleObject(handle_of(g->process), INFINITE);
    CloseHandle(handle_of(g->process));
  }
  if (g->stop >= 0) CloseHandle(handle_of(g->stop));
  // The view stays valid until it is unmapped.
  if (g->mapping >= 0) CloseHandle(handle_of(g->mapping));
  g->pid = g->process = g->stop = g->mapping = -1;
}

}  // namespace pdx::guard_platform
