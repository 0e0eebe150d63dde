// Opening reads block headers, not records; reading a record by sequence
// number reads its one block.
#include <gtest/gtest.h>

#include <functional>

#include "block_dir.h"
#include "format.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "pdx/engine.h"
#include "test_util.h"
#include "corpus.h"

namespace {

// Counts the bytes read through every file it opens.
class CountingFileSystem final : public pdx::FileSystem {
 public:
  explicit CountingFileSystem(pdx::FileSystem* base) : base_(base) {}
  uint64_t bytes_read = 0;

  pdx::Result<std::unique_ptr<pdx::File>> open(const std::string& path, pdx::OpenMode mode) override {
    auto f = base_->open(path, mode);
    if (!f.ok()) return f.status();
    return std::unique_ptr<pdx::File>(new Counting(std::move(f.value()), &bytes_read));
  }
  pdx::FileStat stat(const std::string& path) override { return base_->stat(path); }
  pdx::Result<std::vector<std::string>> list(const std::string& dir) override { return base_->list(dir); }
  pdx::Status remove(const std::string& path) override { return base_->remove(path); }
  pdx::Status rename(const std::string& from, const std::string& to) override { return base_->rename(from, to); }
  bool dir_writable(const std::string& dir) override { return base_->dir_writable(dir); }

 private:
  class Counting final : public pdx::File {
   public:
    Counting(std::unique_ptr<pdx::File> f, uint64_t* n) : f_(std::move(f)), n_(n) {}
    pdx::Status read_at(uint64_t offset, void* buf, size_t n, size_t* got) override {
      auto s = f_->read_at(offset, buf, n, got);
      *n_ += *got;
      return s;
    }
    pdx::Status write_at(uint64_t offset, const void* buf, size_t n) override { return f_->write_at(offset, buf, n); }
    pdx::Result<uint64_t> size() override { return f_->size(); }
    pdx::Status truncate(uint64_t size) override { return f_->truncate(size); }
    pdx::Status sync() override { return f_->sync(); }
    pdx::Status try_lock(uint64_t o, uint64_t l, pdx::LockKind k) override { return f_->try_lock(o, l, k); }
    pdx::Status unlock(uint64_t o, uint64_t l) override { return f_->unlock(o, l); }

   private:
    std::unique_ptr<pdx::File> f_;
    uint64_t* n_;
  };
  pdx::FileSystem* base_;
};

TEST(BlockDirectory, OpenReadsBlockHeadersAndReadTouchesOneBlock) {
  SKIP_WITHOUT_CORPUS();
  // 3218 records in 8 blocks of 16 KB (133 KB).
  pdx::testing::TempDir dir;
  dir.copy("leonhad-paradoxdriver/geog/County.DB");
  CountingFileSystem fs(pdx::default_file_system());
  auto engine = pdx::create_engine(&fs);
  auto db = engine->connect(dir.str());
  ASSERT_TRUE(db.ok());
  auto t = (*db)->open_table("County.DB", {.read_only = true});
  ASSERT_TRUE(t.ok()) << t.status().to_string();
  const uint32_t header = t.value()->info().header_size, block = t.value()->info().block_size;
  EXPECT_LE(fs.bytes_read, header + 0x78 + 8 * 6u);

  pdx::Record rec;
  for (uint32_t seq : {3217u, 0u, 1600u}) {
    fs.bytes_read = 0;
    ASSERT_TRUE(t.value()->read(seq, &rec).ok());
    EXPECT_LE(fs.bytes_read, block) << seq;
  }
  // The same block again comes from the cache.
  fs.bytes_read = 0;
  ASSERT_TRUE(t.value()->read(1601, &rec).ok());
  EXPECT_EQ(fs.bytes_read, 0u);
}

}  // namespace

