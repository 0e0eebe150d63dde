// Whether a table may take stores, and completing the bookkeeping of a store
// that was interrupted between its block writes and its header write (see
// FORMAT-NOTES.md §6: header lag, move lag).
//
// A store relies on the header's counts, the record chain, the free list and
// the .PX header; a damaged free list, for instance, would hand a block of the
// chain out as a new one. So before a handle's first store the structures are
// looked at as a whole. What an interrupted store leaves (counts one record or
// one block behind the chain, a back link not yet written, a block appended
// but not yet counted, a free block taken into the chain before the header
// says so) is completed from the chain; anything else is left untouched and
// refused with err::kTableDamaged, naming the damage.
//
// Only for a read-write opener holding the table's write lock exclusively.
#pragma once

#include <string>

#include "header.h"
#include "pager.h"
#include "pdx/file.h"
#include "pdx/status.h"

namespace pdx {

// Sound: nothing is written, *repaired stays false. A lag left by an
// interrupted store: back links, free list and header are rewritten from the
// chain (links first, the header last) and *repaired is set; the caller
// rebuilds the .PX of a keyed table. Damage: err::kTableDamaged, nothing
// written. A failed write fails with its error (the repair is then not
// complete and the caller must not store).
Status ready_for_stores(FileSystem* fs, const std::string& db_path, File* file, TableHeader* header,
                        Pager* pager, bool* repaired);

// The text of err::kTableDamaged for the first finding.
Status table_damaged(const std::string& finding);

}  // namespace pdx
