// Deleting an item through the main window: Form1 made from its description
// with its handlers bound, clicks and keys sent as raw input to the grid and
// the buttons, against a real table in a scratch directory. Every deletion
// is judged on the file: `pdxtool check` passes, and our dump and pxlib read
// the same records.
//
// The creation handler looks for the table beside the test program, where
// none lies; each case then points Table1 at its scratch directory and opens
// it there, as the handler would have beside the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Application.h"
#include "Dialogs.h"
#include "GridFixture.h"
#include "TableFiles.h"
#include "TestBackend.h"
#include "Unit1.h"

namespace {

using gridtest::MakeItemTable;
using itemtest::Column;
using itemtest::Scratch;
using itemtest::StoredRows;
using Strings = std::vector<std::string>;

constexpr int kName = 1;
const std::string kEmptyError = "Table1: Cannot perform this operation on an empty dataset.";
const std::string kClosedError = "Table1: Cannot perform this operation on a closed dataset.";

class Deletion : public ::testing::Test {
 protected:
  void SetUp() override {
    TSession::SetProgramDirectory(RENUMERO_BIN_DIR);
    Session().Close();
  }
  void TearDown() override {
    application_.reset();
    Form1 = nullptr;
    Session().Close();
    TSession::SetProgramDirectory(RENUMERO_BIN_DIR);
  }
  // For the next case of a table-driven test: no window, a fresh directory.
  void Reset() {
    TearDown();
    scratch_ = std::make_unique<Scratch>();
    backend().boxes.clear();
  }

  // Creates the main window; its creation handler runs and finds no table
  // beside the test program (or no engine).
  void CreateWindow() {
    application_ = std::make_unique<TApplication>();
    Application->CreateForm(&Form1);
    grid = Form1->DBGrid1;
    table = Form1->Table1;
    backend().boxes.clear();
  }
  void ShowWindow() {
    Form1->Show();
    Form1->PeerActivate();
  }
  // The item table with `records` rows (Idx = 1..records), open under the
  // window, whose grid has the focus.
  void Start(int records, bool readOnly = false) {
    MakeItemTable(dir().str(), records);
    if (readOnly) {
      ASSERT_EQ(chmod(File().c_str(), 0444), 0);
    }
    CreateWindow();
    table->SetDatabaseName(dir().str());
    table->Open();
    ASSERT_EQ(table->IsReadOnlyOpen(), readOnly);
    ShowWindow();
    ASSERT_EQ(Form1->ActiveControl(), grid);
  }

