// `pdxtool export --sql` and `--sqlite` against `export --csv`: the script
// loaded by the sqlite3 shell, and the database the tool writes, give back
// every value of every field type, read back through the SQLite library
// (so a double is compared bit for bit, not as the shell prints it).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "awkward_tables.h"
#include "corpus.h"
#include "dump_format.h"
#include "pdx/engine.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;

// Checks pdxtool's SQL exports by comparing them with the tool's own CSV export of the same table.
// The fixture builds tables from text dumps in a scratch directory per test, runs commands through
// the shell and keeps their exit code and output. For a comparison, the CSV text is parsed into
// rows of cells, while the SQLite table is read through the library and its values rendered in CSV
// form, so that the two grids can be matched cell by cell. Other tests look at a damaged blob
// file, the text of the PostgreSQL script and wrong command lines.
struct Exec {
  int code = -1;
  std::string out, err;
};

using pdxtool_test::quote;
using pdxtool_test::slurp;

// RFC 4180 as `export --csv` writes it: rows of fields.
std::vector<std::vector<std::string>> parse_csv(const std::string& s) {
  // Starts with one row holding one empty cell, so rows.back().back() is valid from the first
  // character on.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  for (size_t i = 0; i < s.size(); ++i) {
    // Taken afresh for each character: emplace_back below may move the cells, which would leave an
    // older reference dangling.
    std::string& cell = rows.back().back();
    if (s[i] == '"') {
      // Inside quotes, commas and line breaks are data. A doubled quote gives one quote, so "a""b"
      // reads as a"b; a single one ends the quoted part, and the outer loop then steps past it.
      for (++i; i < s.size(); ++i) {
        if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') {
          cell.push_back('"');
          ++i;
        } else if (s[i] == '"') {
          break;
        } else {
          cell.push_back(s[i]);
        }
      }
    } else if (s[i] == ',') {
      rows.back().emplace_back();
    } else if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      // Only CR LF outside quotes ends a row; a lone CR or LF falls through to the cell. The
      // argument 1 gives the new row its one empty cell.
      rows.emplace_back(1);
    } else {
      cell.push_back(s[i]);
    }
  }
  // The line end after the last row has opened one more row with a single empty cell, which is
  // dropped here. Only one goes: "a", CR LF, CR LF still gives two rows, so a blank value in a
  // one-column table is kept. Empty input gives no rows.
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

