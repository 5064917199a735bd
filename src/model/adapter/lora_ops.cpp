/*
 * Builds ggml graph nodes for low-rank adapters in two ways. One multiplies the down, up and
 * optional core factors into a full weight delta. The other computes a LoKr layer's output
 * directly from its input, without forming the large Kronecker product. Both return null when the
 * factor shapes they check do not fit, and only the LoKr path applies a scale.
 */
#include "model/adapter/lora_ops.h"

#include <cstdint>

#include "model/common/ggml_extend.h"

namespace {

int64_t last_extent(const ggml_tensor* t) { return t->ne[ggml_n_dims(t) - 1]; }

// Rounds down, so callers multiply back to detect a non-square. Values below 1 give 0, which they
// reject.
int64_t isqrt(int64_t v) {
    int64_t k = 0;
    while ((k + 1) * (k + 1) <= v) ++k;
    return k;
}

ggml_tensor* as_f16(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F16 ? t : ggml_cast(ctx, t, GGML_TYPE_F16);
}

// Applies a whole factor (w) or a factor pair (input side b first, then a) over dimension 0.
ggml_tensor* apply_factor(ggml_context* ctx, ggml_tensor* h, ggml_tensor* w, ggml_tensor* a, ggml_tensor* b) {
    if (w != nullptr) return ggml_mul_mat(ctx, w, h);
    // Equals multiplying by the product of a and b, but only ever handles the small inner extent
    // between them.
    return ggml_mul_mat(ctx, a, ggml_mul_mat(ctx, b, h));
}

// Extents of a factor (or pair) as a matrix: in = its ne0 side, out = the rows it produces.
// False when the pair's inner extents differ or nothing is given.
bool factor_extents(ggml_tensor* w, ggml_tensor* a, ggml_tensor* b, int64_t& in, int64_t& out) {
    if (w != nullptr) {
        if (ggml_n_dims(w) > 2) return false;
        in  = w->ne[0];
        out = w->ne[1];
        return true;
    }
    if (a == nullptr || b == nullptr || ggml_n_dims(a) > 2 || ggml_n_dims(b) > 2) return false;
    // The rows b produces are the columns a consumes.
    if (b->ne[1] != a->ne[0]) return false;
    in  = b->ne[0];
    out = a->ne[1];
    return true;
}

}  // namespace

// Flattens both factors to matrices that share the rank as dimension 0. An up kernel [1, 1, 16,
// 320] becomes [16, 320]; r_up is thus the output extent, not the rank.
ggml_tensor* ggml_ext_merge_lora(ggml_context* ctx, ggml_tensor* down, ggml_tensor* up, ggml_tensor* mid) {
    const int64_t r_up = last_extent(up);
    ggml_tensor* up2   = ggml_reshape_2d(ctx, ggml_ext_cont(ctx, up), ggml_nelements(up) / r_up, r_up);

    const int nd       = ggml_n_dims(down);
    // Picks the dimension holding the rank: 1 for one or two dimensions, 3 for three or four.
    // ggml_n_dims ignores trailing extents of 1, so a rank-1 kernel [3, 3, 320, 1] counts as
    // three-dimensional and still finds its rank at index 3.
    const int k        = ((nd + 1) / 2) * 2 - 1;
    const int64_t r_dn = down->ne[k];
    ggml_tensor* down2 = ggml_reshape_2d(ctx, ggml_ext_cont(ctx, down), ggml_nelements(down) / r_dn, r_dn);
    down2              = ggml_cont(ctx, ggml_transpose(ctx, down2));  // [rank, in]

    if (mid == nullptr) {
        if (up2->ne[0] != down2->ne[0]) return nullptr;
        // With down [3, 3, 320, 16] and up [16, 320], the product is [320, 2880], transposed to
        // [2880, 320]: kernel and input extents stay folded together.
        return ggml_cont(ctx, ggml_transpose(ctx, ggml_mul_mat(ctx, up2, down2)));
    }
    // Core [kw, kh, rank_down, rank_up]: rank_up meets the up factor, rank_down the down factor.
    if (mid->ne[3] != up2->ne[0] || mid->ne[2] != down2->ne[0]) return nullptr;
    // The rank_up extent becomes the outputs, then rank_down the inputs, giving [kw, kh, in, out].
    ggml_tensor* t = ggml_ext_mul_n_mode(ctx, mid, up2, 3);
    t              = ggml_ext_mul_n_mode(ctx, ggml_cont(ctx, t), down2, 2);
    return ggml_cont(ctx, t);
}

