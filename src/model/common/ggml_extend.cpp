#include "model/common/ggml_extend.h"

#include <cmath>
#include <functional>
#include <utility>

#include "core/backend/backend_manager.h"

namespace {

// The longest query and key sequences the CPU attention takes as one node by default.
constexpr int64_t kShortAttention = 128;

bool supported(ggml_backend_t backend, const ggml_tensor* node) {
    return backend == nullptr || ggml_backend_supports_op(backend, node);
}

ggml_tensor* build_in_tensor(ggml_context* ctx, const char* name) {
    ggml_tensor* t = ggml_get_tensor(ctx, name);
    GGML_ASSERT(t != nullptr && "build-in tensor missing from the compute context");
    return t;
}

// The product of w and x with the rule that more than 1024 slices are flattened first.
ggml_tensor* flat_product(ggml_context* ctx, ggml_tensor* x, int64_t out_features,
                          const std::function<ggml_tensor*(ggml_tensor*)>& product) {
    if (x->ne[2] * x->ne[3] <= 1024) {
        return product(x);
    }
    const int64_t ne1 = x->ne[1], ne2 = x->ne[2], ne3 = x->ne[3];
    ggml_tensor* flat = ggml_reshape_2d(ctx, ggml_ext_cont(ctx, x), x->ne[0], ne1 * ne2 * ne3);
    ggml_tensor* y    = product(flat);
    return ggml_reshape_4d(ctx, y, out_features, ne1, ne2, ne3);
}

}  // namespace

bool ggml_ext_is_contiguous(const ggml_tensor* x) {
    if (x->nb[0] != ggml_type_size(x->type)) return false;
    size_t expected = x->nb[0] * (size_t)(x->ne[0] / ggml_blck_size(x->type));
    for (int i = 1; i < GGML_MAX_DIMS; ++i) {
        if (x->nb[i] != expected) return false;
        expected *= (size_t)x->ne[i];
    }
    return true;
}

ggml_tensor* ggml_ext_cont(ggml_context* ctx, ggml_tensor* x) {
    return ggml_ext_is_contiguous(x) ? x : ggml_cont(ctx, x);
}

ggml_tensor* ggml_ext_torch_permute(ggml_context* ctx, ggml_tensor* x, int a0, int a1, int a2, int a3) {
    const int a[4] = {a0, a1, a2, a3};
    int target[4];
    for (int v = 0; v < 4; ++v) {
        bool found = false;
        for (int i = 0; i < 4; ++i) {
            if (a[i] == v) {
                target[v] = i;
                found     = true;
                break;
            }
        }
        GGML_ASSERT(found && "Invalid permute input: must be a permutation of 0-3");
    }
    return ggml_permute(ctx, x, target[0], target[1], target[2], target[3]);
}

ggml_tensor* ggml_ext_slice(ggml_context* ctx, ggml_tensor* x, int dim, int64_t start, int64_t end, bool cont) {
    GGML_ASSERT(dim >= 0 && dim < 4);
    const int64_t n = x->ne[dim];
    if (n == 1) return x;
    while (start < 0) start += n;
    while (end < 0) end += n;
    GGML_ASSERT(end > start);
    GGML_ASSERT(start >= 0 && start < x->ne[dim]);
    GGML_ASSERT(end > start && end <= x->ne[dim]);
    int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[dim]       = end - start;
    ggml_tensor* v =
        ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], (size_t)start * x->nb[dim]);
    return cont ? ggml_cont(ctx, v) : v;
}

std::vector<ggml_tensor*> ggml_ext_chunk(ggml_context* ctx, ggml_tensor* x, int num, int64_t dim, bool cont) {
    GGML_ASSERT(dim >= 0 && dim < 4);
    GGML_ASSERT(x->ne[dim] % num == 0);
    const int64_t step = x->ne[dim] / num;
    int64_t ne[4]      = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[dim]            = step;
    std::vector<ggml_tensor*> out;
    out.reserve((size_t)num);
    for (int i = 0; i < num; ++i) {
        ggml_tensor* v = ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3],
                                      (size_t)(i * step) * x->nb[dim]);
        out.push_back(cont ? ggml_cont(ctx, v) : v);
    }
    return out;
}

