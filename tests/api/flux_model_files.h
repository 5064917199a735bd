// Test helper for the drawing-context tests on a small Flux model file: the tensors (names and
// extents, F16 matrices) of the Flux network at width 128 under the real names, the 16-channel KL
// autoencoder at a quarter of its widths and a one-block T5 of width 64.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model/diffusion/flux_model.h"
#include "model/te/t5.h"
#include "support/sd1_model_set.h"

namespace flux_files {

// The F16 matrices and F32 vectors of a block tree under `prefix`.
inline std::vector<sd1_set::TensorSpec> tree_tensors(GGMLBlock& block, const std::string& prefix) {
    ggml_context* ctx = ggml_init({size_t{1} << 20, nullptr, true});
    block.init(ctx, {}, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    std::vector<sd1_set::TensorSpec> out;
    for (const auto& [name, t] : tensors) {
        sd1_set::TensorSpec s{name, {}, ggml_n_dims(t) >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32};
        for (int i = 0; i < ggml_n_dims(t); ++i) s.ne.push_back(t->ne[i]);
        out.push_back(s);
    }
    ggml_free(ctx);
    return out;
}

// A T5 encoder of width 64 (one head of 64, one block) with the published vocabulary.
inline std::vector<sd1_set::TensorSpec> t5_tensors() {
    T5Config c;
    c.num_layers = 1;
    c.model_dim  = 64;
    c.inner_dim  = 64;
    c.ff_dim     = 128;
    c.num_heads  = 1;
    T5 net(c);
    return tree_tensors(net, "text_encoders.t5xxl.transformer");
}

// The tensors of a Flux network of width 128 (one head of 128), one block of each kind, text
// states of the small T5's width and the pooled vector of the published layout; with `pulid` also
// its two PuLID cross-attention blocks.
inline std::vector<sd1_set::TensorSpec> flux_tensors(bool pulid = false) {
    Flux::FluxConfig c;
    c.hidden_size         = 128;
    c.num_heads           = 1;
    c.depth               = 1;
    c.depth_single_blocks = 1;
    c.guidance_embed      = true;
    c.context_in_dim      = 64;
    c.use_pulid           = pulid;
    Flux::Flux net(c);
    return tree_tensors(net, "model.diffusion_model");
}

// The quarter-width KL autoencoder with 16 latent channels and no quantisation convolutions.
inline std::vector<sd1_set::TensorSpec> flux_vae_tensors() {
    std::vector<sd1_set::TensorSpec> out;
    for (auto t : sd1_set::vae_tensors(GGML_TYPE_F16)) {
        if (t.name.find("quant_conv.") != std::string::npos) continue;
        if (t.name == "first_stage_model.decoder.conv_in.weight") t.ne[2] = 16;
        if (t.name == "first_stage_model.encoder.conv_out.weight") t.ne[3] = 32;
        if (t.name == "first_stage_model.encoder.conv_out.bias") t.ne[0] = 32;
        out.push_back(t);
    }
    return out;
}

}  // namespace flux_files
