/*
 * Turns the menu descriptions sent by the pages into the native menu bar, which belongs to one
 * editor at a time. set stores an editor's description and show decides what to do with it: if
 * only enabled or checked states can differ, refresh updates the items in place, otherwise rebuild
 * makes a new bar. While a menu is open a rebuild is put off until tracking ends. A picked item
 * comes back through invoke, which hands its command id to the front editor's page. All of this
 * works on the one State object that state returns.
 */
#include "shell/native_menu.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <vector>

#include "shell/app_delegate.h"
#include "shell/editor.h"

namespace talvora::NativeMenu {

using platform::MenuItem;

namespace {

struct Stored {
    // Weak, so that a stored description never keeps a closed editor alive and a dead one can be
    // recognised.
    std::weak_ptr<Editor> editor;
    Dict menus;
};

class Observer : public platform::MenuObserver {
public:
    void window_did_become_key(platform::Window& window) override;
    void menu_tracking(bool open) override;
    void menu_will_open() override;
};

struct State {
    std::map<const Editor*, Stored> trees;  // by the editor's identity; does not keep it alive
    // Used only for comparison and as a key into trees, never dereferenced, so it may outlive its
    // editor.
    const Editor* shown = nullptr;
    // The signature of the bar last built; show compares new descriptions with it.
    std::string structure;
    std::set<std::string> items;  // command ids built into the menu bar
    bool tracking = false;
    std::weak_ptr<Editor> pendingFor;  // weak: an editor closed meanwhile is not shown
    bool started = false;
    Observer observer;
};

State& state() {
    // Static storage keeps the observer inside at a fixed address, which start hands to the
    // platform.
    static State s;
    return s;
}

// An empty array counts as a list, so an entry with an empty "sub" is still treated as a submenu
// and gets no action.
bool isEntryList(const Dict& v) {
    if (!v.is_array()) return false;
    return std::all_of(v.begin(), v.end(), [](const Dict& e) { return e.is_object(); });
}

std::string text(const Dict& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> id(const Dict& entry) {
    auto it = entry.find("id");
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// Entries are enabled unless "en" is the boolean false; a missing value or another type leaves
// them enabled. on works the other way round and needs an explicit true.
bool enabled(const Dict& entry) {
    auto it = entry.find("en");
    return it == entry.end() || !it->is_boolean() || it->get<bool>();
}

bool on(const Dict& entry) {
    auto it = entry.find("on");
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// The pointer refers into the entry itself and is valid only as long as that entry is.
const Dict* sub(const Dict& entry) {
    auto it = entry.find("sub");
    return it != entry.end() && isEntryList(*it) ? &*it : nullptr;
}

std::shared_ptr<Editor> editorOf(const Editor* e) {
    for (const auto& ed : Editor::all())
        if (ed.get() == e) return ed;
    return nullptr;
}

MenuItem plain(std::string title, std::string action, std::string key, unsigned mods, bool delegate) {
    MenuItem m;
    m.title = std::move(title);
    m.action = std::move(action);
    m.key = std::move(key);
    m.modifiers = mods;
    m.to_delegate = delegate;
    return m;
}

// UTF-8 of one code point.
std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | c >> 6);
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Three bytes cover the code points used for arrows and function keys: U+F702 becomes EF
        // 9C 82.
        s += static_cast<char>(0xE0 | c >> 12);
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | c >> 18);
        s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// "f" followed by a decimal integer, optionally signed: the integer.
std::optional<long> functionKey(const std::string& word) {
    // A lone "f" is the letter key, not a function key.
    if (word.size() < 2 || word[0] != 'f') return std::nullopt;
    size_t i = 1;
    if (word[i] == '-' || word[i] == '+') ++i;
    // Nine digits at most, so that stol cannot overflow.
    if (i >= word.size() || word.size() - i > 9) return std::nullopt;
    for (size_t k = i; k < word.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(word[k]))) return std::nullopt;
    const long n = std::stol(word.substr(i));
    return word[1] == '-' ? -n : n;
}

}  // namespace

void Observer::window_did_become_key(platform::Window& window) {
    for (const auto& e : Editor::all())
        if (e->window.get() == &window) return show(*e);
}

void Observer::menu_tracking(bool open) {
    State& s = state();
    // Cleared before show runs, because show would otherwise put the same change off again.
    s.tracking = open;
    if (open) return;
    // Locked before the reset, so the waiting editor is kept for the call below; if it has closed
    // meanwhile, nothing is shown.
    std::shared_ptr<Editor> e = s.pendingFor.lock();
    s.pendingFor.reset();
    if (e) show(*e);
}

void Observer::menu_will_open() {
    // The page sends its description again at once, so that the open menu shows current states.
    if (!AppDelegate::shared) return;
    if (std::shared_ptr<Editor> e = AppDelegate::front()) e->js("Yusk.nativeMenuPush && Yusk.nativeMenuPush(true)");
}

void start() {
    State& s = state();
    if (s.started) return;
    s.started = true;
    platform::desktop().set_menu_observer(&s.observer);
}

void set(Editor& editor, const Dict& args) {
    // Registers the observer on the first description, even if that one is then rejected; later
    // calls return at once.
    start();
    if (!args.is_object() || args.empty()) return;
    auto it = args.find("menus");
    if (it == args.end() || !isEntryList(*it)) return;
    State& s = state();
    s.trees[&editor] = Stored{editor.weak_from_this(), *it};
    // Each new description is also the moment to drop those of editors that have been destroyed or
    // are no longer in Editor::all.
    for (auto t = s.trees.begin(); t != s.trees.end();) {
        auto alive = t->second.editor.lock();
        if (!alive || !editorOf(alive.get()))
            t = s.trees.erase(t);
        else
            ++t;
    }
    // An editor in the background may update its stored description but must not take over the
    // bar. The new description is used once its window becomes key. If nothing has been shown yet,
    // or no editor's window is key, it is shown at once.
    if (!editor.window->is_key() && s.shown && s.shown != &editor) {
        for (const auto& e : Editor::all())
            if (e->window->is_key()) return;  // the menu bar belongs to the key window's editor
    }
    show(editor);
}

void show(Editor& editor) {
    State& s = state();
    auto it = s.trees.find(&editor);
    // A new editor can be given the address of a destroyed one, so a matching key alone is not
    // enough: the weak pointer must still lead to this very object.
    if (it == s.trees.end() || it->second.editor.lock().get() != &editor) return;
    if (!editorOf(&editor)) return;  // its window has closed
    const Dict menus = it->second.menus;
    const std::string sig = signature(menus);
    if (sig == s.structure) {
        // With an equal structure an update of the states is enough for the editor already shown.
        // While a menu is open it is also enough for another editor, and avoids replacing the bar
        // under the user's hand.
        if (s.shown == &editor || s.tracking) return refresh(menus);
    } else if (s.tracking) {
        // Only the latest editor is remembered; menu_tracking shows it when the menu closes.
        s.pendingFor = editor.weak_from_this();
        return;
    }
    rebuild(menus);
    s.structure = sig;
    s.shown = &editor;
}

// Covers what needs a rebuild when it changes: order, nesting, ids, labels and keys. Enabled and
// checked states are left out on purpose, so that toggling them leads to refresh. A separator
// followed by an entry "a" labelled "A" with no key gives "-;a|A|".
std::string signature(const Dict& entries) {
    std::string out;
    if (!entries.is_array()) return out;
    bool first = true;
    for (const Dict& e : entries) {
        if (!first) out += ";";
        first = false;
        if (!e.is_object()) continue;
        if (e.contains("sep")) {
            out += "-";
            continue;
        }
        out += text(e, "id") + "|" + text(e, "label") + "|" + text(e, "key");
        if (const Dict* children = sub(e)) out += "[" + signature(*children) + "]";
    }
    return out;
}

void refresh(const Dict& entries) {
    State& s = state();
    for (const Dict& e : entries) {
        if (!e.is_object()) continue;
        // Ids that were not built into the bar are skipped, so the platform is asked only about
        // items made by make.
        if (auto i = id(e); i && s.items.count(*i)) platform::desktop().set_menu_item_state(kPick, *i, enabled(e), on(e));
        if (const Dict* children = sub(e)) refresh(*children);
    }
}

// An entry with a submenu only opens it; any other becomes a command item that carries its id in
// represented, the value by which refresh finds it. The ids are collected in State, so rebuild has
// to clear the old set before calling this.
MenuItem make(const Dict& entry) {
    if (entry.contains("sep")) return MenuItem::sep();
    MenuItem item;
    item.title = text(entry, "label");
    if (const Dict* children = sub(entry)) {
        for (const Dict& c : *children) item.submenu.push_back(make(c));
    } else {
        item.action = kPick;
        item.to_delegate = true;
        item.stateful = true;
        item.represented = id(entry).value_or("");
    }
    if (auto k = entry.find("key"); k != entry.end() && k->is_string()) applyKey(item, k->get<std::string>());
    item.enabled = enabled(entry);
    item.checked = on(entry);
    if (auto i = id(entry)) state().items.insert(*i);
    return item;
}

void rebuild(const Dict& entries) {
    if (!AppDelegate::shared) return;  // no main menu
    // Only the application menu is taken from the built-in bar; the rest comes from the page, with
    // the additions below.
    platform::Menu app = AppDelegate::shared->buildMenu();
    if (app.menus.empty()) return;
    State& s = state();
    s.items.clear();
    platform::Menu bar;
    bar.menus.push_back(app.menus.front());
    // Positions in bar.menus, or -1 while not found. Indexes rather than references, because
    // push_back and insert can move the menus.
    int window = -1, help = -1, view = -1;
    for (const Dict& top : entries) {
        MenuItem menu;
        menu.title = text(top, "label");
        if (const Dict* children = sub(top))
            for (const Dict& c : *children) menu.submenu.push_back(make(c));
        bar.menus.push_back(menu);
        const int at = static_cast<int>(bar.menus.size()) - 1;
        if (menu.title == "Window") window = at;
        if (menu.title == "Help") help = at;
        if (menu.title == "View") view = at;
    }
    if (window < 0) {
        MenuItem menu;
        menu.title = "Window";
        int at = static_cast<int>(bar.menus.size());
        // A missing Window menu goes in front of Help, or at the end without one. The search
        // starts at 1 to pass over the application menu.
        for (size_t i = 1; i < bar.menus.size(); ++i)
            if (bar.menus[i].title == "Help") {
                at = static_cast<int>(i);
                break;
            }
        bar.menus.insert(bar.menus.begin() + at, menu);
        window = at;
        // The insertion moves later menus by one. With the application menu, File, View and Help,
        // Window goes in at 3, Help moves from 3 to 4 and View stays at 2.
        if (help >= at) ++help;
        if (view >= at) ++view;
    }
    // Taken only now that no more menus are inserted, since an insertion could invalidate the
    // reference.
    auto& w = bar.menus[static_cast<size_t>(window)].submenu;
    if (!w.empty()) w.push_back(MenuItem::sep());
    w.push_back(plain("Minimize", "performMiniaturize:", "", 0, false));
    w.push_back(plain("Maximize", "performZoom:", "", 0, false));
    using platform::kCommand;
    using platform::kShift;
    // Hidden, with their key equivalents active: "§"/"±" as on keyboards that have them, and the key
    // left of "1" on keyboards that type "`" there.
    for (MenuItem m : {plain("Next Picture", "nextPicture:", "\u00a7", kCommand, true),
                       plain("Previous Picture", "previousPicture:", "\u00b1", kCommand | kShift, true),
                       plain("Next Picture", "nextPicture:", "`", kCommand, true),
                       plain("Previous Picture", "previousPicture:", "`", kCommand | kShift, true)}) {
        m.hidden = true;
        w.push_back(m);
    }
    bar.windows_menu = "Window";
    if (view >= 0) {
        auto& v = bar.menus[static_cast<size_t>(view)].submenu;
        v.push_back(MenuItem::sep());
        v.push_back(plain("Enter Full Screen", "toggleFullScreen:", "f", kCommand | platform::kControl, false));
    }
    if (help >= 0) bar.help_menu = "Help";
    platform::desktop().set_main_menu(bar);
}

// Reads a description such as "Cmd+Shift+S": the last piece is the key and those before it are
// modifiers, in either case. Empty pieces are dropped and unknown modifiers ignored. When no
// usable shortcut comes out, the item is left unchanged.
void applyKey(MenuItem& item, const std::string& description) {
    std::string lower = description;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> pieces;
    size_t from = 0;
    // The limit is inclusive so that a trailing plus ends in an empty piece, which is skipped;
    // substr accepts a start equal to the size.
    while (from <= lower.size()) {
        const size_t plus = lower.find('+', from);
        const std::string piece = lower.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
        if (!piece.empty()) pieces.push_back(piece);
        if (plus == std::string::npos) break;
        from = plus + 1;
    }
    if (pieces.empty()) return;
    const std::string key = pieces.back();
    unsigned mods = 0;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        const std::string& m = pieces[i];
        if (m == "cmd") mods |= platform::kCommand;
        else if (m == "ctrl") mods |= platform::kControl;
        else if (m == "opt") mods |= platform::kOption;
        else if (m == "shift") mods |= platform::kShift;
    }
    const std::optional<long> fn = functionKey(key);
    // Without Command or Control only a function key is accepted. Plain "delete" or "shift+a"
    // therefore gets no menu shortcut, which would take the key away from typing in the page.
    if (!fn && !(mods & (platform::kCommand | platform::kControl))) return;
    static const std::map<std::string, std::string> named = {
        {"delete", "\b"},           {"enter", "\r"},           {"esc", "\x1b"},           {"tab", "\t"},
        {"space", " "},             {"left", utf8(0xF702)},    {"right", utf8(0xF703)},   {"up", utf8(0xF700)},
        {"down", utf8(0xF701)},
    };
    std::string equivalent = key;
    if (auto it = named.find(key); it != named.end())
        equivalent = it->second;
    else if (fn && *fn >= 1 && *fn <= 20)
        equivalent = utf8(static_cast<char32_t>(0xF703 + *fn));
    static const std::map<std::string, std::string> shifted = {
        {"[", "{"}, {"]", "}"}, {"`", "~"}, {"=", "+"}, {"-", "_"}, {";", ":"}, {"'", "\""},
        {",", "<"}, {".", ">"}, {"/", "?"}, {"\\", "|"}, {"1", "!"}, {"2", "@"}, {"3", "#"},
        {"4", "$"}, {"5", "%"}, {"6", "^"}, {"7", "&"}, {"8", "*"}, {"9", "("}, {"0", ")"},
    };
    // The shifted character already implies Shift, so the flag is removed: "cmd+shift+[" becomes
    // "{" with Command alone. Letters are not in the table and keep the flag. The pairs follow the
    // US layout.
    if (mods & platform::kShift) {
        if (auto it = shifted.find(equivalent); it != shifted.end()) {
            equivalent = it->second;
            mods &= ~static_cast<unsigned>(platform::kShift);
        }
    }
    item.key = equivalent;
    item.modifiers = mods;
}

