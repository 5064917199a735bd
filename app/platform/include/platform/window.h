// One editor window: a top-level window of its own or one tab of a tabbed window.
//
// The platform creates it (see desktop.h) and reports its events to a `WindowDelegate`; the delegate
// outlives the window. Tabs share a frame: `tab_group` lists the windows of one frame in tab order, the
// window alone when it is not tabbed. A background tab is not visible and not key.
#pragma once

#include <string>
#include <vector>

namespace talvora::platform {

class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    // The user (or `perform_close`) asks to close; false keeps the window open.
    virtual bool window_should_close() = 0;
    // The window is closing; after this it is gone from the screen.
    virtual void window_will_close() = 0;
    virtual void window_did_change_fullscreen(bool on) = 0;
};

class Window {
public:
    virtual ~Window() = default;
    // The window's title and its tab's title.
    virtual void set_titles(const std::string& title, const std::string& tab_title) = 0;
    // The unsaved-changes mark.
    virtual void set_edited(bool edited) = 0;
    virtual bool is_edited() const = 0;
    // Key: receives the keyboard (the active window's selected tab). Main: the user's current document
    // window, also while a dialog of the application is key.
    virtual bool is_key() const = 0;
    virtual bool is_main() const = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_miniaturized() const = 0;
    virtual bool is_fullscreen() const = 0;
    virtual void set_fullscreen(bool on) = 0;
    // Shows a new window: as a tab right after `host` in host's frame, or in a frame of its own when
    // `host` is null. Called once.
    virtual void place(Window* host) = 0;
    // Selects it in its frame, brings the frame to the front and gives it the keyboard.
    virtual void make_key_and_order_front() = 0;
    virtual std::vector<Window*> tab_group() = 0;
    virtual bool is_selected_tab() const = 0;
    virtual void select_tab() = 0;
    // As the close button: asks the delegate, then closes when it agrees.
    virtual void perform_close() = 0;
    // Closes without asking; the delegate hears `window_will_close`. Closing twice does nothing.
    virtual void close() = 0;
};

}  // namespace talvora::platform
