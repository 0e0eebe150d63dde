// Recovering damaged tables: damage made on copies of sound tables (cut
// files, broken links, zeroed block headers, lost companions, a free list
// pointing into the chain) and the real damaged tables of the fixtures. For
// every case the recovered table checks clean and holds every record wholly
// present in the damaged file and nothing else the sound table did not hold.
#include "pdx/salvage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "check.h"
#include "format.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "pdx/engine.h"
#include "test_util.h"
#include "secondary_build.h"

namespace pdx {
namespace {

namespace sfs = std::filesystem;
using testing::TempDir;

constexpr uint32_t kBlock = 1024;

struct Shape {
  const char* name;
  bool keyed;
  bool memo;
  bool free_block;  // delete a middle block's records, leaving them in a free block
};

// A row as a reader sees it: the record bytes with every BLOb field
// replaced by its contents.
using Row = std::string;

std::vector<Row> rows_of(const std::string& path, bool with_blobs = true) {
  auto engine = create_engine();
  const std::string dir = sfs::path(path).parent_path().string() + "/";
  auto db = engine->connect(dir);
  std::vector<Row> out;
  if (!db.ok()) return out;
  OpenOptions ro;
  ro.read_only = true;
  auto t = db.value()->open_table(sfs::path(path).filename().string(), ro);
  if (!t.ok()) return out;
  Record rec;
  for (uint32_t i = 0; i < t.value()->record_count(); ++i) {
    if (!t.value()->read(i, &rec).ok()) break;
    Row row;
    for (size_t f = 0; f < t.value()->fields().size(); ++f) {
      const FieldDesc& fd = t.value()->fields()[f];
      if (is_blob(fd.type)) {
        if (!with_blobs) continue;
        std::vector<uint8_t> b;
        if (!t.value()->read_blob(f, rec, &b).ok()) b = {'!'};
        row += "[" + std::string(b.begin(), b.end()) + "]";
      } else {
        row.append(reinterpret_cast<const char*>(rec.data.data() + fd.offset), fd.size);
      }
    }
    out.push_back(row);
  }
  return out;
}

std::string make_sound(const TempDir& dir, const Shape& shape, uint32_t n = 200) {
  const std::string path = dir.str() + "sound.db";
  TableSpec table_spec;
  table_spec.level = 70;
  table_spec.block_size = kBlock;
  table_spec.key_fields = shape.keyed ? 1 : 0;
  table_spec.fields = {{"Id", FieldType::kLong}, {"Name", FieldType::kAlpha, 40}};
  if (shape.memo) table_spec.fields.push_back({"Note", FieldType::kMemo, 20});
  uint32_t i = 0;
  auto layout = TableLayout::of(table_spec);
  EXPECT_TRUE(layout.ok());
  Status st = create_table(default_file_system(), path, table_spec, [&](Record* rec, bool* more) {
    *more = i < n;
    if (!*more) return Status();
    rec->data.assign(layout.value().record_size(), 0);
    rec->new_blobs.clear();
    codec::encode_long(static_cast<int32_t>(1 + i * 3), rec->data.data());
    std::string name = "row " + std::to_string(i);
    std::memcpy(rec->data.data() + 4, name.data(), name.size());
    if (shape.memo) {
      std::string memo = i % 3 == 0 ? std::string(60 + i, 'a' + i % 26) : "m" + std::to_string(i);
      rec->new_blobs[2].assign(memo.begin(), memo.end());
    }
    ++i;
    return Status();
  });
  EXPECT_TRUE(st.ok()) << st.to_string();
  if (shape.free_block) {
    auto engine = create_engine();
    auto db = engine->connect(dir.str());
    auto t = db.value()->open_table("sound.db", {});
    EXPECT_TRUE(t.ok()) << t.status().to_string();
    // Records 60..99 cover at least one whole block of 1 KB: it is freed
    // with its records still in it.
    for (int k = 0; k < 40; ++k) EXPECT_TRUE(t.value()->remove(60).ok());
  }
  return path;
}

struct ChainBlock {
  uint32_t block, count, first;  // first: index of its first record among the rows
};

// The sound table's chain, read from its bytes.
std::vector<ChainBlock> chain_of_sized(const std::vector<uint8_t>& f, uint32_t kBlock) {
  const uint32_t R = fmt::le16(&f[fmt::kRecordSize]), H = fmt::le16(&f[fmt::kHeaderSize]);
  std::vector<ChainBlock> out;
  uint32_t seq = 0;
  for (uint32_t k = fmt::le16(&f[fmt::kFirstBlock]); k != 0;) {
    const uint8_t* b = &f[H + size_t(k - 1) * kBlock];
    const uint32_t count = static_cast<uint32_t>(fmt::le16s(b + 4) / int(R) + 1);
    out.push_back({k, count, seq});
    seq += count;
    k = fmt::le16(b);
  }
  return out;
}
std::vector<ChainBlock> chain_of(const std::vector<uint8_t>& f) {
  return chain_of_sized(f, kBlock);
}

// The rows of the sound table that are wholly present in the damaged file:
// of each block of the sound chain, as many records as the damaged block's
// own count says, as far as they lie inside the file.
std::vector<Row> present_rows(const std::vector<uint8_t>& sound,
                              const std::vector<uint8_t>& damaged, const std::vector<Row>& rows) {
  const uint32_t R = fmt::le16(&sound[fmt::kRecordSize]), H = fmt::le16(&sound[fmt::kHeaderSize]);
  std::vector<Row> out;
  for (const ChainBlock& c : chain_of(sound)) {
    const size_t at = H + size_t(c.block - 1) * kBlock;
    if (at + 6 > damaged.size()) continue;
    const int16_t last = fmt::le16s(&damaged[at + 4]);
    if (last < 0 || last % int(R) != 0) continue;
    const uint32_t count = std::min<uint32_t>(last / R + 1, c.count);
    for (uint32_t i = 0; i < count; ++i)
      if (at + 6 + size_t(i + 1) * R <= damaged.size()) out.push_back(rows[c.first + i]);
  }
  return out;
}

struct Damage {
  std::string kind;
  std::function<void(const std::string& db)> apply;
};

std::vector<Damage> damages_for(const std::vector<uint8_t>& sound, const Shape& shape) {
  std::vector<Damage> out;
  const uint32_t H = fmt::le16(&sound[fmt::kHeaderSize]);
  const uint32_t blocks = static_cast<uint32_t>((sound.size() - H) / kBlock);
  for (uint32_t k = 0; k <= blocks; ++k)
    for (uint32_t part : {0u, kBlock / 2, kBlock - 3}) {
      if (k == blocks && part) break;
      const size_t len = H + size_t(k) * kBlock + part;
      out.push_back({part ? "cut mid-block" : "cut at a block",
                     [len](const std::string& db) { sfs::resize_file(db, len); }});
    }
  const auto chain = chain_of(sound);
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    const size_t at = H + size_t(chain[i].block - 1) * kBlock;
    out.push_back({"chain link broken", [at](const std::string& db) {
                     auto b = testing::read_file(db);
                     fmt::put_le16(&b[at], 0xFFF0);
                     testing::write_file(db, b);
                   }});
  }
  for (uint32_t k = 1; k <= blocks; ++k) {
    const size_t at = H + size_t(k - 1) * kBlock;
    out.push_back({"block header zeroed", [at](const std::string& db) {
                     auto b = testing::read_file(db);
                     std::fill(b.begin() + at, b.begin() + at + 6, 0);
                     testing::write_file(db, b);
                   }});
  }
  for (const auto& c : chain)
    out.push_back({"free list into the chain", [k = c.block](const std::string& db) {
                     auto b = testing::read_file(db);
                     fmt::put_le16(&b[fmt::kFirstFreeBlock], static_cast<uint16_t>(k));
                     testing::write_file(db, b);
                   }});
  if (shape.keyed)
    out.push_back({".PX deleted", [](const std::string& db) {
                     sfs::remove(sfs::path(db).replace_extension(".px"));
                   }});
  return out;
}

std::vector<Row> sorted(std::vector<Row> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct Tally {
  uint64_t cases = 0, present = 0, recovered = 0, lost = 0;
};

TEST(Salvage, EveryWhollyPresentRecordIsRecoveredAndNothingElse) {
  const Shape shapes[] = {
      {"unkeyed", false, false, false},
      {"unkeyed with a freed block", false, false, true},
      {"keyed", true, false, false},
      {"keyed with a freed block", true, false, true},
      {"unkeyed with memos", false, true, false},
  };
  std::map<std::string, Tally> tally;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TempDir dir;
    const std::string sound_path = make_sound(dir, shape);
    const auto sound = testing::read_file(sound_path);
    const auto rows = rows_of(sound_path);
    ASSERT_FALSE(rows.empty());
    for (const Damage& d : damages_for(sound, shape)) {
      SCOPED_TRACE(d.kind);
      TempDir work;
      for (const auto& e : sfs::directory_iterator(dir.path()))
        sfs::copy_file(e.path(), work.path() / e.path().filename());
      const std::string db = work.str() + "sound.db";
      d.apply(db);
      const auto damaged = testing::read_file(db);
      const auto present = present_rows(sound, damaged, rows);

      auto report = recover_table(nullptr, db, work.str() + "out.db", {});
      if (present.empty()) {
        EXPECT_FALSE(report.ok());
        EXPECT_FALSE(sfs::exists(work.path() / "out.db"));
        continue;
      }
      ASSERT_TRUE(report.ok()) << report.status().to_string();
      auto problems = check_table_file(default_file_system(), work.str() + "out.db", {});
      ASSERT_TRUE(problems.ok());
      EXPECT_TRUE(problems.value().empty())
          << problems.value()[0].check << ": " << problems.value()[0].message;
      const auto got = sorted(rows_of(work.str() + "out.db"));
      EXPECT_EQ(got.size(), report.value().recovered());
      // Everything present is there...
      std::vector<Row> missing, foreign;
      const auto want = sorted(present);
      std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                          std::back_inserter(missing));
      EXPECT_TRUE(missing.empty()) << missing.size() << " wholly present records not recovered";
      // ...and nothing the sound table did not hold (deleted records left
      // in a freed block included).
      const auto all = sorted(rows);
      std::set_difference(got.begin(), got.end(), all.begin(), all.end(),
                          std::back_inserter(foreign));
      EXPECT_TRUE(foreign.empty()) << foreign.size() << " recovered records the table did not hold";
      EXPECT_EQ(report.value().records_lost + report.value().recovered(),
                std::max<uint64_t>(rows.size(), got.size()))
          << "lost and recovered account for the header's count";
      Tally& t = tally[d.kind];
      ++t.cases;
      t.present += present.size();
      t.recovered += got.size() - foreign.size() - 0;
      t.lost += missing.size();
    }
  }
  std::printf(
      "| kind of damage | cases | records present | recovered | lost "
      "|\n|---|---:|---:|---:|---:|\n");
  for (const auto& [kind, t] : tally)
    std::printf("| %s | %llu | %llu | %llu | %llu |\n", kind.c_str(), (unsigned long long)t.cases,
                (unsigned long long)t.present, (unsigned long long)t.recovered,
                (unsigned long long)t.lost);
}

