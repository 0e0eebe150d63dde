// A file system in memory, for tests: files are byte vectors shared by every
// handle on the same path; locks are kept per handle like OFD locks.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "pdx/file.h"

namespace pdx {
namespace {

// Keeps files as nodes in a map from full path to bytes and locks. Opening a path gives a MemFile
// that shares the node, so what one handle writes another sees at once. Directories are not
// stored: stat and list derive them from the paths of the files. Locks are only looked at by the
// lock methods; reads and writes do not test them.
struct MemNode {
  std::vector<uint8_t> bytes;
  bool writable = true;
  struct Lock {
    // The address of the MemFile that holds the lock, used only to compare handles.
    const void* owner;
    uint64_t offset, len;
    LockKind kind;
  };
  std::vector<Lock> locks;
  // A sole table handle tests locks from its watcher thread.
  std::mutex lock_mu;
};

class MemFile final : public File {
 public:
  MemFile(std::shared_ptr<MemNode> node, bool writable) : node_(std::move(node)), writable_(writable) {}
  ~MemFile() override {
    std::lock_guard<std::mutex> g(node_->lock_mu);
    auto& l = node_->locks;
    // Closing a handle drops its locks whatever their range, so none is left behind under an
    // address that a new handle might get.
    l.erase(std::remove_if(l.begin(), l.end(), [&](const MemNode::Lock& k) { return k.owner == this; }),
            l.end());
  }

  Status read_at(uint64_t offset, void* buf, size_t n, size_t* got) override {
    const auto& b = node_->bytes;
    // Reading past the end is no error but gives fewer bytes: with 10 bytes, 4 wanted at offset 8
    // yield 2. The offset is tested first because the unsigned subtraction would otherwise wrap.
    size_t avail = offset >= b.size() ? 0 : std::min<uint64_t>(n, b.size() - offset);
    if (avail) std::memcpy(buf, b.data() + offset, avail);
    *got = avail;
    return Status();
  }
  Status write_at(uint64_t offset, const void* buf, size_t n) override {
    if (!writable_) return Status(err::kIoWrite, "Write error: file opened for reading");
    if (n == 0) return Status();  // buf may be null then
    auto& b = node_->bytes;
    // Grows the file as needed and fills a gap with zeros: 2 bytes written at offset 8 of a 4-byte
    // file make it 10 long, with bytes 4 to 7 zero.
    if (b.size() < offset + n) b.resize(offset + n);
    std::memcpy(b.data() + offset, buf, n);
    return Status();
  }
  Result<uint64_t> size() override { return uint64_t(node_->bytes.size()); }
  Status truncate(uint64_t size) override {
    if (!writable_) return Status(err::kIoWrite, "Write error: file opened for reading");
    node_->bytes.resize(size);
    return Status();
  }
  Status sync() override { return Status(); }

  Status try_lock(uint64_t offset, uint64_t len, LockKind kind) override {
    std::lock_guard<std::mutex> g(node_->lock_mu);
    for (const auto& k : node_->locks) {
      // Ranges exclude their end, so a lock on 0 to 10 and one on 10 to 20 do not collide.
      bool overlap = k.offset < offset + len && offset < k.offset + k.len;
      if (k.owner != this && overlap && (kind == LockKind::kExclusive || k.kind == LockKind::kExclusive))
        return Status(err::kRecordLocked, "Record locked by another user");
    }
    // Locking the same range again replaces the handle's earlier lock, which is how a shared lock
    // becomes exclusive. A refusal returns before this, so the old lock is then kept.
    remove_own(offset, len);
    node_->locks.push_back({this, offset, len, kind});
    return Status();
  }
  // Counts shared locks as well as exclusive ones, and takes no lock itself.
  bool others_hold(uint64_t offset, uint64_t len) override {
    std::lock_guard<std::mutex> g(node_->lock_mu);
    for (const auto& k : node_->locks)
      if (k.owner != this && k.offset < offset + len && offset < k.offset + k.len) return true;
    return false;
  }

  Status unlock(uint64_t offset, uint64_t len) override {
    std::lock_guard<std::mutex> g(node_->lock_mu);
    remove_own(offset, len);
    return Status();
  }

 private:
  // The caller must already hold lock_mu, which cannot be taken twice. Only a lock with exactly
  // this offset and length goes; part of a range cannot be released.
  void remove_own(uint64_t offset, uint64_t len) {
    auto& l = node_->locks;
    l.erase(std::remove_if(l.begin(), l.end(),
                           [&](const MemNode::Lock& k) {
                             return k.owner == this && k.offset == offset && k.len == len;
                           }),
            l.end());
  }

  // Shared ownership keeps the bytes alive for an open handle after the path has been removed.
  std::shared_ptr<MemNode> node_;
  bool writable_;
};

class MemFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    auto it = files_.find(path);
    if (mode == OpenMode::kCreate) {
      if (it == files_.end()) it = files_.emplace(path, std::make_shared<MemNode>()).first;
      // Empties the existing node and does not replace it, so handles already open on the path see
      // the file become empty too.
      it->second->bytes.clear();
    }
    if (it == files_.end()) return Status(err::kTableNotFound, "File not found: " + path);
    if (mode != OpenMode::kRead && !it->second->writable)
      return Status(err::kReadOnly, "File is read-only: " + path);
    return std::unique_ptr<File>(new MemFile(it->second, mode != OpenMode::kRead));
  }
  FileStat stat(const std::string& path) override {
    FileStat st;
    auto it = files_.find(path);
    if (it != files_.end()) {
      st.exists = true;
      st.writable = it->second->writable;
      st.size = it->second->bytes.size();
      return st;
    }
    // The added slash keeps /t from matching a file such as /tab/x.
    std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
    for (const auto& [name, node] : files_)
      if (name.compare(0, prefix.size(), prefix) == 0) {
        st.exists = st.is_directory = st.writable = true;
        break;
      }
    return st;
  }
  Result<std::vector<std::string>> list(const std::string& dir) override {
    std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    std::vector<std::string> names;
    for (const auto& [name, node] : files_)
      if (name.compare(0, prefix.size(), prefix) == 0 && name.find('/', prefix.size()) == std::string::npos)
        names.push_back(name.substr(prefix.size()));
    return names;
  }
  Status remove(const std::string& path) override {
    // Removing a path that does not exist also succeeds.
    files_.erase(path);
    return Status();
  }
  Status rename(const std::string& from, const std::string& to) override {
    auto it = files_.find(from);
    if (it == files_.end()) return Status(err::kTableNotFound, "File not found: " + from);
    // Moves the node itself, so open handles stay with the renamed file, and a file already at the
    // target is replaced.
    files_[to] = it->second;
    files_.erase(from);
    return Status();
  }
  bool dir_writable(const std::string&) override { return true; }

 private:
  // Paths are compared exactly, so /t/k.db and /t/K.DB are two files.
  std::map<std::string, std::shared_ptr<MemNode>> files_;
};

}  // namespace

std::unique_ptr<FileSystem> make_memory_file_system() { return std::make_unique<MemFileSystem>(); }

}  // namespace pdx
