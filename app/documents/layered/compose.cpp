/*
 * Flattens a list of layers into one picture and reads or adjusts the merged picture stored in a
 * file. A composite is first checked for sizes, nesting and memory, then parent links become a
 * tree that is drawn recursively, bottom layer first. Painting takes straight source pixels onto a
 * premultiplied canvas, so a finished buffer is unpremultiplied before it is returned or painted
 * into its parent. The merged picture is read plane by plane, raw or PackBits, and has its white
 * matte removed. The check has to come before the drawing, which indexes masks and recurses
 * without tests of its own.
 */
#include "documents/layered/compose.h"

#include "documents/layered/pixels.h"
#include "documents/layered/psd_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace talvora::PSD {

namespace {

struct ModeName {
    std::string_view page;
    Blend mode;
};
// "pass" is absent on purpose of lookup: blendMode finds nothing for it, and a group with that
// blend that needs its own buffer is painted as normal.
constexpr std::array<ModeName, 16> kModes{{
    {"source-over", Blend::normal},     {"multiply", Blend::multiply},     {"screen", Blend::screen},
    {"overlay", Blend::overlay},        {"soft-light", Blend::softLight},  {"hard-light", Blend::hardLight},
    {"darken", Blend::darken},          {"lighten", Blend::lighten},       {"color-dodge", Blend::colorDodge},
    {"color-burn", Blend::colorBurn},   {"difference", Blend::difference}, {"exclusion", Blend::exclusion},
    {"hue", Blend::hue},                {"saturation", Blend::saturation}, {"color", Blend::color},
    {"luminosity", Blend::luminosity},
}};

// --- the blend functions, on colours 0 to 1 (cb the backdrop, cs the source) -------------------------

float soft_light_of(float cb, float cs) {
    // At cs = 0.5 both branches return the backdrop unchanged, so there is no jump between
    // darkening and lightening.
    if (cs <= 0.5f) return cb - (1 - 2 * cs) * cb * (1 - cb);
    // The polynomial and the square root meet at cb = 0.25, where both give 0.5.
    const float d = cb <= 0.25f ? ((16 * cb - 12) * cb + 4) * cb : std::sqrt(cb);
    return cb + (2 * cs - 1) * (d - cb);
}

float hard_light_of(float cb, float cs) {
    return cs <= 0.5f ? 2 * cs * cb : 1 - 2 * (1 - cs) * (1 - cb);
}

template <Blend M>
float separable(float cb, float cs) {
    if constexpr (M == Blend::normal) return cs;
    else if constexpr (M == Blend::multiply) return cb * cs;
    else if constexpr (M == Blend::screen) return cb + cs - cb * cs;
    else if constexpr (M == Blend::overlay) return hard_light_of(cs, cb);
    else if constexpr (M == Blend::darken) return std::min(cb, cs);
    else if constexpr (M == Blend::lighten) return std::max(cb, cs);
    else if constexpr (M == Blend::colorDodge) {
        // The backdrop is tested first, so black stays black even under a full white source; the
        // next test avoids dividing by zero.
        if (cb <= 0) return 0;
        if (cs >= 1) return 1;
        return std::min(1.0f, cb / (1 - cs));
    } else if constexpr (M == Blend::colorBurn) {
        // Mirror of the dodge: a white backdrop stays white even under black, and the next test
        // guards the division by cs.
        if (cb >= 1) return 1;
        if (cs <= 0) return 0;
        return 1 - std::min(1.0f, (1 - cb) / cs);
    } else if constexpr (M == Blend::softLight) return soft_light_of(cb, cs);
    else if constexpr (M == Blend::hardLight) return hard_light_of(cb, cs);
    else if constexpr (M == Blend::difference) return std::fabs(cb - cs);
    else return cb + cs - 2 * cb * cs;  // exclusion
}

using Rgb = std::array<float, 3>;

// The weights add up to 1, so adding the same amount to all three components moves the result by
// exactly that amount, as set_lum relies on.
float lum_of(const Rgb& c) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

// Pulls components towards the luminance until they fit 0 to 1, which keeps the luminance. (1.2,
// 0.5, 0.5) has luminance 0.71 and becomes about (1, 0.586, 0.586). The extremes are taken before
// the loop, so changing one component doesn't alter the scale for the others.
Rgb clip_colour(Rgb c) {
    const float l = lum_of(c);
    const float n = std::min({c[0], c[1], c[2]});
    const float x = std::max({c[0], c[1], c[2]});
    for (float& v : c) {
        if (n < 0) v = l + (v - l) * l / (l - n);
        if (x > 1) v = l + (v - l) * (1 - l) / (x - l);
    }
    return c;
}

Rgb set_lum(Rgb c, float l) {
    const float d = l - lum_of(c);
    for (float& v : c) v += d;
    return clip_colour(c);
}

float sat_of(const Rgb& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }

Rgb set_sat(Rgb c, float s) {
    int lo = 0, hi = 0;
    for (int i = 1; i < 3; ++i) {
        if (c[i] < c[lo]) lo = i;
        if (c[i] > c[hi]) hi = i;
    }
    // The indices coincide only when all three components are equal; a grey has no saturation to
    // stretch, and the division below would be by zero.
    if (lo == hi) return {0, 0, 0};
    // The indices 0, 1 and 2 sum to 3, which leaves the middle one. With s = 0.4, (0.2, 0.6, 1.0)
    // becomes (0, 0.2, 0.4).
    const int mid = 3 - lo - hi;
    Rgb out{};
    out[mid] = (c[mid] - c[lo]) * s / (c[hi] - c[lo]);
    out[hi] = s;
    out[lo] = 0;
    return out;
}

template <Blend M>
Rgb non_separable(const Rgb& cb, const Rgb& cs) {
    // The saturation is set before the luminance, because set_sat resets the lowest component to 0
    // and so shifts the luminance.
    if constexpr (M == Blend::hue) return set_lum(set_sat(cs, sat_of(cb)), lum_of(cb));
    else if constexpr (M == Blend::saturation) return set_lum(set_sat(cb, sat_of(cs)), lum_of(cb));
    else if constexpr (M == Blend::color) return set_lum(cs, lum_of(cb));
    else return set_lum(cb, lum_of(cs));  // luminosity
}

uint8_t to_byte(float v) {
    const float scaled = v * 255.0f + 0.5f;
    // Written as a negation so that NaN also gives 0; converting NaN or an out-of-range float to a
    // byte is undefined.
    if (!(scaled > 0)) return 0;
    return scaled >= 255.0f ? 255 : static_cast<uint8_t>(scaled);
}

// The mask byte after the density: 255 − (255 − m) × density, truncated.
std::array<uint8_t, 256> density_table(double density) {
    std::array<uint8_t, 256> t{};
    const bool as_is = !(density < 1);  // also NaN
    // A negative density acts as 0, which turns every entry into 255 and so disables the mask. At
    // 0.5 a mask byte of 0 becomes 127.
    const double d = std::max(density, 0.0);
    for (int m = 0; m < 256; ++m) t[m] = as_is ? m : static_cast<uint8_t>(255 - (255 - m) * d);
    return t;
}

template <Blend M>
void paint_with(std::span<uint8_t> canvas, std::span<const uint8_t> src, float alpha, const Paint& how) {
    // The shorter buffer decides, so a layer without pixels paints nothing.
    const size_t n = std::min(canvas.size(), src.size()) / 4;
    // A mask with fewer bytes than there are pixels is ignored as a whole, not applied in part.
    const bool masked = how.mask.size() >= n && !how.mask.empty();
    const bool clipped = how.clip.size() >= n && !how.clip.empty();
    const auto table = density_table(how.density);
    // Depends on the order of the Blend enum: the modes that work on each component alone must
    // come before hue.
    constexpr bool kSeparable = M < Blend::hue;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* s = &src[i * 4];
        unsigned a = s[3];
        if (masked) a = table[how.mask[i]] * a / 255u;
        if (clipped) a = how.clip[i] * a / 255u;
        // Besides saving work, this keeps the division by a below from being by zero.
        if (a == 0) continue;
        uint8_t* d = &canvas[i * 4];
        // The source as an 8-bit premultiplied bitmap holds it, then scaled by the constant alpha.
        const float as = static_cast<float>(a) / 255.0f * alpha;
        const float ab = static_cast<float>(d[3]) / 255.0f;
        const float ar = as + ab - as * ab;
        Rgb ps{}, cs{};
        for (int c = 0; c < 3; ++c) {
            // Rounded, and never above a, so cs stays within 1. With s = 100 and a = 128 it is 50,
            // and cs is 50/128.
            const unsigned premultiplied = (s[c] * a + 127u) / 255u;
            ps[c] = static_cast<float>(premultiplied) / 255.0f * alpha;
            cs[c] = static_cast<float>(premultiplied) / static_cast<float>(a);
        }
        Rgb out{};
        if constexpr (M == Blend::normal) {
            // The general formula below reduces to this when the blend returns the source, because
            // as × cs equals ps.
            for (int c = 0; c < 3; ++c) out[c] = ps[c] + (1 - as) * (d[c] / 255.0f);
        } else {
            Rgb cb{};
            // A transparent backdrop has no colour to recover. Leaving it black has no effect,
            // since the blended term is multiplied by ab, which is 0.
            if (d[3] > 0) {
                for (int c = 0; c < 3; ++c) cb[c] = std::min(1.0f, static_cast<float>(d[c]) / d[3]);
            }
            Rgb blended{};
            if constexpr (kSeparable) {
                for (int c = 0; c < 3; ++c) blended[c] = separable<M>(cb[c], cs[c]);
            } else {
                blended = non_separable<M>(cb, cs);
            }
            for (int c = 0; c < 3; ++c) {
                // Adds the source where the backdrop is absent, the backdrop where the source is
                // absent, and the blended colour where they overlap.
                out[c] = (1 - ab) * ps[c] + (1 - as) * (d[c] / 255.0f) + as * ab * blended[c];
            }
        }
        const uint8_t alpha_byte = to_byte(ar);
        // Rounding could leave a colour above its alpha; the cap keeps the canvas validly
        // premultiplied for the next paint.
        for (int c = 0; c < 3; ++c) d[c] = std::min(to_byte(out[c]), alpha_byte);
        d[3] = alpha_byte;
    }
}

