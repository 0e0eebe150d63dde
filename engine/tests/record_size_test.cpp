// Every record size the format allows, against every kind of store: records
// of one per block, two per block and exact fills, keyed and unkeyed, clear
// and encrypted (record_size_cases.h). After each store the checker finds
// nothing and both the handle that stored and a fresh one read exactly the
// expected records in order.
#include <gtest/gtest.h>

#include "check.h"
#include "pdx/engine.h"
#include "record_size_cases.h"
#include "test_util.h"

namespace pdx {
namespace {

using testing::TempDir;

struct SizeCase {
  rs::Shape shape;
  bool keyed;
  bool encrypted;
};

class RecordSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RecordSize, EveryStoreKeepsTheTableWhole) {
  const SizeCase c = GetParam();
  const std::string password = c.encrypted ? "big records" : "";
  for (const rs::Store& st : rs::stores()) {
    SCOPED_TRACE(st.name);
    TempDir dir;
    const std::string path = dir.str() + "T.DB";
    rs::Model model;
    Status created = rs::create(default_file_system(), path, c.shape, c.keyed, password, &model);
    ASSERT_TRUE(created.ok()) << created.to_string();
    auto engine = create_engine();
    engine->add_password(password);
    auto db = engine->connect(dir.str());
    ASSERT_TRUE(db.ok());
    auto t = db.value()->open_table("T.DB", {});
    ASSERT_TRUE(t.ok()) << t.status().to_string();
    ASSERT_TRUE(rs::apply(*t.value(), c.shape, c.keyed, st, &model));
    EXPECT_TRUE(rs::holds(*t.value(), model));
    auto problems = check_table_file(default_file_system(), path, {});
    ASSERT_TRUE(problems.ok()) << problems.status().to_string();
    for (const auto& p : problems.value()) ADD_FAILURE() << p.check << ": " << p.message;
    t.value().reset();
    auto again = db.value()->open_table("T.DB", {true, false});
    ASSERT_TRUE(again.ok()) << again.status().to_string();
    EXPECT_TRUE(rs::holds(*again.value(), model));
  }
}

std::vector<SizeCase> all_cases() {
  std::vector<SizeCase> out;
  for (const rs::Shape& s : rs::shapes())
    for (bool keyed : {false, true})
      for (bool encrypted : {false, true}) out.push_back({s, keyed, encrypted});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RecordSize, ::testing::ValuesIn(all_cases()), [](const auto& info) {
  return std::string(info.param.shape.name) + (info.param.keyed ? "Keyed" : "Unkeyed") +
         (info.param.encrypted ? "Encrypted" : "");
});

}  // namespace
}  // namespace pdx
