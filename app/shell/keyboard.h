// KeyboardX: the keyboard layout for the page — which layout the user types with, switching back to a
// Latin one, and re-typing text typed on an Arabic layout as the Latin layout would have typed it.
//
// Page commands (`handlers`): "kbd.state", "kbd.latin", "kbd.fix". `start` tells every page of a layout
// change while the application is active (a "keyboard" event with the state). The layouts and the spell
// checker come from the platform through `use`. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/keyboard.h"
#include "shell/bridge.h"

namespace talvora::KeyboardX {

// Key index (code × 2, + 1 with Shift) -> the text the key types.
using KeyMap = std::unordered_map<int, std::string>;
// Text -> the key index that types it (unshifted before shifted, lower codes first).
using Reverse = std::unordered_map<std::string, int>;

// The platform's layouts and spell checker (not owned; null for none).
void use(platform::Keyboard* keyboard, platform::SpellChecker* spell);

const HandlerTable& handlers();
void start();

Dict state();
// The key map of codes 0–63: keys whose result is 1 to 4 UTF-16 units of printable characters (each at
// least U+0020 and not U+007F); nothing when the source has no key data.
std::optional<KeyMap> keymap(const platform::KeyboardSource& source);
Reverse reverse(const KeyMap& map);
// Re-types `text`: the longest pieces the reverse map knows become the Latin map's text of their key;
// everything else is copied.
std::string retype(const std::string& text, const Reverse& from, const KeyMap& latin);
// Runs of Unicode letters of at least two characters.
std::vector<std::string> words(const std::string& text);
// The share of correctly spelled words; 0 without words; -1 without a dictionary for `lang` (a code
// such as "en", matched exactly or as "en_…").
double share(const std::string& text, const std::string& lang);
Dict fix(const std::string& text);

inline constexpr const char* kNoEnglish = "no English layout";
inline constexpr const char* kNoArabic = "no Arabic layout on this Mac";

}  // namespace talvora::KeyboardX
