/*
 * Exercises the index reader and the chain comparison in three ways. Real index files are read and
 * matched with their tables, in tests that are skipped without the corpus. A two-level tree is
 * assembled byte by byte, read back from a file system in memory, and then damaged one spot at a
 * time to see which check answers. The comparison is also run on small hand-written lists, where
 * the exact messages are expected.
 */
#include "px.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "corpus.h"

namespace {

namespace fs = std::filesystem;
using pdx::ChainBlockFacts;
using pdx::PxEntry;

const fs::path kReal = RENUMERO_FIXTURES;

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
uint16_t le16(const std::vector<uint8_t>& d, size_t off) { return d[off] | d[off + 1] << 8; }

// Uses EXPECT because ASSERT needs a void function; callers get null and stop on their own ASSERT.
std::unique_ptr<pdx::File> open_real(const fs::path& p) {
  auto f = pdx::default_file_system()->open(p.string(), pdx::OpenMode::kRead);
  EXPECT_TRUE(f.ok()) << p;
  return f.ok() ? std::move(f).value() : nullptr;
}

// The chain of a plain .DB: block numbers, record counts and each block's
// first key_size bytes (the key fields lead every record).
std::vector<ChainBlockFacts> chain_of(const fs::path& db, uint32_t key_size) {
  // Parses the .DB by hand, so the index is compared with a reading that does not come from the
  // engine.
  auto d = read_all(db);
  uint16_t record_size = le16(d, 0), header_size = le16(d, 2);
  size_t block_size = d[5] * 1024u;
  std::vector<ChainBlockFacts> chain;
  // Block numbers have 16 bits, so a chain without a loop stays under 65536 blocks; the cap ends a
  // looping one.
  for (uint32_t b = le16(d, 0x0E); b != 0 && chain.size() < 70000;) {
    size_t at = header_size + (b - 1) * block_size;
    // The stored offset is that of the last record: with 20-byte records, 180 means 180 / 20 + 1 =
    // 10. An empty block stores -20, which gives 0.
    int count = static_cast<int16_t>(le16(d, at + 4)) / record_size + 1;
    chain.push_back({b, static_cast<uint32_t>(count),
                     std::vector<uint8_t>(d.begin() + at + 6, d.begin() + at + 6 + key_size)});
    b = le16(d, at);
  }
  return chain;
}

// Compares names in lower case, since an index and its table may be spelled differently on a
// case-sensitive file system. An empty path means no table was found.
fs::path companion_db(const fs::path& px) {
  std::string want = px.stem().string() + ".db";
  std::transform(want.begin(), want.end(), want.begin(), ::tolower);
  for (const auto& e : fs::directory_iterator(px.parent_path())) {
    std::string name = e.path().filename().string();
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == want) return e.path();
  }
  return {};
}

// Every real primary index reads and agrees with its table's chain, block
// for block: numbers, counts and first keys.
TEST(PxRead, EveryRealIndexMatchesItsTable) {
  SKIP_WITHOUT_CORPUS();
  int indexes = 0, nonempty = 0;
  for (const auto& e : fs::recursive_directory_iterator(kReal)) {
    std::string ext = e.path().extension().string();
    if (ext != ".PX" && ext != ".px") continue;
    fs::path db = companion_db(e.path());
    if (db.empty()) continue;  // an orphan index
    SCOPED_TRACE(e.path().string());
    auto file = open_real(e.path());
    ASSERT_TRUE(file);
    auto px = pdx::read_px(*file);
    ASSERT_TRUE(px.ok()) << px.status().to_string();
    auto chain = chain_of(db, px->key_size);
    std::vector<pdx::Problem> problems;
    pdx::check_px_against_blocks(px->level1, chain, &problems);
    // Non-fatal, so the remaining problems and indexes are still checked.
    for (const auto& p : problems) {
      ADD_FAILURE() << p.message;
    }
    ++indexes;
    nonempty += !px->level1.empty();
  }
  // Without these floors the test would pass when the directory walk finds nothing.
  EXPECT_GE(indexes, 40);
  EXPECT_GE(nonempty, 30);
}

