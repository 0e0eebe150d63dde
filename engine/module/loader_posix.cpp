/*
 * Finds the running program's own folder through /proc and resolves one symbol in a shared
 * library, handing the dynamic linker's failure text back through why.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "loader.h"

namespace pdx {

const char* engine_module_name() { return "libpdxengine.so"; }

std::string program_directory() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string("./");
  std::string path(buf, static_cast<size_t>(n));
  // Keeps the final slash, so /opt/app/tool gives /opt/app/.
  return path.substr(0, path.rfind('/') + 1);
}

namespace module_platform {

void* load_entry(const std::string& path, const char* entry, std::string* why) {
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = dlerror();
    *why = e != nullptr ? e : "";
    return nullptr;
  }
  void* sym = dlsym(handle, entry);
  if (sym == nullptr) *why = "the library has no entry point " + std::string(entry);
  return sym;
}

}  // namespace module_platform
}  // namespace pdx
