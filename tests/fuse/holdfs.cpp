// holdfs: an in-memory file system that remembers what has been made
// durable, so a test can cut the power under a program and look at what a
// disk would have kept.
//
// Every file and folder has two states: the current one, which programs on
// the mount see at once (read-after-write, shared writable mappings, locks
// all behave as on a local disk), and the synced one. fsync/fdatasync of a
// file makes its current bytes and size the synced ones; fsync of a folder
// makes its current entries (creations, unlinks, renames) the synced ones.
// Nothing else syncs: not close, not a write, not a rename.
//
// The control file /.holdfs-control at the root takes one command per
// write:
//   drop        every unsynced change is lost: folders get their synced
//               entries back (a file whose creation was never synced is
//               gone, an unlink never synced is undone), files their synced
//               bytes and size
//   drop SEED   the same, but as a disk that had written some of it already:
//               each file keeps its current or its synced size (one chosen
//               at random), and each 4096-byte page that differs keeps its
//               new bytes or loses them at random (pages past the synced end
//               that are lost read as zeros); folders still get their synced
//               entries back. SEED makes the choices repeatable.
// Reading it lists what is not synced (one line a file or folder).
//
// Before a drop, flush the kernel's dirty pages into the file system
// (`sync -f MOUNTPOINT`, after the writers are gone), or they could be
// written after it. Files are opened without keeping the kernel's cache, so
// a file opened after a drop is read from the dropped state.
//
// Record locks are left to the kernel (no lock operation is given), so
// POSIX and open-file-description locks work between processes on the
// mount.
//
//   holdfs MOUNTPOINT [-o OPTIONS]...   (runs in the foreground, one thread)
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kControl = "/.holdfs-control";
constexpr size_t kPage = 4096;

struct Node {
  bool dir = false;
  mode_t mode = 0;
  uint64_t ino = 0;
  timespec mtime{};
  // Files.
  std::string data, synced_data;
  // Folders.
  std::map<std::string, std::shared_ptr<Node>> kids, synced_kids;
};
using NodePtr = std::shared_ptr<Node>;

std::mutex g_mutex;
NodePtr g_root;
uint64_t g_next_ino = 2;

timespec now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

NodePtr make_node(bool dir, mode_t mode) {
  auto n = std::make_shared<Node>();
  n->dir = dir;
  n->mode = (mode & 07777) | (dir ? S_IFDIR : S_IFREG);
  n->ino = g_next_ino++;
  n->mtime = now();
  return n;
}

std::vector<std::string> split_path(const char* path) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

NodePtr lookup(const char* path) {
  NodePtr n = g_root;
  for (const auto& part : split_path(path)) {
    if (!n->dir) return nullptr;
    auto it = n->kids.find(part);
    if (it == n->kids.end()) return nullptr;
    n = it->second;
  }
  return n;
}

// The folder that holds `path` and the last name of it; null when the
// folder is missing.
NodePtr parent_of(const char* path, std::string* name) {
  auto parts = split_path(path);
  if (parts.empty()) return nullptr;
  *name = parts.back();
  NodePtr n = g_root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = n->kids.find(parts[i]);
    if (it == n->kids.end() || !it->second->dir) return nullptr;
    n = it->second;
  }
  return n->dir ? n : nullptr;
}

bool is_control(const char* path) { return path != nullptr && std::strcmp(path, kControl) == 0; }

// The handle of the open control file (a path is not always given with a
// handle); every other handle holds a node.
constexpr uint64_t kControlHandle = 1;
bool is_control(const fuse_file_info* fi) { return fi != nullptr && fi->fh == kControlHandle; }

// The node an open file stands for: the handle's when there is one (it
// stays valid after an unlink), else the path's.
NodePtr node_of(const char* path, fuse_file_info* fi) {
  if (fi != nullptr && fi->fh != 0 && fi->fh != kControlHandle) return *reinterpret_cast<NodePtr*>(fi->fh);
  return path ? lookup(path) : nullptr;
}

