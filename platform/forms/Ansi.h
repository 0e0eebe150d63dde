// The program's own texts are held in its ANSI code page, 936. This is the
// one place where they are decoded for the toolkit (UTF-8) and encoded back.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

// Bytes that are no valid code page 936 text become U+FFFD each.
std::string AnsiToUtf8(std::string_view ansi);
// Characters the code page cannot hold raise Exception.
std::string Utf8ToAnsi(std::string_view utf8);
