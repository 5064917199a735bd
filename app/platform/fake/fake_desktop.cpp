/*
 * Plays the window system in memory. Windows share a `Group` with their tabs, while the desktop
 * keeps a non-owning list of windows and passes the key and main flags between them. Script calls
 * and sheets wait in queues with their callbacks until the test answers the oldest, so one must be
 * waiting before an answer is given. Menu states are recorded by key and also written into the
 * matching item.
 */
#include "platform/fake/fake_desktop.h"

#include <algorithm>

namespace talvora::platform {

// ---- windows

FakeWindow::~FakeWindow() {
    // A closed window has already left its tabs in `close`; this handles one destroyed while still
    // open.
    if (!closed) {
        if (group) {
            auto& t = group->tabs;
            t.erase(std::remove(t.begin(), t.end(), this), t.end());
            if (group->selected == this) group->selected = t.empty() ? nullptr : t.front();
        }
    }
    desktop_.forget(this);
}

bool FakeWindow::is_visible() const { return shown && !closed && !miniaturized && is_selected_tab(); }

bool FakeWindow::is_selected_tab() const { return group && group->selected == this; }

void FakeWindow::select_tab() {
    if (!group) return;
    // If another tab of the group is key, that flag moves here; otherwise only the selection
    // changes.
    for (FakeWindow* w : group->tabs)
        if (w->key && w != this) {
            w->key = false;
            key = true;
        }
    group->selected = this;
}

void FakeWindow::set_fullscreen(bool on) {
    if (on == fullscreen) return;
    fullscreen = on;
    delegate_.window_did_change_fullscreen(on);
}

void FakeWindow::place(Window* host) {
    shown = true;
    auto* h = static_cast<FakeWindow*>(host);
    // Without a host that has a group, the window starts its own. Otherwise it goes right after
    // the host: placing N beside A in tabs A, B gives A, N, B.
    if (h && h->group) {
        group = h->group;
        auto& t = group->tabs;
        t.insert(std::find(t.begin(), t.end(), h) + 1, this);
    } else {
        group = std::make_shared<Group>();
        group->tabs.push_back(this);
    }
    group->selected = this;
}

void FakeWindow::make_key_and_order_front() {
    if (closed) return;
    ++fronted;
    shown = true;
    miniaturized = false;
    if (group) group->selected = this;
    desktop_.make_key(this);
}

std::vector<Window*> FakeWindow::tab_group() {
    if (!group) return {this};
    return std::vector<Window*>(group->tabs.begin(), group->tabs.end());
}

void FakeWindow::perform_close() {
    if (closed) return;
    if (delegate_.window_should_close()) close();
}

void FakeWindow::close() {
    if (closed) return;
    // Set before any callback, so a nested `close` returns at once.
    closed = true;
    const bool wasKey = key;
    key = main = false;
    if (group) {
        auto& t = group->tabs;
        auto it = std::find(t.begin(), t.end(), this);
        size_t at = static_cast<size_t>(it - t.begin());
        if (it != t.end()) t.erase(it);
        if (group->selected == this) {
            // Selects the tab that slides into the freed place, or the new last one. In A, B, C,
            // closing B (index 1) picks C, and closing C (index 2) picks B, since min(2, 1) is 1.
            group->selected = t.empty() ? nullptr : t[std::min(at, t.size() - 1)];
            if (group->selected && wasKey) desktop_.make_key(group->selected);
        }
    }
    desktop_.forget(this);
    // Comes last, when the desktop no longer lists the window; no member is touched after the
    // delegate returns.
    delegate_.window_will_close();
}

// ---- web views

void FakeWebView::post(std::optional<std::string> body, std::function<void(std::string)> reply) {
    page_.web_view_did_receive(std::move(body), std::move(reply));
}

void FakeWebView::resolve(nlohmann::json value) {
    // The call leaves the queue before its callback runs, so the callback can queue another one.
    Call c = std::move(calls.front());
    calls.erase(calls.begin());
    ScriptResult r;
    r.ok = true;
    r.value = std::move(value);
    c.done(r);
}

void FakeWebView::reject(const std::string& error) {
    Call c = std::move(calls.front());
    calls.erase(calls.begin());
    ScriptResult r;
    r.error = error;
    c.done(r);
}

// ---- the desktop

FakeDesktop::FakeDesktop() { install_desktop(this); }

FakeDesktop::~FakeDesktop() { install_desktop(nullptr); }

EditorSurface FakeDesktop::create_editor_surface(WindowDelegate& window, WebViewDelegate& page, SchemeHandler& scheme) {
    auto w = std::make_unique<FakeWindow>(*this, window);
    // The caller owns the window; this raw pointer stays listed until `forget` removes it.
    windows.push_back(w.get());
    return {std::move(w), std::make_unique<FakeWebView>(page, scheme)};
}

void FakeDesktop::show_sheet(Window& window, const Alert& alert, std::function<void(int)> done) {
    sheets.push_back({&window, alert, [done = std::move(done)](int button, int, std::string) { done(button); }});
}

void FakeDesktop::show_field_sheet(Window& window, const Alert& alert, std::function<void(int, std::string)> done) {
    sheets.push_back(
        {&window, alert, [done = std::move(done)](int button, int, std::string text) { done(button, std::move(text)); }});
}

void FakeDesktop::show_choice_sheet(Window& window, const Alert& alert, std::function<void(int, int, std::string)> done) {
    sheets.push_back({&window, alert, std::move(done)});
}

void FakeDesktop::answer_sheet(int button, const std::string& text, int choice) {
    Sheet s = std::move(sheets.front());
    sheets.erase(sheets.begin());
    // A negative choice becomes the item the pop-up opened with, or -1 when the alert has no
    // pop-up.
    if (choice < 0) choice = s.alert.choice ? s.alert.choice->selected : -1;
    s.done(button, choice, text);
}

bool FakeDesktop::activate_application(const std::string& id) {
    if (std::find(running_apps.begin(), running_apps.end(), id) == running_apps.end()) return false;
    activated_apps.push_back(id);
    return true;
}

KeyWindow FakeDesktop::key_window_kind() const {
    if (other_key) return KeyWindow::other;
    for (const FakeWindow* w : windows)
        if (w->is_key()) return KeyWindow::editor;
    return KeyWindow::none;
}

void FakeDesktop::close_key_window() {
    if (other_key) {
        other_key = false;
        ++other_closed;
        return;
    }
    // Closing erases the window from `windows`, so the loop must return rather than advance an
    // invalidated iterator.
    for (FakeWindow* w : windows)
        if (w->is_key()) return w->perform_close();
}

void FakeDesktop::terminate() {
    ++terminate_requests;
    // With no `events` set, the request is granted. A refused request is still counted.
    if (!events || events->should_terminate()) {
        if (events) events->will_terminate();
        terminated = true;
    }
}

void FakeDesktop::make_key(FakeWindow* w) {
    other_key = false;
    for (FakeWindow* o : windows) o->key = o->main = false;
    w->key = w->main = true;
}

void FakeDesktop::forget(FakeWindow* w) { windows.erase(std::remove(windows.begin(), windows.end(), w), windows.end()); }

// ---- menus

namespace {

MenuItem* find_in(std::vector<MenuItem>& items, const std::string& action, const std::string& represented) {
    for (MenuItem& m : items) {
        // An item is tested before its submenu, so a parent wins over a child with the same
        // values.
        if (!m.separator && m.action == action && m.represented == represented) return &m;
        if (MenuItem* found = find_in(m.submenu, action, represented)) return found;
    }
    return nullptr;
}

}  // namespace

MenuItem* FakeDesktop::find_item(const std::string& action, const std::string& represented) {
    return menu ? find_in(menu->menus, action, represented) : nullptr;
}

void FakeDesktop::set_menu_item_state(const std::string& action, const std::string& represented, bool enabled,
                                      bool checked) {
    // Recorded even when no item matches, under a key such as "copy x" for action "copy" and
    // represented value "x".
    item_states[action + " " + represented] = {enabled, checked};
    if (MenuItem* m = find_item(action, represented)) {
        m->enabled = enabled;
        m->checked = checked;
    }
}

}  // namespace talvora::platform
