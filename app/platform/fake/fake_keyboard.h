// Test doubles of the keyboard layouts and the spell checker: layouts built from tables of keys, a
// selection the test sets, and dictionaries given as word lists.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/keyboard.h"

namespace talvora::platform {

// A layout whose keys type `keys[code]` (index 0 unshifted, 1 shifted); missing keys type nothing.
KeyboardSource fake_layout(std::string name, std::string id, std::vector<std::string> langs,
                           std::map<int, std::pair<std::string, std::string>> keys);
// The US layout's printable keys.
std::map<int, std::pair<std::string, std::string>> us_keys();

class FakeKeyboard : public Keyboard {
public:
    std::vector<KeyboardSource> layouts;  // enabled, in order
    int selected = -1;                    // index into `layouts`, -1 none
    int ascii = -1;                       // the layout `current_ascii` reports, -1 none
    bool active = true;
    bool refuse = false;                  // `select` fails
    std::vector<std::string> selections;  // ids selected, in order
    std::function<void()> changed;

    std::optional<KeyboardSource> current() override;
    std::optional<KeyboardSource> current_ascii() override;
    bool select(const KeyboardSource& source) override;
    std::vector<KeyboardSource> enabled() override { return layouts; }
    void observe(std::function<void()> f) override { changed = std::move(f); }
    bool application_active() const override { return active; }
    // Selects layout `i` as the user would, telling the observer.
    void switch_to(int i);
};

class FakeSpellChecker : public SpellChecker {
public:
    std::map<std::string, std::set<std::string>> dictionaries;  // language -> correct words
    std::vector<std::string> languages() override;
    bool correct(const std::string& word, const std::string& language) override;
};

}  // namespace talvora::platform
