// Read-only tables, in file states the tests make themselves: a file or a
// directory whose permission bits grant nobody write is read-only for every
// user, root included. Run as root by the main suite and as an ordinary user
// by the as_user test (tests/as_user), so both sides of that rule are seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "made_table.h"
#include "pdx/engine.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

struct Opened {
  std::unique_ptr<pdx::Engine> engine;
  std::unique_ptr<pdx::Database> db;
};

Opened connect(const pdx::testing::TempDir& dir) {
  Opened o{pdx::create_engine(), nullptr};
  auto db = o.engine->connect(dir.str());
  EXPECT_TRUE(db.ok()) << db.status().to_string();
  if (db.ok()) o.db = std::move(db.value());
  return o;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Gives write permission back so the TempDir can be removed.
struct RestoreWrite {
  fs::path p;
  ~RestoreWrite() {
    std::error_code ec;
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec);
  }
};

TEST(ReadOnly, WithoutWriteBitsAFileOrDirectoryAnswersReadOnlyWithItsReason) {
  struct Case {
    const char* what;
    bool dir;  // take the write bits from the directory instead of the file
    const char* reason;
  };
  for (Case c : {Case{"file", false, "the file is read-only"},
                 Case{"directory", true, "the directory is read-only"}}) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    // A folder's read-only attribute does not stop files being made in it
    // on Windows: there the folder case is not read-only.
    if (c.dir) continue;
#endif
    pdx::testing::TempDir dir;
    const fs::path table = dir.path() / "T.DB";
    ASSERT_TRUE(made::shorts_table(table.string(), {1, 2, 3}).ok());
    const fs::path target = c.dir ? dir.path() : table;
    RestoreWrite restore{target};
    fs::permissions(target,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

    auto o = connect(dir);
    ASSERT_TRUE(o.db);
    auto rw = o.db->open_table("T.DB", {});
    ASSERT_FALSE(rw.ok());
    EXPECT_EQ(rw.status().code(), pdx::err::kReadOnly) << rw.status().to_string();

    auto ro = o.db->open_table("T.DB", {.read_only = true});
    ASSERT_TRUE(ro.ok()) << ro.status().to_string();
    EXPECT_TRUE(has(ro.value()->info().read_only_reasons, c.reason));
    EXPECT_EQ(ro.value()->record_count(), 3u);
  }
}

// The same table with its write bits is writable: what made it read-only
// above was the permission bits alone.
TEST(ReadOnly, WithWriteBitsTheSameTableOpensForWriting) {
  pdx::testing::TempDir dir;
  ASSERT_TRUE(made::shorts_table((dir.path() / "T.DB").string(), {1, 2, 3}).ok());
  auto o = connect(dir);
  ASSERT_TRUE(o.db);
  auto rw = o.db->open_table("T.DB", {});
  ASSERT_TRUE(rw.ok()) << rw.status().to_string();
  EXPECT_TRUE(rw.value()->info().read_only_reasons.empty());
  pdx::Record rec;
  ASSERT_TRUE(rw.value()->read(0, &rec).ok());
  EXPECT_TRUE(rw.value()->append(rec).ok());
  EXPECT_EQ(rw.value()->record_count(), 4u);
}

}  // namespace
