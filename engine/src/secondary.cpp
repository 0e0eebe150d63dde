/*
 * Ties .X index files to the table they belong to, and makes, compares and matches the records
 * they hold. read_secondary_index checks a .X header against the table's fields and ends with
 * describe_order, which sets the key order facts that compare_index_records relies on.
 * read_secondary_indexes stops at the first index that fails, while describe_secondary_indexes
 * notes the failure as text and goes on. The record routines use the offsets and field positions
 * of a SecondaryIndex unchecked, so it must have been checked or planned against the same table.
 */
#include "secondary.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "format.h"
#include "pdx/codec.h"
#include "table_impl.h"

namespace pdx {
namespace {

Status not_an_index(const std::string& path, const std::string& why) {
  return Status(err::kCorruptIndex, "Secondary index " + path.substr(last_separator(path) + 1) +
                                        " does not belong to this table: " + why);
}

bool same_shape(const FieldDesc& a, const FieldDesc& b) {
  return a.type == b.type && a.size == b.size && (a.type != FieldType::kBcd || a.decimals == b.decimals);
}

// The ASCIIZ string at *pos inside raw, advancing past it; empty when none.
std::string cstring_at(const std::vector<uint8_t>& raw, size_t* pos) {
  size_t i = *pos;
  while (i < raw.size() && raw[i] != 0) ++i;
  // A string with no NUL before the end of raw reads as empty and leaves *pos where it was. A
  // start past the end is treated the same way.
  if (i >= raw.size()) return {};
  std::string s(raw.begin() + static_cast<long>(*pos), raw.begin() + static_cast<long>(i));
  *pos = i + 1;
  return s;
}

bool double_byte_code_page(int cp) { return cp == 932 || cp == 936 || cp == 949 || cp == 950; }

}  // namespace

bool is_x_file_type(uint8_t t) {
  return t == fmt::kFileTypeXNonMaintained || t == fmt::kFileTypeXMaintained ||
         t == fmt::kFileTypeXgNonMaintained || t == fmt::kFileTypeXgMaintained;
}

bool is_y_file_type(uint8_t t) { return t == fmt::kFileTypeY || t == fmt::kFileTypeYg; }

// Changes one letter, the one after the last dot: t.X06 gives t.Y06 and t.xg0 gives t.yg0. A path
// with no dot, or one ending in a dot, comes back unchanged.
std::string y_path_for(const std::string& x_path) {
  std::string y = x_path;
  const size_t dot = y.rfind('.');
  if (dot != std::string::npos && dot + 1 < y.size()) y[dot + 1] = y[dot + 1] == 'x' ? 'y' : 'Y';
  return y;
}

// Compares stored bytes, with no decoding and no key order involved: each table value is brought
// to the form the index stores and must then equal the index record's bytes. The key part and
// block number are not looked at.
bool holds_index_values(const SecondaryIndex& index, const TableHeader& db, const uint8_t* rec,
                        const uint8_t* xrec) {
  const auto& xf = index.header.fields;
  std::vector<uint8_t> value;
  for (size_t i = 0; i < index.fields.size(); ++i) {
    const FieldDesc& f = db.fields[static_cast<size_t>(index.fields[i])];
    value.assign(rec + f.offset, rec + f.offset + f.size);
    if (index.case_insensitive && f.type == FieldType::kAlpha)
      upper_case_text(value.data(), value.size(), db.info.code_page);
    if (std::memcmp(value.data(), xrec + xf[i].offset, f.size) != 0) return false;
  }
  return true;
}

// Finds the position fields by counting back from the end, since the number of index fields before
// them varies: of five fields they are 2, 3 and 4 (0-based). Fewer than three fields give the
// zeroed position.
IndexedPosition non_maintained_position(const SecondaryIndex& index, const uint8_t* xrec) {
  const auto& xf = index.header.fields;
  const size_t n = xf.size();
  IndexedPosition p;
  if (n < 3) return p;
  codec::decode_long(xrec + xf[n - 3].offset, &p.record);
  codec::decode_short(xrec + xf[n - 2].offset, &p.block);
  codec::decode_short(xrec + xf[n - 1].offset, &p.offset);
  return p;
}

namespace {

std::string base_name(const std::string& path) { return path.substr(last_separator(path) + 1); }

// The facts a .X header gives by itself, before it is tied to a table.
SecondaryIndexInfo describe_header(const std::string& x_path, const TableHeader& x) {
  SecondaryIndexInfo d;
  d.file_name = base_name(x_path);
  d.file_type = x.file_type;
  d.maintained =
      x.file_type == fmt::kFileTypeXMaintained || x.file_type == fmt::kFileTypeXgMaintained;
  d.composite =
      x.file_type == fmt::kFileTypeXgMaintained || x.file_type == fmt::kFileTypeXgNonMaintained;
  const uint8_t flags = x.raw.size() > kIndexFlags ? x.raw[kIndexFlags] : 0;
  d.case_insensitive = (flags & kIndexCaseInsensitive) != 0;
  d.unique = (flags & kIndexUnique) != 0;
  d.records = x.num_records;
  return d;
}

}  // namespace

SecondaryIndexInfo describe_index(const SecondaryIndex& index, const TableHeader& db) {
  SecondaryIndexInfo d = describe_header(index.x_path, index.header);
  d.name = index.name;
  for (size_t i = 0; i < index.fields.size(); ++i) {
    d.fields.push_back(db.fields[static_cast<size_t>(index.fields[i])].name);
    d.descending.push_back(index.descending[i]);
  }
  return d;
}

void describe_secondary_indexes(FileSystem* fs, const std::string& path, TableHeader* h,
                                std::vector<SecondaryIndex>* indexes) {
  if (is_x_file_type(h->file_type)) {
    // A .X opened itself: its facts come from the table it belongs to.
    SecondaryIndexInfo d = describe_header(path, *h);
    // Each step below runs only if the one before it worked, and the first failure becomes
    // d.problem beside the facts already taken from the .X header.
    const std::string db_path = find_companion(fs, path, ".DB");
    if (db_path.empty()) {
      d.problem = "the table it belongs to is not beside it";
    } else if (auto db_file = fs->open(db_path, OpenMode::kRead); !db_file.ok()) {
      d.problem = db_file.status().message();
    } else if (auto db = read_header(*db_file.value()); !db.ok()) {
      d.problem = base_name(db_path) + ": " + db.status().message();
    } else if (auto ix = read_secondary_index(fs, path, db.value()); !ix.ok()) {
      d.problem = ix.status().message();
    } else {
      d = describe_index(ix.value(), db.value());
    }
    h->info.index_file = std::move(d);
    return;
  }
  for (const auto& x : find_secondary_indexes(fs, path)) {
    auto ix = read_secondary_index(fs, x, *h);
    if (ix.ok()) {
      h->info.secondary_indexes.push_back(describe_index(ix.value(), *h));
      // Moved only after describe_index has read it; the other way round the description would
      // come from an emptied value.
      if (indexes != nullptr) indexes->push_back(std::move(ix.value()));
      continue;
    }
    SecondaryIndexInfo d;
    d.file_name = base_name(x);
    d.problem = ix.status().message();
    h->info.secondary_indexes.push_back(std::move(d));
  }
}

void upper_case_text(uint8_t* text, size_t n, int code_page) {
  const bool dbcs = double_byte_code_page(code_page);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] >= 0x80) {
      // In code page 932 the bytes 0x83 0x61 are one character; without the skip 0x61 would be
      // taken for the letter a and changed to 0x41, making another character. A lead byte at the
      // very end just ends the loop.
      if (dbcs) ++i;  // lead byte: its trail byte is no letter of its own
      continue;
    }
    text[i] = static_cast<uint8_t>(std::toupper(text[i]));
  }
}

