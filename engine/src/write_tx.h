// One store's changes to a .DB file, gathered in memory and then written in
// an order chosen so that the file stays readable while they land.
//
// A WriteTx holds clear images of the blocks the store touches, the chain
// as (block, count) entries, and the header fields a store changes. Nothing
// reaches the file before commit(). Commit order (see FORMAT-NOTES.md):
//   1. blocks no reader can reach in the old state (appended ones, in
//      increasing order so the file grows block by block);
//   2. blocks that stay in the chain: back-link-only changes first, then
//      blocks gaining records before blocks losing them (counting the new
//      blocks a write links in and the leaving blocks it cuts out);
//   3. the header — together with block 1 in one write when block 1 is
//      the last block to write, so that a count change in block 1 flips
//      with the header;
//   4. blocks that left the chain, for their free-list link (until the
//      header is written the old chain may still pass through them; a
//      block whose link already names the free list's head is not written).
//
// Every change to the chain goes through insert_entry / erase_entry /
// set_entry_count, which note the positions that changed (so that commit()
// relinks only those blocks) and log the entries added and taken out (so
// that the .PX can follow them, px_update.h).
//
// Used by one thread; the Pager, the header, the directory and the chain
// buffer it was given must outlive it, and the header and the directory
// stay unchanged until commit() returns.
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
  // chain_buffer holds the chain once it is edited (its old contents are
  // dropped; its capacity is what it is for: a buffer kept from store to
  // store saves allocating one as long as the table each time).
  WriteTx(Pager* pager, const TableHeader& header, const BlockDirectory& dir, std::vector<BlockEntry>* chain_buffer);

  uint32_t record_size() const { return r_; }
  uint32_t block_size() const { return b_; }
  // Records a block holds at most.
  uint32_t capacity() const { return (b_ - 6) / r_; }

  // The chain in order, as the store leaves it. The first call copies it
  // (into the buffer the tx was given), so that a record changed in place
  // never pays for a copy as long as the table; edits go through the three
  // calls below, which note where the chain changed.
  const std::vector<BlockEntry>& chain();
  // The chain as the store has it so far, for reading.
  const std::vector<BlockEntry>& view() const { return chain_copied_ ? chain_ : old_chain_; }
  // Whether the store has asked for chain().
  bool chain_edited() const { return chain_copied_; }
  // Entries before this one are as they were (first_seq included).
  size_t first_changed() const;
  // A chain entry added or taken out; every change of which blocks are in
  // the chain goes through these two, so that the .PX can follow it entry
  // by entry (edits()).
  void insert_entry(size_t pos, BlockEntry e);
  void erase_entry(size_t pos);
  // The number of records of the entry at pos.
  void set_entry_count(size_t pos, uint32_t count);
  struct ChainEdit {
    uint16_t block = 0;
    uint16_t after = 0;  // insert: the block before it then (0: the chain's head)
    bool insert = false;
  };
  const std::vector<ChainEdit>& edits() const { return edits_; }

  // The clear image of block k for editing (read on first touch).
  Result<uint8_t*> block(uint32_t k);
  // Read-only view of block k as the store has it so far (the image when
  // touched, else the file's block). Valid until the next call on this tx.
  Result<const uint8_t*> peek(uint32_t k);
  // Blocks the store has touched.
  const std::map<uint32_t, std::vector<uint8_t>>& images() const { return images_; }
  // A new block for the chain: the head of the free list as the store found
  // it, else a block appended to the file. Its image starts zeroed.
  Result<uint32_t> allocate();
  // When the table is empty and block 1 is free, takes it off the free list
  // (a non-empty table starts at block 1). Returns 0 when block 1 is not free.
  Result<uint32_t> take_block1();
  // Puts block k (already out of the chain) on the free list when the
  // store is finalized; allocate() never returns it in the same store.
  Status release(uint32_t k);

  // Block header fields of an image.
  static uint16_t next_of(const uint8_t* b);
  static uint16_t prev_of(const uint8_t* b);
  static void set_links(uint8_t* b, uint16_t next, uint16_t prev);
  void set_count(uint8_t* b, uint32_t count) const;

  // Auto-increment counter (header 0x49) and the header bytes.
  uint32_t auto_inc() const;
  void set_auto_inc(uint32_t v);

  // Derives the links, counts and header fields from chain(); afterwards
  // every touched block in the chain holds its final header (peek() shows
  // the block as the store leaves it). Nothing is written. Called by
  // commit() when the caller has not.
  Status finalize();
  // Writes everything (order above) and leaves the header bytes in *raw.
  // On failure the file holds some prefix of the writes; the caller must
  // reread it.
  Status commit(std::vector<uint8_t>* raw);
  // Number of write calls commit() makes (for tests and the notes).
  size_t writes() const { return writes_; }

 private:
  Pager* pager_;
  uint8_t* header_to_change();
  std::vector<uint8_t> header_;  // empty until the store changes the header
  const std::vector<uint8_t>& original_header_;
  uint32_t r_, b_;
  std::vector<BlockEntry>& chain_;
  bool chain_copied_ = false;
  std::vector<ChainEdit> edits_;
  // Positions in chain_ whose entry, or a neighbour, changed: their blocks'
  // links and counts are redone by finalize().
  std::vector<size_t> changed_;
  uint32_t records_;  // sum of chain_'s counts
  bool finalized_ = false;
  const std::vector<BlockEntry>& old_chain_;
  std::map<uint32_t, std::vector<uint8_t>> images_;
  std::set<uint32_t> fresh_;      // not reachable by any reader before commit
  Status free_block(uint32_t k);  // release() done: k joins the free list
  std::vector<uint32_t> leaving_;  // released, not yet on the free list
  std::set<uint32_t> released_;   // leaving the chain
  uint32_t file_blocks_;
  uint32_t first_free_;
  size_t writes_ = 0;
};

}  // namespace pdx
