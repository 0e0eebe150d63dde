// Keeping a keyed table's .PX in step with its blocks after a store.
//
// The keeper holds the index in memory (its blocks in the clear, where each
// data block's level-1 entry lies, each index block's parent) and follows a
// store entry by entry: a block that joins the chain gets a level-1 entry
// after its predecessor's, one that leaves loses its entry, and a block whose
// first key or record count changed has its entry rewritten; an entry's
// parent is rewritten only when the block's first key or statistic changes.
// A full index block is split in two (a new block appended to the .PX and an
// entry for it one level up; a full root gets a new root above it). Only
// when an index block would be left empty, or the index on disk does not
// match the chain it should describe (checked when the keeper first reads
// it), is the index rebuilt from the chain as a whole.
//
// Only the byte runs that differ from what the file holds are written,
// blocks appended to the .PX first, the header last, after the .DB's writes:
// an interrupted store leaves the table new and the index lagging, never the
// other way round. The old index's own settings (block size, 0x12, table
// name, cipher checksum) carry over; its change counter (0x2C) grows by one
// per store that changes it.
//
// Owned by a Writer; one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "block_dir.h"
#include "format.h"
#include "header.h"
#include "pdx/file.h"
#include "pdx/status.h"
#include "write_tx.h"

namespace pdx {

class PxKeeper {
 public:
  // Block k of the table, header included; the pointer is used at once.
  using BlockSource = std::function<Result<const uint8_t*>(uint32_t k)>;

  // Works out the index after a store (nothing is written): old_chain and
  // before describe the table before it (the chain the .PX on disk should
  // describe), tx the store, finalized (its chain, edits and images).
  Status prepare(FileSystem* fs, const std::string& db_path, const TableHeader& header,
                 const std::vector<BlockEntry>& old_chain, const BlockSource& before, WriteTx& tx);
  // Works out the index of the chain as it is, built afresh.
  Status prepare_rebuild(FileSystem* fs, const std::string& db_path, const TableHeader& header,
                         const std::vector<BlockEntry>& chain, const BlockSource& blocks);
  // Writes what prepare() worked out: the runs that differ, the header's
  // last; then truncates a .PX that a rebuild left shorter.
  Status write_prepared();
  // The first key of data block k as the index has it (the table as of the
  // last store), or null when the keeper does not know it.
  const uint8_t* first_key(uint32_t k);
  // Forgets everything (another process may have rewritten the file, or a
  // store failed part-way).
  void forget();
  // The keeper follows the .Y of a secondary index's .X instead of a .PX
  // found beside the table: its path (created when missing) and file type.
  void keep_other(std::string path, uint8_t file_type) {
    other_path_ = std::move(path);
    file_type_ = file_type;
  }

 private:
  struct Run {
    uint64_t at = 0;      // file offset
    size_t from = 0;      // offset in staged_
    size_t length = 0;
  };

  Status open(FileSystem* fs, const std::string& db_path);
  Status follow_or_rebuild(FileSystem* fs, const std::string& db_path, const TableHeader& header,
                           const std::vector<BlockEntry>& old_chain, const BlockSource& before, WriteTx& tx);
  // Takes the file's bytes as the index (header, blocks in the clear) and
  // parses them; false when parse() does.
  bool load(uint32_t key_size);
  // Reads the geometry and the tree from head_ and clear_; false when they
  // are not an index the keeper can follow incrementally.
  bool parse(uint32_t key_size);
  bool walk(uint32_t b, uint32_t level, uint32_t parent, uint32_t* stat, uint32_t* seen);
  // Whether the tree's level-1 entries are exactly the chain's blocks,
  // counts and first keys.
  Result<bool> matches(const std::vector<BlockEntry>& chain, const BlockSource& blocks);
  // Follows the store; false when only a rebuild can (an index block would
  // be left empty, an entry is missing).
  Result<bool> follow(WriteTx& tx);
  Status rebuild(const TableHeader& header, const std::string& db_path, const std::vector<BlockEntry>& chain,
                 const std::function<Result<const uint8_t*>(uint32_t)>& first_key);
  void plan();

  // The tree in clear_.
  uint8_t* block_at(uint32_t b) { return clear_.data() + size_t(b - 1) * block_size_; }
  uint8_t* entry_at(uint32_t b, uint32_t i) { return block_at(b) + fmt::kBlockHeaderSize + size_t(i) * entry_size_; }
  uint32_t count_of(uint32_t b);
  void set_count(uint32_t b, uint32_t n);
  uint32_t child_of(const uint8_t* e) const;
  uint32_t stat_of(const uint8_t* e) const;
  uint32_t slot_of(uint32_t b, uint32_t child);  // count_of(b) when absent
  uint32_t sum_of(uint32_t b);
  void adopt(uint32_t b, uint32_t child);  // child's entry now lies in block b
  void touch(uint32_t b);
  Result<uint32_t> allocate(uint32_t level);
  Status insert_entry(uint32_t b, uint32_t slot, const uint8_t* entry);
  void erase_entry(uint32_t b, uint32_t slot);
  void fix_parents(uint32_t b);

  std::string other_path_;                  // keep_other's path
  uint8_t file_type_ = fmt::kFileTypePx;   // what the index file's 0x04 holds
  std::unique_ptr<File> file_;
  std::vector<uint8_t> bytes_;  // what the file holds
  bool in_step_ = false;        // the tree below describes the table's chain

  // The index as the store leaves it: header and blocks, in the clear.
  std::vector<uint8_t> head_;
  std::vector<uint8_t> clear_;
  uint32_t key_size_ = 0, entry_size_ = 0, block_size_ = 0, header_size_ = 0, capacity_ = 0;
  uint32_t checksum_ = 0;
  uint32_t blocks_ = 0;           // blocks in the file (0x0C)
  uint32_t file_blocks_ = 0;      // ... before this store
  uint32_t root_ = 0, levels_ = 0, entries_ = 0;
  std::vector<uint8_t> level_;    // by index block: 1 = level 1; 0 = outside the tree
  std::vector<uint16_t> parent_;  // by index block
  std::vector<uint16_t> leaf_of_; // by data block: the index block holding its entry
  // By child block: the slot its entry was last found at (checked before use).
  std::vector<uint16_t> slot_hint_;
  std::vector<uint32_t> dirty_;   // index blocks this store changed
  std::vector<bool> is_dirty_;    // by index block: listed in dirty_
  bool rebuilt_ = false;          // every block is new (truncate to blocks_)

  std::vector<uint8_t> staged_;   // bytes of the planned runs
  std::vector<Run> runs_;
};

}  // namespace pdx
