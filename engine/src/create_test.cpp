// Tables made by TableBuilder, read back through the engine's own reader,
// checker and index reader.
#include "pdx/create.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "format.h"
#include "pdx/codec.h"
#include "pdx/engine.h"
#include "px.h"

namespace pdx {
namespace {

// Writes tables into a memory file system with TableBuilder or create_table, then connects an
// engine to the same files and compares what it reads with what was put in. Made bundles the file
// system, the engine and one lazily opened connection, and is built afresh for a test or case so
// that no files carry over. A table has to be written before the first db() call, since connecting
// needs a file under /t/. Rows start as zeroed records from record_of, and the tests then fill
// fields by position, so they depend on the field order set in the specs.
struct Made {
  // Declared first so that it is destroyed last: the engine keeps a plain pointer to it, and the
  // connection in turn points into the engine.
  std::unique_ptr<FileSystem> fs = make_memory_file_system();
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Database> db_;

  Made() { engine = create_engine(fs.get()); }
  // Connected on first use: the memory file system has a directory only
  // once a file lies in it.
  Database* db() {
    // A failed connect is recorded as a test failure and leaves db_ empty, so the caller gets null
    // and the next call tries again.
    if (!db_) {
      auto d = engine->connect("/t/");
      EXPECT_TRUE(d.ok()) << d.status().to_string();
      if (d.ok()) db_ = std::move(d.value());
    }
    return db_.get();
  }
  // Reads the raw file without going through the engine, so a test can look at what is really
  // stored, encrypted or not.
  std::vector<uint8_t> bytes(const std::string& path) {
    auto f = fs->open(path, OpenMode::kRead);
    EXPECT_TRUE(f.ok()) << path;
    if (!f.ok()) return {};
    std::vector<uint8_t> b(f.value()->size().value());
    size_t got = 0;
    EXPECT_TRUE(f.value()->read_at(0, b.data(), b.size(), &got).ok());
    return b;
  }
  // A failed listing gives the same empty result as a directory without files.
  std::vector<std::string> names() {
    auto l = fs->list("/t/");
    std::vector<std::string> n = l.ok() ? l.value() : std::vector<std::string>{};
    std::sort(n.begin(), n.end());
    return n;
  }
  // Adds one failure for each problem the checker reports, so a broken table shows its whole list
  // at once.
  void expect_clean_check(const std::string& name) {
    auto problems = db()->check_table(name, {});
    ASSERT_TRUE(problems.ok()) << problems.status().to_string();
    for (const auto& p : problems.value()) ADD_FAILURE() << name << ": " << p.check << ": " << p.message;
  }
};

Record record_of(const TableLayout& l) {
  // Zero bytes stand for a blank field, so a test only encodes the fields it wants filled.
  Record r;
  r.data.assign(l.record_size(), 0);
  return r;
}

// Fields of every type a level allows, one record per row value.
TableSpec spec_for_level(int level) {
  // Positions matter to the callers: 0 to 4 exist at each level, the memo is field 5 from level 40
  // on, and Id, Ok and Amount are 6, 7 and 8 from level 50 on. New fields belong at the end.
  TableSpec s;
  s.level = level;
  s.fields = {{"Name", FieldType::kAlpha, 12}, {"When", FieldType::kDate}, {"Count", FieldType::kShort},
              {"Price", FieldType::kCurrency}, {"Weight", FieldType::kNumber}};
  if (level >= 40) s.fields.push_back({"Note", FieldType::kMemo, 15});
  if (level >= 50) {
    s.fields.push_back({"Id", FieldType::kLong});
    s.fields.push_back({"Ok", FieldType::kLogical});
    s.fields.push_back({"Amount", FieldType::kBcd, 0, 2});
  }
  return s;
}

TEST(CreateTable, EveryLevelReadsBack) {
  const struct {
    int level;
    uint8_t version;
  } cases[] = {{30, 0x03}, {35, 0x04}, {40, 0x09}, {50, 0x0B}, {70, 0x0C}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Made m;
    TableSpec table_spec = spec_for_level(c.level);
    auto layout = TableLayout::of(table_spec).value();
    std::vector<Record> rows;
    for (int i = 0; i < 300; ++i) {  // several blocks
      Record r = record_of(layout);
      const auto& f = layout.fields();
      codec::encode_alpha("item " + std::to_string(i), r.data.data() + f[0].offset, f[0].size);
      codec::encode_long(730120 + i, r.data.data() + f[1].offset);
      // Runs from -150 to 149, so negative values, zero and positive values all pass through the
      // encoding.
      codec::encode_short(static_cast<int16_t>(i - 150), r.data.data() + f[2].offset);
      codec::encode_double(i * 1.25, r.data.data() + f[3].offset);
      if (i % 7) codec::encode_double(-i / 3.0, r.data.data() + f[4].offset);  // some blank
      // Every third record gets a memo of varying length: record 3 has 33 bytes, record 270 has
      // 2970, and record 273 wraps round to 3. Record 0 gets an entry of length zero, which must
      // read back like no memo at all.
      if (c.level >= 40 && i % 3 == 0)
        r.new_blobs[5] = std::vector<uint8_t>(size_t(i) * 11 % 3000, static_cast<uint8_t>('a' + i % 26));
      if (c.level >= 50) {
        codec::encode_long(i, r.data.data() + f[6].offset);
        codec::encode_logical(i % 2, r.data.data() + f[7].offset);
      }
      rows.push_back(r);
    }
    size_t next = 0;
    // The callback is asked for one record at a time; clearing *more ends the table, and the
    // record is then left untouched.
    ASSERT_TRUE(create_table(m.fs.get(), "/t/T.DB", table_spec, [&](Record* r, bool* more) {
                  *more = next < rows.size();
                  if (*more) *r = rows[next++];
                  return Status();
                }).ok());
    auto t = m.db()->open_table("T.DB", {});
    ASSERT_TRUE(t.ok()) << t.status().to_string();
    EXPECT_EQ((*t)->info().version_byte, c.version);
    ASSERT_EQ((*t)->record_count(), rows.size());
    Record got;
    for (uint32_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE((*t)->read(i, &got).ok());
      // Below level 40 the spec has no memo, so the stored record must equal the given one byte
      // for byte.
      if (c.level < 40) {
        EXPECT_EQ(got.data, rows[i].data) << "record " << i;
        continue;
      }
      // Compare everything but the memo field's leader and descriptor.
      const FieldDesc& memo = layout.fields()[5];
      // Only the copy that was read needs its memo bytes cleared. The given record still has zeros
      // there, because its memo went in through new_blobs.
      std::vector<uint8_t> a = got.data, b = rows[i].data;
      std::fill(a.begin() + memo.offset, a.begin() + memo.offset + memo.size, 0);
      EXPECT_EQ(a, b) << "record " << i;
      std::vector<uint8_t> blob;
      ASSERT_TRUE((*t)->read_blob(5, got, &blob).ok());
      auto want = rows[i].new_blobs.count(5) ? rows[i].new_blobs.at(5) : std::vector<uint8_t>{};
      EXPECT_EQ(blob, want) << "memo of record " << i;
    }
    m.expect_clean_check("T.DB");
  }
}

TEST(CreateTable, PasswordProtectsAndIsNeverStored) {
  Made m;
  TableSpec table_spec = spec_for_level(70);
  table_spec.password = "Sesame-1234";
  auto layout = TableLayout::of(table_spec).value();
  Record r = record_of(layout);
  codec::encode_alpha("secret-row", r.data.data(), 12);
  r.new_blobs[5] = std::vector<uint8_t>(500, 'Q');  // to the .MB
  // Lets the callback deliver exactly one record: the first call sees 0 and says there is more,
  // the second sees 1 and stops.
  int n = 0;
  ASSERT_TRUE(create_table(m.fs.get(), "/t/P.DB", table_spec, [&](Record* out, bool* more) {
                *more = n++ < 1;
                *out = r;
                return Status();
              }).ok());
  for (const char* file : {"/t/P.DB", "/t/P.MB"}) {
    auto b = m.bytes(file);
    std::string s(b.begin(), b.end());
    EXPECT_EQ(s.find("Sesame"), std::string::npos) << file;
    EXPECT_EQ(s.find("secret-row"), std::string::npos) << file;
    // A single Q can turn up in encrypted bytes by chance, a run of 100 practically cannot.
    EXPECT_EQ(s.find(std::string(100, 'Q')), std::string::npos) << file;
  }
  // No password has been added yet, so the open must fail with the rights error and not with a
  // read error.
  auto refused = m.db()->open_table("P.DB", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), err::kNoRights);
  // The connection made above is used again below. It refers to the engine's own password list, so
  // a password added after connecting still counts.
  m.engine->add_password("Sesame-1234");
  auto t = m.db()->open_table("P.DB", {});
  ASSERT_TRUE(t.ok()) << t.status().to_string();
  Record got;
  ASSERT_TRUE((*t)->read(0, &got).ok());
  EXPECT_EQ(codec::decode_alpha(got.data.data(), 12), "secret-row");
  std::vector<uint8_t> blob;
  ASSERT_TRUE((*t)->read_blob(5, got, &blob).ok());
  EXPECT_EQ(blob, r.new_blobs[5]);
  m.expect_clean_check("P.DB");
}

TableSpec keyed_spec() {
  TableSpec s;
  s.level = 70;
  s.fields = {{"Idx", FieldType::kLong}, {"Name", FieldType::kAlpha, 20}};
  s.key_fields = 1;
  return s;
}

TEST(CreateTable, KeyOrderViolationsLeaveNothing) {
  const struct {
    const char* what;
    std::vector<int> keys;
  } cases[] = {{"descending", {1, 2, 5, 4}}, {"repeated", {1, 2, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Made m;
    auto b = TableBuilder::begin(m.fs.get(), "/t/K.DB", keyed_spec());
    ASSERT_TRUE(b.ok());
    // Keeps the result of the last add; the loop stops at the first failure so that a later call
    // cannot replace it.
    Status last;
    for (int k : c.keys) {
      Record r = record_of((*b)->layout());
      codec::encode_long(k, r.data.data());
      last = (*b)->add(r);
      if (!last.ok()) break;
    }
    EXPECT_EQ(last.code(), err::kKeyViolation);
    // After a refused record the builder must not be able to complete the table from the records
    // it took before.
    EXPECT_FALSE((*b)->finish().ok());
    // Checked while the builder is still alive, so the files must be gone by the time finish
    // returns and not only after its destructor. The name is only fetched when the list is not
    // empty.
    EXPECT_TRUE(m.names().empty()) << m.names().front();
  }
}

TEST(CreateTable, RefusesBadSpecsAndOccupiedNames) {
  const struct {
    const char* what;
    std::function<void(TableSpec*)> change;
  } cases[] = {
      {"level", [](TableSpec* s) { s->level = 60; }},
      {"type above level", [](TableSpec* s) { s->level = 40; s->fields[0].type = FieldType::kAutoInc; }},
      {"memo in level 3", [](TableSpec* s) { s->level = 35; s->fields[1] = {"M", FieldType::kMemo, 20}; }},
      {"empty name", [](TableSpec* s) { s->fields[1].name = ""; }},
      {"same name", [](TableSpec* s) { s->fields[1].name = "IDX"; }},
      {"alpha size", [](TableSpec* s) { s->fields[1].size = 0; }},
      {"block size", [](TableSpec* s) { s->block_size = 8192; }},
      {"big block below level 7", [](TableSpec* s) { s->level = 50; s->block_size = 16384; }},
      {"blob key", [](TableSpec* s) { s->fields[0] = {"M", FieldType::kMemo, 20}; }},
      {"too many keys", [](TableSpec* s) { s->key_fields = 3; }},
  };
  // Each case spoils one thing in a spec that is otherwise valid, so the refusal can be put down
  // to that change. For example, IDX collides with Idx because field names are compared without
  // regard to case, and three key fields are more than the two fields there are.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableSpec s = keyed_spec();
    c.change(&s);
    Made m;
    auto b = TableBuilder::begin(m.fs.get(), "/t/K.DB", s);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.status().code(), err::kInvalidArgument);
    EXPECT_TRUE(m.names().empty());
  }
  // A file that would pass for a companion of the new table is in the way.
  for (const char* existing : {"/t/K.DB", "/t/k.db", "/t/K.px", "/t/K.MB", "/t/K.VAL", "/t/K.X02"}) {
    SCOPED_TRACE(existing);
    Made m;
    // Opening for creation leaves an empty file behind; the handle itself is closed at the end of
    // the statement.
    ASSERT_TRUE(m.fs->open(existing, OpenMode::kCreate).ok());
    auto b = TableBuilder::begin(m.fs.get(), "/t/K.DB", keyed_spec());
    EXPECT_FALSE(b.ok());
    // The file in the way must survive and nothing may be added beside it.
    EXPECT_EQ(m.names().size(), 1u);
  }
}

TEST(CreateTable, AutoIncrementKeepsGivenValuesAndFillsBlanks) {
  Made m;
  TableSpec s;
  s.fields = {{"N", FieldType::kAutoInc}, {"Name", FieldType::kAlpha, 8}};
  auto b = TableBuilder::begin(m.fs.get(), "/t/A.DB", s);
  ASSERT_TRUE(b.ok());
  const int given[] = {0, 10, 0, 4, 0};  // 0 = blank
  for (int v : given) {
    Record r = record_of((*b)->layout());
    if (v) codec::encode_long(v, r.data.data());
    ASSERT_TRUE((*b)->add(r).ok());
  }
  ASSERT_TRUE((*b)->finish().ok());
  auto t = m.db()->open_table("A.DB", {});
  ASSERT_TRUE(t.ok());
  // A blank takes the highest value so far plus one, and a given value raises that mark only if it
  // is larger. So the first blank gives 1, then 10 is kept, the next blank gives 11, 4 is kept
  // without lowering the mark, and the last blank gives 12.
  const int want[] = {1, 10, 11, 4, 12};
  Record got;
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE((*t)->read(i, &got).ok());
    int32_t v = 0;
    ASSERT_TRUE(codec::decode_long(got.data.data(), &v));
    EXPECT_EQ(v, want[i]) << i;
  }
  EXPECT_EQ((*t)->info().auto_inc, 12u);
}

