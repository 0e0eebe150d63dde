// Keeping a keyed table's .PX in step with its blocks after a store.
//
// The index is rebuilt from the chain (one level-1 entry per data block,
// the levels above as they fill) into a file beside the .PX and renamed
// over it, so every reader sees either the whole old index or the whole new
// one. The old index's own settings (block size, 0x12, table name, cipher
// checksum) carry over; its change counter (0x2C) grows by one per store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "header.h"
#include "pdx/file.h"
#include "pdx/status.h"

namespace pdx {

struct PxBlock {
  const std::vector<uint8_t>* first_key = nullptr;  // key bytes of the block's first record
  uint32_t block = 0;
  uint32_t count = 0;
};

// Builds the new index beside the .PX (nothing a reader looks at changes);
// *tmp and *px receive the two paths for install_px.
Status build_px(FileSystem* fs, const std::string& db_path, const TableHeader& header,
                const std::vector<PxBlock>& chain, std::string* tmp, std::string* px);
// Puts the built index in place with one rename.
Status install_px(FileSystem* fs, const std::string& tmp, const std::string& px);

}  // namespace pdx
