// The engine's Table: a .DB file opened for reading (writing comes later on
// top of the same pager and block directory), with its companions found
// beside it.
//
// Owned by its caller; one thread at a time. The FileSystem must outlive it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "block_dir.h"
#include "header.h"
#include "pager.h"
#include "secondary.h"
#include "pdx/engine.h"
#include "pdx/table.h"

namespace pdx {

class BlobFile;
class Writer;
class TableLocks;
class StoreGuard;
struct OpenIndex;  // a secondary index in use (table_index.cpp)

// The companion of `db_path` with extension `ext` (".MB", ".PX", ...), matched
// without regard to case; empty when there is none.
std::string find_companion(FileSystem* fs, const std::string& db_path, const std::string& ext);

// Paths of the secondary index data files (.Xnn, .XGn) beside `db_path`.
std::vector<std::string> find_secondary_indexes(FileSystem* fs, const std::string& db_path);

// Applies the .VAL beside `db_path` (if any, and if it belongs to this state
// of the table) to header->fields. err::kCorruptVal when it cannot be read.
Status apply_val_file(FileSystem* fs, const std::string& db_path, TableHeader* header, bool* current);

struct OpenRequest {
  FileSystem* fs = nullptr;
  std::string path;  // the .DB file
  OpenOptions options;
  const std::vector<std::string>* passwords = nullptr;
};

class TableImpl final : public Table {
 public:
  static Result<std::unique_ptr<Table>> open(const OpenRequest& request);
  // Before a table is opened or checked: finishes the stores a stopped
  // program left in the journal beside it (journal.h).
  static Status finish_journal(FileSystem* fs, const std::string& path);
  ~TableImpl() override;

  const TableInfo& info() const override { return header_.info; }
  const std::vector<FieldDesc>& fields() const override { return header_.fields; }
  uint32_t record_count() const override { return dir_.record_count(); }
  Status refresh() override;
  Status read(uint32_t seq, Record* out) override;
  Status read_blob(size_t field, const Record& rec, std::vector<uint8_t>* out) override;
  Result<uint32_t> index_record_count(const std::string& index) override;
  Status read_by_index(const std::string& index, uint32_t i, Record* out) override;

  Status lock_record(uint32_t seq) override;
  void unlock_record() override;
  Result<uint32_t> modify(uint32_t seq, const Record& rec) override;
  Result<uint32_t> insert(uint32_t seq, const Record& rec) override;
  Result<uint32_t> append(const Record& rec) override;
  Status remove(uint32_t seq) override;
  Status sync() override;

 private:
  TableImpl(FileSystem* fs, std::string path, std::unique_ptr<File> file, TableHeader header,
            bool read_only);
  Status load();  // pager geometry and block directory from header_
  // Reads the header again; the pager starts over, and so does the
  // directory when the header changed, when its walk failed, or `rebuild`.
  Status look_again(bool rebuild);
  Status read_now(uint32_t seq, Record* out);
  // Whether a failure may come from a store running elsewhere, not damage.
  static bool may_be_passing(const Status& s);
  // Waits until no other process is storing, keeps stores off, looks at
  // the file again and runs `attempt` (a read-only open, a read).
  Status settled(const std::function<Status()>& attempt);
  // A read-write open: under the write lock, the table as a whole is
  // looked at; a store stopped part-way is completed, damage refused with
  // err::kTableDamaged (repair.h).
  Status ready_for_writing();
  // Under the write lock: a store another process died in the middle of,
  // left in the table's shared run, is finished first (StoreGuard).
  Status finish_left_store(bool* finished, bool look_for_journal);

