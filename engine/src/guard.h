// Makes the writes of one store all or nothing for the files: when a write
// fails (no space, an I/O error) and when the process dies in the middle.
//
// Many stores change two places no single write covers (a block's record
// count and the header's; a block and the .PX). The guard holds such a
// store's writes back until the store has made all of them, copying each
// into a page run shared with a guardian process. Commit then sets aside
// the space the store grows its files by (nothing is written when it is not
// there), reads what the writes inside the files will replace, marks the
// run ready, performs the writes that grow files (no reader reaches those
// bytes yet) and then the others in their order, and marks the run idle.
// A write that fails makes commit put the replaced bytes back and cut grown
// files to their old size, so the store leaves the files as they were. The
// guardian is forked at the handle's first such store and sleeps on a pipe;
// when the pipe reports that its parent has gone (the handle closed it, or
// the process died) while the run is marked ready, it performs the same
// writes again (final bytes, so repeating one is harmless) and exits. It
// keeps the table's open file description, and with it the dead process's
// locks, until it has finished, so no other opener sees the half-done store.
// No system call is added per store.
//
// Reads through guarded files see the held writes. A store whose writes do
// not fit the shared run, or that writes to more files than it has room to
// name, is written through unguarded (as if there were no guard).
//
// Power loss. A store is made durable through a journal beside the table
// (journal.h): its writes are written there and synced before the first of
// them touches the files in place; the files are synced after, and the
// journal removed. Where the handle is alone on its table (set_batching),
// whole stores are not written in place at once: they wait in the run
// (reads through guarded files see them) and go out together, journal
// first, at most kBatchAge after the first of them, when the run fills, at
// flush() and when the guard ends: one round of syncs for many stores. A
// guardian whose parent dies with stores waiting writes them into the
// journal, which the next opener performs.
//
// The guardian needs real files (File::os_handle() >= 0) with paths; on
// other files (memory files in tests), or when it cannot be started, stores
// are still held and undone on a failed write, with no guardian. Used by one
// thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "guard_platform.h"
#include "pdx/file.h"
#include "pdx/status.h"
#include "spin_lock.h"

namespace pdx {

class GuardedFile;

class StoreGuard {
 public:
  // `db` is the table's own file, opened for writing; `db_path` its path.
  // Never null.
  static std::unique_ptr<StoreGuard> create(File* db, const std::string& db_path);
  ~StoreGuard();
  StoreGuard(const StoreGuard&) = delete;
  StoreGuard& operator=(const StoreGuard&) = delete;

  // A file system whose files hand their writes to this guard between
  // begin() and commit(). Owned by the guard; `base` must outlive it.
  FileSystem* wrap(FileSystem* base);
  // The same for one file already open (the table's own).
  std::unique_ptr<File> wrap(std::unique_ptr<File> file, const std::string& path);
  std::unique_ptr<File> wrap(std::unique_ptr<File> file, const std::string& path, bool writable);

  // From now on writes through guarded files are held.
  void begin();
  // Performs the held writes under the guardian's watch (order above) and
  // stops holding. A failure leaves the files as they were and returns the
  // error (err::kDiskFull when the space is not there); only when putting
  // the replaced bytes back fails too may the files hold part of the store.
  Status commit();
  // Stops holding and forgets the held writes (a store refused before its
  // first write).
  void abandon();

  // Whether whole stores may wait to go out together (only while nobody
  // else has the table open: another opener of ours reads the files in
  // place). Turning it off writes out what waits first.
  Status set_batching(bool on);
  // Writes out the stores that wait: journal, files in place, syncs.
  Status flush();
  // The handle closes: stops the flusher and writes out what waits. Called
  // while the guarded files and the table's locks still exist.
  Status shut();
  // Between stores (outside the table's store lock, so that the lock
  // watcher is not kept waiting): writes out the waiting stores once the
  // first has waited kBatchAge. Asks the clock every 64th call.
  Status flush_if_due();
  // How long a store waits before it is written out: kBatchAge between
  // stores, kBatchAge + kLate by the flusher thread (for a handle gone
  // quiet) or by the next store (when writing out between stores failed).
  static constexpr std::chrono::milliseconds kBatchAge{500};
  static constexpr std::chrono::milliseconds kLate{150};
  // And before they take more memory than this: bytes of waiting writes in
  // the run, and page images for reads (a walk over a large table goes out
  // in slices, so memory does not grow with the table).
  static constexpr uint64_t kBatchBytes = uint64_t(8) << 20;
  static constexpr size_t kBatchPages = 4096;  // 16 MB
  // Writes counted by tests and benchmarks: rounds of syncs so far.
  uint64_t flushes() const { return flushes_; }

  // Under the table's write lock, before anything is read for a store:
  // finishes a store another handle's process died in the middle of, where
  // the run is shared by every handle on the table (Windows; elsewhere the
  // guardian keeps the dead process's locks until it has finished, so there
  // is never one to find). *finished tells whether the files changed.
  // With look_for_journal, also a journal a stopped process left beside the
  // table (whoever may have stored since this handle last looked).
  Status finish_left_store(bool* finished, bool look_for_journal);
  // Performs the writes of a run marked ready, in their order, opening the
  // files by the paths it names; stops at the first that fails (a later
  // write may only be right once the earlier ones are in place).
  struct Run;  // the shared page run: head, path table, records
  static Status replay(const Run* run);
  // Journals the whole stores a killed process left waiting in `run` and
  // performs them (Windows, where the run outlives the process).
  static Status journal_left_batch(const Run* run, FileSystem* fs, const std::string& db_path);
  // For any handle, with stores held off: whether a store left half done
  // by a killed process waits to be finished (see finish_left_store).
  static bool left_store_waiting(const File* db) {
    return guard_platform::left_store_waiting(db->os_handle());
  }