void fill_stat(const Node& n, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = n.ino;
  st->st_mode = n.mode;
  st->st_nlink = n.dir ? 2 : 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_size = n.dir ? 0 : off_t(n.data.size());
  st->st_blksize = kPage;
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_mtim = st->st_ctim = st->st_atim = n.mtime;
}

// ---- the drop ---------------------------------------------------------

void drop_file(Node& f, std::mt19937_64* rng) {
  if (rng == nullptr) {
    f.data = f.synced_data;
    return;
  }
  const std::string& cur = f.data;
  const std::string& old = f.synced_data;
  const size_t size = ((*rng)() & 1) ? cur.size() : old.size();
  std::string out(size, '\0');
  for (size_t at = 0; at < size; at += kPage) {
    const size_t n = std::min(kPage, size - at);
    auto page = [&](const std::string& s) {
      std::string p = at < s.size() ? s.substr(at, n) : std::string();
      p.resize(n, '\0');
      return p;
    };
    std::string before = page(old), after = page(cur);
    out.replace(at, n, before == after || ((*rng)() & 1) == 0 ? before : after);
  }
  f.data = out;
}

void drop_tree(const NodePtr& dir, std::mt19937_64* rng, std::set<Node*>& seen) {
  if (!seen.insert(dir.get()).second) return;
  dir->kids = dir->synced_kids;
  for (auto& [name, kid] : dir->kids) {
    if (kid->dir) {
      drop_tree(kid, rng, seen);
    } else if (seen.insert(kid.get()).second) {
      drop_file(*kid, rng);
    }
  }
}

void unsynced_report(const NodePtr& dir, const std::string& path, std::set<Node*>& seen,
                     std::ostringstream& out) {
  if (!seen.insert(dir.get()).second) return;
  if (dir->kids != dir->synced_kids) out << "entries\t" << (path.empty() ? "/" : path) << '\n';
  for (auto& [name, kid] : dir->kids) {
    const std::string p = path + "/" + name;
    if (kid->dir) {
      unsynced_report(kid, p, seen, out);
    } else if (seen.insert(kid.get()).second && kid->data != kid->synced_data) {
      out << "data\t" << p << '\n';
    }
  }
}

int run_command(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  if (!(in >> word)) return -EINVAL;
  if (word == "drop") {
    std::string seed_text;
    std::set<Node*> seen;
    if (in >> seed_text) {
      char* end = nullptr;
      const unsigned long long seed = std::strtoull(seed_text.c_str(), &end, 10);
      if (end == seed_text.c_str() || *end != '\0') return -EINVAL;
      std::mt19937_64 rng(seed);
      drop_tree(g_root, &rng, seen);
    } else {
      drop_tree(g_root, nullptr, seen);
    }
    return 0;
  }
  return -EINVAL;
}

// ---- operations -------------------------------------------------------

void* op_init(fuse_conn_info*, fuse_config* cfg) {
  // The kernel asks again on every lookup and stat, so a drop is seen at
  // once; an unlinked open file keeps its node through its handle.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->use_ino = 1;
  cfg->kernel_cache = 0;
  return nullptr;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (is_control(fi) || (fi == nullptr && is_control(path))) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = 1'000'000'000;
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
    return 0;
  }
  NodePtr n = node_of(path, fi);
  if (!n) return -ENOENT;
  fill_stat(*n, st);
  return 0;
}

int op_opendir(const char* path, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  NodePtr n = lookup(path);
  if (!n) return -ENOENT;
  if (!n->dir) return -ENOTDIR;
  fi->fh = reinterpret_cast<uint64_t>(new NodePtr(n));
  return 0;
}

int op_releasedir(const char*, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  delete reinterpret_cast<NodePtr*>(fi->fh);
  fi->fh = 0;
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
  std::lock_guard<std::mutex> lock(g_mutex);
  NodePtr n = node_of(path, fi);
  if (!n) return -ENOENT;
  if (!n->dir) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  for (auto& [name, kid] : n->kids) {
    struct stat st;
    fill_stat(*kid, &st);
    fill(buf, name.c_str(), &st, 0, fuse_fill_dir_flags(0));
  }
  return 0;
}