// A copy of a fixture table and every file beside it with the same stem.
std::string copy_fixture(const TempDir& dir, const std::string& rel) {
  const sfs::path src = testing::fixtures() / rel;
  for (const auto& e : sfs::directory_iterator(src.parent_path()))
    if (e.path().stem() == src.stem())
      dir.copy(sfs::relative(e.path(), testing::fixtures()).string());
  return dir.str() + src.filename().string();
}

// The real damaged tables: four keyed tables without their .PX, and one
// whose .MB is missing.
TEST(Salvage, RealDamagedTablesComeBackWhole) {
  if (!sfs::exists(testing::fixtures()))
    GTEST_SKIP() << "fixture folder absent: " << testing::fixtures();
  struct Case {
    const char* table;
    uint64_t blobs_lost;
  };
  const Case cases[] = {
      {"leonhad-paradoxdriver/areas/STATES.DB", 0}, {"celebithil-Rparadox/country.db", 0},
      {"celebithil-Rparadox/biolife.db", 0},        {"grigoryvp-pyparadox/test.db", 0},
      {"teverett-paradoxReader/MEMBRE.DB", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    TempDir dir;
    const std::string db = copy_fixture(dir, c.table);
    const std::string out = dir.str() + "out" + sfs::path(db).extension().string();
    auto report = recover_table(nullptr, db, out, {});
    ASSERT_TRUE(report.ok()) << report.status().to_string();
    EXPECT_EQ(report.value().records_lost, 0u);
    EXPECT_EQ(report.value().blobs_lost, c.blobs_lost);
    ASSERT_EQ(report.value().rebuilt.size(), 1u);
    EXPECT_EQ(report.value().rebuilt[0], "primary index (.PX): it was missing");
    auto problems = check_table_file(default_file_system(), out, {});
    ASSERT_TRUE(problems.ok());
    EXPECT_TRUE(problems.value().empty()) << problems.value()[0].message;
    if (c.blobs_lost == 0) {
      EXPECT_EQ(rows_of(out), rows_of(db));
    } else {
      // Every other field kept; the two memos keep their leader's byte.
      EXPECT_EQ(rows_of(out, false), rows_of(db, false));
      EXPECT_EQ(rows_of(out, false).size(), 6u);
      EXPECT_EQ(report.value().memos_cut, 2u);
    }
  }
}

// A real table cut short in its last block: the records wholly inside the
// half block are read too.
TEST(Salvage, RealTableCutInItsLastBlock) {
  if (!sfs::exists(testing::fixtures()))
    GTEST_SKIP() << "fixture folder absent: " << testing::fixtures();
  TempDir dir;
  const std::string db = copy_fixture(dir, "celebithil-Rparadox/of.db");
  const auto rows = rows_of(db);
  ASSERT_EQ(rows.size(), 2197u);
  const auto bytes = testing::read_file(db);
  const uint32_t R = fmt::le16(&bytes[0]), H = fmt::le16(&bytes[2]), B = bytes[5] * 1024u;
  const auto chain = chain_of_sized(bytes, B);
  const ChainBlock& last = chain.back();
  // Cut after the third record of the last block, plus a few bytes of the fourth.
  sfs::resize_file(db, H + size_t(last.block - 1) * B + 6 + 3 * R + 5);
  auto report = recover_table(nullptr, db, dir.str() + "out.db", {});
  ASSERT_TRUE(report.ok()) << report.status().to_string();
  EXPECT_EQ(report.value().from_cut_block, 3u);
  EXPECT_EQ(report.value().records_lost, last.count - 3);
  const auto got = rows_of(dir.str() + "out.db");
  EXPECT_EQ(got, std::vector<Row>(rows.begin(), rows.begin() + last.first + 3));
}

std::map<std::string, std::vector<uint8_t>> files_of(const TempDir& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : sfs::directory_iterator(dir.path()))
    out[e.path().filename().string()] = testing::read_file(e.path());
  return out;
}

