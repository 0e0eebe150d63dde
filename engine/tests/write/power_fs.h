// A FileSystem wrapper that records what reaches the disk, so a test can ask
// what a power loss at any moment could have left behind.
//
// Every call passes through to the base, so the engine sees an ordinary file
// system. Each change the base accepts is recorded, in order, as one event:
// write_at (path, offset, bytes), truncate, create (open with kCreate),
// remove, rename, and the two syncs: File::sync() and sync_dir(dir).
// Reads, reserve, stat, list and locks pass through unrecorded. A remove of
// a missing file and a zero-length write change nothing and are not events.
//
// The disk after a power loss that ends the first `at` events:
// * Files and directory entries are separate. A file (an inode) keeps its
//   identity through renames; a handle writes to it whatever its name now.
// * A file's bytes: a write or truncate is durable when a File::sync of the
//   same file follows it (within the first `at` events). Every other write
//   is cut into its 4096-byte pages of the file's offset space; each
//   (write, page) piece and each unsynced truncate is a piece that
//   independently reaches the disk or not. The durable events and the pieces
//   that reach it apply in their original order, so a file's size is its
//   synced size, moved by the truncates kept and grown only as far as the
//   kept pieces reach (a gap below a kept piece reads as zeros).
// * Opening an existing file with kCreate is a truncate to 0 of that file's
//   bytes, not a new entry: the file never vanishes for it.
// * Directory entries: a create or remove is durable when a sync_dir of its
//   directory follows it; a rename when sync_dirs of both its directories
//   (one when they are the same) follow it. A File::sync never makes an
//   entry durable. Of the entry changes that are not durable, a prefix in
//   their original order reaches the disk (a metadata journal keeps order):
//   a later one never survives an earlier one that was lost.
// * A path's directory is what comes before its last '/' ("" when there is
//   none); sync_dir("") and sync_dir(".") are the same directory, and a
//   trailing '/' is ignored.
// Files the base held when the wrapper was made, in the directories given,
// are on the disk from the start; so is a file of the base touched later
// that the wrapper had not seen (taken as it is at that moment). Files
// changed in the base behind the wrapper's back are outside the model.
//
// Choosing what survives: a Keep says which unsynced pieces (in the order of
// their events, then pages) and how many unsynced entry changes reach the
// disk. nothing(), everything() and random() make one; every_keep() lists
// them all when there are few pieces.
//
// The base outlives the wrapper and every File it opened; a crashed file
// system is a new memory file system owned by the caller, sharing nothing.
// One thread changes storage at a time; locks go straight to the base, so a
// watcher thread may test them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pdx/file.h"

namespace pdx::testing {

class PowerFileSystem final : public FileSystem {
 public:
  static constexpr uint64_t kPage = 4096;
  // every_keep() refuses more pieces than this (2^12 file systems).
  static constexpr size_t kMaxEnumerated = 12;

  // Which of the unsynced changes at a cut reach the disk.
  struct Keep {
    std::vector<bool> pieces;  // one per unsynced piece, true: reaches the disk
    size_t entries = 0;        // how many unsynced entry changes do, from the first
  };

  // Files the base holds in `dirs` now are on the disk from the start.
  explicit PowerFileSystem(FileSystem* base, const std::vector<std::string>& dirs = {});

  size_t events() const { return events_.size(); }
  uint64_t writes() const { return writes_; }  // changes recorded so far
  uint64_t syncs() const { return syncs_; }    // File::sync and sync_dir calls so far
  // Every event, as "write path offset+length", "sync path", "sync_dir dir"
  // and so on, for failure messages.
  std::vector<std::string> log() const;

  // What a power loss after the first `at` events (at <= events()) leaves
  // open to chance.
  size_t unsynced_pieces(size_t at) const;
  size_t unsynced_entries(size_t at) const;

  Keep nothing(size_t at) const;     // the disk as of the syncs
  Keep everything(size_t at) const;  // the state as the first `at` events left it
  // Each piece with probability 1/2, the number of entry changes uniformly.
  Keep random(size_t at, uint64_t seed) const;
  // All 2^pieces * (entries + 1) choices; throws std::length_error when
  // there are more than kMaxEnumerated pieces.
  std::vector<Keep> every_keep(size_t at) const;

  // The disk after a power loss after the first `at` events, when `keep`
  // reaches it. Throws std::invalid_argument when `keep` does not fit the cut.
  std::unique_ptr<FileSystem> crash(size_t at, const Keep& keep) const;

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override;
  FileStat stat(const std::string& path) override { return base_->stat(path); }
  Result<std::vector<std::string>> list(const std::string& dir) override {
    return base_->list(dir);
  }
  Status remove(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  bool dir_writable(const std::string& dir) override { return base_->dir_writable(dir); }
  Status sync_dir(const std::string& dir) override;

 private:
  class Handle;  // a File of the wrapper
  struct Event {
    enum Kind { kWrite, kTruncate, kCreate, kRemove, kRename, kSync, kSyncDir } kind;
    explicit Event(Kind k) : kind(k) {}
    int node = -1;           // the file written, truncated, made, synced, renamed or removed
    uint64_t offset = 0;     // kWrite: where; kTruncate: the new size
    std::string bytes;       // kWrite
    std::string path;        // kCreate, kRemove, kRename (from); kSyncDir: the directory
    std::string to;          // kRename
    bool new_entry = false;  // kCreate: the path held no file (else it truncates one)
  };
  struct Plan;
  void record(Event e);
  Plan plan(size_t at) const;
  // The file at path: its id, taking a file of the base the wrapper has not
  // seen as on the disk from the start; -1 when there is none.
  int node_of(const std::string& path);
  int adopt(const std::string& path);

  FileSystem* base_;
  std::vector<Event> events_;
  uint64_t writes_ = 0;
  uint64_t syncs_ = 0;
  // Files by id: the bytes each had when first seen (empty for one made here).
  std::vector<std::string> first_bytes_;
  std::map<std::string, int> first_entries_;  // on the disk from the start
  std::map<std::string, int> entries_;        // now
};

}  // namespace pdx::testing