ggml_tensor* ggml_ext_vec_concat(ggml_context* ctx, std::vector<ggml_tensor*>& xs, int dim) {
    GGML_ASSERT(!xs.empty());
    while (xs.size() > 1) {
        std::vector<ggml_tensor*> next;
        next.reserve((xs.size() + 1) / 2);
        for (size_t i = 0; i + 1 < xs.size(); i += 2) next.push_back(ggml_concat(ctx, xs[i], xs[i + 1], dim));
        if (xs.size() % 2 == 1) next.push_back(xs.back());
        xs = std::move(next);
    }
    ggml_tensor* result = xs.front();
    xs.clear();
    return result;
}

ggml_tensor* ggml_ext_silu_act(ggml_context* ctx, ggml_tensor* x, bool swap) {
    const int64_t half = x->ne[0] / 2;
    ggml_tensor* x0 = ggml_view_4d(ctx, x, half, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
    ggml_tensor* x1 = ggml_view_4d(ctx, x, half, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                   (size_t)half * x->nb[0]);
    if (swap) std::swap(x0, x1);
    ggml_tensor* gate = ggml_silu_inplace(ctx, ggml_ext_cont(ctx, x1));
    return ggml_mul(ctx, x0, gate);
}

ggml_tensor* ggml_ext_group_norm_32(ggml_context* ctx, ggml_tensor* x) {
    return ggml_group_norm(ctx, x, 32, 1e-06f);
}

ggml_tensor* ggml_ext_scale(ggml_context* ctx, ggml_tensor* x, float factor, bool inplace) {
    x = ggml_ext_cont(ctx, x);
    return inplace ? ggml_scale_inplace(ctx, x, factor) : ggml_scale(ctx, x, factor);
}

ggml_tensor* ggml_ext_gelu(ggml_context* ctx, ggml_tensor* x, bool inplace) {
    x = ggml_ext_cont(ctx, x);
    return inplace ? ggml_gelu_inplace(ctx, x) : ggml_gelu(ctx, x);
}

ggml_tensor* ggml_ext_gelu_quick(ggml_context* ctx, ggml_tensor* x, bool inplace) {
    x = ggml_ext_cont(ctx, x);
    return inplace ? ggml_gelu_quick_inplace(ctx, x) : ggml_gelu_quick(ctx, x);
}

ggml_tensor* ggml_ext_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool force_prec_f32,
                             float scale) {
    if (scale != 1.0f) x = ggml_scale(ctx, ggml_ext_cont(ctx, x), scale);
    ggml_tensor* y = flat_product(ctx, x, w->ne[1], [&](ggml_tensor* in) {
        ggml_tensor* p = ggml_mul_mat(ctx, w, in);
        if (force_prec_f32) ggml_mul_mat_set_prec(p, GGML_PREC_F32);
        return p;
    });
    if (scale != 1.0f) y = ggml_scale(ctx, ggml_ext_cont(ctx, y), 1.0f / scale);
    if (b != nullptr) y = ggml_add_inplace(ctx, y, b);
    return y;
}

ggml_tensor* ggml_ext_linear_i8_tensorwise(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* w_scale,
                                           ggml_tensor* b, int group_size, float scale) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 || (x->type == GGML_TYPE_I8 && scale == 1.f));
    if (scale != 1.0f) x = ggml_scale(ctx, ggml_ext_cont(ctx, x), scale);
    // The product wants one factor per output row: a per-tensor factor is spread over the rows.
    if (ggml_nelements(w_scale) == 1 && w->ne[1] != 1) {
        w_scale = ggml_repeat_4d(ctx, ggml_reshape_1d(ctx, w_scale, 1), w->ne[1], 1, 1, 1);
    }
    ggml_tensor* fused_bias = scale == 1.0f ? b : nullptr;
    ggml_tensor* y          = nullptr;
    if (x->type == GGML_TYPE_I8) {
        // An already quantised input carries its own row layout: no flattening.
        y = ggml_mul_mat_i8_tensorwise(ctx, w, x, w_scale, fused_bias, group_size);
    } else {
        y = flat_product(ctx, x, w->ne[1], [&](ggml_tensor* in) {
            return ggml_mul_mat_i8_tensorwise(ctx, w, in, w_scale, fused_bias, group_size);
        });
    }
    if (scale != 1.0f) {
        y = ggml_scale(ctx, ggml_ext_cont(ctx, y), 1.0f / scale);
        if (b != nullptr) y = ggml_add_inplace(ctx, y, b);
    }
    return y;
}

