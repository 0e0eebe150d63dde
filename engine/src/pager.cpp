#include "pager.h"

#include <algorithm>
#include <cstring>

#include "crypt.h"
#include "format.h"

namespace pdx {
namespace {
// Enough for a scan plus the handful of blocks a keyed lookup touches; a
// 32 KB block size makes this 1 MB at most.
constexpr size_t kCacheSlots = 32;
}  // namespace

BlockHeader parse_block_header(const uint8_t* p) {
  BlockHeader h;
  h.next = fmt::le16(p + fmt::kBlockNext);
  h.prev = fmt::le16(p + fmt::kBlockPrev);
  h.last_offset = fmt::le16s(p + fmt::kBlockLastOffset);
  return h;
}

Pager::Pager(File* file, uint32_t header_size, uint32_t block_size, uint32_t checksum)
    : file_(file), header_size_(header_size), block_size_(block_size), checksum_(checksum) {}

Status Pager::reset() {
  slots_.clear();
  auto size = file_->size();
  if (!size.ok()) return size.status();
  uint64_t data = size.value() > header_size_ ? size.value() - header_size_ : 0;
  uint64_t blocks = data / block_size_;
  blocks_in_file_ = static_cast<uint32_t>(blocks > fmt::kMaxBlocks16 ? fmt::kMaxBlocks16 : blocks);
  return Status();
}

Status Pager::check_range(uint32_t k) const {
  if (k == 0 || k > blocks_in_file_)
    return Status(err::kCorruptChain, "Corrupt table: block " + std::to_string(k) +
                                          " lies outside the file (" + std::to_string(blocks_in_file_) +
                                          " blocks)");
  return Status();
}

Status Pager::read_block(uint32_t k, const uint8_t** out) {
  PDX_RETURN_IF_ERROR(check_range(k));
  ++tick_;
  // A scan asks for the same block once per record: look there first.
  if (last_ < slots_.size() && slots_[last_].block == k) {
    slots_[last_].used = tick_;
    *out = slots_[last_].data.data();
    return Status();
  }
  Slot* victim = nullptr;
  for (auto& s : slots_) {
    if (s.block == k) {
      s.used = tick_;
      last_ = static_cast<size_t>(&s - slots_.data());
      *out = s.data.data();
      return Status();
    }
    if (victim == nullptr || s.used < victim->used) victim = &s;
  }
  if (slots_.size() < kCacheSlots) {
    slots_.emplace_back();
    victim = &slots_.back();
  }
  victim->block = 0;
  victim->data.resize(block_size_);
  size_t got = 0;
  const uint64_t at = header_size_ + uint64_t(k - 1) * block_size_;
  PDX_RETURN_IF_ERROR(file_->read_at(at, victim->data.data(), block_size_, &got));
  if (got != block_size_)
    return Status(err::kCorruptChain, "Corrupt table: block " + std::to_string(k) + " is cut short");
  if (checksum_ != 0) crypt::decrypt_block(victim->data.data(), block_size_, checksum_, k);
  victim->block = k;
  victim->used = tick_;
  last_ = static_cast<size_t>(victim - slots_.data());
  *out = victim->data.data();
  return Status();
}

Status Pager::read_block_header(uint32_t k, BlockHeader* out) {
  if (checksum_ != 0) {
    // The cipher permutes whole 256-byte chunks, so the header needs the block.
    const uint8_t* b = nullptr;
    PDX_RETURN_IF_ERROR(read_block(k, &b));
    *out = parse_block_header(b);
    return Status();
  }
  PDX_RETURN_IF_ERROR(check_range(k));
  for (const auto& s : slots_)
    if (s.block == k) {
      *out = parse_block_header(s.data.data());
      return Status();
    }
  uint8_t buf[fmt::kBlockHeaderSize];
  size_t got = 0;
  PDX_RETURN_IF_ERROR(file_->read_at(header_size_ + uint64_t(k - 1) * block_size_, buf, sizeof buf, &got));
  if (got != sizeof buf)
    return Status(err::kCorruptChain, "Corrupt table: block " + std::to_string(k) + " is cut short");
  *out = parse_block_header(buf);
  return Status();
}

Status Pager::walk_block_header(uint32_t k, BlockHeader* out) {
  // Encrypted blocks are read whole anyway; cached blocks are the freshest.
  bool cached = checksum_ != 0 || k == 0 || k > blocks_in_file_;
  for (const auto& s : slots_) cached = cached || s.block == k;
  if (cached) return read_block_header(k, out);
  if (k >= run_first_ && k - run_first_ < run_blocks_) {
    walk_last_ = k;
    *out = parse_block_header(run_.data() + size_t(k - run_first_) * block_size_);
    return Status();
  }
  // Runs start once the walk has kept to file order for a while, so that a
  // short chain still reads its 6-byte headers only; then the run doubles,
  // up to 64 KB a read (larger runs measured slower: the copy leaves the cache).
  constexpr uint32_t kInOrderBeforeRuns = 16;
  const uint32_t most = std::max<uint32_t>(1, (64u << 10) / block_size_);
  walk_in_order_ = k == walk_last_ + 1 ? walk_in_order_ + 1 : 0;
  run_ahead_ = walk_in_order_ >= kInOrderBeforeRuns ? std::min(most, run_ahead_ * 2) : 1;
  walk_last_ = k;
  const uint32_t n = std::min(run_ahead_, blocks_in_file_ - k + 1);
  if (n < 2) return read_block_header(k, out);
  run_.resize(size_t(n) * block_size_);
  size_t got = 0;
  run_blocks_ = 0;
  if (!file_->read_at(block_offset(k), run_.data(), run_.size(), &got).ok() || got < block_size_)
    return read_block_header(k, out);
  run_first_ = k;
  run_blocks_ = static_cast<uint32_t>(got / block_size_);
  *out = parse_block_header(run_.data());
  return Status();
}

void Pager::end_walk() {
  run_ = {};
  run_first_ = run_blocks_ = 0;
  run_ahead_ = 1;
  walk_last_ = 0;
  walk_in_order_ = 0;
}

void Pager::remember(uint32_t k, const uint8_t* clear) {
  ++tick_;
  Slot* victim = nullptr;
  for (auto& s : slots_) {
    if (s.block == k) {
      victim = &s;
      break;
    }
    if (victim == nullptr || s.used < victim->used) victim = &s;
  }
  if ((victim == nullptr || victim->block != k) && slots_.size() < kCacheSlots) {
    slots_.emplace_back();
    victim = &slots_.back();
  }
  victim->block = k;
  victim->used = tick_;
  victim->data.assign(clear, clear + block_size_);
}

Status Pager::write_block(uint32_t k, const uint8_t* clear) {
  if (k == 0 || k > blocks_in_file_ + 1)
    return Status(err::kInvalidArgument, "Block " + std::to_string(k) + " cannot be written: the file has " +
                                             std::to_string(blocks_in_file_) + " blocks");
  const uint64_t at = header_size_ + uint64_t(k - 1) * block_size_;
  // A clear block this handle holds as the file has it (the cache is
  // dropped whenever another may have written) changes only where the new
  // image differs: that span is written, not the whole block.
  size_t first = 0, end = block_size_;
  if (checksum_ == 0)
    for (const auto& s : slots_)
      if (s.block == k) {
        while (first < end && s.data[first] == clear[first]) ++first;
        while (end > first && s.data[end - 1] == clear[end - 1]) --end;
        if (first == end) return Status();  // nothing changes
      }
  // Forget the old copy first: after a failed write the file, not memory, is the truth.
  for (auto& s : slots_)
    if (s.block == k) s.block = 0;
  if (checksum_ != 0) {
    std::vector<uint8_t> enc(clear, clear + block_size_);
    crypt::encrypt_block(enc.data(), block_size_, checksum_, k);
    PDX_RETURN_IF_ERROR(file_->write_at(at, enc.data(), block_size_));
  } else {
    PDX_RETURN_IF_ERROR(file_->write_at(at + first, clear + first, end - first));
  }
  if (k > blocks_in_file_) blocks_in_file_ = k;
  remember(k, clear);
  return Status();
}

Status Pager::write_in_block(uint32_t k, uint32_t offset, const uint8_t* bytes, size_t n) {
  if (checksum_ != 0 || k == 0 || k > blocks_in_file_ || offset > block_size_ || n > block_size_ - offset)
    return Status(err::kInvalidArgument, "Bytes " + std::to_string(offset) + "+" + std::to_string(n) +
                                             " of block " + std::to_string(k) + " cannot be written in place");
  Slot* cached = nullptr;
  for (auto& s : slots_)
    if (s.block == k) cached = &s;
  // Forget the old copy first: after a failed write the file, not memory, is the truth.
  if (cached != nullptr) cached->block = 0;
  PDX_RETURN_IF_ERROR(file_->write_at(block_offset(k) + offset, bytes, n));
  if (cached != nullptr) {
    std::memcpy(cached->data.data() + offset, bytes, n);
    cached->block = k;
  }
  return Status();
}

Status Pager::write_header_and_block1(const uint8_t* header, const uint8_t* clear_block1) {
  for (auto& s : slots_)
    if (s.block == 1) s.block = 0;
  std::vector<uint8_t> both(header, header + header_size_);
  both.insert(both.end(), clear_block1, clear_block1 + block_size_);
  if (checksum_ != 0) crypt::encrypt_block(both.data() + header_size_, block_size_, checksum_, 1);
  PDX_RETURN_IF_ERROR(file_->write_at(0, both.data(), both.size()));
  if (blocks_in_file_ < 1) blocks_in_file_ = 1;
  remember(1, clear_block1);
  return Status();
}

}  // namespace pdx
