// The page's menus in the menu bar: the structure signature, rebuilding only on a new structure,
// refreshing states in place, waiting while a menu is open, the window menu, key descriptions and
// picking items.
#include "commands_fixture.h"

using namespace talvora;
using platform::kCommand;
using platform::kControl;
using platform::kOption;
using platform::kShift;
using platform::MenuItem;
using shell_test::Commands;

namespace {

// Sends menu descriptions from test pages and checks the menu bar that the desktop double
// receives. The helpers build the descriptions as Dicts; send posts them through menu.set, and the
// tests read the result from the desktop's menu, its build count and its item states. A
// description whose signature is unchanged only updates the existing items, while a new signature
// builds the bar again, at once or when the editor's window becomes key or the open menu closes.
// The static parts, such as signatures, key descriptions, key codes and text actions, are checked
// directly from tables.
Dict entry(const std::string& id, const std::string& label, const std::string& key = "") {
    Dict e = {{"id", id}, {"label", label}};
    if (!key.empty()) e["key"] = key;
    return e;
}

Dict menuOf(const std::string& label, Dict children) { return Dict{{"label", label}, {"sub", std::move(children)}}; }

// A page with File and Edit menus.
Dict pageMenus(bool undoEnabled = true, bool gridOn = false) {
    // Undo and Show Grid are the two entries whose states vary. The arguments change only "en" and
    // "on", so any two results of this function have the same structure.
    Dict undo = entry("undo", "Undo", "cmd+z");
    undo["en"] = undoEnabled;
    Dict grid = entry("grid", "Show Grid", "cmd+'");
    grid["on"] = gridOn;
    return Dict::array({menuOf("File", Dict::array({entry("new", "New", "cmd+n"), Dict{{"sep", true}},
                                                    entry("save", "Save", "cmd+s")})),
                        menuOf("Edit", Dict::array({undo, grid}))});
}

// Writes a character as three UTF-8 bytes, which is right only for 0x800 to 0xFFFF. For 0xF708 the
// top four bits give EF, the middle six 9C and the last six 88.
std::string utf8(char32_t c) {
    std::string s;
    s += static_cast<char>(0xE0 | c >> 12);
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
}

class NativeMenuTest : public Commands {
protected:
    void SetUp() override {
        Commands::SetUp();
        delegate = std::make_unique<AppDelegate>();
    }
    void TearDown() override {
        delegate.reset();
        Commands::TearDown();
    }
    void send(const std::shared_ptr<Editor>& e, const Dict& menus) {
        // The reply is ok whether the menu bar changes now, later or not at all, so tests have to
        // look at the desktop to learn what happened.
        EXPECT_EQ(ask(e, {{"cmd", "menu.set"}, {"menus", menus}}), (Dict{{"ok", true}}));
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> t;
        if (desktop.menu)
            for (const auto& m : desktop.menu->menus) t.push_back(m.title);
        return t;
    }
    // The pointer leads into the menu bar shown now. After a rebuild the item has to be looked up
    // again.
    const MenuItem* item(const std::string& id) { return desktop.find_item(NativeMenu::kPick, id); }

    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(NativeMenuTest, SignatureCoversIdsLabelsKeysSeparatorsAndNesting) {
    struct Case {
        Dict entries;
        std::string signature;
    };
    // An entry is written as id|label|key and entries are joined by ";". The mere presence of
    // "sep" makes "-", whatever its value, and a field of the wrong type counts as empty. A
    // submenu follows its holder in brackets, so File holding New and More becomes
    // |File|[n|New|;|More|[x|X|]]. An empty submenu still leaves [], while a list without a single
    // entry object leaves no brackets.
    const std::vector<Case> cases = {
        {Dict::array(), ""},
        {Dict::array({Dict{{"sep", false}, {"id", "x"}}}), "-"},
        {Dict::array({entry("a", "A", "cmd+a"), Dict{{"sep", nullptr}}, entry("b", "B")}), "a|A|cmd+a;-;b|B|"},
        {Dict::array({Dict{{"id", 3}, {"label", true}, {"key", Dict::array()}}}), "||"},
        {Dict::array({menuOf("File", Dict::array({entry("n", "New"), menuOf("More", Dict::array({entry("x", "X")}))}))}),
         "|File|[n|New|;|More|[x|X|]]"},
        {Dict::array({Dict{{"label", "L"}, {"sub", Dict::array({1, 2})}}}), "|L|"},  // not entries: no submenu
        {Dict::array({Dict{{"label", "L"}, {"sub", Dict::array()}}}), "|L|[]"},
    };
    for (const Case& c : cases) EXPECT_EQ(NativeMenu::signature(c.entries), c.signature) << c.entries;
    // States are not part of it.
    EXPECT_EQ(NativeMenu::signature(pageMenus(true, false)), NativeMenu::signature(pageMenus(false, true)));
}

TEST_F(NativeMenuTest, KeyDescriptions) {
    struct Case {
        std::string description;
        std::string key;
        unsigned mods;
    };
    // Words are matched without regard to case, and the order or repetition of modifiers does not
    // matter. Where Shift makes another character, that character becomes the key and Shift is
    // taken out, so "cmd+shift+=" is "+" with Command alone; letters keep Shift. F1 is 0xF704 and
    // the number counts up from it, giving 0xF708 for f5 and 0xF717 for f20. The numbers 0, -3 and
    // 25 are outside the range and stay as written.
    const std::vector<Case> cases = {
        {"cmd+s", "s", kCommand},
        {"CMD+Shift+S", "s", kCommand | kShift},
        {"cmd+shift+=", "+", kCommand},  // shifted character, Shift dropped
        {"shift+cmd+1", "!", kCommand},
        {"ctrl+shift+[", "{", kControl},
        {"cmd+opt+x", "x", kCommand | kOption},
        {"shift+ctrl+shift+cmd+k", "k", kCommand | kControl | kShift},
        {"hyper+cmd+k", "k", kCommand},  // unknown modifier words are ignored
        {"f5", utf8(0xF708), 0},
        {"F1", utf8(0xF704), 0},
        {"shift+f20", utf8(0xF717), kShift},
        {"cmd+f25", "f25", kCommand},
        {"f0", "f0", 0},
        {"f-3", "f-3", 0},
        {"cmd+delete", "\b", kCommand},
        {"cmd+enter", "\r", kCommand},
        {"ctrl+esc", "\x1b", kControl},
        {"cmd+tab", "\t", kCommand},
        {"cmd+space", " ", kCommand},
        {"cmd+left", utf8(0xF702), kCommand},
        {"cmd+right", utf8(0xF703), kCommand},
        {"cmd+up", utf8(0xF700), kCommand},
        {"cmd+down", utf8(0xF701), kCommand},
        {"cmd++s", "s", kCommand},  // empty pieces are dropped
    };
    for (const Case& c : cases) {
        MenuItem m;
        NativeMenu::applyKey(m, c.description);
        EXPECT_EQ(m.key, c.key) << c.description;
        EXPECT_EQ(m.modifiers, c.mods) << c.description;
    }
    // Without Command or Control a plain key is refused, even with Shift or Option, since it would
    // take ordinary typing away from the page. Function keys are the exception in the table above.
    // "cmd+" and "+" hold no key once empty pieces are dropped. The item keeps its empty key and
    // no modifiers.
    for (const char* unusable : {"a", "delete", "shift+a", "opt+x", "fx", "cmd+", "+", "", "space"}) {
        MenuItem m;
        NativeMenu::applyKey(m, unusable);
        EXPECT_EQ(m.key, "") << unusable;
        EXPECT_EQ(m.modifiers, 0u) << unusable;
    }
}

TEST_F(NativeMenuTest, ItemsFromEntries) {
    MenuItem m = NativeMenu::make(Dict{{"id", "zoom"}, {"label", "Zoom In"}, {"key", "cmd+="}, {"en", false}, {"on", true}});
    EXPECT_EQ(m.title, "Zoom In");
    EXPECT_EQ(m.action, NativeMenu::kPick);
    EXPECT_TRUE(m.to_delegate);
    EXPECT_EQ(m.represented, "zoom");
    EXPECT_EQ(m.key, "=");
    EXPECT_FALSE(m.enabled);
    EXPECT_TRUE(m.checked);
    // Malformed fields degrade one by one.
    m = NativeMenu::make(Dict{{"id", 4}, {"label", 5}, {"en", "no"}, {"on", "yes"}});
    // Text of the wrong type becomes empty, and a state that is not a boolean falls back to its
    // default: enabled and not checked.
    EXPECT_EQ(m.title, "");
    EXPECT_EQ(m.represented, "");
    EXPECT_TRUE(m.enabled);
    EXPECT_FALSE(m.checked);
    // As in the signature, "sep" counts by being there, so 0 still makes a separator and the label
    // is passed over.
    EXPECT_TRUE(NativeMenu::make(Dict{{"sep", 0}, {"label", "x"}}).separator);
    // A submenu holder has no action; its key still applies.
    m = NativeMenu::make(Dict{{"id", "recent"}, {"label", "Recent"}, {"key", "cmd+r"},
                              {"sub", Dict::array({entry("r1", "One")})}});
    EXPECT_EQ(m.action, "");
    EXPECT_EQ(m.represented, "");
    ASSERT_EQ(m.submenu.size(), 1u);
    EXPECT_EQ(m.submenu[0].represented, "r1");
    EXPECT_EQ(m.key, "r");
}

TEST_F(NativeMenuTest, TheMenuBarMirrorsThePageAfterTheApplicationMenu) {
    auto e = Editor::create();
    send(e, pageMenus());
    EXPECT_EQ(desktop.menu_builds, 1);
    // The application menu takes index 0, so the page's first menu is at 1. Window is added
    // because the page sent none.
    EXPECT_EQ(titles(), (std::vector<std::string>{"TALVORA", "File", "Edit", "Window"}));
    EXPECT_EQ(desktop.menu->windows_menu, "Window");
    EXPECT_EQ(desktop.menu->help_menu, "");
    const auto& file = desktop.menu->menus[1].submenu;
    ASSERT_EQ(file.size(), 3u);
    EXPECT_TRUE(file[1].separator);
    EXPECT_EQ(file[2].key, "s");
    EXPECT_EQ(file[2].modifiers, kCommand);
    // The window menu holds the standard items, the picture cycling hidden.
    const auto& window = desktop.menu->menus[3].submenu;
    std::vector<std::string> actions;
    // Each item is reduced to its action, with a mark when hidden, so that one comparison checks
    // the order, the separators and the visibility together.
    for (const auto& m : window) actions.push_back(m.separator ? "-" : m.action + (m.hidden ? "(hidden)" : ""));
    EXPECT_EQ(actions, (std::vector<std::string>{"performMiniaturize:", "performZoom:", "nextPicture:(hidden)",
                                                 "previousPicture:(hidden)", "nextPicture:(hidden)",
                                                 "previousPicture:(hidden)"}));
    // The desktop's own words: "Maximize", and no "Bring All to Front".
    EXPECT_EQ(window[1].title, "Maximize");
    EXPECT_EQ(window[2].key, "\u00a7");
    EXPECT_EQ(window[3].key, "\u00b1");
    // This item keeps Shift beside its shifted character, unlike a key from a page's description,
    // where applyKey drops it.
    EXPECT_EQ(window[3].modifiers, kCommand | kShift);
}

TEST_F(NativeMenuTest, WindowMenuGoesBeforeHelpAndFollowsThePagesItems) {
    auto e = Editor::create();
    // Help stands in the middle on purpose: Window must go right before it and not at the end, and
    // View must keep its place after it.
    send(e, Dict::array({menuOf("File", Dict::array()), menuOf("Help", Dict::array({entry("h", "Help")})),
                         menuOf("View", Dict::array({entry("z", "Zoom")}))}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"TALVORA", "File", "Window", "Help", "View"}));
    EXPECT_EQ(desktop.menu->help_menu, "Help");
    // View is at index 4 because the added Window moved it by one. Its own Zoom comes first, then
    // a separator and the full screen item.
    const auto& view = desktop.menu->menus[4].submenu;
    ASSERT_EQ(view.size(), 3u);
    EXPECT_TRUE(view[1].separator);
    EXPECT_EQ(view[2].title, "Enter Full Screen");
    EXPECT_EQ(view[2].action, "toggleFullScreen:");
    EXPECT_EQ(view[2].modifiers, kCommand | kControl);

