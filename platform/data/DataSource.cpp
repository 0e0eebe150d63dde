/*
 * Passes dataset events on to linked clients. TDataSet calls DataEvent on a source in its list,
 * and DataEvent turns the event into one virtual call per TDataLink. Requests go the other way: a
 * link's Edit and UpdateRecord reach the dataset through its source. SetDataSet and SetDataSource
 * keep both sides' raw pointers in step, so each side must detach before it goes away. Links may
 * leave while an event is being delivered, which is why removal depends on telling_.
 */
#include "DataSource.h"

#include <algorithm>

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

// Detaching from the dataset comes first, while the links are still attached, so clients get
// ActiveChanged and already see no dataset. After that the links only lose their pointer, without
// another call.
TDataSource::~TDataSource() {
  SetDataSet(nullptr);
  for (TDataLink* link : links_)
    if (link != nullptr) link->dataSource_ = nullptr;
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  if (dataSet_ != nullptr) {
    auto& list = dataSet_->dataSources_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    ++dataSet_->dataSourcesVersion_;
  }
  dataSet_ = dataSet;
  if (dataSet_ != nullptr) {
    dataSet_->dataSources_.push_back(this);
    ++dataSet_->dataSourcesVersion_;
  }
  // Sent after both sides are updated, so a client that asks for the dataset or its state here
  // gets the new one.
  DataEvent(deActiveChange, nullptr, 0);
}

TDataSetState TDataSource::State() const {
  return dataSet_ != nullptr ? dataSet_->State() : dsInactive;
}

void TDataSource::Edit() {
  if (autoEdit_ && dataSet_ != nullptr && dataSet_->State() == dsBrowse) dataSet_->Edit();
}

void TDataSource::AddLink(TDataLink* link) { links_.push_back(link); }

void TDataSource::RemoveLink(TDataLink* link) {
  if (telling_ > 0) {
    // DataEvent is walking the list: leave a hole it skips.
    std::replace(links_.begin(), links_.end(), link, static_cast<TDataLink*>(nullptr));
    holes_ = true;
    return;
  }
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
}

void TDataSource::DataEvent(TDataEvent event, TField* field, int info) {
  // Called several times per record a walk moves: no copy of the list. A
  // client may unlink itself (or another) while being told: RemoveLink then
  // leaves a hole, skipped here and closed when the outermost event ends.
  // Links made meanwhile are told from the next event on.
  struct Telling {
    TDataSource* source;
    explicit Telling(TDataSource* s) : source(s) { ++source->telling_; }
    ~Telling() {
      if (--source->telling_ > 0 || !source->holes_) return;
      source->holes_ = false;
      auto& links = source->links_;
      links.erase(std::remove(links.begin(), links.end(), nullptr), links.end());
    }
  } telling(this);
  // The count is fixed before the loop, and entries are read by index because a client may add a
  // link, which can reallocate the vector. Removal does not shrink it while telling_ is above
  // zero, so every index below count stays valid.
  const size_t count = links_.size();
  for (size_t i = 0; i < count; ++i) {
    TDataLink* link = links_[i];
    if (link == nullptr) continue;
    switch (event) {
      case deFieldChange:
      case deRecordChange:
        link->RecordChanged(field);
        break;
      case deDataSetChange:
        link->DataSetChanged();
        break;
      case deDataSetScroll:
        link->DataSetScrolled(info);
        break;
      case deUpdateRecord:
        link->UpdateData();
        break;
      case deUpdateState:
        link->EditingChanged();
        break;
      case deActiveChange:
        link->ActiveChanged();
        break;
    }
  }
}

// In a destructor the virtual ActiveChanged resolves to the empty base version, so a descendant's
// override is not called here.
TDataLink::~TDataLink() { SetDataSource(nullptr); }

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == dataSource_) return;
  if (dataSource_ != nullptr) dataSource_->RemoveLink(this);
  dataSource_ = source;
  if (dataSource_ != nullptr) dataSource_->AddLink(this);
  ActiveChanged();
}

bool TDataLink::Active() const {
  TDataSet* ds = DataSet();
  return ds != nullptr && ds->Active();
}

bool TDataLink::Editing() const {
  TDataSet* ds = DataSet();
  return ds != nullptr && (ds->State() == dsEdit || ds->State() == dsInsert);
}

bool TDataLink::Edit() {
  // The source may decline (AutoEdit off, or no open dataset), so the result is read from the
  // state afterwards.
  if (dataSource_ != nullptr && !Editing()) dataSource_->Edit();
  return Editing();
}

void TDataLink::UpdateRecord() {
  if (TDataSet* ds = DataSet()) ds->UpdateRecord();
}
