/*
 * Runs the program as a GTK application: it serves editor pages to WebKit over a custom scheme,
 * turns the portable menu description into GActions with accelerators, and shows alerts and
 * sheets. run() or start() stores the AppEvents before the application starts up. A chosen menu
 * item then reaches an ActionTarget, which leads either to AppEvents::perform or to
 * first_responder(), and from there to a window or the web view in front. The frames list,
 * last_active and the menu tables in Impl are shared by these paths. set_main_menu() has to run
 * before item states can be set or keys matched, since it fills the tables that those lookups use.
 */
#include "platform/linux/gtk_desktop.h"

#include <libsoup/soup.h>

#include <map>
#include <memory>

#include "platform/linux/gtk_private.h"

namespace talvora::platform {

namespace {

// ---- the page scheme

void release_bytes(gpointer data) { delete static_cast<std::shared_ptr<const Bytes>*>(data); }

// One registration on the default web context serves the editors' web views, so the handler is
// found through the view that sent the request. A view without a handler gets a NOT_FOUND error
// instead of a response.
void answer_request(WebKitURISchemeRequest* request, gpointer) {
    SchemeHandler* scheme = scheme_of(webkit_uri_scheme_request_get_web_view(request));
    if (!scheme) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no editor serves this page");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    // The handler gets the path percent-decoded: "/a%20b" arrives as "/a b". When the escapes are
    // malformed the decoder returns null and the raw path is passed on; a missing path counts as
    // "/".
    const char* raw = webkit_uri_scheme_request_get_path(request);
    std::string path = raw ? raw : "/";
    if (char* decoded = g_uri_unescape_string(path.c_str(), nullptr)) {
        path = decoded;
        g_free(decoded);
    }
    SchemeResponse r = scheme->answer(path);
    // The body is not copied. A heap-held shared_ptr keeps it alive while the GBytes points into
    // it, and release_bytes drops that reference when the last user of the bytes lets go, which
    // may be long after this function returns. A null body becomes an empty one.
    auto* keep = new std::shared_ptr<const Bytes>(r.body ? r.body : bytes_of(""));
    GBytes* bytes = g_bytes_new_with_free_func((*keep)->data(), (*keep)->size(), release_bytes, keep);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.status == 200 ? "OK" : "Not Found");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) {
        if (k == "Content-Type") webkit_uri_scheme_response_set_content_type(response, v.c_str());
        soup_message_headers_replace(headers, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- menus

GtkWidget* find_menubar(GtkWidget* w);

// Drops one trailing colon, so the selector "selectAll:" becomes the action name "selectAll". Menu
// building and the lookups by selector both go through here and must agree on the result.
std::string action_name(const std::string& selector) {
    std::string s = selector;
    if (!s.empty() && s.back() == ':') s.pop_back();
    return s;
}

// Actions answered by the platform on Linux; the macOS-only ones are not listed and are left out.
const std::vector<std::string> kResponderActions = {"terminate:", "cut:", "copy:", "paste:", "selectAll:", "undo:", "redo:",
                                                    "toggleFullScreen:", "performMiniaturize:", "performZoom:",
                                                    "arrangeInFront:"};

// Separators, delegate items and entries without an action pass. Other selectors must be in the
// list with their colon, since the comparison is made before action_name() strips it.
bool shown_on_linux(const MenuItem& item) {
    if (item.separator || item.to_delegate || item.action.empty()) return true;
    for (const auto& a : kResponderActions)
        if (a == item.action) return true;
    return false;
}

// Handed to the signal handlers as a raw pointer, so it has to live as long as the action it is
// connected to. The represented string is filled for stateful items; shared actions get theirs as
// the activation parameter instead and leave it empty.
struct ActionTarget {
    GtkDesktop::Impl* desktop;
    std::string selector;
    bool to_delegate;
    std::string represented;  // items with actions of their own carry it here
};

// Having an "activate" handler replaces GSimpleAction's built-in toggling of a boolean state.
// Choosing the item therefore leaves its check mark alone until set_menu_item_state() changes it.
void on_item_action(GSimpleAction*, GVariant*, gpointer data) {
    auto* t = static_cast<ActionTarget*>(data);
    if (t->desktop->events) t->desktop->events->perform(t->selector, t->represented);
}

// Translates a key event's state into the portable flags: Ctrl counts as kCommand and Super as
// kControl. Ctrl+Shift gives kCommand | kShift; other bits, such as Caps Lock, are dropped.
unsigned modifiers_of(GdkModifierType state) {
    unsigned m = 0;
    if (state & GDK_CONTROL_MASK) m |= kCommand;
    if (state & GDK_ALT_MASK) m |= kOption;
    if (state & GDK_SUPER_MASK) m |= kControl;
    if (state & GDK_SHIFT_MASK) m |= kShift;
    return m;
}

// Handler of the actions shared by selector. An activation without a parameter passes an empty
// represented string to the delegate; the responder path has no use for the parameter and ignores
// it.
void on_action(GSimpleAction*, GVariant* parameter, gpointer data) {
    auto* t = static_cast<ActionTarget*>(data);
    const std::string represented = parameter ? g_variant_get_string(parameter, nullptr) : "";
    if (t->to_delegate) {
        if (t->desktop->events) t->desktop->events->perform(t->selector, represented);
    } else {
        t->desktop->first_responder(t->selector);
    }
}

}  // namespace

// Builds the string GTK parses as a shortcut: "s" with kCommand | kShift gives
// "<Primary><Shift>s". An empty result means no accelerator, and the callers test for it before
// registering anything.
std::string gtk_accelerator(const std::string& key, unsigned modifiers) {
    if (key.empty()) return "";
    // The full-screen combination becomes plain F11, without modifiers, and returns before the
    // general path can add any.
    if (key == "f" && (modifiers & kCommand) && (modifiers & kControl)) return "F11";
    std::string acc;
    if (modifiers & kCommand) acc += "<Primary>";
    if (modifiers & kControl) acc += "<Control>";
    if (modifiers & kOption) acc += "<Alt>";
    if (modifiers & kShift) acc += "<Shift>";
    // Yields -1 for invalid and -2 for incomplete UTF-8. It judges the first character alone, so
    // the length test that follows is still needed to refuse longer strings.
    const gunichar c = g_utf8_get_char_validated(key.c_str(), static_cast<gssize>(key.size()));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return "";
    if (g_utf8_strlen(key.c_str(), static_cast<gssize>(key.size())) != 1) return "";  // a word, not a key
    // Keys without a character of their own: arrows and function keys in the private-use range,
    // and control characters.
    static const std::map<gunichar, guint> special = {
        {0x08, GDK_KEY_BackSpace}, {0x0D, GDK_KEY_Return}, {0x1B, GDK_KEY_Escape}, {0x09, GDK_KEY_Tab},
        {0xF700, GDK_KEY_Up},      {0xF701, GDK_KEY_Down},  {0xF702, GDK_KEY_Left},  {0xF703, GDK_KEY_Right},
    };
    // The special table is asked first, then the function-key range, then the ordinary characters.
    // 0xF704 gives F1 and 0xF717, nineteen further, gives F20.
    guint keyval = 0;
    if (auto it = special.find(c); it != special.end())
        keyval = it->second;
    else if (c >= 0xF704 && c <= 0xF717)
        keyval = GDK_KEY_F1 + (c - 0xF704);
    else
        keyval = gdk_unicode_to_keyval(c);
    // Accelerator strings spell keys by name, not by character: a comma with kCommand becomes
    // "<Primary>comma".
    const char* name = gdk_keyval_name(keyval);
    if (!name) return "";
    return acc + name;
}

// ---- the desktop's state

void GtkDesktop::Impl::ensure_scheme() {
    // Called before an editor's web view is made, so the scheme is known by the time a page loads.
    // The style calls below use the default display, which GtkApplication opens during its
    // startup; an editor must not be created earlier than that.
    if (scheme_registered) return;
    scheme_registered = true;
    static bool once = false;  // the default web context keeps its schemes for the life of the process
    if (once) return;
    once = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "drelm", answer_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "drelm");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "drelm");
    // The page is dark; so is the frame around it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window.talvora-editor { background-color: rgb(27,27,27); }", -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// Null while no editor window has the focus, for instance when a dialog or another program has it.
// Menu and editing code then falls back on last_active.
Frame* GtkDesktop::Impl::active_frame() const {
    for (Frame* f : frames)
        if (f->is_active()) return f;
    return nullptr;
}

// Takes the frame off the books without deleting it. When it was the last active one, the newest
// remaining frame takes its place, so last_active does not point at a frame that is gone. A
// nonzero last_window_check means a check is already queued, which keeps it to one at a time;
// closing keeps the destructor from queueing one.
void GtkDesktop::Impl::forget(Frame* f) {
    frames.erase(std::remove(frames.begin(), frames.end(), f), frames.end());
    if (last_active == f) last_active = frames.empty() ? nullptr : frames.back();
    // Looked at once the current change is over: a tab moving to a window of its own leaves none for a
    // moment.
    if (frames.empty() && options.quit_with_last_window && !closing && !last_window_check)
        last_window_check = g_idle_add(+[](gpointer data) -> gboolean {
            auto* d = static_cast<Impl*>(data);
            // Cleared before terminate() because the source ends with this call. A stale id would
            // later be handed to g_source_remove by the destructor, and would keep forget() from
            // queueing another check after should_terminate() has refused.
            d->last_window_check = 0;
            if (d->frames.empty()) d->owner.terminate();
            return G_SOURCE_REMOVE;
        }, this);
}

// Goes by the selected tab of the active frame, or of the last active one, and not by which widget
// has the keyboard focus. Null without a frame or a selected tab.
WebKitWebView* GtkDesktop::Impl::focused_view() const {
    Frame* f = active_frame() ? active_frame() : last_active;
    Tab* t = f ? f->selected() : nullptr;
    return t ? WEBKIT_WEB_VIEW(t->page()) : nullptr;
}

// Carries out the standard selectors that have no delegate. Quitting and raising the windows come
// before the frame test, as they must work with no editor window; the rest does nothing without
// one. A selector that matches no branch is ignored.
void GtkDesktop::Impl::first_responder(const std::string& action) {
    Frame* f = active_frame() ? active_frame() : last_active;
    if (action == "terminate:") return owner.terminate();
    if (action == "arrangeInFront:") {
        for (Frame* fr : frames) gtk_window_present(fr->window());
        // Presented a second time, after the others, so that the window in use ends up in front.
        if (f) gtk_window_present(f->window());
        return;
    }
    if (!f) return;
    if (action == "toggleFullScreen:") {
        if (gtk_window_is_fullscreen(f->window()))
            gtk_window_unfullscreen(f->window());
        else
            gtk_window_fullscreen(f->window());
    } else if (action == "performMiniaturize:") {
        gtk_window_minimize(f->window());
    } else if (action == "performZoom:") {
        if (gtk_window_is_maximized(f->window()))
            gtk_window_unmaximize(f->window());
        else
            gtk_window_maximize(f->window());
    } else if (WebKitWebView* v = focused_view()) {
        // Keys keep their colon, since first_responder() gets the full selector and not the
        // shortened action name. WebKit carries the command out in the page.
        static const std::map<std::string, const char*> editing = {{"cut:", WEBKIT_EDITING_COMMAND_CUT},
                                                                   {"copy:", WEBKIT_EDITING_COMMAND_COPY},
                                                                   {"paste:", WEBKIT_EDITING_COMMAND_PASTE},
                                                                   {"selectAll:", WEBKIT_EDITING_COMMAND_SELECT_ALL},
                                                                   {"undo:", WEBKIT_EDITING_COMMAND_UNDO},
                                                                   {"redo:", WEBKIT_EDITING_COMMAND_REDO}};
        if (auto it = editing.find(action); it != editing.end()) webkit_web_view_execute_editing_command(v, it->second);
    }
}

// ---- the desktop

GtkDesktop::GtkDesktop(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
    // HANDLES_OPEN makes files given at launch arrive through "open" instead of "activate".
    // Without NON_UNIQUE a second launch with the same id hands its request to the process already
    // running, which is what makes the later "activate" and "open" signals arrive there.
    GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
    if (!impl_->options.unique) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    impl_->app = gtk_application_new(impl_->options.app_id.c_str(), flags);
    Impl* d = impl_.get();
    // Emitted once, before the first "activate" or "open", so did_finish_launching() comes ahead
    // of open_urls() even when the program is launched with files.
    g_signal_connect(impl_->app, "startup", G_CALLBACK(+[](GApplication* app, gpointer data) {
                         auto* d = static_cast<Impl*>(data);
                         g_application_hold(app);  // let go at quitting: the application waits for its first window
                         if (d->events) d->events->did_finish_launching();
                     }),
                     d);
    // The first activation is the launch and is swallowed; a later one means the user started the
    // program again. A launch with files brings "open" instead, and start() brings neither, so
    // both set the flag themselves and the next activation counts as a reopening.
    g_signal_connect(impl_->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* d = static_cast<Impl*>(data);
                         if (!d->activated_once) {  // the launch itself
                             d->activated_once = true;
                             return;
                         }
                         bool visible = false;
                         for (Frame* f : d->frames) visible = visible || gtk_widget_get_visible(GTK_WIDGET(f->window()));
                         if (d->events) d->events->should_handle_reopen(visible);
                         // last_active is read after the event, so a change made while handling
                         // the reopening is taken into account.
                         if (d->last_active) gtk_window_present(d->last_active->window());
                     }),
                     d);
    g_signal_connect(impl_->app, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint n, gchar*, gpointer data) {
                         auto* d = static_cast<Impl*>(data);
                         d->activated_once = true;
                         std::vector<std::string> urls;
                         for (gint i = 0; i < n; ++i) {
                             char* uri = g_file_get_uri(files[i]);
                             urls.emplace_back(uri);
                             g_free(uri);
                         }
                         if (d->events) d->events->open_urls(urls);
                     }),
                     d);
}

