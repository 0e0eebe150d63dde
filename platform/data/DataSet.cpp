/*
 * Runs a cursor over numbered records that a descendant reads, locks and stores through the
 * Internal* calls, and tells the attached data sources what changed. seq_ counts from 0 and is -1
 * when there is no record, while RecNo counts from 1. current_ holds the stored record and edit_
 * the pending one; ActiveBuffer chooses which of them the fields see. Edit and Insert fill edit_,
 * Post stores it and Cancel drops it. A move, a Refresh or a new Insert first ends a pending edit
 * in one of those two ways.
 */
#include "DataSet.h"

#include <algorithm>
#include <cstring>

#include "DataSource.h"
#include "Notify.h"
#include "pdx/codec.h"

namespace {

// Setting bit 0x20 folds case: 'A' (0x41) becomes 'a' (0x61). The letter range is tested too,
// because '[' (0x5B) and '{' (0x7B) differ by the same bit and must not match.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // ASCII letters match either case (no locale: the same as tolower in
    // the "C" locale); other bytes only themselves.
    if (x < 0x80 && y < 0x80 && (x | 0x20) == (y | 0x20) && (x | 0x20) >= 'a' && (x | 0x20) <= 'z')
      continue;
    return false;
  }
  return true;
}

// Restores a member on scope exit, even when a field throws.
struct RowBufferScope {
  const pdx::Record*& slot;
  ~RowBufferScope() { slot = nullptr; }
};

}  // namespace

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() {
  // A descendant closes itself in its own destructor (its Internal* calls
  // are gone by now); here only the data sources are let go.
  for (TDataSource* source : dataSources_) source->dataSet_ = nullptr;
}

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset", this);
}

// A failed open throws before the event is sent, so deActiveChange follows only a change that took
// place.
void TDataSet::SetActive(bool value) {
  if (value == Active()) return;
  if (value)
    OpenCursor();
  else
    CloseCursor();
  DataEvent(deActiveChange);
}

void TDataSet::OpenCursor() {
  std::vector<pdx::FieldDesc> descs;
  int codePage = 0;
  // Stands outside the try: when InternalOpen itself throws, InternalClose is not called for it.
  InternalOpen(&descs, &codePage);
  try {
    codePage_ = codePage;
    recordSize_ = 0;
    // The record ends where its furthest field ends: fields at offset 0 size 4 and offset 4 size
    // 10 give 14.
    for (const auto& d : descs) recordSize_ = std::max(recordSize_, d.offset + d.size);
    CreateFields(descs);
    state_ = dsBrowse;
    modified_ = false;
    locked_ = false;
    seq_ = InternalRecordCount() > 0 ? 0 : -1;
    ReadCurrent();
    bof_ = true;
    eof_ = seq_ < 0;
  } catch (...) {
    // A half-done open is undone: the dataset stays closed.
    state_ = dsInactive;
    fields_.clear();
    seq_ = -1;
    InternalClose();
    throw;
  }
}

void TDataSet::CloseCursor() {
  // A pending edit is dropped, never stored; its lock goes with it.
  if (locked_) InternalUnlock();
  locked_ = false;
  modified_ = false;
  DropEditBuffer();
  current_ = pdx::Record();
  state_ = dsInactive;
  seq_ = -1;
  bof_ = eof_ = true;
  // The field objects die here, so a TField pointer taken while the dataset was open must not be
  // used afterwards.
  fields_.clear();
  InternalClose();
}