namespace {

// A chain long enough to be read in runs, with splits that send it out of
// file order and back: every record must come back, and a loop inside the
// runs must still refuse the table.
TEST(BlockDirectory, LongChainOutOfFileOrderReadsEveryRecordAndRefusesALoop) {
  pdx::testing::TempDir dir;
  const std::string path = dir.str() + "L.DB";
  pdx::TableSpec table_spec;
  table_spec.block_size = 1024;
  table_spec.fields = {{"N", pdx::FieldType::kLong}, {"Pad", pdx::FieldType::kAlpha, 20}};
  std::vector<int32_t> want;
  int32_t next = 0;
  ASSERT_TRUE(pdx::create_table(pdx::default_file_system(), path, table_spec, [&](pdx::Record* out, bool* more) {
                *more = next < 42 * 60;  // 60 full blocks
                if (!*more) return pdx::Status();
                out->data.assign(24, 0);
                pdx::codec::encode_long(next, out->data.data());
                want.push_back(next++);
                return pdx::Status();
              }).ok());
  auto engine = pdx::create_engine();
  auto db = engine->connect(dir.str());
  ASSERT_TRUE(db.ok());
  {
    auto t = db.value()->open_table("L.DB", {});
    ASSERT_TRUE(t.ok()) << t.status().to_string();
    pdx::Record rec;
    rec.data.assign(24, 0);
    // Blocks 20 and 24 split to the file's end (61, 62).
    for (uint32_t at : {800u, 1000u}) {
      pdx::codec::encode_long(-int32_t(at), rec.data.data());
      ASSERT_TRUE(t.value()->insert(at, rec).ok());
      want.insert(want.begin() + at, -int32_t(at));
    }
  }
  auto t = db.value()->open_table("L.DB", {.read_only = true});
  ASSERT_TRUE(t.ok()) << t.status().to_string();
  ASSERT_EQ(t.value()->record_count(), want.size());
  const size_t header = t.value()->info().header_size;
  pdx::Record rec;
  for (uint32_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(t.value()->read(i, &rec).ok());
    int32_t v = 0;
    pdx::codec::decode_long(rec.data.data(), &v);
    ASSERT_EQ(v, want[i]) << i;
  }
  t.value().reset();

  // Block 55 (in file order since block 25) leads back to block 45.
  auto bytes = pdx::testing::read_file(path);
  ASSERT_EQ(bytes.size(), header + size_t(62) * 1024);
  bytes[header + 54 * 1024] = 45;
  bytes[header + 54 * 1024 + 1] = 0;
  pdx::testing::write_file(path, bytes);
  auto bad = db.value()->open_table("L.DB", {.read_only = true});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().code(), pdx::err::kCorruptChain) << bad.status().to_string();
}

}  // namespace

