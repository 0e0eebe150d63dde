/*
 * Tests BlobFile's reading and checking on a corpus of real tables and on damaged copies.
 * load_table() parses just enough of a .DB to yield raw record fields and the table's checksum,
 * and the tests hand these to a BlobFile opened on the matching .MB. The corruption tests keep the
 * .MB in a memory file system, bend bytes in either the record's field or the .MB, and look for a
 * refusal or a reported problem. Messages are matched by a phrase, so a change of wording in
 * BlobFile can break these tests. The descriptor test works on ten bytes of its own and needs no
 * files.
 */
#include "blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypt.h"
#include "corpus.h"

namespace {

namespace fs = std::filesystem;
using pdx::BlobFile;
using pdx::FieldType;

const fs::path kReal = RENUMERO_FIXTURES;

// Binary mode keeps newline translation from altering bytes; a file that cannot be opened gives an
// empty vector.
std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The caller keeps off + 1 inside d. Bytes 2B 02 give 0x022B, which is 555.
uint16_t le16(const std::vector<uint8_t>& d, size_t off) { return d[off] | d[off + 1] << 8; }
uint32_t le32(const std::vector<uint8_t>& d, size_t off) {
  // The top byte is widened to uint32_t first, because a byte promotes to signed int and a shift
  // by 24 could reach its sign bit.
  return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | uint32_t{d[off + 3]} << 24;
}

// Just enough of a .DB to find BLOb fields: field types and offsets, and
// the records in chain order (decrypted when the table is encrypted).
struct MiniTable {
  struct Field {
    FieldType type;
    // offset counts from the start of the record; size is the whole field, so for a BLOb it
    // includes the 10-byte descriptor.
    uint32_t offset, size;
  };
  std::vector<Field> fields;
  // Each entry is one record exactly as stored after decryption, so a field can be passed to
  // read() by pointer.
  std::vector<std::vector<uint8_t>> records;
  // 0 means the table is not encrypted; the same value opens the .MB.
  uint32_t checksum = 0;
};

// Takes sizes and field types from the header, then follows the block chain and cuts each block
// into records. Offsets from the file are used unchecked, so the table must be well formed.
MiniTable load_table(const fs::path& db) {
  MiniTable t;
  auto d = read_all(db);
  uint16_t record_size = le16(d, 0), header_size = le16(d, 2);
  // Byte 5 gives the block size in KB: 2 means 2048 bytes.
  size_t block_size = d[5] * 1024u;
  int n = static_cast<int16_t>(le16(d, 0x21));
  uint8_t version = d[0x39];
  t.checksum = version >= 5 ? le32(d, 0x5C) : le32(d, 0x25);
  // The version byte decides both where the checksum lies and where the field list starts, so the
  // two choices must use the same limit.
  size_t info = version >= 5 ? 0x78 : 0x58;
  uint32_t offset = 0;
  for (int i = 0; i < n; ++i) {
    auto type = static_cast<FieldType>(d[info + 2 * i]);
    // A field has two bytes here, type and size, but a BCD field takes 17 bytes whatever its
    // second byte says. Using that byte would shift the offset of each field after it.
    uint32_t size = type == FieldType::kBcd ? 17 : d[info + 2 * i + 1];
    t.fields.push_back({type, offset, size});
    offset += size;
  }
  // Block numbers are 16 bits wide, so a chain without a loop has at most 65535 blocks; the guard
  // ends one that loops.
  for (uint32_t b = le16(d, 0x0E), guard = 0; b != 0 && guard < 70000; ++guard) {
    // Blocks are numbered from 1, so block 1 starts right after the header and 0 can mark the end
    // of the chain.
    size_t at = header_size + (b - 1) * block_size;
    std::vector<uint8_t> block(d.begin() + at, d.begin() + at + block_size);
    // The block number takes part in the decryption, so this must run before b moves on to the
    // next block.
    if (t.checksum) pdx::crypt::decrypt_block(block.data(), block.size(), t.checksum, b);
    // The word at 4 is the offset of the last record from the first: with 100-byte records, 200
    // means three records. It is signed because an empty block holds minus one record size, which
    // gives a count of 0.
    int count = static_cast<int16_t>(le16(block, 4)) / record_size + 1;
    for (int r = 0; r < count; ++r)
      t.records.emplace_back(block.begin() + 6 + r * record_size,
                             block.begin() + 6 + (r + 1) * record_size);
    // The link is read from the decrypted copy; in an encrypted table the bytes in d would give a
    // wrong number.
    b = le16(block, 0);
  }
  return t;
}

// A failure is recorded with EXPECT and null returned, because the ASSERT macros work only in
// functions that return void.
std::unique_ptr<BlobFile> open_mb(pdx::FileSystem* fs, const std::string& path, uint32_t checksum) {
  auto blob = BlobFile::open(fs, path, false, checksum);
  EXPECT_TRUE(blob.ok()) << path << ": " << blob.status().to_string();
  return blob.ok() ? std::move(blob).value() : nullptr;
}

// Takes at most n bytes; a shorter BLOb gives what it has, so a comparison fails instead of
// reading past the end.
std::string text(const std::vector<uint8_t>& v, size_t n) {
  return std::string(v.begin(), v.begin() + std::min(n, v.size()));
}

// Every BLOb of every real table with a .MB reads, and check() finds
// nothing wrong; the counts say how many were stored in the .MB itself.
TEST(BlobFile, EveryRealBlobReadsAndChecksClean) {
  SKIP_WITHOUT_CORPUS();
  struct Case {
    const char* db;
    const char* mb;
    int in_mb;  // BLObs not held in their leader alone; -1: not counted here
  } cases[] = {
      {"celebithil-Rparadox/biolife.db", "celebithil-Rparadox/biolife.mb", 56},
      {"celebithil-Paradox.pm/BIOLIFE.DB", "celebithil-Paradox.pm/BIOLIFE.MB", 56},
      {"celebithil-Rparadox/mushrooms.db", "celebithil-Rparadox/mushrooms.mb", -1},
      {"celebithil-Rparadox/empty.db", "celebithil-Rparadox/empty.mb", 0},
      {"leonhad-paradoxdriver/fields/memo.db", "leonhad-paradoxdriver/fields/memo.mb", 1},
      {"leonhad-paradoxdriver/fields/fmemo.db", "leonhad-paradoxdriver/fields/fmemo.mb", 2},
      {"leonhad-paradoxdriver/fields/graphic.db", "leonhad-paradoxdriver/fields/graphic.mb", 3},
      {"leonhad-paradoxdriver/fields/graphic240.db", "leonhad-paradoxdriver/fields/graphic240.mb", 1},
      {"leonhad-paradoxdriver/fields/ole.db", "leonhad-paradoxdriver/fields/ole.mb", 1},
      {"leonhad-paradoxdriver/db/CUSTOMER.DB", "leonhad-paradoxdriver/db/CUSTOMER.MB", 4},
      {"leonhad-paradoxdriver/db/HERCULES.DB", "leonhad-paradoxdriver/db/HERCULES.MB", -1},
      {"leonhad-paradoxdriver/db/NOTE1251.DB", "leonhad-paradoxdriver/db/NOTE1251.MB", -1},
      {"leonhad-paradoxdriver/db/fields.db", "leonhad-paradoxdriver/db/fields.mb", -1},
      {"teverett-paradoxReader/CUSTOMER.DB", "teverett-paradoxReader/CUSTOMER.MB", 0},
      {"teverett-paradoxReader/HERCULES.DB", "teverett-paradoxReader/HERCULES.MB", -1},
      {"steinm-pxlib/TypSammlung.DB", "steinm-pxlib/TypSammlung.MB", 1},
      {"leonhad-paradoxdriver/encrypt/encryptedmemo.db", "leonhad-paradoxdriver/encrypt/encryptedmemo.mb", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    MiniTable t = load_table(kReal / c.db);
    auto blob = open_mb(pdx::default_file_system(), (kReal / c.mb).string(), t.checksum);
    ASSERT_TRUE(blob);
    int in_mb = 0;
    for (const auto& rec : t.records) {
      for (const auto& f : t.fields) {
        if (!pdx::is_blob(f.type)) continue;
        const uint8_t* field = rec.data() + f.offset;
        std::vector<uint8_t> bytes;
        auto st = blob->read(field, f.size, f.type, &bytes);
        EXPECT_TRUE(st.ok()) << st.to_string();
        // The descriptor is the field's last 10 bytes: offset and index at -10, length at -6,
        // modification number at -2.
        uint32_t length = le32(rec, f.offset + f.size - 6);
        // A zero word means that the leader holds the whole BLOb, or that the field is blank.
        if (le32(rec, f.offset + f.size - 10) != 0) {
          ++in_mb;
          // The descriptor's length counts the graphic prefix that read() strips, so it is added
          // back before comparing.
          uint32_t prefix = f.type == FieldType::kGraphic ? 8 : 0;
          EXPECT_EQ(bytes.size() + prefix, length);
        } else {
          // A BLOb held in its leader has no prefix, whatever its type, so the lengths must match
          // as they are. A blank field gives 0 on both sides.
          EXPECT_EQ(bytes.size(), length);
        }
        std::vector<pdx::Problem> problems;
        blob->check(field, f.size, f.type, &problems);
        for (const auto& p : problems) {
          ADD_FAILURE() << p.check << ": " << p.message;
        }
      }
    }
    // A count of -1 skips only this comparison; the reads and checks above have still run.
    if (c.in_mb >= 0) {
      EXPECT_EQ(in_mb, c.in_mb);
    }
  }
}

// at() throws on a wrong index. The pointer leads into t, so t must outlive it and stay unchanged.
const uint8_t* field_of(const MiniTable& t, size_t record, size_t field) {
  return t.records.at(record).data() + t.fields.at(field).offset;
}

// A failed read is recorded and gives an empty vector, so the caller's own expectations run on.
std::vector<uint8_t> read_blob(BlobFile* blob, const MiniTable& t, size_t record, size_t field) {
  std::vector<uint8_t> out;
  auto st = blob->read(field_of(t, record, field), t.fields[field].size, t.fields[field].type, &out);
  EXPECT_TRUE(st.ok()) << st.to_string();
  return out;
}

// A BMP file states its total size in the long at byte 2, after the letters BM. Fewer than 6 bytes
// cannot hold it and give 0.
uint32_t bmp_file_size(const std::vector<uint8_t>& picture) {
  return picture.size() >= 6 ? le32(picture, 2) : 0;
}

TEST(BlobFile, ContentsAgreeWithWhatTheyAre) {
  SKIP_WITHOUT_CORPUS();
  auto* fsys = pdx::default_file_system();
  {
    // Memo in a sub-allocated slot, and a 12-byte memo that lives in its leader.
    MiniTable t = load_table(kReal / "leonhad-paradoxdriver/fields/memo.db");
    auto blob = open_mb(fsys, (kReal / "leonhad-paradoxdriver/fields/memo.mb").string(), 0);
    auto slot = read_blob(blob.get(), t, 0, 1);
    EXPECT_EQ(slot.size(), 555u);
    EXPECT_EQ(text(slot, 20), "01234567890012345678");
    EXPECT_EQ(text(read_blob(blob.get(), t, 1, 1), 100), "01234567890\n");
  }
  {
    // Graphic: the picture without its 8-byte prefix is a whole BMP file,
    // whose own header states its size.
    MiniTable t = load_table(kReal / "leonhad-paradoxdriver/fields/graphic.db");
    auto blob = open_mb(fsys, (kReal / "leonhad-paradoxdriver/fields/graphic.mb").string(), 0);
    for (size_t r = 0; r < t.records.size(); ++r) {
      auto pic = read_blob(blob.get(), t, r, 1);
      EXPECT_EQ(text(pic, 2), "BM") << r;
      EXPECT_EQ(bmp_file_size(pic), pic.size()) << r;
    }
    MiniTable b = load_table(kReal / "celebithil-Rparadox/biolife.db");
    auto bmb = open_mb(fsys, (kReal / "celebithil-Rparadox/biolife.mb").string(), 0);
    auto pic = read_blob(bmb.get(), b, 0, 7);
    EXPECT_EQ(pic.size(), 38878u);
    EXPECT_EQ(bmp_file_size(pic), pic.size());
    auto memo = read_blob(bmb.get(), b, 0, 6);
    EXPECT_EQ(memo.size(), 701u);
    EXPECT_EQ(text(memo, 22), "Also known as the big ");
  }
  {
    // OLE comes back as stored, prefix and all.
    MiniTable t = load_table(kReal / "leonhad-paradoxdriver/fields/ole.db");
    auto blob = open_mb(fsys, (kReal / "leonhad-paradoxdriver/fields/ole.mb").string(), 0);
    auto ole = read_blob(blob.get(), t, 0, 1);
    ASSERT_EQ(ole.size(), 365928u);
    // The prefix's second long counts the bytes after the prefix: 365928 - 8 = 365920.
    EXPECT_EQ(le32(ole, 4), ole.size() - 8);
  }
  {
    // Encrypted .MB: both memos are long plain text.
    MiniTable t = load_table(kReal / "leonhad-paradoxdriver/encrypt/encryptedmemo.db");
    auto blob = open_mb(fsys, (kReal / "leonhad-paradoxdriver/encrypt/encryptedmemo.mb").string(),
                        t.checksum);
    auto first = read_blob(blob.get(), t, 0, 0);
    auto second = read_blob(blob.get(), t, 1, 0);
    EXPECT_EQ(first.size(), 55855u);
    EXPECT_EQ(second.size(), 494832u);
    EXPECT_EQ(text(first, 27), " The PARADOX File Structure");
    for (const auto* v : {&first, &second}) {
      size_t odd = 0;
      // Counts control characters other than newline, carriage return and tab. Wrongly decrypted
      // bytes would take all sorts of values, and in texts this long some would land here.
      for (uint8_t ch : *v) odd += (ch < 0x20 && ch != '\n' && ch != '\r' && ch != '\t') || ch == 0x7F;
      EXPECT_EQ(odd, 0u);
    }
  }
}

// A copy of memo.mb / biolife.mb on memory, with one record field that
// each case bends into something impossible.
class BlobCorruption : public ::testing::Test {
 protected:
  // The .MB is copied to memory so that the cases can damage it without touching the corpus; the
  // table's records are already in memory in memo_.
  void SetUp() override {
    SKIP_WITHOUT_CORPUS();
    mem_ = pdx::make_memory_file_system();
    memo_ = load_table(kReal / "leonhad-paradoxdriver/fields/memo.db");
    put("/memo.mb", read_all(kReal / "leonhad-paradoxdriver/fields/memo.mb"));
  }
  // Returns void so that ASSERT can be used. The file handle is released on return, before a
  // BlobFile opens the path.
  void put(const std::string& path, const std::vector<uint8_t>& bytes) {
    auto f = mem_->open(path, pdx::OpenMode::kCreate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->write_at(0, bytes.data(), bytes.size()).ok());
  }
  // Reads the file anew on each call, so one case's damage does not carry over to the next.
  std::vector<uint8_t> mb_bytes() { return read_all(kReal / "leonhad-paradoxdriver/fields/memo.mb"); }

  std::unique_ptr<pdx::FileSystem> mem_;
  MiniTable memo_;
};

// Stores the low byte first: 0x5C03F becomes 3F C0 05 00, which puts the index in the descriptor's
// first byte.
void set32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(BlobCorruption, ImpossibleDescriptorsNameTheirCheck) {
  // Record 0's memo: slot 0x3F of the block at 0x1000, 555 bytes; leader 240.
  struct Case {
    const char* what;
    // The low byte is the index, the rest the block offset. 0x50 is slot 80, beyond the last slot
    // 63 and not 0xFF, so it names nothing; 0x1800 is not a multiple of 4096.
    uint32_t word;   // descriptor's offset|index
    uint32_t length;
    const char* expect;
  } cases[] = {
      {"past the end", 0x5C03F, 555, "points past the end of the .MB file"},
      {"far past the end", 0xFFFFF000u | 0xFF, 555, "points past the end of the .MB file"},
      {"not on a block", 0x1800 | 0x3F, 555, "not on a 4 KB block boundary"},
      {"header block", 0x0000 | 0x3F, 555, "points into the .MB header block"},
      {"bad index", 0x1000 | 0x50, 555, "neither a slot"},
      {"free slot", 0x1000 | 0x03, 555, "slot 3 of block 0x1000 is free"},
      {"wrong length", 0x1000 | 0x3F, 554, "descriptor says 554"},
      {"sub-allocated as single", 0x1000 | 0xFF, 555, "not a single-BLOb block"},
      {"leader too small", 0, 555, "leader of 240 bytes"},
  };
  auto blob = open_mb(mem_.get(), "/memo.mb", 0);
  ASSERT_TRUE(blob);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy of the record, so that each case bends only its own descriptor.
    auto field = memo_.records[0];
    uint8_t* desc = field.data() + memo_.fields[1].offset + 240;
    set32(desc, c.word);
    // The length follows the word; the modification number at bytes 8 and 9 stays as stored.
    set32(desc + 4, c.length);
    // Starts non-empty to prove that a failed read() clears it.
    std::vector<uint8_t> out{1, 2, 3};
    auto st = blob->read(field.data() + memo_.fields[1].offset, 250, FieldType::kMemo, &out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.code(), pdx::err::kCorruptBlob);
    EXPECT_NE(st.message().find(c.expect), std::string::npos) << st.message();
    EXPECT_TRUE(out.empty());
    std::vector<pdx::Problem> problems;
    blob->check(field.data() + memo_.fields[1].offset, 250, FieldType::kMemo, &problems);
    // check() must stop at the same problem that read() fails on and report it once, in the same
    // words.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].message, st.message());
  }
}

TEST_F(BlobCorruption, ImpossibleBlocksNameTheirCheck) {
  // The entry lies at 0x1000 + 12 + 315 = 0x1147. Its byte 0 is the data offset in units of 16,
  // its byte 4 the length of the last chunk.
  const uint32_t entry = 0x1000 + 12 + 5 * 0x3F;  // record 0's slot entry
  struct Case {
    const char* what;
    size_t at;
    // As a data offset, 0x10 means 0x100, below the data start at 0x150. 0xFF means 0xFF0, which
    // leaves 16 bytes in the block for a 555-byte memo. A last chunk holds 1 to 16 bytes, so 17 is
    // impossible and 0 marks a deleted slot.
    uint8_t value;
    const char* expect;
  } cases[] = {
      {"slot deleted", entry + 4, 0, "slot 63 of block 0x1000 is deleted"},
      {"slot emptied", entry + 0, 0, "slot 63 of block 0x1000 is free"},
      {"slot into the table", entry + 0, 0x10, "outside the block's data area"},
      {"slot off the block", entry + 0, 0xFF, "outside the block's data area"},
      {"last chunk too long", entry + 4, 17, "impossible length"},
      {"block retyped", 0x1000, 4, "not a sub-allocated block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = mb_bytes();
    bytes[c.at] = c.value;
    put("/memo.mb", bytes);
    auto blob = open_mb(mem_.get(), "/memo.mb", 0);
    ASSERT_TRUE(blob);
    std::vector<uint8_t> out;
    auto st = blob->read(field_of(memo_, 0, 1), 250, FieldType::kMemo, &out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.code(), pdx::err::kCorruptBlob);
    EXPECT_NE(st.message().find(c.expect), std::string::npos) << st.message();
  }
}

TEST_F(BlobCorruption, SingleBlobBlocksAreBounded) {
  // graphic240: one type-2 block of 5 units at 0x1000 in a 24 KB file.
  MiniTable g = load_table(kReal / "leonhad-paradoxdriver/fields/graphic240.db");
  const auto original = read_all(kReal / "leonhad-paradoxdriver/fields/graphic240.mb");
  struct Case {
    const char* what;
    // The block's units word is at 0x1001, its length at 0x1003 and its data at 0x1009, so the
    // picture's length is at 0x1009 + 4. Five units from 0x1000 end at 0x6000, the end of the
    // file; a sixth would run past it.
    size_t at;
    // Empty means that the file is cut short instead, and at is not used.
    std::vector<uint8_t> bytes;
    const char* expect;
  } cases[] = {
      {"units past the end", 0x1001, {0x06, 0x00}, "runs past the end of the .MB file"},
      {"no units", 0x1001, {0x00, 0x00}, "runs past the end of the .MB file"},
      {"length disagrees", 0x1003, {0x00, 0x00, 0x01, 0x00}, "the record's descriptor says"},
      {"picture prefix", 0x1009 + 4, {0x00, 0x00, 0x00, 0x00}, "its prefix gives a picture of 0 bytes"},
      {"file cut short", 0x5FFF, {}, "points past the end of the .MB file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = original;
    if (c.bytes.empty())
      bytes.resize(0x1000 + 0x800);  // the block no longer has a whole 4 KB unit
    else
      std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + c.at);
    put("/g.mb", bytes);
    auto blob = open_mb(mem_.get(), "/g.mb", 0);
    ASSERT_TRUE(blob);
    std::vector<uint8_t> out;
    auto st = blob->read(field_of(g, 0, 1), g.fields[1].size, FieldType::kGraphic, &out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.code(), pdx::err::kCorruptBlob);
    EXPECT_NE(st.message().find(c.expect), std::string::npos) << st.message();
  }
}

TEST_F(BlobCorruption, CheckFindsWhatReadTolerates) {
  auto field = memo_.records[0];
  uint8_t* f = field.data() + memo_.fields[1].offset;
  // Flipping a bit is sure to change the byte, whatever the memo holds there.
  f[5] ^= 0x20;             // leader no longer a copy of the memo
  f[240 + 8] = 7;           // modification number 7, the .MB says 1
  auto blob = open_mb(mem_.get(), "/memo.mb", 0);
  ASSERT_TRUE(blob);
  std::vector<uint8_t> out;
  // The memo's bytes come from the .MB, so neither change stops the read.
  EXPECT_TRUE(blob->read(f, 250, FieldType::kMemo, &out).ok());
  std::vector<pdx::Problem> problems;
  blob->check(f, 250, FieldType::kMemo, &problems);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].message.find("not a copy of its first 240 bytes"), std::string::npos);
  EXPECT_NE(problems[1].message.find("modification number 7 in the record, 1 in the .MB"),
            std::string::npos);
}

