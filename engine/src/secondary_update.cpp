#include "secondary_update.h"

#include <cstring>

#include "format.h"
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

void IndexKeeper::forget() {
  writer_.reset();
  pager_.reset();
  file_.reset();
}

Status IndexKeeper::open() {
  if (writer_) return Status();
  auto file = fs_->open(index_.x_path, OpenMode::kReadWrite);
  if (!file.ok()) return Status(file.status()).with(index_.x_path);
  auto header = read_header(*file.value(), HeaderKind::kTableOrIndex);
  if (!header.ok()) return Status(header.status()).with(index_.x_path);
  // The index's shape is what the table was opened with; only its
  // bookkeeping changes from store to store.
  if (header.value().raw.size() != index_.header.raw.size() ||
      header.value().info.record_size != index_.header.info.record_size ||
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

Status IndexKeeper::compare_with(const TableHeader& table, const std::vector<uint8_t>& records,
                                 const std::vector<uint16_t>& blocks) {
  std::vector<uint8_t> want, got;
  PDX_RETURN_IF_ERROR(index_records_for(index_, table, records, blocks, &want));
  TableHeader x;
  std::vector<uint16_t> x_blocks;
  Status st = read_chain_records(fs_, index_.x_path, &x, &got, &x_blocks);
  if (st.code() == err::kCorruptChain || st.code() == err::kCorruptBlock) {
    out_of_step_ = true;  // a rebuild writes it whole again
    return Status();
  }
  PDX_RETURN_IF_ERROR(st);
  const size_t X = index_.header.info.record_size;
  const size_t key_bytes = index_.header.fields.back().offset;
  bool same = got.size() == want.size() && x.info.record_size == X;
  const std::vector<bool> in_table = [&] {
    std::vector<bool> v(size_t(fmt::kMaxBlocks16) + 1, false);
    for (uint16_t b : blocks) v[b] = true;
    return v;
  }();
  for (size_t i = 0; same && i < want.size() / X; ++i)
    same = std::memcmp(want.data() + i * X, got.data() + i * X, key_bytes) == 0 &&
           in_table[index_record_block(index_, got.data() + i * X)];
  if (!same) out_of_step_ = true;
  return Status();
}

Status IndexKeeper::rebuild() {
  forget();
  Status st = rebuild_secondary_index(fs_, table_path_, index_);
  if (st.ok()) out_of_step_ = false;
  return st;
}

}  // namespace pdx