    // This time the page has a Window menu of its own. No second one is added; the standard items
    // follow the page's "Tile" after a separator.
    send(e, Dict::array({menuOf("Window", Dict::array({entry("tile", "Tile")})), menuOf("Tools", Dict::array())}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"TALVORA", "Window", "Tools"}));
    const auto& window = desktop.menu->menus[1].submenu;
    ASSERT_GE(window.size(), 3u);
    EXPECT_EQ(window[0].represented, "tile");
    EXPECT_TRUE(window[1].separator);
    EXPECT_EQ(window[2].action, "performMiniaturize:");
}

TEST_F(NativeMenuTest, SameStructureRefreshesStatesOnlyAndANewLabelRebuilds) {
    auto e = Editor::create();
    send(e, pageMenus(true, false));
    ASSERT_EQ(desktop.menu_builds, 1);
    const MenuItem* undo = item("undo");
    ASSERT_NE(undo, nullptr);
    EXPECT_TRUE(undo->enabled);
    send(e, pageMenus(false, true));
    EXPECT_EQ(desktop.menu_builds, 1);  // not rebuilt
    // The same address shows that the item was updated in place, which is also why `undo` may
    // still be read on the next line.
    EXPECT_EQ(item("undo"), undo);      // the same item
    EXPECT_FALSE(undo->enabled);
    EXPECT_TRUE(item("grid")->checked);
    EXPECT_EQ(desktop.item_states.size(), 4u);  // every item with an id

    Dict renamed = pageMenus(false, true);
    // A label is part of the signature, so this one change in File's first entry is enough for a
    // rebuild.
    renamed[0]["sub"][0]["label"] = "New Picture";
    send(e, renamed);
    EXPECT_EQ(desktop.menu_builds, 2);
    EXPECT_EQ(desktop.menu->menus[1].submenu[0].title, "New Picture");
    // Looked up anew, because the rebuild replaced the items. The new one takes its state from the
    // description just sent.
    EXPECT_FALSE(item("undo")->enabled);
}

