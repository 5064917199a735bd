#include "shell/base/platform_words.h"

#include "shell/base/reply.h"

namespace talvora {

const std::vector<std::pair<std::string, std::string>>& platform_words() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"on this Mac", "on this computer"},
        {"to this Mac", "to this computer"},
        {"This Mac", "This computer"},
        {"this Mac", "this computer"},
        {"in the Finder", "in the file manager"},
        {"Ctrl/\u2318", "Ctrl"},
        {"\u2318", "Ctrl"},
        {"\u2325", "Alt"},
    };
    return table;
}

std::string local_words(std::string text) {
    for (const auto& [written, shown] : platform_words()) {
        for (size_t at = text.find(written); at != std::string::npos; at = text.find(written, at + shown.size()))
            text.replace(at, written.size(), shown);
    }
    return text;
}

std::string platform_words_json() {
    Dict pairs = Dict::array();
    for (const auto& [written, shown] : platform_words()) pairs.push_back(Dict::array({written, shown}));
    return toJSON(pairs);
}

}  // namespace talvora