TEST(Repair, ACleanTableIsLeftByteForByte) {
  TempDir dir;
  make_sound(dir, {"keyed", true, true, true});
  const auto before = files_of(dir);
  auto r = repair_table(nullptr, dir.str() + "sound.db", {});
  ASSERT_TRUE(r.ok()) << r.status().to_string();
  EXPECT_TRUE(r.value().was_clean);
  EXPECT_EQ(files_of(dir), before);
}

// The backup is the input, byte for byte, every companion included; a second
// repair takes the next free suffix and never overwrites a backup.
TEST(Repair, KeepsTheDamagedFilesAsBackupsAndLeavesACleanTable) {
  TempDir dir;
  const std::string db = make_sound(dir, {"keyed", true, true, false});
  const auto rows = rows_of(db);
  sfs::remove(dir.path() / "sound.px");
  std::vector<uint8_t> stray = {1, 2, 3};
  testing::write_file(dir.path() / "sound.X02",
                      stray);  // a secondary index the new table cannot have
  const auto damaged = files_of(dir);
  auto r = repair_table(nullptr, db, {});
  ASSERT_TRUE(r.ok()) << r.status().to_string();
  EXPECT_FALSE(r.value().was_clean);
  EXPECT_TRUE(r.value().after.empty());
  for (const auto& [name, bytes] : damaged)
    EXPECT_EQ(testing::read_file(dir.path() / (name + ".bak")), bytes) << name;
  EXPECT_FALSE(sfs::exists(dir.path() / "sound.X02"));
  EXPECT_TRUE(sfs::exists(dir.path() / "sound.px"));
  EXPECT_EQ(rows_of(db), rows);

  // Damage again: .bak is taken, so .bak2.
  const auto first_backups = files_of(dir);
  sfs::remove(dir.path() / "sound.px");
  auto again = repair_table(nullptr, db, {});
  ASSERT_TRUE(again.ok()) << again.status().to_string();
  EXPECT_EQ(again.value().backups,
            (std::vector<std::string>{db + ".bak2", dir.str() + "sound.mb.bak2"}));
  for (const auto& [name, bytes] : first_backups)
    if (name.find(".bak") != std::string::npos) {
      EXPECT_EQ(testing::read_file(dir.path() / name), bytes) << name;
    }
  EXPECT_EQ(rows_of(db), rows);
}

