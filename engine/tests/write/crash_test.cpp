// Every store stopped after its k-th write, for every k: the surviving
// files are judged against the states before and after the store
// (state_probe.h). What each k leaves is asserted exactly: the old state
// before the first write, the new state after the last, and in between
// either of them or one of the two named lag states, never anything else.
// The lag states are the windows FORMAT-NOTES.md documents; each scenario
// states how many of its k may land in one, so a change in the write order
// that widens a window fails here.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "fault_fs.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "record_size_cases.h"
#include "state_probe.h"
#include "test_util.h"
#include "write_fixture.h"

namespace pdx::testing {
namespace {

namespace fs = std::filesystem;
using wt::Row;

void copy_dir(const fs::path& from, const fs::path& to) {
  for (const auto& e : fs::directory_iterator(from)) fs::copy_file(e.path(), to / e.path().filename());
}

std::vector<Row> rows(int n, int step = 1) {
  std::vector<Row> r;
  for (int i = 0; i < n; ++i) r.push_back({i * step, "row" + std::to_string(i), double(i)});
  return r;
}

struct Scenario {
  std::string name;
  std::function<void(const std::string& dir)> setup;  // makes T.DB (and may store into it)
  std::function<Status(Table&)> store;                  // the store under test
  std::string password;
  int max_header_lag;  // how many k may leave the header lagging
  int max_index_lag;
  int max_free_lag = 0;
  int max_move_lag = 0;
};

// With `beside`, a second handle reads the table meanwhile: stores are then
// written in place one by one, each journaled and synced, rather than
// waiting to go out together (what the stops and faults below measure).
Table* open_on(FileSystem* fsys, const std::string& dir, const std::string& password,
               std::unique_ptr<Engine>* engine, std::unique_ptr<Database>* db, std::unique_ptr<Table>* t,
               std::unique_ptr<Table>* beside = nullptr) {
  *engine = create_engine(fsys);
  if (!password.empty()) (*engine)->add_password(password);
  auto d = (*engine)->connect(dir);
  if (!d.ok()) return nullptr;
  *db = std::move(d.value());
  auto o = (*db)->open_table("T.DB", {});
  if (!o.ok()) return nullptr;
  *t = std::move(o.value());
  if (beside != nullptr) {
    auto r = (*db)->open_table("T.DB", {true, false});
    if (!r.ok()) return nullptr;
    *beside = std::move(r.value());
  }
  return t->get();
}

Status make(const std::string& dir, bool keyed, int n, int step = 1, const std::string& pw = {}) {
  return wt::create(default_file_system(), dir + "T.DB", keyed, 70, pw, rows(n, step));
}

void with_table_pw(const std::string& dir, const std::string& password, const std::function<void(Table&)>& fn) {
  std::unique_ptr<Engine> e;
  std::unique_ptr<Database> db;
  std::unique_ptr<Table> t;
  ASSERT_NE(open_on(default_file_system(), dir, password, &e, &db, &t), nullptr);
  fn(*t);
}

void with_table(const std::string& dir, const std::function<void(Table&)>& fn) { with_table_pw(dir, "", fn); }

Record memo_record(int id, size_t memo_len, char fill, std::vector<uint8_t>* memo) {
  Record rec;
  rec.data.assign(4 + 20, 0);
  codec::encode_long(id, rec.data.data());
  memo->assign(memo_len, static_cast<uint8_t>(fill));
  rec.new_blobs[1] = *memo;
  return rec;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> s;
  // 1 KB blocks hold 28 records: 100 records are blocks of 28, 28, 28, 16.
  s.push_back({"ModifyInPlace", [](const std::string& d) { ASSERT_TRUE(make(d, false, 100).ok()); },
               [](Table& t) { return t.modify(40, wt::encode({7, "changed", 7})).status(); }, "", 0, 0});
  s.push_back({"InsertSplitsAMiddleBlock", [](const std::string& d) { ASSERT_TRUE(make(d, false, 100).ok()); },
               [](Table& t) { return t.insert(40, wt::encode({1000, "new", 1})).status(); }, "", 3, 0});
  s.push_back({"AppendToTheLastBlock", [](const std::string& d) { ASSERT_TRUE(make(d, false, 100).ok()); },
               [](Table& t) { return t.append(wt::encode({1000, "new", 1})).status(); }, "", 1, 0});
  s.push_back({"AppendGrowsTheFile", [](const std::string& d) { ASSERT_TRUE(make(d, false, 56).ok()); },
               [](Table& t) { return t.append(wt::encode({1000, "new", 1})).status(); }, "", 2, 0});
  s.push_back({"AppendTakesAFreeBlock",
               [](const std::string& d) {
                 ASSERT_TRUE(make(d, false, 57).ok());  // 28 + 28 + 1
                 with_table(d, [](Table& t) { ASSERT_TRUE(t.remove(56).ok()); });  // block 3 freed
               },
               [](Table& t) {
                 // Fill block 2, then the next record needs a block: the freed one.
                 return t.append(wt::encode({1000, "new", 1})).status();
               },
               "", 2, 0});
  s.push_back({"DeleteFreesABlock",
               [](const std::string& d) { ASSERT_TRUE(make(d, false, 57).ok()); },
               [](Table& t) { return t.remove(56); }, "", 2, 0});
  s.push_back({"DeleteEmptiesBlockOne",
               [](const std::string& d) {
                 ASSERT_TRUE(make(d, false, 40).ok());
                 with_table(d, [](Table& t) {
                   for (int i = 0; i < 27; ++i) ASSERT_TRUE(t.remove(0).ok());
                 });
               },
               [](Table& t) { return t.remove(0); }, "", 1, 0});
  s.push_back({"KeyedModifyMovesTheRecord", [](const std::string& d) { ASSERT_TRUE(make(d, true, 100, 10).ok()); },
               [](Table& t) { return t.modify(5, wt::encode({955, "moved", 5})).status(); }, "", 0, 2, 0, 1});
  // Source block 2, destination block 4: the gaining block is written first.
  s.push_back({"KeyedMoveToALaterBlock", [](const std::string& d) { ASSERT_TRUE(make(d, true, 100, 10).ok()); },
               [](Table& t) { return t.modify(40, wt::encode({905, "moved", 5})).status(); }, "", 0, 2, 0, 1});
  // Key 280 -> 275: the first record of block 2 keeps its place; only that
  // block's index entry changes.
  s.push_back({"KeyedModifyKeepsItsPlace", [](const std::string& d) { ASSERT_TRUE(make(d, true, 100, 10).ok()); },
               [](Table& t) { return t.modify(28, wt::encode({275, "renamed", 5})).status(); }, "", 0, 1});
  s.push_back({"KeyedInsertSplitsEncrypted",
               [](const std::string& d) { ASSERT_TRUE(make(d, true, 100, 10, "pw").ok()); },
               [](Table& t) { return t.insert(0, wt::encode({405, "new", 1})).status(); }, "pw", 3, 5});
  // Enough blocks that the index's one leaf block is full: the split's new
  // block needs a new index block too.
  s.push_back({"KeyedInsertGrowsTheIndex", [](const std::string& d) { ASSERT_TRUE(make(d, true, 2100, 10).ok()); },
               [](Table& t) { return t.insert(0, wt::encode({405, "new", 1})).status(); }, "", 4, 5});
  s.push_back({"BlobReplaced",
               [](const std::string& d) {
                 TableSpec table_spec;
                 table_spec.level = 70;
                 table_spec.block_size = 1024;
                 table_spec.fields = {{"Id", FieldType::kLong}, {"Memo", FieldType::kMemo, 20}};
                 int i = 0;
                 ASSERT_TRUE(create_table(default_file_system(), d + "T.DB", table_spec, [&](Record* out, bool* more) {
                               *more = i < 5;
                               std::vector<uint8_t> m;
                               if (*more) *out = memo_record(i, 3000 + i, char('a' + i), &m);
                               ++i;
                               return Status();
                             }).ok());
               },
               [](Table& t) {
                 std::vector<uint8_t> m;
                 return t.modify(2, memo_record(2, 9000, 'z', &m)).status();
               },
               "", 0, 0});
  // Records over half a block: every block holds one, so a record moving
  // leaves a block empty and needs another; five records in blocks 1-5.
  const rs::Shape big = rs::kLongKeyOnePerBlock4K;
  auto make_big = [big](const std::string& d) {
    rs::Model m;
    ASSERT_TRUE(rs::create(default_file_system(), d + "T.DB", big, true, "", &m).ok());
  };
  auto big_record = [big](int id) {
    Record r;
    r.data = rs::make(big, id, 2);
    return r;
  };
  s.push_back({"OnePerBlockKeyedInsert", make_big,
               [big_record](Table& t) { return t.insert(0, big_record(25)).status(); }, "", 3, 6});
  // The last block leaves the chain and a block is needed after block 1.
  s.push_back({"OnePerBlockKeyedMoveBackward", make_big,
               [big_record](Table& t) { return t.modify(4, big_record(15)).status(); }, "", 3, 5, 0,
               1});
  // Block 1 empties (block 2's record moves into it); a block is needed at the end.
  s.push_back({"OnePerBlockKeyedMoveForward", make_big,
               [big_record](Table& t) { return t.modify(0, big_record(70)).status(); }, "", 2, 6, 1,
               1});
  // Keyed tables with two maintained secondary indexes: Name without regard
  // to case (.XG0) and Val (.X03). Their .X and .Y change in the same store.
  auto make_indexed = [](int n) {
    return [n](const std::string& d) {
      ASSERT_TRUE(make(d, true, n, 10).ok());
      ASSERT_TRUE(wt::add_name_and_val_indexes(default_file_system(), d + "T.DB").ok());
    };
  };
  s.push_back({"IndexedModifyInPlace", make_indexed(100),
               [](Table& t) { return t.modify(40, wt::encode({400, "Changed", 0.5})).status(); }, "", 0, 9});
  s.push_back({"IndexedInsertSplits", make_indexed(100),
               [](Table& t) { return t.insert(0, wt::encode({405, "new", 1.5})).status(); }, "", 5, 46});
  s.push_back({"IndexedDeleteFreesABlock", make_indexed(57),
               [](Table& t) { return t.remove(56); }, "", 1, 12});
  s.push_back({"IndexedKeyedMove", make_indexed(100),
               [](Table& t) { return t.modify(5, wt::encode({955, "moved", 5.5})).status(); }, "", 0, 12, 0, 1});
  s.push_back({"IndexedInsertGrowsTheIndexes", make_indexed(2100),
               [](Table& t) { return t.insert(0, wt::encode({405, "new", 1.5})).status(); }, "", 7, 51});
  return s;
}

TEST(Crash, EveryStopLeavesTheOldTheNewOrANamedLagState) {
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    TempDir base;
    sc.setup(base.str());
    if (HasFatalFailure()) return;
    const TableSnapshot old_state = snapshot(base.str(), "T.DB", sc.password);

    FaultFileSystem counting(default_file_system());
    TempDir full;
    copy_dir(base.path(), full.path());
    {
      std::unique_ptr<Engine> e;
      std::unique_ptr<Database> db;
      std::unique_ptr<Table> t;
      std::unique_ptr<Table> beside;
      ASSERT_NE(open_on(&counting, full.str(), sc.password, &e, &db, &t, &beside), nullptr);
      ASSERT_TRUE(sc.store(*t).ok());
    }
    const uint64_t total = counting.writes();
    const TableSnapshot new_state = snapshot(full.str(), "T.DB", sc.password);
    ASSERT_NE(old_state.dump, new_state.dump);

    std::map<TableState, int> tally;
    int lag_pxlib_old = 0, lag_pxlib_new = 0, lag_pxlib_other = 0;
    for (uint64_t k = 0; k <= total; ++k) {
      TempDir work;
      copy_dir(base.path(), work.path());
      FaultFileSystem faulty(default_file_system());
      faulty.allow(k);
      {
        std::unique_ptr<Engine> e;
        std::unique_ptr<Database> db;
        std::unique_ptr<Table> t;
        std::unique_ptr<Table> beside;
        ASSERT_NE(open_on(&faulty, work.str(), sc.password, &e, &db, &t, &beside), nullptr);
        Status st = sc.store(*t);
        // Stopped only at the journal's removal, the store is whole on disk.
        const bool after_the_store = k < faulty.log().size() && faulty.log()[k].rfind("remove", 0) == 0 &&
                                     faulty.log()[k].find(".journal") != std::string::npos;
        EXPECT_EQ(st.ok(), k == total || after_the_store) << "k=" << k << ": " << st.to_string();
      }
      Probe p = probe(work.str(), "T.DB", old_state, new_state, sc.password);
      ++tally[p.state];
      const std::string at = "k=" + std::to_string(k) + " of " + std::to_string(total) + " (" +
                             (k < faulty.log().size() ? faulty.log()[k] : std::string("none")) + ")";
      EXPECT_NE(p.state, TableState::kBroken) << at << ": " << p.detail;
      if (k == 0) {
        EXPECT_EQ(p.state, TableState::kOld) << at << ": " << p.detail;
      }
      if (k == total) {
        EXPECT_EQ(p.state, TableState::kNew) << at << ": " << p.detail;
      }
      if (p.state == TableState::kHeaderLag) {
        // Our engine, opening it for writing, completes the counts from the
        // chain: the table is then the old or the new state in full.
        {
          std::unique_ptr<Engine> e;
          std::unique_ptr<Database> db;
          std::unique_ptr<Table> t;
          EXPECT_NE(open_on(default_file_system(), work.str(), sc.password, &e, &db, &t), nullptr) << at;
        }
        const Probe repaired = probe(work.str(), "T.DB", old_state, new_state, sc.password);
        EXPECT_TRUE(repaired.state == TableState::kOld || repaired.state == TableState::kNew)
            << at << ": after repair " << state_name(repaired.state) << ": " << repaired.detail;
        lag_pxlib_old += p.pxlib_old;
        lag_pxlib_new += p.pxlib_new;
        lag_pxlib_other += !p.pxlib_old && !p.pxlib_new;
      }
    }
    std::printf("%-28s writes %2llu: old %d, new %d, index-lag %d, free-lag %d, move-lag %d, header-lag %d "
                "(pxlib there: old %d, new %d, other %d)\n",
                sc.name.c_str(), static_cast<unsigned long long>(total), tally[TableState::kOld],
                tally[TableState::kNew], tally[TableState::kIndexLag], tally[TableState::kFreeLag],
                tally[TableState::kMoveLag], tally[TableState::kHeaderLag], lag_pxlib_old, lag_pxlib_new,
                lag_pxlib_other);
    EXPECT_LE(tally[TableState::kFreeLag], sc.max_free_lag);
    EXPECT_LE(tally[TableState::kMoveLag], sc.max_move_lag);
    EXPECT_LE(tally[TableState::kHeaderLag], sc.max_header_lag);
    EXPECT_LE(tally[TableState::kIndexLag], sc.max_index_lag);
  }
}

// A full disk (with and without space set aside first) or a passing I/O
// error, at each growth and each write of every store: the store fails with
// the error and leaves the old table (checked, read by our engine and
// pxlib), or succeeds and leaves the new one; the handle then stores again
// once the fault is gone.
TEST(Faults, NoSpaceOrAnIoErrorLeavesTheOldOrTheNewTable) {
  std::set<std::string> grown;  // extensions of the files some store grew
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    TempDir base;
    sc.setup(base.str());
    if (HasFatalFailure()) return;
    const TableSnapshot old_state = snapshot(base.str(), "T.DB", sc.password);
    FaultFileSystem counting(default_file_system());
    TempDir full;
    copy_dir(base.path(), full.path());
    {
      std::unique_ptr<Engine> e;
      std::unique_ptr<Database> db;
      std::unique_ptr<Table> t;
      std::unique_ptr<Table> beside;
      ASSERT_NE(open_on(&counting, full.str(), sc.password, &e, &db, &t, &beside), nullptr);
      ASSERT_TRUE(sc.store(*t).ok());
    }
    const TableSnapshot new_state = snapshot(full.str(), "T.DB", sc.password);
    const uint64_t writes = counting.writes(), growths = counting.growths();
    for (const std::string& g : counting.growth_log()) grown.insert(g.substr(g.rfind('.'), 3));

    struct Fault {
      bool no_space;
      uint64_t k;
      bool reserve = true;
    };
    std::vector<Fault> faults;
    for (uint64_t k = 0; k <= growths; ++k) {
      faults.push_back({true, k});
      faults.push_back({true, k, false});
    }
    for (uint64_t k = 0; k <= writes; ++k) faults.push_back({false, k});
    int failed = 0;
    for (const Fault& f : faults) {
      const std::string at = std::string(f.no_space ? "no space from growth " : "I/O error at write ") +
                             std::to_string(f.k) + " of " + std::to_string(f.no_space ? growths : writes) +
                             (f.reserve ? "" : ", nothing set aside");
      TempDir work;
      copy_dir(base.path(), work.path());
      FaultFileSystem faulty(default_file_system());
      if (!f.reserve) faulty.cannot_reserve();
      if (f.no_space) {
        faulty.no_space_from(f.k);
      } else {
        faulty.io_error_at(f.k);
      }
      std::unique_ptr<Engine> e;
      std::unique_ptr<Database> db;
      std::unique_ptr<Table> t;
      std::unique_ptr<Table> beside;
      ASSERT_NE(open_on(&faulty, work.str(), sc.password, &e, &db, &t, &beside), nullptr) << at;
      const Status st = sc.store(*t);
      const bool last = f.k == (f.no_space ? growths : writes);
      // The journal's removal comes after the store is whole on disk: an
      // error there leaves it done (the journal only repeats it).
      const std::string failed_write = f.k < faulty.log().size() ? faulty.log()[f.k] : std::string();
      const bool after_the_store = !f.no_space && failed_write.rfind("remove", 0) == 0 &&
                                   failed_write.find(".journal") != std::string::npos;
      EXPECT_EQ(st.ok(), last || after_the_store) << at << ": " << st.to_string();
      if (!st.ok()) {
        ++failed;
        EXPECT_EQ(st.code(), f.no_space ? err::kDiskFull : err::kIoWrite) << at << ": " << st.to_string();
      }
      const Probe p = probe(work.str(), "T.DB", old_state, new_state, sc.password);
      EXPECT_EQ(p.state, st.ok() ? TableState::kNew : TableState::kOld)
          << at << ": " << state_name(p.state) << ": " << p.detail;
      if (st.ok()) continue;
      // The same handle, the fault gone: the store goes through.
      faulty.no_space_from(UINT64_MAX);
      faulty.io_error_at(UINT64_MAX);
      const Status again = sc.store(*t);
      EXPECT_TRUE(again.ok()) << at << ": again: " << again.to_string();
      t.reset();
      const Probe q = probe(work.str(), "T.DB", old_state, new_state, sc.password);
      EXPECT_EQ(q.state, TableState::kNew) << at << ": again: " << state_name(q.state) << ": " << q.detail;
    }
    std::printf("%-28s writes %2llu, growths %llu: %d faults failed the store, each leaving the old table\n",
                sc.name.c_str(), static_cast<unsigned long long>(writes), static_cast<unsigned long long>(growths),
                failed);
  }
  EXPECT_EQ(grown, (std::set<std::string>{".DB", ".MB", ".PX", ".X0", ".XG", ".YG", ".jo"}));  // .jo: the journal
}

