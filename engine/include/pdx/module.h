// Loading the engine as a module: the program does not link the engine; it
// loads the shared library (libpdxengine.so, or libpdxengine.dll on Windows)
// from its own directory at first use. The loader is the small pdx_module
// library, so callers need no engine library to link.
//
// The module exports one C function, pdx_engine_create, which returns a new
// Engine (owned by the caller) or null when the interface version differs.
// Safe to call from any thread.
#pragma once

#include <memory>
#include <string>

#include "pdx/engine.h"

extern "C" {
typedef pdx::Engine* (*pdx_engine_create_fn)(int api_version);
}

namespace pdx {

inline constexpr const char* kEngineModuleEntry = "pdx_engine_create";

// The module's file name on this platform.
const char* engine_module_name();

// An engine from the module in `directory`. err::kEngineStart when the module
// cannot be loaded or has no entry point, err::kEngineVersion when it is of
// another version. The module stays loaded for the life of the process
// (engines may outlive this call's callers' expectations; unloading code that
// still has live vtables is never worth the risk).
Result<std::unique_ptr<Engine>> load_engine_module(const std::string& directory);

// The directory of the running program file, ending in its separator; "./"
// when it cannot be found.
std::string program_directory();

}  // namespace pdx
