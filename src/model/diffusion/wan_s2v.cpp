#include "model/diffusion/wan_s2v.h"

#include <memory>
#include <string>
#include <vector>

#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace WAN {

namespace {

ggml_tensor* s2v_unary(const GGMLBlock& parent, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name))->forward(ctx, x);
}

ggml_tensor* s2v_transpose(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

}  // namespace

WanCausalConv1d::WanCausalConv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride)
    : kernel_size(kernel_size) {
    blocks["conv"] = std::make_shared<Conv1d>(in_channels, out_channels, kernel_size, stride, 0, 1, 1, true, true);
}

ggml_tensor* WanCausalConv1d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    if (kernel_size > 1) {
        ggml_tensor* first = ggml_cont(c, ggml_view_2d(c, x, 1, x->ne[1], x->nb[1], 0));
        x = ggml_concat(c, ggml_repeat_4d(c, first, kernel_size - 1, x->ne[1], 1, 1), ggml_cont(c, x), 0);
    }
    ggml_tensor* y = s2v_unary(*this, "conv", ctx, x);  // [F', out, 1]
    return ggml_reshape_2d(c, y, y->ne[0], y->ne[1]);
}

WanMotionEncoder::WanMotionEncoder(int64_t in_dim, int64_t hidden_dim, int64_t num_heads, bool need_global)
    : hidden_dim(hidden_dim), num_heads(num_heads), need_global(need_global) {
    const int64_t q       = hidden_dim / 4;
    blocks["conv1_local"] = std::make_shared<WanCausalConv1d>(in_dim, q * num_heads, 3, 1);
    if (need_global) blocks["conv1_global"] = std::make_shared<WanCausalConv1d>(in_dim, q, 3, 1);
    blocks["norm1"] = std::make_shared<LayerNorm>(q, 1e-6f, false);
    blocks["conv2"] = std::make_shared<WanCausalConv1d>(q, hidden_dim / 2, 3, 2);
    blocks["norm2"] = std::make_shared<LayerNorm>(hidden_dim / 2, 1e-6f, false);
    blocks["conv3"] = std::make_shared<WanCausalConv1d>(hidden_dim / 2, hidden_dim, 3, 2);
    blocks["norm3"] = std::make_shared<LayerNorm>(hidden_dim, 1e-6f, false);
    if (need_global) blocks["final_linear"] = std::make_shared<Linear>(hidden_dim, hidden_dim, true);
}

void WanMotionEncoder::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["padding_tokens"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_dim);
}

ggml_tensor* WanMotionEncoder::conv_norm_silu(GGMLRunnerContext* ctx, ggml_tensor* x, const std::string& conv,
                                              const std::string& norm, bool back) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* y  = s2v_transpose(c, s2v_unary(*this, conv, ctx, x));  // [Q, F']
    y               = ggml_silu(c, s2v_unary(*this, norm, ctx, y));
    return back ? s2v_transpose(c, y) : y;
}

std::pair<ggml_tensor*, ggml_tensor*> WanMotionEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const int64_t q = hidden_dim / 4;
    ggml_tensor* y  = s2v_unary(*this, "conv1_local", ctx, x);  // [F, q·heads]
    std::vector<ggml_tensor*> parts;
    for (int64_t k = 0; k < num_heads; ++k) {
        ggml_tensor* part = ggml_view_2d(c, y, y->ne[0], q, y->nb[1], static_cast<size_t>(k * q) * y->nb[1]);
        part              = ggml_silu(c, s2v_unary(*this, "norm1", ctx, s2v_transpose(c, part)));
        part              = conv_norm_silu(ctx, s2v_transpose(c, part), "conv2", "norm2", true);
        part              = conv_norm_silu(ctx, part, "conv3", "norm3", false);  // [hidden, F3]
        parts.push_back(ggml_reshape_3d(c, part, hidden_dim, 1, part->ne[1]));
    }
    const int64_t F3 = parts.front()->ne[2];
    parts.push_back(ggml_repeat_4d(c, ggml_reshape_3d(c, params["padding_tokens"], hidden_dim, 1, 1), hidden_dim, 1,
                                   F3, 1));
    ggml_tensor* local  = ggml_ext_vec_concat(c, parts, 1);
    ggml_tensor* global = nullptr;
    if (need_global) {
        global = conv_norm_silu(ctx, x, "conv1_global", "norm1", true);
        global = conv_norm_silu(ctx, global, "conv2", "norm2", true);
        global = conv_norm_silu(ctx, global, "conv3", "norm3", false);
        global = s2v_unary(*this, "final_linear", ctx, global);
    }
    return {local, global};
}

