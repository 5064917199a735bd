// Base64 (RFC 4648, standard alphabet, with padding). Decoding is strict: no white space, no prefix,
// the length a multiple of four, padding only at the end; anything else gives nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvora {

std::optional<std::string> base64Decode(std::string_view text);
std::string base64Encode(std::string_view bytes);
// Picture data from the page: Base64 optionally behind a data-address header ("data:image/png;base64,"),
// line breaks and spaces ignored, padding optional; anything else gives nothing.
std::optional<std::string> base64DecodeData(std::string_view text);

}  // namespace talvora
