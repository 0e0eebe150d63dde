/*
 * Wraps each opened file so that a write is tallied before it is forwarded, while the other file
 * calls pass straight through. Opening gives the wrapper a fresh id and a block size, and
 * note_write keys its per-block flags by that id. Between begin_store and end_store those flags
 * gather in store_blocks_, and end_store folds them into the running figures. A rename inside a
 * checked store replaces the flags of the renamed file with a comparison against the file it
 * overwrites.
 */
#include "counting_fs.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace bench {

class CountingFile : public pdx::File {
 public:
  CountingFile(std::unique_ptr<pdx::File> inner, CountingFileSystem* fs, uint32_t id, uint32_t block_size)
      : inner_(std::move(inner)), fs_(fs), id_(id), block_size_(block_size) {}

  pdx::Status read_at(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return inner_->read_at(offset, buf, n, got);
  }
  pdx::Status write_at(uint64_t offset, const void* buf, size_t n) override {
    // Must come before the forwarded write: note_write reads the old bytes from the inner file,
    // and afterwards it would find the new ones and call every block unchanged.
    fs_->note_write(id_, block_size_, *inner_, offset, buf, n);
    return inner_->write_at(offset, buf, n);
  }
  pdx::Result<uint64_t> size() override { return inner_->size(); }
  pdx::Status truncate(uint64_t size) override { return inner_->truncate(size); }
  pdx::Status sync() override { return inner_->sync(); }
  pdx::Status try_lock(uint64_t offset, uint64_t len, pdx::LockKind kind) override {
    return inner_->try_lock(offset, len, kind);
  }
  pdx::Status unlock(uint64_t offset, uint64_t len) override { return inner_->unlock(offset, len); }
  bool others_hold(uint64_t offset, uint64_t len) override { return inner_->others_hold(offset, len); }

 private:
  std::unique_ptr<pdx::File> inner_;
  CountingFileSystem* fs_;
  uint32_t id_;
  uint32_t block_size_;
};

namespace {

// Table and index files carry their block size in KiB at byte 5 of the
// header; anything else is judged in 4 KiB pages.
uint32_t block_size_of(pdx::File& f) {
  uint8_t head[6] = {};
  size_t got = 0;
  // A file shorter than six bytes, such as one just created, falls through to 4096.
  if (f.read_at(0, head, sizeof head, &got).ok() && got == sizeof head) {
    const uint8_t k = head[5];
    if (k == 1 || k == 2 || k == 3 || k == 4 || k == 8 || k == 16 || k == 32) return k * 1024u;
  }
  return 4096;
}

}  // namespace

pdx::Result<std::unique_ptr<pdx::File>> CountingFileSystem::open(const std::string& path,
                                                                 pdx::OpenMode mode) {
  auto f = inner_->open(path, mode);
  if (!f.ok()) return f.status();
  const uint32_t bs = block_size_of(*f.value());
  // A path opened again maps to the newest id; wrappers opened earlier keep reporting under their
  // own.
  id_of_path_[path] = next_file_id_;
  return std::unique_ptr<pdx::File>(new CountingFile(std::move(f.value()), this, next_file_id_++, bs));
}

namespace {
// Opens through the file system it is given, so reading here uses up no id. A failed open, size or
// read yields an empty vector, and a short read is cut to what arrived.
std::vector<uint8_t> contents(pdx::FileSystem* fs, const std::string& path) {
  std::vector<uint8_t> out;
  auto f = fs->open(path, pdx::OpenMode::kRead);
  if (!f.ok()) return out;
  auto size = f.value()->size();
  if (!size.ok()) return out;
  out.resize(size.value());
  size_t got = 0;
  if (!f.value()->read_at(0, out.data(), out.size(), &got).ok()) got = 0;
  out.resize(got);
  return out;
}
}  // namespace

pdx::Status CountingFileSystem::rename(const std::string& from, const std::string& to) {
  auto id = id_of_path_.find(from);
  if (check_ && in_store_ && id != id_of_path_.end() && inner_->stat(to).exists) {
    const std::vector<uint8_t> now = contents(inner_, from), old = contents(inner_, to);
    uint32_t bs = 4096;
    if (auto f = inner_->open(to, pdx::OpenMode::kRead); f.ok()) bs = block_size_of(*f.value());
    // The new file was judged in the block size it had when opened (none,
    // when created empty): judge it again, block by block, in the old one's.
    std::erase_if(store_blocks_, [&](const auto& e) { return e.first.first == id->second; });
    for (uint64_t off = 0; off < now.size(); off += bs) {
      const uint64_t len = std::min<uint64_t>(bs, now.size() - off);
      // The length test comes first and keeps memcmp inside the old contents. With 4096-byte
      // blocks, 10000 new bytes over 8192 old ones give a last piece of 1808 bytes at 8192, which
      // counts as changed without a comparison.
      const bool changed = off + len > old.size() || std::memcmp(now.data() + off, old.data() + off, len) != 0;
      store_blocks_[{id->second, off / bs}] = changed;
    }
  }
  return inner_->rename(from, to);
}

void CountingFileSystem::begin_store() {
  in_store_ = true;
  store_bytes_ = 0;
  store_blocks_.clear();
}

void CountingFileSystem::end_store() {
  in_store_ = false;
  ++fig_.stores;
  fig_.max_store_bytes = std::max(fig_.max_store_bytes, store_bytes_);
  bool wasted = false;
  // A block counts once per store, however many writes touched it.
  for (const auto& [block, changed] : store_blocks_) {
    ++fig_.blocks_written;
    if (!changed) {
      ++fig_.blocks_unchanged;
      wasted = true;
    }
  }
  if (wasted) ++fig_.stores_with_unchanged;
}

void CountingFileSystem::note_write(uint32_t file_id, uint32_t block_size, pdx::File& file,
                                    uint64_t offset, const void* buf, size_t n) {
  fig_.bytes += n;
  ++fig_.write_calls;
  if (!in_store_) return;
  store_bytes_ += n;
  // An empty write inside a block would otherwise enter the loop, compare zero bytes and record
  // that block as unchanged.
  if (!check_ || n == 0) return;
  std::vector<uint8_t> old(n);
  size_t got = 0;
  if (!file.read_at(offset, old.data(), n, &got).ok()) got = 0;
  const auto* now = static_cast<const uint8_t*>(buf);
  // Each block is judged only on the bytes this write covers. With 4096-byte blocks, 200 bytes at
  // offset 4000 split into buffer bytes 0 to 96 for block 0 and 96 to 200 for block 1.
  for (uint64_t b = offset / block_size; b * block_size < offset + n; ++b) {
    const uint64_t from = std::max<uint64_t>(offset, b * block_size) - offset;
    const uint64_t to = std::min<uint64_t>(offset + n, (b + 1) * block_size) - offset;
    // Bytes beyond the old end of the file are new, hence changed.
    bool changed = to > got || std::memcmp(old.data() + from, now + from, to - from) != 0;
    // Once changed, a block stays changed for the store, even if a later write repeats the same
    // bytes.
    auto [it, fresh] = store_blocks_.try_emplace({file_id, b}, changed);
    if (!fresh) it->second = it->second || changed;
  }
}

}  // namespace bench
