// bench_engine SCENARIO FILE.DB [options]: one timed engine scenario on a
// generated table (gen_table), printed as one line of name=value figures
// for scripts/bench.
//
//   scan FILE            open read-only, read every record, decode every field
//   open40 FILE          open (read-write, as the program does) and read the
//                        first 40 records; repeated, first and median times
//   modify FILE [--keyed] [--check]
//                        every record one by one: lock_record, one integer
//                        field assigned, modify. Unkeyed: Idx = sequence
//                        number, first to last. Keyed: Idx doubled, last to
//                        first, so the key changes but the order stays.
//                        --limit=N stops after N records (a sample of a
//                        run too long to finish; per-store figures hold).
//   remove FILE [--count=N] [--check]   N removes from the middle
//   insert FILE [--count=N] [--check]   N keys spread over a keyed table
//
// The write scenarios work on a copy of FILE (and its .PX) in --work=DIR,
// made before the clock starts. --check reads before every write to count
// blocks rewritten unchanged (slower; its times are not the figures).
// Exit 3 with status=not-available when the engine cannot write yet.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_table.h"
#include "counting_fs.h"
#include "pdx/codec.h"
#include "pdx/engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Args {
  std::string scenario;
  fs::path file;
  fs::path work = "/tmp";
  bool keyed = false;
  bool check = false;
  uint32_t count = 10000;
  uint32_t limit = UINT32_MAX;
  int repeat = 21;
};

int fail(const std::string& what, const pdx::Status& st) {
  std::fprintf(stderr, "bench_engine: %s: %s\n", what.c_str(), st.to_string().c_str());
  return 2;
}

struct Opened {
  std::unique_ptr<pdx::Engine> engine;
  std::unique_ptr<pdx::Database> db;
  std::unique_ptr<pdx::Table> table;
};

pdx::Status open_table(pdx::FileSystem* fsys, const fs::path& file, bool read_only, Opened* out) {
  out->engine = pdx::create_engine(fsys);
  auto db = out->engine->connect(file.parent_path().string());
  if (!db.ok()) return db.status();
  out->db = std::move(db.value());
  pdx::OpenOptions oo;
  oo.read_only = read_only;
  auto t = out->db->open_table(file.filename().string(), oo);
  if (!t.ok()) return t.status();
  out->table = std::move(t.value());
  return pdx::Status();
}

// Decodes every field the way a reader of values would, folding the values
// into a sum the compiler cannot drop.
uint64_t decode_all(const std::vector<pdx::FieldDesc>& fields, const pdx::Record& rec) {
  uint64_t sum = 0;
  for (const auto& f : fields) {
    const uint8_t* p = rec.data.data() + f.offset;
    switch (f.type) {
      case pdx::FieldType::kAlpha:
        sum += pdx::codec::decode_alpha(p, f.size).size();
        break;
      case pdx::FieldType::kShort: {
        int16_t v = 0;
        if (pdx::codec::decode_short(p, &v)) sum += static_cast<uint64_t>(v);
        break;
      }
      case pdx::FieldType::kLong:
      case pdx::FieldType::kDate:
      case pdx::FieldType::kTime:
      case pdx::FieldType::kAutoInc: {
        int32_t v = 0;
        if (pdx::codec::decode_long(p, &v)) sum += static_cast<uint64_t>(v);
        break;
      }
      case pdx::FieldType::kNumber:
      case pdx::FieldType::kCurrency:
      case pdx::FieldType::kTimestamp: {
        double v = 0;
        if (pdx::codec::decode_double(p, &v)) sum += static_cast<uint64_t>(v);
        break;
      }
      case pdx::FieldType::kLogical: {
        bool v = false;
        if (pdx::codec::decode_logical(p, &v)) sum += v;
        break;
      }
      default:
        sum += p[0];
    }
  }
  return sum;
}

int run_scan(const Args& a) {
  const auto t0 = Clock::now();
  Opened o;
  pdx::Status st = open_table(nullptr, a.file, true, &o);
  if (!st.ok()) return fail("open", st);
  const double open_ms = ms_since(t0);
  const auto t1 = Clock::now();
  pdx::Record rec;
  uint64_t sum = 0;
  const uint32_t n = o.table->record_count();
  const auto& fields = o.table->fields();
  for (uint32_t seq = 0; seq < n; ++seq) {
    st = o.table->read(seq, &rec);
    if (!st.ok()) return fail("read", st);
    sum += decode_all(fields, rec);
  }
  const double scan_ms = ms_since(t1);
  std::printf("scenario=scan records=%u open_ms=%.3f scan_ms=%.1f total_ms=%.1f ns_per_record=%.1f sum=%" PRIu64 "\n",
              n, open_ms, scan_ms, open_ms + scan_ms, scan_ms * 1e6 / std::max<uint32_t>(n, 1), sum);
  return 0;
}

