/*
 * Keeps a list of a table's blocks in chain order and extends it on demand by following the links
 * from block to block. build() resets the walk's state and covers the first stretch. reach() and
 * complete() carry on through the shared walk(), which resumes at next_ with the totals and seen_
 * marks left by the call before. A failed walk is kept in failure_ and handed back by later
 * requests until build() or replace() clears it. find() searches just the part already listed, so
 * a caller must reach() a record first.
 */
#include "block_dir.h"

#include <algorithm>

#include "format.h"

namespace pdx {

// The offset is that of the last record, counted from the end of the block header, so an empty
// block holds minus one record size. With 100-byte records, 300 gives 4 records, -100 gives 0, and
// 250 or -200 is impossible. The record size must not be zero.
int block_record_count(int16_t last_offset, uint32_t record_size, uint32_t block_size) {
  const int32_t r = static_cast<int32_t>(record_size);
  if (last_offset < -r || last_offset % r != 0) return -1;
  const int32_t count = last_offset / r + 1;
  if (fmt::kBlockHeaderSize + uint64_t(count) * record_size > block_size) return -1;
  return count;
}

Status BlockDirectory::build(Pager& pager, const TableHeader& header) {
  entries_.clear();
  hint_ = 0;
  pager_ = &pager;
  record_size_ = header.info.record_size;
  block_size_ = header.info.block_size;
  header_records_ = header.num_records;
  records_ = header.num_records;
  next_ = header.first_block;
  walked_records_ = 0;
  back_links_ok_ = true;
  seen_.assign(size_t(pager.blocks_in_file()) + 1, false);
  failure_ = Status();
  // With 4096-byte blocks this asks for 64 blocks, and at least one is walked whatever the block
  // size.
  return walk(std::max<uint32_t>(1, kFirstWalkBytes / block_size_), 0, 0);
}

Status BlockDirectory::reach(uint32_t seq) {
  if (!failure_.ok()) return failure_;
  // Widened to 64 bits before adding one, so the largest seq cannot wrap to a target of zero.
  if (seq >= records_ || seq < walked_records_) return Status();
  // A read mostly wants the block just past the walked part (a scan does):
  // the walk's first blocks are read whole, into the pager's cache, where
  // the read then finds them, so a scan reads each block once.
  return walk(0, uint64_t(seq) + 1, 2);
}

Status BlockDirectory::complete() {
  if (!failure_.ok()) return failure_;
  return walk(UINT32_MAX, UINT64_MAX, 0);
}

Status BlockDirectory::walk(uint32_t blocks, uint64_t records, uint32_t whole) {
  // Its destructor runs on every way out, so end_walk() is called after failures too.
  struct EndWalk {
    Pager& p;
    ~EndWalk() { p.end_walk(); }
  } end_walk{*pager_};
  const uint32_t r = record_size_;
  const uint32_t b = block_size_;
  auto fail = [&](Status s) {
    failure_ = s;
    return s;
  };
  // Taken from the last listed entry, so the back link check also holds across two separate walks.
  uint32_t prev = entries_.empty() ? 0 : entries_.back().block;
  for (uint32_t listed = 0; next_ != 0 && (listed < blocks || walked_records_ < records); ++listed) {
    const uint32_t k = next_;
    // Tested before seen_ is indexed or grown, which keeps a wild link from sizing the vector.
    if (k > pager_->blocks_in_file())
      return fail(Status(err::kCorruptChain, "Corrupt table: block chain leads to block " + std::to_string(k) +
                                                 ", beyond the " + std::to_string(pager_->blocks_in_file()) +
                                                 " blocks in the file"));
    if (k >= seen_.size()) seen_.resize(size_t(k) + 1);  // the file grew since build()
    if (seen_[k])
      return fail(Status(err::kCorruptChain, "Corrupt table: block chain loops at block " + std::to_string(k)));
    seen_[k] = true;
    BlockHeader bh;
    const uint8_t* block = nullptr;
    Status read = listed < whole ? pager_->read_block(k, &block) : pager_->walk_block_header(k, &bh);
    if (!read.ok()) return fail(read);
    if (block != nullptr) bh = parse_block_header(block);
    int count = block_record_count(bh.last_offset, r, b);
    if (count < 0)
      return fail(Status(err::kCorruptBlock, "Corrupt table: block " + std::to_string(k) +
                                                 " has an impossible last record offset " +
                                                 std::to_string(bh.last_offset) + " (record size " +
                                                 std::to_string(r) + ")"));
    // Empty blocks stay listed (the chain is what the write path edits);
    // the search below skips them because they share the next block's first_seq.
    entries_.push_back({static_cast<uint16_t>(k), static_cast<uint16_t>(count),
                        static_cast<uint32_t>(walked_records_)});
    walked_records_ += count;
    if (bh.prev != prev) back_links_ok_ = false;
    prev = k;
    next_ = bh.next;
  }
  // Counts can be compared only at the chain's end; until then records_ stays the header's figure.
  if (next_ == 0) {
    if (walked_records_ != header_records_)
      return fail(Status(err::kCorruptCount, "Corrupt table: record count " + std::to_string(header_records_) +
                                                 " in header, " + std::to_string(walked_records_) + " in blocks"));
    records_ = static_cast<uint32_t>(walked_records_);
  }
  return Status();
}

void BlockDirectory::replace(std::vector<BlockEntry>* entries, size_t from) {
  entries_.swap(*entries);
  from = std::min(from, entries_.size());
  // Counts 10, 7, 12 with from = 1 start at 10, giving first_seq 10 and 17 and a total of 29.
  uint32_t total = from == 0 ? 0 : entries_[from - 1].first_seq + entries_[from - 1].count;
  for (size_t i = from; i < entries_.size(); ++i) {
    entries_[i].first_seq = total;
    total += entries_[i].count;
  }
  records_ = total;
  // The store saw the whole chain.
  walked_records_ = header_records_ = total;
  next_ = 0;
  failure_ = Status();
}

const BlockEntry* BlockDirectory::find(uint32_t seq) const {
  if (seq >= records_ || seq >= walked_records_) return nullptr;
  // A scan asks for the entry it asked for last, or the one after it.
  auto holds = [&](size_t i) {
    return i < entries_.size() && entries_[i].first_seq <= seq &&
           (i + 1 == entries_.size() || entries_[i + 1].first_seq > seq);
  };
  if (holds(hint_)) return &entries_[hint_];
  if (holds(hint_ + 1)) return &entries_[++hint_];
  // For first_seq 0, 10, 10, 17 and seq 10 this lands on 17, and the entry before it is the
  // non-empty one of the two that share 10. The first entry starts at 0, so the result is never
  // begin().
  auto it = std::upper_bound(entries_.begin(), entries_.end(), seq,
                             [](uint32_t s, const BlockEntry& e) { return s < e.first_seq; });
  hint_ = static_cast<size_t>(it - 1 - entries_.begin());
  return &*(it - 1);
}

}  // namespace pdx
