// Creating a new table: describe it with a TableSpec, then stream its
// records through a TableBuilder (begin, add, finish).
//
//   pdx::TableSpec table_spec;
//   table_spec.level = 70;
//   table_spec.fields = {{"Idx", pdx::FieldType::kLong}, {"Name", pdx::FieldType::kAlpha, 40}};
//   table_spec.key_fields = 1;
//   auto b = pdx::TableBuilder::begin(fs, "/data/StdItems.DB", table_spec);
//   for (...) PDX_RETURN_IF_ERROR((*b)->add(record));
//   PDX_RETURN_IF_ERROR((*b)->finish());
//
// What is written: the .DB (packed: every data block full but the last), a
// .PX for a keyed table, a .MB when the table has BLOb fields. Memory use
// does not grow with the number of records.
//
// Failure behaviour: nothing appears at the table's paths until finish()
// succeeds. The files are built under temporary names beside the table and
// renamed into place at the end (.MB and .PX first, the .DB last). A builder
// destroyed without a successful finish() removes its temporary files. The
// builder refuses to start when a table of that name, or any file that would
// be taken for a companion of the new table (.PX, .MB, .VAL, secondary
// indexes), already exists: a stale companion beside a new table would be
// read as belonging to it.
//
// Passwords: only the checksum the format stores is written (data blocks,
// the .MB and the .PX are encrypted with it); the password itself is never
// written or kept after begin() returns.
//
// A TableBuilder is used by one thread at a time. The FileSystem must
// outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdx/file.h"
#include "pdx/schema.h"
#include "pdx/status.h"
#include "pdx/table.h"

namespace pdx {

struct NewField {
  std::string name;  // code-page bytes, 1..25 bytes, unique without regard to ASCII case
  FieldType type{};
  // Alpha, Bytes: length 1..255. BLOb types: bytes in the record, i.e. the
  // leader + 10 (memo leader 1..240, others 0..240). Other types: 0 or their
  // fixed size.
  uint16_t size = 0;
  uint8_t decimals = 0;  // BCD only: 0..32
};

struct TableSpec {
  // Table level as in TableInfo: 30 (version byte 0x03), 35 (0x04, what the
  // product calls "level 3"), 40 (0x09), 50 (0x0B), 70 (0x0C).
  int level = 70;
  // Bytes: 1024, 2048, 3072 or 4096; level 70 also 16384 and 32768.
  // 0: 2048, or the smallest allowed size that holds one record.
  uint32_t block_size = 0;
  // Code page recorded at 0x6A (levels 40+; level 3 headers have none).
  int code_page = 1252;
  // Language driver: byte 0x29 and the name in the header. When unset, a
  // default for the code page: 936 → 0x03 "china" (what real cp936 tables
  // carry), 1252 → 0x4C "DBWINUS0", anything else → 0x00 "ascii".
  std::optional<uint8_t> sort_order;
  std::optional<std::string> sort_order_name;
  int key_fields = 0;  // the key is the first key_fields fields; 0 = unkeyed
  std::vector<NewField> fields;
  std::string password;  // empty: not encrypted
  // Name stored in the header's table name area; empty: the file name.
  std::string table_name;
};

// The record layout and key order of a table made from a TableSpec: what the
// builder will write, available before anything is created (a tool encodes
// and sorts its records with it). A plain value; copy freely.
class TableLayout {
 public:
  // err::kInvalidArgument for a TableSpec the format cannot hold; the message
  // names the field or setting.
  static Result<TableLayout> of(const TableSpec& table_spec);

  // The fields as the created table will describe them (offsets, sizes).
  const std::vector<FieldDesc>& fields() const { return fields_; }
  uint32_t record_size() const { return record_size_; }
  int key_fields() const { return key_fields_; }

  // Key order of two records (< 0, 0, > 0): Alpha keys in byte order under
  // the "ascii" driver and at level 3, otherwise with ASCII letters folded
  // to one case (ties broken by byte order). A total order; sorting with it
  // always satisfies add().
  int compare(const uint8_t* a, const uint8_t* b) const;
  // Whether b may follow a in a keyed table: a < b as far as this engine
  // knows the table's collation. Tables read from elsewhere may be in an
  // order the collation allows but compare() does not give; add() accepts
  // them, so their record order survives.
  bool may_follow(const uint8_t* a, const uint8_t* b) const;

 private:
  std::vector<FieldDesc> fields_;
  uint32_t record_size_ = 0;
  int key_fields_ = 0;
  bool byte_order_alpha_ = true;
};

class TableBuilder {
 public:
  // Validates the TableSpec and creates the temporary files. Errors:
  // err::kInvalidArgument for a TableSpec the format cannot hold (the message
  // names the field or setting), err::kInvalidArgument when the table or a
  // companion already exists, the file system's error otherwise.
  static Result<std::unique_ptr<TableBuilder>> begin(FileSystem* fs, const std::string& path,
                                                     const TableSpec& table_spec);
  virtual ~TableBuilder() = default;

  virtual const TableLayout& layout() const = 0;

  // Appends one record: rec.data is layout().record_size() bytes in the
  // file's field encoding; BLOb fields take their contents from
  // rec.new_blobs (a BLOb field not named there must be blank). A blank
  // auto-increment field gets the largest value seen so far plus one; the
  // header's counter ends at the largest value in the table. Keyed tables:
  // each record must be allowed to follow the one before it
  // (layout().may_follow; err::kKeyViolation otherwise, also for a repeated
  // key). After a failed add() the builder is spent: the temporary files
  // are removed and finish() fails.
  virtual Status add(const Record& rec) = 0;

  // Writes the headers and moves the files into place. After it the
  // builder is spent; on failure nothing is left at the table's paths.
  virtual Status finish() = 0;
};

// Records in order; set *more to false when there are no more.
using RecordSource = std::function<Status(Record* out, bool* more)>;

// begin, add every record of `source`, finish.
Status create_table(FileSystem* fs, const std::string& path, const TableSpec& table_spec,
                    const RecordSource& source);

}  // namespace pdx
