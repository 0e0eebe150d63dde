// Renumbering real tables through the data components, as the renumber
// button does; each result is judged on the file (our checker and dump, and
// pxlib as a second reader), not on the dataset's memory.
#include "ItemRenumber.h"

#include <sys/stat.h>

#include "DB.h"
#include "TableFiles.h"
#include "corpus.h"

namespace {

using namespace itemtest;

class Renumber : public ::testing::Test {
 protected:
  void SetUp() override {
    TSession::SetProgramDirectory(RENUMERO_BIN_DIR);
    Session().Close();
  }
  void TearDown() override {
    table_.Close();
    Session().Close();
  }
  void Make(const TableText& t) { MakeTable(path_, t); }
  void Open() {
    table_.SetName("Table1");
    table_.SetDatabaseName(dir_.str());
    table_.SetTableName("StdItems.DB");
    table_.Open();
  }
  // The message of the data layer's error the walk raises.
  std::string WalkError() {
    try {
      RenumberItems(table_);
    } catch (const EDatabaseError& e) {
      return e.Message();
    }
    ADD_FAILURE() << "the walk raised nothing";
    return {};
  }

  Scratch dir_;
  fs::path path_ = dir_ / "StdItems.DB";
  TTable table_{nullptr};
};

TableText Items(std::vector<std::string> rows, int keys = 0) {
  return {{"Idx\tI\t4", "Name\tA\t10"}, std::move(rows), keys};
}

TEST_F(Renumber, EmptyTableIsLeftAsItWas) {
  Make(Items({}));
  const std::string before = ReadFile(path_);
  Open();
  RenumberItems(table_);
  EXPECT_EQ(table_.State(), dsBrowse);
  EXPECT_TRUE(table_.Eof());
  table_.Close();
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_TRUE(StoredRows(path_).empty());
}

TEST_F(Renumber, SingleRecordGetsZeroAndKeepsTheCursor) {
  Make(Items({"41\tonly"}));
  Open();
  RenumberItems(table_);
  EXPECT_EQ(table_.State(), dsBrowse);
  EXPECT_TRUE(table_.Eof());
  EXPECT_EQ(table_.RecNo(), 1);
  EXPECT_EQ(table_.FieldByName("Idx")->AsInteger(), 0);
  table_.Close();
  EXPECT_EQ(StoredRows(path_), (std::vector<std::string>{"0\tonly"}));
}

// What the running number becomes, by the type of Idx.
TEST_F(Renumber, StoredValueFollowsTheFieldType) {
  struct Case {
    std::string field, old;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Idx\tI\t4", "-7", {"0", "1", "2"}},
      {"Idx\tS\t2", "-7", {"0", "1", "2"}},
      {"Idx\t+\t4", "9", {"0", "1", "2"}},
      {"Idx\tN\t8", "2.5", {"0", "1", "2"}},
      {"Idx\t$\t8", "2.5", {"0", "1", "2"}},
      {"Idx\t#\t17\t2", "2.50", {"0.00", "1.00", "2.00"}},
      {"Idx\tA\t5", "zz", {"0", "1", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Scratch dir;
    fs::path path = dir / "StdItems.DB";
    std::vector<std::string> rows;
    for (int i = 0; i < 3; ++i)
      rows.push_back((c.field[4] == '+' ? std::to_string(10 + i) : c.old) + "\tr" + std::to_string(i));
    MakeTable(path, {{c.field, "Name\tA\t4"}, rows, 0});
    TTable t(nullptr);
    t.SetName("Table1");
    t.SetDatabaseName(dir.str());
    t.SetTableName("StdItems.DB");
    t.Open();
    RenumberItems(t);
    t.Close();
    EXPECT_EQ(Column(StoredRows(path), 0), c.expected);
  }
}

// The stored value is the decimal text cut to the field's length.
TEST_F(Renumber, TextIdxOfLengthTwoHoldsTheFirstTwoDigits) {
  TableText t{{"Idx\tA\t2", "Name\tA\t4"}, {}, 0};
  for (int i = 0; i < 101; ++i) t.rows.push_back("x\tn");
  Make(t);
  Open();
  RenumberItems(table_);
  table_.Close();
  auto idx = Column(StoredRows(path_), 0);
  ASSERT_EQ(idx.size(), 101u);
  EXPECT_EQ(idx[9], "9");
  EXPECT_EQ(idx[10], "10");
  EXPECT_EQ(idx[99], "99");
  EXPECT_EQ(idx[100], "10");
}

TEST_F(Renumber, KeyedTableOrderedByIdxKeepsItsOrder) {
  Make(Items({"0\ta", "3\tb", "4\tc", "17\td", "1000\te", "1001\tf"}, 1));
  Open();
  RenumberItems(table_);
  EXPECT_TRUE(table_.Eof());
  EXPECT_EQ(table_.RecNo(), 6);
  table_.Close();
  EXPECT_EQ(StoredRows(path_),
            (std::vector<std::string>{"0\ta", "1\tb", "2\tc", "3\td", "4\te", "5\tf"}));
}

TEST_F(Renumber, FieldIsFoundWhateverTheCaseOfItsName) {
  for (const char* name : {"IDX", "idx", "iDx"}) {
    SCOPED_TRACE(name);
    Scratch dir;
    MakeTable(dir / "StdItems.DB", {{"Name\tA\t4", std::string(name) + "\tI\t4"}, {"a\t5", "b\t5"}, 0});
    TTable t(nullptr);
    t.SetName("Table1");
    t.SetDatabaseName(dir.str());
    t.SetTableName("StdItems.DB");
    t.Open();
    RenumberItems(t);
    t.Close();
    EXPECT_EQ(StoredRows(dir / "StdItems.DB"), (std::vector<std::string>{"a\t0", "b\t1"}));
  }
}

// A change typed in the grid and not stored yet is stored first, then its
// record is renumbered like the others; an untouched new row is dropped.
TEST_F(Renumber, PendingEditIsStoredFirstAndAnEmptyNewRowDropped) {
  Make(Items({"5\ta", "6\tb", "7\tc"}));
  Open();
  table_.Next();
  table_.Edit();
  table_.FieldByName("Name")->SetAsString("typed");
  RenumberItems(table_);
  table_.Append();
  RenumberItems(table_);
  EXPECT_EQ(table_.RecordCount(), 3);
  table_.Close();
  EXPECT_EQ(StoredRows(path_), (std::vector<std::string>{"0\ta", "1\ttyped", "2\tc"}));
}

// The user's pending change cannot be stored: the walk does not start and
// the change stays pending.
TEST_F(Renumber, UnstorablePendingEditStopsBeforeTheWalk) {
  Make(Items({"10\ta", "20\tb", "30\tc"}, 1));
  const std::string before = ReadFile(path_);
  Open();
  table_.Next();
  table_.Edit();
  table_.FieldByName("Idx")->SetAsInteger(30);
  try {
    RenumberItems(table_);
    ADD_FAILURE() << "the walk raised nothing";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), pdx::err::kKeyViolation) << e.Message();
  }
  EXPECT_EQ(table_.State(), dsEdit);
  EXPECT_EQ(table_.RecNo(), 2);
  EXPECT_EQ(table_.FieldByName("Idx")->AsInteger(), 30);
  EXPECT_EQ(table_.FieldByName("Name")->AsString(), "b");
  table_.Close();
  EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(Renumber, ShortIdxStopsAtRecord32769) {
  TableText t{{"Idx\tS\t2", "Name\tA\t4"}, {}, 0};
  for (int i = 0; i < 32770; ++i) t.rows.push_back("-5\tn");
  Make(t);
  Open();
  EXPECT_EQ(WalkError(),
            "32768 is not a valid value for field 'Idx'. The allowed range is -32768 to 32767");
  EXPECT_EQ(table_.State(), dsEdit);
  EXPECT_EQ(table_.RecNo(), 32769);
  EXPECT_EQ(table_.FieldByName("Idx")->AsInteger(), -5);
  EXPECT_FALSE(table_.Modified());
  table_.Close();
  auto idx = Column(StoredRows(path_), 0);
  ASSERT_EQ(idx.size(), 32770u);
  std::vector<std::string> expected = Numbers(0, 32768);
  expected.push_back("-5");
  expected.push_back("-5");
  EXPECT_EQ(idx, expected);
}

TEST_F(Renumber, MissingIdxLeavesTheFirstRecordInEditModeUnchanged) {
  MakeTable(path_, {{"Num\tI\t4", "Name\tA\t4"}, {"5\ta", "6\tb"}, 0});
  const std::string before = ReadFile(path_);
  Open();
  EXPECT_EQ(WalkError(), "Table1: Field 'Idx' not found");
  EXPECT_EQ(table_.State(), dsEdit);
  EXPECT_EQ(table_.RecNo(), 1);
  EXPECT_FALSE(table_.Modified());
  table_.Close();
  EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(Renumber, ReadOnlyTableChangesNothing) {
  Make(Items({"5\ta", "6\tb"}));
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  const std::string before = ReadFile(path_);
  Open();
  ASSERT_TRUE(table_.IsReadOnlyOpen());
  EXPECT_EQ(WalkError(), "Table1: Cannot modify a read-only dataset");
  EXPECT_EQ(table_.State(), dsBrowse);
  EXPECT_EQ(table_.RecNo(), 1);
  table_.Close();
  EXPECT_EQ(ReadFile(path_), before);
}

// A required field, blank in the second record: the fixture's validity-check
// file (FK and Name required) tied to a table made here by its first byte,
// the header's change count.
void AttachRequiredChecks(const fs::path& db) {
  std::string val =
      ReadFile(fs::path(RENUMERO_FIXTURES) / "leonhad-paradoxdriver/joins/secondary.val");
  val[0] = ReadFile(db).at(0x2E);
  std::ofstream(fs::path(db).replace_extension(".VAL"), std::ios::binary) << val;
}

// Every record is stored, even one that already holds its number: the blank
// required field of an already numbered record stops the walk there.
TEST_F(Renumber, RequiredBlankFieldStopsTheWalkWithTheNumberUnstored) {
  SKIP_WITHOUT_CORPUS();
  struct Case {
    std::vector<std::string> before, after;
    int edited;
  };
  const Case cases[] = {
      {{"0\tAA", "1\t\\N", "2\tCC"}, {"0\tAA", "1\t\\N", "2\tCC"}, 1},
      {{"10\tAA", "20\t\\N", "30\tCC"}, {"0\tAA", "20\t\\N", "30\tCC"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before[0]);
    Scratch dir;
    fs::path path = dir / "StdItems.DB";
    MakeTable(path, {{"FK\tI\t4", "Name\tA\t200"}, c.before, 1}, "--level 5");
    AttachRequiredChecks(path);
    TTable t(nullptr);
    t.SetName("Table1");
    t.SetDatabaseName(dir.str());
    t.SetTableName("StdItems.DB");
    t.Open();
    ASSERT_TRUE(t.FieldByName("Name")->Required());
    try {
      RenumberItems(t, nullptr, "FK");
      ADD_FAILURE() << "the walk raised nothing";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), "Field 'Name' must have a value");
    }
    EXPECT_EQ(t.State(), dsEdit);
    EXPECT_EQ(t.RecNo(), 2);
    EXPECT_EQ(t.FieldByName("FK")->AsInteger(), c.edited);
    t.Close();
    EXPECT_EQ(StoredRows(path), c.after);
  }
}

TEST_F(Renumber, ClosedTable) {
  table_.SetName("Table1");
  EXPECT_EQ(WalkError(), "Table1: Cannot perform this operation on a closed dataset");
}

// Keyed on Idx: the first record's new number 0 is already the key of the
// second, so the engine refuses the store.
TEST_F(Renumber, KeyViolationLeavesTheNewNumberUnstored) {
  Make(Items({"-5\ta", "0\tb", "1\tc"}, 1));
  const std::string before = ReadFile(path_);
  Open();
  try {
    RenumberItems(table_);
    ADD_FAILURE() << "the walk raised nothing";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), pdx::err::kKeyViolation) << e.Message();
  }
  EXPECT_EQ(table_.State(), dsEdit);
  EXPECT_EQ(table_.RecNo(), 1);
  EXPECT_EQ(table_.FieldByName("Idx")->AsInteger(), 0);
  // The next move tries the store again and fails again.
  EXPECT_THROW(table_.Next(), EDBEngineError);
  table_.Cancel();
  EXPECT_EQ(table_.FieldByName("Idx")->AsInteger(), -5);
  table_.Close();
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_EQ(StoredRows(path_), (std::vector<std::string>{"-5\ta", "0\tb", "1\tc"}));
}

// A second handle holds the third record: the walk stops there in browse
// mode, and the records before it keep their new numbers.
TEST_F(Renumber, LockedRecordStopsTheWalkInBrowseMode) {
  Make(Items({"5\ta", "6\tb", "7\tc", "8\td"}));
  Open();
  TTable other(nullptr);
  other.SetName("Table2");
  other.SetDatabaseName(dir_.str());
  other.SetTableName("StdItems.DB");
  other.Open();
  other.MoveBy(2);
  other.Edit();
  try {
    RenumberItems(table_);
    ADD_FAILURE() << "the walk raised nothing";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), pdx::err::kRecordLocked) << e.Message();
  }
  EXPECT_EQ(table_.State(), dsBrowse);
  EXPECT_EQ(table_.RecNo(), 3);
  other.Cancel();
  other.Close();
  table_.Close();
  EXPECT_EQ(StoredRows(path_), (std::vector<std::string>{"0\ta", "1\tb", "7\tc", "8\td"}));
}

}  // namespace
