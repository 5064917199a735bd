// Frames and tabs: the editor windows on GTK.
#include <algorithm>

#include "platform/linux/gtk_private.h"

namespace talvora::platform {

namespace {

const char* kTabKey = "talvora-tab";

void window_size(int& w, int& h) {
    w = 1440;
    h = 900;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    GListModel* monitors = gdk_display_get_monitors(display);
    if (!monitors || g_list_model_get_n_items(monitors) == 0) return;
    auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, 0));
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    g_object_unref(monitor);
    if (r.width > 0 && r.height > 0) {
        w = r.width;
        h = r.height;
    }
}

}  // namespace

// ---- frames

Frame::Frame(GtkDesktop::Impl& d) : desktop(d) {
    window_ = d.app ? gtk_application_window_new(d.app) : gtk_window_new();
    if (d.app) gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), TRUE);
    int w, h;
    window_size(w, h);
    gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
    gtk_widget_add_css_class(window_, "talvora-editor");
    notebook_ = gtk_notebook_new();
    gtk_notebook_set_scrollable(GTK_NOTEBOOK(notebook_), TRUE);
    gtk_notebook_set_show_border(GTK_NOTEBOOK(notebook_), FALSE);
    gtk_notebook_set_show_tabs(GTK_NOTEBOOK(notebook_), FALSE);
    gtk_widget_set_size_request(notebook_, 980, 620);
    gtk_window_set_child(GTK_WINDOW(window_), notebook_);
    g_signal_connect(window_, "close-request", G_CALLBACK(on_close_request), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
    g_signal_connect(window_, "notify::fullscreened", G_CALLBACK(on_fullscreen), this);
    g_signal_connect(notebook_, "switch-page", G_CALLBACK(on_switch_page), this);
    d.frames.push_back(this);
}

Frame::~Frame() {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(notebook_, this);
    desktop.forget(this);
    gtk_window_destroy(GTK_WINDOW(window_));
}

std::vector<Tab*> Frame::tabs() const {
    std::vector<Tab*> out;
    const int n = gtk_notebook_get_n_pages(notebook());
    for (int i = 0; i < n; ++i)
        if (Tab* t = Tab::of(gtk_notebook_get_nth_page(notebook(), i))) out.push_back(t);
    return out;
}

Tab* Frame::selected() const {
    const int i = gtk_notebook_get_current_page(notebook());
    return i < 0 ? nullptr : Tab::of(gtk_notebook_get_nth_page(notebook(), i));
}

void Frame::insert(Tab& tab, int position) {
    tab.frame = this;
    const int at = gtk_notebook_insert_page(notebook(), tab.page(), tab.label(), position);
    gtk_notebook_set_tab_reorderable(notebook(), tab.page(), TRUE);
    gtk_notebook_set_show_tabs(notebook(), gtk_notebook_get_n_pages(notebook()) > 1);
    gtk_notebook_set_current_page(notebook(), at);
    update_title();
}

void Frame::remove(Tab& tab) {
    const int i = gtk_notebook_page_num(notebook(), tab.page());
    tab.frame = nullptr;
    if (i >= 0) gtk_notebook_remove_page(notebook(), i);
    const int left = gtk_notebook_get_n_pages(notebook());
    if (left == 0) {
        delete this;
        return;
    }
    gtk_notebook_set_show_tabs(notebook(), left > 1);
    update_title();
}

void Frame::update_title() {
    Tab* t = selected();
    gtk_window_set_title(window(), t ? t->title().c_str() : "TALVORA");
}

gboolean Frame::on_close_request(GtkWindow*, gpointer self) {
    auto* f = static_cast<Frame*>(self);
    if (Tab* t = f->selected()) t->perform_close();
    return TRUE;  // the frame goes with its last tab
}

void Frame::on_switch_page(GtkNotebook*, GtkWidget* page, guint, gpointer self) {
    auto* f = static_cast<Frame*>(self);
    if (Tab* t = Tab::of(page)) gtk_window_set_title(f->window(), t->title().c_str());
}

void Frame::on_active(GObject*, GParamSpec*, gpointer self) {
    auto* f = static_cast<Frame*>(self);
    if (f->is_active()) f->desktop.last_active = f;
}

void Frame::on_fullscreen(GObject*, GParamSpec*, gpointer self) {
    auto* f = static_cast<Frame*>(self);
    if (Tab* t = f->selected()) t->delegate().window_did_change_fullscreen(gtk_window_is_fullscreen(f->window()));
}

