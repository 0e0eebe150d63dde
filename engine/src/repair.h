// Completing the bookkeeping of a store that was interrupted between its
// block writes and its header write (see FORMAT-NOTES.md §6, "header lag"):
// the chain holds complete records, the header's counts lag. Trusting the
// chain, the header's counts, last block and free list are rewritten from
// it (free-list links first, the header last).
//
// Only for a read-write opener holding the table's write lock.
#pragma once

#include "header.h"
#include "pager.h"
#include "pdx/file.h"
#include "pdx/status.h"

namespace pdx {

// Fails (changing nothing) when the chain itself is unusable: a loop, a
// link out of the file, an impossible block count.
Status repair_counts(File* file, TableHeader* header, Pager* pager);

}  // namespace pdx