GtkDesktop::~GtkDesktop() {
    // Set first, so that the frames deleted below queue no new last-window check. A check already
    // queued holds a raw pointer to Impl and has to be removed. The loop below ends because a
    // deleted frame leaves the list, so a frame's destruction must keep taking it off.
    impl_->closing = true;
    if (impl_->last_window_check) g_source_remove(impl_->last_window_check);
    while (!impl_->frames.empty()) delete impl_->frames.back();
    if (impl_->menubar) g_object_unref(impl_->menubar);
    for (auto& k : impl_->page_keys) g_object_unref(k.trigger);
    g_object_unref(impl_->app);
}

int GtkDesktop::run(AppEvents& events, int argc, char** argv) {
    // Stored before the application runs, as the startup handler already uses it. The call blocks
    // until the application quits, and events must stay alive that long.
    impl_->events = &events;
    return g_application_run(G_APPLICATION(impl_->app), argc, argv);
}

// Starts the application without running its main loop, for a caller that turns the loop itself.
// Registering emits "startup", so did_finish_launching() is called before this returns. No
// "activate" follows, hence the flag is set here. False means that registration failed.
bool GtkDesktop::start(AppEvents& events) {
    impl_->events = &events;
    impl_->activated_once = true;
    GError* error = nullptr;
    const bool ok = g_application_register(G_APPLICATION(impl_->app), nullptr, &error);
    if (error) {
        g_warning("the application could not start: %s", error->message);
        g_error_free(error);
    }
    return ok;
}

