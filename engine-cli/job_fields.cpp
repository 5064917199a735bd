#include "job_fields.h"

#include <cmath>
#include <limits>

namespace {

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string json_string(const nlohmann::json& object, const char* key, const std::string& fallback) {
    const nlohmann::json* m = member(object, key);
    return m && m->is_string() ? m->get<std::string>() : fallback;
}

bool json_bool(const nlohmann::json& object, const char* key, bool fallback) {
    const nlohmann::json* m = member(object, key);
    return m && m->is_boolean() ? m->get<bool>() : fallback;
}

double json_number(const nlohmann::json& object, const char* key, double fallback) {
    const nlohmann::json* m = member(object, key);
    return m && m->is_number() ? m->get<double>() : fallback;
}

int64_t json_int64(const nlohmann::json& object, const char* key, int64_t fallback) {
    const nlohmann::json* m = member(object, key);
    if (!m || !m->is_number()) return fallback;
    if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<int64_t>();
    if (m->is_number_unsigned()) {
        const uint64_t u = m->get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(u);
    }
    const double d = std::trunc(m->get<double>());
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

int json_int(const nlohmann::json& object, const char* key, int fallback) {
    const nlohmann::json* m = member(object, key);
    if (!m || !m->is_number()) return fallback;
    const int64_t v = json_int64(object, key, fallback);
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}
