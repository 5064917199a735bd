#include "shell/base/reply.h"

#include <cmath>

#include "shell/base/platform_words.h"

namespace talvora {

namespace {

// Every number finite and no nesting past the limit (so that the recursion here and in dump stays short).
bool writable(const Dict& v, size_t depth) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_structured()) {
        if (depth >= kMaxJsonDepth) return false;
        for (const auto& item : v)
            if (!writable(item, depth + 1)) return false;
    }
    return true;
}

}  // namespace

Dict fail(const std::string& msg) { return Dict{{"ok", false}, {"msg", local_words(msg)}}; }

std::string toJSON(const Dict& value) {
    if (!value.is_structured() || !writable(value, 0)) return "{}";
    try {
        return value.dump();
    } catch (const std::exception&) {
        return "{}";
    }
}

bool json_too_deep(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character cannot end the string
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

Dict parse_json(std::string_view text) {
    if (json_too_deep(text)) return Dict(Dict::value_t::discarded);
    return Dict::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace talvora
