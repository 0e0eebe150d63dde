// Reading through secondary indexes: what a table's indexes are said to be,
// a .X opened itself, and records fetched in an index's order — on small
// tables made here (a .X is made by our builder as the keyed table it is laid
// out as, then marked as an index) and on the real tables of the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "format.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "pdx/engine.h"
#include "pdx/module.h"
#include "test_util.h"

namespace {

using pdx::FieldType;
namespace codec = pdx::codec;

// The test table: Id (Long, the key), Name (Alpha 10), Rank (Short); 1 KB
// blocks of 63 records, so 150 records fill three blocks. Names run against
// the key: record Id k is named so that name order is not key order.
constexpr int kRecords = 150;
// The 6 bytes taken off are the block's header. 1018 / 16 gives 63 whole records with 10 bytes
// left over, so the 150 records lie as 63, 63 and 24.
constexpr int kPerBlock = (1024 - 6) / 16;

// 151 is prime, so ids 1 to 150 scramble to 150 different values from 1 to 150. Id 1 gives 37
// ("n1037"), id 5 gives 185 - 151 = 34 ("n1034"), and id 49 gives 1, the first name in order.
// Raising kRecords past 150 would bring a repeat: id 152 gets the name of id 1.
std::string name_of(int id) {
  // Distinct names, in an order unrelated to id; lower-case first letter so
  // that a case-insensitive index stores something else.
  const int scrambled = (id * 37) % 151;
  // Adding 1000 keeps the number at four digits, so comparing names as text orders them as the
  // numbers do.
  std::string s = "n" + std::to_string(1000 + scrambled);
  return s;
}

// Lays a record out by hand to match the fields declared in SetUp: Id in bytes 0-3, Name in 4-13,
// Rank in 14-15. The offsets here must change together with that field list.
std::vector<uint8_t> table_record(int id, const std::string& name, int rank) {
  // The zero fill pads the name: a five-letter name takes bytes 4-8 and leaves 9-13 zero.
  std::vector<uint8_t> r(16, 0);
  codec::encode_long(id, r.data());
  std::memcpy(r.data() + 4, name.data(), std::min<size_t>(name.size(), 10));
  codec::encode_short(static_cast<int16_t>(rank), r.data() + 14);
  return r;
}

// What an index record says, before it is encoded.
struct Entry {
  // Upper-cased for a case-insensitive index, so it may differ from the name in the table.
  std::string name;
  // Filled for both kinds: a non-maintained index does not store it, but ids_of() takes the
  // expected reading order from it.
  int id = 0;      // maintained: the table's key
  int block = 0;   // Blk Num
  int tup_no = 0;  // non-maintained: 1-based record number
  int offset = 0;  // non-maintained: byte offset in the block
};

// Decides the index record's layout and the file type byte. A maintained record names its table
// record by key with a block hint, 16 bytes in all; a non-maintained one holds record number,
// block and offset, 18 bytes in all.
enum class Kind { kMaintained, kNonMaintained };

// How one index file is to be made. The same value goes to current_entries(), which sets the order
// and letter case of the entries, and to write_index(), which sets the header flags; giving them
// different values would make a file whose flags contradict its contents.
struct IndexSpec {
  Kind kind = Kind::kMaintained;
  bool case_insensitive = false;
  bool descending = false;
  std::string file = "T.X02";
};

// Gives each test a fresh T.DB of 150 records in its own directory. A test then computes the
// entries of a right index, may spoil them, writes them as a .X and opens the table. Every index
// goes on field 2, Name.
class SecondaryRead : public ::testing::Test {
 protected:
  // Ids are added in ascending order from 1 without gaps, so a record's number equals its Id.
  // current_entries() relies on this when it computes positions.
  void SetUp() override {
    pdx::TableSpec index_spec;
    index_spec.level = 70;
    index_spec.block_size = 1024;
    index_spec.key_fields = 1;
    index_spec.fields = {
        {"Id", FieldType::kLong}, {"Name", FieldType::kAlpha, 10}, {"Rank", FieldType::kShort}};
    // A failed assertion in SetUp keeps the test body from running, so no test goes on with a
    // half-made table.
    auto b = pdx::TableBuilder::begin(pdx::default_file_system(), dir_.str() + "T.DB", index_spec);
    ASSERT_TRUE(b.ok()) << b.status().to_string();
    for (int id = 1; id <= kRecords; ++id) {
      pdx::Record rec;
      rec.data = table_record(id, name_of(id), id % 7);
      ASSERT_TRUE((*b)->add(rec).ok());
    }
    ASSERT_TRUE((*b)->finish().ok());
  }