int op_mkdir(const char* path, mode_t mode) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string name;
  NodePtr parent = parent_of(path, &name);
  if (!parent) return -ENOENT;
  if (parent->kids.count(name) || is_control(path)) return -EEXIST;
  parent->kids[name] = make_node(true, mode);
  parent->mtime = now();
  return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (is_control(path)) return -EEXIST;
  std::string name;
  NodePtr parent = parent_of(path, &name);
  if (!parent) return -ENOENT;
  NodePtr& slot = parent->kids[name];
  if (!slot) {
    slot = make_node(false, mode);
    parent->mtime = now();
  } else if (fi->flags & O_EXCL) {
    return -EEXIST;
  } else if (slot->dir) {
    return -EISDIR;
  }
  if (fi->flags & O_TRUNC) slot->data.clear();
  fi->fh = reinterpret_cast<uint64_t>(new NodePtr(slot));
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (is_control(path)) {
    fi->fh = kControlHandle;
    fi->direct_io = 1;  // its size is 0, yet a read gives the report
    return 0;
  }
  NodePtr n = lookup(path);
  if (!n) return -ENOENT;
  if (n->dir) return -EISDIR;
  if (fi->flags & O_TRUNC) n->data.clear();
  fi->fh = reinterpret_cast<uint64_t>(new NodePtr(n));
  fi->keep_cache = 0;
  return 0;
}

int op_release(const char*, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!is_control(fi)) delete reinterpret_cast<NodePtr*>(fi->fh);
  fi->fh = 0;
  return 0;
}

int op_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string report;
  const std::string* data;
  if (is_control(fi)) {
    std::ostringstream out;
    std::set<Node*> seen;
    unsynced_report(g_root, "", seen, out);
    report = out.str();
    data = &report;
  } else {
    NodePtr n = node_of(path, fi);
    if (!n) return -ENOENT;
    data = &n->data;
  }
  if (off < 0) return -EINVAL;
  if (size_t(off) >= data->size()) return 0;
  const size_t n = std::min(size, data->size() - size_t(off));
  std::memcpy(buf, data->data() + off, n);
  return int(n);
}

int op_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (is_control(fi)) {
    const int r = run_command(std::string(buf, size));
    return r < 0 ? r : int(size);
  }
  NodePtr n = node_of(path, fi);
  if (!n) return -ENOENT;
  if (off < 0) return -EINVAL;
  if (n->data.size() < size_t(off) + size) n->data.resize(size_t(off) + size, '\0');
  std::memcpy(&n->data[size_t(off)], buf, size);
  n->mtime = now();
  return int(size);
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (is_control(fi) || (fi == nullptr && is_control(path))) return 0;  // `echo drop >` truncates first
  NodePtr n = node_of(path, fi);
  if (!n) return -ENOENT;
  if (n->dir) return -EISDIR;
  if (size < 0) return -EINVAL;
  n->data.resize(size_t(size), '\0');
  n->mtime = now();
  return 0;
}

int op_fallocate(const char* path, int mode, off_t off, off_t len, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  NodePtr n = node_of(path, fi);
  if (!n) return -ENOENT;
  if (n->dir) return -EISDIR;
  if (off < 0 || len <= 0) return -EINVAL;
  // Space is not counted, so keeping the size changes nothing.
  if (mode == FALLOC_FL_KEEP_SIZE) return 0;
  if (mode != 0) return -EOPNOTSUPP;
  if (n->data.size() < size_t(off + len)) n->data.resize(size_t(off + len), '\0');
  return 0;
}

int op_fsync(const char* path, int, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  NodePtr n = node_of(path, fi);
  if (is_control(fi)) return 0;
  if (!n) return -ENOENT;
  // fdatasync too: the size is part of what a read needs.
  n->synced_data = n->data;
  return 0;
}

int op_fsyncdir(const char* path, int, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  NodePtr n = node_of(path, fi);
  if (!n) return -ENOENT;
  if (!n->dir) return -ENOTDIR;
  n->synced_kids = n->kids;
  return 0;
}

int op_flush(const char*, fuse_file_info*) { return 0; }

