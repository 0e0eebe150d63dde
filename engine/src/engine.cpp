// Engine and Database: the session's passwords and directory connections.
#include <algorithm>
#include <cctype>

#include "check.h"
#include "pdx/engine.h"
#include "table_impl.h"

namespace pdx {
namespace {

// Connects callers to a directory and turns table names into file paths for opening and checking.
// EngineImpl holds the password list and hands each DirDatabase a pointer to it, so passwords
// added or cleared later affect connections that already exist. Opening, testing for and checking
// a table all go through find_file, where an empty path means that there is no such table and an
// error status means that the search itself failed.
bool same_name_ignoring_case(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Owns neither the file system nor the passwords, so it must not outlive the engine that made it.
class DirDatabase final : public Database {
 public:
  DirDatabase(FileSystem* fs, std::string dir, const std::vector<std::string>* passwords)
      : fs_(fs), dir_(std::move(dir)), passwords_(passwords) {}

  const std::string& directory() const override { return dir_; }

  Result<bool> table_exists(const std::string& name) override {
    auto path = find_file(name);
    if (!path.ok()) return path.status();
    return !path.value().empty();
  }

  Result<std::unique_ptr<Table>> open_table(const std::string& name,
                                            const OpenOptions& options) override {
    auto path = find_file(name);
    if (!path.ok()) return path.status();
    if (path.value().empty())
      return Status(err::kTableNotFound, "Table does not exist: " + dir_ + name);
    OpenRequest req;
    req.fs = fs_;
    req.path = path.value();
    req.options = options;
    req.passwords = passwords_;
    return TableImpl::open(req);
  }

  Result<std::vector<Problem>> check_table(const std::string& name,
                                           const ProgressFn& progress) override {
    auto path = find_file(name);
    if (!path.ok()) return path.status();
    if (path.value().empty())
      return Status(err::kTableNotFound, "Table does not exist: " + dir_ + name);
    // What a stopped program journaled is part of the table: finished
    // first, or named when it cannot be.
    Status journal = TableImpl::finish_journal(fs_, path.value());
    // The check runs even when the journal could not be finished, so the caller still learns about
    // the table itself. If the check fails as a whole, its own error is returned.
    auto problems = check_table_file(fs_, path.value(), progress);
    if (!journal.ok() && problems.ok())
      problems.value().insert(problems.value().begin(),
                              Problem{"journal", "the stores in the journal beside the table could not be finished: " +
                                                     journal.to_string()});
    return problems;
  }

 private:
  // The path of the regular file in the directory whose name matches without
  // regard to case; empty when there is none. An exact match wins.
  Result<std::string> find_file(const std::string& name) {
    // A slash would lead the lookup out of this directory's own entries.
    if (name.empty() || name.find('/') != std::string::npos)
      return Status(err::kInvalidArgument, "Invalid table name: " + name);
    FileStat exact = fs_->stat(dir_ + name);
    // A directory with exactly this name ends the search as not found, even if a file differs from
    // it only in case.
    if (exact.exists) return exact.is_directory ? std::string() : dir_ + name;
    auto names = fs_->list(dir_);
    if (!names.ok()) return names.status();
    for (const auto& n : names.value()) {
      if (!same_name_ignoring_case(n, name)) continue;
      // Skips directories whose name matches, so that a regular file later in the list can still
      // be found.
      FileStat st = fs_->stat(dir_ + n);
      if (st.exists && !st.is_directory) return dir_ + n;
    }
    return std::string();
  }

  FileSystem* fs_;
  std::string dir_;
  const std::vector<std::string>* passwords_;
};

class EngineImpl final : public Engine {
 public:
  // A null pointer selects the default file system; a given one stays the caller's and must
  // outlive the engine.
  explicit EngineImpl(FileSystem* fs) : fs_(fs ? fs : default_file_system()) {}

  void add_password(const std::string& password) override { passwords_.push_back(password); }
  void clear_passwords() override { passwords_.clear(); }

  Result<std::unique_ptr<Database>> connect(const std::string& directory) override {
    std::string dir = directory.empty() ? "./" : directory;
    // Paths are formed as dir_ + name, so the slash has to be there.
    if (dir.back() != '/') dir += '/';
    FileStat st = fs_->stat(dir);
    if (!st.exists || !st.is_directory)
      return Status(err::kDirNotFound, "Directory not found: " + directory);
    return std::unique_ptr<Database>(new DirDatabase(fs_, dir, &passwords_));
  }

 private:
  FileSystem* fs_;
  std::vector<std::string> passwords_;
};

}  // namespace

std::unique_ptr<Engine> create_engine(FileSystem* fs) { return std::make_unique<EngineImpl>(fs); }

}  // namespace pdx
