/*
 * Scans the rows in plain loops: the substring routine lets one row's output feed later rows,
 * while both prefix routines test the untouched name and replace at most once.
 */
#include "model_io/names/name_tables.h"

void replace_with_name_map(std::string& name, const NamePairs& pairs) {
    for (const auto& [key, value] : pairs) {
        size_t pos = name.find(key);
        if (pos != std::string::npos) name.replace(pos, key.size(), value);
    }
}

void replace_with_prefix_map(std::string& name, const NamePairs& pairs) {
    for (const auto& [key, value] : pairs) {
        if (name.starts_with(key)) {
            name.replace(0, key.size(), value);
            return;
        }
    }
}

void replace_with_prefix_map(std::string& name, const NamePrefixMap& map) {
    const std::pair<const std::string, std::string>* best = nullptr;
    for (const auto& row : map) {
        // Two distinct keys of equal length cannot both match, so the winner is unique.
        if (name.starts_with(row.first) && (!best || row.first.size() > best->first.size())) best = &row;
    }
    if (best) name.replace(0, best->first.size(), best->second);
}
