#include "model/common/timestep_embedding.h"

#include <memory>

#include "model/common/block_private.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"

namespace Qwen {

TimestepEmbedding::TimestepEmbedding(int64_t in_channels, int64_t time_embed_dim, int64_t out_dim,
                                     int64_t cond_proj_dim, bool bias, bool force_f32) {
    if (out_dim <= 0) out_dim = time_embed_dim;
    blocks["linear_1"] = std::make_shared<Linear>(in_channels, time_embed_dim, bias, force_f32);
    if (cond_proj_dim > 0) blocks["cond_proj"] = std::make_shared<Linear>(cond_proj_dim, in_channels, false);
    blocks["linear_2"] = std::make_shared<Linear>(time_embed_dim, out_dim, bias, force_f32);
}

ggml_tensor* TimestepEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* sample, ggml_tensor* condition) {
    if (condition != nullptr) {
        sample = ggml_add(ctx->ctx, sample, block_detail::unary(*this, "cond_proj")->forward(ctx, condition));
    }
    ggml_tensor* h = block_detail::unary(*this, "linear_1")->forward(ctx, sample);
    h              = ggml_silu_inplace(ctx->ctx, h);
    return block_detail::unary(*this, "linear_2")->forward(ctx, h);
}

}  // namespace Qwen

namespace LTXV {

TimestepEmbedder::TimestepEmbedder(int64_t time_embed_dim, int in_channels)
    : Qwen::TimestepEmbedding(in_channels, time_embed_dim, 0, 0, true, true), in_channels(in_channels) {}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps) {
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ctx, timesteps, in_channels, 10000, 1.0f);
    return Qwen::TimestepEmbedding::forward(ctx, e);
}

}  // namespace LTXV
