// The salvage reader behind pdx/salvage.h: reads the raw blocks of a
// damaged .DB (and its .MB) without trusting the chain, the counts or the
// free list further than they hold, and collects the records that are
// wholly present. Writing the new table is left to the caller.
//
// One thread at a time; the FileSystem must outlive the call.
#pragma once

#include <string>
#include <vector>

#include "header.h"
#include "pdx/salvage.h"
#include "pdx/table.h"

namespace pdx {

struct Salvaged {
  TableHeader header;
  // In the order the new table takes them (chain order, then off-chain
  // blocks in file order; key order for a keyed table). BLOb fields are
  // blank in data and their contents are in new_blobs.
  std::vector<Record> records;
};

// Fills *out and the counting part of *report (sources, duplicates, lost
// records and BLObs, findings). Fails only when the header cannot be read
// or progress asks to stop.
Status salvage_records(FileSystem* fs, const std::string& path, const SalvageOptions& options,
                       Salvaged* out, SalvageReport* report);

}  // namespace pdx
