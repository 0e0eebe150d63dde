// TSession and TTable: the data components over the table engine.
//
// The session "Default" exists from platform start (Session()); it starts the
// engine at its first use by loading the engine module from the program
// directory, keeps one connection per directory open, and holds the passwords
// added to it (in memory only: never logged, never written anywhere). A
// session outlives the tables that use it; closing it closes them first.
// GUI thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataSet.h"

namespace pdx {
class Engine;
class Database;
class Table;
}  // namespace pdx

class TTable;

class TSession : public TComponent {
 public:
  explicit TSession(TComponent* owner);
  ~TSession() override;

  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name) { sessionName_ = name; }

  // Where the engine module is loaded from; the program sets it to its own
  // directory. Shared by every session.
  static void SetProgramDirectory(const std::string& directory);
  static const std::string& ProgramDirectory();

  // Starts the engine if it has not been. On failure: EDBEngineError "An
  // error occurred while attempting to initialize the Borland Database
  // Engine (error $2108)" (the engine's code).
  void Open();
  // Closes every table of this session, drops the connections, releases
  // the engine and forgets the passwords.
  void Close();
  bool Active() const { return engine_ != nullptr; }

  void AddPassword(const std::string& password);
  void RemoveAllPasswords();
  // Asked when a table needs a password: fills *password and returns true
  // (OK), or returns false (Cancel). Without a hook, opening such a table
  // fails with the engine's error.
  void SetPasswordHook(std::function<bool(std::string* password)> hook) {
    passwordHook_ = std::move(hook);
  }
  // Runs the hook; on OK adds the password and returns true.
  bool GetPassword();

  // The connection for a database name (starts the engine; opens the
  // connection once and keeps it). A name holding '/' names a directory.
  pdx::Database* DatabaseFor(const std::string& databaseName);
  // The directory the engine reports for that connection, ending in '/'.
  std::string DirectoryOf(const std::string& databaseName);

 private:
  friend class TTable;
  void RegisterTable(TTable* table);
  void UnregisterTable(TTable* table);

  std::string sessionName_;
  std::unique_ptr<pdx::Engine> engine_;
  std::map<std::string, std::unique_ptr<pdx::Database>> databases_;
  std::function<bool(std::string*)> passwordHook_;
  std::vector<TTable*> tables_;
};

// The default session "Default", made at platform start.
TSession& Session();
// The session of that name ("" or "Default": the default); null when none.
TSession* FindSession(const std::string& name);

enum TTableType { ttDefault, ttParadox, ttDBase, ttFoxPro, ttASCII };

class TTable : public TDataSet {
 public:
  explicit TTable(TComponent* owner);
  ~TTable() override;

  // Settings; changing one on an open table raises "Table1: Cannot perform
  // this operation on an open dataset".
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& value);
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& value);
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& value);
  TTableType TableType() const { return tableType_; }
  void SetTableType(TTableType value);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  // Asks for read-only access.
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool DefaultIndex() const { return defaultIndex_; }
  void SetDefaultIndex(bool value);
  const std::string& IndexName() const { return indexName_; }
  void SetIndexName(const std::string& value);
  const std::string& IndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const std::string& value);

  // The session named by SessionName (EDatabaseError when there is none).
  TSession& DBSession() const;
  // Whether the table file exists: an open table does; an empty TableName
  // does not; otherwise starts the session and asks its connection.
  bool Exists();
  // Open and the engine allows only reading (asked for or not).
  bool IsReadOnlyOpen() const { return Active() && openReadOnly_; }
  // Why the engine opened the table read-only (empty when writable).
  const std::vector<std::string>& ReadOnlyReasons() const { return readOnlyReasons_; }

 protected:
  void InternalOpen(std::vector<pdx::FieldDesc>* fields, int* codePage) override;
  void InternalClose() override;
  bool InternalReadOnly() const override;
  int InternalRecordCount() const override;
  void InternalRead(int seq, pdx::Record* out) override;
  void InternalReadBlob(int field, const pdx::Record& rec, std::vector<uint8_t>* out) override;
  void InternalLock(int seq) override;
  void InternalUnlock() override;
  int InternalModify(int seq, const pdx::Record& rec) override;
  int InternalInsert(int seq, const pdx::Record& rec) override;
  int InternalAppend(const pdx::Record& rec) override;
  void InternalDelete(int seq) override;
  void InternalFlush() override;

 private:
  friend class TSession;
  void CheckDriver() const;

  std::string sessionName_ = "Default";
  std::string databaseName_;
  std::string tableName_;
  TTableType tableType_ = ttDefault;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool defaultIndex_ = true;
  std::string indexName_;
  std::string indexFieldNames_;

  TSession* openSession_ = nullptr;
  std::unique_ptr<pdx::Table> handle_;
  bool openReadOnly_ = false;
  std::vector<std::string> readOnlyReasons_;
};
