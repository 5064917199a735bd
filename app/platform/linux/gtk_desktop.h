// The desktop on GTK 4 and WebKitGTK 6.0.
//
// One GtkApplication; every editor window is a tab of a frame (a GtkApplicationWindow holding a
// GtkNotebook, its tabs shown once it holds two). Each tab is a WebKitWebView with its own content
// manager, the "yusk" message handler with reply and the "drelm" scheme answered by the tab's handler.
// The main menu is a GMenu with one action per command; items the platform has no counterpart for
// (hiding the application, hiding the others, showing all, the window list) are left out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/desktop.h"

namespace talvora::platform {

class GtkDesktop : public Desktop {
public:
    struct Options {
        std::string app_id = "com.ossel.brume";
        bool unique = true;  // a second start asks the running one to reopen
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
    void set_main_menu(const Menu& menu) override;
    void activate() override;
    bool activate_application(const std::string& id) override;
    KeyWindow key_window_kind() const override;
    void close_key_window() override;
    void terminate() override;
    void show_open_panel(Window* window, const OpenPanel& panel,
                         std::function<void(std::vector<std::string>)> done) override;
    void show_alert(const Alert& alert) override;
    void read_pasteboard(std::function<void(Pasteboard)> done) override;

    // What the installed menu put on the application: an action by selector name ("closeImage:") and
    // the accelerators bound to it.
    bool has_action(const std::string& selector) const;
    std::vector<std::string> accelerators(const std::string& selector) const;
    // Activates a menu action as its item would.
    void activate_action(const std::string& selector, const std::string& represented = "");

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
