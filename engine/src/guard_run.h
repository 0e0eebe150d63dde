// The page run a StoreGuard holds a store in, shared with the guardian
// process where there is one: a head, a path table, then the records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "guard.h"

namespace pdx {
namespace guard_run {
constexpr size_t kRunBytes = size_t(64) << 20;  // reserved, touched only as used
constexpr int kMaxPaths = 32;  // .DB, .PX, .MB and a .X and .Y per secondary index
constexpr size_t kPathBytes = 4096;
// kReady: a store is being written in place; kBatch: whole stores wait in
// the run (records before batch_used) to be journaled and written.
enum : uint32_t { kIdle = 0, kReady = 1, kBatch = 2 };

struct RecordHead {
  uint32_t path;
  uint32_t length;
  uint64_t offset;
};
inline size_t padded(size_t n) { return (n + 7) & ~size_t(7); }
}  // namespace guard_run

struct StoreGuard::Run {
  std::atomic<uint32_t> state;
  uint32_t records;
  uint32_t paths;
  uint32_t batch_records;  // of `records`, those of whole stores waiting (kBatch)
  uint64_t used;           // bytes of records after the head
  uint64_t batch_used;     // of `used`, those of whole stores waiting
  char path[guard_run::kMaxPaths][guard_run::kPathBytes];
  // Records follow the head: RecordHead, bytes, padding to 8.
  uint8_t* data();
  const uint8_t* data() const;
  static size_t capacity();
};

namespace guard_run {
constexpr size_t kDataAt = (sizeof(StoreGuard::Run) + 7) & ~size_t(7);
}
inline uint8_t* StoreGuard::Run::data() {
  return reinterpret_cast<uint8_t*>(this) + guard_run::kDataAt;
}
inline const uint8_t* StoreGuard::Run::data() const {
  return reinterpret_cast<const uint8_t*>(this) + guard_run::kDataAt;
}
inline size_t StoreGuard::Run::capacity() { return guard_run::kRunBytes - guard_run::kDataAt; }

}  // namespace pdx
