/*
 * Builds the attention part of the UNet graph: constructors register child blocks under tensor
 * names, parameter hooks adapt those children to the stored weights, and the forward methods look
 * the children up by name to add nodes. An image tensor is normalised, flattened to one token per
 * position, passed through the transformer blocks and folded back to be added to its input. Each
 * transformer block calls CrossAttention twice, first on its own tokens and then on the text
 * context. The video variant reuses the base class's norm, projections and spatial blocks, and
 * regroups tokens by position for a second block per layer. The hooks must run before forward,
 * because they replace children and set the flags forward branches on.
 */
#include "model/diffusion/unet_transformer.h"

#include <memory>

#include "model/common/conv.h"
#include "model/common/feed_forward.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/residual_block.h"

namespace {

constexpr int64_t kWideKvWidth = 1024;

// Uses at(), so a missing child name throws std::out_of_range, where operator[] would insert a
// null pointer. The cast is unchecked: the name must belong to a child that really is a
// UnaryBlock.
std::shared_ptr<UnaryBlock> unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

}  // namespace

CrossAttention::CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head,
                               bool is_cross_attention)
    : query_dim(query_dim), context_dim(context_dim), n_head(n_head), d_head(d_head),
      is_cross_attention(is_cross_attention) {
    // The parameter context_dim hides the member of the same name, so the widened value lives only
    // in this->context_dim. The key and value projections below must read the member; with the
    // parameter they would get 320 inputs instead of 1024.
    if (context_dim == 320 && d_head == 320) {
        wide_kv_input     = true;
        this->context_dim = kWideKvWidth;
    }
    const int64_t inner = n_head * d_head;
    blocks["to_q"]      = std::make_shared<Linear>(query_dim, inner, false);
    blocks["to_k"]      = std::make_shared<Linear>(this->context_dim, inner, false);
    blocks["to_v"]      = std::make_shared<Linear>(this->context_dim, inner, false);
    blocks["to_out.0"]  = std::make_shared<Linear>(inner, query_dim, true);
}

// The prefix is joined directly to the tensor name, so it must already end with its separator.
// Only the key weight is looked up; its ne[0], the input width of a linear weight in ggml, sizes
// both projections. Self-attention returns early and so keeps has_ip_adapter false.
void CrossAttention::init_params(ggml_context*, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    if (!is_cross_attention) return;
    auto it = tensor_storage_map.find(prefix + "to_k_ip.weight");
    if (it == tensor_storage_map.end()) return;
    has_ip_adapter      = true;
    const int64_t w     = it->second.ne[0];
    const int64_t inner = n_head * d_head;
    blocks["to_k_ip"]   = std::make_shared<Linear>(w, inner, false);
    blocks["to_v_ip"]   = std::make_shared<Linear>(w, inner, false);
}

ggml_tensor* CrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
    // A 320-wide context gets 1024 - 320 = 704 zeros at the end of each token. The projections
    // have no bias, so zero inputs add nothing and only the first 320 weight columns take effect.
    // A context that is already wide enough is left alone.
    if (wide_kv_input && context->ne[0] < context_dim) {
        context = ggml_ext_pad(ctx->ctx, ggml_ext_cont(ctx->ctx, context),
                               static_cast<int>(context_dim - context->ne[0]), 0, 0, 0);
    }
    ggml_tensor* q   = unary(*this, "to_q")->forward(ctx, x);
    ggml_tensor* k   = unary(*this, "to_k")->forward(ctx, context);
    ggml_tensor* v   = unary(*this, "to_v")->forward(ctx, context);
    ggml_tensor* out = ggml_ext_attention_ext(ctx, q, k, v, n_head, nullptr, false, ctx->use_flash_attention);
    if (has_ip_adapter && ctx->ip_tokens != nullptr && ctx->ip_scale != 0.0f) {
        ggml_tensor* tokens = ctx->ip_tokens;
        // One token set can serve a whole batch. The new tensor only supplies the target shape,
        // and ggml_repeat needs whole multiples, so the token batch must divide the batch of x.
        if (tokens->ne[2] != x->ne[2]) {
            tokens = ggml_repeat(ctx->ctx, tokens,
                                 ggml_new_tensor_3d(ctx->ctx, GGML_TYPE_F32, tokens->ne[0], tokens->ne[1], x->ne[2]));
        }
        ggml_tensor* k_ip = unary(*this, "to_k_ip")->forward(ctx, tokens);
        ggml_tensor* v_ip = unary(*this, "to_v_ip")->forward(ctx, tokens);
        // Reuses the queries of the text attention, so image and text results have the same shape
        // and can be summed.
        ggml_tensor* o_ip = ggml_ext_attention_ext(ctx, q, k_ip, v_ip, n_head, nullptr, false, ctx->use_flash_attention);
        out               = ggml_add(ctx->ctx, out, ggml_scale(ctx->ctx, o_ip, ctx->ip_scale));
    }
    return unary(*this, "to_out.0")->forward(ctx, out);
}

