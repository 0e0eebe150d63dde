// The Windows file system. Reads and writes are positioned ReadFile and
// WriteFile calls (no mapping: a view larger than the file would grow it, and
// a mapped file cannot be cut short). Locks are LockFileEx byte-range locks
// on the handle, so two handles in one process conflict like two processes
// do, and the system drops them when the handle closes or the process ends.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "pdx/file.h"
#include "win32_text.h"

namespace pdx {
namespace {

using win32::error_text;
using win32::widen;

bool disk_full(DWORD e) { return e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL; }

Status write_error(DWORD e, const std::string& what) {
  if (disk_full(e))
    return Status(err::kDiskFull, "Not enough disk space to store the record")
        .with(what + ": " + error_text(e));
  return Status(err::kIoWrite, "Write error: " + what + ": " + error_text(e));
}

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = DWORD(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = DWORD(offset >> 32);
  return ov;
}

// One call moves at most this much (the calls count in DWORDs).
constexpr size_t kChunk = size_t(1) << 30;

class Win32File final : public File {
 public:
  Win32File(HANDLE h, bool writable) : h_(h), writable_(writable) {}
  ~Win32File() override { CloseHandle(h_); }
  // Handles fit in 32 bits on 64-bit Windows (they are shared with 32-bit
  // processes), so the value survives the int.
  int os_handle() const override { return static_cast<int>(reinterpret_cast<intptr_t>(h_)); }

  Status read_at(uint64_t offset, void* buf, size_t n, size_t* got) override {
    size_t done = 0;
    while (done < n) {
      OVERLAPPED ov = at(offset + done);
      DWORD r = 0;
      const DWORD want = DWORD(std::min(n - done, kChunk));
      if (!ReadFile(h_, static_cast<char*>(buf) + done, want, &r, &ov)) {
        const DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF) break;
        *got = done;
        return Status(err::kIoRead, "Read error: " + error_text(e));
      }
      if (r == 0) break;
      done += r;
    }
    *got = done;
    return Status();
  }

  Status write_at(uint64_t offset, const void* buf, size_t n) override {
    if (!writable_) return Status(err::kIoWrite, "Write error: file opened for reading");
    size_t done = 0;
    while (done < n) {
      OVERLAPPED ov = at(offset + done);
      DWORD w = 0;
      const DWORD want = DWORD(std::min(n - done, kChunk));
      if (!WriteFile(h_, static_cast<const char*>(buf) + done, want, &w, &ov))
        return write_error(GetLastError(),
                           "write of " + std::to_string(n) + " bytes at " + std::to_string(offset));
      if (w == 0)
        return write_error(ERROR_DISK_FULL,
                           "write of " + std::to_string(n) + " bytes at " + std::to_string(offset));
      done += w;
    }
    return Status();
  }

  Status reserve(uint64_t end) override {
    if (!writable_) return Status(err::kIoWrite, "Write error: file opened for reading");
    auto sz = size();
    if (!sz.ok()) return sz.status();
    if (end <= sz.value()) return Status();
    // Allocation beyond the end of the file: space set aside, size unchanged.
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = LONGLONG(end);
    if (SetFileInformationByHandle(h_, FileAllocationInfo, &info, sizeof info)) return Status();
    const DWORD e = GetLastError();
    if (disk_full(e)) return write_error(e, "cannot set space aside");
    // No way to set space aside here: the store's writes that grow files
    // come first, so running out there changes nothing.
    return Status();
  }

  Result<uint64_t> size() override {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(h_, &li))
      return Status(err::kIoOther, "Cannot stat: " + error_text(GetLastError()));
    return uint64_t(li.QuadPart);
  }

  Status truncate(uint64_t size) override {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = LONGLONG(size);
    if (!SetFileInformationByHandle(h_, FileEndOfFileInfo, &info, sizeof info))
      return write_error(GetLastError(), "cannot truncate");
    return Status();
  }

  Status sync() override {
    if (!FlushFileBuffers(h_))
      return Status(err::kIoWrite, "Cannot sync: " + error_text(GetLastError()));
    return Status();
  }

