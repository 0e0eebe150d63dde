// Locks of one open table, as operating-system byte-range locks on the .DB
// far beyond its end (the data is never locked, so readers that lock
// nothing are not disturbed):
//   presence  every opener holds it shared; an exclusive open holds it
//             exclusively, so the two refuse each other (err::kTableBusy);
//   write     held exclusively for the duration of each store, so two
//             processes never restructure the table at once;
//   records   one byte per record identity (key bytes of a keyed table, the
//             stored record otherwise), hashed into a 4 GB range.
// The locks belong to the File (open file description): they die with it
// and with the process.
//
// Owned by a TableImpl; one thread at a time; the File outlives it.
#pragma once

#include <cstdint>
#include <memory>

#include "pdx/file.h"
#include "pdx/status.h"

namespace pdx {

class TableLocks {
 public:
  static constexpr uint64_t kBase = uint64_t(1) << 40;
  static constexpr uint64_t kPresence = kBase;
  static constexpr uint64_t kWrite = kBase + 1;
  static constexpr uint64_t kRecords = kBase + 4096;

  // Takes the presence lock. err::kTableBusy when another opener holds the
  // table exclusively (or, for an exclusive open, when anybody has it open).
  static Result<std::unique_ptr<TableLocks>> acquire(File* file, bool exclusive);
  ~TableLocks();

  // Whether any other opener has the table open now.
  bool others_present() { return !exclusive_ && file_->others_hold(kPresence, 1); }

  // The table write lock; waits a little for another process's store.
  Status lock_write();
  void unlock_write();

  // One record lock per handle: taking another releases the first.
  // err::kRecordLocked when another handle holds it.
  Status lock_record(uint64_t identity);
  void unlock_record();
  bool holds_record(uint64_t identity) const { return held_ && identity_ == identity; }
  // Whether another handle holds the lock of this record (probe only).
  bool record_locked_by_other(uint64_t identity);

  static uint64_t identity_of(const uint8_t* bytes, size_t n);

 private:
  explicit TableLocks(File* file, bool exclusive) : file_(file), exclusive_(exclusive) {}
  uint64_t offset_of(uint64_t identity) const { return kRecords + (identity & 0xFFFFFFFFu); }

  File* file_;
  bool exclusive_;
  bool held_ = false;
  uint64_t identity_ = 0;
};

}  // namespace pdx
