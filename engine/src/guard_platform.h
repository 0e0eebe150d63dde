// The platform piece of StoreGuard: memory for the run, and the guardian
// process that finishes a store whose process died: forked, holding the
// table's locks through its open file description (guard_posix.cpp); or
// pdxguard.exe, which takes the write lock itself and finishes the store
// left in the table's named run (guard_win32.cpp).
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
  int pipe = -1;     // POSIX: our end; its closing tells the guardian we are gone
  // Windows: the guardian's process, the event that lets it go, and the
  // table's run (a named mapping) it keeps alive.
  int64_t process = -1, stop = -1, mapping = -1;
};

// Windows: the run every handle on the table at `db_handle` shares, named
// after the file's identity (created by the first), mapped here, so that a
// store a killed process left marked ready is finished by whoever takes the
// write lock next: its guardian, or any other opener. Null where a run is
// shared with a forked guardian instead (POSIX) or none can be had.
void* table_run(int db_handle, size_t bytes, Guardian* g);
// Unmaps a run table_run() gave.
void unmap_table_run(void* p, size_t bytes);
// Whether the table at `db_handle` has a store left by a killed process
// waiting in its run (Windows; never elsewhere). For a reader under the
// write lock shared: nothing of the table is to be trusted until then.
bool left_store_waiting(int db_handle);

// Starts a guardian over a new shared run of `bytes` (stored in *run, which
// the caller unmaps with unmap()), keeping the descriptor `keep` (the
// table's, whose locks it must hold) open in it (POSIX); on Windows over
// the table run already in *run, finding the table again by `db_path`
// (absolute). False when none can be had.
bool start(size_t bytes, int keep, const std::string& db_path, void** run, Guardian* g);
// Lets the guardian go (it finds nothing ready and exits) and waits for it.
void stop(Guardian* g);

}  // namespace pdx::guard_platform
