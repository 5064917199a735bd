#include "shell/base/platform_words.h"

#include "shell/base/reply.h"

namespace talvora {

const std::vector<std::pair<std::string, std::string>>& platform_words() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"on this Mac", "on this computer"},
        {"to this Mac", "to this computer"},
        {"This Mac", "This computer"},
        {"this Mac", "this computer"},
        {"Allow it in System Settings > Privacy & Security > Files and Folders > TALVORA > Downloads Folder.",
         "Check that the Downloads folder exists and that you may write to it."},
        {"in the Finder", "in the file manager"},
        {"macOS could not write the TIFF", "The TIFF could not be written"},
        {"ImageIO cannot write TIFF here", "TIFF cannot be written here"},
        {"macOS could not", "The picture analysis could not"},
        {"macOS found no", "The picture analysis found no"},
        {"macOS does not recognise", "This computer does not recognise"},
        {"TALVORA.app", "TALVORA"},
        {"Ctrl/\u2318", "Ctrl"},
        {"\u2318", "Ctrl"},
        {"\u2325", "Alt"},
    };
    return table;
}

namespace {

bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string local_words(std::string text) {
    for (const auto& [written, shown] : platform_words()) {
        // A written text that begins or ends with a letter matches whole words only ("Mac", not "Macro").
        const bool open_start = word_char(written.front()), open_end = word_char(written.back());
        for (size_t at = text.find(written); at != std::string::npos;) {
            const size_t end = at + written.size();
            if ((open_start && at > 0 && word_char(text[at - 1])) || (open_end && end < text.size() && word_char(text[end]))) {
                at = text.find(written, at + 1);
                continue;
            }
            text.replace(at, written.size(), shown);
            at = text.find(written, at + shown.size());
        }
    }
    return text;
}

std::string platform_words_json() {
    Dict pairs = Dict::array();
    for (const auto& [written, shown] : platform_words()) pairs.push_back(Dict::array({written, shown}));
    return toJSON(pairs);
}

}  // namespace talvora
