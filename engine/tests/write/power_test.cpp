// A power loss at any instant of a run of stores. The stores run on a
// PowerFileSystem; the disk is then cut at every event of the run, keeping
// the unsynced pages in every way when they are few (else none, all and
// seeded choices). The next open of ours on what is left must find the
// table exactly as it was after some whole number of stores, no fewer than
// had been reported safe (synced) before the cut, every file agreeing:
// the checker finds nothing, the maintained indexes included.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pdx/engine.h"
#include "power_fs.h"
#include "write_fixture.h"

namespace pdx::testing {
namespace {

using wt::Row;

std::vector<Row> rows(int n, bool keyed) {
  std::vector<Row> out;
  for (int i = 0; i < n; ++i) out.push_back({keyed ? i * 10 : i, "r" + std::to_string(i), double(i)});
  return out;
}

struct Opened {
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Database> db;
  std::unique_ptr<Table> table;
};

Opened open_on(FileSystem* fs, bool read_only) {
  Opened o;
  o.engine = create_engine(fs);
  auto db = o.engine->connect("/d/");
  if (!db.ok()) return o;
  o.db = std::move(db.value());
  auto t = o.db->open_table("T.DB", {read_only, false});
  if (t.ok()) o.table = std::move(t.value());
  return o;
}

// The table's records through our engine, one line each; "!" and the error
// when it does not open or read.
std::string contents(Table& t) {
  std::string s;
  Record rec;
  for (uint32_t i = 0; i < t.record_count(); ++i) {
    Status st = t.read(i, &rec);
    if (!st.ok()) return "! " + st.to_string();
    const Row r = wt::decode(rec);
    s += std::to_string(r.id) + "\t" + r.name + "\t" + std::to_string(r.val) + "\n";
  }
  return s;
}

struct PowerRun {
  std::string name;
  bool keyed = false;
  bool indexed = false;  // two maintained secondary indexes
  bool beside = false;   // another handle reads meanwhile: stores go out one by one
  int records = 60;
  int stores = 16;
  int sync_every = 5;    // Table::sync after so many stores (0: never; close syncs)
  bool renumber = false; // the stores walk the table, setting Val to 1000, 1001, ...
};

// One store of a seeded mix: inserts (splits), appends (growth), deletes
// (freed blocks), changes (keyed moves).
Status store(Table& t, const PowerRun& run, std::mt19937& rng, int i) {
  const uint32_t n = t.record_count();
  if (run.renumber) {
    Record rec;
    PDX_RETURN_IF_ERROR(t.read(uint32_t(i) % n, &rec));
    Row r = wt::decode(rec);
    r.val = double(1000 + i);
    return t.modify(uint32_t(i) % n, wt::encode(r)).status();
  }
  const int op = int(rng() % 4);
  if (op == 0 || n < 5) {
    Row r{run.keyed ? int(rng() % 100000) * 10 + 5 : 1000 + i, "n" + std::to_string(i) + std::string(rng() % 30, 'x'),
          double(i)};
    return run.keyed || rng() % 2 ? t.insert(uint32_t(rng() % (n + 1)), wt::encode(r)).status()
                                  : t.append(wt::encode(r)).status();
  }
  if (op == 1) return t.remove(uint32_t(rng() % n));
  Record rec;
  const uint32_t at = uint32_t(rng() % n);
  PDX_RETURN_IF_ERROR(t.read(at, &rec));
  Row r = wt::decode(rec);
  r.name = "m" + std::to_string(i);
  if (run.keyed && op == 3) r.id = int(rng() % 100000) * 10 + 7;  // moves
  return t.modify(at, wt::encode(r)).status();
}

class PowerLoss : public ::testing::TestWithParam<PowerRun> {};

TEST_P(PowerLoss, TheNextOpenFindsAWholePrefixOfTheStores) {
  const PowerRun& run = GetParam();
  auto mem = make_memory_file_system();
  ASSERT_TRUE(wt::create(mem.get(), "/d/T.DB", run.keyed, 70, "", rows(run.records, run.keyed)).ok());
  if (run.indexed) {
    ASSERT_TRUE(wt::add_name_and_val_indexes(mem.get(), "/d/T.DB").ok());
  }
  PowerFileSystem power(mem.get(), {"/d"});

  // The run, recording the table after each store and how many stores were
  // safe at each event.
  std::vector<std::string> states;
  std::vector<std::pair<size_t, size_t>> safe;  // (events so far, stores safe)
  {
    Opened w = open_on(&power, false);
    ASSERT_TRUE(w.table) << "cannot open";
    Opened r;
    if (run.beside) r = open_on(&power, true);
    states.push_back(contents(*w.table));
    std::mt19937 rng(run.records * 31 + run.stores);
    for (int i = 0; i < run.stores; ++i) {
      Status st = store(*w.table, run, rng, i);
      if (st.code() == err::kKeyViolation) st = Status();  // a repeated key: nothing stored
      ASSERT_TRUE(st.ok()) << "store " << i << ": " << st.to_string();
      states.push_back(contents(*w.table));
      if (run.beside) safe.push_back({power.events(), states.size() - 1});
      if (run.sync_every > 0 && (i + 1) % run.sync_every == 0) {
        ASSERT_TRUE(w.table->sync().ok());
        safe.push_back({power.events(), states.size() - 1});
        // Nothing waits: no journal beside the table.
        EXPECT_FALSE(mem->stat("/d/T.DB.journal").exists) << "after store " << i;
      }
    }
  }
  EXPECT_FALSE(mem->stat("/d/T.DB.journal").exists) << "after close";
  safe.push_back({power.events(), states.size() - 1});  // closed: all of it
  const size_t events = power.events();
  ASSERT_GT(power.syncs(), 0u);

  size_t judged = 0;
  std::vector<size_t> reached(states.size(), 0);
  for (size_t at = 0; at <= events; ++at) {
    size_t least = 0;  // stores that must survive a cut here
    for (const auto& [e, n] : safe)
      if (e <= at) least = std::max(least, n);
    std::vector<PowerFileSystem::Keep> keeps;
    if (power.unsynced_pieces(at) <= 6) {
      keeps = power.every_keep(at);
    } else {
      keeps = {power.nothing(at), power.everything(at)};
      for (uint64_t seed = 1; seed <= 6; ++seed) keeps.push_back(power.random(at, seed * 7919 + at));
    }
    for (const auto& keep : keeps) {
      auto disk = power.crash(at, keep);
      std::string seen;
      {
        Opened o = open_on(disk.get(), false);
        ASSERT_TRUE(o.table) << "cut at event " << at << " (" << (at < power.log().size() ? power.log()[at] : "end")
                             << "): the table does not open";
        seen = contents(*o.table);
      }
      size_t found = states.size();
      for (size_t i = least; i < states.size(); ++i)
        if (states[i] == seen) found = i;
      ASSERT_LT(found, states.size()) << "cut at event " << at << " of " << events << " ("
                                      << (at < power.log().size() ? power.log()[at] : "end")
                                      << "): not the table after " << least << " or more stores:\n"
                                      << seen;
      ++reached[found];
      auto db = create_engine(disk.get())->connect("/d/");
      ASSERT_TRUE(db.ok());
      auto problems = db.value()->check_table("T.DB", {});
      ASSERT_TRUE(problems.ok()) << problems.status().to_string();
      for (const auto& p : problems.value())
        ADD_FAILURE() << "cut at event " << at << ": " << p.check << ": " << p.message;
      if (HasFailure()) return;
      ++judged;
    }
  }
  // The cuts did land between stores and inside them.
  EXPECT_GT(reached.front(), 0u);
  EXPECT_GT(reached.back(), 0u);
  std::printf("%-22s %zu events, %llu syncs, %zu disks judged\n", run.name.c_str(), events,
              static_cast<unsigned long long>(power.syncs()), judged);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PowerLoss,
    ::testing::Values(PowerRun{"Unkeyed"}, PowerRun{"Keyed", true}, PowerRun{"KeyedIndexed", true, true},
                      PowerRun{"KeyedBesideAReader", true, false, true, 60, 10, 0},
                      PowerRun{"UnkeyedBesideAReader", false, false, true, 60, 10, 0},
                      PowerRun{"KeyedNeverSynced", true, false, false, 60, 12, 0},
                      PowerRun{"Renumber", true, false, false, 200, 200, 60, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pdx::testing
