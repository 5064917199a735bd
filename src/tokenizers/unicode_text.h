// Small UTF-8 / UTF-32 conversions used by the tokenizers.
#pragma once

#include <string>

namespace sd::tok {

// Code points of a UTF-8 text; invalid UTF-8 throws std::range_error.
std::u32string utf8_to_utf32(const std::string& s);
std::string utf32_to_utf8(const std::u32string& s);
std::string codepoint_to_utf8(char32_t c);

// Plain byte-wise text tests and edits.
bool starts_with(const std::string& s, const std::string& prefix);
bool ends_with(const std::string& s, const std::string& suffix);
bool is_ascii_space(char c);  // space, \t, \n, \v, \f, \r
std::string trim_ascii(const std::string& s);

}  // namespace sd::tok
