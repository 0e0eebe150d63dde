// Windows only: UTF-8 paths and messages to and from the wide strings the
// system calls take. Kept out of every portable header.
#pragma once

#include <cstdint>
#include <string>

namespace pdx::win32 {

// Invalid UTF-8 gives an empty string (no such file), never a guessed name.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);
// The system's text for an error code, without the trailing line break.
std::string error_text(uint32_t code);

}  // namespace pdx::win32
