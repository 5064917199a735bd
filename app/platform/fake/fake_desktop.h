// Test doubles of the desktop: windows with tab groups, web views that record scripts and let the test
// answer asynchronous calls, sheets the test answers, and the application's termination.
//
// `FakeDesktop` installs itself as the desktop; the destructor uninstalls it. Windows keep one key
// window and one main window, as a window system does: making a window key makes it main too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace talvora::platform {

class FakeDesktop;

class FakeWindow : public Window {
public:
    FakeWindow(FakeDesktop& desktop, WindowDelegate& delegate) : desktop_(desktop), delegate_(delegate) {}
    ~FakeWindow() override;

    void set_titles(const std::string& t, const std::string& tab) override {
        title = t;
        tab_title = tab;
    }
    void set_edited(bool e) override { edited = e; }
    bool is_edited() const override { return edited; }
    bool is_key() const override { return key && !closed; }
    bool is_main() const override { return main && !closed; }
    bool is_visible() const override;
    bool is_miniaturized() const override { return miniaturized; }
    bool is_fullscreen() const override { return fullscreen; }
    void set_fullscreen(bool on) override;
    void place(Window* host) override;
    void make_key_and_order_front() override;
    std::vector<Window*> tab_group() override;
    bool is_selected_tab() const override;
    void select_tab() override;
    void perform_close() override;
    void close() override;

    std::string title, tab_title;
    bool edited = false, key = false, main = false, shown = false, miniaturized = false, fullscreen = false;
    bool closed = false;
    int fronted = 0;  // times brought to the front

    struct Group {
        std::vector<FakeWindow*> tabs;
        FakeWindow* selected = nullptr;
    };
    std::shared_ptr<Group> group;

private:
    FakeDesktop& desktop_;
    WindowDelegate& delegate_;
};

class FakeWebView : public WebView {
public:
    explicit FakeWebView(WebViewDelegate& page, SchemeHandler& scheme) : page_(page), scheme_(scheme) {}

    void load(const std::string& url) override { loads.push_back(url); }
    void reload() override { ++reloads; }
    void evaluate(const std::string& script) override { scripts.push_back(script); }
    void call_async(const std::string& body, const nlohmann::json& args,
                    std::function<void(ScriptResult)> done) override {
        calls.push_back({body, args, std::move(done)});
    }
    void remove_message_handlers() override { handlers_removed = true; }

    // Posts a message as the page would; the reply text arrives later through the main queue.
    void post(std::optional<std::string> body, std::function<void(std::string)> reply);
    // Answers the oldest pending asynchronous call.
    void resolve(nlohmann::json value);
    void reject(const std::string& error);
    SchemeResponse request(const std::string& path) { return scheme_.answer(path); }

    struct Call {
        std::string body;
        nlohmann::json args;
        std::function<void(ScriptResult)> done;
    };
    std::vector<std::string> loads, scripts;
    std::vector<Call> calls;
    int reloads = 0;
    bool handlers_removed = false;

private:
    WebViewDelegate& page_;
    SchemeHandler& scheme_;
};

class FakeDesktop : public Desktop {
public:
    FakeDesktop();
    ~FakeDesktop() override;

    EditorSurface create_editor_surface(WindowDelegate& window, WebViewDelegate& page, SchemeHandler& scheme) override;
    void show_sheet(Window& window, const Alert& alert, std::function<void(int)> done) override;
    void show_field_sheet(Window& window, const Alert& alert, std::function<void(int, std::string)> done) override;
    void show_choice_sheet(Window& window, const Alert& alert, std::function<void(int, int, std::string)> done) override;
    void set_main_menu(const Menu& m) override {
        menu = m;
        ++menu_builds;
        item_states.clear();
    }
    void set_menu_item_state(const std::string& action, const std::string& represented, bool enabled,
                             bool checked) override;
    void set_menu_observer(MenuObserver* o) override { menu_observer = o; }
    std::optional<KeyPress> current_key_press() const override { return key_press; }
    void send_action(const std::string& action) override { sent_actions.push_back(action); }
    void activate() override { ++activations; }
    bool activate_application(const std::string& id) override;
    KeyWindow key_window_kind() const override;
    void close_key_window() override;
    void terminate() override;

    void show_open_panel(Window* window, const OpenPanel& panel,
                         std::function<void(std::vector<std::string>)> done) override {
        panels.push_back({window, panel, std::move(done)});
    }
    void show_alert(const Alert& alert) override { alerts.push_back(alert); }
    void read_pasteboard(std::function<void(Pasteboard)> done) override { done(pasteboard); }

    // Answers the oldest open sheet (`text` is what its field holds, when it has one; `choice` the item
    // chosen in its pop-up menu, -1 for the one it opened with).
    void answer_sheet(int button, const std::string& text = std::string(), int choice = -1);
    // Answers the oldest open file chooser with these paths (empty: cancelled).
    void answer_panel(std::vector<std::string> chosen) {
        auto p = std::move(panels.front());
        panels.erase(panels.begin());
        p.done(std::move(chosen));
    }

    struct Panel {
        Window* window;
        OpenPanel panel;
        std::function<void(std::vector<std::string>)> done;
    };
    std::vector<Panel> panels;
    std::vector<Alert> alerts;
    Pasteboard pasteboard;

    struct Sheet {
        Window* window;
        Alert alert;
        std::function<void(int, int, std::string)> done;  // button, choice, text
    };
    std::vector<FakeWindow*> windows;  // open windows, in order of creation
    std::vector<Sheet> sheets;
    std::optional<Menu> menu;
    int menu_builds = 0;  // times the whole menu was set
    struct ItemState {
        bool enabled, checked;
    };
    std::map<std::string, ItemState> item_states;  // "<action> <represented>" -> last state set since the build
    MenuObserver* menu_observer = nullptr;
    std::optional<KeyPress> key_press;
    std::vector<std::string> sent_actions;
    // The shown item with this action and represented value, or null.
    MenuItem* find_item(const std::string& action, const std::string& represented);
    int activations = 0;
    std::vector<std::string> running_apps;    // identifiers activate_application finds
    std::vector<std::string> activated_apps;  // identifiers it brought forward
    bool other_key = false;                   // a window that is no editor's has the keyboard
    int other_closed = 0;
    AppEvents* events = nullptr;
    bool terminated = false;
    int terminate_requests = 0;

    void make_key(FakeWindow* w);
    void forget(FakeWindow* w);
};

}  // namespace talvora::platform