// The order of the checks matters: file type and field count come before the loops that index into
// the field arrays. Name, key order and .Y path are filled in once the index is known to fit the
// table.
Result<SecondaryIndex> read_secondary_index(FileSystem* fs, const std::string& x_path, const TableHeader& db) {
  auto file = fs->open(x_path, OpenMode::kRead);
  if (!file.ok()) return Status(file.status()).with(x_path);
  auto header = read_header(*file.value(), HeaderKind::kTableOrIndex);
  if (!header.ok()) return Status(header.status()).with(x_path);
  SecondaryIndex ix;
  ix.x_path = x_path;
  ix.header = std::move(header.value());
  const TableHeader& x = ix.header;
  if (!is_x_file_type(x.file_type)) return not_an_index(x_path, "it is a table, not an index");
  ix.maintained = x.file_type == fmt::kFileTypeXMaintained || x.file_type == fmt::kFileTypeXgMaintained;
  ix.composite = x.file_type == fmt::kFileTypeXgMaintained || x.file_type == fmt::kFileTypeXgNonMaintained;
  const uint8_t flags = x.raw[kIndexFlags];
  ix.case_insensitive = (flags & kIndexCaseInsensitive) != 0;
  ix.unique = (flags & kIndexUnique) != 0;

  const int nf = static_cast<int>(x.fields.size());
  // Maintained: index fields, the table's key, Blk Num. Non-maintained:
  // index fields, Tup No, Blk Num, Tup Offset.
  const int tail = ix.maintained ? db.info.key_fields + 1 : 3;
  // With a two-field table key, a maintained .X of 4 fields has a tail of 3 and so 1 index field;
  // one of 3 fields leaves 0 and is refused. A non-maintained .X of 5 fields has 2.
  const int m = nf - tail;
  if (m < 1) return not_an_index(x_path, "it has " + std::to_string(nf) + " fields");
  if (ix.maintained && !db.info.keyed) return not_an_index(x_path, "a maintained index needs a keyed table");
  // Every field but the last is the key: Blk Num (maintained) or Tup
  // Offset (non-maintained) is not part of it.
  if (x.info.key_fields != nf - 1)
    return not_an_index(x_path, "its key has " + std::to_string(x.info.key_fields) + " of " + std::to_string(nf) +
                                    " fields");
  for (int i = 0; i < m; ++i) {
    int number = 0;
    bool desc = false;
    // The list is used only when it has one number per field. An entry of 0x8003 means table field
    // 3, descending, and is stored as position 2.
    if (static_cast<int>(x.field_numbers.size()) == nf) {
      number = x.field_numbers[static_cast<size_t>(i)] & 0x7FFF;
      desc = (x.field_numbers[static_cast<size_t>(i)] & 0x8000) != 0;
    } else if (m == 1) {
      number = x.raw[fmt::kIndexFieldNumber];  // level 3 headers carry no list
    }
    // The number is still 0 when neither source applied, as for a several-field index without a
    // full list, so that case is refused here too.
    if (number < 1 || number > static_cast<int>(db.fields.size()))
      return not_an_index(x_path, "index field " + std::to_string(i + 1) + " names table field " +
                                      std::to_string(number));
    if (!same_shape(x.fields[static_cast<size_t>(i)], db.fields[static_cast<size_t>(number - 1)]))
      return not_an_index(x_path, "index field " + std::to_string(i + 1) + " is not like table field " +
                                      std::to_string(number));
    ix.fields.push_back(number - 1);
    ix.descending.push_back(desc);
  }
  if (ix.maintained) {
    for (int i = 0; i < db.info.key_fields; ++i)
      if (!same_shape(x.fields[static_cast<size_t>(m + i)], db.fields[static_cast<size_t>(i)]))
        return not_an_index(x_path, "its key part is not the table's key");
  }
  if (x.fields.back().type != FieldType::kShort && ix.maintained)
    return not_an_index(x_path, "its last field is no block number");

  // Name: after the field numbers come the sort order name and, in a
  // .XGn, the index name.
  if (ix.composite && static_cast<int>(x.field_numbers.size()) == nf) {
    size_t pos = fmt::kFixedEnd + fmt::le16(x.raw.data() + fmt::kHiFieldIdInfo) + 2 * static_cast<size_t>(nf);
    // Called for its effect on pos: it steps over the sort order name so that the next call reads
    // the index name.
    cstring_at(x.raw, &pos);
    ix.name = cstring_at(x.raw, &pos);
  }
  if (ix.name.empty()) ix.name = db.fields[static_cast<size_t>(ix.fields[0])].name;
  describe_order(&ix);

  const std::string y = y_path_for(x_path);
  ix.y_path = fs->stat(y).exists ? y : find_companion(fs, x_path, y.substr(y.rfind('.')));
  return ix;
}

