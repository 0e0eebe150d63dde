// `pdxtool index FILE add ...` and `pdxtool index FILE drop NAME`: a
// maintained secondary index added to or dropped from an existing keyed
// table, under the table's exclusive lock (pdx/secondary_index.h).
#pragma once

#include <string>
#include <vector>

namespace pdxtool {

// args: everything after the command word. Exit codes: 0 done, 1 refused
// (no such field or index, a name taken, a repeated value under --unique),
// 2 the table cannot be opened or someone else has it open, 64 usage.
int run_index(const std::vector<std::string>& args);
const char* index_help();

}  // namespace pdxtool
