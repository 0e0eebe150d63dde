// Writing BLObs to a table's .MB: new contents go to new space (a type-2
// block, reused from freed space when a freed block fits exactly, else
// appended), the header's modification count grows by one per BLOb written,
// and the space of replaced or deleted BLObs is freed only after the record
// that pointed at it no longer does. So a store interrupted anywhere leaves
// at worst unreachable space in the .MB, never a record pointing at freed or
// half-written space.
//
// Owned by the table's Writer; one thread at a time. The FileSystem
// outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdx/file.h"
#include "pdx/schema.h"
#include "pdx/status.h"

namespace pdx {

class BlobWriter {
 public:
  BlobWriter(FileSystem* fs, std::string db_path, uint32_t checksum);
  ~BlobWriter();

  // Writes `data` as the new contents of a BLOb field of type f and fills
  // the field's bytes (leader and descriptor). Empty data: a blank field.
  Status store(const FieldDesc& f, const std::vector<uint8_t>& data, uint8_t* field);
  // Notes the space a field's current value holds, to free after the store.
  void release_later(const uint8_t* field, const FieldDesc& f);
  Status release_pending();
  // The store was refused or failed: its writes were held and dropped (or
  // undone) with the rest of it, so nothing is freed; forgets the store.
  void abandon();
  // Drops the open .MB (another process may have changed it) and the
  // current store's notes.
  void forget();

 private:
  Status open_mb();
  Status write_bytes(uint64_t offset, std::vector<uint8_t> bytes);  // whole 256-byte chunks
  Result<std::vector<uint8_t>> read_chunk(uint64_t offset, size_t n = 256);
  Status free_at(uint32_t where);

  FileSystem* fs_;
  std::string db_path_;
  uint32_t checksum_;
  std::unique_ptr<File> file_;
  uint64_t size_ = 0;
  uint16_t mod_ = 0;
  std::vector<std::pair<uint64_t, uint32_t>> free_;  // type-4 blocks: offset, units
  std::vector<uint32_t> pending_;                    // descriptors' first words to free
  std::vector<uint32_t> written_;                    // written by the current store
};

}  // namespace pdx
