/*
 * Sorts fixed-size items in bounded memory with an external merge sort. Added items gather in a
 * buffer, which is sorted and appended to the scratch file as a run whenever the next item would
 * not fit. The first next() ends the gathering: with no runs it sorts the buffer and walks it in
 * place, otherwise it spills the rest and merges the runs through a heap of cursors.
 */
#include "run_sort.h"

#include <algorithm>
#include <cstring>

namespace pdx {

RunSorter::RunSorter(FileSystem* fs, std::string scratch_path, size_t item_size, Less less,
                     size_t memory)
    : fs_(fs),
      path_(std::move(scratch_path)),
      size_(item_size),
      less_(std::move(less)),
      memory_(std::max(memory, item_size)) {}

RunSorter::~RunSorter() {
  if (file_) {
    file_.reset();
    fs_->remove(path_);
  }
}

// The item size is derived from the buffer, which refill() sizes to exactly n items. With n at 0
// this would divide by zero, so only cursors in the heap may be asked.
const uint8_t* RunSorter::Cursor::item() const { return buf.data() + pos * (buf.size() / n); }

Status RunSorter::add(const uint8_t* item) {
  // With 12-byte items and 1024 bytes of memory, 85 items take 1020, so the 86th spills first.
  if (buf_.size() + size_ > memory_) PDX_RETURN_IF_ERROR(spill());
  if (buf_.capacity() < buf_.size() + size_)
    buf_.reserve(std::min(memory_, std::max<size_t>({2 * buf_.capacity(), 64 * 1024, size_})));
  buf_.insert(buf_.end(), item, item + size_);
  ++items_;
  return Status();
}

void RunSorter::sort_run() {
  const size_t n = buf_.size() / size_;
  order_.resize(n);
  for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(i);
  const uint8_t* base = buf_.data();
  const size_t s = size_;
  // Only the indices move; spill() and next() read the items through order_.
  std::sort(order_.begin(), order_.end(),
            [&](uint32_t a, uint32_t b) { return less_(base + size_t(a) * s, base + size_t(b) * s); });
}

Status RunSorter::spill() {
  if (buf_.empty()) return Status();
  if (!file_) {
    auto f = fs_->open(path_, OpenMode::kCreate);
    if (!f.ok()) return Status(f.status()).with("Cannot make the scratch file " + path_);
    file_ = std::move(f.value());
  }
  sort_run();
  const size_t per_write = std::max<size_t>(1, (256 * 1024) / size_);
  std::vector<uint8_t> out;
  out.reserve(per_write * size_);
  uint64_t at = end_;
  for (size_t i = 0; i < order_.size(); ++i) {
    const uint8_t* p = buf_.data() + size_t(order_[i]) * size_;
    out.insert(out.end(), p, p + size_);
    if (out.size() >= per_write * size_ || i + 1 == order_.size()) {
      PDX_RETURN_IF_ERROR(file_->write_at(at, out.data(), out.size()));
      at += out.size();
      out.clear();
    }
  }
  // The run is listed and end_ moved only after its writes succeeded, so a failed spill leaves no
  // partial run to merge.
  runs_.push_back({end_, order_.size()});
  end_ = at;
  buf_.clear();
  order_.clear();
  return Status();
}

bool RunSorter::cursor_after(size_t a, size_t b) const {
  const uint8_t* pa = cursors_[a].item();
  const uint8_t* pb = cursors_[b].item();
  // Reversed, because the standard heap keeps its largest element on top; equal items come from
  // the lower run number first.
  if (less_(pb, pa)) return true;
  if (less_(pa, pb)) return false;
  return a > b;
}

Status RunSorter::refill(Cursor* c) {
  c->pos = 0;
  c->n = 0;
  if (c->left == 0) return Status();
  // The capacity reserved in start_merge() is the run's share of memory, so the resize below never
  // reallocates.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(c->left, c->buf.capacity() / size_));
  c->buf.resize(want * size_);
  size_t got = 0;
  PDX_RETURN_IF_ERROR(file_->read_at(c->at, c->buf.data(), c->buf.size(), &got));
  if (got != c->buf.size())
    return Status(err::kIoRead, "The scratch file " + path_ + " is shorter than was written");
  c->at += got;
  c->left -= want;
  c->n = want;
  return Status();
}

Status RunSorter::start_merge() {
  PDX_RETURN_IF_ERROR(spill());
  std::vector<uint8_t>().swap(buf_);
  std::vector<uint32_t>().swap(order_);
  // 1000 items of 12 bytes in 1024 bytes make 12 runs, and 1024 / 12 / 12 gives each 7 items; a
  // share below one item is raised to one.
  const size_t per_run = std::clamp<size_t>(memory_ / runs_.size() / size_, 1,
                                            std::max<size_t>(1, (1 << 20) / size_));
  cursors_.resize(runs_.size());
  for (size_t i = 0; i < runs_.size(); ++i) {
    Cursor& c = cursors_[i];
    c.at = runs_[i].offset;
    c.left = runs_[i].count;
    c.buf.reserve(per_run * size_);
    PDX_RETURN_IF_ERROR(refill(&c));
    if (c.n) heap_.push_back(i);
  }
  auto after = [this](size_t a, size_t b) { return cursor_after(a, b); };
  std::make_heap(heap_.begin(), heap_.end(), after);
  return Status();
}

Status RunSorter::next(const uint8_t** item, bool* more) {
  *item = nullptr;
  *more = false;
  auto after = [this](size_t a, size_t b) { return cursor_after(a, b); };
  if (!reading_) {
    reading_ = true;
    if (runs_.empty()) {
      sort_run();
      mem_pos_ = 0;
    } else {
      PDX_RETURN_IF_ERROR(start_merge());
    }
  } else if (!cursors_.empty() && !heap_.empty()) {
    // The item handed out last is done with: its run moves on.
    std::pop_heap(heap_.begin(), heap_.end(), after);
    Cursor& c = cursors_[heap_.back()];
    // Advancing waits for this call because a refill overwrites the buffer the last item pointed
    // into.
    if (++c.pos == c.n) PDX_RETURN_IF_ERROR(refill(&c));
    if (c.n)
      std::push_heap(heap_.begin(), heap_.end(), after);
    else
      heap_.pop_back();
  }
  if (runs_.empty()) {
    if (mem_pos_ == order_.size()) return Status();
    *item = buf_.data() + size_t(order_[mem_pos_++]) * size_;
    *more = true;
    return Status();
  }
  if (heap_.empty()) return Status();
  *item = cursors_[heap_.front()].item();
  *more = true;
  return Status();
}

}  // namespace pdx
