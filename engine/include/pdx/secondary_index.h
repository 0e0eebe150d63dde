// Adding and dropping a maintained secondary index of a keyed table (the
// .Xnn/.Ynn or .XGn/.YGn files beside its .DB).
//
//   pdx::SecondaryIndexSpec s;
//   s.fields = {2, 0};          // the table's fields, 0-based, in index order
//   s.name = "ByCity";          // needed for anything but one ascending field
//   auto x = pdx::add_secondary_index(fs, "/data/Items.DB", s);
//
// Both calls take the table's exclusive lock for their whole work, as
// repair does (err::kTableBusy while anyone else has the table open), so
// the index is built from a table nobody changes meanwhile. Nothing is left
// of a failed add; a drop removes the .X first, then the .Y.
//
// Free functions; one call at a time per table. The FileSystem must outlive
// the call.
#pragma once

#include <string>
#include <vector>

#include "pdx/file.h"
#include "pdx/status.h"

namespace pdx {

struct SecondaryIndexSpec {
  std::vector<int> fields;        // the table's fields (0-based), in index order
  std::vector<bool> descending;   // one per field; empty = every field ascending
  bool case_insensitive = false;  // Alpha index fields stored upper-cased
  bool unique = false;            // no two records may agree on every index field
  // Empty: a single-field index, ascending, case-sensitive and not unique,
  // kept as .Xnn (nn = the field's 1-based number in hex). Every other index
  // needs a name and is kept as .XGn, n the first digit free beside the table.
  std::string name;
};

// Builds the index from the table's records; returns the .X's path.
// err::kInvalidArgument for an index description the table cannot take (not keyed, an
// unknown, BLOb or repeated field, a missing name, an index of that name or
// on that field already there); err::kKeyViolation for a unique index over
// a repeated value; the table's error when its .DB does not read whole.
Result<std::string> add_secondary_index(FileSystem* fs, const std::string& db_path, const SecondaryIndexSpec& index_spec);

// Removes the maintained or non-maintained index called `name`: an .XGn's
// index name, a .Xnn's field name (ASCII case ignored), or the .X file's
// name ("Items.X03"). err::kInvalidArgument when there is none.
Status drop_secondary_index(FileSystem* fs, const std::string& db_path, const std::string& name);

}  // namespace pdx
