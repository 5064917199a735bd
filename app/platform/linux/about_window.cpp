#include "platform/linux/about_window.h"

#include <cmath>
#include <string>

namespace talvora::platform {

namespace {

constexpr double kBg[3] = {0.078, 0.071, 0.11};
constexpr int kArtHeight = 315;

void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The wide picture: an evening sky over layered hills, with the shapes the default model draws.
cairo_surface_t* paint_picture() {
    const int w = AboutWindowGtk::width * 2, h = kArtHeight * 2;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, 2, 2);
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, kArtHeight);
    cairo_pattern_add_color_stop_rgb(sky, 0.0, 0.10, 0.09, 0.22);
    cairo_pattern_add_color_stop_rgb(sky, 0.55, 0.45, 0.27, 0.47);
    cairo_pattern_add_color_stop_rgb(sky, 0.85, 0.93, 0.58, 0.42);
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    cairo_pattern_destroy(sky);
    // The sun with its glow.
    cairo_pattern_t* glow = cairo_pattern_create_radial(372, 196, 10, 372, 196, 150);
    cairo_pattern_add_color_stop_rgba(glow, 0, 1.0, 0.86, 0.58, 0.9);
    cairo_pattern_add_color_stop_rgba(glow, 1, 1.0, 0.70, 0.50, 0.0);
    cairo_set_source(cr, glow);
    cairo_paint(cr);
    cairo_pattern_destroy(glow);
    cairo_arc(cr, 372, 196, 40, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1.0, 0.90, 0.66);
    cairo_fill(cr);
    // Stars.
    for (int i = 0; i < 40; ++i) {
        const double x = std::fmod(i * 137.5, AboutWindowGtk::width), y = std::fmod(i * 53.3, 110.0) + 8;
        cairo_arc(cr, x, y, (i % 3) * 0.35 + 0.5, 0, 2 * M_PI);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.25 + (i % 4) * 0.12);
        cairo_fill(cr);
    }
    // Hills, far to near.
    const double hills[3][4] = {{0.36, 0.22, 0.40, 210}, {0.24, 0.14, 0.30, 238}, {0.13, 0.09, 0.18, 268}};
    for (int k = 0; k < 3; ++k) {
        const double base = hills[k][3];
        cairo_move_to(cr, -20, base);
        for (int x = -20; x <= AboutWindowGtk::width + 40; x += 80) {
            const double up = 26 - k * 5 + 10 * std::sin(x * 0.013 + k * 1.7);
            cairo_curve_to(cr, x + 20, base - up, x + 60, base - up, x + 80, base + 4 * std::cos(x * 0.02 + k));
        }
        cairo_line_to(cr, AboutWindowGtk::width + 40, kArtHeight + 10);
        cairo_line_to(cr, -20, kArtHeight + 10);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, hills[k][0], hills[k][1], hills[k][2]);
        cairo_fill(cr);
    }
    // The default model's shapes, floating.
    cairo_arc(cr, 96, 120, 17, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 0.92, 0.30, 0.32, 0.9);
    cairo_fill(cr);
    rounded(cr, 470, 92, 30, 30, 4);
    cairo_set_source_rgba(cr, 0.30, 0.55, 0.95, 0.9);
    cairo_fill(cr);
    cairo_move_to(cr, 168, 172);
    cairo_line_to(cr, 190, 134);
    cairo_line_to(cr, 212, 172);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0.35, 0.80, 0.45, 0.9);
    cairo_fill(cr);
    cairo_destroy(cr);
    return s;
}

std::string rgba(double r, double g, double b) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", static_cast<int>(std::lround(r * 255)),
                  static_cast<int>(std::lround(g * 255)), static_cast<int>(std::lround(b * 255)));
    return text;
}

GtkWidget* label(const std::string& text, const std::string& font, const std::string& colour, int alpha_percent,
                 double kern, int width) {
    char* escaped = g_markup_escape_text(text.c_str(), -1);
    const std::string markup = "<span font_desc=\"" + font + "\" foreground=\"" + colour + "\" fgalpha=\"" +
                               std::to_string(alpha_percent) + "%\" letter_spacing=\"" +
                               std::to_string(static_cast<int>(std::lround(kern * PANGO_SCALE))) + "\">" + escaped +
                               "</span>";
    g_free(escaped);
    GtkWidget* l = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(l), markup.c_str());
    gtk_label_set_justify(GTK_LABEL(l), GTK_JUSTIFY_CENTER);
    gtk_label_set_wrap(GTK_LABEL(l), TRUE);
    gtk_label_set_xalign(GTK_LABEL(l), 0.5);
    gtk_label_set_selectable(GTK_LABEL(l), FALSE);
    gtk_label_set_max_width_chars(GTK_LABEL(l), 1);  // wraps within the width below, no wider
    gtk_widget_set_size_request(l, width, -1);
    gtk_widget_set_halign(l, GTK_ALIGN_CENTER);
    return l;
}

}  // namespace

