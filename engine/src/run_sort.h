// Sorting more fixed-size items than memory should hold: items are gathered
// into a run of at most `memory` bytes; a full run is sorted and written to
// one scratch file, and the sorted runs are merged when the items are read
// back. Items that fit one run never touch the file.
//
//   RunSorter s(fs, out + ".~sort", 16, less, 16 << 20);
//   for (...) PDX_RETURN_IF_ERROR(s.add(item));
//   for (;;) { const uint8_t* p; bool more; PDX_RETURN_IF_ERROR(s.next(&p, &more)); if (!more) break; ... }
//
// Memory: at most `memory` bytes of items, plus 4 bytes per item of a run
// while it is sorted; merging reads every run through a buffer of
// memory / runs bytes (at least one item). `less` must be a strict weak
// order; items it finds equivalent come back in no particular order (put a
// sequence number into the item when that matters).
//
// The scratch file is created at the first spill (created or truncated) and
// removed by the destructor. One thread; the FileSystem must outlive the
// sorter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pdx/file.h"
#include "pdx/status.h"

namespace pdx {

class RunSorter {
 public:
  using Less = std::function<bool(const uint8_t* a, const uint8_t* b)>;

  RunSorter(FileSystem* fs, std::string scratch_path, size_t item_size, Less less, size_t memory);
  ~RunSorter();
  RunSorter(const RunSorter&) = delete;
  RunSorter& operator=(const RunSorter&) = delete;

  // Copies item_size bytes. Only before the first next().
  Status add(const uint8_t* item);
  // The items in order, one per call; *item stays valid until the next
  // call. *more is false (and *item null) after the last one.
  Status next(const uint8_t** item, bool* more);

  uint64_t items() const { return items_; }
  // Runs written to the scratch file so far (0: everything stayed in memory).
  size_t runs_spilled() const { return runs_.size(); }

 private:
  struct Run {
    uint64_t offset, count;
  };
  struct Cursor {
    uint64_t at = 0, left = 0;  // next unread item in the file; items not yet read
    std::vector<uint8_t> buf;
    size_t pos = 0, n = 0;  // items in buf, the current one
    const uint8_t* item() const;
  };
  void sort_run();
  Status spill();
  Status start_merge();
  Status refill(Cursor* c);
  bool cursor_after(size_t a, size_t b) const;

  FileSystem* fs_;
  std::string path_;
  size_t size_;
  Less less_;
  size_t memory_;
  std::vector<uint8_t> buf_;
  std::vector<uint32_t> order_;  // of the run in buf_, once sorted
  std::unique_ptr<File> file_;
  uint64_t end_ = 0;
  uint64_t items_ = 0;
  std::vector<Run> runs_;
  bool reading_ = false;
  size_t mem_pos_ = 0;  // next item of the in-memory run
  std::vector<Cursor> cursors_;
  std::vector<size_t> heap_;  // cursors with an item, smallest on top
};

}  // namespace pdx
