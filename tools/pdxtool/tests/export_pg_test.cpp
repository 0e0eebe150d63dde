// `pdxtool export --sql --dialect postgresql` against a real PostgreSQL
// server: every script loads with psql -v ON_ERROR_STOP=1 and gives back,
// cell by cell, what `export --csv` prints.
//
// The server is a private cluster in a temporary folder, reached through a
// Unix socket there only (no TCP). PostgreSQL refuses to run as root, so a
// test run as root runs the server and psql as the user "nobody"; a plain
// user runs them as itself. Where no server can start (the Debian package
// postgresql is missing, no such user, ...) the test skips and says why.
//
// What is read back is PostgreSQL's text form, turned into the form --csv
// prints before the comparison: booleans t/f are 1/0; floating point numbers
// print in PostgreSQL's shortest form (1e+20, NaN) and are compared as the
// same double printed our way; dates and timestamps print with a space, the
// fraction trimmed and "BC" for years before 1, compared as the same day and
// millisecond; bytea prints as \x hex, compared as the bytes (their digest
// for binary, OLE and graphic fields, as --csv prints). Where the documented
// mapping writes NULL (a value the column cannot hold, see `pdxtool --help`)
// the expected cell is empty, and a BCD negative zero (-0.00, which NUMERIC
// has no form for) is expected as 0.00. Everything else is compared exactly.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "awkward_tables.h"
#include "corpus.h"
#include "dump_format.h"
#include "pdx/codec.h"
#include "pdx/engine.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using pdx::FieldType;
using pdxtool_test::quote;
using pdxtool_test::slurp;

struct Exec {
  int code = -1;
  std::string out, err;
};

// Runs a shell command line; its output passes through files in `scratch`.
Exec sh(const std::string& cmd, const fs::path& scratch) {
  const fs::path out = scratch / "sh.out", err = scratch / "sh.err";
  const int st =
      std::system((cmd + " >" + quote(out.string()) + " 2>" + quote(err.string())).c_str());
  Exec r;
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// The newest server programs of the Debian packages, or empty.
fs::path server_bin_dir() {
  fs::path best;
  int best_version = -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const fs::path bin = e.path() / "bin";
    if (!fs::exists(bin / "initdb") || !fs::exists(bin / "pg_ctl") || !fs::exists(bin / "psql"))
      continue;
    const std::string v = e.path().filename().string();
    int n = -1;
    std::from_chars(v.data(), v.data() + v.size(), n);
    if (n > best_version) best_version = n, best = bin;
  }
  return best;
}

