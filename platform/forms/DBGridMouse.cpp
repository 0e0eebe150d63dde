// The grid's mouse: a press on a data cell moves there (or opens the editor
// on the current cell), a release over a data cell raises OnCellClick,
// dragging in the title row resizes or moves a column.
#include <algorithm>
#include <cstdlib>

#include "DBGrids.h"
#include "DataSet.h"

namespace {

// How far a title must be dragged before it is a column move, and the
// narrowest a column can be made.
constexpr int kMoveThreshold = 4;
constexpr int kMinColumnWidth = 4;

}  // namespace

void TDBGrid::MoveColumn(int from, int to) {
  if (from < 0 || to < 0 || from >= ColumnCount() || to >= ColumnCount() || from == to) return;
  UpdateData();
  HideEditor();
  TColumn* selected = ColumnCount() > 0 ? Columns(selectedIndex_) : nullptr;
  auto moved = std::move(columns_[static_cast<size_t>(from)]);
  columns_.erase(columns_.begin() + from);
  columns_.insert(columns_.begin() + to, std::move(moved));
  for (int c = 0; c < ColumnCount(); ++c)
    if (Columns(c) == selected) selectedIndex_ = c;
  LinkChanged();
}

void TDBGrid::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  drag_ = TDrag::None;
  if (CanFocus() && !Focused()) SetFocus();
  if (button != TMouseButton::mbLeft) return;

  THitInfo hit = HitTest(x, y);
  if (hit.kind == THit::Title) {
    if (int edge = ResizeEdgeAt(x); edge >= 0) {
      drag_ = TDrag::Resize;
      dragColumn_ = edge;
      dragOffset_ = ColumnLeft(edge);
      return;
    }
    drag_ = TDrag::Title;
    dragColumn_ = hit.column;
    dragStartX_ = x;
    return;
  }
  if (hit.kind != THit::Cell) return;
  drag_ = TDrag::Cell;
  TDataSet* ds = ActiveDataSet();
  // A closed table: the press changes nothing (its release still counts).
  if (ds == nullptr) return;

  // An empty table's blank row stands for the current record.
  const bool current = hit.row == std::max(1, ds->DisplayRow()) && hit.column == selectedIndex_;
  if (current) {
    // The second press of a double click is no request to edit.
    if (!Has(shift, ssDouble) && !EditorMode()) ShowEditor(nullptr);
    return;
  }
  UpdateData();
  HideEditor();
  if (hit.row != ds->DisplayRow()) {
    // The row numbers below an untouched new record move up by one when
    // leaving it drops that record.
    int row = hit.row;
    int insertRow = ds->State() == dsInsert ? ds->DisplayRow() : 0;
    bool drops = insertRow > 0 && !ds->Modified();
    ds->CheckBrowseMode();
    if (drops && row > insertRow) --row;
    if (!ds->IsEmpty()) ds->SetRecNo(row);
  }
  SetSelectedIndex(hit.column);
}

void TDBGrid::MouseMove(TShiftState shift, int x, int y) {
  if (!Has(shift, ssLeft)) return;
  if (drag_ == TDrag::Resize) {
    Columns(dragColumn_)->SetWidth(std::max(kMinColumnWidth, x - dragOffset_));
    LinkChanged();
    return;
  }
  if (drag_ == TDrag::Title && dragColumn_ >= 0 && std::abs(x - dragStartX_) >= kMoveThreshold)
    drag_ = TDrag::Move;
}

void TDBGrid::MouseUp(TMouseButton button, TShiftState shift, int x, int y) {
  TDrag drag = drag_;
  drag_ = TDrag::None;
  if (button != TMouseButton::mbLeft) return;
  if (drag == TDrag::Resize) return;
  if (drag == TDrag::Move) {
    THitInfo target = HitTest(x, std::min(y, std::max(0, TitleHeight() - 1)));
    int to =
        target.column >= 0 ? target.column : (x < IndicatorWidth() ? leftCol_ : ColumnCount() - 1);
    MoveColumn(dragColumn_, to);
    return;
  }
  THitInfo hit = HitTest(x, y);
  if (hit.kind == THit::Title) {
    if (drag == TDrag::Title && hit.column >= 0 && hit.column == dragColumn_ && onTitleClick_ &&
        hit.column < ColumnCount())
      onTitleClick_(Columns(hit.column));
    return;
  }
  if (hit.kind != THit::Cell) return;
  // A release inside the open editor belongs to the editor.
  if (EditorMode() && EditorRect().Contains(x, y)) return;
  if (onCellClick_) onCellClick_(ColumnCount() > 0 ? Columns(selectedIndex_) : nullptr);
}

void TDBGrid::MouseWheel(TShiftState shift, int delta) {
  if (ActiveDataSet() == nullptr || delta == 0) return;
  MoveRows(delta > 0 ? -1 : 1, false);
}
