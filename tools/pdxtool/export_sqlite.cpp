// Tables written straight into an SQLite database through the SQLite
// library. Built where the library exists (not in the Windows build, whose
// toolchain has none: `--sql` serves there).
#include <sqlite3.h>

#include <cmath>
#include <memory>
#include <optional>

#include "export_sql.h"

namespace pdxexport {
namespace {

// Joins the status messages with "; " and ends with the code: messages a and b give "a; b (code)".
std::string status_text(const pdx::Status& st) {
  std::string text;
  for (const auto& m : st.messages()) text += (text.empty() ? "" : "; ") + m;
  return text + " (" + st.code_text() + ")";
}

// sqlite3_close refuses to close while a statement is unfinalized. In export_sqlite the Db is
// declared before each Stmt, so on every return the statements are destroyed first.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

std::string db_error(sqlite3* db, const std::string& what) {
  return "SQLite: " + what + ": " + sqlite3_errmsg(db);
}

// On failure the message names the statement by its start, cut at the first space from index 12
// on: CREATE TABLE is cut to just those two words, while COMMIT, shorter than that, appears whole.
bool exec(sqlite3* db, const std::string& sql, std::string* error) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return true;
  *error = "SQLite: " + sql.substr(0, sql.find(' ', 12)) + "...: " + (msg ? msg : "failed");
  sqlite3_free(msg);
  return false;
}

// Parameters count from 1. SQLITE_STATIC means SQLite keeps a pointer into v.s instead of copying,
// so the Value must stay unchanged until the statement has been stepped.
int bind(sqlite3_stmt* s, int i, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return sqlite3_bind_null(s, i);
    case Value::Kind::kInt:
    case Value::Kind::kBool:
      return sqlite3_bind_int64(s, i, v.i);
    case Value::Kind::kReal:
      // SQLite stores a NaN as NULL; say so rather than let it happen.
      if (std::isnan(v.d)) return sqlite3_bind_null(s, i);
      return sqlite3_bind_double(s, i, v.d);
    case Value::Kind::kText:
    case Value::Kind::kDecimal:
    case Value::Kind::kDate:
    case Value::Kind::kTime:
    case Value::Kind::kTimestamp:
      return sqlite3_bind_text(s, i, v.s.data(), static_cast<int>(v.s.size()), SQLITE_STATIC);
    case Value::Kind::kBlob:
      // data() of an empty string is not null, so an empty blob is stored as a zero-length blob
      // and not as NULL.
      return sqlite3_bind_blob(s, i, v.s.data(), static_cast<int>(v.s.size()), SQLITE_STATIC);
  }
  return SQLITE_MISUSE;
}

}  // namespace

std::string export_sqlite(pdx::Table& table, const std::string& db_path, const std::string& name,
                          bool replace, const pdx::ProgressFn& progress) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Owned before rc is checked, because a failed open usually still yields a handle that holds the
  // error text and has to be closed.
  Db db(raw);
  if (rc != SQLITE_OK)
    return raw ? db_error(raw, "cannot open " + db_path) : "SQLite: out of memory";
  sqlite3_busy_timeout(db.get(), 5000);
  std::string error;
  // Taken for writing at once, so the existence check below still holds
  // when the table is created.
  if (!exec(db.get(), "BEGIN IMMEDIATE", &error)) return error;
  // The argument is built before the body runs, so an sqlite3_errmsg text is captured before
  // ROLLBACK can overwrite it.
  auto fail = [&](std::string e) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  };

  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 "
                         "COLLATE NOCASE",
                         -1, &s, nullptr) != SQLITE_OK)
    return fail(db_error(db.get(), "cannot look for table " + name));
  Stmt find(s);
  sqlite3_bind_text(find.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  std::optional<std::string> existing;
  // Copied, since the column text lives only until the statement is finalized below. It is the
  // name as stored, whose case may differ from `name`.
  if (sqlite3_step(find.get()) == SQLITE_ROW)
    existing = reinterpret_cast<const char*>(sqlite3_column_text(find.get(), 0));
  find.reset();  // a statement still stepping would keep the table locked against DROP
  if (existing) {
    if (!replace)
      return fail("table " + quote_identifier(*existing) + " already exists in " + db_path +
                  " (--replace replaces it)");
    // Inside the transaction, so a later failure brings the old table back.
    if (!exec(db.get(), "DROP TABLE " + quote_identifier(*existing), &error)) return fail(error);
  }

  // The key stays a PRIMARY KEY without a search for blank keys, as SQLite accepts NULLs in it. A
  // duplicate key makes its insert fail, which undoes the whole export.
  if (!exec(db.get(), create_table_sql(table, name, Dialect::kSqlite), &error)) return fail(error);
  const size_t nf = table.fields().size();
  std::string sql = "INSERT INTO " + quote_identifier(name) + " VALUES (";
  // Three fields give "VALUES (?,?,?)".
  for (size_t f = 0; f < nf; ++f) sql += f ? ",?" : "?";
  sql += ")";
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    return fail(db_error(db.get(), "cannot prepare the insert"));
  Stmt insert(s);

  const uint32_t n = table.record_count();
  pdx::Record rec;
  std::vector<Value> values;
  for (uint32_t seq = 0; seq < n; ++seq) {
    if (progress && !progress(seq, n)) return fail("stopped");
    pdx::Status st = table.read(seq, &rec);
    if (st.ok()) st = record_values(table, rec, &values);
    if (!st.ok()) return fail(status_text(at_record(st, seq)));
    for (size_t f = 0; f < nf; ++f)
      if (bind(insert.get(), int(f) + 1, values[f]) != SQLITE_OK)
        return fail(db_error(db.get(), "record " + std::to_string(seq + 1)));
    if (sqlite3_step(insert.get()) != SQLITE_DONE)
      return fail(db_error(db.get(), "record " + std::to_string(seq + 1)));
    // Without the reset, the binds for the next record would be refused.
    sqlite3_reset(insert.get());
  }
  insert.reset();
  // A COMMIT that fails, for instance on a busy database, can leave the transaction open, hence
  // the rollback here too.
  if (!exec(db.get(), "COMMIT", &error)) return fail(error);
  if (progress) progress(n, n);
  return {};
}

}  // namespace pdxexport