WanCausalAudioEncoder::WanCausalAudioEncoder(int64_t in_dim, int64_t out_dim, int64_t num_token, int32_t num_layers)
    : num_layers(num_layers) {
    blocks["encoder"] = std::make_shared<WanMotionEncoder>(in_dim, out_dim, num_token, true);
}

void WanCausalAudioEncoder::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map,
                                        std::string prefix) {
    auto it = tensor_storage_map.find(prefix + "weights");
    if (it != tensor_storage_map.end() && it->second.n_dims >= 1 && it->second.n_dims <= 4) {
        params["weights"] = ggml_new_tensor(ctx, GGML_TYPE_F32, it->second.n_dims, it->second.ne);
    } else {
        params["weights"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_layers);
    }
}

std::pair<ggml_tensor*, ggml_tensor*> WanCausalAudioEncoder::forward(GGMLRunnerContext* ctx,
                                                                      ggml_tensor* audio_embed) {
    ggml_context* c   = ctx->ctx;
    ggml_tensor* w    = params["weights"];
    GGML_ASSERT(ggml_nelements(w) == num_layers && audio_embed->ne[2] == num_layers);
    ggml_tensor* s    = ggml_silu(c, ggml_reshape_3d(c, w, 1, 1, num_layers));
    ggml_tensor* a    = ggml_mul(c, audio_embed, s);                              // [in, F, layers]
    a                 = ggml_sum_rows(c, ggml_cont(c, ggml_permute(c, a, 1, 2, 0, 3)));  // [1, in, F]
    a                 = ggml_div(c, a, ggml_sum(c, s));
    a                 = ggml_reshape_2d(c, a, audio_embed->ne[0], audio_embed->ne[1]);  // [in, F]
    auto encoder      = std::static_pointer_cast<WanMotionEncoder>(blocks.at("encoder"));
    return encoder->forward(ctx, s2v_transpose(c, a));
}

WanAudioInjector::WanAudioInjector(int64_t dim, int64_t num_heads, int32_t n_injectors, bool qk_norm, float eps)
    : dim(dim) {
    for (int32_t k = 0; k < n_injectors; ++k) {
        const std::string n = std::to_string(k);
        blocks["injector." + n] = std::make_shared<WanT2VCrossAttention>(dim, num_heads, qk_norm, eps);
        blocks["injector_adain_layers." + n + ".linear"] = std::make_shared<Linear>(dim, 2 * dim, true);
    }
    blocks["adain_norm"] = std::make_shared<LayerNorm>(dim, 1e-5f, false);
}

ggml_tensor* WanAudioInjector::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t L, int64_t T, int32_t k,
                                       ggml_tensor* audio_local, ggml_tensor* audio_global) {
    ggml_context* c     = ctx->ctx;
    const std::string n = std::to_string(k);
    GGML_ASSERT(T > 0 && L % T == 0 && L <= x->ne[1]);
    ggml_tensor* m     = s2v_unary(*this, "injector_adain_layers." + n + ".linear", ctx, ggml_silu(c, audio_global));
    ggml_tensor* shift = ggml_reshape_3d(c, ggml_cont(c, ggml_view_2d(c, m, dim, m->ne[1], m->nb[1], 0)), dim, 1, T);
    ggml_tensor* scale = ggml_reshape_3d(
        c, ggml_cont(c, ggml_view_2d(c, m, dim, m->ne[1], m->nb[1], static_cast<size_t>(dim) * m->nb[0])), dim, 1, T);
    ggml_tensor* v = ggml_cont(c, ggml_view_2d(c, x, dim, L, x->nb[1], 0));
    v              = ggml_reshape_3d(c, v, dim, L / T, T);
    ggml_tensor* y = s2v_unary(*this, "adain_norm", ctx, v);
    y              = ggml_add(c, ggml_add(c, y, ggml_mul(c, y, scale)), shift);
    auto injector  = std::static_pointer_cast<WanT2VCrossAttention>(blocks.at("injector." + n));
    y              = injector->forward(ctx, y, audio_local, int64_t{0});
    ggml_tensor* out = ggml_reshape_3d(c, ggml_add(c, v, y), dim, L, 1);
    if (L < x->ne[1]) {
        ggml_tensor* rest = ggml_view_3d(c, x, dim, x->ne[1] - L, 1, x->nb[1], x->nb[2], static_cast<size_t>(L) * x->nb[1]);
        out               = ggml_concat(c, out, ggml_cont(c, rest), 1);
    }
    return out;
}

}  // namespace WAN
