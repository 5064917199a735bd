/*
 * Builds the graph nodes that turn latents, timesteps and pooled vectors into transformer inputs.
 * The constructors register child blocks by name and each forward looks them up under the same
 * names, so the two must change together. PatchEmbed pads, convolves and then flattens the grid
 * into tokens; the other two run a linear layer, SiLU and a second linear layer, with
 * TimestepEmbedder first expanding its scalars into frequency features.
 */
#include "model/common/dit_embedders.h"

#include <memory>

#include "model/common/block_private.h"
#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"

using block_detail::unary;

namespace {

// Elements missing up to the next multiple of patch: size 91 with patch 2 gives 1, size 90 gives
// 0.
int64_t pad_amount(int64_t size, int patch) {
    return (patch - size % patch) % patch;
}

}  // namespace

PatchEmbed::PatchEmbed(int patch_size, int64_t in_channels, int64_t embed_dim, bool bias, bool flatten,
                       bool pad_to_patch, bool three_d)
    : three_d(three_d),
      flatten(flatten),
      pad_to_patch(pad_to_patch),
      patch_t(three_d ? patch_size : 1),
      patch_h(patch_size),
      patch_w(patch_size),
      embed_dim(embed_dim) {
    // Kernel and stride both equal the patch size and the padding is zero, so every patch is read
    // once and yields one output position.
    if (three_d) {
        blocks["proj"] = std::make_shared<Conv3d>(in_channels, embed_dim, std::array<int, 3>{patch_t, patch_h, patch_w},
                                                  std::array<int, 3>{patch_t, patch_h, patch_w},
                                                  std::array<int, 3>{0, 0, 0}, std::array<int, 3>{1, 1, 1}, bias);
    } else {
        blocks["proj"] = std::make_shared<Conv2d>(in_channels, embed_dim, std::pair<int, int>{patch_h, patch_w},
                                                  std::pair<int, int>{patch_h, patch_w}, std::pair<int, int>{0, 0},
                                                  std::pair<int, int>{1, 1}, bias);
    }
}

PatchEmbed::PatchEmbed(int patch_t, int patch_h, int patch_w, int64_t in_channels, int64_t embed_dim, bool bias,
                       bool flatten, bool pad_to_patch)
    : three_d(true),
      flatten(flatten),
      pad_to_patch(pad_to_patch),
      patch_t(patch_t),
      patch_h(patch_h),
      patch_w(patch_w),
      embed_dim(embed_dim) {
    blocks["proj"] = std::make_shared<Conv3d>(in_channels, embed_dim, std::array<int, 3>{patch_t, patch_h, patch_w},
                                              std::array<int, 3>{patch_t, patch_h, patch_w},
                                              std::array<int, 3>{0, 0, 0}, std::array<int, 3>{1, 1, 1}, bias);
}

ggml_tensor* PatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    // Without this step a trailing remainder is lost: an unpadded width of 65 with patch 2 gives
    // 32 positions, and the last column is never read.
    if (pad_to_patch) {
        const int pw = static_cast<int>(pad_amount(x->ne[0], patch_w));
        const int ph = static_cast<int>(pad_amount(x->ne[1], patch_h));
        const int pt = three_d ? static_cast<int>(pad_amount(x->ne[2], patch_t)) : 0;
        if (pw != 0 || ph != 0 || pt != 0) x = ggml_ext_pad(c, x, pw, ph, pt, 0);
    }
    x = unary(*this, "proj")->forward(ctx, x);
    if (!flatten) return x;
    if (three_d) {
        // The 3-D convolution output keeps channels and batch multiplied together on axis 3, so
        // the batch size has to be divided out.
        const int64_t n = x->ne[3] / embed_dim;
        x = ggml_reshape_3d(c, ggml_ext_cont(c, x), x->ne[0] * x->ne[1] * x->ne[2], embed_dim, n);
    } else {
        x = ggml_reshape_3d(c, ggml_ext_cont(c, x), x->ne[0] * x->ne[1], x->ne[2], x->ne[3]);
    }
    // Brings the embedding to axis 0, where the linear layers expect their features. A 64x64
    // latent with patch 2 and embed_dim 1536 goes from [1024, 1536, N] to [1536, 1024, N].
    return ggml_cont(c, ggml_ext_torch_permute(c, x, 1, 0, 2, 3));
}

TimestepEmbedder::TimestepEmbedder(int64_t hidden_size, int frequency_embedding_size, int64_t out_channels,
                                   bool f32_weights)
    : frequency_embedding_size(frequency_embedding_size) {
    if (out_channels < 1) out_channels = hidden_size;
    // The input width must match the feature count that forward requests, so both come from
    // frequency_embedding_size. Index 1 is skipped in the names because the activation between the
    // layers has no parameters.
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_embedding_size, hidden_size, true, f32_weights);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden_size, out_channels, true, f32_weights);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    ggml_tensor* x = ggml_ext_timestep_embedding(ctx->ctx, t, frequency_embedding_size, 10000, 1.0f);
    x              = unary(*this, "mlp.0")->forward(ctx, x);
    x              = ggml_silu_inplace(ctx->ctx, x);
    return unary(*this, "mlp.2")->forward(ctx, x);
}

VectorEmbedder::VectorEmbedder(int64_t input_dim, int64_t hidden_size) {
    blocks["mlp.0"] = std::make_shared<Linear>(input_dim, hidden_size, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden_size, hidden_size, true, true);
}

ggml_tensor* VectorEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, "mlp.0")->forward(ctx, x);
    // Working in place is possible because nothing else reads the output of mlp.0.
    x = ggml_silu_inplace(ctx->ctx, x);
    return unary(*this, "mlp.2")->forward(ctx, x);
}
