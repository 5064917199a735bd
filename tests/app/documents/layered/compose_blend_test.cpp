// The sixteen blend modes of the compositor against cairo's operators of the same names, which follow
// the same PDF blend formulas on premultiplied ARGB32 (pixman's own integer and float code).
#include "documents/layered/compose.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace talvora::PSD {
namespace {

constexpr int kSide = 256;

struct ModeCase {
    const char* page;
    cairo_operator_t op;
};
const ModeCase kCairoModes[] = {
    {"source-over", CAIRO_OPERATOR_OVER},          {"multiply", CAIRO_OPERATOR_MULTIPLY},
    {"screen", CAIRO_OPERATOR_SCREEN},             {"overlay", CAIRO_OPERATOR_OVERLAY},
    {"soft-light", CAIRO_OPERATOR_SOFT_LIGHT},     {"hard-light", CAIRO_OPERATOR_HARD_LIGHT},
    {"darken", CAIRO_OPERATOR_DARKEN},             {"lighten", CAIRO_OPERATOR_LIGHTEN},
    {"color-dodge", CAIRO_OPERATOR_COLOR_DODGE},   {"color-burn", CAIRO_OPERATOR_COLOR_BURN},
    {"difference", CAIRO_OPERATOR_DIFFERENCE},     {"exclusion", CAIRO_OPERATOR_EXCLUSION},
    {"hue", CAIRO_OPERATOR_HSL_HUE},               {"saturation", CAIRO_OPERATOR_HSL_SATURATION},
    {"color", CAIRO_OPERATOR_HSL_COLOR},           {"luminosity", CAIRO_OPERATOR_HSL_LUMINOSITY},
};

// Two straight layers over a 256 × 256 canvas: every pairing of a backdrop value x with a source value
// y appears in red (and mirrored in green, reversed in blue), at the alphas given.
Bytes gradient(bool top, uint8_t alpha) {
    Bytes out(size_t(kSide) * kSide * 4);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            uint8_t* p = &out[(size_t(y) * kSide + x) * 4];
            const int u = top ? y : x, v = top ? x : y;
            p[0] = static_cast<uint8_t>(u);
            p[1] = static_cast<uint8_t>(v);
            p[2] = static_cast<uint8_t>(255 - (u + v) / 2);
            p[3] = alpha;
        }
    }
    return out;
}

// Premultiplied RGBA of a straight buffer, the rounding of an 8-bit bitmap.
Bytes premultiplied(const Bytes& straight) {
    Bytes out(straight);
    for (size_t i = 0; i < out.size(); i += 4) {
        for (int c = 0; c < 3; ++c) out[i + c] = static_cast<uint8_t>((straight[i + c] * straight[i + 3] + 127) / 255);
    }
    return out;
}

// A cairo ARGB32 surface of premultiplied RGBA bytes.
cairo_surface_t* surface_of(const Bytes& rgba) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSide, kSide);
    cairo_surface_flush(s);
    uint8_t* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < kSide; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
        for (int x = 0; x < kSide; ++x) {
            const uint8_t* p = &rgba[(size_t(y) * kSide + x) * 4];
            row[x] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

// cairo's result of drawing `top` (premultiplied) onto `bottom` (premultiplied) with the operator at
// the constant alpha, as premultiplied RGBA.
Bytes cairo_blend(const Bytes& bottom, const Bytes& top, cairo_operator_t op, double alpha) {
    cairo_surface_t* dst = surface_of(bottom);
    cairo_surface_t* src = surface_of(top);
    cairo_t* cr = cairo_create(dst);
    cairo_set_operator(cr, op);
    cairo_set_source_surface(cr, src, 0, 0);
    if (alpha < 1) cairo_paint_with_alpha(cr, alpha);
    else cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(dst);
    Bytes out(size_t(kSide) * kSide * 4);
    const uint8_t* data = cairo_image_surface_get_data(dst);
    const int stride = cairo_image_surface_get_stride(dst);
    for (int y = 0; y < kSide; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
        for (int x = 0; x < kSide; ++x) {
            uint8_t* p = &out[(size_t(y) * kSide + x) * 4];
            const uint32_t v = row[x];
            p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v), p[3] = uint8_t(v >> 24);
        }
    }
    cairo_surface_destroy(src);
    cairo_surface_destroy(dst);
    return out;
}

TEST(ComposeBlend, EveryModeHasItsPageName) {
    for (const auto& m : kCairoModes) EXPECT_TRUE(blendMode(m.page)) << m.page;
    EXPECT_EQ(blendMode("pass"), std::nullopt);
    EXPECT_EQ(blendMode("plus-lighter"), std::nullopt);
}

