// Progress of a long command on a terminal: "label: done/total records" on
// stderr a few times a second, and nothing at all when stderr is not a
// terminal, so scripts and logs stay clean. Used from one thread.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "pdx/table.h"

namespace pdxtool {

class Progress {
 public:
  explicit Progress(std::string label) : label_(std::move(label)), tty_(isatty(2) == 1) {}
  ~Progress() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // An empty function when there is no terminal to show it on; the
  // function refers to this object, which must outlive its use.
  pdx::ProgressFn fn() {
    if (!tty_) return {};
    return [this](uint64_t done, uint64_t total) {
      auto now = std::chrono::steady_clock::now();
      if (now - last_ >= std::chrono::milliseconds(200)) {
        last_ = now;
        shown_ = true;
        std::fprintf(stderr, "\r%s: %llu/%llu records", label_.c_str(),
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
      }
      return true;
    };
  }

 private:
  std::string label_;
  bool tty_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace pdxtool
