// A second process for the lock tests: opens T.DB in DIR read-write and adds
// 1 to the value field of records FIRST..FIRST+COUNT-1, COUNT*ROUNDS times,
// each time to a record picked at random (so that two workers meet on a
// record now and then rather than walking in step), each as one
// read-increment-modify. Modes: "lock" locks the record, then reads it
// (the program's Edit/Post); "early" reads it, then locks it and stores
// what it read plus 1 (values read before the lock); "read" takes no lock
// (read, then modify). It starts when a byte
// arrives on standard input, so that two workers start together, and
// prints how many increments each record got reported as stored:
//   ok=N changed=N locked=N other=N
//   per=R0,R1,...
// Exit 0 unless the table cannot be opened or a store fails in another way.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pdx/engine.h"
#include "write_fixture.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: lock_worker DIR lock|early|read FIRST COUNT ROUNDS\n");
    return 64;
  }
  const std::string dir = argv[1], mode = argv[2];
  const uint32_t first = std::strtoul(argv[3], nullptr, 10),
                 count = std::strtoul(argv[4], nullptr, 10);
  const int rounds = std::atoi(argv[5]);
  const bool early = mode == "early", lock = early || mode == "lock";
  if (!lock && mode != "read") return 64;

  auto engine = pdx::create_engine();
  auto db = engine->connect(dir);
  if (!db.ok()) return 2;
  auto opened = db.value()->open_table("T.DB", {});
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.status().to_string().c_str());
    return 2;
  }
  pdx::Table& t = *opened.value();
  char go = 0;
  if (std::fread(&go, 1, 1, stdin) != 1) return 3;

  std::vector<uint64_t> per(count, 0);
  uint64_t ok = 0, changed = 0, locked = 0, other = 0;
  pdx::Record rec;
  std::mt19937 rng(std::random_device{}());
  for (int r = 0; r < rounds; ++r) {
    for (uint32_t step = 0; step < count; ++step) {
      const uint32_t i = rng() % count, seq = first + i;
      pdx::Status st;
      if (early) st = t.read(seq, &rec);
      if (st.ok() && early) std::this_thread::yield();
      if (st.ok() && lock) st = t.lock_record(seq);
      if (st.ok() && !early) st = t.read(seq, &rec);
      if (st.ok()) {
        pdx::wt::Row row = pdx::wt::decode(rec);
        row.val += 1;
        // Give the other worker a chance to come in between the read and
        // the store, where a user would be typing.
        std::this_thread::yield();
        st = t.modify(seq, pdx::wt::encode(row)).status();
      }
      if (lock) t.unlock_record();
      if (st.ok()) {
        ++ok;
        ++per[i];
      } else if (st.code() == pdx::err::kRecordChanged) {
        ++changed;
      } else if (st.code() == pdx::err::kRecordLocked || st.code() == pdx::err::kTableLocked) {
        ++locked;
      } else {
        ++other;
        std::fprintf(stderr, "record %u: %s\n", seq, st.to_string().c_str());
      }
    }
  }
  std::printf("ok=%llu changed=%llu locked=%llu other=%llu\nper=", (unsigned long long)ok,
              (unsigned long long)changed, (unsigned long long)locked, (unsigned long long)other);
  for (uint32_t i = 0; i < count; ++i)
    std::printf("%s%llu", i ? "," : "", (unsigned long long)per[i]);
  std::printf("\n");
  return other == 0 ? 0 : 1;
}