int run_open40(const Args& a) {
  std::vector<double> times;
  uint64_t sum = 0;
  for (int r = 0; r < a.repeat; ++r) {
    const auto t0 = Clock::now();
    {
      Opened o;
      pdx::Status st = open_table(nullptr, a.file, false, &o);
      if (!st.ok()) return fail("open", st);
      pdx::Record rec;
      const uint32_t n = std::min<uint32_t>(40, o.table->record_count());
      for (uint32_t seq = 0; seq < n; ++seq) {
        st = o.table->read(seq, &rec);
        if (!st.ok()) return fail("read", st);
        sum += decode_all(o.table->fields(), rec);
      }
    }  // closing is part of the cost a user waits for on the next open
    times.push_back(ms_since(t0));
  }
  const double first = times.front();
  std::sort(times.begin(), times.end());
  std::printf("scenario=open40 repeat=%d first_ms=%.3f median_ms=%.3f max_ms=%.3f sum=%" PRIu64 "\n",
              a.repeat, first, times[times.size() / 2], times.back(), sum);
  return 0;
}

// A fresh copy of the table and its primary index under the work directory.
pdx::Status copy_table(const fs::path& from, const fs::path& dir, fs::path* out) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string stem = from.stem().string();
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove(entry.path(), ec);
  for (const char* ext : {".DB", ".PX"}) {
    fs::path src = from.parent_path() / (stem + ext);
    if (!fs::exists(src)) continue;
    fs::copy_file(src, dir / (stem + ext), fs::copy_options::overwrite_existing, ec);
    if (ec) return pdx::Status(pdx::err::kIoWrite, "copy " + src.string() + ": " + ec.message());
  }
  *out = dir / from.filename();
  return pdx::Status();
}

void print_store_figures(const char* scenario, const Args& a, uint32_t records, uint64_t stores, double ms,
                         const bench::StoreFigures& f, const pdx::TableInfo& info) {
  std::printf("scenario=%s keyed=%d records=%u stores=%" PRIu64 " total_ms=%.1f us_per_store=%.3f"
              " bytes_per_store=%.0f max_store_bytes=%" PRIu64 " write_calls_per_store=%.2f block_size=%u",
              scenario, info.keyed ? 1 : 0, records, stores, ms, ms * 1e3 / std::max<uint64_t>(stores, 1),
              static_cast<double>(f.bytes) / std::max<uint64_t>(f.stores, 1), f.max_store_bytes,
              static_cast<double>(f.write_calls) / std::max<uint64_t>(f.stores, 1), info.block_size);
  if (a.check)
    std::printf(" blocks_per_store=%.2f blocks_unchanged=%" PRIu64 " stores_with_unchanged=%" PRIu64,
                static_cast<double>(f.blocks_written) / std::max<uint64_t>(f.stores, 1), f.blocks_unchanged,
                f.stores_with_unchanged);
  std::printf("\n");
}

// The first failed store tells whether writing exists at all yet.
int write_failed(const char* scenario, uint64_t done, const pdx::Status& st) {
  if (done == 0 && st.code() == pdx::err::kUnsupported) {
    std::printf("scenario=%s status=not-available reason=\"%s\"\n", scenario, st.to_string().c_str());
    return 3;
  }
  return fail(std::string(scenario) + " after " + std::to_string(done) + " stores", st);
}

int32_t idx_field(const pdx::Table& t, const pdx::Record& rec) {
  int32_t v = 0;
  pdx::codec::decode_long(rec.data.data() + t.fields()[0].offset, &v);
  return v;
}
void set_idx(const pdx::Table& t, pdx::Record* rec, int32_t v) {
  pdx::codec::encode_long(v, rec->data.data() + t.fields()[0].offset);
}

