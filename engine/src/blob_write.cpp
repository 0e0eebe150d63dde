/*
 * Stores new BLObs in the .MB and frees the space of old ones. store() keeps data that fits in the
 * field's leader there; longer data gets a type-2 block of its own, from the free list or at the
 * file's end, and the field a leader and descriptor. Freeing takes two steps: release_later()
 * notes the old place and release_pending() frees it, so the record can be written in between. The
 * open file, its size, the free list and the header's count are shared state, which open_mb()
 * builds on first use and forget() drops.
 */
#include "blob_write.h"

#include <cstring>

#include "blob.h"
#include "crypt.h"
#include "format.h"
#include "table_impl.h"

namespace pdx {

BlobWriter::BlobWriter(FileSystem* fs, std::string db_path, uint32_t checksum)
    : fs_(fs), db_path_(std::move(db_path)), checksum_(checksum) {}
BlobWriter::~BlobWriter() = default;

void BlobWriter::forget() {
  file_.reset();
  free_.clear();
  // A store that failed must not free, in a later store, what its record
  // still points at.
  pending_.clear();
  written_.clear();
}

// Takes the bytes by value because encryption changes them in place. size_ grows only after the
// write has succeeded.
Status BlobWriter::write_bytes(uint64_t offset, std::vector<uint8_t> bytes) {
  if (checksum_ != 0) crypt::encrypt_mb(bytes.data(), bytes.size(), offset, checksum_);
  PDX_RETURN_IF_ERROR(file_->write_at(offset, bytes.data(), bytes.size()));
  if (offset + bytes.size() > size_) size_ = offset + bytes.size();
  return Status();
}

// Returns decrypted bytes, and treats a short read as corruption rather than handing back a partly
// filled buffer.
Result<std::vector<uint8_t>> BlobWriter::read_chunk(uint64_t offset, size_t n) {
  std::vector<uint8_t> c(n);
  size_t got = 0;
  PDX_RETURN_IF_ERROR(file_->read_at(offset, c.data(), c.size(), &got));
  if (got != c.size()) return Status(err::kCorruptBlob, "Corrupt BLOb: .MB cut short at " + std::to_string(offset));
  if (checksum_ != 0) crypt::decrypt_mb(c.data(), c.size(), offset, checksum_);
  return c;
}

Status BlobWriter::open_mb() {
  if (file_) return Status();
  std::string path = find_companion(fs_, db_path_, ".MB");
  if (path.empty()) {
    // A table with BLOb fields and no .MB yet: make the header block.
    const size_t dot = db_path_.rfind('.');
    // Swaps the extension, so orders.db gives orders.MB; a path without a dot just gets .MB
    // appended.
    path = (dot == std::string::npos ? db_path_ : db_path_.substr(0, dot)) + ".MB";
    auto f = fs_->open(path, OpenMode::kCreate);
    if (!f.ok()) return f.status();
    file_ = std::move(f.value());
    size_ = 0;
    std::vector<uint8_t> h(mb::kUnit, 0);
    const uint8_t fixed[] = {0x82, 0x73, 0x02, 0x00, 0x29};
    h[0] = mb::kTypeHeader;
    fmt::put_le16(&h[1], 1);
    // The modification count starts at 1, so the first BLOb stored gets 2.
    fmt::put_le16(&h[3], 1);
    std::memcpy(&h[5], fixed, sizeof fixed);
    fmt::put_le16(&h[0x0B], 0x1000);
    fmt::put_le16(&h[0x0D], 0x1000);
    h[0x10] = 0x10;
    fmt::put_le16(&h[0x11], 0x0040);
    fmt::put_le16(&h[0x13], 0x0800);
    fmt::put_le16(&h[0x29], 0x02A1);
    PDX_RETURN_IF_ERROR(write_bytes(0, std::move(h)));
  } else {
    auto f = fs_->open(path, OpenMode::kReadWrite);
    if (!f.ok()) return f.status();
    file_ = std::move(f.value());
    auto sz = file_->size();
    if (!sz.ok()) return sz.status();
    // Rounds down to whole blocks: 10000 bytes count as 8192, so an appended block starts on a 4
    // KB boundary.
    size_ = sz.value() / mb::kUnit * mb::kUnit;
  }
  auto head = read_chunk(0);
  if (!head.ok()) return head.status();
  mod_ = fmt::le16(head.value().data() + 3);
  // Free blocks, for reuse.
  free_.clear();
  // Jumps from block to block by their unit counts: one of 5 units at 0x1000 leads to 0x6000.
  for (uint64_t at = mb::kUnit; at < size_;) {
    auto c = read_chunk(at);
    if (!c.ok()) return c.status();
    const uint8_t type = c.value()[0];
    uint32_t units = fmt::le16(c.value().data() + 1);
    // A sub-allocated block takes one unit whatever its word says.
    if (type == mb::kTypeSuballocated) units = 1;
    if (units == 0) break;  // unreadable from here on; only append
    if (type == mb::kTypeFree) free_.push_back({at, units});
    at += uint64_t(units) * mb::kUnit;
  }
  return Status();
}

Status BlobWriter::store(const FieldDesc& f, const std::vector<uint8_t>& data, uint8_t* field) {
  const size_t leader = f.size - fmt::kBlobDescriptorSize;
  // A blank field is all zeros. After an error the field stays zeroed, so the caller must not
  // write the record then.
  std::memset(field, 0, f.size);
  if (data.empty()) return Status();
  if (data.size() > 0x7FFFFFF0u) return Status(err::kTableFull, "BLOb of " + std::to_string(data.size()) + " bytes is too large");
  if (data.size() <= leader) {
    std::memcpy(field, data.data(), data.size());
    // The offset and index stay 0, which marks the BLOb as held in the leader.
    fmt::put_le32(field + leader + 4, static_cast<uint32_t>(data.size()));
    return Status();
  }
  PDX_RETURN_IF_ERROR(open_mb());
  std::vector<uint8_t> stored;
  if (f.type == FieldType::kGraphic) {
    stored.assign({0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0});
    fmt::put_le32(stored.data() + 4, static_cast<uint32_t>(data.size()));
  }
  stored.insert(stored.end(), data.begin(), data.end());
  // Rounds up, counting the 9-byte block header: 4087 stored bytes fill one unit, 4088 need two.
  const uint64_t units = (mb::kSingleHeader + stored.size() + mb::kUnit - 1) / mb::kUnit;
  if (units > 0xFFFF) return Status(err::kTableFull, "BLOb of " + std::to_string(data.size()) + " bytes is too large");
  uint64_t at = size_;
  for (size_t i = 0; i < free_.size(); ++i)
    if (free_[i].second == units) {
      at = free_[i].first;
      free_.erase(free_.begin() + i);
      break;
    }
  // The descriptor holds the offset in 32 bits.
  if (at + units * mb::kUnit > 0xFFFFFF00u) return Status(err::kTableFull, "The .MB file is full");
  const uint16_t mod = static_cast<uint16_t>(mod_ + 1 == 0 ? 1 : mod_ + 1);
  std::vector<uint8_t> block(units * mb::kUnit, 0);
  block[0] = mb::kTypeSingle;
  fmt::put_le16(&block[1], static_cast<uint16_t>(units));
  fmt::put_le32(&block[3], static_cast<uint32_t>(stored.size()));
  fmt::put_le16(&block[7], mod);
  std::memcpy(&block[mb::kSingleHeader], stored.data(), stored.size());
  // The block first, then the header's count: a record is written only after both.
  PDX_RETURN_IF_ERROR(write_bytes(at, std::move(block)));
  auto head = read_chunk(0);
  if (!head.ok()) return head.status();
  fmt::put_le16(head.value().data() + 3, mod);
  PDX_RETURN_IF_ERROR(write_bytes(0, std::move(head.value())));
  mod_ = mod;
  // The leader copies the picture without its prefix, while the descriptor's length counts the
  // prefix.
  std::memcpy(field, data.data(), leader);
  BlobDescriptor d;
  d.block_offset = static_cast<uint32_t>(at);
  d.index = mb::kSingleIndex;
  d.length = static_cast<uint32_t>(stored.size());
  d.mod_number = mod;
  encode_blob_descriptor(d, field + leader);
  // A block offset has a zero low byte, so the index fits there: 0x6000 gives 0x60FF.
  written_.push_back(static_cast<uint32_t>(at) | mb::kSingleIndex);
  return Status();
}

// Must run before the field is overwritten, since it reads the old descriptor. Zero means there is
// nothing in the .MB to free.
void BlobWriter::release_later(const uint8_t* field, const FieldDesc& f) {
  const uint32_t where = fmt::le32(field + f.size - fmt::kBlobDescriptorSize);
  if (where != 0) pending_.push_back(where);
}

Status BlobWriter::free_at(uint32_t where) {
  PDX_RETURN_IF_ERROR(open_mb());
  // Splits the word again: 0x103F is slot 63 of the block at 0x1000.
  const uint64_t at = where & ~uint32_t{0xFF};
  const uint8_t index = static_cast<uint8_t>(where & 0xFF);
  if (at == 0 || at + mb::kUnit > size_) return Status();  // nothing we can free safely
  // Two chunks hold every slot entry of a sub-allocated block.
  auto c = read_chunk(at, 2 * crypt::kChunk);
  if (!c.ok()) return c.status();
  std::vector<uint8_t>& b = c.value();
  // Index and block type must agree; otherwise the block is left as it is.
  if (index == mb::kSingleIndex && b[0] == mb::kTypeSingle) {
    b[0] = mb::kTypeFree;
    // The unit count stays in the block, so a later scan in open_mb() finds the same free space.
    free_.push_back({at, fmt::le16(b.data() + 1)});
  } else if (index < mb::kSlots && b[0] == mb::kTypeSuballocated) {
    // A slot entry with data offset 0 is free.
    std::memset(b.data() + mb::kSlotTable + mb::kSlotEntry * index, 0, mb::kSlotEntry);
  } else {
    return Status();
  }
  return write_bytes(at, std::move(b));
}

Status BlobWriter::release_pending() {
  written_.clear();
  std::vector<uint32_t> p;
  // The list is emptied before freeing starts, so after an error the places not reached stay
  // occupied and are not tried again.
  p.swap(pending_);
  for (uint32_t w : p) PDX_RETURN_IF_ERROR(free_at(w));
  return Status();
}

void BlobWriter::abandon() { forget(); }

}  // namespace pdx
