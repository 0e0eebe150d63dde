// Secondary indexes of a table: the .Xnn/.XGn files beside a .DB, with their
// .Ynn/.YGn, as plain values, and the records a maintained one holds.
//
// A maintained .X is laid out like a keyed table: the index fields (Alpha
// upper-cased when the index ignores case), then the table's key fields,
// then a Short `Blk Num` naming the .DB block that holds the record; every
// field but `Blk Num` is its key, and its records are in key order, one per
// record of the table. Its .Y is to it what a .PX is to a .DB. A
// non-maintained .X holds the index fields, `Tup No`, `Blk Num` and
// `Tup Offset` of the table as it was when the index was made.
//
// Which fields an index covers comes from the .X header's field numbers
// (high bit: descending), checked against the table: an index whose fields
// are not the table's, in type and size, is refused with err::kCorruptIndex.
// Free functions and values; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "header.h"
#include "pdx/file.h"
#include "pdx/status.h"

namespace pdx {

struct SecondaryIndex {
  std::string x_path;  // .Xnn or .XGn
  std::string y_path;  // .Ynn or .YGn beside it; empty when there is none
  // The .XGn's index name; for a .Xnn, the name of its field.
  std::string name;
  bool maintained = false;  // file types 5 and 8
  bool composite = false;   // .XGn (types 6 and 8)
  // The table's fields the index orders by (0-based), and whether each
  // sorts descending.
  std::vector<int> fields;
  std::vector<bool> descending;
  bool case_insensitive = false;  // header 0x55 bit 0x01 (text stored upper-cased)
  bool unique = false;            // header 0x55 bit 0x20
  // The .X read as a keyed table (its fields, key, block size, raw bytes).
  TableHeader header;
  // Key order, from the above (describe_order): Alpha compares with ASCII
  // letters folded; the whole key compares as its bytes (no folding, no
  // descending field); the bytes of the key (every field but the last).
  bool fold_alpha = false;
  bool byte_order = false;
  uint32_t key_bytes = 0;
};

// Fills the key order facts of an index whose header and descending flags
// are set.
void describe_order(SecondaryIndex* index);

// The index header byte that carries case, descending and unique bits.
constexpr size_t kIndexFlags = 0x55;
constexpr uint8_t kIndexCaseInsensitive = 0x01;
constexpr uint8_t kIndexDescending = 0x10;
constexpr uint8_t kIndexUnique = 0x20;

// Whether a file type byte names a .X (types 3, 5, 6, 8) or a .Y (4, 7).
bool is_x_file_type(uint8_t type);
bool is_y_file_type(uint8_t type);

// The .Y path that goes with a .X path (.X06 -> .Y06, .XG0 -> .YG0, the case
// of the letter kept).
std::string y_path_for(const std::string& x_path);

// Reads the .X at x_path and ties it to the table `db`. Errors: the file
// system's, err::kCorruptHeader / err::kNotATable for a header that does not
// parse, err::kCorruptIndex for one that is no index of this table.
Result<SecondaryIndex> read_secondary_index(FileSystem* fs, const std::string& x_path, const TableHeader& db);

// Every .X beside db_path, in file-name order. The first that cannot be read
// fails the whole call, naming its file.
Result<std::vector<SecondaryIndex>> read_secondary_indexes(FileSystem* fs, const std::string& db_path,
                                                           const TableHeader& db);

// The record a maintained index holds for a table record `rec` that lies in
// .DB block `block`; `out` has header.info.record_size bytes.
void make_index_record(const SecondaryIndex& index, const TableHeader& db, const uint8_t* rec, uint16_t block,
                       uint8_t* out);

// The Blk Num of an index record.
uint16_t index_record_block(const SecondaryIndex& index, const uint8_t* rec);
void set_index_record_block(const SecondaryIndex& index, uint8_t* rec, uint16_t block);

// An ASCII letter as lower case; every other byte as it is (the folding of
// key order for language drivers other than "ascii").
inline int fold_ascii(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Key order of two index records (all fields but Blk Num): the order the
// table's key uses (byte order of the encoded values; Alpha with ASCII
// letters folded for language drivers other than "ascii"), each descending
// field reversed. < 0, 0, > 0.
int compare_index_records(const SecondaryIndex& index, const uint8_t* a, const uint8_t* b);

// Whether two index records agree on the index fields (the part a unique
// index keeps unique).
bool same_index_values(const SecondaryIndex& index, const uint8_t* a, const uint8_t* b);

// Whether table record `rec` holds the values index record `xrec` has in
// its index fields (as the index stores them: upper-cased when it ignores
// case). Works for both kinds of index.
bool holds_index_values(const SecondaryIndex& index, const TableHeader& db, const uint8_t* rec,
                        const uint8_t* xrec);

// Where a non-maintained index record says its table record stood when the
// index was made: 1-based record number, block, byte offset in the block's
// records (0 for the first).
struct IndexedPosition {
  int32_t record = 0;
  int16_t block = 0;
  int16_t offset = 0;
};
IndexedPosition non_maintained_position(const SecondaryIndex& index, const uint8_t* xrec);

// The public description of an index read with read_secondary_index.
SecondaryIndexInfo describe_index(const SecondaryIndex& index, const TableHeader& db);

// What an opener tells about indexes: for a table, every .X beside it in
// info.secondary_indexes (one that cannot be read as this table's index is
// listed with its problem, never failing the open); for a .X opened itself,
// info.index_file. Reads headers only.
// *indexes (may be null) gets, for a table, every index that reads.
void describe_secondary_indexes(FileSystem* fs, const std::string& path, TableHeader* header,
                                std::vector<SecondaryIndex>* indexes = nullptr);

// Alpha text as a case-insensitive index stores it: ASCII letters upper-cased,
// the second byte of a double-byte character (code pages 932, 936, 949, 950)
// left alone.
void upper_case_text(uint8_t* text, size_t n, int code_page);

}  // namespace pdx
