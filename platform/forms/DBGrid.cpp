#include <algorithm>

#include "DBGrids.h"
#include "DataSet.h"
#include "FormReader.h"
#include "Forms.h"

namespace {

constexpr unsigned kDefaultOptions = dgEditing | dgTitles | dgIndicator | dgColumnResize |
                                     dgColLines | dgRowLines | dgTabs | dgConfirmDelete |
                                     dgCancelOnExit;
constexpr int kIndicatorWidth = 11;
constexpr int kDefaultColumnWidth = 64;
constexpr auto kFrame = std::chrono::milliseconds(16);
// FrameDue reads the clock about this often during a burst of notifications.
constexpr auto kFrameCheck = std::chrono::microseconds(250);
constexpr int kMaxFrameStride = 1 << 20;
// A walk spends at most about 1/kPaintShare of its time in the grid's
// synchronous paints: a slow paint (a loaded machine, a slow display) waits
// that many times its own cost before the next, a fast one a frame.
constexpr int kPaintShare = 16;

}  // namespace

// The grid's client of its data source: every notification updates the
// grid's state and owes the toolkit a repaint (Refresh). Only a whole-dataset
// change, a scroll and opening or closing can move the current row or change
// the row count; a state change or new values leave the rows where they are.
class TDBGrid::Link : public TDataLink {
 public:
  explicit Link(TDBGrid* grid) : grid_(grid) {}

 protected:
  void ActiveChanged() override { grid_->LinkActive(); }
  void DataSetChanged() override { grid_->LinkChanged(); }
  void DataSetScrolled(int) override { grid_->LinkScrolled(); }
  void RecordChanged(TField* field) override { grid_->LinkRecordChanged(field); }
  void EditingChanged() override { grid_->LinkValues(); }
  void UpdateData() override { grid_->UpdateData(); }

 private:
  TDBGrid* grid_;
};

std::string TColumn::Title() const {
  return field_ != nullptr ? field_->DisplayLabel() : std::string();
}

TAlignment TColumn::Alignment() const {
  return field_ != nullptr ? field_->Alignment() : taLeftJustify;
}

bool TColumn::TabStop() const {
  return field_ != nullptr && field_->CanModify() && !field_->IsBlob();
}

TDBGrid::TDBGrid(TComponent* owner)
    : TWinControl(owner),
      link_(std::make_unique<Link>(this)),
      options_(kDefaultOptions),
      self_(std::make_shared<TDBGrid*>(this)) {
  SetTabStop(true);
  SetBounds(0, 0, 320, 120);
  titleFont_.SetOnChange([this] {
    MeasureRows();
    if (Peer() != nullptr) Peer()->Invalidate();
  });
}

TDBGrid::~TDBGrid() {
  self_.reset();
  link_->SetDataSource(nullptr);
  editor_.reset();
}

TDataSource* TDBGrid::DataSource() const { return link_->DataSource(); }

void TDBGrid::SetDataSource(TDataSource* source) {
  link_->SetDataSource(source);
  LinkActive();
}

void TDBGrid::SetOptions(unsigned options) {
  options_ = options;
  LayoutChanged();
  MeasureRows();
  LinkChanged();
}

TDataSet* TDBGrid::ActiveDataSet() const {
  TDataSet* ds = link_->DataSet();
  return ds != nullptr && ds->Active() ? ds : nullptr;
}

int TDBGrid::IndicatorWidth() const {
  if ((options_ & dgIndicator) == 0) return 0;
  return kIndicatorWidth + ((options_ & dgColLines) != 0 ? 1 : 0);
}

int TDBGrid::TitleHeight() const {
  if ((options_ & dgTitles) == 0) return 0;
  return rowHeight_ + ((options_ & dgRowLines) != 0 ? 1 : 0);
}

int TDBGrid::ClientW() const {
  auto* peer = static_cast<TNativeCustomControl*>(Peer());
  return peer != nullptr ? peer->ClientWidth() : Width();
}

int TDBGrid::ClientH() const {
  auto* peer = static_cast<TNativeCustomControl*>(Peer());
  return peer != nullptr ? peer->ClientHeight() : Height();
}

int TDBGrid::CountVisibleRows() const {
  int pitch = rowHeight_ + ((options_ & dgRowLines) != 0 ? 1 : 0);
  return std::max(1, (ClientH() - TitleHeight()) / pitch);
}

