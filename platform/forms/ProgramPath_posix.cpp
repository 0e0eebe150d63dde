/*
 * Finds the running program's path by reading the /proc/self/exe link, giving an empty string when
 * that fails.
 */
#include <unistd.h>

#include <climits>
#include <vector>

#include "Application.h"

std::string ProgramFilePath() {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the returned length ends the string.
  return std::string(buffer.data(), static_cast<size_t>(n));
}

const char* ProgramPathSeparators() { return "/"; }
