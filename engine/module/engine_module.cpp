// The engine as a loadable module: one exported C entry point.
#include "pdx/engine.h"

extern "C" __attribute__((visibility("default"))) pdx::Engine* pdx_engine_create(int api_version) {
  if (api_version != pdx::Engine::kApiVersion) return nullptr;
  return pdx::create_engine().release();
}