// Turns the run-time mode into a compile-time one, so the pixel loop has no branch on it. A mode
// left out of the list would draw nothing.
template <Blend... Ms>
void paint_dispatch(std::span<uint8_t> canvas, std::span<const uint8_t> src, float alpha, const Paint& how) {
    ((how.mode == Ms ? paint_with<Ms>(canvas, src, alpha, how) : void()), ...);
}

// --- the layer tree -------------------------------------------------------------------------------------

constexpr int kMaxNesting = 1000;

bool is_group(const Layer& l) { return l.section != kPixelLayer; }

// Holds indices into the layer span. Siblings keep their order in the list, which is the order
// they are painted in.
struct Tree {
    std::vector<int> top;
    std::vector<std::vector<int>> children;
};

Tree tree_of(std::span<const Layer> layers) {
    Tree t;
    const int n = static_cast<int>(layers.size());
    t.children.resize(layers.size());
    for (int i = 0; i < n; ++i) {
        const auto& p = layers[i].parent;
        // A parent that is absent, out of range or not a group puts the layer at the top level.
        // Groups that are their own ancestors end up in no list reachable from there.
        if (!p || *p < 0 || *p >= n || !is_group(layers[*p])) t.top.push_back(i);
        else t.children[*p].push_back(i);
    }
    return t;
}

