// `pdxtool renumber FILE [--field NAME] [--password P]`: writes 0, 1, 2, ...
// into the item number field of every record in record order, through the
// data components, exactly as the program's renumber button does.
#pragma once

#include <string>
#include <vector>

namespace pdxtool {

// args: everything after the word "renumber". Returns the exit code: 0 done,
// 1 a store stopped the walk (the records before it keep their new
// numbers), 2 the table could not be opened, 64 usage.
int run_renumber(const std::vector<std::string>& args);
const char* renumber_help();

}  // namespace pdxtool
