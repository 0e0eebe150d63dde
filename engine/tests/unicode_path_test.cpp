// Paths are UTF-8 at the engine's interface on every platform: a table in
// a folder whose name is not ASCII (Chinese, accented Latin) is made,
// opened, written, locked, listed and salvaged like any other. On Windows
// this goes through the wide file calls, where a narrow call would fail
// or reach another file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "made_table.h"
#include "pdx/codec.h"
#include "pdx/engine.h"
#include "pdx/salvage.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

TEST(UnicodePaths, ATableInAFolderWithANonAsciiNameWorksThroughTheEngine) {
  pdx::testing::TempDir tmp;
  // 物品 表 (Chinese), Ünï (Latin with accents)
  const std::string folder = tmp.str() + "\xE7\x89\xA9\xE5\x93\x81 \xE8\xA1\xA8-\xC3\x9Cn\xC3\xAF/";
  fs::create_directories(fs::path(std::u8string(folder.begin(), folder.end())));
  const std::string table = folder + "\xE9\x81\x93\xE5\x85\xB7.DB";  // 道具.DB
  ASSERT_TRUE(made::shorts_table(table, {1, 2, 3}).ok());
  // The file is where the name says, under that very name.
  EXPECT_TRUE(fs::exists(fs::path(std::u8string(table.begin(), table.end()))));

  auto engine = pdx::create_engine();
  auto db = engine->connect(folder);
  ASSERT_TRUE(db.ok()) << db.status().to_string();
  {
    auto t = db.value()->open_table("\xE9\x81\x93\xE5\x85\xB7.DB", {});
    ASSERT_TRUE(t.ok()) << t.status().to_string();
    pdx::Record rec;
    rec.data.assign(2, 0);
    pdx::codec::encode_short(4, rec.data.data());
    ASSERT_TRUE(t.value()->append(rec).ok());
    ASSERT_TRUE(t.value()->lock_record(0).ok());
    t.value()->unlock_record();
  }
  auto t = db.value()->open_table("\xE9\x81\x93\xE5\x85\xB7.DB", {.read_only = true});
  ASSERT_TRUE(t.ok()) << t.status().to_string();
  EXPECT_EQ(t.value()->record_count(), 4u);
  auto names = pdx::default_file_system()->list(folder);
  ASSERT_TRUE(names.ok());
  EXPECT_NE(std::find(names.value().begin(), names.value().end(), "\xE9\x81\x93\xE5\x85\xB7.DB"),
            names.value().end());

  // A recovered copy lands beside it under a non-ASCII name too.
  const std::string copy = folder + "\xE5\x89\xAF\xE6\x9C\xAC.DB";  // 副本.DB
  auto r = pdx::recover_table(nullptr, table, copy, {});
  ASSERT_TRUE(r.ok()) << r.status().to_string();
  EXPECT_TRUE(fs::exists(fs::path(std::u8string(copy.begin(), copy.end()))));
}

}  // namespace
