// A process that makes one store of a scenario (store_scenarios.h) on the
// table T.DB in DIR and dies, as if killed, at its K-th write (counting
// every write from the open on); exit 0 when the store needed fewer.
//   store_worker DIR SCENARIO K
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fault_fs.h"
#include "pdx/engine.h"
#include "store_scenarios.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: store_worker DIR SCENARIO K\n");
    return 64;
  }
  const std::string dir = argv[1], name = argv[2];
  const pdx::test::StoreScenario* scenario = nullptr;
  for (const auto& s : pdx::test::store_scenarios())
    if (s.name == name) scenario = &s;
  if (scenario == nullptr) return 64;

  pdx::testing::FaultFileSystem faulty(pdx::default_file_system());
  faulty.allow(std::strtoull(argv[3], nullptr, 10));
  faulty.kill_at_stop();
  auto engine = pdx::create_engine(&faulty);
  auto db = engine->connect(dir);
  if (!db.ok()) return 2;
  auto t = db.value()->open_table("T.DB", {});
  if (!t.ok()) {
    std::fprintf(stderr, "open: %s\n", t.status().to_string().c_str());
    return 2;
  }
  pdx::Status st = scenario->store(*t.value());
  if (!st.ok()) {
    std::fprintf(stderr, "store: %s\n", st.to_string().c_str());
    return 4;
  }
  return 0;
}