EditorSurface GtkDesktop::create_editor_surface(WindowDelegate& window, WebViewDelegate& page, SchemeHandler& scheme) {
    // The order counts: the scheme comes before the web view, and the web view before the tab,
    // which is built around its widget. The caller owns both parts of the result.
    impl_->ensure_scheme();
    auto web = std::make_unique<GtkWebViewImpl>(page, scheme);
    auto tab = std::make_unique<Tab>(*impl_, window, web->view());
    return {std::move(tab), std::move(web)};
}

// An alert dialog, modal for `parent` when given.
// `done` gets the button, the item chosen in the alert's pop-up menu (-1 without one) and the field's text.
static void present_alert(GtkWindow* parent, const Alert& alert, std::function<void(int, int, std::string)> done) {
    // GTK marks its message dialogs as deprecated, so the warnings are silenced as far as the
    // matching END. The function returns at once; the answer reaches `done` later, from the
    // response handler.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               alert.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_NONE, "%s", alert.message.c_str());
    if (!alert.informative.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informative.c_str());
    // The button's index is its response id. Answers of GTK's own, such as closing the dialog, are
    // negative and so cannot be mistaken for a button.
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        std::string title = alert.buttons[i].title;
        // The key equivalent becomes the button's mnemonic.
        if (!alert.buttons[i].key.empty()) {
            // The key is looked up as written and, failing that, with its first letter in upper
            // case. Key "d" turns "Don't Save" into "_Don't Save", while key "s" turns "Save as"
            // into "Save a_s", because the exact match is tried first. A key that is not in the
            // title leaves it unchanged.
            const std::string k = alert.buttons[i].key;
            size_t at = title.find(k);
            if (at == std::string::npos) {
                std::string upper = k;
                upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
                at = title.find(upper);
            }
            if (at != std::string::npos) title = title.substr(0, at) + "_" + title.substr(at);
        }
        GtkWidget* b = gtk_dialog_add_button(GTK_DIALOG(dialog), title.c_str(), static_cast<int>(i));
        gtk_button_set_use_underline(GTK_BUTTON(b), TRUE);
    }
    // Enter in the dialog or in its field answers with the first button, so the order of
    // alert.buttons decides what Enter does.
    if (!alert.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    GtkWidget* menu = nullptr;
    if (alert.choice) {
        // A null-terminated array of pointers into the alert's strings. GTK copies the strings
        // while it makes the list, so the array need not outlive the call.
        std::vector<const char*> items;
        for (const auto& item : alert.choice->items) items.push_back(item.c_str());
        items.push_back(nullptr);
        menu = gtk_drop_down_new_from_strings(items.data());
        // An index outside the list is ignored and the drop-down stays on its first item.
        if (alert.choice->selected >= 0 && size_t(alert.choice->selected) < alert.choice->items.size())
            gtk_drop_down_set_selected(GTK_DROP_DOWN(menu), guint(alert.choice->selected));
        gtk_widget_set_size_request(menu, alert.choice->width, alert.choice->height);
        gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), menu);
    }
    GtkWidget* entry = nullptr;
    if (alert.field) {
        // A password entry is not a GtkEntry, so the GtkEntry setters do not apply and its
        // properties are set by name. Both kinds implement GtkEditable, through which the response
        // handler reads the text.
        entry = alert.field->secure ? gtk_password_entry_new() : gtk_entry_new();
        if (alert.field->secure) {
            gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(entry), FALSE);
            g_object_set(entry, "placeholder-text", alert.field->placeholder.c_str(), "activates-default", TRUE, nullptr);
        } else {
            gtk_entry_set_placeholder_text(GTK_ENTRY(entry), alert.field->placeholder.c_str());
            gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        }
        gtk_widget_set_size_request(entry, alert.field->width, alert.field->height);
        gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
        gtk_widget_grab_focus(entry);
    }
    using FieldDone = std::function<void(int, int, std::string)>;
    // Owned by the signal connection: the destroy notify passed with the handler deletes it when
    // the closure goes, whether or not the dialog was ever answered.
    auto* cb = new FieldDone(std::move(done));
    // Null is stored when the alert has no field or no menu, and the handler tests for that.
    g_object_set_data(G_OBJECT(dialog), "talvora-field", entry);
    g_object_set_data(G_OBJECT(dialog), "talvora-choice", menu);
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, int response, gpointer data) {
                              auto* f = static_cast<FieldDone*>(data);
                              // Moved out and emptied first. Destroying the dialog can free the
                              // closure together with `f`, and a second response would find an
                              // empty function and call nothing.
                              auto call = std::move(*f);
                              *f = nullptr;
                              // Text and choice are read before the dialog is destroyed, as the
                              // widgets go with it. `done` runs after that, so it can put up
                              // another alert without this one still on screen.
                              std::string text;
                              if (auto* field = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(dlg), "talvora-field")))
                                  text = gtk_editable_get_text(GTK_EDITABLE(field));
                              int chosen = -1;
                              if (auto* m = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(dlg), "talvora-choice"))) {
                                  const guint at = gtk_drop_down_get_selected(GTK_DROP_DOWN(m));
                                  if (at != GTK_INVALID_LIST_POSITION) chosen = int(at);
                              }
                              gtk_window_destroy(GTK_WINDOW(dlg));
                              if (call) call(response >= 0 ? response : -1, chosen, std::move(text));
                          }),
                          cb, +[](gpointer data, GClosure*) { delete static_cast<FieldDone*>(data); },
                          GConnectFlags(0));
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_present(GTK_WINDOW(dialog));
}

