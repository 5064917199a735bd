/*
 * Splits an option text into ordered key and value pairs; repeated keys are all kept.
 */
#include "core/base/options.h"

#include "core/base/log.h"
#include "core/base/text.h"

KeyValueList parse_key_value_args(const std::string& text, const char* label) {
    KeyValueList result;
    if (!label) label = "key=value arg";
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(",;", start);
        // The last item has no separator; moving start to size + 1 then ends the loop.
        if (end == std::string::npos) end = text.size();
        const std::string item = trim(text.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c".
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            LOG_WARN("ignoring malformed %s '%s'", label, item.c_str());
            continue;
        }
        result.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
    }
    return result;
}

KeyValueList parse_key_value_args(const char* text, const char* label) {
    if (!text || !*text) return {};
    return parse_key_value_args(std::string(text), label);
}
