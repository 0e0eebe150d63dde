// The grid's keyboard, mouse and cell editor, driven by raw input through the
// screenless backend against a real table; every case checks the dataset
// and what the table holds on disk afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "Dialogs.h"
#include "GridFixture.h"

namespace {

using namespace gridtest;

// Fixture for the grid tests. Open builds a table on disk and shows it in a form; the short
// helpers then send raw input to the grid, and Disk reads the result back from the files. The
// session is closed before and after each test so that no state of it carries over.
class Grid : public FormsTest {
 protected:
  void SetUp() override {
    FormsTest::SetUp();
    TSession::SetProgramDirectory(RENUMERO_BIN_DIR);
    Session().Close();
  }
  void TearDown() override {
    application.reset();
    Session().Close();
  }
  // Makes the table with `records` rows, opens it under the form and gives
  // the grid the focus.
  void Open(int records, bool open = true, bool readOnly = false) {
    // The directory and the read-only flag are set while the table is still closed, since they
    // decide what Open opens. Passing open as false leaves the grid on a closed table.
    MakeItemTable(dir.str(), records);
    form = Create(kGridForm);
    grid = static_cast<TDBGrid*>(form->FindComponent("DBGrid1"));
    table = static_cast<TTable*>(form->FindComponent("Table1"));
    table->SetDatabaseName(dir.str());
    table->SetReadOnly(readOnly);
    if (open) table->Open();
    form->Show();
    form->PeerActivate();
    grid->SetOnCellClick([this](TColumn*) { ++cellClicks; });
    grid->SetOnTitleClick([this](TColumn*) { ++titleClicks; });
    ASSERT_TRUE(grid->Focused());
  }

