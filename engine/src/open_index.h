// A secondary index a Table reads through: its .X read as the keyed table
// it is laid out as, with its own pager and block directory. Owned by the
// TableImpl that uses it; one thread at a time, like the table.
#pragma once

#include <memory>
#include <vector>

#include "block_dir.h"
#include "pager.h"
#include "secondary.h"

namespace pdx {

struct OpenIndex {
  SecondaryIndex index;
  std::unique_ptr<File> file;
  std::unique_ptr<Pager> pager;
  BlockDirectory dir;
  // The table's header when the .X was read: another one means the table
  // changed and the .X is read again.
  std::vector<uint8_t> table_raw;
  // Which index record (1-based; 0: none yet) each table record was found
  // through: two index records naming one table record means the index is
  // not this table's any more, even when every value matches.
  std::vector<uint32_t> named_by;
};

}  // namespace pdx
