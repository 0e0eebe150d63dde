// What a table is: its fields and its header facts, as plain values.
//
// Text in these structs (field names, sort order name) is in the table's own
// code page, byte for byte; convert with pdx/text.h where a person reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pdx {

// Field type codes as stored in the header's field info array.
enum class FieldType : uint8_t {
  kAlpha = 0x01,
  kDate = 0x02,
  kShort = 0x03,
  kLong = 0x04,
  kCurrency = 0x05,
  kNumber = 0x06,
  kLogical = 0x09,
  kMemo = 0x0C,
  kBinary = 0x0D,
  kFmtMemo = 0x0E,
  kOle = 0x0F,
  kGraphic = 0x10,
  kTime = 0x14,
  kTimestamp = 0x15,
  kAutoInc = 0x16,
  kBcd = 0x17,
  kBytes = 0x18,
};

// The one-letter names used by `pdxtool dump`, indexed by type code.
inline constexpr struct {
  FieldType type;
  char letter;
} kTypeLetters[] = {
    {FieldType::kAlpha, 'A'},   {FieldType::kDate, 'D'},      {FieldType::kShort, 'S'},
    {FieldType::kLong, 'I'},    {FieldType::kCurrency, '$'},  {FieldType::kNumber, 'N'},
    {FieldType::kLogical, 'L'}, {FieldType::kMemo, 'M'},      {FieldType::kBinary, 'B'},
    {FieldType::kFmtMemo, 'F'}, {FieldType::kOle, 'O'},       {FieldType::kGraphic, 'G'},
    {FieldType::kTime, 'T'},    {FieldType::kTimestamp, '@'}, {FieldType::kAutoInc, '+'},
    {FieldType::kBcd, '#'},     {FieldType::kBytes, 'Y'},
};
// '?' for a code that names no type.
inline char type_letter(FieldType t) {
  for (const auto& e : kTypeLetters)
    if (e.type == t) return e.letter;
  return '?';
}
// Inverse of type_letter; false when the letter names no type.
inline bool type_from_letter(char letter, FieldType* out) {
  for (const auto& e : kTypeLetters)
    if (e.letter == letter) {
      *out = e.type;
      return true;
    }
  return false;
}
// Whether a header type code is one this engine knows.
inline bool is_known_type(uint8_t code) {
  for (const auto& e : kTypeLetters)
    if (static_cast<uint8_t>(e.type) == code) return true;
  return false;
}
inline bool is_blob(FieldType t) {
  return t == FieldType::kMemo || t == FieldType::kBinary || t == FieldType::kFmtMemo ||
         t == FieldType::kOle || t == FieldType::kGraphic;
}

struct FieldDesc {
  std::string name;       // code-page bytes, as in the header
  FieldType type{};
  uint16_t size = 0;      // bytes in the record (BCD: 17; BLOb: leader + 10)
  uint8_t decimals = 0;   // BCD only: decimal places (the header's size byte)
  uint32_t offset = 0;    // byte offset inside the record
  // Validity checks from the .VAL file, when it is present and current.
  // Values are encoded exactly like record data of this field.
  bool required = false;
  std::optional<std::vector<uint8_t>> min_value;
  std::optional<std::vector<uint8_t>> max_value;
  std::optional<std::vector<uint8_t>> default_value;
};

// A secondary index of a table (a .Xnn or .XGn file beside it, with its
// .Ynn/.YGn), as its .X header describes it.
struct SecondaryIndexInfo {
  // The .XGn's own name; for a .Xnn, the name of its field.
  std::string name;
  std::string file_name;  // the .X file's name as found beside the table
  // Names of the table fields it orders by, in order, and whether each
  // sorts descending.
  std::vector<std::string> fields;
  std::vector<bool> descending;
  // Kept in step with the table by every store (file types 5, 8); a
  // non-maintained one (3, 6) holds the table as it was when it was made.
  bool maintained = false;
  bool composite = false;         // .XGn
  bool case_insensitive = false;  // text compared (and stored) upper-cased
  bool unique = false;
  uint8_t file_type = 0;  // the .X header's byte 0x04
  uint32_t records = 0;   // records the .X holds
  // Why the .X cannot be read as an index of this table (unreadable, or
  // its fields are not the table's); empty when it can. The other facts
  // above are then as far as they could be read.
  std::string problem;
};

struct TableInfo {
  int level = 0;               // 30, 35, 40, 50, 70 (level * 10)
  uint8_t version_byte = 0;    // header byte 0x39
  bool keyed = false;
  int key_fields = 0;          // the key is the first key_fields fields
  uint32_t record_size = 0;
  uint32_t header_size = 0;
  uint32_t block_size = 0;
  int code_page = 0;           // 0 when the header records none (level 3)
  uint8_t sort_order = 0;      // header byte 0x29
  std::string sort_order_name; // the language driver's name, may be empty
  bool encrypted = false;
  uint32_t auto_inc = 0;       // last auto-increment value handed out
  uint32_t file_blocks = 0;
  uint32_t blocks_in_use = 0;
  bool has_blob_file = false;
  bool has_val_file = false;
  // The header's file type (byte 0x04): 0 keyed, 2 unkeyed; 3, 5, 6, 8 for
  // a secondary index's .X opened as the keyed table it is laid out as.
  uint8_t file_type = 0;
  // The table's secondary indexes, in file-name order, as found at open.
  std::vector<SecondaryIndexInfo> secondary_indexes;
  // When the file opened is itself a .X: the index it holds (its fields
  // named from the table beside it, whose problem says so when that table
  // cannot be found or read).
  std::optional<SecondaryIndexInfo> index_file;
  // Why the table is open for reading only; empty when it is writable.
  // One entry per reason ("file is read-only", "table needs a rebuild", ...).
  std::vector<std::string> read_only_reasons;
};

}  // namespace pdx
