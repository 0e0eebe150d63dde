/*
 * Fetches the contents of BLOb fields, following the descriptor at the end of a record's field
 * into the .MB file. Reading and checking share one path: read_field settles whether the value is
 * blank, lies in the field's leader or is stored in the .MB, and read_stored tests the descriptor
 * against the block it names before copying anything out. File bytes all come through
 * read_block_bytes, which hides encryption from the rest. Contents that contradict the descriptor
 * or the block layout end as err::kCorruptBlob, while file errors pass through unchanged.
 */
#include "blob.h"

#include <algorithm>
#include <cstring>

#include "crypt.h"
#include "format.h"
#include "message.h"

namespace pdx {
namespace {

Status corrupt(std::string message) { return Status(err::kCorruptBlob, std::move(message)); }

}  // namespace

BlobDescriptor decode_blob_descriptor(const uint8_t* p) {
  BlobDescriptor d;
  // One word carries both values: 0x00003005 is the block at 0x3000 with index 5. A decoded offset
  // is therefore a multiple of 256, though not yet of 4 KB.
  uint32_t word = fmt::le32(p);
  d.block_offset = word & ~uint32_t{0xFF};
  d.index = static_cast<uint8_t>(word & 0xFF);
  d.length = fmt::le32(p + 4);
  d.mod_number = fmt::le16(p + 8);
  return d;
}

// Inverse of decode_blob_descriptor. The low byte of block_offset is masked off so that it cannot
// mix with the index; p needs room for ten bytes.
void encode_blob_descriptor(const BlobDescriptor& d, uint8_t* p) {
  fmt::put_le32(p, (d.block_offset & ~uint32_t{0xFF}) | d.index);
  fmt::put_le32(p + 4, d.length);
  fmt::put_le16(p + 8, d.mod_number);
}

Result<std::unique_ptr<BlobFile>> BlobFile::open(FileSystem* fs, const std::string& path,
                                                 bool writable, uint32_t checksum) {
  auto file = fs->open(path, writable ? OpenMode::kReadWrite : OpenMode::kRead);
  if (!file.ok()) return file.status();
  auto size = (*file)->size();
  if (!size.ok()) return size.status();
  if (*size < mb::kUnit)
    return corrupt(format_message(".MB file is %llu bytes, shorter than its 4 KB header block",
                                  static_cast<unsigned long long>(*size)));
  std::unique_ptr<BlobFile> blob(new BlobFile(std::move(file).value(), *size, checksum));
  std::vector<uint8_t> head;
  // The header goes through the decrypting read too, so a wrong checksum usually shows up here as
  // an impossible block type.
  PDX_RETURN_IF_ERROR(blob->read_block_bytes(0, 0, 5, &head));
  if (head[0] != mb::kTypeHeader)
    return corrupt(format_message("first block of the .MB is of type %u, not a header block%s",
                                  head[0], checksum ? " (wrong password checksum?)" : ""));
  blob->mod_count_ = fmt::le16(head.data() + 3);
  return blob;
}

// Returns exactly n bytes from skip bytes into the block. Callers first make sure that this range
// lies within size_, and for an encrypted file block_offset must be a multiple of the chunk size,
// because the rounding is done relative to it.
Status BlobFile::read_block_bytes(uint64_t block_offset, uint32_t skip, uint32_t n,
                                  std::vector<uint8_t>* out) {
  // Encrypted files can only be decrypted in whole 256-byte chunks.
  uint64_t start = block_offset + skip, end = start + n;
  if (checksum_) {
    // With skip 9 and n 300, bytes 0 to 512 of the block are read and from becomes 9.
    start = block_offset + (skip & ~uint32_t{crypt::kChunk - 1});
    end = block_offset + ((uint64_t{skip} + n + crypt::kChunk - 1) & ~uint64_t{crypt::kChunk - 1});
    // Rounding up may go past the end of the file; unclamped, the read would come back short and
    // be reported as damage.
    end = std::min(end, size_);
  }
  std::vector<uint8_t> buf(end - start);
  size_t got = 0;
  PDX_RETURN_IF_ERROR(file_->read_at(start, buf.data(), buf.size(), &got));
  if (got < buf.size())
    return corrupt(format_message(".MB file ends at 0x%llX inside the block at 0x%llX",
                                  static_cast<unsigned long long>(start + got),
                                  static_cast<unsigned long long>(block_offset)));
  if (checksum_) crypt::decrypt_mb(buf.data(), buf.size(), start, checksum_);
  // Zero for a plain file, where start is already the first byte wanted.
  size_t from = block_offset + skip - start;
  out->assign(buf.begin() + from, buf.begin() + from + n);
  return Status();
}

// The descriptor comes from the record and may be damaged, so its offset is tested before the
// first read. *mod is set only once the block has passed its checks.
Status BlobFile::read_stored(const BlobDescriptor& d, std::vector<uint8_t>* out, uint16_t* mod) {
  const unsigned long long at = d.block_offset;
  if (d.block_offset % mb::kUnit != 0)
    return corrupt(format_message("BLOb at .MB offset 0x%llX is not on a 4 KB block boundary", at));
  if (d.block_offset == 0)
    return corrupt(format_message("BLOb (index 0x%02X) points into the .MB header block", d.index));
  // Widened to 64 bits, since an offset near 4 GB would wrap in 32 and pass.
  if (uint64_t{d.block_offset} + mb::kUnit > size_)
    return corrupt(
        format_message("BLOb at offset 0x%llX points past the end of the .MB file (0x%llX bytes)",
                       at, static_cast<unsigned long long>(size_)));

  if (d.index == mb::kSingleIndex) {
    std::vector<uint8_t> head;
    PDX_RETURN_IF_ERROR(read_block_bytes(d.block_offset, 0, mb::kSingleHeader, &head));
    if (head[0] != mb::kTypeSingle)
      return corrupt(
          format_message("block at 0x%llX is of type %u, not a single-BLOb block", at, head[0]));
    uint64_t units = fmt::le16(head.data() + 1);
    uint32_t length = fmt::le32(head.data() + 3);
    if (units == 0 || d.block_offset + units * mb::kUnit > size_)
      return corrupt(
          format_message("block at 0x%llX of %llu units runs past the end of the .MB file", at,
                         static_cast<unsigned long long>(units)));
    // Tested before the contents are read, so a damaged length never sizes the buffer.
    if (length != d.length)
      return corrupt(format_message(
          "block at 0x%llX holds %u bytes, the record's descriptor says %u", at, length, d.length));
    if (uint64_t{mb::kSingleHeader} + length > units * mb::kUnit)
      return corrupt(
          format_message("BLOb of %u bytes does not fit its block at 0x%llX", length, at));
    *mod = fmt::le16(head.data() + 7);
    return read_block_bytes(d.block_offset, mb::kSingleHeader, length, out);
  }

  if (d.index >= mb::kSlots)
    return corrupt(format_message("BLOb at 0x%llX has index 0x%02X, neither a slot (0-63) nor 0xFF",
                                  at, d.index));
  std::vector<uint8_t> block;
  PDX_RETURN_IF_ERROR(read_block_bytes(d.block_offset, 0, mb::kUnit, &block));
  if (block[0] != mb::kTypeSuballocated)
    return corrupt(
        format_message("block at 0x%llX is of type %u, not a sub-allocated block", at, block[0]));
  const uint8_t* e = block.data() + mb::kSlotTable + mb::kSlotEntry * d.index;
  // Start and length are kept in 16-byte chunks, with the bytes used in the last chunk apart.
  // Entry bytes 21, 3 and a last of 5 mean offset 336 and (3 - 1) * 16 + 5 = 37 bytes.
  uint32_t start = e[0] * 16u, chunks = e[1], last = e[4];
  if (e[0] == 0) return corrupt(format_message("slot %u of block 0x%llX is free", d.index, at));
  if (last == 0) return corrupt(format_message("slot %u of block 0x%llX is deleted", d.index, at));
  // Zero chunks must be refused before the length is computed, as chunks - 1 would wrap.
  if (chunks == 0 || last > 16)
    return corrupt(format_message(
        "slot %u of block 0x%llX has an impossible length (%u chunks, %u in the last)", d.index, at,
        chunks, last));
  uint32_t length = (chunks - 1) * 16 + last;
  // Tests the full extent of the chunks, not just the bytes used, which also keeps the copy below
  // inside the block.
  if (start < mb::kSlotDataStart || start + chunks * 16 > mb::kUnit)
    return corrupt(
        format_message("slot %u of block 0x%llX lies outside the block's data area (0x%X..0x%X)",
                       d.index, at, start, start + chunks * 16));
  if (length != d.length)
    return corrupt(
        format_message("slot %u of block 0x%llX holds %u bytes, the record's descriptor says %u",
                       d.index, at, length, d.length));
  *mod = fmt::le16(e + 2);
  out->assign(block.begin() + start, block.begin() + start + length);
  return Status();
}

Status BlobFile::read(const uint8_t* field_bytes, size_t field_size, FieldType type,
                      std::vector<uint8_t>* out) {
  Located loc;
  return read_field(field_bytes, field_size, type, out, &loc);
}

// Adds one problem when the value cannot be read; otherwise the leader and the modification number
// are compared separately, so both can be reported.
void BlobFile::check(const uint8_t* field_bytes, size_t field_size, FieldType type,
                     std::vector<Problem>* problems) {
  Located loc;
  std::vector<uint8_t> bytes;
  Status st = read_field(field_bytes, field_size, type, &bytes, &loc);
  if (!st.ok()) {
    problems->push_back({"blob", st.message()});
    return;
  }
  // A blank value or one held in the leader has no second copy to compare.
  if (!loc.from_mb) return;
  size_t leader = field_size - mb::kDescriptorSize;
  // A value shorter than the leader is compared only over its own length. For a graphic, bytes no
  // longer has its prefix, so the leader is matched against the picture itself.
  size_t n = std::min(leader, bytes.size());
  if (std::memcmp(field_bytes, bytes.data(), n) != 0)
    problems->push_back(
        {"blob", format_message("leader of the BLOb at 0x%X is not a copy of its first %zu bytes",
                                loc.desc.block_offset, n)});
  if (loc.desc.mod_number != loc.stored_mod)
    problems->push_back(
        {"blob", format_message("BLOb at 0x%X: modification number %u in the record, %u in the .MB",
                                loc.desc.block_offset, loc.desc.mod_number, loc.stored_mod)});
}

// Leaves out empty on every failure. loc->desc is filled as soon as the field is long enough, and
// loc->from_mb is set before the .MB is touched.
Status BlobFile::read_field(const uint8_t* field, size_t field_size, FieldType type,
                            std::vector<uint8_t>* out, Located* loc) {
  out->clear();
  if (field_size < mb::kDescriptorSize)
    return corrupt(format_message("BLOb field of %zu bytes is shorter than its 10-byte descriptor",
                                  field_size));
  const size_t leader = field_size - mb::kDescriptorSize;
  loc->desc = decode_blob_descriptor(field + leader);
  const BlobDescriptor& d = loc->desc;
  // Length alone decides blank, so the offset and index of such a descriptor are not examined.
  if (d.length == 0) return Status();  // blank
  if (d.in_leader()) {
    // A longer length would take descriptor bytes for contents.
    if (d.length > leader)
      return corrupt(format_message("BLOb of %u bytes is said to lie in a leader of %zu bytes",
                                    d.length, leader));
    out->assign(field, field + d.length);
    return Status();
  }
  loc->from_mb = true;
  Status st = read_stored(d, out, &loc->stored_mod);
  if (!st.ok()) {
    out->clear();
    return st;
  }
  if (type == FieldType::kGraphic) {
    // The size in the prefix excludes the prefix, while the descriptor's length includes it. When
    // the contents are too short to hold a prefix, picture is 0 merely for the message.
    uint32_t picture = out->size() >= mb::kGraphicPrefix ? fmt::le32(out->data() + 4) : 0;
    if (out->size() < mb::kGraphicPrefix || picture != out->size() - mb::kGraphicPrefix) {
      Status bad =
          corrupt(format_message("graphic BLOb at 0x%X: its prefix gives a picture of %u bytes, "
                                 "the descriptor %u bytes with the prefix",
                                 d.block_offset, picture, d.length));
      out->clear();
      return bad;
    }
    out->erase(out->begin(), out->begin() + mb::kGraphicPrefix);
  }
  return Status();
}

}  // namespace pdx
