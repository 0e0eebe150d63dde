/*
 * Turns a finished store on a keyed table into the byte writes that bring its index file up to
 * date. On first use prepare() reads the file into bytes_ and decrypts its blocks into clear_; if
 * the tree matches the chain, follow() edits it in place, otherwise rebuild() makes a new one
 * through PxWriter. plan() then encrypts the changed blocks, compares them with bytes_ and stages
 * the differences, which write_prepared() sends to the file and copies into bytes_. A failure in
 * either half ends in forget(), so the next prepare() starts from the file again.
 */
#include "px_update.h"

#include <algorithm>
#include <cstring>

#include "crypt.h"
#include "format.h"
#include "pdx/codec.h"
#include "px_build.h"
#include "table_impl.h"

namespace pdx {
namespace {

constexpr uint32_t kBlockHeader = fmt::kBlockHeaderSize;
constexpr uint32_t kMaxLevels = 8;  // what read_px accepts

// Index words are stored like Short fields; read unsigned so that block
// numbers above 32767 survive, and sums wrap at 2^16 as the format has it.
uint32_t get_word(const uint8_t* p) { return static_cast<uint16_t>((p[0] ^ 0x80) << 8 | p[1]); }
// The cast to 16 bits does the wrapping: 65537 is stored as 1. Two zero bytes read back through
// get_word() as 32768, so a zero word has to be written through here and not left as cleared
// memory.
void put_word(uint8_t* p, uint32_t v) { codec::encode_short(static_cast<int16_t>(static_cast<uint16_t>(v)), p); }

uint32_t key_size_of(const TableHeader& header) {
  uint32_t n = 0;
  for (int i = 0; i < header.info.key_fields; ++i) n += header.fields[i].size;
  return n;
}

}  // namespace

void PxKeeper::forget() {
  file_.reset();
  bytes_.clear();
  in_step_ = false;
  head_.clear();
  clear_.clear();
  level_.clear();
  parent_.clear();
  leaf_of_.clear();
  dirty_.clear();
  is_dirty_.clear();
  rebuilt_ = false;
  staged_.clear();
  runs_.clear();
}

Status PxKeeper::open(FileSystem* fs, const std::string& db_path) {
  std::string px_path = other_path_.empty() ? find_companion(fs, db_path, ".PX") : other_path_;
  const bool exists = other_path_.empty() ? !px_path.empty() : fs->stat(px_path).exists;
  if (px_path.empty()) {
    // A dot counts as the start of an extension only after the last separator: data/orders.db
    // gives data/orders.PX, while my.dir/orders gives my.dir/orders.PX.
    const size_t slash = last_separator(db_path);
    const size_t dot = db_path.rfind('.');
    px_path = (dot == std::string::npos || (slash != std::string::npos && dot < slash) ? db_path
                                                                                       : db_path.substr(0, dot)) +
              ".PX";
  }
  auto f = fs->open(px_path, exists ? OpenMode::kReadWrite : OpenMode::kCreate);
  if (!f.ok()) return f.status();
  file_ = std::move(f.value());
  auto size = file_->size();
  if (!size.ok()) return size.status();
  bytes_.assign(size.value(), 0);
  size_t got = 0;
  PDX_RETURN_IF_ERROR(file_->read_at(0, bytes_.data(), bytes_.size(), &got));
  bytes_.resize(got);
  return Status();
}

// ---- The tree in memory

const uint8_t* PxKeeper::first_key(uint32_t k) {
  // Between prepare() and write_prepared() the tree may be ahead of the file, which a non-empty
  // dirty_ shows, so no key is given out then. The returned pointer leads into clear_ and is lost
  // when that is resized or replaced.
  if (!in_step_ || !dirty_.empty() || k >= leaf_of_.size() || leaf_of_[k] == 0) return nullptr;
  const uint32_t b = leaf_of_[k];
  const uint32_t slot = slot_of(b, k);
  return slot < count_of(b) ? entry_at(b, slot) : nullptr;
}

// The block header holds the offset of the last entry, not a count, and it is signed. With 10-byte
// entries an offset of 20 means three entries, and -10 means none.
uint32_t PxKeeper::count_of(uint32_t b) {
  return static_cast<uint32_t>(static_cast<int16_t>(fmt::le16(block_at(b) + fmt::kBlockLastOffset)) / int32_t(entry_size_) + 1);
}

void PxKeeper::set_count(uint32_t b, uint32_t n) {
  fmt::put_le16(block_at(b) + fmt::kBlockLastOffset, static_cast<uint16_t>((int32_t(n) - 1) * int32_t(entry_size_)));
}

// An entry is the key followed by three words: the child block, the statistic (the records of a
// data block, or the sum over an index block's entries) and one written as 0.
uint32_t PxKeeper::child_of(const uint8_t* e) const { return get_word(e + key_size_); }
uint32_t PxKeeper::stat_of(const uint8_t* e) const { return get_word(e + key_size_ + 2); }

// Data and index blocks with the same number share one hint. That costs a search at worst, because
// the child number at the hinted slot of b must match before the hint is used.
uint32_t PxKeeper::slot_of(uint32_t b, uint32_t child) {
  uint8_t want[2];
  put_word(want, child);
  const uint32_t n = count_of(b);
  // Where the entry was last found, while no entry moved since (a walk
  // asks for the same blocks' keys again and again).
  if (slot_hint_.empty()) slot_hint_.assign(size_t(fmt::kMaxBlocks16) + 1, 0);
  const uint32_t hint = slot_hint_[child & 0xFFFF];
  if (hint < n) {
    const uint8_t* e = entry_at(b, hint) + key_size_;
    if (e[0] == want[0] && e[1] == want[1]) return hint;
  }
  const uint8_t* e = entry_at(b, 0) + key_size_;
  for (uint32_t i = 0; i < n; ++i, e += entry_size_)
    if (e[0] == want[0] && e[1] == want[1]) {
      slot_hint_[child & 0xFFFF] = static_cast<uint16_t>(i);
      return i;
    }
  return n;
}

// Statistics are words, so the total is cut to 16 bits like them: 30000 + 30000 + 10000 gives
// 4464, not 70000.
uint32_t PxKeeper::sum_of(uint32_t b) {
  uint32_t sum = 0;
  const uint32_t n = count_of(b);
  for (uint32_t i = 0; i < n; ++i) sum += stat_of(entry_at(b, i));
  return sum & 0xFFFF;
}

// Data blocks and index blocks are numbered separately, so 5 can name one of each. The level of b
// tells which kind its children are, and with it which map to update.
void PxKeeper::adopt(uint32_t b, uint32_t child) {
  if (level_[b] == 1)
    leaf_of_[child] = static_cast<uint16_t>(b);
  else
    parent_[child] = static_cast<uint16_t>(b);
}

void PxKeeper::touch(uint32_t b) {
  if (is_dirty_[b]) return;
  is_dirty_[b] = true;
  dirty_.push_back(b);
}

// Checks the subtree under b and fills level_, parent_ and leaf_of_ on the way. A non-zero level_
// means the block was already reached, so a cycle or a block with two parents ends the walk with
// false. The sum in *stat is not masked; *seen grows by the entries of b and of all blocks below
// it.
bool PxKeeper::walk(uint32_t b, uint32_t level, uint32_t parent, uint32_t* stat, uint32_t* seen) {
  if (b == 0 || b > blocks_ || level_[b] != 0) return false;
  level_[b] = static_cast<uint8_t>(level);
  parent_[b] = static_cast<uint16_t>(parent);
  const int32_t last = static_cast<int16_t>(fmt::le16(block_at(b) + fmt::kBlockLastOffset));
  // The last offset must fall on an entry within capacity_, or entry_at() would lead outside the
  // block. Empty blocks are refused too, so that each block in the tree has a first key for the
  // entry above it.
  if (last < 0 || last % int32_t(entry_size_) != 0 || uint32_t(last) / entry_size_ + 1 > capacity_) return false;
  const uint32_t n = count_of(b);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = entry_at(b, i);
    const uint32_t child = child_of(e);
    if (level == 1) {
      if (child == 0 || leaf_of_[child] != 0) return false;
      leaf_of_[child] = static_cast<uint16_t>(b);
    } else {
      uint32_t child_sum = 0;
      if (!walk(child, level - 1, b, &child_sum, seen) || (child_sum & 0xFFFF) != stat_of(e)) return false;
      e = entry_at(b, i);
    }
    sum += stat_of(e);
  }
  *seen += n;
  *stat = sum;
  return true;
}

