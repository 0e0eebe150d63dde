// Makes the writes of one store all or nothing for the files, even when the
// process dies in the middle of them.
//
// Many stores change two places no single write covers (a block's record
// count and the header's; a block and the .PX). The guard holds such a
// store's writes back until the store has made all of them, copying each
// into a page run shared with a guardian process; then it marks the run
// ready, performs the writes in their order, and marks it idle. The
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
// Works on files that are real files (File::os_handle() >= 0); `create`
// returns null otherwise (memory files in tests) and when the guardian
// cannot be started. Used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdx/file.h"
#include "pdx/status.h"

namespace pdx {

class GuardedFile;

class StoreGuard {
 public:
  // `db` is the table's own file, opened for writing; `db_path` its path.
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
  // Performs the held writes in their order under the guardian's watch and
  // stops holding. The first failing write ends it with its error (the
  // files may then hold part of the store, as without a guard).
  Status commit();
  // Stops holding and forgets the held writes (a store refused before its
  // first write).
  void abandon();

  // --- For guarded files.
  bool holding() const { return holding_; }
  Status hold(GuardedFile* file, uint64_t offset, const void* bytes, size_t n);
  // Lays the held writes of `file` over bytes just read from it.
  void overlay(const GuardedFile* file, uint64_t offset, uint8_t* buf, size_t n, size_t* got) const;
  uint64_t held_end(const GuardedFile* file) const;

  struct Run;  // the shared page run: head, path table, records

 private:
  explicit StoreGuard(File* db);
  Status start_guardian();
  Status write_through();  // performs what is held, unguarded, and stops holding
  int path_index(GuardedFile* file);

  File* db_;
  Run* run_ = nullptr;  // the shared page run
  pid_t guardian_ = -1;
  int pipe_ = -1;       // write end; the guardian reads the other
  bool holding_ = false;
  bool failed_start_ = false;
  std::vector<GuardedFile*> files_;  // by path index in the run
  std::unique_ptr<FileSystem> fs_;
};

}  // namespace pdx
