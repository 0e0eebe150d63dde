#include "pager.h"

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
  Slot* victim = nullptr;
  for (auto& s : slots_) {
    if (s.block == k) {
      s.used = tick_;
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

}  // namespace pdx