TEST_F(NativeMenuTest, UnusableDescriptionsAreIgnored) {
    auto e = Editor::create();
    // The list is missing, is not an array, or holds something that is no menu. All three are
    // answered ok and leave the desktop without a menu bar.
    for (const Dict& args : {Dict{{"cmd", "menu.set"}}, Dict{{"cmd", "menu.set"}, {"menus", "File"}},
                             Dict{{"cmd", "menu.set"}, {"menus", Dict::array({1})}}})
        EXPECT_EQ(ask(e, args), (Dict{{"ok", true}}));
    EXPECT_EQ(desktop.menu_builds, 0);
}

TEST_F(NativeMenuTest, ABackgroundEditorWaitsUntilItsWindowBecomesKey) {
    auto a = Editor::create();
    auto b = Editor::create();
    send(b, pageMenus());
    desktop.make_key(&win(a));
    Dict other = pageMenus();
    other[0]["label"] = "Picture";
    send(a, other);
    // One build for b while it was in front and one for a, so the counts that follow start from 2.
    ASSERT_EQ(desktop.menu_builds, 2);
    send(b, pageMenus(false));  // b is in the background: the menu bar stays a's
    EXPECT_EQ(desktop.menu_builds, 2);
    EXPECT_EQ(titles()[1], "Picture");
    ASSERT_NE(desktop.menu_observer, nullptr);
    desktop.make_key(&win(b));
    desktop.menu_observer->window_did_become_key(win(b));
    // The bar is built from the description b sent while in the background, not from its first
    // one: File is back and Undo is disabled.
    EXPECT_EQ(desktop.menu_builds, 3);
    EXPECT_EQ(titles()[1], "File");
    EXPECT_FALSE(item("undo")->enabled);  // its latest description
}

