// The main menu and the recent-pictures submenu of AppDelegate.
#include "shell/app_delegate.h"

#include "shell/native_menu.h"

namespace talvora {

using platform::kCommand;
using platform::kControl;
using platform::kOption;
using platform::kShift;
using platform::MenuItem;

namespace {

// An empty key with no modifiers stands for an item without a shortcut. The delegate flag marks
// the actions meant for the application delegate; the others, such as "copy:" or "terminate:",
// leave it false.
MenuItem item(std::string title, std::string action, std::string key, unsigned mods, bool delegate) {
    MenuItem m;
    m.title = std::move(title);
    m.action = std::move(action);
    m.key = std::move(key);
    m.modifiers = mods;
    m.to_delegate = delegate;
    return m;
}

MenuItem menu(std::string title, std::vector<MenuItem> items) {
    MenuItem m;
    m.title = std::move(title);
    m.submenu = std::move(items);
    return m;
}

}  // namespace

// Builds the complete menu afresh on each call and installs nothing itself. refreshMenu installs
// the result as it is, while NativeMenu::rebuild takes only the first menu from it.
platform::Menu AppDelegate::buildMenu() const {
    const MenuItem sep = MenuItem::sep();
    MenuItem recent = menu("Open Recent", recentItems(hooks.recentList ? hooks.recentList()
                                                                       : std::vector<std::filesystem::path>{}));
    platform::Menu m;
    // The order matters: the application menu must stay first because NativeMenu::rebuild takes
    // the front one, and Window must stay at index 4 for the lookup below.
    m.menus = {
        menu("TALVORA", {item("About TALVORA", "about:", "", 0, true), sep,
                         item("Settings\u2026", "settings:", "", 0, true), sep,
                         item("Hide TALVORA", "hide:", "h", kCommand, false),
                         item("Hide Others", "hideOtherApplications:", "h", kCommand | kOption, false),
                         item("Show All", "unhideAllApplications:", "", 0, false), sep,
                         item("Quit TALVORA", "terminate:", "q", kCommand, false)}),
        menu("File", {item("New Tab", "newEditor:", "n", kCommand | kOption, true),
                      item("Open\u2026", "openDocument:", "o", kCommand, true), recent, sep,
                      item("Close Picture", "closeImage:", "w", kCommand, true),
                      item("Close All", "closeAll:", "w", kCommand | kOption, true),
                      item("Close Window", "closeWindow:", "w", kCommand | kShift, true)}),
        menu("Edit", {item("Undo", "undo:", "z", kCommand, true), item("Redo", "redo:", "z", kCommand | kShift, true),
                      sep, item("Cut", "cut:", "x", kCommand, false), item("Copy", "copy:", "c", kCommand, false),
                      item("Paste", "paste:", "v", kCommand, false),
                      item("Select All", "selectAll:", "a", kCommand, false)}),
        menu("View", {item("Enter Full Screen", "toggleFullScreen:", "f", kCommand | kControl, false)}),
        menu("Window", {item("Next Picture", "nextPicture:", "`", kCommand, true),
                        item("Previous Picture", "previousPicture:", "`", kCommand | kShift, true), sep,
                        item("Minimize", "performMiniaturize:", "m", kCommand, false),
                        item("Maximize", "performZoom:", "", 0, false)}),
        menu("Help", {item("Keyboard Shortcuts", "shortcuts:", "/", kCommand, true)}),
    };
    // Second key equivalents for keyboards whose key left of "1" types "§" and "±".
    auto& window = m.menus[4].submenu;
    MenuItem next = item("Next Picture", "nextPicture:", "\u00a7", kCommand, true);
    MenuItem prev = item("Previous Picture", "previousPicture:", "\u00b1", kCommand | kShift, true);
    next.hidden = prev.hidden = true;
    // Positions 2 and 3 follow the visible Next and Previous items and come before the separator.
    window.insert(window.begin() + 2, next);
    window.insert(window.begin() + 3, prev);
    // These names have to equal the titles given to the two menus above.
    m.windows_menu = "Window";
    m.help_menu = "Help";
    return m;
}

// The page's own menu takes precedence; the built-in one is installed only when NativeMenu has no
// living editor's menu to redraw.
void AppDelegate::refreshMenu() const {
    if (!NativeMenu::redraw()) platform::desktop().set_main_menu(buildMenu());
}

// At most 15 pictures are listed, followed by a separator and "Clear Menu", so 20 recent files
// give 17 items.
std::vector<MenuItem> AppDelegate::recentItems(const std::vector<std::filesystem::path>& recent) {
    std::vector<MenuItem> items;
    for (size_t i = 0; i < recent.size() && i < 15; ++i) {
        MenuItem m = item(recent[i].filename().string(), "openRecent:", "", 0, true);
        // The title shows the file name only, so "/a/x.png" and "/b/x.png" look alike; the full
        // path kept here tells them apart.
        m.represented = recent[i].string();
        items.push_back(m);
    }
    // An empty list still gets a disabled line, and "Clear Menu" is disabled below for the same
    // reason.
    if (items.empty()) {
        MenuItem none = item("No Recent Pictures", "", "", 0, false);
        none.enabled = false;
        items.push_back(none);
    }
    items.push_back(MenuItem::sep());
    MenuItem clear = item("Clear Menu", "clearRecent:", "", 0, true);
    clear.enabled = !recent.empty();
    items.push_back(clear);
    return items;
}

}  // namespace talvora
