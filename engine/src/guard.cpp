#include "guard.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "guard_platform.h"
#include "guard_run.h"
#include "journal.h"

namespace pdx {

using namespace guard_run;

// A file whose writes the guard holds while it holds, and whose reads see
// the stores waiting in the guard.
class GuardedFile final : public File {
 public:
  GuardedFile(std::unique_ptr<File> base, std::string path, std::string abs_path, StoreGuard* guard,
              bool writable)
      : base_(std::move(base)),
        path_(std::move(path)),
        abs_path_(std::move(abs_path)),
        guard_(guard),
        writable_(writable) {}

  // A file the waiting stores still write to outlives its owner: the
  // guard takes it over.
  ~GuardedFile() override {
    if (base_) guard_->adopt(this, &base_);
  }

  const std::string& path() const { return path_; }
  const std::string& abs_path() const { return abs_path_; }
  File* base() { return base_.get(); }

  Status read_at(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return guard_->read(this, offset, static_cast<uint8_t*>(buf), n, got);
  }
  Status write_at(uint64_t offset, const void* buf, size_t n) override {
    if (!writable_) return Status(err::kIoWrite, "Write refused: the file is open for reading only");
    if (guard_->holding()) return guard_->hold(this, offset, buf, n);
    return guard_->write_alone(this, offset, buf, n);
  }
  // A write straight to the file, outside the guard's care.
  Status write_through(uint64_t offset, const void* buf, size_t n) {
    Status st = base_->write_at(offset, buf, n);
    if (st.ok()) {
      known_size_ = std::max(known_size_, offset + n);
    } else {
      forget_size();
    }
    return st;
  }
  Status reserve(uint64_t end) override { return base_->reserve(end); }
  Result<uint64_t> size() override { return guard_->size(this); }
  Status truncate(uint64_t size) override {
    // The waiting stores first: they may reach past the new end.
    PDX_RETURN_IF_ERROR(guard_->flush());
    Status st = base_->truncate(size);
    if (st.ok())
      set_known_size(size);
    else
      forget_size();
    return st;
  }

  // The file's size as this handle's own writes left it, while the guard
  // trusts that nobody else has written to it since (StoreGuard::trust_sizes).
  bool known_size(uint64_t* out) const {
    if (!guard_->trusts_sizes(known_epoch_)) return false;
    *out = known_size_;
    return true;
  }
  void set_known_size(uint64_t n) {
    known_size_ = n;
    known_epoch_ = guard_->size_epoch();
  }
  void forget_size() { known_epoch_ = 0; }
  Status sync() override {
    PDX_RETURN_IF_ERROR(guard_->flush());
    return base_->sync();
  }
  Status try_lock(uint64_t offset, uint64_t len, LockKind kind) override {
    return base_->try_lock(offset, len, kind);
  }
  Status unlock(uint64_t offset, uint64_t len) override { return base_->unlock(offset, len); }
  bool others_hold(uint64_t offset, uint64_t len) override {
    return base_->others_hold(offset, len);
  }
  int os_handle() const override { return base_->os_handle(); }

 private:
  std::unique_ptr<File> base_;
  std::string path_;      // as opened: what the journal names it by
  std::string abs_path_;  // empty: the guardian cannot reach it
  StoreGuard* guard_;
  bool writable_;
  uint64_t known_size_ = 0;
  uint64_t known_epoch_ = 0;  // 0: not known
};

namespace {

std::string absolute(const std::string& path) { return guard_platform::absolute(path); }

class GuardedFileSystem final : public FileSystem {
 public:
  GuardedFileSystem(FileSystem* base, StoreGuard* guard) : base_(base), guard_(guard) {}
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    auto f = base_->open(path, mode);
    if (!f.ok()) return f;
    return guard_->wrap(std::move(f.value()), path, mode != OpenMode::kRead);
  }
  FileStat stat(const std::string& path) override { return base_->stat(path); }
  Result<std::vector<std::string>> list(const std::string& dir) override {
    return base_->list(dir);
  }
  // Waiting stores go out before a file they name may change its identity.
  Status remove(const std::string& path) override {
    PDX_RETURN_IF_ERROR(guard_->flush());
    return base_->remove(path);
  }
  Status rename(const std::string& from, const std::string& to) override {
    PDX_RETURN_IF_ERROR(guard_->flush());
    return base_->rename(from, to);
  }
  bool dir_writable(const std::string& dir) override { return base_->dir_writable(dir); }
  Status sync_dir(const std::string& dir) override { return base_->sync_dir(dir); }

 private:
  FileSystem* base_;
  StoreGuard* guard_;
};

}  // namespace

std::unique_ptr<StoreGuard> StoreGuard::create(File* db, const std::string& db_path) {
  // The guardian finds the files again by path: the table's must have one.
  std::string abs;
  if (db != nullptr && db->os_handle() >= 0) abs = absolute(db_path);
  if (abs.size() >= kPathBytes) abs.clear();
  return std::unique_ptr<StoreGuard>(new StoreGuard(db, std::move(abs), db_path));
}

