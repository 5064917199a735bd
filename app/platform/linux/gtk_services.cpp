#include "platform/linux/gtk_services.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/linux/about_window.h"
#include "platform/linux/gtk_private.h"

namespace talvora::platform {

struct GtkServices::Impl {
    AboutWindowGtk about;
    int picks = 0;
    GtkDesktop* desktop = nullptr;

};

namespace {

// ---- the colour sampler of the desktop portal

struct Pick {
    std::function<void(std::optional<Rgb>)> done;
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    std::string handle;
};

void finish_pick(Pick* p, std::optional<Rgb> colour) {
    if (p->subscription) g_dbus_connection_signal_unsubscribe(p->bus, p->subscription);
    if (p->bus) g_object_unref(p->bus);
    auto done = std::move(p->done);
    delete p;
    if (done) done(colour);
}

void on_pick_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
    auto* p = static_cast<Pick*>(data);
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    std::optional<Rgb> colour;
    if (response == 0 && results) {
        double r = 0, g = 0, b = 0;
        if (g_variant_lookup(results, "color", "(ddd)", &r, &g, &b)) colour = Rgb{r, g, b};
    }
    if (results) g_variant_unref(results);
    finish_pick(p, colour);
}

void subscribe(Pick* p, const std::string& handle) {
    if (p->subscription) g_dbus_connection_signal_unsubscribe(p->bus, p->subscription);
    p->handle = handle;
    p->subscription = g_dbus_connection_signal_subscribe(p->bus, "org.freedesktop.portal.Desktop",
                                                         "org.freedesktop.portal.Request", "Response", handle.c_str(),
                                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_pick_response, p,
                                                         nullptr);
}

void on_pick_called(GObject* source, GAsyncResult* result, gpointer data) {
    auto* p = static_cast<Pick*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {  // no portal runs, or it has no colour sampler
        if (error) g_error_free(error);
        return finish_pick(p, std::nullopt);
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    if (handle && p->handle != handle) subscribe(p, handle);  // an older portal chose its own path
    g_variant_unref(reply);
}

// ---- snapshots

struct Snap {
    std::function<void(std::optional<std::string>, std::string)> done;
    std::optional<Rect> rect;
    double view_width = 0;
};

std::string png_of(GdkTexture* texture) {
    GBytes* bytes = gdk_texture_save_to_png_bytes(texture);
    if (!bytes) return "";
    gsize n = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    std::string out(data, n);
    g_bytes_unref(bytes);
    return out;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Snap> s(static_cast<Snap*>(data));
    GError* error = nullptr;
    GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!texture) {
        std::string why = error && error->message ? error->message : "";
        if (error) g_error_free(error);
        return s->done(std::nullopt, why);
    }
    std::string png;
    if (!s->rect) {
        png = png_of(texture);
    } else {
        const int tw = gdk_texture_get_width(texture), th = gdk_texture_get_height(texture);
        const double scale = s->view_width > 0 ? tw / s->view_width : 1.0;
        const int x0 = std::clamp(static_cast<int>(std::lround(s->rect->x * scale)), 0, tw);
        const int y0 = std::clamp(static_cast<int>(std::lround(s->rect->y * scale)), 0, th);
        const int x1 = std::clamp(static_cast<int>(std::lround((s->rect->x + s->rect->w) * scale)), 0, tw);
        const int y1 = std::clamp(static_cast<int>(std::lround((s->rect->y + s->rect->h) * scale)), 0, th);
        if (x1 > x0 && y1 > y0) {
            const gsize stride = static_cast<gsize>(tw) * 4;
            std::vector<guchar> all(stride * static_cast<gsize>(th));
            gdk_texture_download(texture, all.data(), stride);
            const int w = x1 - x0, h = y1 - y0;
            std::string part;
            part.reserve(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
            for (int y = y0; y < y1; ++y)
                part.append(reinterpret_cast<const char*>(all.data()) + static_cast<size_t>(y) * stride +
                                static_cast<size_t>(x0) * 4,
                            static_cast<size_t>(w) * 4);
            GBytes* bytes = g_bytes_new(part.data(), part.size());
            GdkTexture* sub = gdk_memory_texture_new(w, h, GDK_MEMORY_DEFAULT, bytes, static_cast<gsize>(w) * 4);
            g_bytes_unref(bytes);
            png = png_of(sub);
            g_object_unref(sub);
        }
    }
    g_object_unref(texture);
    if (png.empty()) return s->done(std::nullopt, "");
    s->done(png, "");
}

// ---- choosers


}  // namespace

GtkServices::GtkServices(GtkDesktop& desktop) : impl_(new Impl) {
    impl_->desktop = &desktop;
    install_services(this);
}

GtkServices::~GtkServices() {
    install_services(nullptr);
    delete impl_;
}

void GtkServices::clipboard_set(std::vector<ClipEntry> entries) {
    GdkClipboard* board = watched_clipboard();
    if (!board) return;
    std::vector<GdkContentProvider*> providers;
    for (const ClipEntry& e : entries) {
        if (e.type.rfind("text/plain", 0) == 0) {
            GValue v = G_VALUE_INIT;
            g_value_init(&v, G_TYPE_STRING);
            g_value_set_string(&v, e.bytes.c_str());
            providers.push_back(gdk_content_provider_new_for_value(&v));
            g_value_unset(&v);
        } else {
            GBytes* b = g_bytes_new(e.bytes.data(), e.bytes.size());
            providers.push_back(gdk_content_provider_new_for_bytes(e.type.c_str(), b));
            g_bytes_unref(b);
        }
    }
    GdkContentProvider* all = gdk_content_provider_new_union(providers.data(), providers.size());  // takes them
    gdk_clipboard_set_content(board, all);
    g_object_unref(all);
}

long GtkServices::clipboard_change_count() const { return clipboard_changes(); }

FontLists GtkServices::fonts() {
    FontLists out;
    if (!FcInit()) return out;
    auto families = [](FcPattern* pattern) {
        std::set<std::string> names;
        FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
        if (FcFontSet* set = FcFontList(nullptr, pattern, os)) {
            for (int i = 0; i < set->nfont; ++i) {
                FcChar8* family = nullptr;
                if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family &&
                    family[0] != '.')
                    names.insert(reinterpret_cast<const char*>(family));
            }
            FcFontSetDestroy(set);
        }
        FcObjectSetDestroy(os);
        FcPatternDestroy(pattern);
        return names;
    };
    const std::set<std::string> all = families(FcPatternCreate());
    FcPattern* arabic = FcNameParse(reinterpret_cast<const FcChar8*>(":lang=ar"));
    if (FcCharSet* cs = FcCharSetCreate()) {
        for (FcChar32 c : {0x0627u, 0x0644u, 0x0628u}) FcCharSetAddChar(cs, c);
        FcPatternAddCharSet(arabic, FC_CHARSET, cs);
        FcCharSetDestroy(cs);
    }
    const std::set<std::string> ar = families(arabic);
    out.families.assign(all.begin(), all.end());
    for (const std::string& f : ar)
        if (all.count(f)) out.arabic.push_back(f);
    return out;
}