// A maintained index comes back built over the repaired table; a
// non-maintained one is left out and named.
TEST(Repair, RebuildsMaintainedSecondaryIndexesAndNamesTheOthers) {
  TempDir dir;
  const std::string db = make_sound(dir, {"keyed", true, false, false});
  SecondaryIndexSpec by_name;
  by_name.fields = {1};
  std::string x;
  ASSERT_TRUE(build_secondary_index(default_file_system(), db, by_name, &x).ok());
  EXPECT_EQ(x, dir.str() + "sound.x02");
  SecondaryIndexSpec two;
  two.fields = {1, 0};
  two.name = "NI";
  ASSERT_TRUE(build_secondary_index(default_file_system(), db, two, &x).ok());
  // Made non-maintained: a 4-field .XG reads as index field, Tup No, Blk
  // Num, Tup Offset.
  auto b = testing::read_file(x);
  b[fmt::kFileType] = fmt::kFileTypeXgNonMaintained;
  testing::write_file(x, b);
  const auto x02 = testing::read_file(dir.path() / "sound.x02");
  sfs::remove(dir.path() / "sound.px");

  auto r = repair_table(nullptr, db, {});
  ASSERT_TRUE(r.ok()) << r.status().to_string();
  EXPECT_TRUE(r.value().after.empty()) << r.value().after.front().check << ": " << r.value().after.front().message;
  EXPECT_EQ(testing::read_file(dir.path() / "sound.x02").size(), x02.size());
  EXPECT_TRUE(sfs::exists(dir.path() / "sound.y02"));
  EXPECT_FALSE(sfs::exists(dir.path() / "sound.xg0"));
  EXPECT_FALSE(sfs::exists(dir.path() / "sound.yg0"));
  const auto& rep = r.value().salvage;
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::any_of(v.begin(), v.end(), [&](const std::string& e) { return e.find(s) != std::string::npos; });
  };
  EXPECT_TRUE(has(rep.rebuilt, "secondary index Name (sound.x02): written anew"));
  EXPECT_TRUE(has(rep.left_out, "secondary index NI (sound.xg0): not maintained"));
}