void TDataSet::CreateFields(const std::vector<pdx::FieldDesc>& descs) {
  fields_.clear();
  for (size_t i = 0; i < descs.size(); ++i) {
    const pdx::FieldDesc& d = descs[i];
    const int index = static_cast<int>(i);
    std::unique_ptr<TField> field;
    switch (d.type) {
      case pdx::FieldType::kAlpha:
        field = std::make_unique<TStringField>(this, index, d);
        break;
      case pdx::FieldType::kShort:
        field = std::make_unique<TSmallintField>(this, index, d);
        break;
      case pdx::FieldType::kLong:
        field = std::make_unique<TIntegerField>(this, index, d);
        break;
      case pdx::FieldType::kAutoInc:
        field = std::make_unique<TAutoIncField>(this, index, d);
        break;
      case pdx::FieldType::kNumber:
        field = std::make_unique<TFloatField>(this, index, d);
        break;
      case pdx::FieldType::kCurrency:
        field = std::make_unique<TCurrencyField>(this, index, d);
        break;
      case pdx::FieldType::kBcd:
        field = std::make_unique<TBCDField>(this, index, d);
        break;
      case pdx::FieldType::kLogical:
        field = std::make_unique<TBooleanField>(this, index, d);
        break;
      case pdx::FieldType::kDate:
        field = std::make_unique<TDateField>(this, index, d);
        break;
      case pdx::FieldType::kTime:
        field = std::make_unique<TTimeField>(this, index, d);
        break;
      case pdx::FieldType::kTimestamp:
        field = std::make_unique<TDateTimeField>(this, index, d);
        break;
      case pdx::FieldType::kBytes:
        field = std::make_unique<TBytesField>(this, index, d);
        break;
      case pdx::FieldType::kMemo:
      case pdx::FieldType::kFmtMemo:
        field = std::make_unique<TMemoField>(this, index, d);
        break;
      case pdx::FieldType::kGraphic:
        field = std::make_unique<TGraphicField>(this, index, d);
        break;
      case pdx::FieldType::kBinary:
      case pdx::FieldType::kOle:
        field = std::make_unique<TBlobField>(this, index, d);
        break;
    }
    // A type the switch does not cover still gets a field, shown as raw bytes. Skipping it would
    // shift later fields away from their engine index.
    if (!field) field = std::make_unique<TBytesField>(this, index, d);
    fields_.push_back(std::move(field));
  }
}

void TDataSet::DropEditBuffer() {
  // Emptied, not freed: the next Edit copies into the same capacity.
  edit_.data.clear();
  if (!edit_.new_blobs.empty()) edit_.new_blobs.clear();
}

pdx::Record TDataSet::BlankRecord() const {
  pdx::Record rec;
  rec.data.assign(recordSize_, 0);
  return rec;
}

// Pulls the cursor back into range before reading: with 3 records left, seq_ 5 becomes 2; with
// none it becomes -1 and current_ is a zeroed record of full size.
void TDataSet::ReadCurrent() {
  const int count = InternalRecordCount();
  if (seq_ >= count) seq_ = count - 1;  // records removed by someone else
  if (seq_ < 0) {
    current_ = BlankRecord();
    return;
  }
  InternalRead(seq_, &current_);
}

void TDataSet::SetState(TDataSetState state) {
  if (state_ == state) return;
  state_ = state;
  DataEvent(deUpdateState);
}

void TDataSet::SendDataEvent(TDataEvent event, TField* field, int info) {
  // A source may leave (or another join) while being told: sources that
  // left meanwhile are skipped, without copying the list on the heap.
  datanotify::ForEachListed(dataSources_, dataSourcesVersion_,
                            [&](TDataSource* source) { source->DataEvent(event, field, info); });
}

int TDataSet::RecordCount() const {
  CheckActive();
  return InternalRecordCount();
}

bool TDataSet::IsEmpty() const {
  if (!Active()) return true;
  // A record being inserted counts as content, even when nothing is stored yet.
  return state_ != dsInsert && InternalRecordCount() == 0;
}

int TDataSet::RecNo() const {
  if (!Active()) return 0;
  // During an insert this is the place of the new record, not of the record seq_ still points at.
  if (state_ == dsInsert) return insertSeq_ + 1;
  return seq_ + 1;
}

void TDataSet::MoveTo(int seq, bool notifyScroll) {
  const int old = seq_;
  seq_ = seq;
  ReadCurrent();
  // Compared after ReadCurrent, which may have lowered seq_; the event carries the distance really
  // moved.
  if (notifyScroll && seq_ != old) DataEvent(deDataSetScroll, nullptr, seq_ - old);
}

void TDataSet::First() {
  CheckActive();
  EndEditForMove();
  // Counted after the pending edit has ended, since posting an insert adds a record.
  const int count = InternalRecordCount();
  MoveTo(count > 0 ? 0 : -1, true);
  bof_ = true;
  eof_ = count == 0;
}

