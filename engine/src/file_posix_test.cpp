#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "pdx/file.h"

namespace {

// One scratch folder for the tests of this process, made when a test asks
// for it and removed when the process ends.
class ScratchDir : public ::testing::Environment {
 public:
  static const std::filesystem::path& path() {
    if (dir().empty()) {
      dir() = std::filesystem::temp_directory_path() / ("pdx-file-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir());
    }
    return dir();
  }
  void TearDown() override {
    if (dir().empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir(), ec);
  }

 private:
  static std::filesystem::path& dir() {
    static std::filesystem::path made;
    return made;
  }
};
const auto* const scratch_dir = ::testing::AddGlobalTestEnvironment(new ScratchDir);

std::string temp_path(const char* name) { return (ScratchDir::path() / name).string(); }

TEST(PosixFile, WritesAreSeenByAnotherHandleAndGrowTheFile) {
  auto* fs = pdx::default_file_system();
  std::string path = temp_path("grow.bin");
  auto w = fs->open(path, pdx::OpenMode::kCreate);
  ASSERT_TRUE(w.ok());
  auto r = fs->open(path, pdx::OpenMode::kRead);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*w)->write_at(10000, "abc", 3).ok());
  char buf[8] = {};
  size_t got = 0;
  ASSERT_TRUE((*r)->read_at(9999, buf, 8, &got).ok());
  EXPECT_EQ(got, 4u);  // one zero byte before, then the three written
  EXPECT_EQ(std::memcmp(buf, "\0abc", 4), 0);
  EXPECT_EQ(std::filesystem::file_size(path), 10003u);
  ASSERT_TRUE((*w)->truncate(5).ok());
  ASSERT_TRUE((*r)->read_at(0, buf, 8, &got).ok());
  EXPECT_EQ(got, 5u);
}

TEST(PosixFile, ReadOnlyPermissionBitsRefuseReadWrite) {
  auto* fs = pdx::default_file_system();
  std::string path = temp_path("ro.bin");
  { std::ofstream(path) << "x"; }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  auto f = fs->open(path, pdx::OpenMode::kReadWrite);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.status().code(), pdx::err::kReadOnly);
  EXPECT_TRUE(fs->open(path, pdx::OpenMode::kRead).ok());
}

TEST(PosixFile, LocksConflictBetweenHandlesOfOneProcess) {
  auto* fs = pdx::default_file_system();
  std::string path = temp_path("lock.bin");
  auto a = fs->open(path, pdx::OpenMode::kCreate);
  auto b = fs->open(path, pdx::OpenMode::kReadWrite);
  ASSERT_TRUE(a.ok() && b.ok());
  const uint64_t at = uint64_t(1) << 40;  // beyond any table, as record locks are
  ASSERT_TRUE((*a)->try_lock(at, 1, pdx::LockKind::kExclusive).ok());
  EXPECT_EQ((*b)->try_lock(at, 1, pdx::LockKind::kShared).code(), pdx::err::kRecordLocked);
  ASSERT_TRUE((*a)->unlock(at, 1).ok());
  EXPECT_TRUE((*b)->try_lock(at, 1, pdx::LockKind::kShared).ok());
}

}  // namespace

// Anything but a regular file (or a directory, which callers name as such)
// is refused at once, whatever the mode: opening a FIFO would wait forever.
TEST(PosixFile, AFifoOrADeviceIsRefusedWithoutWaiting) {
  auto* fs = pdx::default_file_system();
  const std::string fifo = temp_path("fifo.db");
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    for (auto mode : {pdx::OpenMode::kRead, pdx::OpenMode::kReadWrite, pdx::OpenMode::kCreate}) {
      auto f = fs->open(path, mode);
      ASSERT_FALSE(f.ok()) << path;
      EXPECT_EQ(f.status().code(), pdx::err::kNotAFile) << path << ": " << f.status().to_string();
      EXPECT_NE(f.status().message().find(path), std::string::npos) << f.status().message();
    }
  }
  ::unlink(fifo.c_str());
}

// Another program cuts the file short under a writer: a write into what
// was the file must not end the process (the page is gone) but go through.
TEST(PosixFile, AFileCutShortUnderTheWriterStillTakesItsWrites) {
  auto* fs = pdx::default_file_system();
  const std::string path = temp_path("cut.bin");
  auto w = fs->open(path, pdx::OpenMode::kCreate);
  ASSERT_TRUE(w.ok());
  std::vector<uint8_t> block(64 * 1024, 7);
  ASSERT_TRUE((*w)->write_at(0, block.data(), block.size()).ok());
  ASSERT_TRUE((*w)->write_at(100, "x", 1).ok());  // the writer knows the file as 64 KB
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  ASSERT_TRUE((*w)->write_at(40000, "abc", 3).ok());
  EXPECT_EQ(std::filesystem::file_size(path), 40003u);
  auto r = fs->open(path, pdx::OpenMode::kRead);
  ASSERT_TRUE(r.ok());
  char buf[3] = {};
  size_t got = 0;
  ASSERT_TRUE((*r)->read_at(40000, buf, 3, &got).ok());
  EXPECT_EQ(std::string(buf, got), "abc");
}
