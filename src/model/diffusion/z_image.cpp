#include "model/diffusion/z_image.h"

#include <algorithm>
#include <memory>

#include "core/backend/backend_manager.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"

namespace ZImage {

namespace {

constexpr float kZImageKVScale = 1.0f / 128.0f;

std::shared_ptr<UnaryBlock> zi_unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

std::shared_ptr<Linear> zi_linear(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<Linear>(parent.blocks.at(name));
}

// A modulation vector [dim, M] as it applies to x [dim, L, N]: token by token when M == L, else
// one row per batch item broadcast over the tokens.
ggml_tensor* zi_per_token(ggml_context* c, ggml_tensor* m, const ggml_tensor* x) {
    if (m->ne[1] == x->ne[1]) return m;
    return ggml_reshape_3d(c, m, m->ne[0], 1, m->ne[1]);
}

// y + y ⊙ s.
ggml_tensor* zi_scale(ggml_context* c, ggml_tensor* y, ggml_tensor* s) { return ggml_add(c, y, ggml_mul(c, y, s)); }

}  // namespace

JointAttention::JointAttention(int64_t hidden_size, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads,
                               bool qk_norm, bool norm_weight, bool separate_qkv, float qk_norm_eps)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads), qk_norm(qk_norm),
      separate_qkv(separate_qkv) {
    if (separate_qkv) {
        blocks["to_q"]     = std::make_shared<Linear>(hidden_size, head_dim * num_heads, false);
        blocks["to_k"]     = std::make_shared<Linear>(hidden_size, head_dim * num_kv_heads, false);
        blocks["to_v"]     = std::make_shared<Linear>(hidden_size, head_dim * num_kv_heads, false);
        blocks["to_out.0"] = std::make_shared<Linear>(head_dim * num_heads, hidden_size, false);
    } else {
        blocks["qkv"] = std::make_shared<Linear>(hidden_size, head_dim * (num_heads + 2 * num_kv_heads), false);
        blocks["out"] = std::make_shared<Linear>(head_dim * num_heads, hidden_size, false);
    }
    if (qk_norm) {
        blocks["q_norm"] = std::make_shared<RMSNorm>(head_dim, qk_norm_eps, norm_weight);
        blocks["k_norm"] = std::make_shared<RMSNorm>(head_dim, qk_norm_eps, norm_weight);
    }
}

ggml_tensor* JointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c       = ctx->ctx;
    const std::string out = separate_qkv ? "to_out.0" : "out";
    if (ctx->backend != nullptr && sd_backend_is(ctx->backend, "rocm")) {
        zi_linear(*this, out)->scale          = 1.0f / 16.0f;
        zi_linear(*this, out)->force_prec_f32 = true;
        for (const char* name : {"qkv", "to_q", "to_k", "to_v"}) {
            if (blocks.count(name) != 0) zi_linear(*this, name)->force_prec_f32 = true;
        }
    }
    const int64_t L = x->ne[1], N = x->ne[2];
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
    if (separate_qkv) {
        q = ggml_reshape_4d(c, zi_unary(*this, "to_q")->forward(ctx, x), head_dim, num_heads, L, N);
        k = ggml_reshape_4d(c, zi_unary(*this, "to_k")->forward(ctx, x), head_dim, num_kv_heads, L, N);
        v = ggml_reshape_4d(c, zi_unary(*this, "to_v")->forward(ctx, x), head_dim, num_kv_heads, L, N);
    } else {
        ggml_tensor* y = zi_unary(*this, "qkv")->forward(ctx, x);
        y              = ggml_reshape_4d(c, y, head_dim, num_heads + 2 * num_kv_heads, L, N);
        const size_t e = ggml_element_size(y);
        q = ggml_view_4d(c, y, head_dim, num_heads, L, N, y->nb[1], y->nb[2], y->nb[3], 0);
        k = ggml_view_4d(c, y, head_dim, num_kv_heads, L, N, y->nb[1], y->nb[2], y->nb[3],
                         static_cast<size_t>(head_dim * num_heads) * e);
        v = ggml_view_4d(c, y, head_dim, num_kv_heads, L, N, y->nb[1], y->nb[2], y->nb[3],
                         static_cast<size_t>(head_dim * (num_heads + num_kv_heads)) * e);
    }
    if (qk_norm) {
        q = zi_unary(*this, "q_norm")->forward(ctx, q);
        k = zi_unary(*this, "k_norm")->forward(ctx, k);
    }
    q              = Rope::apply(c, q, pe, true);  // [head_dim, L, heads·N]
    k              = Rope::apply(c, k, pe, true);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->use_flash_attention,
                                            kZImageKVScale);  // [heads·head_dim, L, N]
    return zi_unary(*this, out)->forward(ctx, a);
}

