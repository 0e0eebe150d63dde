// The engine on real tables made by other programs.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "format.h"
#include "pdx/codec.h"
#include "pdx/engine.h"
#include "made_table.h"
#include "test_util.h"
#include "corpus.h"

namespace {

using pdx::testing::fixtures;

// Keeps the engine and the database alive for as long as the table is used. Members are destroyed
// in reverse order of declaration, so the table goes first, then the database, then the engine;
// reordering the fields would change that teardown.
struct Opened {
  std::unique_ptr<pdx::Engine> engine;
  std::unique_ptr<pdx::Database> db;
  // A default Status fills the Result until open_fixture assigns the outcome of the open.
  pdx::Result<std::unique_ptr<pdx::Table>> table{pdx::Status()};
};

// Splits the fixture path in two: for "leonhad-paradoxdriver/db/CUSTOMER.DB" the engine connects
// to the db directory and opens CUSTOMER.DB in it. A refused open is not reported as a failure
// here but left in the returned table, because the encrypted fixtures are expected to be refused.
// Callers must test table.ok() before taking its value.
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

// Problems the fixtures really have (see SOURCES.md beside them): which
// companions were never published with them.
const std::multimap<std::string, std::string> kKnownProblems = {
    {"teverett-paradoxReader/MEMBRE.DB", "blob"},  // no .MB
    {"teverett-paradoxReader/MEMBRE.DB", "px"},    // no .PX
    {"leonhad-paradoxdriver/areas/STATES.DB", "px"},
    {"celebithil-Rparadox/country.db", "px"},
    {"celebithil-Rparadox/biolife.db", "px"},
    {"grigoryvp-pyparadox/test.db", "px"},
};

bool known_problem(const std::string& rel, const std::string& check) {
  auto [a, z] = kKnownProblems.equal_range(rel);
  for (auto it = a; it != z; ++it)
    if (it->second == check) return true;
  return false;
}

// Decides by the path alone, not by the header, so an encrypted fixture has to sit under a
// directory whose name ends in "encrypt".
bool is_encrypted_fixture(const std::string& rel) { return rel.find("encrypt/") != std::string::npos; }

// Sweeps the whole corpus: each table is opened, read record by record with its blobs, and then
// checked. Encrypted tables skip the reading part but still go through the check.
TEST(Fixtures, EveryTableOpensReadsAndChecksClean) {
  SKIP_WITHOUT_CORPUS();
  auto tables = pdx::testing::fixture_tables();
  // Guards against an empty or partly copied corpus, with which the loop below would pass without
  // testing much.
  ASSERT_GT(tables.size(), 80u);
  for (const auto& rel : tables) {
    SCOPED_TRACE(rel);
    auto o = open_fixture(rel);
    // No password was added to this engine, so the open must end in kNoRights and not in some
    // other error.
    if (is_encrypted_fixture(rel)) {
      ASSERT_FALSE(o.table.ok());
      EXPECT_EQ(o.table.status().code(), pdx::err::kNoRights) << o.table.status().to_string();
    } else {
      ASSERT_TRUE(o.table.ok()) << o.table.status().to_string();
      auto& t = *o.table.value();
      auto bytes = pdx::testing::read_file(fixtures() / rel);
      // The expected count comes straight from the header bytes on disk, so it does not depend on
      // the engine's own parsing of the table.
      EXPECT_EQ(t.record_count(), pdx::fmt::le32(bytes.data() + pdx::fmt::kNumRecords));
      pdx::Record rec;
      // A table listed with a "blob" problem has no blob file to read from. Its records are still
      // read; the false value merely stops the field loop before the first read_blob.
      const bool blobs_readable = !known_problem(rel, "blob");
      std::vector<uint8_t> blob;
      for (uint32_t i = 0; i < t.record_count(); ++i) {
        ASSERT_TRUE(t.read(i, &rec).ok()) << i;
        ASSERT_EQ(rec.data.size(), t.info().record_size);
        for (size_t f = 0; f < t.fields().size() && blobs_readable; ++f) {
          if (!pdx::is_blob(t.fields()[f].type)) continue;
          auto st = t.read_blob(f, rec, &blob);
          EXPECT_TRUE(st.ok()) << "record " << i << " field " << f << ": " << st.to_string();
        }
      }
      // Valid indexes run from 0 to record_count() - 1, so the count itself is the first one past
      // the end. For an empty table this is read(0).
      EXPECT_EQ(t.read(t.record_count(), &rec).code(), pdx::err::kRecordGone);
    }
    // The check goes through the database by file name and needs no open table, which is why it
    // also runs for the encrypted fixtures refused above.
    auto problems = o.db->check_table(std::filesystem::path(rel).filename().string(), nullptr);
    ASSERT_TRUE(problems.ok()) << problems.status().to_string();
    for (const auto& p : problems.value())
      if (!known_problem(rel, p.check)) ADD_FAILURE() << p.check << ": " << p.message;
    // The opposite direction: a listed table must still report something, so an entry that has
    // become outdated is noticed. One problem is enough, even for a table with two entries.
    if (kKnownProblems.count(rel)) {
      EXPECT_FALSE(problems.value().empty());
    }
  }
}

}  // namespace

