// A FileSystem wrapper that stops after the k-th write: that write and every
// later one fail with err::kIoWrite and leave nothing in the file, as if the
// process had died there. Reads go through. Writes are write_at, truncate,
// rename, remove and opening with kCreate.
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
  // At the stop the process kills itself (SIGKILL) instead of failing the
  // write, and files show their real descriptors, so the engine's store
  // guard works as it does on real files (run it in a child process).
  void kill_at_stop() { kill_ = true; }
  bool kills() const { return kill_; }
  uint64_t writes() const { return writes_; }  // attempted so far
  bool stopped() const { return writes_ > allowed_; }
  // Every write attempted, as "op path offset+length", for failure messages.
  const std::vector<std::string>& log() const { return log_; }

  // Counts one write; false when it must fail.
  bool take(const std::string& what);

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override;
  FileStat stat(const std::string& path) override { return base_->stat(path); }
  Result<std::vector<std::string>> list(const std::string& dir) override { return base_->list(dir); }
  Status remove(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  bool dir_writable(const std::string& dir) override { return base_->dir_writable(dir); }

 private:
  FileSystem* base_;
  uint64_t allowed_ = std::numeric_limits<uint64_t>::max();
  uint64_t writes_ = 0;
  bool kill_ = false;
  std::vector<std::string> log_;
};

}  // namespace pdx::testing
