// The shape of the generated benchmark tables, shared by the generator and
// the scenarios that change them.
#pragma once

#include <cstdint>

#include "pdx/create.h"

namespace bench {

inline pdx::TableSpec table_spec(bool keyed) {
  pdx::TableSpec table_spec;
  table_spec.level = 70;
  table_spec.fields = {{"Idx", pdx::FieldType::kLong},    {"Name", pdx::FieldType::kAlpha, 20},
                 {"Qty", pdx::FieldType::kShort},   {"Price", pdx::FieldType::kNumber},
                 {"Made", pdx::FieldType::kDate},   {"Ok", pdx::FieldType::kLogical}};
  table_spec.key_fields = keyed ? 1 : 0;
  return table_spec;
}

// Idx of the record generated i-th: even, leaving odd keys free for inserts.
inline int32_t idx_of(uint64_t i) { return static_cast<int32_t>(2 * (i + 1)); }

}  // namespace bench
