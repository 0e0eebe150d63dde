// The grid's cell editor: a native line edit placed over the current cell.
// Its text is the field's Text() when it opens and goes back through
// SetText(), so the field's own conversion rules (and errors) apply.
#include <algorithm>

#include "DBGrids.h"
#include "DataSet.h"

bool TDBGrid::CanEditCell() const {
  TDataSet* ds = ActiveDataSet();
  if (ds == nullptr || readOnly_ || (options_ & dgEditing) == 0 || selectedIndex_ >= ColumnCount())
    return false;
  TField* field = Columns(selectedIndex_)->Field();
  return field->CanModify() && !field->IsBlob();
}

void TDBGrid::SetEditorMode(bool value) {
  if (value) {
    ShowEditor(nullptr);
    return;
  }
  UpdateData();
  HideEditor();
}

std::string TDBGrid::EditorText() const { return EditorMode() ? editor_->Text() : std::string(); }

TRect TDBGrid::EditorRect() const {
  TDataSet* ds = ActiveDataSet();
  if (!EditorMode() || ds == nullptr) return {};
  return CellRect(std::max(1, ds->DisplayRow()), selectedIndex_);
}

void TDBGrid::ShowEditor(const std::string* initial) {
  if (!CanEditCell() || Peer() == nullptr) return;
  TDataSet* ds = ActiveDataSet();
  if (initial != nullptr) {
    // A typed character starts an edit of the record (the data source's
    // AutoEdit decides); without edit mode the character changes nothing.
    editorBusy_ = true;
    try {
      if (TDataSource* source = DataSource()) source->Edit();
    } catch (...) {
      editorBusy_ = false;
      throw;
    }
    editorBusy_ = false;
    if (ds->State() != dsEdit && ds->State() != dsInsert) return;
  }
  if (editor_ == nullptr) {
    editor_ = Backend().CreateEdit(Peer(), this);
    if (editor_ == nullptr) return;
    editor_->SetOnChange([this] { Guard([this] { EditorChanged(); }); });
  }
  TField* field = Columns(selectedIndex_)->Field();
  editorBusy_ = true;
  editorOriginal_ = field->Text();
  editor_->SetFont(Font().Desc());
  editor_->SetText(initial != nullptr ? *initial : editorOriginal_);
  if (initial == nullptr) editor_->SelectAll();
  editorBusy_ = false;
  editorShown_ = true;
  PlaceEditor();
  editor_->SetVisible(true);
  if (Focused()) editor_->SetFocus();
  Refresh();
}

void TDBGrid::HideEditor() {
  if (!EditorMode()) return;
  editorShown_ = false;
  editor_->SetVisible(false);
  // The keyboard goes back to the grid itself.
  if (Focused() && Peer() != nullptr) Peer()->SetFocus();
  Refresh();
}

void TDBGrid::PlaceEditor() {
  if (!EditorMode()) return;
  TRect r = EditorRect();
  if (r.Width() <= 0) {
    // The current cell scrolled out of view: the editor cannot follow it.
    editor_->SetBounds(0, 0, 0, 0);
    return;
  }
  editor_->SetBounds(r.Left, r.Top, r.Width(), r.Height());
}

bool TDBGrid::EditorModified() const { return EditorMode() && editor_->Text() != editorOriginal_; }

void TDBGrid::UpdateData() {
  if (!EditorModified() || editorBusy_) return;
  TDataSet* ds = ActiveDataSet();
  if (ds == nullptr || selectedIndex_ >= ColumnCount()) return;
  TField* field = Columns(selectedIndex_)->Field();
  std::string text = editor_->Text();
  editorBusy_ = true;
  try {
    field->SetText(text);
  } catch (...) {
    // The editor keeps what was typed, so the user can correct it.
    editorBusy_ = false;
    throw;
  }
  editorBusy_ = false;
  editorOriginal_ = text;
}

void TDBGrid::EditorChanged() {
  if (editorBusy_ || !EditorMode()) return;
  TDataSet* ds = ActiveDataSet();
  if (ds == nullptr) return;
  if (ds->State() == dsBrowse) {
    std::string typed = editor_->Text();
    editorBusy_ = true;
    try {
      if (TDataSource* source = DataSource()) source->Edit();
    } catch (...) {
      editor_->SetText(editorOriginal_);
      editorBusy_ = false;
      throw;
    }
    editorBusy_ = false;
    if (ds->State() != dsEdit && ds->State() != dsInsert) {
      // No edit mode (AutoEdit off): the change is refused.
      editorBusy_ = true;
      editor_->SetText(editorOriginal_);
      editorBusy_ = false;
      return;
    }
    // Edit mode reads the stored record again; the typed text stays.
    if (editor_->Text() != typed) {
      editorBusy_ = true;
      editor_->SetText(typed);
      editorBusy_ = false;
    }
  }
  Refresh();
}

void TDBGrid::DoEnter() {
  if (EditorMode()) editor_->SetFocus();
  Refresh();
}

void TDBGrid::DoExit() {
  // Typed text reaches the field, not the table; an invalid text raises
  // here, and the form gives the focus back with the editor still open.
  UpdateData();
  HideEditor();
  // A new record the user has not touched does not outlive the grid's focus.
  TDataSet* ds = ActiveDataSet();
  if ((options_ & dgCancelOnExit) != 0 && ds != nullptr && ds->State() == dsInsert &&
      !ds->Modified())
    ds->Cancel();
  Refresh();
}
