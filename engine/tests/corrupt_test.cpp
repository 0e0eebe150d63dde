// Damaged tables: each broken check refuses the table with its own error
// (or is reported by the checker under its own name), never a crash.
#include <gtest/gtest.h>

#include <functional>

#include "format.h"
#include "pdx/engine.h"
#include "test_util.h"
#include "corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fmt = pdx::fmt;

// Read from the image at each call, so once a damage has overwritten this field, block offsets
// computed from it move too.
uint32_t header_size(const Bytes& b) { return fmt::le16(b.data() + fmt::kHeaderSize); }
// The header keeps the block size in one byte, in KB: 33 there means 33792 bytes.
uint32_t block_size(const Bytes& b) { return b[fmt::kMaxTableSize] * 1024u; }
// Block numbers start at 1, and block 1 follows the header directly. With 1 KB blocks, block 20
// starts 19 * 1024 bytes past the header, so cutting the file 100 bytes into it leaves 19 whole
// blocks.
size_t block_at(const Bytes& b, uint32_t k) { return header_size(b) + size_t(k - 1) * block_size(b); }
// A block opens with three 16-bit values: the next block at +0, the previous one at +2 and the
// offset of its last record at +4. Records start at +6, which is where the cases below get their
// offsets.
uint16_t next_of(const Bytes& b, uint32_t k) { return fmt::le16(b.data() + block_at(b, k)); }
// The k-th block of the chain (0-based).
uint32_t chain_block(const Bytes& b, int i) {
  // Follows i links from the header's first block; i = 0 gives that block itself. Nothing here
  // checks for a loop or a link outside the file, so call it while the chain is still whole, as
  // the cases do by working out their offsets before they write.
  uint32_t k = fmt::le16(b.data() + fmt::kFirstBlock);
  while (i-- > 0) k = next_of(b, k);
  return k;
}
void put16(Bytes& b, size_t at, uint16_t v) { fmt::put_le16(b.data() + at, v); }

// A last record offset is (records - 1) * 106 here. A 1 KB block has 1018 bytes after its 6-byte
// header, room for 9 records, so the highest valid offset is 848; 107 is no multiple of 106, and
// 1060 would mean 11 records.
constexpr const char* kUnkeyed = "leonhad-paradoxdriver/areas/AREACODE.DB";  // 3.0, 27 blocks, R 106
constexpr const char* kKeyed = "leonhad-paradoxdriver/db/ORDERS.DB";         // 7, keyed, 8 blocks
constexpr const char* kLevel5 = "leonhad-paradoxdriver/fields/long.db";      // 5, one block
constexpr const char* kMemo = "leonhad-paradoxdriver/fields/memo.db";        // 5, memo in the .MB

// One damage and what two readers must make of it: the open, which either fails with open_code or
// succeeds, and the checker, which has to report the problem in both cases.
struct Case {
  const char* name;
  const char* fixture;
  // Edits the image of the whole .DB file in memory; it may also shorten or lengthen it.
  std::function<void(Bytes&)> damage;
  uint16_t open_code;      // err::kOk: the table still opens
  // Looked at only when open_code is not kOk.
  const char* open_text;   // part of the open error's message
  const char* check;       // the checker's problem name; null: no problem expected
  const char* check_text;  // part of that problem's message
};

