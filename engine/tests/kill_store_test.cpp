// A process killed at each write of a store that makes several (a split, a
// freed block, a keyed move, an index that grows), for every write: the
// table left behind is the old one or the new one, whole, as a program that
// only reads it sees it, with no opener of ours writing in between. The
// store guard's guardian finishes what the killed process began: on POSIX
// holding the dead process's locks, on Windows from the table's shared run
// under the write lock it takes itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "check.h"
#include "child_process.h"
#include "pdx/engine.h"
#include "store_scenarios.h"
#include "test_util.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void copy_dir(const fs::path& from, const fs::path& to) {
  for (const auto& e : fs::directory_iterator(from))
    fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
}

// What a reader sees: the problems a check finds, else the rows.
struct Seen {
  std::string problems;
  std::vector<wt::Row> rows;
  bool operator==(const Seen& o) const { return problems == o.problems && rows == o.rows; }
};

Seen look(const std::string& dir) {
  Seen s;
  auto found = check_table_file(default_file_system(), dir + "T.DB", {});
  if (!found.ok()) return {"cannot check: " + found.status().to_string(), {}};
  for (const auto& p : found.value()) s.problems += p.message + "; ";
  if (!s.problems.empty()) return s;
  auto engine = create_engine();
  auto db = engine->connect(dir);
  auto t = db.ok() ? db.value()->open_table("T.DB", {.read_only = true})
                   : Result<std::unique_ptr<Table>>(db.status());
  if (!t.ok()) return {"cannot open: " + t.status().to_string(), {}};
  Record rec;
  for (uint32_t i = 0; i < t.value()->record_count(); ++i) {
    if (!t.value()->read(i, &rec).ok()) return {"cannot read " + std::to_string(i), {}};
    s.rows.push_back(wt::decode(rec));
  }
  return s;
}

TEST(KilledStore, EveryWriteAKillLeavesTheOldOrTheNewTable) {
  for (const auto& sc : test::store_scenarios()) {
    SCOPED_TRACE(sc.name);
    TempDir base;
    ASSERT_TRUE(test::make_scenario_table(sc, base.str()).ok());
    const Seen old_state = look(base.str());
    ASSERT_EQ(old_state.problems, "");
    TempDir full;
    copy_dir(base.path(), full.path());
    {
      auto engine = create_engine();
      auto db = engine->connect(full.str());
      ASSERT_TRUE(db.ok());
      auto t = db.value()->open_table("T.DB", {});
      ASSERT_TRUE(t.ok()) << t.status().to_string();
      ASSERT_TRUE(sc.store(*t.value()).ok());
    }
    const Seen new_state = look(full.str());
    ASSERT_EQ(new_state.problems, "");
    ASSERT_NE(new_state, old_state);

    int killed = 0, old_left = 0, new_left = 0;
    bool ran_through = false;
    for (uint64_t k = 0; k < 100 && !ran_through; ++k) {
      TempDir work;
      copy_dir(base.path(), work.path());
      test::ChildProcess worker({PDX_STORE_WORKER, work.str(), sc.name, std::to_string(k)});
      ASSERT_TRUE(worker.running());
      const int code = worker.finish(nullptr);
      if (code == 0) {
        ran_through = true;
      } else {
        ASSERT_EQ(code, 128 + 9) << "k=" << k;
        ++killed;
      }
      // The guardian may still be at work: give it time, as a reader
      // polling the table would.
      Seen seen = look(work.str());
      for (int i = 0; i < 200 && !(seen == old_state || seen == new_state); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        seen = look(work.str());
      }
      EXPECT_TRUE(seen == old_state || seen == new_state)
          << "k=" << k << ": " << (seen.problems.empty() ? "other rows" : seen.problems);
      old_left += seen == old_state;
      new_left += seen == new_state;
      if (ran_through) {
        EXPECT_EQ(seen, new_state);
      }
    }
    EXPECT_TRUE(ran_through);
    EXPECT_GT(killed, 0);
    std::printf("%-26s killed at each of %d writes: old %d, new %d\n", sc.name.c_str(), killed,
                old_left, new_left - (ran_through ? 1 : 0));
  }
}

}  // namespace
}  // namespace pdx