  // The entries a current index of the table holds, in index order.
  std::vector<Entry> current_entries(const IndexSpec& ix) const {
    // Positions are computed from the id, not read back from T.DB, so the expected order does not
    // depend on the code under test.
    std::vector<Entry> e;
    for (int id = 1; id <= kRecords; ++id) {
      Entry x;
      x.name = name_of(id);
      if (ix.case_insensitive)
        for (auto& c : x.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      x.id = id;
      // Blocks count from 1 and slots from 0. Id 63 is in block 1 at offset 62 * 16 = 992, id 64
      // opens block 2 at offset 0, and id 150 is in block 3 at offset 23 * 16 = 368.
      x.block = (id - 1) / kPerBlock + 1;
      x.tup_no = id;
      x.offset = ((id - 1) % kPerBlock) * 16;
      e.push_back(x);
    }
    // Descending turns round the name order only; equal names would still go by ascending id. With
    // the names of name_of() no tie arises.
    std::sort(e.begin(), e.end(), [&](const Entry& a, const Entry& b) {
      if (a.name != b.name) return ix.descending ? a.name > b.name : a.name < b.name;
      return a.id < b.id;
    });
    return e;
  }

  // Writes `entries` as the .X `ix.file` beside the table: built as a keyed
  // table by our builder, then given the index's file type, flags and field
  // numbers.
  void write_index(const IndexSpec& ix, const std::vector<Entry>& entries) {
    // An assertion that fails in this helper returns from the helper alone; the calling test
    // carries on and then fails on the missing or incomplete index.
    const bool maintained = ix.kind == Kind::kMaintained;
    pdx::TableSpec index_spec;
    index_spec.level = 70;
    index_spec.block_size = 1024;
    if (maintained)
      index_spec.fields = {{"Name", FieldType::kAlpha, 10},
                     {"Id", FieldType::kLong},
                     {"Blk Num", FieldType::kShort}};
    else
      index_spec.fields = {{"Name", FieldType::kAlpha, 10},
                     {"Tup No", FieldType::kLong},
                     {"Blk Num", FieldType::kShort},
                     {"Tup Offset", FieldType::kShort}};
    // Built unkeyed, so that entries go in as given (descending, upper-cased,
    // or spoilt); the .X's key (every field but the last) is set after.
    index_spec.key_fields = 0;
    // The intermediate X.DB is built in a subdirectory so that it never lies beside T.DB as a
    // second table. The subdirectory goes once the patched bytes are written out.
    const std::string tmp = (dir_.path() / "xbuild").string();
    std::filesystem::create_directories(tmp);
    auto b = pdx::TableBuilder::begin(pdx::default_file_system(), tmp + "/X.DB", index_spec);
    ASSERT_TRUE(b.ok()) << b.status().to_string();
    for (const Entry& e : entries) {
      pdx::Record rec;
      // The size comes from the builder's layout: 10 + 4 + 2 = 16 bytes for a maintained index, 10
      // + 4 + 2 + 2 = 18 for a non-maintained one. The fixed offsets below follow the same field
      // lists.
      rec.data.assign(b.value()->layout().record_size(), 0);
      std::memcpy(rec.data.data(), e.name.data(), std::min<size_t>(e.name.size(), 10));
      // Both layouts have a Long at byte 10 and Blk Num at byte 14, but the Long is the table's
      // key in one and the record number in the other.
      if (maintained) {
        codec::encode_long(e.id, rec.data.data() + 10);
        codec::encode_short(static_cast<int16_t>(e.block), rec.data.data() + 14);
      } else {
        codec::encode_long(e.tup_no, rec.data.data() + 10);
        codec::encode_short(static_cast<int16_t>(e.block), rec.data.data() + 14);
        codec::encode_short(static_cast<int16_t>(e.offset), rec.data.data() + 16);
      }
      pdx::Status st = (*b)->add(rec);
      ASSERT_TRUE(st.ok()) << st.to_string();
    }
    ASSERT_TRUE((*b)->finish().ok());
    // The file is read only after finish(). From here on the bytes of a plain unkeyed table are
    // patched in memory into those of an index.
    auto bytes = pdx::testing::read_file(tmp + "/X.DB");
    bytes[pdx::fmt::kFileType] = maintained ? 5 : 3;
    // Every field but the last is key: 3 - 1 = 2 for a maintained index, 4 - 1 = 3 for a
    // non-maintained one. The count is stored low byte first, so the high byte is zero.
    bytes[0x23] = static_cast<uint8_t>(index_spec.fields.size() - 1);  // key fields (int16)
    bytes[0x24] = 0;
    // The indexed field is given as table field 2 whatever ix.file is called, which lets a test
    // use a name such as T.X03 for the same field.
    bytes[pdx::fmt::kIndexFieldNumber] = 2;
    // Bit 0x01 marks case-insensitive and bit 0x10 descending; an index with both gets 0x11.
    bytes[0x55] =
        static_cast<uint8_t>((ix.case_insensitive ? 0x01 : 0) | (ix.descending ? 0x10 : 0));
    // The field numbers have no fixed place: the header holds a 16-bit distance, counted from the
    // end of its fixed part, which leads to them.
    const size_t numbers =
        pdx::fmt::kFixedEnd + pdx::fmt::le16(bytes.data() + pdx::fmt::kHiFieldIdInfo);
    // Stored low byte first, so a descending index gets the bytes 02 80 and an ascending one 02
    // 00. Only the first number is rewritten, as the index covers a single field.
    const uint16_t first = ix.descending ? 0x8002 : 2;  // table field 2, high bit: descending
    bytes[numbers] = static_cast<uint8_t>(first & 0xFF);
    bytes[numbers + 1] = static_cast<uint8_t>(first >> 8);
    pdx::testing::write_file(dir_.path() / ix.file, bytes);
    std::filesystem::remove_all(tmp);
  }

  // Engine and database are kept in the fixture so that they outlive the table, which the test
  // holds as a local. Another call replaces both, so drop the earlier table first, as the looping
  // tests do. Returns null when the table does not open, hence the ASSERT_TRUE(t) after each call.
  std::unique_ptr<pdx::Table> open(const std::string& name = "T.DB", bool read_only = true) {
    engine_ = pdx::create_engine();
    auto db = engine_->connect(dir_.str());
    EXPECT_TRUE(db.ok());
    db_ = std::move(db.value());
    pdx::OpenOptions opt;
    opt.read_only = read_only;
    auto t = db_->open_table(name, opt);
    EXPECT_TRUE(t.ok()) << t.status().to_string();
    return t.ok() ? std::move(t.value()) : nullptr;
  }

  // Every record read through the index, as (Id, Name) pairs.
  static pdx::Status read_all(pdx::Table& t, const std::string& index, std::vector<int>* ids) {
    // An index refused at the count ends here with no id collected. A read that fails later
    // returns its error with the ids read before it left in `ids`.
    auto n = t.index_record_count(index);
    if (!n.ok()) return n.status();
    pdx::Record rec;
    for (uint32_t i = 0; i < n.value(); ++i) {
      PDX_RETURN_IF_ERROR(t.read_by_index(index, i, &rec));
      int32_t id = 0;
      codec::decode_long(rec.data.data(), &id);
      ids->push_back(id);
    }
    return pdx::Status();
  }

  // The order a test expects, to be compared with what read_all() collected.
  static std::vector<int> ids_of(const std::vector<Entry>& entries) {
    std::vector<int> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    return ids;
  }

  // Declared first and so destroyed last: the directory is still there while the database and the
  // engine are torn down.
  pdx::testing::TempDir dir_;
  std::unique_ptr<pdx::Engine> engine_;
  std::unique_ptr<pdx::Database> db_;
};

// Three files lie beside the table: a maintained index with both flags set, a plain non-maintained
// one, and 100 bytes that are no index at all. The list must come in file-name order, with the bad
// file present and carrying its reason.
TEST_F(SecondaryRead, InfoDescribesEachIndexAndListsAnUnreadableOneWithoutFailingTheOpen) {
  IndexSpec desc;
  desc.descending = true;
  desc.case_insensitive = true;
  write_index(desc, current_entries(desc));
  IndexSpec plain;
  plain.kind = Kind::kNonMaintained;
  plain.file = "T.X03";  // names field 2 too: the file name does not decide the field
  write_index(plain, current_entries(plain));
  pdx::testing::write_file(dir_.path() / "T.X04", std::vector<uint8_t>(100, 0xEE));

  auto t = open();
  ASSERT_TRUE(t);
  const auto& ixs = t->info().secondary_indexes;
  ASSERT_EQ(ixs.size(), 3u);
  EXPECT_EQ(ixs[0].file_name, "T.X02");
  EXPECT_EQ(ixs[0].name, "Name");
  EXPECT_EQ(ixs[0].fields, std::vector<std::string>{"Name"});
  EXPECT_EQ(ixs[0].descending, std::vector<bool>{true});
  EXPECT_TRUE(ixs[0].maintained);
  EXPECT_TRUE(ixs[0].case_insensitive);
  EXPECT_FALSE(ixs[0].unique);
  EXPECT_EQ(ixs[0].records, static_cast<uint32_t>(kRecords));
  EXPECT_TRUE(ixs[0].problem.empty()) << ixs[0].problem;

  EXPECT_EQ(ixs[1].file_name, "T.X03");
  EXPECT_FALSE(ixs[1].maintained);
  EXPECT_EQ(ixs[1].file_type, 3);
  EXPECT_EQ(ixs[1].descending, std::vector<bool>{false});
  EXPECT_FALSE(ixs[1].case_insensitive);

  EXPECT_EQ(ixs[2].file_name, "T.X04");
  EXPECT_FALSE(ixs[2].problem.empty());
  // Listing the bad file does not make it usable: asking for its count gives an error, while the
  // table itself stays open.
  auto r = t->index_record_count("T.X04");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), pdx::err::kCorruptIndex);
}