// A private PostgreSQL cluster for the life of the object.
class Cluster {
 public:
  // Returns why the server cannot run, or an empty string once it runs.
  std::string start() {
    bin_ = server_bin_dir();
    if (bin_.empty())
      return "no PostgreSQL server programs under /usr/lib/postgresql/*/bin (Debian package "
             "postgresql)";
    std::string tmpl = (fs::temp_directory_path() / "pdx-pg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return "cannot make a temporary folder in " + tmpl;
    dir_ = tmpl;
    if ((dir_ / ".s.PGSQL.5432").string().size() > 100)
      return "the temporary folder's path is too long for a Unix socket: " + dir_.string();
    if (::geteuid() == 0) {
      // The server refuses root: run it, and psql, as an unprivileged user.
      const passwd* pw = ::getpwnam("nobody");
      if (!pw) return "running as root and there is no user \"nobody\" to run the server as";
      if (sh("command -v setpriv", dir_).code != 0)
        return "running as root and setpriv (util-linux) is missing to run the server as nobody";
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        return "cannot hand " + dir_.string() + " to nobody";
      as_user_ = "setpriv --reuid=" + std::to_string(pw->pw_uid) +
                 " --regid=" + std::to_string(pw->pw_gid) + " --clear-groups ";
      if (sh(as_user_ + "test -w " + quote(dir_.string()), dir_).code != 0)
        return "nobody cannot write in " + dir_.string() +
               " (a folder above it is closed to other users; set TMPDIR)";
    }
    const fs::path data = dir_ / "data";
    Exec init = sh(as_user_ + quote((bin_ / "initdb").string()) + " -D " + quote(data.string()) +
                       " -U pdx -A trust -E UTF8 --locale=C --no-sync",
                   dir_);
    if (init.code != 0) return "initdb failed: " + init.err;
    const std::string options = "-c listen_addresses='' -c unix_socket_directories=" +
                                quote(dir_.string()) +
                                " -c fsync=off -c shared_buffers=16MB -c max_connections=10";
    Exec up = sh(as_user_ + quote((bin_ / "pg_ctl").string()) + " -D " + quote(data.string()) +
                     " -l " + quote((dir_ / "server.log").string()) + " -w -t 60 -o " +
                     quote(options) + " start",
                 dir_);
    started_ = up.code == 0;
    if (!started_) return "the server did not start: " + up.err + slurp(dir_ / "server.log");
    // Should this process die before its destructor runs (killed at a time
    // limit), a watcher in a session of its own stops the server and removes
    // the folder, so no server is left behind.
    const std::string stop = as_user_ + quote((bin_ / "pg_ctl").string()) + " -D " +
                             quote(data.string()) + " -m immediate stop; rm -rf " +
                             quote(dir_.string());
    sh("setsid -f sh -c " +
           quote("while [ -e /proc/" + std::to_string(::getpid()) + " ]; do sleep 1; done; " +
                 stop) +
           " </dev/null",
       dir_);
    return {};
  }

  ~Cluster() {
    if (started_)
      sh(as_user_ + quote((bin_ / "pg_ctl").string()) + " -D " + quote((dir_ / "data").string()) +
             " -m immediate stop",
         dir_);
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // psql on the cluster's database; `args` are already quoted for the shell.
  Exec psql(const std::string& args) {
    return sh(as_user_ + quote((bin_ / "psql").string()) + " -X -q -v ON_ERROR_STOP=1 -h " +
                  quote(dir_.string()) + " -U pdx -d postgres " + args,
              dir_);
  }

  // A folder the server's user can read, for the scripts.
  const fs::path& dir() const { return dir_; }

 private:
  fs::path bin_, dir_;
  std::string as_user_;
  bool started_ = false;
};

using Cell = std::optional<std::string>;  // nullopt: NULL (an unquoted empty field)
using Rows = std::vector<std::vector<Cell>>;

// RFC 4180, rows ending in LF or CRLF (PostgreSQL writes LF, --csv CRLF).
Rows parse_csv(const std::string& s) {
  Rows rows;
  std::vector<Cell> row;
  std::string cell;
  bool quoted = false, any = false;
  auto end_cell = [&] {
    row.push_back(quoted || !cell.empty() ? Cell(cell) : std::nullopt);
    cell.clear();
    quoted = false;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    any = true;
    if (s[i] == '"') {
      quoted = true;
      for (++i; i < s.size(); ++i) {
        if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"')
          cell.push_back('"'), ++i;
        else if (s[i] == '"')
          break;
        else
          cell.push_back(s[i]);
      }
    } else if (s[i] == ',') {
      end_cell();
    } else if (s[i] == '\n' || (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
      if (s[i] == '\r') ++i;
      end_cell();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      cell.push_back(s[i]);
    }
  }
  if (any) end_cell(), rows.push_back(std::move(row));
  return rows;
}

int32_t day_number(int y, int m, int d) { return pdx::codec::days_from_civil(y, unsigned(m), unsigned(d)); }

// "YYYY-MM-DD[ BC]" at the start of s, as our day number; *rest gets what follows the date.
bool parse_pg_date(std::string_view s, int32_t* day, std::string_view* rest, bool* bc) {
  int y = 0, m = 0, d = 0;
  const char* p = s.data();
  const char* end = s.data() + s.size();
  auto r = std::from_chars(p, end, y);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != '-') return false;
  r = std::from_chars(r.ptr + 1, end, m);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != '-') return false;
  r = std::from_chars(r.ptr + 1, end, d);
  if (r.ec != std::errc()) return false;
  *rest = std::string_view(r.ptr, size_t(end - r.ptr));
  *bc = rest->size() >= 3 && rest->substr(rest->size() - 3) == " BC";
  if (*bc) rest->remove_suffix(3);
  *day = day_number(*bc ? 1 - y : y, m, d);  // 1 BC is proleptic year 0
  return true;
}

// "HH:MM:SS[.ffffff]" as milliseconds; false when it is no such time or
// holds more than milliseconds.
bool parse_pg_time(std::string_view s, int64_t* ms) {
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return false;
  int h = 0, m = 0, sec = 0;
  std::from_chars(s.data(), s.data() + 2, h);
  std::from_chars(s.data() + 3, s.data() + 5, m);
  std::from_chars(s.data() + 6, s.data() + 8, sec);
  std::string frac = s.size() > 8 ? std::string(s.substr(9)) : "";
  if (s.size() > 8 && s[8] != '.') return false;
  frac.resize(std::max<size_t>(frac.size(), 3), '0');
  if (frac.find_first_not_of('0', 3) != std::string::npos) return false;
  *ms = ((int64_t(h) * 60 + m) * 60 + sec) * 1000 + std::stoi(frac.substr(0, 3));
  return true;
}

std::string unhex(std::string_view s) {
  std::string out;
  for (size_t i = 2; i + 1 < s.size(); i += 2) out.push_back(char(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// A cell as PostgreSQL printed it, in the form --csv prints the field;
// "!unreadable ..." when it is in no form PostgreSQL prints for the column.
std::string as_csv_form(const pdx::FieldDesc& f, const Cell& cell) {
  if (!cell) return "";
  const std::string& v = *cell;
  const std::string bad = "!unreadable " + v;
  switch (f.type) {
    case FieldType::kLogical:
      return v == "t" ? "1" : v == "f" ? "0" : bad;
    case FieldType::kNumber:
    case FieldType::kCurrency: {
      char* end = nullptr;
      const double d = std::strtod(v.c_str(), &end);
      return *end ? bad : pdxdump::format_double(d);
    }
    case FieldType::kDate: {
      int32_t day;
      std::string_view rest;
      bool bc;
      if (!parse_pg_date(v, &day, &rest, &bc) || !rest.empty()) return bad;
      return pdxdump::format_date(day);
    }
    case FieldType::kTime: {
      int64_t ms;
      return parse_pg_time(v, &ms) ? pdxdump::format_time(int32_t(ms)) : bad;
    }
    case FieldType::kTimestamp: {
      int32_t day;
      std::string_view rest;
      bool bc;
      int64_t ms;
      if (!parse_pg_date(v, &day, &rest, &bc) || rest.empty() || rest[0] != ' ' ||
          !parse_pg_time(rest.substr(1), &ms))
        return bad;
      return pdxdump::format_timestamp(double(day) * 86400000.0 + double(ms));
    }
    case FieldType::kBinary:
    case FieldType::kOle:
    case FieldType::kGraphic:
      return v.rfind("\\x", 0) == 0 ? pdxdump::blob_digest(unhex(v)) : bad;
    case FieldType::kFmtMemo:
    case FieldType::kBytes:
      return v.rfind("\\x", 0) == 0 ? pdxdump::escape(unhex(v)) : bad;
    case FieldType::kShort:
    case FieldType::kLong:
    case FieldType::kAutoInc:
    case FieldType::kAlpha:
    case FieldType::kMemo:
    case FieldType::kBcd:
      return v;
  }
  return v.rfind("\\x", 0) == 0 ? pdxdump::escape(unhex(v)) : bad;  // unknown types: bytes
}

// A --csv cell as PostgreSQL should give it back under the documented
// mapping: empty where the value goes out as NULL.
std::string expected(const pdx::FieldDesc& f, const std::string& csv) {
  if (csv.empty()) return csv;
  const int32_t first = day_number(-4713, 11, 24), last_date = day_number(5874897, 12, 31),
                last_stamp = day_number(294276, 12, 31);
  auto csv_day = [&](int32_t* day) {
    std::string_view rest;
    bool bc;
    return parse_pg_date(csv, day, &rest, &bc);  // our form is the same, signed, without BC
  };
  switch (f.type) {
    case FieldType::kBcd:
      if (csv.find_first_of("abcdef") != std::string::npos) return "";
      if (csv[0] == '-' && csv.find_first_not_of("-0.") == std::string::npos) return csv.substr(1);
      return csv;
    case FieldType::kDate: {
      int32_t day;
      return csv_day(&day) && day >= first && day <= last_date ? csv : "";
    }
    case FieldType::kTimestamp: {
      int32_t day;
      return csv_day(&day) && day >= first && day <= last_stamp ? csv : "";
    }
    case FieldType::kTime:
      return csv[0] != '-' && csv <= "24:00:00.000" && csv.size() == 12 ? csv : "";
    case FieldType::kMemo:
      return csv.find('\0') == std::string::npos ? csv : "";
    case FieldType::kAlpha: {
      size_t chars = 0;
      for (unsigned char c : csv) chars += (c & 0xC0) != 0x80;
      return csv.find('\0') == std::string::npos && chars <= f.size ? csv : "";
    }
    default:
      return csv;
  }
}

std::vector<pdx::FieldDesc> fields_of(const fs::path& table) {
  auto engine = pdx::create_engine();
  auto db = engine->connect(table.parent_path().string() + "/");
  if (!db.ok()) return {};
  auto t = db.value()->open_table(table.filename().string(), {.read_only = true});
  return t.ok() ? t.value()->fields() : std::vector<pdx::FieldDesc>{};
}

class ExportPostgres : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("pdx-export-pg-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  Exec pdxtool(const std::vector<std::string>& args) {
    std::string cmd = quote(std::string(RENUMERO_BIN_DIR) + "/pdxtool");
    for (const auto& a : args) cmd += " " + quote(a);
    return sh(cmd, tmp_);
  }

  fs::path make_table(const std::string& file, const char* dump_text) {
    const fs::path dump = tmp_ / (file + ".dump"), table = tmp_ / file;
    std::ofstream(dump, std::ios::binary) << dump_text;
    Exec r = pdxtool({"create", table.string(), dump.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    return table;
  }

  fs::path tmp_;
};

// Every table (ours with the awkward values, and every corpus table that
// exports as CSV) loads into its own schema of one cluster and reads back
// as --csv prints it.
TEST_F(ExportPostgres, EveryTableLoadsAndGivesBackWhatCsvPrints) {
  Cluster pg;
  if (std::string why = pg.start(); !why.empty()) GTEST_SKIP() << why;

  std::vector<fs::path> tables = {make_table("AWKWARD.DB", pdxtool_test::kAwkwardDump),
                                  make_table("UNFITKEY.DB", pdxtool_test::kUnfitKeyDump)};
  for (const auto& rel : corpus::tables()) tables.push_back(corpus::root() / rel);

  int loaded = 0, skipped = 0;
  for (size_t i = 0; i < tables.size(); ++i) {
    const fs::path& table = tables[i];
    SCOPED_TRACE(table.string());
    Exec csv = pdxtool({"export", "--csv", table.string()});
    if (csv.code != 0) {  // encrypted, or its blob file is missing: nothing to compare
      ++skipped;
      continue;
    }
    Exec sql = pdxtool({"export", "--sql", "--dialect", "postgresql", "--table", "t",
                        table.string()});
    ASSERT_EQ(sql.code, 0) << sql.err;
    const fs::path script = pg.dir() / ("t" + std::to_string(i) + ".sql");
    std::ofstream(script, std::ios::binary) << sql.out;
    ::chmod(script.c_str(), 0644);
    const std::string schema = "s" + std::to_string(i);

    Exec load = pg.psql("-c " + quote("CREATE SCHEMA " + schema) + " -c " +
                        quote("SET search_path = " + schema) + " -f " + quote(script.string()));
    EXPECT_EQ(load.code, 0) << "psql refused the script: " << load.err;
    if (load.code != 0) continue;
    ++loaded;

    // In the order of the INSERTs: each is its own command of the script's
    // one transaction, so the row's cmin counts them (ctid does not: a row
    // that does not fit a page can leave room that a later one takes).
    Exec back = pg.psql("-c 'SET DateStyle = ISO' -c 'SET extra_float_digits = 1' "
                        "-c 'SET bytea_output = hex' -c " +
                        quote("COPY (SELECT * FROM " + schema +
                              ".t ORDER BY cmin::text::bigint) TO STDOUT WITH (FORMAT csv, HEADER)"));
    ASSERT_EQ(back.code, 0) << back.err;
    const Rows got = parse_csv(back.out), want = parse_csv(csv.out);
    const auto fields = fields_of(table);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(want[0].size(), fields.size());
    for (size_t c = 0; c < fields.size(); ++c) EXPECT_EQ(got[0][c], want[0][c]) << "column name";
    for (size_t r = 1; r < want.size(); ++r) {
      ASSERT_EQ(got[r].size(), fields.size()) << "row " << r;
      for (size_t c = 0; c < fields.size(); ++c)
        EXPECT_EQ(as_csv_form(fields[c], got[r][c]), expected(fields[c], want[r][c].value_or("")))
            << "record " << r << ", column " << *want[0][c];
    }
  }
  EXPECT_GE(loaded, 2);
  std::printf("%d tables loaded and compared, %d not exported as CSV%s\n", loaded, skipped,
              corpus::present() ? "" : " (the real-table corpus is absent)");
}

// What the mapping does to the awkward values, in the script's own text and
// on standard error, without a server.
TEST_F(ExportPostgres, UnfitValuesAreNamedAndCountedAndTheKeyBecomesUnique) {
  const fs::path awkward = make_table("AWKWARD.DB", pdxtool_test::kAwkwardDump);
  Exec r = pdxtool({"export", "--sql", "--dialect", "postgresql", awkward.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* s : {
           "-- The key (\"ID\") is UNIQUE, not PRIMARY KEY: field \"ID\" of record 1 goes out as "
           "NULL",
           "  UNIQUE (\"ID\")\n);\n",
           // Proleptic year -1 is 2 BC, year 0 (a leap year) 1 BC; the time at 24:00 fits.
           "VALUES (NULL,NULL,'0002-12-31 BC','24:00:00.000','0002-12-31T01:00:00.250 BC',NULL,NULL);",
           "VALUES ('a',-0.00,'0001-02-29 BC',NULL,'0001-12-31T23:59:59.999 BC','plain','ok');",
           "VALUES ('b',-12.34,'4714-11-24 BC',NULL,'4714-11-24T00:00:00.000 BC',NULL,NULL);",
           "VALUES ('c',NULL,NULL,'00:00:00.000',NULL,E'line\\r\nbreak','caf\xc3\xa9');",
           "'5874897-12-31','23:59:59.999','294276-12-31T12:00:00.000',NULL,NULL);",
           "VALUES ('f',-0.01,'0001-01-01','00:00:00.001','0001-01-01T00:00:00.000',NULL,NULL);",
       })
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;

  // The first ten named with record, field and why; then the count of all.
  const std::string tag = "pdxtool: " + awkward.string() + ": warning: ";
  for (const char* s : {
           "record 1, field \"Amount\": BCD 1a.5c has digits that are not decimal; written as NULL",
           "record 1, field \"Note\": text holds a NUL character",
           "record 1, field \"Code\": text of 16 characters does not fit VARCHAR(4)",
           "record 2, field \"At\": time 25:00:00.000 lies outside",
           "record 3, field \"At\": time -00:00:01.000 lies outside",
           "record 3, field \"Code\": text of 8 characters does not fit VARCHAR(4)",
           "record 4, field \"Amount\": BCD -ff.ff",
           "record 4, field \"Day\": date -4713-11-23 lies outside",
           "record 4, field \"Stamp\": timestamp -4713-11-23T23:59:59.999 lies outside",
           "record 6, field \"Day\": date 5874898-01-01",
           "11 values PostgreSQL cannot hold written as NULL (the first ones named above)\n",
       })
    EXPECT_NE(r.err.find(tag + s), std::string::npos) << s << "\n" << r.err;
  EXPECT_EQ(r.err.find("record 6, field \"Stamp\""), std::string::npos) << r.err;  // the 11th
  size_t lines = 0;
  for (char c : r.err) lines += c == '\n';
  EXPECT_EQ(lines, 11u) << r.err;

  // A key field NULL only by the mapping, past the first record.
  Exec k = pdxtool({"export", "--sql", "--dialect", "postgresql",
                    make_table("UNFITKEY.DB", pdxtool_test::kUnfitKeyDump).string()});
  ASSERT_EQ(k.code, 0) << k.err;
  EXPECT_NE(k.out.find("field \"Amount\" of record 3 goes out as NULL"), std::string::npos)
      << k.out;
  EXPECT_NE(k.out.find("  UNIQUE (\"Grp\", \"Amount\")\n"), std::string::npos) << k.out;

  // SQLite takes every one of these values: no warning, the key stays
  // PRIMARY KEY (SQLite's takes NULL), the text with a NUL goes out as hex.
  Exec lite = pdxtool({"export", "--sql", awkward.string()});
  ASSERT_EQ(lite.code, 0) << lite.err;
  EXPECT_TRUE(lite.err.empty()) << lite.err;
  EXPECT_NE(lite.out.find("  PRIMARY KEY (\"ID\")\n"), std::string::npos) << lite.out;
  EXPECT_NE(lite.out.find("'1a.5c','-001-12-31',"), std::string::npos) << lite.out;
  EXPECT_NE(lite.out.find("CAST(X'610062' AS TEXT)"), std::string::npos) << lite.out;
}

// A keyed table whose key is never NULL keeps its PRIMARY KEY and no
// comment about it.
TEST_F(ExportPostgres, KeyWithoutNullsStaysPrimary) {
  const fs::path t = make_table(
      "FINE.DB", "#dump\t1\n#table\tversion=70\tkeyed=1\n#field\t1\tID\tI\t4\n"
                 "#field\t2\tName\tA\t4\n#data\n1\t\\N\n2\tx\n#end\t2\n");
  Exec r = pdxtool({"export", "--sql", "--dialect", "postgresql", t.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_NE(r.out.find("  PRIMARY KEY (\"ID\")\n);\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("UNIQUE"), std::string::npos) << r.out;
}

}  // namespace