ggml_tensor* ggml_ext_pad_ext(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, int lp0, int rp0, int lp1,
                              int rp1, int lp2, int rp2, int lp3, int rp3, bool circular_x, bool circular_y) {
    if (circular_x && circular_y) {
        return ggml_pad_ext_circular(ctx, x, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3);
    }
    if (circular_x && (lp0 != 0 || rp0 != 0)) {
        x   = ggml_pad_ext_circular(ctx, x, lp0, rp0, 0, 0, 0, 0, 0, 0);
        lp0 = rp0 = 0;
    }
    if (circular_y && (lp1 != 0 || rp1 != 0)) {
        x   = ggml_pad_ext_circular(ctx, x, 0, 0, lp1, rp1, 0, 0, 0, 0);
        lp1 = rp1 = 0;
    }
    if (lp0 == 0 && rp0 == 0 && lp1 == 0 && rp1 == 0 && lp2 == 0 && rp2 == 0 && lp3 == 0 && rp3 == 0) {
        return x;
    }
    ggml_tensor* padded = ggml_pad_ext(ctx, x, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3);
    if (backend != nullptr && !ggml_backend_supports_op(backend, padded)) {
        padded = ggml_pad(ctx, x, lp0 + rp0, lp1 + rp1, lp2 + rp2, lp3 + rp3);
        padded = ggml_roll(ctx, padded, lp0, lp1, lp2, lp3);
    }
    return padded;
}

ggml_tensor* ggml_ext_pad(ggml_context* ctx, ggml_tensor* x, int p0, int p1, int p2, int p3, bool circular_x,
                          bool circular_y) {
    return ggml_ext_pad_ext(ctx, nullptr, x, 0, p0, 0, p1, 0, p2, 0, p3, circular_x, circular_y);
}

namespace {

ggml_tensor* conv_1d_group(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, int s0, int p0, int d0,
                           bool compute_f32) {
    const int64_t n = x->ne[2];
    ggml_tensor* y  = nullptr;
    int64_t l_out   = 0;
    if (compute_f32) {
        ggml_tensor* cols = ggml_im2col(ctx, w, x, s0, 0, p0, 0, d0, 0, false, GGML_TYPE_F32);  // [IC·K, OL, N]
        l_out             = cols->ne[1];
        ggml_tensor* c2   = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2]);
        ggml_tensor* w2   = ggml_reshape_2d(ctx, ggml_ext_cont(ctx, w), w->ne[0] * w->ne[1], w->ne[2]);
        y                 = ggml_mul_mat(ctx, c2, w2);  // [OL·N, OC]
        ggml_mul_mat_set_item_rows(y, l_out);
        y                 = ggml_reshape_3d(ctx, y, l_out, w->ne[2], n);
    } else {
        y     = ggml_conv_1d(ctx, w, x, s0, p0, d0);
        l_out = y->ne[0];
    }
    if (n >= 2) {
        // The product's memory order is positions, batch, channels.
        y = ggml_reshape_3d(ctx, y, l_out, n, w->ne[2]);
        y = ggml_cont(ctx, ggml_ext_torch_permute(ctx, y, 0, 2, 1, 3));
    }
    return y;
}

}  // namespace

ggml_tensor* ggml_ext_conv_1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int p0,
                              int d0, int64_t groups, bool compute_f32) {
    GGML_ASSERT(s0 > 0 && p0 >= 0 && d0 > 0 && groups > 0);
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->ne[3] == 1 && w->ne[3] == 1);
    GGML_ASSERT(x->ne[1] % groups == 0 && w->ne[2] % groups == 0);
    GGML_ASSERT(w->ne[1] == x->ne[1] / groups);
    GGML_ASSERT(b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_vector(b) && b->ne[0] == w->ne[2]));
    x = ggml_ext_cont(ctx, x);
    if (compute_f32 && w->type != GGML_TYPE_F32) w = ggml_cast(ctx, w, GGML_TYPE_F32);
    w = ggml_ext_cont(ctx, w);
    ggml_tensor* y = nullptr;
    if (groups == 1) {
        y = conv_1d_group(ctx, x, w, s0, p0, d0, compute_f32);
    } else {
        const int64_t cin  = x->ne[1] / groups;
        const int64_t cout = w->ne[2] / groups;
        std::vector<ggml_tensor*> parts;
        for (int64_t g = 0; g < groups; ++g) {
            ggml_tensor* xg = ggml_view_3d(ctx, x, x->ne[0], cin, x->ne[2], x->nb[1], x->nb[2], (size_t)(g * cin) * x->nb[1]);
            ggml_tensor* wg =
                ggml_view_3d(ctx, w, w->ne[0], w->ne[1], cout, w->nb[1], w->nb[2], (size_t)(g * cout) * w->nb[2]);
            parts.push_back(conv_1d_group(ctx, ggml_cont(ctx, xg), wg, s0, p0, d0, compute_f32));
        }
        y = ggml_ext_vec_concat(ctx, parts, 1);
    }
    if (b != nullptr) {
        b = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, b), 1, b->ne[0], 1);
        y = ggml_add_inplace(ctx, y, b);
    }
    return y;
}

