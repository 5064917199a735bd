// The main menu as data: the application builds it, the platform shows it.
//
// An item names its action; actions of the delegate go to the application's `AppEvents::perform`,
// the others ("first responder" actions such as "copy:" or "terminate:") are answered by the platform.
// Key equivalents are the character typed (letters in lower case) with modifier bits.
#pragma once

#include <string>
#include <vector>

namespace talvora::platform {

enum Modifier : unsigned {
    kCommand = 1u << 0,  // Ctrl on Linux
    kOption = 1u << 1,   // Alt on Linux
    kControl = 1u << 2,
    kShift = 1u << 3,
};

struct MenuItem {
    std::string title;
    std::string action;  // selector-style name, e.g. "closeImage:"; empty for a submenu holder
    std::string key;     // key equivalent, empty for none
    unsigned modifiers = 0;
    bool to_delegate = false;
    bool separator = false;
    bool hidden = false;   // not shown, key equivalent still active
    bool enabled = true;
    std::string represented;  // what the item carries (a recent picture's path); also its tool tip
    std::vector<MenuItem> submenu;

    static MenuItem sep() {
        MenuItem m;
        m.separator = true;
        return m;
    }
};

struct Menu {
    std::vector<MenuItem> menus;  // the menu bar: each entry's submenu is one menu
    std::string windows_menu;     // title of the menu that lists the open windows
    std::string help_menu;
};

}  // namespace talvora::platform