TEST_F(NativeMenuTest, ANewStructureWaitsWhileAMenuIsOpen) {
    auto a = Editor::create();
    auto b = Editor::create();
    send(a, pageMenus());
    ASSERT_EQ(desktop.menu_builds, 1);
    desktop.menu_observer->menu_tracking(true);
    EXPECT_TRUE(NativeMenu::tracking());
    // States of the same structure are refreshed while the menu is open.
    send(a, pageMenus(false, true));
    EXPECT_FALSE(item("undo")->enabled);
    // A changed title is a new structure, so this description is parked and the build count stays
    // at 1 while the menu is open.
    Dict renamed = pageMenus();
    renamed[1]["label"] = "Edit A";
    send(a, renamed);
    EXPECT_EQ(desktop.menu_builds, 1);
    // Another editor, now key, parks its own description last.
    desktop.make_key(&win(b));
    Dict fromB = pageMenus();
    fromB[1]["label"] = "Edit B";
    send(b, fromB);
    EXPECT_EQ(desktop.menu_builds, 1);
    desktop.menu_observer->menu_tracking(false);
    // Two descriptions were parked but closing the menu builds once, with the one from b, the
    // editor whose window is key.
    EXPECT_EQ(desktop.menu_builds, 2);
    EXPECT_EQ(titles()[2], "Edit B");
    // An editor that closes while parked is not shown.
    desktop.menu_observer->menu_tracking(true);
    fromB[1]["label"] = "Edit B2";
    send(b, fromB);
    b->force = true;
    b->window->close();
    // Lets the work that closing has queued finish before the menu closes, so that b is gone when
    // the parked description is taken up.
    queue.run_pending();
    desktop.menu_observer->menu_tracking(false);
    EXPECT_EQ(desktop.menu_builds, 2);
}

