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
// The guardian needs real files (File::os_handle() >= 0) with paths; on
// other files (memory files in tests), or when it cannot be started, stores
// are still held and undone on a failed write, with no guardian. Used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "guard_platform.h"
#include "pdx/file.h"
#include "pdx/status.h"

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

  // Under the table's write lock, before anything is read for a store:
  // finishes a store another handle's process died in the middle of, where
  // the run is shared by every handle on the table (Windows; elsewhere the
  // guardian keeps the dead process's locks until it has finished, so there
  // is never one to find). *finished tells whether the files changed.
  Status finish_left_store(bool* finished);
  // Performs the writes of a run marked ready, in their order, opening the
  // files by the paths it names; stops at the first that fails (a later
  // write may only be right once the earlier ones are in place).
  struct Run;  // the shared page run: head, path table, records
  static Status replay(const Run* run);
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
  // Lays the held writes of `file` over bytes just read from it.
  void overlay(const GuardedFile* file, uint64_t offset, uint8_t* buf, size_t n, size_t* got) const;
  uint64_t held_end(const GuardedFile* file) const;


 private:
  StoreGuard(File* db, std::string db_abs_path);
  bool ensure_run();  // the run, shared with a guardian when one can be had
  Status start_guardian();
  Status write_through();  // performs what is held, unguarded, and stops holding
  Status perform();        // commit's work once the run is marked
  void clear();
  int path_index(GuardedFile* file);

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
  // For commit, kept to reuse their memory: each file's size before the
  // store and after it, and the bytes the writes inside the files replace.
  std::vector<uint64_t> size_before_, size_after_;
  std::vector<uint8_t> undo_;
  std::unique_ptr<FileSystem> fs_;
  bool trust_sizes_ = false;
  uint64_t size_epoch_ = 1;
};

}  // namespace pdx
