// The desktop on GTK 4 and WebKitGTK 6.0.
//
// One GtkApplication; every editor window is a tab of a frame (a GtkApplicationWindow holding a
// GtkNotebook, its tabs shown once it holds two). Each tab is a WebKitWebView with its own content
// manager, the "yusk" message handler with reply and the "drelm" scheme answered by the tab's handler.
// The main menu is a GMenu with one action per command; items the platform has no counterpart for
// (hiding the application, hiding the others, showing all, the window list) are left out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/desktop.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace talvora::platform {

class GtkDesktop : public Desktop {
public:
    struct Options {
        std::string app_id = "com.ossel.brume";
        bool unique = true;  // a second start asks the running one to reopen
        // The desktop's convention: closing the last editor window quits (through the unsaved-pictures
        // review, as the Quit item does).
        bool quit_with_last_window = true;
    };
    explicit GtkDesktop(Options options);
    ~GtkDesktop() override;

    // Runs the application until it terminates; `events` hears launch, reopen, hand-overs, quitting.
    int run(AppEvents& events, int argc, char** argv);
    // Registers the application (launch happens here) without running its loop; for tests, which then
    // iterate the main context themselves.
    bool start(AppEvents& events);

    EditorSurface create_editor_surface(WindowDelegate& window, WebViewDelegate& page, SchemeHandler& scheme) override;
    void show_sheet(Window& window, const Alert& alert, std::function<void(int)> done) override;
    void show_field_sheet(Window& window, const Alert& alert, std::function<void(int, std::string)> done) override;
    void show_choice_sheet(Window& window, const Alert& alert, std::function<void(int, int, std::string)> done) override;
    void set_main_menu(const Menu& menu) override;
    void set_menu_item_state(const std::string& action, const std::string& represented, bool enabled,
                             bool checked) override;
    void set_menu_observer(MenuObserver* observer) override;
    std::optional<KeyPress> current_key_press() const override;
    void send_action(const std::string& action) override;
    void activate() override;
    bool activate_application(const std::string& id) override;
    KeyWindow key_window_kind() const override;
    void close_key_window() override;
    void terminate() override;
    void show_open_panel(Window* window, const OpenPanel& panel,
                         std::function<void(std::vector<std::string>)> done) override;
    void show_alert(const Alert& alert) override;
    void read_pasteboard(std::function<void(Pasteboard)> done) override;
    // The root window's "_ICC_PROFILE" on X11; nothing elsewhere.
    std::optional<std::string> screen_icc_profile() const override;

    // What the installed menu put on the application: an action by selector name ("closeImage:") and
    // the accelerators bound to it.
    bool has_action(const std::string& selector) const;
    std::vector<std::string> accelerators(const std::string& selector) const;
    // Activates a menu action as its item would.
    void activate_action(const std::string& selector, const std::string& represented = "");
    // The shown item with this action and represented value: its GTK action name, enabled and check
    // states and accelerator; false when there is none.
    struct ItemInfo {
        std::string name;
        bool enabled = false, checked = false;
        std::string accel;
    };
    std::optional<ItemInfo> item_info(const std::string& action, const std::string& represented) const;
    // Picks that item as a click in its menu would.
    void activate_item(const std::string& action, const std::string& represented);
    // The menu bar's top-level titles as shown.
    std::vector<std::string> menu_titles() const;
    GtkApplication* application() const;
    // The menus of the key frame's menu bar (its popovers), in menu-bar order.
    std::vector<GtkWidget*> menubar_popovers() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The desktop's list of recently used files (GtkRecentManager); clearing forgets only this
// application's entries.
class GtkRecentDocuments : public RecentDocuments {
public:
    void add(const std::string& path) override;
    void clear() override;
};

// The GTK accelerator of a key equivalent ("<Primary><Shift>grave"); empty when there is none.
// Command is Ctrl, Option is Alt; Command-Control-F (full screen) is F11.
std::string gtk_accelerator(const std::string& key, unsigned modifiers);

}  // namespace talvora::platform
