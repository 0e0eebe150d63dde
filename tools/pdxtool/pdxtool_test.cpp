// End-to-end runs of the pdxtool binary: exit codes, messages, and output
// on real tables (copied to a temporary directory whenever they are changed).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corpus.h"
#include "tests/tool_process.h"

namespace {

namespace fs = std::filesystem;

// The folder of real tables, set when the test is built. It may be absent, so tests that need it
// skip themselves; the rest make their tables with pdxtool create.
const fs::path kReal = RENUMERO_FIXTURES;

using pdxtool_test::Outcome;
using pdxtool_test::quote;
using pdxtool_test::slurp;

// Gives each test an empty directory of its own. The process id and the test name are both in its
// path, so tests running at the same time in separate processes do not meet.
class Pdxtool : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ =
        fs::temp_directory_path() / ("pdxtool_test_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended without TearDown may have left under the same name; leftover
    // files would upset the tests that list the directory.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Runs the built binary and hands back its exit code and both output streams. The directory
  // passed along also receives files of the run itself, which is why the damage test allows for
  // the stems "out" and "err".
  Outcome run(const std::vector<std::string>& args) {
    return pdxtool_test::run_pdxtool(RENUMERO_BIN_DIR, args, tmp_);
  }

  // A writable copy of a fixture table (and its companions) in the temp dir.
  fs::path copy_table(const std::string& rel) {
    // Companions are found by an equal stem, letter case included, so CUSTOMER.DB brings
    // CUSTOMER.X06 along. copy_file throws if the target exists, so a test can copy a given table
    // only once.
    fs::path src = kReal / rel;
    std::string stem = src.stem().string();
    for (const auto& e : fs::directory_iterator(src.parent_path()))
      if (e.path().stem() == stem) {
        fs::copy_file(e.path(), tmp_ / e.path().filename());
        // Sets the mode outright, because a copy takes over the mode of its source and the tests
        // go on to write to it.
        fs::permissions(tmp_ / e.path().filename(), fs::perms::owner_read | fs::perms::owner_write);
      }
    return tmp_ / src.filename();
  }

  // A table made by `pdxtool create` from dump text (OPTIONS before OUT).
  fs::path make_table(const std::string& name, const std::string& dump,
                      std::vector<std::string> options = {}) {
    // The arguments end up as "create", the options, the output, the input. The dump stays behind
    // as, for example, T.DB.dump, which matters to a test that lists the directory.
    const fs::path in = tmp_ / (name + ".dump"), out = tmp_ / name;
    // The stream is a temporary and closes at the end of this statement, so the whole dump is on
    // disk before the tool reads it.
    std::ofstream(in, std::ios::binary) << dump;
    options.insert(options.begin(), "create");
    options.push_back(out.string());
    options.push_back(in.string());
    Outcome r = run(options);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value; the path comes back even if the create failed.
    EXPECT_EQ(r.code, 0) << r.err;
    return out;
  }
  // Some records of a small unkeyed table.
  fs::path make_small_table(const std::string& name, int records,
                            std::vector<std::string> options = {}) {
    // IDs count from 0: two records give the rows "0, name 0" and "1, name 1", and the closing
    // line is "#end" with 2. The trailer has to state the same count as the rows written.
    std::string dump =
        "#dump\t1\n#table\tversion=70\tkeyed=0\n#field\t1\tID\tS\t2\n"
        "#field\t2\tName\tA\t20\n#data\n";
    for (int i = 0; i < records; ++i)
      dump += std::to_string(i) + "\tname " + std::to_string(i) + "\n";
    return make_table(name, dump + "#end\t" + std::to_string(records) + "\n", std::move(options));
  }

  fs::path tmp_;
};

// Several of these words come from the help texts of the separately dispatched commands, so the
// test also notices when print_help leaves one of those out.
TEST_F(Pdxtool, HelpNamesCommandsAndExitCodes) {
  Outcome r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* s :
       {"info", "dump", "check", "export", "recover", "repair", "index", "#index", "--text",
        "--blobs=full", "--sql", "--sqlite", "--dialect sqlite|postgresql", "--replace", "64"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
}

// The version is the project's: CMake's project version, given to this test
// apart from the generated header the tool is built with. info names the
// tool that read the table; the dump form carries no version.
TEST_F(Pdxtool, ReportsTheProjectVersion) {
  const std::string expected = std::string("pdxtool ") + RENUMERO_PROJECT_VERSION;
  Outcome v = run({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, expected + "\n");
  EXPECT_EQ(v.err, "");
  EXPECT_NE(run({"--help"}).out.find("--version      the tool's version (" + expected + ")"),
            std::string::npos);
  // With a second argument "--version" is taken as a command name, and an unknown one.
  EXPECT_EQ(run({"--version", "dump"}).code, 64);

  const std::string t = make_small_table("T.DB", 2).string();
  Outcome i = run({"info", t});
  ASSERT_EQ(i.code, 0) << i.err;
  // The newline in front makes sure the version stands on a line of its own, and the comparison
  // with the end of the output makes sure it is the last one.
  const std::string last = "\nread by: " + expected + "\n";
  // Fatal on purpose: with a shorter output the subtraction below would wrap around and substr
  // would throw.
  ASSERT_GE(i.out.size(), last.size());
  EXPECT_EQ(i.out.substr(i.out.size() - last.size()), last) << i.out;
  Outcome d = run({"dump", t});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.out.find("pdxtool"), std::string::npos) << d.out;
}

// The table is a good one, so each 64 comes from the arguments alone. Standard output has to stay
// empty, which keeps a mistyped command from putting anything into a redirected file.
TEST_F(Pdxtool, UsageErrorsExit64) {
  const std::string table = make_small_table("T.DB", 2).string();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", table},
      {"dump"},
      {"dump", table, table},
      {"dump", "--bogus", table},
      {"dump", "--blobs=some", table},
      {"dump", "--text=yes", table},
      {"check", "--text", table},  // an option of another command
      {"export", table},           // no format given
      {"info", "--password"},
      {"index", table},
      {"index", table, "grow", "Name"},
      {"index", table, "add"},
      {"index", table, "drop"},
      {"index", table, "drop", "--unique", "X"},
  };
  for (const auto& args : cases) {
    Outcome r = run(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.code, 64) << joined;
    EXPECT_TRUE(r.out.empty()) << joined;
    EXPECT_NE(r.err.find("pdxtool:"), std::string::npos) << joined;
  }
}

// Secondary indexes from the dump's #index lines, then added and dropped
// on the table; check verifies each; a refused index leaves nothing.
TEST_F(Pdxtool, CreateWithIndexesThenAddAndDrop) {
  // The named index on field 2, descending and without regard to case, becomes T.XG0; the unnamed
  // one on field 3 becomes T.X03, after the field's number. Qty holds 3, 1, 2, 2, and that
  // repeated 2 is what the unique indexes further down fail on.
  const std::string dump =
      "#dump\t1\n#table\tversion=70\tkeyed=1\trecords=4\tfields=3\n"
      "#field\t1\tId\tI\t4\n#field\t2\tName\tA\t10\n#field\t3\tQty\tS\t2\n"
      "#index\tByName\tnocase\t-2\n#index\t-\t-\t3\n#data\n"
      "1\tpear\t3\n2\tApple\t1\n3\tbanana\t2\n4\tapple\t2\n#end\t4\n";
  { std::ofstream(tmp_ / "d.txt", std::ios::binary) << dump; }
  const std::string t = (tmp_ / "T.DB").string();
  Outcome c = run({"create", "--keys", "1", t, (tmp_ / "d.txt").string()});
  ASSERT_EQ(c.code, 0) << c.err;
  for (const char* f : {"T.XG0", "T.YG0", "T.X03", "T.Y03"}) EXPECT_TRUE(fs::exists(tmp_ / f)) << f;
  EXPECT_EQ(run({"check", t}).code, 0);

  // The text is looked for in both streams joined, so a step need not say where its message
  // appears. An empty text matches anything and leaves only the exit code to test.
  struct Step {
    std::vector<std::string> args;
    int code;
    const char* out_or_err;
  };
  // The steps share one table and depend on their order. The four refusals must leave no file, or
  // the next named index would not get T.XG1. "both" drops the index added as "Both", so asking
  // for it again fails, and the last drop goes by file name instead.
  const Step steps[] = {
      {{"index", t, "add", "--unique", "--name", "U", "Qty"}, 1, "$2901"},
      {{"index", t, "add", "--name", "ByName", "Id"}, 1, "already has an index named ByName"},
      {{"index", t, "add", "Qty"}, 1, "already has an index"},
      {{"index", t, "add", "NoSuchField"}, 1, "no field NoSuchField"},
      {{"index", t, "add", "--desc", "--name", "Both", "qty", "2"}, 0, "added: T.XG1"},
      {{"index", t, "add", "name"}, 0, "added: T.X02"},
      {{"check", t}, 0, ""},
      {{"index", t, "drop", "both"}, 0, "dropped: both"},
      {{"index", t, "drop", "Both"}, 1, "no index called Both"},
      {{"index", t, "drop", "T.X02"}, 0, "dropped"},
  };
  for (const auto& s : steps) {
    Outcome r = run(s.args);
    EXPECT_EQ(r.code, s.code) << s.args[2] << " " << s.args.back() << ": " << r.err;
    EXPECT_NE((r.out + r.err).find(s.out_or_err), std::string::npos) << r.out << r.err;
  }
  // A drop takes the .Y companion with the .X file, and the index made at the start is untouched
  // by all of it.
  EXPECT_FALSE(fs::exists(tmp_ / "T.XG1"));
  EXPECT_FALSE(fs::exists(tmp_ / "T.YG1"));
  EXPECT_FALSE(fs::exists(tmp_ / "T.X02"));
  EXPECT_TRUE(fs::exists(tmp_ / "T.XG0"));

  // A unique index the rows break: the create fails and leaves no file.
  std::string bad = dump;
  const std::string plain = "#index\t-\t-\t3";
  // Swaps the plain index on Qty for a unique one named Q; rows 3 and 4 both hold 2, so the rows
  // themselves break it.
  bad.replace(bad.find(plain), plain.size(), "#index\tQ\tunique\t3");
  { std::ofstream(tmp_ / "bad.txt", std::ios::binary) << bad; }
  Outcome b = run({"create", "--keys", "1", (tmp_ / "B.DB").string(), (tmp_ / "bad.txt").string()});
  EXPECT_EQ(b.code, 1);
  EXPECT_NE(b.err.find("$2901"), std::string::npos) << b.err;
  // Looks at stems, so a B.DB or any index or key file begun for it would be noticed, while
  // bad.txt does not count.
  for (const auto& e : fs::directory_iterator(tmp_))
    EXPECT_NE(e.path().stem().string(), "B") << e.path();
}

TEST_F(Pdxtool, UnopenableTablesExit2WithEngineCode) {
  // Made here with a known password, so the refusals below do not depend on the fixture folder.
  const std::string secret = make_small_table("SECRET.DB", 2, {"--password", "right"}).string();
  std::ofstream(tmp_ / "junk.db") << "this is no table at all";
  // Each row pairs a call with the engine code expected on stderr. A missing file gives $2702 but
  // a missing directory $2701, since connecting to the directory comes before opening the table.
  // No password and a wrong one give the same $2705.
  struct {
    std::vector<std::string> args;
    const char* code;
  } cases[] = {
      {{"dump", (tmp_ / "missing.db").string()}, "$2702"},
      {{"info", (tmp_ / "missing.db").string()}, "$2702"},
      {{"check", (tmp_ / "missing.db").string()}, "$2702"},
      {{"export", "--csv", (tmp_ / "missing.db").string()}, "$2702"},
      {{"dump", (tmp_ / "no-such-dir/x.db").string()}, "$2701"},
      {{"dump", secret}, "$2705"},
      {{"dump", "--password", "wrong", secret}, "$2705"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_NE(r.err.find(c.code), std::string::npos) << r.err;
  }
  // Only the start of the code is compared, so any code of the $28 group is accepted for a file
  // that is not a table.
  Outcome junk = run({"dump", (tmp_ / "junk.db").string()});
  EXPECT_EQ(junk.code, 2);
  EXPECT_NE(junk.err.find("($28"), std::string::npos) << junk.err;
  // The same file opens with the right password, which shows that the two refusals above were
  // about the password and not the file.
  EXPECT_EQ(run({"dump", "--password", "right", secret}).code, 0);
}

// The corpus's own encrypted table, made by another program.
TEST_F(Pdxtool, RealEncryptedTableNeedsItsPassword) {
  SKIP_WITHOUT_CORPUS();
  const std::string t = (kReal / "leonhad-paradoxdriver/encrypt/encrypted35.db").string();
  // Both the missing and the wrong password must give the same answer, as they do for a table the
  // tool encrypted itself.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"dump", t}, {"dump", "--password", "wrong", t}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("$2705"), std::string::npos) << r.err;
  }
}

TEST_F(Pdxtool, CheckReportsDamageWithoutWriting) {
  fs::path t = make_small_table("CONTACTS.DB", 55);
  // The dump's stem is "CONTACTS.DB", not "CONTACTS", so the directory listing at the end would
  // take it for something check left behind.
  fs::remove(tmp_ / "CONTACTS.DB.dump");
  Outcome clean = run({"check", t.string()});
  EXPECT_EQ(clean.code, 0) << clean.out << clean.err;

  // Header record count (offset 6) says 3; the blocks hold 55.
  std::string data = slurp(t);
  // 55 fits in one byte, so overwriting the byte at offset 6 is enough to turn the header's count
  // into 3. The blocks are not touched.
  data[6] = 3;
  std::ofstream(t, std::ios::binary) << data;
  Outcome bad = run({"check", t.string()});
  EXPECT_EQ(bad.code, 1) << bad.err;
  EXPECT_NE(bad.out.find("record-count: "), std::string::npos) << bad.out;
  EXPECT_EQ(slurp(t), data) << "check changed the file";
  // Lists the whole directory: besides the table's own files only the captured output of the run
  // may be there, so a lock or temporary file that stayed behind fails the test.
  for (const auto& e : fs::directory_iterator(tmp_))
    EXPECT_TRUE(e.path().stem() == "CONTACTS" || e.path().stem() == "out" ||
                e.path().stem() == "err")
        << "check left " << e.path();
}

// check names the way out; recover and repair say what they did and
// answer with 0 (nothing lost), 1 (something lost), 2 (nothing read).
TEST_F(Pdxtool, RecoverAndRepairFromTheCommandLine) {
  if (!fs::exists(kReal)) GTEST_SKIP() << "fixture folder absent: " << kReal;
  fs::path t = copy_table("leonhad-paradoxdriver/db/CONTACTS.DB");
  std::string data = slurp(t);
  data[6] = 3;  // the header's count lags the 55 records of the blocks
  std::ofstream(t, std::ios::binary) << data;
  Outcome check = run({"check", t.string()});
  EXPECT_EQ(check.code, 1);
  // Compared with the end of the output, so the hint must be the last line, and without
  // "--password P", as this table is not encrypted.
  const std::string fix = "to fix: pdxtool repair " + t.string() + "\n";
  ASSERT_GE(check.out.size(), fix.size());
  EXPECT_EQ(check.out.substr(check.out.size() - fix.size()), fix);

  // Recover writes to a new file. All 55 records come back although the header says 3, so they
  // must have been counted from the blocks, and the input has to stay byte for byte the same.
  Outcome rec = run({"recover", t.string(), (tmp_ / "new.db").string()});
  EXPECT_EQ(rec.code, 0) << rec.out << rec.err;
  EXPECT_NE(rec.out.find("recovered: 55 records (55 from the block chain"), std::string::npos)
      << rec.out;
  EXPECT_EQ(slurp(t), data) << "recover changed its input";

  // Repair works on the file in place and first keeps it as .bak; comparing that with data shows
  // that the backup is the damaged file as it stood.
  Outcome rep = run({"repair", t.string()});
  EXPECT_EQ(rep.code, 0) << rep.out << rep.err;
  EXPECT_NE(rep.out.find("backup: " + t.string() + ".bak\n"), std::string::npos) << rep.out;
  EXPECT_NE(rep.out.find("check after repair: ok\n"), std::string::npos) << rep.out;
  EXPECT_EQ(slurp(t.string() + ".bak"), data);
  // A second run finds nothing to do, which shows that the first one left a table that passes the
  // check.
  Outcome again = run({"repair", t.string()});
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("nothing to repair; nothing was changed"), std::string::npos)
      << again.out;