TEST(PxRead, CountyIndexCoversEveryRecord) {
  SKIP_WITHOUT_CORPUS();
  auto file = open_real(kReal / "leonhad-paradoxdriver/geog/County.PX");
  ASSERT_TRUE(file);
  auto entries = pdx::read_px_level1(*file);
  ASSERT_TRUE(entries.ok()) << entries.status().to_string();
  ASSERT_EQ(entries->size(), 8u);
  uint32_t total = 0;
  // The level-1 counts must add up to the whole table, so a lost or doubled entry shows even
  // though no .DB is read here.
  for (const auto& e : *entries) total += e.count;
  EXPECT_EQ(total, 3218u);
  EXPECT_EQ(entries->front().block, 1u);
}

// A two-level index built here: root block 1 over leaf blocks 2.., four-byte
// keys, 1 KB blocks. Real indexes at hand all have one level.
struct Built {
  std::vector<uint8_t> bytes;
  // Counts root entries too: 250 leaves in three blocks make 253.
  uint32_t entry_total = 0;
};

// The inverse of the reader's decoding: 9 becomes 80 09.
void put_short_word(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>((v >> 8) ^ 0x80);
  p[1] = static_cast<uint8_t>(v);
}

// Needs at least one leaf. Both per_block and the number of leaf blocks must be at most 101, since
// (1024 - 6) / 10 entries fit a block; within that limit the header counts fit the one or two
// bytes written for them.
Built build_two_levels(const std::vector<PxEntry>& leaves, size_t per_block) {
  const uint32_t key = 4, rec = key + 6, header = 2048, bsize = 1024;
  // Rounds up: 250 leaves at 90 per block need (250 + 89) / 90 = 3 blocks.
  size_t leaf_blocks = (leaves.size() + per_block - 1) / per_block;
  Built b;
  b.bytes.assign(header + (1 + leaf_blocks) * bsize, 0);
  auto* h = b.bytes.data();
  h[0] = rec;
  h[2] = header & 0xFF, h[3] = header >> 8;
  h[4] = 1;
  h[5] = 1;
  b.entry_total = static_cast<uint32_t>(leaves.size() + leaf_blocks);
  h[6] = b.entry_total & 0xFF, h[7] = b.entry_total >> 8;
  h[0x0A] = h[0x0C] = static_cast<uint8_t>(1 + leaf_blocks);
  h[0x0E] = 1, h[0x10] = static_cast<uint8_t>(1 + leaf_blocks);
  h[0x1E] = 1;
  h[0x20] = 2;
  h[0x21] = 1;
  auto entry = [&](uint32_t block, size_t i) { return h + header + (block - 1) * bsize + 6 + i * rec; };
  // Stores where the last entry starts, not a count: 90 entries give 890.
  auto set_last = [&](uint32_t block, size_t count) {
    int16_t last = static_cast<int16_t>((count - 1) * rec);
    uint8_t* p = h + header + (block - 1) * bsize + 4;
    p[0] = last & 0xFF, p[1] = (last >> 8) & 0xFF;
  };
  for (size_t lb = 0; lb < leaf_blocks; ++lb) {
    uint32_t block = static_cast<uint32_t>(2 + lb);
    uint16_t sum = 0;
    size_t n = 0;
    for (size_t i = lb * per_block; i < std::min(leaves.size(), (lb + 1) * per_block); ++i, ++n) {
      uint8_t* e = entry(block, n);
      std::copy(leaves[i].key.begin(), leaves[i].key.end(), e);
      put_short_word(e + key, static_cast<uint16_t>(leaves[i].block));
      put_short_word(e + key + 2, static_cast<uint16_t>(leaves[i].count));
      put_short_word(e + key + 4, 0);
      sum = static_cast<uint16_t>(sum + leaves[i].count);
    }
    set_last(block, n);
    // The root entry repeats the leaf block's first key and carries the sum of its counts, which
    // the reader checks.
    uint8_t* r = entry(1, lb);
    std::copy(leaves[lb * per_block].key.begin(), leaves[lb * per_block].key.end(), r);
    put_short_word(r + key, static_cast<uint16_t>(block));
    put_short_word(r + key + 2, sum);
    put_short_word(r + key + 4, 0);
  }
  set_last(1, leaf_blocks);
  return b;
}

