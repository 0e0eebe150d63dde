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
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "block_dir.h"
#include "header.h"
#include "pager.h"
#include "pdx/file.h"
#include "pdx/table.h"
#include "px_update.h"
#include "secondary.h"

namespace pdx {

class BlobWriter;
class WriteTx;

class StoreGuard;
class IndexKeeper;

struct WriteContext {
  FileSystem* fs = nullptr;
  std::string path;  // the .DB
  File* file = nullptr;
  TableHeader* header = nullptr;
  Pager* pager = nullptr;
  BlockDirectory* dir = nullptr;
  StoreGuard* guard = nullptr;  // null: stores write straight through
  // The table's maintained secondary indexes, kept in step by every store
  // (null or empty: none).
  const std::vector<SecondaryIndex>* indexes = nullptr;
  // Set when the file is itself the .X of this secondary index: its records
  // are stored as given (no validity checks, BLObs or auto-increment), in
  // the index's key order, with its .Y as the index kept in step.
  const SecondaryIndex* index = nullptr;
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

  // Rewrites the .PX and the secondary indexes from the chain as it is
  // (after a repair, repair.h).
  Status rebuild_index();

  // Forgets what it remembers of the file (another process changed it).
  void forget();
  // The structures stores rely on were found sound (repair.h) under the
  // write lock; until then the first store looks at them itself.
  void looked_at_whole_table() { looked_ = true; }

  // Key order of two records (the first key_fields fields).
  int compare_keys(const uint8_t* a, const uint8_t* b) const;

  // --- Keyed files, by key (a secondary index's .X).
  // The position of the record whose key fields equal rec's;
  // err::kCorruptIndex when there is none.
  Result<uint32_t> find_exact(const uint8_t* rec);
  // Calls visit with each record from the first whose key is not below
  // rec's, in order, until visit returns false or the records end.
  Status scan_from(const uint8_t* rec, const std::function<bool(const uint8_t*)>& visit);

 private:
  Result<uint32_t> insert_once(uint32_t seq, const Record& rec);
  Result<uint32_t> modify_once(uint32_t seq, const Record& rec);
  Status remove_once(uint32_t seq);
  template <typename Store>
  auto in_step(Store&& store) -> decltype(store());

  // What a store does to one record, for the secondary indexes: the record
  // before (null for an insert) and after (null for a delete), each with
  // the block that holds it.
  struct IndexChange {
    const uint8_t* old_rec = nullptr;
    uint16_t old_block = 0;
    const uint8_t* new_rec = nullptr;
    uint16_t new_block = 0;
  };
  struct Pos {
    size_t entry = 0;  // index into the chain
    uint32_t at = 0;   // record position inside the block
    bool exact = false;
  };
  // Every store starts here: the whole chain, walked now if reads walked
  // only part of it, with counts that lag it (a store killed before its
  // header write) completed as a read-write open would have.
  Status ready();
  Status ready_table();
  // Once per handle, at its first store: each secondary index compared with
  // a fresh build from the table, and built anew when another program left
  // it out of step.
  Status ready_indexes();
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
  // changed); change: what the store does to its record.
  Status finish(WriteTx& tx, bool index_changes, const IndexChange& change);
  // The store's writes, in order.
  Status finish_writes(WriteTx& tx, bool keyed, const IndexChange& change);
  // Commits the writes held since the store began when st is ok, else drops
  // them; after a failure the handle trusts the files, not memory.
  Status land(Status st);
  Status adopt_written(WriteTx& tx);              // memory follows the files
  // The sequence number of a position, once finish() has taken the chain.
  uint32_t seq_of(const Pos& pos) const;
  Status check_record_size(const Record& rec) const;
  BlobWriter* blobs();

  bool keeps_indexes() const { return !keepers_.empty(); }
  // Whether the change alters what some index holds.
  bool changes_indexes(const IndexChange& change);
  // err::kKeyViolation when the change repeats a value of a unique index.
  Status check_unique(const IndexChange& change);
  // The indexes follow the store: records the store moved to another block
  // (moved_) get their new block, the changed record its new entry. Writes
  // go through the store's guard with the table's.
  Status follow_indexes(const IndexChange& change);
  // A record that moves to `block` in this store (a split, block 1 taking
  // its successor's records).
  void note_moved(const uint8_t* rec, uint32_t n, uint16_t block);

  class Held;

  WriteContext c_;
  uint32_t key_size_ = 0;
  bool byte_order_alpha_ = true;
  std::unique_ptr<BlobWriter> blobs_;
  std::vector<uint8_t> old_buf_, data_buf_;  // a modify's record before and after
  // The fields prepare() has to look at (auto-increment, required, limits,
  // BLObs), found at its first call.
  std::vector<uint32_t> checked_fields_;
  bool checked_fields_known_ = false;
  std::vector<uint8_t> raw_;                  // the header a store wrote
  PxKeeper px_;
  // The chain a store edits, kept from store to store (see WriteTx).
  std::vector<BlockEntry> chain_buffer_;
  bool looked_ = false;
  // One per maintained secondary index, and the records the running store
  // moved between blocks (their bytes, one after the other) with the block
  // each went to.
  std::vector<std::unique_ptr<IndexKeeper>> keepers_;
  std::vector<uint8_t> moved_;
  std::vector<uint16_t> moved_to_;
  bool indexes_compared_ = false;  // with the table, at the handle's first store
  std::vector<uint8_t> entry_a_, entry_b_;
};

}  // namespace pdx
