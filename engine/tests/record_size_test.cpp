// Every record size the format allows, against every kind of store: records
// of one per block, two per block and exact fills, keyed and unkeyed, clear
// and encrypted (record_size_cases.h). After each store the checker finds
// nothing and both the handle that stored and a fresh one read exactly the
// expected records in order.
#include <gtest/gtest.h>

#include <random>
#include <set>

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
    ASSERT_TRUE(t.value()->sync().ok());  // the files as another reader finds them
    auto problems = check_table_file(default_file_system(), path, {});
    ASSERT_TRUE(problems.ok()) << problems.status().to_string();
    for (const auto& p : problems.value()) ADD_FAILURE() << p.check << ": " << p.message;
    t.value().reset();
    auto again = db.value()->open_table("T.DB", {true, false});
    ASSERT_TRUE(again.ok()) << again.status().to_string();
    EXPECT_TRUE(rs::holds(*again.value(), model));
  }
}

// Many stores in a row with a record per block: the chain grows to a few
// dozen blocks, so the .PX splits and gains a level, blocks go on the free
// list and are taken again.
TEST(RecordSize, ManyStoresWithARecordPerBlock) {
  const rs::Shape& shape = rs::kLongKeyOnePerBlock4K;
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    TempDir dir;
    const std::string path = dir.str() + "T.DB";
    rs::Model model;
    ASSERT_TRUE(rs::create(default_file_system(), path, shape, keyed, "", &model).ok());
    auto engine = create_engine();
    auto db = engine->connect(dir.str());
    ASSERT_TRUE(db.ok());
    auto t = db.value()->open_table("T.DB", {});
    ASSERT_TRUE(t.ok()) << t.status().to_string();
    std::mt19937 rng(77);
    std::set<int> ids(rs::first_ids().begin(), rs::first_ids().end());
    auto fresh_id = [&] {
      int id = 0;
      do id = int(rng() % 100000);
      while (!ids.insert(id).second);
      return id;
    };
    auto id_at = [&](uint32_t seq) {
      return std::stoi(std::string(model[seq].begin(), model[seq].begin() + 8));
    };
    for (int step = 0; step < 240; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const uint32_t n = uint32_t(model.size());
      // Grows for the first half, shrinks in the second.
      const unsigned op = n < 2 ? 0 : unsigned(rng() % 10) + (step < 120 ? 0 : 3);
      rs::Store st{"", rs::Op::kInsert, uint32_t(rng() % (n + 1)), 0};
      if (op < 5) {
        st.id = fresh_id();
      } else if (op < 8) {
        st.op = rs::Op::kModify;
        st.seq = st.seq % n;
        ids.erase(id_at(st.seq));
        st.id = fresh_id();
      } else {
        st.op = rs::Op::kRemove;
        st.seq = st.seq % n;
        ids.erase(id_at(st.seq));
      }
      ASSERT_TRUE(rs::apply(*t.value(), shape, keyed, st, &model));
      if (step % 20 == 19) {
        ASSERT_TRUE(rs::holds(*t.value(), model));
        ASSERT_TRUE(t.value()->sync().ok());  // the files as another reader finds them
        auto problems = check_table_file(default_file_system(), path, {});
        ASSERT_TRUE(problems.ok()) << problems.status().to_string();
        for (const auto& p : problems.value()) ADD_FAILURE() << p.check << ": " << p.message;
      }
    }
  }
}

std::vector<SizeCase> all_cases() {
  std::vector<SizeCase> out;
  for (const rs::Shape& s : rs::shapes())
    for (bool keyed : {false, true})
      for (bool encrypted : {false, true}) out.push_back({s, keyed, encrypted});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RecordSize, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) {
                           return std::string(info.param.shape.name) +
                                  (info.param.keyed ? "Keyed" : "Unkeyed") +
                                  (info.param.encrypted ? "Encrypted" : "");
                         });

}  // namespace
}  // namespace pdx
