// Reading a primary index (.PX) and comparing it with the table's blocks.
//
// A .PX is a tree of index blocks. Each entry is a key (encoded like record
// data) and three Short-encoded words: child block, statistic, unused. On
// level 1 the child is a .DB block and the statistic its record count; above
// it the child is a .PX block and the statistic the sum of the child's. The
// .PX has its own block size (header byte 0x05), often not the table's.
//
// Free functions over a File the caller owns; one thread at a time per File.
// Keeping the .PX in step on writes is px_update.h's.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pdx/engine.h"
#include "pdx/file.h"
#include "pdx/status.h"

namespace pdx {

struct PxEntry {
  std::vector<uint8_t> key;  // the first record's key fields, as stored
  uint32_t block = 0;        // .DB block number (1-based)
  uint32_t count = 0;        // records in that block
};

struct PxIndex {
  uint32_t key_size = 0;     // record size minus the three words
  uint32_t block_size = 0;
  uint32_t header_size = 0;
  uint32_t file_blocks = 0;
  uint32_t root = 0;
  uint32_t levels = 0;
  uint32_t entries_total = 0;  // entries on all levels (header 0x06)
  uint32_t checksum = 0;       // header 0x25; index blocks are encrypted when non-zero
  std::vector<PxEntry> level1; // in tree order: the order of the table's blocks
};

// Reads the whole tree from its root. An empty index (no levels or no
// blocks) gives no entries. Failure: the File's read error, or
// err::kCorruptIndex naming the check (impossible header, block out of the
// file, loop, empty block, a statistic that is not the sum of its child's,
// entry total unlike the header's).
Result<PxIndex> read_px(File& px_file);
Result<std::vector<PxEntry>> read_px_level1(File& px_file);

// What the table's block chain holds, one item per chained block in chain
// order. first_key may be left empty when the caller does not compare keys.
struct ChainBlockFacts {
  uint32_t block = 0;
  uint32_t count = 0;
  std::vector<uint8_t> first_key;
};

// Appends a Problem (check "px") for each disagreement between the index's
// level-1 entries and the chain: number of blocks, block numbers in order,
// record counts, first keys. Lists at most a handful of entry mismatches and
// then their number.
void check_px_against_blocks(const std::vector<PxEntry>& px,
                             const std::vector<ChainBlockFacts>& chain,
                             std::vector<Problem>* problems);
void check_px_against_blocks(const std::vector<PxEntry>& px,
                             const std::vector<std::pair<uint32_t, uint32_t>>& blocks_and_counts,
                             std::vector<Problem>* problems);

}  // namespace pdx
