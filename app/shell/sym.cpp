/*
 * Draws square symbol pictures with cairo and returns them as pixels or as PNG bytes. A PNG
 * request goes from the cache to `image`, which either draws a built-in shape or finds an icon
 * file through the index and uses its coverage as a stencil for the colour; the surface is then
 * turned into straight-alpha RGBA. The index is built by the first lookup and kept, like the
 * cache, until `reset`. Built-in shapes are drawn with y upwards, icon files with y downwards, so
 * the two paths set up their coordinates differently.
 */
#include "shell/sym.h"

#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

namespace talvora::Sym {

namespace fs = std::filesystem;

namespace {

bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

void set_color(cairo_t* cr, Rgba c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// A rounded rectangle (x, y, w, h) with corner radius r; all in units of u.
void rounded(cairo_t* cr, double u, double x, double y, double w, double h, double r) {
    x *= u, y *= u, w *= u, h *= u, r *= u;
    // A radius above half the shorter side would make the corner arcs overlap, so it is capped
    // there. The 13 × 1.7 bar of the stamp with radius 0.85 sits exactly at the cap and gets fully
    // round ends.
    r = std::min({r, w / 2, h / 2});
    // Without a new sub-path, cairo would join the first arc to the current point with a straight
    // line.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Builds a unit circle in a moved and scaled space. The transform is restored before the caller
// strokes, so the path keeps its oval shape while the line width stays even all round.
void oval(cairo_t* cr, double u, double x, double y, double w, double h) {
    cairo_save(cr);
    cairo_translate(cr, (x + w / 2) * u, (y + h / 2) * u);
    cairo_scale(cr, w * u / 2, h * u / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
}

// --- the icon index ---------------------------------------------------------------------------------

struct Entry {
    fs::path file;
    std::tuple<size_t, int, int> rank;  // folder and theme, SVG before PNG, larger PNG first
};

std::map<std::string, Entry>& index_map() {
    static std::map<std::string, Entry> m;
    return m;
}
// A flag of its own rather than a test for an empty map, so that a system without icons is scanned
// once and not on every lookup.
bool& indexed() {
    static bool b = false;
    return b;
}

// Reads the leading digits of the first folder name that has an "x" after its first character:
// "48x48@2" gives 48. A name without leading digits gives 0, as does a path with no such folder.
int png_size(const fs::path& file) {
    // Theme folders are named "48x48" (or "48x48@2"); the size decides between PNG candidates.
    for (const auto& part : file.parent_path()) {
        const std::string s = part.string();
        const auto x = s.find('x');
        if (x != std::string::npos && x > 0) return std::atoi(s.c_str());
    }
    return 0;
}

void build_index() {
    auto& m = index_map();
    m.clear();
    const char* themes[] = {"Adwaita", "hicolor"};
    const auto& roots = iconRoots();
    for (size_t r = 0; r < roots.size(); ++r) {
        for (int t = 0; t < 2; ++t) {
            std::error_code ec;
            const fs::path dir = roots[r] / themes[t];
            if (!fs::is_directory(dir, ec)) continue;
            // Linked folders are not entered, which keeps the walk out of link loops. A linked
            // file still counts, because `is_regular_file` looks at the link's target.
            for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
                 it != end; it.increment(ec)) {
                if (ec) break;
                const auto ext = it->path().extension();
                if (ext != ".svg" && ext != ".png") continue;
                if (!it->is_regular_file(ec)) continue;
                // Ranks compare from left to right and the smaller wins. Hicolor in the first
                // folder has 1 and Adwaita in the second has 2, so folder order outweighs theme.
                // The size is negated to put a 48 px PNG (-48) before a 16 px one (-16).
                Entry e{it->path(), {r * 2 + size_t(t), ext == ".svg" ? 0 : 1, -png_size(it->path())}};
                auto [pos, fresh] = m.emplace(it->path().stem().string(), e);
                // Of two files with equal rank, the one met first stays.
                if (!fresh && e.rank < pos->second.rank) pos->second = e;
            }
        }
    }
    indexed() = true;
}

// --- drawing icons ----------------------------------------------------------------------------------

struct Icon {
    // `load` sets at most one of the two handles, and the destructor releases it even after a
    // failed load. An Icon must not be copied, or both copies would release the same object.
    RsvgHandle* svg = nullptr;
    cairo_surface_t* png = nullptr;
    double w = 0, h = 0;  // natural size
    ~Icon() {
        if (svg) g_object_unref(svg);
        if (png) cairo_surface_destroy(png);
    }
};

bool load(const fs::path& file, Icon& icon) {
    if (file.extension() == ".svg") {
        icon.svg = rsvg_handle_new_from_file(file.c_str(), nullptr);
        if (!icon.svg) return false;
        gdouble w = 0, h = 0;
        // An SVG without a usable pixel size falls back to the logical extent of the whole
        // drawing. If that is empty too, the last test of `load` refuses the icon, which keeps
        // `draw_icon` from dividing by zero.
        if (!rsvg_handle_get_intrinsic_size_in_pixels(icon.svg, &w, &h) || w <= 0 || h <= 0) {
            RsvgRectangle ink{}, logical{};
            if (!rsvg_handle_get_geometry_for_element(icon.svg, nullptr, &ink, &logical, nullptr)) return false;
            w = logical.width, h = logical.height;
        }
        icon.w = w, icon.h = h;
    } else {
        icon.png = cairo_image_surface_create_from_png(file.c_str());
        // Cairo returns an error surface instead of null when the file cannot be read, so the
        // status has to be tested.
        if (cairo_surface_status(icon.png) != CAIRO_STATUS_SUCCESS) return false;
        icon.w = cairo_image_surface_get_width(icon.png);
        icon.h = cairo_image_surface_get_height(icon.png);
    }
    return icon.w > 0 && icon.h > 0;
}

// Draws the icon in `cr` (y down) tinted with `color`: the icon's coverage masks the colour.
void draw_icon(cairo_t* cr, const fs::path& file, int px, Rgba color, bool hierarchical) {
    Icon icon;
    if (!load(file, icon)) return;
    // The configured image: the icon at the point size on its larger side.
    const double k = pointSize(px, hierarchical) / std::max(icon.w, icon.h);
    const double w = icon.w * k, h = icon.h * k;
    const Placement p = fit(w, h, px, hierarchical);
    const double dw = w * p.scale, dh = h * p.scale;
    // `fit` gives the lower-left corner with y upwards, while this needs the top edge with y
    // downwards. For a 16 × 16 icon at 96 px, not hierarchical, k is 76.8 / 16 = 4.8, p.y is 9.6
    // and top is 96 - (9.6 + 76.8) = 9.6.
    const double top = px - (p.y + dh);
    // The icon goes to a temporary group first. Only the group's alpha is used as the mask below,
    // so the icon's own colours are dropped and its soft edges survive.
    cairo_push_group(cr);
    if (icon.svg) {
        RsvgRectangle viewport{p.x, top, dw, dh};
        rsvg_handle_render_document(icon.svg, cr, &viewport, nullptr);
    } else {
        cairo_save(cr);
        cairo_translate(cr, p.x, top);
        cairo_scale(cr, dw / icon.w, dh / icon.h);
        cairo_set_source_surface(cr, icon.png, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    cairo_pattern_t* coverage = cairo_pop_group(cr);
    set_color(cr, color);
    cairo_mask(cr, coverage);
    cairo_pattern_destroy(coverage);
}

std::optional<Bitmap> to_bitmap(cairo_surface_t* surface, int px) {
    cairo_surface_flush(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    Bitmap b{px, px, std::vector<uint8_t>(size_t(px) * px * 4)};
    for (int y = 0; y < px; ++y) {
        // Cairo stores a pixel as one native-endian 32-bit word, so it is read as a word and split
        // by shifts. Rows are found by the stride, which may exceed px * 4.
        const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
        for (int x = 0; x < px; ++x) {
            const uint32_t v = row[x];
            const uint32_t a = v >> 24;
            uint8_t* d = &b.rgba[(size_t(y) * px + x) * 4];
            // Undoes cairo's premultiplied alpha with rounding: a stored 64 at alpha 128 becomes
            // (64 * 255 + 64) / 128 = 128. Alpha 0 gives 0 and avoids a division by zero.
            auto un = [a](uint32_t c) { return uint8_t(a ? std::min<uint32_t>(255, (c * 255 + a / 2) / a) : 0); };
            d[0] = un((v >> 16) & 255), d[1] = un((v >> 8) & 255), d[2] = un(v & 255), d[3] = uint8_t(a);
        }
    }
    return b;
}

}  // namespace

std::vector<fs::path>& iconRoots() {
    // The environment is read once, on the first call; later changes to the variables have no
    // effect.
    static std::vector<fs::path> roots = [] {
        std::vector<fs::path> r;
        const char* home = std::getenv("HOME");
        const char* dh = std::getenv("XDG_DATA_HOME");
        if (dh && *dh) r.emplace_back(fs::path(dh) / "icons");
        else if (home && *home) r.emplace_back(fs::path(home) / ".local/share/icons");
        const char* dd = std::getenv("XDG_DATA_DIRS");
        std::string dirs = dd && *dd ? dd : "/usr/local/share:/usr/share";
        size_t at = 0;
        // Empty entries are skipped: "/a::/b" gives /a/icons and /b/icons. The last entry ends at
        // the string's size, which moves `at` past it and stops the loop.
        while (at <= dirs.size()) {
            const size_t end = std::min(dirs.find(':', at), dirs.size());
            if (end > at) r.emplace_back(fs::path(dirs.substr(at, end - at)) / "icons");
            at = end + 1;
        }
        if (home && *home) r.emplace_back(fs::path(home) / ".icons");
        return r;
    }();
    return roots;
}

std::map<std::string, std::string>& cache() {
    static std::map<std::string, std::string> c;
    return c;
}

void reset() {
    cache().clear();
    index_map().clear();
    indexed() = false;
}

std::optional<fs::path> lookup(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    if (!indexed()) build_index();
    // The name as given is tried before its dashed form: "a.b" is looked up as "a.b-symbolic",
    // "a.b", "a-b-symbolic" and "a-b".
    std::vector<std::string> names{name};
    std::string dashed = name;
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    if (dashed != name) names.push_back(dashed);
    for (const auto& n : names) {
        for (const auto& candidate : {n + "-symbolic", n}) {
            auto it = index_map().find(candidate);
            if (it != index_map().end()) return it->second.file;
        }
    }
    return std::nullopt;
}

double pointSize(int px, bool hierarchical) { return (hierarchical ? 0.62 : 0.8) * px; }

Placement fit(double w, double h, int px, bool hierarchical) {
    const double f = hierarchical ? 0.88 : 0.96;
    const double big = std::max(w, h);
    const double scale = big > 0 ? std::min(1.0, f * px / big) : 1.0;
    return {scale, (px - w * scale) / 2, (px - h * scale) / 2};
}

Rgba lighter(Rgba c) {
    return {c.r + (1 - c.r) * 0.42, c.g + (1 - c.g) * 0.42, c.b + (1 - c.b) * 0.42, c.a};
}

void custom(cairo_t* cr, const std::string& name, double side, Rgba color) {
    // The shapes are laid out on a 24 × 24 grid; at side 96 one unit is 4 pixels.
    const double u = side / 24;
    cairo_set_line_width(cr, (color == Rgba{} ? 1.75 : 1.55) * u);
    set_color(cr, color);
    if (name == "yusk.stamp") {
        oval(cr, u, 9, 15, 6, 6);
        cairo_stroke(cr);
        rounded(cr, u, 10.6, 10.8, 2.8, 4.6, 0.8);
        cairo_stroke(cr);
        rounded(cr, u, 4, 6.6, 16, 4.4, 1.6);
        cairo_stroke(cr);
        rounded(cr, u, 5.5, 3.3, 13, 1.7, 0.85);
        cairo_fill(cr);
    } else if (name == "yusk.gradient") {
        rounded(cr, u, 3.2, 5, 17.6, 14, 2.4);
        cairo_stroke(cr);
        // The clip to the inner rounded rectangle must not outlive this fill, hence the save and
        // restore around it.
        cairo_save(cr);
        rounded(cr, u, 4.6, 6.4, 14.8, 11.2, 1.3);
        cairo_clip(cr);
        cairo_pattern_t* g = cairo_pattern_create_linear(4.6 * u, 0, (4.6 + 14.8) * u, 0);
        cairo_pattern_add_color_stop_rgba(g, 0, color.r, color.g, color.b, color.a);
        cairo_pattern_add_color_stop_rgba(g, 1, color.r, color.g, color.b, 0);
        cairo_set_source(cr, g);
        cairo_rectangle(cr, 4.6 * u, 6.4 * u, 14.8 * u, 11.2 * u);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
        cairo_restore(cr);
    }
}

std::optional<Bitmap> image(const std::string& name, int px, Rgba color, bool hierarchical) {
    // The upper bound limits the pixel buffer to 4096 * 4096 * 4 bytes, 64 MiB.
    if (px <= 0 || px > 4096) return std::nullopt;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, px, px);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    cairo_t* cr = cairo_create(surface);
    cairo_save(cr);
    if (starts(name, "yusk.")) {
        // Moves the origin to the lower left and turns y upwards, as `custom` expects: y = 0 lands
        // on the bottom edge and y = px on the top.
        cairo_translate(cr, 0, px);
        cairo_scale(cr, 1, -1);
        custom(cr, name, px, color);
    } else if (auto file = lookup(name)) {
        // One tint: the lighter second colour of a hierarchical palette has no counterpart in a
        // single-colour desktop icon.
        draw_icon(cr, *file, px, color, hierarchical);
    }
    cairo_restore(cr);
    cairo_destroy(cr);
    auto out = to_bitmap(surface, px);
    cairo_surface_destroy(surface);
    return out;
}

std::optional<std::string> png(const std::string& name, int px) {
    if (auto it = cache().find(name); it != cache().end()) return it->second;
    // `image` gives an empty picture for an unknown icon, so the name is checked here first;
    // otherwise a blank PNG would be returned and cached.
    if (!starts(name, "yusk.") && !lookup(name)) return std::nullopt;
    auto bitmap = image(name, px, Rgba{}, false);
    if (!bitmap) return std::nullopt;
    auto bytes = Img::png(*bitmap);
    if (!bytes) return std::nullopt;
    cache()[name] = *bytes;
    return bytes;
}

}  // namespace talvora::Sym