ggml_tensor* ggml_ext_conv_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int s1,
                              int p0, int p1, int d0, int d1, bool direct, bool circular_x, bool circular_y,
                              float scale, bool winograd, int winograd_tile) {
    if (scale != 1.0f) x = ggml_scale(ctx, ggml_ext_cont(ctx, x), scale);
    if (ggml_n_dims(w) == 2 && w->ne[2] != x->ne[2]) {
        w = ggml_reshape_4d(ctx, w, 1, 1, w->ne[0], w->ne[1]);
    }
    if ((p0 != 0 || p1 != 0) && (circular_x || circular_y)) {
        x  = ggml_ext_pad_ext(ctx, nullptr, x, p0, p0, p1, p1, 0, 0, 0, 0, circular_x, circular_y);
        p0 = p1 = 0;
    }
    ggml_tensor* y = direct ? ggml_conv_2d_direct(ctx, w, x, s0, s1, p0, p1, d0, d1)
                            : ggml_conv_2d(ctx, w, x, s0, s1, p0, p1, d0, d1);
    if (direct && winograd) ggml_conv_set_winograd_tile(y, winograd_tile);  // the CPU takes it where it applies
    if (scale != 1.0f) y = ggml_scale(ctx, ggml_ext_cont(ctx, y), 1.0f / scale);
    if (b != nullptr) y = ggml_add_inplace(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    return y;
}

ggml_tensor* ggml_ext_conv_3d(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w,
                              ggml_tensor* b, int64_t in_channels, int s0, int s1, int s2, int p0, int p1, int p2,
                              int d0, int d1, int d2, bool im2col_f32, bool direct, float scale, bool winograd,
                              int winograd_tile, ggml_tensor* front) {
    if (front != nullptr && (!direct || x->ne[3] != in_channels)) {
        x = ggml_concat(ctx, front, x, 2);
        if (p2 > 0) x = ggml_pad_ext(ctx, x, 0, 0, 0, 0, p2, 0, 0, 0);
        front = nullptr;
        p2    = 0;
    }
    if (scale != 1.0f) x = ggml_scale(ctx, ggml_ext_cont(ctx, x), scale);
    if (front != nullptr) {
        if (scale != 1.0f) front = ggml_scale(ctx, ggml_ext_cont(ctx, front), scale);
        x = ggml_ext_cont(ctx, x);
        if (front->nb[0] != x->nb[0] || front->nb[1] != x->nb[1] || front->nb[2] != x->nb[2] || front->type != x->type) {
            front = ggml_cont(ctx, front);
        }
    }
    const int64_t out_channels = w->ne[3] / in_channels;
    auto direct_conv           = [&]() {
        if (front != nullptr) {
            return ggml_conv_3d_direct_after(ctx, w, front, x, s0, s1, s2, p0, p1, p2, d0, d1, d2, (int)in_channels,
                                             (int)out_channels);
        }
        return ggml_conv_3d_direct(ctx, w, x, s0, s1, s2, p0, p1, p2, d0, d1, d2, (int)in_channels,
                                             (int)(x->ne[3] / in_channels), (int)out_channels);
    };
    ggml_tensor* y = nullptr;
    if (direct) {
        y = direct_conv();
        if (winograd) ggml_conv_set_winograd_tile(y, winograd_tile);  // the CPU takes it where it applies
    } else if (im2col_f32) {
        ggml_tensor* cols = ggml_im2col_3d(ctx, w, x, in_channels, s0, s1, s2, p0, p1, p2, d0, d1, d2, w->type);
        const int64_t ow = cols->ne[1], oh = cols->ne[2];
        const int64_t od = cols->ne[3] / (x->ne[3] / in_channels), n = x->ne[3] / in_channels;
        ggml_tensor* c2 = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]);
        ggml_tensor* w2 = ggml_reshape_2d(ctx, ggml_ext_cont(ctx, w), w->ne[0] * w->ne[1] * w->ne[2] * in_channels,
                                          out_channels);
        ggml_tensor* p  = ggml_mul_mat(ctx, c2, w2);
        ggml_mul_mat_set_prec(p, GGML_PREC_F32);
        p = ggml_reshape_4d(ctx, p, ow * oh, od, n, out_channels);
        p = ggml_cont(ctx, ggml_ext_torch_permute(ctx, p, 0, 1, 3, 2));
        y = ggml_reshape_4d(ctx, p, ow, oh, od, out_channels * n);
    } else if (backend != nullptr) {
        ggml_tensor* candidate =
            ggml_im2col_3d(ctx, w, x, in_channels, s0, s1, s2, p0, p1, p2, d0, d1, d2, GGML_TYPE_F16);
        y = ggml_backend_supports_op(backend, candidate)
                ? ggml_conv_3d(ctx, w, x, in_channels, s0, s1, s2, p0, p1, p2, d0, d1, d2)
                : direct_conv();
    } else {
        y = ggml_conv_3d(ctx, w, x, in_channels, s0, s1, s2, p0, p1, p2, d0, d1, d2);
    }
    if (scale != 1.0f) y = ggml_scale(ctx, ggml_ext_cont(ctx, y), 1.0f / scale);
    if (b != nullptr) y = ggml_add_inplace(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, 1, b->ne[0]));
    return y;
}

