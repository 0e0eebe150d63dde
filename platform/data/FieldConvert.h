// Text and number helpers shared by the field types (internal).
#pragma once

#include <cstdint>
#include <string>

namespace fieldconv {

// Whole-string parses (blanks around are allowed); false on anything else.
bool ParseInteger(const std::string& text, long long* out);
bool ParseFloat(const std::string& text, double* out);
// Shortest plain form: 15 significant digits, no exponent for whole numbers
// of up to 15 digits.
std::string FormatFloat(double value);
std::string Trim(const std::string& text);
// Drops the last UTF-8 character.
void PopUtf8Char(std::string* text);

}  // namespace fieldconv
