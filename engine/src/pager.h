// Block I/O for a .DB file: read block k, decrypted, through a small cache.
//
// The pager knows blocks, not records: where block k lies, whether it lies
// inside the file, and how to decrypt it. Record logic (the chain, the
// per-block directory, reading a record) sits above it, so the write path
// can add dirty blocks and write-back here without touching that logic.
//
// Owned by one Table; used by one thread at a time. The File must outlive it.
#pragma once

#include <cstdint>
#include <vector>

#include "pdx/file.h"
#include "pdx/status.h"

namespace pdx {

struct BlockHeader {
  uint16_t next = 0;
  uint16_t prev = 0;
  int16_t last_offset = 0;
};

class Pager {
 public:
  // checksum 0: blocks are stored in the clear.
  Pager(File* file, uint32_t header_size, uint32_t block_size, uint32_t checksum);

  uint32_t block_size() const { return block_size_; }
  // Whole blocks present in the file (a trailing partial block is not one).
  uint32_t blocks_in_file() const { return blocks_in_file_; }

  // Re-reads the file size and drops every cached block.
  Status reset();

  // The decrypted bytes of block k (1-based). The pointer stays valid until
  // the next call on this pager. err::kCorruptChain when k is 0 or lies
  // beyond the end of the file.
  Status read_block(uint32_t k, const uint8_t** out);
  // Only the 6-byte header of block k (cheaper for clear tables).
  Status read_block_header(uint32_t k, BlockHeader* out);
  // The same, for a walk over many blocks: once the walk has gone block
  // after block for a while (as a chain usually lies), whole runs of blocks
  // are read at once,
  // so the walk costs a few large reads instead of one per block. Any other
  // order, or a failed run, reads as read_block_header does. end_walk()
  // frees the run.
  Status walk_block_header(uint32_t k, BlockHeader* out);
  void end_walk();

  // --- Writing. The caller decides the order of writes; the pager only
  // encrypts, places and remembers.

  // Writes block k from its clear bytes (block_size of them), encrypting a
  // copy when the table is encrypted, and keeps the clear bytes as the
  // cached copy. k may be blocks_in_file() + 1 (the file grows by a block).
  Status write_block(uint32_t k, const uint8_t* clear);
  // Writes n bytes at byte `offset` of block k, which lies in the file, as
  // one write; the cached copy follows. Clear tables only: an encrypted
  // block is only ever written whole.
  Status write_in_block(uint32_t k, uint32_t offset, const uint8_t* bytes, size_t n);
  // Writes the header bytes (header_size of them) and block 1 with one
  // write, so that the two change together for every reader.
  Status write_header_and_block1(const uint8_t* header, const uint8_t* clear_block1);
  // Writes the first n header bytes.
  Status write_header(const uint8_t* header, size_t n) { return file_->write_at(0, header, n); }
  uint32_t checksum() const { return checksum_; }
  uint64_t block_offset(uint32_t k) const { return header_size_ + uint64_t(k - 1) * block_size_; }
  // Drops the cached copies without asking the file system anything.
  void drop_cache() { slots_.clear(); }

 private:
  struct Slot {
    uint32_t block = 0;  // 0 = empty
    uint64_t used = 0;
    std::vector<uint8_t> data;
  };
  Status check_range(uint32_t k) const;
  void remember(uint32_t k, const uint8_t* clear);

  File* file_;
  uint32_t header_size_;
  uint32_t block_size_;
  uint32_t checksum_;
  uint32_t blocks_in_file_ = 0;
  uint64_t tick_ = 0;
  std::vector<Slot> slots_;
  size_t last_ = 0;  // slot read_block answered from last
  // walk_block_header's run of blocks and how far ahead it reads next.
  std::vector<uint8_t> run_;
  uint32_t run_first_ = 0;
  uint32_t run_blocks_ = 0;
  uint32_t run_ahead_ = 1;
  uint32_t walk_last_ = 0;
  uint32_t walk_in_order_ = 0;  // blocks the walk has met in file order
};

// Parses a raw 6-byte block header.
BlockHeader parse_block_header(const uint8_t* p);

}  // namespace pdx
