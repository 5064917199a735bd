// UPSCALE / interpolate: nearest in all four dimensions (source index floor(i * in / out)), bilinear
// with half-pixel centres or aligned corners, bicubic (Keys, a = -0.75) in dims 0 and 1.

#include "ops.h"
#include "ops-common.h"

// Resamples a tensor into an F32 one, each task filling its own range of output rows. A row first
// picks its source plane by nearest index in dims 2 and 3, whatever the mode, then interpolates
// within that plane. Bilinear and bicubic map output positions back to fractional source
// coordinates and clamp neighbours to the edge.
static inline int64_t nearest_src(int64_t i, int64_t in, int64_t out) {
    const int64_t s = (i * in) / out;
    // For i below out the quotient is already below in: in = 3, out = 7, i = 6 gives 18 / 7 = 2.
    return s < in ? s : in - 1;
}

static inline int64_t clampi(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

static inline float px(const struct ggml_tensor * a, const char * plane, int64_t x, int64_t y) {
    return ops_get_f(plane + x * a->nb[0] + y * a->nb[1], a->type, 0);
}

// Turns t into the distance to tap k, then evaluates the inner piece up to 1 and the outer piece
// beyond. At t = 0.5 the weights are -0.09375, 0.59375, 0.59375, -0.09375; they sum to one, but
// the negative ones let results overshoot the input range.
static float cubic_w(float t, int k) {
    const float A = -0.75f;
    // weights of taps -1, 0, 1, 2 for fraction t
    const float x = k == 0 ? t + 1.0f : (k == 1 ? t : (k == 2 ? 1.0f - t : 2.0f - t));
    if (x <= 1.0f) return ((A + 2.0f) * x - (A + 3.0f)) * x * x + 1.0f;
    return ((A * x - 5.0f * A) * x + 8.0f * A) * x - 4.0f * A;
}

void ggml_compute_forward_upscale(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const uint32_t mode_word = (uint32_t)ops_param_i(dst, 0);
    // The low byte selects the mode; the flags are tested on the whole word.
    const int mode = (int)(mode_word & 0xFF);
    const bool align = (mode_word & GGML_SCALE_FLAG_ALIGN_CORNERS) != 0;
    GGML_ASSERT(dst->type == GGML_TYPE_F32 && dst->nb[0] == sizeof(float));
    GGML_ASSERT(!(mode_word & GGML_SCALE_FLAG_ANTIALIAS));
    const int64_t IW = a->ne[0], IH = a->ne[1], OW = dst->ne[0], OH = dst->ne[1];
    float sf0 = (float)OW / (float)IW, sf1 = (float)OH / (float)IH;
    float off = 0.5f;
    if (align && mode != GGML_SCALE_MODE_NEAREST) {
        off = 0.0f;
        // Maps the last output onto the last input: IW = 3, OW = 5 gives a factor of 2, so ox = 4
        // lands on 2. Sizes of one keep the plain ratio, since a factor of zero or a division by
        // zero would result here.
        if (OW > 1 && IW > 1) sf0 = (float)(OW - 1) / (float)(IW - 1);
        if (OH > 1 && IH > 1) sf1 = (float)(OH - 1) / (float)(IH - 1);
    }
    // nearest, twice the width, from F32 rows: source column ox / 2
    const bool fast2 = mode == GGML_SCALE_MODE_NEAREST && a->type == GGML_TYPE_F32 && a->nb[0] == sizeof(float) && OW == 2 * IW;
    int64_t u0, u1;
    ops_split(dst->ne[1] * dst->ne[2] * dst->ne[3], params->ith, params->nth, &u0, &u1);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t oy = u % OH, o2 = (u / OH) % dst->ne[2], o3 = u / (OH * dst->ne[2]);
        const int64_t i2 = nearest_src(o2, a->ne[2], dst->ne[2]), i3 = nearest_src(o3, a->ne[3], dst->ne[3]);
        const char * plane = (const char *)a->data + i2 * a->nb[2] + i3 * a->nb[3];
        float * out = (float *)((char *)dst->data + oy * dst->nb[1] + o2 * dst->nb[2] + o3 * dst->nb[3]);
        if (mode == GGML_SCALE_MODE_NEAREST) {
            const int64_t iy = nearest_src(oy, IH, OH);
            if (fast2) {
                // each input value twice: the same values as the general form
                const float * in = (const float *)(plane + iy * a->nb[1]);
                for (int64_t ix = 0; ix < IW; ++ix) out[2 * ix] = out[2 * ix + 1] = in[ix];
                continue;
            }
            for (int64_t ox = 0; ox < OW; ++ox) out[ox] = px(a, plane, nearest_src(ox, IW, OW), iy);
            continue;
        }
        // With IH = 2, OH = 4 and half-pixel centres, rows 0 and 3 map to -0.25 and 1.25, outside
        // the source rows.
        const float fy = ((float)oy + off) / sf1 - off;
        if (mode == GGML_SCALE_MODE_BILINEAR) {
            const int64_t y0 = (int64_t)floorf(fy);
            const float dy = fminf(fmaxf(fy - (float)y0, 0.0f), 1.0f);
            // At fy = -0.25 both neighbours become row 0, so the blend returns the edge value
            // unchanged.
            const int64_t ya = clampi(y0, 0, IH - 1), yb = clampi(y0 + 1, 0, IH - 1);
            for (int64_t ox = 0; ox < OW; ++ox) {
                const float fx = ((float)ox + off) / sf0 - off;
                const int64_t x0 = (int64_t)floorf(fx);
                const float dx = fminf(fmaxf(fx - (float)x0, 0.0f), 1.0f);
                const int64_t xa = clampi(x0, 0, IW - 1), xb = clampi(x0 + 1, 0, IW - 1);
                const float top = px(a, plane, xa, ya) * (1.0f - dx) + px(a, plane, xb, ya) * dx;
                const float bot = px(a, plane, xa, yb) * (1.0f - dx) + px(a, plane, xb, yb) * dx;
                out[ox] = top * (1.0f - dy) + bot * dy;
            }
        } else {
            // Handles every mode other than nearest and bilinear. The floor matters for negative
            // positions: -0.25 must give y0 = -1 and ty = 0.75, because a plain cast would leave a
            // negative fraction that cubic_w does not expect.
            const int64_t y0 = (int64_t)floorf(fy);
            const float ty = fy - (float)y0;
            for (int64_t ox = 0; ox < OW; ++ox) {
                const float fx = ((float)ox + off) / sf0 - off;
                const int64_t x0 = (int64_t)floorf(fx);
                const float tx = fx - (float)x0;
                float acc = 0.0f;
                for (int j = 0; j < 4; ++j) {
                    // Taps beyond the edge reuse the edge row instead of being dropped, which
                    // keeps the weights summing to one: y0 = -1 with IH = 2 reads rows 0, 0, 0, 1.
                    const int64_t yy = clampi(y0 - 1 + j, 0, IH - 1);
                    float racc = 0.0f;
                    for (int i = 0; i < 4; ++i) racc += cubic_w(tx, i) * px(a, plane, clampi(x0 - 1 + i, 0, IW - 1), yy);
                    acc += cubic_w(ty, j) * racc;
                }
                out[ox] = acc;
            }
        }
    }
}
