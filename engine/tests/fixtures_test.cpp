// The engine on real tables made by other programs.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "format.h"
#include "pdx/codec.h"
#include "pdx/engine.h"
#include "test_util.h"

namespace {

using pdx::testing::fixtures;

struct Opened {
  std::unique_ptr<pdx::Engine> engine;
  std::unique_ptr<pdx::Database> db;
  pdx::Result<std::unique_ptr<pdx::Table>> table{pdx::Status()};
};

Opened open_fixture(const std::string& rel, bool read_only = true) {
  Opened o;
  o.engine = pdx::create_engine();
  auto p = fixtures() / rel;
  auto db = o.engine->connect(p.parent_path().string());
  EXPECT_TRUE(db.ok()) << db.status().to_string();
  o.db = std::move(db.value());
  pdx::OpenOptions opt;
  opt.read_only = read_only;
  o.table = o.db->open_table(p.filename().string(), opt);
  return o;
}

// Problems the fixtures really have (see SOURCES.md beside them).
const std::map<std::string, std::string> kKnownProblems = {
    {"teverett-paradoxReader/MEMBRE.DB", "blob"},  // its .MB was never published
};

bool is_encrypted_fixture(const std::string& rel) { return rel.find("encrypt/") != std::string::npos; }

TEST(Fixtures, EveryTableOpensReadsAndChecksClean) {
  auto tables = pdx::testing::fixture_tables();
  ASSERT_GT(tables.size(), 80u);
  for (const auto& rel : tables) {
    SCOPED_TRACE(rel);
    auto o = open_fixture(rel);
    if (is_encrypted_fixture(rel)) {
      ASSERT_FALSE(o.table.ok());
      EXPECT_EQ(o.table.status().code(), pdx::err::kNoRights) << o.table.status().to_string();
    } else {
      ASSERT_TRUE(o.table.ok()) << o.table.status().to_string();
      auto& t = *o.table.value();
      auto bytes = pdx::testing::read_file(fixtures() / rel);
      EXPECT_EQ(t.record_count(), pdx::fmt::le32(bytes.data() + pdx::fmt::kNumRecords));
      pdx::Record rec;
      for (uint32_t i = 0; i < t.record_count(); ++i) {
        ASSERT_TRUE(t.read(i, &rec).ok()) << i;
        ASSERT_EQ(rec.data.size(), t.info().record_size);
      }
      EXPECT_EQ(t.read(t.record_count(), &rec).code(), pdx::err::kRecordGone);
    }
    auto problems = o.db->check_table(std::filesystem::path(rel).filename().string(), nullptr);
    ASSERT_TRUE(problems.ok()) << problems.status().to_string();
    auto known = kKnownProblems.find(rel);
    for (const auto& p : problems.value())
      if (known == kKnownProblems.end() || known->second != p.check)
        ADD_FAILURE() << p.check << ": " << p.message;
    if (known != kKnownProblems.end()) EXPECT_FALSE(problems.value().empty());
  }
}

// The fixtures are read-only files: asking for write access is answered
// "read-only" (the caller then opens again for reading) and the reason is
// listed when it does.
TEST(Fixtures, ReadOnlyFileAnswersReadOnly) {
  auto o = open_fixture("leonhad-paradoxdriver/db/CONTACTS.DB", /*read_only=*/false);
  ASSERT_FALSE(o.table.ok());
  EXPECT_EQ(o.table.status().code(), pdx::err::kReadOnly) << o.table.status().to_string();
  auto again = open_fixture("leonhad-paradoxdriver/db/CONTACTS.DB", true);
  ASSERT_TRUE(again.table.ok());
  const auto& reasons = again.table.value()->info().read_only_reasons;
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "the file is read-only"), reasons.end());
}

}  // namespace
