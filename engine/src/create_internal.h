// The table builder (pdx/create.h) writing a maintained secondary index
// instead of a table: a .X is laid out like a keyed .DB and its .Y like a
// .PX, so the same record, block and header writer makes both. What differs
// is named here; secondary_build.cpp is the caller.
//
// The TableSpec describes the .X: its fields (index fields, the table's key,
// Blk Num), key_fields = fields − 1, the table's level, block size, code
// page and sort order, and table_name for the name area. The records must
// come in the index's key order (descending fields included); the builder
// does not check that order, nor hand out auto-increment values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "header.h"
#include "pdx/create.h"

namespace pdx {

// The settings of `h` a new file made for that table keeps: level, block
// size, sort order and (level 4 and up) code page and sort-order name.
inline void carry_table_settings(const TableHeader& h, TableSpec* table_spec) {
  table_spec->level = h.info.level;
  table_spec->block_size = h.info.block_size;
  if (h.info.level >= 40) {
    table_spec->code_page = h.info.code_page;
    table_spec->sort_order_name = h.info.sort_order_name;
  }
  table_spec->sort_order = h.info.sort_order;
}

struct IndexFileSpec {
  std::string y_path;   // where the .Y goes (built beside the .X, renamed with it)
  uint8_t x_type = 0;   // 5 (.Xnn) or 8 (.XGn)
  uint8_t y_type = 0;   // 4 or 7
  // The u16 list after the field names: the table's field numbers of the
  // index fields (0x8000 = descending), then the .X positions of the rest.
  std::vector<uint16_t> field_numbers;
  uint8_t index_field = 0;  // 0x15: the table's number of the first index field
  uint8_t flags = 0;        // 0x55
  std::string name;         // .XGn: written after the sort-order name
  uint32_t checksum = 0;    // the table's password checksum: blocks encrypted with it
  uint32_t auto_inc = 0;    // 0x49 (the table's value; no known meaning in a .X)
  uint8_t change_count = 1;  // .X 0x2D and .Y 0x2C (never 0)
  uint8_t table_change = 0;  // .X 0x2E: the table's 0x2E
};

// Like TableBuilder::begin for a table at x_path. Nothing is checked about
// other files beside it: the caller decides what may be replaced. finish()
// renames the .Y into place first, then the .X.
Result<std::unique_ptr<TableBuilder>> begin_index_file(FileSystem* fs, const std::string& x_path,
                                                       const TableSpec& x_spec, const IndexFileSpec& index);

}  // namespace pdx
