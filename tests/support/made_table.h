// Small tables made by our own builder, for tests whose behaviour does not
// depend on which program wrote the table (read-only files, stores, the
// data components): they run from a fresh clone, where the real-table
// corpus is absent.
#pragma once

#include <string>
#include <vector>

#include "pdx/codec.h"
#include "pdx/create.h"
#include "pdx/file.h"

namespace made {

// A table with one Short field `field` holding `values` in record order
// (level 4, code page 1252, unkeyed unless `keyed`; keyed values must ascend).
inline pdx::Status shorts_table(const std::string& path, const std::vector<int>& values,
                                const std::string& field = "ID", bool keyed = false) {
  pdx::TableSpec table_spec;
  table_spec.level = 40;
  table_spec.fields = {{field, pdx::FieldType::kShort}};
  table_spec.key_fields = keyed ? 1 : 0;
  size_t next = 0;
  return pdx::create_table(
      pdx::default_file_system(), path, table_spec, [&](pdx::Record* rec, bool* more) {
        *more = next < values.size();
        if (*more) {
          rec->data.assign(2, 0);
          pdx::codec::encode_short(static_cast<int16_t>(values[next++]), rec->data.data());
        }
        return pdx::Status();
      });
}

}  // namespace made