bool PxKeeper::parse(uint32_t key_size) {
  level_.clear();
  parent_.clear();
  leaf_of_.clear();
  dirty_.clear();
  is_dirty_.clear();
  const uint8_t* h = head_.data();
  if (head_.size() < fmt::kFixedEnd || h[fmt::kFileType] != file_type_ ||
      fmt::le16(h + fmt::kRecordSize) != key_size + 6)
    return false;
  key_size_ = key_size;
  entry_size_ = key_size + 6;
  block_size_ = h[fmt::kMaxTableSize] * 1024u;
  capacity_ = block_size_ > kBlockHeader ? (block_size_ - kBlockHeader) / entry_size_ : 0;
  checksum_ = fmt::le32(h + fmt::kEncryption1);
  blocks_ = fmt::le16(h + fmt::kFileBlocks);
  root_ = fmt::le16(h + fmt::kIndexRoot);
  levels_ = h[fmt::kIndexLevels];
  entries_ = fmt::le32(h + fmt::kNumRecords);
  // An empty index has nothing to follow: it is built afresh when the
  // table gets records.
  if (capacity_ < 3 || levels_ == 0 || levels_ > kMaxLevels || entries_ == 0 ||
      clear_.size() != size_t(blocks_) * block_size_)
    return false;
  level_.assign(size_t(blocks_) + 1, 0);
  parent_.assign(size_t(blocks_) + 1, 0);
  leaf_of_.assign(size_t(fmt::kMaxBlocks16) + 1, 0);
  is_dirty_.assign(size_t(blocks_) + 1, false);
  uint32_t stat = 0, seen = 0;
  // The header counts the entries of all levels: a root with 2 entries over blocks of 3 and 4
  // needs entries_ to be 9.
  return walk(root_, levels_, 0, &stat, &seen) && seen == entries_;
}

