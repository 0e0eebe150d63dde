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
  enum class Kind { kNull, kInt, kReal, kText, kBlob, kBool, kDecimal, kDate, kTime, kTimestamp };
  Kind kind = Kind::kNull;
  int64_t i = 0;  // kInt, kBool (0 or 1)
  double d = 0;   // kReal
  // kText, kBlob; kDecimal: the digits, as the dump prints a BCD; kDate,
  // kTime, kTimestamp: ISO 8601 as the dump prints them (a year before 1 as
  // a signed proleptic year: 0000 is 1 BC, -001 is 2 BC).
  std::string s;
};

// Values the dialect's column cannot hold. Each goes out as NULL, so the
// script still loads; the export counts them and names the first few.
struct Unfit {
  static constexpr size_t kNamed = 10;
  uint64_t count = 0;
  std::vector<std::string> first;  // "record N, field "NAME": what and why"
};

// "name" with inner quotes doubled.
std::string quote_identifier(std::string_view name);
// The column type a field maps to in the dialect (see --help).
std::string column_type(const pdx::FieldDesc& f, Dialect d);
// The table's field names decoded to UTF-8 from its code page (escaped
// bytes when a name does not decode).
std::vector<std::string> column_names(const pdx::Table& table);
// How a keyed table's key is declared: PRIMARY KEY, or UNIQUE when some
// record has a key field that goes out as NULL (a PRIMARY KEY refuses NULL;
// a UNIQUE constraint takes any number of them).
enum class KeyForm { kPrimary, kUnique };
// CREATE TABLE with every column and, for a keyed table, its key.
std::string create_table_sql(const pdx::Table& table, const std::string& name, Dialect d,
                             KeyForm key = KeyForm::kPrimary);

// The values of every field of a record read from `table`. BLOb contents
// are read through the table into the values; *out is reused across calls.
pdx::Status record_values(pdx::Table& table, const pdx::Record& rec, std::vector<Value>* out);
// A read failure with the record it was reading (counted from 1).
pdx::Status at_record(pdx::Status st, uint32_t seq);
// Why the column field `f` maps to in the dialect cannot hold `v`, or an
// empty string when it can. SQLite takes every value; PostgreSQL refuses a
// BCD with a nibble above 9, a date or timestamp outside its calendar
// (4714-11-24 BC to 5874897-12-31, timestamps to 294276-12-31), a time
// outside 00:00:00 to 24:00:00, text holding a NUL character and alpha text
// longer than its VARCHAR (only text that does not decode, escaped, can be).
std::string unfit_reason(const pdx::FieldDesc& f, const Value& v, Dialect d);
// One value as an SQL literal of the dialect, for a value that fits (see
// unfit_reason). PostgreSQL gets a year before 1 in its BC form (proleptic
// year 0 is 1 BC, so the day stays the same day).
void append_literal(std::string* out, const Value& v, Dialect d);

// The whole table as an SQL script on `out`: a header comment, CREATE TABLE,
// one INSERT per record in one transaction. A value that does not fit its
// column goes out as NULL and is noted in *unfit (when given). For
// PostgreSQL, a keyed table is read twice: first to find whether a key field
// goes out as NULL anywhere (the key is UNIQUE then, and the header says
// why). On failure the script ends without its COMMIT (so loading it changes
// nothing) and the Status says which record.
pdx::Status export_sql(pdx::Table& table, const std::string& name, Dialect d, std::ostream& out,
                       const pdx::ProgressFn& progress = {}, Unfit* unfit = nullptr);

// Writes the table into the SQLite database at db_path (created when
// missing), in one transaction: on failure the database is left as it was.
// An existing table of that name (compared without regard to case, as
// SQLite does) is refused unless `replace`, which drops it first. Returns
// an empty string on success, else what went wrong (a read failure with its
// engine code as "$XXXX").
std::string export_sqlite(pdx::Table& table, const std::string& db_path, const std::string& name,
                          bool replace, const pdx::ProgressFn& progress = {});

}  // namespace pdxexport
