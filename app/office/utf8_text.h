// UTF-8 checks for text that comes from another program.
#pragma once

#include <string>
#include <string_view>

namespace talvora::office {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view s);
// `s` with every byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string repaired_utf8(std::string_view s);

}  // namespace talvora::office
