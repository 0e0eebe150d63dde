// Maintained secondary indexes of the real tables, rebuilt by our builder
// from their .DB (in a copy) and compared with the files the other programs
// wrote: the records and their order exactly, then the bytes, with only the
// bytes FORMAT-NOTES §10 lists as unpredictable masked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "format.h"
#include "header.h"
#include "pdx/codec.h"
#include "secondary.h"
#include "secondary_build.h"
#include "test_util.h"

namespace pdx {
namespace {

namespace fsys = std::filesystem;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every maintained .X of the corpus (type 5 or 8), relative to its root.
std::vector<std::string> maintained_indexes() {
  std::vector<std::string> out;
  if (!corpus::present()) return out;
  for (const auto& e : fsys::recursive_directory_iterator(corpus::root())) {
    if (!e.is_regular_file()) continue;
    const std::string ext = lower(e.path().extension().string());
    if (ext.size() != 4 || ext[1] != 'x') continue;
    const auto bytes = testing::read_file(e.path());
    if (bytes.size() > fmt::kFileType &&
        (bytes[fmt::kFileType] == fmt::kFileTypeXMaintained || bytes[fmt::kFileType] == fmt::kFileTypeXgMaintained))
      out.push_back(fsys::relative(e.path(), corpus::root()).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Header bytes of a .X whose value the builder cannot know (§10):
// pointers the writing program left, its change counter, the table-name
// area, the field-number high-water mark and the count at 0x49.
std::set<size_t> x_header_mask(const TableHeader& x) {
  std::set<size_t> m = {0x2D, 0x49, 0x4A, 0x4B, 0x4C, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65};
  for (size_t o : {0x12, 0x13}) m.insert(o);
  for (size_t o = 0x16; o <= 0x1D; ++o) m.insert(o);
  for (size_t o = 0x2F; o <= 0x37; ++o) m.insert(o);
  for (size_t o = 0x40; o <= 0x47; ++o) m.insert(o);
  // Field-name pointers and the table-name area (after the field info).
  const size_t ext = x.info.level >= 40 ? fmt::kExtensionEnd : fmt::kFixedEnd;
  const size_t nf = x.fields.size();
  const size_t name_area = x.info.version_byte >= fmt::kVersion7 ? fmt::kTableNameSize7 : fmt::kTableNameSize;
  const size_t from = ext + nf * fmt::kFieldInfoSize;
  for (size_t o = from; o < from + (nf + 1) * fmt::kPointerSize + name_area; ++o) m.insert(o);
  return m;
}

// The same for a .Y: pointers, its change counter (the .X's 0x2D when both
// are fresh, not after edits), 0x49, the table-name area.
std::set<size_t> y_header_mask(const std::vector<uint8_t>& y) {
  std::set<size_t> m = {0x12, 0x13, 0x2C, 0x49, 0x4A, 0x4B, 0x4C};
  for (size_t o = 0x30; o <= 0x37; ++o) m.insert(o);
  const size_t nf = y[0x21] | (y[0x22] << 8);
  const size_t name_area = y[0x39] >= fmt::kVersion7 ? fmt::kTableNameSize7 : fmt::kTableNameSize;
  const size_t from = fmt::kFixedEnd + nf * fmt::kFieldInfoSize;
  for (size_t o = from; o < from + fmt::kPointerSize + name_area; ++o) m.insert(o);
  return m;
}

struct Diff {
  std::vector<size_t> offsets;
  std::string describe() const {
    std::string s;
    for (size_t i = 0; i < offsets.size() && i < 24; ++i) {
      char b[16];
      std::snprintf(b, sizeof b, " 0x%zx", offsets[i]);
      s += b;
    }
    if (offsets.size() > 24) s += " ... (" + std::to_string(offsets.size()) + ")";
    return s;
  }
};

Diff diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const std::set<size_t>& mask) {
  Diff d;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (mask.count(i)) continue;
    if (i >= a.size() || i >= b.size() || a[i] != b[i]) d.offsets.push_back(i);
  }
  return d;
}

class RealSecondaryIndex : public ::testing::TestWithParam<std::string> {};

TEST_P(RealSecondaryIndex, RebuiltFromTheTableItIsTheRealOne) {
  if (GetParam() == corpus::kAbsent) GTEST_SKIP() << corpus::absent_reason();
  const fsys::path real_x = corpus::root() / GetParam();
  testing::TempDir dir;
  // The table and every file of it, copied.
  const std::string stem = lower(real_x.stem().string());
  fsys::path real_db;
  for (const auto& e : fsys::directory_iterator(real_x.parent_path())) {
    if (lower(e.path().stem().string()) != stem) continue;
    dir.copy(fsys::relative(e.path(), corpus::root()).generic_string());
    if (lower(e.path().extension().string()) == ".db") real_db = e.path();
  }
  ASSERT_FALSE(real_db.empty());
  const std::string db_path = (dir.path() / real_db.filename()).string();
  const std::string x_path = (dir.path() / real_x.filename()).string();
  FileSystem* fs = default_file_system();

  TableHeader db;
  std::vector<uint8_t> records;
  std::vector<uint16_t> blocks;
  ASSERT_TRUE(read_chain_records(fs, db_path, &db, &records, &blocks).ok());
  auto ix = read_secondary_index(fs, x_path, db);
  ASSERT_TRUE(ix.ok()) << ix.status().to_string();
  ASSERT_FALSE(ix.value().y_path.empty());
  const fsys::path real_y = real_x.parent_path() / fsys::path(ix.value().y_path).filename();
  ASSERT_TRUE(rebuild_secondary_index(fs, db_path, ix.value()).ok());

  // Records: the same, in the same order; a Blk Num may differ only where
  // the real index names a block the record is no longer in.
  TableHeader real_h, ours_h;
  std::vector<uint8_t> real_recs, ours_recs;
  std::vector<uint16_t> real_blocks, ours_blocks;
  const std::string real_copy = (dir.path() / ("real-" + real_x.filename().string())).string();
  fsys::copy_file(real_x, real_copy);
  ASSERT_TRUE(read_chain_records(fs, real_copy, &real_h, &real_recs, &real_blocks).ok());
  ASSERT_TRUE(read_chain_records(fs, x_path, &ours_h, &ours_recs, &ours_blocks).ok());
  ASSERT_EQ(real_h.info.record_size, ours_h.info.record_size);
  ASSERT_EQ(real_recs.size(), ours_recs.size());
  const size_t X = ours_h.info.record_size;
  const size_t blk = ours_h.fields.back().offset;
  // Ours names the block the record is in; a real Blk Num that differs must
  // still name a block of the table (the original engine leaves it stale
  // when a record moves). Its bytes are left out of the byte comparison.
  std::set<size_t> stale_bytes;
  int stale = 0;
  for (size_t i = 0, in_block = 0; i < real_recs.size(); i += X) {
    if (i > 0 && real_blocks[i / X] != real_blocks[i / X - 1]) in_block = 0;
    ASSERT_TRUE(std::equal(real_recs.begin() + i, real_recs.begin() + i + blk, ours_recs.begin() + i))
        << "index record " << i / X + 1;
    if (!std::equal(real_recs.begin() + i + blk, real_recs.begin() + i + X, ours_recs.begin() + i + blk)) {
      ++stale;
      int16_t named = 0;
      codec::decode_short(real_recs.data() + i + blk, &named);
      EXPECT_GE(named, 1);
      EXPECT_LE(static_cast<uint32_t>(named), db.info.file_blocks);
      const size_t at = real_h.info.header_size + size_t(real_blocks[i / X] - 1) * real_h.info.block_size +
                        fmt::kBlockHeaderSize + in_block * X + blk;
      stale_bytes.insert({at, at + 1});
    }
    ++in_block;
  }
  if (stale > 0) std::printf("%s: %d stale Blk Num\n", GetParam().c_str(), stale);

  // Bytes.
  const auto real_xb = testing::read_file(real_x), ours_xb = testing::read_file(x_path);
  // 0x2E ties the .X to its table's 0x2E; a fresh build takes the table's.
  // One real .X (fk4.XG0) carries the value before the table's last change.
  EXPECT_EQ(ours_xb[fmt::kChangeCount2], db.raw[fmt::kChangeCount2]);
  auto x_mask = x_header_mask(real_h);
  x_mask.insert(stale_bytes.begin(), stale_bytes.end());
  if (real_xb[fmt::kChangeCount2] != db.raw[fmt::kChangeCount2]) x_mask.insert(fmt::kChangeCount2);
  const Diff dx = diff(real_xb, ours_xb, x_mask);
  EXPECT_TRUE(dx.offsets.empty()) << ".X differs at" << dx.describe();
  const auto real_yb = testing::read_file(real_y), ours_yb = testing::read_file(ix.value().y_path);
  const Diff dy = diff(real_yb, ours_yb, y_header_mask(real_yb));
  EXPECT_TRUE(dy.offsets.empty()) << ".Y differs at" << dy.describe();
}

INSTANTIATE_TEST_SUITE_P(Corpus, RealSecondaryIndex, ::testing::ValuesIn([] {
                           auto v = maintained_indexes();
                           if (v.empty()) v.push_back(corpus::kAbsent);
                           return v;
                         }()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string n;
                           for (char c : p.param) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace pdx
