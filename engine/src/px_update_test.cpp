// The .PX followed store by store: a table whose long keys make the index
// several levels deep after a few hundred records, stored into at random
// (inserts that split blocks and index blocks, removes that free blocks and
// empty index blocks, key changes in place and moving), checked against a
// model and by the checker (which reads the whole tree and compares it with
// the chain); and what single stores write to the .PX.
#include "px_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "check.h"
#include "crypt.h"
#include "format.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "pdx/engine.h"
#include "px.h"
#include "test_util.h"

namespace pdx {
namespace {

using testing::TempDir;

// Key Alpha 200 and a Long: 204-byte records, 4 to a 1 KB block; index
// entries of 206 bytes, 4 to a 1 KB index block.
constexpr size_t kKeySize = 200;

Record row(int key, int val) {
  Record r;
  r.data.assign(kKeySize + 4, 0);
  char k[16];
  std::snprintf(k, sizeof k, "k%06d", key);
  codec::encode_alpha(k, r.data.data(), kKeySize);
  codec::encode_long(val, r.data.data() + kKeySize);
  return r;
}

int key_of(const Record& r) { return std::atoi(codec::decode_alpha(r.data.data(), kKeySize).c_str() + 1); }

Status make(const std::string& path, const std::vector<int>& keys, const std::string& password = {}) {
  TableSpec table_spec;
  table_spec.level = 70;
  table_spec.block_size = 1024;
  table_spec.code_page = 437;
  table_spec.fields = {{"Key", FieldType::kAlpha, kKeySize}, {"Val", FieldType::kLong}};
  table_spec.key_fields = 1;
  table_spec.password = password;
  size_t i = 0;
  return create_table(default_file_system(), path, table_spec, [&](Record* out, bool* more) {
    *more = i < keys.size();
    if (*more) *out = row(keys[i], keys[i]), ++i;
    return Status();
  });
}

void expect_clean(const std::string& path, const std::string& where) {
  auto problems = check_table_file(default_file_system(), path, {});
  ASSERT_TRUE(problems.ok()) << where << ": " << problems.status().to_string();
  for (const auto& p : problems.value()) ADD_FAILURE() << where << ": " << p.check << ": " << p.message;
}

struct Opened {
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Database> db;
  std::unique_ptr<Table> table;
};

Opened open_table(const TempDir& dir, const std::string& password = {}) {
  Opened o;
  o.engine = create_engine();
  if (!password.empty()) o.engine->add_password(password);
  auto db = o.engine->connect(dir.str());
  EXPECT_TRUE(db.ok());
  o.db = std::move(db.value());
  auto t = o.db->open_table("T.DB", {});
  EXPECT_TRUE(t.ok()) << t.status().to_string();
  if (t.ok()) o.table = std::move(t.value());
  return o;
}

uint8_t px_levels(const TempDir& dir) { return testing::read_file(dir.path() / "T.PX")[fmt::kIndexLevels]; }

// Index blocks (1 KB, after the .PX header) in which two images differ; -1
// for a header difference.
std::vector<int> changed_blocks(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t hs = fmt::le16(a.data() + fmt::kHeaderSize);
  std::vector<int> out;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
    const int block = i < hs ? -1 : int((i - hs) / 1024 + 1);
    if (out.empty() || out.back() != block) out.push_back(block);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether every entry above level 1 holds the first key of its child block
// (the checker does not look: lookups only need them no greater).
bool upper_keys_exact(const std::vector<uint8_t>& px) {
  const size_t hs = fmt::le16(px.data() + fmt::kHeaderSize), bs = px[fmt::kMaxTableSize] * 1024u;
  const size_t es = fmt::le16(px.data() + fmt::kRecordSize), ks = es - 6;
  const uint32_t checksum = fmt::le32(px.data() + fmt::kEncryption1);
  auto block = [&](uint32_t b) {
    std::vector<uint8_t> d(px.begin() + hs + (b - 1) * bs, px.begin() + hs + b * bs);
    if (checksum != 0) crypt::decrypt_block(d.data(), d.size(), checksum, b);
    return d;
  };
  bool exact = true;
  std::function<std::vector<uint8_t>(uint32_t, int)> first_key = [&](uint32_t b, int level) {
    const std::vector<uint8_t> d = block(b);
    const int n = static_cast<int16_t>(fmt::le16(d.data() + fmt::kBlockLastOffset)) / int(es) + 1;
    for (int i = 0; level > 1 && i < n; ++i) {
      const uint8_t* e = d.data() + 6 + i * es;
      const uint32_t child = uint16_t((e[ks] ^ 0x80) << 8 | e[ks + 1]);
      if (first_key(child, level - 1) != std::vector<uint8_t>(e, e + ks)) exact = false;
    }
    return std::vector<uint8_t>(d.begin() + 6, d.begin() + 6 + ks);
  };
  first_key(fmt::le16(px.data() + fmt::kIndexRoot), px[fmt::kIndexLevels]);
  return exact;
}

class PxFollowModel : public ::testing::TestWithParam<std::string> {};

TEST_P(PxFollowModel, RandomStoresKeepADeepIndexInStep) {
  const std::string password = GetParam();
  TempDir dir;
  const std::string path = dir.str() + "T.DB";
  std::vector<int> model;
  for (int i = 0; i < 200; ++i) model.push_back(i * 10);
  ASSERT_TRUE(make(path, model, password).ok());
  Opened o = open_table(dir, password);
  ASSERT_TRUE(o.table);
  Table& t = *o.table;

  std::mt19937 rng(77);
  uint8_t deepest = 0;
  for (int step = 0; step < 1500; ++step) {
    const std::string where = "step " + std::to_string(step);
    const int op = model.size() < 10 ? 0 : int(rng() % 10);
    // Removes win between steps 600 and 900 (index blocks empty), inserts
    // before and after (index blocks split, the root too).
    const bool draining = step >= 600 && step < 900;
    if ((!draining && op <= 4) || (draining && op == 0)) {
      const int key = int(rng() % 20000);
      auto it = std::lower_bound(model.begin(), model.end(), key);
      auto got = t.insert(0, row(key, step));
      if (it != model.end() && *it == key) {
        ASSERT_EQ(got.status().code(), err::kKeyViolation) << where;
        continue;
      }
      ASSERT_TRUE(got.ok()) << where << ": " << got.status().to_string();
      ASSERT_EQ(got.value(), uint32_t(it - model.begin())) << where;
      model.insert(it, key);
    } else if (draining || op <= 6) {
      const uint32_t at = rng() % 4 == 0 ? 0 : rng() % model.size();
      ASSERT_TRUE(t.remove(at).ok()) << where;
      model.erase(model.begin() + at);
    } else {
      // A new key: often one that keeps the record's place (between its
      // neighbours), else anywhere.
      const uint32_t at = rng() % model.size();
      const int lo = at == 0 ? -1 : model[at - 1], hi = at + 1 == model.size() ? 30000 : model[at + 1];
      const int key = rng() % 3 != 0 && hi - lo > 1 ? lo + 1 + int(rng() % (hi - lo - 1)) : int(rng() % 20000);
      auto got = t.modify(at, row(key, step));
      auto it = std::lower_bound(model.begin(), model.end(), key);
      if (it != model.end() && *it == key && key != model[at]) {
        ASSERT_EQ(got.status().code(), err::kKeyViolation) << where;
        continue;
      }
      ASSERT_TRUE(got.ok()) << where << ": " << got.status().to_string();
      model.erase(model.begin() + at);
      it = std::lower_bound(model.begin(), model.end(), key);
      ASSERT_EQ(got.value(), uint32_t(it - model.begin())) << where;
      model.insert(it, key);
    }
    ASSERT_TRUE(t.sync().ok());  // the files as another reader finds them now
    deepest = std::max(deepest, px_levels(dir));
    if (step % 50 == 49) {
      ASSERT_EQ(t.record_count(), model.size()) << where;
      Record rec;
      for (uint32_t i = 0; i < model.size(); ++i) {
        ASSERT_TRUE(t.read(i, &rec).ok()) << where;
        ASSERT_EQ(key_of(rec), model[i]) << where << " record " << i;
      }
      expect_clean(path, where);
      EXPECT_TRUE(upper_keys_exact(testing::read_file(dir.path() / "T.PX"))) << where;
      if (HasFailure()) return;
    }
  }
  EXPECT_GE(deepest, 4) << "the index never grew deep";
  expect_clean(path, "end");
}

INSTANTIATE_TEST_SUITE_P(Tables, PxFollowModel, ::testing::Values("", "secret"),
                         [](const auto& info) { return info.param.empty() ? "Clear" : "Encrypted"; });

TEST(PxFollow, StoresWriteOnlyTheIndexBlocksThatChange) {
  TempDir dir;
  const std::string path = dir.str() + "T.DB";
  std::vector<int> keys;
  for (int i = 0; i < 400; ++i) keys.push_back(i * 10);  // 100 full blocks
  ASSERT_TRUE(make(path, keys).ok());
  Opened o = open_table(dir);
  ASSERT_TRUE(o.table);
  Table& t = *o.table;
  const uint8_t levels = px_levels(dir);
  ASSERT_GE(levels, 3);
  // The .PX as another reader finds it once the stores are out.
  auto px = [&] {
    EXPECT_TRUE(t.sync().ok());
    return testing::read_file(dir.path() / "T.PX");
  };

  // A key changed in place inside a block: no index byte changes.
  std::vector<uint8_t> before = px();
  ASSERT_EQ(t.modify(201, row(2011, 1)).value(), 201u);
  EXPECT_EQ(px(), before);

  // A block's first key: its level-1 entry (and no more than the entries
  // above it), and the header's change counter.
  before = px();
  ASSERT_EQ(t.modify(200, row(1999, 1)).value(), 200u);
  std::vector<uint8_t> after = px();
  auto blocks = changed_blocks(before, after);
  EXPECT_LE(blocks.size(), size_t(levels) + 1);
  EXPECT_EQ(blocks.front(), -1);
  EXPECT_EQ(after[fmt::kIndexChangeCount], uint8_t(before[fmt::kIndexChangeCount] + 1));
  EXPECT_EQ(after.size(), before.size());

  // An insert splitting a full block in the middle: one entry more, in a
  // full index block that splits in turn, and so on up (each split: the
  // block, the new one, the next one's back link; a new root): the rest of
  // the index stays.
  before = after;
  ASSERT_TRUE(t.insert(0, row(1995, 1)).ok());
  after = px();
  blocks = changed_blocks(before, after);
  EXPECT_LE(blocks.size(), 3 * size_t(levels) + 2);
  EXPECT_LT(blocks.size(), before.size() / 1024 / 3);
  EXPECT_GT(after.size(), before.size());
  expect_clean(path, "after the split");

  // A modify that moves the record to a full block far away: the count of
  // the block it leaves (and the sums above), the split where it goes.
  before = after;
  ASSERT_TRUE(t.modify(10, row(3005, 1)).ok());
  after = px();
  blocks = changed_blocks(before, after);
  EXPECT_LE(blocks.size(), 4 * size_t(levels) + 2);
  EXPECT_LT(blocks.size(), before.size() / 1024 / 2);
  expect_clean(path, "after the move");
}

TEST(PxFollow, AnIndexBehindItsTableIsRebuiltByTheNextStore) {
  TempDir dir;
  const std::string path = dir.str() + "T.DB";
  std::vector<int> keys;
  for (int i = 0; i < 100; ++i) keys.push_back(i * 10);
  ASSERT_TRUE(make(path, keys).ok());
  {
    Opened o = open_table(dir);
    ASSERT_TRUE(o.table);
    // A first key changed: the index entry changes, nothing else does.
    const std::vector<uint8_t> stale = testing::read_file(dir.path() / "T.PX");
    ASSERT_TRUE(o.table->modify(40, row(399, 0)).ok());
    ASSERT_TRUE(o.table->sync().ok());
    ASSERT_NE(testing::read_file(dir.path() / "T.PX"), stale);
    // As a store stopped before its index writes leaves it.
    testing::write_file(dir.path() / "T.PX", stale);
  }
  auto problems = check_table_file(default_file_system(), path, {});
  ASSERT_TRUE(problems.ok());
  ASSERT_FALSE(problems.value().empty());
  Opened o = open_table(dir);
  ASSERT_TRUE(o.table);
  ASSERT_TRUE(o.table->modify(3, row(35, 0)).ok());  // no index change of its own
  ASSERT_TRUE(o.table->modify(60, row(599, 0)).ok());
  ASSERT_TRUE(o.table->sync().ok());
  expect_clean(path, "after the next store");
}

}  // namespace
}  // namespace pdx