  // Whether the files' sizes as this handle's own writes left them may be
  // taken as they are, without asking the file system at each store: only
  // while nobody else can have written to them (the handle alone on the
  // table since its last store). false forgets every size known so far.
  void trust_sizes(bool trust) {
    if (!trust) ++size_epoch_;
    trust_sizes_ = trust;
  }

  // --- For guarded files.
  bool trusts_sizes(uint64_t epoch) const { return trust_sizes_ && epoch == size_epoch_; }
  uint64_t size_epoch() const { return size_epoch_; }
  bool holding() const { return holding_; }
  Status hold(GuardedFile* file, uint64_t offset, const void* bytes, size_t n);
  // A write outside a store: made a store of its own (journaled).
  Status write_alone(GuardedFile* file, uint64_t offset, const void* bytes, size_t n);
  // `file` goes while the guard may still need it: its base is kept.
  void adopt(GuardedFile* file, std::unique_ptr<File>* base);
  // Reads through `file`, with the held and waiting writes laid over.
  Status read(GuardedFile* file, uint64_t offset, uint8_t* buf, size_t n, size_t* got);
  // The file's size with the held and waiting writes.
  Result<uint64_t> size(GuardedFile* file);
  bool journals() const { return base_fs_ != nullptr; }


 private:
  StoreGuard(File* db, std::string db_abs_path, std::string db_path);
  // Lays the held writes of `file` over bytes just read from it.
  void overlay(const GuardedFile* file, uint64_t offset, uint8_t* buf, size_t n, size_t* got) const;
  uint64_t held_end(const GuardedFile* file) const;
  bool ensure_run();  // the run, shared with a guardian when one can be had
  Status start_guardian();
  Status write_through();  // performs what is held, unguarded, and stops holding
  Status perform(bool* undone);  // commit's work once the run is marked
  void clear();
  int path_index(GuardedFile* file);
  int find_path(const GuardedFile* file) const;
  bool batch_waiting() const { return waiting_.load(std::memory_order_acquire); }
  Status commit_to_batch();
  Status commit_in_place();
  // With mu_ held: writes out the waiting stores, keeping a store being
  // held (records after batch_used) at the front of the run.
  Status flush_locked();
  Status open_journal();
  void close_journal();
  Status write_journal(uint64_t from_used, uint32_t from_record, uint64_t to_used, uint32_t to_record);
  Status remove_journal();
  Status discard_journal();  // removed, or at least emptied
  std::vector<std::string> journal_names() const;
  void flusher();

  File* db_;
  bool guardian_possible_;
  Run* run_ = nullptr;  // the page run, shared with the guardian if there is one
  bool run_shared_ = false;
  bool table_run_ = false;  // the run is the table's, shared by every handle (Windows)
  std::string db_abs_path_;
  guard_platform::Guardian guardian_;
  bool holding_ = false;
  bool failed_start_ = false;
  std::vector<GuardedFile*> files_;  // by path index in the run
  std::vector<std::unique_ptr<GuardedFile>> orphans_;  // taken over (adopt)
  // For commit, kept to reuse their memory: each file's size before the
  // store and after it, and the bytes the writes inside the files replace.
  std::vector<uint64_t> size_before_, size_after_;
  std::vector<uint8_t> undo_;
  std::unique_ptr<FileSystem> fs_;
  bool trust_sizes_ = false;
  uint64_t size_epoch_ = 1;

  // The journal and the waiting stores.
  std::string db_path_;
  FileSystem* base_fs_ = nullptr;  // where the journal is made; null: no journal
  std::unique_ptr<File> journal_;
  uint64_t journal_reserved_ = 0;
  bool batching_ = false;
  std::atomic<bool> waiting_{false};  // stores wait in the run
  std::chrono::steady_clock::time_point waiting_since_;
  // The waiting stores' bytes, page by page (file index << 40 | page), for
  // reads; and each file's end with them.
  static constexpr size_t kPage = 4096;
  static constexpr uint64_t kNoEnd = ~uint64_t(0);
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
  std::pair<uint64_t, uint8_t*> last_page_{kNoEnd, nullptr};  // the page found last
  std::vector<std::unique_ptr<uint8_t[]>> spare_pages_;        // buffers of written-out pages
  uint8_t* find_page(uint64_t key);  // null when no waiting store touched it
  std::vector<uint64_t> batch_end_;
  uint64_t stores_waiting_ = 0;
  uint64_t due_asks_ = 0;
  std::vector<uint8_t> touched_;      // commit's scratch: files the store writes
  std::vector<uint8_t*> page_slots_;  // commit's scratch: its pages in order
  std::vector<uint8_t> span_;         // flush's scratch: neighbouring pages
  uint64_t flushes_ = 0;
  // Held by the guard's work for a store, by reads while stores wait, and
  // by the flusher thread, which writes out stores that have waited
  // kBatchAge. Taken several times a store and nearly never contended; the
  // flusher holds it only for a write-out the store would otherwise make.
  SpinLock mu_;
  std::mutex sleep_mu_;  // the flusher's sleep, and stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread flusher_;
  void stop_flusher();
};

}  // namespace pdx
