#include "cmd_renumber.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "DB.h"
#include "ItemRenumber.h"
#include "pdx/file.h"
#include "pdx/module.h"

namespace pdxtool {
namespace {

int usage(const std::string& message) {
  std::fprintf(stderr, "pdxtool: renumber: %s\nTry 'pdxtool --help'.\n", message.c_str());
  return 64;
}

// "renumber: n/total records" on a terminal, a few times a second. Called
// for every record: most calls only count down; the clock is read once every
// kClockEvery records.
class TerminalProgress {
 public:
  TerminalProgress() : tty_(isatty(2) == 1) {}
  ~TerminalProgress() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
  }
  // Off a terminal nothing is shown: the walk need not report at all.
  bool Shown() const { return tty_; }
  void operator()(int number, int total) {
    if (--countdown_ > 0) return;
    countdown_ = kClockEvery;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\rrenumber: %d/%d records", number + 1, total);
  }

 private:
  static constexpr int kClockEvery = 1024;
  bool tty_;
  bool shown_ = false;
  int countdown_ = kClockEvery;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The walk goes through the data components, which load the engine module
// from the tool's own folder. Installed (cmake --install), the module lies in
// a folder of its own under the library directory instead: there it is
// taken from when it is not beside the tool.
void find_engine_module() {
#ifdef PDXTOOL_INSTALLED_MODULE_DIR
  namespace fs = std::filesystem;
  const std::string beside = TSession::ProgramDirectory();
  std::error_code ec;
  if (fs::exists(beside + pdx::engine_module_name(), ec)) return;
  const std::string installed = beside + PDXTOOL_INSTALLED_MODULE_DIR + "/";
  if (fs::exists(installed + pdx::engine_module_name(), ec)) TSession::SetProgramDirectory(installed);
#endif
}

}  // namespace

const char* renumber_help() {
  return "  renumber FILE [--field NAME] [--password P]\n"
         "      write 0, 1, 2, ... into field NAME (default Idx) of every record in record\n"
         "      order, each record stored as the walk moves on; exit 1 when a store stops\n"
         "      the walk (the records before it keep their new numbers)\n";
}

int run_renumber(const std::vector<std::string>& args) {
  std::string file, field = kItemNumberField;
  std::vector<std::string> passwords;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--field" || a == "--password") {
      if (i + 1 >= args.size()) return usage(a + " needs a value");
      (a == "--field" ? field : passwords.emplace_back()) = args[++i];
    } else if (a.rfind("--field=", 0) == 0) {
      field = a.substr(8);
    } else if (a.rfind("--password=", 0) == 0) {
      passwords.push_back(a.substr(11));
    } else if (a.rfind("--", 0) == 0) {
      return usage("unknown option " + a);
    } else if (file.empty()) {
      file = a;
    } else {
      return usage("needs exactly one FILE");
    }
  }
  if (file.empty()) return usage("needs a FILE");

  size_t slash = pdx::last_separator(file);
  std::string dir = slash == std::string::npos ? "./" : file.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);

  find_engine_module();
  std::unique_ptr<TTable> table;
  try {
    for (const auto& p : passwords) Session().AddPassword(p);
    table = std::make_unique<TTable>(nullptr);
    table->SetName("Table1");
    table->SetDatabaseName(dir);
    table->SetTableName(name);
    if (!table->Exists()) {
      std::fprintf(stderr, "pdxtool: %s: no such table\n", file.c_str());
      return 2;
    }
    table->Open();
  } catch (const Exception& e) {
    std::fprintf(stderr, "pdxtool: %s: %s\n", file.c_str(), e.Message().c_str());
    return 2;
  }

  TerminalProgress progress;
  try {
    TRenumberProgress report;
    if (progress.Shown()) report = [&](int n, int total) { progress(n, total); };
    RenumberItems(*table, report, field);
  } catch (const Exception& e) {
    std::fprintf(stderr, "pdxtool: %s: renumbering stopped at row %d: %s\n", file.c_str(),
                 table->RecNo() - 1, e.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace pdxtool