namespace {

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed read the vector still has record_count() entries, so an index here remains the
// record's sequence number.
std::vector<pdx::Record> read_all(pdx::Table& t) {
  std::vector<pdx::Record> out(t.record_count());
  for (uint32_t i = 0; i < t.record_count(); ++i) EXPECT_TRUE(t.read(i, &out[i]).ok());
  return out;
}

TEST(Fixtures, Level30HeaderAndRecords) {
  SKIP_WITHOUT_CORPUS();
  auto o = open_fixture("leonhad-paradoxdriver/areas/AREACODE.DB");
  ASSERT_TRUE(o.table.ok()) << o.table.status().to_string();
  auto& t = *o.table.value();
  EXPECT_EQ(t.info().level, 30);
  EXPECT_EQ(t.info().header_size, 234u);
  EXPECT_EQ(t.info().block_size, 1024u);
  EXPECT_EQ(t.info().code_page, 0);
  EXPECT_FALSE(t.info().keyed);
  std::vector<std::string> names;
  for (const auto& f : t.fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"1", "AC", "Country", "State", "St", "Desc"}));
  // Country starts at 6 because the two fields before it, "1" and "AC", take six bytes together.
  // The decode of the first record below relies on this offset and on the size of 20.
  EXPECT_EQ(t.fields()[2].offset, 6u);
  EXPECT_EQ(t.fields()[2].size, 20u);
  auto recs = read_all(t);
  ASSERT_EQ(recs.size(), 239u);
  // The padding belongs to the stored value: decode_alpha returns the trailing spaces rather than
  // trimming them.
  EXPECT_EQ(pdx::codec::decode_alpha(recs[0].data.data() + 6, 20), "Egypt               ");
}

TEST(Fixtures, Level35Dates) {
  SKIP_WITHOUT_CORPUS();
  auto o = open_fixture("leonhad-paradoxdriver/fields/date35.db");
  ASSERT_TRUE(o.table.ok()) << o.table.status().to_string();
  auto& t = *o.table.value();
  EXPECT_EQ(t.info().level, 35);
  ASSERT_EQ(t.fields().size(), 1u);
  EXPECT_EQ(t.fields()[0].name, "DATE");
  EXPECT_EQ(t.fields()[0].type, pdx::FieldType::kDate);
  auto recs = read_all(t);
  ASSERT_EQ(recs.size(), 3u);
  // Expected days come from the codec's own calendar function, so the test holds stored dates and
  // days_from_civil to the same day numbering. The order is that of the records, not of the dates:
  // 1 January, 1 February, 2 January.
  const int32_t want[] = {pdx::codec::days_from_civil(2018, 1, 1), pdx::codec::days_from_civil(2018, 2, 1),
                          pdx::codec::days_from_civil(2018, 1, 2)};
  for (int i = 0; i < 3; ++i) {
    int32_t day = 0;
    ASSERT_TRUE(pdx::codec::decode_long(recs[i].data.data(), &day));
    EXPECT_EQ(day, want[i]);
  }
}

TEST(Fixtures, Level7KeyedHeaderFacts) {
  SKIP_WITHOUT_CORPUS();
  auto o = open_fixture("leonhad-paradoxdriver/db/CUSTOMER.DB");
  ASSERT_TRUE(o.table.ok()) << o.table.status().to_string();
  const auto& info = o.table.value()->info();
  // Levels are reported times ten, so that 3.5 can be told from 3.0: level 7 is 70 here, as 35 and
  // 30 are in the tests above.
  EXPECT_EQ(info.level, 70);
  EXPECT_TRUE(info.keyed);
  EXPECT_EQ(info.key_fields, 1);
  EXPECT_EQ(info.code_page, 1252);
  EXPECT_EQ(info.sort_order_name, "ANSII850");
  EXPECT_EQ(info.auto_inc, 44u);
  EXPECT_TRUE(info.has_blob_file);
  EXPECT_FALSE(info.encrypted);
}

