// The journal beside a table: the writes of one or more whole stores, made
// durable before any of them touches the table's files in place, so that a
// power loss in the middle of writing them leaves something a later open
// can finish.
//
// File `<table file name>.journal` in the table's folder:
//   head     magic "PDXJNL01", salt, file count, record count, bytes of the
//            record area, bytes of the name area, a sum of the head;
//   names    per file: a 16-bit length and the name, relative to the
//            table's folder (a shared folder is reached by other paths
//            from other computers); padded to 8 bytes;
//   records  as the store guard's run holds them: {file, length, offset},
//            the bytes, padding to 8;
//   trailer  magic "PDXJEND1", salt, a sum over names and records.
// A journal counts only when all of it is there: head and trailer agree and
// the sums match. One without its trailer was being written when the
// process or the machine stopped, before any byte of the table changed (the
// writer syncs the journal first): the table is whole without it.
//
// The writes are final bytes, so performing a journal twice is harmless;
// once its writes are synced in place it is removed (and the removal synced)
// before the table may change again without it.
//
// The encoding helpers use no allocation and no library call beyond
// memcpy, so that a forked guardian may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pdx/file.h"
#include "pdx/status.h"

namespace pdx::journal {

constexpr char kMagic[8] = {'P', 'D', 'X', 'J', 'N', 'L', '0', '1'};
constexpr char kEndMagic[8] = {'P', 'D', 'X', 'J', 'E', 'N', 'D', '1'};
constexpr size_t kHeadBytes = 48;
constexpr size_t kTrailerBytes = 24;
constexpr const char* kSuffix = ".journal";

// A running sum over 8-byte words (all areas are multiples of 8 bytes):
// four lanes over 32-byte strides (so that the multiplies overlap), then
// single words, each lane folded into the sum at the end of every add().
struct Sum {
  uint64_t h;
  explicit Sum(uint64_t seed) : h(seed ^ 0x6a09e667f3bcc908ull) {}
  static uint64_t mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 29);
  }
  void add(const uint8_t* p, size_t n) {
    uint64_t a = h, b = h + 1, c = h + 2, d = h + 3;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      uint64_t w[4];
      std::memcpy(w, p + i, 32);
      a = mix(a, w[0]);
      b = mix(b, w[1]);
      c = mix(c, w[2]);
      d = mix(d, w[3]);
    }
    h = mix(mix(mix(mix(h, a), b), c), d);
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = mix(h, w);
    }
  }
};

inline size_t padded8(size_t n) { return (n + 7) & ~size_t(7); }

// The last component of a path, as the journal names a file.
inline const char* base_name(const char* path) {
  const char* b = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') b = p + 1;
  return b;
}

// Encodes the name area for `n` paths into out (capacity cap); its length,
// 0 when it does not fit.
inline size_t encode_names(const char* const* paths, uint32_t n, uint8_t* out, size_t cap) {
  size_t at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const char* name = base_name(paths[i]);
    const size_t len = std::strlen(name);
    if (len > 0xFFFF || at + 2 + len > cap) return 0;
    out[at] = uint8_t(len);
    out[at + 1] = uint8_t(len >> 8);
    std::memcpy(out + at + 2, name, len);
    at += 2 + len;
  }
  const size_t end = padded8(at);
  if (end > cap) return 0;
  std::memset(out + at, 0, end - at);
  return end;
}

inline void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint64_t get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void encode_head(uint8_t* out, uint64_t salt, uint32_t files, uint32_t records,
                        uint64_t record_bytes, uint32_t name_bytes) {
  std::memcpy(out, kMagic, 8);
  put64(out + 8, salt);
  put32(out + 16, files);
  put32(out + 20, records);
  put64(out + 24, record_bytes);
  put32(out + 32, name_bytes);
  put32(out + 36, 0);
  Sum s(salt);
  s.add(out, 40);
  put64(out + 40, s.h);
}

// The trailer for names and records already summed into `sum`.
inline void encode_trailer(uint8_t* out, uint64_t salt, uint64_t sum) {
  std::memcpy(out, kEndMagic, 8);
  put64(out + 8, salt);
  put64(out + 16, sum);
}

// The folder part of a path, with its separator ("" for a bare name).
std::string folder_of(const std::string& path);

// Where the journal of the table at db_path lives.
inline std::string path_for(const std::string& db_path) { return db_path + kSuffix; }

// A salt no earlier journal of this process used.
uint64_t new_salt();

// Writes a journal of `records` records (run layout, `record_bytes` bytes)
// for the files at `paths` into `file` (a fresh, empty file at `path`), and
// makes it and its folder entry durable. A failure (err::kDiskFull when
// there is no room) leaves the table unchanged.
Status write(FileSystem* fs, File* file, const std::string& path, const std::vector<std::string>& paths,
             const uint8_t* records, uint32_t count, uint64_t record_bytes);

// Whether a journal lies beside the table at db_path.
bool present(FileSystem* fs, const std::string& db_path);

// Finishes the journal beside the table at db_path, if there is one: a
// whole journal's writes are performed on the files it names and synced;
// then the journal is removed and the removal synced. *replayed tells
// whether there were writes to perform. To be called only when no live
// process can be writing it (under the table's write lock, or before the
// table is open to anyone of ours). A failure leaves the journal in place.
Status recover(FileSystem* fs, const std::string& db_path, bool* replayed);

}  // namespace pdx::journal
