// TTable: a dataset over one engine table.
#include <algorithm>

#include "DBTables.h"
#include "pdx/engine.h"
#include "pdx/file.h"

namespace {

// Presents an engine table as a dataset. InternalOpen checks the properties, gets the connection
// for the table's directory from the session, opens the table and registers it there;
// InternalClose undoes this. In between, the record calls go through handle_, and failing engine
// statuses are passed to Check. The setters call CheckInactive first, because the properties are
// read while opening and a later change would not reach the open handle.
std::string UpperExtension(const std::string& name) {
  const size_t slash = pdx::last_separator(name);
  const size_t dot = name.rfind('.');
  // A dot before the last separator belongs to a directory: "my.dir/orders" has no extension,
  // while "my.dir/orders.dbf" gives ".DBF".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  std::string ext = name.substr(dot);
  for (auto& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

// Being noreturn, it lets the cases in CheckDriver end without a break.
[[noreturn]] void DriverNotAvailable(const char* driver) {
  throw EDBEngineError(pdx::err::kUnsupported,
                       {"Driver not available.", std::string("Driver: ") + driver});
}

}  // namespace

TTable::TTable(TComponent* owner) : TDataSet(owner) {}

TTable::~TTable() { Close(); }

void TTable::SetSessionName(const std::string& value) {
  CheckInactive();
  sessionName_ = value;
}
void TTable::SetDatabaseName(const std::string& value) {
  CheckInactive();
  databaseName_ = value;
}
void TTable::SetTableName(const std::string& value) {
  CheckInactive();
  tableName_ = value;
}
void TTable::SetTableType(TTableType value) {
  CheckInactive();
  tableType_ = value;
}
void TTable::SetExclusive(bool value) {
  CheckInactive();
  exclusive_ = value;
}
void TTable::SetReadOnly(bool value) {
  CheckInactive();
  readOnly_ = value;
}
void TTable::SetDefaultIndex(bool value) {
  CheckInactive();
  defaultIndex_ = value;
}
void TTable::SetIndexName(const std::string& value) {
  CheckInactive();
  indexName_ = value;
}
void TTable::SetIndexFieldNames(const std::string& value) {
  CheckInactive();
  indexFieldNames_ = value;
}

// Looks the session up by name on each call, so the session must exist by the time the table is
// used, not when the name is set.
TSession& TTable::DBSession() const {
  TSession* session = FindSession(sessionName_);
  if (session == nullptr) DatabaseError("Session name missing: " + sessionName_, this);
  return *session;
}

void TTable::CheckDriver() const {
  switch (tableType_) {
    case ttParadox:
      return;
    case ttDBase:
      DriverNotAvailable("DBASE");
    case ttFoxPro:
      DriverNotAvailable("FOXPRO");
    case ttASCII:
      DriverNotAvailable("ASCIIDRV");
    case ttDefault: {
      // With the default type the extension alone decides, in either case of letters: "orders.dbf"
      // is refused as DBASE.
      const std::string ext = UpperExtension(tableName_);
      if (ext == ".DBF") DriverNotAvailable("DBASE");
      if (ext == ".TXT") DriverNotAvailable("ASCIIDRV");
      return;  // ".DB", no extension or any other: PARADOX
    }
  }
}

namespace {

// The connection's database name and the file name inside it; a table name
// holding a directory overrides the database name.
void SplitTableName(const std::string& databaseName, const std::string& tableName,
                    std::string* dbOut, std::string* nameOut) {
  // The separator stays with the directory, since DatabaseFor accepts a non-empty name only if it
  // contains one. "data/orders" splits into "data/" and "orders.DB".
  const size_t slash = pdx::last_separator(tableName);
  if (slash == std::string::npos) {
    *dbOut = databaseName;
    *nameOut = tableName;
  } else {
    *dbOut = tableName.substr(0, slash + 1);
    *nameOut = tableName.substr(slash + 1);
  }
  // A name without an extension gets the Paradox one.
  if (nameOut->find('.') == std::string::npos) *nameOut += ".DB";
}

}  // namespace

bool TTable::Exists() {
  // An open table answers without asking the engine. Otherwise the call may start the engine and
  // open a connection, which then stays in the session.
  if (Active()) return true;
  if (tableName_.empty()) return false;
  std::string db, name;
  SplitTableName(databaseName_, tableName_, &db, &name);
  auto found = DBSession().DatabaseFor(db)->table_exists(name);
  Check(found.status());
  return found.value();
}

// The checks that need no engine come first, so a bad property fails before anything is loaded or
// connected.
void TTable::InternalOpen(std::vector<pdx::FieldDesc>* fields, int* codePage) {
  if (tableName_.empty()) DatabaseError("Missing TableName property", this);
  CheckDriver();
  if (!indexName_.empty() || !indexFieldNames_.empty())
    DatabaseError("Only the table's default order is available", this);
  TSession& session = DBSession();
  std::string db, name;
  SplitTableName(databaseName_, tableName_, &db, &name);
  pdx::Database* database = session.DatabaseFor(db);

  pdx::OpenOptions options;
  options.read_only = readOnly_;
  options.exclusive = exclusive_;
  // Repeats until the table opens or an error is left that nothing here can cure. A read-only
  // refusal is retried once at most, as the flag is then set; a rights refusal is retried for as
  // long as GetPassword supplies another password.
  for (;;) {
    auto opened = database->open_table(name, options);
    if (opened.ok()) {
      handle_ = std::move(opened).value();
      break;
    }
    const pdx::Status& st = opened.status();
    if (st.code() == pdx::err::kReadOnly && !options.read_only) {
      options.read_only = true;  // silently, as the engine allows only reading
      continue;
    }
    if (st.code() == pdx::err::kNoRights && session.GetPassword()) continue;
    throw EDBEngineError(st);
  }
  // The table counts as read-only if the open fell back to reading or if the engine lists reasons
  // against writing, even when the open itself succeeded.
  openReadOnly_ = options.read_only || !handle_->info().read_only_reasons.empty();
  readOnlyReasons_ = handle_->info().read_only_reasons;
  *fields = handle_->fields();
  *codePage = handle_->info().code_page;
  // Remembered so that InternalClose unregisters from this same session without a lookup by name.
  // Registering comes last, so an open that throws earlier leaves no entry in the session.
  openSession_ = &session;
  session.RegisterTable(this);
}

void TTable::InternalClose() {
  // openSession_ is null if the open never got as far as registering, so closing after a failed
  // open works too.
  if (openSession_ != nullptr) openSession_->UnregisterTable(this);
  openSession_ = nullptr;
  handle_.reset();
  openReadOnly_ = false;
  readOnlyReasons_.clear();
}

// Joins what the program asked for with what the open found; only the second part is reset on
// closing.
bool TTable::InternalReadOnly() const { return readOnly_ || openReadOnly_; }

int TTable::InternalRecordCount() const {
  return handle_ ? static_cast<int>(handle_->record_count()) : 0;
}

// The calls a walk makes per record test the status inline and leave the
// raising (and the building of the error) to Check.
void TTable::InternalRead(int seq, pdx::Record* out) {
  const pdx::Status st = handle_->read(static_cast<uint32_t>(seq), out);
  if (!st.ok()) Check(st);
}

void TTable::InternalReadBlob(int field, const pdx::Record& rec, std::vector<uint8_t>* out) {
  Check(handle_->read_blob(static_cast<size_t>(field), rec, out));
}

void TTable::InternalLock(int seq) {
  const pdx::Status st = handle_->lock_record(static_cast<uint32_t>(seq));
  if (!st.ok()) Check(st);
}

void TTable::InternalUnlock() {
  // Does nothing without a handle, so an unlock during or after closing is harmless.
  if (handle_) handle_->unlock_record();
}

int TTable::InternalModify(int seq, const pdx::Record& rec) {
  auto stored = handle_->modify(static_cast<uint32_t>(seq), rec);
  if (!stored.ok()) Check(stored.status());
  // The record number comes from the engine's answer, so callers should go on with it rather than
  // with the seq they passed in.
  return static_cast<int>(*stored);
}

int TTable::InternalInsert(int seq, const pdx::Record& rec) {
  auto stored = handle_->insert(static_cast<uint32_t>(seq), rec);
  Check(stored.status());
  return static_cast<int>(stored.value());
}

int TTable::InternalAppend(const pdx::Record& rec) {
  auto stored = handle_->append(rec);
  Check(stored.status());
  return static_cast<int>(stored.value());
}

void TTable::InternalFlush() { Check(handle_->sync()); }

void TTable::InternalDelete(int seq) {
  const pdx::Status st = handle_->remove(static_cast<uint32_t>(seq));
  // Gone already (another user deleted it): what was asked for is done.
  if (st.code() == pdx::err::kRecordGone) return;
  Check(st);
}