// ---- tabs

Tab::Tab(GtkDesktop::Impl& desktop, WindowDelegate& delegate, WebKitWebView* view)
    : desktop_(desktop), delegate_(delegate), view_(view) {
    g_object_ref(view_);
    g_object_set_data(G_OBJECT(view_), kTabKey, this);
    label_box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    g_object_ref_sink(label_box_);
    label_ = gtk_label_new("TALVORA");
    gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(label_), 28);
    GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic");
    gtk_button_set_has_frame(GTK_BUTTON(close), FALSE);
    gtk_widget_set_tooltip_text(close, "Close Picture");
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(+[](gpointer self) {
                                 static_cast<Tab*>(self)->perform_close();
                             }),
                             this);
    gtk_box_append(GTK_BOX(label_box_), label_);
    gtk_box_append(GTK_BOX(label_box_), close);
}

Tab::~Tab() {
    if (frame) frame->remove(*this);
    g_object_set_data(G_OBJECT(view_), kTabKey, nullptr);
    g_object_unref(label_box_);
    g_object_unref(view_);
}

Tab* Tab::of(GtkWidget* page) {
    return page ? static_cast<Tab*>(g_object_get_data(G_OBJECT(page), kTabKey)) : nullptr;
}

void Tab::refresh_label() {
    const std::string text = (edited_ ? "\u2022 " : "") + tab_title_;
    gtk_label_set_text(GTK_LABEL(label_), text.c_str());
    // Ellipsized labels ask for no width of their own: ask for the title's, up to the maximum.
    const long chars = g_utf8_strlen(text.c_str(), -1);
    gtk_label_set_width_chars(GTK_LABEL(label_), static_cast<int>(std::min<long>(chars + 3, 28)));
}

void Tab::set_titles(const std::string& title, const std::string& tab_title) {
    title_ = title;
    tab_title_ = tab_title;
    refresh_label();
    if (frame) frame->update_title();
}

void Tab::set_edited(bool edited) {
    edited_ = edited;
    refresh_label();
}

bool Tab::is_selected_tab() const { return frame && frame->selected() == this; }

bool Tab::is_key() const { return is_selected_tab() && frame->is_active(); }

bool Tab::is_main() const { return is_selected_tab() && desktop_.last_active == frame; }

bool Tab::is_visible() const { return is_selected_tab() && gtk_widget_get_visible(GTK_WIDGET(frame->window())); }

bool Tab::is_miniaturized() const {
    if (!frame) return false;
    GdkSurface* s = gtk_native_get_surface(GTK_NATIVE(frame->window()));
    return s && GDK_IS_TOPLEVEL(s) && (gdk_toplevel_get_state(GDK_TOPLEVEL(s)) & GDK_TOPLEVEL_STATE_MINIMIZED);
}

bool Tab::is_fullscreen() const { return frame && gtk_window_is_fullscreen(frame->window()); }

void Tab::set_fullscreen(bool on) {
    if (!frame) return;
    if (on)
        gtk_window_fullscreen(frame->window());
    else
        gtk_window_unfullscreen(frame->window());
}

void Tab::place(Window* host) {
    auto* h = dynamic_cast<Tab*>(host);
    if (h && h->frame) {
        const int at = gtk_notebook_page_num(h->frame->notebook(), h->page());
        h->frame->insert(*this, at + 1);
    } else {
        auto* f = new Frame(desktop_);
        f->insert(*this, 0);
    }
}

void Tab::make_key_and_order_front() {
    if (!frame) return;
    select_tab();
    gtk_window_present(frame->window());
    desktop_.last_active = frame;
    gtk_widget_grab_focus(page());
}

std::vector<Window*> Tab::tab_group() {
    if (!frame) return {this};
    std::vector<Window*> out;
    for (Tab* t : frame->tabs()) out.push_back(t);
    return out;
}

void Tab::select_tab() {
    if (!frame) return;
    const int i = gtk_notebook_page_num(frame->notebook(), page());
    if (i >= 0) gtk_notebook_set_current_page(frame->notebook(), i);
}

void Tab::perform_close() {
    if (closed_) return;
    if (delegate_.window_should_close()) close();
}

void Tab::close() {
    if (closed_) return;
    closed_ = true;
    if (frame) frame->remove(*this);
    delegate_.window_will_close();
}

}  // namespace talvora::platform