int op_unlink(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (is_control(path)) return -EPERM;
  std::string name;
  NodePtr parent = parent_of(path, &name);
  if (!parent) return -ENOENT;
  auto it = parent->kids.find(name);
  if (it == parent->kids.end()) return -ENOENT;
  if (it->second->dir) return -EISDIR;
  parent->kids.erase(it);
  parent->mtime = now();
  return 0;
}

int op_rmdir(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string name;
  NodePtr parent = parent_of(path, &name);
  if (!parent) return -ENOENT;
  auto it = parent->kids.find(name);
  if (it == parent->kids.end()) return -ENOENT;
  if (!it->second->dir) return -ENOTDIR;
  if (!it->second->kids.empty()) return -ENOTEMPTY;
  parent->kids.erase(it);
  parent->mtime = now();
  return 0;
}

// Whether `inner` is `outer` or lies somewhere below it.
bool contains(const NodePtr& outer, const NodePtr& inner) {
  if (outer == inner) return true;
  for (auto& [name, kid] : outer->kids)
    if (kid->dir && contains(kid, inner)) return true;
  return false;
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (is_control(from) || is_control(to)) return -EPERM;
  if (flags & ~unsigned(RENAME_NOREPLACE)) return -EINVAL;
  std::string from_name, to_name;
  NodePtr from_dir = parent_of(from, &from_name), to_dir = parent_of(to, &to_name);
  if (!from_dir || !to_dir) return -ENOENT;
  auto it = from_dir->kids.find(from_name);
  if (it == from_dir->kids.end()) return -ENOENT;
  NodePtr moving = it->second;
  auto target = to_dir->kids.find(to_name);
  if (target != to_dir->kids.end()) {
    if (target->second == moving) return 0;
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (target->second->dir != moving->dir) return moving->dir ? -ENOTDIR : -EISDIR;
    if (target->second->dir && !target->second->kids.empty()) return -ENOTEMPTY;
  }
  if (moving->dir && contains(moving, to_dir)) return -EINVAL;  // not into itself
  from_dir->kids.erase(it);
  to_dir->kids[to_name] = moving;
  from_dir->mtime = to_dir->mtime = now();
  return 0;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (is_control(fi) || (fi == nullptr && is_control(path))) return -EPERM;
  NodePtr n = node_of(path, fi);
  if (!n) return -ENOENT;
  n->mode = (n->mode & S_IFMT) | (mode & 07777);
  return 0;
}

int op_chown(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }

int op_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (is_control(fi) || (fi == nullptr && is_control(path))) return 0;
  NodePtr n = node_of(path, fi);
  if (!n) return -ENOENT;
  if (tv == nullptr || tv[1].tv_nsec == UTIME_NOW) n->mtime = now();
  else if (tv[1].tv_nsec != UTIME_OMIT) n->mtime = tv[1];
  return 0;
}

int op_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = kPage;
  st->f_blocks = st->f_bfree = st->f_bavail = uint64_t(1) << 24;  // 64 GiB
  st->f_files = st->f_ffree = st->f_favail = uint64_t(1) << 20;
  st->f_namemax = 255;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: holdfs MOUNTPOINT [-o OPTIONS]...\n");
    return 64;
  }
  g_root = make_node(true, 0755);
  g_root->ino = 1;

  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.opendir = op_opendir;
  ops.releasedir = op_releasedir;
  ops.readdir = op_readdir;
  ops.mkdir = op_mkdir;
  ops.create = op_create;
  ops.open = op_open;
  ops.release = op_release;
  ops.read = op_read;
  ops.write = op_write;
  ops.truncate = op_truncate;
  ops.fallocate = op_fallocate;
  ops.fsync = op_fsync;
  ops.fsyncdir = op_fsyncdir;
  ops.flush = op_flush;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.utimens = op_utimens;
  ops.statfs = op_statfs;
  // No lock and no flock operation: the kernel keeps record locks itself.

  std::vector<char*> args{argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"),
                          const_cast<char*>("-o"), const_cast<char*>("fsname=holdfs,subtype=holdfs")};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(int(args.size()), args.data(), &ops, nullptr);
}