// The rows whose open fails come first, then those that still open. Numbers in the expected texts
// follow from the fixtures: AREACODE.DB has 27 blocks, so 28 is the first block number outside it,
// and its 239 records make a header count of 240 one too many.
const Case kCases[] = {
    {"file shorter than a header", kUnkeyed, [](Bytes& b) { b.resize(50); }, pdx::err::kCorruptHeader,
     "too short", "header", "too short"},
    {"unknown version", kUnkeyed, [](Bytes& b) { b[fmt::kVersion] = 0x20; }, pdx::err::kNotATable,
     "version byte 0x20", "header", "version"},
    {"index file type", kUnkeyed, [](Bytes& b) { b[fmt::kFileType] = 1; }, pdx::err::kNotATable, "file type 1",
     "header", "file type"},
    {"block size 0", kUnkeyed, [](Bytes& b) { b[fmt::kMaxTableSize] = 0; }, pdx::err::kCorruptHeader,
     "block size 0 KB", "header", "block size"},
    {"block size 33 KB", kUnkeyed, [](Bytes& b) { b[fmt::kMaxTableSize] = 33; }, pdx::err::kCorruptHeader,
     "block size 33 KB", "header", "block size"},
    {"header size beyond file", kLevel5, [](Bytes& b) { put16(b, fmt::kHeaderSize, 0xF000); },
     pdx::err::kCorruptHeader, "beyond the end of the file", "header", "header size"},
    {"header size below fixed part", kLevel5, [](Bytes& b) { put16(b, fmt::kHeaderSize, 0x60); },
     pdx::err::kCorruptHeader, "smaller than its fixed part", "header", "fixed part"},
    {"record size 0", kUnkeyed, [](Bytes& b) { put16(b, fmt::kRecordSize, 0); }, pdx::err::kCorruptHeader,
     "record size is 0", "header", "record size"},
    {"record size not the sum", kUnkeyed, [](Bytes& b) { put16(b, fmt::kRecordSize, 105); },
     pdx::err::kCorruptHeader, "not the sum of the field sizes (106)", "header", "sum"},
    {"field count 0", kUnkeyed, [](Bytes& b) { put16(b, fmt::kNumFields, 0); }, pdx::err::kCorruptHeader,
     "field count 0", "header", "field count"},
    {"field count absurd", kUnkeyed, [](Bytes& b) { put16(b, fmt::kNumFields, 4000); },
     pdx::err::kCorruptHeader, "field count 4000", "header", "field count"},
    {"field info past the header", kUnkeyed, [](Bytes& b) { put16(b, fmt::kNumFields, 200); },
     pdx::err::kCorruptHeader, "runs past the header", "header", "past the header"},
    {"unknown field type", kUnkeyed, [](Bytes& b) { b[fmt::kFixedEnd + 2] = 0x07; }, pdx::err::kCorruptHeader,
     "field 2 has unknown type code 0x07", "header", "unknown type"},
    {"impossible field size", kLevel5, [](Bytes& b) { b[fmt::kExtensionEnd + 3] = 3; },
     pdx::err::kCorruptHeader, "impossible size 3", "header", "impossible size"},
    {"field names past the header", kUnkeyed,
     [](Bytes& b) { std::fill(b.begin() + 0xCF, b.begin() + header_size(b), 'x'); }, pdx::err::kCorruptHeader,
     "runs past the header", "header", "name of field"},
    {"keyed without key fields", kKeyed, [](Bytes& b) { put16(b, fmt::kKeyFields, 0); },
     pdx::err::kCorruptHeader, "keyed table with 0 key fields", "header", "key fields"},
    {"negative record count", kUnkeyed, [](Bytes& b) { fmt::put_le32(b.data() + fmt::kNumRecords, 0x80000000u); },
     pdx::err::kCorruptHeader, "is negative", "header", "negative"},

    {"truncated data", kUnkeyed, [](Bytes& b) { b.resize(block_at(b, 20) + 100); }, pdx::err::kCorruptChain,
     "beyond the 19 blocks in the file", "file-length", "make"},
    {"chain loops", kUnkeyed,
     [](Bytes& b) { put16(b, block_at(b, chain_block(b, 4)), uint16_t(chain_block(b, 2))); },
     pdx::err::kCorruptChain, "block chain loops at block", "chain", "loops at block"},
    {"link outside the file", kUnkeyed, [](Bytes& b) { put16(b, block_at(b, chain_block(b, 3)), 999); },
     pdx::err::kCorruptChain, "leads to block 999", "chain", "block 999"},
    {"first block outside the file", kUnkeyed, [](Bytes& b) { put16(b, fmt::kFirstBlock, 28); },
     pdx::err::kCorruptChain, "leads to block 28", "chain", "first block 28"},
    {"record count disagrees", kUnkeyed, [](Bytes& b) { fmt::put_le32(b.data() + fmt::kNumRecords, 240); },
     pdx::err::kCorruptCount, "record count 240 in header, 239 in blocks", "record-count",
     "record count 240 in header, 239 in blocks"},
    {"last record offset not a multiple", kUnkeyed, [](Bytes& b) { put16(b, block_at(b, 5) + 4, 107); },
     pdx::err::kCorruptBlock, "impossible last record offset 107", "block", "last record offset 107"},
    {"last record offset beyond the block", kUnkeyed, [](Bytes& b) { put16(b, block_at(b, 5) + 4, 106 * 10); },
     pdx::err::kCorruptBlock, "impossible last record offset 1060", "block", "1060"},
    {"last record offset below empty", kUnkeyed, [](Bytes& b) { put16(b, block_at(b, 5) + 4, uint16_t(-212)); },
     pdx::err::kCorruptBlock, "impossible last record offset -212", "block", "-212"},

    // Findings that do not stop reading: the table opens, the checker reports.
    {"prev link wrong", kUnkeyed, [](Bytes& b) { put16(b, block_at(b, chain_block(b, 3)) + 2, 9); }, 0, "",
     "chain", "previous block is 9"},
    {"last block wrong", kUnkeyed, [](Bytes& b) { put16(b, fmt::kLastBlock, 3); }, 0, "", "chain",
     "header says last block is 3"},
    {"blocks in use wrong", kUnkeyed, [](Bytes& b) { put16(b, fmt::kBlocksInUse, 26); }, 0, "", "blocks-in-use",
     "blocks in use 26 in header, 27 in the chain"},
    {"file blocks beyond max blocks", kUnkeyed, [](Bytes& b) { put16(b, fmt::kMaxBlocks, 20); }, 0, "",
     "max-blocks", "exceed max blocks 20"},
    {"free list into the chain", kUnkeyed, [](Bytes& b) { put16(b, fmt::kFirstFreeBlock, 4); }, 0, "",
     "free-list", "both free and in the record chain"},
    {"file longer than its blocks", kUnkeyed, [](Bytes& b) { b.resize(b.size() + 1024); }, 0, "", "file-length",
     "file is 28906 bytes"},
    {"keys out of order", kKeyed,
     [](Bytes& b) {
       const size_t r = fmt::le16(b.data() + fmt::kRecordSize);
       const size_t at = block_at(b, chain_block(b, 0)) + 6;
       // Exchanges the first two records of the first block, bytes [at, at + r) with [at + r, at +
       // 2r). The block needs at least two records for this. Its count and links stay as they
       // were, so the table still opens.
       std::swap_ranges(b.begin() + at, b.begin() + at + r, b.begin() + at + r);
     },
     0, "", "key-order", "sorts before the record ahead of it"},
    {"keys out of order across blocks", kKeyed,
     [](Bytes& b) {
       // The second block's first record becomes a copy of the first block's first.
       const size_t r = fmt::le16(b.data() + fmt::kRecordSize);
       // Both offsets skip the 6-byte block header. The copied key is the table's lowest, so at
       // the start of the second block it sorts below the record that ends the first.
       const size_t a = block_at(b, chain_block(b, 0)) + 6, z = block_at(b, chain_block(b, 1)) + 6;
       std::copy(b.begin() + a, b.begin() + a + r, b.begin() + z);
     },
     0, "", "key-order", "sorts before"},
    {"BLOb pointer outside the .MB", kMemo,
     [](Bytes& b) {
       const size_t r = fmt::le16(b.data() + fmt::kRecordSize);
       // Overwrites four bytes that begin 10 bytes before the end of the first record, which
       // relies on the memo being the record's last field.
       fmt::put_le32(b.data() + block_at(b, chain_block(b, 0)) + 6 + r - 10, 0x00FFF03F);
     },
     0, "", "blob", ""},
    {"index disagrees with a block's count", kKeyed,
     [](Bytes& b) {
       // One record fewer in the second block, header in step: only the .PX disagrees.
       const size_t at = block_at(b, chain_block(b, 1)) + 4;
       // Lowering the last record offset by one record size takes one record off the block's
       // count; the record's bytes stay in place.
       put16(b, at, uint16_t(fmt::le16(b.data() + at) - fmt::le16(b.data() + fmt::kRecordSize)));
       // Without this the open would already fail with kCorruptCount, as in the "record count
       // disagrees" case, and the row could not expect kOk.
       fmt::put_le32(b.data() + fmt::kNumRecords, fmt::le32(b.data() + fmt::kNumRecords) - 1);
     },
     0, "", "px", ""},
};