// Splits the input channels into uq groups of vq, applies w2 inside each group and w1 across the
// groups, which equals applying their Kronecker product.
ggml_tensor* ggml_ext_lokr_forward(ggml_context* ctx, ggml_backend_t, ggml_tensor* x, ggml_tensor* w1,
                                   ggml_tensor* w1_a, ggml_tensor* w1_b, ggml_tensor* w2, ggml_tensor* w2_a,
                                   ggml_tensor* w2_b, bool is_conv,
                                   const WeightAdapter::ForwardParams::conv2d_params_t& conv, float scale) {
    int64_t uq = 0, up = 0;
    if (!factor_extents(w1, w1_a, w1_b, uq, up) || uq <= 0) return nullptr;
    const int64_t q = is_conv ? x->ne[2] : x->ne[0];
    // With 768 channels and uq = 4, vq is 192; 770 channels would not divide and give null.
    if (q % uq != 0) return nullptr;
    const int64_t vq = q / uq;
    x                = ggml_ext_cont(ctx, x);

    if (!is_conv) {
        int64_t w2_in = 0, vp = 0;
        if (!factor_extents(w2, w2_a, w2_b, w2_in, vp) || w2_in != vq) return nullptr;
        // All other dimensions are folded into one batch extent and restored in the final reshape.
        const int64_t t = ggml_nelements(x) / q;
        ggml_tensor* h  = ggml_reshape_3d(ctx, x, vq, uq, t);
        h               = apply_factor(ctx, h, w2, w2_a, w2_b);                   // [vp, uq, t]
        h               = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));       // [uq, vp, t]
        h               = apply_factor(ctx, h, w1, w1_a, w1_b);                   // [up, vp, t]
        h               = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));       // [vp, up, t]
        h               = ggml_reshape_4d(ctx, h, up * vp, x->ne[1], x->ne[2], x->ne[3]);
        return ggml_ext_scale(ctx, h, scale);
    }

    const int64_t n = x->ne[3];
    // Groups move into the batch: 320 channels with uq = 4 and n = 2 become 80 channels and a
    // batch of 8, so one convolution serves every group.
    ggml_tensor* h  = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], vq, uq * n);
    int64_t vp      = 0;
    if (w2 != nullptr) {
        if (ggml_n_dims(w2) < 3 || w2->ne[2] != vq) return nullptr;
        vp = w2->ne[3];
        h  = ggml_ext_conv_2d(ctx, h, as_f16(ctx, w2), nullptr, conv.s0, conv.s1, conv.p0, conv.p1, conv.d0, conv.d1,
                              conv.direct, conv.circular_x, conv.circular_y, conv.scale);
    } else {
        if (w2_a == nullptr || w2_b == nullptr || ggml_n_dims(w2_a) > 2) return nullptr;
        ggml_tensor* kernel = nullptr;
        if (ggml_n_dims(w2_b) > 3) {
            if (w2_b->ne[2] == vq) {
                kernel = w2_b;
            } else {
                // The channel extent may hold a flattened k x k kernel: with vq = 80, 720 / 80 = 9
                // gives k = 3. An extent of 640 gives k = 2, and 2 * 2 * 80 differs from 640, so
                // it is refused.
                const int64_t k = isqrt(w2_b->ne[2] / vq);
                if (k <= 0 || w2_b->ne[2] != k * k * vq) return nullptr;
                kernel = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, w2_b), k * w2_b->ne[0], k * w2_b->ne[1],
                                         w2_b->ne[2] / (k * k), w2_b->ne[3]);
            }
        } else {
            const int64_t k = isqrt(w2_b->ne[0] / vq);
            if (k <= 0 || w2_b->ne[0] != k * k * vq) return nullptr;
            kernel = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, w2_b), k, k, w2_b->ne[0] / (k * k), w2_b->ne[1]);
        }
        if (kernel->ne[3] != w2_a->ne[0]) return nullptr;
        vp                 = w2_a->ne[1];
        // As a 1x1 kernel, w2_a only mixes channels. Stride, padding and dilation belong to the
        // first convolution, so this one uses neutral values.
        ggml_tensor* a_1x1 = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, w2_a), 1, 1, w2_a->ne[0], w2_a->ne[1]);
        h = ggml_ext_conv_2d(ctx, h, as_f16(ctx, kernel), nullptr, conv.s0, conv.s1, conv.p0, conv.p1, conv.d0,
                             conv.d1, conv.direct, conv.circular_x, conv.circular_y, conv.scale);
        h = ggml_ext_conv_2d(ctx, h, as_f16(ctx, a_1x1), nullptr, 1, 1, 0, 0, 1, 1, conv.direct, conv.circular_x,
                             conv.circular_y, conv.scale);
    }
    const int64_t ow = h->ne[0], oh = h->ne[1];
    // Takes the groups back out of the batch so that w1 can combine them; width, height and vp
    // travel together as one extent.
    h = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, h), ow * oh * vp, uq, n);
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));  // [uq, ow·oh·vp, n]
    h = apply_factor(ctx, h, w1, w1_a, w1_b);              // [up, ow·oh·vp, n]
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));  // [ow·oh·vp, up, n]
    h = ggml_reshape_4d(ctx, h, ow, oh, vp * up, n);
    return ggml_ext_scale(ctx, h, scale);
}
