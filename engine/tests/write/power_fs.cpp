/*
 * Logs the changes and syncs that a base FileSystem accepted, then rebuilds in memory what a power
 * loss after a chosen number of those events could leave. File contents are tracked by node number
 * and names by a separate map, so a file keeps its node through a rename. plan() sorts the events
 * before the cut into durable ones and ones that may be lost, a Keep says which of the latter
 * survive, and crash() replays both kinds over the first known state. Nothing here changes the
 * base except the calls passed on to it.
 */
#include "power_fs.h"

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>

namespace pdx::testing {
namespace {

// "d/T.DB" gives "d" and a bare "T.DB" gives "", the same forms same_dir() yields, so plan() can
// compare the two as plain strings.
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// sync_dir("d/") and sync_dir("d") name one directory, as do "" and ".".
std::string same_dir(std::string dir) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir == "." ? std::string() : dir;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

// Records on the wrapper each change the base file accepted.
class PowerFileSystem::Handle final : public File {
 public:
  Handle(PowerFileSystem* fs, std::unique_ptr<File> base, int node, std::string path)
      : fs_(fs), base_(std::move(base)), node_(node), path_(std::move(path)) {}

  Status read_at(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return base_->read_at(offset, buf, n, got);
  }
  Status read_before_write(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return base_->read_before_write(offset, buf, n, got);
  }
  // The base goes first, so a failed write leaves no event. The bytes are copied because crash()
  // needs them long after the caller's buffer has gone. The event carries the node, not just the
  // path, so a write through a handle still finds its file after a rename.
  Status write_at(uint64_t offset, const void* buf, size_t n) override {
    Status st = base_->write_at(offset, buf, n);
    if (st.ok() && n > 0) {
      Event e{Event::kWrite};
      e.node = node_;
      e.offset = offset;
      e.bytes.assign(static_cast<const char*>(buf), n);
      e.path = path_;
      fs_->record(std::move(e));
    }
    return st;
  }
  // Leaves no event, so a rebuilt file gets its length from its first bytes, writes and truncates
  // alone.
  Status reserve(uint64_t end) override { return base_->reserve(end); }
  Result<uint64_t> size() override { return base_->size(); }
  Status truncate(uint64_t size) override {
    Status st = base_->truncate(size);
    if (st.ok()) {
      Event e{Event::kTruncate};
      e.node = node_;
      e.offset = size;
      e.path = path_;
      fs_->record(std::move(e));
    }
    return st;
  }
  // Only a sync that succeeded is recorded, since plan() takes a kSync as proof that the file's
  // earlier changes are durable.
  Status sync() override {
    Status st = base_->sync();
    if (st.ok()) {
      Event e{Event::kSync};
      e.node = node_;
      e.path = path_;
      fs_->record(std::move(e));
    }
    return st;
  }
  Status try_lock(uint64_t offset, uint64_t len, LockKind kind) override {
    return base_->try_lock(offset, len, kind);
  }
  Status unlock(uint64_t offset, uint64_t len) override { return base_->unlock(offset, len); }
  bool others_hold(uint64_t offset, uint64_t len) override {
    return base_->others_hold(offset, len);
  }
  // No descriptor: whatever the engine would do to a real file behind a
  // descriptor (a mapping, say) would miss the record.
  int os_handle() const override { return -1; }