void TDBGrid::MeasureRows() {
  LayoutChanged();
  int text = std::max(Backend().TextHeight(Font().Desc(), "Wg"),
                      Backend().TextHeight(titleFont_.Desc(), "Wg"));
  rowHeight_ = text + 3;
}

void TDBGrid::BuildColumns() {
  columns_.clear();
  leftCol_ = 0;
  selectedIndex_ = 0;
  TDataSet* ds = ActiveDataSet();
  if (ds == nullptr) return;
  int zero = Backend().TextWidth(Font().Desc(), "0");
  for (int i = 0; i < ds->FieldCount(); ++i) {
    TField* f = ds->Fields(i);
    if (!f->Visible()) continue;
    int width = f->DisplayWidth() * zero + 4;
    if ((options_ & dgTitles) != 0)
      width = std::max(width, Backend().TextWidth(titleFont_.Desc(), f->DisplayLabel()) + 4);
    columns_.push_back(std::make_unique<TColumn>(f, width));
  }
}

void TDBGrid::LinkActive() {
  HideEditor();
  drag_ = TDrag::None;
  MeasureRows();
  BuildColumns();
  topRow_ = 1;
  LinkChanged();
}

void TDBGrid::LinkScrolled() {
  // The editor belongs to the record it was opened on.
  if (!editorBusy_ && EditorMode()) HideEditor();
  LinkChanged();
}

void TDBGrid::LinkRecordChanged(TField* field) {
  // A cancel or a store gives the record new values: the editor shows the
  // field again, unless the grid itself is writing it.
  if (field == nullptr && EditorMode() && !editorBusy_) {
    editorOriginal_ = ActiveDataSet() != nullptr && selectedIndex_ < ColumnCount()
                          ? Columns(selectedIndex_)->Field()->Text()
                          : std::string();
    editorBusy_ = true;
    editor_->SetText(editorOriginal_);
    editor_->SelectAll();
    editorBusy_ = false;
  }
  LinkValues();
}

void TDBGrid::LinkValues() {
  if (EditorMode()) PlaceEditor();
  Refresh();
}

// Every notification of the data link ends here, often several times per
// record moved: only the grid's own state changes; the toolkit is told at
// most once per display frame (Refresh).
void TDBGrid::LinkChanged() {
  ScrollToCurrent();
  if (EditorMode()) PlaceEditor();
  Refresh();
}

void TDBGrid::ScrollToCurrent() {
  TDataSet* ds = ActiveDataSet();
  if (ds == nullptr) {
    topRow_ = 1;
    return;
  }
  int visible = VisibleRowCount();
  int current = ds->DisplayRow();
  if (current > 0) {
    if (current < topRow_) topRow_ = current;
    if (current >= topRow_ + visible) topRow_ = current - visible + 1;
    // A walk forward keeps the current row at the bottom: the rows shown
    // all exist (the current one does), so the count cannot move them.
    if (topRow_ >= 1 && current == topRow_ + visible - 1) return;
  }
  int count = ds->DisplayRowCount();
  topRow_ = std::clamp(topRow_, 1, std::max(1, count - visible + 1));
  if (current > 0 && current < topRow_) topRow_ = current;
}

void TDBGrid::UpdateScrollBars() {
  auto* peer = static_cast<TNativeCustomControl*>(Peer());
  if (peer == nullptr) return;
  TScrollInfo vertical;
  vertical.visible = true;
  if (TDataSet* ds = ActiveDataSet(); ds != nullptr && ds->DisplayRowCount() > 0) {
    vertical.min = 1;
    vertical.max = ds->DisplayRowCount();
    vertical.pos = std::max(1, ds->DisplayRow());
  }
  // The thumb marks the record, not a page of rows.
  vertical.page = 1;
  peer->SetScrollInfo(TScrollBarKind::sbVertical, vertical);
  TScrollInfo horizontal;
  horizontal.visible = IndicatorWidth() + DataWidth() > peer->ClientWidth() + 0;
  horizontal.max = std::max(0, ColumnCount() - 1);
  horizontal.pos = leftCol_;
  peer->SetScrollInfo(TScrollBarKind::sbHorizontal, horizontal);
}

int TDBGrid::DataWidth() const {
  int line = (options_ & dgColLines) != 0 ? 1 : 0;
  int width = 0;
  for (const auto& c : columns_) width += c->Width() + line;
  return width;
}