TEST_F(NativeMenuTest, ShowingTheRecentPicturesAgainKeepsThePagesMenus) {
    auto e = Editor::create();
    // No page has sent menus yet, so the application's own six are shown. Once a page has sent
    // some, the same call must keep them.
    delegate->refreshMenu();
    EXPECT_EQ(titles()[1], "File");  // the application's own before the page sends its menus
    EXPECT_EQ(desktop.menu->menus.size(), 6u);
    send(e, Dict::array({menuOf("Picture", Dict::array())}));
    delegate->refreshMenu();
    EXPECT_EQ(titles(), (std::vector<std::string>{"TALVORA", "Picture", "Window"}));
}

TEST_F(NativeMenuTest, PickingAnItemCallsTheFrontPage) {
    auto e = Editor::create();
    send(e, pageMenus());
    delegate->perform(NativeMenu::kPick, "save");
    ASSERT_EQ(page(e).calls.size(), 1u);
    // With no key press behind the pick, the page gets only the id. A page without this function
    // answers 'none', which leads to no action.
    EXPECT_EQ(page(e).calls[0].body, "return Yusk.menuInvoke ? Yusk.menuInvoke({\"id\":\"save\"}) : 'none';");
    page(e).resolve("none");
    EXPECT_TRUE(desktop.sent_actions.empty());

    // The press differs from the item's own cmd+s by Shift. The call must describe the keys really
    // pressed, so "shift" is true, and code 39 is named KeyS.
    desktop.key_press = platform::KeyPress{"s", 39, kCommand | kShift};
    delegate->perform(NativeMenu::kPick, "save");
    ASSERT_EQ(page(e).calls.size(), 1u);
    EXPECT_EQ(page(e).calls[0].body,
              "return Yusk.nativeKey ? Yusk.nativeKey({\"cmd\":true,\"code\":\"KeyS\",\"ctrl\":false,\"id\":\"save\","
              "\"key\":\"s\",\"opt\":false,\"shift\":true}) : 'none';");
    // The page keeps text editing native by naming the action.
    page(e).resolve("text:selectAll");
    // The part after "text:" becomes the action, with a colon added: "text:selectAll" sends
    // selectAll: to the desktop.
    EXPECT_EQ(desktop.sent_actions, std::vector<std::string>{"selectAll:"});

    desktop.key_press = platform::KeyPress{"", 200, 0};  // a key without a name
    delegate->perform(NativeMenu::kPick, "x");
    EXPECT_NE(page(e).calls[0].body.find("\"code\":\"\""), std::string::npos);
    page(e).reject("no Yusk");
    // An answer that is not text, a "text:" without a name and a name without the prefix must all
    // send nothing, so the count stays at the one action from before.
    for (const Dict& answer : {Dict(5), Dict("text:"), Dict("copy")}) {
        delegate->perform(NativeMenu::kPick, "x");
        page(e).resolve(answer);
    }
    EXPECT_EQ(desktop.sent_actions.size(), 1u);
    // An item without an id does nothing.
    delegate->perform(NativeMenu::kPick, "");
    EXPECT_TRUE(page(e).calls.empty());
}

