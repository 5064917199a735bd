// Text set by Pango as the reference for outline renderings: unhinted, unrounded glyph positions, the
// glyphs' outlines filled as paths so cairo's glyph cache rounds nothing to whole pixels.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace sd_test {

// The coverage, 0–255, of what `path` traces on a w × h cairo surface, filled with the nonzero rule.
inline std::vector<uint8_t> cairo_coverage(int w, int h, const std::function<void(cairo_t*)>& path) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    path(cr);
    cairo_fill(cr);
    cairo_surface_flush(s);
    std::vector<uint8_t> out(size_t(w) * size_t(h));
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y)
        std::memcpy(&out[size_t(y) * size_t(w)], cairo_image_surface_get_data(s) + y * stride, size_t(w));
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return out;
}

// Coverage 0–255 of `text` in `family` at `px` pixels on a w × h surface, the first baseline starting at
// (ox, oy) and line i's 1.2 i sizes below.
inline std::vector<uint8_t> pango_text_coverage(const std::string& text, const std::string& family, double px,
                                                double ox, double oy, int w, int h) {
    return cairo_coverage(w, h, [&](cairo_t* cr) {
        PangoLayout* layout = pango_cairo_create_layout(cr);
        PangoContext* pc = pango_layout_get_context(layout);
        cairo_font_options_t* fo = cairo_font_options_create();
        cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(pc, fo);
        pango_context_set_round_glyph_positions(pc, FALSE);
        pango_layout_context_changed(layout);
        PangoFontDescription* fd = pango_font_description_from_string(family.c_str());
        pango_font_description_set_absolute_size(fd, px * PANGO_SCALE);
        pango_layout_set_font_description(layout, fd);
        pango_layout_set_text(layout, text.c_str(), -1);
        int i = 0;
        for (GSList* line = pango_layout_get_lines_readonly(layout); line; line = line->next, ++i) {
            cairo_move_to(cr, ox, oy + 1.2 * px * i);
            pango_cairo_layout_line_path(cr, static_cast<PangoLayoutLine*>(line->data));
        }
        pango_font_description_free(fd);
        cairo_font_options_destroy(fo);
        g_object_unref(layout);
    });
}

}  // namespace sd_test
