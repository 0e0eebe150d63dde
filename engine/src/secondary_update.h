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
  IndexKeeper(FileSystem* fs, SecondaryIndex index, const TableHeader* table);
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

 private:
  Status open();

  FileSystem* fs_;
  SecondaryIndex index_;
  const TableHeader* table_;
  std::unique_ptr<File> file_;
  TableHeader header_;
  std::unique_ptr<Pager> pager_;
  BlockDirectory dir_;
  std::unique_ptr<Writer> writer_;
  Record rec_;
};

}  // namespace pdx