  // A table that loses BLOB contents: the new table is written and the losses are listed, but the
  // exit code is 1. The missing primary index is named as rebuilt.
  fs::path membre = copy_table("teverett-paradoxReader/MEMBRE.DB");
  Outcome lost = run({"recover", membre.string(), (tmp_ / "membre2.db").string()});
  EXPECT_EQ(lost.code, 1) << lost.err;
  EXPECT_NE(lost.out.find("BLObs lost: 8 (2 memos kept the bytes of their leader)"),
            std::string::npos)
      << lost.out;
  EXPECT_NE(lost.out.find("rebuilt: primary index (.PX): it was missing"), std::string::npos)
      << lost.out;

  data.resize(2048);  // the header alone: 55 records said, none there
  std::ofstream(tmp_ / "empty.db", std::ios::binary) << data;
  Outcome none = run({"recover", (tmp_ / "empty.db").string(), (tmp_ / "none.db").string()});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("No record of the table could be read"), std::string::npos) << none.err;
  // When nothing could be read, no output file may stay behind that could pass for a recovered
  // table.
  EXPECT_FALSE(fs::exists(tmp_ / "none.db"));
}

TEST_F(Pdxtool, CsvQuotesCommaQuoteAndNewline) {
  // The doubled backslashes reach create as dump escapes: \xc2 is one byte, \n a line break inside
  // the value and \N a null. The three fields cover a comma in a field name, text outside ASCII
  // and an empty column.
  fs::path t = make_table("T.DB",
                          "#dump\t1\n#table\tversion=70\tkeyed=0\tcodepage=1252\n"
                          "#field\t1\tID\tS\t2\n#field\t2\tName, full\tA\t20\n"
                          "#field\t3\tNote\tA\t10\n#data\n"
                          "1\t\\xc2\\xe9t\\xe9\t\\N\n2\ta,\"b\"\\nc\t\\N\n#end\t2\n");
  Outcome r = run({"export", "--csv", t.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // rfind with position 0 tests for a prefix, so the header must be the very first line; only the
  // name with a comma is quoted.
  EXPECT_EQ(r.out.rfind("ID,\"Name, full\",Note\r\n", 0), 0u) << r.out;
  // The value a,"b" with a line break and c is quoted and its quotes doubled. Its line break stays
  // a bare LF while rows end in CR LF, and the null gives an empty column after the last comma.
  EXPECT_NE(r.out.find("\r\n2,\"a,\"\"b\"\"\nc\",\r\n"), std::string::npos) << r.out;
  // Text is decoded from the table's code page (1252): 0xC2 is U+00C2.
  EXPECT_NE(r.out.find("\r\n1,\xc3\x82\xc3\xa9t\xc3\xa9,\r\n"), std::string::npos) << r.out;
}

TEST_F(Pdxtool, DumpTextDecodesCodePage936) {
  SKIP_WITHOUT_CORPUS();
  const std::string t = (kReal / "biggoldenbee-yszl/DBF/CODEID.db").string();
  Outcome text = run({"dump", "--text", t});
  ASSERT_EQ(text.code, 0) << text.err;
  // Tab and newline are part of each match, so the whole value has to be right and not just a
  // piece of it.
  for (const char* s : {"1\t土建材料\n", "2\t安装材料\n", "3\t市政材料\n", "4\t绿化材料\n"})
    EXPECT_NE(text.out.find(s), std::string::npos) << s << "\n" << text.out;

  Outcome bytes = run({"dump", t});
  ASSERT_EQ(bytes.code, 0);
  // The first value again without --text: its four characters take two bytes each in code page
  // 936, so eight escapes appear, and nothing is decoded.
  EXPECT_NE(bytes.out.find("1\t\\xcd\\xc1\\xbd\\xa8\\xb2\\xc4\\xc1\\xcf\n"), std::string::npos);

  Outcome longer = run({"dump", "--text", (kReal / "biggoldenbee-yszl/DBF/cllb.DB").string()});
  ASSERT_EQ(longer.code, 0);
  EXPECT_NE(longer.out.find("\t泵送商品砼\t"), std::string::npos);
}

// The header says code page 936 but the memo holds Windows-1251 Cyrillic:
// the default dump must keep the bytes exactly.
TEST_F(Pdxtool, DumpKeepsMislabelledBytesExact) {
  SKIP_WITHOUT_CORPUS();
  Outcome r = run({"dump", (kReal / "leonhad-paradoxdriver/db/NOTE1251.DB").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n2\t\\xd3\\xe4\\xe8\\xe2\\xe8\\xf2\\xe5\\xeb\\xfc\\xed\\xee\\xe5 "
                       "\\xf3\\xf1\\xf2\\xf0\\xee\\xe9\\xf1\\xf2\\xe2\\xee USB-\\xf4\\xeb\\xe5"
                       "\\xf8\\xea\\xe8 Kingston DataTraveler\n"),
            std::string::npos)
      << r.out;
}

// A copy the test makes read-only (no write bit for anybody, which holds for
// root too) says why; the same file with its write bits says writable.
TEST_F(Pdxtool, InfoSaysWhyReadOnly) {
  fs::path t = make_small_table("T.DB", 3);
  Outcome w = run({"info", t.string()});
  ASSERT_EQ(w.code, 0) << w.err;
  // The tool itself opened the table for reading only, yet this must not count as a reason.
  EXPECT_NE(w.out.find("\nwritable: yes\n"), std::string::npos) << w.out;

  fs::permissions(t, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  Outcome r = run({"info", t.string()});
  // Put back before the assertions, because a failing ASSERT leaves the test at once and would
  // skip this line.
  fs::permissions(t, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* s : {"records: 3", "\nwritable: no\n", "  because: the file is read-only\n"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

TEST_F(Pdxtool, InfoShowsSchemaOfRealTables) {
  SKIP_WITHOUT_CORPUS();
  // Read where it lies, since no statement about writing is tested on it.
  Outcome r = run({"info", (kReal / "leonhad-paradoxdriver/fields/bcd.db").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* s : {"level: 5.0", "keyed: no", "records: 3", "code page: 850", "decimals 32"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;

  // Copied because "writable: yes" depends on the file's mode, which copy_table sets, and not on
  // how the fixture folder is stored.
  fs::path t = copy_table("leonhad-paradoxdriver/db/AREACODE.DB");
  Outcome w = run({"info", t.string()});
  ASSERT_EQ(w.code, 0) << w.err;
  for (const char* s :
       {"keyed: yes (key fields: Area Code)", "validity file: yes", "writable: yes"})
    EXPECT_NE(w.out.find(s), std::string::npos) << s << "\n" << w.out;

  // A maintained secondary index, which stores keep in step.
  fs::path c = copy_table("leonhad-paradoxdriver/db/CUSTOMER.DB");
  Outcome x = run({"info", c.string()});
  ASSERT_EQ(x.code, 0) << x.err;
  for (const char* s : {"blob file: yes", "writable: yes", "secondary indexes: 1",
                        "CUSTOMER.X06\tCity\tfields City\tmaintained"})
    EXPECT_NE(x.out.find(s), std::string::npos) << s << "\n" << x.out;

  // A non-maintained one, which a store would leave out of date.
  fs::path n = copy_table("steinm-pxlib/TypSammlung.DB");
  Outcome y = run({"info", n.string()});
  ASSERT_EQ(y.code, 0) << y.err;
  // The copy has its write bits, so the answer "no" can only come from the index, and the reason
  // has to name its file.
  for (const char* s :
       {"writable: no",
        "because: the table has a non-maintained secondary index (TypSammlung.X02)"})
    EXPECT_NE(y.out.find(s), std::string::npos) << s << "\n" << y.out;
}

TEST_F(Pdxtool, DumpIsCompleteAndStderrQuietWhenNotATerminal) {
  SKIP_WITHOUT_CORPUS();
  Outcome r = run({"dump", (kReal / "leonhad-paradoxdriver/geog/County.DB").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The captured stderr is not a terminal, so Progress hands out an empty function and not even
  // its erase sequence may appear.
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_EQ(r.out.rfind("#dump\t1\n", 0), 0u);
  EXPECT_NE(r.out.find("\n#end\t3218\n"), std::string::npos);
  // Counts every line: 3218 records and eight lines around them make 3226. A lost record or a
  // stray message on standard output would change the sum.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3218 + 4 + 4);
}

}  // namespace
