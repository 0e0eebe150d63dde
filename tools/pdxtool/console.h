// What pdxtool needs of the process around it, one file per platform
// (console_posix.cpp / console_win32.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pdxtool {

// The command-line arguments after the program name, in UTF-8. Also puts
// standard input and output in binary mode, so dumps are the same bytes on
// every platform.
std::vector<std::string> program_arguments(int argc, char** argv);

// A path from UTF-8 text, for the standard streams.
inline std::filesystem::path utf8_path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace pdxtool
