// What loading the engine module means on every platform; the platform file
// (loader_posix.cpp / loader_win32.cpp) opens the library and finds symbols.
#include "loader.h"

namespace pdx {

Result<std::unique_ptr<Engine>> load_engine_module(const std::string& directory) {
  std::string path = directory;
  if (!path.empty() && last_separator(path) != path.size() - 1) path += '/';
  path += engine_module_name();
  std::string why;
  void* entry = module_platform::load_entry(path, kEngineModuleEntry, &why);
  if (entry == nullptr) {
    return Status(err::kEngineStart, "Cannot load the table engine " + path)
        .with(why.empty() ? "unknown reason" : why);
  }
  auto create = reinterpret_cast<pdx_engine_create_fn>(entry);
  Engine* engine = create(Engine::kApiVersion);
  if (engine == nullptr) {
    return Status(err::kEngineVersion, "The table engine " + path + " is of another version");
  }
  return std::unique_ptr<Engine>(engine);
}

}  // namespace pdx
