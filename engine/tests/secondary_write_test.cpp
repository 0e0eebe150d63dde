// Stores keep maintained secondary indexes equal to a fresh build from the
// table: random stores of every kind on copies of real tables that carry
// such indexes (single-field, composite, case-insensitive), compared after
// every few stores record by record, order and block numbers included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "block_dir.h"
#include "format.h"
#include "header.h"
#include "pager.h"
#include "pdx/codec.h"
#include "pdx/engine.h"
#include "pdx/secondary_index.h"
#include "px.h"
#include "secondary.h"
#include "test_util.h"
#include "write_fixture.h"

namespace pdx {
namespace {

using testing::TempDir;
using Bytes = std::vector<uint8_t>;

// The records of a keyed file in chain order, each with its block.
struct Chained {
  std::vector<Bytes> recs;
  std::vector<uint16_t> blocks;
};

Chained read_chain(FileSystem* fs, const std::string& path, HeaderKind kind) {
  Chained out;
  auto f = fs->open(path, OpenMode::kRead);
  EXPECT_TRUE(f.ok()) << path;
  if (!f.ok()) return out;
  auto h = read_header(*f.value(), kind);
  EXPECT_TRUE(h.ok()) << h.status().to_string();
  if (!h.ok()) return out;
  Pager pager(f.value().get(), h->info.header_size, h->info.block_size, h->checksum);
  BlockDirectory dir;
  EXPECT_TRUE(pager.reset().ok());
  Status st = dir.build(pager, h.value());
  if (st.ok()) st = dir.complete();
  EXPECT_TRUE(st.ok()) << st.to_string();
  const uint32_t R = h->info.record_size;
  for (const auto& e : dir.entries()) {
    const uint8_t* b = nullptr;
    EXPECT_TRUE(pager.read_block(e.block, &b).ok());
    if (b == nullptr) break;
    for (uint32_t i = 0; i < e.count; ++i) {
      const uint8_t* r = b + fmt::kBlockHeaderSize + size_t(i) * R;
      out.recs.emplace_back(r, r + R);
      out.blocks.push_back(e.block);
    }
  }
  return out;
}

// What a fresh build of the index from the table holds, in order.
std::vector<Bytes> fresh_build(FileSystem* fs, const std::string& db_path, const SecondaryIndex& ix) {
  auto f = fs->open(db_path, OpenMode::kRead);
  auto h = read_header(*f.value());
  const Chained table = read_chain(fs, db_path, HeaderKind::kTable);
  std::vector<Bytes> out;
  for (size_t i = 0; i < table.recs.size(); ++i) {
    Bytes e(ix.header.info.record_size);
    make_index_record(ix, h.value(), table.recs[i].data(), table.blocks[i], e.data());
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [&](const Bytes& a, const Bytes& b) { return compare_index_records(ix, a.data(), b.data()) < 0; });
  return out;
}

// Compares every maintained index with a fresh build. Block numbers that
// the real file had stale from the start (`stale`: key part -> Blk Num) may
// stay so while their record is not stored.
void expect_indexes_fresh(const std::string& db_path, const std::map<Bytes, uint16_t>& stale,
                          const std::string& where) {
  FileSystem* fs = default_file_system();
  auto f = fs->open(db_path, OpenMode::kRead);
  auto h = read_header(*f.value());
  auto indexes = read_secondary_indexes(fs, db_path, h.value());
  ASSERT_TRUE(indexes.ok()) << indexes.status().to_string();
  for (const auto& ix : indexes.value()) {
    if (!ix.maintained) continue;
    const std::vector<Bytes> want = fresh_build(fs, db_path, ix);
    const Chained got = read_chain(fs, ix.x_path, HeaderKind::kTableOrIndex);
    ASSERT_EQ(got.recs.size(), want.size()) << where << " " << ix.x_path;
    for (size_t i = 1; ix.unique && i < want.size(); ++i)
      ASSERT_FALSE(same_index_values(ix, want[i - 1].data(), want[i].data()))
          << where << ": two records share a value of the unique index " << ix.name;
    const size_t key_bytes = ix.header.fields.back().offset;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(std::equal(want[i].begin(), want[i].begin() + long(key_bytes), got.recs[i].begin()))
          << where << " " << ix.x_path << " record " << i << " is not the one a fresh build has there";
      const uint16_t want_block = index_record_block(ix, want[i].data());
      const uint16_t got_block = index_record_block(ix, got.recs[i].data());
      if (want_block == got_block) continue;
      auto it = stale.find(Bytes(got.recs[i].begin(), got.recs[i].begin() + long(key_bytes)));
      EXPECT_TRUE(it != stale.end() && it->second == got_block)
          << where << " " << ix.x_path << " record " << i << " names block " << got_block << ", it is in "
          << want_block;
    }
    // The .Y describes the .X's chain as a .PX describes a table's.
    auto yf = fs->open(ix.y_path, OpenMode::kRead);
    ASSERT_TRUE(yf.ok()) << ix.y_path;
    auto level1 = read_px_level1(*yf.value());
    ASSERT_TRUE(level1.ok()) << where << " " << level1.status().to_string();
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    for (size_t i = 0; i < got.blocks.size(); ++i) {
      if (i == 0 || got.blocks[i] != got.blocks[i - 1]) blocks.emplace_back(got.blocks[i], 0);
      ++blocks.back().second;
    }
    std::vector<Problem> problems;
    check_px_against_blocks(level1.value(), blocks, &problems);
    for (const auto& p : problems) ADD_FAILURE() << where << " " << ix.y_path << ": " << p.message;
    // The .X's own header counts what its chain holds.
    auto xf = fs->open(ix.x_path, OpenMode::kRead);
    auto xh = read_header(*xf.value(), HeaderKind::kTableOrIndex);
    EXPECT_EQ(xh->num_records, want.size()) << where << " " << ix.x_path;
  }
}

std::map<Bytes, uint16_t> stale_blocks(const std::string& db_path) {
  std::map<Bytes, uint16_t> out;
  FileSystem* fs = default_file_system();
  auto f = fs->open(db_path, OpenMode::kRead);
  auto h = read_header(*f.value());
  auto indexes = read_secondary_indexes(fs, db_path, h.value());
  for (const auto& ix : indexes.value()) {
    if (!ix.maintained) continue;
    const std::vector<Bytes> want = fresh_build(fs, db_path, ix);
    const Chained got = read_chain(fs, ix.x_path, HeaderKind::kTableOrIndex);
    const size_t key_bytes = ix.header.fields.back().offset;
    for (size_t i = 0; i < got.recs.size() && i < want.size(); ++i)
      if (index_record_block(ix, want[i].data()) != index_record_block(ix, got.recs[i].data()))
        out[Bytes(got.recs[i].begin(), got.recs[i].begin() + long(key_bytes))] =
            index_record_block(ix, got.recs[i].data());
  }
  return out;
}

// A random value for a field of a type the test varies; false for the rest.
bool random_value(const FieldDesc& f, std::mt19937& rng, uint8_t* out) {
  switch (f.type) {
    case FieldType::kAlpha: {
      static const char* kWords[] = {"alpha", "Alpha", "BETA", "beta", "Gamma", "delta", "", "Zeta", "eta"};
      std::string s = kWords[rng() % 9];
      if (!s.empty()) s += std::to_string(rng() % 7);
      if (s.size() > f.size) s.resize(f.size);
      codec::encode_alpha(s, out, f.size);
      return true;
    }
    case FieldType::kShort:
      codec::encode_short(static_cast<int16_t>(rng() % 60), out);
      return true;
    case FieldType::kNumber:
      codec::encode_double(0.5 * static_cast<double>(rng() % 600), out);
      return true;
    case FieldType::kLong:
    case FieldType::kAutoInc:
      codec::encode_long(static_cast<int32_t>(rng() % 400), out);
      return true;
    default:
      return false;
  }
}

struct StoreCase {
  const char* name;
  const char* dir;    // relative to the fixture root; null: a table made here
  const char* table;  // the .DB
  std::vector<SecondaryIndexSpec> indexes;  // for a table made here
  const char* password = "";                 // for a table made here
};

class SecondaryStores : public ::testing::TestWithParam<StoreCase> {};

TEST_P(SecondaryStores, RandomStoresKeepEveryMaintainedIndexEqualToAFreshBuild) {
  const StoreCase fc = GetParam();
  TempDir dir;
  if (fc.dir != nullptr) {
    const auto src = testing::fixtures() / fc.dir;
    if (!std::filesystem::exists(src / fc.table)) GTEST_SKIP() << "fixture table absent: " << (src / fc.table);
    const std::string stem = std::filesystem::path(fc.table).stem().string();
    for (const auto& e : std::filesystem::directory_iterator(src)) {
      const std::string name = e.path().filename().string();
      if (name.size() > stem.size() && name.compare(0, stem.size() + 1, stem + ".") == 0)
        dir.copy((std::filesystem::path(fc.dir) / name).string());
    }
  } else {
    // Id (Number, the key), Name (Alpha 20), Val (Number) in 1 KB blocks.
    std::vector<wt::Row> rows;
    for (int i = 0; i < 150; ++i) rows.push_back({i * 3, i % 5 ? "item" + std::to_string(i % 17) : "Item", 0.5 * i});
    ASSERT_TRUE(wt::create(default_file_system(), dir.str() + fc.table, true, 70, fc.password, rows).ok());
    for (const auto& index_spec : fc.indexes) {
      auto added = add_secondary_index(default_file_system(), dir.str() + fc.table, index_spec);
      ASSERT_TRUE(added.ok()) << added.status().to_string();
    }
  }
  const std::string db_path = dir.str() + fc.table;
  const auto stale = stale_blocks(db_path);
  expect_indexes_fresh(db_path, stale, "before any store");

  auto engine = create_engine();
  if (*fc.password != 0) engine->add_password(fc.password);
  auto db = engine->connect(dir.str());
  ASSERT_TRUE(db.ok());
  auto opened = db.value()->open_table(fc.table, {});
  ASSERT_TRUE(opened.ok()) << opened.status().to_string();
  Table& t = *opened.value();
  const auto& fields = t.fields();

  std::mt19937 rng(77);
  Record rec;
  int stored = 0, refused = 0;
  for (int step = 0; step < 600; ++step) {
    const uint32_t n = t.record_count();
    const int op = n == 0 ? 0 : static_cast<int>(rng() % 10);
    Status st;
    if (op < 4) {  // a new record: a copy of one, with new values
      if (n > 0) {
        ASSERT_TRUE(t.read(rng() % n, &rec).ok());
      } else {
        rec.data.assign(t.info().record_size, 0);
      }
      rec.new_blobs.clear();
      for (const auto& f : fields) {
        if (is_blob(f.type)) std::memset(rec.data.data() + f.offset, 0, f.size);
        random_value(f, rng, rec.data.data() + f.offset);
      }
      auto r = t.insert(0, rec);
      st = r.status();
    } else if (op < 8) {  // one field of a record changed
      const uint32_t seq = rng() % n;
      ASSERT_TRUE(t.read(seq, &rec).ok());
      rec.new_blobs.clear();
      const FieldDesc& f = fields[rng() % fields.size()];
      if (!random_value(f, rng, rec.data.data() + f.offset)) continue;
      auto r = t.modify(seq, rec);
      st = r.status();
    } else {
      st = t.remove(rng() % n);
    }
    if (st.ok()) {
      ++stored;
    } else {
      ASSERT_EQ(st.code(), err::kKeyViolation) << st.to_string();
      ++refused;
    }
    if (step % 25 == 24) {
      ASSERT_TRUE(opened.value()->sync().ok());  // the files as another reader finds them
      expect_indexes_fresh(db_path, stale, "after step " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
  }
  opened.value().reset();
  expect_indexes_fresh(db_path, stale, "at the end");
  auto problems = db.value()->check_table(fc.table, {});
  ASSERT_TRUE(problems.ok());
  for (const auto& p : problems.value()) ADD_FAILURE() << p.check << ": " << p.message;
  EXPECT_GT(stored, 300);
  RecordProperty("stored", stored);
  RecordProperty("refused", refused);
}

SecondaryIndexSpec index_spec(std::vector<int> fields, std::vector<bool> desc, bool nocase, bool unique, const char* name) {
  SecondaryIndexSpec s;
  s.fields = std::move(fields);
  s.descending = std::move(desc);
  s.case_insensitive = nocase;
  s.unique = unique;
  s.name = name;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, SecondaryStores,
    ::testing::Values(
        // Tables made here: one field; case-insensitive text; composite with a
        // descending field; unique (stores that repeat a value are refused).
        StoreCase{"Made", nullptr, "T.DB",
                  {index_spec({1}, {}, false, false, ""), index_spec({1}, {}, true, false, "NameNoCase"),
                   index_spec({1, 2}, {false, true}, false, false, "NameValDesc")}},
        StoreCase{"MadeUnique", nullptr, "T.DB", {index_spec({2}, {}, false, true, "ValUnique")}},
        StoreCase{"MadeEncrypted", nullptr, "T.DB", {index_spec({1, 2}, {true, false}, true, false, "NameVal")}, "pw"},
        // Real tables with the indexes another engine made.
        StoreCase{"CUSTOMER", "leonhad-paradoxdriver/db", "CUSTOMER.DB", {}},
        StoreCase{"AREACODES", "leonhad-paradoxdriver/db", "AREACODES.DB", {}},
        StoreCase{"C", "leonhad-paradoxdriver/joins", "C.DB", {}},
        StoreCase{"fk4", "leonhad-paradoxdriver/joins", "fk4.db", {}}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pdx

namespace pdx {
namespace {

// An index another program left behind while it stored to the table (its
// count unlike the table's, or a record changed under it) is built anew by
// the next store, which then succeeds.
TEST(SecondaryStores, AnIndexLeftOutOfStepIsRebuiltByTheNextStore) {
  struct Case {
    const char* name;
    std::function<Status(Table&)> behind_its_back;
  };
  const std::vector<Case> cases = {
      {"a record added", [](Table& t) { return t.insert(0, wt::encode({1, "added", 1})).status(); }},
      {"a record removed", [](Table& t) { return t.remove(3); }},
      {"an indexed value changed", [](Table& t) { return t.modify(5, wt::encode({15, "changed", 2.5})).status(); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string db_path = dir.str() + "T.DB";
    std::vector<wt::Row> rows;
    for (int i = 0; i < 60; ++i) rows.push_back({i * 3, "n" + std::to_string(i % 7), 0.5 * i});
    ASSERT_TRUE(wt::create(default_file_system(), db_path, true, 70, "", rows).ok());
    SecondaryIndexSpec s;
    s.fields = {1};
    auto added = add_secondary_index(default_file_system(), db_path, s);
    ASSERT_TRUE(added.ok()) << added.status().to_string();
    const std::string x = added.value(), y = y_path_for(x);
    auto engine = create_engine();
    auto db = engine->connect(dir.str());
    {
      // The index files away while the table is written, then back.
      std::filesystem::rename(x, x + ".away");
      std::filesystem::rename(y, y + ".away");
      auto t = db.value()->open_table("T.DB", {});
      ASSERT_TRUE(t.ok());
      ASSERT_TRUE(c.behind_its_back(*t.value()).ok()) << c.name;
      t.value().reset();
      std::filesystem::rename(x + ".away", x);
      std::filesystem::rename(y + ".away", y);
    }
    auto t = db.value()->open_table("T.DB", {});
    ASSERT_TRUE(t.ok()) << t.status().to_string();
    auto stored = t.value()->modify(10, wt::encode({1000, "after", 9}));
    ASSERT_TRUE(stored.ok()) << c.name << ": " << stored.status().to_string();
    t.value().reset();
    expect_indexes_fresh(db_path, {}, c.name);
  }
}

}  // namespace
}  // namespace pdx
