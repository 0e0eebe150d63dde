// The platform piece of StoreGuard: memory for the run, and the guardian
// process that finishes a store whose process died (guard_posix.cpp); on
// Windows there is no guardian yet (guard_win32.cpp), so stores are held and
// undone on a failed write only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pdx::guard_platform {

// The absolute path of an existing file; empty when it cannot be had.
std::string absolute(const std::string& path);

// Private zeroed memory of `bytes`, touched only as used; null when none.
void* map_private(size_t bytes);
void unmap(void* p, size_t bytes);

struct Guardian {
  int64_t pid = -1;  // > 0 while one runs
  int pipe = -1;     // our end; its closing tells the guardian we are gone
};

// Starts a guardian over a new shared run of `bytes` (stored in *run, which
// the caller unmaps with unmap()), keeping the descriptor `keep` (the
// table's, whose locks it must hold) open in it. False when none can be had.
bool start(size_t bytes, int keep, void** run, Guardian* g);
// Lets the guardian go (it finds nothing ready and exits) and waits for it.
void stop(Guardian* g);

}  // namespace pdx::guard_platform
