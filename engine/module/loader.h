// The platform piece of loading the engine module.
#pragma once

#include <string>

#include "pdx/file.h"
#include "pdx/module.h"

namespace pdx::module_platform {

// Loads the library at `path` (kept loaded) and returns its `entry` symbol;
// null with *why set when either cannot be had.
void* load_entry(const std::string& path, const char* entry, std::string* why);

}  // namespace pdx::module_platform
