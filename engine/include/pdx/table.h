// pdx::Table: one open table (a cursor-free handle on a .DB file and its
// companions), and pdx::Record, the raw form of one record.
//
// Records are addressed by sequence number: 0-based position in the table's
// record order (block-chain order, which is key order for keyed tables).
// Positioning by sequence number does not scan records.
//
// A Table is used by one thread at a time. It is owned by its caller
// (unique_ptr from Database::open_table) and must not outlive the Engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pdx/schema.h"
#include "pdx/status.h"

namespace pdx {

// Reports progress of long work; return false to stop it (the work then
// fails with a Status saying it was stopped).
using ProgressFn = std::function<bool(uint64_t done, uint64_t total)>;

struct Record {
  // info().record_size bytes in the file's field encoding (pdx/codec.h).
  std::vector<uint8_t> data;
  // For writing: BLOb fields (by field index) given new contents; an empty
  // vector makes the field blank. BLOb fields not named here keep the value
  // their descriptor in `data` points at.
  std::map<size_t, std::vector<uint8_t>> new_blobs;
};

class Table {
 public:
  virtual ~Table() = default;

  virtual const TableInfo& info() const = 0;
  virtual const std::vector<FieldDesc>& fields() const = 0;

  // Number of records now. Sees stores made by other processes after
  // refresh() (every write call refreshes first).
  virtual uint32_t record_count() const = 0;
  // Re-reads the header if another process changed the table.
  virtual Status refresh() = 0;

  // Reads record seq into out->data (out->new_blobs is cleared).
  // err::kRecordGone when seq >= record_count(). A read that finds the
  // table changed under this handle, or meets another process's store half
  // done, waits for that store to end, looks at the table again (as
  // refresh() does; record_count() may change) and reads seq there.
  // Opening checks the chain of blocks of a large table only in part;
  // damage further on (still there once no store is running) fails the
  // read that meets it, and every read after it, with its err::kCorrupt*
  // code, as opening a small table with that damage does.
  virtual Status read(uint32_t seq, Record* out) = 0;
  // The whole contents of BLOb field `field` of a record read by read().
  virtual Status read_blob(size_t field, const Record& rec, std::vector<uint8_t>* out) = 0;

  // --- Reading in a secondary index's order (info().secondary_indexes).
  // `index` names one by its name (SecondaryIndexInfo::name) or its .X
  // file name, without regard to letter case. Position i counts the index's
  // records in its order (the .X's chain order), from 0.
  //
  // The index is a use of its .X, not a sort: record i of the .X names a
  // table record, which is fetched. A maintained index names the record by
  // the table's key and a block hint: the hinted block is tried first, else
  // the key is looked up. A non-maintained one names the record by position
  // (block and offset, then record number); it is used only while it holds
  // as many records as the table, and a record it names must hold the
  // index's values. The .X is read as it stands the first time a handle
  // uses it after the table changed (refresh() or a store of the handle).
  //
  // Errors: err::kInvalidArgument when no index has that name;
  // err::kCorruptIndex when the .X cannot be read as this table's index
  // (SecondaryIndexInfo::problem), when a non-maintained index is out of
  // date, or when the index's record names no table record (the message
  // names the .X and the record); err::kRecordGone when i is not below
  // index_record_count(); the errors of read() for the table and the .X.
  // Same thread rule as every other call: one thread at a time.
  virtual Result<uint32_t> index_record_count(const std::string& index) = 0;
  virtual Status read_by_index(const std::string& index, uint32_t i, Record* out) = 0;

  // --- Writing. Each call is one store: final by itself when it returns ok,
  // and nothing written when it fails. Fails with err::kWriteRefused on a
  // table opened read-only.

  // Locks record seq for writing by this handle (one record lock per
  // handle; locking another record releases the first). err::kRecordLocked
  // when another handle or process holds it. While it is held, no other
  // handle's store changes the record; read it after locking to edit what
  // is stored now.
  //
  // modify and remove refuse with err::kRecordChanged, writing nothing,
  // when the record at seq is no longer what this handle last read of it
  // (another user stored it since) or no longer the record it locked, and
  // with err::kRecordLocked when another handle holds it.
  virtual Status lock_record(uint32_t seq) = 0;
  virtual void unlock_record() = 0;

  // Replaces record seq. Returns the record's sequence number afterwards
  // (a keyed table may move it when its key changed).
  virtual Result<uint32_t> modify(uint32_t seq, const Record& rec) = 0;
  // Unkeyed: the new record takes position seq (seq == record_count()
  // appends). Keyed: seq is ignored and the key decides. Returns where it landed.
  // A blank auto-increment field gets the next value.
  virtual Result<uint32_t> insert(uint32_t seq, const Record& rec) = 0;
  virtual Result<uint32_t> append(const Record& rec) = 0;
  virtual Status remove(uint32_t seq) = 0;
  // Makes every store reported done so far safe from a power loss now
  // (stores are otherwise made so within a second, and at close).
  virtual Status sync() = 0;
};

}  // namespace pdx
