// Recovered tables read by pxlib, an independent reader: it must print the
// same rows as our engine does, and for the real keyed tables that lost
// their .PX the same rows as it printed for the damaged original.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "dump_format.h"
#include "format.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "pdx/engine.h"
#include "pdx/salvage.h"
#include "px_peer.h"
#include "test_util.h"

namespace {

namespace sfs = std::filesystem;
using pdx::testing::TempDir;

// Reads through a read-only handle with whole blobs, so that differences deep inside a blob show
// up too. A table that does not open is recorded as a failure and gives an empty string, since
// there is no handle to dump from.
std::string our_dump(const std::string& path) {
  auto engine = pdx::create_engine();
  auto db = engine->connect(sfs::path(path).parent_path().string() + "/");
  pdx::OpenOptions ro;
  ro.read_only = true;
  auto t = db.value()->open_table(sfs::path(path).filename().string(), ro);
  EXPECT_TRUE(t.ok()) << t.status().to_string();
  if (!t.ok()) return {};
  std::ostringstream out;
  pdxdump::Options opt;
  opt.full_blobs = true;
  EXPECT_TRUE(pdxdump::dump_table(*t.value(), opt, out).ok());
  return out.str();
}

std::string peer_dump(const std::string& path) {
  std::string out, error;
  EXPECT_TRUE(peer::dump_with_pxlib(path, {true}, &out, &error)) << error;
  return out;
}

TEST(SalvagePeer, RealTablesWithoutTheirIndexReadTheSame) {
  if (!sfs::exists(pdx::testing::fixtures())) GTEST_SKIP() << "fixture folder absent";
  for (const char* rel : {"leonhad-paradoxdriver/areas/STATES.DB", "celebithil-Rparadox/country.db",
                          "celebithil-Rparadox/biolife.db", "grigoryvp-pyparadox/test.db"}) {
    SCOPED_TRACE(rel);
    TempDir dir;
    const sfs::path src = pdx::testing::fixtures() / rel;
    // Each file with the table's stem is copied along, because a table's companions, such as its
    // blob file, sit beside it under the same stem.
    for (const auto& e : sfs::directory_iterator(src.parent_path()))
      if (e.path().stem() == src.stem())
        dir.copy(sfs::relative(e.path(), pdx::testing::fixtures()).string());
    const std::string db = dir.str() + src.filename().string();
    const std::string out = dir.str() + "out" + src.extension().string();
    auto r = pdx::recover_table(nullptr, db, out, {});
    ASSERT_TRUE(r.ok()) << r.status().to_string();
    const std::string before = peer_dump(db), after = peer_dump(out);
    // The comparison starts at the first newline, so a difference within the first line does not
    // count.
    EXPECT_EQ(after.substr(after.find('\n')), before.substr(before.find('\n')));
  }
}

TEST(SalvagePeer, TablesRecoveredFromGeneratedDamageReadTheSame) {
  TempDir dir;
  const std::string db = dir.str() + "cut.db";
  pdx::TableSpec table_spec;
  table_spec.block_size = 1024;
  table_spec.key_fields = 1;
  table_spec.fields = {{"Id", pdx::FieldType::kLong}, {"Name", pdx::FieldType::kAlpha, 30}};
  int i = 0;
  // A record is 4 bytes of Id plus 30 of Name, and the Ids run from 1 to 300. The call that finds
  // i at 300 ends the table.
  ASSERT_TRUE(pdx::create_table(nullptr, db, table_spec, [&](pdx::Record* rec, bool* more) {
                *more = i < 300;
                rec->data.assign(34, 0);
                pdx::codec::encode_long(++i, rec->data.data());
                std::memcpy(rec->data.data() + 4, "name", 4);
                return pdx::Status();
              }).ok());
  auto bytes = pdx::testing::read_file(db);
  const size_t H = pdx::fmt::le16(&bytes[pdx::fmt::kHeaderSize]);
  // At most (1024 - 6) / 34 = 29 records fit in a block, so 300 need at least 11 blocks. Following
  // the links no longer leads past block 3.
  pdx::fmt::put_le16(&bytes[H + 2 * 1024], 0xFFF0);  // block 3 links out of the file
  // Of the last block's 1024 bytes 324 stay, which is room for 9 whole records after the 6 header
  // bytes.
  bytes.resize(bytes.size() - 700);                  // and the last block is cut
  pdx::testing::write_file(db, bytes);
  sfs::remove(dir.path() / "cut.px");
  auto r = pdx::recover_table(nullptr, db, dir.str() + "out.db", {});
  ASSERT_TRUE(r.ok()) << r.status().to_string();
  // Both counts must be above zero; otherwise the damage did not take recovery down both paths,
  // and equal dumps would prove less.
  EXPECT_GT(r.value().from_off_chain, 0u);
  EXPECT_GT(r.value().from_cut_block, 0u);
  EXPECT_EQ(peer_dump(dir.str() + "out.db"), our_dump(dir.str() + "out.db"));
}

}  // namespace
