// Parsing a .DB header (every level, 3.0 to 7) into plain values.
//
// The parser trusts nothing: every offset it follows is checked against the
// header's own size and the file's size, and each refusal names the check
// that failed. The raw bytes are kept so that a writer can copy the header
// verbatim and change only what it must.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdx/file.h"
#include "pdx/schema.h"
#include "pdx/status.h"

namespace pdx {

struct TableHeader {
  std::vector<uint8_t> raw;  // header_size bytes, exactly as in the file
  TableInfo info;            // file-independent facts; companions and reasons filled by the opener
  std::vector<FieldDesc> fields;
  std::vector<uint16_t> field_numbers;  // level 4+ only; empty when absent
  uint8_t file_type = 0;
  uint32_t num_records = 0;
  uint16_t first_block = 0;
  uint16_t last_block = 0;
  uint16_t first_free_block = 0;
  uint16_t max_blocks = 0;
  uint32_t checksum = 0;  // password checksum; 0 = not encrypted
  uint8_t change_count2 = 0;
  // Reasons found in the header itself why the table must not be written.
  std::vector<std::string> header_read_only_reasons;
};

// Table level (30, 35, 40, 50, 70) for a version byte.
int level_from_version(uint8_t version);

// Which files a header may belong to: a .DB only, or a .DB or a secondary
// index's .X (file types 3, 5, 6, 8), which is laid out like a keyed table.
enum class HeaderKind { kTable, kTableOrIndex };

// Parses a header from its bytes. `file_size` bounds the header size and
// is needed to refuse a header that claims more bytes than the file holds.
// On failure *out is unspecified.
Status parse_header_bytes(const uint8_t* bytes, size_t n, uint64_t file_size, TableHeader* out,
                          HeaderKind kind = HeaderKind::kTable);

// Reads and parses the header of an open .DB (or .X) file.
Result<TableHeader> read_header(File& file, HeaderKind kind = HeaderKind::kTable);

}  // namespace pdx
