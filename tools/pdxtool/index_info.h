// pdxtool info: what it prints about secondary indexes, apart from the rest
// of the command so that the lines have one place.
#pragma once

#include <cstdio>

#include "pdx/table.h"

namespace pdxtool {

// "file type: N (what)"; for a .X opened itself, also the index it holds.
void print_file_kind(const pdx::Table& table, std::FILE* out);

// "secondary indexes: N", then one line per index: file, name, fields (a
// descending one marked "desc"), maintained or not (a non-maintained one
// whose record count is not the table's: out of date), case, unique,
// records; an index that cannot be read says why instead.
void print_indexes(const pdx::Table& table, std::FILE* out);

}  // namespace pdxtool
