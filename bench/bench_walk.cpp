// bench_walk [N] [--links=K]: the renumbering walk's cost in the data
// components alone. RenumberItems runs over a dataset whose records live in
// memory (the generated tables' 39-byte layout; no engine: lock, read and
// store are a few byte copies), with K data links on one data source
// (default 1: a stand-in for the grid that counts what it is told; 0: no data
// source at all, as in `pdxtool renumber`). Prints the time per record
// (wall clock, and the thread's CPU time, which a loaded machine disturbs
// less) and the C++ heap allocations per record (operator new is counted).
//
// What it answers: how much of `pdxtool renumber`'s time per record the
// data components take (Edit, field lookup, assignment, Post with its
// required-field check, Next, the notifications), apart from the engine.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "DB.h"
#include "DataSource.h"
#include "ItemRenumber.h"
#include "bench_table.h"
#include "pdx/codec.h"

namespace {

unsigned long long g_allocations = 0;

double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The generated tables' fields, laid out one after another.
std::vector<pdx::FieldDesc> Descs() {
  std::vector<pdx::FieldDesc> out;
  uint32_t offset = 0;
  for (const auto& want : bench::table_spec(false).fields) {
    pdx::FieldDesc d;
    d.name = want.name;
    d.type = want.type;
    switch (want.type) {
      case pdx::FieldType::kAlpha:
        d.size = static_cast<uint16_t>(want.size);
        break;
      case pdx::FieldType::kShort:
        d.size = 2;
        break;
      case pdx::FieldType::kNumber:
        d.size = 8;
        break;
      case pdx::FieldType::kLogical:
        d.size = 1;
        break;
      default:
        d.size = 4;
        break;
    }
    d.offset = offset;
    offset += d.size;
    out.push_back(d);
  }
  return out;
}

// Records in one byte array; each Internal* call is a copy or nothing.
class MemoryTable : public TDataSet {
 public:
  MemoryTable(int count) : TDataSet(nullptr), descs_(Descs()) {
    SetName("Table1");
    for (const auto& d : descs_) size_ = std::max<uint32_t>(size_, d.offset + d.size);
    bytes_.assign(size_t(count) * size_, 0);
    for (int i = 0; i < count; ++i) {
      uint8_t* r = bytes_.data() + size_t(i) * size_;
      pdx::codec::encode_long(bench::idx_of(i), r + descs_[0].offset);
      pdx::codec::encode_alpha("Item " + std::to_string(i), r + descs_[1].offset, descs_[1].size);
      pdx::codec::encode_short(static_cast<int16_t>(i % 30000 + 1), r + descs_[2].offset);
      pdx::codec::encode_double(i * 0.25 + 1.5, r + descs_[3].offset);
      pdx::codec::encode_long(730000 + i % 9000, r + descs_[4].offset);
      pdx::codec::encode_logical(i % 2 == 0, r + descs_[5].offset);
    }
    count_ = count;
  }
  ~MemoryTable() override { Close(); }
  int32_t IdxAt(int seq) const {
    int32_t v = 0;
    pdx::codec::decode_long(bytes_.data() + size_t(seq) * size_ + descs_[0].offset, &v);
    return v;
  }
  long long stores = 0;

 protected:
  void InternalOpen(std::vector<pdx::FieldDesc>* fields, int* codePage) override {
    *fields = descs_;
    *codePage = 1252;
  }
  void InternalClose() override {}
  bool InternalReadOnly() const override { return false; }
  int InternalRecordCount() const override { return count_; }
  void InternalRead(int seq, pdx::Record* out) override {
    const uint8_t* r = bytes_.data() + size_t(seq) * size_;
    out->data.assign(r, r + size_);
    out->new_blobs.clear();
  }
  void InternalReadBlob(int, const pdx::Record&, std::vector<uint8_t>* out) override {
    out->clear();
  }
  void InternalLock(int) override {}
  void InternalUnlock() override {}
  int InternalModify(int seq, const pdx::Record& rec) override {
    std::memcpy(bytes_.data() + size_t(seq) * size_, rec.data.data(), size_);
    ++stores;
    return seq;
  }
  int InternalInsert(int, const pdx::Record&) override { std::abort(); }
  int InternalAppend(const pdx::Record&) override { std::abort(); }
  void InternalDelete(int) override { std::abort(); }

 private:
  std::vector<pdx::FieldDesc> descs_;
  std::vector<uint8_t> bytes_;
  uint32_t size_ = 0;
  int count_ = 0;
};

// A linked view that only counts what it is told.
class CountingLink : public TDataLink {
 public:
  long long events = 0;

 protected:
  void DataSetChanged() override { ++events; }
  void DataSetScrolled(int) override { ++events; }
  void RecordChanged(TField*) override { ++events; }
  void EditingChanged() override { ++events; }
  void UpdateData() override { ++events; }
};

int usage() {
  std::fprintf(stderr, "usage: bench_walk [N] [--links=K]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 1000000, links = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--links=", 8) == 0)
      links = std::atoi(argv[i] + 8);
    else if (argv[i][0] != '-')
      n = std::atoi(argv[i]);
    else
      return usage();
  }
  if (n < 1 || links < 0) return usage();

  MemoryTable table(n);
  TDataSource source(nullptr);
  if (links > 0) source.SetDataSet(&table);
  std::vector<std::unique_ptr<CountingLink>> views;
  for (int i = 0; i < links; ++i) {
    views.push_back(std::make_unique<CountingLink>());
    views.back()->SetDataSource(&source);
  }
  table.Open();

  for (const bool withProgress : {false, true}) {
    // The second pass reports progress the way pdxtool's driver is called.
    long long calls = 0;
    TRenumberProgress progress;
    if (withProgress) progress = [&](int, int) { ++calls; };
    const unsigned long long allocBefore = g_allocations;
    const long long storesBefore = table.stores;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuNs();
    RenumberItems(table, progress);
    const double cpu = ThreadCpuNs() - cpuStart;
    const auto end = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(end - start).count();
    if (table.stores - storesBefore != n || table.IdxAt(n - 1) != n - 1) {
      std::fprintf(stderr, "bench_walk: the walk did not store every record\n");
      return 1;
    }
    std::printf(
        "walk%s records=%d links=%d total_ms=%.1f ns_per_record=%.1f cpu_ns_per_record=%.1f "
        "allocs_per_record=%.2f\n",
        withProgress ? "+progress" : "", n, links, ns / 1e6, ns / n, cpu / n,
        double(g_allocations - allocBefore) / n);
  }
  long long events = 0;
  for (const auto& v : views) events += v->events;
  if (links > 0) std::printf("notifications_per_record_per_link=%.2f\n", double(events) / links / (2.0 * n));
  return 0;
}