void TDataSet::Last() {
  CheckActive();
  EndEditForMove();
  const int count = InternalRecordCount();
  MoveTo(count - 1, true);
  eof_ = true;
  bof_ = count == 0;
}

void TDataSet::Next() { MoveBy(1); }
void TDataSet::Prior() { MoveBy(-1); }

// Returns the distance really moved. With 10 records and seq_ 7, MoveBy(5) aims at 12, stops at 9,
// sets eof_ and returns 2. MoveBy(2) also lands on 9 but leaves eof_ false: the flag means that a
// move tried to pass the end, so a loop that runs until eof_ still handles the last record.
int TDataSet::MoveBy(int distance) {
  CheckActive();
  EndEditForMove();
  const int count = InternalRecordCount();
  if (count == 0) {
    MoveTo(-1, false);
    bof_ = eof_ = true;
    return 0;
  }
  const int from = std::clamp(seq_, 0, count - 1);
  const long target = static_cast<long>(from) + distance;
  const int to = static_cast<int>(std::clamp<long>(target, 0, count - 1));
  bof_ = eof_ = false;
  if (distance > 0 && target > count - 1) eof_ = true;
  if (distance < 0 && target < 0) bof_ = true;
  MoveTo(to, true);
  return to - from;
}

void TDataSet::SetRecNo(int value) {
  CheckActive();
  CheckBrowseMode();
  const int count = InternalRecordCount();
  if (count == 0 || value < 1) return;
  // A number past the end means the last record: with 10 records and seq_ 3, value 50 gives
  // min(50, 10) - 4 = 6, landing on seq_ 9.
  MoveBy(std::min(value, count) - (seq_ + 1));
}

bool TDataSet::CanModify() const { return Active() && !InternalReadOnly(); }

void TDataSet::Edit() {
  CheckActive();
  if (state_ == dsEdit || state_ == dsInsert) return;
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
  if (InternalRecordCount() == 0) {
    Insert();
    return;
  }
  // The lock comes before the re-read, so the copy being edited is taken while the lock is held.
  InternalLock(seq_);
  locked_ = true;
  try {
    // Edit what is stored now: another process may have changed it.
    InternalRead(seq_, &current_);
  } catch (...) {
    InternalUnlock();
    locked_ = false;
    throw;
  }
  // Into the buffer's kept capacity; its new_blobs are empty already.
  edit_.data = current_.data;
  if (!current_.new_blobs.empty()) edit_.new_blobs = current_.new_blobs;
  modified_ = false;
  SetState(dsEdit);
  // The re-read may have brought in values that differ from those the sources last saw.
  DataEvent(deRecordChange);
}

void TDataSet::BeginInsert(bool append) {
  CheckActive();
  CheckBrowseMode();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
  const int count = InternalRecordCount();
  appending_ = append || count == 0;
  // With 5 records and seq_ 2, Insert places the new record at 2 (RecNo 3) and Append at 5 (RecNo
  // 6). seq_ itself stays put, so Cancel can return to the old record.
  insertSeq_ = appending_ ? count : std::max(seq_, 0);
  // The edit buffer keeps its capacity from one edit to the next.
  edit_.data.assign(recordSize_, 0);
  edit_.new_blobs.clear();
  for (const auto& field : fields_) {
    const auto& def = field->Desc().default_value;
    // A default is copied only when it fills the field exactly, so memcpy cannot run into the
    // neighbouring field.
    if (def && def->size() == field->Desc().size && !field->IsBlob())
      std::memcpy(edit_.data.data() + field->Desc().offset, def->data(), def->size());
  }
  // Defaults do not count as changes: an insert nobody has touched is cancelled, not stored, when
  // the cursor moves.
  modified_ = false;
  SetState(dsInsert);
  DataEvent(deDataSetChange);
}

void TDataSet::Insert() { BeginInsert(false); }
void TDataSet::Append() { BeginInsert(true); }

void TDataSet::UpdateRecord() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deUpdateRecord);
}

