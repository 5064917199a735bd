#include "shell/base/reply.h"

#include <cmath>

#include "shell/base/platform_words.h"

namespace talvora {

namespace {

bool all_finite(const Dict& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_structured()) {
        for (const auto& item : v)
            if (!all_finite(item)) return false;
    }
    return true;
}

}  // namespace

Dict fail(const std::string& msg) { return Dict{{"ok", false}, {"msg", local_words(msg)}}; }

std::string toJSON(const Dict& value) {
    if (!value.is_structured() || !all_finite(value)) return "{}";
    try {
        return value.dump();
    } catch (const std::exception&) {
        return "{}";
    }
}

Dict parse_json(const std::string& text) {
    return Dict::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace talvora