bool PxKeeper::load(uint32_t key_size) {
  const size_t hs = bytes_.size() >= fmt::kFixedEnd ? fmt::le16(bytes_.data() + fmt::kHeaderSize) : 0;
  const size_t bs = hs != 0 ? bytes_[fmt::kMaxTableSize] * 1024u : 0;
  if (hs < fmt::kFixedEnd || hs > bytes_.size() || bs == 0) return false;
  head_.assign(bytes_.begin(), bytes_.begin() + hs);
  // A real .PX may end part-way into its last block.
  clear_.assign(size_t(fmt::le16(head_.data() + fmt::kFileBlocks)) * bs, 0);
  std::copy_n(bytes_.begin() + hs, std::min(clear_.size(), bytes_.size() - hs), clear_.begin());
  const uint32_t checksum = fmt::le32(head_.data() + fmt::kEncryption1);
  // A checksum of 0 means the blocks are stored in the clear. The block number, counted from 1,
  // goes into the cipher, and plan() has to encrypt with the same number.
  for (size_t at = 0; checksum != 0 && at + bs <= clear_.size(); at += bs)
    crypt::decrypt_block(clear_.data() + at, bs, checksum, static_cast<uint32_t>(at / bs + 1));
  header_size_ = static_cast<uint32_t>(hs);
  return parse(key_size);
}

Result<bool> PxKeeper::matches(const std::vector<BlockEntry>& chain, const BlockSource& blocks) {
  // The level-1 entries in tree order, against the chain in its order.
  size_t i = 0;
  bool same = true;
  std::function<Status(uint32_t)> visit = [&](uint32_t b) -> Status {
    const uint32_t n = count_of(b);
    for (uint32_t s = 0; s < n && same; ++s) {
      const uint8_t* e = entry_at(b, s);
      if (level_[b] > 1) {
        PDX_RETURN_IF_ERROR(visit(child_of(e)));
        continue;
      }
      if (i >= chain.size() || child_of(e) != chain[i].block || stat_of(e) != chain[i].count) {
        same = false;
        break;
      }
      // Number and count cannot show that the block's first key is another one, so the block
      // itself is read. This costs one request for each data block, but is done only when the file
      // has just been opened.
      auto block = blocks(chain[i].block);
      if (!block.ok()) return block.status();
      same = std::memcmp(block.value() + kBlockHeader, e, key_size_) == 0;
      ++i;
    }
    return Status();
  };
  PDX_RETURN_IF_ERROR(visit(root_));
  return same && i == chain.size();
}

