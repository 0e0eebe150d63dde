// Creating a table: checking the TableSpec, the .DB header of every level, packed
// data blocks, the .MB for BLObs and the .PX through px_build.
#include "pdx/create.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "check.h"
#include "create_internal.h"
#include "crypt.h"
#include "format.h"
#include "pdx/codec.h"
#include "px_build.h"
#include "table_impl.h"

#if __has_include("blob.h")
#include "blob.h"
#endif

namespace pdx {
namespace {

Status bad_spec(const std::string& what) { return Status(err::kInvalidArgument, "Cannot create the table: " + what); }

// Values seen in fresh tables made by the original engine (format notes
// §3.4); their meaning is unknown, so a new table carries them as found.
constexpr uint16_t kFresh12 = 0x0006;
constexpr uint8_t kFreshChange1 = 0x5D;  // also the .PX's 0x2C
constexpr uint8_t kFreshChange2 = 0x5B;
constexpr uint16_t kFresh3E = 0x0F1F;
constexpr uint8_t kFresh56 = 0x20;
constexpr uint16_t kFreshChange4 = 1;
constexpr size_t kMaxFieldName = 25;  // the product's limit

// Levels are given times ten. Returns 0 for any other number, which make_layout() turns into an
// error.
uint8_t version_for_level(int level) {
  switch (level) {
    case 30: return fmt::kVersion30;
    case 35: return fmt::kVersion35;
    case 40: return 0x09;
    case 50: return 0x0B;
    case 70: return fmt::kVersion7;
  }
  return 0;
}

// The level that introduced each type; 30 = in every level.
int min_level(FieldType t) {
  // The default also covers unknown type codes, but make_layout() refuses those before asking for
  // a level.
  switch (t) {
    case FieldType::kAlpha:
    case FieldType::kDate:
    case FieldType::kShort:
    case FieldType::kCurrency:
    case FieldType::kNumber:
      return 30;
    case FieldType::kMemo:
    case FieldType::kBinary:
    case FieldType::kFmtMemo:
    case FieldType::kOle:
    case FieldType::kGraphic:
      return 40;
    default:
      return 50;
  }
}

// Returns 0 for types whose size comes from the TableSpec, and make_layout() branches on that.
uint16_t fixed_size(FieldType t) {
  switch (t) {
    case FieldType::kShort: return 2;
    case FieldType::kLogical: return 1;
    case FieldType::kDate:
    case FieldType::kLong:
    case FieldType::kTime:
    case FieldType::kAutoInc: return 4;
    case FieldType::kCurrency:
    case FieldType::kNumber:
    case FieldType::kTimestamp: return 8;
    case FieldType::kBcd: return codec::kBcdSize;
    default: return 0;
  }
}

// A BCD field has a fixed size, so its size byte in the header carries the number of decimals
// instead.
uint8_t size_byte(const FieldDesc& f) {
  return f.type == FieldType::kBcd ? f.decimals : static_cast<uint8_t>(f.size);
}

std::string lower_ascii(std::string s) {
  // The cast matters for bytes from 0x80 up: tolower() is undefined for negative values other than
  // EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Everything the header and the blocks need, derived once from the TableSpec.
struct Layout {
  int level = 0;
  uint8_t version = 0;
  bool keyed = false;
  int key_fields = 0;
  uint32_t key_size = 0;
  std::vector<FieldDesc> fields;
  uint32_t record_size = 0;
  uint32_t block_size = 0;
  uint32_t capacity = 0;  // records per block
  int code_page = 0;
  uint8_t sort_order = 0;
  std::string sort_order_name;
  uint32_t checksum = 0;
  std::string table_name;
  // header_size is the space the header takes in the file, where block 1 begins. real_header_size
  // is the part in use, without the padding.
  uint32_t header_size = 0;
  uint32_t real_header_size = 0;
  bool has_blobs = false;
  bool byte_order_alpha = true;
  // Set when the file is a secondary index's .X (create_internal.h).
  std::shared_ptr<const IndexFileSpec> index;
};

// Checks the TableSpec and derives every size from it. *out is set only on success. An index spec
// allows repeated field names, supplies the checksum in place of a password and adds its name to
// the header.
Status make_layout(const TableSpec& table_spec, const std::string& file_name, Layout* out,
                   std::shared_ptr<const IndexFileSpec> index = nullptr) {
  Layout L;
  L.index = std::move(index);
  L.level = table_spec.level;
  L.version = version_for_level(table_spec.level);
  if (L.version == 0)
    return bad_spec("level " + std::to_string(table_spec.level) + " is not one of 30, 35, 40, 50, 70");
  // From level 4 on, the header has an extension with code page, language driver name, field
  // numbers and a second place for the checksum.
  const bool ext = L.version >= fmt::kVersion4First;
  const size_t nf = table_spec.fields.size();
  if (nf < 1 || nf > size_t(fmt::kMaxFields))
    return bad_spec("a table has 1 to " + std::to_string(fmt::kMaxFields) + " fields, not " + std::to_string(nf));
  if (table_spec.key_fields < 0 || table_spec.key_fields > fmt::kMaxKeyFields || size_t(table_spec.key_fields) > nf)
    return bad_spec(std::to_string(table_spec.key_fields) + " key fields: the key is 0 to 16 of the first fields");
  L.keyed = table_spec.key_fields > 0;
  L.key_fields = table_spec.key_fields;

  std::vector<std::string> seen;
  uint32_t offset = 0;
  for (size_t i = 0; i < nf; ++i) {
    const NewField& nfd = table_spec.fields[i];
    const std::string where = "field " + std::to_string(i + 1);
    if (nfd.name.empty() || nfd.name.size() > kMaxFieldName || nfd.name.find('\0') != std::string::npos)
      return bad_spec(where + ": a name has 1 to 25 bytes and no NUL");
    std::string key = lower_ascii(nfd.name);
    if (!L.index && std::find(seen.begin(), seen.end(), key) != seen.end())
      return bad_spec(where + ": another field has the same name");
    seen.push_back(key);
    if (!is_known_type(static_cast<uint8_t>(nfd.type))) return bad_spec(where + ": unknown type");
    if (min_level(nfd.type) > table_spec.level)
      return bad_spec(where + ": type " + type_letter(nfd.type) + " needs level " +
                      std::to_string(min_level(nfd.type) / 10) + " or later");
    FieldDesc f;
    f.name = nfd.name;
    f.type = nfd.type;
    // A size of 0 in the spec means the type's own size. Any other wrong size is refused, except
    // for BCD, where the given size is ignored.
    if (uint16_t fs = fixed_size(nfd.type)) {
      if (nfd.size != 0 && nfd.size != fs && !(nfd.type == FieldType::kBcd))
        return bad_spec(where + ": type " + type_letter(nfd.type) + " has size " + std::to_string(fs));
      f.size = fs;
      if (nfd.type == FieldType::kBcd) {
        if (nfd.decimals > 32) return bad_spec(where + ": BCD has 0 to 32 decimals");
        f.decimals = nfd.decimals;
      }
    } else if (is_blob(nfd.type)) {
      // A memo needs a leader of at least 1 byte and the other BLOb types may have none, so sizes
      // run from 11 or 10 up to 250.
      const int min = nfd.type == FieldType::kMemo ? 1 : 0;
      // Computed as int, so that a size below 10 comes out negative and is refused.
      const int leader = int(nfd.size) - fmt::kBlobDescriptorSize;
      if (leader < min || leader > fmt::kMaxBlobLeader)
        return bad_spec(where + ": a " + type_letter(nfd.type) + " field's size is its leader (" +
                        std::to_string(min) + " to 240) + 10");
      f.size = nfd.size;
      L.has_blobs = true;
    } else {
      if (nfd.size < 1 || nfd.size > 255) return bad_spec(where + ": size 1 to 255");
      f.size = nfd.size;
    }
    if (int(i) < table_spec.key_fields && is_blob(f.type)) return bad_spec(where + ": a BLOb field cannot be a key");
    // Fields are packed without gaps: an Alpha of 10 bytes followed by a Long of 4 gives offsets 0
    // and 10 and a record of 14 bytes.
    f.offset = offset;
    offset += f.size;
    if (int(i) < table_spec.key_fields) L.key_size += f.size;
    L.fields.push_back(std::move(f));
  }
  L.record_size = offset;

  // Block size: the allowed sizes, the default, and room for one record.
  std::vector<uint32_t> allowed = {1024, 2048, 3072, 4096};
  if (table_spec.level >= 70) allowed.insert(allowed.end(), {16384, 32768});
  if (table_spec.block_size == 0) {
    // Takes the smallest size that holds a record, but 1024 is passed over whenever the record
    // fits 2048. With the 6-byte block header, a 2042-byte record gets 2048 and a 2043-byte one
    // gets 3072. A block size of 1024 therefore has to be asked for.
    for (uint32_t b : allowed) {
      if (b < 2048 && L.record_size + fmt::kBlockHeaderSize <= 2048) continue;
      if (L.record_size + fmt::kBlockHeaderSize <= b) {
        L.block_size = b;
        break;
      }
    }
    if (L.block_size == 0)
      return bad_spec("records of " + std::to_string(L.record_size) + " bytes fit no block size of this level");
  } else {
    if (std::find(allowed.begin(), allowed.end(), table_spec.block_size) == allowed.end())
      return bad_spec("block size " + std::to_string(table_spec.block_size) +
                      " is not one of 1024, 2048, 3072, 4096 (level 7 also 16384, 32768)");
    if (L.record_size + fmt::kBlockHeaderSize > table_spec.block_size)
      return bad_spec("records of " + std::to_string(L.record_size) + " bytes do not fit a block of " +
                      std::to_string(table_spec.block_size));
    L.block_size = table_spec.block_size;
  }
  // Rounded down: 14-byte records in a 2048-byte block give 2042 / 14, so 145 records.
  L.capacity = (L.block_size - fmt::kBlockHeaderSize) / L.record_size;

  L.code_page = ext ? table_spec.code_page : 0;
  if (ext && (table_spec.code_page < 0 || table_spec.code_page > 0xFFFF)) return bad_spec("code page out of range");
  if (ext) {
    // Defaults by code page, with byte order for the pages not named here. A sort order or driver
    // name given in the spec replaces its default, each on its own.
    uint8_t sort = 0x00;
    std::string name = "ascii";
    if (table_spec.code_page == 936) sort = 0x03, name = "china";
    else if (table_spec.code_page == 1252) sort = 0x4C, name = "DBWINUS0";
    L.sort_order = table_spec.sort_order.value_or(sort);
    L.sort_order_name = table_spec.sort_order_name.value_or(name);
    if (L.sort_order_name.find('\0') != std::string::npos || L.sort_order_name.size() > 63)
      return bad_spec("the language driver name has at most 63 bytes and no NUL");
  } else {
    // Below level 4 the header stores no driver name, and Alpha keys compare as bytes because of
    // the level.
    L.sort_order = table_spec.sort_order.value_or(0);
  }
  // The same decision the checker makes (check.cpp).
  L.byte_order_alpha = L.sort_order_name == "ascii" || L.level < 40;
  // An index file must carry the checksum it is given, since no password is at hand to derive one
  // from.
  L.checksum = L.index ? L.index->checksum : crypt::checksum_from_password(table_spec.password);
  L.table_name = table_spec.table_name.empty() ? file_name : table_spec.table_name;

  const size_t name_area = L.version >= fmt::kVersion7 ? fmt::kTableNameSize7 : fmt::kTableNameSize;
  // Adds up the parts in the order build_db_header() writes them, so a change there needs the same
  // change here. The buffer is allocated from this sum, and a part left out could be written past
  // its end.
  size_t pos = (ext ? fmt::kExtensionEnd : fmt::kFixedEnd) + nf * (fmt::kFieldInfoSize + fmt::kPointerSize) +
               fmt::kPointerSize + name_area;
  for (const auto& f : L.fields) pos += f.name.size() + 1;
  if (ext) pos += 2 * nf + L.sort_order_name.size() + 1;
  if (ext && L.index && !L.index->name.empty()) pos += L.index->name.size() + 1;
  L.real_header_size = static_cast<uint32_t>(pos);
  // Rounded up to a multiple of 2048, so 2048 stays as it is and 2049 becomes 4096. Version 3.0
  // headers are not padded.
  L.header_size = L.version == fmt::kVersion30 ? L.real_header_size : (L.real_header_size + 0x7FF) / 0x800 * 0x800;
  // The header stores its own size in 16 bits.
  if (L.header_size > 0xFFFF) return bad_spec("the field names make the header longer than 65535 bytes");
  *out = std::move(L);
  return Status();
}

// Builds the whole header in memory. The final counts must be known, so finish() calls it after
// the last block is written.
std::vector<uint8_t> build_db_header(const Layout& L, uint32_t records, uint32_t blocks, uint32_t auto_inc) {
  using namespace fmt;
  const bool ext = L.version >= kVersion4First;
  // Starting from zeros supplies the NUL after each name and the empty pointer slots, which the
  // code below just steps over.
  std::vector<uint8_t> h(L.header_size, 0);
  uint8_t* p = h.data();
  put_le16(p + kRecordSize, static_cast<uint16_t>(L.record_size));
  put_le16(p + kHeaderSize, static_cast<uint16_t>(L.header_size));
  p[kFileType] = L.keyed ? kFileTypeKeyed : kFileTypeUnkeyed;
  // Stored in units of 1024 bytes, so a 4096-byte block is 4 and a 32768-byte one is 32.
  p[kMaxTableSize] = static_cast<uint8_t>(L.block_size / 1024);
  put_le32(p + kNumRecords, records);
  put_le16(p + kBlocksInUse, static_cast<uint16_t>(blocks));
  put_le16(p + kFileBlocks, static_cast<uint16_t>(blocks));
  // Blocks are numbered from 1 and written in order, so the chain runs from 1 to blocks. An empty
  // table has 0 for both ends.
  put_le16(p + kFirstBlock, blocks ? 1 : 0);
  put_le16(p + kLastBlock, static_cast<uint16_t>(blocks));
  put_le16(p + 0x12, kFresh12);
  put_le16(p + kNumFields, static_cast<uint16_t>(L.fields.size()));
  put_le16(p + kKeyFields, static_cast<uint16_t>(L.key_fields));
  // Older levels keep the checksum here. From level 4 on this place holds a marker and the
  // checksum goes to kEncryption2 below.
  put_le32(p + kEncryption1, ext ? kEncryptionMarker : L.checksum);
  p[kSortOrder] = L.sort_order;
  p[kChangeCount1] = kFreshChange1;
  p[kChangeCount2] = kFreshChange2;
  p[kVersion] = L.version;
  put_le16(p + kMaxBlocks, static_cast<uint16_t>(blocks));
  put_le16(p + 0x3E, kFresh3E);
  if (ext) put_le32(p + kAutoInc, auto_inc);
  // Version 3.0 has no such entry, and its header size is already the real one.
  if (L.version > kVersion30) put_le16(p + kRealHeaderSize, static_cast<uint16_t>(L.real_header_size));
  size_t pos = kFixedEnd;
  if (ext) {
    p[0x56] = kFresh56;
    put_le16(p + kFileVerId2, static_cast<uint16_t>(0x0100 + L.version));
    put_le16(p + kFileVerId3, static_cast<uint16_t>(0x0100 + L.version));
    put_le32(p + kEncryption2, L.checksum);
    // One more than the number of fields, which an ordinary table numbers from 1.
    put_le16(p + kHiFieldId, static_cast<uint16_t>(L.fields.size() + 1));
    put_le16(p + kDosCodePage, static_cast<uint16_t>(L.code_page));
    p[0x6C] = 1;
    p[0x6D] = 1;
    put_le16(p + kChangeCount4, kFreshChange4);
    pos = kExtensionEnd;
  }
  for (const auto& f : L.fields) {
    p[pos++] = static_cast<uint8_t>(f.type);
    p[pos++] = size_byte(f);
  }
  pos += kPointerSize + L.fields.size() * kPointerSize;  // RAM pointers: meaningless on disk
  const size_t name_area = L.version >= kVersion7 ? kTableNameSize7 : kTableNameSize;
  // A name that is too long is cut one byte short of the area, so a NUL still ends it.
  std::memcpy(p + pos, L.table_name.data(), std::min(L.table_name.size(), name_area - 1));
  pos += name_area;
  for (const auto& f : L.fields) {
    std::memcpy(p + pos, f.name.data(), f.name.size());
    pos += f.name.size() + 1;
  }
  if (ext) {
    // Positions stored in the header count from kFixedEnd, not from the start of the file.
    put_le16(p + kHiFieldIdInfo, static_cast<uint16_t>(pos - kFixedEnd));
    for (size_t i = 0; i < L.fields.size(); ++i, pos += 2)
      put_le16(p + pos, L.index ? L.index->field_numbers[i] : static_cast<uint16_t>(i + 1));
    // 0x6E points at the sort-order name (in all 69 level-4+ tables of the
    // corpus, whatever the name's length).
    put_le16(p + 0x6E, static_cast<uint16_t>(pos - kFixedEnd));
    std::memcpy(p + pos, L.sort_order_name.data(), L.sort_order_name.size());
    pos += L.sort_order_name.size() + 1;
    if (L.index && !L.index->name.empty()) {
      // 0x68 points at the index name as 0x66 points at the field numbers.
      put_le16(p + 0x68, static_cast<uint16_t>(pos - kFixedEnd));
      std::memcpy(p + pos, L.index->name.data(), L.index->name.size());
    }
  }
  // Must come after the ordinary values, because it overwrites several of them: file type, change
  // counts and auto-increment value. The last has to come from the spec, as add() does not count
  // auto-increment fields for an index file.
  if (L.index) {
    const IndexFileSpec& ix = *L.index;
    p[kFileType] = ix.x_type;
    p[kIndexFieldNumber] = ix.index_field;
    p[kChangeCount1] = ix.change_count;
    p[kChangeCount2] = ix.table_change;
    // 0x2C is 0xFF in every .X seen; in a .DB it is 0.
    p[0x2C] = 0xFF;
    if (ext) {
      put_le32(p + kAutoInc, ix.auto_inc);
      p[0x55] = ix.flags;
      put_le16(p + kChangeCount4, 0);  // 0 in every .X seen
    }
  }
  return h;
}

// The .MB being built: a header block, type-3 blocks for small BLObs filled
// one at a time, type-2 blocks for large ones written as they come.
class MbWriter {
 public:
  // BLOb blocks start at multiples of this size, which leaves the low byte of their offset free
  // for a slot number.
  static constexpr uint32_t kUnit = 4096;
  static constexpr uint32_t kSmallMax = 0x0800;  // header 0x13: larger BLObs get a block of their own
  // The slot table takes 12 + 64 * 5 = 332 bytes, and data starts at the next multiple of 16,
  // which is 336.
  static constexpr uint32_t kSlotTable = 12, kSlotEntry = 5, kSlots = 64, kDataStart = 0x150;
  static constexpr uint16_t kMod = 1;  // modification number of every BLOb of a fresh file

  // The File is borrowed: it must stay open until finish() has returned.
  MbWriter(File* file, uint32_t checksum) : file_(file), checksum_(checksum) {}

  // Stores `bytes` (the stored form) and fills the 10-byte descriptor.
  Status put(const std::vector<uint8_t>& bytes, uint8_t* desc) {
    const uint64_t n = bytes.size();
    uint32_t where = 0;
    uint8_t index = 0;
    if (n <= kSmallMax) {
      // 100 bytes take 7 chunks of 16, with 4 bytes in the last one.
      const uint32_t chunks = static_cast<uint32_t>((n + 15) / 16);
      // A block has 256 chunks and data starts at chunk 21, which leaves 235. A BLOb of 2048 bytes
      // takes 128 of them, so a second one of that size opens a new block. The slots can also run
      // out first, when next_slot_ drops below 0.
      if (sub_.empty() || next_slot_ < 0 || next_chunk_ + chunks > kUnit / 16) {
        PDX_RETURN_IF_ERROR(flush_sub());
        sub_.assign(kUnit, 0);
        sub_[0] = 3;
        fmt::put_le16(&sub_[1], 1);
        // The block's place is reserved now although it is written later, so large BLObs stored in
        // the meantime land behind it.
        sub_offset_ = end_;
        end_ += kUnit;
        // Slots are handed out from 63 down to 0, while the data grows upward.
        next_slot_ = kSlots - 1;
        next_chunk_ = kDataStart / 16;
      }
      uint8_t* e = &sub_[kSlotTable + kSlotEntry * next_slot_];
      e[0] = static_cast<uint8_t>(next_chunk_);
      e[1] = static_cast<uint8_t>(chunks);
      fmt::put_le16(e + 2, kMod);
      // Bytes used in the last chunk, 1 to 16. A BLOb that fills its chunks exactly gives 16, not
      // 0.
      e[4] = static_cast<uint8_t>(n - (chunks - 1) * 16);
      std::memcpy(&sub_[next_chunk_ * 16], bytes.data(), n);
      next_chunk_ += chunks;
      where = static_cast<uint32_t>(sub_offset_);
      index = static_cast<uint8_t>(next_slot_--);
    } else {
      // A 9-byte header precedes the data: 4087 bytes fill one unit exactly and 4088 need two.
      const uint64_t units = (9 + n + kUnit - 1) / kUnit;
      // The unit count has 16 bits in the block header, and the offset has 32 bits in the
      // descriptor.
      if (units > 0xFFFF || end_ + units * kUnit > 0xFFFFFF00ull)
        return Status(err::kTableFull, "A BLOb of " + std::to_string(n) + " bytes does not fit the .MB file");
      std::vector<uint8_t> blk(units * kUnit, 0);
      blk[0] = 2;
      fmt::put_le16(&blk[1], static_cast<uint16_t>(units));
      fmt::put_le32(&blk[3], static_cast<uint32_t>(n));
      fmt::put_le16(&blk[7], kMod);
      std::memcpy(&blk[9], bytes.data(), n);
      PDX_RETURN_IF_ERROR(write(end_, blk));
      where = static_cast<uint32_t>(end_);
      // Slot numbers stop at 63, so 0xFF marks a BLOb with a block of its own.
      index = 0xFF;
      end_ += units * kUnit;
    }
    if (end_ > 0xFFFFFF00ull) return Status(err::kTableFull, "The .MB file would exceed 4 GB");
    // The offset is a multiple of 4096, so the two parts do not overlap: block 0x3000 and slot 63
    // give 0x303F.
    fmt::put_le32(desc, where | index);
    // This is the stored length, so for a graphic it includes the 8 bytes put in front.
    fmt::put_le32(desc + 4, static_cast<uint32_t>(n));
    fmt::put_le16(desc + 8, kMod);
    return Status();
  }

  // Writes out the last shared block and then the header, and cuts the file at the end of the last
  // block. Nothing may be put() afterwards.
  Status finish() {
    PDX_RETURN_IF_ERROR(flush_sub());
    std::vector<uint8_t> h(kUnit, 0);
    // The header of a blank file as the original engine writes it (§5.6).
    h[0] = 0;
    fmt::put_le16(&h[1], 1);
    fmt::put_le16(&h[3], kMod);
    const uint8_t constant[] = {0x82, 0x73, 0x02, 0x00, 0x29};
    std::memcpy(&h[5], constant, sizeof constant);
    fmt::put_le16(&h[0x0B], 0x1000);
    fmt::put_le16(&h[0x0D], 0x1000);
    h[0x10] = 0x10;
    fmt::put_le16(&h[0x11], 0x0040);
    fmt::put_le16(&h[0x13], kSmallMax);
    fmt::put_le16(&h[0x29], 0x02A1);
    PDX_RETURN_IF_ERROR(write(0, h));
    return file_->truncate(end_);
  }

 private:
  Status flush_sub() {
    if (sub_.empty()) return Status();
    Status st = write(sub_offset_, sub_);
    sub_.clear();
    return st;
  }
  // Encrypts the caller's buffer in place, so its contents are no longer plain after the call. The
  // offset goes into the encryption, so data must be written at the place it was encrypted for. A
  // checksum of 0 means no encryption.
  Status write(uint64_t at, std::vector<uint8_t>& data) {
    if (checksum_ != 0) crypt::encrypt_mb(data.data(), data.size(), at, checksum_);
    return file_->write_at(at, data.data(), data.size());
  }

  File* file_;
  uint32_t checksum_;
  uint64_t end_ = kUnit;  // the header block comes first
  std::vector<uint8_t> sub_;
  uint64_t sub_offset_ = 0;
  int next_slot_ = -1;
  uint32_t next_chunk_ = 0;
};

std::string with_ext(const std::string& path, const std::string& upper_ext) {
  const size_t slash = last_separator(path);
  const size_t dot = path.find_last_of('.');
  std::string stem = path, ext;
  // A dot in a folder name is not an extension: in data.v2/orders the whole path is the stem.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  }
  // Companions follow the letter case of the table's own extension.
  const bool lower = !ext.empty() && std::islower(static_cast<unsigned char>(ext.back()));
  return stem + (lower ? lower_ascii(upper_ext) : upper_ext);
}

// Writes a table or an index file pair into temporary files and renames them in finish(). The
// order of calls is start(), add() for each record and finish(). After a failure in add() or
// finish() the builder is spent: the temporary files are gone and later calls return the same
// error.
class BuilderImpl final : public TableBuilder {
 public:
  BuilderImpl(FileSystem* fs, std::string path, Layout layout)
      : fs_(fs), path_(std::move(path)), L_(std::move(layout)) {}
  // A builder dropped before finish() leaves no temporary files behind; after a successful
  // finish() this does nothing.
  ~BuilderImpl() override { discard(); }

  Status start();
  Status start_index();
  const TableLayout& layout() const override { return layout_; }
  Status add(const Record& rec) override;
  Status finish() override;
  // Filled in by the function that makes the builder. add() uses it to check the key order of
  // ordinary tables.
  TableLayout layout_;

 private:
  // One output file. An empty final_path means that it was never opened, and an empty temp_path
  // beside a set final_path means that it has been renamed into place. discard() and the undo in
  // finish() rely on this.
  struct Target {
    std::string final_path, temp_path;
    std::unique_ptr<File> file;
  };
  Status open_target(Target* t, const std::string& final_path);
  Status flush_block(uint16_t next);
  Status encode_blobs(const Record& rec, uint8_t* out);
  Status spent(Status st) {
    discard();
    failed_ = st;
    return st;
  }
  void discard();

  FileSystem* fs_;
  std::string path_;
  Layout L_;
  Target db_, px_, mb_;
  std::unique_ptr<PxWriter> px_writer_;
  std::unique_ptr<MbWriter> mb_writer_;
  std::vector<uint8_t> block_;
  uint32_t in_block_ = 0;
  // Number of the block now being filled, counted from 1.
  uint32_t block_no_ = 1;
  uint32_t blocks_written_ = 0;
  uint64_t records_ = 0;
  // Highest auto-increment value met or given out so far, which ends up in the header.
  int64_t auto_inc_ = 0;
  // Key of the record added last, padded with zeros to a full record. Empty before the first
  // record.
  std::vector<uint8_t> last_;
  Status failed_;
  bool done_ = false;
};

Status BuilderImpl::open_target(Target* t, const std::string& final_path) {
  t->final_path = final_path;
  const size_t slash = last_separator(final_path);
  // The temporary file sits in the target's own folder, so the rename need not cross file systems:
  // data/orders.db is written as data/.~orders.db.new.
  t->temp_path = final_path.substr(0, slash == std::string::npos ? 0 : slash + 1) + ".~" +
                 final_path.substr(slash == std::string::npos ? 0 : slash + 1) + ".new";
  auto f = fs_->open(t->temp_path, OpenMode::kCreate);
  if (!f.ok()) return f.status();
  t->file = std::move(f.value());
  return Status();
}

// Every check for files in the way comes before the first file is opened, so a refusal leaves the
// folder untouched.
Status BuilderImpl::start() {
  if (L_.index) return start_index();
  if (fs_->stat(path_).exists || !find_companion(fs_, path_, ".DB").empty())
    return Status(err::kInvalidArgument, "Cannot create the table: " + path_ + " already exists");
  for (const char* ext : {".PX", ".MB", ".VAL"}) {
    std::string c = find_companion(fs_, path_, ext);
    if (!c.empty())
      return Status(err::kInvalidArgument, "Cannot create the table: " + c +
                                               " is in the way (it would be taken for the new table's)");
  }
  auto x = find_secondary_indexes(fs_, path_);
  if (!x.empty())
    return Status(err::kInvalidArgument,
                  "Cannot create the table: " + x.front() + " is in the way (it would be taken for the new table's)");
  PDX_RETURN_IF_ERROR(open_target(&db_, path_));
  if (L_.keyed) {
    PDX_RETURN_IF_ERROR(open_target(&px_, with_ext(path_, ".PX")));
    PxSpec ps;
    ps.version = L_.version;
    ps.keys.assign(L_.fields.begin(), L_.fields.begin() + L_.key_fields);
    ps.sort_order = L_.sort_order;
    ps.checksum = L_.checksum;
    ps.table_name = L_.table_name;
    // The same value as in the .DB header, so the two files agree.
    ps.change_count = kFreshChange1;
    ps.unknown12 = kFresh12 + 1;
    ps.block_size = px_block_size(ps, L_.block_size);
    // PxWriter gets a bare pointer, so px_.file may be closed only after the writer's finish().
    px_writer_ = std::make_unique<PxWriter>(px_.file.get(), std::move(ps));
  }
  if (L_.has_blobs) {
    PDX_RETURN_IF_ERROR(open_target(&mb_, with_ext(path_, ".MB")));
    mb_writer_ = std::make_unique<MbWriter>(mb_.file.get(), L_.checksum);
  }
  block_.assign(L_.block_size, 0);
  return Status();
}

// A secondary index's .X and .Y: the caller has decided what they replace.
Status BuilderImpl::start_index() {
  const IndexFileSpec& ix = *L_.index;
  PDX_RETURN_IF_ERROR(open_target(&db_, path_));
  PDX_RETURN_IF_ERROR(open_target(&px_, ix.y_path));
  PxSpec ps;
  ps.version = L_.version;
  ps.keys.assign(L_.fields.begin(), L_.fields.begin() + L_.key_fields);
  ps.sort_order = L_.sort_order;
  ps.checksum = L_.checksum;
  const size_t slash = last_separator(ix.y_path);
  // The .Y carries its own file name here, where a .PX carries the table's name.
  ps.table_name = slash == std::string::npos ? ix.y_path : ix.y_path.substr(slash + 1);
  ps.change_count = ix.change_count;
  ps.unknown12 = kFresh12 + 1;
  ps.file_type = ix.y_type;
  ps.block_size = px_block_size(ps, L_.block_size);
  px_writer_ = std::make_unique<PxWriter>(px_.file.get(), std::move(ps));
  block_.assign(L_.block_size, 0);
  return Status();
}

void BuilderImpl::discard() {
  if (done_) return;
  for (Target* t : {&db_, &px_, &mb_}) {
    // Closed before removal, as some systems refuse to delete an open file.
    t->file.reset();
    if (!t->temp_path.empty()) fs_->remove(t->temp_path);
  }
  done_ = true;
}

// Completes the block header, passes the block to the index writer and writes it out. `next` is
// the number of the following block, or 0 for the last one. The block must hold at least one
// record, since the last offset is worked out from in_block_ - 1.
Status BuilderImpl::flush_block(uint16_t next) {
  uint8_t* b = block_.data();
  fmt::put_le16(b + fmt::kBlockNext, next);
  fmt::put_le16(b + fmt::kBlockPrev, static_cast<uint16_t>(block_no_ - 1));
  // 145 records of 14 bytes give 144 * 14 = 2016, from which block_record_count() gets 145 back.
  fmt::put_le16(b + fmt::kBlockLastOffset, static_cast<uint16_t>((in_block_ - 1) * L_.record_size));
  // Must come before the encryption below, which changes the buffer in place; the index needs the
  // plain key.
  if (px_writer_) PDX_RETURN_IF_ERROR(px_writer_->add(b + fmt::kBlockHeaderSize, block_no_, in_block_));
  // With a 2048-byte header and 2048-byte blocks, block 3 starts at 2048 + 2 * 2048 = 6144.
  const uint64_t at = L_.header_size + uint64_t(block_no_ - 1) * L_.block_size;
  if (L_.checksum != 0) crypt::encrypt_block(b, block_.size(), L_.checksum, block_no_);
  PDX_RETURN_IF_ERROR(db_.file->write_at(at, b, block_.size()));
  // Cleared so that the unused end of a later block holds zeros and not remains of this one.
  std::fill(block_.begin(), block_.end(), 0);
  ++blocks_written_;
  in_block_ = 0;
  return Status();
}

// Fills the BLOb fields of a record already copied to `out`. Contents that fit the leader stay in
// the record, and longer ones go to the .MB with their first bytes repeated in the leader.
Status BuilderImpl::encode_blobs(const Record& rec, uint8_t* out) {
  // Refuses contents meant for other fields before anything is written to the .MB.
  for (const auto& [index, bytes] : rec.new_blobs) {
    if (index >= L_.fields.size() || !is_blob(L_.fields[index].type))
      return Status(err::kInvalidArgument, "BLOb contents given for field " + std::to_string(index + 1) +
                                               ", which is no BLOb field");
  }
  for (size_t i = 0; i < L_.fields.size(); ++i) {
    const FieldDesc& f = L_.fields[i];
    if (!is_blob(f.type)) continue;
    uint8_t* p = out + f.offset;
    const size_t leader = f.size - fmt::kBlobDescriptorSize;
    auto given = rec.new_blobs.find(i);
    if (given == rec.new_blobs.end()) {
      // Without new contents the field must be blank. Anything else could be a descriptor from
      // another table, whose position means nothing in this .MB.
      if (!codec::all_zero(p, f.size))
        return Status(err::kInvalidArgument, "Field " + f.name + ": a BLOb's contents must be given in new_blobs");
      continue;
    }
    std::memset(p, 0, f.size);
    const std::vector<uint8_t>& v = given->second;
    if (v.empty()) continue;
    if (v.size() > 0xFFFFFFF0u) return Status(err::kTableFull, "Field " + f.name + ": BLOb too large");
    if (v.size() <= leader) {
      std::memcpy(p, v.data(), v.size());
      // The position stays 0 and only the length is set, which is how the checker recognises
      // contents held in the leader.
      fmt::put_le32(p + leader + 4, static_cast<uint32_t>(v.size()));
      continue;
    }
    std::vector<uint8_t> stored;
    if (f.type == FieldType::kGraphic) {
      // A graphic in the .MB carries a tag and the picture's length in front.
      stored.assign({0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0});
      fmt::put_le32(stored.data() + 4, static_cast<uint32_t>(v.size()));
      stored.insert(stored.end(), v.begin(), v.end());
    } else {
      stored = v;
    }
    // The leader copies the BLOb's own first bytes (a graphic's picture,
    // not its prefix), as in tables the original engine wrote.
    std::memcpy(p, v.data(), leader);
    PDX_RETURN_IF_ERROR(mb_writer_->put(stored, p + leader));
  }
  return Status();
}

// Any failure here spends the whole builder, not just the record, because part of the record may
// already be in the block or the .MB.
Status BuilderImpl::add(const Record& rec) {
  if (done_) return failed_.ok() ? Status(err::kInvalidArgument, "The table is already finished") : failed_;
  if (rec.data.size() != L_.record_size)
    return spent(Status(err::kInvalidArgument, "Record " + std::to_string(records_ + 1) + " has " +
                                                   std::to_string(rec.data.size()) + " bytes, the table's records " +
                                                   std::to_string(L_.record_size)));
  if (records_ >= 0x7FFFFFFF) return spent(Status(err::kTableFull, "The table cannot hold more records"));
  // A full block is written only when another record arrives, because its link to the next block
  // depends on whether there is one. The last block is left for finish().
  if (in_block_ == L_.capacity) {
    if (block_no_ >= fmt::kMaxBlocks16)
      return spent(Status(err::kTableFull, "The table would need more than 65535 blocks of " +
                                               std::to_string(L_.block_size) + " bytes"));
    Status st = flush_block(static_cast<uint16_t>(block_no_ + 1));
    if (!st.ok()) return spent(st);
    ++block_no_;
  }
  uint8_t* out = block_.data() + fmt::kBlockHeaderSize + size_t(in_block_) * L_.record_size;
  // The BLOb and auto-increment steps below change this copy and leave the caller's record as it
  // is.
  std::memcpy(out, rec.data.data(), L_.record_size);
  Status st = encode_blobs(rec, out);
  if (!st.ok()) return spent(st.with("in record " + std::to_string(records_ + 1)));
  for (const auto& f : L_.fields) {
    // An index file takes the values it is given, so nothing is numbered there.
    if (f.type != FieldType::kAutoInc || L_.index) continue;
    int32_t v;
    // A value given in the record is kept and raises the counter; a field without a readable value
    // gets the next number. The values 5, blank, 9, blank become 5, 6, 9, 10, and the header gets
    // 10.
    if (codec::decode_long(out + f.offset, &v)) {
      auto_inc_ = std::max<int64_t>(auto_inc_, v);
    } else {
      if (auto_inc_ >= 0x7FFFFFFF) return spent(Status(err::kTableFull, "Auto-increment values are used up"));
      codec::encode_long(static_cast<int32_t>(++auto_inc_), out + f.offset);
    }
  }
  // Comes after the numbering, since an auto-increment field can be part of the key. Index files
  // are not checked: their records must be handed over in order.
  if (L_.keyed && !L_.index) {
    if (!last_.empty() && !layout_.may_follow(last_.data(), out)) {
      bool known = true;
      // `known` need not be looked at: may_follow() accepts a pair whose order cannot be told, so
      // this point is reached only when it can.
      const bool same = compare_keys(last_.data(), out, L_.fields, L_.key_fields, L_.byte_order_alpha, &known) == 0;
      return spent(Status(err::kKeyViolation, "Record " + std::to_string(records_ + 1) +
                                                  (same ? " repeats the key of the record before it"
                                                        : " does not come after the record before it in key order")));
    }
    // The key fields come first in the record, so its first key_size bytes are the whole key.
    last_.assign(out, out + L_.key_size);
    last_.resize(L_.record_size, 0);
  }
  ++in_block_;
  ++records_;
  return Status();
}

// Writes what is left, syncs the files and renames them into place. The steps run in a lambda so
// that every failure passes through the one cleanup after it.
Status BuilderImpl::finish() {
  if (done_) return failed_.ok() ? Status(err::kInvalidArgument, "The table is already finished") : failed_;
  auto run = [&]() -> Status {
    // A table without records gets no block at all, only a header.
    if (in_block_ > 0) PDX_RETURN_IF_ERROR(flush_block(0));
    // Written last because only now are the record count, the block count and the highest
    // auto-increment value final.
    std::vector<uint8_t> h = build_db_header(L_, static_cast<uint32_t>(records_), blocks_written_,
                                             static_cast<uint32_t>(auto_inc_));
    PDX_RETURN_IF_ERROR(db_.file->write_at(0, h.data(), h.size()));
    PDX_RETURN_IF_ERROR(db_.file->truncate(L_.header_size + uint64_t(blocks_written_) * L_.block_size));
    if (px_writer_) PDX_RETURN_IF_ERROR(px_writer_->finish());
    if (mb_writer_) PDX_RETURN_IF_ERROR(mb_writer_->finish());
    // Durable before visible: a crash after a rename must not leave a
    // table whose blocks never reached the disk.
    for (Target* t : {&mb_, &px_, &db_})
      if (t->file) PDX_RETURN_IF_ERROR(t->file->sync());
    // The .DB is renamed last, so when the table appears under its name its companions are already
    // there.
    for (Target* t : {&mb_, &px_, &db_}) {
      if (!t->file) continue;
      t->file.reset();
      PDX_RETURN_IF_ERROR(fs_->rename(t->temp_path, t->final_path));
      // Marks this target as renamed, which the undo below looks for.
      t->temp_path.clear();
    }
    // The new names too, before anyone is told the table is there.
    for (Target* t : {&db_, &px_, &mb_}) {
      if (t->final_path.empty()) continue;
      const size_t slash = last_separator(t->final_path);
      // Returns in the first round, as one sync is enough for a table: with_ext() keeps the
      // companions in the .DB's folder.
      return fs_->sync_dir(slash == std::string::npos ? std::string() : t->final_path.substr(0, slash + 1));
    }
    return Status();
  };
  Status st = run();
  if (!st.ok()) {
    // Undo renames already made, so that nothing is left at the paths.
    for (Target* t : {&mb_, &px_, &db_})
      if (t->temp_path.empty() && !t->final_path.empty()) fs_->remove(t->final_path);
    // Removes the temporary files not yet renamed; the loop above handled the others.
    return spent(st);
  }
  done_ = true;
  return st;
}

}  // namespace

// Starts an index file pair through the same builder as a table. The last field of x_spec is the
// one outside the key, and field_numbers needs one number for each field, since build_db_header()
// reads it by field index.
Result<std::unique_ptr<TableBuilder>> begin_index_file(FileSystem* fs, const std::string& x_path,
                                                       const TableSpec& x_spec, const IndexFileSpec& index) {
  if (fs == nullptr) fs = default_file_system();
  if (x_spec.key_fields != static_cast<int>(x_spec.fields.size()) - 1 ||
      index.field_numbers.size() != x_spec.fields.size())
    return bad_spec("an index file's key is every field but the last, each with a field number");
  const size_t slash = last_separator(x_path);
  Layout layout;
  PDX_RETURN_IF_ERROR(make_layout(x_spec, slash == std::string::npos ? x_path : x_path.substr(slash + 1), &layout,
                                  std::make_shared<const IndexFileSpec>(index)));
  auto key_order = TableLayout::of(x_spec);
  auto b = std::make_unique<BuilderImpl>(fs, x_path, std::move(layout));
  // A failure is tolerated here: TableLayout::of() knows nothing of the index and refuses repeated
  // field names, which an index may have. add() does not use layout_ for an index file.
  if (key_order.ok()) b->layout_ = std::move(key_order.value());
  Status st = b->start();
  if (!st.ok()) return st;
  return std::unique_ptr<TableBuilder>(std::move(b));
}

// Runs the full checks of make_layout() and keeps what the comparisons need, so a caller can sort
// records before any file exists.
Result<TableLayout> TableLayout::of(const TableSpec& table_spec) {
  Layout L;
  PDX_RETURN_IF_ERROR(make_layout(table_spec, "", &L));
  TableLayout t;
  t.fields_ = std::move(L.fields);
  t.record_size_ = L.record_size;
  t.key_fields_ = L.key_fields;
  t.byte_order_alpha_ = L.byte_order_alpha;
  return t;
}

// A complete order for sorting, where compare_keys() may be unable to tell. Outside byte order,
// Alpha fields compare with A to Z folded first, and raw bytes break ties: \"abc\" comes before
// \"ABD\" but after \"ABC\". Records sorted this way pass may_follow() unless a key repeats.
int TableLayout::compare(const uint8_t* a, const uint8_t* b) const {
  for (int i = 0; i < key_fields_; ++i) {
    const FieldDesc& f = fields_[i];
    const uint8_t* pa = a + f.offset;
    const uint8_t* pb = b + f.offset;
    if (f.type == FieldType::kAlpha && !byte_order_alpha_) {
      for (size_t j = 0; j < f.size; ++j) {
        const int ca = pa[j] >= 'A' && pa[j] <= 'Z' ? pa[j] + 32 : pa[j];
        const int cb = pb[j] >= 'A' && pb[j] <= 'Z' ? pb[j] + 32 : pb[j];
        if (ca != cb) return ca < cb ? -1 : 1;
      }
    }
    int c = std::memcmp(pa, pb, f.size);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// Refuses b only when the order is known and b repeats or precedes a. Where the collation is
// unknown, the caller's order is accepted.
bool TableLayout::may_follow(const uint8_t* a, const uint8_t* b) const {
  bool known = true;
  int c = compare_keys(a, b, fields_, key_fields_, byte_order_alpha_, &known);
  return !known || c < 0;
}

Result<std::unique_ptr<TableBuilder>> TableBuilder::begin(FileSystem* fs, const std::string& path,
                                                          const TableSpec& table_spec) {
  if (fs == nullptr) fs = default_file_system();
  const size_t slash = last_separator(path);
  Layout layout;
  PDX_RETURN_IF_ERROR(make_layout(table_spec, slash == std::string::npos ? path : path.substr(slash + 1), &layout));
  auto key_order = TableLayout::of(table_spec);
  // The checks here are the ones make_layout() has just passed, but an ordinary table needs this
  // layout for the key check in add(), so a failure is not ignored.
  if (!key_order.ok()) return key_order.status();
  auto b = std::make_unique<BuilderImpl>(fs, path, std::move(layout));
  b->layout_ = std::move(key_order.value());
  Status st = b->start();
  if (!st.ok()) return st;
  return std::unique_ptr<TableBuilder>(std::move(b));
}

// Pulls records from `source` until it reports no more. If the source or an add() fails, returning
// early destroys the builder, which removes the temporary files.
Status create_table(FileSystem* fs, const std::string& path, const TableSpec& table_spec, const RecordSource& source) {
  auto b = TableBuilder::begin(fs, path, table_spec);
  if (!b.ok()) return b.status();
  // One Record serves all calls, so the source must reset whatever it does not want repeated,
  // new_blobs included.
  Record rec;
  for (;;) {
    bool more = false;
    PDX_RETURN_IF_ERROR(source(&rec, &more));
    if (!more) break;
    PDX_RETURN_IF_ERROR(b.value()->add(rec));
  }
  return b.value()->finish();
}

}  // namespace pdx