void GtkDesktop::show_sheet(Window& window, const Alert& alert, std::function<void(int)> done) {
    // The dialog belongs to the window of the tab's frame. A tab that is in no frame yet, or a
    // window that is not a Tab, gets a dialog without a parent.
    auto* tab = dynamic_cast<Tab*>(&window);
    present_alert(tab && tab->frame ? tab->frame->window() : nullptr, alert,
                  [done = std::move(done)](int button, int, std::string) { done(button); });
}

void GtkDesktop::show_field_sheet(Window& window, const Alert& alert, std::function<void(int, std::string)> done) {
    // Same choice of parent as for a plain sheet. The text is passed on whichever way the dialog
    // was answered, so `done` has to look at the button (-1 when none was pressed) before using
    // it.
    auto* tab = dynamic_cast<Tab*>(&window);
    present_alert(tab && tab->frame ? tab->frame->window() : nullptr, alert,
                  [done = std::move(done)](int button, int, std::string text) { done(button, std::move(text)); });
}

void GtkDesktop::show_choice_sheet(Window& window, const Alert& alert, std::function<void(int, int, std::string)> done) {
    auto* tab = dynamic_cast<Tab*>(&window);
    present_alert(tab && tab->frame ? tab->frame->window() : nullptr, alert, std::move(done));
}

