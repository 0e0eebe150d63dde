/*
 * Creates, rebuilds, adds and drops the maintained index files of a keyed table. Creation and
 * rebuilding share one path: plan_index turns a specification into a Plan, then write_index walks
 * the table's block chain, sorts one index record per table record and hands them in order to the
 * builder. Each sorted item ends in a 4-byte record number, which fixes the order of equal entries
 * and lets a uniqueness failure name its records. index_records_for does the sorting in memory
 * instead. add_secondary_index and drop_secondary_index acquire the table's locks first;
 * build_secondary_index and rebuild_secondary_index take none themselves.
 */
#include "secondary_build.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>

#include "block_dir.h"
#include "create_internal.h"
#include "format.h"
#include "lock.h"
#include "pager.h"
#include "run_sort.h"
#include "table_impl.h"

namespace pdx {
namespace {

constexpr const char* kBlkNum = "Blk Num";

Status refuse(const std::string& why) { return Status(err::kInvalidArgument, "Cannot make the index: " + why); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string base_name(const std::string& path) {
  const size_t slash = last_separator(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The table's path with its extension replaced by `ext` (".X06"), in the
// letter case of the table's own extension.
std::string beside(const std::string& db_path, std::string ext) {
  // The name is split off first so that a dot in a directory is not taken for the extension. For
  // data.d/orders.db and .X06 the last letter is lower case, giving data.d/orders.x06; a name
  // without a dot gets ext as given.
  const std::string name = base_name(db_path);
  const size_t dot = name.find_last_of('.');
  const std::string stem = db_path.substr(0, db_path.size() - name.size()) + (dot == std::string::npos ? name : name.substr(0, dot));
  const bool lower_case = dot != std::string::npos && std::islower(static_cast<unsigned char>(name.back()));
  return stem + (lower_case ? lower(ext) : ext);
}

bool exists_any_case(FileSystem* fs, const std::string& path) {
  if (fs->stat(path).exists) return true;
  const size_t slash = last_separator(path);
  const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  auto names = fs->list(dir);
  if (!names.ok()) return false;
  const std::string want = lower(base_name(path));
  for (const auto& n : names.value())
    if (lower(n) == want) return true;
  return false;
}

// Everything the builder and the ordering need about one index's .X: the
// table description of the .X, its header extras, and the index as
// read_secondary_index would describe it.
struct Plan {
  TableSpec x_spec;
  IndexFileSpec file;
  SecondaryIndex index;
};

// Writes no file, and sets *out only on success. The field layout is built twice from the same
// list, once as a TableSpec for the builder and once as a SecondaryIndex with offsets for the
// record routines; the two must stay in step.
Status plan_index(const TableHeader& db, const SecondaryIndexSpec& index_spec, const std::string& x_path, Plan* out) {
  if (!db.info.keyed) return refuse("a maintained index needs a keyed table");
  if (index_spec.fields.empty()) return refuse("no field named");
  if (!index_spec.descending.empty() && index_spec.descending.size() != index_spec.fields.size())
    return refuse("ascending or descending must be given for each field or for none");
  const bool any_desc = std::find(index_spec.descending.begin(), index_spec.descending.end(), true) != index_spec.descending.end();
  const bool composite = !index_spec.name.empty();
  if (!composite && (index_spec.fields.size() > 1 || any_desc || index_spec.case_insensitive || index_spec.unique))
    return refuse("an index on more than one field, descending, case-insensitive or unique needs a name");
  if (db.info.level < 40 && composite)
    return refuse("tables of level 3 take only single-field indexes");
  if (index_spec.name.find('\0') != std::string::npos || index_spec.name.size() > 25)
    return refuse("an index name has at most 25 bytes and no NUL");
  if (index_spec.fields.size() + static_cast<size_t>(db.info.key_fields) + 1 > fmt::kMaxFields)
    return refuse("too many fields");

  Plan p;
  TableSpec& ts = p.x_spec;
  carry_table_settings(db, &ts);
  ts.table_name = base_name(x_path);
  std::vector<int> seen;
  for (size_t i = 0; i < index_spec.fields.size(); ++i) {
    const int f = index_spec.fields[i];
    if (f < 0 || f >= static_cast<int>(db.fields.size())) return refuse("the table has no field " + std::to_string(f + 1));
    if (std::find(seen.begin(), seen.end(), f) != seen.end())
      return refuse("field " + db.fields[static_cast<size_t>(f)].name + " is named twice");
    seen.push_back(f);
    const FieldDesc& d = db.fields[static_cast<size_t>(f)];
    if (is_blob(d.type)) return refuse("field " + d.name + " is a BLOb field");
    ts.fields.push_back({d.name, d.type, d.size, d.decimals});
    const bool desc = !index_spec.descending.empty() && index_spec.descending[i];
    // Table fields are numbered from 1, with the high bit for descending: position 2 descending
    // becomes 0x8003, which read_secondary_index takes apart again.
    p.file.field_numbers.push_back(static_cast<uint16_t>((f + 1) | (desc ? 0x8000 : 0)));
  }
  // A key field is added even when it is also an index field, so the record may hold the same
  // table field twice. The key part tells apart entries whose index values are equal.
  for (int k = 0; k < db.info.key_fields; ++k) {
    const FieldDesc& d = db.fields[static_cast<size_t>(k)];
    ts.fields.push_back({d.name, d.type, d.size, d.decimals});
  }
  ts.fields.push_back({kBlkNum, FieldType::kShort, 2, 0});
  ts.key_fields = static_cast<int>(ts.fields.size()) - 1;
  // The trailing fields are numbered by their place in the .X, not in the table: with one index
  // field among 4 fields they get 2, 3 and 4.
  for (size_t i = index_spec.fields.size(); i < ts.fields.size(); ++i)
    p.file.field_numbers.push_back(static_cast<uint16_t>(i + 1));

  p.file.y_path = y_path_for(x_path);
  p.file.x_type = composite ? fmt::kFileTypeXgMaintained : fmt::kFileTypeXMaintained;
  p.file.y_type = composite ? fmt::kFileTypeYg : fmt::kFileTypeY;
  p.file.index_field = static_cast<uint8_t>(index_spec.fields[0] + 1);
  p.file.flags = static_cast<uint8_t>((index_spec.case_insensitive ? kIndexCaseInsensitive : 0) |
                                      (any_desc ? kIndexDescending : 0) | (index_spec.unique ? kIndexUnique : 0));
  p.file.name = index_spec.name;
  p.file.checksum = db.checksum;
  p.file.auto_inc = db.info.auto_inc;
  // A change count of 0 in the table becomes 1 here; rebuild_secondary_index puts the old index's
  // count in its place when that is not 0.
  p.file.change_count = db.raw[fmt::kChangeCount1] != 0 ? db.raw[fmt::kChangeCount1] : 1;
  p.file.table_change = db.raw[fmt::kChangeCount2];

  // Filled by hand because there is no .X to read yet, while make_index_record and
  // compare_index_records need its fields, offsets and order before the file is written.
  SecondaryIndex& ix = p.index;
  ix.x_path = x_path;
  ix.y_path = p.file.y_path;
  ix.name = composite ? index_spec.name : db.fields[static_cast<size_t>(index_spec.fields[0])].name;
  ix.maintained = true;
  ix.composite = composite;
  ix.fields = index_spec.fields;
  for (size_t i = 0; i < index_spec.fields.size(); ++i) ix.descending.push_back(!index_spec.descending.empty() && index_spec.descending[i]);
  ix.case_insensitive = index_spec.case_insensitive;
  ix.unique = index_spec.unique;
  TableInfo& info = ix.header.info;
  info.level = db.info.level;
  info.keyed = true;
  info.key_fields = ts.key_fields;
  info.block_size = db.info.block_size;
  info.code_page = db.info.code_page;
  info.sort_order = db.info.sort_order;
  info.sort_order_name = db.info.level >= 40 ? db.info.sort_order_name : std::string();
  // Fields are packed with no gaps: sizes 10, 4 and 2 get offsets 0, 10 and 14 and a record size
  // of 16.
  uint32_t offset = 0;
  for (const auto& nf : ts.fields) {
    FieldDesc d;
    d.name = nf.name;
    d.type = nf.type;
    d.size = nf.size;
    d.decimals = nf.decimals;
    d.offset = offset;
    offset += d.size;
    ix.header.fields.push_back(std::move(d));
  }
  info.record_size = offset;
  ix.header.file_type = p.file.x_type;
  // Comes after the rest because it reads the key count, level, sort order name, descending flags
  // and field offsets set above.
  describe_order(&ix);
  *out = std::move(p);
  return Status();
}

Status read_table_header(FileSystem* fs, const std::string& db_path, TableHeader* out) {
  auto file = fs->open(db_path, OpenMode::kRead);
  if (!file.ok()) return Status(file.status()).with(db_path);
  auto h = read_header(*file.value(), HeaderKind::kTableOrIndex);
  if (!h.ok()) return Status(h.status()).with(db_path);
  *out = std::move(h.value());
  return Status();
}

// Writes the index of `plan` from the table's records: read from the .DB a
// block at a time, their index records sorted through a RunSorter (a
// scratch file beside the .X once they pass kSortMemory), checked for
// uniqueness as they come out in order, and written. A failure on the way
// drops the builder, which leaves nothing at the index's paths.
constexpr size_t kSortMemory = 16u << 20;

// The whole table is read into the sorter before begin_index_file is called, so a damaged chain or
// a wrong record count ends the work before there is a builder.
Status write_index(FileSystem* fs, const std::string& db_path, const Plan& plan) {
  const SecondaryIndex& index = plan.index;
  const size_t X = index.header.info.record_size;
  auto sorter = index_sorter(fs, index, index.x_path + ".~sort", kSortMemory);
  TableHeader db;
  PDX_RETURN_IF_ERROR(sort_index_records(fs, db_path, index, sorter.get(), &db));
  auto seq_of = [X](const uint8_t* p) { return sorted_index_record_seq(X, p); };
  auto b = begin_index_file(fs, index.x_path, plan.x_spec, plan.file);
  if (!b.ok()) return b.status();
  std::vector<uint8_t> prev;
  Record rec;
  for (;;) {
    const uint8_t* p = nullptr;
    bool more = false;
    PDX_RETURN_IF_ERROR(sorter->next(&p, &more));
    if (!more) break;
    // Entries with the same index values come out next to each other, because the order compares
    // the index fields first, so looking at the previous one is enough.
    if (index.unique && !prev.empty() && same_index_values(index, prev.data(), p))
      return Status(err::kKeyViolation, "Index " + index.name + " is unique, but records " +
                                            std::to_string(seq_of(prev.data()) + 1) + " and " +
                                            std::to_string(seq_of(p) + 1) + " have the same value");
    // Keeps the 4 bytes of the record number too, which the violation message needs; the builder
    // is given the X bytes of the index record without them.
    prev.assign(p, p + X + 4);
    rec.data.assign(p, p + X);
    PDX_RETURN_IF_ERROR(b.value()->add(rec));
  }
  return b.value()->finish();
}

// The name is passed on for a composite index alone. A .Xnn goes by its field's name, and handing
// that over would make plan_index plan a named index instead.
SecondaryIndexSpec index_spec_of(const SecondaryIndex& index) {
  SecondaryIndexSpec s;
  s.fields = index.fields;
  s.descending = index.descending;
  s.case_insensitive = index.case_insensitive;
  s.unique = index.unique;
  if (index.composite) s.name = index.name;
  return s;
}

}  // namespace

// Makes a sorter for items of X + 4 bytes: the index record, then the record number. The
// comparison holds a reference to index, so the index must outlive the sorter.
std::unique_ptr<RunSorter> index_sorter(FileSystem* fs, const SecondaryIndex& index, const std::string& scratch_path,
                                        size_t memory) {
  const size_t X = index.header.info.record_size;
  // Equal values keep the table's order: the record's number follows.
  return std::make_unique<RunSorter>(fs, scratch_path, X + 4,
                                     [&index, X](const uint8_t* a, const uint8_t* b) {
                                       const int c = compare_index_records(index, a, b);
                                       // memcmp puts the numbers in the right order because they
                                       // are stored high byte first.
                                       return c != 0 ? c < 0 : std::memcmp(a + X, b + X, 4) < 0;
                                     },
                                     memory);
}

uint32_t sorted_index_record_seq(size_t index_record_size, const uint8_t* item) {
  const uint8_t* p = item + index_record_size;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Numbers the records from 0 in chain order. each_chain_record fills *db before it first calls the
// function, so the lambda can hand it to make_index_record.
Status sort_index_records(FileSystem* fs, const std::string& db_path, const SecondaryIndex& index, RunSorter* sorter,
                          TableHeader* db) {
  const size_t X = index.header.info.record_size;
  std::vector<uint8_t> item(X + 4);
  uint32_t seq = 0;
  return each_chain_record(fs, db_path, db, [&](const uint8_t* rec, uint16_t block) {
    std::fill(item.begin(), item.end(), 0);
    make_index_record(index, *db, rec, block, item.data());
    // Shifts of 24, 16, 8 and 0 put the high byte first: 258 is stored as 0, 0, 1, 2, and
    // sorted_index_record_seq puts it together again.
    for (int i = 0; i < 4; ++i) item[X + size_t(i)] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    ++seq;
    return sorter->add(item.data());
  });
}

// Calls fn for each record in chain order and stops at its first failure. The total is compared
// with the header only after the last block, so fn may have seen every record before
// err::kCorruptCount comes back; nothing gathered counts until this returns OK.
Status each_chain_record(FileSystem* fs, const std::string& db_path, TableHeader* header,
                         const std::function<Status(const uint8_t* rec, uint16_t block)>& fn) {
  auto file = fs->open(db_path, OpenMode::kRead);
  if (!file.ok()) return Status(file.status()).with(db_path);
  // A .X reads the same way: it is laid out like a keyed table.
  auto h = read_header(*file.value(), HeaderKind::kTableOrIndex);
  if (!h.ok()) return Status(h.status()).with(db_path);
  *header = std::move(h.value());
  const TableInfo& info = header->info;
  Pager pager(file.value().get(), info.header_size, info.block_size, header->checksum);
  PDX_RETURN_IF_ERROR(pager.reset());
  const uint32_t nblocks = pager.blocks_in_file();
  uint64_t records = 0;
  std::vector<bool> seen(size_t(nblocks) + 1, false);
  for (uint32_t k = header->first_block; k != 0;) {
    // The range test comes first because seen[k] would otherwise be read out of bounds. A block
    // met twice means the walk would never end: a chain 1, 2, 1 stops at the second 1.
    if (k > nblocks || seen[k])
      return Status(err::kCorruptChain, "The block chain " + std::string(k > nblocks ? "leaves the file" : "loops") +
                                            " at block " + std::to_string(k))
          .with(db_path);
    seen[k] = true;
    const uint8_t* b = nullptr;
    PDX_RETURN_IF_ERROR(pager.read_block(k, &b));
    const BlockHeader bh = parse_block_header(b);
    const int count = block_record_count(bh.last_offset, info.record_size, info.block_size);
    if (count < 0)
      return Status(err::kCorruptBlock, "Block " + std::to_string(k) + " has an impossible record count").with(db_path);
    for (int i = 0; i < count; ++i)
      PDX_RETURN_IF_ERROR(fn(b + fmt::kBlockHeaderSize + size_t(i) * info.record_size, static_cast<uint16_t>(k)));
    records += static_cast<uint64_t>(count);
    k = bh.next;
  }
  if (records != header->num_records)
    return Status(err::kCorruptCount, "The header counts " + std::to_string(header->num_records) +
                                          " records, the block chain holds " + std::to_string(records))
        .with(db_path);
  return Status();
}

// Gathers the whole table in memory: records holds the record bytes end to end, and blocks[i] is
// the block of the i-th record. On failure both may be left partly filled.
Status read_chain_records(FileSystem* fs, const std::string& db_path, TableHeader* header,
                          std::vector<uint8_t>* records, std::vector<uint16_t>* blocks) {
  records->clear();
  blocks->clear();
  uint32_t R = 0;
  return each_chain_record(fs, db_path, header, [&](const uint8_t* rec, uint16_t block) {
    R = header->info.record_size;
    records->insert(records->end(), rec, rec + R);
    blocks->push_back(block);
    return Status();
  });
}

// Needs records and blocks as read_chain_records leaves them: n records of R bytes beside n block
// numbers. *out is changed only on success and gets n * X bytes, none for an empty table.
Status index_records_for(const SecondaryIndex& index, const TableHeader& db, const std::vector<uint8_t>& records,
                         const std::vector<uint16_t>& blocks, std::vector<uint8_t>* out) {
  const size_t R = db.info.record_size, X = index.header.info.record_size;
  const size_t n = blocks.size();
  std::vector<uint8_t> made(n * X, 0);
  for (size_t i = 0; i < n; ++i) make_index_record(index, db, records.data() + i * R, blocks[i], made.data() + i * X);
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Positions are sorted, not the records, so each entry can still be traced to its table record.
  // A stable sort keeps table order among equal entries, as the record number does in
  // index_sorter.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return compare_index_records(index, made.data() + a * X, made.data() + b * X) < 0;
  });
  if (index.unique)
    for (size_t i = 1; i < n; ++i)
      if (same_index_values(index, made.data() + order[i - 1] * X, made.data() + order[i] * X))
        return Status(err::kKeyViolation, "Index " + index.name + " is unique, but records " +
                                              std::to_string(std::min(order[i - 1], order[i]) + 1) + " and " +
                                              std::to_string(std::max(order[i - 1], order[i]) + 1) +
                                              " have the same value");
  out->resize(n * X);
  for (size_t i = 0; i < n; ++i) std::copy_n(made.data() + order[i] * X, X, out->data() + i * X);
  return Status();
}

// Finds a free file name, plans and writes, in that order, since the plan needs the path.
// *x_path_out, which may be null, is set only once the index is finished.
Status build_secondary_index(FileSystem* fs, const std::string& db_path, const SecondaryIndexSpec& index_spec,
                             std::string* x_path_out) {
  if (fs == nullptr) fs = default_file_system();
  TableHeader db;
  PDX_RETURN_IF_ERROR(read_table_header(fs, db_path, &db));

  // The same fields, or the same name, twice beside one table would leave
  // readers to guess which one is meant.
  auto existing = read_secondary_indexes(fs, db_path, db);
  std::vector<SecondaryIndex> others;
  if (existing.ok()) others = std::move(existing.value());
  for (const auto& o : others) {
    if (!index_spec.name.empty() && o.composite && lower(o.name) == lower(index_spec.name))
      return refuse("the table already has an index named " + o.name + " (" + base_name(o.x_path) + ")");
  }
  std::string x_path;
  if (index_spec.name.empty()) {
    if (index_spec.fields.size() != 1 || index_spec.fields[0] < 0 || index_spec.fields[0] >= static_cast<int>(db.fields.size()))
      return refuse("an index without a name is on one field of the table");
    char ext[16];
    // The extension is the field number from 1 in hexadecimal: position 5 gives .X06 and position
    // 25 gives .X1A.
    std::snprintf(ext, sizeof ext, ".X%02X", index_spec.fields[0] + 1);
    x_path = beside(db_path, ext);
    if (exists_any_case(fs, x_path) || exists_any_case(fs, y_path_for(x_path)))
      return refuse("field " + db.fields[static_cast<size_t>(index_spec.fields[0])].name + " already has an index (" +
                    base_name(x_path) + ")");
  } else {
    for (int n = 0; n <= 9 && x_path.empty(); ++n) {
      const std::string x = beside(db_path, ".XG" + std::to_string(n));
      if (!exists_any_case(fs, x) && !exists_any_case(fs, y_path_for(x))) x_path = x;
    }
    if (x_path.empty()) return refuse("the table has ten named indexes already (.XG0 to .XG9)");
  }
  Plan plan;
  PDX_RETURN_IF_ERROR(plan_index(db, index_spec, x_path, &plan));
  PDX_RETURN_IF_ERROR(write_index(fs, db_path, plan));
  if (x_path_out != nullptr) *x_path_out = x_path;
  return Status();
}

// Plans afresh from the table's present header, so only the specification, the paths and the
// change count come from the old index. If the table no longer has an indexed position, plan_index
// refuses before anything is written.
Status rebuild_secondary_index(FileSystem* fs, const std::string& db_path, const SecondaryIndex& index) {
  if (fs == nullptr) fs = default_file_system();
  if (!index.maintained) return refuse(base_name(index.x_path) + " is not a maintained index");
  TableHeader db;
  PDX_RETURN_IF_ERROR(read_table_header(fs, db_path, &db));
  Plan plan;
  PDX_RETURN_IF_ERROR(plan_index(db, index_spec_of(index), index.x_path, &plan));
  // Keeps the .Y the index already has, whose letter case may differ from what y_path_for makes;
  // both copies in the plan are changed together.
  if (!index.y_path.empty()) plan.file.y_path = plan.index.y_path = index.y_path;
  if (index.header.raw.size() > fmt::kChangeCount1 && index.header.raw[fmt::kChangeCount1] != 0)
    plan.file.change_count = index.header.raw[fmt::kChangeCount1];
  return write_index(fs, db_path, plan);
}

Result<std::string> add_secondary_index(FileSystem* fs, const std::string& db_path, const SecondaryIndexSpec& index_spec) {
  if (fs == nullptr) fs = default_file_system();
  auto file = fs->open(db_path, OpenMode::kReadWrite);
  if (!file.ok()) return Status(file.status()).with(db_path);
  // file and locks stay alive until the return, so the index is built while they are held.
  // build_secondary_index opens the table again for itself.
  auto locks = TableLocks::acquire(file.value().get(), true);
  if (!locks.ok()) return Status(locks.status()).with(db_path);
  std::string x;
  PDX_RETURN_IF_ERROR(build_secondary_index(fs, db_path, index_spec, &x));
  return x;
}

// name may be the file name or the index name, in any letter case. The first index that matches
// either way, in the order find_secondary_indexes lists them, is removed and the search ends.
Status drop_secondary_index(FileSystem* fs, const std::string& db_path, const std::string& name) {
  if (fs == nullptr) fs = default_file_system();
  auto file = fs->open(db_path, OpenMode::kReadWrite);
  if (!file.ok()) return Status(file.status()).with(db_path);
  auto locks = TableLocks::acquire(file.value().get(), true);
  if (!locks.ok()) return Status(locks.status()).with(db_path);
  auto h = read_header(*file.value());
  if (!h.ok()) return Status(h.status()).with(db_path);
  std::vector<std::string> known;
  for (const auto& x : find_secondary_indexes(fs, db_path)) {
    std::string called;
    // An index that does not read still goes through the match below, with called left empty, so
    // it can be dropped by its file name.
    auto ix = read_secondary_index(fs, x, h.value());
    if (ix.ok()) called = ix.value().name;
    known.push_back(base_name(x) + (called.empty() ? "" : " (" + called + ")"));
    if (lower(base_name(x)) != lower(name) && (called.empty() || lower(called) != lower(name))) continue;
    PDX_RETURN_IF_ERROR(fs->remove(x));
    // For an index that does not read, or one with no .Y found, the path is worked out from the .X
    // name, and a .Y that is not there is no failure.
    const std::string y = ix.ok() && !ix.value().y_path.empty() ? ix.value().y_path : y_path_for(x);
    if (fs->stat(y).exists) PDX_RETURN_IF_ERROR(fs->remove(y));
    return Status();
  }
  Status st(err::kInvalidArgument, "The table has no index called " + name);
  for (const auto& k : known) st.with("it has " + k);
  return st.with(db_path);
}

}  // namespace pdx
