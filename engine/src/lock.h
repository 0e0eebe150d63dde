// Locks of one open table, as operating-system byte-range locks on the .DB
// far beyond its end (the data is never locked, so readers that lock
// nothing are not disturbed):
//   presence  every opener holds it shared; an exclusive open holds it
//             exclusively, so the two refuse each other (err::kTableBusy);
//   write     held exclusively for the duration of each store, so two
//             processes never restructure the table at once;
//   sole      every opener holds it shared, except a handle that found
//             itself alone: it holds it exclusively and then takes no lock
//             at all per store or per record (see below);
//   records   one byte per record identity (key bytes of a keyed table, the
//             stored record otherwise), hashed into a 4 GB range.
// The locks belong to the File (open file description): they die with it
// and with the process.
//
// Sole mode. A store that finds no other opener present upgrades the sole
// lock to exclusive. From then on stores and record locks are bookkeeping in
// memory: nobody else can be writing, and nobody else can hold a record. A
// newcomer takes the presence lock shared and then waits for the sole lock
// shared; a watcher thread of the sole handle tests the presence lock every
// few milliseconds and, when somebody is there, turns the record lock it
// holds into a real one and downgrades the sole lock, all under the mutex
// lock that every store of the handle holds, so no store is half done when the
// newcomer comes in. An idle sole holder therefore lets a newcomer in within
// one watcher period. An exclusive open is sole from the start, without a
// watcher: nobody can come.
//
// Owned by a TableImpl; its methods are called by one thread at a time (the
// watcher thread is internal). The File outlives it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "pdx/file.h"
#include "pdx/status.h"
#include "spin_lock.h"

namespace pdx {

class TableLocks {
 public:
  static constexpr uint64_t kBase = uint64_t(1) << 40;
  static constexpr uint64_t kPresence = kBase;
  static constexpr uint64_t kWrite = kBase + 1;
  static constexpr uint64_t kSole = kBase + 2;
  // Held shared by an opener from its presence lock until it has the sole
  // lock shared: what a sole handle's watcher looks for (a test that works
  // where a handle cannot tell its own presence lock from another's).
  static constexpr uint64_t kNewcomer = kBase + 3;
  static constexpr uint64_t kRecords = kBase + 4096;

  // Takes the presence lock, then the sole lock shared (waiting for a sole
  // holder to let this opener in). err::kTableBusy when another opener holds
  // the table exclusively (or, for an exclusive open, when anybody has it
  // open), or when a sole holder does not let go in time. `*waited` is set
  // when a sole holder was there: it may have stored since the caller read
  // anything of the table.
  static Result<std::unique_ptr<TableLocks>> acquire(File* file, bool exclusive, bool* waited = nullptr);
  ~TableLocks();

  // Whether any other opener has the table open now. No system call while
  // the handle is sole.
  bool others_present() { return !sole_.load(std::memory_order_acquire) && file_->others_hold(kPresence, 1); }

  // The table write lock for one store; waits a little for another
  // process's store. Between lock_write and unlock_write the handle cannot
  // leave sole mode. A store that finds the handle alone makes it sole.
  Status lock_write();
  void unlock_write();
  // Whether this handle is inside a store (between lock_write and
  // unlock_write).
  bool in_store() const { return in_store_; }

  // For a reader that met what looks like damage: waits until no other
  // handle's store is running and keeps stores off until release_stores()
  // (the write lock shared), so that what it reads then is no store half
  // done. Nothing to wait for while sole. err::kTableLocked when a store
  // does not end within `patience` (a writer stopped in a debugger). Not
  // inside a store of this handle.
  Status hold_off_stores(std::chrono::milliseconds patience);
  void release_stores();

  // Run by the watcher, under the store mutex, before it lets a newcomer in:
  // whatever the handle keeps back while alone must reach the files then.
  void before_sharing(std::function<void()> f) { before_sharing_ = std::move(f); }

  // Whether the handle is in sole mode (tests and diagnostics).
  bool sole() const { return sole_.load(std::memory_order_acquire); }
  // While sole: which spell of sole mode this is (the same answer twice
  // means nobody else had the table open in between). kNotSole otherwise.
  static constexpr uint64_t kNotSole = ~uint64_t(0);
  uint64_t sole_spell() const { return sole() ? spell_.load(std::memory_order_relaxed) : kNotSole; }

  // One record lock per handle: taking another releases the first.
  // err::kRecordLocked when another handle holds it.
  Status lock_record(uint64_t identity);
  void unlock_record();
  bool holds_record(uint64_t identity) const { return held_ && identity_ == identity; }
  // Whether another handle holds the lock of this record (probe only).
  bool record_locked_by_other(uint64_t identity);

  static uint64_t identity_of(const uint8_t* bytes, size_t n);

 private:
  explicit TableLocks(File* file, bool exclusive) : file_(file), exclusive_(exclusive), sole_(exclusive) {}
  uint64_t offset_of(uint64_t identity) const { return kRecords + (identity & 0xFFFFFFFFu); }
  // With busy_ held (or inside a store).
  Status lock_record_locked(uint64_t identity);
  void unlock_record_locked();
  void try_become_sole();  // inside a store, others absent
  void watch();            // the watcher thread
  void stop_watcher();

  File* file_;
  bool exclusive_;
  std::atomic<bool> sole_;
  std::atomic<uint64_t> spell_{0};
  bool in_store_ = false;     // owner thread only
  bool write_locked_ = false; // the OS write lock is held for this store
  bool read_locked_ = false;  // the OS write lock is held shared (hold_off_stores)
  bool held_ = false;
  uint64_t identity_ = 0;

  // Held for a whole store, for a record lock, and by the watcher when it
  // acts (for a lock call at most).
  SpinLock busy_;
  std::mutex wait_mu_;  // the watcher's sleep, and stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread watcher_;
  std::function<void()> before_sharing_;
};

}  // namespace pdx