AboutWindowGtk::~AboutWindowGtk() {
    if (window_) {
        drift(false);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_window_destroy(GTK_WINDOW(window_));
        g_object_unref(window_);
    }
    if (picture_) cairo_surface_destroy(picture_);
}

void AboutWindowGtk::make(const AboutInfo& info, GtkApplication* app) {
    window_ = gtk_window_new();
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), "About TALVORA");
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_hide_on_close(GTK_WINDOW(window_), TRUE);
    if (app) gtk_window_set_application(GTK_WINDOW(window_), app);
    gtk_widget_add_css_class(window_, "talvora-about");
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string bg = rgba(kBg[0], kBg[1], kBg[2]);
    const std::string rules = "window.talvora-about, window.talvora-about headerbar { background: " + bg +
                              "; box-shadow: none; border: none; color: white; }";
    gtk_css_provider_load_from_data(css, rules.c_str(), -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // A title bar with the close button only and no title.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), ":close");
    gtk_header_bar_set_title_widget(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
    gtk_window_set_titlebar(GTK_WINDOW(window_), bar);

    GtkWidget* fixed = gtk_fixed_new();
    art_ = gtk_drawing_area_new();
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(art_), width);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(art_), kArtHeight);
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(art_), draw_art, this, nullptr);
    gtk_fixed_put(GTK_FIXED(fixed), art_, 0, 0);
    picture_ = paint_picture();

    GtkWidget* icon = gtk_drawing_area_new();
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(icon), 76 + 28);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(icon), 76 + 28);
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(icon), draw_icon, this, nullptr);
    gtk_fixed_put(GTK_FIXED(fixed), icon, 242 - 14, 277 - 14);

    // The picture and the emblem overlapping its lower edge; the text below flows in a column.
    gtk_widget_set_size_request(fixed, width, 277 + 76);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(column), fixed);
    const std::string secondary = "#FFFFFF";
    auto place = [&](GtkWidget* w, int top, int side) {
        gtk_widget_set_margin_top(w, top);
        gtk_widget_set_margin_start(w, side);
        gtk_widget_set_margin_end(w, side);
        gtk_box_append(GTK_BOX(column), w);
    };
    place(label(info.name, "Sans Light 22px", "#FFFFFF", 95, 6, 512), 361 - (277 + 76), 24);
    place(label(info.version + " (" + info.build + ")", "Sans 12px", secondary, 55, 0, 512), 4, 24);
    place(label(info.edition, "Sans Medium 12.5px", rgba(0.8, 0.79, 0.93), 92, 0.6, 512), 6, 24);
    GtkWidget* divider = gtk_drawing_area_new();
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(divider), 220);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(divider), 1);
    gtk_widget_set_halign(divider, GTK_ALIGN_CENTER);
    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(divider),
        +[](GtkDrawingArea*, cairo_t* cr, int, int, gpointer) {
            cairo_set_source_rgba(cr, 1, 1, 1, 0.09);
            cairo_paint(cr);
        },
        nullptr, nullptr);
    place(divider, 16, 0);
    GtkWidget* notice = label(info.notice + "\n" + info.notice_ar, "Sans 11px", secondary, 55, 0, 496);
    place(notice, 15, 32);
    gtk_widget_set_margin_bottom(notice, 24);
    gtk_widget_set_size_request(column, width, -1);
    gtk_window_set_child(GTK_WINDOW(window_), column);

    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key), this);
    gtk_widget_add_controller(window_, keys);
    g_signal_connect(window_, "close-request", G_CALLBACK(on_close_request), this);
}

void AboutWindowGtk::show(const AboutInfo& info, GtkApplication* app) {
    if (!window_) make(info, app);
    if (!visible()) {
        gtk_window_present(GTK_WINDOW(window_));
        drift(true);
    } else {
        gtk_window_present(GTK_WINDOW(window_));
    }
}

void AboutWindowGtk::close() {
    if (!window_) return;
    drift(false);
    gtk_window_close(GTK_WINDOW(window_));
}

