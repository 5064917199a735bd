// Test helper: a tiny Qwen Image 2.1 diffusion network as a GGUF file under the real tensor names
// ("model.diffusion_model.", which the model-kind detection reads as Qwen Image 2.1). The names and
// extents are those the network's own block tree creates for the sizes given (heads of 128, which
// the rotary axes need), so the runner reads the widths back from the file. Values as in
// sd1_model_set.h (norm scales near 1, other weights small); 2-D weights may be stored as F16.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model/diffusion/qwen_image_2_1.h"
#include "support/sd1_model_set.h"

namespace qwen21_files {

using sd1_set::TensorSpec;

struct Sizes {
    int64_t in_channels  = 64;   // the Wan 2.x autoencoder's 64-channel latents
    int64_t out_channels = 64;
    int64_t hidden_size  = 256;  // two heads of 128
    int64_t context_dim  = 32;   // the text encoder's hidden size
    int64_t mlp_hidden   = 96;
    int32_t num_layers   = 2;
    bool gated_mlp       = false;
};

inline Qwen::QwenImage21Config config_of(const Sizes& s) {
    Qwen::QwenImage21Config c;
    c.in_channels  = s.in_channels;
    c.out_channels = s.out_channels;
    c.hidden_size  = s.hidden_size;
    c.context_dim  = s.context_dim;
    c.head_dim     = 128;
    c.mlp_hidden   = s.mlp_hidden;
    c.num_layers   = s.num_layers;
    c.gated_mlp    = s.gated_mlp;
    return c;
}

// Every tensor of the network, named with the prefix "model.diffusion_model".
inline std::vector<TensorSpec> diffusion_tensors(const Sizes& s = {}, ggml_type weight_type = GGML_TYPE_F32) {
    Qwen::QwenImage21Model model(config_of(s));
    return sd1_set::block_tensor_specs(model, "model.diffusion_model", weight_type);
}

// The diffusion file alone; other parts of a model set (text encoder, autoencoder) can be added to
// `extra` and are written in the same file.
inline bool write_diffusion_file(const std::string& path, const Sizes& s = {}, ggml_type weight_type = GGML_TYPE_F32,
                                 const std::vector<TensorSpec>& extra = {}, uint32_t seed = 1) {
    std::vector<TensorSpec> specs = diffusion_tensors(s, weight_type);
    specs.insert(specs.end(), extra.begin(), extra.end());
    return sd1_set::write_single_file(path, specs, seed);
}

}  // namespace qwen21_files
