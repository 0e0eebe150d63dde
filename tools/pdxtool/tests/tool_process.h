// pdxtool run as a process from a test (POSIX shell): its exit code and
// what it printed. Every argument is quoted for the shell.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pdxtool_test {

struct Outcome {
  int code = -1;
  std::string out, err;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// s as one shell word.
inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs `pdxtool ARGS...` from `bin_dir`; its output passes through the
// files "out" and "err" in `scratch`.
inline Outcome run_pdxtool(const std::string& bin_dir, const std::vector<std::string>& args,
                           const std::filesystem::path& scratch) {
  std::string cmd = quote(bin_dir + "/pdxtool");
  for (const auto& a : args) cmd += " " + quote(a);
  cmd += " >" + quote((scratch / "out").string()) + " 2>" + quote((scratch / "err").string());
  const int status = std::system(cmd.c_str());
  Outcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(scratch / "out");
  r.err = slurp(scratch / "err");
  return r;
}

}  // namespace pdxtool_test