int run_write(const Args& a) {
  fs::path file;
  pdx::Status st = copy_table(a.file, a.work, &file);
  if (!st.ok()) return fail("copy", st);
  bench::CountingFileSystem cfs(pdx::default_file_system(), a.check);
  Opened o;
  st = open_table(&cfs, file, false, &o);
  if (!st.ok()) return fail("open", st);
  pdx::Table& t = *o.table;
  const uint32_t n = t.record_count();
  const char* name = a.scenario.c_str();
  if (a.scenario == "modify" && a.keyed != t.info().keyed)
    return fail("modify", pdx::Status(pdx::err::kInvalidArgument, "--keyed does not match the table"));
  if (a.scenario == "insert" && !t.info().keyed)
    return fail("insert", pdx::Status(pdx::err::kInvalidArgument, "insert wants a keyed table"));

  pdx::Record rec;
  uint64_t done = 0;
  const auto t0 = Clock::now();
  if (a.scenario == "modify") {
    for (uint32_t k = 0; k < n && k < a.limit; ++k) {
      const uint32_t seq = t.info().keyed ? n - 1 - k : k;
      if (!(st = t.lock_record(seq)).ok()) return write_failed(name, done, st);
      if (!(st = t.read(seq, &rec)).ok()) return fail("read", st);
      set_idx(t, &rec, t.info().keyed ? 2 * idx_field(t, rec) : static_cast<int32_t>(seq));
      cfs.begin_store();
      auto r = t.modify(seq, rec);
      cfs.end_store();
      if (!r.ok()) return write_failed(name, done, r.status());
      if (r.value() != seq)
        return fail("modify", pdx::Status(pdx::err::kCorruptCount, "record moved from " + std::to_string(seq) +
                                                                       " to " + std::to_string(r.value())));
      ++done;
    }
    t.unlock_record();
  } else if (a.scenario == "remove") {
    for (uint32_t k = 0; k < a.count && t.record_count() > 0; ++k) {
      cfs.begin_store();
      st = t.remove(t.record_count() / 2);
      cfs.end_store();
      if (!st.ok()) return write_failed(name, done, st);
      ++done;
    }
  } else {  // insert
    // Odd keys, one between each chosen pair of generated even ones, in an
    // order that jumps about the table so that each lands in another block.
    const uint64_t stride = std::max<uint64_t>(1, n / a.count);
    rec.data.assign(t.info().record_size, 0);
    const auto& f = t.fields();
    for (uint32_t j = 0; j < a.count; ++j) {
      const uint64_t pos = (uint64_t(j) * 7919) % a.count;
      std::fill(rec.data.begin(), rec.data.end(), 0);
      set_idx(t, &rec, bench::idx_of(pos * stride) + 1);
      pdx::codec::encode_alpha("Inserted", rec.data.data() + f[1].offset, f[1].size);
      pdx::codec::encode_short(7, rec.data.data() + f[2].offset);
      cfs.begin_store();
      auto r = t.insert(0, rec);
      cfs.end_store();
      if (!r.ok()) return write_failed(name, done, r.status());
      ++done;
    }
  }
  const double ms = ms_since(t0);

  // A cheap sanity check of what was stored; scripts/bench also runs the checker.
  const uint32_t expect = a.scenario == "remove"   ? n - static_cast<uint32_t>(done)
                          : a.scenario == "insert" ? n + static_cast<uint32_t>(done)
                                                   : n;
  if (t.record_count() != expect)
    return fail(name, pdx::Status(pdx::err::kCorruptCount, "record count " + std::to_string(t.record_count()) +
                                                               ", expected " + std::to_string(expect)));
  if (a.scenario == "modify" && done > 0) {
    // The first and the last record the run stored hold their new Idx.
    const uint32_t last = static_cast<uint32_t>(done - 1);
    for (uint32_t seq : {t.info().keyed ? n - 1 : 0u, t.info().keyed ? n - 1 - last : last}) {
      if (!(st = t.read(seq, &rec)).ok()) return fail("read", st);
      const int32_t want = t.info().keyed ? 2 * bench::idx_of(seq) : static_cast<int32_t>(seq);
      if (idx_field(t, rec) != want)
        return fail(name, pdx::Status(pdx::err::kBadValue, "Idx of record " + std::to_string(seq) + " is " +
                                                               std::to_string(idx_field(t, rec)) + ", expected " +
                                                               std::to_string(want)));
    }
  }
  print_store_figures(name, a, n, done, ms, cfs.figures(), t.info());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_engine scan|open40|modify|remove|insert FILE.DB [--keyed] [--check]\n"
               "       [--count=N] [--limit=N] [--repeat=N] [--work=DIR]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    if (s == "--keyed")
      a.keyed = true;
    else if (s == "--check")
      a.check = true;
    else if (s.rfind("--count=", 0) == 0)
      a.count = static_cast<uint32_t>(std::stoul(s.substr(8)));
    else if (s.rfind("--limit=", 0) == 0)
      a.limit = static_cast<uint32_t>(std::stoul(s.substr(8)));
    else if (s.rfind("--repeat=", 0) == 0)
      a.repeat = std::max(1, std::stoi(s.substr(9)));
    else if (s.rfind("--work=", 0) == 0)
      a.work = s.substr(7);
    else if (a.scenario.empty())
      a.scenario = s;
    else if (a.file.empty())
      a.file = fs::absolute(s);
    else
      return usage();
  }
  if (a.file.empty()) return usage();
  if (a.scenario == "scan") return run_scan(a);
  if (a.scenario == "open40") return run_open40(a);
  if (a.scenario == "modify" || a.scenario == "remove" || a.scenario == "insert") return run_write(a);
  return usage();
}
