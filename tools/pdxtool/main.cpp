// pdxtool: the command-line companion. Each command is one row of kCommands;
// a command gets its parsed arguments and returns the process exit code.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cmd_create.h"
#include "cmd_index.h"
#include "cmd_edit.h"
#include "cmd_export_sql.h"
#include "cmd_recover.h"
#include "console.h"
#ifdef PDXTOOL_RENUMBER
#include "cmd_renumber.h"
#endif
#include "dump_format.h"
#include "index_info.h"
#include "pdx/engine.h"
#include "pdx/text.h"
#include "renumero_version.h"

namespace {

// Exit codes, also listed in --help.
constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;  // check found problems, or reading stopped on bad data
// Also the answer of dump when --index names an index it cannot use, and of check when check_table
// itself fails.
constexpr int kExitCannotOpen = 2;
constexpr int kExitUsage = 64;

// Filled by main from the command line. Options a command does not accept are refused there, so
// their fields keep these defaults. By the time a command runs, files holds exactly one entry,
// which is why the commands read files[0] without a test.
struct Args {
  std::vector<std::string> files;
  std::vector<std::string> passwords;
  bool text = false;
  bool full_blobs = false;
  bool csv = false;
  std::string index;  // dump --index NAME
};

// One row drives three things: the lookup by name in main, the list of options main lets through,
// and the command's two lines in --help.
struct Command {
  const char* name;
  const char* usage;    // arguments after the command name
  const char* summary;
  // Options the command accepts, by their long name without dashes.
  std::vector<std::string> options;
  // Called last in main, once the arguments have passed; its result becomes the exit code of the
  // process.
  int (*run)(const Args&);
};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "pdxtool: %s\nTry 'pdxtool --help'.\n", message.c_str());
  return kExitUsage;
}

// Joins all messages of the status with "; " and puts the engine's code behind them, so two
// messages on t.db come out as "pdxtool: t.db: first; second ($2702)".
void report(const pdx::Status& st, const std::string& what) {
  std::string text;
  for (const auto& m : st.messages()) text += (text.empty() ? "" : "; ") + m;
  std::fprintf(stderr, "pdxtool: %s: %s (%s)\n", what.c_str(), text.c_str(),
               st.code_text().c_str());
}

