// The write path of a table: the record-level stores (insert, modify,
// remove) over a WriteTx, with key order, validity checks, auto-increment,
// BLObs and the .PX kept in step.
//
// Key order is the byte order of the encoded key fields, except that Alpha
// keys of tables whose language driver is not "ascii" (level 4+) compare
// with ASCII letters folded to one case, ties broken by byte order. The
// original engine uses the driver's collation there; its tables are not
// public, so for non-ASCII bytes this is byte order, which is what we can do.
//
// Owned by a TableImpl; one thread at a time. Everything it points at is
// owned by the TableImpl and outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "block_dir.h"
#include "header.h"
#include "pager.h"
#include "pdx/file.h"
#include "pdx/table.h"
#include "px_update.h"

namespace pdx {

class BlobWriter;
class WriteTx;

class StoreGuard;

struct WriteContext {
  FileSystem* fs = nullptr;
  std::string path;  // the .DB
  File* file = nullptr;
  TableHeader* header = nullptr;
  Pager* pager = nullptr;
  BlockDirectory* dir = nullptr;
  StoreGuard* guard = nullptr;  // null: stores write straight through
};

class Writer {
 public:
  explicit Writer(WriteContext ctx);
  ~Writer();

  Result<uint32_t> insert(uint32_t seq, const Record& rec);  // seq ignored when keyed
  Result<uint32_t> append(const Record& rec);
  Result<uint32_t> modify(uint32_t seq, const Record& rec);
  Status remove(uint32_t seq);
  // The record bytes the last successful modify stored (validity defaults,
  // auto-increment and BLOb descriptors applied); valid until the next store.
  const std::vector<uint8_t>& last_stored() const { return data_buf_; }

  // Rewrites the .PX from the chain as it is (after a repair, repair.h).
  Status rebuild_index();

  // Forgets what it remembers of the file (another process changed it).
  void forget();
  // The structures stores rely on were found sound (repair.h) under the
  // write lock; until then the first store looks at them itself.
  void looked_at_whole_table() { looked_ = true; }

  // Key order of two records (the first key_fields fields).
  int compare_keys(const uint8_t* a, const uint8_t* b) const;

 private:
  struct Pos {
    size_t entry = 0;  // index into the chain
    uint32_t at = 0;   // record position inside the block
    bool exact = false;
  };
  // Every store starts here: the whole chain, walked now if reads walked
  // only part of it, with counts that lag it (a store killed before its
  // header write) completed as a read-write open would have.
  Status ready();
  // Validity checks, auto-increment and BLOb contents; *out is the record
  // to store. old: the stored record being replaced (null for a new one).
  Status prepare(const Record& rec, const uint8_t* old, WriteTx& tx, std::vector<uint8_t>* out);
  Result<Pos> find_key(WriteTx& tx, const uint8_t* rec);
  // Whether a record whose key changed to rec's still sorts between the
  // records around it (entry, at), so that it is changed where it is.
  Result<bool> keeps_place(WriteTx& tx, size_t entry, uint32_t at, const uint8_t* rec);
  // Inserts rec at *pos (entry, record position), splitting a full block;
  // *pos becomes where the record went.
  Status insert_at(WriteTx& tx, Pos* pos, const uint8_t* rec);
  Status remove_at(WriteTx& tx, size_t entry, uint32_t at);
  Result<Pos> place_keyed(WriteTx& tx, const uint8_t* rec);
  // Writes the store. index_changes: whether a keyed table's .PX may need
  // to follow (the chain, a block's record count or a block's first key
  // changed).
  Status finish(WriteTx& tx, bool index_changes);
  Status finish_writes(WriteTx& tx, bool keyed);  // the store's writes, in order
  Status adopt_written(WriteTx& tx);              // memory follows the files
  // The sequence number of a position, once finish() has taken the chain.
  uint32_t seq_of(const Pos& pos) const;
  Status check_record_size(const Record& rec) const;
  BlobWriter* blobs();

  class Held;

  WriteContext c_;
  uint32_t key_size_ = 0;
  bool byte_order_alpha_ = true;
  std::unique_ptr<BlobWriter> blobs_;
  std::vector<uint8_t> old_buf_, data_buf_;  // a modify's record before and after
  std::vector<uint8_t> raw_;                  // the header a store wrote
  PxKeeper px_;
  // The chain a store edits, kept from store to store (see WriteTx).
  std::vector<BlockEntry> chain_buffer_;
  bool looked_ = false;
};

}  // namespace pdx
