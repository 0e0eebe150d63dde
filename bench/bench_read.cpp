// Open a real table and read every record, decoding every field (BLObs
// included) into its dump form: the read path as pdxtool dump drives it.
// Large generated tables join these once tables can be written.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "dump_format.h"
#include "pdx/engine.h"

namespace {

namespace fs = std::filesystem;

// The largest real tables, and the ones with the most BLOb data.
const char* const kTables[] = {
    "celebithil-Rparadox/of.db",              // 2197 records, 19 fields, 3.5
    "leonhad-paradoxdriver/geog/County.DB",   // 3218 records, 16 KiB blocks
    "biggoldenbee-yszl/DOT/Shaz.DB",          // 56 fields, code page 936
    "celebithil-Rparadox/mushrooms.db",       // memo and graphic BLObs
};

void open_and_scan(benchmark::State& state, const std::string& rel) {
  const fs::path path = fs::path(RENUMERO_FIXTURES) / rel;
  auto engine = pdx::create_engine();
  pdxdump::Options opt;
  opt.full_blobs = true;
  uint64_t records = 0, bytes = 0;
  for (auto _ : state) {
    auto db = engine->connect(path.parent_path().string());
    if (!db.ok()) return state.SkipWithError(db.status().to_string().c_str());
    pdx::OpenOptions oo;
    oo.read_only = true;
    auto t = db.value()->open_table(path.filename().string(), oo);
    if (!t.ok()) return state.SkipWithError(t.status().to_string().c_str());
    pdx::Table& table = *t.value();
    pdx::Record rec;
    const size_t nf = table.fields().size();
    for (uint32_t seq = 0; seq < table.record_count(); ++seq) {
      pdx::Status st = table.read(seq, &rec);
      if (!st.ok()) return state.SkipWithError(st.to_string().c_str());
      for (size_t f = 0; f < nf; ++f) {
        auto v = pdxdump::dump_value(table, f, rec, opt);
        if (!v.ok()) return state.SkipWithError(v.status().to_string().c_str());
        bytes += v.value().size();
        benchmark::DoNotOptimize(v.value().data());
      }
      ++records;
    }
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records),
                                                   benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* t : kTables)
    benchmark::RegisterBenchmark((std::string("OpenAndScan/") + t).c_str(), open_and_scan,
                                 std::string(t))
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