void GtkDesktop::show_alert(const Alert& alert) {
    // Takes the active frame alone, without falling back on last_active: with no editor window in
    // front the alert stands on its own. The answer is discarded.
    Frame* f = impl_->active_frame();
    present_alert(f ? f->window() : nullptr, alert, [](int, int, std::string) {});
}

// Makes two kinds of action. A stateful item gets one of its own, "item-N", thrown away when the
// next menu is set. Other items share one action per selector, which stays between calls and takes
// the represented string as its parameter. Keys and enabled states are collected while building
// and applied at the end, because several items can share an action.
void GtkDesktop::set_main_menu(const Menu& menu) {
    GtkApplication* app = impl_->app;
    // Held by unique_ptr so that the addresses given to the signal handlers stay valid when the
    // vector grows.
    static std::vector<std::unique_ptr<ActionTarget>> targets;  // live as long as the actions
    std::map<std::string, std::vector<std::string>> accels;
    std::map<std::string, bool> enabled;

    std::function<GMenu*(const std::vector<MenuItem>&)> build = [&](const std::vector<MenuItem>& items) {
        GMenu* whole = g_menu_new();
        GMenu* section = g_menu_new();
        // Ends the current section and begins a fresh one. GTK draws the separators between
        // sections, and empty ones are dropped, so "A, separator, separator, B" gives two sections
        // and a single line.
        auto flush = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(whole, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const MenuItem& item : items) {
            if (item.separator) {
                flush();
                continue;
            }
            if (!shown_on_linux(item)) continue;
            if (item.stateful && item.submenu.empty()) {
                // The serial is not reset here, so the names of an earlier menu do not come back:
                // after a menu with item-1 to item-3 the next one starts at item-4.
                const std::string name = "item-" + std::to_string(++impl_->item_serial);
                GSimpleAction* a = g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(item.checked));
                g_simple_action_set_enabled(a, item.enabled);
                targets.push_back(std::make_unique<ActionTarget>(
                    ActionTarget{impl_.get(), item.action, item.to_delegate, item.represented}));
                g_signal_connect(a, "activate", G_CALLBACK(on_item_action), targets.back().get());
                g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
                g_object_unref(a);
                impl_->stateful_names.push_back(name);
                // Selector and represented string, joined by a space, identify the item for
                // set_menu_item_state() and item_info(). With two items of the same pair, the
                // later one is found.
                impl_->page_actions[item.action + " " + item.represented] = name;
                GMenuItem* mi = g_menu_item_new(item.title.c_str(), ("app." + name).c_str());
                // These keys are not given to GTK as application accelerators. page_key() matches
                // them itself, so that the handler can ask which key was pressed; the "accel"
                // attribute merely shows the key in the menu. page_keys keeps the trigger's
                // reference until the next menu or the destructor.
                if (const std::string acc = gtk_accelerator(item.key, item.modifiers); !acc.empty()) {
                    if (GtkShortcutTrigger* trigger = gtk_shortcut_trigger_parse_string(acc.c_str())) {
                        impl_->page_keys.push_back({trigger, name});
                        impl_->page_accels[name] = acc;
                        g_menu_item_set_attribute(mi, "accel", "s", acc.c_str());
                    }
                }
                g_menu_append_item(section, mi);
                g_object_unref(mi);
                continue;
            }
            // An entry with a submenu is a heading: its own action and key are not used.
            if (!item.submenu.empty()) {
                GMenu* sub = build(item.submenu);
                g_menu_append_submenu(section, item.title.c_str(), G_MENU_MODEL(sub));
                g_object_unref(sub);
                continue;
            }
            const std::string name = action_name(item.action);
            if (!name.empty()) {
                if (const std::string acc = gtk_accelerator(item.key, item.modifiers); !acc.empty()) {
                    auto& list = accels[name];
                    if (std::find(list.begin(), list.end(), acc) == list.end()) list.push_back(acc);
                }
                // Several items can share one action, which stays usable if one of them is
                // enabled: a disabled "copy:" in one menu and an enabled one in another leave it
                // on.
                enabled[name] = enabled.count(name) ? (enabled[name] || item.enabled) : item.enabled;
                // Whether an action takes a parameter is fixed when it is made. If the items of a
                // selector change between having a represented string and having none, a new
                // action has to replace the old one of that name, or GTK would grey out an item
                // whose target does not fit.
                const bool parameter = !item.represented.empty();
                if (!g_action_map_lookup_action(G_ACTION_MAP(app), name.c_str()) ||
                    (parameter != (g_action_get_parameter_type(g_action_map_lookup_action(G_ACTION_MAP(app),
                                                                                          name.c_str())) != nullptr))) {
                    GSimpleAction* a = g_simple_action_new(name.c_str(), parameter ? G_VARIANT_TYPE_STRING : nullptr);
                    targets.push_back(std::make_unique<ActionTarget>(ActionTarget{impl_.get(), item.action, item.to_delegate, ""}));
                    g_signal_connect(a, "activate", G_CALLBACK(on_action), targets.back().get());
                    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
                    g_object_unref(a);
                }
            }
            if (item.hidden) continue;  // its key equivalent stays on the action
            GMenuItem* mi = g_menu_item_new(item.title.c_str(), nullptr);
            if (!name.empty()) {
                const std::string detailed = "app." + name;
                if (!item.represented.empty())
                    g_menu_item_set_action_and_target_value(mi, detailed.c_str(), g_variant_new_string(item.represented.c_str()));
                else
                    g_menu_item_set_detailed_action(mi, detailed.c_str());
            }
            g_menu_append_item(section, mi);
            g_object_unref(mi);
        }
        // Adds the last section. As flush() leaves a new, empty one behind, that one is released
        // next.
        flush();
        g_object_unref(section);
        return whole;
    };

    // The items of the menu shown before go with it.
    for (const std::string& name : impl_->stateful_names) g_action_map_remove_action(G_ACTION_MAP(app), name.c_str());
    // Emptied before build() runs, since build() fills these tables again; done later, this would
    // throw the new items away.
    impl_->stateful_names.clear();
    impl_->page_actions.clear();
    impl_->page_accels.clear();
    for (auto& k : impl_->page_keys) g_object_unref(k.trigger);
    impl_->page_keys.clear();

    GMenu* bar = g_menu_new();
    for (const MenuItem& top : menu.menus) {
        GMenu* sub = build(top.submenu);
        g_menu_append_submenu(bar, top.title.c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
    }
    // Actions the new menu does not bind keep no accelerators from an earlier one.
    if (gchar** described = gtk_application_list_action_descriptions(app)) {
        for (gchar** d = described; *d; ++d) {
            const std::string detailed = *d;
            // "app.copy" becomes "copy", the form in which accels is keyed.
            const std::string bare = detailed.rfind("app.", 0) == 0 ? detailed.substr(4) : detailed;
            if (!accels.count(bare)) {
                // An empty list takes the action's accelerators away.
                const char* none[] = {nullptr};
                gtk_application_set_accels_for_action(app, detailed.c_str(), none);
            }
        }
        g_strfreev(described);
    }
    for (const auto& [name, list] : accels) {
        std::vector<const char*> v;
        for (const auto& a : list) v.push_back(a.c_str());
        v.push_back(nullptr);
        gtk_application_set_accels_for_action(app, ("app." + name).c_str(), v.data());
    }
    // Touches the shared actions named in this menu. One left from an earlier menu stays
    // registered with the state it had.
    for (const auto& [name, on] : enabled)
        if (GAction* a = g_action_map_lookup_action(G_ACTION_MAP(app), name.c_str()))
            g_simple_action_set_enabled(G_SIMPLE_ACTION(a), on);
    // One menu-bar model for the application's life, its contents replaced: windows that show a menu
    // bar follow changes of their model's items, not a new model.
    if (!impl_->menubar) {
        impl_->menubar = g_menu_new();
        gtk_application_set_menubar(app, G_MENU_MODEL(impl_->menubar));
    }
    g_menu_remove_all(impl_->menubar);
    // The copied items keep references to their submenus, so the temporary bar can be released
    // afterwards.
    for (int i = 0; i < g_menu_model_get_n_items(G_MENU_MODEL(bar)); ++i) {
        GMenuItem* top = g_menu_item_new_from_model(G_MENU_MODEL(bar), i);
        g_menu_append_item(impl_->menubar, top);
        g_object_unref(top);
    }
    g_object_unref(bar);
    // Replacing the contents can give the windows new popovers, which do not have the observer's
    // handlers yet.
    for (Frame* f : impl_->frames) impl_->watch_menubar(f);
}