  // LockFileEx differs from the POSIX locks the engine was written against:
  // locking a range twice stacks two locks, a lock never changes kind in
  // place, and unlocking a range that holds none fails. The held list turns
  // those into POSIX answers for the exact ranges the engine locks.
  Status try_lock(uint64_t offset, uint64_t len, LockKind kind) override {
    auto held = find(offset, len);
    if (held != held_.end()) {
      if (held->kind == kind) return Status();
      if (kind == LockKind::kShared) {
        // Exclusive to shared in one step: a handle may lay a shared lock
        // over its own exclusive one, and the first unlock of the range
        // removes the exclusive lock (LockFileEx's documented stacking), so
        // nobody else can take the range in between.
        PDX_RETURN_IF_ERROR(take(offset, len, LockKind::kShared));
        release(*held);
        held->kind = LockKind::kShared;
        return Status();
      }
      // A change of kind: let go, then ask for the new kind; when that is
      // refused, take the old kind back so the caller keeps what it had.
      release(*held);
      held_.erase(held);
      Status st = take(offset, len, kind);
      if (!st.ok()) {
        const LockKind old = kind == LockKind::kShared ? LockKind::kExclusive : LockKind::kShared;
        if (take(offset, len, old).ok()) held_.push_back({offset, len, old});
        return st;
      }
      held_.push_back({offset, len, kind});
      return Status();
    }
    PDX_RETURN_IF_ERROR(take(offset, len, kind));
    held_.push_back({offset, len, kind});
    return Status();
  }

  Status unlock(uint64_t offset, uint64_t len) override {
    Status st;
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->offset >= offset && it->offset + it->len <= offset + len) {
        if (!release(*it) && st.ok())
          st = Status(err::kIoOther, "Cannot unlock: " + error_text(GetLastError()));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    return st;
  }

  bool others_hold(uint64_t offset, uint64_t len) override {
    // No call says who holds a lock, and this handle's own locks refuse a
    // probe as well: with one of ours in the range, we cannot tell.
    for (const Held& h : held_)
      if (h.offset < offset + len && offset < h.offset + h.len) return true;
    if (!take(offset, len, LockKind::kExclusive).ok()) return true;
    release({offset, len, LockKind::kExclusive});
    return false;
  }

 private:
  struct Held {
    uint64_t offset, len;
    LockKind kind;
  };

  std::vector<Held>::iterator find(uint64_t offset, uint64_t len) {
    return std::find_if(held_.begin(), held_.end(),
                        [&](const Held& h) { return h.offset == offset && h.len == len; });
  }

  Status take(uint64_t offset, uint64_t len, LockKind kind) {
    OVERLAPPED ov = at(offset);
    DWORD flags =
        LOCKFILE_FAIL_IMMEDIATELY | (kind == LockKind::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(h_, flags, 0, DWORD(len & 0xFFFFFFFFu), DWORD(len >> 32), &ov)) return Status();
    const DWORD e = GetLastError();
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING || e == ERROR_SHARING_VIOLATION)
      return Status(err::kRecordLocked, "Record locked by another user");
    return Status(err::kIoOther, "Cannot lock: " + error_text(e));
  }

  bool release(const Held& h) {
    OVERLAPPED ov = at(h.offset);
    return UnlockFileEx(h_, 0, DWORD(h.len & 0xFFFFFFFFu), DWORD(h.len >> 32), &ov) != 0;
  }

  HANDLE h_;
  bool writable_;
  std::vector<Held> held_;
};

DWORD attributes(const std::wstring& path) {
  return path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
}

bool missing(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
         e == ERROR_BAD_NETPATH || e == ERROR_INVALID_DRIVE;
}

std::wstring in_dir(const std::string& dir, const wchar_t* name) {
  std::wstring w = widen(dir);
  if (!w.empty() && w.back() != L'\\' && w.back() != L'/' && w.back() != L':') w += L'\\';
  return w + name;
}

