// The guardian process of StoreGuard, by fork: it shares the run with its
// parent, keeps the table's open file description (and with it the parent's
// locks) and sleeps on a pipe whose end tells it the parent has gone.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "guard_platform.h"
#include "guard_run.h"
#include "journal.h"

namespace pdx::guard_platform {

using namespace guard_run;

namespace {

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

void sync_folder_of(const char* path) {
  char dir[kPathBytes + 16];
  size_t len = std::min(std::strlen(path), sizeof dir - 1);
  std::memcpy(dir, path, len);
  while (len > 0 && dir[len - 1] != '/') --len;
  if (len == 0) dir[len++] = '.';
  dir[len] = 0;
  const int d = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

// Performs records [0, records) of the run in their order; the first write
// that cannot be made ends it (a later write may only be right once the
// earlier ones are in place: the header after the blocks it counts).
// With `sync`, every file written is synced after.
bool perform_records(const StoreGuard::Run* run, uint32_t records, uint64_t used, bool sync) {
  int fds[kMaxPaths];
  for (int i = 0; i < kMaxPaths; ++i) fds[i] = -1;
  bool ok = true;
  const uint8_t* p = run->data();
  const uint8_t* end = run->data() + used;
  for (uint32_t i = 0; ok && i < records && p < end; ++i) {
    RecordHead h;
    std::memcpy(&h, p, sizeof h);
    const uint8_t* bytes = p + sizeof h;
    p += sizeof h + padded(h.length);
    if (h.path >= run->paths || h.path >= uint32_t(kMaxPaths)) {
      ok = false;
      break;
    }
    if (fds[h.path] < 0) fds[h.path] = ::open(run->path[h.path], O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fds[h.path] < 0) {
      ok = false;
      break;
    }
    size_t done = 0;
    while (done < h.length) {
      ssize_t w = ::pwrite(fds[h.path], bytes + done, h.length - done, off_t(h.offset + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += size_t(w);
    }
  }
  for (int i = 0; i < kMaxPaths; ++i) {
    if (fds[i] < 0) continue;
    if (sync && ok && ::fdatasync(fds[i]) != 0) ok = false;
    ::close(fds[i]);
  }
  return ok;
}

// Whole stores the parent left waiting: into the journal beside the table,
// synced (journal.h), then in place, synced, and the journal removed — as
// the parent would have done. Where a step fails the journal stays for the
// next opener. Allocates nothing.
void finish_waiting(const StoreGuard::Run* run, const char* journal_path) {
  static uint8_t names[kMaxPaths * (kPathBytes + 2) + 8];
  const char* paths[kMaxPaths];
  const uint32_t n = std::min<uint32_t>(run->paths, uint32_t(kMaxPaths));
  for (uint32_t i = 0; i < n; ++i) paths[i] = run->path[i];
  const size_t name_bytes = journal::encode_names(paths, n, names, sizeof names);
  if (name_bytes == 0 && n > 0) return;
  const uint64_t salt = uint64_t(::getpid()) * 0x9e3779b97f4a7c15ull ^ run->batch_used ^ uint64_t(uintptr_t(run));
  uint8_t head[journal::kHeadBytes], trailer[journal::kTrailerBytes];
  journal::encode_head(head, salt, n, run->batch_records, run->batch_used, uint32_t(name_bytes));
  journal::Sum sum(salt);
  sum.add(names, name_bytes);
  sum.add(run->data(), size_t(run->batch_used));
  journal::encode_trailer(trailer, salt, sum.h);
  const int fd = ::open(journal_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const bool ok = write_all(fd, head, sizeof head) && write_all(fd, names, name_bytes) &&
                  write_all(fd, run->data(), size_t(run->batch_used)) &&
                  write_all(fd, trailer, sizeof trailer) && ::fdatasync(fd) == 0;
  ::close(fd);
  if (!ok) return;
  sync_folder_of(journal_path);
  if (!perform_records(run, run->batch_records, run->batch_used, true)) return;
  if (::unlink(journal_path) == 0) sync_folder_of(journal_path);
}

// The guardian. Only async-signal-safe calls from here on: the parent may
// have had other threads, which the fork did not copy.
[[noreturn]] void guard_process(void* run_ptr, int pipe_in, int keep, const char* journal_path) {
  auto* run = static_cast<StoreGuard::Run*>(run_ptr);
  // Terminal signals meant for the program must not stop its guardian.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ign, nullptr);
  // Keep only the pipe and the table's file (its open file description
  // holds the table's locks while we finish a store).
  const int high = std::max(pipe_in, keep);
  for (int fd = 0; fd < high; ++fd)
    if (fd != pipe_in && fd != keep) ::close(fd);
  ::syscall(SYS_close_range, unsigned(high + 1), ~0u, 0u);
  char c;
  for (;;) {
    ssize_t r = ::read(pipe_in, &c, 1);
    if (r == 0) break;
    if (r < 0 && errno != EINTR) break;
  }
  const uint32_t state = run->state.load(std::memory_order_acquire);
  if (state == kBatch && journal_path[0] != 0) finish_waiting(run, journal_path);
  // A store half written in place: the same writes again, synced, and its
  // journal (if it needed one) removed, as the store would have done.
  if (state == kReady) {
    if (!perform_records(run, run->records, run->used, true)) ::_exit(1);
    if (journal_path[0] != 0 && ::unlink(journal_path) == 0) sync_folder_of(journal_path);
  }
  ::_exit(0);
}
}  // namespace

std::string absolute(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::string();
  return buf;
}

void* map_private(size_t bytes) {
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return m == MAP_FAILED ? nullptr : m;
}

void unmap(void* p, size_t bytes) {
  if (p != nullptr) ::munmap(p, bytes);
}

void* table_run(int, size_t, Guardian*) { return nullptr; }
void unmap_table_run(void*, size_t) {}
bool left_store_waiting(int) { return false; }

bool start(size_t bytes, int keep, const std::string& db_path, void** run, Guardian* g) {
  // Made before the fork: the guardian allocates nothing.
  const std::string journal_path = db_path.empty() ? std::string() : journal::path_for(db_path);
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return false;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ::munmap(m, bytes);
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) guard_process(m, p[0], keep, journal_path.c_str());
  ::close(p[0]);
  if (pid < 0) {
    ::close(p[1]);
    ::munmap(m, bytes);
    return false;
  }
  *run = m;
  g->pid = pid;
  g->pipe = p[1];
  return true;
}

void stop(Guardian* g) {
  if (g->pipe >= 0) ::close(g->pipe);  // the guardian sees the end, finds nothing ready, exits
  g->pipe = -1;
  if (g->pid > 0) {
    while (::waitpid(pid_t(g->pid), nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  g->pid = -1;
}

}  // namespace pdx::guard_platform
