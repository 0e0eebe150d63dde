// A FileSystem wrapper that injects write faults, each leaving nothing in
// the file it hits:
// * allow(k): after k writes every write fails with err::kIoWrite, as if
//   the process had died there (or, with kill_at_stop, it dies there);
// * io_error_at(k): write number k (0-based) fails with err::kIoWrite, the
//   others succeed (a passing I/O error);
// * no_space_from(k): growth number k (0-based) and every later one fail
//   with err::kDiskFull, writes inside a file's old end succeed (a full
//   disk). A growth is a reserve() past the end, a write that reaches past
//   the end, or creating a file.
// Reads go through. Writes are write_at, truncate, rename, remove and
// opening with kCreate.
//
// One thread at a time; the wrapped FileSystem outlives it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pdx/file.h"

namespace pdx::testing {

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem* base) : base_(base) {}

  // Writes allowed before the stop; the default never stops.
  void allow(uint64_t writes) { allowed_ = writes; }
  void io_error_at(uint64_t write) { io_error_at_ = write; }
  void no_space_from(uint64_t growth) { no_space_from_ = growth; }
  // reserve() sets nothing aside and succeeds, as on a file system that
  // cannot: running out of space then hits the writes that grow files.
  void cannot_reserve() { cannot_reserve_ = true; }
  bool reserves() const { return !cannot_reserve_; }
  uint64_t growths() const { return growths_; }  // attempted so far
  // Counts one growth; false when there is no space for it.
  bool grow(const std::string& what);
  // At the stop the process kills itself (SIGKILL) instead of failing the
  // write, and files show their real descriptors, so the engine's store
  // guard works as it does on real files (run it in a child process).
  void kill_at_stop() { kill_ = true; }
  bool kills() const { return kill_; }
  uint64_t writes() const { return writes_; }  // attempted so far
  bool stopped() const { return writes_ > allowed_; }
  // Every write attempted, as "op path offset+length", for failure messages.
  const std::vector<std::string>& log() const { return log_; }
  const std::vector<std::string>& growth_log() const { return growth_log_; }

  // Counts one write; false when it must fail.
  bool take(const std::string& what);

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override;
  FileStat stat(const std::string& path) override { return base_->stat(path); }
  Result<std::vector<std::string>> list(const std::string& dir) override { return base_->list(dir); }
  Status remove(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  bool dir_writable(const std::string& dir) override { return base_->dir_writable(dir); }
  Status sync_dir(const std::string& dir) override { return base_->sync_dir(dir); }

 private:
  FileSystem* base_;
  uint64_t allowed_ = std::numeric_limits<uint64_t>::max();
  uint64_t io_error_at_ = std::numeric_limits<uint64_t>::max();
  uint64_t no_space_from_ = std::numeric_limits<uint64_t>::max();
  bool cannot_reserve_ = false;
  uint64_t writes_ = 0;
  uint64_t growths_ = 0;
  bool kill_ = false;
  std::vector<std::string> log_;
  std::vector<std::string> growth_log_;
};

}  // namespace pdx::testing
