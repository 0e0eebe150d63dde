// recover_table and repair_table (pdx/salvage.h): the salvage reader's
// records written through the table builder, so the result is a clean table
// by construction, and the in-place repair around it.
#include <algorithm>
#include <cctype>
#include <memory>

#include "check.h"
#include "create_internal.h"
#include "crypt.h"
#include "format.h"
#include "lock.h"
#include "pdx/create.h"
#include "pdx/file.h"
#include "px.h"
#include "salvage.h"
#include "secondary.h"
#include "secondary_build.h"
#include "table_impl.h"
#include "val.h"

namespace pdx {
namespace {

// Cuts at the last separator and then at the last dot, so the directory keeps its trailing
// separator, the extension keeps its dot, and the three parts joined give the path again:
// data/T.DB becomes data/, T and .DB. A part that is absent comes back empty.
void split(const std::string& path, std::string* dir, std::string* stem, std::string* ext) {
  const size_t slash = last_separator(path);
  *dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  *stem = dot == std::string::npos ? name : name.substr(0, dot);
  *ext = dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string file_name(const std::string& path) {
  const size_t slash = last_separator(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the whole file into memory. The buffer is sized from the file's length first and then cut
// to what the read delivered, so a short read leaves no zero bytes at the end that were never in
// the file.
Status read_all(FileSystem* fs, const std::string& path, std::vector<uint8_t>* out) {
  auto f = fs->open(path, OpenMode::kRead);
  if (!f.ok()) return f.status();
  auto size = f.value()->size();
  if (!size.ok()) return size.status();
  out->assign(size.value(), 0);
  size_t got = 0;
  PDX_RETURN_IF_ERROR(f.value()->read_at(0, out->data(), out->size(), &got));
  out->resize(got);
  return Status();
}

// The bytes are synced before success is returned; a failed write or sync comes back as the status
// and can leave a partial file behind.
Status write_all(FileSystem* fs, const std::string& path, const std::vector<uint8_t>& bytes) {
  auto f = fs->open(path, OpenMode::kCreate);
  if (!f.ok()) return f.status();
  PDX_RETURN_IF_ERROR(f.value()->write_at(0, bytes.data(), bytes.size()));
  return f.value()->sync();
}

// A copy of the file at `from` at `to` (created or truncated), synced;
// read and written a piece at a time, whatever the file's size.
Status copy_file(FileSystem* fs, const std::string& from, const std::string& to) {
  // The source is opened first, so one that cannot be opened neither creates nor truncates the
  // target.
  auto in = fs->open(from, OpenMode::kRead);
  if (!in.ok()) return in.status();
  auto out = fs->open(to, OpenMode::kCreate);
  if (!out.ok()) return out.status();
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t at = 0;;) {
    size_t got = 0;
    PDX_RETURN_IF_ERROR(in.value()->read_at(at, buf.data(), buf.size(), &got));
    // A read of zero bytes is the only end of the loop; a short read just moves the offset on by
    // what was copied.
    if (got == 0) break;
    PDX_RETURN_IF_ERROR(out.value()->write_at(at, buf.data(), got));
    at += got;
  }
  return out.value()->sync();
}

// Carries the .VAL over when it parses and belongs to this state of the
// table; its first byte ties it to the header (0x2E), so the copy takes the
// new header's byte.
void carry_val(FileSystem* fs, const TableHeader& h, const std::string& damaged,
               const std::string& out_path, SalvageReport* report) {
  // A table without a .VAL is normal and adds nothing to the report. Each later way out does add a
  // line, because losing the checks does not fail the recovery.
  const std::string val = find_companion(fs, damaged, ".VAL");
  if (val.empty()) return;
  std::vector<uint8_t> bytes;
  if (!read_all(fs, val, &bytes).ok() || bytes.empty()) {
    report->left_out.push_back("validity checks (.VAL): the file cannot be read");
    return;
  }
  // The parse works on a copy of the field list, since only its status matters here. An
  // unsupported result still passes: the file is carried as bytes, so its contents need not be
  // fully understood.
  std::vector<FieldDesc> fields = h.fields;
  bool current = false;
  Status st = apply_val(bytes, h.change_count2, &fields, &current);
  if (!st.ok() && st.code() != err::kUnsupported) {
    report->left_out.push_back("validity checks (.VAL): it does not parse: " + st.message());
    return;
  }
  if (bytes[0] != h.change_count2) {
    report->left_out.push_back("validity checks (.VAL): it belongs to an older state of the table");
    return;
  }
  // The byte is read back from the new table on disk, so the builder must have finished before
  // this function is called.
  std::vector<uint8_t> head;
  if (!read_all(fs, out_path, &head).ok() || head.size() <= fmt::kChangeCount2) {
    report->left_out.push_back(
        "validity checks (.VAL): the new table's header cannot be read back");
    return;
  }
  bytes[0] = head[fmt::kChangeCount2];
  std::string dir, stem, ext;
  split(out_path, &dir, &stem, &ext);
  // The case of the new extension follows the last letter of the table's own: t.db gets t.val,
  // T.DB gets T.VAL.
  const bool lower = !ext.empty() && std::islower(static_cast<unsigned char>(ext.back()));
  if (!write_all(fs, dir + stem + (lower ? ".val" : ".VAL"), bytes).ok())
    report->left_out.push_back("validity checks (.VAL): the copy cannot be written");
}

// Salvages the damaged table into a new one at out_path and then adds the companions. The table
// name is passed apart from the path because an in-place repair builds under a temporary file name
// but must record the final one.
Result<SalvageReport> recover_as(FileSystem* fs, const std::string& damaged,
                                 const std::string& out_path, const std::string& table_name,
                                 const SalvageOptions& options) {
  SalvageReport report;
  TableHeader h;
  std::unique_ptr<TableBuilder> builder;
  SalvageTarget target;
  // The records stream from the damaged file into the builder; the builder
  // keeps its files under temporary names until finish(), so a failure on
  // the way leaves nothing at out_path.
  target.start = [&](const TableHeader& header) -> Status {
    // Kept beyond this callback: the checks after the salvage, the .VAL and the secondary indexes
    // all need the damaged table's header.
    h = header;
    TableSpec table_spec;
    // A nonzero checksum marks an encrypted table. The header yields only the checksum while the
    // builder takes the password itself, so the caller's passwords are hashed until one matches;
    // without a match no builder is begun.
    if (h.checksum != 0) {
      bool matched = false;
      for (const auto& pw : options.passwords)
        if (crypt::checksum_from_password(pw) == h.checksum) {
          table_spec.password = pw;
          matched = true;
          break;
        }
      if (!matched)
        return Status(err::kNoRights,
                      "The table is password protected: give its password to write the "
                      "recovered copy")
            .with(damaged);
    }
    carry_table_settings(h, &table_spec);
    table_spec.key_fields = h.info.key_fields;
    table_spec.table_name = table_name;
    for (const auto& f : h.fields) table_spec.fields.push_back({f.name, f.type, f.size, f.decimals});
    auto b = TableBuilder::begin(fs, out_path, table_spec);
    if (!b.ok()) return b.status();
    builder = std::move(b.value());
    return Status();
  };
  // Relies on start having succeeded before the first record arrives, as that is what creates the
  // builder.
  target.add = [&](const Record& rec) { return builder->add(rec); };
  target.scratch_path = out_path + ".~sort";
  PDX_RETURN_IF_ERROR(salvage_records(fs, damaged, options, target, &report));
  // Nothing recovered is an error only if there was something to lose. A header count of 0 with no
  // lost records is an empty table, which goes on to finish() and yields an empty copy.
  if (report.recovered() == 0 && (h.num_records > 0 || report.records_lost > 0)) {
    Status st(err::kTableDamaged, "No record of the table could be read");
    for (const auto& f : report.findings) st.with(f);
    return st.with(damaged);
  }
  // Everything below reads the table at out_path, so it has to come after this call.
  PDX_RETURN_IF_ERROR(builder->finish());

  if (h.info.keyed) {
    const std::string px = find_companion(fs, damaged, ".PX");
    // The old .PX is opened and parsed only to word the reason in the report; none of its entries
    // are used.
    std::string why = "written anew from the records";
    if (px.empty()) {
      why = "it was missing";
    } else if (auto f = fs->open(px, OpenMode::kRead); !f.ok()) {
      why = "it could not be opened";
    } else if (auto idx = read_px(*f.value()); !idx.ok()) {
      why = "it was damaged (" + idx.status().message() + ")";
    }
    report.rebuilt.push_back("primary index (.PX): " + why);
  }
  carry_val(fs, h, damaged, out_path, &report);
  // Maintained secondary indexes are built anew from the new table, as the
  // damaged one's .X headers describe them; the others are pictures of the
  // table at some past moment and stay behind.
  for (const auto& x : find_secondary_indexes(fs, damaged)) {
    auto ix = read_secondary_index(fs, x, h);
    if (!ix.ok()) {
      report.left_out.push_back("secondary index " + file_name(x) + ": its header cannot be read (" +
                                ix.status().message() + "); create it again");
      continue;
    }
    const std::string what = "secondary index " + ix.value().name + " (" + file_name(x) + ")";
    if (!ix.value().maintained) {
      report.left_out.push_back(what + ": not maintained, so not rebuilt; create it again");
      continue;
    }
    SecondaryIndexSpec index_spec;
    index_spec.fields = ix.value().fields;
    index_spec.descending = ix.value().descending;
    index_spec.case_insensitive = ix.value().case_insensitive;
    index_spec.unique = ix.value().unique;
    if (ix.value().composite) index_spec.name = ix.value().name;
    std::string made;
    // A failed build costs only this index: it is listed as left out, and the loop goes on to the
    // next.
    Status st = build_secondary_index(fs, out_path, index_spec, &made);
    if (st.ok())
      report.rebuilt.push_back(what + ": written anew from the records as " + file_name(made));
    else
      report.left_out.push_back(what + ": it cannot be built over the recovered records (" + st.message() + ")");
  }
  return report;
}

// Whether `name` is a file of the table `stem` (its .DB or a companion),
// both compared without regard to case.
bool table_file(const std::string& name, const std::string& stem) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The dot belongs to the prefix, so T2.DB is not taken for a file of table T.
  const std::string n = lower(name), st = lower(stem) + ".";
  if (n.compare(0, st.size(), st) != 0) return false;
  const std::string ext = n.substr(st.size());
  if (ext == "db" || ext == "px" || ext == "mb" || ext == "val") return true;
  // Secondary index extensions are x or y, then a hex digit or g, then a hex digit: x06 and yg0
  // match, x0g does not. A backup such as T.DB.bak has the extension db.bak here and fails both
  // tests, so later repairs leave it alone.
  return ext.size() == 3 && (ext[0] == 'x' || ext[0] == 'y') &&
         (std::isxdigit(static_cast<unsigned char>(ext[1])) || ext[1] == 'g') &&
         std::isxdigit(static_cast<unsigned char>(ext[2]));
}

}  // namespace

Result<SalvageReport> recover_table(FileSystem* fs, const std::string& damaged_path,
                                    const std::string& out_path, const SalvageOptions& options) {
  if (fs == nullptr) fs = default_file_system();
  return recover_as(fs, damaged_path, out_path, file_name(out_path), options);
}

Result<RepairResult> repair_table(FileSystem* fs, const std::string& path,
                                  const SalvageOptions& options) {
  if (fs == nullptr) fs = default_file_system();
  auto file = fs->open(path, OpenMode::kReadWrite);
  if (!file.ok()) return Status(file.status()).with(path);
  // The locks are taken before the first check and stay until the function returns. Being declared
  // after the file whose pointer they were given, they are destroyed before it.
  auto locks = TableLocks::acquire(file.value().get(), true);
  if (!locks.ok()) return Status(locks.status()).with(path);

  RepairResult result;
  auto found = check_table_file(fs, path, {});
  if (!found.ok()) return found.status();
  result.found = std::move(found.value());
  // A table without findings returns here, before any file is created, copied or renamed.
  if (result.found.empty()) {
    result.was_clean = true;
    return result;
  }

  std::string dir, stem, ext;
  split(path, &dir, &stem, &ext);
  auto names = fs->list(dir.empty() ? "./" : dir);
  if (!names.ok()) return names.status();
  std::vector<std::string> old_files;
  for (const auto& n : names.value())
    if (table_file(n, stem) && !fs->stat(dir + n).is_directory) old_files.push_back(dir + n);
  std::sort(old_files.begin(), old_files.end());

  // The new table is built beside the old one under a name of our own; what
  // a stopped repair left there is ours to clear.
  const std::string temp = dir + ".~repair-" + stem + ext;
  // Must run before the rebuild: the listing after it collects files by this same stem, so an old
  // .VAL left here would be moved in with the new table.
  for (const auto& n : names.value())
    if (table_file(n, ".~repair-" + stem)) fs->remove(dir + n);
  auto salvaged = recover_as(fs, path, temp, stem + ext, options);
  if (!salvaged.ok()) return salvaged.status();
  result.salvage = std::move(salvaged.value());
  std::vector<std::string> made;
  if (auto again = fs->list(dir.empty() ? "./" : dir); again.ok())
    for (const auto& n : again.value())
      if (table_file(n, ".~repair-" + stem)) made.push_back(n);
  auto drop_made = [&] {
    for (const auto& n : made) fs->remove(dir + n);
  };

  // Backups: the first suffix none of the table's files has yet.
  std::string suffix;
  // One suffix serves the whole set, so the backups of one repair can be told apart: if only
  // T.DB.bak exists, T.PX is still copied to T.PX.bak2.
  for (int n = 1;; ++n) {
    suffix = n == 1 ? ".bak" : ".bak" + std::to_string(n);
    bool free = true;
    for (const auto& f : old_files) free &= !fs->stat(f + suffix).exists;
    if (free) break;
  }
  // Every backup is complete before the first rename. Up to that point the originals have only
  // been read, so undoing a failure means deleting the copies and the new files.
  for (const auto& f : old_files) {
    Status st = copy_file(fs, f, f + suffix);
    if (!st.ok()) {
      for (const auto& b : result.backups) fs->remove(b);
      // The copy that failed is not yet in the backups list, so its partial file is removed by
      // name.
      fs->remove(f + suffix);
      drop_made();
      return st.with("Cannot keep a backup of " + f + "; the table was left as it was");
    }
    result.backups.push_back(f + suffix);
  }

  // Companions first, the .DB last, as table creation moves them.
  std::vector<std::string> placed;
  const std::string temp_name = file_name(temp);
  std::stable_partition(made.begin(), made.end(),
                        [&](const std::string& n) { return n != temp_name; });
  for (const auto& n : made) {
    // The last dot starts the extension, since the temporary stem begins with a dot itself:
    // .~repair-T.PX becomes T.PX.
    const std::string final_path = dir + stem + n.substr(n.find_last_of('.'));
    PDX_RETURN_IF_ERROR(fs->rename(dir + n, final_path));
    placed.push_back(final_path);
  }
  // An old file whose name no new file took, such as an index that was not rebuilt, would describe
  // the former table, so it is removed; its backup stays.
  for (const auto& f : old_files)
    if (std::find(placed.begin(), placed.end(), f) == placed.end()) fs->remove(f);
  PDX_RETURN_IF_ERROR(fs->sync_dir(dir));

  // The repaired table is checked again under its final name. Findings here are handed to the
  // caller in the result and do not turn the repair into an error.
  auto after = check_table_file(fs, path, {});
  if (!after.ok()) return after.status();
  result.after = std::move(after.value());
  return result;
}

}  // namespace pdx