BasicTransformerBlock::BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim,
                                             bool ff_in)
    : n_head(n_head), d_head(d_head), ff_in(ff_in) {
    blocks["attn1"] = std::make_shared<CrossAttention>(dim, dim, n_head, d_head, false);
    blocks["attn2"] = std::make_shared<CrossAttention>(dim, context_dim, n_head, d_head, true);
    blocks["ff"]    = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GEGLU);
    blocks["norm1"] = std::make_shared<LayerNorm>(dim);
    blocks["norm2"] = std::make_shared<LayerNorm>(dim);
    blocks["norm3"] = std::make_shared<LayerNorm>(dim);
    if (ff_in) {
        blocks["norm_in"] = std::make_shared<LayerNorm>(dim);
        blocks["ff_in"]   = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GEGLU);
    }
}

ggml_tensor* BasicTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
    ggml_context* c = ctx->ctx;
    auto attn1      = std::static_pointer_cast<CrossAttention>(blocks["attn1"]);
    auto attn2      = std::static_pointer_cast<CrossAttention>(blocks["attn2"]);
    auto ff         = std::static_pointer_cast<FeedForward>(blocks["ff"]);
    // This extra residual feed-forward runs before the self-attention. Here only the time_stack
    // blocks are built with it.
    if (ff_in) {
        auto ffi = std::static_pointer_cast<FeedForward>(blocks["ff_in"]);
        x        = ggml_add(c, x, ffi->forward(ctx, unary(*this, "norm_in")->forward(ctx, x)));
    }
    // The normalised tokens are passed as both query and context, which makes attn1 a
    // self-attention. Each step normalises only its own input and adds the result to the
    // unnormalised x.
    ggml_tensor* n = unary(*this, "norm1")->forward(ctx, x);
    x              = ggml_add(c, x, attn1->forward(ctx, n, n));
    x              = ggml_add(c, x, attn2->forward(ctx, unary(*this, "norm2")->forward(ctx, x), context));
    x              = ggml_add(c, x, ff->forward(ctx, unary(*this, "norm3")->forward(ctx, x)));
    return x;
}

SpatialTransformer::SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                       int64_t context_dim, bool use_linear_projection)
    : in_channels(in_channels), n_head(n_head), d_head(d_head), depth(depth), context_dim(context_dim),
      use_linear_projection(use_linear_projection) {
    const int64_t inner = n_head * d_head;
    blocks["norm"]      = std::make_shared<GroupNorm32>(in_channels);
    make_projections();
    for (int64_t i = 0; i < depth; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock>(inner, n_head, d_head, context_dim, false);
    }
}

// Reads use_linear_projection, so the flag must be set before the call. Assigning to the same
// names replaces both earlier projections, which lets the parameter hook call this again after the
// constructor.
void SpatialTransformer::make_projections() {
    const int64_t inner = n_head * d_head;
    if (use_linear_projection) {
        blocks["proj_in"]  = std::make_shared<Linear>(in_channels, inner);
        blocks["proj_out"] = std::make_shared<Linear>(inner, in_channels);
    } else {
        blocks["proj_in"]  = std::make_shared<Conv2d>(in_channels, inner, std::pair{1, 1});
        blocks["proj_out"] = std::make_shared<Conv2d>(inner, in_channels, std::pair{1, 1});
    }
}

void SpatialTransformer::init_params(ggml_context*, const String2TensorStorage& tensor_storage_map,
                                     std::string prefix) {
    // Only proj_out is inspected, and both projections are rebuilt together. When the tensor is
    // absent or has another dimension count, the configured layout stays.
    auto it = tensor_storage_map.find(prefix + "proj_out.weight");
    if (it == tensor_storage_map.end()) return;
    const int32_t n_dims = it->second.n_dims;
    if (n_dims == 2 && !use_linear_projection) {
        use_linear_projection = true;
        make_projections();
    } else if (n_dims == 4 && use_linear_projection) {
        use_linear_projection = false;
        make_projections();
    }
}