namespace {

// Past its first blocks the chain is walked as reads and stores reach it.
// Damage there lets the table open, stops the read that meets it (and every
// request after it) with the error a short chain gives at open, and stops a
// store before it writes anything; counts that lag the chain are completed
// by the first store, as a read-write open completes them on a short chain.
TEST(BlockDirectory, DamageBeyondTheFirstWalkStopsTheRequestThatMeetsIt) {
  constexpr uint32_t kBlocks = pdx::BlockDirectory::kFirstWalkBytes / 1024 + 44, kPerBlock = 42;
  constexpr uint32_t kRecords = kBlocks * kPerBlock;
  pdx::testing::TempDir dir;
  const std::string path = dir.str() + "L.DB";
  pdx::TableSpec table_spec;
  table_spec.block_size = 1024;
  table_spec.fields = {{"N", pdx::FieldType::kLong}, {"Pad", pdx::FieldType::kAlpha, 20}};
  int32_t next = 0;
  ASSERT_TRUE(pdx::create_table(pdx::default_file_system(), path, table_spec, [&](pdx::Record* out, bool* more) {
                *more = next < int32_t(kRecords);
                if (!*more) return pdx::Status();
                out->data.assign(24, 0);
                pdx::codec::encode_long(next++, out->data.data());
                return pdx::Status();
              }).ok());
  const auto good = pdx::testing::read_file(path);
  const size_t header = pdx::fmt::le16(good.data() + pdx::fmt::kHeaderSize);
  ASSERT_EQ(good.size(), header + size_t(kBlocks) * 1024);  // the chain runs in file order
  auto block = [&](std::vector<uint8_t>& b, uint32_t k) { return b.data() + header + size_t(k - 1) * 1024; };

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    uint16_t code;     // what the read meeting it and a store answer; kOk: the store repairs
    std::string text;  // part of the read's message
  } cases[] = {
      {"loop", [&](auto& b) { pdx::fmt::put_le16(block(b, kBlocks - 10) + pdx::fmt::kBlockNext, kBlocks - 20); },
       pdx::err::kCorruptChain, "loops at block"},
      {"impossible count", [&](auto& b) { pdx::fmt::put_le16(block(b, kBlocks - 10) + pdx::fmt::kBlockLastOffset, 7); },
       pdx::err::kCorruptBlock, "impossible last record offset 7"},
      {"header count ahead of the chain",
       [&](auto& b) { pdx::fmt::put_le32(b.data() + pdx::fmt::kNumRecords, kRecords + 1); }, pdx::err::kOk,
       "record count " + std::to_string(kRecords + 1) + " in header, " + std::to_string(kRecords) + " in blocks"},
  };
  auto engine = pdx::create_engine();
  auto db = engine->connect(dir.str());
  ASSERT_TRUE(db.ok());
  pdx::Record rec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    c.damage(bytes);
    pdx::testing::write_file(path, bytes);
    {
      auto t = db.value()->open_table("L.DB", {.read_only = true});
      ASSERT_TRUE(t.ok()) << t.status().to_string();
      ASSERT_TRUE(t.value()->read(0, &rec).ok());
      pdx::Status last = t.value()->read(t.value()->record_count() - 1, &rec);
      EXPECT_EQ(last.code(), c.code == pdx::err::kOk ? pdx::err::kCorruptCount : c.code) << last.to_string();
      EXPECT_NE(last.message().find(c.text), std::string::npos) << last.to_string();
      EXPECT_EQ(t.value()->read(0, &rec).code(), last.code());
    }
    // The first store looks at the whole chain before it writes: damage is
    // refused, a count one record ahead (a store stopped before its header
    // write) completed.
    auto t = db.value()->open_table("L.DB", {});
    ASSERT_TRUE(t.ok()) << t.status().to_string();
    ASSERT_TRUE(t.value()->read(0, &rec).ok());
    auto stored = t.value()->modify(0, rec);
    if (c.code != pdx::err::kOk) {
      EXPECT_EQ(stored.status().code(), pdx::err::kTableDamaged) << stored.status().to_string();
      EXPECT_NE(stored.status().message().find(c.text), std::string::npos) << stored.status().to_string();
      EXPECT_EQ(pdx::testing::read_file(path), bytes);
      continue;
    }
    ASSERT_TRUE(stored.ok()) << stored.status().to_string();
    EXPECT_EQ(t.value()->record_count(), kRecords);
    t.value().reset();
    auto again = db.value()->open_table("L.DB", {.read_only = true});
    ASSERT_TRUE(again.ok()) << again.status().to_string();
    ASSERT_EQ(again.value()->record_count(), kRecords);
    ASSERT_TRUE(again.value()->read(kRecords - 1, &rec).ok());
    int32_t v = -1;
    pdx::codec::decode_long(rec.data.data(), &v);
    EXPECT_EQ(v, int32_t(kRecords - 1));
  }

  // A chain another handle changed after this one opened is no damage: the
  // read that walks into it looks at the table again and reads on.
  pdx::testing::write_file(path, good);
  auto reader = db.value()->open_table("L.DB", {.read_only = true});
  ASSERT_TRUE(reader.ok()) << reader.status().to_string();
  {
    auto writer = db.value()->open_table("L.DB", {});
    ASSERT_TRUE(writer.ok()) << writer.status().to_string();
    ASSERT_TRUE(writer.value()->remove(kRecords - 100).ok());
  }
  ASSERT_TRUE(reader.value()->read(kRecords - 2, &rec).ok());
  ASSERT_EQ(reader.value()->record_count(), kRecords - 1);
  int32_t v = -1;
  pdx::codec::decode_long(rec.data.data(), &v);
  EXPECT_EQ(v, int32_t(kRecords - 1));
}

}  // namespace
