/*
 * Wraps a FileSystem and refuses chosen changes before they reach it. FaultFile and the path
 * operations ask take() about a write and grow() about a growth, and each answers by comparing its
 * counter with the limits set by the caller. The counters belong to the FaultFileSystem, not to a
 * file, so the limits run across the files it opened. Each FaultFile keeps a plain pointer back to
 * it, so the FaultFileSystem must outlive its files.
 */
#include "fault_fs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace pdx::testing {
namespace {

Status stop_error() { return Status(err::kIoWrite, "Write error: stopped by the fault injector"); }
Status no_space() { return Status(err::kDiskFull, "Not enough disk space to store the record"); }

class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem* fs, std::unique_ptr<File> base, std::string path)
      : fs_(fs), base_(std::move(base)), path_(std::move(path)) {}

  Status read_at(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return base_->read_at(offset, buf, n, got);
  }
  Status write_at(uint64_t offset, const void* buf, size_t n) override {
    const std::string what = "write " + path_ + " " + std::to_string(offset) + "+" + std::to_string(n);
    if (!fs_->take(what)) return stop_error();
    auto size = base_->size();
    // Space set aside was already counted by reserve(). With size 100 and reserved_ 200, a write
    // ending at 180 costs no growth, while one ending at 201 calls grow().
    if (size.ok() && offset + n > size.value() && offset + n > reserved_ && !fs_->grow(what)) return no_space();
    return base_->write_at(offset, buf, n);
  }
  Status reserve(uint64_t end) override {
    auto size = base_->size();
    if (!size.ok()) return size.status();
    if (end <= size.value() || end <= reserved_ || !fs_->reserves()) return Status();
    if (!fs_->grow("reserve " + path_ + " " + std::to_string(end))) return no_space();
    reserved_ = end;
    return base_->reserve(end);
  }
  Result<uint64_t> size() override { return base_->size(); }
  Status truncate(uint64_t size) override {
    if (!fs_->take("truncate " + path_ + " " + std::to_string(size))) return stop_error();
    if (size < reserved_) reserved_ = 0;  // space set aside past the end goes with it
    return base_->truncate(size);
  }
  Status sync() override { return base_->sync(); }
  Status try_lock(uint64_t offset, uint64_t len, LockKind kind) override { return base_->try_lock(offset, len, kind); }
  Status unlock(uint64_t offset, uint64_t len) override { return base_->unlock(offset, len); }
  bool others_hold(uint64_t offset, uint64_t len) override { return base_->others_hold(offset, len); }
  int os_handle() const override { return fs_->kills() ? base_->os_handle() : -1; }

 private:
  FaultFileSystem* fs_;
  std::unique_ptr<File> base_;
  std::string path_;
  uint64_t reserved_ = 0;  // the file may grow to here without a new growth
};

}  // namespace

// As abrupt as a kill from outside: no destructor, no flush, no unlock.
[[noreturn]] static void die() {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 128 + 9);
#else
  ::raise(SIGKILL);
#endif
  // The calls above are ordinary functions, so the loop is what keeps the [[noreturn]] promise.
  for (;;) {
  }
}

bool FaultFileSystem::take(const std::string& what) {
  ++writes_;
  if (kill_ && writes_ > allowed_) die();
  log_.push_back(what);
  // writes_ already includes this call, so it is the 0-based number plus one: io_error_at(2) fails
  // the call that makes writes_ 3. The default limit plus 1 wraps to 0, which writes_ cannot equal
  // here.
  return writes_ <= allowed_ && writes_ != io_error_at_ + 1;
}

bool FaultFileSystem::grow(const std::string& what) {
  ++growths_;
  growth_log_.push_back(what);
  return growths_ <= no_space_from_;
}

Result<std::unique_ptr<File>> FaultFileSystem::open(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::kCreate && !take("create " + path)) return stop_error();
  // A create counts as a write and as a growth, and both are asked before the base could make or
  // truncate the file.
  if (mode == OpenMode::kCreate && !grow("create " + path)) return no_space();
  auto f = base_->open(path, mode);
  if (!f.ok()) return f.status();
  return std::unique_ptr<File>(new FaultFile(this, std::move(f.value()), path));
}

Status FaultFileSystem::remove(const std::string& path) {
  if (!take("remove " + path)) return stop_error();
  return base_->remove(path);
}

Status FaultFileSystem::rename(const std::string& from, const std::string& to) {
  if (!take("rename " + from + " " + to)) return stop_error();
  return base_->rename(from, to);
}

}  // namespace pdx::testing
