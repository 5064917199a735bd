// Reading a command's arguments by key and JSON type: a missing key or a value of another type counts
// as absent.
#pragma once

#include <optional>
#include <string>

#include "shell/base/base64.h"
#include "shell/base/reply.h"

namespace talvora::Args {

inline std::optional<std::string> text(const Dict& args, const char* key) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// A text that is not empty.
inline std::optional<std::string> filled(const Dict& args, const char* key) {
    auto t = text(args, key);
    return t && !t->empty() ? t : std::nullopt;
}

// A text that begins with "/".
inline std::optional<std::string> location(const Dict& args, const char* key) {
    auto t = text(args, key);
    return t && !t->empty() && t->front() == '/' ? t : std::nullopt;
}

// True only for JSON true.
inline bool flag(const Dict& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// The bytes of a Base64 text (standard alphabet, no options).
inline std::optional<std::string> bytes(const Dict& args, const char* key) {
    auto t = text(args, key);
    return t ? base64Decode(*t) : std::nullopt;
}

}  // namespace talvora::Args
