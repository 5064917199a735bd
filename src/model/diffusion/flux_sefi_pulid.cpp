#include "model/diffusion/flux_sefi_pulid.h"

#include <memory>
#include <string>

#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace {

std::shared_ptr<UnaryBlock> unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

}  // namespace

namespace SefiImage {

SefiTimestepEmbedding::SefiTimestepEmbedding(int64_t in_channels, int64_t time_embed_dim) {
    blocks["linear_1"] = std::make_shared<Linear>(in_channels, time_embed_dim, false);
    blocks["linear_2"] = std::make_shared<Linear>(time_embed_dim, time_embed_dim, false);
}

ggml_tensor* SefiTimestepEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_silu_inplace(ctx->ctx, unary(*this, "linear_1")->forward(ctx, x));
    return unary(*this, "linear_2")->forward(ctx, x);
}

SefiDualTimestepEmbeddings::SefiDualTimestepEmbeddings(int64_t in_channels, int64_t embedding_dim)
    : in_channels(in_channels) {
    GGML_ASSERT(embedding_dim % 2 == 0);
    blocks["semantic_embedder"] = std::make_shared<SefiTimestepEmbedding>(in_channels, embedding_dim / 2);
    blocks["texture_embedder"]  = std::make_shared<SefiTimestepEmbedding>(in_channels, embedding_dim / 2);
}

ggml_tensor* SefiDualTimestepEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* t_semantic,
                                                 ggml_tensor* t_texture) {
    const int width  = static_cast<int>(in_channels);
    ggml_tensor* e_s = ggml_ext_timestep_embedding(ctx->ctx, t_semantic, width, 10000, 1.0f);
    ggml_tensor* e_t = ggml_ext_timestep_embedding(ctx->ctx, t_texture, width, 10000, 1.0f);
    e_s = std::static_pointer_cast<SefiTimestepEmbedding>(blocks.at("semantic_embedder"))->forward(ctx, e_s);
    e_t = std::static_pointer_cast<SefiTimestepEmbedding>(blocks.at("texture_embedder"))->forward(ctx, e_t);
    return ggml_concat(ctx->ctx, e_s, e_t, 0);
}

}  // namespace SefiImage

PuLIDPerceiverAttentionCA::PuLIDPerceiverAttentionCA(int64_t dim, int64_t dim_head, int64_t heads, int64_t kv_dim)
    : dim(dim), dim_head(dim_head), heads(heads), kv_dim(kv_dim), inner_dim(dim_head * heads) {
    blocks["norm1"]  = std::make_shared<LayerNorm>(kv_dim, 1e-5f, true, true);
    blocks["norm2"]  = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
    blocks["to_q"]   = std::make_shared<Linear>(dim, inner_dim, false);
    blocks["to_kv"]  = std::make_shared<Linear>(kv_dim, 2 * inner_dim, false);
    blocks["to_out"] = std::make_shared<Linear>(inner_dim, dim, false);
}

ggml_tensor* PuLIDPerceiverAttentionCA::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* latents) {
    ggml_tensor* xn = unary(*this, "norm1")->forward(ctx, x);
    ggml_tensor* ln = unary(*this, "norm2")->forward(ctx, latents);
    ggml_tensor* q  = unary(*this, "to_q")->forward(ctx, ln);
    ggml_tensor* kv = unary(*this, "to_kv")->forward(ctx, xn);
    ggml_tensor* k  = ggml_ext_slice(ctx->ctx, kv, 0, 0, inner_dim, true);
    ggml_tensor* v  = ggml_ext_slice(ctx->ctx, kv, 0, inner_dim, 2 * inner_dim, true);
    ggml_tensor* a  = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, false, false, 1.0f);
    return unary(*this, "to_out")->forward(ctx, a);
}