// 100k records under a wide key: three index levels. Every data block must
// be reachable from the root, in chain order, with its count and first key.
TEST(CreateTable, LargeKeyedIndexLeadsToEveryRecord) {
  Made m;
  TableSpec s;
  s.fields = {{"Code", FieldType::kAlpha, 40}, {"Idx", FieldType::kLong}, {"Text", FieldType::kAlpha, 60}};
  s.key_fields = 2;
  auto b = TableBuilder::begin(m.fs.get(), "/t/BIG.DB", s);
  ASSERT_TRUE(b.ok());
  const uint32_t n = 100000;
  for (uint32_t i = 0; i < n; ++i) {
    Record r = record_of((*b)->layout());
    char code[16];
    // Three records in a row share a code and differ only in Idx, 0 to 2, so the keys ascend only
    // when both key fields count. The zero padding makes text order agree with numeric order.
    std::snprintf(code, sizeof code, "c%06u", i / 3);
    codec::encode_alpha(code, r.data.data(), 40);
    codec::encode_long(static_cast<int32_t>(i % 3), r.data.data() + 40);
    ASSERT_TRUE((*b)->add(r).ok());
  }
  ASSERT_TRUE((*b)->finish().ok());

  auto pxf = m.fs->open("/t/BIG.PX", OpenMode::kRead);
  ASSERT_TRUE(pxf.ok());
  auto px = read_px(*pxf.value());
  ASSERT_TRUE(px.ok()) << px.status().to_string();
  EXPECT_EQ(px->levels, 3u);
  auto t = m.db()->open_table("BIG.DB", {});
  ASSERT_TRUE(t.ok());
  ASSERT_EQ((*t)->record_count(), n);
  // A record takes 40 + 4 + 60 = 104 bytes, and a 2048-byte block has 2042 left after its 6-byte
  // header, which makes 19 records.
  const uint32_t per_block = (2048 - 6) / (*t)->info().record_size;
  // Rounds up: 100000 records at 19 to a block need 5264 blocks, the last one holding 3.
  ASSERT_EQ(px->level1.size(), (n + per_block - 1) / per_block);
  uint32_t seq = 0;
  Record got;
  for (size_t i = 0; i < px->level1.size(); ++i) {
    const PxEntry& e = px->level1[i];
    ASSERT_EQ(e.block, i + 1);
    // seq is the number of the first record in the block of entry i, as the sum of the counts
    // before it. A wrong count therefore shows up as a key mismatch at the next entry.
    ASSERT_TRUE((*t)->read(seq, &got).ok());
    // The key is the first 44 bytes of the record: 40 for Code and 4 for Idx.
    ASSERT_EQ(0, std::memcmp(e.key.data(), got.data.data(), 44)) << "entry " << i;
    seq += e.count;
  }
  EXPECT_EQ(seq, n);
  m.expect_clean_check("BIG.DB");
}

}  // namespace
}  // namespace pdx