// Each way an index record may name its table record, and each way it may
// fail to; the table is the same in every case.
TEST_F(SecondaryRead, RecordsComeInIndexOrderWhateverTheHintsSay) {
  // `spoil` alters the right entries before they are written. It is a plain function pointer, so
  // the lambdas in the table cannot capture anything.
  struct Case {
    const char* what;
    Kind kind;
    void (*spoil)(std::vector<Entry>*);
  };
  const Case cases[] = {
      {"maintained, hints right", Kind::kMaintained, [](std::vector<Entry>*) {}},
      {"maintained, every hint block 1 (records moved)", Kind::kMaintained,
       [](std::vector<Entry>* e) {
         // Stays right for ids 1 to 63, which are in block 1, and becomes wrong for the 87 others.
         for (auto& x : *e) x.block = 1;
       }},
      {"maintained, hints past the file or 0", Kind::kMaintained,
       [](std::vector<Entry>* e) {
         // The table has three blocks, so 0 and 999 fall outside it on either side. Such a hint
         // must be passed over and the record found by its key.
         for (size_t i = 0; i < e->size(); ++i) (*e)[i].block = i % 2 ? 999 : 0;
       }},
      {"non-maintained, positions right", Kind::kNonMaintained, [](std::vector<Entry>*) {}},
      {"non-maintained, offsets wrong but record numbers right", Kind::kNonMaintained,
       [](std::vector<Entry>* e) {
         // Moves each position five records on: the entry for id 1 now points at offset 80, where
         // id 6 lies. For ids 59 to 63 the offset falls past the last record of the block (59
         // gives 928 + 80 = 1008), so the record number has to settle it.
         for (auto& x : *e) x.offset += 16 * 5;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IndexSpec ix;
    ix.kind = c.kind;
    auto entries = current_entries(ix);
    c.spoil(&entries);
    write_index(ix, entries);
    auto t = open();
    ASSERT_TRUE(t);
    std::vector<int> ids;
    // The index is called Name; the lower-case spelling also checks that index names match in any
    // case.
    pdx::Status st = read_all(*t, "name", &ids);
    ASSERT_TRUE(st.ok()) << st.to_string();
    // Computed afresh, since `entries` has been spoilt; wrong hints must not change the order.
    const auto want = ids_of(current_entries(ix));
    EXPECT_EQ(ids, want);
    // Not the table's own order: the index was used.
    EXPECT_FALSE(std::is_sorted(ids.begin(), ids.end()));
    // The table is closed before its index file is deleted, and the next case writes the same file
    // name again.
    t.reset();
    std::filesystem::remove(dir_.path() / ix.file);
  }
}

// Stored names are upper-case and run backwards, so reading starts at id 102 ("N1150" in the
// index, "n1150" in the table) and ends at id 49. Reading succeeds only if the stored name is
// matched to the table's without regard to case.
TEST_F(SecondaryRead, CaseInsensitiveAndDescendingIndexesAreReadInTheirOrder) {
  IndexSpec ix;
  ix.case_insensitive = true;
  ix.descending = true;
  write_index(ix, current_entries(ix));
  auto t = open();
  ASSERT_TRUE(t);
  std::vector<int> ids;
  pdx::Status st = read_all(*t, "T.x02", &ids);  // by file name, any case
  ASSERT_TRUE(st.ok()) << st.to_string();
  EXPECT_EQ(ids, ids_of(current_entries(ix)));
}

// Index records that do not name a record of the table: each is an error
// that names the index record, never a record silently skipped or invented.
TEST_F(SecondaryRead, AnIndexRecordThatNamesNoTableRecordIsAnError) {
  // `says` is a piece of the message expected. Messages count index records from 1, so entry 7 of
  // the vector is "index record 8".
  struct Case {
    const char* what;
    Kind kind;
    void (*spoil)(std::vector<Entry>*);
    const char* says;
  };
  // Entries 7 and 8 are those for ids 90 and 139. Key 5000 is beyond the 150 ids; "zz" leaves the
  // key right but disagrees with the record it leads to. In the last case entry 8 is a full copy
  // of entry 7, so its values do match id 90, and only the fact that record 8 has already named it
  // gives it away.
  const Case cases[] = {
      {"maintained: a key the table lacks", Kind::kMaintained,
       [](std::vector<Entry>* e) { (*e)[7].id = 5000; }, "index record 8 of T.X02 names no record"},
      {"maintained: the key's record holds another name", Kind::kMaintained,
       [](std::vector<Entry>* e) { (*e)[7].name = "zz"; }, "holds other values"},
      {"non-maintained: position and number both name another record", Kind::kNonMaintained,
       [](std::vector<Entry>* e) {
         // The names stay put while all three position fields change places, so number and
         // position agree with each other and both lead to a record with the neighbour's name.
         // Swapping only one of them would leave the other to find the right record.
         std::swap((*e)[7].tup_no, (*e)[8].tup_no);
         std::swap((*e)[7].offset, (*e)[8].offset);
         std::swap((*e)[7].block, (*e)[8].block);
       },
       "index record 8 of T.X02 names no record"},
      {"non-maintained: two index records name one record", Kind::kNonMaintained,
       [](std::vector<Entry>* e) {
         (*e)[8] = (*e)[7];
         (*e)[8].block = 99;  // no such block: its record number decides
       },
       "which index record 8 names too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IndexSpec ix;
    ix.kind = c.kind;
    auto entries = current_entries(ix);
    c.spoil(&entries);
    write_index(ix, entries);
    auto t = open();
    ASSERT_TRUE(t);
    std::vector<int> ids;
    pdx::Status st = read_all(*t, "Name", &ids);
    ASSERT_FALSE(st.ok());
    // The same code covers every case; the message tells them apart, and must also say that the
    // index is out of date.
    EXPECT_EQ(st.code(), pdx::err::kCorruptIndex);
    EXPECT_NE(st.to_string().find(c.says), std::string::npos) << st.to_string();
    EXPECT_NE(st.to_string().find("out of date"), std::string::npos) << st.to_string();
    t.reset();
    std::filesystem::remove(dir_.path() / ix.file);
  }
}

TEST_F(SecondaryRead, NonMaintainedIndexWithAnotherRecordCountIsRefusedWithTheReason) {
  IndexSpec ix;
  ix.kind = Kind::kNonMaintained;
  auto entries = current_entries(ix);
  // One entry fewer is enough: 149 against the table's 150.
  entries.pop_back();
  write_index(ix, entries);
  auto t = open();
  ASSERT_TRUE(t);
  auto n = t->index_record_count("Name");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().code(), pdx::err::kCorruptIndex);
  EXPECT_NE(n.status().message().find("out of date: it holds 149 records, the table 150"),
            std::string::npos)
      << n.status().to_string();
  pdx::Record rec;
  // Position 0 exists in the index, yet reading is refused as well, so a caller that skips the
  // count gets no records from a stale index.
  EXPECT_EQ(t->read_by_index("Name", 0, &rec).code(), pdx::err::kCorruptIndex);
}

TEST_F(SecondaryRead, UnknownNamesAndPositionsPastTheEnd) {
  IndexSpec ix;
  write_index(ix, current_entries(ix));
  auto t = open();
  ASSERT_TRUE(t);
  pdx::Record rec;
  // Rank is a field of the table but has no index, which is an invalid argument. Positions count
  // from 0, so kRecords is the first one past the end and gives a different code, and kRecords - 1
  // is the last that reads.
  EXPECT_EQ(t->read_by_index("Rank", 0, &rec).code(), pdx::err::kInvalidArgument);
  EXPECT_EQ(t->read_by_index("NAME", kRecords, &rec).code(), pdx::err::kRecordGone);
  EXPECT_TRUE(t->read_by_index("NAME", kRecords - 1, &rec).ok());
}

// Opened by its own name, the .X shows its own fields and key; what it indexes is told in
// index_file, and its list of secondary indexes is empty.
TEST_F(SecondaryRead, AnXOpensItselfForReadingOnlyAsTheKeyedTableItIs) {
  IndexSpec ix;
  ix.case_insensitive = true;
  write_index(ix, current_entries(ix));
  {
    // The inner block closes this table before the engine is replaced below.
    auto t = open("T.X02");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->info().file_type, 5);
    EXPECT_TRUE(t->info().keyed);
    // Name and Id; Blk Num, the last field, is not part of the key.
    EXPECT_EQ(t->info().key_fields, 2);
    EXPECT_EQ(t->record_count(), static_cast<uint32_t>(kRecords));
    EXPECT_TRUE(t->info().secondary_indexes.empty());
    ASSERT_TRUE(t->info().index_file.has_value());
    EXPECT_EQ(t->info().index_file->fields, std::vector<std::string>{"Name"});
    EXPECT_TRUE(t->info().index_file->case_insensitive);
    EXPECT_TRUE(t->info().index_file->problem.empty()) << t->info().index_file->problem;
    EXPECT_FALSE(t->info().has_val_file);
    pdx::Record rec;
    ASSERT_TRUE(t->read(0, &rec).ok());
    // Five bytes hold the whole name, and the rest of the field is zero padding. The first is
    // "N1001", upper-cased because the index is case-insensitive.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data.data()), 5),
              current_entries(ix)[0].name.substr(0, 5));
  }
  engine_ = pdx::create_engine();
  auto db = engine_->connect(dir_.str());
  // Default options do not ask for read-only, and that alone must make the open fail, with a
  // message saying what the file is.
  auto rw = (*db)->open_table("T.X02", {});
  ASSERT_FALSE(rw.ok());
  EXPECT_EQ(rw.status().code(), pdx::err::kReadOnly);
  EXPECT_NE(rw.status().to_string().find("secondary index, not a table"), std::string::npos);
  // Without its table beside it, the .X still opens and says why its facts are missing.
  std::filesystem::remove(dir_.path() / "T.DB");
  auto alone = open("T.X02");
  ASSERT_TRUE(alone);
  ASSERT_TRUE(alone->info().index_file.has_value());
  EXPECT_NE(alone->info().index_file->problem.find("not beside it"), std::string::npos);
}

