// A lock for state taken many times a second and nearly never contended:
// uncontended, taking it is one atomic exchange. A waiter yields its time
// slice rather than sleep, so nobody may hold it for long while others wait
// (a waiter that must not spin uses try_lock). Any thread; not recursive.
#pragma once

#include <atomic>
#include <thread>

namespace pdx {

class SpinLock {
 public:
  void lock() {
    while (taken_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  bool try_lock() { return !taken_.exchange(true, std::memory_order_acquire); }
  void unlock() { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_{false};
};

}  // namespace pdx