TEST(Fixtures, BcdDecimalsAndValues) {
  SKIP_WITHOUT_CORPUS();
  auto o = open_fixture("leonhad-paradoxdriver/fields/bcd.db");
  ASSERT_TRUE(o.table.ok()) << o.table.status().to_string();
  auto& t = *o.table.value();
  ASSERT_EQ(t.fields().size(), 3u);
  EXPECT_EQ(t.fields()[0].decimals, 2);
  EXPECT_EQ(t.fields()[1].decimals, 0);
  EXPECT_EQ(t.fields()[2].decimals, 32);
  // The size does not follow the decimals: one leading byte and 16 bytes of two digits each make
  // 17, whether the field has 0, 2 or 32 decimals.
  for (const auto& f : t.fields()) EXPECT_EQ(f.size, 17u);
  auto recs = read_all(t);
  ASSERT_EQ(recs.size(), 3u);
  // +1.23 and -1.23 with two decimals: sign bit, digits in the last nibbles,
  // negatives complemented.
  EXPECT_EQ(recs[0].data[0], 0xC2);
  // With two decimals 1.23 is stored as the digits 123, so the last byte holds 23 and the one
  // before it 01.
  EXPECT_EQ(recs[0].data[16], 0x23);
  EXPECT_EQ(recs[0].data[15], 0x01);
  // 0xC2 with its top bit cleared. The low bits still give 2 decimals, so the complement does not
  // touch them.
  EXPECT_EQ(recs[1].data[0], 0x42);
  // The complement of the positive value's last byte: 0x23 ^ 0xFF = 0xDC.
  EXPECT_EQ(recs[1].data[16], 0xDC);
}

TEST(Fixtures, LongAndAutoIncrement) {
  SKIP_WITHOUT_CORPUS();
  auto o = open_fixture("leonhad-paradoxdriver/fields/long.db");
  ASSERT_TRUE(o.table.ok()) << o.table.status().to_string();
  auto& t = *o.table.value();
  EXPECT_EQ(t.fields()[0].type, pdx::FieldType::kAutoInc);
  EXPECT_EQ(t.fields()[1].type, pdx::FieldType::kLong);
  auto recs = read_all(t);
  ASSERT_EQ(recs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    int32_t a = 0, l = 0;
    ASSERT_TRUE(pdx::codec::decode_long(recs[i].data.data(), &a));
    EXPECT_EQ(a, i + 1);
    // The last record leaves the Long field blank.
    EXPECT_EQ(pdx::codec::decode_long(recs[i].data.data() + 4, &l), i < 2);
    // decode_long returns false for a blank field, so the third record has no value to compare.
    if (i < 2) {
      EXPECT_EQ(l, i + 1);
    }
  }
}

// A keyed table of several blocks: reading by sequence number crosses block
// boundaries in chain order, and keys come out ascending.
TEST(Fixtures, KeyedRecordsComeInKeyOrderAcrossBlocks) {
  SKIP_WITHOUT_CORPUS();
  auto o = open_fixture("leonhad-paradoxdriver/geog/County.DB");
  ASSERT_TRUE(o.table.ok()) << o.table.status().to_string();
  auto& t = *o.table.value();
  ASSERT_EQ(t.record_count(), 3218u);
  const auto& key = t.fields()[0];
  pdx::Record prev, cur;
  ASSERT_TRUE(t.read(0, &prev).ok());
  for (uint32_t i = 1; i < t.record_count(); ++i) {
    ASSERT_TRUE(t.read(i, &cur).ok());
    // Stored keys are compared as raw bytes, without decoding. Equal neighbours are allowed
    // because this looks at the first field alone, which may repeat from one record to the next.
    ASSERT_LE(std::memcmp(prev.data.data() + key.offset, cur.data.data() + key.offset, key.size), 0) << i;
    prev = cur;
  }
  // Backwards too: the directory does not depend on reading in order.
  ASSERT_TRUE(t.read(3217, &cur).ok());
  // Jumps from the last record straight back to the first, across all the blocks between them.
  ASSERT_TRUE(t.read(0, &prev).ok());
  EXPECT_NE(cur.data, prev.data);
}

}  // namespace

