// Test helper: a tiny Ernie Image model set as one GGUF file under the real tensor names: the
// network (2 heads of 128, the rotary width its tables need, one layer, 128-channel packed
// latents, patch 1, text 32 wide through text_proj), a Ministral 3B text model of two 32-wide
// layers with the published vocabulary rows, and the KL autoencoder of the 32-channel latents at a
// quarter of its widths. The names and extents are those the engine's own block trees create;
// values as in sd1_model_set.h; matrices F16.
#pragma once

#include <string>
#include <vector>

#include "model/diffusion/ernie_image.h"
#include "model/te/llm.h"
#include "model/vae/auto_encoder_kl.h"
#include "support/block_test_util.h"
#include "support/sd1_model_set.h"

namespace ernie_set {

using sd1_set::TensorSpec;

inline ErnieImage::ErnieImageConfig network_config() {
    ErnieImage::ErnieImageConfig c;
    c.hidden_size     = 256;
    c.num_heads       = 2;
    c.num_layers      = 1;
    c.ffn_hidden_size = 64;
    c.in_channels     = 128;
    c.out_channels    = 128;
    c.patch_size      = 1;
    c.text_dim        = 32;
    return c;
}

inline std::vector<TensorSpec> diffusion_tensors() {
    ErnieImage::ErnieImageModel net(network_config());
    return sd1_set::block_tensor_specs(net, "model.diffusion_model", GGML_TYPE_F16);
}

inline std::vector<TensorSpec> model_tensors() {
    std::vector<TensorSpec> out = diffusion_tensors();

    LLM::LLMConfig lc       = LLM::preset_config(LLM::LLMArch::MINISTRAL_3_3B);
    lc.num_layers           = 2;
    lc.hidden_size          = 32;
    lc.intermediate_size    = 48;
    LLM::LLM text(lc, false, false);
    for (const auto& t : sd1_set::block_tensor_specs(text, "text_encoders.llm", GGML_TYPE_F16)) out.push_back(t);

    // A quarter-width autoencoder: the decoder's first convolution gives the base width.
    const std::string conv_in = "first_stage_model.decoder.conv_in.weight";
    String2TensorStorage hint;
    hint[conv_in] = bt::storage_entry(conv_in, GGML_TYPE_F16, {3, 3, 32, 128});
    AutoEncoderKLModel vae(VERSION_ERNIE_IMAGE, false, false, hint, "first_stage_model");
    for (auto t : sd1_set::block_tensor_specs(vae, "first_stage_model")) {
        if (t.ne.size() == 4) t.type = GGML_TYPE_F16;
        out.push_back(t);
    }
    return out;
}

inline bool write_single_file(const std::string& path) { return sd1_set::write_single_file(path, model_tensors()); }
inline bool write_diffusion_file(const std::string& path) {
    return sd1_set::write_single_file(path, diffusion_tensors());
}

}  // namespace ernie_set
