// Building, refusing and checking maintained secondary indexes on tables
// the builder makes in memory.
#include "secondary_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "check.h"
#include "format.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "pdx/secondary_index.h"

namespace pdx {
namespace {

// At 37 records a block, 300 records fill eight blocks (296) and put four in a ninth, so block
// numbers vary and the last block is partly full.
constexpr int kRecords = 300;
const char* const kNames[] = {"apple", "Apple", "BANANA", "cherry", "Date", "fig", "Grape"};

// Id (Long, the key), Name (A10), Qty (Short), Note (memo, blank): 27-byte
// records, 37 to a 1 KB block.
TableSpec items_spec() {
  TableSpec s;
  s.level = 70;
  s.block_size = 1024;
  s.key_fields = 1;
  s.fields = {{"Id", FieldType::kLong}, {"Name", FieldType::kAlpha, 10}, {"Qty", FieldType::kShort},
              {"Note", FieldType::kMemo, 11}};
  return s;
}
// After the 6-byte block header 1018 bytes remain: 37 whole records take 999 and the last 19 stay
// unused. The expected Blk Num values rest on this figure.
constexpr uint32_t kPerBlock = (1024 - 6) / 27;

// 5 and 7 share no factor, so any seven records in a row get all seven names, out of order: i = 0,
// 1, 2 pick apple, fig, cherry. An index left in table order would therefore be wrong.
std::string name_of(int i) { return kNames[(i * 5) % 7]; }
int qty_of(int i) { return i % 4; }  // repeats: a unique index on it must fail

struct Fixture {
  std::unique_ptr<FileSystem> fs = make_memory_file_system();
  std::string db = "/t/Items.DB";

