// renumber_watch FILE.DB EXPECTED [TIMEOUT-SECONDS [QUIET-SECONDS]]: waits
// until the last record's first field (Idx) holds EXPECTED, polling the
// table read-only as another reader would, and prints the seconds waited.
// The window scenario of bench/renumber.sh starts it right after pressing
// the button, since the program itself reports nothing when its walk ends.
// A reader polling during the walk slows the writer down a lot (each poll
// takes the table's lock and the writer then reads the table's state
// again), so the first QUIET-SECONDS pass without polling: the script gives
// a good part of the headless time, which the window cannot beat.
// Exit 0 when seen, 1 on timeout, 2 when the table cannot be read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "pdx/codec.h"
#include "pdx/engine.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: renumber_watch FILE.DB EXPECTED [TIMEOUT-SECONDS [QUIET-SECONDS]]\n");
    return 64;
  }
  const std::filesystem::path file = argv[1];
  const int32_t expected = std::atoi(argv[2]);
  const double timeout = argc > 3 ? std::atof(argv[3]) : 600;
  const double quiet = argc > 4 ? std::atof(argv[4]) : 0;
  const auto start = std::chrono::steady_clock::now();
  if (quiet > 0) std::this_thread::sleep_for(std::chrono::duration<double>(quiet));
  auto engine = pdx::create_engine();
  auto db = engine->connect(file.parent_path().string());
  if (!db.ok()) return std::fprintf(stderr, "%s\n", db.status().to_string().c_str()), 2;
  pdx::OpenOptions ro;
  ro.read_only = true;
  auto table = db.value()->open_table(file.filename().string(), ro);
  if (!table.ok()) return std::fprintf(stderr, "%s\n", table.status().to_string().c_str()), 2;
  pdx::Table& t = *table.value();
  const uint32_t offset = t.fields().at(0).offset;
  pdx::Record rec;
  for (;;) {
    double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int32_t idx = 0;
    if (t.refresh().ok() && t.record_count() > 0 && t.read(t.record_count() - 1, &rec).ok() &&
        pdx::codec::decode_long(rec.data.data() + offset, &idx) && idx == expected) {
      std::printf("%.3f\n", waited);
      return 0;
    }
    if (waited > timeout) return std::fprintf(stderr, "renumber_watch: timed out\n"), 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
