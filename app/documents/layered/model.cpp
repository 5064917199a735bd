/*
 * Both lookups scan the one shared table and compare whole strings, so the trailing space in keys
 * such as "mul " counts.
 */
#include "documents/layered/model.h"

namespace talvora::PSD {

std::string key(std::string_view page_blend) {
    for (const auto& pair : keys) {
        if (pair.page == page_blend) return std::string(pair.key);
    }
    return "norm";
}

std::optional<std::string> blend(std::string_view k) {
    for (const auto& pair : keys) {
        if (pair.key == k) return std::string(pair.page);
    }
    return std::nullopt;
}

}  // namespace talvora::PSD