// Growing clear_ can move all blocks, so pointers from block_at() or entry_at() must be taken
// again after this call. The new block is zeroed, which count_of() reads as one entry, so the
// caller has to set the count. The push_backs keep the vectors indexed by block number at blocks_
// + 1 elements.
Result<uint32_t> PxKeeper::allocate(uint32_t level) {
  if (blocks_ >= fmt::kMaxBlocks16) return Status(err::kTableFull, "The index needs more than 65535 blocks");
  ++blocks_;
  clear_.resize(size_t(blocks_) * block_size_, 0);
  level_.push_back(static_cast<uint8_t>(level));
  parent_.push_back(0);
  is_dirty_.push_back(false);
  return blocks_;
}

// Puts the entry at position slot of b and splits upwards as far as needed. The entry must lie
// outside clear_, because it is still read after allocate() may have moved the blocks. An error
// leaves blocks and counters half changed, and prepare() then drops them.
Status PxKeeper::insert_entry(uint32_t b, uint32_t slot, const uint8_t* entry) {
  const uint32_t n = count_of(b);
  const uint32_t level = level_[b];
  const size_t es = entry_size_;
  ++entries_;
  if (n < capacity_) {
    uint8_t* at = entry_at(b, slot);
    std::memmove(at + es, at, (n - slot) * es);
    std::memcpy(at, entry, es);
    set_count(b, n + 1);
    adopt(b, child_of(entry));
    touch(b);
    return Status();
  }
  // A full block: half of it (with the new entry) moves to a new block
  // linked after it, which gets an entry one level up. The last block of a
  // level written to at its end keeps its entries and the new block starts
  // with the new one, so an index filled in key order stays packed.
  std::vector<uint8_t> all((n + 1) * es);
  std::memcpy(all.data(), entry_at(b, 0), slot * es);
  std::memcpy(all.data() + slot * es, entry, es);
  std::memcpy(all.data() + (slot + 1) * es, entry_at(b, slot), (n - slot) * es);
  const uint32_t next = fmt::le16(block_at(b) + fmt::kBlockNext);
  const uint32_t prev = fmt::le16(block_at(b) + fmt::kBlockPrev);
  auto fresh = allocate(level);
  if (!fresh.ok()) return fresh.status();
  const uint32_t q = fresh.value();
  // With room for 3 entries and a fourth coming in, an insert in the middle keeps 2 and moves 2;
  // one at the very end of the level keeps 3 and moves only the new entry.
  const uint32_t keep = next == 0 && slot == n ? n : (n + 1) / 2;
  uint8_t* pb = block_at(b);
  std::memcpy(pb + kBlockHeader, all.data(), keep * es);
  std::memset(pb + kBlockHeader + keep * es, 0, block_size_ - kBlockHeader - keep * es);
  set_count(b, keep);
  fmt::put_le16(pb + fmt::kBlockNext, static_cast<uint16_t>(q));
  fmt::put_le16(pb + fmt::kBlockPrev, static_cast<uint16_t>(prev));
  uint8_t* qb = block_at(q);
  std::memcpy(qb + kBlockHeader, all.data() + keep * es, (n + 1 - keep) * es);
  set_count(q, n + 1 - keep);
  fmt::put_le16(qb + fmt::kBlockNext, static_cast<uint16_t>(next));
  fmt::put_le16(qb + fmt::kBlockPrev, static_cast<uint16_t>(b));
  if (next != 0) {
    fmt::put_le16(block_at(next) + fmt::kBlockPrev, static_cast<uint16_t>(q));
    touch(next);
  } else if (level == 1) {
    fmt::put_le16(head_.data() + fmt::kLastBlock, static_cast<uint16_t>(q));
  }
  // The maps must name q for each moved entry, or later lookups would search b for it. The new
  // entry is among them unless slot < keep.
  for (uint32_t i = 0; i < n + 1 - keep; ++i) adopt(q, child_of(entry_at(q, i)));
  if (slot < keep) adopt(b, child_of(entry));
  touch(b);
  touch(q);

  std::vector<uint8_t> up(es, 0);
  std::memcpy(up.data(), entry_at(q, 0), key_size_);
  put_word(up.data() + key_size_, q);
  // This sum is provisional while follow() is still inserting. As b and q are both touched,
  // fix_parents() later brings the entries above them up to date.
  put_word(up.data() + key_size_ + 2, sum_of(q));
  put_word(up.data() + key_size_ + 4, 0);
  if (b != root_) return insert_entry(parent_[b], slot_of(parent_[b], b) + 1, up.data());
  // A full root: a new root above it, with the two halves.
  auto r = allocate(level + 1);
  if (!r.ok()) return r.status();
  uint8_t* rb = block_at(r.value());
  std::memcpy(rb + kBlockHeader, entry_at(b, 0), key_size_);
  put_word(rb + kBlockHeader + key_size_, b);
  put_word(rb + kBlockHeader + key_size_ + 2, sum_of(b));
  put_word(rb + kBlockHeader + key_size_ + 4, 0);
  std::memcpy(rb + kBlockHeader + es, up.data(), es);
  set_count(r.value(), 2);
  parent_[b] = parent_[q] = static_cast<uint16_t>(r.value());
  root_ = r.value();
  ++levels_;
  // Each call counts just the entry it was given, so the two entries of a new root are added here.
  entries_ += 2;
  touch(r.value());
  return Status();
}

