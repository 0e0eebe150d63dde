// `pdxtool renumber` as a process: exit codes, the message naming the row
// at which a store stopped the walk, and the file it leaves.
#include <sys/stat.h>

#include "TableFiles.h"

namespace {

using namespace itemtest;

// Runs pdxtool renumber as a process on tables made in a scratch directory and reads the stored
// rows back afterwards. The tests tell three outcomes apart by exit code: 0 when the walk is done,
// 1 when it stopped at a row, 2 when the table could not be opened. Arguments go to the shell as
// one string, so paths must be passed through Quote first.
Exec Renumber(const std::string& args) { return Run(PdxTool() + " renumber " + args); }

// A row is Idx, a tab, then Name. With keys at 0 the table has no key, so Idx values may repeat.
TableText Items(std::vector<std::string> rows, int keys = 0) {
  return {{"Idx\tI\t4", "Name\tA\t10"}, std::move(rows), keys};
}

TEST(PdxtoolRenumber, DoneExitsZeroQuietly) {
  Scratch dir;
  MakeTable(dir / "items.db", Items({"9\ta", "9\tb", "2\tc"}));
  Exec r = Renumber(Quote(dir / "items.db"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(StoredRows(dir / "items.db"), (std::vector<std::string>{"0\ta", "1\tb", "2\tc"}));
}

TEST(PdxtoolRenumber, OtherFieldAndPassword) {
  Scratch dir;
  MakeTable(dir / "items.db", {{"Name\tA\t4", "Pos\tS\t2"}, {"a\t7", "b\t7"}, 0},
            "--password s3cret");
  // The field is Pos in the table, so this also covers a name given in another case.
  Exec r = Renumber("--field pos --password s3cret " + Quote(dir / "items.db"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(StoredRows(dir / "items.db", "--password s3cret"),
            (std::vector<std::string>{"a\t0", "b\t1"}));
}

// A store that stops the walk: exit 1, the row counted from 0, and the
// records before it keep their new numbers.
TEST(PdxtoolRenumber, StoppedWalkNamesTheRow) {
  struct Case {
    const char* what;
    TableText table;
    std::string options, message;
    std::vector<std::string> after;
  };
  // In the key violation, row 0 would change from -5 to 0, a key that row 1 already holds, so
  // neither row changes.
  const Case cases[] = {
      {"missing field", Items({"5\ta", "6\tb"}), "--field Nope",
       "renumbering stopped at row 0: Table1: Field 'Nope' not found\n", {"5\ta", "6\tb"}},
      {"key violation", Items({"-5\ta", "0\tb"}, 1), "",
       "renumbering stopped at row 0: ", {"-5\ta", "0\tb"}},
      {"16-bit range", {{"Idx\tS\t2"}, std::vector<std::string>(32770, "-1"), 0}, "",
       "renumbering stopped at row 32768: 32768 is not a valid value for field 'Idx'. The allowed "
       "range is -32768 to 32767\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    fs::path path = dir / "items.db";
    MakeTable(path, c.table);
    Exec r = Renumber(c.options + " " + Quote(path));
    EXPECT_EQ(r.code, 1);
    const std::string prefix = "pdxtool: " + path.string() + ": ";
    // Only the start of the message is compared, as the key violation case leaves the reason after
    // "row 0: " open.
    EXPECT_EQ(r.err.substr(0, prefix.size() + c.message.size()), prefix + c.message);
    std::vector<std::string> rows = StoredRows(path);
    if (!c.after.empty()) {
      EXPECT_EQ(rows, c.after);
    } else {
      // Rows 0 to 32767 took their numbers, 32768 rows in all. Storing 32768 in the next one
      // failed, so the last two of the 32770 rows keep -1.
      std::vector<std::string> expected = Numbers(0, 32768);
      expected.push_back("-1");
      expected.push_back("-1");
      EXPECT_EQ(rows, expected);
    }
  }
}

TEST(PdxtoolRenumber, CannotOpenExitsTwo) {
  Scratch dir;
  MakeTable(dir / "locked.db", Items({"1\ta"}), "--password right");
  std::ofstream(dir / "junk.db") << "not a table at all, just text";
  fs::create_directory(dir / "dir.db");
  struct Case {
    std::string args, message;
  };
  // The last two messages stop after the path: the reason is left open, but the file must be
  // named.
  const Case cases[] = {
      {Quote(dir / "absent.db"), "pdxtool: " + (dir / "absent.db").string() + ": no such table\n"},
      {Quote(dir / "dir.db"), "pdxtool: " + (dir / "dir.db").string() + ": no such table\n"},
      {Quote(dir / "junk.db"), "pdxtool: " + (dir / "junk.db").string() + ": "},
      {"--password wrong " + Quote(dir / "locked.db"), "pdxtool: " + (dir / "locked.db").string() + ": "},
  };
  const std::string lockedBefore = ReadFile(dir / "locked.db");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Exec r = Renumber(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
    EXPECT_EQ(r.err.find("wrong"), std::string::npos) << "the password shows in the message";
  }
  EXPECT_EQ(ReadFile(dir / "locked.db"), lockedBefore);
}

TEST(PdxtoolRenumber, ReadOnlyFileStopsAtTheFirstRow) {
  Scratch dir;
  fs::path path = dir / "items.db";
  MakeTable(path, Items({"5\ta", "6\tb"}));
  // Done after the table is made. The tool can still open the file for reading, so it exits with 1
  // at the first store and not with 2.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const std::string before = ReadFile(path);
  Exec r = Renumber(Quote(path));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "pdxtool: " + path.string() +
                       ": renumbering stopped at row 0: Table1: Cannot modify a read-only dataset\n");
  EXPECT_EQ(ReadFile(path), before);
}

}  // namespace
