#include "lock.h"

#include <chrono>
#include <thread>

namespace pdx {

Result<std::unique_ptr<TableLocks>> TableLocks::acquire(File* file, bool exclusive) {
  Status st = file->try_lock(kPresence, 1, exclusive ? LockKind::kExclusive : LockKind::kShared);
  if (!st.ok()) {
    if (st.code() == err::kRecordLocked)
      return Status(err::kTableBusy, exclusive ? "Table is in use by another user; it cannot be opened exclusively"
                                               : "Table is held exclusively by another user");
    return st;
  }
  return std::unique_ptr<TableLocks>(new TableLocks(file, exclusive));
}

TableLocks::~TableLocks() {
  unlock_record();
  file_->unlock(kPresence, 1);
}

Status TableLocks::lock_write() {
  // Another process's store takes microseconds; give it a generous while.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int spin = 0;; ++spin) {
    Status st = file_->try_lock(kWrite, 1, LockKind::kExclusive);
    if (st.ok() || st.code() != err::kRecordLocked) return st;
    if (std::chrono::steady_clock::now() > until)
      return Status(err::kTableLocked, "Table is locked by another user's store");
    if (spin < 50)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void TableLocks::unlock_write() { file_->unlock(kWrite, 1); }

Status TableLocks::lock_record(uint64_t identity) {
  if (held_ && identity_ == identity) return Status();
  unlock_record();
  PDX_RETURN_IF_ERROR(file_->try_lock(offset_of(identity), 1, LockKind::kExclusive));
  held_ = true;
  identity_ = identity;
  return Status();
}

void TableLocks::unlock_record() {
  if (!held_) return;
  file_->unlock(offset_of(identity_), 1);
  held_ = false;
}

bool TableLocks::record_locked_by_other(uint64_t identity) {
  if (holds_record(identity)) return false;
  return file_->others_hold(offset_of(identity), 1);
}

uint64_t TableLocks::identity_of(const uint8_t* bytes, size_t n) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h ^ (h >> 32);
}

}  // namespace pdx
