// The per-block directory of a table: the record chain as a list of
// (block, record count, first sequence number) in chain order, so that a
// sequence number finds its block by binary search without touching records.
//
// Building it walks the chain's 6-byte block headers only, and only as far as
// it is asked: open walks the first blocks (the whole chain of a small
// table), a read walks on to its record, a store walks the rest. Opening a
// large table so costs the same as opening a small one. Every check whose
// failure would make reading wrong or unsafe stops the walk where it fails
// (loops, links out of the file, impossible record counts, counts that
// disagree), and every later request gets that failure; softer findings
// (prev links, block bookkeeping) are left to the checker.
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
  // Starts over on the chain `header` describes and walks its first
  // kFirstWalkBytes of blocks. The pager must outlive the directory's use
  // (until the next build).
  Status build(Pager& pager, const TableHeader& header);
  // Walks on until the block holding seq is listed (nothing to do when seq
  // lies beyond record_count()).
  Status reach(uint32_t seq);
  // Whether reach(seq) has nothing to do: seq's block is listed already.
  bool listed(uint32_t seq) const { return seq < walked_records_ && failure_.ok(); }
  // Walks the rest of the chain.
  Status complete();
  // Whether the whole chain has been walked without a failure.
  bool walked() const { return next_ == 0 && failure_.ok(); }
  // Whether a walk failed (every later request gets that failure).
  bool failed() const { return !failure_.ok(); }

  // The chain's record count once walked; the header's until then.
  uint32_t record_count() const { return records_; }
  // Whether every block walked so far had a back link naming the block
  // before it (a store stopped part-way can leave one behind; the write path
  // repairs it).
  bool back_links_ok() const { return back_links_ok_; }
  // The chain as far as it is walked (all of it after complete()).
  const std::vector<BlockEntry>& entries() const { return entries_; }
  // The entry holding seq, or null when seq lies beyond the walked part.
  const BlockEntry* find(uint32_t seq) const;
  // Index in entries() of the entry holding seq (seq in the walked part).
  size_t index_of(uint32_t seq) const { return static_cast<size_t>(find(seq) - entries_.data()); }

  // Takes the chain as a store left it (blocks and counts in chain order)
  // from *entries by swapping, so that the previous entries are left there
  // for reuse; sequence numbers are recomputed from entry `from` on (the
  // entries before it must be as they were, first_seq included). Used by
  // the write path instead of a walk over the file.
  void replace(std::vector<BlockEntry>* entries, size_t from);

  // What the first walk covers: reading 256 KB of blocks costs well under
  // a millisecond, so tables up to this size are checked whole at open.
  static constexpr uint32_t kFirstWalkBytes = 256u << 10;

 private:
  // Walks until `blocks` more are listed and `records` records are, or the
  // chain ends; the first `whole` blocks are read whole (and so cached).
  Status walk(uint32_t blocks, uint64_t records, uint32_t whole);

  std::vector<BlockEntry> entries_;
  uint32_t records_ = 0;
  bool back_links_ok_ = true;
  mutable size_t hint_ = 0;  // entry find() answered last
  // Where the walk stands.
  Pager* pager_ = nullptr;
  uint32_t record_size_ = 0;
  uint32_t block_size_ = 0;
  uint32_t header_records_ = 0;
  uint32_t next_ = 0;         // next block to walk; 0: the chain has ended
  uint64_t walked_records_ = 0;
  std::vector<bool> seen_;    // blocks met, to catch loops
  Status failure_;            // what stopped the walk
};

}  // namespace pdx
