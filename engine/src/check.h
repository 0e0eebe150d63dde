// The table checker: reads a .DB file and its companions without writing
// anything and lists every inconsistency found, each under a short check
// name ("chain", "record-count", "free-list", "key-order", "px", "blob", ...).
//
// Unlike opening, checking does not stop at the first problem, and it needs
// no password: the cipher is keyed by the checksum stored in the header.
#pragma once

#include <string>
#include <vector>

#include "pdx/engine.h"

namespace pdx {

// Fails only when the file cannot be read at all (missing, I/O error) or
// when `progress` asks to stop (err::kStopped).
Result<std::vector<Problem>> check_table_file(FileSystem* fs, const std::string& path,
                                              const ProgressFn& progress);

// Compares the first `key_fields` fields of two records the way the table's
// key order does: < 0, 0 or > 0; `known` is false when this engine cannot
// tell (Alpha keys under a collation whose order it does not know).
int compare_keys(const uint8_t* a, const uint8_t* b, const std::vector<FieldDesc>& fields, int key_fields,
                 bool byte_order_alpha, bool* known);

}  // namespace pdx
