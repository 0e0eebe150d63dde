// pdxexport: a table as SQL, either as text (CREATE TABLE, then INSERTs in
// one transaction) for SQLite or PostgreSQL, or written straight into an
// SQLite database through the SQLite library.
//
// Every function reads a pdx::Table the caller owns, which must stay open
// during the call; a table is used from the calling thread only. Both
// exports stream: one record is held at a time, whatever the table's size.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pdx/schema.h"
#include "pdx/status.h"
#include "pdx/table.h"

namespace pdxexport {

enum class Dialect { kSqlite, kPostgres };

// One field value as SQL sees it. Text is UTF-8; a blob holds raw bytes.
struct Value {
  enum class Kind { kNull, kInt, kReal, kText, kBlob, kBool, kDecimal };
  Kind kind = Kind::kNull;
  int64_t i = 0;  // kInt, kBool (0 or 1)
  double d = 0;   // kReal
  std::string s;  // kText, kBlob, kDecimal (the digits, as the dump prints a BCD)
};

// "name" with inner quotes doubled.
std::string quote_identifier(std::string_view name);
// The column type a field maps to in the dialect (see --help).
std::string column_type(const pdx::FieldDesc& f, Dialect d);
// The table's field names decoded to UTF-8 from its code page (escaped
// bytes when a name does not decode).
std::vector<std::string> column_names(const pdx::Table& table);
// CREATE TABLE with every column and, for a keyed table, its PRIMARY KEY.
std::string create_table_sql(const pdx::Table& table, const std::string& name, Dialect d);

// The values of every field of a record read from `table`. BLOb contents
// are read through the table into the values; *out is reused across calls.
pdx::Status record_values(pdx::Table& table, const pdx::Record& rec, std::vector<Value>* out);
// A read failure with the record it was reading (counted from 1).
pdx::Status at_record(pdx::Status st, uint32_t seq);
// One value as an SQL literal of the dialect.
void append_literal(std::string* out, const Value& v, Dialect d);

// The whole table as an SQL script on `out`. On failure the script ends
// without its COMMIT (so loading it changes nothing) and the Status says
// which record.
pdx::Status export_sql(pdx::Table& table, const std::string& name, Dialect d, std::ostream& out,
                       const pdx::ProgressFn& progress = {});

// Writes the table into the SQLite database at db_path (created when
// missing), in one transaction: on failure the database is left as it was.
// An existing table of that name (compared without regard to case, as
// SQLite does) is refused unless `replace`, which drops it first. Returns
// an empty string on success, else what went wrong (a read failure with its
// engine code as "$XXXX").
std::string export_sqlite(pdx::Table& table, const std::string& db_path, const std::string& name,
                          bool replace, const pdx::ProgressFn& progress = {});

}  // namespace pdxexport
