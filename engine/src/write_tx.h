// One store's changes to a .DB file, gathered in memory and then written in
// an order chosen so that the file stays readable while they land.
//
// A WriteTx holds clear images of the blocks the store touches, the chain
// as (block, count) entries, and the header fields a store changes. Nothing
// reaches the file before commit(). Commit order (see FORMAT-NOTES.md):
//   1. blocks no reader can reach in the old state (appended ones, in
//      increasing order so the file grows block by block);
//   2. blocks that stay in the chain: back-link-only changes first, then
//      blocks gaining records before blocks losing them;
//   3. the header — together with block 1 in one write when block 1 is
//      the last block to write, so that a count change in block 1 flips
//      with the header;
//   4. blocks that left the chain, for their free-list link (until the
//      header is written the old chain may still pass through them; a
//      block whose link already names the free list's head is not written).
//
// Used by one thread; the Pager, the header and the chain it was given
// must outlive it and stay unchanged until commit() returns.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "block_dir.h"
#include "header.h"
#include "pager.h"
#include "pdx/status.h"

namespace pdx {

class WriteTx {
 public:
  WriteTx(Pager* pager, const TableHeader& header, const BlockDirectory& dir);

  uint32_t record_size() const { return r_; }
  uint32_t block_size() const { return b_; }
  // Records a block holds at most.
  uint32_t capacity() const { return (b_ - 6) / r_; }

  // The chain in order, as the store leaves it; callers edit counts and
  // insert or erase entries as they move records.
  std::vector<BlockEntry>& chain() {
    // Copied on first edit: a record changed in place never pays for a
    // copy as long as the table.
    if (!chain_copied_) {
      chain_ = old_chain_;
      chain_copied_ = true;
    }
    return chain_;
  }
  // The chain as the store has it so far, for reading.
  const std::vector<BlockEntry>& view() const { return chain_copied_ ? chain_ : old_chain_; }

  // The clear image of block k for editing (read on first touch).
  Result<uint8_t*> block(uint32_t k);
  // Read-only view of block k as the store has it so far (the image when
  // touched, else the file's block). Valid until the next call on this tx.
  Result<const uint8_t*> peek(uint32_t k);
  // Blocks the store has touched.
  const std::map<uint32_t, std::vector<uint8_t>>& images() const { return images_; }
  // A new block for the chain: the free list's head, else a block appended
  // to the file. Its image starts zeroed.
  Result<uint32_t> allocate();
  // When the table is empty and block 1 is free, takes it off the free list
  // (a non-empty table starts at block 1). Returns 0 when block 1 is not free.
  Result<uint32_t> take_block1();
  // Puts block k (already out of the chain) on the free list.
  Status release(uint32_t k);

  // Block header fields of an image.
  static uint16_t next_of(const uint8_t* b);
  static uint16_t prev_of(const uint8_t* b);
  static void set_links(uint8_t* b, uint16_t next, uint16_t prev);
  void set_count(uint8_t* b, uint32_t count) const;

  // Auto-increment counter (header 0x49) and the header bytes.
  uint32_t auto_inc() const;
  void set_auto_inc(uint32_t v);

  // Writes everything (order above) and leaves the header bytes in *raw.
  // The links and header fields are derived from chain(). On failure the
  // file holds some prefix of the writes; the caller must reread it.
  Status commit(std::vector<uint8_t>* raw);
  // Number of write calls commit() makes (for tests and the notes).
  size_t writes() const { return writes_; }

 private:
  Pager* pager_;
  std::vector<uint8_t> header_;
  const std::vector<uint8_t>& original_header_;
  uint32_t r_, b_;
  std::vector<BlockEntry> chain_;
  bool chain_copied_ = false;
  const std::vector<BlockEntry>& old_chain_;
  uint32_t old_records_;  // sum of old_chain_'s counts
  std::map<uint32_t, std::vector<uint8_t>> images_;
  std::set<uint32_t> fresh_;      // not reachable by any reader before commit
  std::set<uint32_t> released_;   // leaving the chain
  uint32_t file_blocks_;
  uint32_t first_free_;
  size_t writes_ = 0;
};

}  // namespace pdx
