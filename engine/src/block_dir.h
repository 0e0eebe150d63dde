// The per-block directory of a table: the record chain as a list of
// (block, record count, first sequence number) in chain order, so that a
// sequence number finds its block by binary search without touching records.
//
// Building it walks the chain's 6-byte block headers only. Every check whose
// failure would make reading wrong or unsafe refuses the table here (loops,
// links out of the file, impossible record counts, counts that disagree);
// softer findings (prev links, block bookkeeping) are left to the checker.
#pragma once

#include <cstdint>
#include <vector>

#include "header.h"
#include "pager.h"
#include "pdx/status.h"

namespace pdx {

struct BlockEntry {
  uint16_t block = 0;
  uint16_t count = 0;
  uint32_t first_seq = 0;
};

// Records in a block with this lastRecordOffset, or -1 when the offset is
// impossible for the record and block size.
int block_record_count(int16_t last_offset, uint32_t record_size, uint32_t block_size);

class BlockDirectory {
 public:
  Status build(Pager& pager, const TableHeader& header);

  uint32_t record_count() const { return records_; }
  // Whether every block's back link named the block before it (a store
  // stopped part-way can leave one behind; the write path repairs it).
  bool back_links_ok() const { return back_links_ok_; }
  const std::vector<BlockEntry>& entries() const { return entries_; }
  // The entry holding seq, or null when seq >= record_count().
  const BlockEntry* find(uint32_t seq) const;
  // Index in entries() of the entry holding seq (seq < record_count()).
  size_t index_of(uint32_t seq) const { return static_cast<size_t>(find(seq) - entries_.data()); }

  // Takes the chain as a store left it (blocks and counts in chain order);
  // sequence numbers are recomputed. Used by the write path instead of a
  // walk over the file.
  void assign(std::vector<BlockEntry> entries);

 private:
  std::vector<BlockEntry> entries_;
  uint32_t records_ = 0;
  bool back_links_ok_ = true;
  mutable size_t hint_ = 0;  // entry find() answered last
};

}  // namespace pdx
