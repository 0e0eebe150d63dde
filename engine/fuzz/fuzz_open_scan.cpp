// Fuzz target: any bytes as a .DB file. Opening, reading every record and
// BLOb, and checking must fail cleanly or succeed; never crash, hang or read
// outside the file.
#include <cstddef>
#include <cstdint>

#include "fuzz_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pdx::fuzz::open_and_scan(data, size);
  return 0;
}
