/*
 * Takes the settings prefix off a layer name and builds it; meta undoes what tag writes.
 */
#include "documents/layered/names.h"

#include "shell/base/reply.h"

namespace talvora::PSD {

namespace {
constexpr std::string_view kTagStart = "\x01TV";
}

std::pair<nlohmann::json, std::string> meta(std::string_view name) {
    auto none = [](std::string_view display) { return std::make_pair(nlohmann::json::object(), std::string(display)); };
    if (!name.starts_with(kTagStart)) return none(name);
    // JSON output escapes control characters, so the first U+0001 after the start is the closing
    // one.
    const size_t end = name.find('\x01', kTagStart.size());
    if (end == std::string_view::npos) return none(name);
    const std::string_view rest = name.substr(end + 1);
    auto parsed = parse_json(name.substr(kTagStart.size(), end - kTagStart.size()));
    if (parsed.is_discarded() || !parsed.is_object()) return none(rest);
    return {std::move(parsed), std::string(rest)};
}

std::string tag(const nlohmann::json& settings) {
    try {
        return std::string(kTagStart) + settings.dump() + "\x01";
    } catch (const nlohmann::json::exception&) {
        // dump throws on text that is not valid UTF-8.
        return {};
    }
}

}  // namespace talvora::PSD
