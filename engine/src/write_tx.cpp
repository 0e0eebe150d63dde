#include "write_tx.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "format.h"
#include "repair.h"

namespace pdx {

WriteTx::WriteTx(Pager* pager, const TableHeader& header, const BlockDirectory& dir,
                 std::vector<BlockEntry>* chain_buffer)
    : pager_(pager),
      original_header_(header.raw),
      r_(header.info.record_size),
      b_(header.info.block_size),
      chain_(*chain_buffer),
      records_(dir.record_count()),
      old_chain_(dir.entries()),
      file_blocks_(header.info.file_blocks),
      first_free_(header.first_free_block) {}

uint16_t WriteTx::next_of(const uint8_t* b) { return fmt::le16(b + fmt::kBlockNext); }
uint16_t WriteTx::prev_of(const uint8_t* b) { return fmt::le16(b + fmt::kBlockPrev); }
void WriteTx::set_links(uint8_t* b, uint16_t next, uint16_t prev) {
  fmt::put_le16(b + fmt::kBlockNext, next);
  fmt::put_le16(b + fmt::kBlockPrev, prev);
}
void WriteTx::set_count(uint8_t* b, uint32_t count) const {
  fmt::put_le16(b + fmt::kBlockLastOffset, static_cast<uint16_t>(int32_t(count - 1) * int32_t(r_)));
}

// The header is copied only once a store changes it: most stores (a record
// changed where it stands) never do.
uint8_t* WriteTx::header_to_change() {
  if (header_.empty()) header_ = original_header_;
  return header_.data();
}
uint32_t WriteTx::auto_inc() const {
  return fmt::le32((header_.empty() ? original_header_ : header_).data() + fmt::kAutoInc);
}
void WriteTx::set_auto_inc(uint32_t v) { fmt::put_le32(header_to_change() + fmt::kAutoInc, v); }

Result<uint8_t*> WriteTx::block(uint32_t k) {
  auto it = images_.find(k);
  if (it != images_.end()) return it->second.data();
  const uint8_t* p = nullptr;
  PDX_RETURN_IF_ERROR(pager_->read_block(k, &p));
  auto& img = images_[k];
  img.assign(p, p + b_);
  return img.data();
}

Result<const uint8_t*> WriteTx::peek(uint32_t k) {
  auto it = images_.find(k);
  if (it != images_.end()) return static_cast<const uint8_t*>(it->second.data());
  const uint8_t* p = nullptr;
  PDX_RETURN_IF_ERROR(pager_->read_block(k, &p));
  return p;
}

Result<uint32_t> WriteTx::allocate() {
  uint32_t k;
  if (first_free_ != 0) {
    k = first_free_;
    // The last line of defence against a free list damaged since the table
    // was opened: a block of the chain handed out again would lose records.
    if (k > file_blocks_)
      return table_damaged("free list leads to block " + std::to_string(k) +
                           ", outside the file's " + std::to_string(file_blocks_) + " blocks");
    for (const BlockEntry& e : view())
      if (e.block == k)
        return table_damaged("free list leads to block " + std::to_string(k) +
                             ", which is in the record chain");
    auto b = block(k);
    if (!b.ok()) return b.status();
    first_free_ = next_of(b.value());
  } else {
    if (file_blocks_ >= fmt::kMaxBlocks16)
      return Status(err::kTableFull, "The table is full: it has 65535 blocks");
    k = ++file_blocks_;
  }
  images_[k].assign(b_, 0);
  fresh_.insert(k);
  return k;
}

Result<uint32_t> WriteTx::take_block1() {
  uint32_t prev = 0;
  for (uint32_t k = first_free_, steps = 0; k != 0 && steps <= file_blocks_; ++steps) {
    auto b = block(k);
    if (!b.ok()) return b.status();
    const uint16_t next = next_of(b.value());
    if (k == 1) {
      if (prev == 0) {
        first_free_ = next;
      } else {
        auto p = block(prev);
        if (!p.ok()) return p.status();
        set_links(p.value(), next, 0);
      }
      images_[1].assign(b_, 0);
      fresh_.insert(1);
      return 1u;
    }
    prev = k;
    k = next;
  }
  return 0u;
}

Status WriteTx::release(uint32_t k) {
  // Not on the free list before finalize(): allocate() must not hand the
  // block out again in this store. Until the header is written the old chain
  // may still pass through it, and a record written into it early (new
  // blocks go first) would show in the middle of the old chain.
  leaving_.push_back(k);
  return Status();
}

Status WriteTx::free_block(uint32_t k) {
  if (!fresh_.count(k)) {
    // A free block is read for its next link only. When the block's own
    // link already names the free list's head, it joins the list without
    // being written at all.
    BlockHeader on_disk;
    PDX_RETURN_IF_ERROR(pager_->read_block_header(k, &on_disk));
    if (on_disk.next == first_free_) {
      images_.erase(k);
      first_free_ = k;
      return Status();
    }
  }
  auto b = block(k);
  if (!b.ok()) return b.status();
  std::memset(b.value(), 0, b_);
  set_links(b.value(), static_cast<uint16_t>(first_free_), 0);
  set_count(b.value(), 0);
  first_free_ = k;
  if (!fresh_.count(k)) released_.insert(k);
  return Status();
}

const std::vector<BlockEntry>& WriteTx::chain() {
  if (!chain_copied_) {
    chain_.assign(old_chain_.begin(), old_chain_.end());
    chain_copied_ = true;
  }
  return chain_;
}

size_t WriteTx::first_changed() const {
  if (!chain_copied_) return old_chain_.size();
  return changed_.empty() ? chain_.size() : *std::min_element(changed_.begin(), changed_.end());
}

void WriteTx::insert_entry(size_t pos, BlockEntry e) {
  chain();
  edits_.push_back({e.block, pos == 0 ? uint16_t{0} : chain_[pos - 1].block, true});
  chain_.insert(chain_.begin() + pos, e);
  records_ += e.count;
  // The new entry and both neighbours (their links).
  for (auto& c : changed_)
    if (c >= pos) ++c;
  changed_.push_back(pos);
  if (pos > 0) changed_.push_back(pos - 1);
  changed_.push_back(pos + 1);
}

void WriteTx::erase_entry(size_t pos) {
  chain();
  edits_.push_back({chain_[pos].block, 0, false});
  records_ -= chain_[pos].count;
  chain_.erase(chain_.begin() + pos);
  // Both neighbours (their links); the entry itself is gone.
  changed_.erase(std::remove(changed_.begin(), changed_.end(), pos), changed_.end());
  for (auto& c : changed_)
    if (c > pos) --c;
  if (pos > 0) changed_.push_back(pos - 1);
  changed_.push_back(pos);
}

void WriteTx::set_entry_count(size_t pos, uint32_t count) {
  chain();
  records_ = records_ - chain_[pos].count + count;
  chain_[pos].count = static_cast<uint16_t>(count);
  changed_.push_back(pos);
}

Status WriteTx::finalize() {
  if (finalized_) return Status();
  for (uint32_t k : leaving_) PDX_RETURN_IF_ERROR(free_block(k));
  leaving_.clear();
  // Links and counts follow the chain entries, but only where the chain
  // changed: a block is touched only when its records, links or count move.
  const std::vector<BlockEntry>& chain = view();
  std::sort(changed_.begin(), changed_.end());
  changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
  for (size_t i : changed_) {
    if (i >= chain.size()) continue;
    const uint16_t k = chain[i].block;
    const uint16_t want_prev = i == 0 ? 0 : chain[i - 1].block;
    const uint16_t want_next = i + 1 == chain.size() ? 0 : chain[i + 1].block;
    if (!images_.count(k)) {
      BlockHeader on_disk;
      PDX_RETURN_IF_ERROR(pager_->read_block_header(k, &on_disk));
      if (on_disk.prev == want_prev && on_disk.next == want_next &&
          on_disk.last_offset == static_cast<int16_t>((int32_t(chain[i].count) - 1) * int32_t(r_)))
        continue;
    }
    auto b = block(k);
    if (!b.ok()) return b.status();
    set_links(b.value(), want_next, want_prev);
    set_count(b.value(), chain[i].count);
  }

  uint8_t* h = header_to_change();
  fmt::put_le32(h + fmt::kNumRecords, records_);
  fmt::put_le16(h + fmt::kBlocksInUse, static_cast<uint16_t>(chain.size()));
  fmt::put_le16(h + fmt::kFileBlocks, static_cast<uint16_t>(file_blocks_));
  fmt::put_le16(h + fmt::kFirstBlock, chain.empty() ? 0 : chain.front().block);
  fmt::put_le16(h + fmt::kLastBlock, chain.empty() ? 0 : chain.back().block);
  fmt::put_le16(h + fmt::kFirstFreeBlock, static_cast<uint16_t>(first_free_));
  if (fmt::le16(h + fmt::kMaxBlocks) < file_blocks_) fmt::put_le16(h + fmt::kMaxBlocks, static_cast<uint16_t>(file_blocks_));
  finalized_ = true;
  return Status();
}

Status WriteTx::commit(std::vector<uint8_t>* raw) {
  PDX_RETURN_IF_ERROR(finalize());
  writes_ = 0;
  auto write = [&](uint32_t k) -> Status {
    ++writes_;
    return pager_->write_block(k, images_[k].data());
  };
  // 2. Blocks staying in the chain: first those whose only change is their
  //    back link (a reader walking forward does not see it), then those that
  //    gain records before those that lose some, so that a record moving
  //    between blocks is for a moment in both, never in neither.
  struct Staying {
    uint32_t block;
    int order;  // 0: back link only; then by count change, gainers first
    int delta;
  };
  auto count_in = [&](const uint8_t* b) {
    return static_cast<int>(static_cast<int16_t>(fmt::le16(b + fmt::kBlockLastOffset)) / int32_t(r_) + 1);
  };
  // Blocks taken out of the chain (release() may have dropped their images).
  std::set<uint32_t> left;
  for (const ChainEdit& e : edits_)
    if (!e.insert) left.insert(e.block);
  std::vector<Staying> staying;
  // (Block 1 taken off the free list for an empty table counts as staying,
  // so that it goes out with the header.)
  for (auto& [k, img] : images_) {
    if ((fresh_.count(k) && k != 1) || released_.count(k)) continue;
    const uint8_t* now = nullptr;
    bool only_prev = false;
    uint16_t old_next = 0;
    // Counts from the block headers: the file's before, the image's after.
    int delta = count_in(img.data());
    if (!fresh_.count(k) && pager_->read_block(k, &now).ok()) {
      only_prev = std::memcmp(now, img.data(), fmt::kBlockPrev) == 0 &&
                  std::memcmp(now + fmt::kBlockLastOffset, img.data() + fmt::kBlockLastOffset,
                              b_ - fmt::kBlockLastOffset) == 0;
      delta -= count_in(now);
      old_next = next_of(now);
    }
    // What a reader walking the chain finds changes also by the blocks this
    // write links in (new blocks, already written) or cuts out (blocks
    // leaving the chain): when records of one block are one record apiece,
    // a move is a block linked in here and another cut out there.
    size_t steps = 0;
    for (uint16_t n = next_of(img.data());
         n != 0 && n != 1 && fresh_.count(n) && steps++ < fresh_.size();
         n = next_of(images_[n].data()))
      delta += count_in(images_[n].data());
    steps = 0;
    for (uint16_t n = old_next; n != 0 && left.count(n) && steps++ < left.size();) {
      const uint8_t* gone = nullptr;
      if (!pager_->read_block(n, &gone).ok()) break;
      delta -= count_in(gone);
      n = next_of(gone);
    }
    staying.push_back({k, only_prev ? 0 : 1, delta});
  }
  std::stable_sort(staying.begin(), staying.end(), [](const Staying& a, const Staying& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.delta > b.delta;
  });
  // 3. The header last; together with block 1 in one write when block 1
  //    comes last anyway, so a count change in block 1 flips with it. A
  //    store that leaves the header as it was writes no header.
  const bool header_changed = header_ != original_header_;
  // 1. Blocks no reader reaches yet, in increasing order so the file grows
  //    one block at a time.
  for (uint32_t k : fresh_)
    if (k != 1) PDX_RETURN_IF_ERROR(write(k));
  const bool combine = header_changed && !staying.empty() && staying.back().block == 1;
  for (size_t i = 0; i < staying.size(); ++i)
    if (!(combine && i + 1 == staying.size())) PDX_RETURN_IF_ERROR(write(staying[i].block));
  if (header_changed) ++writes_;
  if (combine) {
    PDX_RETURN_IF_ERROR(pager_->write_header_and_block1(header_.data(), images_[1].data()));
  } else if (header_changed) {
    // Every field a store changes lies in the fixed part.
    PDX_RETURN_IF_ERROR(pager_->write_header(header_.data(), fmt::kFixedEnd));
  }
  const bool block1_written_with_header = combine;
  // 5. Blocks that left the chain get their free-list link last: until the
  //    header is written the old chain may still pass through them.
  for (uint32_t k : released_)
    if (k != 1 || !block1_written_with_header) PDX_RETURN_IF_ERROR(write(k));
  *raw = header_;
  return Status();
}

}  // namespace pdx
