// NativeMenu: the page's menus mirrored in the application's menu bar.
//
// The page describes its menu tree through "menu.set" ({"menus": [entry, ...]}; an entry has "sep",
// "id", "label", "key", "en", "on", "sub"). One description is kept per editor; the menu bar shows the
// description of the editor whose window is key, after the application menu, followed by the window
// menu. The menus are rebuilt only when the structure signature (ids, labels, key descriptions,
// separators, nesting) changes; otherwise only the enabled and check states of the items are updated.
// A new structure arriving while a menu is open waits until the menu closes. Picking an item calls the
// page of the front editor: "Yusk.menuInvoke({id})", or, when the item was reached through its key
// equivalent, "Yusk.nativeKey({id, key, code, cmd, shift, opt, ctrl})". Main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "platform/menu.h"
#include "shell/base/reply.h"

namespace talvora {

class Editor;

namespace NativeMenu {

// The action of every item built from the page's entries; the item carries the entry's id.
inline constexpr const char* kPick = "pageMenu:";

void set(Editor& editor, const Dict& args);
void start();
void show(Editor& editor);
std::string signature(const Dict& entries);
void refresh(const Dict& entries);
void rebuild(const Dict& entries);
platform::MenuItem make(const Dict& entry);
// Sets the item's key equivalent and modifiers from a key description ("cmd+shift+=", "f5"); leaves
// the item without one when the description cannot be used.
void applyKey(platform::MenuItem& item, const std::string& description);
// The picked item's command id; calls the page of the front editor.
void invoke(const std::string& id);
// The editing action for a key press in a native text field ("copy:", "undo:"), or nothing.
std::optional<std::string> textAction(const platform::KeyPress& key);
// Hardware key codes (XKB) to the names of the same physical keys in the KeyboardEvent code values.
const std::map<unsigned, std::string>& codes();

// Rebuilds the menu bar from the description shown now; false when the page's menus are not shown.
bool redraw();
// The state as the command ids built into the menu bar (for tests), and a reset (tests).
bool tracking();
void reset();

}  // namespace NativeMenu

}  // namespace talvora
