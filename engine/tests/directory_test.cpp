// Opening reads block headers, not records; reading a record by sequence
// number reads its one block.
#include <gtest/gtest.h>

#include "pdx/engine.h"
#include "test_util.h"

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