#ifndef _WIN32
// (Windows: KilledStore in the engine tests kills a separate process.)
// The same stores on real files, the process killed (SIGKILL) at its k-th
// write, for every k: the store guard's guardian finishes what the killed
// process began, so no k leaves a lag state.
TEST(Crash, AKilledStoreIsFinishedByItsGuardian) {
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    TempDir base;
    sc.setup(base.str());
    if (HasFatalFailure()) return;
    const TableSnapshot old_state = snapshot(base.str(), "T.DB", sc.password);
    TempDir full;
    copy_dir(base.path(), full.path());
    with_table_pw(full.str(), sc.password, [&](Table& t) { ASSERT_TRUE(sc.store(t).ok()); });
    const TableSnapshot new_state = snapshot(full.str(), "T.DB", sc.password);

    std::map<TableState, int> tally;
    int killed = 0;
    bool ran_through = false;
    for (uint64_t k = 0; k < 100 && !ran_through; ++k) {
      TempDir work;
      copy_dir(base.path(), work.path());
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        FaultFileSystem faulty(default_file_system());
        faulty.allow(k);
        faulty.kill_at_stop();
        std::unique_ptr<Engine> e;
        std::unique_ptr<Database> db;
        std::unique_ptr<Table> t;
        std::unique_ptr<Table> beside;
        if (open_on(&faulty, work.str(), sc.password, &e, &db, &t, &beside) == nullptr) _exit(3);
        _exit(sc.store(*t).ok() ? 0 : 4);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << "k=" << k;
        ran_through = true;  // k is past the store's last write
      } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << "k=" << k;
        ++killed;
      }
      ASSERT_TRUE(wait_until_nobody_holds(work.str() + "T.DB")) << "k=" << k;
      Probe p = probe(work.str(), "T.DB", old_state, new_state, sc.password);
      ++tally[p.state];
      EXPECT_TRUE(p.state == TableState::kOld || p.state == TableState::kNew)
          << "k=" << k << ": " << state_name(p.state) << ": " << p.detail;
      if (ran_through) {
        EXPECT_EQ(p.state, TableState::kNew);
      }
    }
    EXPECT_TRUE(ran_through);
    EXPECT_GT(killed, 0);
    std::printf("%-28s killed at each of its %d writes: old %d, new %d, anything else %d\n", sc.name.c_str(), killed,
                tally[TableState::kOld], tally[TableState::kNew] - (ran_through ? 1 : 0),
                killed + (ran_through ? 1 : 0) - tally[TableState::kOld] - tally[TableState::kNew]);
  }
}

#endif

}  // namespace
}  // namespace pdx::testing
