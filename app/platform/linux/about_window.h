// The About window on GTK: a dark window 560 pixels wide with a wide picture of the application's
// own (drawn with cairo) that slowly drifts, the application's emblem, name, version and build, the
// edition line, a divider and the trademark notice in English and Arabic. Made on first use and
// kept when closed (hidden); Escape and Ctrl+W close it. The drift runs only while the window is
// shown and only when the desktop's animations are on.
#pragma once

#include <gtk/gtk.h>

#include "platform/services.h"

namespace talvora::platform {

class AboutWindowGtk {
public:
    AboutWindowGtk() = default;
    ~AboutWindowGtk();
    AboutWindowGtk(const AboutWindowGtk&) = delete;
    AboutWindowGtk& operator=(const AboutWindowGtk&) = delete;

    // Shows the window, made on first use as a window of `app`.
    void show(const AboutInfo& info, GtkApplication* app);
    void close();
    void drift(bool on);
    GtkWidget* window() const { return window_; }
    bool visible() const { return window_ && gtk_widget_get_visible(window_); }
    bool drifting() const { return tick_ != 0; }

    static constexpr int width = 560;

private:
    void make(const AboutInfo& info, GtkApplication* app);
    static void draw_art(GtkDrawingArea*, cairo_t* cr, int w, int h, gpointer self);
    static void draw_icon(GtkDrawingArea*, cairo_t* cr, int w, int h, gpointer self);
    static gboolean on_tick(GtkWidget*, GdkFrameClock* clock, gpointer self);
    static gboolean on_key(GtkEventControllerKey*, guint keyval, guint keycode, GdkModifierType state, gpointer self);
    static gboolean on_close_request(GtkWindow*, gpointer self);

    GtkWidget* window_ = nullptr;
    GtkWidget* art_ = nullptr;
    cairo_surface_t* picture_ = nullptr;
    guint tick_ = 0;
    gint64 start_ = 0;
    double phase_ = 0;  // 0 at rest, 1 at the far end of the drift
};

}  // namespace talvora::platform
