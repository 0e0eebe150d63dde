/*
 * Keeps a store's writes in a journal file beside the table, so that a store cut off midway can be
 * finished later. write lays down a head, the file names, the records and a trailer, and makes
 * them durable; recover checks all of that, repeats the writes, syncs the files and only then
 * removes the journal. Both sides compute the same salted sums, which is how a complete journal is
 * told from a partial one. A store may touch its files only after write has returned OK, because
 * recover discards an incomplete journal without replaying it.
 */
#include "journal.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <random>

#include "guard_run.h"

namespace pdx::journal {

namespace {

}  // namespace

// The separator stays on, so a file name can be appended directly: "data/a.db" gives "data/". A
// bare name gives an empty string.
std::string folder_of(const std::string& path) {
  const size_t cut = last_separator(path);
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

uint64_t new_salt() {
  static std::atomic<uint64_t> next{0};
  static const uint64_t base = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd() ^
           uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  // The base is drawn once per process and the multiplier is odd, so salts within one process do
  // not repeat until the 64-bit counter wraps.
  return base + 0x9e3779b97f4a7c15ull * (next.fetch_add(1) + 1);
}

Status write(FileSystem* fs, File* file, const std::string& path, const std::vector<std::string>& paths,
             const uint8_t* records, uint32_t count, uint64_t record_bytes) {
  std::vector<const char*> raw;
  size_t cap = 8;
  for (const auto& p : paths) {
    raw.push_back(p.c_str());
    cap += 2 + p.size();
  }
  // Room for a two-byte length and the characters of each name, with slack for padding; it is
  // trimmed to the bytes used once the names are encoded.
  std::vector<uint8_t> head(kHeadBytes + padded8(cap));
  const size_t names = encode_names(raw.data(), uint32_t(raw.size()), head.data() + kHeadBytes,
                                    head.size() - kHeadBytes);
  if (names == 0 && !raw.empty()) return Status(err::kIoOther, "A file name is too long for the journal").with(path);
  head.resize(kHeadBytes + names);
  const uint64_t salt = new_salt();
  encode_head(head.data(), salt, uint32_t(paths.size()), count, record_bytes, uint32_t(names));
  // The sum starts from the salt and covers names, then records. recover must add them in the same
  // order to get the same value.
  Sum sum(salt);
  sum.add(head.data() + kHeadBytes, names);
  sum.add(records, size_t(record_bytes));
  uint8_t trailer[kTrailerBytes];
  encode_trailer(trailer, salt, sum.h);
  uint64_t at = 0;
  Status st = file->write_at(at, head.data(), head.size());
  at += head.size();
  if (st.ok() && record_bytes > 0) st = file->write_at(at, records, size_t(record_bytes));
  at += record_bytes;
  if (st.ok()) st = file->write_at(at, trailer, sizeof trailer);
  if (st.ok()) st = file->sync();
  // Syncing the file does not make its directory entry durable on every system, so the folder is
  // synced too.
  if (st.ok()) st = fs->sync_dir(folder_of(path));
  if (!st.ok()) return st.with(path);
  return Status();
}

// Tells only that the file exists; a journal cut short counts as well.
bool present(FileSystem* fs, const std::string& db_path) { return fs->stat(path_for(db_path)).exists; }

Status recover(FileSystem* fs, const std::string& db_path, bool* replayed) {
  *replayed = false;
  const std::string path = path_for(db_path);
  if (!fs->stat(path).exists) return Status();
  const std::string folder = folder_of(path);
  std::vector<uint8_t> bytes;
  {
    auto f = fs->open(path, OpenMode::kRead);
    if (!f.ok()) return Status(f.status()).with("Cannot read the journal of an unfinished store");
    auto size = f.value()->size();
    if (!size.ok()) return size.status();
    bytes.resize(size_t(size.value()));
    size_t got = 0;
    if (!bytes.empty()) PDX_RETURN_IF_ERROR(f.value()->read_at(0, bytes.data(), bytes.size(), &got));
    bytes.resize(got);
  }
  // Whole or not at all: a journal cut short was never acted on.
  bool whole = bytes.size() >= kHeadBytes + kTrailerBytes && std::memcmp(bytes.data(), kMagic, 8) == 0;
  uint64_t salt = 0, record_bytes = 0;
  uint32_t files = 0, records = 0, names = 0;
  if (whole) {
    salt = get64(bytes.data() + 8);
    Sum hs(salt);
    hs.add(bytes.data(), 40);
    files = get32(bytes.data() + 16);
    records = get32(bytes.data() + 20);
    record_bytes = get64(bytes.data() + 24);
    names = get32(bytes.data() + 32);
    // The head's own sum is checked before its counts and lengths are used to locate anything.
    // Bytes after the trailer are tolerated.
    whole = hs.h == get64(bytes.data() + 40) && files <= uint32_t(guard_run::kMaxPaths) &&
            names % 8 == 0 && record_bytes % 8 == 0 &&
            kHeadBytes + uint64_t(names) + record_bytes + kTrailerBytes <= bytes.size();
  }
  const uint8_t* name_area = bytes.data() + kHeadBytes;
  const uint8_t* rec_area = name_area + names;
  if (whole) {
    const uint8_t* t = rec_area + record_bytes;
    Sum s(salt);
    s.add(name_area, names);
    s.add(rec_area, size_t(record_bytes));
    // The trailer must repeat the head's salt, so one belonging to another journal does not match.
    whole = std::memcmp(t, kEndMagic, 8) == 0 && get64(t + 8) == salt && get64(t + 16) == s.h;
  }
  if (whole) {
    std::vector<std::string> file_names;
    size_t at = 0;
    for (uint32_t i = 0; i < files; ++i) {
      if (at + 2 > names) return Status(err::kIoOther, "The journal's file names are damaged").with(path);
      const size_t len = size_t(name_area[at]) | size_t(name_area[at + 1]) << 8;
      if (at + 2 + len > names) return Status(err::kIoOther, "The journal's file names are damaged").with(path);
      file_names.emplace_back(reinterpret_cast<const char*>(name_area + at + 2), len);
      at += 2 + len;
    }
    std::vector<std::unique_ptr<File>> open(files);
    const uint8_t* p = rec_area;
    const uint8_t* end = rec_area + record_bytes;
    for (uint32_t i = 0; i < records; ++i) {
      if (end - p < ptrdiff_t(sizeof(guard_run::RecordHead)))
        return Status(err::kIoOther, "The journal's records are damaged").with(path);
      guard_run::RecordHead h;
      std::memcpy(&h, p, sizeof h);
      const uint8_t* data = p + sizeof h;
      if (h.path >= files || uint64_t(end - data) < h.length)
        return Status(err::kIoOther, "The journal's records are damaged").with(path);
      // Each file is opened at its first record and kept open, so files without records are not
      // touched. Names are resolved against the journal's own folder.
      if (!open[h.path]) {
        auto f = fs->open(folder + file_names[h.path], OpenMode::kReadWrite);
        if (!f.ok())
          return Status(f.status()).with("Finishing the store the journal " + path + " holds");
        open[h.path] = std::move(f.value());
      }
      PDX_RETURN_IF_ERROR(open[h.path]->write_at(h.offset, data, h.length));
      // Records start on multiples of 8: a 16-byte head and 13 bytes of data put the next one 32
      // bytes on. As record_bytes is a multiple of 8 too, the padding cannot carry p past end.
      p = data + guard_run::padded(h.length);
    }
    // Must precede the removal: until the data is durable, the journal is the only means of
    // repeating it. An error return up to here leaves the journal in place for another attempt.
    for (auto& f : open)
      if (f) PDX_RETURN_IF_ERROR(f->sync());
    *replayed = records > 0;
  }
  // An incomplete journal arrives here as well and is dropped, with *replayed still false.
  PDX_RETURN_IF_ERROR(fs->remove(path));
  return fs->sync_dir(folder);
}

}  // namespace pdx::journal
