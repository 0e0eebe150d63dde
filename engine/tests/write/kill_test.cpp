// A child process runs a long seeded sequence of stores on a real table; the
// parent kills it (SIGKILL) at random instants and judges the table each
// time against the states before and after the store that was running
// (state_probe.h): it must be one or the other, never a lag state. The
// parent replays the same stores on a shadow copy to
// know those states. Kills: PDX_KILLS (default 300), bounded by ~50 s.
// scripts/stress-kill runs thousands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "state_probe.h"
#include "test_util.h"
#include "write_fixture.h"

namespace pdx::testing {
namespace {

namespace fs = std::filesystem;
using wt::Row;

struct Progress {
  volatile uint64_t started;  // stores begun
  volatile uint64_t done;     // stores returned
  volatile int opened;        // the child has the table open
};

// Store number i of the sequence, chosen from the table's own state, so the
// child and the parent's replay choose the same.
void store(Table& t, bool keyed, uint64_t seed, uint64_t i) {
  std::mt19937_64 rng(seed * 1000003u + i);
  const uint32_t n = t.record_count();
  const int op = n < 30 ? 0 : int(rng() % 10);
  if (op < 4 || n == 0) {
    Row r{keyed ? int32_t(rng() % 4000) : int32_t(i), "i" + std::to_string(i), double(i % 97)};
    (void)t.insert(uint32_t(rng() % (n + 1)), wt::encode(r));  // a repeated key is refused, harmlessly
  } else if (op < 7) {
    (void)t.remove(uint32_t(rng() % n));
  } else {
    const uint32_t at = uint32_t(rng() % n);
    Record rec;
    if (!t.read(at, &rec).ok()) return;
    Row r = wt::decode(rec);
    r.name = "m" + std::to_string(i);
    if (keyed && rng() % 2) r.id = int32_t(rng() % 4000);
    (void)t.modify(at, wt::encode(r));
  }
}

std::unique_ptr<Table> open_rw(std::unique_ptr<Engine>* e, std::unique_ptr<Database>* db, const std::string& dir) {
  *e = create_engine();
  auto d = (*e)->connect(dir);
  if (!d.ok()) return nullptr;
  *db = std::move(d.value());
  auto t = (*db)->open_table("T.DB", {});
  return t.ok() ? std::move(t.value()) : nullptr;
}

void copy_dir(const fs::path& from, const fs::path& to) {
  for (const auto& e : fs::directory_iterator(to)) fs::remove(e.path());
  for (const auto& e : fs::directory_iterator(from)) fs::copy_file(e.path(), to / e.path().filename());
}

void replay(const std::string& dir, bool keyed, uint64_t seed, uint64_t from, uint64_t to) {
  std::unique_ptr<Engine> e;
  std::unique_ptr<Database> db;
  auto t = open_rw(&e, &db, dir);
  ASSERT_NE(t, nullptr);
  for (uint64_t i = from; i < to; ++i) store(*t, keyed, seed, i);
}

void run_kills(bool keyed) {
  const char* env = std::getenv("PDX_KILLS");
  const int kills = env ? std::atoi(env) : 300;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(env ? 3600 : 50);
  TempDir live, shadow, next;
  std::vector<Row> rows;
  for (int i = 0; i < 200; ++i) rows.push_back({i * 10, "r" + std::to_string(i), double(i)});
  ASSERT_TRUE(wt::create(default_file_system(), live.str() + "T.DB", keyed, 70, "", rows).ok());
  copy_dir(live.path(), shadow.path());

  auto* progress = static_cast<Progress*>(
      mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(progress, MAP_FAILED);
  const uint64_t seed = keyed ? 77 : 78;
  uint64_t done = 0;
  std::map<TableState, int> tally;
  std::mt19937 rng(seed);
  int performed = 0;
  int in_store = 0;  // kills that landed while a store was running
  uint64_t stores = 0;
  for (; performed < kills && std::chrono::steady_clock::now() < deadline; ++performed) {
    progress->started = done;
    progress->done = done;
    progress->opened = 0;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::unique_ptr<Engine> e;
      std::unique_ptr<Database> db;
      auto t = open_rw(&e, &db, live.str());
      if (!t) _exit(3);
      progress->opened = 1;
      for (uint64_t i = done;; ++i) {
        progress->started = i + 1;
        store(*t, keyed, seed, i);
        progress->done = i + 1;
      }
    }
    // The instant is random within the stores, not within the child's start:
    // after its first store (which also starts the store guardian and, on a
    // loaded machine, can outlast the whole random window below).
    for (int i = 0; i < 5000 && progress->done == done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 4000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    // A store the kill interrupted is finished by the child's guardian.
    ASSERT_TRUE(wait_until_nobody_holds(live.str() + "T.DB"));
    const uint64_t d = progress->done, s = progress->started;
    stores += d - done;
    in_store += s > d;
    // The shadow catches up to the last finished store: the old state.
    replay(shadow.str(), keyed, seed, done, d);
    const TableSnapshot old_state = snapshot(shadow.str(), "T.DB");
    copy_dir(shadow.path(), next.path());
    if (s > d) replay(next.str(), keyed, seed, d, s);
    const TableSnapshot new_state = snapshot(next.str(), "T.DB");
    Probe p = probe(live.str(), "T.DB", old_state, new_state);
    if (s == d && p.state != TableState::kOld)
      ADD_FAILURE() << "kill " << performed << " between stores left " << state_name(p.state) << ": " << p.detail;
    if (p.state != TableState::kOld && p.state != TableState::kNew)
      ADD_FAILURE() << "kill " << performed << " in store " << d << " left " << state_name(p.state) << ": "
                    << p.detail;
    ++tally[p.state];
    if (p.state == TableState::kNew || p.chain_new) {
      copy_dir(next.path(), shadow.path());
      done = s;
    } else {
      done = d;
    }
    // A lagging table is put back to the state it lags behind, so the next
    // child starts from a table it can open.
    if (p.state != TableState::kOld && p.state != TableState::kNew) copy_dir(shadow.path(), live.path());
    if (::testing::Test::HasFailure()) break;
  }
  munmap(progress, sizeof(Progress));
  const int windows = tally[TableState::kHeaderLag] + tally[TableState::kIndexLag] + tally[TableState::kFreeLag] +
                      tally[TableState::kMoveLag];
  std::printf("%s: %d kills over %llu stores, %d of them inside a store: old %d, new %d, index-lag %d, free-lag %d, "
              "move-lag %d, header-lag %d, broken %d (%.2f%% of the kills inside a store left a lag state)\n",
              keyed ? "keyed" : "unkeyed", performed, static_cast<unsigned long long>(stores), in_store,
              tally[TableState::kOld], tally[TableState::kNew], tally[TableState::kIndexLag],
              tally[TableState::kFreeLag], tally[TableState::kMoveLag], tally[TableState::kHeaderLag],
              tally[TableState::kBroken], in_store ? 100.0 * windows / in_store : 0.0);
  EXPECT_GT(performed, 20);
  EXPECT_GT(stores, uint64_t(performed));  // the kills did land among many stores
}

TEST(Kill, UnkeyedTableSurvivesKillsAtRandomInstants) { run_kills(false); }
TEST(Kill, KeyedTableSurvivesKillsAtRandomInstants) { run_kills(true); }

}  // namespace
}  // namespace pdx::testing