 private:
  PowerFileSystem* fs_;
  std::unique_ptr<File> base_;
  int node_;
  std::string path_;  // the name it was opened under, for the log
};

// What a cut leaves open, worked out afresh from the log on each call. Keep::pieces runs parallel
// to pieces, while Keep::entries is a count: that many from the front of entries survive.
struct PowerFileSystem::Plan {
  struct Piece {
    size_t event;
    uint64_t begin, end;  // the bytes of a write it holds; unused for a truncate
  };
  std::vector<bool> durable;    // per event before the cut
  std::vector<Piece> pieces;    // of the file changes not durable, in order
  std::vector<size_t> entries;  // the entry changes not durable, in order
};

namespace {

// Tells changes that a file sync makes durable from those that need a sync_dir. Creating over an
// existing file only empties it, so it counts as a change of bytes. Syncs also give false, so
// callers must sort them out themselves.
bool changes_bytes(const auto& e) {
  return e.kind == e.kWrite || e.kind == e.kTruncate || (e.kind == e.kCreate && !e.new_entry);
}

}  // namespace

// Files already in these directories are taken as on the disk before the first event. A directory
// that cannot be listed is skipped; its files are adopted when an operation first names them.
PowerFileSystem::PowerFileSystem(FileSystem* base, const std::vector<std::string>& dirs)
    : base_(base) {
  for (const auto& dir : dirs) {
    auto names = base_->list(dir);
    if (!names.ok()) continue;
    for (const auto& name : names.value()) node_of(join(dir, name));
  }
}

// Gives a file not met before the next node number, which is its index in first_bytes_, and enters
// it in the starting state that crash() replays from. Returns -1 for a path that is absent, a
// directory or unreadable. It must run before the base changes the file, or the new bytes would
// pass for the old ones.
int PowerFileSystem::adopt(const std::string& path) {
  const FileStat st = base_->stat(path);
  if (!st.exists || st.is_directory) return -1;
  auto f = base_->open(path, OpenMode::kRead);
  if (!f.ok()) return -1;
  std::string bytes(st.size, '\0');
  size_t got = 0;
  if (!bytes.empty() && !f.value()->read_at(0, bytes.data(), bytes.size(), &got).ok()) return -1;
  bytes.resize(got);
  const int node = static_cast<int>(first_bytes_.size());
  first_bytes_.push_back(std::move(bytes));
  first_entries_[path] = node;
  entries_[path] = node;
  return node;
}

int PowerFileSystem::node_of(const std::string& path) {
  auto it = entries_.find(path);
  return it != entries_.end() ? it->second : adopt(path);
}

void PowerFileSystem::record(Event e) {
  if (e.kind == Event::kSync || e.kind == Event::kSyncDir)
    ++syncs_;
  else
    ++writes_;
  // The position in events_ is the event number, and a cut at k keeps events 0 to k-1 in view.
  events_.push_back(std::move(e));
}

Result<std::unique_ptr<File>> PowerFileSystem::open(const std::string& path, OpenMode mode) {
  // Before the base truncates it: a file met here for the first time is on
  // the disk with the bytes it has now.
  int node = node_of(path);
  auto f = base_->open(path, mode);
  if (!f.ok()) return f.status();
  if (mode == OpenMode::kCreate) {
    Event e{Event::kCreate};
    // A new file gets an empty slot in first_bytes_ but no place in first_entries_, so in a
    // rebuild its name exists only if this event is applied. A name that was removed and is
    // created again comes here too, with a fresh node, so late events of the old file cannot touch
    // it.
    e.new_entry = node < 0;
    if (node < 0) {
      node = static_cast<int>(first_bytes_.size());
      first_bytes_.emplace_back();
      entries_[path] = node;
    }
    e.node = node;
    e.path = path;
    record(std::move(e));
  }
  return std::unique_ptr<File>(new Handle(this, std::move(f.value()), node, path));
}

Status PowerFileSystem::remove(const std::string& path) {
  // Looked up first because after the remove the base can no longer supply the bytes, which a lost
  // remove brings back.
  const int node = node_of(path);
  Status st = base_->remove(path);
  if (!st.ok() || node < 0) return st;
  entries_.erase(path);
  Event e{Event::kRemove};
  e.node = node;
  e.path = path;
  record(std::move(e));
  return st;
}

Status PowerFileSystem::rename(const std::string& from, const std::string& to) {
  const int node = node_of(from);
  node_of(to);  // a file it replaces is on the disk until the rename is
  Status st = base_->rename(from, to);
  if (!st.ok() || node < 0) return st;
  // In the base's order, so a rename onto itself ends as the base's does.
  entries_[to] = node;
  entries_.erase(from);
  Event e{Event::kRename};
  e.node = node;
  e.path = from;
  e.to = to;
  record(std::move(e));
  return st;
}

Status PowerFileSystem::sync_dir(const std::string& dir) {
  Status st = base_->sync_dir(dir);
  if (st.ok()) {
    Event e{Event::kSyncDir};
    // Stored in the form dir_of() returns; with "d/" kept as it is, plan() would not match it to
    // "d/T.DB".
    e.path = same_dir(dir);
    record(std::move(e));
  }
  return st;
}

// One line per event, so a line's index is the event's number.
std::vector<std::string> PowerFileSystem::log() const {
  std::vector<std::string> out;
  for (const auto& e : events_) {
    switch (e.kind) {
      case Event::kWrite:
        out.push_back("write " + e.path + " " + std::to_string(e.offset) + "+" +
                      std::to_string(e.bytes.size()));
        break;
      case Event::kTruncate:
        out.push_back("truncate " + e.path + " " + std::to_string(e.offset));
        break;
      case Event::kCreate:
        out.push_back((e.new_entry ? "create " : "create (truncates) ") + e.path);
        break;
      case Event::kRemove:
        out.push_back("remove " + e.path);
        break;
      case Event::kRename:
        out.push_back("rename " + e.path + " " + e.to);
        break;
      case Event::kSync:
        out.push_back("sync " + e.path);
        break;
      case Event::kSyncDir:
        out.push_back("sync_dir " + e.path);
        break;
    }
  }
  return out;
}

PowerFileSystem::Plan PowerFileSystem::plan(size_t at) const {
  if (at > events_.size())
    throw std::invalid_argument("power loss after event " + std::to_string(at) + " of " +
                                std::to_string(events_.size()));
  Plan p;
  // For write, sync, write on one file and a cut at 3, event 2 is met before any sync and stays
  // open, then event 1 marks the file as synced, so event 0 is durable. With a cut at 1 the sync
  // is not seen and event 0 is open.
  p.durable.assign(at, false);
  // Walking back, the syncs seen are the ones that follow the event.
  std::set<int> synced_files;
  std::set<std::string> synced_dirs;
  for (size_t i = at; i-- > 0;) {
    const Event& e = events_[i];
    switch (e.kind) {
      case Event::kSync:
        synced_files.insert(e.node);
        break;
      case Event::kSyncDir:
        synced_dirs.insert(e.path);
        break;
      case Event::kRename:
        // A rename touches the entries of two directories, so both need a later sync; within one
        // directory a single sync_dir does.
        p.durable[i] = synced_dirs.count(dir_of(e.path)) && synced_dirs.count(dir_of(e.to));
        break;
      case Event::kRemove:
        p.durable[i] = synced_dirs.count(dir_of(e.path)) > 0;
        break;
      case Event::kWrite:
      case Event::kTruncate:
      case Event::kCreate:
        // Syncing a new file does not make its name durable; that takes a sync of its directory.
        p.durable[i] = changes_bytes(e) ? synced_files.count(e.node) > 0
                                        : synced_dirs.count(dir_of(e.path)) > 0;
        break;
    }
  }
  // A second pass, forwards, puts pieces and entries in event order, which crash() relies on when
  // it walks them with running counters.
  for (size_t i = 0; i < at; ++i) {
    const Event& e = events_[i];
    if (p.durable[i] || e.kind == Event::kSync || e.kind == Event::kSyncDir) continue;
    if (!changes_bytes(e)) {
      p.entries.push_back(i);
    } else if (e.kind == Event::kWrite) {
      const uint64_t end = e.offset + e.bytes.size();
      // Cuts the write at page boundaries so that each page can survive or be lost by itself. A
      // write of 20 bytes at kPage - 10 gives two pieces of 10 bytes, one on each side of the
      // boundary.
      for (uint64_t b = e.offset; b < end; b = (b / kPage + 1) * kPage)
        p.pieces.push_back({i, b, std::min(end, (b / kPage + 1) * kPage)});
    } else {
      // A truncate, or a create that empties a file, survives whole or not at all.
      p.pieces.push_back({i, 0, 0});
    }
  }
  return p;
}

size_t PowerFileSystem::unsynced_pieces(size_t at) const { return plan(at).pieces.size(); }
size_t PowerFileSystem::unsynced_entries(size_t at) const { return plan(at).entries.size(); }

PowerFileSystem::Keep PowerFileSystem::nothing(size_t at) const {
  return Keep{std::vector<bool>(unsynced_pieces(at), false), 0};
}

PowerFileSystem::Keep PowerFileSystem::everything(size_t at) const {
  const Plan p = plan(at);
  return Keep{std::vector<bool>(p.pieces.size(), true), p.entries.size()};
}

// The same log, cut and seed give the same choice, so a failing case can be run again from those
// numbers. The remainder is taken of size + 1 so that keeping all entry changes is possible too.
PowerFileSystem::Keep PowerFileSystem::random(size_t at, uint64_t seed) const {
  const Plan p = plan(at);
  std::mt19937_64 rng(seed);
  Keep k;
  for (size_t i = 0; i < p.pieces.size(); ++i) k.pieces.push_back((rng() & 1) != 0);
  k.entries = static_cast<size_t>(rng() % (p.entries.size() + 1));
  return k;
}

std::vector<PowerFileSystem::Keep> PowerFileSystem::every_keep(size_t at) const {
  const Plan p = plan(at);
  const size_t n = p.pieces.size();
  // The list doubles with each piece: 3 pieces and 2 entry changes already give 8 * 3 = 24
  // choices.
  if (n > kMaxEnumerated)
    throw std::length_error(std::to_string(n) +
                            " unsynced pieces are too many to try every choice of");
  std::vector<Keep> all;
  for (uint64_t mask = 0; mask < (uint64_t(1) << n); ++mask)
    for (size_t entries = 0; entries <= p.entries.size(); ++entries) {
      Keep k{std::vector<bool>(n), entries};
      // Bit i of the mask decides piece i, so mask 5 keeps pieces 0 and 2.
      for (size_t i = 0; i < n; ++i) k.pieces[i] = (mask >> i) & 1;
      all.push_back(std::move(k));
    }
  return all;
}

// Works on copies of the starting state, so one log can be cut at many places and with many
// choices. The Keep must be made for the same cut; a different number of pieces, or too many entry
// changes, throws.
std::unique_ptr<FileSystem> PowerFileSystem::crash(size_t at, const Keep& keep) const {
  const Plan p = plan(at);
  if (keep.pieces.size() != p.pieces.size() || keep.entries > p.entries.size())
    throw std::invalid_argument(
        "the choice names " + std::to_string(keep.pieces.size()) + " pieces and " +
        std::to_string(keep.entries) + " entry changes; the power loss leaves " +
        std::to_string(p.pieces.size()) + " and " + std::to_string(p.entries.size()));
  std::vector<std::string> bytes = first_bytes_;
  std::map<std::string, int> entries = first_entries_;
  auto write = [&](const Event& e, uint64_t begin, uint64_t end) {
    std::string& b = bytes[e.node];
    // If an earlier piece was lost and a later one kept, the gap past the old end reads as zeros.
    if (b.size() < end) b.resize(end, '\0');
    std::copy(e.bytes.begin() + (begin - e.offset), e.bytes.begin() + (end - e.offset),
              b.begin() + begin);
  };
  auto apply = [&](const Event& e) {
    switch (e.kind) {
      case Event::kWrite:
        write(e, e.offset, e.offset + e.bytes.size());
        break;
      case Event::kTruncate:
        bytes[e.node].resize(e.offset, '\0');
        break;
      case Event::kCreate:
        if (e.new_entry)
          entries[e.path] = e.node;
        else
          bytes[e.node].clear();
        break;
      case Event::kRemove:
        entries.erase(e.path);
        break;
      case Event::kRename:
        // The source can be missing when an earlier rename was lost. After "a/x" to "b/x" and then
        // "b/x" to "b/y", a sync of b alone makes only the second durable, so "b/x" may not exist
        // here and the file stays "a/x".
        if (entries.count(e.path)) {
          entries[e.to] = entries[e.path];
          entries.erase(e.path);
        }
        break;
      case Event::kSync:
      case Event::kSyncDir:
        break;
    }
  };
  size_t piece = 0, entry = 0;
  for (size_t i = 0; i < at; ++i) {
    const Event& e = events_[i];
    if (p.durable[i]) {
      apply(e);
    } else if (!changes_bytes(e)) {
      // Only an entry change that is not durable reaches the increment, so the first keep.entries
      // of them are applied and the later ones dropped.
      if (e.kind != Event::kSync && e.kind != Event::kSyncDir && entry++ < keep.entries) apply(e);
    } else {
      // Steps over the pieces of this event, kept or not, so that piece points at the next open
      // event's first one.
      for (; piece < p.pieces.size() && p.pieces[piece].event == i; ++piece) {
        if (!keep.pieces[piece]) continue;
        if (e.kind == Event::kWrite)
          write(e, p.pieces[piece].begin, p.pieces[piece].end);
        else
          apply(e);
      }
    }
  }
  auto out = make_memory_file_system();
  // Only files that have a name are written out: contents that were synced are still lost if the
  // create of their entry was.
  for (const auto& [path, node] : entries) {
    auto f = out->open(path, OpenMode::kCreate);
    Status st =
        f.ok() ? f.value()->write_at(0, bytes[node].data(), bytes[node].size()) : f.status();
    if (!st.ok())
      throw std::runtime_error("cannot rebuild " + path + " in memory: " + st.message());
  }
  return out;
}

}  // namespace pdx::testing