  void Key(uint16_t key, TShiftState shift = ssNone) { grid->PeerKeyDown(key, shift); }
  void Type(const std::string& text) {
    if (grid->EditorMode())
      backend().edits.at(0)->Type(text);
    else
      grid->PeerKeyPress(text);
  }
  void ClickAt(int x, int y) {
    grid->PeerMouseDown(TMouseButton::mbLeft, ssLeft, x, y);
    grid->PeerMouseUp(TMouseButton::mbLeft, ssNone, x, y);
  }
  // A click in the middle of a data cell (row of the dataset, column).
  void Click(int row, int column) {
    TRect r = grid->CellRect(row, column);
    ASSERT_GT(r.Width(), 0) << "row " << row << " column " << column << " not shown";
    ClickAt((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2);
  }
  void PressDelete() {
    Form1->btnDel->PeerMouseDown(TMouseButton::mbLeft, ssLeft, 5, 5);
    Form1->btnDel->PeerMouseUp(TMouseButton::mbLeft, ssNone, 5, 5);
  }
  bool Enabled() const { return Form1->btnDel->Enabled(); }
  int CurrentIdx() const { return table->FieldByName("Idx")->AsInteger(); }
  std::string File() const { return (dir() / "StdItems.DB").string(); }
  // Idx of every record the file holds, once it passed the checker and
  // pxlib agreed.
  Strings DiskIdx() { return Column(StoredRows(File()), 0); }
  Strings Without(int records, std::initializer_list<int> gone) {
    Strings out;
    for (int i = 1; i <= records; ++i)
      if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.push_back(std::to_string(i));
    return out;
  }
  void ExpectOneError(const std::string& text) {
    ASSERT_EQ(backend().boxes.size(), 1u);
    EXPECT_EQ(backend().boxes[0].text, text);
    EXPECT_EQ(backend().boxes[0].caption, Application->Title());
    EXPECT_EQ(backend().boxes[0].flags, MB_OK | MB_ICONERROR);
  }
  TTestBackend& backend() { return screen_.backend; }
  Scratch& dir() const { return *scratch_; }

  TTestBackendScope screen_;
  std::unique_ptr<TApplication> application_;
  std::unique_ptr<Scratch> scratch_ = std::make_unique<Scratch>();
  TDBGrid* grid = nullptr;
  TTable* table = nullptr;
};

TEST_F(Deletion, OnlyAClickOnAnotherDataCellEnablesTheButton) {
  Start(30);
  EXPECT_FALSE(Enabled());
  Click(1, 0);  // the current cell: the editor opens, the release is its
  EXPECT_TRUE(grid->EditorMode());
  EXPECT_FALSE(Enabled());
  Key(VK_ESCAPE);
  for (uint16_t key : {VK_DOWN, VK_DOWN, VK_UP, VK_TAB, VK_NEXT, VK_RIGHT, VK_END}) Key(key);
  Key(VK_HOME, ssCtrl);
  // The program handles no title click; counting them shows the click hit.
  int titleClicks = 0;
  grid->SetOnTitleClick([&](TColumn*) { ++titleClicks; });
  const TRect cell = grid->CellRect(3, kName);
  ClickAt((cell.Left + cell.Right) / 2, grid->TitleHeight() / 2);     // title
  ClickAt(grid->IndicatorWidth() / 2, (cell.Top + cell.Bottom) / 2);  // indicator
  EXPECT_EQ(titleClicks, 1);
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(backend().boxes.empty());

  Click(3, kName);
  EXPECT_TRUE(Enabled());
  Click(4, kName);  // further clicks change nothing
  EXPECT_TRUE(Enabled());
  // The grid's own deletion (Ctrl+Delete, confirmed) leaves the button alone.
  backend().messageBoxAnswer = IDOK;
  Key(VK_DELETE, ssCtrl);
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(DiskIdx(), Without(30, {4}));
}

// Click a cell of one record, press: that record goes, its successor (or
// for the last, its predecessor) becomes current, the button is disabled,
// no control keeps the focus until a press in the grid.
struct ClickCase {
  const char* name;
  int records, row;
  Strings disk;
  int current;  // Idx of the record current afterwards; 0: none
};

class DeleteClicked : public Deletion, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(DeleteClicked, Row) {
  const ClickCase& c = GetParam();
  Start(c.records);
  Click(c.row, kName);
  ASSERT_TRUE(Enabled());
  PressDelete();
  EXPECT_TRUE(backend().boxes.empty()) << backend().boxes.front().text;
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_EQ(DiskIdx(), c.disk);
  EXPECT_EQ(table->RecordCount(), static_cast<int>(c.disk.size()));
  EXPECT_EQ(Form1->ActiveControl(), nullptr);
  EXPECT_FALSE(grid->Focused());
  if (c.current != 0) {
    EXPECT_EQ(CurrentIdx(), c.current);
  } else {
    // One blank row: a click below it is no cell click.
    EXPECT_TRUE(table->IsEmpty());
    Click(2, kName);
    EXPECT_FALSE(Enabled());
  }
  Click(1, 0);  // not the current cell, which stands in the clicked column
  EXPECT_EQ(Form1->ActiveControl(), grid);
  EXPECT_TRUE(grid->Focused());
  EXPECT_TRUE(Enabled());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteClicked,
                         ::testing::Values(ClickCase{"middle", 5, 3, {"1", "2", "4", "5"}, 4},
                                           ClickCase{"first", 5, 1, {"2", "3", "4", "5"}, 2},
                                           ClickCase{"last", 5, 5, {"1", "2", "3", "4"}, 4},
                                           ClickCase{"only", 1, 1, {}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Deletion, TheRecordUnderTheCursorAtThePressGoesNotTheClickedOne) {
  Start(5);
  Click(2, kName);
  Key(VK_DOWN);
  PressDelete();
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(DiskIdx(), Without(5, {3}));
  EXPECT_EQ(CurrentIdx(), 4);
}

TEST_F(Deletion, SeveralDeletionsInARowEachNeedAClick) {
  Start(4);
  Click(2, kName);
  PressDelete();
  PressDelete();  // disabled: nothing happens
  EXPECT_EQ(DiskIdx(), Without(4, {2}));
  Click(3, kName);  // record 4 now
  PressDelete();
  EXPECT_EQ(DiskIdx(), Without(4, {2, 4}));
  EXPECT_EQ(CurrentIdx(), 3);
}

TEST_F(Deletion, AnEmptyTableShowsTheErrorAndKeepsTheButtonEnabled) {
  Start(0);
  Click(1, kName);
  ASSERT_TRUE(Enabled());
  PressDelete();
  ExpectOneError(kEmptyError);
  EXPECT_TRUE(Enabled());
  EXPECT_TRUE(table->IsEmpty());
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_TRUE(DiskIdx().empty());
}

// A table left closed at start: the grid's single blank cell enables the
// button, the press shows the closed-dataset error.
TEST_F(Deletion, AClosedTableShowsTheErrorAndKeepsTheButtonEnabled) {
  struct Case {
    const char* name;
    std::function<void()> start;
  } cases[] = {
      {"no engine module",
       [&] {
         // The engine is looked for beside the program; the creation
         // handler's first engine call fails and the error is shown.
         TSession::SetProgramDirectory(dir().str());
         Session().Close();
         application_ = std::make_unique<TApplication>();
         Application->CreateForm(&Form1);
         ASSERT_EQ(backend().boxes.size(), 1u);
         EXPECT_NE(backend().boxes[0].text.find("$2108"), std::string::npos);
         grid = Form1->DBGrid1;
         table = Form1->Table1;
         backend().boxes.clear();
       }},
      {"damaged table file",
       [&] {
         std::ofstream(File(), std::ios::binary) << std::string(4096, '\x5A');
         CreateWindow();
         table->SetDatabaseName(dir().str());
         EXPECT_ANY_THROW(table->Open());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.start();
    ShowWindow();
    ASSERT_FALSE(table->Active());
    EXPECT_EQ(grid->ColumnCount(), 0);  // one blank cell
    EXPECT_FALSE(Enabled());
    ClickAt(grid->IndicatorWidth() + 10, grid->TitleHeight() + 5);
    ASSERT_TRUE(Enabled());
    PressDelete();
    ExpectOneError(kClosedError);
    EXPECT_TRUE(Enabled());
    EXPECT_FALSE(table->Active());
    Reset();
  }
}

// A new record nobody typed into is dropped as the focus leaves the grid
// for the button; the press deletes the record current after that.
TEST_F(Deletion, AnUntouchedNewRecordIsDroppedAndTheRecordThenCurrentGoes) {
  struct Case {
    const char* name;
    int row;
    uint16_t key;
    Strings disk;
    int current;
  } cases[] = {
      {"insert", 3, VK_INSERT, Without(5, {3}), 4},
      {"down at the end", 5, VK_DOWN, Without(5, {5}), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(5);
    Click(c.row, kName);
    Key(c.key);
    ASSERT_EQ(table->State(), dsInsert);
    PressDelete();
    EXPECT_TRUE(backend().boxes.empty());
    EXPECT_FALSE(Enabled());
    EXPECT_EQ(table->State(), dsBrowse);
    EXPECT_EQ(DiskIdx(), c.disk);
    EXPECT_EQ(CurrentIdx(), c.current);
    Reset();
  }
}

// A new record typed into stays through the focus change; the press
// discards it and deletes nothing.
TEST_F(Deletion, ATypedNewRecordIsDiscardedAndNothingIsDeleted) {
  struct Case {
    const char* name;
    int row;
    uint16_t key;
    int current;
  } cases[] = {
      {"insert", 3, VK_INSERT, 3},
      {"down at the end", 5, VK_DOWN, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(5);
    Click(c.row, kName);
    Key(c.key);
    Type("new");
    PressDelete();
    EXPECT_TRUE(backend().boxes.empty());
    EXPECT_FALSE(Enabled());
    EXPECT_EQ(table->State(), dsBrowse);
    EXPECT_EQ(CurrentIdx(), c.current);
    EXPECT_EQ(table->RecordCount(), 5);
    EXPECT_EQ(DiskIdx(), Without(5, {}));
    Reset();
  }
}

// A change pending in edit mode is never stored: the record goes with its
// stored values. The text is still in the cell editor at the press, or
// already in the field (Enter).
TEST_F(Deletion, APendingChangeIsNeverStored) {
  for (bool enter : {false, true}) {
    SCOPED_TRACE(enter ? "written by Enter" : "in the editor");
    Start(5);
    Click(2, kName);
    Type("changed");
    if (enter) Key(VK_RETURN);
    ASSERT_EQ(table->State(), dsEdit);
    PressDelete();
    EXPECT_TRUE(backend().boxes.empty());
    EXPECT_FALSE(Enabled());
    EXPECT_EQ(table->State(), dsBrowse);
    Strings rows = StoredRows(File());
    EXPECT_EQ(Column(rows, 0), Without(5, {2}));
    EXPECT_EQ(Column(rows, 1), (Strings{"n1", "n3", "n4", "n5"}));
    EXPECT_EQ(table->FieldByName("Name")->AsString(), "n3");
    Reset();
  }
}

TEST_F(Deletion, AReadOnlyTableShowsTheEnginesRefusalAndStaysAsItWas) {
  Start(3, true);
  Click(2, kName);
  ASSERT_TRUE(Enabled());
  PressDelete();
  ASSERT_EQ(backend().boxes.size(), 1u);
  EXPECT_EQ(backend().boxes[0].flags, MB_OK | MB_ICONERROR);
  EXPECT_EQ(backend().boxes[0].text.rfind("Table1:", 0), std::string::npos)
      << "an engine error carries no component name";
  EXPECT_NE(backend().boxes[0].text.find("reading only"), std::string::npos)
      << backend().boxes[0].text;
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_EQ(CurrentIdx(), 2);
  EXPECT_EQ(table->RecordCount(), 3);
  EXPECT_EQ(DiskIdx(), Without(3, {}));
}

}  // namespace
