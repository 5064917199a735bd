/*
 * Reports when the application goes from having no active window to having one. The first
 * successful watch call follows present and future windows and records the starting state; later
 * calls only replace the callback. A focus change starts a short timer, and when it fires the
 * windows are looked at afresh and compared with the last settled state.
 */
#include "platform/linux/sync/gtk_app_activity.h"

#include <gtk/gtk.h>

namespace talvora::platform {

namespace {
// How long the focus may take to move from one window to another.
constexpr guint kSettleMs = 100;
}  // namespace

GtkAppActivity::~GtkAppActivity() {
    if (idle_) g_source_remove(idle_);
    if (!app_) return;
    for (GList* w = gtk_application_get_windows(app_); w; w = w->next)
        g_signal_handlers_disconnect_by_data(w->data, this);
    g_signal_handler_disconnect(app_, added_);
    g_object_unref(app_);
}

void GtkAppActivity::watch(std::function<void()> became_active) {
    became_active_ = std::move(became_active);
    if (app_) return;
    GApplication* app = g_application_get_default();
    if (!app || !GTK_IS_APPLICATION(app)) return;
    app_ = GTK_APPLICATION(g_object_ref(app));
    added_ = g_signal_connect(app_, "window-added", G_CALLBACK(on_window_added), this);
    for (GList* w = gtk_application_get_windows(app_); w; w = w->next) follow(GTK_WINDOW(w->data));
    active_ = any_active();
}

void GtkAppActivity::follow(GtkWindow* window) {
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), this);
}

bool GtkAppActivity::any_active() const {
    for (GList* w = gtk_application_get_windows(app_); w; w = w->next)
        if (gtk_window_is_active(GTK_WINDOW(w->data))) return true;
    return false;
}

void GtkAppActivity::on_window_added(GtkApplication*, GtkWindow* window, void* self) {
    static_cast<GtkAppActivity*>(self)->follow(window);
    on_active(window, nullptr, self);
}

void GtkAppActivity::on_active(void*, void*, void* self) {
    auto* me = static_cast<GtkAppActivity*>(self);
    // Changes join a timer already running: focus lost at 0 ms and regained at 20 ms gives one
    // check at 100 ms, which finds no change.
    if (!me->idle_) me->idle_ = g_timeout_add(kSettleMs, on_settled, me);
}

int GtkAppActivity::on_settled(void* self) {
    auto* me = static_cast<GtkAppActivity*>(self);
    // This source ends when the function returns, so its id is cleared to let the next change
    // start a new timer.
    me->idle_ = 0;
    const bool now = me->any_active();
    const bool became = now && !me->active_;
    me->active_ = now;
    if (became && me->became_active_) me->became_active_();
    return G_SOURCE_REMOVE;
}

}  // namespace talvora::platform