TRect TDBGrid::CellRect(int displayRow, int column) const {
  if (column < leftCol_ || column >= ColumnCount() || displayRow < topRow_ ||
      displayRow >= topRow_ + VisibleRowCount())
    return {};
  int line = (options_ & dgColLines) != 0 ? 1 : 0;
  int x = IndicatorWidth();
  for (int c = leftCol_; c < column; ++c) x += Columns(c)->Width() + line;
  int pitch = rowHeight_ + ((options_ & dgRowLines) != 0 ? 1 : 0);
  int y = TitleHeight() + (displayRow - topRow_) * pitch;
  return {x, y, x + Columns(column)->Width(), y + rowHeight_};
}

int TDBGrid::ColumnLeft(int column) const {
  int line = (options_ & dgColLines) != 0 ? 1 : 0;
  int x = IndicatorWidth();
  for (int c = leftCol_; c < column; ++c) x += Columns(c)->Width() + line;
  return x;
}

int TDBGrid::ShownRowCount() const {
  TDataSet* ds = ActiveDataSet();
  if (ds == nullptr) return 1;
  return std::max(1, std::min(VisibleRowCount(), ds->DisplayRowCount() - topRow_ + 1));
}

TDBGrid::THitInfo TDBGrid::HitTest(int x, int y) const {
  THitInfo hit;
  if (x < 0 || y < 0 || x >= ClientW() || y >= ClientH()) return hit;
  const int colLine = (options_ & dgColLines) != 0 ? 1 : 0;
  const int pitch = rowHeight_ + ((options_ & dgRowLines) != 0 ? 1 : 0);
  // The column under x, counting the line right of a cell as part of it.
  int column = -1;
  int left = IndicatorWidth();
  if (x >= left) {
    if (columns_.empty()) {
      if (x < left + kDefaultColumnWidth + colLine) column = 0;
    } else {
      for (int c = leftCol_; c < ColumnCount() && left < ClientW(); ++c) {
        int right = left + Columns(c)->Width() + colLine;
        if (x < right) {
          column = c;
          break;
        }
        left = right;
      }
    }
  }
  if (y < TitleHeight()) {
    hit.kind = column >= 0 || x < IndicatorWidth() ? THit::Title : THit::None;
    hit.column = column;
    return hit;
  }
  int index = (y - TitleHeight()) / pitch;
  if (index >= ShownRowCount()) return hit;
  hit.row = topRow_ + index;
  if (x < IndicatorWidth()) {
    hit.kind = THit::Indicator;
    return hit;
  }
  if (column < 0) return hit;
  hit.kind = THit::Cell;
  hit.column = column;
  return hit;
}

int TDBGrid::ResizeEdgeAt(int x) const {
  if ((options_ & dgColumnResize) == 0) return -1;
  int left = IndicatorWidth();
  const int colLine = (options_ & dgColLines) != 0 ? 1 : 0;
  for (int c = leftCol_; c < ColumnCount() && left < ClientW(); ++c) {
    int edge = left + Columns(c)->Width();
    if (x >= edge - 2 && x <= edge + 2) return c;
    left = edge + colLine;
  }
  return -1;
}

void TDBGrid::Refresh() {
  if (Peer() == nullptr) return;
  if (!displayOwed_) {
    displayOwed_ = true;
    // The frame starts with the first change not shown.
    owedSince_ = std::chrono::steady_clock::now();
    // Whatever is still owed when the loop runs again is shown then.
    PostShowOwed();
  }
  // Outside the loop (a handler walking the table) nothing else would
  // paint: paint now if a display frame has passed since the first change
  // not shown, so no more often than the display can show.
  if (FrameDue()) ShowOwed(true);
}

// Asked at every notification, so it must cost next to nothing: reading the
// steady clock costs more than all the rest of a notification (tens of
// nanoseconds in a virtual machine). During a burst it is read only at
// every frameStride_-th call, the stride doubling while the reads come less
// than kFrameCheck apart within a frame and halving when they come much
// further apart; a frame is thus noticed at most about a kFrameCheck late.
// (A frame here is kFrame, or kPaintShare times the last paint's cost when
// that is longer.)
// The loop's ShowOwed starts the next burst at a stride of one. A grid that
// has never painted (no screen yet, or none at all) has no frame to wait
// for: every call is due.
bool TDBGrid::FrameDue() {
  if (--frameCountdown_ > 0) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto wait = std::max<std::chrono::steady_clock::duration>(kFrame, paintCost_ * kPaintShare);
  const bool due = lastPaint_ == std::chrono::steady_clock::time_point{} || now - owedSince_ >= wait;
  if (!due) {
    const auto since = now - lastFrameCheck_;
    if (since < kFrameCheck)
      frameStride_ = std::min(frameStride_ * 2, kMaxFrameStride);
    else if (since > 4 * kFrameCheck)
      frameStride_ = std::max(frameStride_ / 2, 1);
  }
  lastFrameCheck_ = now;
  frameCountdown_ = frameStride_;
  return due;
}