StoreGuard::StoreGuard(File* db, std::string db_abs_path, std::string db_path)
    : db_(db),
      guardian_possible_(!db_abs_path.empty()),
      db_abs_path_(std::move(db_abs_path)),
      db_path_(std::move(db_path)) {
  if (!guardian_possible_) return;
  if (void* m = guard_platform::table_run(db_->os_handle(), kRunBytes, &guardian_)) {
    run_ = static_cast<Run*>(m);
    run_shared_ = table_run_ = true;
  }
}

void StoreGuard::stop_flusher() {
  {
    std::lock_guard<std::mutex> g(sleep_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

Status StoreGuard::shut() {
  stop_flusher();
  std::lock_guard<SpinLock> g(mu_);
  holding_ = false;
  return flush_locked();
}

StoreGuard::~StoreGuard() {
  stop_flusher();
  std::vector<std::unique_ptr<GuardedFile>> gone;
  {
    std::lock_guard<SpinLock> g(mu_);
    files_.clear();
    gone.swap(orphans_);
  }
  // Stores still waiting here (shut() was not called, or failed) are left
  // to the guardian, which journals them when it sees us go.
  close_journal();
  guard_platform::stop(&guardian_);
  if (table_run_)
    guard_platform::unmap_table_run(run_, kRunBytes);
  else
    guard_platform::unmap(run_, kRunBytes);
}

FileSystem* StoreGuard::wrap(FileSystem* base) {
  base_fs_ = base;
  fs_ = std::make_unique<GuardedFileSystem>(base, this);
  return fs_.get();
}

std::unique_ptr<File> StoreGuard::wrap(std::unique_ptr<File> file, const std::string& path) {
  return wrap(std::move(file), path, true);
}

std::unique_ptr<File> StoreGuard::wrap(std::unique_ptr<File> file, const std::string& path, bool writable) {
  std::string abs = file->os_handle() >= 0 ? absolute(path) : std::string();
  if (abs.size() >= kPathBytes) abs.clear();
  return std::make_unique<GuardedFile>(std::move(file), path, std::move(abs), this, writable);
}

bool StoreGuard::ensure_run() {
  if (guardian_possible_ && !failed_start_ && guardian_.pid <= 0 && start_guardian().ok())
    return true;
  if (table_run_) return true;  // another handle may finish a store without our guardian
  if (run_ != nullptr) return true;
  // No guardian: the run only holds the store for commit, in private memory.
  void* m = guard_platform::map_private(kRunBytes);
  if (m == nullptr) return false;
  run_ = static_cast<Run*>(m);
  run_shared_ = false;
  return true;
}

Status StoreGuard::start_guardian() {
  if (guardian_.pid > 0) return Status();
  if (failed_start_) return Status(err::kIoOther, "no guardian");
  failed_start_ = true;  // until it has started
  void* m = run_;
  if (!guard_platform::start(kRunBytes, db_->os_handle(), db_abs_path_, &m, &guardian_))
    return Status(err::kIoOther, "no guardian");
  if (m != run_) {
    if (run_ != nullptr && batch_waiting()) {
      // Stores waiting in private memory move into the guardian's run.
      std::memcpy(m, static_cast<const void*>(run_), kDataAt + run_->used);
    }
    guard_platform::unmap(run_, kRunBytes);
    run_ = static_cast<Run*>(m);
  }
  run_shared_ = true;
  failed_start_ = false;
  return Status();
}

void StoreGuard::adopt(GuardedFile* file, std::unique_ptr<File>* base) {
  std::lock_guard<SpinLock> g(mu_);
  std::unique_ptr<GuardedFile> orphan;
  for (auto& f : files_) {
    if (f != file) continue;
    if (!orphan) orphan = std::make_unique<GuardedFile>(std::move(*base), file->path(), file->abs_path(), this, true);
    f = orphan.get();
  }
  if (orphan) orphans_.push_back(std::move(orphan));
}

void StoreGuard::begin() {
  std::vector<std::unique_ptr<GuardedFile>> gone;  // destroyed after the lock is let go
  std::lock_guard<SpinLock> g(mu_);
  holding_ = ensure_run();
  if (!holding_) return;  // no memory to hold a store in: stores write through
  if (batch_waiting()) return;  // the store's records follow the waiting ones
  gone.swap(orphans_);
  run_->state.store(kIdle, std::memory_order_relaxed);
  run_->records = 0;
  run_->used = 0;
  run_->batch_records = 0;
  run_->batch_used = 0;
  run_->paths = 0;
  files_.clear();
  batch_end_.clear();
}

int StoreGuard::find_path(const GuardedFile* file) const {
  for (size_t i = 0; i < files_.size(); ++i)
    if (files_[i] == file || files_[i]->path() == file->path()) return int(i);
  return -1;
}

int StoreGuard::path_index(GuardedFile* file) {
  const int found = find_path(file);
  if (found >= 0) return found;
  if (files_.size() >= size_t(kMaxPaths)) return -1;
  const std::string& path = file->abs_path();
  std::memcpy(run_->path[files_.size()], path.c_str(), path.size() + 1);
  files_.push_back(file);
  run_->paths = uint32_t(files_.size());
  return int(files_.size() - 1);
}

Status StoreGuard::hold(GuardedFile* file, uint64_t offset, const void* bytes, size_t n) {
  std::lock_guard<SpinLock> g(mu_);
  int path = path_index(file);
  if (path >= 0 && n <= UINT32_MAX && run_->used + sizeof(RecordHead) + padded(n) > Run::capacity() &&
      batch_waiting()) {
    // The run is full of waiting stores: out with them, then go on.
    PDX_RETURN_IF_ERROR(flush_locked());
  }
  if (path < 0 || n > UINT32_MAX || run_->used + sizeof(RecordHead) + padded(n) > Run::capacity()) {
    // No room to hold it: what is held goes out now, this write after it.
    PDX_RETURN_IF_ERROR(flush_locked());
    PDX_RETURN_IF_ERROR(write_through());
    return file->write_through(offset, bytes, n);
  }
  uint8_t* p = run_->data() + run_->used;
  const RecordHead h{uint32_t(path), uint32_t(n), offset};
  std::memcpy(p, &h, sizeof h);
  std::memcpy(p + sizeof h, bytes, n);
  run_->used += sizeof h + padded(n);
  ++run_->records;
  return Status();
}

Status StoreGuard::write_alone(GuardedFile* file, uint64_t offset, const void* bytes, size_t n) {
  if (!journals()) return file->write_through(offset, bytes, n);
  begin();
  if (!holding_) return file->write_through(offset, bytes, n);
  Status st = hold(file, offset, bytes, n);
  if (!st.ok()) {
    abandon();
    return st;
  }
  return commit();
}

// Calls f(head, bytes) for each record from byte `from` of the records.
template <typename F>
static void each_record(const StoreGuard::Run* run, uint64_t from, uint32_t first, F&& f) {
  const uint8_t* p = run->data() + from;
  for (uint32_t i = first; i < run->records; ++i) {
    RecordHead h;
    std::memcpy(&h, p, sizeof h);
    f(h, p + sizeof h);
    p += sizeof h + padded(h.length);
  }
}
template <typename F>
static void each_record(const StoreGuard::Run* run, F&& f) {
  each_record(run, 0, 0, f);
}
// The records of the store being held (after the waiting ones).
template <typename F>
static void each_held(const StoreGuard::Run* run, F&& f) {
  each_record(run, run->batch_used, run->batch_records, f);
}

uint8_t* StoreGuard::find_page(uint64_t key) {
  // A walk stores record after record into the same page: asked last first.
  if (key == last_page_.first) return last_page_.second;
  auto it = pages_.find(key);
  if (it == pages_.end()) return nullptr;
  last_page_ = {key, it->second.get()};
  return last_page_.second;
}

Status StoreGuard::read(GuardedFile* file, uint64_t offset, uint8_t* buf, size_t n, size_t* got) {
  if (!batch_waiting() && !holding_) return file->base()->read_at(offset, buf, n, got);
  std::lock_guard<SpinLock> g(mu_);
  PDX_RETURN_IF_ERROR(file->base()->read_at(offset, buf, n, got));
  const int path = find_path(file);
  if (path < 0) return Status();
  if (batch_waiting() && size_t(path) < batch_end_.size() && batch_end_[path] != kNoEnd) {
    const uint64_t end = std::min<uint64_t>(offset + n, batch_end_[path]);
    if (end > offset + *got) {
      // The waiting stores grew the file.
      std::memset(buf + *got, 0, size_t(end - offset) - *got);
      *got = size_t(end - offset);
    }
    const uint64_t last = offset + *got;
    for (uint64_t page = offset / kPage; page * kPage < last; ++page) {
      const uint8_t* image = find_page(uint64_t(path) << 40 | page);
      if (image == nullptr) continue;
      const uint64_t from = std::max(offset, page * kPage);
      const uint64_t to = std::min(last, page * kPage + kPage);
      std::memcpy(buf + (from - offset), image + (from - page * kPage), size_t(to - from));
    }
  }
  if (holding_) overlay(file, offset, buf, n, got);
  return Status();
}

Result<uint64_t> StoreGuard::size(GuardedFile* file) {
  auto s = file->base()->size();
  if (!s.ok() || (!batch_waiting() && !holding_)) return s;
  std::lock_guard<SpinLock> g(mu_);
  uint64_t n = s.value();
  const int path = find_path(file);
  if (path >= 0 && batch_waiting() && size_t(path) < batch_end_.size() && batch_end_[path] != kNoEnd)
    n = std::max(n, batch_end_[path]);
  if (holding_) n = std::max(n, held_end(file));
  return n;
}

void StoreGuard::overlay(const GuardedFile* file, uint64_t offset, uint8_t* buf, size_t n,
                         size_t* got) const {
  const int path = find_path(file);
  if (path < 0) return;
  each_held(run_, [&](const RecordHead& h, const uint8_t* bytes) {
    if (h.path != uint32_t(path)) return;
    const uint64_t from = std::max(offset, h.offset);
    const uint64_t to = std::min(offset + n, h.offset + h.length);
    if (from >= to) return;
    if (to - offset > *got) {
      // Held bytes beyond what the file has yet: the file grows by them.
      std::memset(buf + *got, 0, size_t(to - offset) - *got);
      *got = size_t(to - offset);
    }
    std::memcpy(buf + (from - offset), bytes + (from - h.offset), size_t(to - from));
  });
}

uint64_t StoreGuard::held_end(const GuardedFile* file) const {
  uint64_t end = 0;
  const int path = find_path(file);
  if (path < 0) return end;
  each_held(run_, [&](const RecordHead& h, const uint8_t*) {
    if (h.path == uint32_t(path)) end = std::max(end, h.offset + h.length);
  });
  return end;
}

Status StoreGuard::write_through() {
  holding_ = false;
  ++size_epoch_;  // written past the guarded files: their sizes are asked again
  Status st;
  each_held(run_, [&](const RecordHead& h, const uint8_t* bytes) {
    if (st.ok()) st = files_[h.path]->base()->write_at(h.offset, bytes, h.length);
  });
  run_->records = run_->batch_records;
  run_->used = run_->batch_used;
  return st;
}

void StoreGuard::clear() {
  holding_ = false;
  run_->records = run_->batch_records;
  run_->used = run_->batch_used;
}

Status StoreGuard::commit() {
  std::lock_guard<SpinLock> g(mu_);
  if (!holding_) return Status();
  holding_ = false;
  if (batching_ && journals()) return commit_to_batch();
  if (batch_waiting()) {
    // Out with the waiting stores first (the held one stays in the run).
    Status st = flush_locked();
    if (!st.ok()) {
      clear();
      return st;
    }
  }
  return commit_in_place();
}

namespace {
Status disk_full(const Status& st) {
  if (st.code() != err::kDiskFull) return st;
  return Status(err::kDiskFull, "Not enough disk space to store the record").with(st.message());
}
}  // namespace

// The store joins the waiting ones: nothing is written in place, and
// nothing needs undoing when it fails.
Status StoreGuard::commit_to_batch() {
  // The clock is asked every 64th store of a batch (a walk stores a
  // million a second); the flusher keeps the limit for slower ones.
  const bool ask_clock = !batch_waiting() || (++stores_waiting_ & 63) == 0;
  const auto now = ask_clock ? std::chrono::steady_clock::now() : waiting_since_;
  // Written out between stores at kBatchAge (flush_if_due); here only when
  // that failed or was not asked for.
  const bool full = run_->batch_used >= kBatchBytes || pages_.size() >= kBatchPages;
  if (batch_waiting() && (full || (ask_clock && now - waiting_since_ >= kBatchAge + kLate))) {
    // Due, or as large as a batch may grow: the waiting stores go out
    // first; if they cannot, this store fails and they keep waiting.
    Status st = flush_locked();
    if (!st.ok()) {
      clear();
      return st;
    }
  }
  const size_t nf = files_.size();
  if (batch_end_.size() < nf) batch_end_.resize(nf, kNoEnd);
  size_before_.assign(nf, 0);
  size_after_.assign(nf, 0);
  std::vector<uint8_t>& touched = touched_;
  touched.assign(nf, 0);
  each_held(run_, [&](const RecordHead& h, const uint8_t*) { touched[h.path] = 1; });
  for (size_t i = 0; i < nf; ++i) {
    if (!touched[i]) continue;
    uint64_t size = 0;
    if (batch_end_[i] != kNoEnd) {
      size = batch_end_[i];
    } else if (!files_[i]->known_size(&size)) {
      auto sz = files_[i]->base()->size();
      if (!sz.ok()) {
        clear();
        return sz.status();
      }
      size = sz.value();
    }
    size_before_[i] = size_after_[i] = size;
  }
  each_held(run_, [&](const RecordHead& h, const uint8_t*) {
    size_after_[h.path] = std::max(size_after_[h.path], h.offset + h.length);
  });
  // The space in place and in the journal first: a store that cannot have
  // it changes nothing, now or when it goes out.
  for (size_t i = 0; i < nf; ++i) {
    if (!touched[i] || size_after_[i] <= size_before_[i]) continue;
    Status st = files_[i]->base()->reserve(size_after_[i]);
    if (!st.ok()) {
      clear();
      return disk_full(st);
    }
  }
  uint64_t need = journal::kHeadBytes + journal::kTrailerBytes + run_->used + 8;
  for (const GuardedFile* f : files_) need += 2 + f->path().size();
  if (need > journal_reserved_) {
    // Room ahead, as much again as the journal holds (up to 4 MB), so that
    // a walk asks the file system now and then, not at every store; on a
    // disk that has not that much, just what this store needs.
    Status st = open_journal();
    uint64_t ask = need + std::min<uint64_t>(need, uint64_t(4) << 20);
    if (st.ok() && !journal_->reserve(ask).ok()) st = journal_->reserve(ask = need);
    if (!st.ok()) {
      clear();
      return disk_full(st).with(journal::path_for(db_path_));
    }
    journal_reserved_ = ask;
  }
  // The pages the store touches, as the files and the waiting stores have
  // them (all of them had first: a read that fails leaves them as they
  // were); then its bytes over them.
  Status read;
  std::vector<uint8_t*>& slots = page_slots_;
  slots.clear();
  each_held(run_, [&](const RecordHead& h, const uint8_t*) {
    if (!read.ok() || h.length == 0) return;
    for (uint64_t page = h.offset / kPage; page * kPage < h.offset + h.length; ++page) {
      const uint64_t key = uint64_t(h.path) << 40 | page;
      uint8_t* image = find_page(key);
      if (image == nullptr) {
        std::unique_ptr<uint8_t[]> fresh;
        if (spare_pages_.empty()) {
          fresh.reset(new uint8_t[kPage]);
        } else {
          fresh = std::move(spare_pages_.back());
          spare_pages_.pop_back();
        }
        size_t got = 0;
        read = files_[h.path]->base()->read_at(page * kPage, fresh.get(), kPage, &got);
        if (!read.ok()) {
          spare_pages_.push_back(std::move(fresh));
          return;
        }
        std::memset(fresh.get() + got, 0, kPage - got);
        image = fresh.get();
        pages_.emplace(key, std::move(fresh));
        last_page_ = {key, image};
      }
      slots.push_back(image);
    }
  });
  if (!read.ok()) {
    clear();
    return read;
  }
  size_t next = 0;
  each_held(run_, [&](const RecordHead& h, const uint8_t* bytes) {
    if (h.length == 0) return;
    for (uint64_t page = h.offset / kPage; page * kPage < h.offset + h.length; ++page) {
      uint8_t* p = slots[next++];
      const uint64_t from = std::max(h.offset, page * kPage);
      const uint64_t to = std::min(h.offset + h.length, page * kPage + kPage);
      std::memcpy(p + (from - page * kPage), bytes + (from - h.offset), size_t(to - from));
    }
  });
  for (size_t i = 0; i < nf; ++i) {
    if (!touched[i]) continue;
    batch_end_[i] = size_after_[i];
    files_[i]->set_known_size(size_after_[i]);
  }
  // Bytes before the count: a guardian that finds one store's bytes but
  // not yet its count journals the stores before it (a prefix).
  run_->batch_used = run_->used;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  run_->batch_records = run_->records;
  if (!batch_waiting()) {
    waiting_since_ = now;
    stores_waiting_ = 0;
    if (run_shared_) run_->state.store(kBatch, std::memory_order_release);
    waiting_.store(true, std::memory_order_release);
    if (!flusher_.joinable()) flusher_ = std::thread([this] { flusher(); });
  }
  return Status();
}

Status StoreGuard::commit_in_place() {
  const size_t nf = files_.size();
  size_before_.assign(nf, 0);
  size_after_.assign(nf, 0);
  for (size_t i = 0; i < nf; ++i) {
    uint64_t known = 0;
    if (files_[i]->known_size(&known)) {
      size_before_[i] = size_after_[i] = known;
      continue;
    }
    auto sz = files_[i]->base()->size();
    if (!sz.ok()) {
      clear();
      return sz.status();
    }
    size_before_[i] = size_after_[i] = sz.value();
  }
  bool spans_pages = false;
  each_record(run_, [&](const RecordHead& h, const uint8_t*) {
    size_after_[h.path] = std::max(size_after_[h.path], h.offset + h.length);
    if (h.length > 0 && h.offset / kPage != (h.offset + h.length - 1) / kPage) spans_pages = true;
  });
  // The space first: a store that cannot have it changes nothing.
  for (size_t i = 0; i < nf; ++i) {
    if (size_after_[i] <= size_before_[i]) continue;
    Status st = files_[i]->base()->reserve(size_after_[i]);
    if (!st.ok()) {
      clear();
      return st;
    }
  }
  // What the writes inside the files replace, to put back if one fails.
  undo_.clear();
  Status read;
  each_record(run_, [&](const RecordHead& h, const uint8_t*) {
    if (!read.ok() || h.offset >= size_before_[h.path]) return;
    const size_t n = size_t(std::min<uint64_t>(h.length, size_before_[h.path] - h.offset));
    const size_t at = undo_.size();
    undo_.resize(at + n);
    size_t got = 0;
    read = files_[h.path]->base()->read_before_write(h.offset, undo_.data() + at, n, &got);
    if (read.ok() && got != n)
      read = Status(err::kIoRead, "Read error: file shorter than it was a moment ago");
  });
  if (!read.ok()) {
    clear();
    return read;
  }
  // A store of more than one write, or of one that a power loss could tear
  // (it spans pages), is journaled before anything changes in place.
  const bool journaled = journals() && (run_->records > 1 || spans_pages);
  if (journaled) {
    Status st = open_journal();
    if (st.ok()) st = write_journal(0, 0, run_->used, run_->records);
    if (!st.ok()) {
      clear();
      (void)discard_journal();
      return disk_full(st);
    }
  }
  bool replayable = run_shared_ && (guardian_.pid > 0 || table_run_) && run_->records > 1;
  for (const GuardedFile* f : files_) replayable = replayable && !f->abs_path().empty();
  if (replayable) run_->state.store(kReady, std::memory_order_release);
  // From here a death of this process leaves the rest to the guardian.
  bool undone = false;
  Status st = perform(&undone);
  if (journals() && st.ok()) {
    // In place for good before the journal goes.
    Status synced;
    for (size_t i = 0; i < nf; ++i)
      if (synced.ok()) synced = files_[i]->base()->sync();
    if (!synced.ok())
      st = synced.with("The store is in the table, but could not be made safe from a power loss");
    // The store is whole and on disk: a journal that will not go away
    // only repeats it (the next store or open removes it).
    else if (journaled)
      (void)discard_journal();
  } else if (journaled && undone) {
    // The store was put back: its journal must not finish it later.
    Status gone = discard_journal();
    if (!gone.ok()) st.with("Its journal could not be removed either (" + gone.message() + ")");
  }
  for (size_t i = 0; i < nf; ++i) {
    if (st.ok())
      files_[i]->set_known_size(size_after_[i]);
    else
      files_[i]->forget_size();
  }
  run_->state.store(kIdle, std::memory_order_release);
  run_->records = 0;
  run_->used = 0;
  return st;
}

Status StoreGuard::perform(bool* undone) {
  *undone = false;
  // Writes that grow a file first, in their order: no reader reaches bytes
  // past a file's old end, so a failure among them changes nothing seen.
  Status st;
  each_record(run_, [&](const RecordHead& h, const uint8_t* bytes) {
    if (st.ok() && h.offset >= size_before_[h.path])
      st = files_[h.path]->base()->write_at(h.offset, bytes, h.length);
  });
  // Then the writes inside the files, in their order.
  uint32_t done = 0;  // writes inside the files begun, the failed one included
  if (st.ok()) {
    each_record(run_, [&](const RecordHead& h, const uint8_t* bytes) {
      if (!st.ok() || h.offset >= size_before_[h.path]) return;
      ++done;
      st = files_[h.path]->base()->write_at(h.offset, bytes, h.length);
    });
  }
  if (st.ok()) return st;
  // Undo: the replaced bytes back, last write first, then grown files cut
  // back to their old ends.
  struct Undo {
    uint32_t path;
    uint64_t offset;
    size_t at, n;
  };
  std::vector<Undo> undo;
  size_t at = 0;
  each_record(run_, [&](const RecordHead& h, const uint8_t*) {
    if (h.offset >= size_before_[h.path]) return;
    const size_t n = size_t(std::min<uint64_t>(h.length, size_before_[h.path] - h.offset));
    if (undo.size() < done) undo.push_back({h.path, h.offset, at, n});
    at += n;
  });
  Status back;
  for (auto u = undo.rbegin(); u != undo.rend(); ++u) {
    Status w = files_[u->path]->base()->write_at(u->offset, undo_.data() + u->at, u->n);
    if (back.ok() && !w.ok()) back = w;
  }
  // Bytes past a file's old end that stay behind (a truncate that fails)
  // are out of every reader's reach.
  for (size_t i = 0; i < files_.size(); ++i)
    if (size_after_[i] > size_before_[i]) files_[i]->base()->truncate(size_before_[i]);
  if (back.ok()) {
    *undone = true;
    return st.with("Nothing of the store was written");
  }
  return st.with("Putting the table back as it was failed as well (" + back.message() +
                 "); run 'pdxtool check' on the table");
}

void StoreGuard::abandon() {
  if (!holding_) return;  // (only this thread changes it)
  std::lock_guard<SpinLock> g(mu_);
  if (holding_) clear();
}

Status StoreGuard::set_batching(bool on) {
  if (on == batching_ && (on || !batch_waiting())) return Status();  // nothing changes
  std::lock_guard<SpinLock> g(mu_);
  Status st;
  if (!on) st = flush_locked();
  batching_ = on && journals();
  return st;
}

Status StoreGuard::flush_if_due() {
  if (!batch_waiting() || (++due_asks_ & 63) != 0) return Status();
  std::lock_guard<SpinLock> g(mu_);
  if (!batch_waiting() || std::chrono::steady_clock::now() - waiting_since_ < kBatchAge) return Status();
  return flush_locked();
}

Status StoreGuard::flush() {
  if (!batch_waiting()) return Status();
  std::lock_guard<SpinLock> g(mu_);
  return flush_locked();
}

Status StoreGuard::open_journal() {
  if (journal_) return Status();
  auto f = base_fs_->open(journal::path_for(db_path_), OpenMode::kCreate);
  if (!f.ok()) return Status(f.status()).with("Cannot make the journal beside the table");
  journal_ = std::move(f.value());
  journal_reserved_ = 0;
  return Status();
}

void StoreGuard::close_journal() {
  journal_.reset();
  journal_reserved_ = 0;
}

Status StoreGuard::remove_journal() {
  if (!journal_) return Status();
  close_journal();
  const std::string path = journal::path_for(db_path_);
  PDX_RETURN_IF_ERROR(base_fs_->remove(path));
  return base_fs_->sync_dir(journal::folder_of(path));
}

Status StoreGuard::discard_journal() {
  if (remove_journal().ok()) return Status();
  // Removing failed: emptied, it holds nothing to finish.
  const std::string path = journal::path_for(db_path_);
  auto f = base_fs_->open(path, OpenMode::kReadWrite);
  if (!f.ok()) return f.status();
  Status st = f.value()->truncate(0);
  if (st.ok()) st = f.value()->sync();
  return st;
}

std::vector<std::string> StoreGuard::journal_names() const {
  std::vector<std::string> names;
  for (const GuardedFile* f : files_) names.push_back(f->path());
  return names;
}

Status StoreGuard::write_journal(uint64_t from_used, uint32_t from_record, uint64_t to_used,
                                 uint32_t to_record) {
  return journal::write(base_fs_, journal_.get(), journal::path_for(db_path_), journal_names(),
                        run_->data() + from_used, to_record - from_record, to_used - from_used);
}

Status StoreGuard::flush_locked() {
  if (!batch_waiting()) return Status();
  // 1. The journal, synced: from here the stores survive a power loss.
  Status st = open_journal();
  if (st.ok()) st = write_journal(0, 0, run_->batch_used, run_->batch_records);
  if (!st.ok()) return disk_full(st);
  // 2. In place, page by page in file order, and synced.
  std::vector<uint64_t> keys;
  keys.reserve(pages_.size());
  for (const auto& p : pages_) keys.push_back(p.first);
  std::sort(keys.begin(), keys.end());
  const char* const later = "the journal beside the table finishes the stores when the table is next opened";
  // Neighbouring pages go out in one write (up to kSpan bytes).
  constexpr size_t kSpan = size_t(256) << 10;
  std::vector<uint8_t>& span = span_;
  uint32_t span_path = 0;
  uint64_t span_at = 0;
  auto write_span = [&]() -> Status {
    if (span.empty()) return Status();
    Status w = files_[span_path]->base()->write_at(span_at, span.data(), span.size());
    span.clear();
    return w;
  };
  for (uint64_t key : keys) {
    const uint32_t path = uint32_t(key >> 40);
    const uint64_t page = key & ((uint64_t(1) << 40) - 1);
    const uint64_t end = std::min(page * kPage + kPage, batch_end_[path]);
    if (end <= page * kPage) continue;
    const bool joins = !span.empty() && path == span_path && page * kPage == span_at + span.size() &&
                       span.size() % kPage == 0 && span.size() + kPage <= kSpan;
    if (!joins) {
      st = write_span();
      if (!st.ok()) break;
      span_path = path;
      span_at = page * kPage;
    }
    const uint8_t* bytes = pages_[key].get();
    span.insert(span.end(), bytes, bytes + (end - page * kPage));
  }
  if (st.ok()) st = write_span();
  span.clear();
  if (!st.ok()) {
    ++size_epoch_;
    return st.with(later);
  }
  for (size_t i = 0; i < batch_end_.size(); ++i) {
    if (batch_end_[i] == kNoEnd) continue;
    st = files_[i]->base()->sync();
    if (!st.ok()) return st.with(later);
  }
  // 3. The journal goes (one that will not only repeats what is now in
  // place); a store being held moves to the front of the run.
  (void)discard_journal();
  // Idle before anything moves: a guardian must never journal the run
  // while it is being rearranged.
  run_->state.store(kIdle, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const uint64_t batch_used = run_->batch_used;
  const uint32_t batch_records = run_->batch_records;
  run_->batch_records = 0;
  run_->batch_used = 0;
  const uint64_t rest = run_->used - batch_used;
  if (rest > 0) std::memmove(run_->data(), run_->data() + batch_used, size_t(rest));
  run_->records -= batch_records;
  run_->used = rest;
  // The page buffers are kept for the next batch (at most kBatchPages).
  for (auto& p : pages_) spare_pages_.push_back(std::move(p.second));
  pages_.clear();
  last_page_ = {kNoEnd, nullptr};
  std::fill(batch_end_.begin(), batch_end_.end(), kNoEnd);
  waiting_.store(false, std::memory_order_release);
  ++flushes_;
  return Status();
}

void StoreGuard::flusher() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(sleep_mu_);
      if (wake_.wait_for(lk, std::chrono::milliseconds(50), [this] { return stopping_; })) return;
    }
    // Stores reported done are on disk within a second. A handle that goes
    // on storing writes them out itself at kBatchAge (without waiting for
    // this thread); this thread does it for a handle gone quiet (never
    // waiting for the lock: a handle busy with it is not quiet).
    std::unique_lock<SpinLock> g(mu_, std::try_to_lock);
    if (g.owns_lock() && batch_waiting() &&
        std::chrono::steady_clock::now() - waiting_since_ >= kBatchAge + kLate &&
        !flush_locked().ok()) {
      // Tried again a little later; the next store or flush() reports it.
      waiting_since_ = std::chrono::steady_clock::now();
    }
  }
}

Status StoreGuard::finish_left_store(bool* finished, bool look_for_journal) {
  *finished = false;
  if (!table_run_ && !look_for_journal) return Status();
  std::lock_guard<SpinLock> g(mu_);
  if (table_run_ && !holding_ && !batch_waiting()) {
    const uint32_t state = run_->state.load(std::memory_order_acquire);
    if (state == kReady) {
      // Under the write lock nobody's store is running: a run marked ready
      // was left by a process that died in the middle of it.
      Status st = replay(run_);
      *finished = true;
      if (!st.ok()) return st.with("Finishing a store another program left half done failed");
    } else if (state == kBatch) {
      // Whole stores a killed process left waiting: journaled, then done.
      Status st = journal_left_batch(run_, base_fs_ != nullptr ? base_fs_ : default_file_system(), db_path_);
      if (!st.ok()) return st.with("Finishing the stores another program left waiting failed");
      *finished = true;
      look_for_journal = true;
    }
    run_->state.store(kIdle, std::memory_order_release);
    run_->records = 0;
    run_->used = 0;
    run_->batch_records = 0;
    run_->batch_used = 0;
  }
  if (look_for_journal && journals() && !batch_waiting() && !journal_) {
    bool replayed = false;
    Status st = journal::recover(base_fs_, db_path_, &replayed);
    if (!st.ok()) return st.with("Finishing a store a stopped program left in the journal failed");
    if (replayed) {
      *finished = true;
      ++size_epoch_;
    }
  }
  return Status();
}

Status StoreGuard::journal_left_batch(const Run* run, FileSystem* fs, const std::string& db_path) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < run->paths && i < uint32_t(kMaxPaths); ++i)
    names.emplace_back(run->path[i], strnlen(run->path[i], kPathBytes));
  const std::string path = journal::path_for(db_path);
  auto f = fs->open(path, OpenMode::kCreate);
  if (!f.ok()) return f.status();
  Status st = journal::write(fs, f.value().get(), path, names, run->data(), run->batch_records, run->batch_used);
  f.value().reset();
  if (!st.ok()) return st;
  bool replayed = false;
  return journal::recover(fs, db_path, &replayed);
}

Status StoreGuard::replay(const Run* run) {
  std::unique_ptr<File> files[kMaxPaths];
  Status st;
  each_record(run, [&](const RecordHead& h, const uint8_t* bytes) {
    if (!st.ok()) return;
    if (h.path >= run->paths || h.path >= uint32_t(kMaxPaths)) {
      st = Status(err::kIoOther, "The store left behind names no file");
      return;
    }
    if (!files[h.path]) {
      std::string path(run->path[h.path], strnlen(run->path[h.path], kPathBytes));
      auto f = default_file_system()->open(path, OpenMode::kReadWrite);
      if (!f.ok()) {
        st = f.status();
        return;
      }
      files[h.path] = std::move(f.value());
    }
    st = files[h.path]->write_at(h.offset, bytes, h.length);
  });
  // In place for good before anyone may change the table again.
  for (auto& f : files)
    if (st.ok() && f) st = f->sync();
  return st;
}

}  // namespace pdx
