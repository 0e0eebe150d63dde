// Locks between handles on one table (each handle its own open file, as two
// processes would have): record locks, the exclusive open, and a handle
// that stores after another one never undoes the other's store.
#include <gtest/gtest.h>

#include "pdx/engine.h"
#include "test_util.h"
#include "write_fixture.h"

namespace pdx {
namespace {

using testing::TempDir;

struct Two {
  TempDir dir;
  std::unique_ptr<Engine> engine = create_engine();
  std::unique_ptr<Database> db;
  Two() {
    std::vector<wt::Row> rows;
    for (int i = 0; i < 50; ++i) rows.push_back({i, "r" + std::to_string(i), double(i)});
    EXPECT_TRUE(wt::create(default_file_system(), dir.str() + "T.DB", false, 70, "", rows).ok());
    db = std::move(engine->connect(dir.str()).value());
  }
  std::unique_ptr<Table> open(bool exclusive = false) {
    auto t = db->open_table("T.DB", {false, exclusive});
    EXPECT_TRUE(t.ok()) << t.status().to_string();
    return t.ok() ? std::move(t.value()) : nullptr;
  }
};

TEST(Locks, ARecordLockedByOneHandleIsRefusedToAnother) {
  Two w;
  auto a = w.open(), b = w.open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->lock_record(3).ok());
  EXPECT_EQ(b->lock_record(3).code(), err::kRecordLocked);
  EXPECT_EQ(b->modify(3, wt::encode({3, "b", 3})).status().code(), err::kRecordLocked);
  EXPECT_EQ(b->remove(3).code(), err::kRecordLocked);
  EXPECT_TRUE(b->modify(4, wt::encode({4, "b", 4})).ok());
  // The holder itself stores through its lock, and the lock follows the record.
  ASSERT_TRUE(a->modify(3, wt::encode({3, "a", 3})).ok());
  EXPECT_EQ(b->lock_record(3).code(), err::kRecordLocked);
  // One lock per handle: locking another record releases the first.
  ASSERT_TRUE(a->lock_record(10).ok());
  EXPECT_TRUE(b->lock_record(3).ok());
  b->unlock_record();
  a->unlock_record();
  EXPECT_TRUE(b->lock_record(10).ok());
}

TEST(Locks, AnExclusiveOpenAndAnyOtherOpenRefuseEachOther) {
  Two w;
  {
    auto ex = w.open(true);
    ASSERT_TRUE(ex);
    EXPECT_EQ(w.db->open_table("T.DB", {}).status().code(), err::kTableBusy);
    EXPECT_EQ(w.db->open_table("T.DB", {true, false}).status().code(), err::kTableBusy);
  }
  auto shared = w.open();
  ASSERT_TRUE(shared);
  EXPECT_EQ(w.db->open_table("T.DB", {false, true}).status().code(), err::kTableBusy);
}

TEST(Locks, AStoreSeesTheOtherHandlesStoresAndUndoesNone) {
  Two w;
  auto a = w.open(), b = w.open();
  ASSERT_TRUE(a && b);
  Record rec;
  ASSERT_TRUE(b->read(0, &rec).ok());  // b now holds block 1 in its cache
  ASSERT_TRUE(a->modify(0, wt::encode({0, "by a", 0})).ok());
  ASSERT_TRUE(a->append(wt::encode({100, "appended by a", 0})).ok());
  ASSERT_TRUE(b->modify(1, wt::encode({1, "by b", 1})).ok());  // same block as record 0
  ASSERT_TRUE(b->insert(0, wt::encode({-1, "inserted by b", 0})).ok());
  EXPECT_EQ(b->record_count(), 52u);
  ASSERT_TRUE(a->refresh().ok());
  EXPECT_EQ(a->record_count(), 52u);
  ASSERT_TRUE(a->read(1, &rec).ok());
  EXPECT_EQ(wt::decode(rec).name, "by a");
  ASSERT_TRUE(a->read(2, &rec).ok());
  EXPECT_EQ(wt::decode(rec).name, "by b");
  ASSERT_TRUE(a->read(51, &rec).ok());
  EXPECT_EQ(wt::decode(rec).name, "appended by a");
}

}  // namespace
}  // namespace pdx
