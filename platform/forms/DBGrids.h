// TDBGrid: the data-aware grid. It shows the records of the dataset its data
// source links to: an indicator column (arrow on the current record, edit
// and insert marks), a title row with one column per visible field, and the
// rows it has room for, read through the dataset without moving its cursor
// (never the whole table). The vertical scroll bar follows RecNo; the
// horizontal one the first shown column.
//
// The grid follows every notification of its data link at once; while the
// program runs without returning to the loop, it paints itself
// synchronously, at most once per display frame.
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
  int VisibleRowCount() const;
  // The rectangle of data cell (row of the dataset, column); empty when it
  // is not shown.
  TRect CellRect(int displayRow, int column) const;

  // Shows the rows changed since the last paint now, if a display frame has
  // passed since then.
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
  void DoExit() override;
  void FontChanged() override;
  void BoundsChanged() override;

 private:
  class Link;
  friend class Link;

  TDataSet* ActiveDataSet() const;
  void LinkActive();
  void LinkChanged();
  void BuildColumns();
  void MeasureRows();
  void ScrollToCurrent();
  void UpdateScrollBars();
  int DataWidth() const;
  int ClientW() const;
  int ClientH() const;
  void PaintCell(TCanvas& canvas, const TRect& rect, const std::string& text, bool current);

  std::unique_ptr<Link> link_;
  std::vector<std::unique_ptr<TColumn>> columns_;
  unsigned options_;
  bool readOnly_ = false;
  TFont titleFont_;
  TDBGridClickEvent onCellClick_;
  int rowHeight_ = 17;
  int topRow_ = 1;
  int leftCol_ = 0;
  int selectedIndex_ = 0;
  std::chrono::steady_clock::time_point lastPaint_{};
};