void invoke(const std::string& commandId) {
    if (commandId.empty() || !AppDelegate::shared) return;
    std::shared_ptr<Editor> e = AppDelegate::front();
    if (!e || !e->web) return;
    std::string script;
    // A shortcut and a click arrive through the same action, so the current key press tells them
    // apart. For a shortcut the page gets the whole key event along with the id and can decide for
    // itself what the key means.
    if (std::optional<platform::KeyPress> k = platform::desktop().current_key_press()) {
        // A key code that is not in the table is sent as an empty "code"; the characters and
        // modifiers still reach the page.
        auto c = codes().find(k->keycode);
        const Dict payload = {{"id", commandId},
                              {"key", k->characters},
                              {"code", c == codes().end() ? std::string() : c->second},
                              {"cmd", (k->modifiers & platform::kCommand) != 0},
                              {"shift", (k->modifiers & platform::kShift) != 0},
                              {"opt", (k->modifiers & platform::kOption) != 0},
                              {"ctrl", (k->modifiers & platform::kControl) != 0}};
        script = "Yusk.nativeKey ? Yusk.nativeKey(" + toJSON(payload) + ") : 'none'";
    } else {
        // Picked from the menu: the keys typed next belong to the page (a dialog's field), not the menu bar.
        if (e->window) e->window->make_key_and_order_front();
        script = "Yusk.menuInvoke ? Yusk.menuInvoke(" + toJSON(Dict{{"id", commandId}}) + ") : 'none'";
    }
    e->web->call_async("return " + script + ";", Dict::object(), [](platform::ScriptResult r) {
        if (!r.ok || !r.value.is_string()) return;
        const std::string answer = r.value.get<std::string>();
        // The page can hand a text command back to the native side: "text:copy" sends the action
        // "copy:". Other answers, and a prefix with nothing after it, end here.
        if (answer.rfind("text:", 0) != 0 || answer.size() <= 5) return;
        platform::desktop().send_action(answer.substr(5) + ":");
    });
}

