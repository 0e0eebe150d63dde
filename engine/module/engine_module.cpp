// The engine as a loadable module: one exported C entry point.
#include "pdx/engine.h"

#ifdef _WIN32
#define PDX_MODULE_EXPORT __declspec(dllexport)
#else
#define PDX_MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" PDX_MODULE_EXPORT pdx::Engine* pdx_engine_create(int api_version) {
  if (api_version != pdx::Engine::kApiVersion) return nullptr;
  return pdx::create_engine().release();
}
