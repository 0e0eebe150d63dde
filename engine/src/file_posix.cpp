// The POSIX file system. Locks are open-file-description locks (F_OFD_*):
// they belong to the File object, so two handles in one process conflict
// like two processes do, and the kernel drops them when the process dies.
#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "pdx/file.h"

namespace pdx {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

Status write_error(int e, const std::string& what) {
  if (e == ENOSPC || e == EDQUOT)
    return Status(err::kDiskFull, "Not enough disk space to store the record").with(what + ": " + errno_text(e));
  return Status(err::kIoWrite, "Write error: " + what + ": " + errno_text(e));
}

// A copy into a shared mapping touches pages the kernel may fail to provide:
// an I/O error reading a page in, a file another program cut short, a file
// system that needs new space for every page written (copy on write). The
// kernel reports that with SIGBUS, which would end the process. The trap
// turns it into a failed copy for the thread that was copying; any other
// SIGBUS goes to whatever handled it before.
namespace page_trap {

// volatile: the stores around the copy must happen though nothing in
// this thread reads them.
thread_local sigjmp_buf* volatile t_jump = nullptr;
struct sigaction g_previous;

void on_sigbus(int sig, siginfo_t* info, void* context) {
  sigjmp_buf* jump = t_jump;
  if (jump != nullptr && info != nullptr && info->si_code > 0) {  // raised by a fault, not sent
    t_jump = nullptr;
    siglongjmp(*jump, 1);
  }
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
  } else {
    // Returning repeats the faulting access, which then meets the default.
    ::signal(SIGBUS, SIG_DFL);
  }
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    // Not blocked while it runs: the jump leaves the handler without
    // restoring the mask, and a blocked SIGBUS from a fault kills at once.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
  });
}

// False when a page could not be provided; the destination then holds an
// unknown prefix of the bytes.
bool copy(uint8_t* to, const void* from, size_t n) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  t_jump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_jump = nullptr;
  return true;
}

}  // namespace page_trap

class PosixFile final : public File {
 public:
  static constexpr uint64_t kReserve = uint64_t(1) << 36;  // 64 GiB of address space
  static constexpr size_t kMapBelow = 4096;

  PosixFile(int fd, bool writable) : fd_(fd), writable_(writable) {
    struct stat st;
    if (::fstat(fd_, &st) == 0) size_ = uint64_t(st.st_size);
    // Only writes use the mapping; a file opened for reading needs none.
    if (!writable_) return;
    void* p = ::mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) {
      map_ = static_cast<uint8_t*>(p);
      page_trap::install();
    }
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

  Status read_before_write(uint64_t offset, void* buf, size_t n, size_t* got) override {
    // A page the kernel cannot provide (the file cut short elsewhere, an I/O
    // error) makes pread say why.
    if (map_ != nullptr && offset + n <= size_ && page_trap::copy(static_cast<uint8_t*>(buf), map_ + offset, n)) {
      *got = n;
      return Status();
    }
    return read_at(offset, buf, n, got);
  }

  Status write_at(uint64_t offset, const void* buf, size_t n) override {
    if (!writable_) return Status(err::kIoWrite, "Write error: file opened for reading");
    // Small writes (a record, a block header) are copies into the mapping;
    // a page or more goes through pwrite, which costs no page fault and
    // leaves no pages mapped into the process (a walk's write-out of a
    // large table would otherwise map all of it).
    if (map_ != nullptr && n < kMapBelow && offset + n <= kReserve) {
      if (offset + n > size_) refresh_size();
      if (offset + n <= size_ && page_trap::copy(map_ + offset, buf, n)) return Status();
      // Growing, or a page that could not be had: pwrite says why, if it fails.
      refresh_size();
    }
    return pwrite_all(offset, buf, n);
  }

  Status reserve(uint64_t end) override {
    if (!writable_) return Status(err::kIoWrite, "Write error: file opened for reading");
    refresh_size();
    if (end <= size_) return Status();
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, off_t(size_), off_t(end - size_)) == 0) return Status();
    const int e = errno;
    if (e == ENOSPC || e == EDQUOT) return write_error(e, "cannot set space aside");
    // No way to set space aside here (the file system cannot): the store's
    // writes that grow files come first, so running out there changes nothing.
    if (e == EOPNOTSUPP || e == ENOSYS || e == EINVAL) return Status();
    return write_error(e, "cannot set space aside");
  }

  Result<uint64_t> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Status(err::kIoOther, "Cannot stat: " + errno_text(errno));
    size_ = uint64_t(st.st_size);
    return size_;
  }

  Status truncate(uint64_t size) override {
    if (::ftruncate(fd_, off_t(size)) != 0) return write_error(errno, "cannot truncate");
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
  Status pwrite_all(uint64_t offset, const void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done, off_t(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return write_error(errno, "write of " + std::to_string(n) + " bytes at " + std::to_string(offset));
      }
      if (r == 0) return write_error(ENOSPC, "write of " + std::to_string(n) + " bytes at " + std::to_string(offset));
      done += size_t(r);
    }
    if (offset + n > size_) size_ = offset + n;
    return Status();
  }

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

// And for anybody else, whether this user may write it (another user's
// 0644 file is read-only for us, though somebody may write it).
bool may_write(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

bool fs_read_only(const std::string& path) {
  struct statvfs vfs;
  return ::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

Status not_a_file(const std::string& path, mode_t mode) {
  const char* what = S_ISFIFO(mode) ? "a FIFO" : S_ISSOCK(mode) ? "a socket" :
                     S_ISCHR(mode) || S_ISBLK(mode) ? "a device" : "not a regular file";
  return Status(err::kNotAFile, "Not a table file: " + path + " is " + what);
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    struct stat before;
    if (::stat(path.c_str(), &before) == 0) {
      if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) return not_a_file(path, before.st_mode);
      if (mode == OpenMode::kReadWrite && S_ISREG(before.st_mode) &&
          (!mode_writable(before) || fs_read_only(path) || !may_write(path)))
        return Status(err::kReadOnly, "File is read-only: " + path);
    }
    // Never waits: a FIFO put there after the look above opens at once
    // and is refused below.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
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
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return Status(err::kIoOther, "Cannot open " + path + ": " + errno_text(e));
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return Status(err::kTableNotFound, "Is a directory: " + path);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return not_a_file(path, st.st_mode);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<File>(new PosixFile(fd, mode != OpenMode::kRead));
  }

  FileStat stat(const std::string& path) override {
    FileStat out;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return out;
    out.exists = true;
    out.is_directory = S_ISDIR(st.st_mode);
    out.size = uint64_t(st.st_size);
    out.writable = mode_writable(st) && !fs_read_only(path) && may_write(path);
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

  Status sync_dir(const std::string& dir) override {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Status(err::kIoOther, "Cannot open the folder " + dir + ": " + errno_text(errno));
    const int r = ::fsync(fd);
    const int e = errno;
    ::close(fd);
    // Some file systems cannot sync a directory and say so; their entries
    // are as safe as they can make them.
    if (r != 0 && e != EINVAL && e != ENOTSUP)
      return Status(err::kIoWrite, "Cannot sync the folder " + dir + ": " + errno_text(e));
    return Status();
  }

  bool dir_writable(const std::string& dir) override {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return mode_writable(st) && !fs_read_only(dir) && may_write(dir);
  }
};

}  // namespace

FileSystem* default_file_system() {
  static PosixFileSystem fs;
  return &fs;
}

}  // namespace pdx