ggml_tensor* SpatialTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
    ggml_context* c     = ctx->ctx;
    const int64_t W     = x->ne[0];
    const int64_t H     = x->ne[1];
    const int64_t N     = x->ne[3];
    const int64_t inner = n_head * d_head;
    ggml_tensor* x_in   = x;
    x                   = std::static_pointer_cast<GroupNorm>(blocks["norm"])->forward(ctx, x);
    if (use_linear_projection) {
        // The permutation moves channels to the front, because linear layers act on ne[0];
        // ggml_cont then makes the memory contiguous for the reshape.
        x = ggml_cont(c, ggml_permute(c, x, 1, 2, 0, 3));  // [C, W, H, N]
        // This reshape comes before proj_in, so the linear layout needs in_channels equal to
        // inner, as with 320 channels and 8 heads of 40. Width runs fastest: at W = 64, position
        // (3, 2) becomes token 2 * 64 + 3 = 131.
        x = ggml_reshape_3d(c, x, inner, W * H, N);
        x = unary(*this, "proj_in")->forward(ctx, x);
    } else {
        x = unary(*this, "proj_in")->forward(ctx, x);      // [W, H, inner, N]
        x = ggml_cont(c, ggml_permute(c, x, 1, 2, 0, 3));  // [inner, W, H, N]
        x = ggml_reshape_3d(c, x, inner, W * H, N);
    }
    for (int64_t i = 0; i < depth; ++i) {
        auto block = std::static_pointer_cast<BasicTransformerBlock>(blocks["transformer_blocks." + std::to_string(i)]);
        x          = block->forward(ctx, x, context);
    }
    // The order mirrors the way in: a linear proj_out needs channels in ne[0] and runs before the
    // transpose, while the convolution needs the W, H layout and runs after it.
    if (use_linear_projection) {
        x = unary(*this, "proj_out")->forward(ctx, x);
        x = ggml_cont(c, ggml_transpose(c, x));  // [W·H, inner, N]
        x = ggml_reshape_4d(c, x, W, H, inner, N);
    } else {
        x = ggml_cont(c, ggml_transpose(c, x));
        x = ggml_reshape_4d(c, x, W, H, inner, N);
        x = unary(*this, "proj_out")->forward(ctx, x);
    }
    return ggml_add(c, x, x_in);
}

