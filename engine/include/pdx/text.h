// Code page conversion between a table's text bytes and UTF-8.
//
// Conversion fails (returns nullopt) rather than substituting: a byte string
// that is no text of the code page, or a character the code page cannot hold,
// is an error for the caller to report. Code page 0 (none recorded, level 3
// tables) is treated as 437. Safe to call from any thread.
#pragma once

#include <optional>
#include <string>

namespace pdx {

// "CP936" etc.: the converter name used for a header code page number.
std::string code_page_name(int code_page);
std::optional<std::string> to_utf8(int code_page, const std::string& bytes);
std::optional<std::string> from_utf8(int code_page, const std::string& utf8);

}  // namespace pdx
