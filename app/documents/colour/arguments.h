// Reading the page's arguments by key and JSON type: a missing key or a value of another type gives
// the default.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/base/base64.h"
#include "shell/base/reply.h"

namespace talvora::ColorX::Args {

// A number's integer value (fractions dropped), kept within ±2^31.
inline int64_t integer(const Dict& args, const char* key, int64_t fallback) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return fallback;
    constexpr double kLimit = 2147483648.0;
    if (it->is_number_float()) return int64_t(std::clamp(std::trunc(it->get<double>()), -kLimit, kLimit));
    if (it->is_number_unsigned()) return int64_t(std::min<uint64_t>(it->get<uint64_t>(), uint64_t(kLimit)));
    return std::clamp<int64_t>(it->get<int64_t>(), -int64_t(kLimit), int64_t(kLimit));
}

inline std::optional<double> number(const Dict& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

inline std::string text(const Dict& args, const char* key, const std::string& fallback) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

inline bool flag(const Dict& args, const char* key, bool fallback) {
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Strict Base64 text under `key`; nothing when missing, not text or not Base64.
inline std::optional<std::string> base64(const Dict& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return base64Decode(it->get_ref<const std::string&>());
}

// A 0–1 sample as a byte: times 255, halves away from zero, limited to 0–255.
inline uint8_t unit8(double v) {
    const double x = std::round(v * 255.0);
    return x >= 255.0 ? 255 : x > 0.0 ? uint8_t(x) : 0;
}

}  // namespace talvora::ColorX::Args