void GtkDesktop::set_menu_item_state(const std::string& action, const std::string& represented, bool enabled,
                                     bool checked) {
    // A pair the current menu does not hold is ignored. Setting the state directly updates the
    // check mark without activating the item, so no perform() results from it.
    auto it = impl_->page_actions.find(action + " " + represented);
    if (it == impl_->page_actions.end()) return;
    GAction* a = g_action_map_lookup_action(G_ACTION_MAP(impl_->app), it->second.c_str());
    if (!a) return;
    g_simple_action_set_enabled(G_SIMPLE_ACTION(a), enabled);
    g_simple_action_set_state(G_SIMPLE_ACTION(a), g_variant_new_boolean(checked));
}

void GtkDesktop::set_menu_observer(MenuObserver* observer) { impl_->menu_observer = observer; }

// Holds a value just while page_key() is running an item's action. An item chosen with the mouse
// or through activate_item() yields nothing, which tells the two apart.
std::optional<KeyPress> GtkDesktop::current_key_press() const { return impl_->key_press; }

void GtkDesktop::send_action(const std::string& action) { impl_->first_responder(action); }

std::optional<GtkDesktop::ItemInfo> GtkDesktop::item_info(const std::string& action,
                                                         const std::string& represented) const {
    // The same key as in set_main_menu(), so stateful items alone are found. The accelerator stays
    // empty for an item without a usable key.
    auto it = impl_->page_actions.find(action + " " + represented);
    if (it == impl_->page_actions.end()) return std::nullopt;
    GAction* a = g_action_map_lookup_action(G_ACTION_MAP(impl_->app), it->second.c_str());
    if (!a) return std::nullopt;
    ItemInfo info;
    info.name = it->second;
    info.enabled = g_action_get_enabled(a);
    // Returns a new reference, or null for an action without state, which counts as unchecked.
    GVariant* state = g_action_get_state(a);
    info.checked = state && g_variant_get_boolean(state);
    if (state) g_variant_unref(state);
    if (auto acc = impl_->page_accels.find(it->second); acc != impl_->page_accels.end()) info.accel = acc->second;
    return info;
}

