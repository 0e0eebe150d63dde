// A table whose structures a store relies on are damaged is refused for
// writing with err::kTableDamaged, naming the damage, and left byte for byte
// as it was; read-only opens still read what they can.
#include <gtest/gtest.h>

#include <functional>

#include "format.h"
#include "pdx/engine.h"
#include "test_util.h"
#include "write_fixture.h"

namespace pdx {
namespace {

using testing::TempDir;

// 100 records in 1 KB blocks: blocks 1..4 hold 28, 28, 28, 16; after the
// last 16 are deleted block 4 is free, the free list's only block.
struct Damaged {
  TempDir dir;
  std::string path = dir.str() + "T.DB";
  std::unique_ptr<Engine> engine = create_engine();
  std::unique_ptr<Database> db;
  std::vector<uint8_t> good;
  size_t header = 0;
  explicit Damaged(int records = 100, bool free_block = true) {
    std::vector<wt::Row> rows;
    for (int i = 0; i < records; ++i) rows.push_back({i, "r" + std::to_string(i), double(i)});
    EXPECT_TRUE(wt::create(default_file_system(), path, false, 70, "", rows).ok());
    db = std::move(engine->connect(dir.str()).value());
    if (free_block) {
      auto t = db->open_table("T.DB", {});
      EXPECT_TRUE(t.ok());
      for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(t.value()->remove(t.value()->record_count() - 1).ok());
    }
    good = testing::read_file(path);
    header = fmt::le16(good.data() + fmt::kHeaderSize);
  }
  uint8_t* block(std::vector<uint8_t>& b, uint32_t k) {
    return b.data() + header + size_t(k - 1) * 1024;
  }
};

TEST(Damage, ADamagedTableIsRefusedForWritingAndLeftAsItWas) {
  struct Case {
    const char* name;
    int records;
    std::function<void(Damaged&, std::vector<uint8_t>&)> damage;
    std::string names;  // part of the refusal's message
    bool readable;      // a read-only open still reads every record
  } cases[] = {
      {"free list head in the chain", 100,
       [](Damaged&, auto& b) { fmt::put_le16(b.data() + fmt::kFirstFreeBlock, 2); },
       "free list leads to block 2, which is in the record chain", true},
      {"free list loops", 100,
       [](Damaged& d, auto& b) { fmt::put_le16(d.block(b, 4) + fmt::kBlockNext, 4); },
       "free list loops at block 4", true},
      {"free block beyond the file", 100,
       [](Damaged&, auto& b) { fmt::put_le16(b.data() + fmt::kFirstFreeBlock, 9); },
       "free list leads to block 9, outside the file's 4 blocks", true},
      // A repair trusting the chain would keep only the 29 records it
      // reaches and free the blocks holding all the others.
      {"chain leads to an all-zero block", 989,
       [](Damaged& d, auto& b) { std::fill_n(d.block(b, 2), 1024, 0); },
       "record count 973 in header, 29 in blocks", false},
      {"file shorter than its header says", 100,
       [](Damaged&, auto& b) { b.resize(b.size() - 1024); },
       "the file holds 3 blocks, the header says 4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Damaged d(c.records);
    auto bytes = d.good;
    c.damage(d, bytes);
    testing::write_file(d.path, bytes);
    auto t = d.db->open_table("T.DB", {});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.status().code(), err::kTableDamaged) << t.status().to_string();
    EXPECT_NE(t.status().message().find("The table is damaged: " + c.names), std::string::npos)
        << t.status().to_string();
    EXPECT_NE(t.status().message().find("pdxtool check"), std::string::npos);
    EXPECT_EQ(testing::read_file(d.path), bytes);

    auto ro = d.db->open_table("T.DB", {.read_only = true});
    if (!c.readable) continue;
    ASSERT_TRUE(ro.ok()) << ro.status().to_string();
    ASSERT_EQ(ro.value()->record_count(), 84u);
    Record rec;
    for (uint32_t i = 0; i < 84; ++i) {
      ASSERT_TRUE(ro.value()->read(i, &rec).ok()) << i;
      EXPECT_EQ(wt::decode(rec).id, int32_t(i));
    }
  }
}

// Damage done while a handle has the table open (another program wrote the
// header) is caught by the store that would rely on it.
TEST(Damage, AStoreNeverTakesABlockOfTheChainFromTheFreeList) {
  Damaged d(84, false);  // blocks 1..3 full, no free block
  auto t = d.db->open_table("T.DB", {});
  ASSERT_TRUE(t.ok());
  auto other = d.db->open_table("T.DB", {.read_only = true});  // not alone: stores look again
  ASSERT_TRUE(other.ok());
  auto bytes = testing::read_file(d.path);
  fmt::put_le16(bytes.data() + fmt::kFirstFreeBlock, 2);
  testing::write_file(d.path, bytes);
  auto r = t.value()->append(wt::encode({1000, "new", 1}));  // needs a new block
  EXPECT_EQ(r.status().code(), err::kTableDamaged) << r.status().to_string();
  EXPECT_EQ(testing::read_file(d.path), bytes);
}

}  // namespace
}  // namespace pdx
