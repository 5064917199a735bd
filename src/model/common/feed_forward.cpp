/*
 * Builds the feed-forward parts of transformer blocks: a widening projection, a GELU or a
 * GELU-gated product, and a projection back. FeedForward picks GELU or GEGLU as net.0 and feeds
 * its result to the linear layer net.2, while Mlp is a self-contained pair of layers.
 */
#include "model/common/feed_forward.h"

#include <memory>

#include "core/backend/backend_manager.h"
#include "model/common/block_private.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"

using block_detail::unary;

Mlp::Mlp(int64_t in_features, int64_t hidden_features, int64_t out_features, bool bias) {
    // -1 stands for the input width, for either size.
    if (hidden_features == -1) hidden_features = in_features;
    if (out_features == -1) out_features = in_features;
    blocks["fc1"] = std::make_shared<Linear>(in_features, hidden_features, bias);
    blocks["fc2"] = std::make_shared<Linear>(hidden_features, out_features, bias);
}

ggml_tensor* Mlp::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, "fc1")->forward(ctx, x);
    x = ggml_ext_gelu(ctx->ctx, x, true);
    return unary(*this, "fc2")->forward(ctx, x);
}

GELU::GELU(int64_t dim_in, int64_t dim_out, bool bias) {
    blocks["proj"] = std::make_shared<Linear>(dim_in, dim_out, bias);
}

ggml_tensor* GELU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, "proj")->forward(ctx, x);
    return ggml_ext_gelu(ctx->ctx, x, true);
}

GEGLU::GEGLU(int64_t dim_in, int64_t dim_out) : dim_in(dim_in), dim_out(dim_out) {
    blocks["proj"] = std::make_shared<Linear>(dim_in, dim_out * 2, true);
}

ggml_tensor* GEGLU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x               = unary(*this, "proj")->forward(ctx, x);  // [2·dim_out, ...]
    // The first half of the projection is the value and the second half its gate. With dim_out =
    // 1280 the projection is 2560 wide and the gate starts at element 1280 of each row.
    ggml_tensor* a  = ggml_view_4d(c, x, dim_out, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
    ggml_tensor* g  = ggml_view_4d(c, x, dim_out, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                   (size_t)dim_out * x->nb[0]);
    // The copy gives the gate its own contiguous memory, so the in-place GELU does not write into
    // the projection.
    g               = ggml_gelu_inplace(c, ggml_cont(c, g));
    return ggml_mul(c, a, g);
}

FeedForward::FeedForward(int64_t dim, int64_t dim_out, int64_t mult, Activation activation, bool precision,
                         bool bias) {
    const int64_t inner = dim * mult;
    if (activation == Activation::GELU) {
        blocks["net.0"] = std::make_shared<GELU>(dim, inner, bias);
    } else {
        // The bias argument does not reach GEGLU, whose projection always has one; it still
        // applies to net.2.
        blocks["net.0"] = std::make_shared<GEGLU>(dim, inner);
    }
    blocks["net.2"] = std::make_shared<Linear>(inner, dim_out, bias, false, false, precision ? 1.0f / 128.0f : 1.0f);
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The cast is unchecked and relies on the constructor having stored a Linear under net.2.
    auto out = std::static_pointer_cast<Linear>(blocks["net.2"]);
    if (ctx->backend != nullptr && (sd_backend_is(ctx->backend, "vulkan") || sd_backend_is(ctx->backend, "rocm"))) {
        // Set before out->forward builds its nodes. The flag stays on the layer for later graphs,
        // as nothing here clears it.
        out->force_prec_f32 = true;
    }
    x = unary(*this, "net.0")->forward(ctx, x);
    return out->forward(ctx, x);
}