void TDataSet::CheckRequiredFields() {
  for (const auto& field : fields_) {
    // An auto-increment field may be empty here even when it is required.
    if (!field->Required() || field->DataType() == ftAutoInc) continue;
    if (field->IsNull())
      throw EDatabaseError("Field '" + field->FieldName() + "' must have a value");
  }
}

void TDataSet::Post() { PostEdit(false); }

void TDataSet::FlushBuffers() {
  CheckActive();
  if (state_ == dsEdit || state_ == dsInsert) Post();
  InternalFlush();
}

// Stores the pending record. If a check or the store throws, the state, the lock and edit_ are
// left as they are, so the values can be corrected and posted again. moving is true only from
// EndEditForMove, whose callers read another record straight afterwards.
void TDataSet::PostEdit(bool moving) {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert)
    DatabaseError("Dataset not in edit or insert mode", this);
  UpdateRecord();
  CheckRequiredFields();
  int stored;
  if (state_ == dsEdit)
    stored = InternalModify(seq_, edit_);
  else
    stored = appending_ ? InternalAppend(edit_) : InternalInsert(insertSeq_, edit_);
  if (locked_) InternalUnlock();
  locked_ = false;
  modified_ = false;
  // The cursor stays on the stored record wherever it now stands.
  seq_ = stored;
  bof_ = eof_ = false;
  if (moving && dataSources_.empty()) {
    // A move reads the record it lands on right after this, and nobody is
    // told anything in between: reading the stored record back would be
    // read for nobody. What was stored stands in for it until then.
    current_.data.swap(edit_.data);
    current_.new_blobs.swap(edit_.new_blobs);
    DropEditBuffer();
    state_ = dsBrowse;  // SetState: no source to tell
    return;
  }
  DropEditBuffer();
  try {
    ReadCurrent();
  } catch (...) {
    // The store itself succeeded; a failing re-read must not leave the
    // dataset pretending to still edit.
    SetState(dsBrowse);
    DataEvent(deDataSetChange);
    throw;
  }
  SetState(dsBrowse);
  DataEvent(deDataSetChange);
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  // Remembered now, because SetState below overwrites the state.
  const bool wasInsert = state_ == dsInsert;
  if (locked_) InternalUnlock();
  locked_ = false;
  modified_ = false;
  DropEditBuffer();
  SetState(dsBrowse);
  // Only an insert needs the re-read and new bof_ and eof_. After an edit, current_ still holds
  // what Edit read from the table, because changes went to edit_ alone.
  if (wasInsert) {
    ReadCurrent();
    bof_ = eof_ = seq_ < 0;
    DataEvent(deDataSetChange);
  } else {
    DataEvent(deRecordChange);
  }
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) return;
  // Must come before the test of modified_: a source may write a field in answer to the event, and
  // FieldChanged then sets the flag.
  UpdateRecord();
  if (modified_)
    Post();
  else
    Cancel();
}

// Works like CheckBrowseMode, but lets PostEdit skip reading the stored record back. Call it only
// when a MoveTo follows, since current_ may hold the posted buffer until then.
void TDataSet::EndEditForMove() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) return;
  UpdateRecord();
  if (modified_)
    PostEdit(true);
  else
    Cancel();
}

void TDataSet::Delete() {
  CheckActive();
  // The new record is not stored yet, so dropping the insert is all there is to delete.
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  if (InternalRecordCount() == 0)
    DatabaseError("Cannot perform this operation on an empty dataset", this);
  const int seq = seq_;
  // A pending change is never stored: the stored record is what goes. On
  // failure everything stays as it was, the pending change included.
  InternalDelete(seq);
  if (locked_) InternalUnlock();
  locked_ = false;
  modified_ = false;
  DropEditBuffer();
  const int count = InternalRecordCount();
  // The cursor takes the record that moved up into the gap: of 5 records, deleting seq 1 stays at
  // 1, while deleting the last, seq 4, goes to 3.
  seq_ = count == 0 ? -1 : std::min(seq, count - 1);
  ReadCurrent();
  bof_ = eof_ = count == 0;
  SetState(dsBrowse);
  DataEvent(deDataSetChange);
}

