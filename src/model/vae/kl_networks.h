// The convolutional encoder and decoder of the KL autoencoder with their residual and attention
// blocks, under the model-file child names (conv_in, down.<l>.block.<j>, down.<l>.downsample,
// mid.block_1, mid.attn_1, mid.block_2, norm_out, conv_out; up.<l>... in the decoder), and the
// decoder's video variant. Feature maps
// are [W, H, C, N]; group norms have 32 groups and epsilon 1e-6. An attention block's q, k, v and
// proj_out are 1x1 convolutions or linear layers and follow its own stored proj_out.weight when
// the parameters are created. Only graph nodes are added; shape mismatches are stopped by the
// tensor library's checks. The tensors belong to the contexts passed in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "model/common/block.h"

class ResnetBlock : public UnaryBlock {
public:
    ResnetBlock(int64_t in_channels, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_channels;
    int64_t out_channels;
};

class AttnBlock : public UnaryBlock {
public:
    AttnBlock(int64_t channels, bool linear_projection);
    // Switches the projection kind to the stored proj_out.weight's: 2 dimensions linear, 4 conv.
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t channels;
    bool linear_projection;

private:
    void make_projections();
};

class Encoder : public GGMLBlock {
public:
    Encoder(int base_channels, std::vector<int> channel_mult, int res_blocks, int in_channels, int latent_channels,
            bool double_latent, bool linear_projection);
    // x [W, H, in_channels, N] -> [W/2^(L-1), H/2^(L-1), latent_channels (x2 with double_latent), N].
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int base_channels;
    std::vector<int> channel_mult;
    int res_blocks;
    int in_channels;
    int latent_channels;
    bool double_latent;
};

class Decoder : public GGMLBlock {
public:
    // video_decoder: the residual blocks of mid and up and conv_out mix the frames of the batch
    // axis as well (kl_video_blocks.h), with a frame kernel of time_kernel_size.
    Decoder(int base_channels, int out_channels, std::vector<int> channel_mult, int res_blocks, int latent_channels,
            bool linear_projection, bool video_decoder = false, int time_kernel_size = 3);
    // z [w, h, latent_channels, N] -> [w·2^(L-1), h·2^(L-1), out_channels, N].
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z);

    int base_channels;
    int out_channels;
    std::vector<int> channel_mult;
    int res_blocks;
    int latent_channels;
    bool video_decoder;
    int time_kernel_size;

private:
    std::shared_ptr<GGMLBlock> make_residual_block(int64_t in, int64_t out) const;
    std::shared_ptr<GGMLBlock> make_output_conv(int64_t in, int64_t out) const;
};
