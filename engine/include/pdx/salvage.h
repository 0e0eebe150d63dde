// Salvaging a damaged table: every record that is wholly present in the .DB
// is read, wherever it lies, and written as a new, clean table of the same
// kind (level, fields, code page, sort order, block size, key, password).
//
//   pdx::SalvageOptions opt;
//   auto report = pdx::recover_table(fs, "/data/Items.DB", "/data/Items-saved.DB", opt);
//
// Which records count as wholly present, and in which order they come, is
// defined in engine/FORMAT-NOTES.md ("Salvage"). In short: the block chain as
// far as it holds, then blocks that are neither on the chain nor on the free
// list but look like data blocks, in file order; in each block the records
// up to the block's own count that lie entirely inside the file. A record
// seen twice (same key in a keyed table; an off-chain copy of a chain record
// in an unkeyed one) is kept once.
//
// Memory does not grow with the table: the records stream from the damaged
// file to the new one. When they must be sorted (a keyed table whose blocks
// are not in key order) or compared (an unkeyed table with blocks off the
// chain), a scratch file OUT.~sort (and OUT.~sort2) beside the new table
// takes them for a while; it is removed before the call returns.
//
// Reading needs no password (the cipher is keyed by the checksum the table
// stores), but the new table is written with the table's password, so an
// encrypted table needs it in `passwords`.
//
// Free functions; one call at a time per table. The FileSystem must outlive
// the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdx/engine.h"
#include "pdx/file.h"
#include "pdx/status.h"
#include "pdx/table.h"

namespace pdx {

struct SalvageOptions {
  std::vector<std::string> passwords;  // tried against an encrypted table's checksum
  // Blocks read of the blocks to read; returning false stops the salvage
  // (err::kStopped, nothing written). Every block is read once to find the
  // data, the data blocks again to write them (twice when the records must
  // be sorted or compared), so the total is an estimate until the first
  // reading is done. May be empty.
  ProgressFn progress;
};

struct SalvageReport {
  uint32_t header_records = 0;  // what the damaged header claims
  // Records written to the new table, by where they were found.
  uint64_t from_chain = 0;
  uint64_t from_off_chain = 0;        // blocks off the chain and off the free list
  uint64_t from_cut_block = 0;        // the block cut short by the end of the file
  uint64_t duplicates = 0;            // seen again and left out
  uint64_t records_lost = 0;          // known to have been in the table, not recovered
  uint64_t blobs_lost = 0;            // BLOb fields left blank or cut to their leader
  uint64_t memos_cut = 0;             // of blobs_lost: memos kept with their leader's bytes
  std::vector<std::string> rebuilt;   // written anew, e.g. "primary index (.PX): it was missing"
  std::vector<std::string> left_out;  // companions not carried over, each with why
  std::vector<std::string> findings;  // the damage met on the way ("chain: block 4 links to ...")

  uint64_t recovered() const { return from_chain + from_off_chain + from_cut_block; }
  bool lost_anything() const { return records_lost != 0 || blobs_lost != 0 || !left_out.empty(); }
};

// Reads the table at damaged_path and writes what it holds to out_path (a
// new table; nothing may exist there or be taken for its companion). The
// damaged files are only read. Fails with err::kNoRights for an encrypted
// table when no password matches, with the header's error when the header
// cannot be read, and with err::kTableDamaged when the table should hold
// records but none could be read (nothing is written then). On any failure
// nothing is left at out_path.
Result<SalvageReport> recover_table(FileSystem* fs, const std::string& damaged_path,
                                    const std::string& out_path, const SalvageOptions& options);

struct RepairResult {
  bool was_clean = false;            // check found nothing: no file was touched
  std::vector<Problem> found;        // what check found before the repair
  SalvageReport salvage;             // how the records were recovered
  std::vector<std::string> backups;  // paths of the backup copies (.bak, .bak2, ...)
  std::vector<Problem> after;        // check of the repaired table (empty when clean)
};

// Repairs the table at path in place: under the table's exclusive lock
// (err::kTableBusy while anyone else has it open), checks it; when check
// finds nothing, returns with was_clean and changes nothing. Otherwise
// recovers it beside itself under a temporary name, copies every file of
// the table (the .DB and all companions) to NAME.bak (or .bak2, .bak3, ...:
// the first suffix no file of the table has yet; backups are never
// overwritten), moves the new files into place, removes old companions the
// new table does not have (their backups stay), and checks the result.
// Fails, leaving the table as it was, when recovery fails or a backup
// cannot be written.
Result<RepairResult> repair_table(FileSystem* fs, const std::string& path,
                                  const SalvageOptions& options);

}  // namespace pdx
