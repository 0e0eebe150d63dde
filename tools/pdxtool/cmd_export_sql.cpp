// `pdxtool export --sql | --sqlite OUT`: parses its own options, opens the
// table for reading and hands it to pdxexport.
#include "cmd_export_sql.h"

#include <cstdio>
#include <iostream>
#include <optional>

#include "export_sql.h"
#include "pdx/engine.h"
#include "pdx/file.h"
#include "progress.h"

namespace pdxtool {
namespace {

// 1 means the export itself failed, 2 that the folder or table could not be opened, 64 that the
// arguments were wrong. Values written as NULL only give warnings and leave the code at 0.
constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;
constexpr int kExitCannotOpen = 2;
constexpr int kExitUsage = 64;

// Returns the exit code so that a caller can print the message and leave in one statement.
int usage(const std::string& message) {
  std::fprintf(stderr,
               "pdxtool: export: %s\nUsage: pdxtool export --sql [--dialect sqlite|postgresql] "
               "[--table NAME] FILE\n       pdxtool export --sqlite OUT.sqlite [--table NAME] "
               "[--replace] FILE\nTry 'pdxtool --help'.\n",
               message.c_str());
  return kExitUsage;
}

std::string status_text(const pdx::Status& st) {
  std::string text;
  for (const auto& m : st.messages()) text += (text.empty() ? "" : "; ") + m;
  return text + " (" + st.code_text() + ")";
}

struct Options {
  bool sql = false;
  // Holding a value is what selects the database export; there is no separate flag for it.
  std::optional<std::string> sqlite_out;
  pdxexport::Dialect dialect = pdxexport::Dialect::kSqlite;
  // The dialect has a default, so its value alone cannot tell whether --dialect was given; parse
  // needs this to refuse it without --sql.
  bool dialect_given = false;
  // Left unset, the name comes from the file name through stem().
  std::optional<std::string> table;
  bool replace = false;
  std::vector<std::string> passwords;
  std::string file;
};

// Returns the usage message, or empty when the arguments make sense.
std::string parse(const std::vector<std::string>& args, Options* o) {
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Whatever does not start with "--" is a file, and so is a bare "--".
    if (a.rfind("--", 0) != 0 || a == "--") {
      files.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    bool has_value = false;
    // Split at the first '=' only, so "--table=a=b" names the table "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Options in this list take the text after '=' or, failing that, the next argument, whatever
    // it looks like. A new option with a value must be added here as well as to the chain below,
    // or it is refused as unknown.
    const bool takes_value =
        name == "sqlite" || name == "dialect" || name == "table" || name == "password";
    if (!takes_value) {
      // Catches forms such as "--sql=x", whose value would otherwise be dropped silently.
      if (has_value) return "option --" + name + " takes no value";
      if (name == "sql")
        o->sql = true;
      else if (name == "replace")
        o->replace = true;
      else
        return "unknown option " + a;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return "--" + name + " needs a value";
      value = args[++i];
    }
    if (name == "sqlite") {
      o->sqlite_out = value;
    } else if (name == "dialect") {
      if (value == "sqlite")
        o->dialect = pdxexport::Dialect::kSqlite;
      else if (value == "postgresql")
        o->dialect = pdxexport::Dialect::kPostgres;
      else
        return "--dialect takes sqlite or postgresql";
      o->dialect_given = true;
    } else if (name == "table") {
      if (value.empty()) return "--table needs a name";
      o->table = value;
    } else {
      // Passwords add up, whereas a repeated --table, --dialect or --sqlite replaces the earlier
      // value. This last branch stands for --password, the one name left from the takes_value
      // list.
      o->passwords.push_back(value);
    }
  }
  // The two sides are equal when both forms are given or neither is, so one test covers both
  // mistakes.
  if (o->sql == o->sqlite_out.has_value()) return "give one of --sql and --sqlite OUT";
#ifndef PDXTOOL_SQLITE
  // Compiled in only without SQLite support. run_export_sql leaves out its database branch under
  // the same macro, so without this test the request would fall through to the script export.
  if (o->sqlite_out) return "this build has no SQLite library; --sql writes a script to load";
#endif
  if (o->dialect_given && !o->sql) return "--dialect goes with --sql";
  if (o->replace && !o->sqlite_out) return "--replace goes with --sqlite";
  if (files.size() != 1) return "needs exactly one FILE";
  o->file = files[0];
  return {};
}

// The file name without its directory and extension.
std::string stem(const std::string& path) {
  // Only the last extension goes: "data/orders.v2.db" gives "orders.v2". A dot in first place is
  // kept, so ".db" stays ".db" instead of becoming an empty table name.
  size_t slash = pdx::last_separator(path);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

}  // namespace

// Looks at the raw arguments without parsing them. The "--sqlite=" form needs the prefix test
// because its value is joined to it; whether the options fit together is left to parse.
bool is_sql_export(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--sql" || a == "--sqlite" || a.rfind("--sqlite=", 0) == 0) return true;
  return false;
}

// The type mapping and the limits described here are carried out by pdxexport, so a change there
// has to be repeated in this text.
const char* export_sql_help() {
  return "  export   --sql [--dialect sqlite|postgresql] [--table NAME] FILE\n"
         "           an SQL script on standard output: CREATE TABLE (the key as PRIMARY KEY,\n"
         "           for PostgreSQL see below), then one INSERT per record, in one\n"
         "           transaction; the table is named after FILE unless --table is given;\n"
         "           the dialect is sqlite unless given\n"
         "  export   --sqlite OUT.sqlite [--table NAME] [--replace] FILE\n"
         "           the same written into an SQLite database (created when missing) in one\n"
         "           transaction; an existing table of that name is refused unless --replace\n"
         "           Field types map as (SQLite / PostgreSQL):\n"
         "             alpha A(n): TEXT / VARCHAR(n); memo: TEXT  (UTF-8 from the code page;\n"
         "               text that does not decode goes out as escaped bytes, as in --csv)\n"
         "             short: SMALLINT; long, autoincrement: INT / INTEGER\n"
         "             number, money: REAL / DOUBLE PRECISION (every digit of the double)\n"
         "             BCD: TEXT / NUMERIC(32,decimals)  (SQLite would round 32 digits)\n"
         "             date, time, timestamp: TEXT / DATE, TIME, TIMESTAMP  (ISO 8601:\n"
         "               2024-01-31, 13:05:00.250, 2024-01-31T13:05:00.250)\n"
         "             logical: INTEGER 0/1 / BOOLEAN\n"
         "             formatted memo, binary, OLE, graphic, bytes: BLOB / BYTEA (hex literals)\n"
         "           A blank value is NULL. The script starts with a comment naming the table.\n"
         "           PostgreSQL: a value its column cannot hold goes out as NULL, with a\n"
         "           warning on standard error for each of the first 10 and one line with\n"
         "           the count (exit 0): a BCD with digits that are not decimal (--csv\n"
         "           shows them as a-f), a date or timestamp outside 4714-11-24 BC to\n"
         "           5874897-12-31 (timestamps: 294276-12-31), a time outside 00:00:00 to\n"
         "           24:00:00, text holding a NUL character, escaped alpha text (that did\n"
         "           not decode) longer than its VARCHAR. A year before 1, which --csv\n"
         "           prints as a proleptic year (0000 = 1 BC, -001 = 2 BC), goes out in\n"
         "           the BC form of the same day (0000-03-01 as '0001-03-01 BC'). A key\n"
         "           with a NULL in some record is declared UNIQUE instead of PRIMARY KEY\n"
         "           (which refuses NULL), as the script's header comment says. SQLite\n"
         "           takes all of these as they are (its PRIMARY KEY takes NULL).\n";
}

int run_export_sql(const std::vector<std::string>& args) {
  Options o;
  // parse returns an empty string on success, so a non-empty one is the message to show.
  if (std::string bad = parse(args, &o); !bad.empty()) return usage(bad);

  auto engine = pdx::create_engine();
  for (const auto& p : o.passwords) engine->add_password(p);
  size_t slash = pdx::last_separator(o.file);
  // The engine connects to a folder and then opens a table by name within it, so the path is cut
  // after its last separator; a bare file name means the current folder.
  auto db = engine->connect(slash == std::string::npos ? "." : o.file.substr(0, slash + 1));
  if (!db.ok()) {
    std::fprintf(stderr, "pdxtool: %s: %s\n", o.file.c_str(), status_text(db.status()).c_str());
    return kExitCannotOpen;
  }
  pdx::OpenOptions opt;
  // An export only reads, so the table is opened without the right to change it.
  opt.read_only = true;
  auto t =
      db.value()->open_table(slash == std::string::npos ? o.file : o.file.substr(slash + 1), opt);
  if (!t.ok()) {
    std::fprintf(stderr, "pdxtool: %s: %s\n", o.file.c_str(), status_text(t.status()).c_str());
    return kExitCannotOpen;
  }
  const std::string name = o.table.value_or(stem(o.file));
  Progress progress("export");

#ifdef PDXTOOL_SQLITE
  // This branch returns in both cases, so the script code below runs for --sql alone. The exporter
  // reports by text rather than by status: an empty string means success.
  if (o.sqlite_out) {
    std::string error =
        pdxexport::export_sqlite(*t.value(), *o.sqlite_out, name, o.replace, progress.fn());
    if (!error.empty()) {
      std::fprintf(stderr, "pdxtool: %s: %s\n", o.file.c_str(), error.c_str());
      return kExitProblems;
    }
    return kExitOk;
  }
#endif
  // Filled by export_sql: `first` holds the texts of the earliest values that did not fit, `count`
  // the number of all of them.
  pdxexport::Unfit unfit;
  pdx::Status st =
      pdxexport::export_sql(*t.value(), name, o.dialect, std::cout, progress.fn(), &unfit);
  // Pushes the script out before the warnings are printed. Those go to standard error, since
  // standard output carries the SQL and may be redirected into a file.
  std::cout.flush();
  for (const auto& line : unfit.first)
    std::fprintf(stderr, "pdxtool: %s: warning: %s; written as NULL\n", o.file.c_str(),
                 line.c_str());
  // The summary gives the total, and the closing remark appears only when some values were not
  // named: with 14 counted and 10 listed it is added, with 3 of 3 it is not.
  if (unfit.count > 0)
    std::fprintf(stderr,
                 "pdxtool: %s: warning: %llu value%s PostgreSQL cannot hold written as NULL%s\n",
                 o.file.c_str(), static_cast<unsigned long long>(unfit.count),
                 unfit.count == 1 ? "" : "s",
                 unfit.count > unfit.first.size() ? " (the first ones named above)" : "");
  // Checked after the warnings, so that a failed export still names the values replaced up to that
  // point.
  if (!st.ok()) {
    std::fprintf(stderr, "pdxtool: %s: %s\n", o.file.c_str(), status_text(st).c_str());
    return kExitProblems;
  }
  return kExitOk;
}

}  // namespace pdxtool
