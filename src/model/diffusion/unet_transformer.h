// The attention layers of the UNet and of its control copy: SpatialTransformer (group norm, a
// linear or 1x1-convolution projection in, a stack of BasicTransformerBlocks over the W·H
// positions, the projection out and a residual), BasicTransformerBlock (self-attention,
// cross-attention to the text context, GEGLU feed-forward, each after a layer norm) and
// CrossAttention (separate to_q/to_k/to_v projections and to_out.0), and the video variant
// SpatialVideoTransformer (per-frame spatial blocks, then "time_stack" blocks over the frames of
// every position with a sinusoidal frame embedding, blended by a learned factor). The video
// transformer stops the process on depth != time_depth, on channels other than the inner width
// and on a batch that is not one video. The projection layout follows
// the model file: SpatialTransformer's parameter hook switches to the layout the stored
// "proj_out.weight" has. Only graph nodes are added; shape mismatches are stopped by the tensor
// library's checks. The tensors belong to the contexts passed in.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"
#include "model/common/block.h"

class CrossAttention : public GGMLBlock {
public:
    // context_dim 320 with d_head 320 (the one-head 320-channel self-attention of some distilled
    // files) builds key and value projections of 1024 inputs: wide_kv_input.
    CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head,
                   bool is_cross_attention = false);
    // A cross-attention whose stored weights carry "to_k_ip.weight" gets the image-prompt
    // projections to_k_ip/to_v_ip (their input width from the file).
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [query_dim, L, N], context [context_dim, L', N] -> [query_dim, L, N]. With wide_kv_input
    // the context is zero-extended to the projections' width. With image-prompt projections and the
    // context's ip_tokens [w, T, 1 or N] at a nonzero ip_scale, ip_scale times the attention to the
    // tokens is added before the output projection.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);

    int64_t query_dim;
    int64_t context_dim;
    int64_t n_head;
    int64_t d_head;
    bool wide_kv_input = false;
    bool is_cross_attention;
    bool has_ip_adapter = false;
};

class BasicTransformerBlock : public GGMLBlock {
public:
    BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim, bool ff_in = false);
    // x [dim, tokens, N], context [context_dim, L', N] -> [dim, tokens, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);

    int64_t n_head;
    int64_t d_head;
    bool ff_in;
};

class SpatialTransformer : public GGMLBlock {
public:
    SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim,
                       bool use_linear_projection);
    // Switches the projection layout to the stored proj_out.weight (2 dimensions: linear, 4: 1x1 conv).
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    std::string describe() const override { return "SpatialTransformer"; }
    // x [W, H, in_channels, N], context [context_dim, L', N] -> [W, H, in_channels, N].
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);

    int64_t in_channels;
    int64_t n_head;
    int64_t d_head;
    int64_t depth;
    int64_t context_dim;
    bool use_linear_projection;

protected:
    void make_projections();
};

class SpatialVideoTransformer : public SpatialTransformer {
public:
    SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim,
                            bool use_linear_projection, int64_t time_depth = 1, int max_time_embed_period = 10000);
    std::string describe() const override { return "SpatialVideoTransformer"; }
    // x [W, H, in_channels, T] (one video of T frames), context [context_dim, L', T].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, int timesteps);
    using SpatialTransformer::forward;

    int max_time_embed_period;
};
