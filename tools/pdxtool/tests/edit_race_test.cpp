// `pdxtool edit` beside another process storing into the same rows: each
// `set` reads, changes and stores its row under the record lock, so two
// edits of different fields of one row both stay, and neither writes over
// a value the renumbering stored.
#include <map>
#include <random>

#include "TableFiles.h"

namespace {

using namespace itemtest;

constexpr int kRows = 400, kHot = 8, kLines = 1500;

// kLines sets of `field` on rows picked at random among the first `among`;
// *last gets the value each row is set to last.
std::string Script(const fs::path& path, const std::string& field, const std::string& prefix,
                   unsigned seed, int among, std::map<int, std::string>* last) {
  std::mt19937 rng(seed);
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < kLines; ++i) {
    const int r = int(rng() % unsigned(among));
    (*last)[r] = prefix + std::to_string(i);
    out << "set\t" << r << '\t' << field << '\t' << (*last)[r] << '\n';
  }
  return Quote(path);
}

// Runs both commands at once; "A B" exit codes on standard output. Each
// reads its script from standard input once both have had time to open the
// table, so that they store at the same time rather than one after the other.
Exec Together(const std::string& a, const std::string& b) {
  return itemtest::Run(a + " & pa=$!; " + b + "; rb=$?; wait $pa; echo $? $rb");
}
std::string Later(const std::string& script) { return "(sleep 0.3; cat " + script + ") | "; }

TEST(PdxtoolEditRace, TwoEditsOfOtherFieldsOfTheSameRowsBothStay) {
  for (int keys : {0, 1}) {
    SCOPED_TRACE(keys ? "keyed" : "unkeyed");
    Scratch dir;
    const fs::path table = dir / "items.db";
    std::vector<std::string> rows;
    for (int r = 0; r < kRows; ++r) rows.push_back(std::to_string(r) + "\tx\t0");
    MakeTable(table, {{"Idx\tI\t4", "Name\tA\t10", "Qty\tI\t4"}, rows, keys});
    std::map<int, std::string> names, qtys;
    const std::string a = Script(dir / "a.txt", "Name", "n", 1, kHot, &names);
    const std::string b = Script(dir / "b.txt", "Qty", "", 2, kHot, &qtys);
    const std::string edit = PdxTool() + " edit --wait 30 " + Quote(table) + " -";
    Exec r = Together(Later(a) + edit, Later(b) + edit);
    EXPECT_EQ(r.out, "0 0\n") << r.err;
    for (int i = 0; i < kHot; ++i)
      rows[i] = std::to_string(i) + "\t" + (names.count(i) ? names[i] : "x") + "\t" +
                (qtys.count(i) ? qtys[i] : "0");
    EXPECT_EQ(StoredRows(table), rows);
  }
}

TEST(PdxtoolEditRace, RenumberBesideAnEditLosesNoStoredValue) {
  constexpr int kMany = 20000;  // so that the renumbering lasts while the edit runs
  Scratch dir;
  const fs::path table = dir / "items.db";
  MakeTable(table, {{"Idx\tI\t4", "Name\tA\t10"}, std::vector<std::string>(kMany, "-9\tx"), 0});
  std::map<int, std::string> names;
  const std::string e = Script(dir / "e.txt", "Name", "e", 3, 2000, &names);
  Exec r = Together(PdxTool() + " renumber " + Quote(table),
                    PdxTool() + " edit --wait 30 " + Quote(table) + " " + e);
  // The edit waits for the renumbering's locks; the renumbering, like the
  // program, stops at a record the edit holds (exit 1, naming the row).
  int renumbered = kMany;
  if (r.out == "1 0\n") {
    const std::string at = "renumbering stopped at row ";
    const size_t p = r.err.find(at);
    ASSERT_NE(p, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Record locked by another user"), std::string::npos) << r.err;
    renumbered = std::stoi(r.err.substr(p + at.size()));
  } else {
    ASSERT_EQ(r.out, "0 0\n") << r.err;
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kMany; ++i)
    expected.push_back((i < renumbered ? std::to_string(i) : "-9") + "\t" +
                       (names.count(i) ? names[i] : "x"));
  EXPECT_EQ(StoredRows(table), expected);
}

TEST(PdxtoolEditRace, WaitTakesSeconds) {
  Scratch dir;
  const fs::path table = dir / "items.db";
  MakeTable(table, {{"Idx\tI\t4"}, {"1"}, 0});
  for (const char* bad : {"--wait x", "--wait -1", "--wait=", "--wait"}) {
    SCOPED_TRACE(bad);
    Exec r = itemtest::Run(PdxTool() + " edit " + bad + " " + Quote(table) + " - </dev/null");
    EXPECT_EQ(r.code, 64);
    EXPECT_NE(r.err.find("--wait"), std::string::npos) << r.err;
  }
  EXPECT_EQ(itemtest::Run(PdxTool() + " edit --wait=2.5 " + Quote(table) + " - </dev/null").code,
            0);
}

}  // namespace