void GtkServices::pick_color(std::function<void(std::optional<Rgb>)> done) {
    auto* p = new Pick;
    p->done = std::move(done);
    GError* error = nullptr;
    p->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!p->bus) {
        if (error) g_error_free(error);
        g_idle_add_once([](gpointer data) { finish_pick(static_cast<Pick*>(data), std::nullopt); }, p);
        return;
    }
    std::string sender = g_dbus_connection_get_unique_name(p->bus) ? g_dbus_connection_get_unique_name(p->bus) : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    const std::string token = "talvora" + std::to_string(++impl_->picks);
    subscribe(p, "/org/freedesktop/portal/desktop/request/" + sender + "/" + token);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_dbus_connection_call(p->bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Screenshot", "PickColor", g_variant_new("(sa{sv})", "", &options),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_pick_called, p);
}

void GtkServices::snapshot(WebView& view, std::optional<Rect> rect,
                           std::function<void(std::optional<std::string>, std::string)> done) {
    auto* gv = dynamic_cast<GtkWebViewImpl*>(&view);
    if (!gv) return done(std::nullopt, "");
    auto* s = new Snap{std::move(done), rect, static_cast<double>(gtk_widget_get_width(GTK_WIDGET(gv->view())))};
    webkit_web_view_get_snapshot(gv->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, s);
}

void GtkServices::save_panel(Window& window, const SavePanelOptions& options,
                             std::function<void(std::optional<std::filesystem::path>)> done) {
    SaveChooser chooser;
    chooser.name = options.name;
    chooser.types = {options.jpeg ? FileType{"JPEG picture", "image/jpeg", ""} : FileType{"PNG picture", "image/png", ""}};
    show_save_chooser(window, chooser, std::move(done));
}

void GtkServices::choose_folder(Window& window, const FolderPanelOptions& options,
                                std::function<void(std::optional<std::filesystem::path>)> done) {
    show_folder_chooser(window, FolderChooser{options.prompt, options.message, options.start, true}, std::move(done));
}

std::string GtkServices::display_name(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // "dir/" names "dir"
    char* name = g_filename_display_basename(p.c_str());
    std::string out = name ? name : p.string();
    g_free(name);
    return out;
}

std::optional<std::filesystem::path> GtkServices::pictures_dir() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

void GtkServices::show_about(const AboutInfo& info) { impl_->about.show(info, impl_->desktop->application()); }

GtkServices::AboutState GtkServices::about_state() const {
    return {impl_->about.window(), impl_->about.visible(), impl_->about.drifting()};
}

void GtkServices::close_about() { impl_->about.close(); }

}  // namespace talvora::platform
