// Recovering tables cut short whose block chain is not in file order: the
// blocks before the cut hold whole records while linking to blocks past
// it. What must come back is worked out from the uncut file's own blocks
// and the cut position: every record of the uncut chain that lies wholly
// before the cut, and nothing else (records left in freed blocks stay out).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "block_dir.h"
#include "check.h"
#include "crypt.h"
#include "format.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "pdx/engine.h"
#include "pdx/salvage.h"
#include "salvage.h"
#include "test_util.h"

namespace pdx {
namespace {

namespace sfs = std::filesystem;
using testing::TempDir;

// A record as compared here: the bytes of its fields that are not BLObs.
using Row = std::string;

Row row_of(const uint8_t* rec, const std::vector<FieldDesc>& fields) {
  Row row;
  for (const FieldDesc& fd : fields)
    if (!is_blob(fd.type)) row.append(reinterpret_cast<const char*>(rec + fd.offset), fd.size);
  return row;
}

struct Opened {
  std::vector<FieldDesc> fields;
  std::vector<Row> rows;
  bool encrypted = false;
  bool ok = false;
};

Opened open_rows(const std::string& path) {
  Opened out;
  auto engine = create_engine();
  auto db = engine->connect(sfs::path(path).parent_path().string() + "/");
  if (!db.ok()) return out;
  OpenOptions ro;
  ro.read_only = true;
  auto t = db.value()->open_table(sfs::path(path).filename().string(), ro);
  if (!t.ok()) return out;
  out.fields = t.value()->fields();
  out.encrypted = t.value()->info().encrypted;
  Record rec;
  for (uint32_t i = 0; i < t.value()->record_count(); ++i) {
    if (!t.value()->read(i, &rec).ok()) return out;
    out.rows.push_back(row_of(rec.data.data(), out.fields));
  }
  out.ok = true;
  return out;
}

struct Geometry {
  uint32_t R, H, B, blocks;
};
Geometry geometry(const std::vector<uint8_t>& f) {
  Geometry g{fmt::le16(&f[fmt::kRecordSize]), fmt::le16(&f[fmt::kHeaderSize]), f[5] * 1024u, 0};
  g.blocks = static_cast<uint32_t>((f.size() - g.H) / g.B);
  return g;
}

// The blocks of the uncut file's chain, in chain order.
std::vector<uint32_t> chain_blocks(const std::vector<uint8_t>& f) {
  const Geometry g = geometry(f);
  std::vector<uint32_t> out;
  std::set<uint32_t> seen;
  for (uint32_t k = fmt::le16(&f[fmt::kFirstBlock]); k != 0 && k <= g.blocks && seen.insert(k).second;
       k = fmt::le16(&f[g.H + size_t(k - 1) * g.B]))
    out.push_back(k);
  return out;
}

// The records of the uncut file's chain that lie wholly in its first `len`
// bytes: each chain block's records up to its count, by position.
std::vector<Row> whole_before(const std::vector<uint8_t>& f, size_t len,
                              const std::vector<FieldDesc>& fields) {
  const Geometry g = geometry(f);
  std::vector<Row> out;
  for (uint32_t k : chain_blocks(f)) {
    const size_t at = g.H + size_t(k - 1) * g.B;
    const uint32_t count = static_cast<uint32_t>(fmt::le16s(&f[at + 4]) / int(g.R) + 1);
    for (uint32_t i = 0; i < count; ++i)
      if (at + 6 + size_t(i + 1) * g.R <= len) out.push_back(row_of(&f[at + 6 + size_t(i) * g.R], fields));
  }
  return out;
}

// Cut points: every block boundary, and inside every block a record and a
// byte in, half way, and 3 bytes short of its end.
std::vector<size_t> cuts_of(const std::vector<uint8_t>& f) {
  const Geometry g = geometry(f);
  std::vector<size_t> out;
  for (uint32_t k = 0; k <= g.blocks; ++k) {
    const size_t at = g.H + size_t(k) * g.B;
    out.push_back(at);
    if (k < g.blocks)
      for (size_t part : {size_t(6 + g.R + 1), size_t(g.B / 2), size_t(g.B - 3)}) out.push_back(at + part);
  }
  return out;
}

// Copies the table at `src` (its .DB and any .MB; indexes name blocks and
// would not fit a rearranged file) to a fresh folder, writes `db` as its
// .DB cut to `len` bytes, recovers it and compares with what the uncut
// bytes say is whole before the cut. Distinct rows are compared (an
// off-chain copy of an equal row is left out by rule), and no row may come
// back more often than the uncut chain holds it.
void expect_cut_recovers_whole_records(const std::string& src, const std::vector<uint8_t>& db,
                                       const std::vector<FieldDesc>& fields, size_t len) {
  SCOPED_TRACE("cut to " + std::to_string(len) + " bytes");
  TempDir work;
  const sfs::path from(src);
  const std::string name = from.filename().string();
  for (const auto& e : sfs::directory_iterator(from.parent_path())) {
    std::string ext = e.path().extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e.path().stem() == from.stem() && ext == ".mb")
      sfs::copy_file(e.path(), work.path() / e.path().filename());
  }
  testing::write_file(work.path() / name, std::vector<uint8_t>(db.begin(), db.begin() + long(len)));
  const std::string out = work.str() + "out" + from.extension().string();