// Takes the same path as a click, ending in on_item_action(). A disabled item stays inert, since
// GSimpleAction ignores activation while disabled.
void GtkDesktop::activate_item(const std::string& action, const std::string& represented) {
    if (auto info = item_info(action, represented))
        g_action_group_activate_action(G_ACTION_GROUP(impl_->app), info->name.c_str(), nullptr);
}

std::vector<std::string> GtkDesktop::menu_titles() const {
    std::vector<std::string> out;
    if (!impl_->menubar) return out;
    GMenuModel* m = G_MENU_MODEL(impl_->menubar);
    for (int i = 0; i < g_menu_model_get_n_items(m); ++i) {
        gchar* label = nullptr;
        if (g_menu_model_get_item_attribute(m, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
            out.emplace_back(label);
            g_free(label);
        }
    }
    return out;
}

GtkApplication* GtkDesktop::application() const { return impl_->app; }

std::vector<GtkWidget*> GtkDesktop::menubar_popovers() const {
    std::vector<GtkWidget*> out;
    Frame* f = impl_->active_frame() ? impl_->active_frame() : impl_->last_active;
    if (!f) return out;
    // Watched first, so that the popovers handed out already report to the observer. The search
    // relies on how GTK nests its menu bar: the bar's children are the headings, and each popover
    // is a child of its heading. The pointers are borrowed.
    impl_->watch_menubar(f);
    GtkWidget* bar = find_menubar(GTK_WIDGET(f->window()));
    for (GtkWidget* item = bar ? gtk_widget_get_first_child(bar) : nullptr; item; item = gtk_widget_get_next_sibling(item))
        for (GtkWidget* c = gtk_widget_get_first_child(item); c; c = gtk_widget_get_next_sibling(c))
            if (GTK_IS_POPOVER(c)) out.push_back(c);
    return out;
}

// Tries a key event on the stateful items' shortcuts and returns true when one took it. Disabled
// items are passed over, so a later item with the same key still gets its turn, and false means
// that nothing ran.
bool GtkDesktop::Impl::page_key(GtkEventControllerKey* controller, guint keyval, guint keycode, GdkModifierType state) {
    if (page_keys.empty()) return false;
    GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(controller));
    if (!event) return false;
    for (const PageKey& k : page_keys) {
        if (gtk_shortcut_trigger_trigger(k.trigger, event, FALSE) != GDK_KEY_MATCH_EXACT) continue;
        GAction* a = g_action_map_lookup_action(G_ACTION_MAP(app), k.name.c_str());
        if (!a || !g_action_get_enabled(a)) continue;
        KeyPress press;
        const gunichar c = gdk_keyval_to_unicode(keyval);
        // Control characters and Delete leave the characters empty, so Escape (0x1B) is known by
        // its key code alone. g_unichar_to_utf8 writes no terminator; the zeroed buffer, longer
        // than the six bytes it can write, supplies it.
        if (c >= 0x20 && c != 0x7F) {
            char buf[8] = {};
            g_unichar_to_utf8(c, buf);
            press.characters = buf;
        }
        press.keycode = keycode;
        press.modifiers = modifiers_of(state);
        // Set around the activation, which runs the handler before it returns. Nothing reads `k`
        // afterwards: the handler may set a new menu, which empties page_keys and would leave the
        // loop's reference dangling.
        key_press = press;
        g_action_activate(a, nullptr);
        key_press.reset();
        return true;
    }
    return false;
}

namespace {

// Depth-first search of the widget tree; null when the window has no menu bar in it.
GtkWidget* find_menubar(GtkWidget* w) {
    if (GTK_IS_POPOVER_MENU_BAR(w)) return w;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* bar = find_menubar(c)) return bar;
    return nullptr;
}