  Fixture() {
    auto b = TableBuilder::begin(fs.get(), db, items_spec());
    // EXPECT and not ASSERT here, since a fatal assertion returns from the function and that does
    // not compile in a constructor.
    EXPECT_TRUE(b.ok()) << b.status().to_string();
    for (int i = 0; i < kRecords; ++i) {
      Record r;
      // Zeros pad names shorter than ten bytes and leave the memo field blank; the fields written
      // below start at 0, 4 and 14.
      r.data.assign(27, 0);
      codec::encode_long(i + 1, r.data.data());
      const std::string n = name_of(i);
      std::memcpy(r.data.data() + 4, n.data(), n.size());
      codec::encode_short(static_cast<int16_t>(qty_of(i)), r.data.data() + 14);
      EXPECT_TRUE(b.value()->add(r).ok());
    }
    EXPECT_TRUE(b.value()->finish().ok());
  }
  std::vector<std::string> files() {
    auto l = fs->list("/t/");
    std::vector<std::string> v = l.ok() ? l.value() : std::vector<std::string>{};
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<uint8_t> bytes(const std::string& p) {
    auto f = fs->open(p, OpenMode::kRead);
    std::vector<uint8_t> b(f.value()->size().value());
    size_t got = 0;
    EXPECT_TRUE(f.value()->read_at(0, b.data(), b.size(), &got).ok());
    return b;
  }
  // Overwrites from offset 0 and does not shorten the file, so b should be the full contents from
  // bytes() with changes made in place. It returns void because ASSERT macros need that.
  void put(const std::string& p, const std::vector<uint8_t>& b) {
    auto f = fs->open(p, OpenMode::kReadWrite);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.value()->write_at(0, b.data(), b.size()).ok());
  }
  // A check that cannot run fails the test here; problems it finds are returned for the caller to
  // judge, since some tests expect them.
  std::vector<Problem> check() {
    auto p = check_table_file(fs.get(), db, {});
    EXPECT_TRUE(p.ok());
    return p.ok() ? p.value() : std::vector<Problem>{};
  }
};

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SecondaryBuild, HoldsOneRecordPerTableRecordInIndexOrderWithItsBlock) {
  Fixture t;
  SecondaryIndexSpec s;
  // Fields in a spec count from 0, so 1 is Name; the header read back below counts from 1 and
  // stores it as 2.
  s.fields = {1};
  s.descending = {true};
  s.case_insensitive = true;
  s.name = "ByName";
  auto x = add_secondary_index(t.fs.get(), t.db, s);
  ASSERT_TRUE(x.ok()) << x.status().to_string();
  EXPECT_EQ(x.value(), "/t/Items.XG0");

  // What it must hold, worked out here without the engine's ordering:
  // upper-cased name descending, then Id ascending; Blk Num = the block the
  // builder packed the record into.
  struct Want {
    std::string name;
    int id;
    int block;
  };
  std::vector<Want> want;
  // Integer division gives the block: i = 36 is the last record of block 1, i = 37 (Id 38) the
  // first of block 2.
  for (int i = 0; i < kRecords; ++i) want.push_back({upper(name_of(i)), i + 1, static_cast<int>(i / kPerBlock + 1)});
  std::sort(want.begin(), want.end(), [](const Want& a, const Want& b) {
    // Only the name runs downwards; equal names go by rising Id. The APPLE group, from both
    // spellings, starts with Ids 1, 4, 8, 11.
    return a.name != b.name ? a.name > b.name : a.id < b.id;
  });

  TableHeader xh;
  std::vector<uint8_t> recs;
  std::vector<uint16_t> blocks;
  ASSERT_TRUE(read_chain_records(t.fs.get(), x.value(), &xh, &recs, &blocks).ok());
  EXPECT_EQ(xh.file_type, fmt::kFileTypeXgMaintained);
  ASSERT_EQ(xh.fields.size(), 3u);
  EXPECT_EQ(xh.fields[0].name, "Name");
  EXPECT_EQ(xh.fields[1].name, "Id");
  EXPECT_EQ(xh.fields[2].name, "Blk Num");
  EXPECT_EQ(xh.field_numbers, (std::vector<uint16_t>{0x8002, 2, 3}));
  EXPECT_EQ(xh.raw[0x55], kIndexCaseInsensitive | kIndexDescending);
  EXPECT_EQ(xh.raw[fmt::kIndexFieldNumber], 2);
  // An index record takes 16 bytes: Name 10, Id 4, Blk Num 2, which puts Id at offset 10 and Blk
  // Num at 14 in the loop below.
  ASSERT_EQ(recs.size(), size_t(kRecords) * 16);
  EXPECT_GT(xh.info.file_blocks, 1u);
  for (int i = 0; i < kRecords; ++i) {
    const uint8_t* r = recs.data() + i * 16;
    int32_t id = 0;
    int16_t blk = 0;
    codec::decode_long(r + 10, &id);
    codec::decode_short(r + 14, &blk);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(r), strnlen(reinterpret_cast<const char*>(r), 10)),
              want[i].name)
        << "index record " << i + 1;
    ASSERT_EQ(id, want[i].id) << "index record " << i + 1;
    ASSERT_EQ(blk, want[i].block) << "index record " << i + 1;
  }

  // Read back as the engine reads indexes, and checked clean (the .Y
  // against the .X included).
  TableHeader db;
  std::vector<uint8_t> trecs;
  std::vector<uint16_t> tblocks;
  ASSERT_TRUE(read_chain_records(t.fs.get(), t.db, &db, &trecs, &tblocks).ok());
  auto ix = read_secondary_index(t.fs.get(), x.value(), db);
  ASSERT_TRUE(ix.ok()) << ix.status().to_string();
  EXPECT_EQ(ix.value().name, "ByName");
  EXPECT_EQ(ix.value().y_path, "/t/Items.YG0");
  EXPECT_TRUE(ix.value().case_insensitive);
  EXPECT_EQ(ix.value().descending, std::vector<bool>{true});
  EXPECT_TRUE(t.check().empty());
}