void describe_order(SecondaryIndex* ix) {
  const TableHeader& h = ix->header;
  ix->fold_alpha = !(h.info.sort_order_name == "ascii" || h.info.level < 40);
  const int keys = h.info.key_fields;
  // This is the end of the last key field: key fields of 10 and 4 bytes at offsets 0 and 10 give
  // 14.
  ix->key_bytes = keys > 0 ? h.fields[static_cast<size_t>(keys - 1)].offset + h.fields[static_cast<size_t>(keys - 1)].size : 0;
  ix->byte_order = std::find(ix->descending.begin(), ix->descending.end(), true) == ix->descending.end();
  for (int i = 0; i < keys && ix->byte_order; ++i)
    if (ix->fold_alpha && h.fields[static_cast<size_t>(i)].type == FieldType::kAlpha) ix->byte_order = false;
}

Result<std::vector<SecondaryIndex>> read_secondary_indexes(FileSystem* fs, const std::string& db_path,
                                                           const TableHeader& db) {
  std::vector<SecondaryIndex> out;
  for (const auto& x : find_secondary_indexes(fs, db_path)) {
    auto ix = read_secondary_index(fs, x, db);
    if (!ix.ok()) return ix.status();
    out.push_back(std::move(ix.value()));
  }
  return out;
}

