// A child process for the multi-process tests: started with its standard
// input and output on pipes, so a test can start several at one instant
// (a byte on each one's input) and read what each reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pdx::test {

class ChildProcess {
 public:
  // Starts `args[0]` with the rest as its arguments; running() tells whether it did.
  explicit ChildProcess(const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return started_; }
  // Writes to its standard input; close_input() sends end of file.
  bool send(const std::string& bytes);
  void close_input();
  // Reads its standard output to the end, waits for it and returns its exit
  // code (128 + the signal when a signal ended it).
  int finish(std::string* output);

 private:
  bool started_ = false;
  int64_t process_ = -1;  // pid, or a HANDLE's value
  int64_t in_ = -1, out_ = -1;
};

}  // namespace pdx::test