SpatialVideoTransformer::SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                                 int64_t context_dim, bool use_linear_projection, int64_t time_depth,
                                                 int max_time_embed_period)
    : SpatialTransformer(in_channels, n_head, d_head, depth, context_dim, use_linear_projection),
      max_time_embed_period(max_time_embed_period) {
    // forward pairs spatial and temporal blocks by index, so both stacks need the same length.
    // With the default time_depth of 1, a larger depth stops here.
    GGML_ASSERT(depth == time_depth);
    const int64_t inner_dim = n_head * d_head;
    // The time_stack blocks are in_channels wide but receive tokens of the inner width, so the two
    // must match.
    GGML_ASSERT(in_channels == inner_dim);
    for (int64_t i = 0; i < depth; ++i) {
        blocks["time_stack." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock>(in_channels, n_head, d_head, context_dim, true);
    }
    // The gap in the numbering is the activation between the two layers; it has no weights and is
    // applied in forward.
    blocks["time_pos_embed.0"] = std::make_shared<Linear>(in_channels, 4 * in_channels);
    blocks["time_pos_embed.2"] = std::make_shared<Linear>(4 * in_channels, in_channels);
    blocks["time_mixer"]       = std::make_shared<AlphaBlender>();
}

// This is an overload, not an override: a call without timesteps reaches the base forward and
// skips the time_stack blocks.
ggml_tensor* SpatialVideoTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                              int timesteps) {
    ggml_context* c     = ctx->ctx;
    const int64_t W     = x->ne[0];
    const int64_t H     = x->ne[1];
    const int64_t n     = x->ne[3];
    const int64_t C     = in_channels;
    const int64_t T     = timesteps;
    const int64_t inner = n_head * d_head;
    // Makes B equal to 1. The time context below relies on this: it is repeated W·H times, while
    // the temporal batch is W·H·B.
    GGML_ASSERT(n == timesteps);
    const int64_t B = n / T;

    // Every position attends over the frames to the first item's text context.
    ggml_tensor* first        = ggml_view_3d(c, context, context->ne[0], context->ne[1], 1, context->nb[1],
                                             context->nb[2], 0);
    ggml_tensor* time_context = ggml_repeat(
        c, ggml_ext_cont(c, first), ggml_new_tensor_3d(c, GGML_TYPE_F32, context->ne[0], context->ne[1], W * H));

    ggml_tensor* x_in = x;
    x                 = std::static_pointer_cast<GroupNorm>(blocks["norm"])->forward(ctx, x);
    if (use_linear_projection) {
        x = ggml_cont(c, ggml_permute(c, x, 1, 2, 0, 3));
        x = ggml_reshape_3d(c, x, inner, W * H, n);
        x = unary(*this, "proj_in")->forward(ctx, x);
    } else {
        x = unary(*this, "proj_in")->forward(ctx, x);
        x = ggml_cont(c, ggml_permute(c, x, 1, 2, 0, 3));
        x = ggml_reshape_3d(c, x, inner, W * H, n);
    }

    // Frames are numbered from 0 to T - 1, so 14 frames give 0 to 13, and each number becomes an
    // embedding of C values.
    ggml_tensor* frames = ggml_arange(c, 0.0f, static_cast<float>(T), 1.0f);
    ggml_tensor* t_emb  = ggml_ext_timestep_embedding(c, frames, static_cast<int>(C), max_time_embed_period, 1.0f);
    ggml_tensor* emb    = unary(*this, "time_pos_embed.0")->forward(ctx, t_emb);
    emb                 = unary(*this, "time_pos_embed.2")->forward(ctx, ggml_silu_inplace(c, emb));
    // The middle dimension of 1 lets the addition in the loop broadcast one frame's embedding over
    // all W·H tokens of that frame.
    emb                 = ggml_reshape_3d(c, emb, C, 1, T);
    ggml_tensor* alpha  = std::static_pointer_cast<AlphaBlender>(blocks["time_mixer"])->forward(ctx);

    for (int64_t i = 0; i < depth; ++i) {
        const std::string idx = std::to_string(i);
        auto spatial = std::static_pointer_cast<BasicTransformerBlock>(blocks["transformer_blocks." + idx]);
        auto temporal = std::static_pointer_cast<BasicTransformerBlock>(blocks["time_stack." + idx]);
        x             = spatial->forward(ctx, x, context);
        // The frame embedding enters only the temporal branch; x keeps the spatial result for the
        // blend below.
        ggml_tensor* m = ggml_add(c, x, emb);
        m              = ggml_reshape_4d(c, m, C, W * H, T, B);
        // Attention mixes along the second dimension, so frames must take the place of positions.
        // With C = 320, a 64x64 image and 14 frames, [320, 4096, 14] becomes [320, 14, 4096]: 4096
        // sequences of 14 tokens. Swapping the same two axes again after the temporal block
        // restores the order.
        m              = ggml_cont(c, ggml_ext_torch_permute(c, m, 0, 2, 1, 3));  // [C, T, W·H, B]
        m              = ggml_reshape_3d(c, m, C, T, W * H * B);
        m              = temporal->forward(ctx, m, time_context);
        m              = ggml_reshape_4d(c, m, C, T, W * H, B);
        m              = ggml_cont(c, ggml_ext_torch_permute(c, m, 0, 2, 1, 3));  // [C, W·H, T, B]
        m              = ggml_reshape_3d(c, m, C, W * H, n);
        // Equals alpha * x + (1 - alpha) * m, so alpha 1 keeps the spatial result and 0 the
        // temporal one. With x = 4, m = 8 and alpha = 0.25 the result is 8 + (4 - 8) * 0.25 = 7.
        // The blend is the input of the next layer, and all layers share one alpha.
        x              = ggml_add(c, m, ggml_mul(c, ggml_sub(c, x, m), alpha));
    }

    if (use_linear_projection) {
        x = unary(*this, "proj_out")->forward(ctx, x);
        x = ggml_cont(c, ggml_transpose(c, x));
        x = ggml_reshape_4d(c, x, W, H, inner, n);
    } else {
        x = ggml_cont(c, ggml_transpose(c, x));
        x = ggml_reshape_4d(c, x, W, H, inner, n);
        x = unary(*this, "proj_out")->forward(ctx, x);
    }
    return ggml_add(c, x, x_in);
}
