// Text, number and path utilities used throughout the engine: prefix/suffix tests, trimming,
// splitting, printf-style formatting into a string, path joining, strict number and flag parsing,
// "key=value" option lists, UTF-8/UTF-32 conversion and the weight-type mapping. Stateless.
//
// White space is that of the POSIX locale (blank, \t, \n, \v, \f, \r); bytes >= 0x80 never are.
#pragma once

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "api/sd_api.h"
#include "ggml.h"

bool starts_with(const std::string& text, const std::string& prefix);
bool ends_with(const std::string& text, const std::string& suffix);
bool contains(const std::string& text, const std::string& part);
void replace_all_chars(std::string& text, char from, char to);

std::string ltrim(const std::string& text);
std::string rtrim(const std::string& text);
std::string trim(const std::string& text);

// Pieces between separators, empty pieces included ("" gives one empty piece); nothing trimmed.
std::vector<std::string> split_string(const std::string& text, char separator);

// "dir" + "/" + "name", without doubling a trailing '/' or '\'; an empty side gives the other.
std::string path_join(const std::string& directory, const std::string& name);

// True when the path (symbolic links followed) is a regular file / a directory; false when it
// cannot be examined.
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);

// printf-style formatting into a string; a formatting error gives the empty string.
std::string sd_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string sd_vformat(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));

// Next multiple of `multiple` at or above `value` (truncating division, so -5 by 4 gives 0);
// `value` unchanged when multiple < 1 or already a multiple. Saturates at INT_MAX.
int round_up_to(int value, int multiple);

// Strict parsers: the whole text (surrounding white space allowed) must be the value. On failure
// they return false and leave `out` untouched; they never throw.
bool parse_strict_float(const std::string& text, float& out);
bool parse_strict_int(const std::string& text, int& out);
bool parse_strict_bool(const std::string& text, bool& out);

using KeyValueList = std::vector<std::pair<std::string, std::string>>;

// Parses "k1=v1,k2=v2;k3=v3": items split at ',' or ';', keys and values trimmed, empty items
// skipped, items without '=' logged as "ignoring malformed <label> '<item>'" (warning) and skipped.
// A null label reads "key=value arg". Null or empty text gives an empty list.
KeyValueList parse_key_value_args(const char* text, const char* label = nullptr);
KeyValueList parse_key_value_args(const std::string& text, const char* label = nullptr);

// Strict RFC 3629 conversions; invalid input throws std::range_error.
std::u32string utf8_to_utf32(const std::string& utf8);
std::string utf32_to_utf8(const std::u32string& utf32);
// The one code point `value`, not validated.
std::u32string unicode_value_to_utf32(int value);

// Weight type to tensor-library type: 0..44 map to themselves, every other value (45, the
// automatic choice, and above, compared unsigned) to 45, the tensor library's type count.
enum ggml_type sd_type_to_ggml_type(sd_type_t type);
// True for 0..45; any other value logs "weight type %s is not supported by this ggml build".
// Only the type is judged; `rules` (the tensor-type rules text) is not examined here.
bool validate_tensor_types(sd_type_t type, const std::string& rules);
