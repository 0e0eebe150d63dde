// TSession: starting the engine, connections per directory, passwords.
#include <algorithm>
#include <filesystem>

#include "DBTables.h"
#include "pdx/file.h"
#include "pdx/module.h"

namespace {

// Keeps a list of live sessions and, within a session, the engine, its connections and the tables
// opened through them. The engine starts on demand: DatabaseFor and AddPassword call Open first,
// and DatabaseFor then reuses or makes one connection per directory. A table registers itself when
// it opens, so that Close can shut tables, connections and engine in that order. FindSession turns
// a name into a session, and an empty name into the default one.
std::vector<TSession*>& SessionList() {
  static std::vector<TSession*> list;
  return list;
}

std::string& ProgramDirectoryValue() {
  static std::string dir = [] {
    // Until the program says otherwise: the directory of the running file.
    return pdx::program_directory();
  }();
  return dir;
}

// Adds a slash only if the last character is no separator: "data" becomes "data/", while "data/"
// stays. DatabaseFor relies on this to get the same map key for both spellings.
std::string WithSlash(std::string dir) {
  // Windows paths end in a backslash or a drive's colon as well.
  if (dir.empty() || pdx::last_separator(dir) != dir.size() - 1) dir += '/';
  return dir;
}

}  // namespace

TSession::TSession(TComponent* owner) : TComponent(owner) { SessionList().push_back(this); }

TSession::~TSession() {
  Close();
  auto& list = SessionList();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// Open reads this directory when it loads the engine, so a change made while the engine runs
// counts only after Close and a new Open.
void TSession::SetProgramDirectory(const std::string& directory) {
  ProgramDirectoryValue() = WithSlash(directory);
}

const std::string& TSession::ProgramDirectory() { return ProgramDirectoryValue(); }

void TSession::Open() {
  if (engine_) return;
  auto loaded = pdx::load_engine_module(ProgramDirectory());
  if (!loaded.ok()) {
    const pdx::Status& st = loaded.status();
    throw EDBEngineError(st.code(),
                         "An error occurred while attempting to initialize the Borland Database "
                         "Engine (error " +
                             EngineCodeText(st.code()) + ")",
                         st.messages());
  }
  engine_ = std::move(loaded).value();
}

void TSession::Close() {
  // Tables first: their handles must not outlive the engine.
  const std::vector<TTable*> tables = tables_;
  // Walks a copy, because a closing table calls UnregisterTable, which erases from tables_ and
  // would upset a loop over the member itself.
  for (TTable* table : tables) table->Close();
  tables_.clear();
  databases_.clear();
  engine_.reset();
}

void TSession::AddPassword(const std::string& password) {
  Open();
  engine_->add_password(password);
}

void TSession::RemoveAllPasswords() {
  if (engine_) engine_->clear_passwords();
}

// Returns true once the hook has supplied a password and the engine has it, which tells the caller
// to try again. No hook, or a hook that declines, gives false.
bool TSession::GetPassword() {
  if (!passwordHook_) return false;
  std::string password;
  if (!passwordHook_(&password)) return false;
  AddPassword(password);
  // Not kept here: the engine holds the session's passwords.
  std::fill(password.begin(), password.end(), '\0');
  return true;
}

pdx::Database* TSession::DatabaseFor(const std::string& databaseName) {
  Open();
  std::string directory;
  if (pdx::last_separator(databaseName) != std::string::npos) {
    directory = WithSlash(databaseName);
  } else if (databaseName.empty()) {
    // An empty name means the current directory; if that cannot be read, "." stands in for it.
    std::error_code error;
    std::u8string cwd = std::filesystem::current_path(error).u8string();
    directory = WithSlash(error ? std::string(".") : std::string(cwd.begin(), cwd.end()));
  } else {
    // Only directories name databases here; there are no aliases.
    throw EDBEngineError(pdx::err::kDirNotFound,
                         {"Unknown database.", "Database name: " + databaseName});
  }
  auto it = databases_.find(directory);
  if (it != databases_.end()) return it->second.get();
  auto connected = engine_->connect(directory);
  Check(connected.status());
  // The plain pointer is taken before the move below empties the result. The map keeps ownership,
  // so the pointer is good only until Close clears databases_.
  pdx::Database* db = connected.value().get();
  databases_.emplace(directory, std::move(connected).value());
  return db;
}

std::string TSession::DirectoryOf(const std::string& databaseName) {
  return WithSlash(DatabaseFor(databaseName)->directory());
}

void TSession::RegisterTable(TTable* table) {
  if (std::find(tables_.begin(), tables_.end(), table) == tables_.end()) tables_.push_back(table);
}

void TSession::UnregisterTable(TTable* table) {
  tables_.erase(std::remove(tables_.begin(), tables_.end(), table), tables_.end());
}

TSession& Session() {
  // Never destroyed: tables may be torn down after static destructors ran.
  static TSession* session = [] {
    auto* s = new TSession(nullptr);
    s->SetSessionName("Default");
    s->SetName("Session");
    return s;
  }();
  return *session;
}

TSession* FindSession(const std::string& name) {
  if (name.empty()) return &Session();
  // Called for its side effect: the first call creates the default session and so puts it in the
  // list searched below.
  Session();  // the default one always exists
  for (TSession* s : SessionList()) {
    const std::string& n = s->SessionName();
    // Names match without regard to case, byte by byte; the size test keeps std::equal from
    // running past the end of the shorter name.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return s;
  }
  return nullptr;
}