bool mask_applies(const Layer& l) { return l.mask && l.maskOn; }

// Whether the group at position k of `list` draws straight into its parent.
bool draws_through(std::span<const Layer> layers, const std::vector<int>& list, size_t k) {
    const Layer& g = layers[list[k]];
    const bool clipped = g.clip && k > 0;
    // A layer clipped to this group needs the group's alpha, which exists only if the group has
    // its own buffer.
    const bool next_clips = k + 1 < list.size() && layers[list[k + 1]].clip;
    return g.blend == "pass" && !mask_applies(g) && g.opacity >= 1 && !clipped && !next_clips;
}

// The bytes of buffers alive at once below `list`: its clip base and the deepest chain of group buffers.
size_t peak_below(std::span<const Layer> layers, const Tree& t, const std::vector<int>& list, size_t canvas) {
    // Counted once per list, as draw holds a single base of one byte a pixel at a time.
    size_t clip_base = 0;
    size_t deepest = 0;
    for (size_t k = 0; k < list.size(); ++k) {
        if (k + 1 < list.size() && layers[list[k + 1]].clip) clip_base = canvas;
        if (!is_group(layers[list[k]])) continue;
        const bool buffered = !draws_through(layers, list, k) && !t.children[list[k]].empty();
        const size_t own = buffered ? canvas * 4 : 0;
        // Siblings take the maximum, since one group's buffer is gone before the next is made;
        // nested groups add up. With 10,000 pixels, two nested buffers need 80,000 bytes and two
        // side by side 40,000.
        deepest = std::max(deepest, own + peak_below(layers, t, t.children[list[k]], canvas));
    }
    return clip_base + deepest;
}