// Accepts only Command, with or without Shift; Option or Control beside it gives nothing. Shift is
// allowed for Z alone, where it selects redo instead of undo.
std::optional<std::string> textAction(const platform::KeyPress& key) {
    const unsigned mods = key.modifiers & (platform::kCommand | platform::kOption | platform::kControl);
    if (mods != platform::kCommand) return std::nullopt;
    const bool shift = key.modifiers & platform::kShift;
    std::string c = key.characters;
    for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (c == "z") return std::string(shift ? "redo:" : "undo:");
    if (shift) return std::nullopt;
    if (c == "x") return std::string("cut:");
    if (c == "c") return std::string("copy:");
    if (c == "v") return std::string("paste:");
    if (c == "a") return std::string("selectAll:");
    return std::nullopt;
}

// Names physical keys, whatever the layout types on them. The numbers include the offset: evdev
// code 30 is stored as 38, "KeyA".
const std::map<unsigned, std::string>& codes() {
    // XKB key codes are the evdev codes plus 8.
    static const std::map<unsigned, std::string> table = {
        {38, "KeyA"},         {39, "KeyS"},        {40, "KeyD"},        {41, "KeyF"},       {43, "KeyH"},
        {42, "KeyG"},         {52, "KeyZ"},        {53, "KeyX"},        {54, "KeyC"},       {55, "KeyV"},
        {94, "IntlBackslash"}, {56, "KeyB"},       {24, "KeyQ"},        {25, "KeyW"},       {26, "KeyE"},
        {27, "KeyR"},         {29, "KeyY"},        {28, "KeyT"},        {10, "Digit1"},     {11, "Digit2"},
        {12, "Digit3"},       {13, "Digit4"},      {15, "Digit6"},      {14, "Digit5"},     {21, "Equal"},
        {18, "Digit9"},       {16, "Digit7"},      {20, "Minus"},       {17, "Digit8"},     {19, "Digit0"},
        {35, "BracketRight"}, {32, "KeyO"},        {30, "KeyU"},        {34, "BracketLeft"}, {31, "KeyI"},
        {33, "KeyP"},         {36, "Enter"},       {46, "KeyL"},        {44, "KeyJ"},       {48, "Quote"},
        {45, "KeyK"},         {47, "Semicolon"},   {51, "Backslash"},   {59, "Comma"},      {61, "Slash"},
        {57, "KeyN"},         {58, "KeyM"},        {60, "Period"},      {23, "Tab"},        {65, "Space"},
        {49, "Backquote"},    {22, "Backspace"},   {9, "Escape"},       {104, "NumpadEnter"}, {119, "Delete"},
        {110, "Home"},        {115, "End"},        {112, "PageUp"},     {117, "PageDown"},  {113, "ArrowLeft"},
        {114, "ArrowRight"},  {116, "ArrowDown"},  {111, "ArrowUp"},    {67, "F1"},         {68, "F2"},
        {69, "F3"},           {70, "F4"},          {71, "F5"},          {72, "F6"},         {73, "F7"},
        {74, "F8"},           {75, "F9"},          {76, "F10"},         {95, "F11"},        {96, "F12"},
    };
    return table;
}

// Builds the bar again from the stored description of the editor last shown, which also picks up a
// fresh application menu. False tells AppDelegate::refreshMenu to install the built-in menu
// instead.
bool redraw() {
    State& s = state();
    if (!s.shown) return false;
    auto it = s.trees.find(s.shown);
    if (it == s.trees.end() || !it->second.editor.lock()) return false;
    rebuild(it->second.menus);
    return true;
}

bool tracking() { return state().tracking; }

// Forgets the descriptions and the bar's bookkeeping without touching the installed menu. With
// started cleared, the next start or set registers the observer again.
void reset() {
    State& s = state();
    s.trees.clear();
    s.shown = nullptr;
    s.structure.clear();
    s.items.clear();
    s.tracking = false;
    s.pendingFor.reset();
    s.started = false;
}

}  // namespace talvora::NativeMenu
