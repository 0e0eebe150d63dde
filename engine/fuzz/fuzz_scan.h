// What the fuzz target does with one input, shared with the regression test
// that replays inputs the fuzzer once crashed on (engine/tests/corrupt/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pdx/engine.h"

namespace pdx::fuzz {

// Writes the bytes as /t/T.DB on a memory file system, opens the table
// (read-only, then with a password list that cannot match), reads every
// record and BLOb, and runs the checker. Returns the number of records read.
inline uint32_t open_and_scan(const uint8_t* data, size_t size) {
  auto fs = make_memory_file_system();
  {
    auto f = fs->open("/t/T.DB", OpenMode::kCreate);
    if (!f.ok() || !f.value()->write_at(0, data, size).ok()) return 0;
  }
  auto engine = create_engine(fs.get());
  auto db = engine->connect("/t/");
  if (!db.ok()) return 0;
  uint32_t read = 0;
  OpenOptions options;
  options.read_only = true;
  auto table = (*db)->open_table("T.DB", options);
  if (table.ok()) {
    Table& t = *table.value();
    Record rec;
    std::vector<uint8_t> blob;
    for (uint32_t i = 0; i < t.record_count(); ++i) {
      if (!t.read(i, &rec).ok()) continue;
      ++read;
      for (size_t f = 0; f < t.fields().size(); ++f)
        if (is_blob(t.fields()[f].type)) (void)t.read_blob(f, rec, &blob);
    }
    (void)t.refresh();
  }
  (void)(*db)->check_table("T.DB", [](uint64_t, uint64_t) { return true; });
  return read;
}

}  // namespace pdx::fuzz
