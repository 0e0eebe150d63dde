// `pdxtool info` and `dump --index` on secondary indexes, and a .X read
// itself: the tool as a process, on a table made by `pdxtool create` with a
// .X beside it (made the same way, then marked as the index it is).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "corpus.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;

using pdxtool_test::Outcome;
using pdxtool_test::quote;
using pdxtool_test::slurp;

std::vector<std::string> data_lines(const std::string& dump) {
  std::vector<std::string> lines;
  std::istringstream in(dump);
  std::string line;
  bool data = false;
  while (std::getline(in, line)) {
    if (line == "#data") {
      data = true;
    } else if (line.rfind("#end", 0) == 0) {
      data = false;
    } else if (data) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string column(const std::string& line, int n) {
  std::istringstream in(line);
  std::string v;
  for (int i = 0; i <= n; ++i) std::getline(in, v, '\t');
  return v;
}

// 100 records keyed on Id, in 1 KB blocks of 72: Id k is named so that name
// order is not key order.
constexpr int kRecords = 100;
constexpr int kPerBlock = (1024 - 6) / 14;
std::string name_of(int id) { return "n" + std::to_string(1000 + (id * 37) % 101); }

class PdxtoolIndex : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ =
        fs::temp_directory_path() / ("pdxtool_index_test_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    std::string dump =
        "#dump\t1\n#table\tversion=70\tkeyed=1\tblocksize=1024\n#field\t1\tId\tI\t4\n#"
        "field\t2\tName\tA\t10\n#data\n";
    for (int id = 1; id <= kRecords; ++id) dump += std::to_string(id) + "\t" + name_of(id) + "\n";
    create("T.DB", dump + "#end\t" + std::to_string(kRecords) + "\n");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  Outcome run(const std::vector<std::string>& args) {
    return pdxtool_test::run_pdxtool(RENUMERO_BIN_DIR, args, tmp_);
  }

  void create(const std::string& name, const std::string& dump) {
    const fs::path in = tmp_ / (name + ".dump");
    std::ofstream(in, std::ios::binary) << dump;
    Outcome r = run({"create", (tmp_ / name).string(), in.string()});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // The maintained .X T.X02 over Name: (Name, Id, Blk Num) records in name
  // order, the Blk Num of every `stale_every`-th one naming block 1 whatever
  // block the record is in; `missing_id` (if not 0) names an Id the table
  // lacks. Made as an unkeyed table, then given the index's file type, key
  // and field number; file type `type` (4 makes it a .Y).
  void make_index(int stale_every, int missing_id = 0, uint8_t type = 5,
                  const std::string& file = "T.X02") {
    std::vector<std::pair<std::string, int>> entries;
    for (int id = 1; id <= kRecords; ++id) entries.push_back({name_of(id), id});
    std::sort(entries.begin(), entries.end());
    std::string dump =
        "#dump\t1\n#table\tversion=70\tkeyed=0\tblocksize=1024\n#field\t1\tName\tA\t10\n#"
        "field\t2\tId\tI\t4\n"
        "#field\t3\tBlk Num\tS\t2\n#data\n";
    int n = 0;
    for (const auto& [name, id] : entries) {
      const int block = stale_every > 0 && n % stale_every == 0 ? 1 : (id - 1) / kPerBlock + 1;
      dump += name + "\t" + std::to_string(n == 10 && missing_id ? missing_id : id) + "\t" +
              std::to_string(block) + "\n";
      ++n;
    }
    fs::create_directories(tmp_ / "x");
    create("x/X.DB", dump + "#end\t" + std::to_string(kRecords) + "\n");
    std::string bytes = slurp(tmp_ / "x/X.DB");
    bytes[0x04] = static_cast<char>(type);
    bytes[0x15] = 2;
    bytes[0x23] = 2;  // key: every field but Blk Num
    const size_t numbers =
        0x58 + (static_cast<uint8_t>(bytes[0x66]) | static_cast<uint8_t>(bytes[0x67]) << 8);
    bytes[numbers] = 2;  // the .X's first field is table field 2
    bytes[numbers + 1] = 0;
    std::ofstream(tmp_ / file, std::ios::binary) << bytes;
    fs::remove_all(tmp_ / "x");
  }

  fs::path table() const { return tmp_ / "T.DB"; }
  fs::path tmp_;
};

TEST_F(PdxtoolIndex, InfoListsTheIndexAndReadsTheXItself) {
  make_index(0);
  struct Case {
    fs::path file;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {table(),
       {"file type: 0 (keyed table)\n", "secondary indexes: 1\n",
        "  T.X02\tName\tfields Name\tmaintained\tcase-sensitive\tnot unique\trecords 100\n"}},
      {tmp_ / "T.X02",
       {"file type: 5 (maintained secondary index (.Xnn))\n",
        "index: T.X02\tName\tfields Name\tmaintained\tcase-sensitive\tnot unique\trecords 100\n",
        "keyed: yes (key fields: Name Id)\n",
        "because: the file is a secondary index, not a table\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    Outcome r = run({"info", c.file.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& s : c.says) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  }
  // The .X dumps as the keyed table it is laid out as, in its (name) order.
  Outcome d = run({"dump", (tmp_ / "T.X02").string()});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_NE(d.out.find("#field\t3\tBlk Num\tS\t2\n"), std::string::npos) << d.out;
  const auto lines = data_lines(d.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRecords));
  EXPECT_TRUE(std::is_sorted(
      lines.begin(), lines.end(),
      [](const std::string& a, const std::string& b) { return column(a, 0) < column(b, 0); }));
}

// The records in name order, fetched through the index whether its block
// hints are right or stale; the same records the table holds.
TEST_F(PdxtoolIndex, DumpByIndexGivesTheTableInIndexOrder) {
  Outcome plain = run({"dump", table().string()});
  ASSERT_EQ(plain.code, 0) << plain.err;
  std::vector<std::string> want = data_lines(plain.out);
  ASSERT_EQ(want.size(), static_cast<size_t>(kRecords));
  std::sort(want.begin(), want.end(),
            [](const std::string& a, const std::string& b) { return column(a, 1) < column(b, 1); });
  ASSERT_NE(want, data_lines(plain.out));  // index order is not record order

  for (int stale_every : {0, 3}) {
    SCOPED_TRACE(stale_every);
    make_index(stale_every);
    Outcome r = run({"dump", "--index", "NAME", table().string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(data_lines(r.out), want);
    EXPECT_NE(r.out.find("\n#end\t100\n"), std::string::npos);
    // The header lines are the table's, as in the plain dump.
    EXPECT_EQ(r.out.substr(0, r.out.find("#data")), plain.out.substr(0, plain.out.find("#data")));
  }
}

TEST_F(PdxtoolIndex, WhatCannotBeReadThroughAnIndexFailsWithItsExitCode) {
  struct Case {
    const char* what;
    int missing_id;
    uint8_t type;
    std::vector<std::string> args;  // FILE appended
    std::string file;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"no index of that name",
       0,
       5,
       {"dump", "--index", "Id"},
       "T.DB",
       2,
       "no secondary index named Id"},
      {"an index record naming no record",
       500,
       5,
       {"dump", "--index", "name"},
       "T.DB",
       1,
       "index record 11 of T.X02 names no record of the table"},
      {"a .Y", 0, 4, {"dump"}, "T.Y02", 2, ".Y of a secondary index"},
      {"--index without a name", 0, 5, {"dump", "--index"}, "", 64, "--index needs a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_index(0, c.missing_id, c.type, c.type == 4 ? "T.Y02" : "T.X02");
    std::vector<std::string> args = c.args;
    if (!c.file.empty()) args.push_back((tmp_ / c.file).string());
    Outcome r = run(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.code == 1) {
      // The records before the failing one are printed, no #end.
      EXPECT_EQ(data_lines(r.out).size(), 10u);
      EXPECT_EQ(r.out.find("#end"), std::string::npos);
    }
    fs::remove(tmp_ / "T.X02");
    fs::remove(tmp_ / "T.Y02");
  }
}

TEST_F(PdxtoolIndex, RealNonMaintainedIndexesOutOfDateAreRefused) {
  if (!corpus::present()) GTEST_SKIP() << corpus::absent_reason();
  // case.x01 was made when case.db was empty; it has a record now.
  for (const char* f : {"case.db", "case.x01", "case.y01"}) {
    fs::copy_file(corpus::root() / "leonhad-paradoxdriver/joins" / f, tmp_ / f);
    fs::permissions(tmp_ / f, fs::perms::owner_read | fs::perms::owner_write);
  }
  Outcome info = run({"info", (tmp_ / "case.db").string()});
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_NE(
      info.out.find(
          "case.x01\tC\tfields C\tnon-maintained (out of date: it holds 0 records, the table 1)"),
      std::string::npos)
      << info.out;
  Outcome r = run({"dump", "--index", "c", (tmp_ / "case.db").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("case.x01 is out of date: it holds 0 records, the table 1"),
            std::string::npos)
      << r.err;
}

}  // namespace
