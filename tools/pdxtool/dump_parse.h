// Reading the dump text form back (the inverse of dump_format.h): the
// header lines, then one record at a time, so a dump of any size is read in
// constant memory. Strict: every malformed line is an error naming its line
// number. Dumps are ASCII; a dump made with --text (UTF-8 text) is refused.
//
// A DumpReader reads from an istream the caller owns; one thread at a time.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dump_format.h"
#include "pdx/schema.h"
#include "pdx/status.h"
#include "pdx/table.h"

namespace pdxdump {

// A secondary index the table is to have: an "#index" line after the #field
// lines,
//   #index<TAB>NAME<TAB>OPTIONS<TAB>FIELD[<TAB>FIELD...]
// NAME the index name (escaped like field names), or "-" for an unnamed
// single-field index; OPTIONS "-" or a comma-separated list of "nocase"
// and "unique"; each FIELD a 1-based field number, written "-N" when the
// index sorts that field descending. An index that is not on one ascending
// field, or ignores case, or is unique, needs a name.
struct DumpIndex {
  std::string name;  // empty: unnamed
  bool case_insensitive = false;
  bool unique = false;
  std::vector<int> fields;  // 0-based
  std::vector<bool> descending;
};

struct ParsedHeader {
  std::optional<int> version;        // level * 10 (30, 35, 40, 50, 70)
  bool keyed = false;
  std::optional<int> keys;           // key field count, when the dump says it
  std::optional<uint64_t> records;
  std::optional<int> code_page;      // absent or "-": none recorded
  std::optional<uint32_t> block_size;
  std::vector<DumpField> fields;
  std::vector<DumpIndex> indexes;
};

class DumpReader {
 public:
  explicit DumpReader(std::istream& in) : in_(in) {}

  // Reads #dump, #table, the #field lines, any #index lines and #data.
  pdx::Status read_header(ParsedHeader* out);
  // The next record's values, still in dump form (escaped; "\N" blank).
  // *more is false once #end has been read (and checked against the count).
  pdx::Status next_row(std::vector<std::string_view>* values, bool* more);
  uint64_t line_number() const { return line_no_; }

 private:
  bool get_line();
  pdx::Status error(const std::string& what) const;

  std::istream& in_;
  std::string line_;
  uint64_t line_no_ = 0;
  size_t nfields_ = 0;
  uint64_t rows_ = 0;
  std::optional<uint64_t> records_;
  bool ended_ = false;
};

// Encodes one value in its dump form into field `index` of rec (rec->data
// sized to the record already); BLOb contents go to rec->new_blobs. Errors
// are err::kBadValue with a message naming what is wrong (not the line).
pdx::Status encode_value(const pdx::FieldDesc& f, size_t index, std::string_view text, pdx::Record* rec);

// Parsers of the individual forms; false when malformed.
bool parse_date(std::string_view s, int32_t* day);
bool parse_time(std::string_view s, int32_t* ms);
bool parse_timestamp(std::string_view s, double* ms);
bool parse_bcd(std::string_view s, int decimals, uint8_t* out17);

}  // namespace pdxdump
