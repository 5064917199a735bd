// The desktop session of the application: its event loop and life, editor windows with their web
// views, sheets, the main menu and activation.
//
// The program installs one `Desktop` (GTK on Linux, a fake in tests) before the application starts;
// the application's logic reaches it through `desktop()`. Everything here runs on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/menu.h"
#include "platform/web_view.h"
#include "platform/window.h"

namespace talvora::platform {

// The application's answers to the platform (the application delegate).
class AppEvents {
public:
    virtual ~AppEvents() = default;
    virtual void did_finish_launching() = 0;
    // The user asks for the application again (launcher, second start) while it runs.
    virtual void should_handle_reopen(bool has_visible_windows) = 0;
    // True: terminate now. False: cancelled (the application may ask again later).
    virtual bool should_terminate() = 0;
    virtual void will_terminate() = 0;
    // A menu action of the delegate; `represented` is what the item carries.
    virtual void perform(const std::string& action, const std::string& represented) = 0;
    // Files or addresses handed to the application by other programs.
    virtual void open_urls(const std::vector<std::string>& urls) = 0;
};

struct AlertButton {
    std::string title;
    std::string key;  // key equivalent, empty for none
};

// A one-line text field under the alert's texts; `secure` masks what is typed.
struct AlertField {
    std::string placeholder;
    int width = 360;  // points
    int height = 24;
    bool secure = true;
};

// A pop-up menu above the text field; `selected` is the item shown when the sheet opens.
struct AlertChoice {
    std::vector<std::string> items;
    int selected = 0;
    int width = 364;  // points
    int height = 26;
};

struct Alert {
    bool warning = false;
    std::string message;
    std::string informative;
    std::vector<AlertButton> buttons;  // the first is the default button
    std::optional<AlertField> field;   // shown by show_field_sheet, focused when the sheet opens
    std::optional<AlertChoice> choice;  // shown by show_choice_sheet
};

struct EditorSurface {
    std::unique_ptr<Window> window;
    std::unique_ptr<WebView> web;
};

// The key press being handled, as a menu item reached through its key equivalent sees it.
struct KeyPress {
    std::string characters;  // what the key types without modifiers
    unsigned keycode = 0;    // the platform's hardware key code (XKB key codes on Linux)
    unsigned modifiers = 0;  // Modifier bits held
};

// Menu and focus events for the application's mirrored menus.
class MenuObserver {
public:
    virtual ~MenuObserver() = default;
    // An editor window (a tab) became the key window.
    virtual void window_did_become_key(Window& window) = 0;
    // A menu of the menu bar opened (true) or the last one closed (false).
    virtual void menu_tracking(bool open) = 0;
    // A menu of the menu bar is about to open.
    virtual void menu_will_open() = 0;
};

// A file chooser for pictures: any picture type and PDF documents.
struct OpenPanel {
    bool multiple = true;
    bool folders = false;  // folders may be chosen too
    bool anyType = false;  // files of every type, not only pictures and documents
    std::string message;
    std::string confirm;  // the confirm button's title; empty for the platform's own
    std::optional<std::filesystem::path> folder;  // where it opens; none for the platform's own choice
};

// What the clipboard holds for a paste: file paths first, then picture data by type, and its text.
struct Pasteboard {
    std::vector<std::string> files;
    std::optional<std::string> png, jpeg, tiff, pdf;
    std::optional<std::string> text;  // UTF-8
    long change_count = 0;
};

// What kind of window has the keyboard.
enum class KeyWindow { none, editor, other };

class Desktop {
public:
    virtual ~Desktop() = default;
    // A new, not yet shown editor window with its web view. The delegates and the scheme handler
    // outlive the returned objects. The web view serves "drelm" through `scheme` and posts "yusk"
    // messages to `page`; developer extras are on.
    virtual EditorSurface create_editor_surface(WindowDelegate& window, WebViewDelegate& page,
                                                SchemeHandler& scheme) = 0;
    // A sheet on `window`; `done` gets the index of the chosen button (-1 when dismissed otherwise).
    virtual void show_sheet(Window& window, const Alert& alert, std::function<void(int)> done) = 0;
    // A sheet with the alert's text field; `done` also gets the field's text.
    virtual void show_field_sheet(Window& window, const Alert& alert, std::function<void(int, std::string)> done) {
        show_sheet(window, alert, [done = std::move(done)](int button) { done(button, std::string()); });
    }
    // A sheet with the alert's pop-up menu and text field; `done` gets the button, the index of the item
    // chosen in the menu and the field's text.
    virtual void show_choice_sheet(Window& window, const Alert& alert, std::function<void(int, int, std::string)> done) {
        const int selected = alert.choice ? alert.choice->selected : -1;
        show_field_sheet(window, alert, [done = std::move(done), selected](int button, std::string text) {
            done(button, selected, std::move(text));
        });
    }
    virtual void set_main_menu(const Menu& menu) = 0;
    // Updates one shown item (found by its action and what it carries) without rebuilding the menu.
    virtual void set_menu_item_state(const std::string& /*action*/, const std::string& /*represented*/,
                                     bool /*enabled*/, bool /*checked*/) {}
    virtual void set_menu_observer(MenuObserver* /*observer*/) {}
    // The key press being handled right now, when a key press is being handled.
    virtual std::optional<KeyPress> current_key_press() const { return std::nullopt; }
    // Sends a first-responder action ("copy:", "selectAll:") to the key window's focused view.
    virtual void send_action(const std::string& /*action*/) {}
    // Brings the application forward, ignoring other applications.
    virtual void activate() = 0;
    // Brings forward the running application with this identifier; false when none runs.
    virtual bool activate_application(const std::string& id) = 0;
    virtual KeyWindow key_window_kind() const = 0;
    // Closes the key window as its close button would.
    virtual void close_key_window() = 0;
    // Asks the application to terminate (through `AppEvents::should_terminate`).
    virtual void terminate() = 0;

    // The file chooser, as a sheet on `window` when given, else on its own; `done` gets the chosen
    // paths in the chooser's order, nothing when cancelled. Without a chooser: nothing chosen.
    virtual void show_open_panel(Window* window, const OpenPanel& panel,
                                 std::function<void(std::vector<std::string>)> done) {
        (void)window, (void)panel;
        done({});
    }
    // An alert of the application itself, when no editor window can carry it.
    virtual void show_alert(const Alert& alert) { (void)alert; }
    // Reads the clipboard for a paste; `done` runs on the main thread.
    virtual void read_pasteboard(std::function<void(Pasteboard)> done) { done({}); }
    // The ICC profile bytes of the main screen, when the display has one.
    virtual std::optional<std::string> screen_icc_profile() const { return std::nullopt; }
};

void install_desktop(Desktop* desktop);
Desktop& desktop();

}  // namespace talvora::platform
