// `pdxtool create` against real tables: dump | create | dump is the
// identity for every fixture table our reader reads, the created table
// passes `pdxtool check`, and pxlib (an independent reader) reads the
// created table exactly as it reads the original.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "px_peer.h"
#include "corpus.h"

namespace {

namespace fs = std::filesystem;

struct Exec {
  int code = -1;
  std::string out;
};

Exec run(const std::string& args) {
  Exec r;
  std::string cmd = std::string(RENUMERO_BIN_DIR) + "/pdxtool " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

class Scratch {
 public:
  Scratch() {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("pdx-create-test-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string peer_dump(const fs::path& p) {
  std::string out, error;
  peer::PeerOptions opt;
  opt.full_blobs = true;
  if (!peer::dump_with_pxlib(p.string(), opt, &out, &error)) return "pxlib failed: " + error;
  return out;
}

std::string without_table_line(const std::string& dump) {
  std::istringstream in(dump);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("#table\t", 0) != 0) out += line + "\n";
  return out;
}

TEST(CreateRoundTrip, EveryReadableFixtureTable) {
  SKIP_WITHOUT_CORPUS();
  int compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(RENUMERO_FIXTURES)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (!e.is_regular_file() || ext != ".db") continue;
    SCOPED_TRACE(e.path().string());
    Exec a = run("dump --blobs=full " + q(e.path()));
    if (a.code != 0) continue;  // encrypted, or damaged in a way the reader refuses
    Scratch s;
    write(s / "in.dump", a.out);
    ASSERT_EQ(run("create " + q(s / "T.DB") + " " + q(s / "in.dump")).code, 0);
    Exec b = run("dump --blobs=full " + q(s / "T.DB"));
    ASSERT_EQ(b.code, 0);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(run("check " + q(s / "T.DB")).out, "ok\n");
    EXPECT_EQ(peer_dump(s / "T.DB"), peer_dump(e.path()));
    ++compared;
  }
  EXPECT_GE(compared, 60);  // the fixtures hold 93 tables; most must be covered
}

// A small table of the types every level has, made at each level.
const char* kDump =
    "#dump\t1\n"
    "#table\tversion=70\tkeyed=1\trecords=3\tfields=4\tcodepage=1252\tblocksize=2048\n"
    "#field\t1\tCode\tA\t6\n"
    "#field\t2\tWhen\tD\t4\n"
    "#field\t3\tCount\tS\t2\n"
    "#field\t4\tPrice\t$\t8\n"
    "#data\n"
    "b\t2001-01-02\t-3\t1.5\n"
    "A\t\\N\t7\t-0.25\n"
    "c\\xe9\t1999-12-31\t\\N\t\\N\n"
    "#end\t3\n";

TEST(CreateRoundTrip, EachLevelAndKeyOrder) {
  for (const char* level : {"3", "4", "5", "7"}) {
    SCOPED_TRACE(level);
    Scratch s;
    write(s / "in.dump", kDump);
    ASSERT_EQ(run(std::string("create --keys 1 --level ") + level + " " + q(s / "L.DB") + " " + q(s / "in.dump")).code, 0);
    Exec b = run("dump " + q(s / "L.DB"));
    ASSERT_EQ(b.code, 0);
    const std::string version = std::string(level) == "3" ? "35" : std::string(level) + "0";
    EXPECT_NE(b.out.find("#table\tversion=" + version + "\tkeyed=1"), std::string::npos) << b.out;
    // Rows come back in key order ("A" before "b" except at level 3,
    // where alpha keys sort by bytes and "A" < "b" as well).
    EXPECT_NE(b.out.find("#data\nA\t"), std::string::npos) << b.out;
    EXPECT_EQ(run("check " + q(s / "L.DB")).out, "ok\n");
    EXPECT_EQ(without_table_line(peer_dump(s / "L.DB")), without_table_line(b.out));
  }
}

TEST(CreateRoundTrip, PasswordProtectedTable) {
  Scratch s;
  write(s / "in.dump", kDump);
  ASSERT_EQ(run("create --keys 1 --password 'open sesame' " + q(s / "P.DB") + " " + q(s / "in.dump")).code, 0);
  ASSERT_EQ(run("create --keys 1 " + q(s / "C.DB") + " " + q(s / "in.dump")).code, 0);
  EXPECT_EQ(run("dump " + q(s / "P.DB")).code, 2);  // no rights without the password
  Exec with = run("dump --password 'open sesame' " + q(s / "P.DB"));
  ASSERT_EQ(with.code, 0);
  EXPECT_EQ(with.out, run("dump " + q(s / "C.DB")).out);
  EXPECT_EQ(peer_dump(s / "P.DB"), peer_dump(s / "C.DB"));
  for (const char* f : {"P.DB", "P.PX"}) {
    std::ifstream in(s / f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("sesame"), std::string::npos) << f;
  }
}

TEST(CreateRoundTrip, BadInputAndUsage) {
  Scratch s;
  write(s / "digest.dump",
        "#dump\t1\n#table\tversion=70\tkeyed=0\n#field\t1\tPic\tG\t10\n#data\n#5:0123456789abcdef\n#end\t1\n");
  write(s / "ok.dump", "#dump\t1\n#table\tversion=70\tkeyed=0\n#field\t1\tA\tS\t2\n#data\n1\n#end\t1\n");
  EXPECT_EQ(run("create " + q(s / "G.DB") + " " + q(s / "digest.dump")).code, 1);
  EXPECT_FALSE(fs::exists(s / "G.DB"));
  EXPECT_FALSE(fs::exists(s / "G.MB"));
  EXPECT_EQ(run("create --level 6 " + q(s / "X.DB") + " " + q(s / "ok.dump")).code, 64);
  EXPECT_EQ(run("create").code, 64);
  ASSERT_EQ(run("create " + q(s / "O.DB") + " " + q(s / "ok.dump")).code, 0);
  EXPECT_EQ(run("create " + q(s / "O.DB") + " " + q(s / "ok.dump")).code, 1);  // never over an existing table
}

}  // namespace