class Win32FileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    const std::wstring wide = widen(path);
    const DWORD attr = attributes(wide);
    if (attr != INVALID_FILE_ATTRIBUTES) {
      if (attr & FILE_ATTRIBUTE_DIRECTORY)
        return Status(err::kTableNotFound, "Is a directory: " + path);
      if (mode == OpenMode::kReadWrite && (attr & FILE_ATTRIBUTE_READONLY))
        return Status(err::kReadOnly, "File is read-only: " + path);
    }
    const DWORD access = mode == OpenMode::kRead ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const DWORD disposition = mode == OpenMode::kCreate ? CREATE_ALWAYS : OPEN_EXISTING;
    // Others may read, write, rename and delete the file while it is open,
    // as on POSIX: the engine's own locks say who may do what.
    HANDLE h = wide.empty() ? INVALID_HANDLE_VALUE
                            : CreateFileW(wide.c_str(), access,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = wide.empty() ? ERROR_INVALID_NAME : GetLastError();
      if (missing(e)) return Status(err::kTableNotFound, "File not found: " + path);
      if (e == ERROR_ACCESS_DENIED || e == ERROR_WRITE_PROTECT)
        return Status(mode == OpenMode::kRead ? err::kIoOther : err::kReadOnly,
                      "Cannot open " + path + ": " + error_text(e));
      return Status(err::kIoOther, "Cannot open " + path + ": " + error_text(e));
    }
    const DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
      CloseHandle(h);
      const char* what = type == FILE_TYPE_PIPE   ? "a pipe"
                         : type == FILE_TYPE_CHAR ? "a device"
                                                  : "not a regular file";
      return Status(err::kNotAFile, "Not a table file: " + path + " is " + what);
    }
    return std::unique_ptr<File>(new Win32File(h, mode != OpenMode::kRead));
  }

  FileStat stat(const std::string& path) override {
    FileStat out;
    WIN32_FILE_ATTRIBUTE_DATA data;
    const std::wstring wide = widen(path);
    if (wide.empty() || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
      return out;
    out.exists = true;
    out.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out.writable = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
    return out;
  }

  Result<std::vector<std::string>> list(const std::string& dir) override {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(in_dir(dir, L"*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND) return std::vector<std::string>();  // an empty drive root
      return Status(err::kDirNotFound, "Cannot read directory " + dir + ": " + error_text(e));
    }
    std::vector<std::string> names;
    do {
      std::wstring n = fd.cFileName;
      if (n != L"." && n != L"..") names.push_back(win32::narrow(n));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return names;
  }

  Status remove(const std::string& path) override {
    const std::wstring wide = widen(path);
    if (!wide.empty() && !DeleteFileW(wide.c_str())) {
      const DWORD e = GetLastError();
      if (!missing(e)) return Status(err::kIoOther, "Cannot remove " + path + ": " + error_text(e));
    }
    return Status();
  }

  Status rename(const std::string& from, const std::string& to) override {
    const std::wstring wfrom = widen(from), wto = widen(to);
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return Status();
    DWORD e = GetLastError();
    // Windows will not replace a file that is open (a repair holds the
    // table it replaces), but it renames an open file opened with share
    // delete, as ours are: move it aside, put the new one in its place,
    // and delete it (it goes when its last handle closes).
    if (e == ERROR_ACCESS_DENIED && attributes(wto) != INVALID_FILE_ATTRIBUTES) {
      const std::wstring aside = wto + L".~old-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(GetTickCount64());
      if (MoveFileExW(wto.c_str(), aside.c_str(), 0)) {
        if (MoveFileExW(wfrom.c_str(), wto.c_str(), 0)) {
          DeleteFileW(aside.c_str());
          return Status();
        }
        e = GetLastError();
        MoveFileExW(aside.c_str(), wto.c_str(), 0);
      }
    }
    return Status(err::kIoOther, "Cannot rename " + from + ": " + error_text(e));
  }

  bool dir_writable(const std::string& dir) override {
    const DWORD attr = attributes(widen(dir));
    if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY)) return false;
    // The read-only attribute of a folder does not stop files being made
    // in it on Windows; trying does tell (a read-only medium, no rights).
    const std::wstring probe =
        in_dir(dir, (L".~pdx-probe-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(GetCurrentThreadId()))
                        .c_str());
    HANDLE h = CreateFileW(
        probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS;
    CloseHandle(h);
    return true;
  }
};

}  // namespace

FileSystem* default_file_system() {
  static Win32FileSystem fs;
  return &fs;
}

}  // namespace pdx
