// Applying a table's validity-check file (.VAL) to its field descriptions:
// required fields, minimum, maximum and default values.
//
// The .VAL is tied to its table by its first byte, a copy of the table
// header's byte 0x2E; when they differ the file belongs to an older state of
// the table and is ignored. Pictures and table lookups are read past but not
// kept (nothing in the program enforces them).
//
// A pure function over bytes the caller has read; thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "pdx/schema.h"
#include "pdx/status.h"

namespace pdx {

// On success with *current == true, fills required/min_value/max_value/
// default_value of the fields the file checks (values encoded like record
// data of the field) and leaves the rest as they were. When byte 0 differs
// from db_change_count, sets *current = false and leaves *fields untouched.
// A malformed file is err::kCorruptVal naming the check; *fields is then
// untouched too (all changes are made only once the whole file has parsed).
// The older layout that level-3 tables use is err::kUnsupported (callers may
// open such a table without its checks, saying so).
Status apply_val(const std::vector<uint8_t>& val_bytes, uint8_t db_change_count,
                 std::vector<FieldDesc>* fields, bool* current);

}  // namespace pdx
