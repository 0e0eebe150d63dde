#include "lock.h"

#include <chrono>
#include <cstring>

namespace pdx {

namespace {
// How often a sole handle looks for a newcomer, and how long a newcomer
// waits for a sole handle to let it in (a stopped or hung holder).
constexpr auto kWatchPeriod = std::chrono::milliseconds(5);
constexpr auto kNewcomerPatience = std::chrono::seconds(5);
}  // namespace

Result<std::unique_ptr<TableLocks>> TableLocks::acquire(File* file, bool exclusive, bool* waited) {
  if (waited != nullptr) *waited = false;
  Status st = file->try_lock(kPresence, 1, exclusive ? LockKind::kExclusive : LockKind::kShared);
  if (!st.ok()) {
    if (st.code() == err::kRecordLocked)
      return Status(err::kTableBusy, exclusive ? "Table is in use by another user; it cannot be opened exclusively"
                                               : "Table is held exclusively by another user");
    return st;
  }
  std::unique_ptr<TableLocks> locks(new TableLocks(file, exclusive));
  if (exclusive) return locks;
  // A sole holder sees us waiting within its watch period and lets us in.
  // (Its test of the newcomer byte may hold that byte for an instant.)
  const auto until = std::chrono::steady_clock::now() + kNewcomerPatience;
  bool announced = false;
  for (;;) {
    if (!announced) {
      st = file->try_lock(kNewcomer, 1, LockKind::kShared);
      announced = st.ok();
    }
    if (announced) st = file->try_lock(kSole, 1, LockKind::kShared);
    if (st.ok()) break;
    if (st.code() != err::kRecordLocked || std::chrono::steady_clock::now() > until) {
      if (announced) file->unlock(kNewcomer, 1);
      file->unlock(kPresence, 1);
      locks->exclusive_ = true;  // nothing more to release
      if (st.code() != err::kRecordLocked) return st;
      return Status(err::kTableBusy, "Table is in use by another user who does not let go of it");
    }
    if (waited != nullptr) *waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  file->unlock(kNewcomer, 1);
  return locks;
}

TableLocks::~TableLocks() {
  stop_watcher();
  unlock_record();
  if (!exclusive_) file_->unlock(kSole, 1);
  file_->unlock(kPresence, 1);
}

Status TableLocks::lock_write() {
  busy_.lock();
  in_store_ = true;
  if (sole_.load(std::memory_order_relaxed)) return Status();
  // Another process's store takes microseconds; give it a generous while.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int spin = 0;; ++spin) {
    Status st = file_->try_lock(kWrite, 1, LockKind::kExclusive);
    if (st.ok()) break;
    if (st.code() != err::kRecordLocked || std::chrono::steady_clock::now() > until) {
      in_store_ = false;
      busy_.unlock();
      if (st.code() != err::kRecordLocked) return st;
      return Status(err::kTableLocked, "Table is locked by another user's store");
    }
    if (spin < 50)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  write_locked_ = true;
  // Alone unless another opener holds sole shared (try_become_sole's test)
  // or is on its way in.
  if (!file_->others_hold(kNewcomer, 1)) try_become_sole();
  return Status();
}

void TableLocks::unlock_write() {
  if (write_locked_) {
    file_->unlock(kWrite, 1);
    write_locked_ = false;
  }
  in_store_ = false;
  busy_.unlock();
}

Status TableLocks::hold_off_stores(std::chrono::milliseconds patience) {
  // busy_ keeps the watcher from letting a newcomer in meanwhile.
  busy_.lock();
  if (sole_.load(std::memory_order_relaxed)) return Status();
  const auto until = std::chrono::steady_clock::now() + patience;
  for (int spin = 0;; ++spin) {
    Status st = file_->try_lock(kWrite, 1, LockKind::kShared);
    if (st.ok()) break;
    if (st.code() != err::kRecordLocked || std::chrono::steady_clock::now() > until) {
      busy_.unlock();
      if (st.code() != err::kRecordLocked) return st;
      return Status(err::kTableLocked, "Table is locked by another user's store");
    }
    if (spin < 50)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  read_locked_ = true;
  return Status();
}

void TableLocks::release_stores() {
  if (read_locked_) {
    file_->unlock(kWrite, 1);
    read_locked_ = false;
  }
  busy_.unlock();
}

void TableLocks::try_become_sole() {
  // Fails while anybody else holds the sole lock shared, i.e. is open.
  if (!file_->try_lock(kSole, 1, LockKind::kExclusive).ok()) return;
  // Nobody else holds a record now; ours stays ours without the OS lock.
  if (held_) file_->unlock(offset_of(identity_), 1);
  if (watcher_.joinable()) watcher_.join();  // one that already let go
  stopping_ = false;
  spell_.fetch_add(1, std::memory_order_relaxed);
  sole_.store(true, std::memory_order_release);
  watcher_ = std::thread([this] { watch(); });
}

void TableLocks::watch() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(wait_mu_);
      if (wake_.wait_for(lk, kWatchPeriod, [this] { return stopping_; })) return;
    }
    // Probed without busy_: a store holds it throughout, and a watcher
    // waiting for it would spin beside every store.
    if (!file_->others_hold(kNewcomer, 1)) continue;
    std::lock_guard<SpinLock> g(busy_);
    // Somebody came: what waits goes out, the record lock goes back to the
    // OS, then they are let in.
    if (before_sharing_) before_sharing_();
    if (held_ && !file_->try_lock(offset_of(identity_), 1, LockKind::kExclusive).ok()) held_ = false;
    file_->try_lock(kSole, 1, LockKind::kShared);  // downgrade, atomically
    sole_.store(false, std::memory_order_release);
    return;
  }
}

void TableLocks::stop_watcher() {
  if (!watcher_.joinable()) return;
  {
    std::lock_guard<std::mutex> lk(wait_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

Status TableLocks::lock_record(uint64_t identity) {
  if (in_store_) return lock_record_locked(identity);
  std::lock_guard<SpinLock> lk(busy_);
  return lock_record_locked(identity);
}

Status TableLocks::lock_record_locked(uint64_t identity) {
  if (held_ && identity_ == identity) return Status();
  unlock_record_locked();
  if (!sole_.load(std::memory_order_relaxed))
    PDX_RETURN_IF_ERROR(file_->try_lock(offset_of(identity), 1, LockKind::kExclusive));
  held_ = true;
  identity_ = identity;
  return Status();
}

void TableLocks::unlock_record() {
  if (in_store_) return unlock_record_locked();
  std::lock_guard<SpinLock> lk(busy_);
  unlock_record_locked();
}

void TableLocks::unlock_record_locked() {
  if (!held_) return;
  if (!sole_.load(std::memory_order_relaxed)) file_->unlock(offset_of(identity_), 1);
  held_ = false;
}

bool TableLocks::record_locked_by_other(uint64_t identity) {
  if (holds_record(identity) || sole_.load(std::memory_order_relaxed)) return false;
  return file_->others_hold(offset_of(identity), 1);
}

uint64_t TableLocks::identity_of(const uint8_t* bytes, size_t n) {
  // A word at a time: this runs for every record a handle locks or stores.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  // The tail byte by byte (a memcpy of a variable length is a call).
  uint64_t w = 0;
  for (size_t k = 0; i + k < n; ++k) w |= uint64_t(bytes[i + k]) << (8 * k);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

}  // namespace pdx
