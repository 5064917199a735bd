#include "model/diffusion/flux_chroma.h"

#include <memory>
#include <string>

#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/diffusion/flux_blocks.h"

namespace Flux {

namespace {

std::shared_ptr<UnaryBlock> unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

// Columns of a generated [rows, cols, B] matrix (element [r][c] at r·cols + c) normalised over
// r: the result is [rows, cols, B] with r fastest.
ggml_tensor* normalised_columns(ggml_context* ctx, ggml_tensor* part, int64_t rows, int64_t cols) {
    ggml_tensor* m = ggml_reshape_3d(ctx, part, cols, rows, part->ne[1]);  // [c, r, B]
    m              = ggml_cont(ctx, ggml_transpose(ctx, m));                // [r, c, B]
    return ggml_l2_norm(ctx, m, 1e-12f);
}

}  // namespace

ChromaApproximator::ChromaApproximator(int64_t in_dim, int64_t out_dim, int64_t hidden_dim) : hidden_dim(hidden_dim) {
    blocks["in_proj"] = std::make_shared<Linear>(in_dim, hidden_dim, true);
    for (int64_t i = 0; i < n_layers; ++i) {
        blocks["norms." + std::to_string(i)]  = std::make_shared<RMSNorm>(hidden_dim, 1e-6f);
        blocks["layers." + std::to_string(i)] = std::make_shared<MLPEmbedder>(hidden_dim, hidden_dim, true);
    }
    blocks["out_proj"] = std::make_shared<Linear>(hidden_dim, out_dim, true);
}

ggml_tensor* ChromaApproximator::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, "in_proj")->forward(ctx, x);
    for (int64_t i = 0; i < n_layers; ++i) {
        ggml_tensor* h = unary(*this, "norms." + std::to_string(i))->forward(ctx, x);
        x = ggml_add_inplace(ctx->ctx, x, unary(*this, "layers." + std::to_string(i))->forward(ctx, h));
    }
    return unary(*this, "out_proj")->forward(ctx, x);
}

NerfEmbedder::NerfEmbedder(int64_t in_channels, int64_t hidden_size_input, int64_t max_freqs) {
    blocks["embedder.0"] = std::make_shared<Linear>(in_channels + max_freqs * max_freqs, hidden_size_input, true);
}

ggml_tensor* NerfEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pos) {
    pos = ggml_repeat_4d(ctx->ctx, pos, pos->ne[0], pos->ne[1], x->ne[2], 1);
    return unary(*this, "embedder.0")->forward(ctx, ggml_concat(ctx->ctx, x, pos, 0));
}

NerfGLUBlock::NerfGLUBlock(int64_t hidden_size_s, int64_t hidden_size_x, int64_t mlp_ratio) : mlp_ratio(mlp_ratio) {
    blocks["param_generator"] =
        std::make_shared<Linear>(hidden_size_s, 3 * hidden_size_x * hidden_size_x * mlp_ratio, true);
    blocks["norm"] = std::make_shared<RMSNorm>(hidden_size_x, 1e-6f);
}

ggml_tensor* NerfGLUBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* s) {
    ggml_context* c   = ctx->ctx;
    const int64_t xs  = x->ne[0];
    const int64_t hid = xs * mlp_ratio;
    ggml_tensor* p    = unary(*this, "param_generator")->forward(ctx, s);  // [3·X·X·r, B]
    auto parts        = ggml_ext_chunk(c, p, 3, 0, true);
    ggml_tensor* w1   = normalised_columns(c, parts[0], xs, hid);   // [X, X·r, B]
    ggml_tensor* w2   = normalised_columns(c, parts[1], xs, hid);   // [X, X·r, B]
    ggml_tensor* w3   = normalised_columns(c, parts[2], hid, xs);   // [X·r, X, B]
    ggml_tensor* n    = unary(*this, "norm")->forward(ctx, x);      // [X, P², B]
    ggml_tensor* gate = ggml_silu_inplace(c, ggml_mul_mat(c, w1, n));  // [X·r, P², B]
    ggml_tensor* g    = ggml_mul(c, gate, ggml_mul_mat(c, w2, n));
    return ggml_add(c, x, ggml_mul_mat(c, w3, g));
}

NerfFinalLayerConv::NerfFinalLayerConv(int64_t hidden_size, int64_t out_channels) {
    blocks["norm"] = std::make_shared<RMSNorm>(hidden_size, 1e-6f);
    blocks["conv"] = std::make_shared<Conv2d>(hidden_size, out_channels, std::pair<int, int>{3, 3},
                                              std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1});
}

ggml_tensor* NerfFinalLayerConv::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x = ggml_cont(c, ggml_ext_torch_permute(c, x, 2, 0, 1, 3));  // [X, w, h, n]
    x = unary(*this, "norm")->forward(ctx, x);
    x = ggml_cont(c, ggml_ext_torch_permute(c, x, 1, 2, 0, 3));  // [w, h, X, n]
    return unary(*this, "conv")->forward(ctx, x);
}

}  // namespace Flux