// Name of the mark on popovers that already have their handlers, so watch_menubar() can run again
// and again without connecting them twice.
const char* kWatched = "talvora-menu-watched";

// Reports the end of tracking when the last open menu closes. If one menu shows before the
// previous one hides, the count goes 1, 2, 1 and the observer hears nothing in between. The test
// for zero keeps a surplus close from making the count negative.
void menu_closed(GtkDesktop::Impl* d) {
    if (d->open_menus > 0 && --d->open_menus == 0 && d->menu_observer) d->menu_observer->menu_tracking(false);
}

}  // namespace

// Can be called at any time and is repeated whenever popovers may be new. The handlers look up
// menu_observer when they fire, so an observer set later is served too. menu_will_open() is called
// for each menu shown, menu_tracking(true) just for the first.
void GtkDesktop::Impl::watch_menubar(Frame* frame) {
    GtkWidget* bar = find_menubar(GTK_WIDGET(frame->window()));
    if (!bar) return;
    for (GtkWidget* item = gtk_widget_get_first_child(bar); item; item = gtk_widget_get_next_sibling(item)) {
        for (GtkWidget* c = gtk_widget_get_first_child(item); c; c = gtk_widget_get_next_sibling(c)) {
            if (!GTK_IS_POPOVER(c) || g_object_get_data(G_OBJECT(c), kWatched)) continue;
            g_object_set_data(G_OBJECT(c), kWatched, GINT_TO_POINTER(1));
            g_signal_connect(c, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                 auto* d = static_cast<Impl*>(data);
                                 if (d->menu_observer) d->menu_observer->menu_will_open();
                                 if (d->open_menus++ == 0 && d->menu_observer) d->menu_observer->menu_tracking(true);
                             }),
                             this);
            g_signal_connect(c, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) { menu_closed(static_cast<Impl*>(data)); }),
                             this);
            // A menu that goes away while open (its menu bar rebuilt) counts as closed.
            g_signal_connect(c, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                                 if (gtk_widget_get_visible(w)) menu_closed(static_cast<Impl*>(data));
                             }),
                             this);
        }
    }
}

void GtkDesktop::Impl::became_key(Frame* frame) {
    // Done even without an observer, since one may be set after the window has come to the front.
    watch_menubar(frame);
    if (!menu_observer) return;
    if (Tab* t = frame->selected()) menu_observer->window_did_become_key(*t);
}

// Accepts the selector with or without its colon. Stateful items are registered as "item-N" and
// are not found by selector; item_info() is the way to those.
bool GtkDesktop::has_action(const std::string& selector) const {
    return g_action_map_lookup_action(G_ACTION_MAP(impl_->app), action_name(selector).c_str()) != nullptr;
}

// Lists the keys GTK holds for a shared action. Those of stateful items are kept in page_accels
// and do not appear here.
std::vector<std::string> GtkDesktop::accelerators(const std::string& selector) const {
    std::vector<std::string> out;
    gchar** list = gtk_application_get_accels_for_action(impl_->app, ("app." + action_name(selector)).c_str());
    for (gchar** a = list; a && *a; ++a) out.emplace_back(*a);
    g_strfreev(list);
    return out;
}

void GtkDesktop::activate_action(const std::string& selector, const std::string& represented) {
    // The parameter has to fit the action: a represented string for one made from items that carry
    // one, an empty string for the others.
    g_action_group_activate_action(G_ACTION_GROUP(impl_->app), action_name(selector).c_str(),
                                   represented.empty() ? nullptr : g_variant_new_string(represented.c_str()));
}

void GtkDesktop::activate() {
    // Presenting the window (done by the caller) is how an application comes forward here.
}

bool GtkDesktop::activate_application(const std::string&) {
    return false;  // no application with such an identifier can be found on this system
}

KeyWindow GtkDesktop::key_window_kind() const {
    // GTK reports the window focused last, even when the program is no longer in front, hence the
    // extra test of whether it is active. Editor frames are checked first; an alert in front
    // counts as `other`.
    GtkWindow* active = gtk_application_get_active_window(impl_->app);
    for (Frame* f : impl_->frames)
        if (f->is_active()) return KeyWindow::editor;
    if (active && gtk_window_is_active(active)) return KeyWindow::other;
    return KeyWindow::none;
}

void GtkDesktop::close_key_window() {
    // In an editor window this closes the selected tab through its own closing procedure and
    // leaves the window alone. Another active window is sent an ordinary close request.
    for (Frame* f : impl_->frames)
        if (f->is_active()) {
            if (Tab* t = f->selected()) t->perform_close();
            return;
        }
    GtkWindow* active = gtk_application_get_active_window(impl_->app);
    if (active && gtk_window_is_active(active)) gtk_window_close(active);
}

void GtkDesktop::terminate() {
    // The events can refuse, and then nothing has changed. Once they agree, will_terminate() comes
    // before the quit so that it runs while the application still does. The hold taken at startup
    // is released a single time, even if this is called again, because hold and release have to
    // balance.
    if (impl_->events && !impl_->events->should_terminate()) return;
    if (impl_->events) impl_->events->will_terminate();
    if (!impl_->released) g_application_release(G_APPLICATION(impl_->app));
    impl_->released = true;
    g_application_quit(G_APPLICATION(impl_->app));
}

}  // namespace talvora::platform
