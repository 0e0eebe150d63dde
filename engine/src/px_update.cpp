#include "px_update.h"

#include <cstring>

#include "format.h"
#include "px_build.h"
#include "table_impl.h"

namespace pdx {

Status PxKeeper::prepare(FileSystem* fs, const std::string& db_path, const TableHeader& header,
                         const std::vector<PxBlock>& chain) {
  PxSpec table_spec;
  table_spec.version = header.info.version_byte;
  for (int i = 0; i < header.info.key_fields; ++i) table_spec.keys.push_back(header.fields[i]);
  table_spec.sort_order = header.info.sort_order;
  table_spec.checksum = header.checksum;
  const size_t slash = db_path.rfind('/');
  table_spec.table_name = slash == std::string::npos ? db_path : db_path.substr(slash + 1);
  table_spec.block_size = px_block_size(table_spec, header.info.block_size);
  table_spec.change_count = static_cast<uint8_t>(header.raw[fmt::kChangeCount1] ? header.raw[fmt::kChangeCount1] : 1);

  if (!file_) {
    std::string px_path = find_companion(fs, db_path, ".PX");
    const bool exists = !px_path.empty();
    if (!exists) {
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
  }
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

  // Built in memory, then written with one write: the index file is small
  // and a file grown block by block costs a system call per block.
  const std::unique_ptr<FileSystem> mem = make_memory_file_system();
  std::vector<uint8_t> bytes;
  {
    auto file = mem->open("px", OpenMode::kCreate);
    if (!file.ok()) return file.status();
    PxWriter w(file.value().get(), table_spec);
    for (const auto& b : chain) {
      if (b.count == 0) continue;
      PDX_RETURN_IF_ERROR(w.add(b.first_key->data(), static_cast<uint16_t>(b.block), b.count));
    }
    PDX_RETURN_IF_ERROR(w.finish());
    auto size = file.value()->size();
    if (!size.ok()) return size.status();
    bytes.resize(size.value());
    size_t got = 0;
    PDX_RETURN_IF_ERROR(file.value()->read_at(0, bytes.data(), bytes.size(), &got));
  }
  next_header_ = table_spec.version <= fmt::kVersion30 ? px_real_header_size(table_spec) : fmt::le16(bytes.data() + fmt::kHeaderSize);
  next_ = std::move(bytes);
  plan_runs();
  return Status();
}

void PxKeeper::plan_runs() {
  runs_.clear();
  const std::vector<uint8_t>& bytes = next_;
  const size_t hs = std::min(next_header_, bytes.size());
  auto add_runs = [&](size_t from, size_t to) {
    size_t i = from;
    const size_t both = std::min(to, bytes_.size());
    while (i < to) {
      if (i < bytes_.size() && bytes_[i] == bytes[i]) {
        // Most of the index is unchanged: pass over equal bytes in chunks.
        while (i + 64 <= both && std::memcmp(&bytes_[i], &bytes[i], 64) == 0) i += 64;
        while (i < both && bytes_[i] == bytes[i]) ++i;
        continue;
      }
      size_t j = i;
      // Small equal gaps are written through: one write is cheaper than two.
      while (j < to && (j >= bytes_.size() || bytes_[j] != bytes[j] ||
                        (j + 16 < to && j + 16 < bytes_.size() && std::memcmp(&bytes_[j], &bytes[j], 16) != 0)))
        ++j;
      runs_.push_back({i, j - i});
      i = j;
    }
  };
  add_runs(hs, bytes.size());
  add_runs(0, hs);  // the header's last
}

Status PxKeeper::touch_pages() {
  for (const auto& [at, n] : runs_)
    for (uint64_t p = at; p < at + n && p < bytes_.size(); p = (p / 4096 + 1) * 4096)
      PDX_RETURN_IF_ERROR(file_->write_at(p, &bytes_[p], 1));
  return Status();
}

Status PxKeeper::write_prepared() {
  // Everything was decided by prepare(): only the copies remain.
  Status st;
  for (const auto& [at, n] : runs_) {
    st = file_->write_at(at, next_.data() + at, n);
    if (!st.ok()) break;
  }
  if (st.ok() && bytes_.size() > next_.size()) st = file_->truncate(next_.size());
  runs_.clear();
  if (!st.ok()) {
    forget();
    return st;
  }
  bytes_ = std::move(next_);
  next_.clear();
  return Status();
}

}  // namespace pdx
