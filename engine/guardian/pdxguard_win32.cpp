// pdxguard.exe: the guardian of one table handle on Windows (see
// engine/src/guard_win32.cpp). Started by the engine with
//   pdxguard.exe PARENT STOP RUN TABLE
// (inherited handles: the parent process, the event that lets the guardian
// go, the table's run; the table's absolute path). It waits for the parent
// to end. If the parent went without letting it go, in the middle of a
// store, it takes the table's write lock like any writer and, unless
// another opener has done it already, performs the store's writes.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cwchar>
#include <thread>

#include "guard_run.h"
#include "lock.h"
#include "pdx/file.h"
#include "win32_text.h"

namespace {

HANDLE handle_arg(const wchar_t* s) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::wcstoll(s, nullptr, 10)));
}

}  // namespace

int main() {
  using namespace pdx;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 5) return 64;
  HANDLE parent = handle_arg(argv[1]), stop = handle_arg(argv[2]), mapping = handle_arg(argv[3]);
  const std::string table = win32::narrow(argv[4]);

  // The event first: a parent that let us go and then ended is no death
  // in the middle of a store.
  HANDLE waits[2] = {stop, parent};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
  auto* run = static_cast<StoreGuard::Run*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (run == nullptr) return 1;
  const uint32_t left = run->state.load(std::memory_order_acquire);
  if (left != guard_run::kReady && left != guard_run::kBatch) return 0;

  auto file = default_file_system()->open(table, OpenMode::kReadWrite);
  if (!file.ok()) return 1;
  auto locks = TableLocks::acquire(file.value().get(), false);
  if (!locks.ok()) return 1;
  // A store of another opener may be running (it finishes this one first
  // and then stores its own): wait for the write lock as long as it takes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  Status st;
  while (!(st = locks.value()->lock_write()).ok()) {
    if (std::chrono::steady_clock::now() > give_up) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int code = 0;
  const uint32_t state = run->state.load(std::memory_order_acquire);
  if (state == guard_run::kReady || state == guard_run::kBatch) {
    // A store half written in place, or whole stores that waited to go out
    // together (journaled first, then written).
    Status done = state == guard_run::kReady
                      ? StoreGuard::replay(run)
                      : StoreGuard::journal_left_batch(run, default_file_system(), table);
    if (done.ok()) {
      run->state.store(guard_run::kIdle, std::memory_order_release);
      run->records = 0;
      run->used = 0;
      run->batch_records = 0;
      run->batch_used = 0;
    } else {
      code = 1;  // left marked: the next opener tries again
    }
  }
  locks.value()->unlock_write();
  return code;
}
