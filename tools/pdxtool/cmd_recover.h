// `pdxtool recover DAMAGED OUT` and `pdxtool repair FILE`: reading what a
// damaged table still holds into a clean table (pdx/salvage.h), as a new
// table or in place with a backup of the old files.
#pragma once

#include <string>
#include <vector>

namespace pdxtool {

// args: everything after the command word. Exit codes: 0 nothing was lost
// (repair: also when there was nothing to repair), 1 something was lost,
// 2 nothing could be read or the table cannot be opened, 64 usage.
int run_recover(const std::vector<std::string>& args);
int run_repair(const std::vector<std::string>& args);
const char* recover_help();

}  // namespace pdxtool