// The four modes on hue, saturation and luminosity take cairo's constant paint alpha wrongly: opaque
// blue drawn on opaque blue at alpha 0.5 comes out (15, 15, 255) with the luminosity operator and
// (7, 7, 199) with the colour one. The blend formula is linear in the source alpha, so the constant
// alpha α gives the same picture as blending at full alpha and then mixing α of that result with
// 1 − α of the backdrop; that mix of cairo's full-alpha picture is their reference.
bool cairo_alpha_is_sound(cairo_operator_t op) {
    return op != CAIRO_OPERATOR_HSL_HUE && op != CAIRO_OPERATOR_HSL_SATURATION && op != CAIRO_OPERATOR_HSL_COLOR &&
           op != CAIRO_OPERATOR_HSL_LUMINOSITY;
}

Bytes cairo_reference(const Bytes& bottom, const Bytes& top, cairo_operator_t op, double alpha) {
    if (alpha >= 1 || cairo_alpha_is_sound(op)) return cairo_blend(bottom, top, op, alpha);
    Bytes out = cairo_blend(bottom, top, op, 1);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(std::lround(alpha * out[i] + (1 - alpha) * bottom[i]));
    }
    return out;
}

TEST(ComposeBlend, CairoConstantAlphaOnHslOperatorsIsMixedInstead) {
    // The measured fault that makes the mixed reference necessary, and the mix's answer.
    Bytes blue(size_t(kSide) * kSide * 4);
    for (size_t i = 0; i < blue.size(); i += 4) blue[i + 2] = blue[i + 3] = 255;
    const Bytes direct = cairo_blend(blue, blue, CAIRO_OPERATOR_HSL_LUMINOSITY, 0.5);
    const Bytes mixed = cairo_reference(blue, blue, CAIRO_OPERATOR_HSL_LUMINOSITY, 0.5);
    EXPECT_EQ(Bytes(mixed.begin(), mixed.begin() + 4), Bytes({0, 0, 255, 255}));
    if (direct[0] == 0) GTEST_SKIP() << "this cairo applies the constant alpha to HSL operators soundly";
    Bytes got = blue;
    paint(got, blue, Paint{.alpha = 0.5, .mode = Blend::luminosity, .mask = {}, .density = 1, .clip = {}});
    EXPECT_EQ(got, mixed);
}

// Backdrop and source alphas: opaque on opaque, and the partial cases where the (1 − αb)·Cs and
// (1 − αs)·Cb terms weigh in; then the layer opacity as a constant paint alpha.
TEST(ComposeBlend, MatchesCairoWithinTwo) {
    struct Alphas {
        uint8_t bottom, top;
        double opacity;
    };
    const Alphas alphas[] = {{255, 255, 1}, {255, 128, 1}, {128, 255, 1}, {200, 77, 1}, {0, 255, 1}, {255, 200, 0.5}};
    for (const auto& m : kCairoModes) {
        for (const auto& a : alphas) {
            SCOPED_TRACE(std::string(m.page) + " backdrop alpha " + std::to_string(a.bottom) + " source alpha " +
                         std::to_string(a.top) + " opacity " + std::to_string(a.opacity));
            const Bytes bottom = premultiplied(gradient(false, a.bottom));
            const Bytes top = gradient(true, a.top);
            const Bytes want = cairo_reference(bottom, premultiplied(top), m.op, a.opacity);
            Bytes got = bottom;
            paint(got, top, Paint{.alpha = a.opacity, .mode = *blendMode(m.page), .mask = {}, .density = 1, .clip = {}});
            int worst = 0, shown = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                const int d = std::abs(int(got[i]) - int(want[i]));
                worst = std::max(worst, d);
                if (d > 2 && shown++ < 4) {
                    const size_t px = i / 4;
                    ADD_FAILURE() << "pixel (" << px % kSide << ", " << px / kSide << ") channel " << i % 4 << ": "
                                  << int(got[i]) << " vs cairo " << int(want[i]);
                }
            }
            EXPECT_LE(worst, 2);
        }
    }
}

// The same through the whole compositor: two layers of the document, the upper one with the mode, an
// opacity of 70 % and partial alpha, over an opaque background (so the straight result is cairo's).
TEST(ComposeBlend, TwoLayersCompositeAsCairoDrawsThem) {
    for (const auto& m : kCairoModes) {
        SCOPED_TRACE(m.page);
        std::vector<Layer> layers(2);
        layers[0].rgba = gradient(false, 255);
        layers[1].rgba = gradient(true, 200);
        layers[1].opacity = 0.7;
        layers[1].blend = m.page;
        const Bytes want = cairo_reference(layers[0].rgba, premultiplied(layers[1].rgba), m.op, 0.7);
        const auto got = composite(layers, kSide, kSide);
        ASSERT_TRUE(got);
        int worst = 0;
        for (size_t i = 0; i < got->size(); ++i) worst = std::max(worst, std::abs(int((*got)[i]) - int(want[i])));
        EXPECT_LE(worst, 2);
    }
}

}  // namespace
}  // namespace talvora::PSD