// The nesting depth of the groups reachable from the top level (cycles are unreachable).
int nesting(const Tree& t) {
    // Walks level by level without recursion, so an excessive depth is found before the recursive
    // functions meet it.
    int depth = 0;
    std::vector<int> level = t.top;
    while (!level.empty()) {
        std::vector<int> next;
        for (int i : level) next.insert(next.end(), t.children[i].begin(), t.children[i].end());
        if (next.empty()) break;
        if (++depth > kMaxNesting) return depth;
        level = std::move(next);
    }
    return depth;
}

// Expects layers that compositeProblem accepted, and keeps a view of them, so they must outlive
// it.
class Compositor {
public:
    Compositor(std::span<const Layer> layers, int w, int h)
        : layers_(layers), tree_(tree_of(layers)), canvas_(size_t(w) * size_t(h)) {}

    Bytes run() {
        Bytes out(canvas_ * 4, 0);
        draw(tree_.top, out);
        unpremultiply(out);
        return out;
    }

private:
    void draw(const std::vector<int>& list, Bytes& into) {
        std::optional<Bytes> clip_base;
        // Remembers whether the latest unclipped layer was visible; a hidden base hides the layers
        // clipped to it.
        bool base_shown = true;
        for (size_t k = 0; k < list.size(); ++k) {
            const Layer& l = layers_[list[k]];
            // The first layer of a list has nothing below to clip to, so its clip flag is ignored.
            const bool clipped = l.clip && k > 0;
            const bool next_clips = k + 1 < list.size() && layers_[list[k + 1]].clip;
            if (clipped) {
                if (!l.visible || !base_shown) continue;
            } else {
                clip_base.reset();
                if (!l.visible) {
                    base_shown = false;
                    continue;
                }
            }
            Paint how;
            how.mode = blendMode(l.blend).value_or(Blend::normal);
            if (clipped && clip_base) how.clip = *clip_base;
            if (is_group(l)) {
                if (draws_through(layers_, list, k)) {
                    // The children paint straight into the parent's buffer and so blend with what
                    // already lies beneath the group.
                    draw(tree_.children[list[k]], into);
                    base_shown = true;
                    continue;
                }
                const std::vector<int>& children = tree_.children[list[k]];
                if (children.empty()) {  // a transparent group: nothing to draw, nothing to clip to
                    // An all-zero base makes the layers clipped to this empty group invisible.
                    // Without a base they would be painted unclipped.
                    if (next_clips && !clipped) clip_base = Bytes(canvas_, 0);
                    base_shown = true;
                    continue;
                }
                Bytes own(canvas_ * 4, 0);
                draw(children, own);
                // The children leave premultiplied pixels, but paint expects straight ones, and
                // the mask step can then change alpha alone.
                unpremultiply(own);
                if (mask_applies(l)) {
                    const auto table = density_table(l.density);
                    const Bytes& m = *l.mask;
                    for (size_t i = 0; i < canvas_; ++i) own[i * 4 + 3] = table[m[i]] * own[i * 4 + 3] / 255u;
                }
                // Taken after the mask but before the opacity, so a faint group still clips at
                // full strength. A clipped layer sets no base, so a run of them shares the one at
                // its bottom.
                if (next_clips && !clipped) clip_base = alpha_of(own, {}, 1);
                how.alpha = l.opacity;
                paint(into, own, how);
            } else {
                if (mask_applies(l)) {
                    how.mask = *l.mask;
                    how.density = l.density;
                }
                if (next_clips && !clipped) clip_base = alpha_of(l.rgba, how.mask, how.density);
                // Fill counts for pixel layers only; a group uses its opacity alone.
                how.alpha = l.opacity * l.fill;
                paint(into, l.rgba, how);
            }
            base_shown = true;
        }
    }

