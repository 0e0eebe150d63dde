// The POSIX file system. Locks are open-file-description locks (F_OFD_*):
// they belong to the File object, so two handles in one process conflict
// like two processes do, and the kernel drops them when the process dies.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pdx/file.h"

namespace pdx {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Writes go through a shared mapping of the file when one can be made: a
// store is then a copy into the page cache, visible to every other process
// at once and kept when this process dies, with no system call. The mapping
// reserves address space for the largest file the format allows, so it never
// moves. Pages past the end of the file must never be touched: the size is
// checked, and refreshed from the kernel on a miss; a file that another
// process shrinks under a writer could still fault, so the engine never
// shrinks a file that others have open. Reads use pread, which is safe
// whatever others do to the file. Without a mapping, pwrite serves.
class PosixFile final : public File {
 public:
  static constexpr uint64_t kReserve = uint64_t(1) << 36;  // 64 GiB of address space

  PosixFile(int fd, bool writable) : fd_(fd), writable_(writable) {
    struct stat st;
    if (::fstat(fd_, &st) == 0) size_ = uint64_t(st.st_size);
    int prot = PROT_READ | (writable_ ? PROT_WRITE : 0);
    void* p = ::mmap(nullptr, kReserve, prot, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) map_ = static_cast<uint8_t*>(p);
  }
  ~PosixFile() override {
    if (map_ != nullptr) ::munmap(map_, kReserve);
    ::close(fd_);
  }

  Status read_at(uint64_t offset, void* buf, size_t n, size_t* got) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done, off_t(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        *got = done;
        return Status(err::kIoRead, "Read error: " + errno_text(errno));
      }
      if (r == 0) break;
      done += size_t(r);
    }
    *got = done;
    return Status();
  }

  Status write_at(uint64_t offset, const void* buf, size_t n) override {
    if (!writable_) return Status(err::kIoWrite, "Write error: file opened for reading");
    if (map_ != nullptr && offset + n <= kReserve) {
      if (offset + n > size_) {
        refresh_size();
        if (offset + n > size_) {
          // Grow first, so the pages exist before the copy touches them.
          if (::ftruncate(fd_, off_t(offset + n)) != 0)
            return Status(err::kIoWrite, "Cannot extend the file: " + errno_text(errno));
          size_ = offset + n;
        }
      }
      std::memcpy(map_ + offset, buf, n);
      return Status();
    }
    size_t done = 0;
    while (done < n) {
      ssize_t r =
          ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done, off_t(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Status(err::kIoWrite, "Write error: " + errno_text(errno));
      }
      done += size_t(r);
    }
    if (offset + n > size_) size_ = offset + n;
    return Status();
  }

  Result<uint64_t> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Status(err::kIoOther, "Cannot stat: " + errno_text(errno));
    size_ = uint64_t(st.st_size);
    return size_;
  }

  Status truncate(uint64_t size) override {
    if (::ftruncate(fd_, off_t(size)) != 0)
      return Status(err::kIoWrite, "Cannot truncate: " + errno_text(errno));
    size_ = size;
    return Status();
  }

  Status sync() override {
    if (map_ != nullptr && size_ > 0 && ::msync(map_, size_, MS_SYNC) != 0)
      return Status(err::kIoWrite, "Cannot sync: " + errno_text(errno));
    if (::fdatasync(fd_) != 0) return Status(err::kIoWrite, "Cannot sync: " + errno_text(errno));
    return Status();
  }

  Status try_lock(uint64_t offset, uint64_t len, LockKind kind) override {
    struct flock fl {};
    fl.l_type = kind == LockKind::kShared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(len);
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return Status();
    if (errno == EAGAIN || errno == EACCES)
      return Status(err::kRecordLocked, "Record locked by another user");
    return Status(err::kIoOther, "Cannot lock: " + errno_text(errno));
  }

  int os_handle() const override { return fd_; }

  bool others_hold(uint64_t offset, uint64_t len) override {
    // Open-file-description locks of this File never conflict with a
    // write-lock probe from it, so only other owners are reported.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(len);
    if (::fcntl(fd_, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
  }

  Status unlock(uint64_t offset, uint64_t len) override {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(len);
    if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0)
      return Status(err::kIoOther, "Cannot unlock: " + errno_text(errno));
    return Status();
  }

 private:
  void refresh_size() {
    struct stat st;
    if (::fstat(fd_, &st) == 0) size_ = uint64_t(st.st_size);
  }

  int fd_;
  bool writable_;
  uint8_t* map_ = nullptr;
  uint64_t size_ = 0;
};

// Permission bits decide, for root too: a file nobody may write is read-only.
bool mode_writable(const struct stat& st) { return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0; }

bool fs_read_only(const std::string& path) {
  struct statvfs vfs;
  return ::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    if (mode == OpenMode::kReadWrite) {
      FileStat st = stat(path);
      if (st.exists && !st.is_directory && !st.writable)
        return Status(err::kReadOnly, "File is read-only: " + path);
    }
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead: flags |= O_RDONLY; break;
      case OpenMode::kReadWrite: flags |= O_RDWR; break;
      case OpenMode::kCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
      int e = errno;
      if (e == ENOENT) return Status(err::kTableNotFound, "File not found: " + path);
      if (e == EROFS || e == EACCES || e == EPERM)
        return Status(mode == OpenMode::kRead ? err::kIoOther : err::kReadOnly,
                      "Cannot open " + path + ": " + errno_text(e));
      return Status(err::kIoOther, "Cannot open " + path + ": " + errno_text(e));
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return Status(err::kTableNotFound, "Is a directory: " + path);
    }
    return std::unique_ptr<File>(new PosixFile(fd, mode != OpenMode::kRead));
  }

  FileStat stat(const std::string& path) override {
    FileStat out;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return out;
    out.exists = true;
    out.is_directory = S_ISDIR(st.st_mode);
    out.size = uint64_t(st.st_size);
    out.writable = mode_writable(st) && !fs_read_only(path);
    return out;
  }

  Result<std::vector<std::string>> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Status(err::kDirNotFound, "Cannot read directory " + dir + ": " + errno_text(errno));
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Status(err::kIoOther, "Cannot remove " + path + ": " + errno_text(errno));
    return Status();
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return Status(err::kIoOther, "Cannot rename " + from + ": " + errno_text(errno));
    return Status();
  }

  bool dir_writable(const std::string& dir) override {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return mode_writable(st) && !fs_read_only(dir);
  }
};

}  // namespace

FileSystem* default_file_system() {
  static PosixFileSystem fs;
  return &fs;
}

}  // namespace pdx
