// pdxdump: the text forms pdxtool prints (the canonical dump, CSV) and the
// value formatting they share, kept apart from the command line so tests and
// the second-reader comparison format values with exactly the same code.
//
// The formatting functions are pure and safe from any thread. dump_table and
// export_csv read a pdx::Table the caller owns; the table must stay open
// during the call and is used from the calling thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pdx/schema.h"
#include "pdx/status.h"
#include "pdx/table.h"

namespace pdxdump {

// The dump's escaping: printable ASCII stays, except '\'; TAB, LF, CR get
// their letter escapes; every other byte becomes \xNN.
std::string escape(std::string_view bytes);
// For text already decoded to UTF-8 (--text): only control bytes and '\' are
// escaped, so non-ASCII characters print as they are.
std::string escape_utf8(std::string_view utf8);
// The same, appended to *out.
void append_escaped(std::string* out, std::string_view bytes, bool keep_high = false);
// Inverse of escape (and of escape_utf8); nullopt on a malformed escape.
std::optional<std::string> unescape(std::string_view text);

// The blank marker; no formatted value can equal it.
inline constexpr std::string_view kBlank = "\\N";

// Shortest decimal that reads back as the same double.
std::string format_double(double v);
// Day number (0001-01-01 = 1) as YYYY-MM-DD.
std::string format_date(int32_t day);
// Milliseconds since midnight as HH:MM:SS.mmm.
std::string format_time(int32_t ms);
// Milliseconds since day 0 (day number * 86400000 + ms of day) as
// YYYY-MM-DDTHH:MM:SS.mmm; fractions of a millisecond are dropped.
std::string format_timestamp(double ms);
// A stored 17-byte BCD value as fixed point with exactly `decimals`
// fraction digits; nullopt when blank. A stored nibble above 9 (seen in
// real tables) prints as its hex digit a-f, so the dump stays lossless.
std::optional<std::string> format_bcd(const uint8_t* p, int decimals);
// The forms above appended to *out, for output built in one buffer (the
// dump formats a million records without allocating per value).
// append_bcd appends nothing and returns false when the value is blank.
void append_double(std::string* out, double v);
void append_date(std::string* out, int32_t day);
void append_time(std::string* out, int32_t ms);
void append_timestamp(std::string* out, double ms);
bool append_bcd(std::string* out, const uint8_t* p, int decimals);
// "#<length>:<fnv1a64 in 16 lower-case hex digits>"
std::string blob_digest(std::string_view bytes);
uint64_t fnv1a64(std::string_view bytes);

// "alpha", "short", ... ; "unknown" for a code that names no type.
const char* type_name(pdx::FieldType t);

// One RFC 4180 field: quoted (quotes doubled) when it holds a comma, quote,
// CR or LF, otherwise as is.
std::string csv_field(std::string_view value);

// What the #table and #field lines say about a table, so another reader can
// print the same header.
struct DumpField {
  std::string name;  // bytes as stored
  char letter = '?';
  int size = 0;
  int decimals = -1;  // BCD only
};
struct DumpHeader {
  int version = 0;  // level * 10
  bool keyed = false;
  uint64_t records = 0;
  std::optional<int> code_page;  // none for 3.x tables
  uint32_t block_size = 0;
  std::vector<DumpField> fields;
};
// "#dump\t1\n#table...\n#field...\n...#data\n"; names decoded to UTF-8 from
// `text_code_page` when given (falling back to escaped bytes).
std::string header_lines(const DumpHeader& h, std::optional<int> text_code_page = {});
DumpHeader header_of(const pdx::Table& table);

struct Options {
  bool text = false;        // decode A/M from the table's code page
  bool full_blobs = false;  // B/O/G bytes instead of their digest
  // When set: the records in the order of this secondary index (its name or
  // .X file name), read through the index (pdx::Table::read_by_index).
  std::string index;
};

// The value of field `f` of a record read from `table`, formatted as in the
// dump (escaped; kBlank for blank). BLOb contents are read through the table.
pdx::Result<std::string> dump_value(pdx::Table& table, size_t f, const pdx::Record& rec,
                                    const Options& opt);

// Writes the whole dump. On failure the output ends where the failure was
// found (no #end line) and the Status says which record.
pdx::Status dump_table(pdx::Table& table, const Options& opt, std::ostream& out,
                       const pdx::ProgressFn& progress = {});
// RFC 4180 CSV: CRLF, header row of field names, text as UTF-8, blank empty.
pdx::Status export_csv(pdx::Table& table, std::ostream& out,
                       const pdx::ProgressFn& progress = {});

}  // namespace pdxdump