ggml_tensor* ggml_ext_conv_3d_nx1x1(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s, int p,
                                    int d) {
    ggml_tensor* y = ggml_conv_2d(ctx, w, x, 1, s, 0, p, 1, d);
    if (b != nullptr) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    return y;
}

std::vector<ggml_tensor*> split_qkv(ggml_context* ctx, ggml_tensor* qkv) {
    const int64_t c = qkv->ne[0] / 3, l = qkv->ne[1], n = qkv->ne[2];
    ggml_tensor* t  = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, qkv), c, 3, l, n);
    t               = ggml_cont(ctx, ggml_ext_torch_permute(ctx, t, 0, 2, 3, 1));  // [c, L, N, 3]
    std::vector<ggml_tensor*> out;
    for (int k = 0; k < 3; ++k) {
        out.push_back(ggml_view_3d(ctx, t, c, l, n, t->nb[1], t->nb[2], (size_t)k * t->nb[3]));
    }
    return out;
}

std::vector<ggml_tensor*> split_image_qkv(ggml_context* ctx, ggml_tensor* qkv) {
    const int64_t w = qkv->ne[0], h = qkv->ne[1], c = qkv->ne[2] / 3, n = qkv->ne[3];
    ggml_tensor* t  = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, qkv), w * h, c, 3, n);
    t               = ggml_cont(ctx, ggml_ext_torch_permute(ctx, t, 0, 1, 3, 2));  // [W·H, c, N, 3]
    const size_t es = ggml_element_size(t);
    std::vector<ggml_tensor*> out;
    for (int k = 0; k < 3; ++k) {
        out.push_back(ggml_view_4d(ctx, t, w, h, c, n, (size_t)w * es, (size_t)(w * h) * es, (size_t)(w * h * c) * es,
                                   (size_t)k * t->nb[3]));
    }
    return out;
}

ggml_tensor* ggml_ext_full(ggml_context* ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_tensor* one    = build_in_tensor(ctx, SD_BUILD_IN_ONE_NAME);
    ggml_tensor* scaled = ggml_scale(ctx, one, value);
    return ggml_repeat_4d(ctx, scaled, ne0, ne1, ne2, ne3);
}

ggml_tensor* ggml_ext_zeros(ggml_context* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ggml_ext_full(ctx, 0.0f, ne0, ne1, ne2, ne3);
}

ggml_tensor* ggml_ext_ones(ggml_context* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ggml_ext_full(ctx, 1.0f, ne0, ne1, ne2, ne3);
}

