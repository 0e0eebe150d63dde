// Two real processes (tests/worker/lock_worker) add 1 to the same records of
// one table at the same time, through record locks (lock, read, modify,
// unlock, as the program's Edit/Post does; or with values read before the
// lock) or without them (read, modify).
// Each increment a worker was told is stored must be in the table: the
// final value of every record equals the sum of the reported successes.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "pdx/engine.h"
#include "test_util.h"
#include "write_fixture.h"

namespace pdx {
namespace {

using testing::TempDir;

struct Report {
  int exit_code = -1;
  uint64_t ok = 0, changed = 0, locked = 0, other = 0;
  std::vector<uint64_t> per;
};

Report finish(test::ChildProcess& w) {
  std::string text;
  Report r;
  r.exit_code = w.finish(&text);
  unsigned long long ok = 0, changed = 0, locked = 0, other = 0;
  if (std::sscanf(text.c_str(), "ok=%llu changed=%llu locked=%llu other=%llu", &ok, &changed,
                  &locked, &other) == 4) {
    r.ok = ok, r.changed = changed, r.locked = locked, r.other = other;
    std::istringstream per(text.substr(text.find("per=") + 4));
    for (std::string n; std::getline(per, n, ',');) r.per.push_back(std::stoull(n));
  }
  return r;
}

TEST(LockRace, TwoProcessesIncrementingTheSameRecordsLoseNoReportedStore) {
  constexpr uint32_t kRecords = 2000, kFirst = 990, kHot = 20;
#ifdef _WIN32
  // Beside another process every store is journaled and synced by itself,
  // and under Wine each file operation of that costs a round trip to its
  // server: fewer rounds, the same races.
  constexpr int kRounds = 60;
#else
  constexpr int kRounds = 200;  // 4000 increments per process
#endif
  struct Case {
    const char* what;
    bool keyed;
    const char* mode_a;
    const char* mode_b;
    // Maintained secondary indexes on Val (the incremented field) and Name:
    // each store changes one, under both processes' eyes.
    bool indexed = false;
  };
  const Case cases[] = {
      {"unkeyed, both lock, then read", false, "lock", "lock"},
      {"keyed, both lock, then read", true, "lock", "lock"},
      {"unkeyed, both read, then lock", false, "early", "early"},
      {"keyed, one reads before its lock", true, "early", "lock"},
      {"unkeyed, neither locks", false, "read", "read"},
      {"keyed, one locks and one does not", true, "lock", "read"},
      {"keyed with two maintained indexes, both lock", true, "lock", "lock", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<wt::Row> rows;
    for (uint32_t i = 0; i < kRecords; ++i)
      rows.push_back({int32_t(i), "r" + std::to_string(i), 0});
    ASSERT_TRUE(wt::create(default_file_system(), dir.str() + "T.DB", c.keyed, 70, "", rows).ok());
    if (c.indexed) {
      ASSERT_TRUE(wt::add_name_and_val_indexes(default_file_system(), dir.str() + "T.DB").ok());
    }

    const std::string worker = PDX_LOCK_WORKER;
    const auto args = [&](const char* mode) {
      return std::vector<std::string>{worker,
                                      dir.str(),
                                      mode,
                                      std::to_string(kFirst),
                                      std::to_string(kHot),
                                      std::to_string(kRounds)};
    };
    test::ChildProcess a(args(c.mode_a)), b(args(c.mode_b));
    ASSERT_TRUE(a.running());
    ASSERT_TRUE(b.running());
    // Both open the table before either starts: the go byte is read after
    // the open.
    ASSERT_TRUE(a.send("g"));
    ASSERT_TRUE(b.send("g"));
    Report ra = finish(a), rb = finish(b);
    ASSERT_EQ(ra.exit_code, 0);
    ASSERT_EQ(rb.exit_code, 0);
    ASSERT_EQ(ra.per.size(), kHot);
    ASSERT_EQ(rb.per.size(), kHot);
    EXPECT_EQ(ra.ok + ra.changed + ra.locked, uint64_t(kHot) * kRounds);
    EXPECT_GT(ra.ok + rb.ok, 0u);

    auto engine = create_engine();
    auto db = engine->connect(dir.str());
    ASSERT_TRUE(db.ok());
    auto t = db.value()->open_table("T.DB", {true, false});
    ASSERT_TRUE(t.ok()) << t.status().to_string();
    Record rec;
    uint64_t lost = 0;
    for (uint32_t i = 0; i < kHot; ++i) {
      ASSERT_TRUE(t.value()->read(kFirst + i, &rec).ok());
      const wt::Row row = wt::decode(rec);
      EXPECT_EQ(row.id, int32_t(kFirst + i));
      const uint64_t reported = ra.per[i] + rb.per[i];
      EXPECT_EQ(uint64_t(row.val), reported) << "record " << kFirst + i;
      lost += reported - uint64_t(row.val);
    }
    EXPECT_EQ(lost, 0u) << "increments reported as stored but lost; a: ok=" << ra.ok
                        << " changed=" << ra.changed << " locked=" << ra.locked
                        << ", b: ok=" << rb.ok << " changed=" << rb.changed
                        << " locked=" << rb.locked;
    // Nothing else was touched.
    for (uint32_t i : {0u, kFirst - 1, kFirst + kHot, kRecords - 1}) {
      ASSERT_TRUE(t.value()->read(i, &rec).ok());
      EXPECT_EQ(wt::decode(rec), (wt::Row{int32_t(i), "r" + std::to_string(i), 0}));
    }
    // The check compares every maintained index with the table.
    auto problems = db.value()->check_table("T.DB", {});
    ASSERT_TRUE(problems.ok());
    for (const auto& p : problems.value()) ADD_FAILURE() << p.check << ": " << p.message;
  }
}

}  // namespace
}  // namespace pdx
