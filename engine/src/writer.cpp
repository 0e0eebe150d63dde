#include "writer.h"

#include "guard.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "blob_write.h"
#include "format.h"
#include "pdx/codec.h"
#include "px_update.h"
#include "repair.h"
#include "secondary_update.h"
#include "write_tx.h"

namespace pdx {
namespace {

// Compares two stored values of one field by what they mean. Both non-blank.
int compare_values(const FieldDesc& f, const uint8_t* a, const uint8_t* b) {
  switch (f.type) {
    case FieldType::kShort: {
      int16_t x = 0, y = 0;
      codec::decode_short(a, &x);
      codec::decode_short(b, &y);
      return x < y ? -1 : x > y;
    }
    case FieldType::kLong:
    case FieldType::kAutoInc:
    case FieldType::kDate:
    case FieldType::kTime: {
      int32_t x = 0, y = 0;
      codec::decode_long(a, &x);
      codec::decode_long(b, &y);
      return x < y ? -1 : x > y;
    }
    case FieldType::kNumber:
    case FieldType::kCurrency:
    case FieldType::kTimestamp: {
      double x = 0, y = 0;
      codec::decode_double(a, &x);
      codec::decode_double(b, &y);
      return x < y ? -1 : x > y;
    }
    case FieldType::kLogical:
      return a[0] < b[0] ? -1 : a[0] > b[0];
    default: {
      // Alpha, Bytes, BCD: the encodings sort like the values (BCD of equal
      // decimals; Alpha in byte order).
      int c = std::memcmp(a, b, f.size);
      return c < 0 ? -1 : c > 0;
    }
  }
}

std::string field_label(const FieldDesc& f, size_t i) {
  return f.name.empty() ? "field " + std::to_string(i + 1) : f.name;
}

}  // namespace

Writer::Writer(WriteContext ctx) : c_(std::move(ctx)) {
  const TableInfo& info = c_.header->info;
  for (int i = 0; i < info.key_fields; ++i) key_size_ += c_.header->fields[i].size;
  byte_order_alpha_ = info.sort_order_name == "ascii" || info.level < 40;
  if (c_.index != nullptr)
    px_.keep_other(c_.index->y_path.empty() ? y_path_for(c_.index->x_path) : c_.index->y_path,
                   c_.index->composite ? fmt::kFileTypeYg : fmt::kFileTypeY);
  if (c_.indexes != nullptr)
    for (const auto& ix : *c_.indexes)
      if (ix.maintained) keepers_.push_back(std::make_unique<IndexKeeper>(c_.fs, c_.path, ix, c_.header));
}

Writer::~Writer() = default;

// A store's writes are held from its first (a BLOb's, in prepare()) to
// finish(), which commits them as one; a store that returns before that
// leaves nothing in the files.
class Writer::Held {
 public:
  explicit Held(StoreGuard* guard) : guard_(guard) {
    if (guard_ != nullptr) guard_->begin();
  }
  ~Held() {
    if (guard_ != nullptr) guard_->abandon();  // nothing when committed
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  StoreGuard* guard_;
};

void Writer::forget() {
  px_.forget();
  if (blobs_) blobs_->forget();
  for (auto& k : keepers_) k->forget();
}

BlobWriter* Writer::blobs() {
  if (!blobs_) blobs_ = std::make_unique<BlobWriter>(c_.fs, c_.path, c_.header->checksum);
  return blobs_.get();
}

int Writer::compare_keys(const uint8_t* a, const uint8_t* b) const {
  if (c_.index != nullptr) return compare_index_records(*c_.index, a, b);
  const auto& fields = c_.header->fields;
  for (int i = 0; i < c_.header->info.key_fields; ++i) {
    const FieldDesc& f = fields[i];
    const uint8_t* pa = a + f.offset;
    const uint8_t* pb = b + f.offset;
    if (f.type == FieldType::kAlpha && !byte_order_alpha_) {
      // ASCII letters folded to one case; the other bytes in byte order.
      for (size_t j = 0; j < f.size; ++j) {
        const int x = fold_ascii(pa[j]), y = fold_ascii(pb[j]);
        if (x != y) return x < y ? -1 : 1;
      }
    }
    int c = std::memcmp(pa, pb, f.size);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

Status Writer::check_record_size(const Record& rec) const {
  if (rec.data.size() != c_.header->info.record_size)
    return Status(err::kInvalidArgument, "Record of " + std::to_string(rec.data.size()) + " bytes, the table's are " +
                                             std::to_string(c_.header->info.record_size));
  return Status();
}

Status Writer::prepare(const Record& rec, const uint8_t* old, WriteTx& tx, std::vector<uint8_t>* out) {
  PDX_RETURN_IF_ERROR(check_record_size(rec));
  if (c_.index != nullptr) {
    *out = rec.data;  // an index record is stored as it was made
    return Status();
  }
  const auto& fields = c_.header->fields;
  for (const auto& [index, bytes] : rec.new_blobs)
    if (index >= fields.size() || !is_blob(fields[index].type))
      return Status(err::kInvalidArgument, "BLOb contents given for field " + std::to_string(index + 1) +
                                               ", which is no BLOb field");
  *out = rec.data;
  uint8_t* d = out->data();
  if (!checked_fields_known_) {
    // Once (the fields never change under a handle): the fields a store
    // has anything to check or fill in for.
    for (size_t i = 0; i < fields.size(); ++i) {
      const FieldDesc& f = fields[i];
      if (f.type == FieldType::kAutoInc || f.required || f.min_value || f.max_value || is_blob(f.type))
        checked_fields_.push_back(uint32_t(i));
    }
    checked_fields_known_ = true;
  }
  const auto checked = [&](auto&& each) {
    for (uint32_t i : checked_fields_) PDX_RETURN_IF_ERROR(each(size_t(i)));
    return Status();
  };
  // Auto-increment first: a blank one gets a value, so "required" holds.
  PDX_RETURN_IF_ERROR(checked([&](size_t i) -> Status {
    const FieldDesc& f = fields[i];
    if (f.type != FieldType::kAutoInc || c_.header->info.level < 40) return Status();
    int32_t v = 0;
    if (!codec::decode_long(d + f.offset, &v)) {
      if (old != nullptr && !codec::all_zero(old + f.offset, 4)) {
        std::memcpy(d + f.offset, old + f.offset, 4);  // a changed record keeps its number
        return Status();
      }
      const uint32_t next = tx.auto_inc() + 1;
      if (next > 0x7FFFFFFFu) return Status(err::kTableFull, "The auto-increment field " + f.name + " is exhausted");
      codec::encode_long(static_cast<int32_t>(next), d + f.offset);
      tx.set_auto_inc(next);
    } else if (v > 0 && static_cast<uint32_t>(v) > tx.auto_inc()) {
      tx.set_auto_inc(static_cast<uint32_t>(v));  // never hand out a number twice
    }
    return Status();
  }));
  PDX_RETURN_IF_ERROR(checked([&](size_t i) -> Status {
    const FieldDesc& f = fields[i];
    const uint8_t* v = d + f.offset;
    bool blank = codec::all_zero(v, f.size);
    if (is_blob(f.type)) {
      auto given = rec.new_blobs.find(i);
      if (given != rec.new_blobs.end()) blank = given->second.empty();
    }
    if (blank) {
      if (f.required)
        return Status(err::kRequired, "Field value required: " + field_label(f, i) + " must not be blank");
      return Status();
    }
    if (is_blob(f.type)) return Status();
    if (f.min_value && f.min_value->size() == f.size && !codec::all_zero(f.min_value->data(), f.size) &&
        compare_values(f, v, f.min_value->data()) < 0)
      return Status(err::kMinValue, "Field value below the minimum: " + field_label(f, i));
    if (f.max_value && f.max_value->size() == f.size && !codec::all_zero(f.max_value->data(), f.size) &&
        compare_values(f, v, f.max_value->data()) > 0)
      return Status(err::kMaxValue, "Field value above the maximum: " + field_label(f, i));
    return Status();
  }));
  // BLOb contents last: nothing is written to the .MB for a record the
  // checks above refuse.
  for (const auto& [index, bytes] : rec.new_blobs) {
    const FieldDesc& f = fields[index];
    PDX_RETURN_IF_ERROR(blobs()->store(f, bytes, d + f.offset));
    if (old != nullptr) blobs()->release_later(old + f.offset, f);
  }
  return Status();
}

Result<Writer::Pos> Writer::find_key(WriteTx& tx, const uint8_t* rec) {
  const auto& chain = tx.view();
  Pos pos;
  if (chain.empty()) return pos;
  const uint32_t R = tx.record_size();
  // The last block whose first key is not above the key.
  size_t lo = 0, hi = chain.size();  // answer in [lo, hi)
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    // A block the store has not touched has its first key in the index,
    // when the index is at hand: no block is read.
    const uint32_t k = chain[mid].block;
    const uint8_t* first = tx.images().count(k) ? nullptr : px_.first_key(k);
    if (first == nullptr) {
      auto b = tx.peek(k);
      if (!b.ok()) return b.status();
      first = b.value() + fmt::kBlockHeaderSize;
    }
    if (compare_keys(first, rec) <= 0)
      lo = mid;
    else
      hi = mid;
  }
  pos.entry = lo;
  auto b = tx.peek(chain[lo].block);
  if (!b.ok()) return b.status();
  const uint8_t* recs = b.value() + fmt::kBlockHeaderSize;
  uint32_t a = 0, z = chain[lo].count;  // first record not below the key
  while (a < z) {
    uint32_t m = (a + z) / 2;
    if (compare_keys(recs + size_t(m) * R, rec) < 0)
      a = m + 1;
    else
      z = m;
  }
  pos.at = a;
  pos.exact = a < chain[lo].count && std::memcmp(recs + size_t(a) * R, rec, key_size_) == 0;
  return pos;
}

Result<bool> Writer::keeps_place(WriteTx& tx, size_t entry, uint32_t at, const uint8_t* rec) {
  const auto& chain = tx.view();
  const uint32_t R = tx.record_size();
  const uint32_t n = chain[entry].count;
  // The records before and after it: in its own block first (one read),
  // then across the block's ends. An empty neighbouring block (which only
  // a table written elsewhere can have) answers no.
  auto own = tx.peek(chain[entry].block);
  if (!own.ok()) return own.status();
  const uint8_t* recs = own.value() + fmt::kBlockHeaderSize;
  if (at > 0 && compare_keys(recs + size_t(at - 1) * R, rec) >= 0) return false;
  if (at + 1 < n && compare_keys(rec, recs + size_t(at + 1) * R) >= 0) return false;
  if (at == 0 && entry > 0) {
    const BlockEntry& e = chain[entry - 1];
    if (e.count == 0) return false;
    auto b = tx.peek(e.block);
    if (!b.ok()) return b.status();
    if (compare_keys(b.value() + fmt::kBlockHeaderSize + size_t(e.count - 1) * R, rec) >= 0) return false;
  }
  if (at + 1 >= n && entry + 1 < chain.size()) {
    const BlockEntry& e = chain[entry + 1];
    if (e.count == 0) return false;
    auto b = tx.peek(e.block);
    if (!b.ok()) return b.status();
    if (compare_keys(rec, b.value() + fmt::kBlockHeaderSize) >= 0) return false;
  }
  return true;
}

Status Writer::insert_at(WriteTx& tx, Pos* pos, const uint8_t* rec) {
  const auto& chain = tx.chain();
  size_t entry = pos->entry;
  uint32_t at = pos->at;
  const uint32_t R = tx.record_size(), cap = tx.capacity();
  if (chain.empty()) {
    auto k = tx.take_block1();
    if (!k.ok()) return k.status();
    uint32_t block = k.value();
    if (block == 0) {
      auto a = tx.allocate();
      if (!a.ok()) return a.status();
      block = a.value();
    }
    tx.insert_entry(0, {static_cast<uint16_t>(block), 0, 0});
    entry = 0;
    at = 0;
  }
  if (chain[entry].count >= cap) {
    auto a = tx.allocate();
    if (!a.ok()) return a.status();
    const uint32_t fresh = a.value();
    auto full = tx.block(chain[entry].block);
    if (!full.ok()) return full.status();
    auto nb = tx.block(fresh);
    if (!nb.ok()) return nb.status();
    const uint32_t count = chain[entry].count;
    // The last block, written to at its end, grows by a fresh block; any
    // other full block is split, half its records moving to the new block.
    // A block of one record has no half: its record stays on the side away
    // from the new one (a key above it would otherwise follow it into the
    // new block, which has room for one record only).
    uint32_t keep = count / 2;
    if ((entry + 1 == chain.size() && at == count) || keep == 0) keep = at;
    std::memcpy(nb.value() + fmt::kBlockHeaderSize, full.value() + fmt::kBlockHeaderSize + size_t(keep) * R,
                size_t(count - keep) * R);
    note_moved(nb.value() + fmt::kBlockHeaderSize, count - keep, static_cast<uint16_t>(fresh));
    std::memset(full.value() + fmt::kBlockHeaderSize + size_t(keep) * R, 0, size_t(count - keep) * R);
    tx.set_entry_count(entry, keep);
    tx.insert_entry(entry + 1, {static_cast<uint16_t>(fresh), static_cast<uint16_t>(count - keep), 0});
    if (at > keep) {
      at -= keep;
      ++entry;
    } else if (at == keep && keep == count) {
      at = 0;
      ++entry;
    }
  }
  auto b = tx.block(chain[entry].block);
  if (!b.ok()) return b.status();
  uint8_t* recs = b.value() + fmt::kBlockHeaderSize;
  const uint32_t count = chain[entry].count;
  std::memmove(recs + size_t(at + 1) * R, recs + size_t(at) * R, size_t(count - at) * R);
  std::memcpy(recs + size_t(at) * R, rec, R);
  tx.set_entry_count(entry, count + 1);
  pos->entry = entry;
  pos->at = at;
  return Status();
}

Status Writer::remove_at(WriteTx& tx, size_t entry, uint32_t at) {
  const auto& chain = tx.chain();
  const uint32_t R = tx.record_size();
  auto b = tx.block(chain[entry].block);
  if (!b.ok()) return b.status();
  uint8_t* recs = b.value() + fmt::kBlockHeaderSize;
  const uint32_t count = chain[entry].count;
  std::memmove(recs + size_t(at) * R, recs + size_t(at + 1) * R, size_t(count - at - 1) * R);
  std::memset(recs + size_t(count - 1) * R, 0, R);
  tx.set_entry_count(entry, count - 1);
  if (count - 1 > 0) return Status();
  const uint16_t k = chain[entry].block;
  if (k == 1 && entry + 1 < chain.size()) {
    // Block 1 is never freed: the next block's records move into it.
    const uint16_t s = chain[entry + 1].block;
    auto src = tx.peek(s);
    if (!src.ok()) return src.status();
    std::vector<uint8_t> copy(src.value(), src.value() + tx.block_size());
    auto one = tx.block(1);
    if (!one.ok()) return one.status();
    std::memcpy(one.value() + fmt::kBlockHeaderSize, copy.data() + fmt::kBlockHeaderSize,
                tx.block_size() - fmt::kBlockHeaderSize);
    note_moved(copy.data() + fmt::kBlockHeaderSize, chain[entry + 1].count, 1);
    tx.set_entry_count(entry, chain[entry + 1].count);
    tx.erase_entry(entry + 1);
    return tx.release(s);
  }
  tx.erase_entry(entry);
  return tx.release(k);
}

Result<Writer::Pos> Writer::place_keyed(WriteTx& tx, const uint8_t* rec) {
  auto pos = find_key(tx, rec);
  if (!pos.ok()) return pos.status();
  if (pos->exact) return Status(err::kKeyViolation, "Key violation: a record with this key already exists");
  // A key above every record of its block goes to that block's end.
  PDX_RETURN_IF_ERROR(insert_at(tx, &pos.value(), rec));
  return pos;
}

uint32_t Writer::seq_of(const Pos& pos) const { return c_.dir->entries()[pos.entry].first_seq + pos.at; }

Status Writer::finish(WriteTx& tx, bool index_changes, const IndexChange& change) {
  // The new index is computed before the table changes, so that its writes
  // follow the table's at once: a stop in between leaves the table new and
  // the index behind (which a rebuild of the index repairs).
  const bool keyed = c_.header->info.keyed && index_changes;
  // Everything the store wrote since it began (Held) is held until it is
  // all known, then written as one under the guardian's watch (guard.h).
  PDX_RETURN_IF_ERROR(land(finish_writes(tx, keyed, change)));
  return adopt_written(tx);
}

Status Writer::land(Status st) {
  if (c_.guard != nullptr) {
    if (st.ok())
      st = c_.guard->commit();
    else
      c_.guard->abandon();
  }
  if (!st.ok()) {
    // The guard has put the files back as they were (or says it could
    // not): trust them, not memory.
    c_.pager->drop_cache();
    forget();
  }
  return st;
}

Status Writer::finish_writes(WriteTx& tx, bool keyed, const IndexChange& change) {
  PDX_RETURN_IF_ERROR(tx.finalize());
  // A repeated value in a unique secondary index refuses the store before
  // anything is written.
  if (keeps_indexes()) PDX_RETURN_IF_ERROR(check_unique(change));
  if (keyed) {
    // The blocks as the file holds them: what the index on disk describes.
    auto before = [&](uint32_t k) -> Result<const uint8_t*> {
      const uint8_t* b = nullptr;
      PDX_RETURN_IF_ERROR(c_.pager->read_block(k, &b));
      return b;
    };
    PDX_RETURN_IF_ERROR(px_.prepare(c_.fs, c_.path, *c_.header, c_.dir->entries(), before, tx));
  }
  Status st = tx.commit(&raw_);
  if (st.ok() && keyed) st = px_.write_prepared();
  // The secondary indexes after the table and its .PX, as the .PX after the
  // .DB: a store stopped in between leaves the indexes behind the table,
  // never ahead of it.
  if (st.ok() && keeps_indexes()) st = follow_indexes(change);
  // BLOb space the record no longer points at is freed after the writes
  // that stop pointing at it.
  if (st.ok() && blobs_) st = blobs_->release_pending();
  return st;
}

void Writer::note_moved(const uint8_t* rec, uint32_t n, uint16_t block) {
  if (!keeps_indexes()) return;
  const uint32_t R = c_.header->info.record_size;
  moved_.insert(moved_.end(), rec, rec + size_t(n) * R);
  moved_to_.insert(moved_to_.end(), n, block);
}

bool Writer::changes_indexes(const IndexChange& change) {
  for (auto& k : keepers_) {
    k->entry_of(change.old_rec, change.old_block, &entry_a_);
    k->entry_of(change.new_rec, change.new_block, &entry_b_);
    if (entry_a_ != entry_b_) return true;
  }
  return false;
}

Status Writer::check_unique(const IndexChange& change) {
  if (change.new_rec == nullptr) return Status();
  for (auto& k : keepers_) {
    k->entry_of(change.new_rec, change.new_block, &entry_b_);
    if (change.old_rec != nullptr) k->entry_of(change.old_rec, change.old_block, &entry_a_);
    PDX_RETURN_IF_ERROR(k->check_unique(entry_b_.data(), change.old_rec != nullptr ? entry_a_.data() : nullptr));
  }
  return Status();
}

Status Writer::follow_indexes(const IndexChange& change) {
  const uint32_t R = c_.header->info.record_size;
  for (auto& k : keepers_) {
    // Records the store moved: their entries keep their place and take the
    // new block (in the order they moved: a record moved twice ends where
    // it went last).
    for (size_t i = 0; i < moved_to_.size(); ++i) {
      const uint8_t* rec = moved_.data() + i * R;
      k->entry_of(rec, 0, &entry_a_);
      k->entry_of(rec, moved_to_[i], &entry_b_);
      PDX_RETURN_IF_ERROR(k->replace(entry_a_.data(), entry_b_.data()));
    }
    if (change.old_rec != nullptr) k->entry_of(change.old_rec, change.old_block, &entry_a_);
    if (change.new_rec != nullptr) k->entry_of(change.new_rec, change.new_block, &entry_b_);
    if (change.old_rec != nullptr && change.new_rec != nullptr) {
      if (entry_a_ != entry_b_) PDX_RETURN_IF_ERROR(k->replace(entry_a_.data(), entry_b_.data()));
    } else if (change.old_rec != nullptr) {
      PDX_RETURN_IF_ERROR(k->remove(entry_a_.data()));
    } else if (change.new_rec != nullptr) {
      PDX_RETURN_IF_ERROR(k->insert(entry_b_.data()));
    }
  }
  return Status();
}

Status Writer::adopt_written(WriteTx& tx) {
  std::vector<uint8_t> raw = std::move(raw_);
  TableHeader& h = *c_.header;
  const uint8_t* p = raw.data();
  h.num_records = fmt::le32(p + fmt::kNumRecords);
  h.first_block = fmt::le16(p + fmt::kFirstBlock);
  h.last_block = fmt::le16(p + fmt::kLastBlock);
  h.first_free_block = fmt::le16(p + fmt::kFirstFreeBlock);
  h.max_blocks = fmt::le16(p + fmt::kMaxBlocks);
  h.info.file_blocks = fmt::le16(p + fmt::kFileBlocks);
  h.info.blocks_in_use = fmt::le16(p + fmt::kBlocksInUse);
  if (h.info.level >= 40) h.info.auto_inc = fmt::le32(p + fmt::kAutoInc);
  h.raw = std::move(raw);
  if (tx.chain_edited()) c_.dir->replace(&chain_buffer_, tx.first_changed());
  return Status();
}

Status Writer::ready() {
  PDX_RETURN_IF_ERROR(ready_table());
  return keeps_indexes() && !indexes_compared_ ? ready_indexes() : Status();
}

Status Writer::ready_indexes() {
  // One pass over the table (its chain is walked by now) for every index.
  for (auto& k : keepers_) k->begin_compare();
  const auto& chain = c_.dir->entries();
  const uint32_t R = c_.header->info.record_size;
  std::vector<bool> table_blocks(size_t(fmt::kMaxBlocks16) + 1, false);
  for (const auto& e : chain) {
    table_blocks[e.block] = true;
    const uint8_t* b = nullptr;
    PDX_RETURN_IF_ERROR(c_.pager->read_block(e.block, &b));
    for (uint32_t i = 0; i < e.count; ++i)
      for (auto& k : keepers_) k->count_table_record(b + fmt::kBlockHeaderSize + size_t(i) * R, e.block);
  }
  for (auto& k : keepers_) {
    PDX_RETURN_IF_ERROR(k->end_compare(table_blocks));
    if (k->out_of_step()) PDX_RETURN_IF_ERROR(k->rebuild());
  }
  indexes_compared_ = true;
  return Status();
}

Status Writer::ready_table() {
  if (c_.dir->walked() && looked_) return Status();
  Status s = c_.dir->complete();
  if (looked_ && s.ok() && c_.dir->back_links_ok()) return s;
  // Under this store's write lock nobody else is storing: what looks wrong
  // is a store stopped part-way (completed) or damage (refused, unwritten).
  // A handle's first store looks at the whole table once, unless its open
  // did (a table small enough).
  bool repaired = false;
  PDX_RETURN_IF_ERROR(ready_for_stores(c_.fs, c_.path, c_.file, c_.header, c_.pager, &repaired));
  looked_ = true;
  if (!repaired && s.ok() && c_.dir->back_links_ok()) return Status();
  PDX_RETURN_IF_ERROR(c_.dir->build(*c_.pager, *c_.header));
  if (!repaired) return c_.dir->complete();
  return rebuild_index();
}

Status Writer::rebuild_index() {
  PDX_RETURN_IF_ERROR(c_.dir->complete());
  if (!c_.header->info.keyed) return Status();
  forget();
  // A stopped store may have left the secondary indexes behind the table
  // as well as the .PX.
  for (auto& k : keepers_) PDX_RETURN_IF_ERROR(k->rebuild());
  auto blocks = [&](uint32_t k) -> Result<const uint8_t*> {
    const uint8_t* b = nullptr;
    PDX_RETURN_IF_ERROR(c_.pager->read_block(k, &b));
    return b;
  };
  PDX_RETURN_IF_ERROR(px_.prepare_rebuild(c_.fs, c_.path, *c_.header, c_.dir->entries(), blocks));
  return px_.write_prepared();
}

Result<uint32_t> Writer::insert_once(uint32_t seq, const Record& rec) {
  PDX_RETURN_IF_ERROR(ready());
  Held held(c_.guard);
  moved_.clear();
  moved_to_.clear();
  WriteTx tx(c_.pager, *c_.header, *c_.dir, &chain_buffer_);
  std::vector<uint8_t> data;
  if (!c_.header->info.keyed && seq > c_.dir->record_count())
    return Status(err::kRecordGone, "Position " + std::to_string(seq) + " is past the end of the table (" +
                                        std::to_string(c_.dir->record_count()) + " records)");
  if (c_.header->info.keyed) {
    PDX_RETURN_IF_ERROR(check_record_size(rec));
    auto pos = find_key(tx, rec.data.data());
    if (!pos.ok()) return pos.status();
    // An auto-increment key is only known after prepare(); a plain key is
    // refused before anything goes to the .MB.
    if (pos->exact && !codec::all_zero(rec.data.data(), key_size_))
      return Status(err::kKeyViolation, "Key violation: a record with this key already exists");
  }
  Status st = prepare(rec, nullptr, tx, &data);
  if (!st.ok()) {
    if (blobs_) blobs_->abandon();
    return st;
  }
  Pos where;
  if (c_.header->info.keyed) {
    auto placed = place_keyed(tx, data.data());
    if (!placed.ok()) {
      if (blobs_) blobs_->abandon();
      return placed.status();
    }
    where = placed.value();
  } else {
    const auto& chain = tx.chain();
    where.entry = chain.empty() ? 0 : chain.size() - 1;
    where.at = chain.empty() ? 0 : chain.back().count;
    if (seq < c_.dir->record_count()) {
      where.entry = c_.dir->index_of(seq);
      where.at = seq - c_.dir->entries()[where.entry].first_seq;
    }
    PDX_RETURN_IF_ERROR(insert_at(tx, &where, data.data()));
  }
  IndexChange change;
  change.new_rec = data.data();
  change.new_block = tx.chain()[where.entry].block;
  PDX_RETURN_IF_ERROR(finish(tx, true, change));
  return seq_of(where);
}

namespace {
const Status& status_of(const Status& s) { return s; }
const Status& status_of(const Result<uint32_t>& r) { return r.status(); }
}  // namespace

// A store that finds a secondary index out of step with its table (written
// by a program that does not keep it) has written nothing; the index is
// built anew from the table and the store made again.
template <typename Store>
auto Writer::in_step(Store&& store) -> decltype(store()) {
  auto r = store();
  if (status_of(r).code() != err::kCorruptIndex) return r;
  bool rebuilt = false;
  for (auto& k : keepers_) {
    if (!k->out_of_step()) continue;
    PDX_RETURN_IF_ERROR(k->rebuild());
    rebuilt = true;
  }
  return rebuilt ? store() : r;
}

Result<uint32_t> Writer::insert(uint32_t seq, const Record& rec) {
  return in_step([&] { return insert_once(seq, rec); });
}

Result<uint32_t> Writer::modify(uint32_t seq, const Record& rec) {
  return in_step([&] { return modify_once(seq, rec); });
}

Status Writer::remove(uint32_t seq) {
  return in_step([&] { return remove_once(seq); });
}

Result<uint32_t> Writer::append(const Record& rec) {
  PDX_RETURN_IF_ERROR(ready());
  if (c_.header->info.keyed) return insert(0, rec);
  return insert(c_.dir->record_count(), rec);
}

Result<uint32_t> Writer::modify_once(uint32_t seq, const Record& rec) {
  PDX_RETURN_IF_ERROR(ready());
  Held held(c_.guard);
  moved_.clear();
  moved_to_.clear();
  if (seq >= c_.dir->record_count())
    return Status(err::kRecordGone, "Record " + std::to_string(seq) + " is not in the table (" +
                                        std::to_string(c_.dir->record_count()) + " records)");
  WriteTx tx(c_.pager, *c_.header, *c_.dir, &chain_buffer_);
  const size_t entry = c_.dir->index_of(seq);
  const uint32_t at = seq - c_.dir->entries()[entry].first_seq;
  const uint32_t R = tx.record_size();
  auto cur = tx.peek(tx.view()[entry].block);
  if (!cur.ok()) return cur.status();
  std::vector<uint8_t>& old = old_buf_;
  old.assign(cur.value() + fmt::kBlockHeaderSize + size_t(at) * R,
             cur.value() + fmt::kBlockHeaderSize + size_t(at + 1) * R);
  std::vector<uint8_t>& data = data_buf_;
  Status st = prepare(rec, old.data(), tx, &data);
  if (!st.ok()) {
    if (blobs_) blobs_->abandon();
    return st;
  }
  const bool key_changed = c_.header->info.keyed && std::memcmp(old.data(), data.data(), key_size_) != 0;
  bool in_place = !key_changed;
  if (key_changed) {
    auto keeps = keeps_place(tx, entry, at, data.data());
    if (!keeps.ok()) return keeps.status();
    in_place = keeps.value();
  }
  // A changed key in a block's first record is that block's index key.
  const bool index_changes = key_changed && at == 0;
  IndexChange change;
  change.old_rec = old.data();
  change.old_block = tx.view()[entry].block;
  change.new_rec = data.data();
  change.new_block = change.old_block;
  if (in_place && !index_changes && rec.new_blobs.empty() && c_.pager->checksum() == 0 &&
      tx.auto_inc() == fmt::le32(c_.header->raw.data() + fmt::kAutoInc)) {
    // The record changes where it stands and nothing else of the table
    // does: one write of its own bytes rather than of its whole block
    // (prepare() wrote nothing: there is no BLOb to store). Straight to the
    // file, unless a secondary index changes with it: then the record's
    // write and the indexes' are held and land as one.
    const bool with_indexes = keeps_indexes() && changes_indexes(change);
    if (with_indexes) PDX_RETURN_IF_ERROR(check_unique(change));
    // With a journal, the write joins the store the guard holds (as a lone
    // write would, without beginning it again); without one it is a lone
    // write, put back by hand if it fails.
    const bool held = with_indexes || (c_.guard != nullptr && c_.guard->journals());
    if (!held && c_.guard != nullptr) c_.guard->abandon();
    const uint32_t block = tx.view()[entry].block;
    st = c_.pager->write_in_block(block, fmt::kBlockHeaderSize + at * R, data.data(), R);
    if (held) {
      if (st.ok() && with_indexes) st = follow_indexes(change);
      PDX_RETURN_IF_ERROR(land(st));
      return seq;
    }
    if (!st.ok()) {
      // A failed write may have reached part of the record: the old bytes
      // go back, so the record is whole, old, as the caller is told.
      Status back = c_.pager->write_in_block(block, fmt::kBlockHeaderSize + at * R, old.data(), R);
      c_.pager->drop_cache();
      forget();
      if (!back.ok()) return st.with("Putting the record back failed as well; run 'pdxtool check' on the table");
      return st;
    }
    return seq;
  }
  if (in_place) {
    auto b = tx.block(tx.view()[entry].block);
    if (!b.ok()) return b.status();
    std::memcpy(b.value() + fmt::kBlockHeaderSize + size_t(at) * R, data.data(), R);
    PDX_RETURN_IF_ERROR(finish(tx, index_changes, change));
    return seq;
  }
  // A changed key: the record leaves its place and goes where its key sorts,
  // in one store; a key another record has is refused before anything moves.
  auto pos = find_key(tx, data.data());
  if (!pos.ok()) return pos.status();
  if (pos->exact) {
    if (blobs_) blobs_->abandon();
    return Status(err::kKeyViolation, "Key violation: a record with this key already exists");
  }
  PDX_RETURN_IF_ERROR(remove_at(tx, entry, at));
  auto placed = place_keyed(tx, data.data());
  if (!placed.ok()) return placed.status();
  change.new_block = tx.chain()[placed->entry].block;
  PDX_RETURN_IF_ERROR(finish(tx, true, change));
  return seq_of(placed.value());
}

Status Writer::remove_once(uint32_t seq) {
  PDX_RETURN_IF_ERROR(ready());
  Held held(c_.guard);
  moved_.clear();
  moved_to_.clear();
  if (seq >= c_.dir->record_count())
    return Status(err::kRecordGone, "Record " + std::to_string(seq) + " is not in the table (" +
                                        std::to_string(c_.dir->record_count()) + " records)");
  WriteTx tx(c_.pager, *c_.header, *c_.dir, &chain_buffer_);
  const size_t entry = c_.dir->index_of(seq);
  const uint32_t at = seq - c_.dir->entries()[entry].first_seq;
  const auto& fields = c_.header->fields;
  for (const auto& f : fields) {
    if (!is_blob(f.type)) continue;
    auto cur = tx.peek(tx.view()[entry].block);
    if (!cur.ok()) return cur.status();
    blobs()->release_later(cur.value() + fmt::kBlockHeaderSize + size_t(at) * tx.record_size() + f.offset, f);
  }
  IndexChange change;
  if (keeps_indexes()) {
    auto cur = tx.peek(tx.view()[entry].block);
    if (!cur.ok()) return cur.status();
    old_buf_.assign(cur.value() + fmt::kBlockHeaderSize + size_t(at) * tx.record_size(),
                    cur.value() + fmt::kBlockHeaderSize + size_t(at + 1) * tx.record_size());
    change.old_rec = old_buf_.data();
    change.old_block = tx.view()[entry].block;
  }
  PDX_RETURN_IF_ERROR(remove_at(tx, entry, at));
  return finish(tx, true, change);
}

Result<uint32_t> Writer::find_exact(const uint8_t* rec) {
  PDX_RETURN_IF_ERROR(ready());
  WriteTx tx(c_.pager, *c_.header, *c_.dir, &chain_buffer_);
  auto pos = find_key(tx, rec);
  if (!pos.ok()) return pos.status();
  if (!pos->exact)
    return Status(err::kCorruptIndex, "The index holds no record for a record of its table: it is not in step with "
                                      "the table (pdxtool repair rebuilds it)");
  return c_.dir->entries()[pos->entry].first_seq + pos->at;
}

Status Writer::scan_from(const uint8_t* rec, const std::function<bool(const uint8_t*)>& visit) {
  PDX_RETURN_IF_ERROR(ready());
  WriteTx tx(c_.pager, *c_.header, *c_.dir, &chain_buffer_);
  auto pos = find_key(tx, rec);
  if (!pos.ok()) return pos.status();
  const auto& chain = c_.dir->entries();
  const uint32_t R = c_.header->info.record_size;
  uint32_t at = pos->at;
  for (size_t e = pos->entry; e < chain.size(); ++e, at = 0) {
    const uint8_t* b = nullptr;
    PDX_RETURN_IF_ERROR(c_.pager->read_block(chain[e].block, &b));
    for (; at < chain[e].count; ++at)
      if (!visit(b + fmt::kBlockHeaderSize + size_t(at) * R)) return Status();
  }
  return Status();
}

}  // namespace pdx
