#include "record_spool.h"

#include <algorithm>
#include <cstring>

namespace pdxtool {

namespace {
// What a held record costs beyond its bytes (the Record, its vector, the map).
constexpr size_t kRecordOverhead = 96;
constexpr size_t kReadBuffer = size_t(64) << 10;

size_t cost_of(const pdx::Record& r) {
  size_t n = r.data.size() + kRecordOverhead;
  for (const auto& b : r.new_blobs) n += b.second.size() + 64;
  return n;
}

void put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char(v >> (8 * i)));
}
void put64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(char(v >> (8 * i)));
}
}  // namespace

// One run read back a piece at a time: the spill file is shared, each
// reader seeks to its own place when its buffer runs dry.
struct RecordSpool::Reader {
  std::fstream* file = nullptr;
  uint64_t at = 0, end = 0;  // what is left of the run in the file
  std::vector<uint8_t> buf;
  size_t pos = 0;
  size_t order = 0;  // the run's place among the runs (ties go to the first)
  pdx::Record rec;   // the current record

  bool need(size_t n) {
    if (buf.size() - pos >= n) return true;
    buf.erase(buf.begin(), buf.begin() + long(pos));
    pos = 0;
    const uint64_t want = std::min<uint64_t>(end - at, std::max(n - buf.size(), kReadBuffer));
    if (buf.size() + want < n) return false;
    const size_t old = buf.size();
    buf.resize(old + size_t(want));
    file->clear();
    file->seekg(std::streamoff(at));
    file->read(reinterpret_cast<char*>(buf.data() + old), std::streamsize(want));
    if (file->gcount() != std::streamsize(want)) return false;
    at += want;
    return true;
  }
  uint64_t get(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(buf[pos + size_t(i)]) << (8 * i);
    pos += size_t(bytes);
    return v;
  }
  // Reads the next record into rec; false at the run's end or on a failed read (*bad).
  bool advance(bool* bad) {
    *bad = false;
    if (pos == buf.size() && at == end) return false;
    if (!need(4)) return !(*bad = true);
    const size_t n = size_t(get(4));
    if (!need(n + 4)) return !(*bad = true);
    rec.data.assign(buf.begin() + long(pos), buf.begin() + long(pos + n));
    pos += n;
    rec.new_blobs.clear();
    for (uint32_t blobs = uint32_t(get(4)); blobs > 0; --blobs) {
      if (!need(12)) return !(*bad = true);
      const size_t field = size_t(get(4));
      const size_t len = size_t(get(8));
      if (!need(len)) return !(*bad = true);
      rec.new_blobs[field].assign(buf.begin() + long(pos), buf.begin() + long(pos + len));
      pos += len;
    }
    return true;
  }
};

RecordSpool::RecordSpool(std::filesystem::path spill_path, size_t budget_bytes)
    : path_(std::move(spill_path)), budget_(budget_bytes) {}

RecordSpool::~RecordSpool() {
  readers_.clear();
  if (spill_.is_open()) spill_.close();
  std::error_code ec;
  if (!runs_.empty() && !removed_) std::filesystem::remove(path_, ec);
}

pdx::Status RecordSpool::failed(const char* what) {
  return pdx::Status(pdx::err::kIoWrite, std::string("cannot ") + what + " the sort file " + path_.string());
}

pdx::Status RecordSpool::add(pdx::Record rec) {
  held_bytes_ += cost_of(rec);
  held_.push_back(std::move(rec));
  ++count_;
  if (held_bytes_ >= budget_) return spill();
  return pdx::Status();
}