TEST_F(BlobCorruption, OpenRefusesWhatIsNoBlobFile) {
  // Too short for a 4 KB header block, although its first byte 0 is the header's type.
  put("/short.mb", std::vector<uint8_t>(100, 0));
  auto a = BlobFile::open(mem_.get(), "/short.mb", false, 0);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.status().code(), pdx::err::kCorruptBlob);
  auto bytes = mb_bytes();
  // 3 is the type of a sub-allocated block, which cannot stand at the start of the file.
  bytes[0] = 3;
  put("/typed.mb", bytes);
  auto b = BlobFile::open(mem_.get(), "/typed.mb", false, 0);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.status().message().find("not a header block"), std::string::npos);
  // An encrypted .MB opened without its checksum does not look like one.
  auto c = BlobFile::open(pdx::default_file_system(),
                          (kReal / "leonhad-paradoxdriver/encrypt/encryptedmemo.mb").string(), false, 0);
  EXPECT_FALSE(c.ok());
  auto missing = BlobFile::open(mem_.get(), "/none.mb", false, 0);
  EXPECT_FALSE(missing.ok());
}

TEST(BlobDescriptor, EncodesWhatItDecodes) {
  // The first long is 0x0000103F: block 0x1000, slot 0x3F. Then come the length 0x022B = 555 and
  // modification number 1.
  const uint8_t raw[10] = {0x3F, 0x10, 0x00, 0x00, 0x2B, 0x02, 0x00, 0x00, 0x01, 0x00};
  auto d = pdx::decode_blob_descriptor(raw);
  EXPECT_EQ(d.block_offset, 0x1000u);
  EXPECT_EQ(d.index, 0x3F);
  EXPECT_EQ(d.length, 555u);
  EXPECT_EQ(d.mod_number, 1);
  uint8_t back[10] = {};
  pdx::encode_blob_descriptor(d, back);
  EXPECT_EQ(0, std::memcmp(raw, back, 10));
}

}  // namespace
