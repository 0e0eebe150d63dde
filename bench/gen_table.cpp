// gen_table [--keyed] [--block-size=B] N FILE.DB: makes a table of N
// records for the benchmarks, through the engine's own creation API.
//
// Each record is 39 bytes: Idx (Long; the key when keyed), Name (Alpha 20),
// Qty (Short), Price (Number), Made (Date), Ok (Logical). Idx of record i is
// 2*(i+1): the gaps leave room for the insert benchmark's odd keys, and
// doubling every key from the last record back keeps the order.
//
// Records are streamed to the builder, so memory does not grow with N.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_table.h"
#include "pdx/codec.h"
#include "pdx/create.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: gen_table [--keyed] [--block-size=B] N FILE.DB\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  bool keyed = false;
  uint32_t block_size = 0;
  const char* count_arg = nullptr;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keyed") == 0)
      keyed = true;
    else if (std::strncmp(argv[i], "--block-size=", 13) == 0)
      block_size = static_cast<uint32_t>(std::strtoul(argv[i] + 13, nullptr, 10));
    else if (!count_arg)
      count_arg = argv[i];
    else if (!path)
      path = argv[i];
    else
      return usage();
  }
  if (!count_arg || !path) return usage();
  char* end = nullptr;
  const unsigned long long n = std::strtoull(count_arg, &end, 10);
  // 2*(n+1) must stay a Long even after the keyed benchmark doubles it.
  if (*end != 0 || n > 500'000'000ull) return usage();

  pdx::TableSpec table_spec = bench::table_spec(keyed);
  table_spec.block_size = block_size;
  auto layout = pdx::TableLayout::of(table_spec);
  if (!layout.ok()) {
    std::fprintf(stderr, "gen_table: %s\n", layout.status().to_string().c_str());
    return 2;
  }
  const auto& f = layout.value().fields();
  uint64_t i = 0;
  pdx::Status st = pdx::create_table(
      pdx::default_file_system(), path, table_spec, [&](pdx::Record* rec, bool* more) {
        *more = i < n;
        if (!*more) return pdx::Status();
        rec->data.assign(layout.value().record_size(), 0);
        uint8_t* d = rec->data.data();
        pdx::codec::encode_long(bench::idx_of(i), d + f[0].offset);
        char name[32];
        // Names of varying length, so that Alpha decoding is not one fixed case.
        std::snprintf(name, sizeof name, "Item %llu%s", static_cast<unsigned long long>(i),
                      i % 3 == 0 ? " spare part" : "");
        pdx::codec::encode_alpha(name, d + f[1].offset, f[1].size);
        pdx::codec::encode_short(static_cast<int16_t>(i % 30000 + 1), d + f[2].offset);
        pdx::codec::encode_double(static_cast<double>(i) * 0.25 + 1.5, d + f[3].offset);
        pdx::codec::encode_long(pdx::codec::days_from_civil(2000, 1, 1) + static_cast<int32_t>(i % 9000),
                                d + f[4].offset);
        pdx::codec::encode_logical(i % 2 == 0, d + f[5].offset);
        ++i;
        return pdx::Status();
      });
  if (!st.ok()) {
    std::fprintf(stderr, "gen_table: %s: %s\n", path, st.to_string().c_str());
    return 2;
  }
  return 0;
}