void TDBGrid::ShowOwed(bool paint) {
  displayOwed_ = false;
  TNativeControl* peer = Peer();
  if (peer == nullptr) return;
  UpdateScrollBars();
  // A scroll bar shown or hidden may have changed the client area.
  LayoutChanged();
  peer->Invalidate();
  if (paint) {
    const auto before = std::chrono::steady_clock::now();
    peer->Update();
    lastFrameCheck_ = std::chrono::steady_clock::now();
    paintCost_ = lastFrameCheck_ - before;
  }
}

void TDBGrid::PostShowOwed() {
  if (showPosted_) return;
  showPosted_ = true;
  Backend().Post([self = std::weak_ptr<TDBGrid*>(self_)] {
    std::shared_ptr<TDBGrid*> alive = self.lock();
    if (alive == nullptr) return;
    TDBGrid* grid = *alive;
    grid->showPosted_ = false;
    grid->frameStride_ = grid->frameCountdown_ = 1;
    // In the loop the toolkit paints what was invalidated by itself.
    if (grid->displayOwed_) grid->Guard([grid] { grid->ShowOwed(false); });
  });
}

void TDBGrid::PaintCell(TCanvas& canvas, const TRect& rect, const std::string& text,
                        TAlignment align, bool current) {
  TColor back = clWindow;
  TColor fore = Font().Color();
  if (current && Focused() && !EditorMode()) back = clHighlight, fore = clHighlightText;
  canvas.FillRect(rect, back);
  int x = rect.Left + 2;
  if (align != taLeftJustify && !text.empty()) {
    int width = Backend().TextWidth(Font().Desc(), text);
    x = align == taRightJustify ? rect.Right - 2 - width : rect.Left + (rect.Width() - width) / 2;
    x = std::max(x, rect.Left + 2);
  }
  canvas.TextRect(rect, x, rect.Top + 2, text, Font().Desc(), fore);
  if (current && Focused()) canvas.FocusRect(rect);
}

void TDBGrid::Paint(TCanvas& canvas) {
  lastPaint_ = std::chrono::steady_clock::now();
  const int w = ClientW(), h = ClientH();
  const int colLine = (options_ & dgColLines) != 0 ? 1 : 0;
  const int rowLine = (options_ & dgRowLines) != 0 ? 1 : 0;
  const int pitch = rowHeight_ + rowLine;
  canvas.FillRect({0, 0, w, h}, clWindow);

  TDataSet* ds = ActiveDataSet();
  // Column lefts and widths as shown; a closed table shows one blank column.
  std::vector<std::pair<int, int>> shown;
  int x = IndicatorWidth();
  if (columns_.empty()) shown.push_back({x, kDefaultColumnWidth});
  for (int c = leftCol_; c < ColumnCount() && x < w; ++c) {
    shown.push_back({x, Columns(c)->Width()});
    x += Columns(c)->Width() + colLine;
  }
  const int right = shown.back().first + shown.back().second + colLine;

  int y = 0;
  if ((options_ & dgTitles) != 0) {
    if (IndicatorWidth() > 0) canvas.RaisedEdge({0, 0, IndicatorWidth() - colLine, rowHeight_});
    for (size_t i = 0; i < shown.size(); ++i) {
      TRect r{shown[i].first, 0, shown[i].first + shown[i].second, rowHeight_};
      canvas.RaisedEdge(r);
      if (!columns_.empty())
        canvas.TextRect(r, r.Left + 2, r.Top + 2, Columns(leftCol_ + static_cast<int>(i))->Title(),
                        titleFont_.Desc(), titleFont_.Color());
    }
    y = TitleHeight();
  }

  const int rows = ShownRowCount();
  std::vector<std::string> texts;
  for (int i = 0; i < rows; ++i) {
    int row = topRow_ + i;
    int top = y + i * pitch;
    texts.clear();
    bool have = ds != nullptr && ds->ReadDisplayRow(row, &texts);
    bool current = ds != nullptr && row == std::max(1, ds->DisplayRow());
    if (IndicatorWidth() > 0) {
      TRect ind{0, top, IndicatorWidth() - colLine, top + rowHeight_};
      canvas.RaisedEdge(ind);
      if (current && ds->DisplayRow() > 0) {
        TIndicatorKind kind = ds->State() == dsEdit     ? TIndicatorKind::Edit
                              : ds->State() == dsInsert ? TIndicatorKind::Insert
                                                        : TIndicatorKind::Arrow;
        canvas.Indicator(ind, kind);
      }
    }
    for (size_t c = 0; c < shown.size(); ++c) {
      int col = leftCol_ + static_cast<int>(c);
      std::string text;
      TAlignment align = taLeftJustify;
      if (have && col < ColumnCount()) {
        int fieldIndex = Columns(col)->Field()->Index();
        if (fieldIndex < static_cast<int>(texts.size()))
          text = texts[static_cast<size_t>(fieldIndex)];
        align = Columns(col)->Alignment();
      }
      TRect r{shown[c].first, top, shown[c].first + shown[c].second, top + rowHeight_};
      PaintCell(canvas, r, text, align, (current || ds == nullptr) && col == selectedIndex_);
    }
    if (rowLine) canvas.Line(0, top + rowHeight_, right - 1, top + rowHeight_, clSilver);
  }
  if (colLine) {
    int bottom = y + rows * pitch;
    for (auto& [left, width] : shown)
      canvas.Line(left + width, 0, left + width, bottom - 1, clSilver);
  }
}