// The caller makes sure that the slot exists and that b keeps at least one entry, since an empty
// block has no first key to give its parent. Clearing the child's place in leaf_of_ is also left
// to the caller.
void PxKeeper::erase_entry(uint32_t b, uint32_t slot) {
  const uint32_t n = count_of(b);
  uint8_t* at = entry_at(b, slot);
  std::memmove(at, at + entry_size_, size_t(n - slot - 1) * entry_size_);
  std::memset(entry_at(b, n - 1), 0, entry_size_);
  set_count(b, n - 1);
  --entries_;
  touch(b);
}

// Climbs from b while the entry above is out of date. If a data block goes from 12 to 13 records,
// the sum changes on each level and the climb reaches the root; once an entry already agrees,
// nothing higher depends on this change.
void PxKeeper::fix_parents(uint32_t b) {
  // An entry above holds its block's first key and the sum of its
  // statistics; it changes only when one of them did.
  while (b != root_) {
    const uint32_t p = parent_[b];
    const uint32_t slot = slot_of(p, b);
    if (slot == count_of(p)) return;  // cannot happen: parent_ names the block holding its entry
    uint8_t* e = entry_at(p, slot);
    const uint32_t sum = sum_of(b);
    if (std::memcmp(e, entry_at(b, 0), key_size_) == 0 && stat_of(e) == sum) return;
    std::memcpy(e, entry_at(b, 0), key_size_);
    put_word(e + key_size_ + 2, sum);
    touch(p);
    b = p;
  }
}

// Works in three steps: the chain edits in their order, since an insert may name a block inserted
// earlier; then keys and counts from the images; then the entries above. A return of false can
// leave the tree half edited, so the caller must rebuild it.
Result<bool> PxKeeper::follow(WriteTx& tx) {
  std::vector<uint8_t> entry(entry_size_, 0);
  for (const auto& ed : tx.edits()) {
    if (ed.insert) {
      // After its predecessor's entry; key and statistic follow below.
      const uint32_t b = ed.after == 0 ? 0 : leaf_of_[ed.after];
      if (b == 0) return false;
      const uint32_t slot = slot_of(b, ed.after);
      std::memcpy(entry.data(), entry_at(b, slot), key_size_);
      put_word(entry.data() + key_size_, ed.block);
      put_word(entry.data() + key_size_ + 2, 0);
      put_word(entry.data() + key_size_ + 4, 0);
      PDX_RETURN_IF_ERROR(insert_entry(b, slot + 1, entry.data()));
      if (levels_ > kMaxLevels) return false;  // more than readers accept
    } else {
      const uint32_t b = leaf_of_[ed.block];
      if (b == 0 || count_of(b) == 1) return false;  // an index block left empty: rebuilt
      erase_entry(b, slot_of(b, ed.block));
      leaf_of_[ed.block] = 0;
    }
  }
  // Every block whose first key or count changed was touched by the store.
  const int32_t r = static_cast<int32_t>(tx.record_size());
  for (const auto& [k, img] : tx.images()) {
    if (k >= leaf_of_.size() || leaf_of_[k] == 0) continue;  // not in the chain
    const uint32_t count = static_cast<uint32_t>(static_cast<int16_t>(fmt::le16(img.data() + fmt::kBlockLastOffset)) / r + 1);
    const uint32_t b = leaf_of_[k];
    uint8_t* e = entry_at(b, slot_of(b, k));
    if (std::memcmp(e, img.data() + kBlockHeader, key_size_) == 0 && stat_of(e) == count) continue;
    std::memcpy(e, img.data() + kBlockHeader, key_size_);
    put_word(e + key_size_ + 2, count);
    touch(b);
  }
  // fix_parents() can append to dirty_ through touch(), which would invalidate iterators, so the
  // loop goes by index and also reaches the blocks added on the way.
  for (size_t i = 0; i < dirty_.size(); ++i) fix_parents(dirty_[i]);
  return true;
}