  std::vector<Row> want = whole_before(db, len, fields);
  auto report = recover_table(nullptr, work.str() + name, out, {});
  if (want.empty()) {
    ASSERT_FALSE(report.ok()) << "nothing was whole, yet recovery wrote a table";
    EXPECT_FALSE(sfs::exists(out));
    return;
  }
  ASSERT_TRUE(report.ok()) << report.status().to_string();
  auto problems = check_table_file(default_file_system(), out, {});
  ASSERT_TRUE(problems.ok());
  EXPECT_TRUE(problems.value().empty())
      << problems.value()[0].check << ": " << problems.value()[0].message;
  const Opened got = open_rows(out);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.rows.size(), report.value().recovered());
  EXPECT_LE(got.rows.size(), want.size()) << "more records than the cut file holds";
  const std::set<Row> got_set(got.rows.begin(), got.rows.end()),
      want_set(want.begin(), want.end());
  std::vector<Row> missing, foreign;
  std::set_difference(want_set.begin(), want_set.end(), got_set.begin(), got_set.end(),
                      std::back_inserter(missing));
  std::set_difference(got_set.begin(), got_set.end(), want_set.begin(), want_set.end(),
                      std::back_inserter(foreign));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << want_set.size()
                               << " whole records not recovered";
  EXPECT_TRUE(foreign.empty()) << foreign.size() << " records recovered that were not whole "
                               << "records of the chain (freed ones, or invented)";
  EXPECT_FALSE(sfs::exists(out + ".~sort"));
}

constexpr uint32_t kBlock = 1024;

// A table of 1 KB blocks grown so that its chain jumps about the file:
// 300 records, then 200 stored in the middle (full blocks split, the new
// halves appended at the end of the file), then 45 removed from one place
// (a block freed with its records still in it).
std::string make_scrambled(const TempDir& dir, bool keyed) {
  const std::string path = dir.str() + "t.db";
  TableSpec table_spec;
  table_spec.block_size = kBlock;
  table_spec.key_fields = keyed ? 1 : 0;
  table_spec.fields = {{"Id", FieldType::kLong}, {"Name", FieldType::kAlpha, 40}};
  auto record = [](int32_t id) {
    Record rec;
    rec.data.assign(44, 0);
    codec::encode_long(id, rec.data.data());
    const std::string name = "row " + std::to_string(id);
    std::memcpy(rec.data.data() + 4, name.data(), name.size());
    return rec;
  };
  int32_t next = 0;
  EXPECT_TRUE(create_table(nullptr, path, table_spec, [&](Record* rec, bool* more) {
                *more = next < 300;
                if (*more) *rec = record(1000 * ++next);
                return Status();
              }).ok());
  auto engine = create_engine();
  auto t = engine->connect(dir.str()).value()->open_table("t.db", {});
  EXPECT_TRUE(t.ok()) << t.status().to_string();
  for (int i = 0; i < 200; ++i) {
    // Keys between existing ones, in a scattered order; the unkeyed table
    // takes them at the same scattered positions.
    const int32_t at = (i * 137) % 290 + 5;
    auto r = t.value()->insert(static_cast<uint32_t>(at), record(1000 * at + 1 + i));
    EXPECT_TRUE(r.ok()) << r.status().to_string();
  }
  for (int i = 0; i < 45; ++i) EXPECT_TRUE(t.value()->remove(250).ok());
  return path;
}

TEST(SalvageCut, ChainOutOfFileOrderCutAnywhereGivesBackEveryWholeRecord) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    TempDir dir;
    const std::string path = make_scrambled(dir, keyed);
    const auto db = testing::read_file(path);
    const Opened sound = open_rows(path);
    ASSERT_TRUE(sound.ok);
    ASSERT_EQ(sound.rows.size(), 455u);
    // The shape the test is about: a chain out of file order, and a free
    // block whose old records are still in its bytes.
    const auto chain = chain_blocks(db);
    ASSERT_FALSE(std::is_sorted(chain.begin(), chain.end()));
    ASSERT_NE(fmt::le16(&db[fmt::kFirstFreeBlock]), 0);
    ASSERT_EQ(whole_before(db, db.size(), sound.fields).size(), sound.rows.size());
    for (size_t len : cuts_of(db)) expect_cut_recovers_whole_records(path, db, sound.fields, len);
  }
}

