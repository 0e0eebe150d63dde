#include "table_impl.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "crypt.h"
#include "format.h"
#include "guard.h"
#include "journal.h"
#include "lock.h"
#include "open_index.h"
#include "repair.h"
#include "secondary.h"
#include "writer.h"

#if __has_include("val.h")
#include "val.h"
#define PDX_HAVE_VAL 1
#else
#define PDX_HAVE_VAL 0
#endif

#if __has_include("blob.h")
#include "blob.h"
#define PDX_HAVE_BLOB_FILE 1
#else
namespace pdx {
class BlobFile {};
}  // namespace pdx
#define PDX_HAVE_BLOB_FILE 0
#endif

namespace pdx {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void split_path(const std::string& path, std::string* dir, std::string* base) {
  size_t slash = last_separator(path);
  *dir = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  *base = dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

std::string find_companion(FileSystem* fs, const std::string& db_path, const std::string& ext) {
  std::string dir, base;
  split_path(db_path, &dir, &base);
  const std::string want = lower(base + ext);
  auto names = fs->list(dir);
  if (!names.ok()) return {};
  std::string found;
  for (const auto& n : names.value()) {
    if (lower(n) != want) continue;
    FileStat st = fs->stat(dir + n);
    if (!st.exists || st.is_directory) continue;
    if (n == base + ext) return dir + n;  // an exact match wins
    if (found.empty()) found = dir + n;
  }
  return found;
}

std::vector<std::string> find_secondary_indexes(FileSystem* fs, const std::string& db_path) {
  std::string dir, base;
  split_path(db_path, &dir, &base);
  const std::string prefix = lower(base) + ".x";
  std::vector<std::string> out;
  auto names = fs->list(dir);
  if (!names.ok()) return out;
  const std::string self = lower(db_path.substr(last_separator(db_path) + 1));
  for (const auto& n : names.value()) {
    std::string l = lower(n);
    if (l == self) continue;  // a .X opened itself is no index of itself
    if (l.size() != prefix.size() + 2 || l.compare(0, prefix.size(), prefix) != 0) continue;
    // .Xnn (hex field number) or .XGn.
    char a = l[prefix.size()], b = l[prefix.size() + 1];
    if ((std::isxdigit(static_cast<unsigned char>(a)) || a == 'g') && std::isxdigit(static_cast<unsigned char>(b)))
      out.push_back(dir + n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Status apply_val_file(FileSystem* fs, const std::string& db_path, TableHeader* header, bool* current) {
  *current = false;
  const std::string path = find_companion(fs, db_path, ".VAL");
  // Level 3 validity files have a layout of their own that nobody has
  // described; their checks are left out rather than guessed.
  if (path.empty() || header->info.level < 40) return Status();
#if PDX_HAVE_VAL
  auto file = fs->open(path, OpenMode::kRead);
  if (!file.ok()) return Status(err::kCorruptVal, "Cannot read the validity check file").with(file.status().message());
  auto size = file.value()->size();
  if (!size.ok()) return size.status();
  // Validity checks for 255 fields with lookups stay far below this.
  constexpr uint64_t kMaxValSize = 16u << 20;
  if (size.value() > kMaxValSize)
    return Status(err::kCorruptVal, "Validity check file of " + std::to_string(size.value()) + " bytes is too large")
        .with(path);
  std::vector<uint8_t> bytes(size.value());
  size_t got = 0;
  PDX_RETURN_IF_ERROR(file.value()->read_at(0, bytes.data(), bytes.size(), &got));
  bytes.resize(got);
  Status s = apply_val(bytes, header->change_count2, &header->fields, current);
  if (!s.ok()) return s.with(path);
#endif
  return Status();
}

TableImpl::TableImpl(FileSystem* fs, std::string path, std::unique_ptr<File> file, TableHeader header,
                     bool read_only)
    : fs_(fs), path_(std::move(path)), file_(std::move(file)), header_(std::move(header)), read_only_(read_only) {}

TableImpl::~TableImpl() {
  // Stores waiting to go out do so while this handle still holds its locks.
  if (guard_) (void)guard_->shut();
}

Status TableImpl::sync() { return guard_ ? guard_->flush() : Status(); }

namespace {
// Takes the bookkeeping another process's stores change from a header read
// again; the structure and what the opener derived from it stay.
void adopt_counts(TableHeader* h, const TableHeader& f) {
  if (f.raw == h->raw) return;
  h->raw = f.raw;
  h->num_records = f.num_records;
  h->first_block = f.first_block;
  h->last_block = f.last_block;
  h->first_free_block = f.first_free_block;
  h->max_blocks = f.max_blocks;
  h->info.file_blocks = f.info.file_blocks;
  h->info.blocks_in_use = f.info.blocks_in_use;
  h->info.auto_inc = f.info.auto_inc;
}
}  // namespace

Result<std::unique_ptr<Table>> TableImpl::open(const OpenRequest& req) {
  FileSystem* fs = req.fs;
  std::string dir, base;
  split_path(req.path, &dir, &base);

  // Write access first, from the file's permissions and the directory, so a
  // table that can only be read answers "read-only" before anything else
  // about it is decided; the caller then opens it again for reading.
  std::vector<std::string> reasons;
  FileStat st = fs->stat(req.path);
  if (!st.writable) reasons.push_back("the file is read-only");
  if (!fs->dir_writable(dir)) reasons.push_back("the directory is read-only");

  PDX_RETURN_IF_ERROR(finish_journal(fs, req.path));
  auto file = fs->open(req.path, OpenMode::kRead);
  if (!file.ok()) return file.status();
  // A secondary index's .X opens as the keyed table it is laid out as, for
  // reading only.
  auto header = read_header(*file.value(), HeaderKind::kTableOrIndex);
  if (!header.ok()) return Status(header.status()).with(req.path);
  TableHeader h = std::move(header.value());
  const bool index_file = is_x_file_type(h.file_type);
  if (index_file) reasons.push_back("the file is a secondary index, not a table");

  if (h.info.encrypted) {
    bool allowed = false;
    if (req.passwords != nullptr)
      for (const auto& pw : *req.passwords)
        if (crypt::checksum_from_password(pw) == h.checksum) allowed = true;
    if (!allowed)
      return Status(err::kNoRights, "Insufficient rights: the table is password protected").with(req.path);
  }

  for (const auto& r : h.header_read_only_reasons) reasons.push_back(r);
  // Maintained secondary indexes are kept in step by every store; one that
  // cannot be read, or one that is not maintained (nothing in its files
  // tells another reader that a store made it stale), keeps the table from
  // being written.
  std::vector<SecondaryIndex> indexes;
  describe_secondary_indexes(fs, req.path, &h, &indexes);
  for (const auto& d : h.info.secondary_indexes)
    if (!d.problem.empty())
      reasons.push_back("the secondary index " + d.file_name + " cannot be read (" + d.problem + ")");
  for (const auto& ix : indexes)
    if (!ix.maintained)
      reasons.push_back("the table has a non-maintained secondary index (" +
                        ix.x_path.substr(last_separator(ix.x_path) + 1) + "), which a store would leave out of date");
  std::erase_if(indexes, [](const SecondaryIndex& ix) { return !ix.maintained; });
  // The companions beside a .X are its table's.
  h.info.has_blob_file = !index_file && !find_companion(fs, req.path, ".MB").empty();
  h.info.has_val_file = !index_file && !find_companion(fs, req.path, ".VAL").empty();
  bool val_current = false;
  Status val = index_file ? Status() : apply_val_file(fs, req.path, &h, &val_current);
  if (!val.ok()) return val;

  if (!req.options.read_only && !reasons.empty()) {
    Status s(err::kReadOnly, "The table can only be read: " + req.path);
    for (const auto& r : reasons) s.with(r);
    return s;
  }
  if (!req.options.read_only) {
    file = fs->open(req.path, OpenMode::kReadWrite);
    if (!file.ok()) return file.status();
  }
  h.info.read_only_reasons = reasons;
  if (req.options.read_only && h.info.read_only_reasons.empty())
    h.info.read_only_reasons.push_back("the table was opened for reading only");

  std::unique_ptr<TableImpl> t(
      new TableImpl(fs, req.path, std::move(file.value()), std::move(h), req.options.read_only));
  t->kept_indexes_ = std::move(indexes);
  if (!req.options.read_only) t->guard_stores();
  bool waited = false;
  auto locks = TableLocks::acquire(t->file_.get(), req.options.exclusive && !req.options.read_only, &waited);
  if (!locks.ok()) return Status(locks.status()).with(req.path);
  t->locks_ = std::move(locks.value());
  if (t->guard_) t->locks_->before_sharing([g = t->guard_.get()] { (void)g->flush(); });
  if (waited) {
    // The handle that let us in may have stored since the header was read.
    auto fresh = read_header(*t->file_);
    if (!fresh.ok()) return Status(fresh.status()).with(req.path);
    adopt_counts(&t->header_, fresh.value());
  }
  Status s = t->load();
  if (!req.options.read_only)
    s = t->ready_for_writing();
  else if (!s.ok() && may_be_passing(s))
    s = t->settled([] { return Status(); });
  if (!s.ok()) {
    s.with(req.path);
    // Damage past the header is what recovery reads around: name the way out.
    if (s.code() >= err::kCorruptChain && s.code() <= err::kTableDamaged)
      s.with("pdxtool repair can rebuild the table");
    return s;
  }
  return std::unique_ptr<Table>(std::move(t));
}

Status TableImpl::finish_journal(FileSystem* fs, const std::string& path) {
  if (!journal::present(fs, path)) return Status();
  // Stores a program journaled and was stopped before writing out: finished
  // before anything of the table is read. The journal may also be a live
  // writer's: once this opener is in (a handle alone on the table writes
  // out its waiting stores to let it in) and holds stores off, it is not.
  const bool writable = fs->stat(path).writable;
  auto file = fs->open(path, writable ? OpenMode::kReadWrite : OpenMode::kRead);
  if (!file.ok()) return file.status();
  auto locks = TableLocks::acquire(file.value().get(), false);
  if (!locks.ok()) return Status(locks.status()).with(path);
  Status st = locks.value()->hold_off_stores(std::chrono::seconds(5));
  if (!st.ok()) return st.with(path);
  bool replayed = false;
  st = journal::recover(fs, path, &replayed);
  locks.value()->release_stores();
  if (!st.ok()) return st.with(path);
  return Status();
}

Status TableImpl::finish_left_store(bool* finished, bool look_for_journal) {
  bool done = false;
  Status st = guard_ ? guard_->finish_left_store(&done, look_for_journal) : Status();
  if (finished != nullptr) *finished = done;
  return st;
}

void TableImpl::guard_stores() {
  guard_ = StoreGuard::create(file_.get(), path_);
  if (!guard_) return;
  file_ = guard_->wrap(std::move(file_), path_);
  fs_ = guard_->wrap(fs_);
}

Status TableImpl::load() {
  pager_ = std::make_unique<Pager>(file_.get(), header_.info.header_size, header_.info.block_size,
                                   header_.checksum);
  PDX_RETURN_IF_ERROR(pager_->reset());
  return dir_.build(*pager_, header_);
}

Status TableImpl::refresh() { return look_again(false); }

Status TableImpl::look_again(bool rebuild) {
  auto fresh = read_header(*file_);
  if (!fresh.ok()) return fresh.status();
  TableHeader& h = fresh.value();
  const bool changed = h.raw != header_.raw;
  if (changed) {
    // The schema cannot change under an open handle; only the bookkeeping can.
    if (h.fields.size() != header_.fields.size() || h.info.record_size != header_.info.record_size ||
        h.info.block_size != header_.info.block_size || h.info.header_size != header_.info.header_size)
      return Status(err::kCorruptHeader, "The table's structure changed while it was open: " + path_);
    h.info.read_only_reasons = header_.info.read_only_reasons;
    h.info.has_blob_file = header_.info.has_blob_file;
    h.info.has_val_file = header_.info.has_val_file;
    h.info.secondary_indexes = header_.info.secondary_indexes;
    h.info.index_file = header_.info.index_file;
    h.fields = header_.fields;  // keeps validity checks applied by the opener
    header_ = std::move(h);
  }
  // Blocks may have changed in place even when the header did not.
  PDX_RETURN_IF_ERROR(pager_->reset());
  // A walk that failed may have met a store half done: it starts over.
  if (!changed && !rebuild && !dir_.failed()) return Status();
  damage_confirmed_ = false;
  return dir_.build(*pager_, header_);
}

bool TableImpl::may_be_passing(const Status& s) {
  switch (s.code()) {
    case err::kCorruptChain:
    case err::kCorruptCount:
    case err::kCorruptBlock:
    case err::kRecordGone:
      return true;
    default:
      return false;
  }
}

Status TableImpl::settled(const std::function<Status()>& attempt) {
  // A store takes microseconds; its guardian finishing it for a killed
  // writer, milliseconds. Longer means a writer that hangs.
  constexpr auto kPatience = std::chrono::seconds(5);
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    PDX_RETURN_IF_ERROR(locks_->hold_off_stores(kPatience));
    const bool journal_left = journal::present(fs_, path_);
    if (!StoreGuard::left_store_waiting(file_.get()) && !journal_left) break;
    if (journal_left && !guard_) {
      // Stores a stopped program journaled: no store runs now (stores are
      // held off), so this reader may finish them if the files let it.
      bool replayed = false;
      Status st = journal::recover(fs_, path_, &replayed);
      locks_->release_stores();
      PDX_RETURN_IF_ERROR(st.with(path_));
      continue;
    }
    // A killed writer's store is still to be finished: by this handle if
    // it may write, else by the writer's guardian.
    locks_->release_stores();
    if (guard_ && locks_->lock_write().ok()) {
      Status st = finish_left_store(nullptr, true);
      locks_->unlock_write();
      PDX_RETURN_IF_ERROR(st);
      continue;
    }
    if (std::chrono::steady_clock::now() > give_up)
      return Status(err::kTableLocked, "A store cut short by a killed program is still to be finished");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ++settles_;
  Status st = look_again(true);
  if (writer_) writer_->forget();
  if (st.ok()) st = attempt();
  locks_->release_stores();
  return st;
}

Status TableImpl::ready_for_writing() {
  // Under the write lock, so that a store still running elsewhere (or the
  // guardian of a killed one) finishes first and what is seen is no store
  // half done.
  PDX_RETURN_IF_ERROR(locks_->lock_write());
  Status s = finish_left_store(nullptr, true);
  if (s.ok()) s = look_again(true);
  if (s.ok() && !dir_.walked()) {
    // A large table: looking at all of it here would make every open as
    // slow as a walk over the whole file (1M records: 0.2 ms -> 60 ms); the
    // first store looks before it writes anything (Writer::ready).
    locks_->unlock_write();
    return s;
  }
  bool repaired = false;
  Status ready = ready_for_stores(fs_, path_, file_.get(), &header_, pager_.get(), &repaired);
  if (!ready.ok()) {
    s = ready;
  } else if (repaired) {
    s = load();
    if (s.ok()) s = writer()->rebuild_index();
  }
  if (s.ok()) {
    writer()->looked_at_whole_table();
    seen_spell_ = locks_->sole_spell();
  }
  locks_->unlock_write();
  return s;
}

Status TableImpl::read(uint32_t seq, Record* out) {
  Status st = read_now(seq, out);
  // Reads take no lock, so one may meet another process's store half done
  // (or a directory this handle built before that store): it waits for the
  // store to end and reads again. What is still wrong then is real. Inside
  // this handle's own store nobody else can be storing.
  if (!st.ok() && may_be_passing(st) && !locks_->in_store() && !damage_confirmed_) {
    st = settled([&] { return read_now(seq, out); });
    // Damage seen with no store running stays the answer until the table
    // changes (refresh(), or a store of this handle, looks again).
    damage_confirmed_ = st.code() != err::kTableLocked && dir_.failed();
  }
  if (st.ok()) remember(seq, out->data.data());
  return st;
}

// read() without waiting and without the view.
Status TableImpl::read_now(uint32_t seq, Record* out) {
  out->new_blobs.clear();
  if (!dir_.listed(seq)) PDX_RETURN_IF_ERROR(dir_.reach(seq));
  const BlockEntry* e = dir_.find(seq);
  if (e == nullptr)
    return Status(err::kRecordGone, "Record " + std::to_string(seq) + " is not in the table (" +
                                        std::to_string(dir_.record_count()) + " records)");
  const uint8_t* block = nullptr;
  PDX_RETURN_IF_ERROR(pager_->read_block(e->block, &block));
  // The block may have been rewritten since the directory was built; its
  // own count is the truth for how many records it now holds.
  const uint32_t r = header_.info.record_size;
  const uint32_t i = seq - e->first_seq;
  // The count follows from the last-record offset alone; a walk meets the
  // same offset block after block.
  const int16_t last = parse_block_header(block).last_offset;
  if (last != count_of_last_.first)
    count_of_last_ = {last, block_record_count(last, r, header_.info.block_size)};
  const int now = count_of_last_.second;
  if (now < 0 || i >= static_cast<uint32_t>(now))
    return Status(err::kRecordGone, "Record " + std::to_string(seq) + " has moved; refresh the table");
  const uint8_t* rec = block + fmt::kBlockHeaderSize + size_t(i) * r;
  out->data.assign(rec, rec + r);
  return Status();
}

Status TableImpl::read_blob(size_t field, const Record& rec, std::vector<uint8_t>* out) {
  out->clear();
  if (field >= header_.fields.size() || !is_blob(header_.fields[field].type))
    return Status(err::kInvalidArgument, "Field " + std::to_string(field) + " is not a BLOb field");
  if (rec.data.size() != header_.info.record_size)
    return Status(err::kInvalidArgument, "Record of " + std::to_string(rec.data.size()) + " bytes, table has " +
                                             std::to_string(header_.info.record_size));
  const FieldDesc& f = header_.fields[field];
  const uint8_t* bytes = rec.data.data() + f.offset;
  const size_t leader = f.size - fmt::kBlobDescriptorSize;
  const uint8_t* desc = bytes + leader;
  const uint32_t where = fmt::le32(desc);
  const uint32_t length = fmt::le32(desc + 4);
  if (length == 0) return Status();
  if (where == 0) {
    // Small enough to live in the leader only.
    if (length > leader)
      return Status(err::kCorruptBlob, "Corrupt BLOb: length " + std::to_string(length) +
                                           " in a leader of " + std::to_string(leader) + " bytes");
    out->assign(bytes, bytes + length);
    return Status();
  }
#if PDX_HAVE_BLOB_FILE
  if (!blob_opened_) {
    std::string mb = find_companion(fs_, path_, ".MB");
    if (mb.empty()) return Status(err::kCorruptBlob, "Corrupt BLOb: the table's .MB file is missing").with(path_);
    auto b = BlobFile::open(fs_, mb, false, header_.checksum);
    if (!b.ok()) return b.status();
    blob_ = std::move(b.value());
    blob_opened_ = true;
  }
  return blob_->read(bytes, f.size, f.type, out);
#else
  return Status(err::kUnsupported, "Reading BLObs from the .MB file is not available yet");
#endif
}

Status TableImpl::write_refused() const {
  return Status(err::kWriteRefused, "The table is open for reading only: " + path_);
}

Writer* TableImpl::writer() {
  if (!writer_)
    writer_ = std::make_unique<Writer>(
        WriteContext{fs_, path_, file_.get(), &header_, pager_.get(), &dir_, guard_.get(), &kept_indexes_, nullptr});
  return writer_.get();
}

bool TableImpl::may_be_stale() const {
  // Only an unbroken spell of sole mode since this handle last looked
  // proves that nobody else can have stored in between.
  const uint64_t spell = locks_->sole_spell();
  return spell == TableLocks::kNotSole || spell != seen_spell_;
}

Status TableImpl::begin_store() {
  if (read_only_) return write_refused();
  PDX_RETURN_IF_ERROR(locks_->lock_write());
  others_at_store_ = locks_->others_present();
  bool finished = false;
  // Alone on the table, stores may wait to go out together (StoreGuard).
  Status st = guard_ ? guard_->set_batching(locks_->sole()) : Status();
  if (st.ok()) st = finish_left_store(&finished, others_at_store_ || may_be_stale());
  if (!st.ok()) {
    locks_->unlock_write();
    return st;
  }
  const bool stale = others_at_store_ || finished || may_be_stale();
  // Alone since its last store, the handle knows its files' sizes.
  if (guard_) guard_->trust_sizes(!stale);
  if (stale) {
    // Another process may have stored since this handle last looked (it
    // may also have come and gone again).
    Status st = refresh();
    if (st.ok()) writer()->forget();
    if (!st.ok()) {
      locks_->unlock_write();
      return st;
    }
    seen_spell_ = locks_->sole_spell();
  }
  return Status();
}

void TableImpl::end_store() {
  locks_->unlock_write();
  // Waiting stores that are due go out here, between stores (a failure is
  // met again, and reported, by a later store or sync).
  if (guard_) (void)guard_->flush_if_due();
  // The .MB may have grown: the reader opens it afresh when next asked.
  blob_.reset();
  blob_opened_ = false;
}

namespace {
// What identifies a record for locking: its key, or all of it when unkeyed.
uint64_t record_identity(const TableHeader& h, const uint8_t* rec) {
  size_t n = h.info.record_size;
  if (h.info.keyed) {
    n = 0;
    for (int i = 0; i < h.info.key_fields; ++i) n += h.fields[i].size;
  }
  return TableLocks::identity_of(rec, n);
}

Status record_changed() { return Status(err::kRecordChanged, "Record changed by another user"); }
}  // namespace

uint64_t TableImpl::current_spell() const {
  const uint64_t spell = locks_->sole_spell();
  return spell == seen_spell_ ? spell : TableLocks::kNotSole;
}

uint64_t TableImpl::record_hash(const uint8_t* rec) const {
  return TableLocks::identity_of(rec, header_.info.record_size);
}

const TableImpl::View* TableImpl::view_of(uint32_t seq) const {
  const View& v = views_[seq % kViews];
  return v.gen == view_gen_ && v.seq == seq ? &v : nullptr;
}

void TableImpl::remember(uint32_t seq, const uint8_t* rec) {
  const View& v = views_[seq % kViews];
  const uint64_t spell = current_spell();
  // Read again in the spell of sole mode that saw it last: nobody else can
  // have stored it since, and own stores keep the view up to date.
  if (spell != TableLocks::kNotSole && v.spell == spell && v.gen == view_gen_ && v.seq == seq)
    return;
  remember_hash(seq, record_hash(rec));
}

void TableImpl::remember_hash(uint32_t seq, uint64_t hash) {
  View& v = views_[seq % kViews];
  v.seq = seq;
  v.gen = view_gen_;
  v.hash = hash;
  v.spell = current_spell();
}

void TableImpl::forget_views() {
  if (++view_gen_ == 0) {  // wrapped: old generations would look current
    views_.fill(View{});
    view_gen_ = 1;
  }
}

Status TableImpl::lock_record(uint32_t seq) {
  // Under the table write lock: no store of another process is halfway, so
  // the record read here is the one the lock names, and from the moment the
  // lock is taken no other store changes it (each checks record locks under
  // the same lock). The refresh begin_store makes also means that reads
  // after this one see the record as it is now.
  PDX_RETURN_IF_ERROR(begin_store());
  locked_seq_ = ~uint32_t(0);
  // An unkeyed record's identity is its hash: one this handle read or
  // stored in the present spell of sole mode is still the record's.
  const uint64_t spell = current_spell();
  const View* view = header_.info.keyed || spell == TableLocks::kNotSole ? nullptr : view_of(seq);
  const bool known = view != nullptr && view->spell == spell;
  Status st = known ? Status() : read_now(seq, &scratch_);
  if (st.ok()) {
    const uint64_t identity = known ? view->hash : record_identity(header_, scratch_.data.data());
    st = locks_->lock_record(identity);
    if (st.ok()) {
      locked_seq_ = seq;
      locked_identity_ = identity;
      locked_spell_ = locks_->sole_spell();
    }
  }
  locks_->unlock_write();  // nothing written: end_store's work is not needed
  return st;
}

void TableImpl::unlock_record() {
  locked_seq_ = ~uint32_t(0);
  locks_->unlock_record();
}

Status TableImpl::check_store(uint32_t seq, uint64_t* identity) {
  const uint64_t spell = locks_->sole_spell();  // begin_store has looked in it
  const bool sole = spell != TableLocks::kNotSole;
  const View* view = view_of(seq);
  const bool view_current = view != nullptr && sole && view->spell == spell;
  if (locked_seq_ == seq && sole && locked_spell_ == spell && (view == nullptr || view_current)) {
    // Locked, and read if at all, in this spell of sole mode: nobody else
    // can have touched it.
    *identity = locked_identity_;
    return Status();
  }
  PDX_RETURN_IF_ERROR(read_now(seq, &scratch_));
  const uint8_t* now = scratch_.data.data();
  *identity = record_identity(header_, now);
  // The answer begin_store got stands: an opener arriving after it could
  // as well arrive after the probe below, which is no lock either.
  if (others_at_store_ && locks_->record_locked_by_other(*identity))
    return Status(err::kRecordLocked, "Record locked by another user");
  // The record this handle locked no longer stands here (another user's
  // insert or delete moved it): what stands here it has not seen.
  if (locked_seq_ == seq && locks_->holds_record(locked_identity_) && *identity != locked_identity_)
    return record_changed();
  if (view != nullptr && !view_current && record_hash(now) != view->hash) return record_changed();
  return Status();
}

Result<uint32_t> TableImpl::modify(uint32_t seq, const Record& rec) {
  PDX_RETURN_IF_ERROR(begin_store());
  const uint64_t spell = locks_->sole_spell();
  uint64_t was = 0;
  Status st = check_store(seq, &was);
  Result<uint32_t> r = st.ok() ? writer()->modify(seq, rec) : Result<uint32_t>(st);
  if (r.ok()) {
    const uint8_t* stored = writer()->last_stored().data();
    if (r.value() != seq) {  // the records between moved up or down
      forget_views();
      locked_seq_ = ~uint32_t(0);
    }
    // What this handle stored is what it has seen of the record now (for
    // an unkeyed table the same hash is its lock identity).
    const uint64_t hash = record_hash(stored);
    remember_hash(r.value(), hash);
    // The lock follows the record to its new contents.
    if (locks_->holds_record(was)) {
      const uint64_t now = header_.info.keyed ? record_identity(header_, stored) : hash;
      locked_seq_ = ~uint32_t(0);
      if (locks_->lock_record(now).ok()) {
        locked_seq_ = r.value();
        locked_identity_ = now;
        locked_spell_ = spell;
      }
    }
  }
  end_store();
  return r;
}

Result<uint32_t> TableImpl::insert(uint32_t seq, const Record& rec) {
  locked_seq_ = ~uint32_t(0);  // positions move
  PDX_RETURN_IF_ERROR(begin_store());
  auto r = writer()->insert(seq, rec);
  if (r.ok()) forget_views();
  end_store();
  return r;
}

Result<uint32_t> TableImpl::append(const Record& rec) {
  locked_seq_ = ~uint32_t(0);  // positions move (keyed tables)
  PDX_RETURN_IF_ERROR(begin_store());
  auto r = writer()->append(rec);
  if (r.ok()) forget_views();
  end_store();
  return r;
}

Status TableImpl::remove(uint32_t seq) {
  PDX_RETURN_IF_ERROR(begin_store());
  uint64_t was = 0;
  Status st = check_store(seq, &was);
  if (st.ok()) st = writer()->remove(seq);
  if (st.ok()) {
    locked_seq_ = ~uint32_t(0);  // positions move
    forget_views();
  }
  end_store();
  return st;
}

}  // namespace pdx