ggml_tensor* ggml_ext_zeros_like(ggml_context* ctx, ggml_tensor* x) {
    return ggml_ext_zeros(ctx, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

ggml_tensor* ggml_ext_ones_like(ggml_context* ctx, ggml_tensor* x) {
    return ggml_ext_ones(ctx, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

ggml_tensor* ggml_ext_cast_f32(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x) {
    const int64_t n = ggml_nelements(x);
    ggml_tensor* y  = nullptr;
    if (backend != nullptr && sd_backend_is(backend, "vulkan")) {
        ggml_tensor* row = ggml_reshape_2d(ctx, x, n, 1);
        y                = ggml_get_rows(ctx, row, build_in_tensor(ctx, SD_BUILD_IN_ZERO_INT_NAME));
    } else {
        ggml_tensor* col = ggml_reshape_2d(ctx, x, 1, n);
        ggml_tensor* one = ggml_reshape_4d(ctx, build_in_tensor(ctx, SD_BUILD_IN_ONE_NAME), 1, 1, 1, 1);
        y                = ggml_mul_mat(ctx, col, one);  // [n, 1]
    }
    return ggml_reshape_4d(ctx, y, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

ggml_tensor* ggml_ext_attention_ext(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* q, ggml_tensor* k,
                                    ggml_tensor* v, int64_t n_head, ggml_tensor* mask, bool skip_reshape,
                                    bool flash_attn, float kv_scale, bool sage_attn, bool* used_flash,
                                    bool short_cpu) {
    int64_t d = 0, n_kv = 0, n = 0, l_q = 0, l_k = 0;
    ggml_tensor *q_in = q, *k_in = k, *v_in = v;
    if (!skip_reshape) {
        d    = q->ne[0] / n_head;
        n_kv = k->ne[0] / d;
        n    = q->ne[2];
        l_q  = q->ne[1];
        l_k  = k->ne[1];
        q    = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, q), d, n_head, l_q, n);
        q    = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, q, 0, 2, 1, 3)), d, l_q, n_head * n);
        k    = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, k), d, n_kv, l_k, n);
        k    = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, k, 0, 2, 1, 3)), d, l_k, n_kv * n);
        v    = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, v), d, n_kv, l_k, n);
    } else {
        d    = v->ne[0];
        n    = v->ne[3];
        n_kv = k->ne[2] / n;
        l_q  = q->ne[1];
        l_k  = k->ne[1];
    }
    const float s = 1.0f / std::sqrt((float)d);
    if (used_flash != nullptr) *used_flash = false;
    ggml_tensor* result = nullptr;

    if (sage_attn && mask == nullptr && d >= 1 && d <= 128) {
        ggml_tensor* sq = q->type == GGML_TYPE_F32 ? q : ggml_cast(ctx, q, GGML_TYPE_F32);
        ggml_tensor* sk = k->type == GGML_TYPE_F32 ? k : ggml_cast(ctx, k, GGML_TYPE_F32);
        sq              = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, sq), d, l_q, n_head, n);
        sk              = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, sk), d, l_k, n_kv, n);
        ggml_tensor* sv = ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, v, 0, 2, 1, 3));  // [d, L_k, n_kv, N]
        const int64_t p = d <= 64 ? 64 : 128;
        if (kv_scale != 1.0f || d != p) {
            if (sv->type != GGML_TYPE_F32) sv = ggml_cast(ctx, sv, GGML_TYPE_F32);
        }
        if (d != p) {
            sq = ggml_pad(ctx, sq, (int)(p - d), 0, 0, 0);
            sk = ggml_pad(ctx, sk, (int)(p - d), 0, 0, 0);
            sv = ggml_pad(ctx, sv, (int)(p - d), 0, 0, 0);
        }
        if (kv_scale != 1.0f) {
            sk = ggml_scale(ctx, ggml_ext_cont(ctx, sk), kv_scale);
            sv = ggml_scale(ctx, ggml_ext_cont(ctx, sv), kv_scale);
        }
        ggml_tensor* node =
            ggml_sage_attn(ctx, sq, sk, ggml_cast(ctx, sv, GGML_TYPE_F16), s / kv_scale, GGML_SAGE_ATTN_AUTO);
        if (supported(backend, node)) {
            if (kv_scale != 1.0f) node = ggml_scale(ctx, node, 1.0f / kv_scale);
            if (d != p) node = ggml_ext_slice(ctx, node, 0, 0, d, true);
            result = node;  // [d, n_head, L_q, N]
        }
    }

    if (result == nullptr && (flash_attn || sage_attn) && (mask == nullptr || mask->ne[3] == 1)) {
        ggml_tensor* fk = ggml_ext_cont(ctx, k);
        if (kv_scale != 1.0f) fk = ggml_scale(ctx, fk, kv_scale);
        fk              = ggml_cast(ctx, fk, GGML_TYPE_F16);
        ggml_tensor* fv = ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, v, 0, 2, 1, 3));
        fv              = ggml_reshape_3d(ctx, fv, d, l_k, n_kv * n);
        if (kv_scale != 1.0f) fv = ggml_scale(ctx, fv, kv_scale);
        fv                = ggml_cast(ctx, fv, GGML_TYPE_F16);
        ggml_tensor* fmask = mask;
        if (fmask != nullptr) {
            if (fmask->ne[1] != l_q) {
                fmask = ggml_repeat_4d(ctx, fmask, fmask->ne[0], l_q, fmask->ne[2], fmask->ne[3]);
            }
            fmask = ggml_cast(ctx, fmask, GGML_TYPE_F16);
        }
        ggml_tensor* node = ggml_flash_attn_ext(ctx, q, fk, fv, fmask, s / kv_scale, 0.0f, 0.0f);
        if (supported(backend, node)) {
            ggml_flash_attn_ext_set_prec(node, GGML_PREC_F32);
            if (kv_scale != 1.0f) node = ggml_scale(ctx, node, 1.0f / kv_scale);
            if (used_flash != nullptr) *used_flash = true;
            // [d, n_head·N, L_q] with heads batch-major, read as [d, n_head, L_q, N].
            const size_t es = ggml_element_size(node);
            result = ggml_view_4d(ctx, node, d, n_head, l_q, n, (size_t)d * es, (size_t)(d * n_head * n) * es,
                                  (size_t)(d * n_head) * es, 0);
        }
    }

    // Short sequences on the CPU: one node reads the heads straight from the projections' rows, with
    // the keys and values in their own type, where the separate route costs three copies, two
    // products, the softmax and a copy back (each a pass the threads meet after).
    if (result == nullptr && short_cpu && !skip_reshape && kv_scale == 1.0f && l_q <= kShortAttention && l_k <= kShortAttention &&
        backend != nullptr && sd_backend_is_cpu(backend) && q_in->type == GGML_TYPE_F32 &&
        k_in->type == GGML_TYPE_F32 && v_in->type == GGML_TYPE_F32 &&
        (mask == nullptr || (ggml_is_contiguous(mask) && mask->ne[0] == l_k && mask->ne[1] == l_q &&
                             n_head % mask->ne[2] == 0 && n % mask->ne[3] == 0 &&
                             (mask->type == GGML_TYPE_F32 || mask->type == GGML_TYPE_F16)))) {
        auto heads = [&](ggml_tensor* t, int64_t count, int64_t len) {  // [d, len, count, N] view
            return ggml_ext_torch_permute(ctx, ggml_reshape_4d(ctx, ggml_ext_cont(ctx, t), d, count, len, n), 0, 2, 1, 3);
        };
        ggml_tensor* node = ggml_flash_attn_ext(ctx, heads(q_in, n_head, l_q), heads(k_in, n_kv, l_k),
                                                heads(v_in, n_kv, l_k), mask, s, 0.0f, 0.0f);
        if (supported(backend, node)) {
            ggml_flash_attn_ext_set_prec(node, GGML_PREC_F32);
            result = node;  // [d, n_head, L_q, N]
        }
    }

    if (result == nullptr) {
        ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [L_k, L_q, n_head·N]
        ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
        // A mask with a row per query goes into the softmax with the scale: s·x + m there is the
        // same sum as the separate scale and add, in one pass over the scores instead of three.
        const bool in_softmax = mask != nullptr && ggml_is_contiguous(mask) && mask->ne[0] == l_k &&
                                mask->ne[1] == l_q && (mask->type == GGML_TYPE_F32 || mask->type == GGML_TYPE_F16);
        if (!in_softmax) kq = ggml_scale_inplace(ctx, kq, s);
        if (mask != nullptr) {
            const bool flat = mask->ne[2] == kq->ne[2] && mask->ne[3] == 1;
            if (!flat) kq = ggml_reshape_4d(ctx, kq, l_k, l_q, n_head, n);
            kq = in_softmax ? ggml_soft_max_ext_inplace(ctx, kq, mask, s, 0.0f) : ggml_add_inplace(ctx, kq, mask);
            if (!flat) kq = ggml_reshape_3d(ctx, kq, l_k, l_q, n_head * n);
        }
        if (!in_softmax) kq = ggml_soft_max_inplace(ctx, kq);
        ggml_tensor* pv = ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, v, 2, 0, 1, 3));  // [L_k, d, n_kv, N]
        pv              = ggml_reshape_3d(ctx, pv, l_k, d, n_kv * n);
        ggml_tensor* o  = ggml_mul_mat(ctx, pv, kq);  // [d, L_q, n_head·N]
        o               = ggml_reshape_4d(ctx, o, d, l_q, n_head, n);
        result          = ggml_ext_torch_permute(ctx, o, 0, 2, 1, 3);  // [d, n_head, L_q, N]
    }
    result = ggml_ext_cont(ctx, result);
    return ggml_reshape_3d(ctx, result, n_head * d, l_q, n);
}

