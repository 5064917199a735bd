// UnetModelBlock: the block tree of the Stable Diffusion UNet built from a UNetConfig, with child
// paths equal to the model-file tensor names below the network prefix (input_blocks.i.k,
// middle_block.k, output_blocks.i.k, time_embed, label_emb, out), including the numbering gaps of
// the tiny and pruned kinds. forward builds one denoising graph: timestep (and label) embedding,
// encoder with skip connections, middle block, decoder, output head; ControlNet residuals are
// added to the skips and the middle output, graph-cut points follow every encoder and decoder
// block and the middle block. With motion-module weights the child "motion_module" holds the
// AnimateDiff modules, run after the encoder, middle and decoder blocks when a call has more than
// one frame. The constructor throws std::invalid_argument for configurations whose channel counts
// do not fit the heads; forward only adds nodes. The tree owns its children.
#pragma once

#include <string>
#include <vector>

#include "ggml.h"
#include "model/common/block.h"
#include "model/diffusion/unet_config.h"

class UnetModelBlock : public GGMLBlock {
public:
    explicit UnetModelBlock(const UNetConfig& config);

    // x [W, H, C, N], timesteps [N]; context [context_dim, L, N or 1], c_concat [W, H, C', N or 1]
    // and y [adm_in_channels, N or 1] may be null; controls empty or one per skip plus the middle.
    // Returns [W, H, out_channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* c_concat, ggml_tensor* y, int num_video_frames,
                         const std::vector<ggml_tensor*>& controls, float control_strength);

    ggml_tensor* resblock_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* emb,
                                  int num_video_frames);
    ggml_tensor* attention_layer_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* h,
                                         ggml_tensor* context, int num_video_frames);

    // h through the named motion module of "motion_module" (unchanged when absent or one frame).
    ggml_tensor* motion_hook(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* h, int num_frames);

    // The heads (n_head, d_head) of an attention layer of c channels.
    std::pair<int64_t, int64_t> heads_for(int64_t channels) const;

    UNetConfig config;

private:
    bool attention_at(int ds) const;
    bool has_label_emb() const;
    bool has_middle_attention() const;
};
