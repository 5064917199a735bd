// Name-table routines: the three ways a table of (foreign, engine) string pairs rewrites one
// tensor name, shared by every tensor-name converter.
//
// Contract: a name is changed in place and nothing else is touched; the routines keep no state,
// never fail and never read outside the name (a name shorter than a key simply does not match).
// A name no row matches comes back unchanged. Tables are owned by the caller; the converters keep
// theirs as function-local statics, built once (thread-safe) and only read afterwards.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using NamePairs = std::vector<std::pair<std::string, std::string>>;
using NamePrefixMap = std::unordered_map<std::string, std::string>;

// For each pair in order: the first occurrence of its key anywhere in the name, if any, becomes
// its value. Each pair acts at most once and sees the result of the pairs before it. An empty key
// matches at position 0.
void replace_with_name_map(std::string& name, const NamePairs& pairs);

// The first pair (list order) whose key is a prefix of the name has that prefix replaced.
void replace_with_prefix_map(std::string& name, const NamePairs& pairs);

// Among the keys that are prefixes of the name the longest has its prefix replaced, so the result
// does not depend on the map's iteration order.
void replace_with_prefix_map(std::string& name, const NamePrefixMap& map);