// Shows "label: done/total" on stderr at most a few times a second, and only
// when stderr is a terminal, so scripts and logs stay clean.
class Progress {
 public:
  explicit Progress(std::string label) : label_(std::move(label)), tty_(isatty(2) == 1) {}
  // Returns to the start of the line and erases it, but only if something was drawn; a run that
  // showed nothing writes no control bytes.
  ~Progress() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
  }
  // The returned function holds this object's address, so the Progress must outlive the call it is
  // passed to; the commands keep it as a local variable for that. Without a terminal the result is
  // an empty function.
  pdx::ProgressFn fn() {
    if (!tty_) return {};
    return [this](uint64_t done, uint64_t total) {
      auto now = std::chrono::steady_clock::now();
      // last_ starts at construction, so work that ends within 200 ms never draws a line. After
      // that, a call draws only if 200 ms have passed since the last drawing, however often the
      // engine reports.
      if (now - last_ >= std::chrono::milliseconds(200)) {
        last_ = now;
        shown_ = true;
        std::fprintf(stderr, "\r%s: %llu/%llu records", label_.c_str(),
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
      }
      return true;
    };
  }

 private:
  std::string label_;
  bool tty_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// What an open table needs, kept together for the length of a command. Members are destroyed in
// reverse order of declaration, so the table goes first, then the database, then the engine; keep
// that order when adding a member.
struct Opened {
  std::unique_ptr<pdx::Engine> engine;
  std::unique_ptr<pdx::Database> db;
  std::unique_ptr<pdx::Table> table;
  std::string name;
};

// Splits FILE into its directory and file name and connects to the directory.
bool connect(const std::string& path, const Args& args, Opened* o) {
  // The directory keeps its separator: "data/t.db" gives "data/" and "t.db", and "/t.db" gives "/"
  // rather than an empty string. A bare "t.db" is looked for in ".".
  size_t slash = pdx::last_separator(path);
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  o->name = slash == std::string::npos ? path : path.substr(slash + 1);
  o->engine = pdx::create_engine();
  // Every password is handed over before the connection is made, so all of them are there when a
  // table is opened later.
  for (const auto& p : args.passwords) o->engine->add_password(p);
  auto db = o->engine->connect(dir);
  if (!db.ok()) {
    report(db.status(), path);
    return false;
  }
  o->db = std::move(db.value());
  return true;
}

// On failure the reason has already been reported, so a caller only has to return its exit code.
// On success the table, its database and its engine all live in o.
bool open_read_only(const std::string& path, const Args& args, Opened* o) {
  if (!connect(path, args, o)) return false;
  pdx::OpenOptions opt;
  opt.read_only = true;
  auto t = o->db->open_table(o->name, opt);
  if (!t.ok()) {
    report(t.status(), path);
    return false;
  }
  o->table = std::move(t.value());
  return true;
}

// Names that do not decode in the table's code page are shown as escaped bytes instead of being
// dropped.
std::string readable(int code_page, const std::string& bytes) {
  if (auto u = pdx::to_utf8(code_page, bytes)) return pdxdump::escape_utf8(*u);
  return pdxdump::escape(bytes);
}

// A validity-check value is stored like record data of its field; format it
// through the same path as a record value.
std::string check_value(pdx::Table& t, size_t f, const std::vector<uint8_t>& v) {
  const pdx::FieldDesc& fd = t.fields()[f];
  pdx::Record rec;
  // Builds a record of zeros in which only field f is filled in, since dump_value takes a whole
  // record and finds the field by its index.
  rec.data.assign(t.info().record_size, 0);
  // A field that reaches past the record size would make the copy below write outside the buffer,
  // so such a value is shown as "?".
  if (fd.offset + fd.size > rec.data.size()) return "?";
  // Copies no more than the field's size; a shorter value leaves the zeros after it in place.
  std::memcpy(rec.data.data() + fd.offset, v.data(), std::min<size_t>(v.size(), fd.size));
  pdxdump::Options opt;
  opt.text = true;
  auto s = pdxdump::dump_value(t, f, rec, opt);
  return s.ok() ? s.value() : "?";
}

// Prints facts in a fixed order and ends with the tool's version, which a test expects as the very
// last line. Nothing after the open can fail the command: a check value that cannot be formatted
// shows as "?" and the exit code stays 0.
int cmd_info(const Args& args) {
  Opened o;
  if (!open_read_only(args.files[0], args, &o)) return kExitCannotOpen;
  pdx::Table& t = *o.table;
  const pdx::TableInfo& i = t.info();
  const auto& fields = t.fields();
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  std::printf("file: %s\n", args.files[0].c_str());
  // The level is held as ten times its printed form: 50 prints as 5.0 and 35 as 3.5.
  std::printf("level: %d.%d (version byte 0x%02X)\n", i.level / 10, i.level % 10, i.version_byte);
  std::printf("keyed: %s", yes_no(i.keyed));
  if (i.keyed) {
    std::printf(" (key fields:");
    // The key is the first key_fields fields of the table. The second bound keeps a count larger
    // than the field list from indexing past its end.
    for (int k = 0; k < i.key_fields && k < static_cast<int>(fields.size()); ++k)
      std::printf(" %s", readable(i.code_page, fields[k].name).c_str());
    std::printf(")");
  }
  std::printf("\nrecords: %u\n", t.record_count());
  std::printf("record size: %u\n", i.record_size);
  std::printf("block size: %u\n", i.block_size);
  std::printf("header size: %u\n", i.header_size);
  std::printf("blocks: %u in file, %u in use\n", i.file_blocks, i.blocks_in_use);
  // Below level 40 the table's own code page value is not shown; the line names the page that 0
  // stands for instead.
  if (i.level >= 40)
    std::printf("code page: %d (%s)\n", i.code_page, pdx::code_page_name(i.code_page).c_str());
  else
    std::printf("code page: none recorded (read as %s)\n", pdx::code_page_name(0).c_str());
  std::printf("sort order: 0x%02X %s\n", i.sort_order, pdxdump::escape(i.sort_order_name).c_str());
  std::printf("encrypted: %s\n", yes_no(i.encrypted));
  std::printf("auto-increment counter: %u\n", i.auto_inc);
  std::printf("blob file: %s\n", yes_no(i.has_blob_file));
  std::printf("validity file: %s\n", yes_no(i.has_val_file));
  pdxtool::print_file_kind(t, stdout);
  std::printf("fields: %zu\n", fields.size());
  for (size_t f = 0; f < fields.size(); ++f) {
    const pdx::FieldDesc& fd = fields[f];
    std::printf("  %zu\t%s\t%c %s\tsize %u", f + 1, readable(i.code_page, fd.name).c_str(),
                pdx::type_letter(fd.type), pdxdump::type_name(fd.type), fd.size);
    if (fd.type == pdx::FieldType::kBcd) std::printf("\tdecimals %u", fd.decimals);
    if (fd.required) std::printf("\trequired");
    // The three limits are optional, and each is dereferenced only after its test, so a field
    // without checks prints nothing here.
    if (fd.min_value) std::printf("\tmin %s", check_value(t, f, *fd.min_value).c_str());
    if (fd.max_value) std::printf("\tmax %s", check_value(t, f, *fd.max_value).c_str());
    if (fd.default_value)
      std::printf("\tdefault %s", check_value(t, f, *fd.default_value).c_str());
    std::printf("\n");
  }
  // info always opens read-only; the engine then names that as the reason
  // when there is no other, which says nothing about the table itself.
  const bool only_our_request =
      i.read_only_reasons.size() == 1 &&
      i.read_only_reasons[0] == "the table was opened for reading only";
  if (i.read_only_reasons.empty() || only_our_request) {
    std::printf("writable: yes\n");
  } else {
    std::printf("writable: no\n");
    for (const auto& r : i.read_only_reasons) std::printf("  because: %s\n", r.c_str());
  }
  pdxtool::print_indexes(t, stdout);
  std::printf("read by: pdxtool %s\n", RENUMERO_VERSION);
  return kExitOk;
}

// Tells two failures apart by when they happen: one found before any output exits with 2, one that
// stops dump_table on the way exits with 1, and output already written stays.
int cmd_dump(const Args& args) {
  Opened o;
  if (!open_read_only(args.files[0], args, &o)) return kExitCannotOpen;
  pdxdump::Options opt;
  opt.text = args.text;
  opt.full_blobs = args.full_blobs;
  opt.index = args.index;
  // Asked before dump_table starts, so a name that cannot be used produces an error and no partial
  // dump. An empty name means --index was not given and skips this.
  if (!opt.index.empty()) {
    // An index that cannot be used at all is one that cannot be opened.
    auto count = o.table->index_record_count(opt.index);
    if (!count.ok()) {
      report(count.status(), args.files[0]);
      return kExitCannotOpen;
    }
  }
  Progress progress("dump");
  pdx::Status st = pdxdump::dump_table(*o.table, opt, std::cout, progress.fn());
  // Pushes out what was dumped before an error goes to stderr, so the rows reached are delivered
  // ahead of the message.
  std::cout.flush();
  if (!st.ok()) {
    report(st, args.files[0]);
    return kExitProblems;
  }
  return kExitOk;
}

// Only connects and passes the file name on, rather than opening the table first, so the checker
// gets its turn before any open_table call could refuse the file.
int cmd_check(const Args& args) {
  Opened o;
  if (!connect(args.files[0], args, &o)) return kExitCannotOpen;
  Progress progress("check");
  auto problems = o.db->check_table(o.name, progress.fn());
  if (!problems.ok()) {
    report(problems.status(), args.files[0]);
    return kExitCannotOpen;
  }
  for (const auto& p : problems.value())
    std::printf("%s: %s\n", p.check.c_str(), pdxdump::escape_utf8(p.message).c_str());
  if (problems.value().empty()) {
    std::printf("ok\n");
    return kExitOk;
  }
  // The way out of what was found; the password is the user's to give.
  pdx::OpenOptions ro;
  ro.read_only = true;
  // This open only decides whether the hint mentions a password: yes if the table opens and says
  // it is encrypted, or if it is refused for lack of rights. A failure for another reason leaves
  // the option out. The exit code is not affected.
  auto probe = o.db->open_table(o.name, ro);
  const bool encrypted = (probe.ok() && probe.value()->info().encrypted) ||
                         (!probe.ok() && probe.status().code() == pdx::err::kNoRights);
  std::printf("to fix: pdxtool repair %s%s\n", encrypted ? "--password P " : "",
              args.files[0].c_str());
  return kExitProblems;
}

// Writes CSV only; main sends the SQL forms elsewhere before it gets here. The format is tested
// before the file is opened, so a call without one exits with 64 even if the table does not exist.
int cmd_export(const Args& args) {
  if (!args.csv) return usage_error("export needs a format: --csv, --sql or --sqlite OUT");
  Opened o;
  if (!open_read_only(args.files[0], args, &o)) return kExitCannotOpen;
  Progress progress("export");
  pdx::Status st = pdxdump::export_csv(*o.table, std::cout, progress.fn());
  std::cout.flush();
  if (!st.ok()) {
    report(st, args.files[0]);
    return kExitProblems;
  }
  return kExitOk;
}

// The table is a static local, built on first use and kept until exit, so main may hold a pointer
// to a row. It lists just the commands that use the shared argument parsing; the others are
// dispatched by name in main and bring their own help text.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"info", "FILE", "header facts, fields, validity checks, why read-only, secondary indexes",
       {"password"},
       cmd_info},
      {"dump", "[--text] [--blobs=full] [--index NAME] FILE", "the table in the canonical dump text form",
       {"password", "text", "blobs", "index"}, cmd_dump},
      {"check", "FILE", "consistency checks; reads only", {"password"}, cmd_check},
      {"export", "--csv FILE", "CSV (RFC 4180, UTF-8) on standard output",
       {"password", "csv"}, cmd_export},
  };
  return table;
}