void AboutWindowGtk::drift(bool on) {
    if (!art_) return;
    if (tick_) gtk_widget_remove_tick_callback(art_, tick_);
    tick_ = 0;
    phase_ = 0;
    gtk_widget_queue_draw(art_);
    gboolean animations = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &animations, nullptr);
    if (!on || !animations) return;  // motion off: the picture stands still
    start_ = 0;
    tick_ = gtk_widget_add_tick_callback(art_, on_tick, this, nullptr);
}

gboolean AboutWindowGtk::on_tick(GtkWidget* widget, GdkFrameClock* clock, gpointer self) {
    auto* a = static_cast<AboutWindowGtk*>(self);
    const gint64 now = gdk_frame_clock_get_frame_time(clock);
    if (!a->start_) a->start_ = now;
    // 12 seconds out and 12 back, easing in and out.
    double p = std::fmod((now - a->start_) / 1e6, 24.0) / 12.0;
    if (p > 1) p = 2 - p;
    a->phase_ = p * p * (3 - 2 * p);
    gtk_widget_queue_draw(widget);
    return G_SOURCE_CONTINUE;
}

void AboutWindowGtk::draw_art(GtkDrawingArea*, cairo_t* cr, int w, int h, gpointer self) {
    auto* a = static_cast<AboutWindowGtk*>(self);
    cairo_set_source_rgb(cr, kBg[0], kBg[1], kBg[2]);
    cairo_paint(cr);
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_clip(cr);  // the enlarged picture never spills over the text
    const double s = 1 + 0.04 * a->phase_;
    cairo_translate(cr, w / 2.0, h / 2.0);
    cairo_scale(cr, s, s);
    cairo_translate(cr, -4 * a->phase_, -3 * a->phase_);
    cairo_translate(cr, -w / 2.0, -h / 2.0);
    if (a->picture_) {
        const double fill = std::max(static_cast<double>(w) / cairo_image_surface_get_width(a->picture_),
                                     static_cast<double>(h) / cairo_image_surface_get_height(a->picture_));
        cairo_scale(cr, fill, fill);
        cairo_set_source_surface(cr, a->picture_, 0, 0);
        cairo_paint(cr);
    }
    cairo_restore(cr);
    cairo_pattern_t* fade = cairo_pattern_create_linear(0, 0, 0, 96);
    cairo_pattern_add_color_stop_rgba(fade, 0, kBg[0], kBg[1], kBg[2], 1);
    cairo_pattern_add_color_stop_rgba(fade, 1, kBg[0], kBg[1], kBg[2], 0);
    cairo_rectangle(cr, 0, 0, w, 96);
    cairo_set_source(cr, fade);
    cairo_fill(cr);
    cairo_pattern_destroy(fade);
}

void AboutWindowGtk::draw_icon(GtkDrawingArea*, cairo_t* cr, int, int, gpointer) {
    const double x = 14, y = 14, side = 76;
    // A soft shadow below the emblem.
    for (int i = 7; i >= 1; --i) {
        rounded(cr, x - i, y + 4 - i, side + 2 * i, side + 2 * i, 18 + i);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.55 / 10);
        cairo_fill(cr);
    }
    rounded(cr, x, y, side, side, 18);
    cairo_pattern_t* g = cairo_pattern_create_linear(x, y, x + side, y + side);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.36, 0.30, 0.78);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.95, 0.55, 0.42);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    // A brush stroke and a dot.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, 7);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
    cairo_move_to(cr, x + 20, y + 54);
    cairo_curve_to(cr, x + 30, y + 24, x + 46, y + 60, x + 56, y + 26);
    cairo_stroke(cr);
    cairo_arc(cr, x + 56, y + 54, 5, 0, 2 * M_PI);
    cairo_fill(cr);
}

gboolean AboutWindowGtk::on_key(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer self) {
    auto* a = static_cast<AboutWindowGtk*>(self);
    if (keyval == GDK_KEY_Escape) {
        a->close();
        return TRUE;
    }
    const auto mods = state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_ALT_MASK | GDK_SUPER_MASK | GDK_META_MASK |
                               GDK_HYPER_MASK | GDK_LOCK_MASK);
    if (mods == GDK_CONTROL_MASK && gdk_keyval_to_lower(keyval) == GDK_KEY_w) {
        a->close();
        return TRUE;
    }
    return FALSE;
}

gboolean AboutWindowGtk::on_close_request(GtkWindow*, gpointer self) {
    static_cast<AboutWindowGtk*>(self)->drift(false);
    return FALSE;  // hidden, kept for the next time
}

}  // namespace talvora::platform
