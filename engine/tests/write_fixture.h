// A small table shape for write tests: Id (Number, the key when keyed),
// Name (Alpha 20), Val (Number), in 1 KB blocks so that a few hundred
// records spread over many blocks.
#pragma once

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "pdx/codec.h"
#include "pdx/create.h"
#include "pdx/secondary_index.h"
#include "pdx/table.h"

namespace pdx::wt {

struct Row {
  int32_t id = 0;
  std::string name;
  double val = 0;
  bool operator==(const Row& o) const { return std::tie(id, name, val) == std::tie(o.id, o.name, o.val); }
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.id << ", " << r.name << ", " << r.val << "}";
}

constexpr uint32_t kRecordSize = 36;

inline Record encode(const Row& r) {
  Record rec;
  rec.data.assign(kRecordSize, 0);
  codec::encode_double(r.id, rec.data.data());
  codec::encode_alpha(r.name, rec.data.data() + 8, 20);
  codec::encode_double(r.val, rec.data.data() + 28);
  return rec;
}

inline Row decode(const Record& rec) {
  Row r;
  double id = 0;
  codec::decode_double(rec.data.data(), &id);
  r.id = static_cast<int32_t>(id);
  r.name = codec::decode_alpha(rec.data.data() + 8, 20);
  codec::decode_double(rec.data.data() + 28, &r.val);
  return r;
}

inline Status create(FileSystem* fs, const std::string& path, bool keyed, int level, const std::string& password,
                     const std::vector<Row>& rows, uint32_t block_size = 1024) {
  TableSpec table_spec;
  table_spec.level = level;
  table_spec.block_size = block_size;
  table_spec.code_page = 437;
  table_spec.fields = {{"Id", FieldType::kNumber}, {"Name", FieldType::kAlpha, 20}, {"Val", FieldType::kNumber}};
  table_spec.key_fields = keyed ? 1 : 0;
  table_spec.password = password;
  size_t i = 0;
  return create_table(fs, path, table_spec, [&](Record* out, bool* more) {
    *more = i < rows.size();
    if (*more) *out = encode(rows[i++]);
    return Status();
  });
}

// Two maintained secondary indexes on a table of this shape: Name without
// regard to case (.XG0, "NameNoCase") and Val (.X03).
inline Status add_name_and_val_indexes(FileSystem* fs, const std::string& path) {
  SecondaryIndexSpec by_name;
  by_name.fields = {1};
  by_name.case_insensitive = true;
  by_name.name = "NameNoCase";
  SecondaryIndexSpec by_val;
  by_val.fields = {2};
  for (const auto& index_spec : {by_name, by_val}) {
    auto added = add_secondary_index(fs, path, index_spec);
    if (!added.ok()) return added.status();
  }
  return Status();
}

}  // namespace pdx::wt
