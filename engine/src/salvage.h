// The salvage reader behind pdx/salvage.h: reads the raw blocks of a
// damaged .DB (and its .MB) without trusting the chain, the counts or the
// free list further than they hold, and hands the records that are wholly
// present, one at a time, to whoever writes the new table.
//
// Memory does not grow with the table: a first pass over the blocks keeps
// only which blocks hold data (at most 65535 of them); the records are then
// read again from the file as they are handed on. Records that must be
// sorted (a keyed table whose blocks are not in key order) or compared with
// each other (an unkeyed table with blocks off the chain) go through a
// RunSorter with a scratch file (run_sort.h).
//
// One thread at a time; the FileSystem must outlive the call.
#pragma once

#include <functional>
#include <string>

#include "header.h"
#include "pdx/salvage.h"
#include "pdx/table.h"

namespace pdx {

struct SalvageTarget {
  // Called once, with the damaged table's header, before any record; a
  // failure ends the salvage with it.
  std::function<Status(const TableHeader& header)> start;
  // Called for each recovered record in the order the new table takes them
  // (chain order, then off-chain blocks in file order; key order for a
  // keyed table), each key once. BLOb fields are blank in rec.data and their
  // contents are in rec.new_blobs. A failure ends the salvage with it.
  std::function<Status(const Record& rec)> add;
  // Where records that must be sorted or compared are spilled, when they
  // do not fit in memory; created or truncated, and removed before return.
  std::string scratch_path;
  // Bytes of records a sort keeps in memory before it spills.
  size_t sort_memory = 16u << 20;
};

// Reads the table at path and feeds `target`; fills the counting part of
// *report (sources, duplicates, lost records and BLObs, findings). Fails
// when the header cannot be read, when progress asks to stop, with the
// target's own failure, or with a read or scratch-file error.
Status salvage_records(FileSystem* fs, const std::string& path, const SalvageOptions& options,
                       const SalvageTarget& target, SalvageReport* report);

}  // namespace pdx
