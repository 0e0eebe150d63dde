// TDBGrid: the data-aware grid. It shows the records of the dataset its data
// source links to: an indicator column (arrow on the current record, edit
// and insert marks), a title row with one column per visible field, and the
// rows it has room for, read through the dataset without moving its cursor
// (never the whole table). The vertical scroll bar follows RecNo; the
// horizontal one the first shown column.
//
// Keys, clicks and the cell editor (a native line edit over the current
// cell) follow the grid rules the program relies on: moving between records
// and columns, appending at the end, Insert, Ctrl+Delete with its question,
// the editor opened by a typed character, F2, Enter or a click on the
// current cell, Esc's two levels, OnCellClick only for a release over a
// data cell. Text typed in the editor reaches the field when the editor
// closes, before every store (UpdateData) and when the grid loses focus.
//
// The grid follows every notification of its data link at once: its own
// state (the top row, the editor's place) changes there and then. What it
// shows through the toolkit (the rows, the scroll bars) is brought up to date
// at most once per display frame: while the program runs without returning
// to the loop (a handler walking the table), the grid paints itself
// synchronously once a frame has passed since the first change it has not
// shown; whatever is left when the loop runs again is shown then. A
// notification itself makes no toolkit call, so a walk through the table
// costs next to nothing more with the grid shown. (A grid that has never
// painted, having no screen, tells the toolkit at every notification.)
//
// Ownership: the grid owns its columns and its data link; it does not own
// the data source. Single-threaded: GUI thread only.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Controls.h"
#include "DataSource.h"
#include "Events.h"
#include "Fields.h"

class TDBGrid;
class TField;

// One shown column: a field, its title and width in pixels.
class TColumn {
 public:
  TColumn(TField* field, int width) : field_(field), width_(width) {}
  TField* Field() const { return field_; }
  // The field's display label.
  std::string Title() const;
  int Width() const { return width_; }
  void SetWidth(int width) { width_ = width; }
  // The field's alignment (numbers to the right).
  TAlignment Alignment() const;
  // A stop for Tab: the field can be changed and is no blob.
  bool TabStop() const;

 private:
  TField* field_;
  int width_;
};

enum TDBGridOption : unsigned {
  dgEditing = 1u << 0,
  dgAlwaysShowEditor = 1u << 1,
  dgTitles = 1u << 2,
  dgIndicator = 1u << 3,
  dgColumnResize = 1u << 4,
  dgColLines = 1u << 5,
  dgRowLines = 1u << 6,
  dgTabs = 1u << 7,
  dgRowSelect = 1u << 8,
  dgAlwaysShowSelection = 1u << 9,
  dgConfirmDelete = 1u << 10,
  dgCancelOnExit = 1u << 11,
  dgMultiSelect = 1u << 12,
};

