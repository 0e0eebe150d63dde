// Records of a keyed table on their way to `create`, in bounded memory: they
// are held up to a budget, then spilled in runs to a temporary file, and
// read back sorted by a merge of the runs (each run sorted in memory first).
// Order among equal keys is the order they came in. Records that come in
// order are read back as they came, with no sort.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pdx/status.h"
#include "pdx/table.h"

namespace pdxtool {

class RecordSpool {
 public:
  // Negative, zero or positive as a sorts before, with or after b.
  using Compare = std::function<int(const uint8_t* a, const uint8_t* b)>;

  // Spills go to the file `spill_path` (made when needed, removed again by
  // the spool).
  explicit RecordSpool(std::filesystem::path spill_path, size_t budget_bytes = size_t(16) << 20);
  ~RecordSpool();
  RecordSpool(const RecordSpool&) = delete;
  RecordSpool& operator=(const RecordSpool&) = delete;

  pdx::Status add(pdx::Record rec);
  size_t size() const { return count_; }

  // Ends adding; with `compare`, reading gives the records in its order.
  pdx::Status sort(const Compare& compare);
  // The next record in order; *more false after the last.
  pdx::Status next(pdx::Record* rec, bool* more);

 private:
  struct Run {
    uint64_t begin = 0, end = 0;  // bytes of the spill file
  };
  struct Reader;
  pdx::Status spill();
  pdx::Status write_run(const std::vector<pdx::Record>& recs);
  pdx::Status read_run(const Run& run, std::vector<pdx::Record>* out);
  pdx::Status failed(const char* what);

  std::filesystem::path path_;
  size_t budget_;
  std::vector<pdx::Record> held_;
  size_t held_bytes_ = 0;
  size_t count_ = 0;
  std::fstream spill_;
  bool removed_ = false;  // the spill file's name is gone already (POSIX)
  std::vector<Run> runs_;
  Compare compare_;
  // Reading back: held_ alone (nothing spilled), or a merge of the runs.
  size_t next_held_ = 0;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::function<bool(const std::unique_ptr<Reader>&, const std::unique_ptr<Reader>&)> after_;
};

}  // namespace pdxtool