TEST(SecondaryBuild, FileNamesFollowTheFieldNumberOrTheFirstFreeDigit) {
  Fixture t;
  SecondaryIndexSpec one;
  one.fields = {2};
  SecondaryIndexSpec named;
  named.fields = {2, 1};
  named.name = "QtyName";
  SecondaryIndexSpec named2 = named;
  named2.name = "Other";
  std::string x;
  ASSERT_TRUE(build_secondary_index(t.fs.get(), t.db, one, &x).ok());
  // One ascending field without a name gives a file name from its number: spec index 2 is field 3,
  // so .X03. Named indexes take .XG0, then .XG1.
  EXPECT_EQ(x, "/t/Items.X03");
  ASSERT_TRUE(build_secondary_index(t.fs.get(), t.db, named, &x).ok());
  EXPECT_EQ(x, "/t/Items.XG0");
  ASSERT_TRUE(build_secondary_index(t.fs.get(), t.db, named2, &x).ok());
  EXPECT_EQ(x, "/t/Items.XG1");
  EXPECT_TRUE(t.check().empty());
  // Dropped by name, by field name, by file name.
  EXPECT_TRUE(drop_secondary_index(t.fs.get(), t.db, "qtyname").ok());
  EXPECT_TRUE(drop_secondary_index(t.fs.get(), t.db, "Qty").ok());
  EXPECT_TRUE(drop_secondary_index(t.fs.get(), t.db, "Items.XG1").ok());
  EXPECT_EQ(drop_secondary_index(t.fs.get(), t.db, "Other").code(), err::kInvalidArgument);
  EXPECT_EQ(t.files(), (std::vector<std::string>{"Items.DB", "Items.MB", "Items.PX"}));
}

TEST(SecondaryBuild, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* what;
    SecondaryIndexSpec index_spec;
    uint16_t code;
  };
  auto index_spec = [](std::vector<int> f, std::string name, bool unique = false, std::vector<bool> desc = {}) {
    SecondaryIndexSpec s;
    s.fields = std::move(f);
    s.name = std::move(name);
    s.unique = unique;
    s.descending = std::move(desc);
    return s;
  };
  // The table has fields 0 to 3, so 7 is out of range and 3 is the memo. The last case depends on
  // the data: Qty has just four values over 300 records.
  const Case cases[] = {
      {"two fields without a name", index_spec({1, 2}, ""), err::kInvalidArgument},
      {"descending without a name", index_spec({1}, "", false, {true}), err::kInvalidArgument},
      {"unique without a name", index_spec({1}, "", true), err::kInvalidArgument},
      {"no such field", index_spec({7}, "X"), err::kInvalidArgument},
      {"a BLOb field", index_spec({3}, "N"), err::kInvalidArgument},
      {"a field twice", index_spec({1, 1}, "NN"), err::kInvalidArgument},
      {"a name taken", index_spec({2}, "Taken"), err::kInvalidArgument},
      {"a field indexed already", index_spec({1}, ""), err::kInvalidArgument},
      {"unique over repeated values", index_spec({2}, "QtyU", true), err::kKeyViolation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture t;
    // Both are built for every case, though only the taken name and the already indexed field need
    // them; they also show that a refusal leaves existing index files in place.
    ASSERT_TRUE(build_secondary_index(t.fs.get(), t.db, index_spec({1, 2}, "Taken"), nullptr).ok());
    ASSERT_TRUE(build_secondary_index(t.fs.get(), t.db, index_spec({1}, ""), nullptr).ok());
    const auto before = t.files();
    EXPECT_EQ(build_secondary_index(t.fs.get(), t.db, c.index_spec, nullptr).code(), c.code);
    EXPECT_EQ(t.files(), before);
  }
  // Unique over values that are unique is fine.
  Fixture t;
  EXPECT_TRUE(build_secondary_index(t.fs.get(), t.db, index_spec({0, 2}, "IdQty", true), nullptr).ok());
}

TEST(SecondaryBuild, UnkeyedTableIsRefused) {
  auto fs = make_memory_file_system();
  TableSpec s = items_spec();
  s.key_fields = 0;
  ASSERT_TRUE(create_table(fs.get(), "/t/U.DB", s, [](Record*, bool* more) {
                *more = false;
                return Status();
              }).ok());
  SecondaryIndexSpec ix;
  ix.fields = {1};
  EXPECT_EQ(build_secondary_index(fs.get(), "/t/U.DB", ix, nullptr).code(), err::kInvalidArgument);
}