  // Sends the key to the grid even while the cell editor is open, unlike Type, which then writes
  // into the editor.
  void Key(uint16_t key, TShiftState shift = ssNone) { grid->PeerKeyDown(key, shift); }
  // What a user's typing reaches: the open editor, or the grid.
  void Type(const std::string& text) {
    // The choice is made again on each call. In "Type:x Type:y" the first text goes to the grid
    // and opens the editor, and the second goes to the editor, giving "xy".
    if (grid->EditorMode())
      backend().edits.at(0)->Type(text);
    else
      grid->PeerKeyPress(text);
  }
  // The shift state of a press includes the button being held, so a caller that changes the button
  // must change the state too. A release passes none.
  void Press(int x, int y, TMouseButton b = TMouseButton::mbLeft, TShiftState s = ssLeft) {
    grid->PeerMouseDown(b, s, x, y);
  }
  void Release(int x, int y, TMouseButton b = TMouseButton::mbLeft) {
    grid->PeerMouseUp(b, ssNone, x, y);
  }
  void ClickAt(int x, int y, TMouseButton b = TMouseButton::mbLeft, TShiftState s = ssLeft) {
    Press(x, y, b, s);
    Release(x, y, b);
  }
  // The middle of a data cell (row of the dataset, column).
  std::pair<int, int> Cell(int row, int column) {
    // Rows count from 1 and columns from 0. A cell that is not on screen has an empty rectangle
    // and fails the check here, rather than sending a click to a meaningless point.
    TRect r = grid->CellRect(row, column);
    EXPECT_GT(r.Width(), 0) << "row " << row << " column " << column << " not shown";
    return {(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2};
  }
  void Click(int row, int column) {
    auto [x, y] = Cell(row, column);
    ClickAt(x, y);
  }
  TField* F(const char* name) { return table->FieldByName(name); }
  // Reads the files and not the dataset, so text that is typed but not yet stored does not appear.
  std::vector<std::string> Disk() { return StoredRecords(dir.str()); }
  // The rows MakeItemTable is expected to have written, as index:name. Records(2) gives "1:n1" and
  // "2:n2".
  std::vector<std::string> Records(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(std::to_string(i) + ":n" + std::to_string(i));
    return out;
  }

  TScratchDir dir;
  // These three are null until Open fills them, and the fixture does not delete them.
  TTestForm* form = nullptr;
  TDBGrid* grid = nullptr;
  TTable* table = nullptr;
  // Raised by the handlers that Open installs. They keep adding up within a test, so later checks
  // expect running totals.
  int cellClicks = 0;
  int titleClicks = 0;
};

// Column positions as the table defines them; position 0 is Idx. They stop matching the fields
// once a test moves a column.
constexpr int kName = 1, kQty = 2, kNote = 3;

TEST_F(Grid, ColumnsFollowTheFieldsAndTheTableOpeningAndClosing) {
  Open(3);
  ASSERT_EQ(grid->ColumnCount(), 4);
  EXPECT_EQ(grid->Columns(0)->Title(), "Idx");
  EXPECT_EQ(grid->Columns(kNote)->Title(), "Note");
  EXPECT_EQ(grid->Columns(kQty)->Alignment(), taRightJustify);
  EXPECT_EQ(grid->Columns(kName)->Alignment(), taLeftJustify);
  EXPECT_TRUE(grid->Columns(kName)->TabStop());
  EXPECT_FALSE(grid->Columns(kNote)->TabStop());
  // Closing takes the columns away and reopening builds them again, so a column pointer should not
  // be kept across the two.
  table->Close();
  EXPECT_EQ(grid->ColumnCount(), 0);
  table->Open();
  EXPECT_EQ(grid->ColumnCount(), 4);
}

// One row per line of the key table: a start, keys and typing, then the
// dataset's state, the record number, the current column and what the
// table holds on disk.
struct KeyCase {
  const char* name;
  int records;
  // Zero or less leaves the cursor where opening the table put it.
  int startRecNo;
  int startColumn;
  std::string steps;  // space-separated: Down, S-Tab, C-Home, "Type:x", ...
  TDataSetState state;
  int recNo;
  int column;
  // A function of the record count, so that one expectation such as Unchanged serves tables of 5
  // and of 30 rows.
  std::function<std::vector<std::string>(int)> disk;  // from the record count
};

// Gives the same rows as Records in the fixture, but as a free function, so that it can be named
// directly in a KeyCase.
std::vector<std::string> Unchanged(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(std::to_string(i) + ":n" + std::to_string(i));
  return out;
}

class GridKeys : public Grid, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(GridKeys, Row) {
  const KeyCase& c = GetParam();
  Open(c.records);
  // The start position is set through the dataset and the grid, not by keys, so only the listed
  // steps are under test.
  if (c.startRecNo > 0) table->SetRecNo(c.startRecNo);
  grid->SetSelectedIndex(c.startColumn);
  std::istringstream steps(c.steps);
  // Steps are split at white space, so the text of a Type step cannot contain a space.
  for (std::string s; steps >> s;) {
    TShiftState shift = ssNone;
    // A step carries one modifier. The prefix is cut off before the lookup, so "S-Tab" becomes Tab
    // with ssShift.
    if (s.rfind("C-", 0) == 0) shift = ssCtrl, s = s.substr(2);
    if (s.rfind("S-", 0) == 0) shift = ssShift, s = s.substr(2);
    // A name missing from this map makes at() throw, so a misspelt step fails its case instead of
    // being skipped.
    static const std::map<std::string, uint16_t> keys = {
        {"Up", VK_UP},        {"Down", VK_DOWN},  {"PgUp", VK_PRIOR}, {"PgDn", VK_NEXT},
        {"Home", VK_HOME},    {"End", VK_END},    {"Left", VK_LEFT},  {"Right", VK_RIGHT},
        {"Tab", VK_TAB},      {"Ins", VK_INSERT}, {"Del", VK_DELETE}, {"F2", VK_F2},
        {"Enter", VK_RETURN}, {"Esc", VK_ESCAPE}};
    if (s.rfind("Type:", 0) == 0)
      Type(s.substr(5));
    else
      Key(keys.at(s), shift);
  }
  EXPECT_EQ(table->State(), c.state);
  EXPECT_EQ(table->RecNo(), c.recNo);
  EXPECT_EQ(grid->SelectedIndex(), c.column);
  EXPECT_TRUE(grid->Focused()) << "the focus left the grid";
  // An error in a key handler is shown in a box and not thrown, so without this check it could
  // pass unnoticed.
  EXPECT_TRUE(backend().boxes.empty()) << backend().boxes.front().text;
  EXPECT_EQ(Disk(), c.disk(c.records));
}

// Replaces one expected row, or appends when index is one past the end; anything further throws.
// The index counts from 0: With(Unchanged(5), 1, "2:xy") changes record 2, and index 5 adds a
// sixth row.
std::vector<std::string> With(std::vector<std::string> v, size_t index, std::string value) {
  if (index == v.size())
    v.push_back(value);
  else
    v.at(index) = value;
  return v;
}

// A page is the ten whole rows in view: PgDn goes from 1 to 11, PgUp from 20 to 10, and Ctrl+PgDn
// only to row 10, the last one shown. A record appended to five rows has number 6, and dropping it
// returns to 5. The name of a case becomes part of its test name, so it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, GridKeys,
    ::testing::
        Values(
            KeyCase{"down_up", 30, 1, 0, "Down Down Up", dsBrowse, 2, 0, Unchanged},
            // 200 pixels: a title row and ten data rows of 17 pixels.
            KeyCase{"page_down", 30, 1, 0, "PgDn", dsBrowse, 11, 0, Unchanged},
            KeyCase{"page_up", 30, 20, 0, "PgUp", dsBrowse, 10, 0, Unchanged},
            KeyCase{"ctrl_page_down_to_last_shown", 30, 1, 0, "C-PgDn", dsBrowse, 10, 0, Unchanged},
            KeyCase{"ctrl_end_ctrl_home", 30, 5, 1, "C-End", dsBrowse, 30, 3, Unchanged},
            KeyCase{"ctrl_home", 30, 5, 2, "C-Home", dsBrowse, 1, 0, Unchanged},
            KeyCase{"home_end_columns", 5, 2, 1, "End Left Home Right", dsBrowse, 2, 1, Unchanged},
            KeyCase{"right_stops_at_last_column", 5, 1, 3, "Right", dsBrowse, 1, 3, Unchanged},
            KeyCase{"tab_skips_the_memo_and_wraps", 5, 1, 1, "Tab Tab", dsBrowse, 2, 0, Unchanged},
            KeyCase{"shift_tab_wraps_back", 5, 2, 0, "S-Tab", dsBrowse, 1, 2, Unchanged},
            KeyCase{"shift_tab_at_the_first_cell_stays", 5, 1, 0, "S-Tab", dsBrowse, 1, 0,
                    Unchanged},
            KeyCase{"down_at_last_appends", 5, 5, 0, "Down", dsInsert, 6, 0, Unchanged},
            KeyCase{"down_at_last_twice_appends_once", 5, 5, 0, "Down Down", dsInsert, 6, 0,
                    Unchanged},
            KeyCase{"down_at_last_then_esc_drops", 5, 5, 0, "Down Esc", dsBrowse, 5, 0, Unchanged},
            KeyCase{"down_at_last_then_up_drops", 5, 5, 0, "Down Up", dsBrowse, 5, 0, Unchanged},
            KeyCase{"tab_past_the_end_appends", 5, 5, 2, "Tab", dsInsert, 6, 0, Unchanged},
            KeyCase{"tab_past_the_end_then_esc_drops", 5, 5, 2, "Tab Esc", dsBrowse, 5, 0,
                    Unchanged},
            KeyCase{"appended_and_typed_is_stored_on_up", 5, 5, 0, "Down Type:6 Tab Type:new Up",
                    dsBrowse, 5, 1, [](int n) { return With(Unchanged(n), 5, "6:new"); }},
            KeyCase{"insert_then_esc_drops", 5, 3, 0, "Ins Esc", dsBrowse, 3, 0, Unchanged},
            KeyCase{"insert_typed_and_stored", 5, 3, 0, "Ins Type:9 Down", dsBrowse, 4, 0,
                    [](int n) {
                      // The new row is stored ahead of the old record 3, with an empty name
                      // because only Idx was typed: 1, 2, 9, 3, 4, 5. Down then moves from row 3
                      // to row 4, which is the old record 3.
                      auto v = Unchanged(n);
                      v.insert(v.begin() + 2, "9:");
                      return v;
                    }},
            KeyCase{"typing_edits_and_down_stores", 5, 2, 1, "Type:x Type:y Down", dsBrowse, 3, 1,
                    [](int n) { return With(Unchanged(n), 1, "2:xy"); }},
            KeyCase{"typing_then_esc_esc_cancels", 5, 2, 1, "Type:x Esc Esc", dsBrowse, 2, 1,
                    Unchanged},
            KeyCase{"f2_without_typing_leaves_browse", 5, 2, 1, "F2", dsBrowse, 2, 1, Unchanged},
            KeyCase{"f2_typing_enter_keeps_the_edit_unstored", 5, 2, 1, "F2 Type:z Enter", dsEdit,
                    2, 1, Unchanged},
            KeyCase{"enter_opens_then_typing_then_up_stores", 5, 2, 1, "Enter Type:q Up", dsBrowse,
                    1, 1, [](int n) { return With(Unchanged(n), 1, "2:q"); }},
            KeyCase{"typing_on_the_memo_does_nothing", 5, 2, 3, "Type:x F2", dsBrowse, 2, 3,
                    Unchanged}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Grid, EscFirstRestoresTheCellThenCancelsTheRecord) {
  Open(3);
  grid->SetSelectedIndex(kName);
  Type("a");
  // Tab also moves on to Qty, so "b" replaces the 10 of record 1. The first Esc brings that 10
  // back with the editor still open; the second cancels the whole record, including the "a"
  // already written to Name.
  Key(VK_TAB);  // the text reaches the field; the record stays in edit mode
  Type("b");
  EXPECT_EQ(grid->EditorText(), "b");
  Key(VK_ESCAPE);
  EXPECT_TRUE(grid->EditorMode());
  EXPECT_EQ(grid->EditorText(), "10");
  EXPECT_EQ(table->State(), dsEdit);
  EXPECT_EQ(F("Name")->AsString(), "a");
  Key(VK_ESCAPE);
  EXPECT_FALSE(grid->EditorMode());
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_EQ(F("Name")->AsString(), "n1");
  EXPECT_EQ(Disk(), Records(3));
}

TEST_F(Grid, CtrlDeleteAsksThenDeletes) {
  Open(3);
  table->SetRecNo(2);
  // The refusal is tried first, while the table still has its three rows to compare against.
  backend().messageBoxAnswer = IDCANCEL;
  Key(VK_DELETE, ssCtrl);
  ASSERT_EQ(backend().boxes.size(), 1u);
  EXPECT_EQ(backend().boxes[0].text, "Delete record?");
  EXPECT_EQ(backend().boxes[0].caption, "Confirm");
  EXPECT_EQ(backend().boxes[0].flags, MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON1);
  EXPECT_EQ(Disk(), Records(3));
  backend().messageBoxAnswer = IDOK;
  Key(VK_DELETE, ssCtrl);
  EXPECT_EQ(Disk(), (std::vector<std::string>{"1:n1", "3:n3"}));
  // After the deletion the cursor stands on the record that followed the deleted one.
  EXPECT_EQ(F("Idx")->AsInteger(), 3);
  Key(VK_DELETE);  // without Ctrl: no deletion
  EXPECT_EQ(backend().boxes.size(), 2u);
}

// With no record to delete, the question itself must not appear.
TEST_F(Grid, CtrlDeleteOnAnEmptyTableAsksNothing) {
  Open(0);
  Key(VK_DELETE, ssCtrl);
  EXPECT_TRUE(backend().boxes.empty());
}

TEST_F(Grid, AnUnmodifiableTableShowsRecordsButNoKeyChangesThem) {
  Open(3, true, true);
  ASSERT_FALSE(table->CanModify());
  // The last record is chosen because Down would append there if the table could be changed.
  table->SetRecNo(3);
  grid->SetSelectedIndex(kName);
  for (uint16_t key : {VK_F2, VK_RETURN, VK_INSERT, VK_DOWN}) Key(key);
  Type("x");
  Key(VK_DELETE, ssCtrl);
  auto [x, y] = Cell(3, kName);
  ClickAt(x, y);  // the current cell: no editor to open, so the release counts
  EXPECT_FALSE(grid->EditorMode());
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_EQ(table->RecNo(), 3);
  EXPECT_TRUE(backend().boxes.empty());
  EXPECT_EQ(cellClicks, 1);
  // Tab still walks the columns without leaving the grid.
  for (int i = 0; i < 9; ++i) Key(VK_TAB);
  EXPECT_TRUE(grid->Focused());
  EXPECT_EQ(Disk(), Records(3));
}

TEST_F(Grid, TabAgainAndAgainNeverLeavesTheGrid) {
  Open(3);
  // The stops are Idx, Name and Qty. The ninth Tab leaves record 3 and appends record 4, the next
  // two walk its columns, and the twelfth wraps on the untouched record without adding a fifth.
  for (int i = 0; i < 12; ++i) {
    Key(VK_TAB);
    ASSERT_TRUE(grid->Focused());
    ASSERT_NE(grid->SelectedIndex(), kNote);
  }
  // 3 records x 3 stops, then an appended record that Tab does not multiply.
  EXPECT_EQ(table->State(), dsInsert);
  EXPECT_EQ(table->RecNo(), 4);
  EXPECT_EQ(Disk(), Records(3));
}

TEST_F(Grid, AnInvalidTextStopsTheMoveAndIsShownWithTheEditorKept) {
  Open(3);
  table->SetRecNo(2);
  grid->SetSelectedIndex(kQty);
  // The text can be typed freely; it is refused only when Down tries to write it to the field. The
  // key came through the backend, so the error appears in a box, and the cursor, the editor and
  // its text stay for correction.
  Type("99999");  // out of the 16-bit range
  Key(VK_DOWN);
  ASSERT_EQ(backend().boxes.size(), 1u);
  EXPECT_EQ(backend().boxes[0].flags, MB_OK | MB_ICONERROR);
  EXPECT_EQ(table->RecNo(), 2);
  EXPECT_TRUE(grid->EditorMode());
  EXPECT_EQ(grid->EditorText(), "99999");
  EXPECT_EQ(Disk(), Records(3));
}

// Losing the focus to a button: typed text reaches the field but is not
// stored; an untouched new record goes; a text the field refuses keeps the
// focus in the grid.
TEST_F(Grid, LosingTheFocusWritesTheEditorWithoutStoring) {
  Open(3);
  grid->SetSelectedIndex(kName);
  Type("typed");
  form->FocusControl(form->Button1);
  // The text moves from the editor into the field and the record stays in edit mode. Storing it is
  // a separate step, so the disk still holds the old rows.
  EXPECT_EQ(form->ActiveControl(), form->Button1);
  EXPECT_FALSE(grid->EditorMode());
  EXPECT_EQ(table->State(), dsEdit);
  EXPECT_EQ(F("Name")->AsString(), "typed");
  EXPECT_EQ(Disk(), Records(3));
}

TEST_F(Grid, LosingTheFocusDropsAnUntouchedNewRecord) {
  Open(3);
  // Down on the last record is what appends the new one.
  table->Last();
  Key(VK_DOWN);
  ASSERT_EQ(table->State(), dsInsert);
  form->FocusControl(form->Button1);
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_EQ(table->RecNo(), 3);
  EXPECT_EQ(Disk(), Records(3));
}

TEST_F(Grid, LosingTheFocusWithAnInvalidTextKeepsTheGridAndTheText) {
  Open(3);
  grid->SetSelectedIndex(kQty);
  Type("abc");
  // FocusControl is called directly here, so the field's error reaches the test as an exception
  // instead of a box. The focus must not have moved by then.
  EXPECT_THROW(form->FocusControl(form->Button1), EDatabaseError);
  EXPECT_EQ(form->ActiveControl(), grid);
  EXPECT_TRUE(grid->EditorMode());
  EXPECT_EQ(grid->EditorText(), "abc");
  EXPECT_EQ(Disk(), Records(3));
}

// ---- OnCellClick ------------------------------------------------------------

TEST_F(Grid, PressOnACellMovesThereAndItsReleaseRaisesOnCellClick) {
  Open(5);
  // Both row and column differ from the starting cell, so the press has to move the cursor in both
  // directions. The event waits for the release.
  auto [x, y] = Cell(4, kQty);
  Press(x, y);
  EXPECT_EQ(table->RecNo(), 4);
  EXPECT_EQ(grid->SelectedIndex(), kQty);
  EXPECT_EQ(cellClicks, 0);
  Release(x, y);
  EXPECT_EQ(cellClicks, 1);
  EXPECT_FALSE(grid->EditorMode());
}

TEST_F(Grid, PressOnTheCurrentCellOpensTheEditorAndItsReleaseRaisesNothing) {
  Open(5);
  // Record 1, column 0 is where the grid stands after opening, so this press lands on the current
  // cell and opens the editor.
  Click(1, 0);
  EXPECT_TRUE(grid->EditorMode());
  EXPECT_EQ(cellClicks, 0);
  EXPECT_EQ(table->State(), dsBrowse);
  // A press on another cell closes the editor; its release counts.
  Click(1, kName);
  EXPECT_FALSE(grid->EditorMode());
  EXPECT_EQ(cellClicks, 1);
  // The second release of a double click counts too.
  Click(2, kName);
  auto [x, y] = Cell(2, kName);
  // This press is on the current cell, where a plain one would open the editor and its release
  // would not count. With ssDouble the release does count, bringing the total from 2 to 3.
  Press(x, y, TMouseButton::mbLeft, ssLeft | ssDouble);
  Release(x, y);
  EXPECT_EQ(cellClicks, 3);
}

// Releases that raise nothing, each from a fresh grid on record 1.
TEST_F(Grid, ReleasesOutsideTheDataCellsRaiseNoCellClick) {
  Open(3);
  // Row 2 is used while the cursor is on record 1, so a click wrongly taken as a cell click would
  // also show in the record number at the end.
  const TRect cell = grid->CellRect(2, kName);
  const int midX = (cell.Left + cell.Right) / 2, midY = (cell.Top + cell.Bottom) / 2;
  struct Case {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"right button", [&] { ClickAt(midX, midY, TMouseButton::mbRight, ssRight); }},
      {"middle button", [&] { ClickAt(midX, midY, TMouseButton::mbMiddle, ssMiddle); }},
      {"title row", [&] { ClickAt(midX, 5); }},
      {"indicator", [&] { ClickAt(3, midY); }},
      {"below the last row", [&] { ClickAt(midX, grid->CellRect(3, kName).Bottom + 20); }},
      {"keys", [&] { Key(VK_DOWN), Key(VK_UP), Key(VK_RETURN), Key(VK_ESCAPE); }},
  };
  // The cases run in order on one grid and the counters are not reset, so titleClicks must end at
  // 1, from the title row case alone.
  for (auto& c : cases) {
    c.act();
    EXPECT_EQ(cellClicks, 0) << c.name;
  }
  EXPECT_EQ(titleClicks, 1);
  EXPECT_EQ(table->RecNo(), 1);
}

TEST_F(Grid, ReleaseBeyondTheLastColumnRaisesNothing) {
  Open(3);
  // Narrow columns leave an empty area right of the last one.
  for (int c = 0; c < grid->ColumnCount(); ++c) grid->Columns(c)->SetWidth(30);
  grid->SetSelectedIndex(0);
  // Takes the height of row 2 while record 1 is current, so a click wrongly matched to that row
  // would move the cursor.
  TRect last = grid->CellRect(2, kNote);
  ClickAt(last.Right + 20, last.Top + 3);
  EXPECT_EQ(cellClicks, 0);
  EXPECT_EQ(table->RecNo(), 1);
}

TEST_F(Grid, DraggingATitleEdgeResizesAndRaisesNoCellClick) {
  Open(3);
  TRect title = grid->CellRect(1, kName);
  int edge = title.Right;
  int before = grid->Columns(kName)->Width();
  grid->PeerMouseDown(TMouseButton::mbLeft, ssLeft, edge, 5);
  // The pointer moves 25 pixels sideways and also leaves the title row. The drag goes on
  // regardless, and the column grows by exactly 25.
  grid->PeerMouseMove(ssLeft, edge + 25, 40);
  auto [x, y] = Cell(2, kName);
  // The button is released over a data cell on purpose: that release belongs to the drag and must
  // not count as a click.
  grid->PeerMouseUp(TMouseButton::mbLeft, ssNone, x, y);
  EXPECT_EQ(grid->Columns(kName)->Width(), before + 25);
  EXPECT_EQ(cellClicks, 0);
  EXPECT_EQ(titleClicks, 0);
  EXPECT_EQ(table->RecNo(), 1);
}

TEST_F(Grid, DraggingATitleSidewaysMovesTheColumn) {
  Open(3);
  grid->SetSelectedIndex(kName);
  // Only the horizontal positions are used; the drag itself runs at height 5, inside the title
  // row.
  auto [fromX, fromY] = Cell(1, 0);
  auto [toX, toY] = Cell(1, kQty);
  grid->PeerMouseDown(TMouseButton::mbLeft, ssLeft, fromX, 5);
  grid->PeerMouseMove(ssLeft, toX, 5);
  grid->PeerMouseUp(TMouseButton::mbLeft, ssNone, toX, 5);
  // Dropping Idx on Qty turns Idx, Name, Qty, Note into Name, Qty, Idx, Note. The selection
  // follows its column, so Name stays selected though its position changes from 1 to 0.
  EXPECT_EQ(grid->Columns(0)->Title(), "Name");
  EXPECT_EQ(grid->Columns(kQty)->Title(), "Idx");
  EXPECT_EQ(grid->Columns(grid->SelectedIndex())->Title(), "Name");
  EXPECT_EQ(titleClicks, 0);
  EXPECT_EQ(cellClicks, 0);
}

TEST_F(Grid, AClosedTableShowsOneBlankCellWhoseClickChangesNothingButCounts) {
  Open(3, false);
  EXPECT_EQ(grid->ColumnCount(), 0);
  // There are no columns to ask for a position, so the points are reckoned from the indicator's
  // width and the title's height.
  ClickAt(grid->IndicatorWidth() + 10, grid->TitleHeight() + 5);
  EXPECT_EQ(cellClicks, 1);
  ClickAt(grid->IndicatorWidth() + 10, grid->TitleHeight() + 30);  // below the one row
  ClickAt(grid->IndicatorWidth() + 200, grid->TitleHeight() + 5);  // right of the one cell
  EXPECT_EQ(cellClicks, 1);
  EXPECT_FALSE(table->Active());
}

TEST_F(Grid, AnEmptyTableShowsOneBlankRowWhoseOtherCellsCount) {
  Open(0);
  // The grid starts on column 0, so the Name cell is not the current one yet: this click moves
  // there and counts.
  Click(1, kName);
  EXPECT_EQ(cellClicks, 1);
  EXPECT_EQ(table->State(), dsBrowse);
  Click(1, kName);  // now the current cell: the editor opens
  EXPECT_TRUE(grid->EditorMode());
  EXPECT_EQ(cellClicks, 1);
  EXPECT_TRUE(Disk().empty());
}

TEST_F(Grid, ClickOnAnotherRowLeavesAnUntouchedNewRecord) {
  Open(5);
  table->SetRecNo(2);
  Key(VK_INSERT);  // shown at row 2; rows 3..6 hold records 2..5
  ASSERT_EQ(table->State(), dsInsert);
  // Row 5 holds record 4 only while the new record takes up row 2. Leaving drops that record and
  // shifts the rows up, so the target has to be the record that was clicked, not whatever lands on
  // row 5 afterwards.
  Click(5, kName);  // record 4 on screen
  EXPECT_EQ(table->State(), dsBrowse);
  EXPECT_EQ(F("Idx")->AsInteger(), 4);
  EXPECT_EQ(cellClicks, 1);
  EXPECT_EQ(Disk(), Records(5));
}

TEST_F(Grid, ScrollBarFollowsTheRecordNumber) {
  Open(30);
  // Looks for the grid's own peer among the backend's controls, since the form has others as well.
  auto* peer = backend().controls.at(0);
  for (auto& c : backend().controls)
    if (c->kind_ == "custom") peer = c;
  Key(VK_NEXT);
  // The bar's position is the record number, not the top row: a page down from 1 gives 11, out of
  // 30.
  EXPECT_EQ(peer->vertical_.pos, 11);
  EXPECT_EQ(peer->vertical_.max, 30);
  table->Last();
  EXPECT_EQ(peer->vertical_.pos, 30);
  // Ten rows fit, so with record 30 at the bottom the first row shown is 30 - 10 + 1 = 21.
  EXPECT_EQ(grid->TopRow(), 21);
}

}  // namespace
