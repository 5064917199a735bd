// "key=value" option lists, the form of the engine's extra-argument texts. Malformed items are
// logged as warnings and skipped; parsing never throws.
#pragma once

#include <string>
#include <utility>
#include <vector>

using KeyValueList = std::vector<std::pair<std::string, std::string>>;

// Parses "k1=v1,k2=v2;k3=v3": items split at ',' or ';', keys and values trimmed, empty items
// skipped, items without '=' logged as "ignoring malformed <label> '<item>'" (warning) and skipped.
// A null label reads "key=value arg". Null or empty text gives an empty list.
KeyValueList parse_key_value_args(const char* text, const char* label = nullptr);
KeyValueList parse_key_value_args(const std::string& text, const char* label = nullptr);
