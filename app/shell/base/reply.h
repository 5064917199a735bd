// Bridge replies and JSON text.
//
// A reply is a JSON object with "ok" always present. `fail` makes the failure reply
// {"ok": false, "msg": text}. `toJSON` writes an object or array compactly; anything that cannot be
// written (not an object or array, a non-finite number, text that is not UTF-8, nesting deeper than
// `kMaxJsonDepth`) gives "{}".
//
// Every JSON text read from outside the process (the connector, the page's messages and answers,
// settings, presets, packs, synced files, project manifests) goes through `parse_json`, which refuses
// texts that nest arrays and objects deeper than `kMaxJsonDepth` before the parser sees them: nothing
// deeper ever exists as a value, so writing, comparing and destroying values never recurse far.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvora {

using Dict = nlohmann::json;

Dict fail(const std::string& msg);
std::string toJSON(const Dict& value);

// The deepest nesting of arrays and objects accepted from outside.
inline constexpr size_t kMaxJsonDepth = 256;
// Said when a text is refused for its nesting.
inline constexpr const char* kJsonTooDeep = "The JSON nests arrays and objects deeper than 256 levels";

// Whether `text` opens more than `limit` arrays and objects inside one another. Brackets inside strings
// do not count; the text need not be valid JSON. One pass, no recursion.
bool json_too_deep(std::string_view text, size_t limit = kMaxJsonDepth);

// Parses `text` as JSON; a discarded value when it is not JSON or nests deeper than `kMaxJsonDepth`.
// Never throws.
Dict parse_json(std::string_view text);

}  // namespace talvora
