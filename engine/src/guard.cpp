#include "guard.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "guard_platform.h"
#include "guard_run.h"

namespace pdx {

using namespace guard_run;

// A file whose writes the guard holds while it holds.
class GuardedFile final : public File {
 public:
  GuardedFile(std::unique_ptr<File> base, std::string abs_path, StoreGuard* guard)
      : base_(std::move(base)), abs_path_(std::move(abs_path)), guard_(guard) {}

  const std::string& abs_path() const { return abs_path_; }
  File* base() { return base_.get(); }

  Status read_at(uint64_t offset, void* buf, size_t n, size_t* got) override {
    PDX_RETURN_IF_ERROR(base_->read_at(offset, buf, n, got));
    if (guard_->holding()) guard_->overlay(this, offset, static_cast<uint8_t*>(buf), n, got);
    return Status();
  }
  Status write_at(uint64_t offset, const void* buf, size_t n) override {
    if (guard_->holding()) return guard_->hold(this, offset, buf, n);
    Status st = base_->write_at(offset, buf, n);
    if (st.ok()) {
      known_size_ = std::max(known_size_, offset + n);
    } else {
      forget_size();
    }
    return st;
  }
  Status reserve(uint64_t end) override { return base_->reserve(end); }
  Result<uint64_t> size() override {
    auto s = base_->size();
    if (!s.ok() || !guard_->holding()) return s;
    return std::max(s.value(), guard_->held_end(this));
  }
  Status truncate(uint64_t size) override {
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
  Status sync() override { return base_->sync(); }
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
  std::string abs_path_;  // empty: the guardian cannot reach it
  StoreGuard* guard_;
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
    if (!f.ok() || mode == OpenMode::kRead) return f;
    return guard_->wrap(std::move(f.value()), path);
  }
  FileStat stat(const std::string& path) override { return base_->stat(path); }
  Result<std::vector<std::string>> list(const std::string& dir) override {
    return base_->list(dir);
  }
  Status remove(const std::string& path) override { return base_->remove(path); }
  Status rename(const std::string& from, const std::string& to) override {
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
  return std::unique_ptr<StoreGuard>(new StoreGuard(db, std::move(abs)));
}

StoreGuard::StoreGuard(File* db, std::string db_abs_path)
    : db_(db), guardian_possible_(!db_abs_path.empty()), db_abs_path_(std::move(db_abs_path)) {
  if (!guardian_possible_) return;
  if (void* m = guard_platform::table_run(db_->os_handle(), kRunBytes, &guardian_)) {
    run_ = static_cast<Run*>(m);
    run_shared_ = table_run_ = true;
  }
}

StoreGuard::~StoreGuard() {
  guard_platform::stop(&guardian_);
  if (table_run_)
    guard_platform::unmap_table_run(run_, kRunBytes);
  else
    guard_platform::unmap(run_, kRunBytes);
}

FileSystem* StoreGuard::wrap(FileSystem* base) {
  fs_ = std::make_unique<GuardedFileSystem>(base, this);
  return fs_.get();
}

std::unique_ptr<File> StoreGuard::wrap(std::unique_ptr<File> file, const std::string& path) {
  std::string abs = file->os_handle() >= 0 ? absolute(path) : std::string();
  if (abs.size() >= kPathBytes) abs.clear();
  return std::make_unique<GuardedFile>(std::move(file), std::move(abs), this);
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
    guard_platform::unmap(run_, kRunBytes);
    run_ = static_cast<Run*>(m);
  }
  run_shared_ = true;
  failed_start_ = false;
  return Status();
}

void StoreGuard::begin() {
  holding_ = ensure_run();
  if (!holding_) return;  // no memory to hold a store in: stores write through
  run_->state.store(kIdle, std::memory_order_relaxed);
  run_->records = 0;
  run_->used = 0;
  run_->paths = 0;
  files_.clear();
}

int StoreGuard::path_index(GuardedFile* file) {
  for (size_t i = 0; i < files_.size(); ++i)
    if (files_[i] == file) return int(i);
  if (files_.size() >= size_t(kMaxPaths)) return -1;
  const std::string& path = file->abs_path();
  std::memcpy(run_->path[files_.size()], path.c_str(), path.size() + 1);
  files_.push_back(file);
  run_->paths = uint32_t(files_.size());
  return int(files_.size() - 1);
}

Status StoreGuard::hold(GuardedFile* file, uint64_t offset, const void* bytes, size_t n) {
  const int path = path_index(file);
  if (path < 0 || n > UINT32_MAX || run_->used + sizeof(RecordHead) + padded(n) > Run::capacity()) {
    // No room to hold it: what is held goes out now, this write after it.
    PDX_RETURN_IF_ERROR(write_through());
    return file->base()->write_at(offset, bytes, n);
  }
  uint8_t* p = run_->data() + run_->used;
  const RecordHead h{uint32_t(path), uint32_t(n), offset};
  std::memcpy(p, &h, sizeof h);
  std::memcpy(p + sizeof h, bytes, n);
  run_->used += sizeof h + padded(n);
  ++run_->records;
  return Status();
}

template <typename F>
static void each_record(const StoreGuard::Run* run, F&& f) {
  const uint8_t* p = run->data();
  for (uint32_t i = 0; i < run->records; ++i) {
    RecordHead h;
    std::memcpy(&h, p, sizeof h);
    f(h, p + sizeof h);
    p += sizeof h + padded(h.length);
  }
}

void StoreGuard::overlay(const GuardedFile* file, uint64_t offset, uint8_t* buf, size_t n,
                         size_t* got) const {
  int path = -1;
  for (size_t i = 0; i < files_.size(); ++i)
    if (files_[i] == file) path = int(i);
  if (path < 0) return;
  each_record(run_, [&](const RecordHead& h, const uint8_t* bytes) {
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
  for (size_t i = 0; i < files_.size(); ++i) {
    if (files_[i] != file) continue;
    each_record(run_, [&](const RecordHead& h, const uint8_t*) {
      if (h.path == i) end = std::max(end, h.offset + h.length);
    });
  }
  return end;
}

Status StoreGuard::write_through() {
  holding_ = false;
  ++size_epoch_;  // written past the guarded files: their sizes are asked again
  Status st;
  each_record(run_, [&](const RecordHead& h, const uint8_t* bytes) {
    if (st.ok()) st = files_[h.path]->base()->write_at(h.offset, bytes, h.length);
  });
  run_->records = 0;
  run_->used = 0;
  return st;
}

void StoreGuard::clear() {
  holding_ = false;
  run_->records = 0;
  run_->used = 0;
}

Status StoreGuard::commit() {
  if (!holding_) return Status();
  holding_ = false;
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
  each_record(run_, [&](const RecordHead& h, const uint8_t*) {
    size_after_[h.path] = std::max(size_after_[h.path], h.offset + h.length);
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
  bool replayable = run_shared_ && (guardian_.pid > 0 || table_run_) && run_->records > 1;
  for (const GuardedFile* f : files_) replayable = replayable && !f->abs_path().empty();
  if (replayable) run_->state.store(kReady, std::memory_order_release);
  // From here a death of this process leaves the rest to the guardian.
  Status st = perform();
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

Status StoreGuard::perform() {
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
  if (back.ok()) return st.with("Nothing of the store was written");
  return st.with("Putting the table back as it was failed as well (" + back.message() +
                 "); run 'pdxtool check' on the table");
}

void StoreGuard::abandon() {
  if (holding_) clear();
}

Status StoreGuard::finish_left_store(bool* finished) {
  *finished = false;
  if (!table_run_ || holding_ || run_->state.load(std::memory_order_acquire) != kReady)
    return Status();
  // Under the write lock nobody's store is running: a run marked ready was
  // left by a process that died in the middle of it.
  Status st = replay(run_);
  *finished = true;
  if (!st.ok()) return st.with("Finishing a store another program left half done failed");
  run_->state.store(kIdle, std::memory_order_release);
  run_->records = 0;
  run_->used = 0;
  return st;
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
  return st;
}

}  // namespace pdx
