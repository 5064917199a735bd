// Keyboard layouts of the X Keyboard Extension's rule set, without a display: each layout compiled
// with libxkbcommon to tell what its keys type, named and given languages from libxkbregistry; and the
// Hunspell dictionaries as the spell checker.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/keyboard.h"

namespace talvora::platform {

struct LayoutName {
    std::string layout, variant;
    bool operator==(const LayoutName&) const = default;
};

// The layouts of comma-separated layout and variant lists as the rules property holds them ("us,ara",
// ",").
std::vector<LayoutName> parse_layouts(const std::string& layouts, const std::string& variants);
// The layout as a keyboard source: "ara" / "us(intl)" as its id, the rule set's description as its
// name, its languages in two-letter codes where there is one. Without key data when it does not compile.
KeyboardSource xkb_source(const LayoutName& name);
// True when the layout's unshifted letter keys type ASCII only, at least 20 of them letters.
bool types_ascii(const KeyboardSource& source);
// A three-letter ISO 639 code as its two-letter one where there is one; else unchanged.
std::string two_letter(const std::string& iso639);

class HunspellChecker : public SpellChecker {
public:
    // Dictionaries ("<lang>.dic" beside "<lang>.aff") from `dirs`; the default: $DICPATH, then
    // ~/.local/share/hunspell, /usr/local/share/hunspell, /usr/share/hunspell, /usr/share/myspell.
    explicit HunspellChecker(std::vector<std::string> dirs = {});
    ~HunspellChecker() override;
    std::vector<std::string> languages() override;
    bool correct(const std::string& word, const std::string& language) override;

private:
    struct Dict;
    std::map<std::string, std::pair<std::string, std::string>> files_;  // language -> (aff, dic)
    std::map<std::string, std::unique_ptr<Dict>> open_;
};

}  // namespace talvora::platform
