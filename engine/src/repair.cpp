#include "repair.h"

#include <vector>

#include "block_dir.h"
#include "format.h"

namespace pdx {

Status repair_counts(File* file, TableHeader* header, Pager* pager) {
  PDX_RETURN_IF_ERROR(pager->reset());
  const uint32_t R = header->info.record_size, B = header->info.block_size;
  const uint32_t nblocks = pager->blocks_in_file();
  std::vector<bool> in_chain(size_t(nblocks) + 1, false);
  uint32_t records = 0, in_use = 0, last = 0;
  std::vector<std::pair<uint32_t, uint32_t>> back_links;  // block, the prev it must name
  for (uint32_t k = header->first_block; k != 0;) {
    if (k > nblocks || in_chain[k])
      return Status(err::kCorruptChain, "Corrupt table: the block chain cannot be followed to recount it");
    in_chain[k] = true;
    BlockHeader bh;
    PDX_RETURN_IF_ERROR(pager->read_block_header(k, &bh));
    const int n = block_record_count(bh.last_offset, R, B);
    if (n < 0) return Status(err::kCorruptBlock, "Corrupt table: block " + std::to_string(k) + " cannot be recounted");
    records += n;
    ++in_use;
    if (bh.prev != last) back_links.push_back({k, last});
    last = k;
    k = bh.next;
  }
  std::vector<uint8_t> img(B);
  // Back links first: no reader walking forward sees them.
  for (auto [k, prev] : back_links) {
    const uint8_t* p = nullptr;
    PDX_RETURN_IF_ERROR(pager->read_block(k, &p));
    img.assign(p, p + B);
    fmt::put_le16(img.data() + fmt::kBlockPrev, static_cast<uint16_t>(prev));
    PDX_RETURN_IF_ERROR(pager->write_block(k, img.data()));
  }
  // Every block outside the chain is free, linked in file order.
  uint32_t first_free = 0, prev_free = 0;
  for (uint32_t k = 1; k <= nblocks; ++k) {
    if (in_chain[k]) continue;
    if (prev_free == 0) first_free = k;
    if (prev_free != 0) {
      const uint8_t* p = nullptr;
      PDX_RETURN_IF_ERROR(pager->read_block(prev_free, &p));
      if (fmt::le16(p + fmt::kBlockNext) != k) {
        img.assign(p, p + B);
        fmt::put_le16(img.data() + fmt::kBlockNext, static_cast<uint16_t>(k));
        PDX_RETURN_IF_ERROR(pager->write_block(prev_free, img.data()));
      }
    }
    prev_free = k;
  }
  if (prev_free != 0) {
    const uint8_t* p = nullptr;
    PDX_RETURN_IF_ERROR(pager->read_block(prev_free, &p));
    if (fmt::le16(p + fmt::kBlockNext) != 0) {
      img.assign(p, p + B);
      fmt::put_le16(img.data() + fmt::kBlockNext, 0);
      PDX_RETURN_IF_ERROR(pager->write_block(prev_free, img.data()));
    }
  }
  std::vector<uint8_t> h = header->raw;
  fmt::put_le32(h.data() + fmt::kNumRecords, records);
  fmt::put_le16(h.data() + fmt::kBlocksInUse, static_cast<uint16_t>(in_use));
  fmt::put_le16(h.data() + fmt::kFileBlocks, static_cast<uint16_t>(nblocks));
  fmt::put_le16(h.data() + fmt::kLastBlock, static_cast<uint16_t>(last));
  fmt::put_le16(h.data() + fmt::kFirstFreeBlock, static_cast<uint16_t>(first_free));
  if (fmt::le16(h.data() + fmt::kMaxBlocks) < nblocks) fmt::put_le16(h.data() + fmt::kMaxBlocks, static_cast<uint16_t>(nblocks));
  PDX_RETURN_IF_ERROR(file->write_at(0, h.data(), fmt::kFixedEnd));
  header->raw = std::move(h);
  header->num_records = records;
  header->last_block = static_cast<uint16_t>(last);
  header->first_free_block = static_cast<uint16_t>(first_free);
  header->max_blocks = fmt::le16(header->raw.data() + fmt::kMaxBlocks);
  header->info.blocks_in_use = in_use;
  header->info.file_blocks = nblocks;
  return Status();
}

}  // namespace pdx