pdx::Status RecordSpool::spill() {
  if (held_.empty()) return pdx::Status();
  if (!spill_.is_open()) {
    spill_.open(path_, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    if (!spill_) return failed("make");
    // Where the system allows it, the name goes at once: nothing is left
    // behind whatever ends the program (elsewhere the destructor removes it).
    std::error_code ec;
    removed_ = std::filesystem::remove(path_, ec) && !ec;
  }
  PDX_RETURN_IF_ERROR(write_run(held_));
  held_.clear();
  held_bytes_ = 0;
  return pdx::Status();
}

pdx::Status RecordSpool::write_run(const std::vector<pdx::Record>& recs) {
  Run run;
  spill_.clear();
  spill_.seekp(0, std::ios::end);
  run.begin = uint64_t(spill_.tellp());
  std::string out;
  for (const auto& r : recs) {
    put32(&out, uint32_t(r.data.size()));
    out.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    put32(&out, uint32_t(r.new_blobs.size()));
    for (const auto& b : r.new_blobs) {
      put32(&out, uint32_t(b.first));
      put64(&out, b.second.size());
      out.append(reinterpret_cast<const char*>(b.second.data()), b.second.size());
    }
    if (out.size() >= kReadBuffer) {
      if (!spill_.write(out.data(), std::streamsize(out.size()))) return failed("write");
      out.clear();
    }
  }
  if (!spill_.write(out.data(), std::streamsize(out.size())) || !spill_.flush()) return failed("write");
  run.end = uint64_t(spill_.tellp());
  runs_.push_back(run);
  return pdx::Status();
}

pdx::Status RecordSpool::read_run(const Run& run, std::vector<pdx::Record>* out) {
  Reader r;
  r.file = &spill_;
  r.at = run.begin;
  r.end = run.end;
  bool bad = false;
  while (r.advance(&bad)) out->push_back(std::move(r.rec));
  return bad ? failed("read") : pdx::Status();
}

pdx::Status RecordSpool::sort(const Compare& compare) {
  compare_ = compare;
  auto sort_held = [&]() {
    if (!compare) return;
    auto less = [&](const pdx::Record& a, const pdx::Record& b) { return compare(a.data.data(), b.data.data()) < 0; };
    if (!std::is_sorted(held_.begin(), held_.end(), less)) std::stable_sort(held_.begin(), held_.end(), less);
  };
  next_held_ = 0;
  if (runs_.empty()) {  // everything fitted: no file at all
    sort_held();
    return pdx::Status();
  }
  PDX_RETURN_IF_ERROR(spill());
  if (compare) {
    // Each run sorted where it is needed, written again after the others.
    const size_t spilled = runs_.size();
    for (size_t i = 0; i < spilled; ++i) {
      held_.clear();
      PDX_RETURN_IF_ERROR(read_run(runs_[i], &held_));
      auto less = [&](const pdx::Record& a, const pdx::Record& b) { return compare(a.data.data(), b.data.data()) < 0; };
      if (std::is_sorted(held_.begin(), held_.end(), less)) continue;
      std::stable_sort(held_.begin(), held_.end(), less);
      PDX_RETURN_IF_ERROR(write_run(held_));
      runs_[i] = runs_.back();
      runs_.pop_back();
    }
    held_.clear();
    held_.shrink_to_fit();
  }
  for (size_t i = 0; i < runs_.size(); ++i) {
    auto r = std::make_unique<Reader>();
    r->file = &spill_;
    r->at = runs_[i].begin;
    r->end = runs_[i].end;
    r->order = i;
    bool bad = false;
    if (r->advance(&bad)) readers_.push_back(std::move(r));
    if (bad) return failed("read");
  }
  after_ = [this](const std::unique_ptr<Reader>& a, const std::unique_ptr<Reader>& b) {
    const int c = compare_ ? compare_(a->rec.data.data(), b->rec.data.data()) : 0;
    return c > 0 || (c == 0 && a->order > b->order);
  };
  std::make_heap(readers_.begin(), readers_.end(), after_);
  return pdx::Status();
}

pdx::Status RecordSpool::next(pdx::Record* rec, bool* more) {
  if (runs_.empty()) {
    *more = next_held_ < held_.size();
    if (*more) *rec = std::move(held_[next_held_++]);
    return pdx::Status();
  }
  *more = !readers_.empty();
  if (!*more) return pdx::Status();
  // readers_ is a heap whose front holds the first record in order.
  std::pop_heap(readers_.begin(), readers_.end(), after_);
  Reader& r = *readers_.back();
  *rec = std::move(r.rec);
  bool bad = false;
  if (r.advance(&bad)) {
    std::push_heap(readers_.begin(), readers_.end(), after_);
  } else {
    if (bad) return failed("read");
    readers_.pop_back();
  }
  return pdx::Status();
}

}  // namespace pdxtool
