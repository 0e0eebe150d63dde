// pdx::File and pdx::FileSystem: the engine's only way to touch storage.
//
// Everything the engine reads or writes goes through these two interfaces, so
// tests can run it on memory, fail the k-th write, or flip bytes. The default
// implementation is the operating system's: on POSIX its locks are
// fcntl(F_OFD_*) byte-range locks, on Windows LockFileEx locks; both belong
// to the open file and die with the process.
//
// A File is used by one thread at a time. A FileSystem must outlive every
// File it opened and every engine object created on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdx/status.h"

namespace pdx {

enum class LockKind { kShared, kExclusive };

class File {
 public:
  virtual ~File() = default;

  // Reads up to n bytes at offset into buf. *got is the number read; fewer
  // than n only at the end of the file. An I/O failure is err::kIoRead.
  virtual Status read_at(uint64_t offset, void* buf, size_t n, size_t* got) = 0;
  // The same, for bytes a write is about to replace: a file that writes
  // through a mapping reads them from it (their pages are about to be
  // touched anyway), without a system call.
  virtual Status read_before_write(uint64_t offset, void* buf, size_t n, size_t* got) {
    return read_at(offset, buf, n, got);
  }
  // Writes all n bytes at offset (the file grows as needed). A write the
  // disk has no room for fails with err::kDiskFull; nothing raises a signal.
  virtual Status write_at(uint64_t offset, const void* buf, size_t n) = 0;
  // Makes sure the file can later grow to `end` bytes without running out
  // of space, without changing its size or contents (readers see nothing).
  // err::kDiskFull when the space is not there. Where the file system
  // cannot set space aside, succeeds without doing so.
  virtual Status reserve(uint64_t end) { return Status(); }
  virtual Result<uint64_t> size() = 0;
  virtual Status truncate(uint64_t size) = 0;
  virtual Status sync() = 0;

  // Byte-range locks, advisory, owned by this File object. try_lock never
  // waits: it fails with err::kRecordLocked when another owner holds a
  // conflicting lock. Offsets may lie beyond the end of the file.
  virtual Status try_lock(uint64_t offset, uint64_t len, LockKind kind) = 0;
  virtual Status unlock(uint64_t offset, uint64_t len) = 0;
  // Whether an owner other than this File holds a lock overlapping the
  // range. Answers true when it cannot tell, so callers stay careful.
  virtual bool others_hold(uint64_t offset, uint64_t len) { return true; }
  // The operating system's descriptor of a real file; -1 for any other.
  virtual int os_handle() const { return -1; }
};

enum class OpenMode {
  kRead,       // existing file, reading only
  kReadWrite,  // existing file
  kCreate,     // create or truncate, read-write
};

struct FileStat {
  bool exists = false;
  bool is_directory = false;
  bool writable =
      false;  // permission bits grant somebody write, and the file system is not read-only
  uint64_t size = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Fails with err::kTableNotFound when the file is missing (callers refine
  // the code), err::kReadOnly when kReadWrite/kCreate is refused for lack of
  // write access, err::kNotAFile for a FIFO, device or socket (never
  // waiting on it), other errors as err::kIoOther.
  virtual Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) = 0;
  virtual FileStat stat(const std::string& path) = 0;
  // Names (not paths) of the entries of a directory.
  virtual Result<std::vector<std::string>> list(const std::string& dir) = 0;
  virtual Status remove(const std::string& path) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Whether new files can be made in dir (false on a read-only medium).
  virtual bool dir_writable(const std::string& dir) = 0;
  // Makes the entries of dir (files made, removed or renamed in it) last
  // through a power loss, as File::sync does for a file's bytes. Where the
  // system keeps directory changes in its own journal (Windows) there is
  // nothing to do.
  virtual Status sync_dir(const std::string& dir) { return Status(); }
};

// Where the last directory separator of a path is (npos when there is none):
// '/' on POSIX; '/', '\\' or a drive's ':' on Windows.
size_t last_separator(const std::string& path);

// The process-wide file system of the operating system. Never null; lives until exit.
FileSystem* default_file_system();

// A file system held in memory, for tests. Its files survive as long as the
// object. Paths are plain strings; directories exist implicitly.
std::unique_ptr<FileSystem> make_memory_file_system();

}  // namespace pdx
