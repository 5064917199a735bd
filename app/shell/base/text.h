// Small text helpers: safe file names from the page, SHA-256 in hexadecimal, numbers for text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvora {

// The last path component of `name` (a trailing "/" ignored) when it is non-empty, does not begin with
// "." and consists only of ASCII letters, digits, ".", "_" and "-"; nothing otherwise.
std::optional<std::string> safeName(std::string_view name);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha(std::string_view bytes);

// A new random UUID: five groups of 8, 4, 4, 4 and 12 upper-case hexadecimal digits joined by "-".
std::string newUUID();

// "%.4f" in the C locale, trailing zeros and a trailing point removed, minus zero written "0".
std::string fmt(double value);

}  // namespace talvora
