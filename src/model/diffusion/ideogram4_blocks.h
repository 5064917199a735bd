// The blocks of the Ideogram 4 single-stream transformer: the timestep embedder, the transformer
// block with its scale-only modulation and tanh gates, the fused-qkv attention with per-head
// RMS norms and half-split rotary pairs, the gated feed-forward (also Lens's gated MLP) and the
// final layer. Forwards are plain members that look their children up by name.
// Failures: an odd embedder width stops through the tensor library's assertion ("dim % 2 == 0");
// so does an attention width that the head count does not divide ("hidden_size % num_heads == 0").
#pragma once

#include <cstdint>

#include "model/common/block.h"

namespace Ideogram4 {

// "mlp_in", "mlp_out": Linear with bias, dim -> dim.
class Ideogram4EmbedScalar : public GGMLBlock {
public:
    explicit Ideogram4EmbedScalar(int64_t dim);
    // t [N] -> [dim, N]: the sinusoid of 10·t (sines first) through mlp_in, SiLU, mlp_out.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);

    int64_t dim;
};

// "qkv" (dim -> 3·dim) and "o" (dim -> dim) without bias; "norm_q", "norm_k" over one head.
class Ideogram4Attention : public GGMLBlock {
public:
    Ideogram4Attention(int64_t hidden_size, int64_t num_heads, float eps);
    // x [dim, L, N], pe [2, 2, head_dim/2, L] -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask = nullptr);

    int64_t hidden_size;
    int64_t num_heads;
    int64_t head_dim;
};

// "w1", "w3" (dim -> hidden) and "w2" (hidden -> dim), no bias.
class Ideogram4MLP : public GGMLBlock {
public:
    Ideogram4MLP(int64_t dim, int64_t hidden);
    // w2(SiLU(w1(x)) · w3(x)).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "attention", "feed_forward", four RMS norms and "adaln_modulation" (adaln_dim -> 4·dim).
class Ideogram4TransformerBlock : public GGMLBlock {
public:
    Ideogram4TransformerBlock(int64_t dim, int64_t num_heads, int64_t intermediate_size, int64_t adaln_dim,
                              float eps);
    // x [dim, L, N], cond [adaln_dim, N] (already through SiLU) -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* cond,
                         ggml_tensor* mask = nullptr);
};

// "norm_final" (LayerNorm without weight or bias, epsilon 1e-6), "linear" (dim -> out_channels)
// and "adaln_modulation" (adaln_dim -> dim), both with bias.
class Ideogram4FinalLayer : public GGMLBlock {
public:
    Ideogram4FinalLayer(int64_t dim, int64_t out_channels, int64_t adaln_dim);
    // x [dim, L, N], cond [adaln_dim, N] -> [out_channels, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond);
};

// A modulation piece [D, N] (or [D, L, N] with L > 1) viewed as [D, 1, N] so that it applies to
// every token; a piece already [D, 1, N] is returned as it is.
ggml_tensor* ideogram4_broadcast(ggml_context* ctx, ggml_tensor* piece);

}  // namespace Ideogram4
