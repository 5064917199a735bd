// Keyboard layouts and the spell checker, as the keyboard feature needs them.
//
// A key is named by its code 0–63: the Linux input event code of the physical key (1 Escape, 2–13 the
// digit row, 16–27 Q to ], 30–40 A to ', 41 `, 43 \, 44–53 Z to /, 57 space), the same key on every
// layout. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvora::platform {

// One keyboard layout the desktop offers.
struct KeyboardSource {
    std::string name;                // its name as shown to the user; may be empty
    std::string id;                  // its identifier, e.g. "ara" or "us(intl)"; may be empty
    std::vector<std::string> langs;  // its languages as two-letter codes where there is one
    // What the key types (UTF-8), with or without Shift; an empty text for a dead key or one that types
    // nothing. An empty function when the layout has no key data.
    std::function<std::string(int code, bool shift)> translate;
};

class Keyboard {
public:
    virtual ~Keyboard() = default;
    // The selected layout; nothing when the desktop reports none.
    virtual std::optional<KeyboardSource> current() = 0;
    // The layout to type Latin text with: the selected one when it types ASCII letters, else the first
    // enabled one that does; nothing when none does.
    virtual std::optional<KeyboardSource> current_ascii() = 0;
    // Selects the layout; false when the desktop refused.
    virtual bool select(const KeyboardSource& source) = 0;
    // The enabled layouts in the desktop's order.
    virtual std::vector<KeyboardSource> enabled() = 0;
    // `changed` runs on the main thread whenever another layout is selected.
    virtual void observe(std::function<void()> changed) = 0;
    // True while a window of the application is active.
    virtual bool application_active() const = 0;
};

class SpellChecker {
public:
    virtual ~SpellChecker() = default;
    // The languages with a dictionary, e.g. "en_US", "ar".
    virtual std::vector<std::string> languages() = 0;
    // True when `word` is spelled correctly in `language` (one of `languages()`).
    virtual bool correct(const std::string& word, const std::string& language) = 0;
};

}  // namespace talvora::platform