void TDBGrid::Scroll(TScrollBarKind kind, TScrollCode code, int pos) {
  if (kind == TScrollBarKind::sbHorizontal) {
    int last = std::max(0, ColumnCount() - 1);
    switch (code) {
      case TScrollCode::scLineUp:
      case TScrollCode::scPageUp:
        leftCol_ = std::max(0, leftCol_ - 1);
        break;
      case TScrollCode::scLineDown:
      case TScrollCode::scPageDown:
        leftCol_ = std::min(last, leftCol_ + 1);
        break;
      case TScrollCode::scPosition:
      case TScrollCode::scTrack:
        leftCol_ = std::clamp(pos, 0, last);
        break;
      case TScrollCode::scTop:
        leftCol_ = 0;
        break;
      case TScrollCode::scBottom:
        leftCol_ = last;
        break;
      default:
        break;
    }
    LinkChanged();
    return;
  }
  TDataSet* ds = ActiveDataSet();
  if (ds == nullptr) return;
  switch (code) {
    case TScrollCode::scLineUp:
      ds->Prior();
      break;
    case TScrollCode::scLineDown:
      ds->Next();
      break;
    case TScrollCode::scPageUp:
      ds->MoveBy(-VisibleRowCount());
      break;
    case TScrollCode::scPageDown:
      ds->MoveBy(VisibleRowCount());
      break;
    case TScrollCode::scPosition:
    case TScrollCode::scTrack:
      ds->SetRecNo(pos);
      break;
    case TScrollCode::scTop:
      ds->First();
      break;
    case TScrollCode::scBottom:
      ds->Last();
      break;
    default:
      break;
  }
}

void TDBGrid::Resized() {
  LayoutChanged();
  LinkChanged();
}

void TDBGrid::FontChanged() {
  TWinControl::FontChanged();
  MeasureRows();
  BuildColumns();
  LinkChanged();
}

void TDBGrid::BoundsChanged() {
  TWinControl::BoundsChanged();
  LayoutChanged();
  LinkChanged();
}

std::unique_ptr<TNativeControl> TDBGrid::CreatePeer(TNativeControl* parentPeer) {
  return Backend().CreateCustomControl(parentPeer, this);
}

void TDBGrid::InitPeer() {
  TWinControl::InitPeer();
  LayoutChanged();
  Peer()->SetColor(clWindow);
  LinkActive();
}

bool TDBGrid::ReadProperty(const std::string& name, const TValue& value, TReadContext& context) {
  if (name == "DataSource")
    context.Reference<TDataSource>(value, [this](TDataSource* s) { SetDataSource(s); });
  else if (name == "OnCellClick")
    SetOnCellClick(context.Handler<TDBGridClickEvent>(value));
  else if (name == "OnTitleClick")
    SetOnTitleClick(context.Handler<TDBGridClickEvent>(value));
  else if (name == "ReadOnly")
    SetReadOnly(value.AsBool());
  else if (ReadFontProperty(titleFont_, "TitleFont.", name, value)) {
  } else
    return TWinControl::ReadProperty(name, value, context);
  return true;
}
