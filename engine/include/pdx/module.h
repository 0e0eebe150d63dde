// Loading the engine as a module: the program does not link the engine; it
// loads the shared library `libpdxengine.so` from its own directory at first
// use. Header-only, so callers need no engine library to link.
//
// The module exports one C function, pdx_engine_create, which returns a new
// Engine (owned by the caller) or null when the interface version differs.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>

#include "pdx/engine.h"

extern "C" {
typedef pdx::Engine* (*pdx_engine_create_fn)(int api_version);
}

namespace pdx {

inline constexpr const char* kEngineModuleName = "libpdxengine.so";
inline constexpr const char* kEngineModuleEntry = "pdx_engine_create";

// An engine from a loaded module. The module stays loaded for the life of the
// process (engines may outlive this object's callers' expectations; unloading
// code that still has live vtables is never worth the risk).
inline Result<std::unique_ptr<Engine>> load_engine_module(const std::string& directory) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kEngineModuleName;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Status(err::kEngineStart, "Cannot load the table engine " + path)
        .with(why != nullptr ? why : "unknown reason");
  }
  auto create = reinterpret_cast<pdx_engine_create_fn>(dlsym(handle, kEngineModuleEntry));
  if (create == nullptr) {
    return Status(err::kEngineStart, "The table engine " + path + " has no entry point");
  }
  Engine* engine = create(Engine::kApiVersion);
  if (engine == nullptr) {
    return Status(err::kEngineVersion, "The table engine " + path + " is of another version");
  }
  return std::unique_ptr<Engine>(engine);
}

}  // namespace pdx