int64_t FeedForward::inner_width(int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier) {
    int64_t w = hidden_dim;
    if (ffn_dim_multiplier > 0.0f) w = static_cast<int64_t>(static_cast<float>(hidden_dim) * ffn_dim_multiplier);
    return multiple_of * ((w + multiple_of - 1) / multiple_of);
}

FeedForward::FeedForward(int64_t dim, int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier) {
    const int64_t w = inner_width(hidden_dim, multiple_of, ffn_dim_multiplier);
    blocks["w1"]    = std::make_shared<Linear>(dim, w, false);
    blocks["w2"]    = std::make_shared<Linear>(w, dim, false, false, false, 1.0f / 128.0f);
    blocks["w3"]    = std::make_shared<Linear>(dim, w, false);
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (ctx->backend != nullptr && (sd_backend_is(ctx->backend, "vulkan") || sd_backend_is(ctx->backend, "rocm"))) {
        zi_linear(*this, "w2")->force_prec_f32 = true;
    }
    ggml_tensor* h = ggml_swiglu_split(ctx->ctx, zi_unary(*this, "w1")->forward(ctx, x),
                                       zi_unary(*this, "w3")->forward(ctx, x));
    return zi_unary(*this, "w2")->forward(ctx, h);
}

JointTransformerBlock::JointTransformerBlock(int /*layer_id*/, int64_t dim, int64_t head_dim, int64_t num_heads,
                                             int64_t num_kv_heads, int64_t multiple_of, bool qk_norm,
                                             float ffn_dim_multiplier, float norm_eps, float qk_norm_eps,
                                             bool modulation, bool norm_weight, bool separate_qkv)
    : modulation(modulation) {
    blocks["attention"]    = std::make_shared<JointAttention>(dim, head_dim, num_heads, num_kv_heads, qk_norm,
                                                              norm_weight, separate_qkv, qk_norm_eps);
    blocks["feed_forward"] = std::make_shared<FeedForward>(dim, dim, multiple_of, ffn_dim_multiplier);
    for (const char* name : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, norm_eps, norm_weight);
    }
    if (modulation) blocks["adaLN_modulation.0"] = std::make_shared<Linear>(std::min<int64_t>(dim, 256), 4 * dim, true);
}

ggml_tensor* JointTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                            ggml_tensor* mask, ggml_tensor* adaln_input) {
    ggml_context* c = ctx->ctx;
    auto attention  = std::static_pointer_cast<JointAttention>(blocks.at("attention"));
    auto ffn        = std::static_pointer_cast<FeedForward>(blocks.at("feed_forward"));
    auto norm       = [&](const char* name, ggml_tensor* t) { return zi_unary(*this, name)->forward(ctx, t); };
    if (!modulation) {
        GGML_ASSERT(adaln_input == nullptr);
        ggml_tensor* h = ggml_add(c, x, norm("attention_norm2", attention->forward(ctx, norm("attention_norm1", x),
                                                                                  pe, mask)));
        return ggml_add(c, h, norm("ffn_norm2", ffn->forward(ctx, norm("ffn_norm1", h))));
    }
    GGML_ASSERT(adaln_input != nullptr);
    std::vector<ggml_tensor*> m = ggml_ext_chunk(c, zi_unary(*this, "adaLN_modulation.0")->forward(ctx, adaln_input),
                                                 4, 0);
    for (ggml_tensor*& part : m) part = zi_per_token(c, part, x);
    ggml_tensor* a = zi_scale(c, norm("attention_norm1", x), m[0]);
    a              = norm("attention_norm2", attention->forward(ctx, a, pe, mask));
    ggml_tensor* h = ggml_add(c, x, ggml_mul(c, a, ggml_tanh(c, m[1])));
    ggml_tensor* f = zi_scale(c, norm("ffn_norm1", h), m[2]);
    f              = norm("ffn_norm2", ffn->forward(ctx, f));
    return ggml_add(c, h, ggml_mul(c, f, ggml_tanh(c, m[3])));
}

FinalLayer::FinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels) {
    blocks["norm_final"]         = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false, false);
    blocks["linear"]             = std::make_shared<Linear>(hidden_size,
                                                            static_cast<int64_t>(patch_size) * patch_size * out_channels,
                                                            true, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(std::min<int64_t>(hidden_size, 256), hidden_size, true);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* s  = zi_unary(*this, "adaLN_modulation.1")->forward(ctx, ggml_silu(c, cond));
    ggml_tensor* y  = zi_scale(c, zi_unary(*this, "norm_final")->forward(ctx, x), zi_per_token(c, s, x));
    return zi_unary(*this, "linear")->forward(ctx, y);
}

}  // namespace ZImage
