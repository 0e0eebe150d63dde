// Building a primary index (.PX) from the data blocks of a keyed table, in
// one pass and in chain order: the caller hands over one entry per data
// block (its first key, its block number, its record count) and the writer
// lays down level-1 blocks, the levels above as they fill, the root and the
// header. Memory: one block per level.
//
// Used by table creation (also for a secondary index's .Y over its .X) and
// by any write path that rewrites a .PX from its table's block chain. The
// File is written from offset 0 and truncated to the index's length by
// finish(); the caller owns it and decides where
// it lives (a temporary name renamed into place, normally).
//
// One thread at a time; the File must outlive the writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdx/file.h"
#include "pdx/schema.h"
#include "pdx/status.h"

namespace pdx {

struct PxSpec {
  uint8_t version = 0;           // the .DB's version byte (0x39)
  std::vector<FieldDesc> keys;   // the key fields, in order (type, size, decimals)
  uint8_t sort_order = 0;        // the .DB's 0x29
  uint32_t checksum = 0;         // password checksum; 0 = blocks in the clear
  std::string table_name;        // the .DB's file name, for the name area
  // 0x2C, the index change counter: must not be 0. Fresh tables made by the
  // original engine carry the .DB's 0x2D value here, so callers pass that.
  uint8_t change_count = 1;
  uint16_t unknown12 = 7;        // 0x12: the .DB's value + 1 in real tables
  uint32_t block_size = 0;       // 0: px_block_size()
  uint8_t file_type = 1;         // 1 (.PX); 4 or 7 for the .Y of a secondary index over its .X
};

// Bytes per index entry: the key, then child block, statistics and a zero
// word, each encoded like a Short field.
uint32_t px_entry_size(const PxSpec& table_spec);
// The block size the original engine uses for indexes (2 KB; 1 KB beside
// 1 KB table blocks), grown until a block holds at least three entries so
// that each level has fewer blocks than the one below.
uint32_t px_block_size(const PxSpec& table_spec, uint32_t db_block_size);
// Header bytes of a .PX (fixed part, key field info, name pointer, name area):
// the level-3.0 form ends there; the others are padded to 0x800.
uint32_t px_real_header_size(const PxSpec& table_spec);

class PxWriter {
 public:
  PxWriter(File* file, PxSpec table_spec);

  // One entry per data block, in chain (key) order. first_key points at
  // the key bytes of the block's first record (the record's first bytes).
  Status add(const uint8_t* first_key, uint16_t db_block, uint32_t records);
  // Writes what is pending, then the header; truncates the file.
  Status finish();

  uint32_t block_size() const { return spec_.block_size; }
  uint16_t levels() const { return static_cast<uint16_t>(levels_.size()); }
  uint16_t root() const { return root_; }
  uint32_t entries() const { return entries_; }
  uint32_t blocks() const { return next_block_ - 1; }

 private:
  struct Level {
    std::vector<uint8_t> block;     // the block being filled (clear)
    uint16_t number = 0;            // its block number
    uint16_t prev = 0;              // the block before it on this level
    uint32_t count = 0;             // entries in it
    uint32_t stats = 0;             // Σ statistics of its entries
    std::vector<uint8_t> first_key;
  };
  Status add_at(size_t level, const uint8_t* key, uint16_t child, uint32_t stats);
  Status write_block(Level& lv, uint16_t next);
  Status fail(Status st);

  File* file_;
  PxSpec spec_;
  uint32_t key_size_ = 0;
  uint32_t entry_size_ = 0;
  uint32_t capacity_ = 0;
  uint32_t header_size_ = 0;
  std::vector<Level> levels_;
  uint32_t next_block_ = 1;
  uint32_t entries_ = 0;
  uint16_t root_ = 1;
  uint16_t first_leaf_ = 0, last_leaf_ = 0;
  Status failed_;
  bool finished_ = false;
};

}  // namespace pdx