TEST(Repair, RefusedWhileAnotherOpenerHasTheTable) {
  TempDir dir;
  const std::string db = make_sound(dir, {"keyed", true, false, false});
  auto engine = create_engine();
  auto conn = engine->connect(dir.str());
  OpenOptions ro;
  ro.read_only = true;
  auto held = conn.value()->open_table("sound.db", ro);
  ASSERT_TRUE(held.ok());
  sfs::remove(dir.path() / "sound.px");
  const auto before = files_of(dir);
  auto r = repair_table(nullptr, db, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), err::kTableBusy) << r.status().to_string();
  EXPECT_EQ(files_of(dir), before);
}

TEST(Salvage, OpenErrorOfADamagedTableNamesTheRepair) {
  TempDir dir;
  const std::string db = make_sound(dir, {"unkeyed", false, false, false});
  auto b = testing::read_file(db);
  fmt::put_le16(&b[fmt::le16(&b[fmt::kHeaderSize])], 0xFFF0);  // block 1 links out of the file
  testing::write_file(db, b);
  auto engine = create_engine();
  auto conn = engine->connect(dir.str());
  ASSERT_TRUE(conn.ok());
  // For writing (as the program opens it): refused as damaged, naming the damage.
  auto t = conn.value()->open_table("sound.db", {});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.status().code(), err::kTableDamaged) << t.status().to_string();
  EXPECT_NE(t.status().message().find("block 1 links to block 65520"), std::string::npos) << t.status().to_string();
  EXPECT_EQ(t.status().messages().back(), "pdxtool repair can rebuild the table");
  // For reading: the damage itself.
  OpenOptions ro;
  ro.read_only = true;
  auto r = conn.value()->open_table("sound.db", ro);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), err::kCorruptChain) << r.status().to_string();
  EXPECT_EQ(r.status().messages().back(), "pdxtool repair can rebuild the table");
}