TEST(Corrupt, EachBrokenCheckHasItsOwnError) {
  SKIP_WITHOUT_CORPUS();
  for (const auto& c : kCases) {
    // A failing ASSERT leaves the whole test, so the cases after it do not run; the trace names
    // the one that stopped it.
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's .PX or .MB from lying beside the next case's
    // table.
    pdx::testing::TempDir dir;
    auto path = dir.copy(c.fixture, "T.DB");
    std::filesystem::path px = std::filesystem::path(c.fixture).replace_extension(".PX");
    // The companions take the table's new base name, T. Fixtures without an index are tested
    // without one.
    if (std::filesystem::exists(pdx::testing::fixtures() / px)) dir.copy(px.string(), "T.PX");
    // Both spellings are tried because the fixtures' names may differ in case. Where file names
    // ignore case both match, and the same file is copied to T.MB twice.
    for (const char* ext : {".mb", ".MB"}) {
      std::filesystem::path mb = std::filesystem::path(c.fixture).replace_extension(ext);
      if (std::filesystem::exists(pdx::testing::fixtures() / mb)) dir.copy(mb.string(), "T.MB");
    }
    Bytes bytes = pdx::testing::read_file(path);
    c.damage(bytes);
    // The damage is on disk before the engine connects, so nothing read from the good file can
    // hide it.
    pdx::testing::write_file(path, bytes);

    auto engine = pdx::create_engine();
    auto db = engine->connect(dir.str());
    ASSERT_TRUE(db.ok());
    // Read-only matters: a read-write open answers kTableDamaged for damage that stores rely on,
    // as damage_test.cpp expects, and not the particular code each row names.
    auto table = (*db)->open_table("T.DB", {.read_only = true});
    if (c.open_code == pdx::err::kOk) {
      ASSERT_TRUE(table.ok()) << table.status().to_string();
      pdx::Record rec;
      // Opening alone would not show that a finding leaves reading intact, so every record is read
      // as well.
      for (uint32_t i = 0; i < table.value()->record_count(); ++i) ASSERT_TRUE(table.value()->read(i, &rec).ok());
    } else {
      ASSERT_FALSE(table.ok());
      EXPECT_EQ(table.status().code(), c.open_code) << table.status().to_string();
      EXPECT_NE(table.status().message().find(c.open_text), std::string::npos) << table.status().to_string();
    }

    // Takes the file name, not the handle, so it also runs for tables that would not open. The
    // null callback means no progress reports.
    auto problems = (*db)->check_table("T.DB", nullptr);
    ASSERT_TRUE(problems.ok()) << problems.status().to_string();
    bool found = false;
    std::string all;
    for (const auto& p : problems.value()) {
      all += p.check + ": " + p.message + "\n";
      // Name and text must match in the same problem. Further problems are allowed, since one
      // damage can break several checks.
      if (p.check == c.check && p.message.find(c.check_text) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << "problems:\n" << all;
  }
}

// The checker reports progress and stops when asked.
TEST(Corrupt, CheckerProgressAndStop) {
  SKIP_WITHOUT_CORPUS();
  pdx::testing::TempDir dir;
  // Only the .DB is copied, although the table is keyed. The test looks at progress and status,
  // not at the problems found.
  dir.copy(kKeyed, "T.DB");
  auto engine = pdx::create_engine();
  auto db = engine->connect(dir.str());
  ASSERT_TRUE(db.ok());
  uint64_t last_done = 0, last_total = 0;
  auto ok = (*db)->check_table("T.DB", [&](uint64_t done, uint64_t total) {
    // Progress may repeat a value but must not go back.
    EXPECT_GE(done, last_done);
    last_done = done;
    last_total = total;
    return true;
  });
  // ok() means the check ran to its end; what it found would be in the value.
  ASSERT_TRUE(ok.ok());
  // ORDERS.DB has 8 blocks, and progress is counted in blocks.
  EXPECT_EQ(last_total, 8u);
  EXPECT_EQ(last_done, 8u);
  // Returns true while done is 0 to 2 and false from 3 on, so the check is stopped before the
  // table's 8 blocks are done.
  auto stopped = (*db)->check_table("T.DB", [](uint64_t done, uint64_t) { return done < 3; });
  ASSERT_FALSE(stopped.ok());
  // A stopped check gives an error status, not a partial list of problems.
  EXPECT_EQ(stopped.status().code(), pdx::err::kStopped);
}

}  // namespace
