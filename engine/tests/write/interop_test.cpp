// Tables we edit, read by pxlib: the same values as our dump. And copies of
// the real fixture tables, edited by a long seeded sequence of stores, still
// pass the checker and their .PX finds every record by key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "check.h"
#include "dump_format.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "px.h"
#include "record_size_cases.h"
#include "state_probe.h"
#include "test_util.h"
#include "write_fixture.h"
#include "corpus.h"

namespace pdx::testing {
namespace {

namespace fs = std::filesystem;

std::string our_rows(Table& t) {
  pdxdump::Options opt;
  opt.full_blobs = true;
  std::string s;
  Record rec;
  for (uint32_t seq = 0; seq < t.record_count(); ++seq) {
    if (!t.read(seq, &rec).ok()) return s + "!record\n";
    for (size_t f = 0; f < t.fields().size(); ++f) {
      auto v = pdxdump::dump_value(t, f, rec, opt);
      if (f) s.push_back('\t');
      s += v.ok() ? v.value() : "!error";
    }
    s.push_back('\n');
  }
  return s;
}

std::vector<std::string> problems_of(FileSystem* fsys, const std::string& path) {
  std::vector<std::string> out;
  auto p = check_table_file(fsys, path, {});
  if (!p.ok()) return {p.status().to_string()};
  for (const auto& x : p.value()) out.push_back(x.check + ": " + x.message);
  return out;
}

// The BLObs of a record as new contents, so a copy of it owns its own space.
Status own_blobs(Table& t, Record* rec) {
  for (size_t f = 0; f < t.fields().size(); ++f) {
    if (!is_blob(t.fields()[f].type)) continue;
    std::vector<uint8_t> v;
    PDX_RETURN_IF_ERROR(t.read_blob(f, *rec, &v));
    rec->new_blobs[f] = std::move(v);
  }
  return Status();
}

class BlobInterop : public ::testing::TestWithParam<std::string> {};

TEST_P(BlobInterop, KeyedTableWithMemosAfterManyStoresReadsTheSameThroughPxlib) {
  const std::string password = GetParam();
  TempDir dir;
  TableSpec table_spec;
  table_spec.level = 70;
  table_spec.block_size = 2048;
  table_spec.fields = {{"Id", FieldType::kLong}, {"Name", FieldType::kAlpha, 30}, {"Memo", FieldType::kMemo, 15},
                 {"Amount", FieldType::kCurrency}};
  table_spec.key_fields = 1;
  table_spec.password = password;
  ASSERT_TRUE(create_table(default_file_system(), dir.str() + "K.DB", table_spec, [](Record*, bool* more) {
                *more = false;
                return Status();
              }).ok());
  auto engine = create_engine();
  engine->add_password(password);
  auto db = engine->connect(dir.str());
  auto t = db.value()->open_table("K.DB", {});
  ASSERT_TRUE(t.ok()) << t.status().to_string();
  Table& table = *t.value();
  std::mt19937 rng(99);
  auto make = [&](int32_t id, int step) {
    Record rec;
    rec.data.assign(table.info().record_size, 0);
    codec::encode_long(id, rec.data.data());
    codec::encode_alpha("name " + std::to_string(step), rec.data.data() + 4, 30);
    codec::encode_double(step * 1.25, rec.data.data() + 4 + 30 + 15);
    const size_t len = rng() % 4 == 0 ? 0 : rng() % 2 ? 1 + rng() % 14 : 100 + rng() % 5000;
    std::vector<uint8_t> memo(len);
    for (auto& c : memo) c = static_cast<uint8_t>('a' + rng() % 26);
    rec.new_blobs[2] = memo;
    return rec;
  };
  for (int step = 0; step < 1200; ++step) {
    const uint32_t n = table.record_count();
    const int op = n < 50 ? 0 : int(rng() % 10);
    Status st;
    if (op < 4)
      st = table.insert(0, make(int32_t(rng() % 3000), step)).status();
    else if (op < 6)
      st = table.remove(rng() % n);
    else
      st = table.modify(rng() % n, make(rng() % 2 ? int32_t(rng() % 3000) : -1, step)).status();
    if (st.code() == err::kKeyViolation) continue;
    ASSERT_TRUE(st.ok()) << "step " << step << ": " << st.to_string();
  }
  ASSERT_TRUE(table.sync().ok());  // the files as another reader finds them
  EXPECT_EQ(problems_of(default_file_system(), dir.str() + "K.DB"), std::vector<std::string>{});
  std::string err;
  EXPECT_EQ(pxlib_rows(dir.str() + "K.DB", &err), our_rows(table));
  EXPECT_EQ(err, "");
  // Freed .MB space is taken again: the file does not grow with every store.
  // (About 180 units here; without reuse some 500.)
  EXPECT_LT(fs::file_size(dir.path() / "K.MB"), 300u * 4096u);
}

INSTANTIATE_TEST_SUITE_P(Interop, BlobInterop, ::testing::Values("", "secret"),
                         [](const auto& info) { return info.param.empty() ? "Clear" : "Encrypted"; });

// Every fixture table that opens for writing and that pxlib reads the same
// as we do before the edits.
TEST(Interop, FixtureTablesStayCleanAndIndexedAfterSeededStores) {
  SKIP_WITHOUT_CORPUS();
  int edited = 0;
  int looked_up = 0;
  int compared = 0;
  for (const auto& rel : fixture_tables()) {
    SCOPED_TRACE(rel);
    TempDir dir;
    const fs::path src = fixtures() / rel;
    for (const auto& e : fs::directory_iterator(src.parent_path())) {
      const std::string stem = e.path().stem().string();
      if (e.is_regular_file() && stem == src.stem().string()) dir.copy(fs::relative(e.path(), fixtures()).string());
    }
    const std::string name = src.filename().string();
    auto engine = create_engine();
    auto db = engine->connect(dir.str());
    auto opened = db.value()->open_table(name, {});
    if (!opened.ok()) continue;  // read-only reasons, passwords: not ours to edit
    Table& t = *opened.value();
    if (!problems_of(default_file_system(), dir.str() + name).empty()) continue;
    std::string err;
    const bool peer_agrees = pxlib_rows(dir.str() + name, &err) == our_rows(t) && err.empty();

    std::mt19937 rng(std::hash<std::string>{}(rel) & 0xFFFF);
    std::vector<Record> pool;  // records taken out, with their BLObs
    int stores = 0;
    for (int step = 0; step < 150; ++step) {
      const uint32_t n = t.record_count();
      const int op = n == 0 ? 0 : int(rng() % 3);
      Status st;
      if (op == 0 && !pool.empty()) {
        const size_t i = rng() % pool.size();
        st = t.insert(uint32_t(rng() % (n + 1)), pool[i]).status();
        if (st.ok()) pool.erase(pool.begin() + i);
      } else if (op == 1 || (op == 0 && n > 0)) {
        Record rec;
        const uint32_t at = uint32_t(rng() % n);
        ASSERT_TRUE(t.read(at, &rec).ok());
        { const Status b = own_blobs(t, &rec); ASSERT_TRUE(b.ok()) << rel << " step " << step << ": " << b.to_string(); }
        st = t.remove(at);
        if (st.ok()) pool.push_back(rec);
      } else if (n > 1) {
        // A record takes the non-key fields of another (its BLObs copied).
        const uint32_t a = uint32_t(rng() % n), b = uint32_t(rng() % n);
        Record ra, rb;
        ASSERT_TRUE(t.read(a, &ra).ok());
        ASSERT_TRUE(t.read(b, &rb).ok());
        ASSERT_TRUE(own_blobs(t, &rb).ok());
        const auto& fields = t.fields();
        for (size_t f = size_t(t.info().key_fields); f < fields.size(); ++f)
          if (rng() % 2 && !is_blob(fields[f].type))
            std::copy_n(rb.data.begin() + fields[f].offset, fields[f].size, ra.data.begin() + fields[f].offset);
          else if (is_blob(fields[f].type) && rng() % 2)
            ra.new_blobs[f] = rb.new_blobs[f];
        // Keyed: sometimes the key of a record taken out (free again).
        if (t.info().keyed && !pool.empty() && rng() % 2) {
          const Record& k = pool[rng() % pool.size()];
          uint32_t key = 0;
          for (int i = 0; i < t.info().key_fields; ++i) key += fields[i].size;
          std::copy_n(k.data.begin(), key, ra.data.begin());
        }
        st = t.modify(a, ra).status();
      }
      if (st.code() == err::kKeyViolation || st.code() == err::kMinValue || st.code() == err::kMaxValue ||
          st.code() == err::kRequired)
        continue;
      ASSERT_TRUE(st.ok()) << "step " << step << ": " << st.to_string();
      ++stores;
    }
    ++edited;
    ASSERT_TRUE(t.sync().ok());
    EXPECT_EQ(problems_of(default_file_system(), dir.str() + name), std::vector<std::string>{});
    if (peer_agrees) {
      ++compared;
      EXPECT_EQ(pxlib_rows(dir.str() + name, &err), our_rows(t));
      EXPECT_EQ(err, "");
    }
    if (t.info().keyed) {
      // Every record found through the index: the last level-1 entry whose
      // key is not above the record's names the block that holds it.
      auto px_file = default_file_system()->open(dir.str() + fs::path(name).stem().string() + ".PX", OpenMode::kRead);
      if (!px_file.ok())
        px_file = default_file_system()->open(dir.str() + fs::path(name).stem().string() + ".px", OpenMode::kRead);
      ASSERT_TRUE(px_file.ok());
      auto level1 = read_px_level1(*px_file.value());
      ASSERT_TRUE(level1.ok()) << level1.status().to_string();
      std::map<uint32_t, uint32_t> seq_block;  // first seq of each block, in chain order
      uint32_t seq = 0;
      std::vector<std::pair<uint32_t, uint32_t>> ranges;  // block, first seq
      for (const auto& e : level1.value()) {
        ranges.push_back({e.block, seq});
        seq += e.count;
      }
      ASSERT_EQ(seq, t.record_count());
      const bool byte_order = t.info().sort_order_name == "ascii" || t.info().level < 40;
      // Keys whose order against an entry this engine cannot tell (Alpha
      // bytes outside ASCII under a collation it does not know) are left to
      // the checker's block-by-block comparison of the index.
      Record rec;
      for (uint32_t s = 0; s < t.record_count(); ++s) {
        ASSERT_TRUE(t.read(s, &rec).ok());
        size_t found = 0;
        bool all_known = true;
        for (size_t i = 0; i < level1.value().size(); ++i) {
          std::vector<uint8_t> probe_rec(rec.data.size(), 0);
          std::copy(level1.value()[i].key.begin(), level1.value()[i].key.end(), probe_rec.begin());
          bool known = true;
          const int c = compare_keys(probe_rec.data(), rec.data.data(), t.fields(), t.info().key_fields, byte_order, &known);
          all_known &= known;
          if (known && c <= 0) found = i;
        }
        if (!all_known) continue;
        ++looked_up;
        const uint32_t first = ranges[found].second;
        const uint32_t count = level1.value()[found].count;
        EXPECT_TRUE(s >= first && s < first + count) << "record " << s << " not under its index entry";
      }
    }
  }
  std::printf("edited %d fixture tables (%d compared with pxlib), %d records looked up through the index\n", edited,
              compared, looked_up);
  EXPECT_GT(looked_up, 1000);
  EXPECT_GT(edited, 20);
}

TEST(Interop, PdxtoolEditAppliesAScriptAndStopsAtTheFirstFailingLine) {
  TempDir dir;
  std::vector<wt::Row> rows;
  for (int i = 0; i < 30; ++i) rows.push_back({i * 10, "r" + std::to_string(i), double(i)});
  ASSERT_TRUE(wt::create(default_file_system(), dir.str() + "E.DB", true, 70, "", rows).ok());
  {
    std::ofstream script(dir.str() + "s.tsv");
    script << "set\t0\tNAME\tfirst\n"            // a name in any case
           << "set\t1\t3\t2.5\n"                 // a field by number
           << "insert\t0\t5\tfive\t5\n"          // keyed: the key decides
           << "append\t1000\tlast\t\\N\n"        // a blank value
           << "delete\t2\n"
           << "insert\t0\t20\tdup\t1\n"          // key violation: stops here
           << "append\t2000\tnever\t1\n";
  }
  const std::string cmd = std::string(RENUMERO_BIN_DIR) + "/pdxtool edit " + dir.str() + "E.DB " + dir.str() +
                          "s.tsv 2>" + dir.str() + "err.txt";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  std::ifstream err_in(dir.str() + "err.txt");
  std::string err((std::istreambuf_iterator<char>(err_in)), std::istreambuf_iterator<char>());
  EXPECT_NE(err.find("line 6"), std::string::npos) << err;
  EXPECT_NE(err.find("$2901"), std::string::npos) << err;

  auto engine = create_engine();
  auto db = engine->connect(dir.str());
  auto t = db.value()->open_table("E.DB", {true, false});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value()->record_count(), 31u);  // 30 + insert + append - delete
  Record rec;
  ASSERT_TRUE(t.value()->read(0, &rec).ok());
  EXPECT_EQ(wt::decode(rec), (wt::Row{0, "first", 0}));
  ASSERT_TRUE(t.value()->read(1, &rec).ok());
  EXPECT_EQ(wt::decode(rec), (wt::Row{5, "five", 5}));
  ASSERT_TRUE(t.value()->read(2, &rec).ok());  // row 2 (id 10) was deleted; id 20 follows
  EXPECT_EQ(wt::decode(rec).id, 20);
  ASSERT_TRUE(t.value()->read(30, &rec).ok());
  EXPECT_EQ(wt::decode(rec), (wt::Row{1000, "last", 0}));
  EXPECT_EQ(problems_of(default_file_system(), dir.str() + "E.DB"), std::vector<std::string>{});
  std::string perr;
  EXPECT_EQ(pxlib_rows(dir.str() + "E.DB", &perr), our_rows(*t.value()));
}

// Large records (one or two per block, exact fills), every store kind in a
// row on one table: after each store pxlib reads what our engine reads.
TEST(Interop, LargeRecordsAfterEveryStoreKindReadTheSameThroughPxlib) {
  for (const rs::Shape& shape : rs::shapes())
    for (bool keyed : {false, true})
      for (const std::string password : {"", "big records"}) {
        SCOPED_TRACE(std::string(shape.name) + (keyed ? " keyed" : " unkeyed") +
                     (password.empty() ? "" : " encrypted"));
        TempDir dir;
        rs::Model model;
        ASSERT_TRUE(
            rs::create(default_file_system(), dir.str() + "T.DB", shape, keyed, password, &model)
                .ok());
        auto engine = create_engine();
        engine->add_password(password);
        auto db = engine->connect(dir.str());
        ASSERT_TRUE(db.ok());
        auto t = db.value()->open_table("T.DB", {});
        ASSERT_TRUE(t.ok()) << t.status().to_string();
        for (const rs::Store& st : rs::stores()) {
          SCOPED_TRACE(st.name);
          // The stores are written for the first five records: start each
          // from them again (a table that already went through the others).
          while (t.value()->record_count() > 0) ASSERT_TRUE(t.value()->remove(0).ok());
          model.clear();
          for (int id : rs::first_ids()) {
            Record rec;
            rec.data = rs::make(shape, id, 0);
            ASSERT_TRUE(t.value()->append(rec).ok());
            model.push_back(rec.data);
          }
          ASSERT_TRUE(rs::apply(*t.value(), shape, keyed, st, &model));
          ASSERT_TRUE(rs::holds(*t.value(), model));
          ASSERT_TRUE(t.value()->sync().ok());
          std::string err;
          EXPECT_EQ(pxlib_rows(dir.str() + "T.DB", &err), our_rows(*t.value()));
          EXPECT_EQ(err, "");
          EXPECT_EQ(problems_of(default_file_system(), dir.str() + "T.DB"),
                    std::vector<std::string>{});
        }
      }
}

}  // namespace
}  // namespace pdx::testing