// Keys rise with i while block numbers fall from n to 1, so a reader that sorted by block number
// would fail. Counts cycle from 10 to 16, so neighbouring entries differ.
std::vector<PxEntry> sample_leaves(size_t n) {
  std::vector<PxEntry> v;
  for (size_t i = 0; i < n; ++i)
    v.push_back({{0x80, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
                 static_cast<uint32_t>(n - i),  // blocks need not be in file order
                 static_cast<uint32_t>(10 + i % 7)});
  return v;
}

class PxTree : public ::testing::Test {
 protected:
  pdx::Result<pdx::PxIndex> read(const std::vector<uint8_t>& bytes) {
    auto f = mem_->open("/t.px", pdx::OpenMode::kCreate);
    EXPECT_TRUE(f.ok());
    EXPECT_TRUE((*f)->write_at(0, bytes.data(), bytes.size()).ok());
    return pdx::read_px(**f);
  }
  // New for each test, because the framework builds a fresh fixture object every time.
  std::unique_ptr<pdx::FileSystem> mem_ = pdx::make_memory_file_system();
};

TEST_F(PxTree, TwoLevelsReadInOrder) {
  auto leaves = sample_leaves(250);
  auto built = build_two_levels(leaves, 90);
  auto px = read(built.bytes);
  ASSERT_TRUE(px.ok()) << px.status().to_string();
  EXPECT_EQ(px->levels, 2u);
  ASSERT_EQ(px->level1.size(), leaves.size());
  for (size_t i = 0; i < leaves.size(); ++i) {
    EXPECT_EQ(px->level1[i].key, leaves[i].key) << i;
    EXPECT_EQ(px->level1[i].block, leaves[i].block) << i;
    EXPECT_EQ(px->level1[i].count, leaves[i].count) << i;
  }
}

TEST_F(PxTree, ImpossibleTreesNameTheirCheck) {
  const auto good = build_two_levels(sample_leaves(250), 90).bytes;
  // A root entry is a four-byte key, then the child word at + 4 and the statistic at + 6.
  const size_t root_entry = 2048 + 6, leaf2 = 2048 + 1024;  // leaf block 2 starts here
  // Each case overwrites a few bytes of a copy of the good image. 80 09 decodes to child 9 in a
  // file of four blocks. FC 03 is offset 1020, a whole number of entries, but 6 + 1020 + 10 = 1036
  // exceeds 1024. F6 FF is -10, the offset of an empty block.
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    const char* expect;
  } cases[] = {
      {"child loops to the root", root_entry + 4, {0x80, 0x01}, "loops: block 1 is reached twice"},
      {"child out of the file", root_entry + 4, {0x80, 0x09}, "outside the 4 blocks"},
      {"statistic not the sum", root_entry + 6, {0x80, 0x00}, "count 0, but its child block 2 holds"},
      {"entry total", 6, {0x01, 0x00}, "header counts 1 entries, its tree holds 253"},
      {"ragged last offset", leaf2 + 4, {0x05, 0x00}, "not a whole number of 10-byte entries"},
      {"block overfull", leaf2 + 4, {0xFC, 0x03}, "do not fit a block of 1024 bytes"},
      {"empty block", leaf2 + 4, {0xF6, 0xFF}, "not a whole number"},
      {"too many levels", 0x20, {9}, "9 levels"},
      {"root out of range", 0x1E, {0, 0}, "outside the 4 blocks"},
      {"no key", 0, {6, 0}, "leaves no room for a key"},
      {"block size zero", 5, {0}, "cannot hold one entry"},
      {"not an index", 4, {2}, "file type is 2"},
      {"levels gone, entries left", 0x20, {0}, "without levels or blocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + c.at);
    auto px = read(bytes);
    ASSERT_FALSE(px.ok());
    EXPECT_EQ(px.status().code(), pdx::err::kCorruptIndex);
    // The text has to be matched too, because the checks share one error code.
    EXPECT_NE(px.status().message().find(c.expect), std::string::npos) << px.status().message();
  }
  // A truncated file: the last leaf's entries lie beyond its end.
  auto cut = good;
  // Leaves 20 bytes of block 4, enough for its header but not for its 70 entries, which end at 6 +
  // 700 = 706.
  cut.resize(2048 + 3 * 1024 + 20);
  auto px = read(cut);
  ASSERT_FALSE(px.ok());
  EXPECT_NE(px.status().message().find("ends past the end of the .PX"), std::string::npos)
      << px.status().message();
}

TEST_F(PxTree, EmptyIndexHasNoEntries) {
  SKIP_WITHOUT_CORPUS();
  // As real empty keyed tables store it: root 1, no levels, no blocks.
  auto bytes = read_all(kReal / "leonhad-paradoxdriver/joins/fk1.px");
  auto px = read(bytes);
  ASSERT_TRUE(px.ok()) << px.status().to_string();
  EXPECT_TRUE(px->level1.empty());
}

TEST(PxCheck, DisagreementsWithTheChain) {
  std::vector<PxEntry> px = {{{1}, 1, 10}, {{5}, 3, 12}, {{9}, 2, 4}};
  // In the order case two positions name other blocks; their counts and keys differ too but are
  // not compared, hence two messages. In the longer chain the three shared positions agree, so the
  // length is the sole complaint.
  struct Case {
    const char* what;
    std::vector<ChainBlockFacts> chain;
    std::vector<std::string> expect;
  } cases[] = {
      {"agree", {{1, 10, {1}}, {3, 12, {5}}, {2, 4, {9}}}, {}},
      {"keys not compared when absent", {{1, 10, {}}, {3, 12, {}}, {2, 4, {}}}, {}},
      {"count", {{1, 10, {1}}, {3, 11, {5}}, {2, 4, {9}}},
       {"index gives block 3 12 records, the block holds 11"}},
      {"key", {{1, 10, {1}}, {3, 12, {6}}, {2, 4, {9}}},
       {"index key for block 3 differs from the block's first record"}},
      {"order", {{1, 10, {1}}, {2, 4, {9}}, {3, 12, {5}}},
       {"index entry 2 names block 3, the chain's block 2 is 2",
        "index entry 3 names block 2, the chain's block 3 is 3"}},
      {"chain longer", {{1, 10, {1}}, {3, 12, {5}}, {2, 4, {9}}, {4, 1, {10}}},
       {"index lists 3 blocks, the table's chain has 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<pdx::Problem> problems;
    pdx::check_px_against_blocks(px, c.chain, &problems);
    ASSERT_EQ(problems.size(), c.expect.size());
    for (size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(problems[i].check, "px");
      EXPECT_EQ(problems[i].message, c.expect[i]);
    }
  }
  // Many mismatches: a few listed, the rest counted.
  std::vector<PxEntry> many;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  // Each of the 20 blocks has 5 records in the index and 6 in the chain. Five mismatches are
  // listed and one line sums up the other 15, six problems in all.
  for (uint32_t i = 1; i <= 20; ++i) {
    many.push_back({{}, i, 5});
    blocks.push_back({i, 6});
  }
  std::vector<pdx::Problem> problems;
  pdx::check_px_against_blocks(many, blocks, &problems);
  ASSERT_EQ(problems.size(), 6u);
  EXPECT_EQ(problems.back().message, "and 15 further index entries disagree with their blocks");
}

}  // namespace