ggml_tensor* ggml_ext_attention_ext(GGMLRunnerContext* rctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    int64_t n_head, ggml_tensor* mask, bool skip_reshape, bool flash_attn,
                                    float kv_scale, bool* used_flash) {
    if (rctx->attention_scale_override > 0.0f) kv_scale = rctx->attention_scale_override;
    return ggml_ext_attention_ext(rctx->ctx, rctx->backend, q, k, v, n_head, mask, skip_reshape, flash_attn, kv_scale,
                                  rctx->use_sage_attention, used_flash, rctx->short_cpu_attention);
}

ggml_tensor* ggml_ext_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    x = ggml_norm(ctx, x, eps);
    if (w != nullptr) {
        x = ggml_mul_inplace(ctx, x, w);
        if (b != nullptr) x = ggml_add_inplace(ctx, x, b);
    }
    return x;
}

ggml_tensor* ggml_ext_group_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int num_groups,
                                 float eps) {
    const bool affine = w != nullptr && b != nullptr;
    if (affine && ggml_n_dims(x) >= 3) {
        w = ggml_reshape_4d(ctx, w, 1, 1, w->ne[0], 1);
        b = ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1);
    }
    x = ggml_group_norm(ctx, x, num_groups, eps);
    if (affine) {
        x = ggml_mul_inplace(ctx, x, w);
        x = ggml_add_inplace(ctx, x, b);
    }
    return x;
}