// i runs on across both loops, so a table field that is both indexed and in the key is written
// twice. The index copy may be upper-cased; the key copy keeps the table's own bytes.
void make_index_record(const SecondaryIndex& index, const TableHeader& db, const uint8_t* rec, uint16_t block,
                       uint8_t* out) {
  const auto& xf = index.header.fields;
  size_t i = 0;
  for (; i < index.fields.size(); ++i) {
    const FieldDesc& f = db.fields[static_cast<size_t>(index.fields[i])];
    uint8_t* to = out + xf[i].offset;
    std::memcpy(to, rec + f.offset, f.size);
    if (index.case_insensitive && f.type == FieldType::kAlpha) upper_case_text(to, f.size, db.info.code_page);
  }
  for (int k = 0; k < db.info.key_fields; ++k, ++i) {
    const FieldDesc& f = db.fields[static_cast<size_t>(k)];
    std::memcpy(out + xf[i].offset, rec + f.offset, f.size);
  }
  set_index_record_block(index, out, block);
}

uint16_t index_record_block(const SecondaryIndex& index, const uint8_t* rec) {
  int16_t v = 0;
  codec::decode_short(rec + index.header.fields.back().offset, &v);
  return static_cast<uint16_t>(v);
}

// Block numbers above 32767 pass through the signed Short and back: 40000 is encoded as -25536,
// and index_record_block casts it to 40000 again.
void set_index_record_block(const SecondaryIndex& index, uint8_t* rec, uint16_t block) {
  codec::encode_short(static_cast<int16_t>(block), rec + index.header.fields.back().offset);
}

// Returns 0 only when every key byte is equal, on either path, so values that differ in letter
// case alone still have a fixed order.
int compare_index_records(const SecondaryIndex& index, const uint8_t* a, const uint8_t* b) {
  if (index.byte_order) {
    const int d = std::memcmp(a, b, index.key_bytes);
    return d < 0 ? -1 : d > 0;
  }
  const auto& xf = index.header.fields;
  const bool fold = index.fold_alpha;
  for (int i = 0; i < index.header.info.key_fields; ++i) {
    const FieldDesc& f = xf[static_cast<size_t>(i)];
    const uint8_t* pa = a + f.offset;
    const uint8_t* pb = b + f.offset;
    const int d = std::memcmp(pa, pb, f.size);
    if (d == 0) continue;
    // The byte order stands as the tie-break when folding finds no difference: ABC against abc
    // stays -1 because A is 0x41 and a is 0x61.
    int c = d < 0 ? -1 : 1;
    if (f.type == FieldType::kAlpha && fold) {
      // ASCII letters folded to one case; bytes equal so far need no look.
      for (size_t j = 0; j < f.size; ++j) {
        if (pa[j] == pb[j]) continue;
        // Folding can overturn the byte order: Z (0x5A) is below a (0x61) as a byte, but z (0x7A)
        // is above it, so c becomes 1.
        const int x = fold_ascii(pa[j]), y = fold_ascii(pb[j]);
        if (x != y) {
          c = x < y ? -1 : 1;
          break;
        }
      }
    }
    // The descending flags cover the index fields alone; the table key fields after them lie past
    // the end of the list and sort ascending.
    const bool desc = static_cast<size_t>(i) < index.descending.size() && index.descending[static_cast<size_t>(i)];
    return desc ? -c : c;
  }
  return 0;
}

// Compares bytes, so in an index that keeps letter case Smith and SMITH are different values, even
// where key order folds them.
bool same_index_values(const SecondaryIndex& index, const uint8_t* a, const uint8_t* b) {
  const auto& xf = index.header.fields;
  for (size_t i = 0; i < index.fields.size(); ++i)
    if (std::memcmp(a + xf[i].offset, b + xf[i].offset, xf[i].size) != 0) return false;
  return true;
}

}  // namespace pdx