namespace {

TEST(Fixtures, ValidityChecksAreApplied) {
  SKIP_WITHOUT_CORPUS();
  auto o = open_fixture("leonhad-paradoxdriver/fields/logical.db");
  ASSERT_TRUE(o.table.ok()) << o.table.status().to_string();
  const auto& f = o.table.value()->fields().at(0);
  EXPECT_EQ(f.name, "BOOL");
  EXPECT_TRUE(f.required);
  // Must be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(f.default_value.has_value());
  EXPECT_EQ(f.default_value->size(), 1u);
}

// Another process's stores become visible on refresh(): a changed header
// rebuilds the block directory, a record changed in place is re-read.
TEST(Fixtures, RefreshSeesChangesMadeBehindTheHandle) {
  SKIP_WITHOUT_CORPUS();
  pdx::testing::TempDir dir;
  // Works on a copy because the test rewrites the file; the fixture itself must stay as it is.
  auto path = dir.copy("leonhad-paradoxdriver/areas/AREACODE.DB", "T.DB");
  auto engine = pdx::create_engine();
  auto db = engine->connect(dir.str());
  ASSERT_TRUE(db.ok());
  auto t = (*db)->open_table("T.DB", {.read_only = true});
  ASSERT_TRUE(t.ok()) << t.status().to_string();
  auto& table = *t.value();
  pdx::Record before;
  ASSERT_TRUE(table.read(0, &before).ok());

  auto bytes = pdx::testing::read_file(path);
  // Block 1 starts right after the header, and its first record follows a six-byte block header.
  // With this table's 234-byte header, the byte changed below is at 240.
  const uint32_t h = pdx::fmt::le16(bytes.data() + pdx::fmt::kHeaderSize);
  bytes[h + 6] = 'X';  // first record of block 1, in place
  pdx::testing::write_file(path, bytes);
  EXPECT_TRUE(table.refresh().ok());
  pdx::Record after;
  ASSERT_TRUE(table.read(0, &after).ok());
  EXPECT_EQ(after.data[0], 'X');
  EXPECT_EQ(table.record_count(), 239u);

  // One record fewer in block 1 and in the header.
  const int16_t last = pdx::fmt::le16s(bytes.data() + h + 4);
  // The block header stores the offset of its last record, not a count, so dropping one record
  // means subtracting the record size of 106. A block of 9 records, for example, would go from 848
  // to 742.
  pdx::fmt::put_le16(bytes.data() + h + 4, static_cast<uint16_t>(last - 106));
  // The total in the file header has to drop together with the block, from 239 to 238, or the two
  // would disagree.
  pdx::fmt::put_le32(bytes.data() + pdx::fmt::kNumRecords, 238);
  pdx::testing::write_file(path, bytes);
  EXPECT_TRUE(table.refresh().ok());
  EXPECT_EQ(table.record_count(), 238u);
  // Index 238 was the last valid record before the refresh and is now one past the end.
  EXPECT_EQ(table.read(238, &after).code(), pdx::err::kRecordGone);
}

// Writing is not there yet: a writable table says so, a read-only one
// refuses as read-only.
TEST(Fixtures, WritesGoThroughReadWriteAndAreRefusedReadOnly) {
  pdx::testing::TempDir dir;
  // The name is appended without a separator, so this relies on dir.str() ending in one. The table
  // is built on the spot, so the test also runs without the corpus.
  ASSERT_TRUE(made::shorts_table(dir.str() + "T.DB", {1, 2, 3}).ok());
  auto engine = pdx::create_engine();
  auto db = engine->connect(dir.str());
  auto rw = (*db)->open_table("T.DB", {});
  ASSERT_TRUE(rw.ok()) << rw.status().to_string();
  EXPECT_TRUE(rw.value()->info().read_only_reasons.empty());
  pdx::Record rec;
  // An existing record serves as the one to append, which gives it the right size and layout for
  // this table.
  ASSERT_TRUE(rw.value()->read(0, &rec).ok());
  const uint32_t before = rw.value()->record_count();
  EXPECT_TRUE(rw.value()->append(rec).ok());
  EXPECT_EQ(rw.value()->record_count(), before + 1);
  // The read-only handle is opened while the writable one is still open, so the refusal below
  // belongs to the handle and not to the file.
  auto ro = (*db)->open_table("T.DB", {.read_only = true});
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(ro.value()->append(rec).status().code(), pdx::err::kWriteRefused);
}

// Header flags that forbid writing make a read-write open answer read-only.
TEST(Fixtures, HeaderFlagsMakeTheTableReadOnly) {
  // One header byte to set, and the exact text expected among the read-only reasons.
  struct Flag {
    size_t offset;
    const char* reason;
  };
  for (Flag f : {Flag{pdx::fmt::kModifiedFlags1, "the table needs a rebuild"},
                 Flag{pdx::fmt::kModifiedFlags2, "the table needs a rebuild"},
                 Flag{pdx::fmt::kIndexUpdateRequired, "the table needs a rebuild"},
                 Flag{pdx::fmt::kWriteProtected, "the table is write protected"},
                 Flag{pdx::fmt::kAuxPasswords, "the table has auxiliary passwords"}}) {
    SCOPED_TRACE(f.reason);
    pdx::testing::TempDir dir;
    const auto path = dir.path() / "T.DB";
    ASSERT_TRUE(made::shorts_table(path.string(), {1, 2, 3}).ok());
    auto bytes = pdx::testing::read_file(path);
    // A single nonzero byte is the sole difference from a table that opens read-write, so the
    // refusal can be put down to this flag.
    bytes[f.offset] = 1;
    pdx::testing::write_file(path, bytes);
    auto engine = pdx::create_engine();
    auto db = engine->connect(dir.str());
    auto rw = (*db)->open_table("T.DB", {});
    // The engine does not quietly hand back a read-only table: the open fails, and the caller has
    // to ask again with read_only to get a handle and see the reasons.
    ASSERT_FALSE(rw.ok());
    EXPECT_EQ(rw.status().code(), pdx::err::kReadOnly);
    auto ro = (*db)->open_table("T.DB", {.read_only = true});
    ASSERT_TRUE(ro.ok());
    const auto& reasons = ro.value()->info().read_only_reasons;
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), f.reason), reasons.end());
  }
}

