// The write path against a model: long seeded sequences of stores on small
// blocks (so that blocks split, empty, go on the free list and come back),
// checked record by record and by the checker after every few stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>

#include "check.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "pdx/engine.h"
#include "test_util.h"
#include "write_fixture.h"

namespace pdx {
namespace {

using testing::TempDir;
using wt::Row;

// The count is compared first, so that each index read below exists on both sides. A failed ASSERT
// leaves only this helper, and the calling test runs on.
void expect_rows(Table& t, const std::vector<Row>& want, const std::string& where) {
  ASSERT_EQ(t.record_count(), want.size()) << where;
  Record rec;
  for (uint32_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(t.read(i, &rec).ok()) << where;
    ASSERT_EQ(wt::decode(rec), want[i]) << where << " record " << i;
  }
}

// Checks the files by path and not through an open handle, so callers sync or close the table
// first. Each finding becomes a failure of its own.
void expect_clean(FileSystem* fs, const std::string& path, const std::string& where) {
  auto problems = check_table_file(fs, path, {});
  ASSERT_TRUE(problems.ok()) << problems.status().to_string();
  for (const auto& p : problems.value()) ADD_FAILURE() << where << ": " << p.check << ": " << p.message;
}

struct ModelCase {
  bool keyed;
  int level;
  std::string password;
};

class WriteModel : public ::testing::TestWithParam<ModelCase> {};

// Each store goes to the table and to a plain vector, and the position or error the table returns
// must be the one the vector predicts. Keyed models stay sorted by Id, while unkeyed ones keep the
// order of insertion places.
TEST_P(WriteModel, RandomStoresMatchTheModelAndPassTheCheck) {
  const ModelCase mc = GetParam();
  TempDir dir;
  const std::string path = dir.str() + "T.DB";
  ASSERT_TRUE(wt::create(default_file_system(), path, mc.keyed, mc.level, mc.password, {}).ok());
  auto engine = create_engine();
  if (!mc.password.empty()) engine->add_password(mc.password);
  auto db = engine->connect(dir.str());
  ASSERT_TRUE(db.ok());
  auto opened = db.value()->open_table("T.DB", {});
  ASSERT_TRUE(opened.ok()) << opened.status().to_string();
  Table& t = *opened.value();

  // The fixed seed makes a failing step repeat in the next run. Keyed level 70, for instance,
  // starts from 1234 + 70 + 1 = 1305.
  std::mt19937 rng(1234 + mc.level + mc.keyed);
  std::vector<Row> model;  // in table order
  // A binary search, valid only while the model is sorted by Id, so only the keyed branches use
  // it.
  auto pos_of = [&](int32_t id) {
    return std::lower_bound(model.begin(), model.end(), id, [](const Row& r, int32_t k) { return r.id < k; });
  };
  int32_t next_id = 1;
  for (int step = 0; step < 1500; ++step) {
    // Below five records each step inserts, which keeps the modulo by the model's size away from
    // zero and refills the table after it was emptied. Otherwise about half the steps insert,
    // three in ten delete and two in ten modify.
    const int op = model.size() < 5 ? 0 : int(rng() % 10);
    const std::string where = "step " + std::to_string(step);
    if (op <= 4) {  // insert (unkeyed: at a random place; keyed: a random key)
      // Keys come from only 5000 values, so repeats do occur and the refusal is tested along with
      // the stores.
      Row r{mc.keyed ? int32_t(rng() % 5000) : next_id++, "n" + std::to_string(rng() % 1000), double(rng() % 100)};
      Record rec = wt::encode(r);
      if (mc.keyed) {
        auto it = pos_of(r.id);
        // The position passed is 0 whatever the key. In a keyed table the key decides the place,
        // and the returned number must be its rank in the model.
        auto got = t.insert(0, rec);
        if (it != model.end() && it->id == r.id) {
          ASSERT_EQ(got.status().code(), err::kKeyViolation) << where;
          continue;
        }
        ASSERT_TRUE(got.ok()) << where << ": " << got.status().to_string();
        ASSERT_EQ(got.value(), uint32_t(it - model.begin())) << where;
        model.insert(it, r);
      } else {
        // The extra one lets the place be the end of the table, which makes the insert an append.
        uint32_t at = rng() % (model.size() + 1);
        auto got = t.insert(at, rec);
        ASSERT_TRUE(got.ok()) << where << ": " << got.status().to_string();
        ASSERT_EQ(got.value(), at);
        model.insert(model.begin() + at, r);
      }
    } else if (op <= 7) {  // delete, often at the front so block 1 empties
      uint32_t at = rng() % 3 == 0 ? 0 : rng() % model.size();
      ASSERT_TRUE(t.remove(at).ok()) << where;
      model.erase(model.begin() + at);
    } else {  // modify; keyed tables sometimes change the key
      uint32_t at = rng() % model.size();
      Row r = model[at];
      r.name = "m" + std::to_string(step);
      if (mc.keyed && rng() % 2) r.id = int32_t(rng() % 5000);
      auto got = t.modify(at, wt::encode(r));
      // The model still holds the old row here, so this asks whether the key really changes. A
      // drawn key equal to the old one is an ordinary modify that stays in place.
      if (mc.keyed && r.id != model[at].id) {
        auto it = pos_of(r.id);
        if (it != model.end() && it->id == r.id) {
          ASSERT_EQ(got.status().code(), err::kKeyViolation) << where;
          continue;
        }
        ASSERT_TRUE(got.ok()) << where << ": " << got.status().to_string();
        model.erase(model.begin() + at);
        // The search is repeated because the erase invalidated the iterator and may have shifted
        // the place. With Ids 10, 20, 30 and 10 changed to 25, the first search gives place 2, but
        // after the erase it is 1, and that is what modify must return.
        it = pos_of(r.id);
        ASSERT_EQ(got.value(), uint32_t(it - model.begin())) << where;
        model.insert(it, r);
      } else {
        ASSERT_TRUE(got.ok()) << where << ": " << got.status().to_string();
        ASSERT_EQ(got.value(), at);
        model[at] = r;
      }
    }
    if (step % 100 == 99) {
      expect_rows(t, model, where);
      ASSERT_TRUE(t.sync().ok());  // the files as another reader finds them
      expect_clean(default_file_system(), path, where);
    }
    // Now and then empty the table completely.
    if (step == 700)
      while (!model.empty()) {
        // Deleting from the front empties the blocks in chain order, and the steps that follow
        // must build the table up again from no records.
        ASSERT_TRUE(t.remove(0).ok());
        model.erase(model.begin());
      }
  }
  expect_rows(t, model, "end");
  ASSERT_TRUE(t.sync().ok());
  expect_clean(default_file_system(), path, "end");
  // A fresh handle reads the same.
  opened.value().reset();
  auto again = db.value()->open_table("T.DB", {true, false});
  ASSERT_TRUE(again.ok()) << again.status().to_string();
  expect_rows(*again.value(), model, "reopened");
}

INSTANTIATE_TEST_SUITE_P(Tables, WriteModel,
                         ::testing::Values(ModelCase{false, 70, ""}, ModelCase{true, 70, ""},
                                           ModelCase{true, 40, ""}, ModelCase{false, 30, ""},
                                           ModelCase{true, 50, "secret"}),
                         [](const auto& info) {
                           // Gives names such as "Keyed50Encrypted". GoogleTest wants them unique
                           // and made of letters, digits and underscores, so the password itself
                           // stays out.
                           return std::string(info.param.keyed ? "Keyed" : "Unkeyed") +
                                  std::to_string(info.param.level) + (info.param.password.empty() ? "" : "Encrypted");
                         });

// The keys are the even numbers 0 to 78, so key 10 belongs to record 5 and any odd key is free.
TEST(Write, RefusedStoresLeaveTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir.str() + "T.DB";
  std::vector<Row> rows;
  for (int i = 0; i < 40; ++i) rows.push_back({i * 2, "r", 1});
  ASSERT_TRUE(wt::create(default_file_system(), path, true, 70, "", rows).ok());
  auto engine = create_engine();
  auto db = engine->connect(dir.str());
  auto t = db.value()->open_table("T.DB", {});
  ASSERT_TRUE(t.ok());
  const auto before = testing::read_file(path);
  const auto px_before = testing::read_file(dir.str() + "T.PX");
  // A duplicate key, by insert and by changing another record's key.
  EXPECT_EQ(t.value()->insert(0, wt::encode({10, "dup", 1})).status().code(), err::kKeyViolation);
  // Record 3 has key 6, so this would move it onto the key of record 5.
  EXPECT_EQ(t.value()->modify(3, wt::encode({10, "dup", 1})).status().code(), err::kKeyViolation);
  Record wrong;
  // Three bytes instead of the 36 that a record of this shape takes.
  wrong.data.resize(3);
  EXPECT_EQ(t.value()->append(wrong).status().code(), err::kInvalidArgument);
  EXPECT_EQ(t.value()->remove(40).code(), err::kRecordGone);
  // Key 1 is free, so the refusal can only come from the position: the records end at 39.
  EXPECT_EQ(t.value()->modify(40, wt::encode({1, "x", 1})).status().code(), err::kRecordGone);
  // The index is compared as well as the table, since a refused store must leave no trace in
  // either.
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(testing::read_file(dir.str() + "T.PX"), px_before);

  auto ro = db.value()->open_table("T.DB", {true, false});
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(ro.value()->append(wt::encode({1, "x", 1})).status().code(), err::kWriteRefused);
}

TEST(Write, HeaderKeepsEverythingButTheBookkeeping) {
  TempDir dir;
  const std::string path = dir.str() + "T.DB";
  std::vector<Row> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({i, "r", 1});
  ASSERT_TRUE(wt::create(default_file_system(), path, false, 70, "", rows).ok());
  const auto before = testing::read_file(path);
  auto engine = create_engine();
  auto db = engine->connect(dir.str());
  auto t = db.value()->open_table("T.DB", {});
  ASSERT_TRUE(t.ok());
  // Takes out the records first numbered 10 to 69, as each removal moves the next one down to
  // place 10.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(t.value()->remove(10).ok());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(t.value()->insert(5, wt::encode({1000 + i, "i", 2})).ok());
  // The handle is closed before the file is read, so that the header on disk is final.
  t.value().reset();
  const auto after = testing::read_file(path);
  // The header's own size, stored low byte first, bounds the comparison below.
  const uint32_t hs = before[2] | before[3] << 8;
  // Offsets a store may change: 0x06 records, 0x0A..0x11 blocks, 0x3A max
  // blocks, 0x49 auto-increment, 0x4D free list.
  std::vector<bool> may(hs, false);
  for (size_t o : {0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x3A, 0x3B, 0x49, 0x4A,
                   0x4B, 0x4C, 0x4D, 0x4E})
    may[o] = true;
  for (uint32_t o = 0; o < hs; ++o) {
    if (!may[o]) {
      ASSERT_EQ(after[o], before[o]) << "header byte " << o;
    }
  }
  // Only the low byte of the record count is looked at, which is enough for 70.
  EXPECT_EQ(after[6], 70);  // 100 - 60 + 30
}

// A record whose number is blank gets the counter plus one. Three blanks become 1, 2 and 3, the
// given 10 raises the counter to 10, and the next blank becomes 11.
TEST(Write, AutoIncrementNumbersBlankRecordsAndCountsInTheHeader) {
  TempDir dir;
  const std::string path = dir.str() + "A.DB";
  TableSpec table_spec;
  table_spec.level = 70;
  table_spec.fields = {{"No", FieldType::kAutoInc}, {"Name", FieldType::kAlpha, 10}};
  table_spec.key_fields = 1;
  ASSERT_TRUE(create_table(default_file_system(), path, table_spec, [](Record*, bool* more) {
                *more = false;
                return Status();
              }).ok());
  auto engine = create_engine();
  auto db = engine->connect(dir.str());
  auto t = db.value()->open_table("A.DB", {});
  ASSERT_TRUE(t.ok());
  Record rec;
  rec.data.assign(t.value()->info().record_size, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.value()->append(rec).ok());
  codec::encode_long(10, rec.data.data());
  ASSERT_TRUE(t.value()->append(rec).ok());  // a given number moves the counter on
  // The buffer still holds the 10, so it must be blanked again to ask for a number.
  std::fill(rec.data.begin(), rec.data.end(), 0);
  auto last = t.value()->append(rec);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value(), 4u);
  EXPECT_EQ(t.value()->info().auto_inc, 11u);
  Record got;
  ASSERT_TRUE(t.value()->read(4, &got).ok());
  int32_t v = 0;
  ASSERT_TRUE(codec::decode_long(got.data.data(), &v));
  EXPECT_EQ(v, 11);
  t.value().reset();
  // The header keeps the last number given out and not the next one; its low byte comes first.
  EXPECT_EQ(testing::read_file(path)[0x49], 11);
  expect_clean(default_file_system(), path, "autoinc");
}

// A .VAL for a table of a Short (required, -10..100) and an Alpha(3).
std::vector<uint8_t> val_for(uint8_t change_count, uint8_t version) {
  std::vector<uint8_t> v(0x35, 0);
  v[0] = change_count;
  v[1] = version;
  v[2] = 1;
  std::vector<uint8_t> e(0x1C, 0);
  e[0] = 0, e[2] = 1, e[12] = 1, e[16] = 1;  // field 0: required, min, max
  v.insert(v.end(), e.begin(), e.end());
  // Shorts are stored high byte first with the sign bit inverted, so that bytes sort like numbers:
  // -10 is FFF6 and becomes 7FF6, 100 is 0064 and becomes 8064.
  v.insert(v.end(), {0x7F, 0xF6, 0x80, 0x64});  // -10, 100
  // Taken after the limits and before the closing bytes, so it is the offset where those begin: 53
  // + 28 + 4 = 85. Appending first would make it wrong.
  v[9] = static_cast<uint8_t>(v.size());
  v.insert(v.end(), {2, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0x03, 0x02, 0x01, 0x03});
  return v;
}

TEST(Write, ValidityChecksRefuseAStoreBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string path = dir.str() + "V.DB";
  TableSpec table_spec;
  table_spec.level = 50;
  table_spec.fields = {{"N", FieldType::kShort}, {"Code", FieldType::kAlpha, 3}};
  ASSERT_TRUE(create_table(default_file_system(), path, table_spec, [](Record*, bool* more) {
                *more = false;
                return Status();
              }).ok());
  const auto db_bytes = testing::read_file(path);
  // The file must be there before the table is opened, and its first two bytes are copied from
  // this table's own header.
  testing::write_file(dir.path() / "V.VAL", val_for(db_bytes[0x2E], db_bytes[0x39]));
  auto engine = create_engine();
  auto db = engine->connect(dir.str());
  auto t = db.value()->open_table("V.DB", {});
  ASSERT_TRUE(t.ok()) << t.status().to_string();
  // Shows that the checks were loaded, so a refusal below can be put down to them.
  ASSERT_TRUE(t.value()->fields()[0].required);
  // Without a number the first two bytes stay zero, which is a blank. The number 0 is encoded as
  // 80 00 and is therefore a value.
  auto rec = [](std::optional<int16_t> n) {
    Record r;
    r.data.assign(5, 0);
    if (n) codec::encode_short(*n, r.data.data());
    codec::encode_alpha("ab", r.data.data() + 2, 3);
    return r;
  };
  // Gives the modify calls below a valid record to aim at.
  ASSERT_TRUE(t.value()->append(rec(50)).ok());
  const auto before = testing::read_file(path);
  struct Case {
    std::optional<int16_t> n;
    uint16_t code;
  };
  // The numbers lie one past each limit, and each case is tried as a new record and as a change to
  // an existing one.
  for (Case c : {Case{101, err::kMaxValue}, Case{-11, err::kMinValue}, Case{std::nullopt, err::kRequired}}) {
    EXPECT_EQ(t.value()->append(rec(c.n)).status().code(), c.code);
    EXPECT_EQ(t.value()->modify(0, rec(c.n)).status().code(), c.code);
  }
  EXPECT_EQ(testing::read_file(path), before);
  // Both limits are themselves allowed, and 0 must not be taken for a blank.
  for (int16_t n : {-10, 0, 100}) EXPECT_TRUE(t.value()->append(rec(n)).ok()) << n;
  EXPECT_EQ(t.value()->record_count(), 4u);
}

}  // namespace
}  // namespace pdx
