// TDataSource joins a dataset to its data-aware clients; TDataLink is one
// client's link to a data source.
//
// Every state change, scroll, record change and whole-dataset change of the
// dataset reaches every linked client at once, synchronously, in the order
// the links were made. Neither owns the other: a data source forgets its
// dataset when the dataset is destroyed, a link forgets its data source when
// the data source is destroyed, and a destroyed link leaves its data source.
// GUI thread only.
#pragma once

#include <vector>

#include "Classes.h"
#include "DataSet.h"

class TDataLink;

class TDataSource : public TComponent {
 public:
  explicit TDataSource(TComponent* owner);
  ~TDataSource() override;

  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* dataSet);
  // Whether a client's Edit() puts the dataset into edit mode (default true).
  bool AutoEdit() const { return autoEdit_; }
  void SetAutoEdit(bool value) { autoEdit_ = value; }
  // dsInactive without a dataset.
  TDataSetState State() const;

  // Puts the dataset into edit mode when AutoEdit is on and it is browsing.
  void Edit();

 private:
  friend class TDataSet;
  friend class TDataLink;
  void AddLink(TDataLink* link);
  void RemoveLink(TDataLink* link);
  void DataEvent(TDataEvent event, TField* field, int info);

  TDataSet* dataSet_ = nullptr;
  bool autoEdit_ = true;
  std::vector<TDataLink*> links_;
  // How many DataEvent calls are walking links_ (nested events), and
  // whether a link left meanwhile (a hole to close).
  int telling_ = 0;
  bool holes_ = false;
};

class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return dataSource_; }
  void SetDataSource(TDataSource* source);
  // Inline: the grid asks for it at every notification.
  TDataSet* DataSet() const { return dataSource_ != nullptr ? dataSource_->DataSet() : nullptr; }
  // The dataset is open.
  bool Active() const;
  // The dataset is in edit or insert mode.
  bool Editing() const;
  // Asks the data source for edit mode (AutoEdit); returns Editing().
  bool Edit();
  // Calls UpdateData on every link of the data source (before a post).
  void UpdateRecord();

 protected:
  // The dataset was opened or closed (or the link moved to another).
  virtual void ActiveChanged() {}
  // Anything may have changed: record count, contents, position.
  virtual void DataSetChanged() {}
  // The cursor moved by `distance` records (new RecNo minus old).
  virtual void DataSetScrolled(int distance) {}
  // The current record's values changed; `field` is the one field that
  // changed, or null for the whole record (cancel, a store).
  virtual void RecordChanged(TField* field) {}
  // The state changed between browse, edit and insert.
  virtual void EditingChanged() {}
  // Before a post: write any pending editor text into the field.
  virtual void UpdateData() {}

 private:
  friend class TDataSource;
  TDataSource* dataSource_ = nullptr;
};