// The program reaches the engine only as a loaded module: what it is told
// about indexes, and reading through one, must cross that boundary.
TEST_F(SecondaryRead, TheLoadedModuleDescribesAndReadsIndexesToo) {
  IndexSpec ix;
  ix.descending = true;
  write_index(ix, current_entries(ix));
  // Works with its own locals, since open() uses create_engine() and not the module. They are
  // destroyed in reverse order: table, database, then the engine that came from the module.
  auto engine = pdx::load_engine_module(RENUMERO_BIN_DIR);
  ASSERT_TRUE(engine.ok()) << engine.status().to_string();
  auto db = (*engine)->connect(dir_.str());
  ASSERT_TRUE(db.ok());
  pdx::OpenOptions ro;
  ro.read_only = true;
  auto t = (*db)->open_table("T.DB", ro);
  ASSERT_TRUE(t.ok()) << t.status().to_string();
  const auto& ixs = t.value()->info().secondary_indexes;
  ASSERT_EQ(ixs.size(), 1u);
  EXPECT_EQ(ixs[0].fields, std::vector<std::string>{"Name"});
  EXPECT_EQ(ixs[0].descending, std::vector<bool>{true});
  std::vector<int> ids;
  pdx::Status st = read_all(*t.value(), "Name", &ids);
  ASSERT_TRUE(st.ok()) << st.to_string();
  EXPECT_EQ(ids, ids_of(current_entries(ix)));
}

