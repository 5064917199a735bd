/*
 * Builds keyboard layouts from key tables and simulates choosing between them, plus word-list
 * spelling checks. A layout carries its table inside its `translate` function, so it works without
 * the map it was built from. `select` and a test's direct `switch_to` both end in the same place,
 * which updates the index and then calls the observer.
 */
#include "platform/fake/fake_keyboard.h"

namespace talvora::platform {

KeyboardSource fake_layout(std::string name, std::string id, std::vector<std::string> langs,
                           std::map<int, std::pair<std::string, std::string>> keys) {
    KeyboardSource s{std::move(name), std::move(id), std::move(langs), nullptr};
    s.translate = [keys = std::move(keys)](int code, bool shift) -> std::string {
        auto it = keys.find(code);
        if (it == keys.end()) return "";
        return shift ? it->second.second : it->second.first;
    };
    return s;
}

std::map<int, std::pair<std::string, std::string>> us_keys() {
    std::map<int, std::pair<std::string, std::string>> k;
    auto row = [&k](int first, const std::string& lower, const std::string& upper) {
        // Codes run on from `first`: in the row starting at 16, "e" is at index 2 and gets code
        // 18. `upper` must be at least as long as `lower`, as both are indexed together.
        for (size_t i = 0; i < lower.size(); ++i)
            k[first + int(i)] = {std::string(1, lower[i]), std::string(1, upper[i])};
    };
    row(2, "1234567890-=", "!@#$%^&*()_+");
    row(16, "qwertyuiop[]", "QWERTYUIOP{}");
    row(30, "asdfghjkl;'`", "ASDFGHJKL:\"~");
    row(43, "\\zxcvbnm,./", "|ZXCVBNM<>?");
    k[57] = {" ", " "};
    return k;
}

std::optional<KeyboardSource> FakeKeyboard::current() {
    // Any index outside `layouts`, including -1, means no layout.
    if (selected < 0 || selected >= int(layouts.size())) return std::nullopt;
    return layouts[size_t(selected)];
}

std::optional<KeyboardSource> FakeKeyboard::current_ascii() {
    if (ascii < 0 || ascii >= int(layouts.size())) return std::nullopt;
    return layouts[size_t(ascii)];
}

bool FakeKeyboard::select(const KeyboardSource& source) {
    // A refusal returns before anything is recorded, and the observer is not called.
    if (refuse) return false;
    selections.push_back(source.id);
    for (size_t i = 0; i < layouts.size(); ++i)
        if (layouts[i].id == source.id) switch_to(int(i));
    return true;
}

void FakeKeyboard::switch_to(int i) {
    selected = i;
    // Called after `selected` is set, so an observer that asks for `current` gets the new layout.
    if (changed) changed();
}

std::vector<std::string> FakeSpellChecker::languages() {
    std::vector<std::string> out;
    for (const auto& [lang, words] : dictionaries) out.push_back(lang);
    return out;
}

bool FakeSpellChecker::correct(const std::string& word, const std::string& language) {
    auto it = dictionaries.find(language);
    // An unknown language makes every word incorrect; matching is exact, including case.
    return it != dictionaries.end() && it->second.count(word) > 0;
}

}  // namespace talvora::platform