// Lets the unique_ptr in rows_as_csv close the database on every return after the open succeeded.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// Every row of the table as `export --csv` would print it, from the values
// SQLite holds; a value of the wrong storage class shows as "!type N".
std::vector<std::vector<std::string>> rows_as_csv(const fs::path& db_path, const std::string& name,
                                                  const std::vector<pdx::FieldDesc>& fields,
                                                  std::string* error) {
  std::vector<std::vector<std::string>> out;
  sqlite3* raw = nullptr;
  std::unique_ptr<sqlite3, DbCloser> db(nullptr);
  if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error = raw ? sqlite3_errmsg(raw) : "cannot open";
    // A failed open usually still hands back a handle, which has to be closed. The message is
    // copied into *error first because it belongs to that handle; closing null does nothing.
    sqlite3_close(raw);
    return out;
  }
  db.reset(raw);
  sqlite3_stmt* s = nullptr;
  // The name goes between the quotes as it is, so it must not contain a double quote itself.
  const std::string sql = "SELECT * FROM \"" + name + "\"";
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db.get());
    return out;
  }
  std::vector<std::string> header;
  for (int c = 0; c < sqlite3_column_count(s); ++c) header.push_back(sqlite3_column_name(s, c));
  // Column names form row 0, matching the header line of the CSV, so row numbers agree on both
  // sides.
  out.push_back(header);
  using pdx::FieldType;
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (size_t c = 0; c < fields.size(); ++c) {
      // Read before any value is fetched: the sqlite3_column_* calls below may convert the value
      // in place, after which its reported type is no longer defined.
      const int type = sqlite3_column_type(s, int(c));
      auto blob = [&] {
        // SQLite returns a null pointer for a zero-length blob, hence the fallback to "". The
        // pointer is fetched before the byte count, the order SQLite recommends, and the count
        // keeps NUL bytes in the value.
        auto p = static_cast<const char*>(sqlite3_column_blob(s, int(c)));
        return std::string(p ? p : "", size_t(sqlite3_column_bytes(s, int(c))));
      };
      // The storage class the field type must have in the database. Types without a case of their
      // own are expected as text.
      int want = SQLITE_TEXT;
      std::string v;
      switch (fields[c].type) {
        case FieldType::kShort:
        case FieldType::kLong:
        case FieldType::kAutoInc:
        case FieldType::kLogical:
          want = SQLITE_INTEGER;
          v = std::to_string(sqlite3_column_int64(s, int(c)));
          break;
        case FieldType::kNumber:
        case FieldType::kCurrency:
          want = SQLITE_FLOAT;
          v = pdxdump::format_double(sqlite3_column_double(s, int(c)));
          break;
        case FieldType::kBinary:
        case FieldType::kOle:
        case FieldType::kGraphic:
          want = SQLITE_BLOB;
          v = pdxdump::blob_digest(blob());
          break;
        case FieldType::kFmtMemo:
        case FieldType::kBytes:
          want = SQLITE_BLOB;
          v = pdxdump::escape(blob());
          break;
        default:
          v = blob();  // text, as stored
      }
      // NULL is accepted for every field type and stands for an empty CSV cell, so it is tested
      // before the storage class. A wrong class spoils the cell on purpose: a short 5 stored as
      // text (class 3) becomes "!type 3 5", which cannot match the CSV's 5.
      if (type == SQLITE_NULL)
        v.clear();
      else if (type != want)
        v = "!type " + std::to_string(type) + " " + v;
      row.push_back(v);
    }
    out.push_back(row);
  }
  // Must come before db goes out of scope, since sqlite3_close refuses to close a connection that
  // still has an open statement.
  sqlite3_finalize(s);
  return out;
}