// --- The real tables of the corpus.

struct RealIndex {
  // `table` is a path below the fixtures directory; `index` may be an index's name or its file
  // name, in any case. With kOutOfDateCount the count itself is refused; with kStaleContents the
  // count agrees and the error comes only while reading.
  const char* table;
  const char* index;
  bool maintained;
  enum { kReads, kOutOfDateCount, kStaleContents } outcome;
};

const RealIndex kRealIndexes[] = {
    {"leonhad-paradoxdriver/db/CUSTOMER.DB", "City", true, RealIndex::kReads},
    {"teverett-paradoxReader/CUSTOMER.DB", "city", true, RealIndex::kReads},
    {"leonhad-paradoxdriver/db/AREACODES.DB", "ste", true, RealIndex::kReads},  // case-insensitive
    {"leonhad-paradoxdriver/joins/C.db", "A", true, RealIndex::kReads},
    {"leonhad-paradoxdriver/joins/C.db", "B", true, RealIndex::kReads},
    {"leonhad-paradoxdriver/joins/fk4.db", "reference", true, RealIndex::kReads},  // two fields
    {"leonhad-paradoxdriver/joins/indexed.db", "Descending", false, RealIndex::kReads},  // empty
    {"steinm-pxlib/TypSammlung.DB", "Numerisch", false, RealIndex::kReads},
    // Made before the table last changed: as many records, other positions.
    {"steinm-pxlib/TypSammlung.DB", "TypSammlung.X0C", false, RealIndex::kStaleContents},
    // Made when the table was empty; it has a record now.
    {"leonhad-paradoxdriver/joins/case.db", "C", false, RealIndex::kOutOfDateCount},
};

