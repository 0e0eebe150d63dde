/*
 * Holds the current backend without owning it; Backend throws until SetBackend supplies one.
 */
#include "Backend.h"

#include "Classes.h"

namespace {
TBackend* current = nullptr;
}

TBackend& Backend() {
  if (current == nullptr) throw Exception("No windowing backend is set");
  return *current;
}

void SetBackend(TBackend* backend) { current = backend; }
