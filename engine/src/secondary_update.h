// Keeping one maintained secondary index in step with its table, store by
// store: the .X is edited as the keyed file it is (a Writer over it, its .Y
// followed as a .PX is), one index record out and one in per changed table
// record, and the Blk Num of each record a store moved to another block set
// to its new block.
//
// The keeper's writes go through the same guarded file system as the
// table's, inside the table's store: they are held with the table's writes
// and land (or are undone) with them.
//
// Owned by the table's Writer; one thread at a time. The file system and
// the table header must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "block_dir.h"
#include "header.h"
#include "pager.h"
#include "pdx/file.h"
#include "pdx/status.h"
#include "pdx/table.h"
#include "secondary.h"

namespace pdx {

class Writer;

class IndexKeeper {
 public:
  IndexKeeper(FileSystem* fs, std::string table_path, SecondaryIndex index, const TableHeader* table);
  ~IndexKeeper();

  const SecondaryIndex& index() const { return index_; }

  // The index record of table record rec in block `block` (into *out).
  void entry_of(const uint8_t* rec, uint16_t block, std::vector<uint8_t>* out) const;

  // err::kKeyViolation when a unique index already holds the index values of
  // `entry` for another record than `old_entry` (null: a new record).
  Status check_unique(const uint8_t* entry, const uint8_t* old_entry);
  // One index record in, out, or replaced (the key may change; the record
  // then moves inside the .X). A record that should be there and is not
  // fails with err::kCorruptIndex: the index is not in step with its table.
  Status insert(const uint8_t* entry);
  Status remove(const uint8_t* entry);
  Status replace(const uint8_t* old_entry, const uint8_t* entry);

  // Forgets what it read of the files (another process may have stored, or
  // a store failed part-way): the next call reads them afresh.
  void forget();

  // Whether a call found the index out of step with its table (a count
  // unlike the table's, a record missing or there twice): only a rebuild
  // from the table mends it (rebuild()).
  bool out_of_step() const { return out_of_step_; }
  // Writes the index anew from the table as the files hold it, outside any
  // store (the caller holds the table's write lock).
  Status rebuild();
  // Compares the index with what a fresh build from the table would hold,
  // in one pass over each and without sorting: the table's records are
  // counted in one by one (count_table_record, in any order), then
  // end_compare() reads the .X, which must hold as many records, in
  // strictly ascending key order, whose key parts are the same multiset
  // (compared by a sum of 64-bit hashes), each Blk Num a block of the
  // table (`table_blocks`, by block number). Marks the keeper out of step
  // when not, also when the .X does not read whole.
  void begin_compare();
  void count_table_record(const uint8_t* rec, uint16_t block);
  Status end_compare(const std::vector<bool>& table_blocks);

 private:
  Status open();
  // err::kCorruptIndex for a record the index should hold and does not (or
  // holds twice); the keeper is then out of step.
  Status out_of_step(Status st);

  FileSystem* fs_;
  std::string table_path_;
  SecondaryIndex index_;
  const TableHeader* table_;
  std::unique_ptr<File> file_;
  TableHeader header_;
  std::unique_ptr<Pager> pager_;
  BlockDirectory dir_;
  std::unique_ptr<Writer> writer_;
  Record rec_;
  bool out_of_step_ = false;
  // The table's side of a comparison: records counted and their hash sum.
  uint64_t table_count_ = 0, table_sum_ = 0;
  std::vector<uint8_t> entry_;
};

}  // namespace pdx
