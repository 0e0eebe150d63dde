// TDataSet: a cursor over records, with the states inactive, browse, edit
// and insert, its fields, and the notifications to its data sources.
//
// The record buffers: the current record's stored bytes and, in edit and
// insert mode, an edit buffer the fields write into. Every move first ends a
// pending edit (changed: post; unchanged: cancel); a failed post stops the
// move and leaves the record in edit mode with its change. Closing drops a
// pending edit without storing it. There is no transaction: each post is
// final by itself. Descendants supply the records (TTable, over the engine).
//
// The dataset owns its fields. Data sources are not owned; they detach when
// either side is destroyed. GUI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Classes.h"
#include "DBErrors.h"
#include "Fields.h"
#include "pdx/table.h"

class TDataSource;

enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

enum TDataEvent {
  deFieldChange,    // info: unused; field: the field
  deRecordChange,   // the current record's values (field null)
  deDataSetChange,  // anything may have changed
  deDataSetScroll,  // info: distance moved
  deUpdateRecord,   // before a post: clients write pending text
  deUpdateState,    // state changed between browse, edit and insert
  deActiveChange,   // opened or closed
};

class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;

  // --- Opening and closing
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  // Drops a pending edit without storing it and releases its lock.
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }

  // --- Moving. Each first ends a pending edit (CheckBrowseMode).
  void First();
  void Last();
  void Next();
  void Prior();
  // Moves up to `distance` records; returns how far it moved. Sets Eof
  // (forward) or Bof (backward) when it runs out of records.
  int MoveBy(int distance);
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  int RecordCount() const;
  // 1-based position of the current record; 0 when there is none. In
  // insert mode: the position the new record is shown at.
  int RecNo() const;
  void SetRecNo(int value);
  bool IsEmpty() const;

  // --- Changing
  // Edit mode on the current record (takes the engine's record lock). On an
  // empty table it starts an insert instead.
  void Edit();
  // Starts a new blank record at the cursor (Insert) or after the last
  // record (Append).
  void Insert();
  void Append();
  // Stores the edit buffer: tells clients to write pending text, checks
  // required fields, then stores through the engine. The cursor stays on the
  // stored record wherever it now stands.
  void Post();
  // Posts a pending edit and makes every stored change safe on disk now
  // (the engine otherwise does so within a second).
  void FlushBuffers();
  // Drops the edit buffer (a new record disappears) and releases the lock.
  void Cancel();
  // Deletes the current record (in insert mode: discards the new record).
  void Delete();
  // Ends a pending edit: post when modified, cancel otherwise.
  void CheckBrowseMode();
  // Asks clients (UpdateData) to write pending editor text into fields.
  void UpdateRecord();
  // Reads the current record again from the engine (browse mode).
  void Refresh();

  // Open, and neither the dataset nor its table is read-only.
  bool CanModify() const;
  // The edit buffer differs from the stored record (a field was assigned).
  bool Modified() const { return modified_; }

  // --- Fields
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField* Fields(int index) const { return fields_.at(static_cast<size_t>(index)).get(); }
  // Without regard to case; "Table1: Field 'Idx' not found" (name as asked).
  TField* FieldByName(const std::string& name) const;
  TField* FindField(const std::string& name) const;

  // --- Display rows, for a grid that reads only the rows it shows.
  // Rows are numbered from 1; in insert mode the new record is one of them
  // (at RecNo()) and the records after it come one row later.
  int DisplayRowCount() const;
  // The row of the current record (0 when there is none).
  int DisplayRow() const { return RecNo(); }
  // DisplayText of every field of row `row`, in field order; the current
  // row shows its edit buffer. False when there is no such row (or the
  // dataset is closed). Does not move the cursor.
  bool ReadDisplayRow(int row, std::vector<std::string>* texts);
  // The stored record at 1-based recNo without moving the cursor.
  bool ReadRecordAt(int recNo, pdx::Record* out);

  // --- For fields (and their tests)
  // The record fields read: edit buffer in edit/insert, else current record
  // (a row record while ReadDisplayRow reads one). Null when there is none.
  const pdx::Record* ActiveBuffer() const;
  int CodePage() const { return codePage_; }
  void ReadBlob(int fieldIndex, const pdx::Record& rec, std::vector<uint8_t>* out);

 protected:
  // --- What a descendant supplies. Each raises EDBEngineError on failure.
  // Opens the source and returns its field descriptions and code page.
  virtual void InternalOpen(std::vector<pdx::FieldDesc>* fields, int* codePage) = 0;
  virtual void InternalClose() = 0;
  virtual bool InternalReadOnly() const = 0;
  virtual int InternalRecordCount() const = 0;
  virtual void InternalRead(int seq, pdx::Record* out) = 0;
  virtual void InternalReadBlob(int field, const pdx::Record& rec, std::vector<uint8_t>* out) = 0;
  virtual void InternalLock(int seq) = 0;
  virtual void InternalUnlock() = 0;
  // Each returns the record's 0-based sequence number afterwards.
  virtual int InternalModify(int seq, const pdx::Record& rec) = 0;
  virtual int InternalInsert(int seq, const pdx::Record& rec) = 0;
  virtual int InternalAppend(const pdx::Record& rec) = 0;
  // "Record no longer there" counts as success.
  virtual void InternalDelete(int seq) = 0;
  // Makes the stored changes durable; nothing to do for a source that
  // keeps nothing back.
  virtual void InternalFlush() {}

  // Raises "Table1: Cannot perform this operation on an open dataset".
  void CheckInactive() const;
  void CheckActive() const;

 private:
  friend class TField;
  friend class TBlobField;
  friend class TDataSource;
  void OpenCursor();
  void CloseCursor();
  void CreateFields(const std::vector<pdx::FieldDesc>& descs);
  void ReadCurrent();
  void MoveTo(int seq, bool notifyScroll);
  void SetState(TDataSetState state);
  void BeginInsert(bool append);
  void CheckRequiredFields();
  // Post; `moving`: a move (First, Last, MoveBy) follows at once and reads
  // the record it lands on.
  void PostEdit(bool moving);
  // CheckBrowseMode for a move that reads its target right after.
  void EndEditForMove();
  // Tells every data source; nothing to do (not even a call) without one.
  void DataEvent(TDataEvent event, TField* field = nullptr, int info = 0) {
    if (!dataSources_.empty()) SendDataEvent(event, field, info);
  }
  void SendDataEvent(TDataEvent event, TField* field, int info);
  uint8_t* FieldWriteBuffer(TField* field);
  void FieldChanged(TField* field);
  pdx::Record BlankRecord() const;
  void DropEditBuffer();

  TDataSetState state_ = dsInactive;
  std::vector<std::unique_ptr<TField>> fields_;
  std::vector<TDataSource*> dataSources_;
  unsigned dataSourcesVersion_ = 0;  // changes with every change of dataSources_
  int codePage_ = 0;
  uint32_t recordSize_ = 0;
  // Current record: 0-based sequence number, -1 when the table is empty.
  int seq_ = -1;
  bool bof_ = true;
  bool eof_ = true;
  pdx::Record current_;
  pdx::Record edit_;
  bool modified_ = false;
  bool locked_ = false;
  // Insert mode: where the new record goes (seq == count: appended).
  int insertSeq_ = 0;
  bool appending_ = false;
  // Set while ReadDisplayRow makes fields read a row record.
  const pdx::Record* rowBuffer_ = nullptr;
  pdx::Record rowRecord_;
};
