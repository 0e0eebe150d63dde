// The Paradox data file format as constants: header offsets, block layout,
// version bytes and limits. Prose, sources and confidence of each fact are in
// the format notes (paradox-format.md); this header is the one place code
// takes the numbers from.
//
// All header and block-header integers are little-endian. Field data inside
// records is big-endian with flipped sign bits (pdx/codec.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pdx::fmt {

// --- Fixed header, 0x00..0x57, in every table and index file -------------
constexpr size_t kRecordSize = 0x00;        // word: bytes per record (Σ field sizes)
constexpr size_t kHeaderSize = 0x02;        // word: offset of data block 1
constexpr size_t kFileType = 0x04;          // byte: kFileType* below
constexpr size_t kMaxTableSize = 0x05;      // byte: block size in KB
constexpr size_t kNumRecords = 0x06;        // long: live records
constexpr size_t kBlocksInUse = 0x0A;       // word: blocks in the record chain
constexpr size_t kFileBlocks = 0x0C;        // word: all data blocks (chain + free)
constexpr size_t kFirstBlock = 0x0E;        // word: head of the chain, 0 when empty
constexpr size_t kLastBlock = 0x10;         // word: tail of the chain
constexpr size_t kModifiedFlags1 = 0x14;    // byte: non-zero = needs a rebuild
constexpr size_t kIndexFieldNumber = 0x15;  // byte: .Xnn only
constexpr size_t kIndexRoot = 0x1E;         // word: .PX/.Y root block
constexpr size_t kIndexLevels = 0x20;       // byte: .PX/.Y levels
constexpr size_t kNumFields = 0x21;         // int16
constexpr size_t kKeyFields = 0x23;         // int16: the key is the first k fields
constexpr size_t kEncryption1 = 0x25;       // long: 3.x checksum; 0xFF00FF00 marker in 4+
constexpr size_t kSortOrder = 0x29;         // byte: language driver code
constexpr size_t kModifiedFlags2 = 0x2A;    // byte: non-zero = needs a rebuild
constexpr size_t kIndexChangeCount = 0x2C;  // byte: .PX
constexpr size_t kChangeCount1 = 0x2D;      // byte
constexpr size_t kChangeCount2 = 0x2E;      // byte: must equal .VAL byte 0
constexpr size_t kWriteProtected = 0x38;    // byte: 1 = write protected
constexpr size_t kVersion = 0x39;           // byte: kVersion* below
constexpr size_t kMaxBlocks = 0x3A;         // word: ≥ fileBlocks
constexpr size_t kAuxPasswords = 0x3D;      // byte: number of auxiliary passwords
constexpr size_t kAutoInc = 0x49;           // long: last auto-increment value handed out
constexpr size_t kFirstFreeBlock = 0x4D;    // word: head of the free list, 0 if none
constexpr size_t kIndexUpdateRequired = 0x4F;  // byte: non-zero = index stale
constexpr size_t kRealHeaderSize = 0x51;    // word
constexpr size_t kFixedEnd = 0x58;          // 3.x tables: field info starts here

// --- Level 4+ extension, 0x58..0x77 (.DB and .X files of version >= 5) ----
constexpr size_t kFileVerId2 = 0x58;        // word: 0x0100 + version byte
constexpr size_t kFileVerId3 = 0x5A;        // word: same
constexpr size_t kEncryption2 = 0x5C;       // long: password checksum, 0 = none
constexpr size_t kHiFieldId = 0x64;         // word: n + 1
constexpr size_t kHiFieldIdInfo = 0x66;     // word: offset of fieldNumbers − 0x58
constexpr size_t kDosCodePage = 0x6A;       // word
constexpr size_t kChangeCount4 = 0x70;      // int16
constexpr size_t kExtensionEnd = 0x78;      // 4+ tables: field info starts here

constexpr uint32_t kEncryptionMarker = 0xFF00FF00u;  // 0x25 in 4+ tables

// --- Variable part, after the field info array (2 bytes per field) -------
// In order: tableNamePtr (4), fieldNamePtr[n] (4 each), tableName (79 or
// 261, NUL padded), n ASCIIZ field names; then, level 4+ only, cryptInfo
// (encrypted tables, undocumented length), fieldNumbers[n] (words) and the
// sortOrderID ASCIIZ. 0x66 + 0x58 points at fieldNumbers, past cryptInfo.
//
// Level 3.0/3.5 tables (learnt from real ones): the same sequence from 0x58
// up to the field names, and nothing after them — no fieldNumbers and no
// sortOrderID. Level 3.0 headers end right after the last name (header
// sizes such as 201 or 234 bytes, not multiples of 0x800); level 3.5 ones
// are zero-padded to 0x800. The fieldNamePtr values differ by the lengths
// of the names (with their NULs), which confirms the name layout.
constexpr size_t kFieldInfoSize = 2;        // (type byte, size byte)
constexpr size_t kPointerSize = 4;          // tableNamePtr, each fieldNamePtr
constexpr size_t kTableNameSize = 79;       // versions before 0x0C
constexpr size_t kTableNameSize7 = 261;     // version 0x0C and later
constexpr size_t kMaxFieldNameLen = 255;    // sanity bound; the product allows 25

// --- File types (0x04) ----------------------------------------------------
constexpr uint8_t kFileTypeKeyed = 0;
constexpr uint8_t kFileTypePx = 1;
constexpr uint8_t kFileTypeUnkeyed = 2;
constexpr uint8_t kFileTypeXNonMaintained = 3;
constexpr uint8_t kFileTypeY = 4;
constexpr uint8_t kFileTypeXMaintained = 5;
constexpr uint8_t kFileTypeXgNonMaintained = 6;
constexpr uint8_t kFileTypeYg = 7;
constexpr uint8_t kFileTypeXgMaintained = 8;

// --- Version byte (0x39) --------------------------------------------------
constexpr uint8_t kVersion30 = 0x03;
constexpr uint8_t kVersion35 = 0x04;
constexpr uint8_t kVersion4First = 0x05;    // 0x05..0x09: level 4
constexpr uint8_t kVersion5First = 0x0A;    // 0x0A, 0x0B: level 5
constexpr uint8_t kVersion7 = 0x0C;         // 0x0C and later: level 7
constexpr uint8_t kVersionMax = 0x0F;

// --- Blocks ---------------------------------------------------------------
// Block k (1-based) starts at H + (k − 1)·B. Its 6-byte header:
//   +0 word next (0 = last), +2 word prev (0 = first),
//   +4 int16 lastRecordOffset = (count − 1)·R; −R when empty.
// Records follow at +6, contiguous.
constexpr size_t kBlockNext = 0;
constexpr size_t kBlockPrev = 2;
constexpr size_t kBlockLastOffset = 4;
constexpr size_t kBlockHeaderSize = 6;
constexpr uint32_t kMinBlockKb = 1;
constexpr uint32_t kMaxBlockKb = 32;
constexpr uint32_t kMaxBlocks16 = 0xFFFF;   // block numbers are words
constexpr int kMaxFields = 255;
constexpr int kMaxKeyFields = 16;
constexpr int kMaxBlobLeader = 240;         // BLOb field size = leader + 10
constexpr int kBlobDescriptorSize = 10;

// Little-endian readers for header bytes. The caller guarantees the bounds.
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int16_t le16s(const uint8_t* p) { return static_cast<int16_t>(le16(p)); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace pdx::fmt
