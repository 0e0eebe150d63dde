#include "block_dir.h"

#include <algorithm>

#include "format.h"

namespace pdx {

int block_record_count(int16_t last_offset, uint32_t record_size, uint32_t block_size) {
  const int32_t r = static_cast<int32_t>(record_size);
  if (last_offset < -r || last_offset % r != 0) return -1;
  const int32_t count = last_offset / r + 1;
  if (fmt::kBlockHeaderSize + uint64_t(count) * record_size > block_size) return -1;
  return count;
}

Status BlockDirectory::build(Pager& pager, const TableHeader& header) {
  entries_.clear();
  records_ = 0;
  const uint32_t r = header.info.record_size;
  const uint32_t b = header.info.block_size;
  std::vector<bool> seen(size_t(pager.blocks_in_file()) + 1, false);
  uint64_t total = 0;
  struct EndWalk {
    Pager& p;
    ~EndWalk() { p.end_walk(); }
  } end_walk{pager};
  uint32_t k = header.first_block;
  uint32_t prev = 0;
  back_links_ok_ = true;
  while (k != 0) {
    if (k > pager.blocks_in_file())
      return Status(err::kCorruptChain, "Corrupt table: block chain leads to block " + std::to_string(k) +
                                            ", beyond the " + std::to_string(pager.blocks_in_file()) +
                                            " blocks in the file");
    if (seen[k])
      return Status(err::kCorruptChain, "Corrupt table: block chain loops at block " + std::to_string(k));
    seen[k] = true;
    BlockHeader bh;
    PDX_RETURN_IF_ERROR(pager.walk_block_header(k, &bh));
    int count = block_record_count(bh.last_offset, r, b);
    if (count < 0)
      return Status(err::kCorruptBlock, "Corrupt table: block " + std::to_string(k) +
                                            " has an impossible last record offset " +
                                            std::to_string(bh.last_offset) + " (record size " +
                                            std::to_string(r) + ")");
    // Empty blocks stay listed (the chain is what the write path edits);
    // the search below skips them because they share the next block's first_seq.
    entries_.push_back({static_cast<uint16_t>(k), static_cast<uint16_t>(count), static_cast<uint32_t>(total)});
    total += count;
    if (bh.prev != prev) back_links_ok_ = false;
    prev = k;
    k = bh.next;
  }
  if (total != header.num_records)
    return Status(err::kCorruptCount, "Corrupt table: record count " + std::to_string(header.num_records) +
                                          " in header, " + std::to_string(total) + " in blocks");
  records_ = static_cast<uint32_t>(total);
  return Status();
}

void BlockDirectory::assign(std::vector<BlockEntry> entries) {
  entries_ = std::move(entries);
  uint32_t total = 0;
  for (auto& e : entries_) {
    e.first_seq = total;
    total += e.count;
  }
  records_ = total;
}

const BlockEntry* BlockDirectory::find(uint32_t seq) const {
  if (seq >= records_) return nullptr;
  // A scan asks for the entry it asked for last, or the one after it.
  auto holds = [&](size_t i) {
    return i < entries_.size() && entries_[i].first_seq <= seq &&
           (i + 1 == entries_.size() || entries_[i + 1].first_seq > seq);
  };
  if (holds(hint_)) return &entries_[hint_];
  if (holds(hint_ + 1)) return &entries_[++hint_];
  auto it = std::upper_bound(entries_.begin(), entries_.end(), seq,
                             [](uint32_t s, const BlockEntry& e) { return s < e.first_seq; });
  hint_ = static_cast<size_t>(it - 1 - entries_.begin());
  return &*(it - 1);
}

}  // namespace pdx
