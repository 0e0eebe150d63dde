/*
 * Keeps one maintained index in step with changes to its table. entry_of turns a table record and
 * its block into an index entry; insert, remove and replace apply such entries to the .X through a
 * Writer, which open() sets up at first use and forget() drops. A failure that shows the index
 * does not match the table sets out_of_step_, and of the methods here only rebuild() clears it.
 * For a full comparison call begin_compare, then count_table_record for every table record, then
 * end_compare, which weighs count, sum and order against the .X.
 */
#include "secondary_update.h"

#include <cstring>

#include "format.h"
#include "lock.h"
#include "secondary_build.h"
#include "writer.h"

namespace pdx {

IndexKeeper::IndexKeeper(FileSystem* fs, std::string table_path, SecondaryIndex index, const TableHeader* table)
    : fs_(fs), table_path_(std::move(table_path)), index_(std::move(index)), table_(table) {}

IndexKeeper::~IndexKeeper() = default;

void IndexKeeper::entry_of(const uint8_t* rec, uint16_t block, std::vector<uint8_t>* out) const {
  out->resize(index_.header.info.record_size);
  make_index_record(index_, *table_, rec, block, out->data());
}

// The writer goes first because it was given pointers to the pager and the file, and the pager one
// to the file.
void IndexKeeper::forget() {
  writer_.reset();
  pager_.reset();
  file_.reset();
}

// Only the opening call compares counts, so it must come while table and index agree: if the table
// header already says 301 and the .X still 300, it fails and marks the index out of step.
Status IndexKeeper::open() {
  if (writer_) return Status();
  auto file = fs_->open(index_.x_path, OpenMode::kReadWrite);
  if (!file.ok()) return Status(file.status()).with(index_.x_path);
  auto header = read_header(*file.value(), HeaderKind::kTableOrIndex);
  if (!header.ok()) return Status(header.status()).with(index_.x_path);
  // The index's shape is what the table was opened with (another handle
  // may have built it anew meanwhile, with a header of its own).
  if (header.value().info.record_size != index_.header.info.record_size ||
      header.value().info.key_fields != index_.header.info.key_fields)
    return Status(err::kCorruptIndex, "The secondary index changed while the table was open").with(index_.x_path);
  // One record per table record, or the index is not of this table's state
  // (a program that does not keep it wrote the table).
  if (header.value().num_records != table_->num_records)
    return out_of_step(Status(err::kCorruptIndex, "The secondary index " + index_.name + " holds " +
                                          std::to_string(header.value().num_records) + " records, its table " +
                                          std::to_string(table_->num_records) + ": it is out of step")
                           .with(index_.x_path));
  file_ = std::move(file.value());
  header_ = std::move(header.value());
  pager_ = std::make_unique<Pager>(file_.get(), header_.info.header_size, header_.info.block_size, header_.checksum);
  Status st = pager_->reset();
  if (st.ok()) st = dir_.build(*pager_, header_);
  if (st.ok()) st = dir_.complete();
  // A set writer_ is what marks the index as open, so a failure before that drops the rest and the
  // next call starts afresh.
  if (!st.ok()) {
    forget();
    return st.with(index_.x_path);
  }
  WriteContext ctx;
  ctx.fs = fs_;
  ctx.path = index_.x_path;
  ctx.file = file_.get();
  ctx.header = &header_;
  ctx.pager = pager_.get();
  ctx.dir = &dir_;
  ctx.index = &index_;
  writer_ = std::make_unique<Writer>(ctx);
  return Status();
}

// old_entry is null for a new record. For a changed one, an entry equal to it up to Blk Num is the
// record itself and does not count, even if its block differs. insert and replace do not call
// this.
Status IndexKeeper::check_unique(const uint8_t* entry, const uint8_t* old_entry) {
  if (!index_.unique) return Status();
  PDX_RETURN_IF_ERROR(open());
  // The first record with these index values sorts at or after the values
  // with a blank key part; the records with equal values follow it.
  std::vector<uint8_t> probe(entry, entry + index_.header.info.record_size);
  const auto& xf = index_.header.fields;
  for (size_t i = index_.fields.size(); i < xf.size(); ++i) std::memset(probe.data() + xf[i].offset, 0, xf[i].size);
  bool taken = false;
  const uint32_t key_bytes = xf.back().offset;
  PDX_RETURN_IF_ERROR(writer_->scan_from(probe.data(), [&](const uint8_t* r) {
    if (!same_index_values(index_, r, entry)) return false;
    if (old_entry == nullptr || std::memcmp(r, old_entry, key_bytes) != 0) taken = true;
    return !taken;
  }));
  if (taken)
    return Status(err::kKeyViolation, "Key violation: the unique index " + index_.name +
                                          " already holds these values");
  return Status();
}

// An entry carries the table's key, so a key violation in the .X means a repeated record, not a
// duplicate from the user, and is reported as corruption. Codes other than kCorruptIndex pass
// without setting the flag.
Status IndexKeeper::out_of_step(Status st) {
  if (st.code() == err::kKeyViolation)
    st = Status(err::kCorruptIndex, "The secondary index " + index_.name + " holds a record twice").with(index_.x_path);
  if (st.code() == err::kCorruptIndex) out_of_step_ = true;
  return st;
}

Status IndexKeeper::insert(const uint8_t* entry) {
  PDX_RETURN_IF_ERROR(open());
  rec_.data.assign(entry, entry + index_.header.info.record_size);
  auto r = writer_->insert(0, rec_);
  return r.ok() ? Status() : out_of_step(Status(r.status()).with(index_.x_path));
}

Status IndexKeeper::remove(const uint8_t* entry) {
  PDX_RETURN_IF_ERROR(open());
  auto seq = writer_->find_exact(entry);
  if (!seq.ok()) return out_of_step(Status(seq.status()).with(index_.x_path));
  return writer_->remove(seq.value());
}

Status IndexKeeper::replace(const uint8_t* old_entry, const uint8_t* entry) {
  PDX_RETURN_IF_ERROR(open());
  auto seq = writer_->find_exact(old_entry);
  if (!seq.ok()) return out_of_step(Status(seq.status()).with(index_.x_path));
  rec_.data.assign(entry, entry + index_.header.info.record_size);
  auto r = writer_->modify(seq.value(), rec_);
  return r.ok() ? Status() : out_of_step(Status(r.status()).with(index_.x_path));
}

void IndexKeeper::begin_compare() {
  table_count_ = 0;
  table_sum_ = 0;
}

// Table order and index order differ; a sum comes out the same in either, so no sorting is needed.
void IndexKeeper::count_table_record(const uint8_t* rec, uint16_t block) {
  entry_of(rec, block, &entry_);
  table_sum_ += TableLocks::identity_of(entry_.data(), index_.key_bytes);
  ++table_count_;
}

// An ok status does not mean a match: a mismatch only sets out_of_step_, and an error means the
// comparison could not be done.
Status IndexKeeper::end_compare(const std::vector<bool>& table_blocks) {
  Status st = open();
  if (!st.ok()) {
    // Counts that differ, or a .X that does not read whole: a rebuild
    // writes it anew.
    const uint16_t c = st.code();
    if (c == err::kCorruptIndex || c == err::kCorruptChain || c == err::kCorruptBlock || c == err::kCorruptCount ||
        c == err::kCorruptHeader) {
      forget();
      out_of_step_ = true;
      return Status();
    }
    return st;
  }
  const uint32_t X = header_.info.record_size;
  uint64_t count = 0, sum = 0;
  const uint8_t* prev = nullptr;
  std::vector<uint8_t> last;
  bool in_order = true;
  for (const auto& e : dir_.entries()) {
    const uint8_t* b = nullptr;
    PDX_RETURN_IF_ERROR(pager_->read_block(e.block, &b));
    for (uint32_t i = 0; i < e.count && in_order; ++i) {
      const uint8_t* r = b + fmt::kBlockHeaderSize + size_t(i) * X;
      const uint16_t names = index_record_block(index_, r);
      // Two equal entries in a row count as disorder. The size test comes before the lookup, so an
      // entry naming block 999 cannot index past table_blocks.
      in_order = (prev == nullptr || compare_index_records(index_, prev, r) < 0) && names < table_blocks.size() &&
                 table_blocks[names];
      sum += TableLocks::identity_of(r, index_.key_bytes);
      ++count;
      prev = r;
    }
    if (!in_order) break;
    // The block's last record, for the order across the next block's first.
    if (e.count > 0) {
      last.assign(b + fmt::kBlockHeaderSize + size_t(e.count - 1) * X, b + fmt::kBlockHeaderSize + size_t(e.count) * X);
      prev = last.data();
    }
  }
  // Counts alone would miss one entry lost and another one extra, 300 against 300; the sums tell
  // these apart unless they happen to coincide.
  if (!in_order || count != table_count_ || sum != table_sum_) out_of_step_ = true;
  return Status();
}

Status IndexKeeper::rebuild() {
  // Closed before the new files take the old paths, so no writer or pager still works on the
  // replaced .X.
  forget();
  PDX_RETURN_IF_ERROR(rebuild_secondary_index(fs_, table_path_, index_));
  // The new .X describes the same index; its header is ours now.
  auto fresh = read_secondary_index(fs_, index_.x_path, *table_);
  if (!fresh.ok()) return fresh.status();
  index_ = std::move(fresh.value());
  out_of_step_ = false;
  return Status();
}

}  // namespace pdx
