// Keeping a keyed table's .PX in step with its blocks after a store.
//
// The index is rebuilt from the chain (one level-1 entry per data block,
// the levels above as they fill) into a file beside the .PX and renamed
// over it, so every reader sees either the whole old index or the whole new
// one. The old index's own settings (block size, 0x12, table name, cipher
// checksum) carry over; its change counter (0x2C) grows by one per store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "header.h"
#include "pdx/file.h"
#include "pdx/status.h"

namespace pdx {

struct PxBlock {
  const std::vector<uint8_t>* first_key = nullptr;  // key bytes of the block's first record
  uint32_t block = 0;
  uint32_t count = 0;
};

// Keeps the .PX of one table: builds the index for the chain in memory and
// writes only the byte runs that differ from what the file holds (usually a
// level-1 entry, its parents and the header's counts), growing or
// truncating the file at the end. Called after the .DB's writes, so that
// an interrupted store leaves the table new and the index lagging, never
// the other way round.
class PxKeeper {
 public:
  // Builds the new index in memory (nothing is written).
  Status prepare(FileSystem* fs, const std::string& db_path, const TableHeader& header,
                 const std::vector<PxBlock>& chain);
  // Writes each page the prepared runs touch with its own bytes, so that the
  // runs themselves do not stop for page faults after the table's writes.
  Status touch_pages();
  // Writes what prepare() built: the runs that differ, the header's last.
  Status write_prepared();
  // Forgets the file's bytes (another process may have rewritten it).
  void forget() {
    file_.reset();
    bytes_.clear();
    next_.clear();
    runs_.clear();
  }

 private:
  void plan_runs();

  std::unique_ptr<File> file_;
  std::vector<std::pair<size_t, size_t>> runs_;  // offset, length
  std::vector<uint8_t> bytes_;  // what the file holds
  std::vector<uint8_t> next_;   // what prepare() built
  size_t next_header_ = 0;
};

}  // namespace pdx