void TDataSet::Refresh() {
  // A pending change is posted here, not thrown away, before the record is read again.
  CheckBrowseMode();
  ReadCurrent();
  DataEvent(deDataSetChange);
}

TField* TDataSet::FindField(const std::string& name) const {
  for (const auto& field : fields_)
    if (SameText(field->FieldName(), name)) return field.get();
  return nullptr;
}

// Never returns null: an unknown name raises an error, where FindField leaves the test to the
// caller.
TField* TDataSet::FieldByName(const std::string& name) const {
  TField* field = FindField(name);
  if (field == nullptr) DatabaseError("Field '" + name + "' not found", this);
  return field;
}

// The order matters: a row being drawn comes before the pending edit, and that before the stored
// record. Null means there is no record to read, because the dataset is closed or empty.
const pdx::Record* TDataSet::ActiveBuffer() const {
  if (rowBuffer_ != nullptr) return rowBuffer_;
  if (state_ == dsEdit || state_ == dsInsert) return &edit_;
  if (state_ == dsBrowse && seq_ >= 0) return &current_;
  return nullptr;
}

uint8_t* TDataSet::FieldWriteBuffer(TField* field) {
  // Refused while a row is being drawn, even in edit mode: the fields then read from rowBuffer_,
  // but the write would land in edit_.
  if (rowBuffer_ != nullptr || (state_ != dsEdit && state_ != dsInsert))
    DatabaseError("Dataset not in edit or insert mode", this);
  if (field->ReadOnly())
    throw EDatabaseError("Field '" + field->FieldName() + "' cannot be modified");
  return edit_.data.data() + field->Desc().offset;
}

void TDataSet::FieldChanged(TField* field) {
  modified_ = true;
  DataEvent(deFieldChange, field);
}

// Blob data waiting in the record wins over what the table holds. A record too short for the
// field, or a field of zero bytes only, gives an empty result without asking the engine.
void TDataSet::ReadBlob(int fieldIndex, const pdx::Record& rec, std::vector<uint8_t>* out) {
  out->clear();
  auto it = rec.new_blobs.find(static_cast<size_t>(fieldIndex));
  if (it != rec.new_blobs.end()) {
    *out = it->second;
    return;
  }
  const pdx::FieldDesc& d = Fields(fieldIndex)->Desc();
  if (rec.data.size() < d.offset + d.size ||
      pdx::codec::all_zero(rec.data.data() + d.offset, d.size))
    return;
  InternalReadBlob(fieldIndex, rec, out);
}

int TDataSet::DisplayRowCount() const {
  if (!Active()) return 0;
  return InternalRecordCount() + (state_ == dsInsert ? 1 : 0);
}

bool TDataSet::ReadRecordAt(int recNo, pdx::Record* out) {
  if (!Active() || recNo < 1 || recNo > InternalRecordCount()) return false;
  // current_ serves this row without another read. It holds the stored values even during an edit
  // or insert, as pending ones live in edit_.
  if (recNo - 1 == seq_) {
    *out = current_;
    return true;
  }
  InternalRead(recNo - 1, out);
  return true;
}

bool TDataSet::ReadDisplayRow(int row, std::vector<std::string>* texts) {
  texts->clear();
  if (!Active() || row < 1 || row > DisplayRowCount()) return false;
  const bool editing = state_ == dsEdit || state_ == dsInsert;
  // The row being edited leaves rowBuffer_ null, so ActiveBuffer gives its fields the pending
  // values.
  if (!(editing && row == RecNo())) {
    int recNo = row;
    // Rows below the inserted one stand one further down than their records. With 5 records and an
    // insert at RecNo 3, row 2 is record 2, row 3 the new one and row 4 record 3.
    if (state_ == dsInsert && row > RecNo()) --recNo;
    if (!ReadRecordAt(recNo, &rowRecord_)) return false;
    rowBuffer_ = &rowRecord_;
  }
  RowBufferScope scope{rowBuffer_};
  texts->reserve(fields_.size());
  for (const auto& field : fields_) texts->push_back(field->DisplayText());
  return true;
}