TEST(Salvage, EncryptedTableNeedsItsPassword) {
  TempDir dir;
  const std::string path = dir.str() + "secret.db";
  TableSpec table_spec;
  table_spec.fields = {{"Id", FieldType::kLong}};
  table_spec.password = "pw";
  int i = 0;
  ASSERT_TRUE(create_table(nullptr, path, table_spec, [&](Record* rec, bool* more) {
                *more = i < 100;
                rec->data.assign(4, 0);
                codec::encode_long(++i, rec->data.data());
                return Status();
              }).ok());
  // 100 records of 4 bytes in one 2048-byte block; 300 bytes of it stay,
  // of which one whole 256-byte chunk decrypts: (256 - 6) / 4 = 62 records.
  sfs::resize_file(path, fmt::le16(&testing::read_file(path)[fmt::kHeaderSize]) + 300);
  auto refused = recover_table(nullptr, path, dir.str() + "out.db", {});
  EXPECT_EQ(refused.status().code(), err::kNoRights);
  SalvageOptions opt;
  opt.passwords = {"pw"};
  auto r = recover_table(nullptr, path, dir.str() + "out.db", opt);
  ASSERT_TRUE(r.ok()) << r.status().to_string();
  EXPECT_EQ(r.value().recovered(), 62u);
  EXPECT_EQ(r.value().records_lost, 38u);
  auto engine = create_engine();
  engine->add_password("pw");
  auto t = engine->connect(dir.str()).value()->open_table("out.db", {});
  ASSERT_TRUE(t.ok()) << t.status().to_string();
  EXPECT_TRUE(t.value()->info().encrypted);
  Record rec;
  ASSERT_TRUE(t.value()->read(61, &rec).ok());
  int32_t v = 0;
  ASSERT_TRUE(codec::decode_long(rec.data.data(), &v));
  EXPECT_EQ(v, 62);
}

}  // namespace
}  // namespace pdx
