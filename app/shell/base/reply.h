// Bridge replies and JSON text.
//
// A reply is a JSON object with "ok" always present. `fail` makes the failure reply
// {"ok": false, "msg": text}. `toJSON` writes an object or array compactly; anything that cannot be
// written (not an object or array, a non-finite number, text that is not UTF-8) gives "{}".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace talvora {

using Dict = nlohmann::json;

Dict fail(const std::string& msg);
std::string toJSON(const Dict& value);

// Parses `text` as JSON; a discarded value when it is not JSON. Never throws.
Dict parse_json(const std::string& text);

}  // namespace talvora
