#include "index_info.h"

#include <string>

#include "dump_format.h"
#include "pdx/text.h"

namespace pdxtool {
namespace {

// Falls back to escaped bytes when the name does not decode in the given code page, so a line is
// printed either way.
std::string readable(int code_page, const std::string& bytes) {
  if (auto u = pdx::to_utf8(code_page, bytes)) return pdxdump::escape_utf8(*u);
  return pdxdump::escape(bytes);
}

const char* kind_name(uint8_t type) {
  switch (type) {
    case 0:
      return "keyed table";
    case 2:
      return "unkeyed table";
    case 3:
      return "non-maintained secondary index (.Xnn)";
    case 5:
      return "maintained secondary index (.Xnn)";
    case 6:
      return "non-maintained secondary index (.XGn)";
    case 8:
      return "maintained secondary index (.XGn)";
    default:
      return "unknown";
  }
}

// Name, fields, kind, case, unique and records, TAB-separated. `table_records`
// is the table's count when known (to tell a non-maintained index out of
// date), else negative.
std::string describe(const pdx::SecondaryIndexInfo& ix, int code_page, long long table_records) {
  std::string s = readable(code_page, ix.name) + "\tfields";
  for (size_t f = 0; f < ix.fields.size(); ++f) {
    s += (f ? ", " : " ") + readable(code_page, ix.fields[f]);
    // The bounds test lets descending be shorter than fields; a field past its end gets no mark.
    if (f < ix.descending.size() && ix.descending[f]) s += " desc";
  }
  if (ix.maintained) {
    s += "\tmaintained";
  } else {
    s += "\tnon-maintained";
    // A negative table_records skips the comparison, as when an index is opened on its own and its
    // table's count is not at hand. With 10 records here and 12 in the table, the line gains "(out
    // of date: it holds 10 records, the table 12)".
    if (table_records >= 0 && ix.records != table_records)
      s += " (out of date: it holds " + std::to_string(ix.records) + " records, the table " +
           std::to_string(table_records) + ")";
  }
  s += ix.case_insensitive ? "\tcase-insensitive" : "\tcase-sensitive";
  s += ix.unique ? "\tunique" : "\tnot unique";
  s += "\trecords " + std::to_string(ix.records);
  return s;
}

}  // namespace

void print_file_kind(const pdx::Table& table, std::FILE* out) {
  const pdx::TableInfo& i = table.info();
  std::fprintf(out, "file type: %u (%s)\n", i.file_type, kind_name(i.file_type));
  if (!i.index_file) return;
  const pdx::SecondaryIndexInfo& ix = *i.index_file;
  if (!ix.problem.empty())
    std::fprintf(out, "index: %s\tcannot be tied to its table: %s\n", ix.file_name.c_str(),
                 pdxdump::escape_utf8(ix.problem).c_str());
  else
    std::fprintf(out, "index: %s\t%s\n", ix.file_name.c_str(),
                 describe(ix, i.code_page, -1).c_str());
}

void print_indexes(const pdx::Table& table, std::FILE* out) {
  const pdx::TableInfo& i = table.info();
  if (i.index_file) return;  // a .X has no indexes of its own
  std::fprintf(out, "secondary indexes: %zu\n", i.secondary_indexes.size());
  for (const auto& ix : i.secondary_indexes) {
    if (!ix.problem.empty())
      std::fprintf(out, "  %s\tcannot be read: %s\n", ix.file_name.c_str(),
                   pdxdump::escape_utf8(ix.problem).c_str());
    else
      std::fprintf(out, "  %s\t%s\n", ix.file_name.c_str(),
                   describe(ix, i.code_page, static_cast<long long>(table.record_count())).c_str());
  }
}

}  // namespace pdxtool