TEST_F(NativeMenuTest, KeyCodesNameThePhysicalKeys) {
    const auto& codes = NativeMenu::codes();
    EXPECT_EQ(codes.size(), 75u);
    // The numbers are X11 key codes, which are the Linux input codes plus 8: A is 30 there and 38
    // here. The names are those of the browser's KeyboardEvent.code, so they mean the place on the
    // keyboard and not the letter typed.
    const std::vector<std::pair<unsigned, std::string>> some = {
        {38, "KeyA"}, {24, "KeyQ"}, {10, "Digit1"}, {19, "Digit0"}, {49, "Backquote"}, {94, "IntlBackslash"},
        {36, "Enter"}, {104, "NumpadEnter"}, {9, "Escape"}, {22, "Backspace"}, {119, "Delete"}, {113, "ArrowLeft"},
        {111, "ArrowUp"}, {67, "F1"}, {96, "F12"}, {65, "Space"}};
    for (const auto& [code, name] : some) EXPECT_EQ(codes.at(code), name) << code;
    for (unsigned none : {37u, 50u, 64u, 133u, 191u, 90u}) EXPECT_EQ(codes.count(none), 0u) << none;  // modifiers, keypad, F13
}

TEST_F(NativeMenuTest, TextFieldShortcuts) {
    struct Case {
        std::string chars;
        unsigned mods;
        std::optional<std::string> action;
    };
    // The letter's case is ignored, and Command must be the only modifier; Shift is accepted just
    // for z, where it turns undo into redo. Other presses give no action.
    const std::vector<Case> cases = {
        {"x", kCommand, "cut:"},           {"C", kCommand, "copy:"},         {"v", kCommand, "paste:"},
        {"a", kCommand, "selectAll:"},     {"z", kCommand, "undo:"},         {"z", kCommand | kShift, "redo:"},
        {"c", kCommand | kShift, std::nullopt}, {"c", kCommand | kOption, std::nullopt},
        {"c", kControl, std::nullopt},     {"c", 0, std::nullopt},          {"q", kCommand, std::nullopt},
    };
    // The key code is 0 throughout, so the match rests on the character and the modifiers alone.
    for (const Case& c : cases)
        EXPECT_EQ(NativeMenu::textAction(platform::KeyPress{c.chars, 0, c.mods}), c.action) << c.chars << c.mods;
}

}  // namespace