class ExportSql : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files. A directory left under the same name is cleared before use.
    tmp_ =
        fs::temp_directory_path() / ("pdx-export-sql-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Runs one shell command whose words are already quoted. The redirections are appended at the
  // end, so cmd may carry its own "<" but should not be a list of commands. Each run overwrites
  // "out" and "err", which is why both are read into the result before returning.
  Exec sh(const std::string& cmd) {
    const std::string full =
        cmd + " >" + quote((tmp_ / "out").string()) + " 2>" + quote((tmp_ / "err").string());
    int st = std::system(full.c_str());
    Exec r;
    // -1 stands for a shell that did not exit normally or could not be started, so it never equals
    // an expected exit code.
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(tmp_ / "out");
    r.err = slurp(tmp_ / "err");
    return r;
  }
  // Each argument is quoted separately, so spaces, quotes and even an empty string reach the tool
  // as one argument each.
  Exec pdxtool(const std::vector<std::string>& args) {
    std::string cmd = quote(std::string(RENUMERO_BIN_DIR) + "/pdxtool");
    for (const auto& a : args) cmd += " " + quote(a);
    return sh(cmd);
  }
  // Gives an empty list if the table cannot be opened. rows_as_csv then builds data rows without
  // cells, and the row size check in expect_same_as_csv fails at the first record.
  std::vector<pdx::FieldDesc> fields_of(const fs::path& table) {
    auto engine = pdx::create_engine();
    auto db = engine->connect(table.parent_path().string() + "/");
    if (!db.ok()) return {};
    auto t = db.value()->open_table(table.filename().string(), {.read_only = true});
    return t.ok() ? t.value()->fields() : std::vector<pdx::FieldDesc>{};
  }

  // Every field type, blanks, quotes, a comma, line breaks, non-ASCII text,
  // extreme numbers; keyed on ID.
  fs::path all_types_table() {
    const fs::path dump = tmp_ / "all.dump", table = tmp_ / "ALL.DB";
    // Built once per test; later calls in the same test return the same file.
    if (fs::exists(table)) return table;
    // The unnamed stream is closed at the end of this statement, so the dump is complete on disk
    // before create reads it. Record 1 fills every field, record 2 only ID and Ok, and record 3
    // holds extreme values. Doubled backslashes leave escapes such as \xe9 for the dump reader,
    // which takes them in code page 1252.
    std::ofstream(dump, std::ios::binary)
        << "#dump\t1\n#table\tversion=70\tkeyed=1\tcodepage=1252\n"
           "#field\t1\tID\tI\t4\n#field\t2\tName\tA\t20\n#field\t3\tQty\tS\t2\n"
           "#field\t4\tPrice\t$\t8\n#field\t5\tWeight\tN\t8\n#field\t6\tAmount\t#\t17\t2\n"
           "#field\t7\tDay\tD\t4\n#field\t8\tAt\tT\t4\n#field\t9\tStamp\t@\t8\n"
           "#field\t10\tOk\tL\t1\n#field\t11\tNote\tM\t20\n#field\t12\tFmt\tF\t20\n"
           "#field\t13\tPic\tB\t10\n#field\t14\tOle\tO\t10\n#field\t15\tGfx\tG\t10\n"
           "#field\t16\tRaw\tY\t4\n#field\t17\tAuto\t+\t4\n#data\n"
           "1\tO'Brien, \"Bob\"\\ncaf\\xe9\t-32767\t12.5\t0.1\t-123.45\t2024-01-31\t"
           "13:05:00.250\t2024-01-31T13:05:00.250\t1\tline one\\r\\nline two \\xe9, longer than "
           "the leader\t\\x01\\x02fmt\t\\x00\\xff\\x10\tOL\t\\x89PNG\t\\x01\\x00\\x00\\x02\t7\n"
           "2\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\t0\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\n"
           "3\tx\t32767\t-2.5e-300\t0.30000000000000004\t-0.01\t0001-01-01\t00:00:00.000\t"
           "1999-12-31T23:59:59.999\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\t9\n#end\t3\n";
    Exec r = pdxtool({"create", table.string(), dump.string()});
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(r.code, 0) << r.err;
    return table;
  }

  // Values other SQL targets find awkward (BCD digits a-f, years before 1,
  // a blank key, a NUL in a memo); SQLite takes them as they are.
  fs::path awkward_table() {
    const fs::path dump = tmp_ / "awkward.dump", table = tmp_ / "AWKWARD.DB";
    if (fs::exists(table)) return table;
    std::ofstream(dump, std::ios::binary) << pdxtool_test::kAwkwardDump;
    Exec r = pdxtool({"create", table.string(), dump.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    return table;
  }

  // The tables each comparison runs on: ours, and every corpus table that
  // exports as CSV (not the encrypted ones), copied beside their companions.
  std::vector<fs::path> tables() {
    // The two built tables come first, so there is something to compare even if the corpus lists
    // no tables.
    std::vector<fs::path> out = {all_types_table(), awkward_table()};
    for (const auto& rel : corpus::tables()) out.push_back(corpus::root() / rel);
    return out;
  }

  // Compares the table in the SQLite database with `export --csv`.
  void expect_same_as_csv(const fs::path& table, const fs::path& db, const std::string& name) {
    Exec csv = pdxtool({"export", "--csv", table.string()});
    ASSERT_EQ(csv.code, 0) << csv.err;
    std::string error;
    auto got = rows_as_csv(db, name, fields_of(table), &error);
    ASSERT_TRUE(error.empty()) << error;
    auto want = parse_csv(csv.out);
    // Both counts include the header row. This check and the one on row size keep the indexing
    // below in range, while EXPECT on the cells reports every difference instead of only the
    // first.
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < want.size(); ++r) {
      ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
      for (size_t c = 0; c < want[r].size(); ++c)
        EXPECT_EQ(got[r][c], want[r][c]) << "row " << r << " column " << want[0][c];
    }
  }

  bool exports_csv(const fs::path& table) {
    return pdxtool({"export", "--csv", table.string()}).code == 0;
  }

  fs::path tmp_;
};

TEST_F(ExportSql, ScriptLoadedByTheShellGivesBackEveryValue) {
  int compared = 0;
  for (const auto& table : tables()) {
    SCOPED_TRACE(table.string());
    if (!exports_csv(table)) continue;  // encrypted: nothing to compare
    Exec sql = pdxtool({"export", "--sql", "--table", "t", table.string()});
    ASSERT_EQ(sql.code, 0) << sql.err;
    ASSERT_EQ(sql.out.substr(sql.out.size() - 8), "COMMIT;\n");
    const fs::path script = tmp_ / "t.sql", db = tmp_ / "t.sqlite";
    std::ofstream(script, std::ios::binary) << sql.out;
    // The same database path serves each table in turn, and a table "t" left from the previous
    // round would make the script's CREATE TABLE fail.
    fs::remove(db);
    // -bail makes the shell stop at the first failing statement, so one bad INSERT cannot be
    // passed over.
    Exec load = sh("sqlite3 -bail " + quote(db.string()) + " <" + quote(script.string()));
    ASSERT_EQ(load.code, 0) << "the sqlite3 shell (Debian sqlite3) refused the script: "
                            << load.err;
    expect_same_as_csv(table, db, "t");
    ++compared;
  }
  // Fails the test if every table was skipped, which would otherwise pass without comparing
  // anything.
  EXPECT_GE(compared, 1);
}

TEST_F(ExportSql, SqliteDatabaseReadsBackAndAnExistingTableIsKeptUnlessReplaced) {
  const fs::path db = tmp_ / "out.sqlite";
  std::vector<fs::path> exported;
  for (const auto& table : tables()) {
    SCOPED_TRACE(table.string());
    if (!exports_csv(table)) continue;
    // Numbered by tables exported so far, not by tables seen, so skipped ones leave no gap and
    // exported[i] is always in table "t<i>".
    const std::string name = "t" + std::to_string(exported.size());
    exported.push_back(table);
    Exec r = pdxtool({"export", "--sqlite", db.string(), "--table", name, table.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    expect_same_as_csv(table, db, name);
  }

  // Again into the same database: refused (the name compared as SQLite
  // does, without regard to case), the table and the others untouched.
  const fs::path ours = all_types_table();
  const std::string before = slurp(db);
  Exec again = pdxtool({"export", "--sqlite", db.string(), "--table", "T0", ours.string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("table \"t0\" already exists"), std::string::npos) << again.err;
  EXPECT_EQ(slurp(db), before);

  // --replace: the table holds the new export, every other table stays.
  fs::path one = tmp_ / "one.dump";
  // A single-column table, unlike the one it replaces, so the comparison below also shows that the
  // old columns are gone.
  std::ofstream(one)
      << "#dump\t1\n#table\tversion=70\tkeyed=0\n#field\t1\tN\tS\t2\n#data\n5\n#end\t1\n";
  ASSERT_EQ(pdxtool({"create", (tmp_ / "ONE.DB").string(), one.string()}).code, 0);
  Exec replaced = pdxtool({"export", "--sqlite", db.string(), "--table", "T0", "--replace",
                           (tmp_ / "ONE.DB").string()});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  expect_same_as_csv(tmp_ / "ONE.DB", db, "T0");
  if (exported.size() > 1) expect_same_as_csv(exported[1], db, "t1");
}

// A damaged blob file: the script ends without its COMMIT, so loading it
// leaves nothing; the database export rolls back and leaves the file as it was.
TEST_F(ExportSql, DamageMidwayLeavesNothingHalfLoaded) {
  const fs::path table = all_types_table(), mb = tmp_ / "ALL.MB";
  ASSERT_TRUE(fs::exists(mb));
  fs::resize_file(mb, 4096);  // the header block only: every blob points past the end

  Exec sql = pdxtool({"export", "--sql", table.string()});
  EXPECT_EQ(sql.code, 1);
  EXPECT_NE(sql.err.find("while reading record 1"), std::string::npos) << sql.err;
  EXPECT_EQ(sql.out.find("COMMIT"), std::string::npos) << sql.out;
  // Shows that output had already begun when the damage was met, so it is the missing COMMIT that
  // undoes the load.
  EXPECT_NE(sql.out.find("CREATE TABLE"), std::string::npos);

  const fs::path db = tmp_ / "out.sqlite";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // A table that has nothing to do with the export; the byte comparison at the end shows that it
  // survives the rollback.
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE kept (x); INSERT INTO kept VALUES (1);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  const std::string before = slurp(db);
  Exec lib = pdxtool({"export", "--sqlite", db.string(), table.string()});
  EXPECT_EQ(lib.code, 1);
  EXPECT_NE(lib.err.find("while reading record 1"), std::string::npos) << lib.err;
  EXPECT_EQ(slurp(db), before);
}

// What the PostgreSQL dialect says differently: column types, booleans,
// bytea hex, exact NUMERIC, quoted names.
TEST_F(ExportSql, PostgresqlScriptTypesAndLiterals) {
  Exec r = pdxtool({"export", "--sql", "--dialect", "postgresql", "--table", "my \"items\"",
                    all_types_table().string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Each fragment is searched for on its own, so their order is not checked. Binary values appear
  // as hex: \x01\x02fmt becomes 0102666D74, as f, m and t are 66, 6D and 74.
  for (const char* s :
       {"-- \"my \"\"items\"\"\": 3 records, PostgreSQL dialect, written by pdxtool export --sql.\n"
        "SET standard_conforming_strings = on;\nSET client_encoding = 'UTF8';\nBEGIN;\n"
        "CREATE TABLE \"my \"\"items\"\"\" (\n",
        "\"ID\" INTEGER,", "\"Name\" VARCHAR(20),", "\"Qty\" SMALLINT,",
        "\"Price\" DOUBLE PRECISION,", "\"Amount\" NUMERIC(32,2),", "\"Day\" DATE,", "\"At\" TIME,",
        "\"Stamp\" TIMESTAMP,", "\"Ok\" BOOLEAN,", "\"Note\" TEXT,", "\"Fmt\" BYTEA,",
        "\"Raw\" BYTEA,", "PRIMARY KEY (\"ID\")\n);\n",
        "INSERT INTO \"my \"\"items\"\"\" VALUES (1,'O''Brien, \"Bob\"\ncaf\xc3\xa9',-32767,12.5,"
        "0.1,-123.45,'2024-01-31','13:05:00.250','2024-01-31T13:05:00.250',TRUE,",
        ",'\\x0102666D74','\\x00FF10','\\x4F4C','\\x89504E47','\\x01000002',7);\n",
        "VALUES (2,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,FALSE,NULL,",
        "(3,'x',32767,-2.5e-300,0.30000000000000004,-0.01,'0001-01-01',"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 8), "COMMIT;\n");
}

TEST_F(ExportSql, UsageErrorsExit64) {
  const std::string t = all_types_table().string(), db = (tmp_ / "x.sqlite").string();
  // Each case breaks a rule of the command line, such as two targets at once, an option without
  // its value, or --replace without a database.
  const std::vector<std::vector<std::string>> cases = {
      {"export", "--sql", "--sqlite", db, t},
      {"export", "--sql", "--dialect", "mysql", t},
      {"export", "--sql", "--dialect"},
      {"export", "--sql", "--replace", t},
      {"export", "--sqlite", db, "--dialect", "sqlite", t},
      {"export", "--sql", "--table", "", t},
      {"export", "--sql", t, t},
      {"export", "--sqlite"},
      {"export", "--sql", "--bogus", t},
  };
  for (const auto& args : cases) {
    Exec r = pdxtool(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.code, 64) << joined;
    EXPECT_TRUE(r.out.empty()) << joined;
    EXPECT_NE(r.err.find("pdxtool: export:"), std::string::npos) << joined << r.err;
  }
  // Some cases name this database, so its absence shows that the arguments are checked before the
  // file is created.
  EXPECT_FALSE(fs::exists(db));
}

}  // namespace
