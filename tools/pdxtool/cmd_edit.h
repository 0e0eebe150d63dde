// `pdxtool edit FILE SCRIPT`: applies a script of stores to a table, one
// store per line, in order (SCRIPT "-" reads standard input). Lines are
// TAB-separated:
//   set     ROW FIELD VALUE
//   insert  ROW V1 V2 ...
//   append  V1 V2 ...
//   delete  ROW
// ROW is 0-based in the record order at that moment; FIELD a field name
// (any letter case) or a 1-based number; values in the dump form. The first
// failing line stops the run; the stores before it stay.
#pragma once

#include <string>
#include <vector>

namespace pdxtool {

// args: everything after the word "edit". Returns the exit code: 0 done,
// 1 a line failed (its number and the engine's error on stderr), 2 the
// table could not be opened, 64 usage.
int run_edit(const std::vector<std::string>& args);
const char* edit_help();

}  // namespace pdxtool