    // The alpha bytes of straight pixels after the mask (zeros for a layer without pixels).
    Bytes alpha_of(std::span<const uint8_t> px, std::span<const uint8_t> mask, double density) const {
        Bytes out(canvas_, 0);
        if (px.size() < canvas_ * 4) return out;
        const auto table = density_table(density);
        for (size_t i = 0; i < canvas_; ++i) {
            out[i] = mask.empty() ? px[i * 4 + 3] : static_cast<uint8_t>(table[mask[i]] * px[i * 4 + 3] / 255u);
        }
        return out;
    }

    std::span<const Layer> layers_;
    Tree tree_;
    size_t canvas_;
};

}  // namespace

std::optional<Blend> blendMode(std::string_view page_blend) {
    for (const auto& m : kModes) {
        if (m.page == page_blend) return m.mode;
    }
    return std::nullopt;
}

void paint(std::span<uint8_t> canvas, std::span<const uint8_t> straight, const Paint& how) {
    // NaN passes through clamp unchanged, so it is turned into 0 beforehand and paints nothing.
    const float alpha = std::isnan(how.alpha) ? 0.0f : static_cast<float>(std::clamp(how.alpha, 0.0, 1.0));
    if (alpha <= 0) return;
    using enum Blend;
    paint_dispatch<normal, multiply, screen, overlay, darken, lighten, colorDodge, colorBurn, softLight, hardLight,
                   difference, exclusion, hue, saturation, color, luminosity>(canvas, straight, alpha, how);
}

std::optional<std::string> compositeProblem(std::span<const Layer> layers, int w, int h, size_t limit) {
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) return "the canvas is not 1 to 30,000 pixels a side";
    // Widened before multiplying: 30,000 by 30,000 pixels at 4 bytes is 3.6 billion, beyond a
    // 32-bit integer.
    const size_t canvas = size_t(w) * size_t(h);
    for (const Layer& l : layers) {
        // An empty pixel buffer is allowed and paints nothing. A group's own pixels aren't checked
        // because drawing doesn't use them.
        if (!is_group(l) && !l.rgba.empty() && l.rgba.size() != canvas * 4) {
            return "a layer's pixels do not match the canvas size";
        }
        if (l.mask && l.mask->size() != canvas) return "a layer mask does not match the canvas size";
    }
    const Tree t = tree_of(layers);
    // Must come before the memory estimate, which recurses once per nesting level.
    if (nesting(t) > kMaxNesting) return "its groups are nested too deeply";
    if (canvas * 4 + peak_below(layers, t, t.top, canvas) > limit) return "its layers are too big to composite";
    return std::nullopt;
}

std::optional<Bytes> composite(std::span<const Layer> layers, int w, int h, size_t limit) {
    if (compositeProblem(layers, w, h, limit)) return std::nullopt;
    return Compositor(layers, w, h).run();
}

