// Building a maintained secondary index (.Xnn/.Ynn or .XGn/.YGn) from its
// table's .DB, and the records such an index must hold.
//
// The table's records are read in chain order with the number of the block
// that holds each; every record gives one index record (make_index_record),
// and the index records, sorted by compare_index_records, are written with
// the table builder (create_internal.h) as a keyed file with the .X header,
// its .Y over it as a .PX is over a .DB. Memory does not grow with the
// table: it is read a block at a time, and the index records are sorted
// through a RunSorter (run_sort.h) that spills runs of 16 MB to a scratch
// file X_PATH.~sort, removed when the build ends. (read_chain_records and
// index_records_for, which tests use to compare whole files, hold everything.)
//
// Files are written under temporary names beside the table and renamed into
// place, the .Y first; on any failure nothing new is left. The caller holds
// whatever lock keeps the table from changing while it is read (the
// exclusive lock for a new index; a store's write lock for a rebuild).
//
// Free functions; no state. The FileSystem must outlive the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "header.h"
#include "run_sort.h"
#include "pdx/file.h"
#include "pdx/secondary_index.h"
#include "pdx/status.h"
#include "secondary.h"

namespace pdx {

// Builds a new maintained index: add_secondary_index (same refusals)
// without the lock. *x_path_out (may be null) gets the .X's path.
Status build_secondary_index(FileSystem* fs, const std::string& db_path, const SecondaryIndexSpec& index_spec,
                             std::string* x_path_out);

// Writes the maintained index `index` (read from its .X by
// read_secondary_index) anew from the table, at its own paths: the same
// fields, order, case, uniqueness and name. The .X's counter 0x2D carries
// over (and becomes the .Y's 0x2C). Errors as for build_secondary_index.
Status rebuild_secondary_index(FileSystem* fs, const std::string& db_path, const SecondaryIndex& index);

// The records a fresh build of `index` holds for the table whose header is
// `db`, in index order, index.header.info.record_size bytes each, from the
// table's records in chain order (`records`, `blocks[i]` the block of
// record i). A unique index with a repeated value fails with
// err::kKeyViolation naming the value's record.
Status index_records_for(const SecondaryIndex& index, const TableHeader& db, const std::vector<uint8_t>& records,
                         const std::vector<uint16_t>& blocks, std::vector<uint8_t>* out);

// A sorter for the records a fresh build of `index` holds: items of the
// index record followed by its table record's number (4 bytes, big-endian;
// sorted_index_record_seq reads it), in index order, equal values in table
// order. Spills past `memory` bytes to `scratch_path`.
std::unique_ptr<RunSorter> index_sorter(FileSystem* fs, const SecondaryIndex& index, const std::string& scratch_path,
                                        size_t memory);
uint32_t sorted_index_record_seq(size_t index_record_size, const uint8_t* item);
// Reads the table at db_path a block at a time (each_chain_record) and adds
// the index record of every record to `sorter` (from index_sorter).
Status sort_index_records(FileSystem* fs, const std::string& db_path, const SecondaryIndex& index, RunSorter* sorter,
                          TableHeader* db);

// The records of a table (or of a maintained .X, read the same way) in
// chain order, each with its block, handed to `fn` one at a time (the
// table is read a block at a time); *header gets the file's header. Fails
// as read_chain_records does (the count is compared at the end, after
// every record was handed on), or with fn's failure.
Status each_chain_record(FileSystem* fs, const std::string& db_path, TableHeader* header,
                         const std::function<Status(const uint8_t* rec, uint16_t block)>& fn);

// The records of a table (or of a maintained .X, read the same way) in
// chain order, with the block of each. Fails with
// err::kCorruptChain / err::kCorruptBlock when the chain does not read
// whole.
Status read_chain_records(FileSystem* fs, const std::string& db_path, TableHeader* header,
                          std::vector<uint8_t>* records, std::vector<uint16_t>* blocks);

}  // namespace pdx
