// The record spool behind a keyed `create`: records spilled in runs come
// back sorted, equal keys in the order they came, BLOb contents whole, and
// the spill file is gone afterwards.
#include "record_spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;

// A record whose first byte is its key and the next four its arrival number.
pdx::Record make(uint8_t key, uint32_t arrival, size_t blob = 0) {
  pdx::Record r;
  r.data = {key, uint8_t(arrival), uint8_t(arrival >> 8), uint8_t(arrival >> 16), uint8_t(arrival >> 24)};
  if (blob > 0) r.new_blobs[3].assign(blob, uint8_t(arrival));
  return r;
}
uint32_t arrival_of(const pdx::Record& r) {
  return uint32_t(r.data[1]) | uint32_t(r.data[2]) << 8 | uint32_t(r.data[3]) << 16 | uint32_t(r.data[4]) << 24;
}
int by_key(const uint8_t* a, const uint8_t* b) { return int(a[0]) - int(b[0]); }

fs::path spill_file() {
  return fs::temp_directory_path() /
         ("record_spool_test_" + std::to_string(std::random_device{}()) + ".sorting");
}

struct Case {
  const char* name;
  size_t budget;     // small: many runs; large: everything held
  size_t blob;       // bytes of BLOb per record (0: none)
  bool sorted;       // with a key order, or read back as they came
};

TEST(RecordSpool, ReadsBackInKeyOrderStableAndWhole) {
  const Case cases[] = {
      {"held, sorted", size_t(1) << 30, 0, true},
      {"spilled, sorted", 2000, 0, true},
      {"spilled, with BLObs", 5000, 300, true},
      {"spilled, as they came", 2000, 17, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = spill_file();
    std::vector<uint8_t> keys;
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < 3000; ++i) keys.push_back(uint8_t(rng() % 50));  // many equal keys
    {
      pdxtool::RecordSpool spool(path, c.budget);
      for (uint32_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(spool.add(make(keys[i], i, c.blob)).ok());
      EXPECT_EQ(spool.size(), keys.size());
      ASSERT_TRUE(spool.sort(c.sorted ? pdxtool::RecordSpool::Compare(by_key) : nullptr).ok());
      std::vector<std::pair<uint8_t, uint32_t>> got;
      for (;;) {
        pdx::Record r;
        bool more = false;
        ASSERT_TRUE(spool.next(&r, &more).ok());
        if (!more) break;
        ASSERT_EQ(r.data.size(), 5u);
        got.emplace_back(r.data[0], arrival_of(r));
        if (c.blob > 0) {
          ASSERT_EQ(r.new_blobs.size(), 1u);
          EXPECT_EQ(r.new_blobs[3], std::vector<uint8_t>(c.blob, uint8_t(arrival_of(r))));
        } else {
          EXPECT_TRUE(r.new_blobs.empty());
        }
      }
      std::vector<std::pair<uint8_t, uint32_t>> want;
      for (uint32_t i = 0; i < keys.size(); ++i) want.emplace_back(keys[i], i);
      if (c.sorted)
        std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first < b.first; });
      EXPECT_EQ(got, want);
    }
    EXPECT_FALSE(fs::exists(path)) << "the spill file stays behind: " << path;
  }
}

}  // namespace
