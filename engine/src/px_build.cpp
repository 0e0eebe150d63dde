/*
 * Builds the index tree from the bottom up while entries stream in. add() feeds the lowest level;
 * when a block is full and another entry arrives, add_at writes it out and passes its first key,
 * number and record sum to the level above, which may overflow in the same way. finish() then
 * writes the pending block of each level, from the leaves to the root, and last the header, whose
 * root and counts are known by then. An error in add() sticks, and later calls return it.
 */
#include "px_build.h"

#include <algorithm>
#include <cstring>

#include "crypt.h"
#include "format.h"
#include "pdx/codec.h"

namespace pdx {
namespace {

constexpr uint32_t kEntryWords = 6;  // child block, statistics, a zero word
constexpr uint32_t kPxHeaderRound = 0x800;

uint32_t key_size_of(const PxSpec& table_spec) {
  uint32_t n = 0;
  for (const auto& f : table_spec.keys) n += f.size;
  return n;
}

// A BCD field stores its decimals where other types store their size.
uint8_t size_byte(const FieldDesc& f) {
  return f.type == FieldType::kBcd ? f.decimals : static_cast<uint8_t>(f.size);
}

}  // namespace

uint32_t px_entry_size(const PxSpec& table_spec) { return key_size_of(table_spec) + kEntryWords; }

// Beside 1 KB table blocks a 400-byte entry fits (1024 - 6) / 400 = 2 times, so the size grows to
// 2048, where five fit. The upper limit ends the loop even if three never fit.
uint32_t px_block_size(const PxSpec& table_spec, uint32_t db_block_size) {
  uint32_t b = db_block_size <= 1024 ? 1024 : 2048;
  const uint32_t e = px_entry_size(table_spec);
  while (b < fmt::kMaxBlockKb * 1024 && (b - fmt::kBlockHeaderSize) / e < 3) b += 1024;
  return b;
}

uint32_t px_real_header_size(const PxSpec& table_spec) {
  const size_t name_area = table_spec.version >= fmt::kVersion7 ? fmt::kTableNameSize7 : fmt::kTableNameSize;
  return static_cast<uint32_t>(fmt::kFixedEnd + table_spec.keys.size() * fmt::kFieldInfoSize + fmt::kPointerSize +
                               name_area);
}

PxWriter::PxWriter(File* file, PxSpec table_spec) : file_(file), spec_(std::move(table_spec)) {
  key_size_ = key_size_of(spec_);
  entry_size_ = key_size_ + kEntryWords;
  if (spec_.block_size == 0) spec_.block_size = px_block_size(spec_, 2048);
  capacity_ = (spec_.block_size - fmt::kBlockHeaderSize) / entry_size_;
  const uint32_t real = px_real_header_size(spec_);
  header_size_ = spec_.version <= fmt::kVersion30 ? real : (real + kPxHeaderRound - 1) / kPxHeaderRound * kPxHeaderRound;
  if (spec_.change_count == 0) spec_.change_count = 1;
  // With one entry per block a level would need as many blocks as the one below, and the tree
  // would never narrow to a root. A constructor cannot return a Status, so it is kept for the
  // first add() or finish().
  if (capacity_ < 2) failed_ = Status(err::kInvalidArgument, "Index entries of " + std::to_string(entry_size_) +
                                                                 " bytes do not fit an index block twice");
}

Status PxWriter::fail(Status st) {
  failed_ = st;
  return st;
}

// Needs at least one entry in the level, since the last offset is that of entry count - 1.
// Encryption works on a copy, so lv.block stays clear.
Status PxWriter::write_block(Level& lv, uint16_t next) {
  uint8_t* b = lv.block.data();
  fmt::put_le16(b + fmt::kBlockNext, next);
  fmt::put_le16(b + fmt::kBlockPrev, lv.prev);
  fmt::put_le16(b + fmt::kBlockLastOffset, static_cast<uint16_t>((lv.count - 1) * entry_size_));
  if (spec_.checksum != 0) {
    std::vector<uint8_t> enc(lv.block);
    crypt::encrypt_block(enc.data(), enc.size(), spec_.checksum, lv.number);
    return file_->write_at(header_size_ + uint64_t(lv.number - 1) * spec_.block_size, enc.data(), enc.size());
  }
  return file_->write_at(header_size_ + uint64_t(lv.number - 1) * spec_.block_size, b, lv.block.size());
}

Status PxWriter::add_at(size_t level, const uint8_t* key, uint16_t child, uint32_t stats) {
  if (level == levels_.size()) levels_.emplace_back();
  auto alloc = [&](uint16_t* out) -> Status {
    if (next_block_ > fmt::kMaxBlocks16)
      return Status(err::kTableFull, "The index needs more than 65535 blocks");
    *out = static_cast<uint16_t>(next_block_++);
    return Status();
  };
  // A full block waits until one more entry arrives, because its next link needs the number of its
  // successor. Numbers are handed out on demand, so levels interleave: leaf 1 fills, leaf 2 is
  // reserved, and the first upper block becomes 3.
  if (levels_[level].count == capacity_) {
    uint16_t fresh = 0;
    PDX_RETURN_IF_ERROR(alloc(&fresh));
    Level& full = levels_[level];
    PDX_RETURN_IF_ERROR(write_block(full, fresh));
    if (level == 0) last_leaf_ = fresh;
    // Copied before the recursion, which may grow levels_ and move its elements; full must not be
    // used after that call, and lv is fetched again below.
    const std::vector<uint8_t> closed_key = full.first_key;
    const uint16_t closed = full.number;
    const uint32_t closed_stats = full.stats;
    full.prev = closed;
    full.number = fresh;
    full.count = 0;
    full.stats = 0;
    // Keeps old entries from lingering behind a last block that fills only in part.
    std::fill(full.block.begin(), full.block.end(), 0);
    PDX_RETURN_IF_ERROR(add_at(level + 1, closed_key.data(), closed, closed_stats));
  }
  Level& lv = levels_[level];
  if (lv.number == 0) {
    PDX_RETURN_IF_ERROR(alloc(&lv.number));
    lv.block.assign(spec_.block_size, 0);
    if (level == 0) first_leaf_ = last_leaf_ = lv.number;
  }
  uint8_t* e = lv.block.data() + fmt::kBlockHeaderSize + size_t(lv.count) * entry_size_;
  std::memcpy(e, key, key_size_);
  // A block number above 32767 passes as the negative Short with the same 16 bits, 40000 as
  // -25536.
  codec::encode_short(static_cast<int16_t>(child), e + key_size_);
  // A word: sums above 65535 wrap, as readers of the format expect.
  codec::encode_short(static_cast<int16_t>(static_cast<uint16_t>(stats)), e + key_size_ + 2);
  codec::encode_short(0, e + key_size_ + 4);
  if (lv.count == 0) lv.first_key.assign(key, key + key_size_);
  ++lv.count;
  lv.stats += stats;
  ++entries_;
  return Status();
}

Status PxWriter::add(const uint8_t* first_key, uint16_t db_block, uint32_t records) {
  if (!failed_.ok()) return failed_;
  if (finished_) return Status(err::kInvalidArgument, "Index already finished");
  Status st = add_at(0, first_key, db_block, records);
  return st.ok() ? st : fail(st);
}

Status PxWriter::finish() {
  if (!failed_.ok()) return failed_;
  finished_ = true;
  // The entry passed up can overflow the next level and add a new top one, so the size is read
  // afresh on each turn. The last level reached has a single block, the root. Without entries the
  // loop does not run, and the header shows no levels, no blocks and root 1.
  for (size_t level = 0; level < levels_.size(); ++level) {
    PDX_RETURN_IF_ERROR(write_block(levels_[level], 0));
    if (level + 1 < levels_.size()) {
      const Level& lv = levels_[level];
      const std::vector<uint8_t> key = lv.first_key;
      PDX_RETURN_IF_ERROR(add_at(level + 1, key.data(), lv.number, lv.stats));
    } else {
      root_ = levels_[level].number;
    }
  }
  const uint32_t nblocks = next_block_ - 1;

  using namespace fmt;
  std::vector<uint8_t> h(header_size_, 0);
  uint8_t* p = h.data();
  put_le16(p + kRecordSize, static_cast<uint16_t>(entry_size_));
  put_le16(p + kHeaderSize, static_cast<uint16_t>(header_size_));
  p[kFileType] = spec_.file_type;
  p[kMaxTableSize] = static_cast<uint8_t>(spec_.block_size / 1024);
  put_le32(p + kNumRecords, entries_);
  put_le16(p + kBlocksInUse, static_cast<uint16_t>(nblocks));
  put_le16(p + kFileBlocks, static_cast<uint16_t>(nblocks));
  put_le16(p + kFirstBlock, first_leaf_);
  put_le16(p + kLastBlock, last_leaf_);
  put_le16(p + 0x12, spec_.unknown12);
  put_le16(p + kIndexRoot, root_);
  p[kIndexLevels] = static_cast<uint8_t>(levels_.size());
  put_le16(p + kNumFields, static_cast<uint16_t>(spec_.keys.size()));
  put_le32(p + kEncryption1, spec_.checksum);
  p[kSortOrder] = spec_.sort_order;
  p[kIndexChangeCount] = spec_.change_count;
  p[kVersion] = spec_.version;
  put_le16(p + kMaxBlocks, static_cast<uint16_t>(nblocks));
  const uint32_t real = px_real_header_size(spec_);
  if (spec_.version > kVersion30) put_le16(p + kRealHeaderSize, static_cast<uint16_t>(real));
  size_t pos = kFixedEnd;
  for (const auto& f : spec_.keys) {
    p[pos++] = static_cast<uint8_t>(f.type);
    p[pos++] = size_byte(f);
  }
  pos += kPointerSize;
  const size_t name_area = spec_.version >= kVersion7 ? kTableNameSize7 : kTableNameSize;
  // Cut one byte short of the area, so a zero byte ends even a long name.
  std::memcpy(p + pos, spec_.table_name.data(), std::min(spec_.table_name.size(), name_area - 1));
  PDX_RETURN_IF_ERROR(file_->write_at(0, h.data(), h.size()));
  // Drops whatever a longer earlier file left behind the last block.
  return file_->truncate(header_size_ + uint64_t(nblocks) * spec_.block_size);
}

}  // namespace pdx