// first_key may still point into the old tree, so head_ and clear_ are replaced only after the
// writer has finished. Settings come from the table first and are then overridden by those of an
// existing index, if bytes_ is long enough to hold them.
Status PxKeeper::rebuild(const TableHeader& header, const std::string& db_path, const std::vector<BlockEntry>& chain,
                         const std::function<Result<const uint8_t*>(uint32_t)>& first_key) {
  PxSpec table_spec;
  table_spec.version = header.info.version_byte;
  for (int i = 0; i < header.info.key_fields; ++i) table_spec.keys.push_back(header.fields[i]);
  table_spec.sort_order = header.info.sort_order;
  table_spec.checksum = header.checksum;
  table_spec.file_type = file_type_;
  const size_t slash = last_separator(db_path);
  table_spec.table_name = slash == std::string::npos ? db_path : db_path.substr(slash + 1);
  table_spec.block_size = px_block_size(table_spec, header.info.block_size);
  table_spec.change_count = static_cast<uint8_t>(header.raw[fmt::kChangeCount1] ? header.raw[fmt::kChangeCount1] : 1);
  // The existing index's own settings carry over.
  const size_t name_at = fmt::kFixedEnd + table_spec.keys.size() * fmt::kFieldInfoSize + fmt::kPointerSize;
  const size_t area = table_spec.version >= fmt::kVersion7 ? fmt::kTableNameSize7 : fmt::kTableNameSize;
  if (bytes_.size() >= name_at + area) {
    const uint8_t* h = bytes_.data();
    const uint32_t kb = h[fmt::kMaxTableSize];
    if (kb >= fmt::kMinBlockKb && kb <= fmt::kMaxBlockKb && (kb * 1024 - fmt::kBlockHeaderSize) / px_entry_size(table_spec) >= 3)
      table_spec.block_size = kb * 1024;
    table_spec.unknown12 = fmt::le16(h + 0x12);
    // Each store counts as one index change; 0 is never written (the
    // original engine reports such an index as invalid).
    const uint8_t cc = static_cast<uint8_t>(h[fmt::kIndexChangeCount] + 1);
    table_spec.change_count = cc == 0 ? 1 : cc;
    table_spec.checksum = fmt::le32(h + fmt::kEncryption1);
    size_t n = 0;
    while (n < area && h[name_at + n] != 0) ++n;
    if (n > 0) table_spec.table_name.assign(reinterpret_cast<const char*>(h + name_at), n);
  }

  // Built in memory, then taken as the index: the index file is small and
  // a file grown block by block costs a system call per block.
  const std::unique_ptr<FileSystem> mem = make_memory_file_system();
  std::vector<uint8_t> image;
  bool every_block_counted = true;
  {
    auto file = mem->open("px", OpenMode::kCreate);
    if (!file.ok()) return file.status();
    PxWriter w(file.value().get(), table_spec);
    for (const auto& b : chain) {
      if (b.count == 0) {
        // A data block without records has no first key and gets no entry. The index then does not
        // list the whole chain, so in_step_ stays false and the next store rebuilds again instead
        // of following.
        every_block_counted = false;
        continue;
      }
      auto key = first_key(b.block);
      if (!key.ok()) return key.status();
      PDX_RETURN_IF_ERROR(w.add(key.value(), b.block, b.count));
    }
    PDX_RETURN_IF_ERROR(w.finish());
    auto size = file.value()->size();
    if (!size.ok()) return size.status();
    image.resize(size.value());
    size_t got = 0;
    PDX_RETURN_IF_ERROR(file.value()->read_at(0, image.data(), image.size(), &got));
  }
  const uint32_t hs = fmt::le16(image.data() + fmt::kHeaderSize);
  head_.assign(image.begin(), image.begin() + hs);
  clear_.assign(image.begin() + hs, image.end());
  const uint32_t bs = table_spec.block_size;
  const uint32_t checksum = fmt::le32(head_.data() + fmt::kEncryption1);
  for (size_t at = 0; checksum != 0 && at + bs <= clear_.size(); at += bs)
    crypt::decrypt_block(clear_.data() + at, bs, checksum, static_cast<uint32_t>(at / bs + 1));
  in_step_ = parse(key_size_of(header)) && every_block_counted;
  // parse() can refuse the new image, for instance when the index is empty. plan() and
  // write_prepared() need the geometry all the same, so it is set here whatever parse() did.
  header_size_ = hs;
  block_size_ = bs;
  checksum_ = checksum;
  blocks_ = static_cast<uint32_t>(clear_.size() / bs);
  rebuilt_ = true;
  return Status();
}