  // Puts the handle's writes under a store guard (real files only).
  void guard_stores();
  Status write_refused() const;
  // Everything a store needs before it starts: write access, the table
  // write lock, and a view of the file as others may have left it.
  Status begin_store();
  void end_store();
  Writer* writer();
  // Reading through a secondary index (table_index.cpp): the index named,
  // its .X opened (again when the table changed since); the table record
  // its record i names, without waiting.
  Result<OpenIndex*> use_index(const std::string& name);
  Status read_by_index_now(OpenIndex* ix, uint32_t i, Record* out, uint32_t* seq);
  Status find_by_key(const OpenIndex& ix, const uint8_t* xrec, uint32_t* seq);
  // The record at `offset` among block b's records, when b is in the chain
  // and holds it; seq is where it stands.
  Status record_in_block(uint16_t b, uint32_t index, bool* found, uint32_t* seq);
  std::vector<std::unique_ptr<OpenIndex>> indexes_;
  // The chain's block -> entry in dir_ (-1: not in the chain), made for
  // the table header held in block_entries_raw_.
  std::vector<int32_t> block_entries_;
  std::vector<uint8_t> block_entries_raw_;

  // First, so that it goes last: the guarded files below refer to it.
  std::unique_ptr<StoreGuard> guard_;
  FileSystem* fs_;
  std::string path_;
  std::unique_ptr<File> file_;
  TableHeader header_;
  bool read_only_;
  std::unique_ptr<Pager> pager_;
  BlockDirectory dir_;
  std::unique_ptr<BlobFile> blob_;
  bool blob_opened_ = false;
  std::unique_ptr<Writer> writer_;
  // The maintained secondary indexes stores keep in step.
  std::vector<SecondaryIndex> kept_indexes_;
  std::unique_ptr<TableLocks> locks_;
  // Whether another opener was present when the running store took the
  // write lock (begin_store asks once per store).
  bool others_at_store_ = true;
  Record scratch_;  // a record read on the way (its buffer is reused)
  // read_now's last block count: {last-record offset, count} (the offset
  // is 16 bits, so the first never matches).
  std::pair<int32_t, int> count_of_last_{INT32_MIN, -1};
  // The record this handle locked: where it stood and its lock identity,
  // and the spell of sole mode it was locked in (while that spell lasts,
  // nobody can have moved or changed it, and a modify of it need not read
  // it again).
  uint32_t locked_seq_ = ~uint32_t(0);
  uint64_t locked_identity_ = 0;
  uint64_t locked_spell_ = 0;
  // The spell of sole mode in which this handle last looked at the file.
  uint64_t seen_spell_ = ~uint64_t(0);
  bool may_be_stale() const;
  // Times a read or open of this handle waited for another's store and
  // looked again (diagnostics and tests).
  uint64_t settles_ = 0;
  // The directory's failure was met again with no store running.
  bool damage_confirmed_ = false;

  // The current spell of sole mode when the handle has looked at the file
  // in it (what it reads is then what the file holds), else kNotSole.
  uint64_t current_spell() const;

  // What this handle last read of a record, so that a store never writes
  // over a change made by another process after that read: a hash of the
  // whole record, remembered for the last reads by position (a direct-mapped
  // table; a position that shares a slot with a later read is forgotten).
  // A view taken while the handle is sole needs no comparison while that
  // spell lasts. Own stores that move positions forget every view (gen).
  struct View {
    uint32_t seq = 0;
    uint32_t gen = 0;  // 0: empty
    uint64_t hash = 0;
    uint64_t spell = 0;
  };
  static constexpr size_t kViews = 256;
  std::array<View, kViews> views_;
  uint32_t view_gen_ = 1;
  const View* view_of(uint32_t seq) const;
  void remember(uint32_t seq, const uint8_t* rec);
  void remember_hash(uint32_t seq, uint64_t hash);
  void forget_views();
  uint64_t record_hash(const uint8_t* rec) const;
  // Before a modify or remove of seq, under the write lock: err::kRecordLocked
  // when another handle holds the record, err::kRecordChanged when it is no
  // longer what this handle read or locked. *identity: its lock identity.
  Status check_store(uint32_t seq, uint64_t* identity);

 public:
  uint64_t settles() const { return settles_; }
};

}  // namespace pdx