// The sort of a keyed table's records and the search for copies in an
// unkeyed one, when they do not fit in memory: the records come in the
// order the new table needs, each once, and the scratch files go.
TEST(SalvageCut, RecordsSortedThroughScratchFilesComeInOrderEachOnce) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    TempDir dir;
    const std::string path = make_scrambled(dir, keyed);
    const auto full = testing::read_file(path);
    const Opened sound = open_rows(path);
    const Geometry g = geometry(full);
    // Cut after the chain's third block: the rest comes off the chain.
    const uint32_t third = chain_blocks(full)[2];
    auto cut = full;
    fmt::put_le16(&cut[g.H + size_t(third - 1) * g.B], 0xFFF0);
    testing::write_file(path, cut);

    std::vector<Row> got;
    uint64_t last_done = 0, calls = 0;
    SalvageOptions options;
    options.progress = [&](uint64_t done, uint64_t total) {
      EXPECT_GE(done, last_done);
      EXPECT_LE(done, total);
      last_done = done;
      ++calls;
      return true;
    };
    SalvageTarget target;
    target.start = [](const TableHeader&) { return Status(); };
    target.add = [&](const Record& rec) {
      got.push_back(row_of(rec.data.data(), sound.fields));
      return Status();
    };
    target.scratch_path = dir.str() + "scratch";
    target.sort_memory = 600;  // a dozen records a run
    SalvageReport report;
    Status st = salvage_records(default_file_system(), path, options, target, &report);
    ASSERT_TRUE(st.ok()) << st.to_string();
    EXPECT_GT(calls, 0u);
    EXPECT_FALSE(sfs::exists(dir.str() + "scratch"));
    EXPECT_FALSE(sfs::exists(dir.str() + "scratch2"));
    EXPECT_GT(report.from_off_chain, 0u);
    EXPECT_EQ(report.duplicates, 0u);
    if (keyed) {
      // Key order, as the sound table reads (its Long key's stored bytes
      // compare like its values).
      EXPECT_EQ(got, sound.rows);
    } else {
      // Chain order, then the off-chain blocks in file order.
      std::vector<Row> order;
      const auto chain = chain_blocks(full);
      std::set<uint32_t> on(chain.begin(), chain.begin() + 3);
      auto take = [&](uint32_t k) {
        const size_t at = g.H + size_t(k - 1) * g.B;
        const int count = fmt::le16s(&full[at + 4]) / int(g.R) + 1;
        for (int i = 0; i < count; ++i) order.push_back(row_of(&full[at + 6 + size_t(i) * g.R], sound.fields));
      };
      for (int i = 0; i < 3; ++i) take(chain[i]);
      for (uint32_t k = 1; k <= g.blocks; ++k)
        if (!on.count(k) && std::find(chain.begin(), chain.end(), k) != chain.end()) take(k);
      EXPECT_EQ(got, order);
    }
  }
}

// Records seen twice are kept once, and the copy is counted: a keyed
// table's block written again at the end of the file, off the chain (the
// chain's own record of the key wins); an unkeyed table's the same.
TEST(SalvageCut, ACopyOfABlockOffTheChainIsLeftOut) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    TempDir dir;
    const std::string path = make_scrambled(dir, keyed);
    auto db = testing::read_file(path);
    const Opened sound = open_rows(path);
    const Geometry g = geometry(db);
    const uint32_t k = chain_blocks(db)[1];
    const size_t at = g.H + size_t(k - 1) * g.B;
    const int count = fmt::le16s(&db[at + 4]) / int(g.R) + 1;
    std::vector<uint8_t> copy(db.begin() + long(at), db.begin() + long(at + g.B));
    db.insert(db.end(), copy.begin(), copy.end());
    testing::write_file(path, db);
    auto report = recover_table(nullptr, path, dir.str() + "out.db", {});
    ASSERT_TRUE(report.ok()) << report.status().to_string();
    EXPECT_EQ(report.value().duplicates, uint64_t(count));
    EXPECT_EQ(report.value().from_off_chain, 0u);
    auto got = open_rows(dir.str() + "out.db").rows;
    auto want = sound.rows;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(SalvageCut, StoppingLeavesNothingBehind) {
  TempDir dir;
  const std::string path = make_scrambled(dir, true);
  auto db = testing::read_file(path);
  fmt::put_le16(&db[fmt::kFirstBlock], 0xFFF0);  // every record off the chain: a sort
  testing::write_file(path, db);
  for (uint64_t stop_at : {1, 20, 40}) {
    SalvageOptions options;
    uint64_t calls = 0;
    options.progress = [&](uint64_t, uint64_t) { return ++calls < stop_at; };
    auto report = recover_table(nullptr, path, dir.str() + "out.db", options);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.status().code(), err::kStopped);
    for (const auto& e : sfs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().rfind("t.", 0), 0u) << e.path();
  }
}