// ---- Planning and writing

void PxKeeper::plan() {
  runs_.clear();
  staged_.clear();
  if (!rebuilt_ && dirty_.empty()) return;  // the index stays as it is
  uint8_t* h = head_.data();
  if (!rebuilt_) {
    fmt::put_le32(h + fmt::kNumRecords, entries_);
    // Only the growth is added: an index that had 10 blocks before the store and has 12 now raises
    // the count in use by 2.
    fmt::put_le16(h + fmt::kBlocksInUse, static_cast<uint16_t>(fmt::le16(h + fmt::kBlocksInUse) + blocks_ - file_blocks_));
    fmt::put_le16(h + fmt::kFileBlocks, static_cast<uint16_t>(blocks_));
    if (fmt::le16(h + fmt::kMaxBlocks) < blocks_) fmt::put_le16(h + fmt::kMaxBlocks, static_cast<uint16_t>(blocks_));
    fmt::put_le16(h + fmt::kIndexRoot, static_cast<uint16_t>(root_));
    h[fmt::kIndexLevels] = static_cast<uint8_t>(levels_);
    // Each store counts as one index change; 0 is never written (the
    // original engine reports such an index as invalid).
    const uint8_t cc = static_cast<uint8_t>(h[fmt::kIndexChangeCount] + 1);
    h[fmt::kIndexChangeCount] = cc == 0 ? 1 : cc;
  }
  auto diff = [&](uint64_t at, const uint8_t* now, size_t n) {
    const uint8_t* was = bytes_.data() + std::min<uint64_t>(at, bytes_.size());
    const size_t both = bytes_.size() > at ? std::min<size_t>(n, bytes_.size() - at) : 0;
    size_t i = 0;
    while (i < n) {
      if (i < both && was[i] == now[i]) {
        // Most of a block is unchanged: pass over equal bytes in chunks.
        while (i + 64 <= both && std::memcmp(was + i, now + i, 64) == 0) i += 64;
        while (i < both && was[i] == now[i]) ++i;
        continue;
      }
      size_t j = i;
      // Small equal gaps are written through: one write is cheaper than two.
      while (j < n && (j >= both || was[j] != now[j] || (j + 16 < n && j + 16 < both && std::memcmp(was + j, now + j, 16) != 0)))
        ++j;
      runs_.push_back({at + i, staged_.size(), j - i});
      staged_.insert(staged_.end(), now + i, now + j);
      i = j;
    }
  };
  // Blocks no reader reaches yet (appended) first, then the others, the
  // header last. A rebuilt index goes out in file order.
  if (rebuilt_) {
    dirty_.clear();
    for (uint32_t b = 1; b <= blocks_; ++b) dirty_.push_back(b);
  }
  const uint32_t appended_after = rebuilt_ ? blocks_ : file_blocks_;
  // With 5 blocks before the store, changed blocks 3, 7, 1 and 6 are written in the order 6, 7, 1,
  // 3.
  std::sort(dirty_.begin(), dirty_.end(), [&](uint32_t a, uint32_t b) {
    const bool fa = a > appended_after, fb = b > appended_after;
    return fa != fb ? fa : a < b;
  });
  std::vector<uint8_t> enc;
  for (uint32_t b : dirty_) {
    const uint8_t* now = block_at(b);
    if (checksum_ != 0) {
      // Encryption works on a copy, because clear_ must stay readable for the next store, while
      // the comparison needs the bytes as the file holds them.
      enc.assign(now, now + block_size_);
      crypt::encrypt_block(enc.data(), enc.size(), checksum_, b);
      now = enc.data();
    }
    diff(header_size_ + uint64_t(b - 1) * block_size_, now, block_size_);
  }
  diff(0, head_.data(), head_.size());
}

