#include "run_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

namespace pdx {
namespace {

// 12-byte items: a 4-byte value that repeats (so ties meet across runs) and
// an 8-byte number that makes each item distinct.
std::vector<uint8_t> item(uint32_t value, uint64_t n) {
  std::vector<uint8_t> v(12);
  for (int i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) v[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return v;
}

bool less12(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 12) < 0; }

// Sizes around the run boundary and memory down to one item per run: the
// items come back in order, each once, and the scratch file is gone with
// the sorter (and never made when one run holds everything).
TEST(RunSorter, GivesEveryItemBackInOrderWhateverTheMemory) {
  struct Case {
    size_t items, memory;
    bool spills;
  };
  const Case cases[] = {
      {0, 1024, false},      {1, 1024, false},     {85, 1024, false}, {86, 1024, true},
      {1000, 1024, true},    {1000, 12, true},     {5000, 100, true}, {20000, 1 << 20, false},
      {20000, 4096, true},
  };
  auto fs = make_memory_file_system();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " items in " + std::to_string(c.memory) + " bytes");
    std::mt19937 rng(static_cast<uint32_t>(c.items * 31 + c.memory));
    std::vector<std::vector<uint8_t>> want;
    {
      RunSorter s(fs.get(), "/scratch", 12, less12, c.memory);
      for (size_t i = 0; i < c.items; ++i) {
        want.push_back(item(rng() % 50, rng()));
        ASSERT_TRUE(s.add(want.back().data()).ok());
      }
      std::sort(want.begin(), want.end());
      std::vector<std::vector<uint8_t>> got;
      for (;;) {
        const uint8_t* p = nullptr;
        bool more = false;
        ASSERT_TRUE(s.next(&p, &more).ok());
        if (!more) break;
        got.emplace_back(p, p + 12);
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(s.runs_spilled() > 0, c.spills);
      EXPECT_EQ(fs->stat("/scratch").exists, c.spills);
    }
    EXPECT_FALSE(fs->stat("/scratch").exists);
  }
}

// A scratch file that cannot be made fails the add that needs it.
TEST(RunSorter, AScratchFileThatCannotBeMadeIsAnError) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / "pdx-run-sort-no-such-dir").string();
  std::filesystem::remove_all(dir);
  RunSorter s(default_file_system(), dir + "/scratch", 12, less12, 24);
  Status st;
  for (uint64_t i = 0; i < 3 && st.ok(); ++i) st = s.add(item(1, i).data());
  EXPECT_FALSE(st.ok());
}

}  // namespace
}  // namespace pdx
