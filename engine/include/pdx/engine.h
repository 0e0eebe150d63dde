// pdx::Engine: the Paradox table engine's entry point. Start here.
//
//   auto engine = pdx::create_engine();            // or load_engine_module()
//   auto db = engine->connect("/data/items/");      // a directory
//   auto table = (*db)->open_table("StdItems.DB", {});
//
// An Engine holds the session's passwords. A Database is a connection to one
// directory. Both are used by one thread at a time; the Engine must outlive
// every Database and Table made from it. Every call reports failure as a
// Status (pdx/status.h); none throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdx/file.h"
#include "pdx/status.h"
#include "pdx/table.h"

namespace pdx {

struct OpenOptions {
  bool read_only = false;   // otherwise read-write
  bool exclusive = false;   // otherwise shared
};

// One finding of a consistency check: which check failed, and how.
struct Problem {
  std::string check;    // short name of the check, e.g. "chain", "record-count", "px"
  std::string message;  // "block chain loops at block 17"
};

class Database {
 public:
  virtual ~Database() = default;

  // The directory, always ending in '/'.
  virtual const std::string& directory() const = 0;

  // Whether a table file of this name exists here. The name is compared
  // without regard to letter case; a directory of that name does not count.
  virtual Result<bool> table_exists(const std::string& name) = 0;

  // Opens a Paradox table by file name (matched without regard to case).
  // Read-write refused for lack of write access: err::kReadOnly. Password
  // protected and no session password matches: err::kNoRights. Every other
  // refusal has its own code (err::kTableNotFound, err::kCorrupt*, ...).
  virtual Result<std::unique_ptr<Table>> open_table(const std::string& name,
                                                    const OpenOptions& options) = 0;

  // Reads the table and its companions without writing anything and lists
  // every problem found. Fails only when the file cannot be read at all.
  virtual Result<std::vector<Problem>> check_table(const std::string& name,
                                                   const ProgressFn& progress) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Interface version a module must report to be accepted.
  static constexpr int kApiVersion = 3;  // 2: secondary indexes; 3: Status owns its messages by pointer

  // Adds a password to the session's list; tables whose stored checksum
  // matches any listed password open.
  virtual void add_password(const std::string& password) = 0;
  virtual void clear_passwords() = 0;

  // Connects to a directory. err::kDirNotFound when it is not a directory.
  virtual Result<std::unique_ptr<Database>> connect(const std::string& directory) = 0;
};

// An engine on the given file system (the POSIX one when null). The file
// system must outlive the engine.
std::unique_ptr<Engine> create_engine(FileSystem* fs = nullptr);

}  // namespace pdx
