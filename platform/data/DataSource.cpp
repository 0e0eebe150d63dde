#include "DataSource.h"

#include <algorithm>

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  SetDataSet(nullptr);
  for (TDataLink* link : links_) link->dataSource_ = nullptr;
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  if (dataSet_ != nullptr) {
    auto& list = dataSet_->dataSources_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  dataSet_ = dataSet;
  if (dataSet_ != nullptr) dataSet_->dataSources_.push_back(this);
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
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
}

void TDataSource::DataEvent(TDataEvent event, TField* field, int info) {
  // A client may unlink itself (or another) while being told; walk a copy
  // and skip links that left meanwhile.
  const std::vector<TDataLink*> links = links_;
  for (TDataLink* link : links) {
    if (std::find(links_.begin(), links_.end(), link) == links_.end()) continue;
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

TDataLink::~TDataLink() { SetDataSource(nullptr); }

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == dataSource_) return;
  if (dataSource_ != nullptr) dataSource_->RemoveLink(this);
  dataSource_ = source;
  if (dataSource_ != nullptr) dataSource_->AddLink(this);
  ActiveChanged();
}

TDataSet* TDataLink::DataSet() const {
  return dataSource_ != nullptr ? dataSource_->DataSet() : nullptr;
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
  if (dataSource_ != nullptr && !Editing()) dataSource_->Edit();
  return Editing();
}

void TDataLink::UpdateRecord() {
  if (TDataSet* ds = DataSet()) ds->UpdateRecord();
}
