// Text and number utilities used throughout the engine: prefix/suffix tests, trimming, splitting,
// printf-style formatting into a string, strict number and flag parsing, and UTF-8/UTF-32
// conversion (the engine's one UTF-8 decoder, on utf8proc). Stateless; nothing here logs.
//
// White space is that of the POSIX locale (blank, \t, \n, \v, \f, \r); bytes >= 0x80 never are.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

bool starts_with(const std::string& text, const std::string& prefix);
bool ends_with(const std::string& text, const std::string& suffix);
bool contains(const std::string& text, const std::string& part);
void replace_all_chars(std::string& text, char from, char to);

std::string ltrim(const std::string& text);
std::string rtrim(const std::string& text);
std::string trim(const std::string& text);

// Pieces between separators, empty pieces included ("" gives one empty piece); nothing trimmed.
std::vector<std::string> split_string(const std::string& text, char separator);

// printf-style formatting into a string; a formatting error gives the empty string.
std::string sd_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string sd_vformat(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));

// Two byte counts as a memory refusal writes them ("3.0 GiB" needed, "512.0 MiB" free): each in GiB
// from one GiB up, else in MiB, with one decimal. When the two texts would read the same, both take
// more decimals (up to three in GiB and MiB, one in KiB) and then the next unit down, to bytes,
// until they differ.
std::pair<std::string, std::string> memory_amounts(uint64_t first, uint64_t second);

// Next multiple of `multiple` at or above `value` (truncating division, so -5 by 4 gives 0);
// `value` unchanged when multiple < 1 or already a multiple. Saturates at INT_MAX.
int round_up_to(int value, int multiple);

// Strict parsers: the whole text (surrounding white space allowed) must be the value. On failure
// they return false and leave `out` untouched; they never throw.
bool parse_strict_float(const std::string& text, float& out);
bool parse_strict_int(const std::string& text, int& out);
bool parse_strict_bool(const std::string& text, bool& out);

// Strict RFC 3629 conversions; invalid input throws std::range_error.
std::u32string utf8_to_utf32(const std::string& utf8);
std::string utf32_to_utf8(const std::u32string& utf32);
// Bytes of the UTF-8 sequence starting at `pos`: 1 for a byte that starts no valid sequence,
// 0 at or past the end.
size_t utf8_sequence_length(const std::string& text, size_t pos);
// The one code point `value`, not validated.
std::u32string unicode_value_to_utf32(int value);