Status PxKeeper::prepare(FileSystem* fs, const std::string& db_path, const TableHeader& header,
                         const std::vector<BlockEntry>& old_chain, const BlockSource& before, WriteTx& tx) {
  Status st = follow_or_rebuild(fs, db_path, header, old_chain, before, tx);
  if (!st.ok()) forget();
  return st;
}

Status PxKeeper::follow_or_rebuild(FileSystem* fs, const std::string& db_path, const TableHeader& header,
                                   const std::vector<BlockEntry>& old_chain, const BlockSource& before, WriteTx& tx) {
  if (!file_) {
    PDX_RETURN_IF_ERROR(open(fs, db_path));
    // The index on disk is followed only when it describes the table as it
    // is; anything else (a store stopped before its index writes, an index
    // another program left behind) is rebuilt.
    in_step_ = false;
    if (load(key_size_of(header))) {
      auto same = matches(old_chain, before);
      if (!same.ok()) return same.status();
      in_step_ = same.value();
    }
  }
  // Taken before follow() can add blocks, because plan() tells appended blocks from old ones by
  // this number.
  file_blocks_ = blocks_;
  rebuilt_ = false;
  if (in_step_) {
    auto followed = follow(tx);
    if (!followed.ok()) return followed.status();
    if (followed.value()) {
      plan();
      return Status();
    }
  }
  // Keys of blocks the store left alone come from the index when it is in
  // step (no block is read), else from the blocks.
  const auto& images = tx.images();
  const bool from_index = in_step_;
  auto first_key = [&](uint32_t k) -> Result<const uint8_t*> {
    // The images are asked first: for a block the store touched, the index may still have the old
    // key or, after a follow() that gave up, one borrowed from its predecessor.
    auto it = images.find(k);
    if (it != images.end()) return static_cast<const uint8_t*>(it->second.data() + kBlockHeader);
    if (from_index && leaf_of_[k] != 0) return static_cast<const uint8_t*>(entry_at(leaf_of_[k], slot_of(leaf_of_[k], k)));
    auto b = tx.peek(k);
    if (!b.ok()) return b.status();
    return b.value() + kBlockHeader;
  };
  PDX_RETURN_IF_ERROR(rebuild(header, db_path, tx.view(), first_key));
  plan();
  return Status();
}

Status PxKeeper::prepare_rebuild(FileSystem* fs, const std::string& db_path, const TableHeader& header,
                                 const std::vector<BlockEntry>& chain, const BlockSource& blocks) {
  forget();
  Status st = open(fs, db_path);
  if (st.ok()) {
    st = rebuild(header, db_path, chain, [&](uint32_t k) -> Result<const uint8_t*> {
      auto b = blocks(k);
      if (!b.ok()) return b.status();
      return b.value() + kBlockHeader;
    });
  }
  if (st.ok()) plan();
  if (!st.ok()) forget();
  return st;
}

Status PxKeeper::write_prepared() {
  // Everything was decided by prepare(): only the copies remain.
  Status st;
  for (const Run& r : runs_) {
    st = file_->write_at(r.at, staged_.data() + r.from, r.length);
    if (!st.ok()) break;
  }
  const uint64_t length = header_size_ + uint64_t(blocks_) * block_size_;
  if (st.ok() && rebuilt_ && bytes_.size() > length) st = file_->truncate(length);
  if (!st.ok()) {
    forget();
    return st;
  }
  // bytes_ is brought level with the file only once all writes have succeeded, since the next
  // plan() takes it for the file's content.
  for (const Run& r : runs_) {
    if (r.at + r.length > bytes_.size()) bytes_.resize(r.at + r.length);
    std::memcpy(bytes_.data() + r.at, staged_.data() + r.from, r.length);
  }
  if (rebuilt_ && bytes_.size() > length) bytes_.resize(length);
  // After a rebuild whose image parse() refused, is_dirty_ can be shorter than the block numbers
  // in dirty_, hence the bound.
  for (uint32_t b : dirty_)
    if (b < is_dirty_.size()) is_dirty_[b] = false;
  dirty_.clear();
  runs_.clear();
  staged_.clear();
  rebuilt_ = false;
  return Status();
}

}  // namespace pdx
