/*
 * Starts a program with fork and execv, its standard input and output on two pipes whose other
 * ends the parent keeps. send() feeds the first; finish() closes it, drains the second, then reaps
 * the child.
 */
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"

namespace pdx::test {

ChildProcess::ChildProcess(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe(in) != 0) return;
  if (pipe(out) != 0) {
    close(in[0]), close(in[1]);
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; the parent sees it as exit code 127 from finish().
    _exit(127);
  }
  // The parent must drop its copy of out[1], or the read loop in finish() would never meet end of
  // file.
  close(in[0]), close(out[1]);
  if (pid < 0) {
    close(in[1]), close(out[0]);
    return;
  }
  started_ = true;
  process_ = pid;
  in_ = in[1];
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (started_) finish(nullptr);
}

bool ChildProcess::send(const std::string& bytes) {
  return in_ >= 0 && write(int(in_), bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

void ChildProcess::close_input() {
  if (in_ >= 0) close(int(in_));
  in_ = -1;
}

int ChildProcess::finish(std::string* output) {
  if (!started_) return -1;
  close_input();
  char buf[4096];
  for (ssize_t n; (n = read(int(out_), buf, sizeof buf)) > 0;)
    if (output) output->append(buf, size_t(n));
  // Waiting comes after draining: a child blocked on a full pipe would never exit.
  close(int(out_));
  int status = 0;
  waitpid(pid_t(process_), &status, 0);
  started_ = false;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace pdx::test
