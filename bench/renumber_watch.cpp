// renumber_watch FILE.DB EXPECTED [TIMEOUT-SECONDS]: waits until the last
// record's first field (Idx) holds EXPECTED and prints the seconds from its
// own start to the table's last change. The window scenario of
// bench/renumber.sh starts it right after pressing the button, since the
// program itself reports nothing when its walk ends.
//
// A reader polling the table during the walk slows the writer down many
// times over (each poll takes the table's lock and the writer then reads
// the table's state again), so the table is read only once its file has
// not changed for kSettle: until then only its modification time is
// watched. The time printed is that of the file's last change.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <time.h>

#include "pdx/codec.h"
#include "pdx/engine.h"

namespace {

constexpr double kSettle = 0.3;

double RealNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The file's modification time, 0 when it cannot be read.
double Modified(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: renumber_watch FILE.DB EXPECTED [TIMEOUT-SECONDS]\n");
    return 64;
  }
  const std::filesystem::path file = argv[1];
  const int32_t expected = std::atoi(argv[2]);
  const double timeout = argc > 3 ? std::atof(argv[3]) : 600;
  const double start = RealNow();
  // The table is opened only to look: a reader that keeps it open makes the
  // writer read the table's state again at every store.
  auto holds_expected = [&]() -> int {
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
    int32_t idx = 0;
    return t.record_count() > 0 && t.read(t.record_count() - 1, &rec).ok() &&
                   pdx::codec::decode_long(rec.data.data() + offset, &idx) && idx == expected
               ? 0
               : 1;
  };
  double modified = Modified(file.c_str());
  double seen = RealNow();  // when `modified` was last seen to change
  bool checked = false;     // the table was read since the last change
  for (;;) {
    const double now = RealNow();
    const double m = Modified(file.c_str());
    if (m != modified) {
      modified = m, seen = now, checked = false;
    } else if (!checked && now - seen >= kSettle) {
      checked = true;
      int got = holds_expected();
      if (got == 2) return 2;
      if (got == 0) {
        std::printf("%.3f\n", std::max(0.0, modified - start));
        return 0;
      }
    }
    if (now - start > timeout) return std::fprintf(stderr, "renumber_watch: timed out\n"), 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
