// The GTK desktop's own pieces: frames (top-level windows with a notebook), tabs (the editor windows)
// and web views. Private to app/platform/linux.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/linux/gtk_desktop.h"

namespace talvora::platform {

class Tab;

// A top-level window holding tabs.
class Frame {
public:
    explicit Frame(GtkDesktop::Impl& desktop);
    ~Frame();
    GtkWindow* window() const { return GTK_WINDOW(window_); }
    GtkNotebook* notebook() const { return GTK_NOTEBOOK(notebook_); }
    std::vector<Tab*> tabs() const;
    Tab* selected() const;
    void insert(Tab& tab, int position);
    void remove(Tab& tab);
    void update_title();
    bool is_active() const { return gtk_window_is_active(window()); }

    GtkDesktop::Impl& desktop;

private:
    static gboolean on_close_request(GtkWindow*, gpointer self);
    static void on_switch_page(GtkNotebook*, GtkWidget*, guint, gpointer self);
    static void on_active(GObject*, GParamSpec*, gpointer self);
    static void on_fullscreen(GObject*, GParamSpec*, gpointer self);
    static gboolean on_key(GtkEventControllerKey*, guint keyval, guint keycode, GdkModifierType state, gpointer self);

    GtkWidget* window_;
    GtkWidget* notebook_;
};

class Tab : public Window {
public:
    Tab(GtkDesktop::Impl& desktop, WindowDelegate& delegate, WebKitWebView* view);
    ~Tab() override;

    void set_titles(const std::string& title, const std::string& tab_title) override;
    void set_edited(bool edited) override;
    bool is_edited() const override { return edited_; }
    bool is_key() const override;
    bool is_main() const override;
    bool is_visible() const override;
    bool is_miniaturized() const override;
    bool is_fullscreen() const override;
    void set_fullscreen(bool on) override;
    void place(Window* host) override;
    void make_key_and_order_front() override;
    std::vector<Window*> tab_group() override;
    bool is_selected_tab() const override;
    void select_tab() override;
    void perform_close() override;
    void close() override;

    GtkWidget* page() const { return GTK_WIDGET(view_); }
    GtkWidget* label() const { return label_box_; }
    const std::string& title() const { return title_; }
    WindowDelegate& delegate() { return delegate_; }
    Frame* frame = nullptr;

    static Tab* of(GtkWidget* page);

private:
    void refresh_label();

    GtkDesktop::Impl& desktop_;
    WindowDelegate& delegate_;
    WebKitWebView* view_;
    GtkWidget* label_box_;
    GtkWidget* label_;
    std::string title_ = "TALVORA", tab_title_ = "TALVORA";
    bool edited_ = false;
    bool closed_ = false;
};

// Whether new editor views share the web process of the live ones (on by default; off only to measure).
void share_web_process(bool on);

class GtkWebViewImpl : public WebView {
public:
    GtkWebViewImpl(WebViewDelegate& delegate, SchemeHandler& scheme);
    ~GtkWebViewImpl() override;

    void load(const std::string& url) override;
    void reload() override;
    void evaluate(const std::string& script) override;
    void call_async(const std::string& body, const nlohmann::json& args,
                    std::function<void(ScriptResult)> done) override;
    void remove_message_handlers() override;

    WebKitWebView* view() const { return view_; }
    SchemeHandler& scheme() { return scheme_; }

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

    WebViewDelegate& delegate_;
    SchemeHandler& scheme_;
    WebKitUserContentManager* content_;
    WebKitWebView* view_;
    gulong message_signal_ = 0;
};

// The display's clipboard, its changes counted from first use on (one count for copying and pasting).
GdkClipboard* watched_clipboard();
long clipboard_changes();

// The top-level window of an editor window (null when it has none yet).
GtkWindow* parent_of(Window& window);
// The save and folder choosers of the file services (gtk_files.cpp), window-modal on `window`.
void show_save_chooser(Window& window, const SaveChooser& options,
                       std::function<void(std::optional<std::filesystem::path>)> done);
void show_folder_chooser(Window& window, const FolderChooser& options,
                         std::function<void(std::optional<std::filesystem::path>)> done);

// The scheme handler of a web view made by this layer, or null.
SchemeHandler* scheme_of(WebKitWebView* view);

struct GtkDesktop::Impl {
    GtkDesktop& owner;
    Options options;
    GtkApplication* app = nullptr;
    AppEvents* events = nullptr;
    std::vector<Frame*> frames;
    Frame* last_active = nullptr;
    bool activated_once = false;
    bool scheme_registered = false;
    GMenu* menubar = nullptr;
    MenuObserver* menu_observer = nullptr;
    // The page's items: what each carries to its own stateful action, and their key equivalents,
    // matched by the frames' key controllers (so that a key press reaches the page with its key).
    std::map<std::string, std::string> page_actions;  // "<action> <represented>" -> action name
    std::map<std::string, std::string> page_accels;   // action name -> accelerator
    std::vector<std::string> stateful_names;
    int item_serial = 0;
    struct PageKey {
        GtkShortcutTrigger* trigger;
        std::string name;
    };
    std::vector<PageKey> page_keys;
    std::optional<KeyPress> key_press;  // set while a key press activates a page item

    Impl(GtkDesktop& o, Options opts) : owner(o), options(std::move(opts)) {}
    void ensure_scheme();
    Frame* active_frame() const;
    void forget(Frame* f);
    WebKitWebView* focused_view() const;
    void first_responder(const std::string& action);
    // A key press in a frame: true when it picked one of the page's items.
    bool page_key(GtkEventControllerKey* controller, guint keyval, guint keycode, GdkModifierType state);
    void became_key(Frame* frame);
    // Watches the menus of the frame's menu bar opening and closing (idempotent).
    void watch_menubar(Frame* frame);
    int open_menus = 0;
    guint last_window_check = 0;  // the idle that quits once no editor window is left
    bool closing = false;         // the desktop is going: windows close without quitting
    bool released = false;        // the launch's hold on the application has been let go
};

}  // namespace talvora::platform