void print_help() {
  std::printf("Usage: pdxtool COMMAND [OPTIONS] FILE\n\nCommands:\n");
  for (const auto& c : commands()) {
    std::printf("  %-8s %s\n", c.name, c.usage);
    std::printf("           %s\n", c.summary);
  }
  // The borrowed texts go through "%s", so a percent sign in one of them is printed and not read
  // as a format.
  std::printf("%s", pdxtool::export_sql_help());
  std::printf("%s", pdxtool::create_help());
  std::printf("%s", pdxtool::edit_help());
  std::printf("%s", pdxtool::recover_help());
  std::printf("%s", pdxtool::index_help());
#ifdef PDXTOOL_RENUMBER
  std::printf("%s", pdxtool::renumber_help());
#endif
  std::printf(
      "\nOptions:\n"
      "  --password P   add P to the session's passwords (may repeat)\n"
      "  --text         dump: print alpha and memo text decoded to UTF-8 from the table's\n"
      "                 code page (only control bytes and '\\' escaped); text that does not\n"
      "                 decode is printed as escaped bytes\n"
      "  --blobs=full   dump: print binary, OLE and graphic contents instead of a digest\n"
      "  --index NAME   dump: the records in the order of the secondary index NAME (its\n"
      "                 name, the field name of a .Xnn, or the .X file name; letter case\n"
      "                 aside), each fetched through the index; FILE may also be a .X\n"
      "                 itself, which info and dump read as the keyed table it is\n"
      "  --csv          export: write CSV\n"
      "  --help         this text\n"
      "  --version      the tool's version (pdxtool %s)\n"
      "\nExit codes:\n"
      "  0   success\n"
      "  1   check found problems, or reading stopped on damaged data (dump --index: an\n"
      "      index record that names no record of the table); recover, repair:\n"
      "      something was lost\n"
      "  2   the table cannot be opened (engine error code shown as $XXXX), or dump\n"
      "      --index names no usable index (none of that name, unreadable, or\n"
      "      non-maintained and out of date); recover,\n"
      "      repair: nothing could be read\n"
      "  64  usage error\n",
      RENUMERO_VERSION);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any output. From here std::cout and stdio buffer separately, so mixing them
  // on standard output in one command could reorder lines; dump and export send the table to
  // std::cout, info and check use printf.
  std::ios::sync_with_stdio(false);
  std::vector<std::string> argv_s = pdxtool::program_arguments(argc, argv);
  // Help wins wherever it stands, also behind a command or an option that would otherwise be
  // refused.
  for (const auto& a : argv_s)
    if (a == "--help" || a == "-h") {
      print_help();
      return kExitOk;
    }
  // Counts only when it stands alone. "--version dump" goes on to the command lookup, where
  // "--version" is no known command, and exits with 64.
  if (argv_s.size() == 1 && argv_s[0] == "--version") {
    std::printf("pdxtool %s\n", RENUMERO_VERSION);
    return kExitOk;
  }
  if (argv_s.empty()) return usage_error("no command given");
  // These commands get the arguments after their own name and parse them themselves, so neither
  // Args nor the option rules further down apply. The export test has to come before the table
  // lookup: a SQL export leaves here, and any other export goes on to cmd_export.
  if (argv_s[0] == "create") return pdxtool::run_create({argv_s.begin() + 1, argv_s.end()});
  if (argv_s[0] == "export" && pdxtool::is_sql_export(argv_s))
    return pdxtool::run_export_sql({argv_s.begin() + 1, argv_s.end()});
  if (argv_s[0] == "edit") return pdxtool::run_edit({argv_s.begin() + 1, argv_s.end()});
  if (argv_s[0] == "recover") return pdxtool::run_recover({argv_s.begin() + 1, argv_s.end()});
  if (argv_s[0] == "repair") return pdxtool::run_repair({argv_s.begin() + 1, argv_s.end()});
  if (argv_s[0] == "index") return pdxtool::run_index({argv_s.begin() + 1, argv_s.end()});
#ifdef PDXTOOL_RENUMBER
  if (argv_s[0] == "renumber")
    return pdxtool::run_renumber({argv_s.begin() + 1, argv_s.end()});
#endif
  const Command* cmd = nullptr;
  for (const auto& c : commands())
    if (argv_s[0] == c.name) cmd = &c;
  if (!cmd) return usage_error("unknown command '" + argv_s[0] + "'");

  Args args;
  auto allowed = [&](const std::string& o) {
    for (const auto& a : cmd->options)
      if (a == o) return true;
    return false;
  };
  for (size_t i = 1; i < argv_s.size(); ++i) {
    const std::string& a = argv_s[i];
    // Anything that does not begin with "--" counts as a file, a single-dash word included. A bare
    // "--" is a file name too and does not end the options.
    if (a.rfind("--", 0) != 0 || a == "--") {
      args.files.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    bool has_value = false;
    // Splits at the first "=", so "--password=a=b" gives the value "a=b". has_value tells
    // "--password=", an empty value, from "--password", whose value is the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Tested before any value is looked at, so an option that belongs to another command, such as
    // --text with check, is reported as unknown.
    if (!allowed(name)) return usage_error(std::string(cmd->name) + ": unknown option " + a);
    if (name == "password") {
      if (!has_value) {
        if (i + 1 >= argv_s.size()) return usage_error("--password needs a value");
        // Takes the next argument whatever it looks like and steps over it, so the loop does not
        // count it as a file as well.
        value = argv_s[++i];
      }
      args.passwords.push_back(value);
    } else if (name == "index") {
      if (!has_value) {
        if (i + 1 >= argv_s.size()) return usage_error("--index needs a name");
        value = argv_s[++i];
      }
      // An empty name would mean "no index" to cmd_dump and silently give the table's own order,
      // so "--index=" is refused.
      if (value.empty()) return usage_error("--index needs a name");
      args.index = value;
    } else if (name == "blobs") {
      // The value has to be attached: a lone "--blobs" has an empty value here and fails like
      // "--blobs=some".
      if (value != "full") return usage_error("--blobs takes only 'full'");
      args.full_blobs = true;
    } else if (has_value) {
      // Only plain switches are left at this point, so "--text=yes" is refused rather than taken
      // as "--text".
      return usage_error("option --" + name + " takes no value");
    } else if (name == "text") {
      args.text = true;
    } else if (name == "csv") {
      args.csv = true;
    }
  }
  // Gives the commands their guarantee that files[0] exists, and refuses a second file instead of
  // ignoring it.
  if (args.files.size() != 1)
    return usage_error(std::string(cmd->name) + " needs exactly one FILE: pdxtool " + cmd->name +
                       " " + cmd->usage);
  return cmd->run(args);
}
