// pdx::BlobFile: the .MB companion of a table, where BLOb fields (memo,
// binary, formatted memo, OLE, graphic) keep what does not fit their leader.
//
// A record's BLOb field is a leader (a copy of the BLOb's first bytes) and a
// 10-byte little-endian descriptor naming a 4 KB block of the .MB and either
// a slot in a sub-allocated block (small BLObs) or the whole block (large
// ones). Every read is bounded by the .MB's size: a descriptor that points
// anywhere impossible is err::kCorruptBlob naming the check, never a read
// outside the file.
//
// Graphic BLObs carry 8 bytes of their own in front of the picture (a tag
// and the picture's length); the descriptor's length counts them. read()
// returns the picture without them, so a graphic BLOb's bytes are the
// picture's bytes. OLE BLObs carry a similar 8-byte prefix but their content
// format is undocumented, so read() returns them exactly as stored.
//
// A BlobFile owns its File. One thread at a time; the FileSystem passed to
// open() must outlive it. Writing (new space for a changed BLOb, the old
// space freed, the header's modification count) joins this class with the
// write path: its descriptors use BlobDescriptor below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdx/engine.h"
#include "pdx/file.h"
#include "pdx/schema.h"
#include "pdx/status.h"

namespace pdx {

// .MB geometry (see paradox-format.md §5.6).
namespace mb {
constexpr uint32_t kUnit = 4096;            // every block is a whole number of these
constexpr uint8_t kTypeHeader = 0;          // block 0: the file header
constexpr uint8_t kTypeSingle = 2;          // one large BLOb
constexpr uint8_t kTypeSuballocated = 3;    // up to 64 small BLObs in slots
constexpr uint8_t kTypeFree = 4;
constexpr uint8_t kSingleIndex = 0xFF;      // descriptor index of a type-2 block
constexpr uint32_t kSingleHeader = 9;       // type, units word, length long, mod word
constexpr uint32_t kSlotTable = 12;         // slot entries start here in a type-3 block
constexpr uint32_t kSlotEntry = 5;          // data offset/16, chunks, mod word, last chunk length
constexpr uint32_t kSlots = 64;
constexpr uint32_t kSlotDataStart = 0x150;  // first byte of slot data in a type-3 block
constexpr uint32_t kGraphicPrefix = 8;      // graphic: tag long + picture length long
constexpr uint32_t kDescriptorSize = 10;
}  // namespace mb

// The 10-byte descriptor at the end of a BLOb field.
struct BlobDescriptor {
  uint32_t block_offset = 0;  // .MB offset of the 4 KB block; 0 = in the leader
  uint8_t index = 0;          // slot number, or mb::kSingleIndex
  uint32_t length = 0;        // BLOb length (graphic: with its 8-byte prefix)
  uint16_t mod_number = 0;

  bool in_leader() const { return block_offset == 0 && index == 0; }
};
BlobDescriptor decode_blob_descriptor(const uint8_t* p);  // reads mb::kDescriptorSize bytes
void encode_blob_descriptor(const BlobDescriptor& d, uint8_t* p);

class BlobFile {
 public:
  // Opens the .MB at path, read-only unless writable. checksum is the
  // table's password checksum, 0 when the table is not encrypted. Fails with
  // the file system's error when it cannot be opened, err::kCorruptBlob when
  // its header block is not one.
  static Result<std::unique_ptr<BlobFile>> open(FileSystem* fs, const std::string& path,
                                                bool writable, uint32_t checksum);

  // Reads the BLOb of one record field. field_bytes is the whole field as
  // stored in the record (leader, then descriptor); field_size its size.
  // *out receives the BLOb's bytes (empty for a blank field) on success and
  // is left empty on failure.
  Status read(const uint8_t* field_bytes, size_t field_size, FieldType type,
              std::vector<uint8_t>* out);

  // Like read(), but appends every problem found to *problems instead of
  // failing, including ones read() tolerates (a leader that is not a copy of
  // the BLOb's first bytes, modification numbers that disagree).
  void check(const uint8_t* field_bytes, size_t field_size, FieldType type,
             std::vector<Problem>* problems);

  uint64_t size() const { return size_; }
  // The header's modification count (word at 0x03).
  uint16_t modification_count() const { return mod_count_; }

 private:
  BlobFile(std::unique_ptr<File> file, uint64_t size, uint32_t checksum)
      : file_(std::move(file)), size_(size), checksum_(checksum) {}

  // Reads n bytes at a 4 KB-aligned block offset plus skip, decrypting as
  // needed; the caller has checked the range lies inside the file.
  Status read_block_bytes(uint64_t block_offset, uint32_t skip, uint32_t n,
                          std::vector<uint8_t>* out);
  // The stored bytes of a BLOb (graphic prefix included) and its mod number.
  Status read_stored(const BlobDescriptor& d, std::vector<uint8_t>* out, uint16_t* mod);
  // What read() and check() share; *loc tells check() where the bytes came from.
  struct Located {
    BlobDescriptor desc;
    bool from_mb = false;
    uint16_t stored_mod = 0;
  };
  Status read_field(const uint8_t* field, size_t field_size, FieldType type,
                    std::vector<uint8_t>* out, Located* loc);

  std::unique_ptr<File> file_;
  uint64_t size_ = 0;
  uint32_t checksum_ = 0;
  uint16_t mod_count_ = 0;
};

}  // namespace pdx
