// `pdxtool create OUT.db [FILE]`: builds a table from the dump text form.
#pragma once

#include <string>
#include <vector>

namespace pdxtool {

// args: everything after the word "create". Returns the exit code: 0 done,
// 1 bad input or the table could not be made, 64 usage.
int run_create(const std::vector<std::string>& args);
// Lines for --help.
const char* create_help();

}  // namespace pdxtool