ggml_tensor* ggml_ext_timestep_embedding(ggml_context* ctx, ggml_tensor* timesteps, int dim, int max_period,
                                         float time_factor) {
    timesteps = ggml_ext_cont(ctx, timesteps);
    if (time_factor != 1.0f) timesteps = ggml_scale(ctx, timesteps, time_factor);
    return ggml_timestep_embedding(ctx, timesteps, dim, max_period);
}

ggml_tensor* ggml_ext_mul_n_mode(ggml_context* ctx, ggml_tensor* t, ggml_tensor* m_mat, int mode) {
    GGML_ASSERT(mode >= 0 && mode < 4);
    int p[4] = {0, 1, 2, 3};
    std::swap(p[0], p[mode]);
    ggml_tensor* x  = ggml_cont(ctx, ggml_permute(ctx, t, p[0], p[1], p[2], p[3]));
    const int64_t a = x->ne[1], b = x->ne[2], c = x->ne[3];
    x               = ggml_reshape_2d(ctx, x, x->ne[0], a * b * c);
    ggml_tensor* y  = ggml_mul_mat(ctx, x, m_mat);  // [a·b·c, R]
    y               = ggml_cont(ctx, ggml_transpose(ctx, y));
    y               = ggml_reshape_4d(ctx, y, m_mat->ne[1], a, b, c);
    return ggml_permute(ctx, y, p[0], p[1], p[2], p[3]);
}

ggml_tensor* ggml_ext_kronecker(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    ggml_tensor* up = ggml_interpolate(ctx, a, a->ne[0] * b->ne[0], a->ne[1] * b->ne[1], a->ne[2] * b->ne[2],
                                       a->ne[3] * b->ne[3], GGML_SCALE_MODE_NEAREST);
    return ggml_mul(ctx, up, b);
}