// Which secondary indexes a table may be written with: maintained ones are
// kept in step; a non-maintained one, or one that is not of this table,
// keeps it read-only with the reason.
TEST(Fixtures, SecondaryIndexesDecideWhetherATableMayBeWritten) {
  SKIP_WITHOUT_CORPUS();
  // One table with the companion files to put beside it. They are renamed to T.* to match the
  // copied table, which also lets a case pair a table with another table's index, as the last one
  // does with CUSTOMER.X06.
  struct Case {
    const char* db;
    std::vector<std::pair<const char*, const char*>> companions;  // fixture file, name beside T.DB
    const char* reason;                                           // null: opens read-write
  };
  const std::vector<Case> cases = {
      {"leonhad-paradoxdriver/db/AREACODES.DB",
       {{"leonhad-paradoxdriver/db/AREACODES.PX", "T.PX"},
        {"leonhad-paradoxdriver/db/AREACODES.XG0", "T.XG0"},
        {"leonhad-paradoxdriver/db/AREACODES.YG0", "T.YG0"}},
       nullptr},
      {"steinm-pxlib/TypSammlung.DB",
       {{"steinm-pxlib/TypSammlung.X02", "T.X02"}, {"steinm-pxlib/TypSammlung.Y02", "T.Y02"}},
       "non-maintained secondary index (T.X02)"},
      {"leonhad-paradoxdriver/db/AREACODES.DB",
       {{"leonhad-paradoxdriver/db/AREACODES.PX", "T.PX"}, {"leonhad-paradoxdriver/db/CUSTOMER.X06", "T.X06"}},
       "the secondary index T.X06 cannot be read"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps the companions of one from being picked up by the
    // next.
    pdx::testing::TempDir dir;
    dir.copy(c.db, "T.DB");
    for (const auto& [from, as] : c.companions) dir.copy(from, as);
    auto engine = pdx::create_engine();
    auto db = engine->connect(dir.str());
    auto rw = (*db)->open_table("T.DB", {});
    if (c.reason == nullptr) {
      EXPECT_TRUE(rw.ok()) << c.db << ": " << rw.status().to_string();
      continue;
    }
    ASSERT_FALSE(rw.ok()) << c.db << " with " << c.companions.back().second;
    EXPECT_EQ(rw.status().code(), pdx::err::kReadOnly);
    // The reason is looked for inside the status text, which may say more than the reason alone.
    EXPECT_NE(rw.status().to_string().find(c.reason), std::string::npos) << rw.status().to_string();
  }
}

}  // namespace
