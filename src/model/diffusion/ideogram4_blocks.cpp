#include "model/diffusion/ideogram4_blocks.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"

namespace Ideogram4 {

namespace {

constexpr float kIdeogram4KVScale = 1.0f / 128.0f;

ggml_tensor* ideogram4_unary(GGMLRunnerContext* ctx, const GGMLBlock& parent, const char* name, ggml_tensor* x) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name))->forward(ctx, x);
}

template <typename T>
T& ideogram4_child(const GGMLBlock& parent, const char* name) {
    return *std::static_pointer_cast<T>(parent.blocks.at(name));
}

}  // namespace

ggml_tensor* ideogram4_broadcast(ggml_context* ctx, ggml_tensor* piece) {
    if (ggml_n_dims(piece) >= 3 && piece->ne[1] == 1) return piece;
    return ggml_reshape_3d(ctx, ggml_ext_cont(ctx, piece), piece->ne[0], 1, piece->ne[1]);
}

Ideogram4EmbedScalar::Ideogram4EmbedScalar(int64_t dim) : dim(dim) {
    blocks["mlp_in"]  = std::make_shared<Linear>(dim, dim, true);
    blocks["mlp_out"] = std::make_shared<Linear>(dim, dim, true);
}

ggml_tensor* Ideogram4EmbedScalar::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    GGML_ASSERT(dim % 2 == 0);
    ggml_context* c = ctx->ctx;
    // Frequencies 10000^(-j / (half - 1)), j = 0 .. half - 1, over 10 t; sines first.
    const int64_t half = dim / 2;
    ggml_tensor* f     = ggml_arange(c, 0.0f, static_cast<float>(half), 1.0f);
    f = ggml_exp(c, ggml_scale(c, f, -std::log(10000.0f) / static_cast<float>(std::max<int64_t>(half - 1, 1))));
    const int64_t n = ggml_nelements(t);
    ggml_tensor* a  = ggml_repeat_4d(c, ggml_reshape_2d(c, f, half, 1), half, n, 1, 1);
    a               = ggml_mul(c, a, ggml_reshape_2d(c, ggml_scale(c, ggml_ext_cont(c, t), 10.0f), 1, n));
    ggml_tensor* e  = ggml_concat(c, ggml_sin(c, a), ggml_cos(c, a), 0);  // [dim, n]
    e               = ggml_silu(c, ideogram4_unary(ctx, *this, "mlp_in", e));
    return ideogram4_unary(ctx, *this, "mlp_out", e);
}

Ideogram4Attention::Ideogram4Attention(int64_t hidden_size, int64_t num_heads, float eps)
    : hidden_size(hidden_size), num_heads(num_heads) {
    GGML_ASSERT(hidden_size % num_heads == 0);
    head_dim        = hidden_size / num_heads;
    blocks["qkv"]    = std::make_shared<Linear>(hidden_size, 3 * hidden_size, false);
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["o"]      = std::make_shared<Linear>(hidden_size, hidden_size, false);
}

ggml_tensor* Ideogram4Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c     = ctx->ctx;
    const int64_t L     = x->ne[1];
    const int64_t N     = x->ne[2];
    std::vector<ggml_tensor*> qkv = split_qkv(c, ideogram4_unary(ctx, *this, "qkv", x));
    for (ggml_tensor*& t : qkv) t = ggml_reshape_4d(c, ggml_cont(c, t), head_dim, num_heads, L, N);
    ggml_tensor* q = ideogram4_unary(ctx, *this, "norm_q", qkv[0]);
    ggml_tensor* k = ideogram4_unary(ctx, *this, "norm_k", qkv[1]);
    q              = Rope::apply(c, q, pe, false);  // [head_dim, L, heads·N]
    k              = Rope::apply(c, k, pe, false);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, qkv[2], num_heads, mask, true, ctx->use_flash_attention,
                                            kIdeogram4KVScale);  // [dim, L, N]
    return ideogram4_unary(ctx, *this, "o", a);
}

Ideogram4MLP::Ideogram4MLP(int64_t dim, int64_t hidden) {
    blocks["w1"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["w2"] = std::make_shared<Linear>(hidden, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden, false);
}

ggml_tensor* Ideogram4MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = ggml_mul(c, ggml_silu(c, ideogram4_unary(ctx, *this, "w1", x)),
                               ideogram4_unary(ctx, *this, "w3", x));
    return ideogram4_unary(ctx, *this, "w2", h);
}

Ideogram4TransformerBlock::Ideogram4TransformerBlock(int64_t dim, int64_t num_heads, int64_t intermediate_size,
                                                     int64_t adaln_dim, float eps) {
    blocks["attention"]    = std::make_shared<Ideogram4Attention>(dim, num_heads, eps);
    blocks["feed_forward"] = std::make_shared<Ideogram4MLP>(dim, intermediate_size);
    for (const char* name : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, eps);
    }
    blocks["adaln_modulation"] = std::make_shared<Linear>(adaln_dim, 4 * dim, true);
}

ggml_tensor* Ideogram4TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                                ggml_tensor* cond, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto m          = ggml_ext_chunk(c, ideogram4_unary(ctx, *this, "adaln_modulation", cond), 4, 0);
    ggml_tensor* scale_a = ideogram4_broadcast(c, m[0]);
    ggml_tensor* gate_a  = ideogram4_broadcast(c, ggml_tanh(c, m[1]));
    ggml_tensor* scale_f = ideogram4_broadcast(c, m[2]);
    ggml_tensor* gate_f  = ideogram4_broadcast(c, ggml_tanh(c, m[3]));

    ggml_tensor* h = ideogram4_unary(ctx, *this, "attention_norm1", x);
    h              = ggml_add(c, h, ggml_mul(c, h, scale_a));
    h              = ideogram4_child<Ideogram4Attention>(*this, "attention").forward(ctx, h, pe, mask);
    x              = ggml_add(c, x, ggml_mul(c, ideogram4_unary(ctx, *this, "attention_norm2", h), gate_a));

    h = ideogram4_unary(ctx, *this, "ffn_norm1", x);
    h = ggml_add(c, h, ggml_mul(c, h, scale_f));
    h = ideogram4_child<Ideogram4MLP>(*this, "feed_forward").forward(ctx, h);
    return ggml_add(c, x, ggml_mul(c, ideogram4_unary(ctx, *this, "ffn_norm2", h), gate_f));
}

Ideogram4FinalLayer::Ideogram4FinalLayer(int64_t dim, int64_t out_channels, int64_t adaln_dim) {
    blocks["norm_final"]       = std::make_shared<LayerNorm>(dim, 1e-6f, false, false);
    blocks["linear"]           = std::make_shared<Linear>(dim, out_channels, true);
    blocks["adaln_modulation"] = std::make_shared<Linear>(adaln_dim, dim, true);
}

ggml_tensor* Ideogram4FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* s  = ideogram4_broadcast(c, ideogram4_unary(ctx, *this, "adaln_modulation", ggml_silu(c, cond)));
    ggml_tensor* h  = ideogram4_unary(ctx, *this, "norm_final", x);
    return ideogram4_unary(ctx, *this, "linear", ggml_add(c, h, ggml_mul(c, h, s)));
}

}  // namespace Ideogram4
