// Base64 in the standard alphabet with padding, as the page sends and expects it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvora {

std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet, length a multiple of four, "=" only as padding at the end.
// Nothing when the text is not such Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace talvora
