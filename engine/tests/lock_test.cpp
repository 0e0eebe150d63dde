// Locks between handles on one table (each handle its own open file, as two
// processes would have): record locks, the exclusive open, and a handle
// that stores after another one never undoes the other's store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pdx/engine.h"
#include "test_util.h"
#include "write_fixture.h"

namespace pdx {
namespace {

using testing::TempDir;

// The system's file system, counting the lock calls the test's own thread
// makes on every file it opens: those a store makes. (A sole handle's
// watcher thread tests the newcomer byte every 5 ms, store or not.)
class LockCountingFs final : public FileSystem {
 public:
  std::atomic<int> calls{0};

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    auto f = base_->open(path, mode);
    if (!f.ok()) return f.status();
    return std::unique_ptr<File>(new Counted(std::move(f.value()), &calls));
  }
  FileStat stat(const std::string& path) override { return base_->stat(path); }
  Result<std::vector<std::string>> list(const std::string& dir) override { return base_->list(dir); }
  Status remove(const std::string& path) override { return base_->remove(path); }
  Status rename(const std::string& from, const std::string& to) override { return base_->rename(from, to); }
  bool dir_writable(const std::string& dir) override { return base_->dir_writable(dir); }

 private:
  class Counted final : public File {
   public:
    Counted(std::unique_ptr<File> f, std::atomic<int>* calls)
        : f_(std::move(f)), calls_(calls), counted_thread_(std::this_thread::get_id()) {}
    Status read_at(uint64_t o, void* b, size_t n, size_t* got) override { return f_->read_at(o, b, n, got); }
    Status write_at(uint64_t o, const void* b, size_t n) override { return f_->write_at(o, b, n); }
    Result<uint64_t> size() override { return f_->size(); }
    Status truncate(uint64_t n) override { return f_->truncate(n); }
    Status sync() override { return f_->sync(); }
    Status try_lock(uint64_t o, uint64_t n, LockKind k) override { count(); return f_->try_lock(o, n, k); }
    Status unlock(uint64_t o, uint64_t n) override { count(); return f_->unlock(o, n); }
    bool others_hold(uint64_t o, uint64_t n) override { count(); return f_->others_hold(o, n); }

   private:
    void count() {
      if (std::this_thread::get_id() == counted_thread_) ++*calls_;
    }
    std::unique_ptr<File> f_;
    std::atomic<int>* calls_;
    std::thread::id counted_thread_;
  };
  FileSystem* base_ = default_file_system();
};

struct Two {
  TempDir dir;
  LockCountingFs fs;
  std::unique_ptr<Engine> engine = create_engine(&fs);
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

// A handle alone with the table stores without any lock call; a newcomer
// still gets in, finds the record the first handle holds locked, and each
// sees the other's stores.
TEST(Locks, AHandleAloneTakesNoLockPerStoreYetANewcomerIsServedCorrectly) {
  Two w;
  auto a = w.open();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->modify(0, wt::encode({0, "first", 0})).ok());  // a finds itself alone
  const int before = w.fs.calls.load();
  for (uint32_t i = 0; i < 40; ++i) {
    ASSERT_TRUE(a->lock_record(i).ok());
    ASSERT_TRUE(a->modify(i, wt::encode({int(i), "alone", double(i)})).ok());
    a->unlock_record();
  }
  ASSERT_TRUE(a->remove(45).ok());
  ASSERT_TRUE(a->append(wt::encode({100, "appended", 0})).ok());
  EXPECT_EQ(w.fs.calls.load(), before) << "lock calls while alone";
  ASSERT_TRUE(a->lock_record(3).ok());  // held, and then a is left idle

  auto b = w.open();  // a lets b in although a does nothing
  ASSERT_TRUE(b);
  Record rec;
  ASSERT_TRUE(b->read(3, &rec).ok());
  EXPECT_EQ(wt::decode(rec).name, "alone");
  EXPECT_EQ(b->record_count(), 50u);
  EXPECT_EQ(b->lock_record(3).code(), err::kRecordLocked);
  EXPECT_EQ(b->modify(3, wt::encode({3, "b", 3})).status().code(), err::kRecordLocked);
  ASSERT_TRUE(b->modify(4, wt::encode({4, "by b", 4})).ok());
  ASSERT_TRUE(a->lock_record(4).ok());
  ASSERT_TRUE(a->read(4, &rec).ok());
  EXPECT_EQ(wt::decode(rec).name, "by b");
  ASSERT_TRUE(a->modify(4, wt::encode({4, "by a", 4})).ok());
  b.reset();

  // Alone again: after one store, no lock calls.
  ASSERT_TRUE(a->modify(5, wt::encode({5, "alone again", 5})).ok());
  const int again = w.fs.calls.load();
  ASSERT_TRUE(a->modify(6, wt::encode({6, "alone again", 6})).ok());
  EXPECT_EQ(w.fs.calls.load(), again);
  // a holds record 5 while b moves it to position 6 and leaves: position 5
  // now holds a record a has never seen, so a's store there is refused and
  // its lock stays where its record went.
  ASSERT_TRUE(a->lock_record(5).ok());
  {
    auto b2 = w.open();
    ASSERT_TRUE(b2);
    ASSERT_TRUE(b2->insert(0, wt::encode({-1, "inserted by b", 0})).ok());
  }
  EXPECT_EQ(a->modify(5, wt::encode({4, "before the locked", 4})).status().code(),
            err::kRecordChanged);
  {
    auto b3 = w.open();
    ASSERT_TRUE(b3);
    EXPECT_EQ(b3->lock_record(6).code(), err::kRecordLocked);
    EXPECT_TRUE(b3->lock_record(5).ok());
  }
  a.reset();
  auto c = w.open(true);  // nobody is left holding anything
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->read(5, &rec).ok());
  EXPECT_EQ(wt::decode(rec).name, "by a");
}

}  // namespace
}  // namespace pdx
