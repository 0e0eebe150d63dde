/*
 * Turns the leading bytes of a table file into a TableHeader, or into a status that names the
 * check that failed. read_header fetches the bytes in one or two reads and hands them to
 * parse_header_bytes, which does all the judging. The parser goes from the fixed part to the field
 * info and then the names, and each stage relies on bounds proven by the stage before, so the
 * checks cannot be reordered freely. The result is built in a local TableHeader and moved out at
 * the end. Conditions that merely forbid writing are collected as reasons and do not fail the
 * parse.
 */
#include "header.h"

#include <cstdio>

#include "format.h"
#include "pdx/codec.h"

namespace pdx {
namespace {

Status corrupt(const std::string& what) { return Status(err::kCorruptHeader, "Corrupt table header: " + what); }

std::string hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// The record size of a field of this type with this header size byte, or 0
// when the combination is impossible.
uint16_t field_size(FieldType type, uint8_t size_byte) {
  switch (type) {
    case FieldType::kAlpha:
    case FieldType::kBytes:
      return size_byte;  // 0 is refused by the caller
    case FieldType::kShort:
      return size_byte == 2 ? 2 : 0;
    case FieldType::kLogical:
      return size_byte == 1 ? 1 : 0;
    case FieldType::kDate:
    case FieldType::kLong:
    case FieldType::kTime:
    case FieldType::kAutoInc:
      return size_byte == 4 ? 4 : 0;
    case FieldType::kCurrency:
    case FieldType::kNumber:
    case FieldType::kTimestamp:
      return size_byte == 8 ? 8 : 0;
    case FieldType::kBcd:
      // For BCD the size byte is the number of decimals, 0 to 32, and not a width: the field takes
      // kBcdSize bytes in the record whatever the byte says.
      return size_byte <= 32 ? codec::kBcdSize : 0;
    case FieldType::kMemo:
    case FieldType::kBinary:
    case FieldType::kFmtMemo:
    case FieldType::kOle:
    case FieldType::kGraphic:
      // A blob field must hold its whole descriptor; the bytes beyond that are the leader kept in
      // the record, at most kMaxBlobLeader of them.
      return size_byte >= fmt::kBlobDescriptorSize &&
                     size_byte <= fmt::kBlobDescriptorSize + fmt::kMaxBlobLeader
                 ? size_byte
                 : 0;
  }
  // Reached only for a value outside the enum; the parser refuses unknown type codes before it
  // calls this.
  return 0;
}

// Reads an ASCIIZ string starting at *pos, not past end; advances *pos past
// the terminator. False when no terminator lies before end.
bool read_cstring(const uint8_t* p, size_t end, size_t* pos, size_t max_len, std::string* out) {
  size_t start = *pos;
  size_t i = start;
  while (i < end && p[i] != 0) {
    // Too long is a refusal as well. With max_len 3, "abc" and its terminator pass, while "abcd"
    // fails at its fourth character.
    if (i - start >= max_len) return false;
    ++i;
  }
  if (i >= end) return false;
  out->assign(reinterpret_cast<const char*>(p + start), i - start);
  *pos = i + 1;
  return true;
}

}  // namespace

// The tests run upwards and depend on that order: after the exact match for 3.5, every other
// version below kVersion5First counts as level 40. Nothing is refused here; the parser has checked
// the range before it asks.
int level_from_version(uint8_t v) {
  if (v <= fmt::kVersion30) return 30;
  if (v == fmt::kVersion35) return 35;
  if (v < fmt::kVersion5First) return 40;
  if (v < fmt::kVersion7) return 50;
  return 70;
}

Status parse_header_bytes(const uint8_t* p, size_t n, uint64_t file_size, TableHeader* out, HeaderKind kind) {
  using namespace fmt;
  // Has to come first: the reads up to the header size check rely on these bytes being there.
  if (n < kFixedEnd)
    return corrupt("file is too short for a table header (" + std::to_string(n) + " bytes)");

  const uint8_t version = p[kVersion];
  if (version < kVersion30 || version > kVersionMax)
    return Status(err::kNotATable, "Not a table: unknown version byte " + hex2(version));
  const uint8_t type = p[kFileType];
  const bool x_file = type == kFileTypeXNonMaintained || type == kFileTypeXMaintained ||
                      type == kFileTypeXgNonMaintained || type == kFileTypeXgMaintained;
  // The next check would refuse a .Y too. This one exists for its message, which points the caller
  // to the file that can be read instead.
  if ((type == kFileTypeY || type == kFileTypeYg) && kind == HeaderKind::kTableOrIndex)
    return Status(err::kNotATable,
                  "Not a table: file type " + std::to_string(type) +
                      " is the .Y of a secondary index, which only finds records of its .X; "
                      "read the .X, or the table with the index");
  if (type != kFileTypeKeyed && type != kFileTypeUnkeyed && !(x_file && kind == HeaderKind::kTableOrIndex))
    return Status(err::kNotATable, "Not a table: file type " + std::to_string(type) +
                                       " is an index or other file, not a .DB table");
  const bool keyed = type == kFileTypeKeyed || x_file;
  const bool ext = version >= kVersion4First;
  // Field info follows the fixed part directly in older versions and follows the extension from
  // kVersion4First on, so later positions are counted from here.
  const size_t fields_at = ext ? kExtensionEnd : kFixedEnd;

  const uint32_t header_size = le16(p + kHeaderSize);
  if (header_size < fields_at)
    return corrupt("header size " + std::to_string(header_size) + " is smaller than its fixed part");
  // Tested against the file before the buffer, so that a header claiming too much is told apart
  // from a caller who passed too few bytes. Once both tests pass, any offset below header_size can
  // be read from p.
  if (header_size > file_size)
    return corrupt("header size " + std::to_string(header_size) + " lies beyond the end of the file (" +
                   std::to_string(file_size) + " bytes)");
  if (n < header_size)
    return corrupt("header size " + std::to_string(header_size) + " but only " + std::to_string(n) +
                   " bytes read");

  const uint32_t block_kb = p[kMaxTableSize];
  if (block_kb < kMinBlockKb || block_kb > kMaxBlockKb)
    return corrupt("block size " + std::to_string(block_kb) + " KB is outside 1..32 KB");
  const uint32_t block_size = block_kb * 1024;

  // Read as signed, so a stored 0xFFFF becomes -1 and fails the lower bound.
  const int16_t nfields = le16s(p + kNumFields);
  if (nfields < 1 || nfields > kMaxFields)
    return corrupt("field count " + std::to_string(nfields) + " is outside 1.." + std::to_string(kMaxFields));
  const int16_t nkeys = le16s(p + kKeyFields);
  if (keyed && (nkeys < 1 || nkeys > nfields || nkeys > kMaxKeyFields))
    return corrupt("keyed table with " + std::to_string(nkeys) + " key fields of " +
                   std::to_string(nfields));
  if (type == kFileTypeUnkeyed && nkeys != 0)
    return corrupt("unkeyed table with " + std::to_string(nkeys) + " key fields");

  // Stored values from 0x80000000 up turn negative here and are refused, which makes the later
  // cast back to unsigned lossless.
  const int32_t num_records = static_cast<int32_t>(le32(p + kNumRecords));
  if (num_records < 0) return corrupt("record count " + std::to_string(num_records) + " is negative");

  // Field info array.
  const size_t nf = static_cast<size_t>(nfields);
  if (fields_at + nf * kFieldInfoSize > header_size)
    return corrupt("field info for " + std::to_string(nf) + " fields runs past the header");
  std::vector<FieldDesc> fields(nf);
  // Running sum of the field sizes. Alpha 10, short and number give offsets 0, 10 and 12 and a sum
  // of 20, which the stored record size must equal.
  uint32_t offset = 0;
  for (size_t i = 0; i < nf; ++i) {
    const uint8_t code = p[fields_at + 2 * i];
    const uint8_t size_byte = p[fields_at + 2 * i + 1];
    if (!is_known_type(code))
      return corrupt("field " + std::to_string(i + 1) + " has unknown type code " + hex2(code));
    FieldDesc& f = fields[i];
    f.type = static_cast<FieldType>(code);
    f.size = field_size(f.type, size_byte);
    if (f.size == 0)
      return corrupt("field " + std::to_string(i + 1) + " of type " + type_letter(f.type) +
                     " has impossible size " + std::to_string(size_byte));
    if (f.type == FieldType::kBcd) f.decimals = size_byte;
    f.offset = offset;
    offset += f.size;
  }
  const uint32_t record_size = le16(p + kRecordSize);
  if (record_size == 0) return corrupt("record size is 0");
  if (record_size != offset)
    return corrupt("record size " + std::to_string(record_size) + " is not the sum of the field sizes (" +
                   std::to_string(offset) + ")");
  // A block has to hold its own header and at least one whole record.
  if (record_size + kBlockHeaderSize > block_size)
    return corrupt("record size " + std::to_string(record_size) + " does not fit a block of " +
                   std::to_string(block_size) + " bytes");

  // Variable part: table name pointer, field name pointers, table name, field names.
  const size_t table_name_size = version >= kVersion7 ? kTableNameSize7 : kTableNameSize;
  // The pointers are stepped over, not followed. The names are found by walking on from the end of
  // the table name, whose fixed room depends on the version.
  size_t pos = fields_at + nf * kFieldInfoSize + kPointerSize + nf * kPointerSize + table_name_size;
  if (pos > header_size) return corrupt("table name runs past the header");
  for (size_t i = 0; i < nf; ++i) {
    // Each call moves pos past one name, so after the loop it marks the end of the last one; the
    // field numbers below may not start before it.
    if (!read_cstring(p, header_size, &pos, kMaxFieldNameLen, &fields[i].name))
      return corrupt("name of field " + std::to_string(i + 1) + " runs past the header");
  }

  TableHeader h;
  TableInfo& info = h.info;
  info.version_byte = version;
  info.level = level_from_version(version);
  info.keyed = keyed;
  info.file_type = type;
  info.key_fields = info.keyed ? nkeys : 0;
  info.record_size = record_size;
  info.header_size = header_size;
  info.block_size = block_size;
  info.sort_order = p[kSortOrder];
  info.file_blocks = le16(p + kFileBlocks);
  info.blocks_in_use = le16(p + kBlocksInUse);
  // The checksum sits in a different place with and without the extension. Code page and
  // auto-increment value are read only where the extension exists and otherwise keep their
  // defaults.
  if (ext) {
    info.code_page = le16(p + kDosCodePage);
    h.checksum = le32(p + kEncryption2);
    info.auto_inc = le32(p + kAutoInc);
    // The field numbers and the language driver name sit where 0x66 says;
    // encrypted tables keep undocumented bytes before them, so the pointer
    // is more reliable than counting. Neither is needed to read records, so
    // a pointer out of range only leaves them empty.
    size_t numbers_at = kFixedEnd + le16(p + kHiFieldIdInfo);
    if (numbers_at >= pos && numbers_at + 2 * nf <= header_size) {
      for (size_t i = 0; i < nf; ++i) h.field_numbers.push_back(le16(p + numbers_at + 2 * i));
      // The driver name starts right after the last two-byte field number. If it has no terminator
      // within the header, or is longer than 64 characters, it stays empty and the parse still
      // succeeds.
      size_t sort_at = numbers_at + 2 * nf;
      std::string name;
      if (read_cstring(p, header_size, &sort_at, 64, &name)) info.sort_order_name = name;
    }
  } else {
    h.checksum = le32(p + kEncryption1);
  }
  info.encrypted = h.checksum != 0;

  h.file_type = type;
  h.num_records = static_cast<uint32_t>(num_records);
  h.first_block = le16(p + kFirstBlock);
  h.last_block = le16(p + kLastBlock);
  h.first_free_block = le16(p + kFirstFreeBlock);
  h.max_blocks = le16(p + kMaxBlocks);
  h.change_count2 = p[kChangeCount2];
  h.fields = std::move(fields);
  h.raw.assign(p, p + header_size);

  // Any one of these three bytes gives the same single reason. The reasons add up, and the status
  // stays OK because the records can still be read.
  if (p[kModifiedFlags1] != 0 || p[kModifiedFlags2] != 0 || p[kIndexUpdateRequired] != 0)
    h.header_read_only_reasons.push_back("the table needs a rebuild");
  if (p[kWriteProtected] != 0) h.header_read_only_reasons.push_back("the table is write protected");
  if (p[kAuxPasswords] != 0) h.header_read_only_reasons.push_back("the table has auxiliary passwords");

  *out = std::move(h);
  return Status();
}

// Only the fixed part and extension are read at first. A longer header is read again from offset
// 0, so that got counts the header from its start and the parser sees one continuous buffer.
Result<TableHeader> read_header(File& file, HeaderKind kind) {
  auto size = file.size();
  if (!size.ok()) return size.status();
  const uint64_t file_size = size.value();
  // The fixed part first: it says how long the whole header is.
  std::vector<uint8_t> buf(fmt::kExtensionEnd);
  size_t got = 0;
  PDX_RETURN_IF_ERROR(file.read_at(0, buf.data(), buf.size(), &got));
  // With fewer bytes than this the size field is not consulted; the parser then reports the file
  // as too short.
  if (got >= fmt::kFixedEnd) {
    uint32_t header_size = fmt::le16(buf.data() + fmt::kHeaderSize);
    // A size beyond the end of the file is not worth a second read: the parser refuses it from the
    // bytes already here.
    if (header_size > got && header_size <= file_size) {
      buf.resize(header_size);
      PDX_RETURN_IF_ERROR(file.read_at(0, buf.data(), buf.size(), &got));
    }
  }
  TableHeader h;
  PDX_RETURN_IF_ERROR(parse_header_bytes(buf.data(), got, file_size, &h, kind));
  return h;
}

}  // namespace pdx
