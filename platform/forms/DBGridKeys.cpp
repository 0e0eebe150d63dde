// The grid's keyboard: moves between records and columns, appending at the
// end, Insert, Ctrl+Delete, the keys that open and close the cell editor.
#include <algorithm>

#include "DBGrids.h"
#include "DataSet.h"
#include "Dialogs.h"
#include "Forms.h"

bool TDBGrid::CanEditGrid() const {
  TDataSet* ds = ActiveDataSet();
  return ds != nullptr && ds->CanModify() && !readOnly_ && (options_ & dgEditing) != 0;
}

bool TDBGrid::CanAppend() const {
  TDataSource* source = DataSource();
  return CanEditGrid() && source != nullptr && source->AutoEdit();
}

void TDBGrid::SetSelectedIndex(int index) {
  if (ColumnCount() == 0) return;
  index = std::clamp(index, 0, ColumnCount() - 1);
  if (index != selectedIndex_) {
    // Both calls work on the column selectedIndex_ still names; after the assignment UpdateData
    // would write the typed text into the new column's field. A text the field rejects raises
    // here, and the cursor stays in its column.
    UpdateData();
    HideEditor();
    selectedIndex_ = index;
  }
  // Bring the column into view.
  if (selectedIndex_ < leftCol_) leftCol_ = selectedIndex_;
  // The loop ends at the latest when the selected column is the first one shown, so a column wider
  // than the client area starts at the left.
  while (leftCol_ < selectedIndex_ &&
         ColumnLeft(selectedIndex_) + Columns(selectedIndex_)->Width() > ClientW())
    ++leftCol_;
  LinkChanged();
}

void TDBGrid::MoveRows(int distance, bool appendAtEnd) {
  TDataSet* ds = ActiveDataSet();
  if (ds == nullptr || distance == 0) return;
  if (distance < 0) {
    // Leaving a new record untouched drops it.
    UpdateData();
    if (ds->State() == dsInsert && !ds->Modified()) {
      ds->Cancel();
      // The cancel counts as the first step: -1 ends here, and -5 goes on as MoveBy(-4).
      if (distance == -1) return;
      ++distance;
    }
    ds->MoveBy(distance);
    return;
  }
  UpdateData();
  // An untouched new record at the end stays as it is: no second one.
  if (ds->State() == dsInsert && !ds->Modified() && ds->RecNo() >= ds->DisplayRowCount()) return;
  ds->MoveBy(distance);
  if (appendAtEnd && ds->Eof() && CanAppend()) ds->Append();
}

void TDBGrid::TabMove(bool forward) {
  TDataSet* ds = ActiveDataSet();
  if (ds == nullptr || ColumnCount() == 0) return;
  // Columns that cannot be changed are skipped; a table where none can be
  // changed still lets Tab walk through all of them.
  std::vector<int> stops;
  for (int c = 0; c < ColumnCount(); ++c)
    if (Columns(c)->TabStop()) stops.push_back(c);
  if (stops.empty())
    for (int c = 0; c < ColumnCount(); ++c) stops.push_back(c);
  if (forward) {
    // With stops 0, 2 and 5, column 2 leads to 5, and so does column 3, which is no stop. From 5
    // nothing follows, and the move goes on to the next record.
    auto next = std::upper_bound(stops.begin(), stops.end(), selectedIndex_);
    if (next != stops.end()) return SetSelectedIndex(*next);
    int before = ds->RecNo();
    UpdateData();
    // MoveRows makes the same test, but after its early return the dsInsert state would still
    // satisfy the condition below and send the cursor back to the first stop.
    if (ds->State() == dsInsert && !ds->Modified() && ds->RecNo() >= ds->DisplayRowCount()) return;
    MoveRows(1, true);
    if (ds->RecNo() != before || ds->State() == dsInsert) SetSelectedIndex(stops.front());
    return;
  }
  auto prev = std::lower_bound(stops.begin(), stops.end(), selectedIndex_);
  if (prev != stops.begin()) return SetSelectedIndex(*(prev - 1));
  int before = ds->RecNo();
  // Noted before the move: MoveRows may only cancel the new record, and then RecNo() alone need
  // not show that the cursor left it.
  bool dropped = ds->State() == dsInsert;
  MoveRows(-1, false);
  if (ds->RecNo() != before || dropped) SetSelectedIndex(stops.back());
}