class TDBGrid : public TWinControl {
 public:
  explicit TDBGrid(TComponent* owner);
  ~TDBGrid() override;

  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* source);

  unsigned Options() const { return options_; }
  void SetOptions(unsigned options);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  TFont& TitleFont() { return titleFont_; }

  const TDBGridClickEvent& OnCellClick() const { return onCellClick_; }
  void SetOnCellClick(TDBGridClickEvent handler) { onCellClick_ = std::move(handler); }
  const TDBGridClickEvent& OnTitleClick() const { return onTitleClick_; }
  void SetOnTitleClick(TDBGridClickEvent handler) { onTitleClick_ = std::move(handler); }

  // --- The cell editor.
  bool EditorMode() const { return editor_ != nullptr && editorShown_; }
  // Opens (true) or closes (false) the editor; closing writes its text
  // into the field first (raising when the text is no valid value, with
  // the editor left open).
  void SetEditorMode(bool value);
  // The editor's text (empty when it is closed).
  std::string EditorText() const;
  // Where the editor stands (empty when it is closed).
  TRect EditorRect() const;
  // Moves the column at `from` to `to` (both 0-based), for the rest of the
  // run.
  void MoveColumn(int from, int to);
  void SetSelectedIndex(int index);

  // --- Layout, in client pixels.
  int ColumnCount() const { return static_cast<int>(columns_.size()); }
  TColumn* Columns(int index) const { return columns_.at(static_cast<size_t>(index)).get(); }
  int IndicatorWidth() const;
  int TitleHeight() const;
  int RowHeight() const { return rowHeight_; }
  // The dataset's display row shown at the top; 1-based.
  int TopRow() const { return topRow_; }
  // The first data column shown at the left; 0-based.
  int LeftCol() const { return leftCol_; }
  // The index of the column the cursor stands in.
  int SelectedIndex() const { return selectedIndex_; }
  // How many data rows fit (at least one).
  int VisibleRowCount() const {
    return visibleRows_ > 0 ? visibleRows_ : visibleRows_ = CountVisibleRows();
  }
  // The rectangle of data cell (row of the dataset, column); empty when it
  // is not shown.
  TRect CellRect(int displayRow, int column) const;

  // Shows the changes not shown yet: synchronously once a display frame has
  // passed since the first of them (checked here and at every notification),
  // or when the loop runs again, whichever comes first.
  void Refresh();

  bool WantTabs() const override { return (options_ & dgTabs) != 0; }
  bool ReadProperty(const std::string& name, const TValue& value, TReadContext& context) override;

 protected:
  std::unique_ptr<TNativeControl> CreatePeer(TNativeControl* parentPeer) override;
  void InitPeer() override;
  void Paint(TCanvas& canvas) override;
  void Scroll(TScrollBarKind kind, TScrollCode code, int pos) override;
  void Resized() override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  void MouseMove(TShiftState shift, int x, int y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int x, int y) override;
  void MouseWheel(TShiftState shift, int delta) override;
  void KeyDown(uint16_t& key, TShiftState shift) override;
  void KeyPress(const std::string& text) override;
  void DoEnter() override;
  void DoExit() override;
  void FontChanged() override;
  void BoundsChanged() override;

 private:
  class Link;
  friend class Link;

  // Where a point lies: the title row, the indicator, a data cell (row of
  // the dataset and column; a closed table has one blank cell) or nowhere.
  enum class THit { None, Title, Indicator, Cell };
  struct THitInfo {
    THit kind = THit::None;
    int row = 0, column = -1;
  };
  THitInfo HitTest(int x, int y) const;
  // The column whose right edge lies within a few pixels of x in the title
  // row, or -1.
  int ResizeEdgeAt(int x) const;
  // How many rows are drawn (an empty or closed table: one blank row).
  int ShownRowCount() const;
  int ColumnLeft(int column) const;
  int CountVisibleRows() const;
  // The client area, the row height or the options changed: VisibleRowCount
  // counts again (it is asked at every notification, so it keeps its count).
  void LayoutChanged() { visibleRows_ = 0; }

  // --- Keys (DBGridKeys.cpp)
  bool CanEditGrid() const;
  bool CanAppend() const;
  void MoveRows(int distance, bool appendAtEnd);
  void TabMove(bool forward);
  void DeleteWithConfirmation();
  void Escape();

  // --- Editor (DBGridEditor.cpp)
  bool CanEditCell() const;
  void ShowEditor(const std::string* initial);
  void HideEditor();
  void PlaceEditor();
  // Writes the editor's text into the field when the user changed it.
  void UpdateData();
  void EditorChanged();
  bool EditorModified() const;

  TDataSet* ActiveDataSet() const;
  void LinkActive();
  void LinkChanged();
  void LinkScrolled();
  void LinkRecordChanged(TField* field);
  // A notification that moves no row: the state or the values changed.
  void LinkValues();
  void BuildColumns();
  void MeasureRows();
  void ScrollToCurrent();
  void UpdateScrollBars();
  // Whether a display frame has passed since the last paint (see FrameDue
  // in DBGrid.cpp for how rarely it reads the clock).
  bool FrameDue();
  // The toolkit work owed: the scroll bars, the invalidation and, when
  // `paint`, the synchronous paint.
  void ShowOwed(bool paint);
  // Queues ShowOwed behind the handler running now (once until it ran).
  void PostShowOwed();
  int DataWidth() const;
  int ClientW() const;
  int ClientH() const;
  void PaintCell(TCanvas& canvas, const TRect& rect, const std::string& text, TAlignment align,
                 bool current);

  std::unique_ptr<Link> link_;
  std::vector<std::unique_ptr<TColumn>> columns_;
  unsigned options_;
  bool readOnly_ = false;
  TFont titleFont_;
  TDBGridClickEvent onCellClick_;
  TDBGridClickEvent onTitleClick_;
  std::unique_ptr<TNativeEdit> editor_;
  bool editorShown_ = false;
  // The field's text when the editor opened or was last reset.
  std::string editorOriginal_;
  // Set while the grid itself changes the editor or the record under it.
  bool editorBusy_ = false;
  // The mouse press being followed.
  enum class TDrag { None, Cell, Title, Resize, Move };
  TDrag drag_ = TDrag::None;
  int dragColumn_ = -1;
  int dragStartX_ = 0;
  int dragOffset_ = 0;
  int rowHeight_ = 17;
  int topRow_ = 1;
  int leftCol_ = 0;
  int selectedIndex_ = 0;
  mutable int visibleRows_ = 0;
  // --- Display (DBGrid.cpp, Refresh).
  std::chrono::steady_clock::time_point lastPaint_{};
  // What the toolkit shows lags behind the grid's state, since owedSince_.
  bool displayOwed_ = false;
  std::chrono::steady_clock::time_point owedSince_{};
  // A ShowOwed is queued in the loop.
  bool showPosted_ = false;
  // FrameDue reads the clock at every frameStride_-th call.
  int frameCountdown_ = 1;
  int frameStride_ = 1;
  std::chrono::steady_clock::time_point lastFrameCheck_{};
  // How long the last synchronous paint took.
  std::chrono::steady_clock::duration paintCost_{};
  // Lets a queued ShowOwed find out that the grid is gone.
  std::shared_ptr<TDBGrid*> self_;
};