// Damage done to one copy of a table with a named index, and the xindex
// line check gives for it.
TEST(SecondaryCheck, EachDamageIsNamed) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> damage;
    const char* says;
  };
  // The first named index gets digit 0. The damage lambdas hold these paths by reference, which
  // works as they run inside this test.
  const std::string x = "/t/Items.XG0", y = "/t/Items.YG0";
  const Case cases[] = {
      {"an index value changed",
       [&](Fixture& t) {
         auto b = t.bytes(x);
         // The first block starts at 0x800, after the file header, and its own header takes 6
         // bytes, so this is the first byte of the first index record.
         b[0x800 + 6] ^= 0x01;
         t.put(x, b);
       },
       "Items.XG0: record 1 is not the one the table gives"},
      {"a table value changed behind the index",
       [&](Fixture& t) {
         // The name apple becomes Zpple while the index keeps the old value. The expected text
         // gives no record number, because the affected entry need not be the first.
         auto b = t.bytes(t.db);
         b[0x800 + 6 + 4] = 'Z';  // first record's Name
         t.put(t.db, b);
       },
       "is not the one the table gives"},
      {"Blk Num outside the table",
       [&](Fixture& t) {
         auto b = t.bytes(x);
         codec::encode_short(999, b.data() + 0x800 + 6 + 14);
         t.put(x, b);
       },
       "Items.XG0: record 1 names block 999, outside the table's 9 blocks"},
      {"the .Y removed", [&](Fixture& t) { ASSERT_TRUE(t.fs->remove(y).ok()); }, "Items.XG0: it has no Items.YG0"},
      {"a .Y count wrong",
       [&](Fixture& t) {
         auto b = t.bytes(y);
         // An entry begins with the 14 key bytes of Name and Id, then two more bytes before the
         // count.
         b[0x800 + 6 + 14 + 2] ^= 0x01;  // first entry's record count
         t.put(y, b);
       },
       "Items.YG0: "},
      {"the .X header's count wrong",
       [&](Fixture& t) {
         auto b = t.bytes(x);
         b[fmt::kNumRecords] ^= 0x01;
         t.put(x, b);
       },
       "Items.XG0: The header counts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture t;
    SecondaryIndexSpec s;
    s.fields = {1};
    s.name = "ByName";
    ASSERT_TRUE(build_secondary_index(t.fs.get(), t.db, s, nullptr).ok());
    ASSERT_TRUE(t.check().empty());
    c.damage(t);
    const auto found = t.check();
    bool said = false;
    for (const auto& p : found) said |= p.check == "xindex" && p.message.find(c.says) != std::string::npos;
    EXPECT_TRUE(said) << [&] {
      std::string all;
      for (const auto& p : found) all += p.check + ": " + p.message + "\n";
      return all;
    }();
  }
}

TEST(SecondaryBuild, RebuildRestoresADamagedIndex) {
  Fixture t;
  SecondaryIndexSpec s;
  s.fields = {2, 1};
  s.descending = {false, true};
  s.name = "QN";
  std::string x;
  ASSERT_TRUE(build_secondary_index(t.fs.get(), t.db, s, &x).ok());
  const auto good_x = t.bytes(x), good_y = t.bytes("/t/Items.YG0");
  auto b = good_x;
  std::swap_ranges(b.begin() + 0x806, b.begin() + 0x806 + 16, b.begin() + 0x806 + 16);
  t.put(x, b);
  ASSERT_FALSE(t.check().empty());
  TableHeader db;
  std::vector<uint8_t> r;
  std::vector<uint16_t> k;
  ASSERT_TRUE(read_chain_records(t.fs.get(), t.db, &db, &r, &k).ok());
  // The damage lies past the header, so the index's fields, order and name can still be read from
  // the .X for the rebuild.
  auto ix = read_secondary_index(t.fs.get(), x, db);
  ASSERT_TRUE(ix.ok());
  ASSERT_TRUE(rebuild_secondary_index(t.fs.get(), t.db, ix.value()).ok());
  // Whole files are compared, headers included, so the rebuild must give the same bytes as the
  // first build, not just the same records.
  EXPECT_EQ(t.bytes(x), good_x);
  EXPECT_EQ(t.bytes("/t/Items.YG0"), good_y);
  EXPECT_TRUE(t.check().empty());
}

}  // namespace
}  // namespace pdx
