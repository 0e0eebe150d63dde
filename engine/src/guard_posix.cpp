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

namespace pdx::guard_platform {

using namespace guard_run;

namespace {

// The guardian. Only async-signal-safe calls from here on: the parent may
// have had other threads, which the fork did not copy.
[[noreturn]] void guard_process(void* run_ptr, int pipe_in, int keep) {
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
  // The writes go out in their order, and the first that cannot be made
  // ends the replay: a later write may only be right once the earlier ones
  // are in place (the header after the blocks it counts).
  if (run->state.load(std::memory_order_acquire) == kReady) {
    int fds[kMaxPaths];
    for (int i = 0; i < kMaxPaths; ++i) fds[i] = -1;
    const uint8_t* p = run->data();
    const uint8_t* end = run->data() + run->used;
    for (uint32_t i = 0; i < run->records && p < end; ++i) {
      RecordHead h;
      std::memcpy(&h, p, sizeof h);
      const uint8_t* bytes = p + sizeof h;
      p += sizeof h + padded(h.length);
      if (h.path >= run->paths) ::_exit(1);
      if (fds[h.path] < 0)
        fds[h.path] = ::open(run->path[h.path], O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (fds[h.path] < 0) ::_exit(1);
      size_t done = 0;
      while (done < h.length) {
        ssize_t w = ::pwrite(fds[h.path], bytes + done, h.length - done, off_t(h.offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ::_exit(1);
        done += size_t(w);
      }
    }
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

bool start(size_t bytes, int keep, const std::string&, void** run, Guardian* g) {
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return false;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ::munmap(m, bytes);
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) guard_process(m, p[0], keep);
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