TEST(SecondaryReadReal, EveryIndexOfTheCorpusIsReadInItsOrderOrRefusedForWhatItIs) {
  SKIP_WITHOUT_CORPUS();
  for (const auto& c : kRealIndexes) {
    SCOPED_TRACE(std::string(c.table) + " " + c.index);
    pdx::testing::TempDir dir;
    const auto src = pdx::testing::fixtures() / c.table;
    const std::string stem = src.stem().string();
    // Copies every file with the table's stem, so its indexes come along. The comparison is
    // case-sensitive, unlike that of the extensions elsewhere.
    for (const auto& e : std::filesystem::directory_iterator(src.parent_path()))
      if (e.path().stem() == stem)
        dir.copy(std::filesystem::relative(e.path(), pdx::testing::fixtures()).string());
    auto engine = pdx::create_engine();
    auto db = engine->connect(dir.str());
    pdx::OpenOptions ro;
    ro.read_only = true;
    auto t = (*db)->open_table(src.filename().string(), ro);
    ASSERT_TRUE(t.ok()) << t.status().to_string();
    pdx::Table& table = *t.value();
    const pdx::SecondaryIndexInfo* info = nullptr;
    // Holds for the outdated indexes too: opening the table does not report them as a problem, and
    // only using them does.
    for (const auto& ix : table.info().secondary_indexes) {
      EXPECT_TRUE(ix.problem.empty()) << ix.file_name << ": " << ix.problem;
      auto same = [](std::string a, std::string b) {
        for (auto& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (auto& ch : b) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return a == b;
      };
      if (same(ix.name, c.index) || same(ix.file_name, c.index)) info = &ix;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->maintained, c.maintained);

    auto n = table.index_record_count(c.index);
    if (c.outcome == RealIndex::kOutOfDateCount) {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.status().code(), pdx::err::kCorruptIndex);
      EXPECT_NE(n.status().message().find("out of date"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(n.ok()) << n.status().to_string();
    EXPECT_EQ(n.value(), table.record_count());
    // Judged without the index: every table record once, and the index's
    // fields in order from one record to the next.
    std::vector<size_t> fields;
    // Turns the index's field names into positions in the table, in index order. The size check
    // after it catches a name that the table lacks or has twice.
    for (const auto& name : info->fields)
      for (size_t f = 0; f < table.fields().size(); ++f)
        if (table.fields()[f].name == name) fields.push_back(f);
    ASSERT_EQ(fields.size(), info->fields.size());
    // Holds whole records, so a listed table with two byte-identical records would fail as a
    // repeat even if the index were right.
    std::set<std::vector<uint8_t>> seen;
    std::vector<uint8_t> last;
    pdx::Status failed;
    pdx::Record rec;
    for (uint32_t i = 0; i < n.value() && failed.ok(); ++i) {
      failed = table.read_by_index(c.index, i, &rec);
      if (!failed.ok()) break;
      EXPECT_TRUE(seen.insert(rec.data).second) << "record " << i << " comes twice";
      // The stored bytes of the indexed fields are joined and compared as unsigned bytes. Fields
      // have a fixed width, so a later field counts only when the earlier ones are equal.
      std::vector<uint8_t> key;
      for (size_t k = 0; k < fields.size(); ++k) {
        const auto& f = table.fields()[fields[k]];
        std::vector<uint8_t> v(rec.data.begin() + f.offset, rec.data.begin() + f.offset + f.size);
        // Only ASCII letters are folded; bytes from 0x80 up are compared as stored.
        if (info->case_insensitive)
          for (auto& b : v) b = static_cast<uint8_t>(b < 0x80 ? std::toupper(b) : b);
        // Inverting the bits reverses the order, so one ascending comparison serves both
        // directions: 0x41 and 0x42 become 0xBE and 0xBD.
        if (info->descending[k])
          for (auto& b : v) b = static_cast<uint8_t>(~b);
        key.insert(key.end(), v.begin(), v.end());
      }
      // Equal keys are allowed, since several records may share the indexed value.
      if (i > 0) {
        EXPECT_LE(last, key) << "index record " << i + 1 << " sorts before the one ahead of it";
      }
      last = key;
    }
    // Some records may have been read before the error; they passed the order and repeat checks
    // above like any others.
    if (c.outcome == RealIndex::kStaleContents) {
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.code(), pdx::err::kCorruptIndex);
      EXPECT_NE(failed.to_string().find("out of date"), std::string::npos) << failed.to_string();
    } else {
      ASSERT_TRUE(failed.ok()) << failed.to_string();
      // With no error and no repeats, as many different records as the table holds means that none
      // was left out.
      EXPECT_EQ(seen.size(), table.record_count());
    }
  }
}

TEST(SecondaryReadReal, EachXOfTheCorpusOpensAsAKeyedTableThatNamesItsIndex) {
  SKIP_WITHOUT_CORPUS();
  int opened = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(pdx::testing::fixtures())) {
    std::string ext = e.path().extension().string();
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The length counts the dot, so ".X02" and ".XG0" pass while ".DB" and ".PX" are too short and
    // ".Y02" has the wrong letter.
    if (ext.size() != 4 || ext[1] != 'x') continue;
    const std::string rel = std::filesystem::relative(e.path(), pdx::testing::fixtures()).string();
    SCOPED_TRACE(rel);
    pdx::testing::TempDir dir;
    const std::string stem = e.path().stem().string();
    for (const auto& f : std::filesystem::directory_iterator(e.path().parent_path()))
      if (f.path().stem() == stem)
        dir.copy(std::filesystem::relative(f.path(), pdx::testing::fixtures()).string());
    auto engine = pdx::create_engine();
    auto db = engine->connect(dir.str());
    pdx::OpenOptions ro;
    ro.read_only = true;
    auto t = (*db)->open_table(e.path().filename().string(), ro);
    ASSERT_TRUE(t.ok()) << t.status().to_string();
    const auto& info = t.value()->info();
    // Types 5 and 8 are the maintained ones; the corpus also has indexes that are not.
    EXPECT_TRUE(info.file_type == 3 || info.file_type == 5 || info.file_type == 6 ||
                info.file_type == 8);
    // An empty problem also means that the table was found beside the .X, which is why all files
    // of the same stem are copied.
    ASSERT_TRUE(info.index_file.has_value());
    EXPECT_TRUE(info.index_file->problem.empty()) << info.index_file->problem;
    EXPECT_FALSE(info.index_file->fields.empty());
    pdx::Record rec;
    // Read in the .X's own record order, to the last record, not just the header.
    for (uint32_t i = 0; i < t.value()->record_count(); ++i)
      ASSERT_TRUE(t.value()->read(i, &rec).ok());
    ++opened;
  }
  // Keeps the test from passing when the search matches no file and the loop body never runs.
  EXPECT_GT(opened, 0);
}

}  // namespace
