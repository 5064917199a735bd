// Settings carried in a layer name: U+0001, "TV", a JSON object and U+0001 before the display name.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace talvora::PSD {

// The name's settings (an empty object when it carries none or they do not parse to an object) and its
// display name.
std::pair<nlohmann::json, std::string> meta(std::string_view name);
// The prefix that carries `settings` (compact JSON, keys sorted); empty when they cannot be written.
std::string tag(const nlohmann::json& settings);

}  // namespace talvora::PSD