// Space a file grew by but nobody wrote is zeros on disk; an encrypted
// table's cipher turns them into bytes that may read as a record count.
// Such a block holds nothing.
TEST(SalvageCut, UnwrittenSpaceOfAnEncryptedTableIsNotData) {
  TempDir dir;
  const std::string path = dir.str() + "secret.db";
  TableSpec table_spec;
  table_spec.block_size = kBlock;
  table_spec.fields = {{"Id", FieldType::kLong}};
  table_spec.password = "pw";
  int i = 0;
  ASSERT_TRUE(create_table(nullptr, path, table_spec, [&](Record* rec, bool* more) {
                *more = i < 600;
                rec->data.assign(4, 0);
                codec::encode_long(++i, rec->data.data());
                return Status();
              }).ok());
  const auto db = testing::read_file(path);
  const Geometry g = geometry(db);
  // The first block number past the table whose zeros decrypt to a count.
  const uint32_t checksum = crypt::checksum_from_password("pw");
  uint32_t k = g.blocks + 1;
  for (std::vector<uint8_t> b(g.B);; ++k) {
    ASSERT_LT(k, 65535u);
    std::fill(b.begin(), b.end(), 0);
    crypt::decrypt_block(b.data(), g.B, checksum, k);
    if (block_record_count(fmt::le16s(&b[4]), g.R, g.B) >= 1) break;
  }
  sfs::resize_file(path, g.H + size_t(k) * g.B);
  SalvageOptions opt;
  opt.passwords = {"pw"};
  auto r = recover_table(nullptr, path, dir.str() + "out.db", opt);
  ASSERT_TRUE(r.ok()) << r.status().to_string();
  EXPECT_EQ(r.value().recovered(), 600u);
  EXPECT_EQ(r.value().from_off_chain, 0u);
}

// A block holding records, cut short with its links pointing past the end:
// real tables rearranged so that their chain visits the blocks first,
// last, second, second last, ... (links and header rewritten to match, so
// the uncut copy reads as the original), then cut at several places.
std::vector<uint8_t> zigzag(const std::vector<uint8_t>& f) {
  const Geometry g = geometry(f);
  const uint32_t n = g.blocks;
  auto pos = [n](uint32_t k) -> uint32_t {
    if (k == 0 || k > n) return k;
    const uint32_t j = k - 1;
    return j % 2 == 0 ? j / 2 + 1 : n - (j - 1) / 2;
  };
  std::vector<uint8_t> out(f.begin(), f.begin() + long(g.H + size_t(n) * g.B));
  for (uint32_t k = 1; k <= n; ++k) {
    uint8_t* to = &out[g.H + size_t(pos(k) - 1) * g.B];
    std::memcpy(to, &f[g.H + size_t(k - 1) * g.B], g.B);
    fmt::put_le16(to, static_cast<uint16_t>(pos(fmt::le16(to))));
    fmt::put_le16(to + 2, static_cast<uint16_t>(pos(fmt::le16(to + 2))));
  }
  for (size_t at : {fmt::kFirstBlock, fmt::kLastBlock, fmt::kFirstFreeBlock})
    fmt::put_le16(&out[at], static_cast<uint16_t>(pos(fmt::le16(&out[at]))));
  return out;
}

TEST(SalvageCut, RealTablesRearrangedAndCut) {
  if (!sfs::exists(testing::fixtures()))
    GTEST_SKIP() << "fixture folder absent: " << testing::fixtures();
  int tables = 0;
  for (const std::string& rel : testing::fixture_tables()) {
    const std::string src = (testing::fixtures() / rel).string();
    const Opened sound = open_rows(src);
    const auto bytes = testing::read_file(src);
    // Encrypted blocks are keyed by their number and cannot move; tables
    // of one or two blocks have no order to lose.
    if (!sound.ok || sound.encrypted || sound.rows.empty() || bytes.size() < 0x80) continue;
    const Geometry g = geometry(bytes);
    if (g.B == 0 || g.blocks < 3) continue;
    SCOPED_TRACE(rel);
    const auto moved = zigzag(bytes);
    ASSERT_EQ(whole_before(moved, moved.size(), sound.fields).size(), sound.rows.size());
    const std::vector<size_t> all = cuts_of(moved);
    // A handful of cuts spread over the file, boundaries and mid-block.
    for (size_t i = 1; i < all.size(); i += std::max<size_t>(1, all.size() / 6)) {
      expect_cut_recovers_whole_records(src, moved, sound.fields, all[i]);
      expect_cut_recovers_whole_records(src, bytes, sound.fields, all[i]);
    }
    ++tables;
  }
  std::printf("%d real tables rearranged and cut\n", tables);
  EXPECT_GT(tables, 10);
}

}  // namespace
}  // namespace pdx
