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
  // Compares the index with what a fresh build from the table's records
  // (`records` in chain order, `blocks` the block of each) holds: the same
  // records in the same order, each Blk Num a block of the table. Marks the
  // keeper out of step when not. Errors: the .X does not read whole;
  // err::kKeyViolation when the table repeats a value of a unique index.
  Status compare_with(const TableHeader& table, const std::vector<uint8_t>& records,
                      const std::vector<uint16_t>& blocks);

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
};

}  // namespace pdx