void TDBGrid::DeleteWithConfirmation() {
  TDataSet* ds = ActiveDataSet();
  if (!CanEditGrid() || ds->IsEmpty()) return;
  if ((options_ & dgConfirmDelete) != 0) {
    TForm* form = GetParentForm();
    int answer = MessageBoxA(form != nullptr ? form->Handle() : nullptr, "Delete record?",
                             "Confirm", MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON1);
    if (answer != IDOK) return;
  }
  // The editor closes without UpdateData, so text typed into the record being deleted is dropped
  // instead of being converted, which could raise.
  HideEditor();
  ds->Delete();
}

void TDBGrid::Escape() {
  TDataSet* ds = ActiveDataSet();
  if (EditorModified()) {
    // First level: the cell shows the field again.
    editorBusy_ = true;
    editor_->SetText(editorOriginal_);
    editor_->SelectAll();
    editorBusy_ = false;
    Refresh();
    return;
  }
  // Second level: no typed text is pending, so one press both closes the editor and cancels the
  // record's edit or insert.
  HideEditor();
  if (ds != nullptr && (ds->State() == dsEdit || ds->State() == dsInsert)) ds->Cancel();
}

// A key handled here ends as 0. The early returns leave it as it was, so Left, Right, Home and End
// stay available to the open editor.
void TDBGrid::KeyDown(uint16_t& key, TShiftState shift) {
  TDataSet* ds = ActiveDataSet();
  if (ds == nullptr) return;
  const bool ctrl = Has(shift, ssCtrl);
  const bool editing = EditorMode();
  switch (key) {
    case VK_UP:
      MoveRows(-1, false);
      break;
    case VK_DOWN:
      MoveRows(1, !ctrl);
      break;
    case VK_PRIOR:
      if (ctrl)
        MoveRows(topRow_ - ds->DisplayRow(), false);
      else
        MoveRows(-VisibleRowCount(), false);
      break;
    case VK_NEXT:
      // With ten rows shown from row 11 and the cursor on row 15, the distance is 11 + 10 - 1 - 15
      // = 5, which leads to row 20.
      if (ctrl)
        MoveRows(topRow_ + ShownRowCount() - 1 - ds->DisplayRow(), false);
      else
        MoveRows(VisibleRowCount(), false);
      break;
    case VK_HOME:
      if (editing && !ctrl) return;
      if (ctrl) UpdateData(), ds->First();
      SetSelectedIndex(0);
      break;
    case VK_END:
      if (editing && !ctrl) return;
      if (ctrl) UpdateData(), ds->Last();
      SetSelectedIndex(ColumnCount() - 1);
      break;
    case VK_LEFT:
      if (editing) return;
      SetSelectedIndex(ctrl ? 0 : selectedIndex_ - 1);
      break;
    case VK_RIGHT:
      if (editing) return;
      SetSelectedIndex(ctrl ? ColumnCount() - 1 : selectedIndex_ + 1);
      break;
    case VK_TAB:
      if (!ctrl && !Has(shift, ssAlt)) TabMove(!Has(shift, ssShift));
      break;
    case VK_INSERT:
      if (!ctrl && !Has(shift, ssShift) && CanAppend()) {
        UpdateData();
        HideEditor();
        ds->Insert();
      }
      break;
    case VK_DELETE:
      if (ctrl) DeleteWithConfirmation();
      break;
    case VK_F2:
      ShowEditor(nullptr);
      break;
    case VK_RETURN:
      if (editing)
        SetEditorMode(false);
      else
        ShowEditor(nullptr);
      break;
    case VK_ESCAPE:
      Escape();
      break;
    default:
      return;
  }
  key = 0;
}

void TDBGrid::KeyPress(const std::string& text) {
  if (text.empty()) return;
  if (EditorMode()) {
    // The native editor takes its own characters; one that reaches the grid
    // (a backend without keyboard focus on the editor) goes on its end.
    editor_->SetText(editor_->Text() + text);
    EditorChanged();
    return;
  }
  // The typed text replaces the cell's content in the editor, while editorOriginal_ keeps the
  // field's text, so EditorModified() sees the difference and Esc can bring the old text back.
  ShowEditor(&text);
}
