// CountingFileSystem: forwards to another pdx::FileSystem and counts what
// the engine writes, per store. With checking on, it also reads what each
// write replaces, to find blocks a store rewrote without changing a byte:
// the cost a store should not pay. Checking reads before every write, so
// timed runs leave it off.
//
// One thread at a time; the wrapped file system must outlive this one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pdx/file.h"

namespace bench {

struct StoreFigures {
  uint64_t stores = 0;
  uint64_t bytes = 0;            // written by all stores
  uint64_t max_store_bytes = 0;  // the most one store wrote
  uint64_t write_calls = 0;
  // Checking only: blocks (the file's own block size) written per store,
  // those of them whose bytes all stayed the same, and the stores that
  // wrote at least one such block.
  uint64_t blocks_written = 0;
  uint64_t blocks_unchanged = 0;
  uint64_t stores_with_unchanged = 0;
};

class CountingFileSystem : public pdx::FileSystem {
 public:
  CountingFileSystem(pdx::FileSystem* inner, bool check) : inner_(inner), check_(check) {}

  // Brackets one store; writes outside a bracket are counted in total only.
  void begin_store();
  void end_store();
  const StoreFigures& figures() const { return fig_; }

  pdx::Result<std::unique_ptr<pdx::File>> open(const std::string& path, pdx::OpenMode mode) override;
  pdx::FileStat stat(const std::string& path) override { return inner_->stat(path); }
  pdx::Result<std::vector<std::string>> list(const std::string& dir) override { return inner_->list(dir); }
  pdx::Status remove(const std::string& path) override { return inner_->remove(path); }
  // A file rebuilt under another name and renamed over the old one is
  // judged against the file it replaces.
  pdx::Status rename(const std::string& from, const std::string& to) override;
  bool dir_writable(const std::string& dir) override { return inner_->dir_writable(dir); }

 private:
  friend class CountingFile;
  void note_write(uint32_t file_id, uint32_t block_size, pdx::File& file, uint64_t offset,
                  const void* buf, size_t n);

  pdx::FileSystem* inner_;
  bool check_;
  bool in_store_ = false;
  uint32_t next_file_id_ = 0;
  std::map<std::string, uint32_t> id_of_path_;  // the latest file opened at each path
  uint64_t store_bytes_ = 0;
  // (file id, block) -> whether any byte of it changed in this store.
  std::map<std::pair<uint32_t, uint64_t>, bool> store_blocks_;
  StoreFigures fig_;
};

}  // namespace bench