Bytes mergedImage(R& r, int w, int h, bool alpha) {
    // The channel count comes from offset 12 of the whole span, while r itself must already stand
    // at the compression word.
    R header(r.b, 12);
    const int channels = static_cast<int>(header.u16());
    const int n = std::min(channels, 4);
    const uint32_t compression = r.u16();
    if (compression > 1) throw Bad(kSavedPictureCompression);
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) throw Bad(kSavedPictureDamaged);
    const size_t canvas = size_t(w) * size_t(h);
    if (compression == 0) {
        // Checking the length before allocating makes a short file fail without reserving the full
        // picture.
        r.need(static_cast<int64_t>(canvas) * n);
    } else {
        r.need(int64_t(2) * channels * h);
    }
    Bytes out(canvas * 4, 0);
    // A fourth channel becomes alpha only if the caller says so; otherwise it is decoded and
    // dropped, and the picture is opaque.
    const bool own_alpha = n == 4 && alpha;
    if (!own_alpha) {
        for (size_t i = 0; i < canvas; ++i) out[i * 4 + 3] = 255;
    }
    const int planes = own_alpha ? 4 : std::min(n, 3);
    auto scatter = [&](int c, size_t y, const uint8_t* row) {
        if (c >= planes) return;
        uint8_t* to = &out[y * w * 4 + c];
        for (int x = 0; x < w; ++x) to[size_t(x) * 4] = row[x];
    };
    if (compression == 0) {
        for (int c = 0; c < n; ++c) {
            const uint8_t* plane = r.b.data() + r.p;
            for (int y = 0; y < h; ++y) scatter(c, y, plane + size_t(y) * w);
            r.skip(static_cast<int64_t>(canvas));
        }
    } else {
        std::vector<uint32_t> counts(size_t(n) * h);
        for (auto& c : counts) c = r.u16();
        // Passes over the lengths of channels beyond the fourth: with 5 channels and 10 rows that
        // is 20 bytes.
        r.skip(int64_t(2) * (channels - n) * h);
        size_t at = static_cast<size_t>(r.p);
        Bytes row(w);
        for (int c = 0; c < n; ++c) {
            for (int y = 0; y < h; ++y) {
                const size_t len = counts[size_t(c) * h + y];
                if (len > r.b.size() - at) throw Bad(kSavedPictureDamaged);
                // unpack leaves bytes it doesn't reach as they were, so without clearing, a short
                // row would show the previous row's pixels.
                std::fill(row.begin(), row.end(), 0);
                unpack(r.b, at, at + len, row, 0, row.size());
                scatter(c, y, row.data());
                at += len;
            }
        }
        // Leaves r after the last channel decoded, not after any further ones.
        r.p = static_cast<int64_t>(at);
    }
    if (n < 3) throw Bad(kSavedPictureChannels);
    unmatteWhite(out);
    return out;
}

void unmatteWhite(std::span<uint8_t> rgba) {
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        uint8_t* p = &rgba[i];
        const int a = p[3];
        if (a == 255) continue;
        // Solves the white blend for the original colour: 177 at alpha 128 gives 99. The clamp
        // covers colours that no blend with white could produce, where the signed numerator goes
        // negative or the quotient exceeds 255.
        for (int c = 0; c < 3; ++c) p[c] = a == 0 ? 0 : static_cast<uint8_t>(std::clamp((p[c] * 255 - 255 * (255 - a)) / a, 0, 255));
    }
}

void matteOverWhite(std::span<uint8_t> rgba) {
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned a = rgba[i + 3];
        if (a == 255) continue;
        // Rounds to nearest and leaves alpha as it is: 100 at alpha 128 becomes 177, and a fully
        // transparent pixel turns white. Going back through unmatteWhite can be off by one.
        for (size_t c = 0; c < 3; ++c) rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * a + 255u * (255u - a) + 127u) / 255u);
    }
}

}  // namespace talvora::PSD
