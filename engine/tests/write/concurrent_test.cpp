// Readers and writers in separate processes on one table: a reader that
// meets another process's store half done waits for it to end instead of
// calling the table damaged, and a writer's open is not refused for it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "state_probe.h"
#include "table_impl.h"
#include "test_util.h"
#include "write_fixture.h"

namespace pdx::testing {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two writers, each a run of `pdxtool edit` processes appending keys that
// land all over a keyed table (block splits, new blocks, index changes),
// while `pdxtool dump` processes and a reader in this process read it.
TEST(Concurrent, ReadersPollingDuringTwoWritersSeeNoDamage) {
  TempDir dir;
  const std::string table = dir.str() + "T.DB";
  std::vector<wt::Row> rows;
  for (int i = 0; i < 300; ++i) rows.push_back({i * 10, "r" + std::to_string(i), double(i)});
  ASSERT_TRUE(wt::create(default_file_system(), table, true, 70, "", rows).ok());
  constexpr int kScripts = 8, kPerScript = 30;
  for (int w = 0; w < 2; ++w)
    for (int s = 0; s < kScripts; ++s) {
      std::ofstream script(dir.str() + "w" + std::to_string(w) + "_" + std::to_string(s) + ".tsv");
      for (int i = 0; i < kPerScript; ++i) {
        const int n = s * kPerScript + i;  // spreads each script's keys over the table
        script << "append\t" << (n * 37 % 300) * 10 + (w ? 7 : 3) << "\tw" << w << "\t" << n
               << "\n";
      }
    }
  const std::string bin = std::string(RENUMERO_BIN_DIR) + "/pdxtool ";
  std::atomic<int> writers_left{2};
  std::vector<std::string> writer_failures[2];
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      for (int s = 0; s < kScripts; ++s) {
        const std::string base = dir.str() + "w" + std::to_string(w) + "_" + std::to_string(s);
        const int rc =
            std::system((bin + "edit " + table + " " + base + ".tsv 2>" + base + ".err").c_str());
        if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0)
          writer_failures[w].push_back(slurp(base + ".err"));
      }
      --writers_left;
    });
  std::atomic<int> dumps{0};
  std::vector<std::string> dump_failures;
  std::thread dumper([&] {
    const std::string out = dir.str() + "dump.out", err = dir.str() + "dump.err";
    while (writers_left > 0) {
      const int rc = std::system((bin + "dump " + table + " >" + out + " 2>" + err).c_str());
      ++dumps;
      if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0 || slurp(out).find("#end\t") == std::string::npos)
        dump_failures.push_back(slurp(err));
    }
  });
  // This process's reader: opens and reads the whole table, over and over.
  auto engine = create_engine();
  auto db = engine->connect(dir.str());
  ASSERT_TRUE(db.ok());
  int scans = 0;
  uint64_t settles = 0, reads = 0;
  std::vector<std::string> reader_failures;
  while (writers_left > 0) {
    auto t = db.value()->open_table("T.DB", {.read_only = true});
    if (!t.ok()) {
      reader_failures.push_back("open: " + t.status().to_string());
      continue;
    }
    Record rec;
    for (uint32_t i = 0; i < t.value()->record_count(); ++i, ++reads) {
      Status st = t.value()->read(i, &rec);
      if (!st.ok()) reader_failures.push_back(st.to_string());
    }
    settles += static_cast<TableImpl*>(t.value().get())->settles();
    ++scans;
  }
  for (auto& w : writers) w.join();
  dumper.join();

  for (int w = 0; w < 2; ++w)
    EXPECT_TRUE(writer_failures[w].empty()) << "writer " << w << ": " << writer_failures[w].front();
  EXPECT_TRUE(dump_failures.empty())
      << dump_failures.size() << " of " << dumps << " dumps failed: " << dump_failures.front();
  EXPECT_TRUE(reader_failures.empty())
      << reader_failures.size() << " failed reads, first: " << reader_failures.front();
  EXPECT_GT(dumps, 1);
  std::printf(
      "%d dumps, %d scans (%llu reads) while two writers stored; %llu reads waited for a store\n",
      dumps.load(), scans, static_cast<unsigned long long>(reads),
      static_cast<unsigned long long>(settles));

  auto t = db.value()->open_table("T.DB", {.read_only = true});
  ASSERT_TRUE(t.ok()) << t.status().to_string();
  EXPECT_EQ(t.value()->record_count(), 300u + 2 * kScripts * kPerScript);
  auto problems = db.value()->check_table("T.DB", nullptr);
  ASSERT_TRUE(problems.ok());
  EXPECT_TRUE(problems.value().empty())
      << problems.value().front().check << ": " << problems.value().front().message;
}

}  // namespace
}  // namespace pdx::testing
