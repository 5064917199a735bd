// Test helper: a small Z-Image model set as one GGUF file in the engine's naming: the Z-Image
// network ("model.diffusion_model.", which the kind detection reads as Z-Image) with two heads of
// 128 (the rotary axes need them), one main layer and one refiner of each kind; a two-layer Qwen3
// text model 64 wide ("text_encoders.llm.") with every row of the published vocabulary, which the
// built-in tokenizer's ids need; the 16-channel KL autoencoder ("first_stage_model.") at a quarter
// of its widths. The names and extents are those the engine's own block trees create for these
// sizes, so every runner reads its widths back from the file. Values as in sd1_model_set.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "model/diffusion/z_image.h"
#include "model/te/llm.h"
#include "model/vae/auto_encoder_kl.h"
#include "support/block_test_util.h"
#include "support/llm_test_util.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace z_image_set {

using sd1_set::TensorSpec;

inline constexpr int64_t kTextWidth = 64;

inline ZImage::ZImageConfig network_config() {
    ZImage::ZImageConfig c;
    c.hidden_size        = 256;
    c.num_heads          = 2;
    c.num_kv_heads       = 2;
    c.num_layers         = 1;
    c.num_refiner_layers = 1;
    c.cap_feat_dim       = kTextWidth;
    return c;
}

inline std::vector<TensorSpec> all_tensors() {
    ZImage::ZImageModel net(network_config());
    std::vector<TensorSpec> specs = sd1_set::block_tensor_specs(net, "model.diffusion_model", GGML_TYPE_F16);

    for (const auto& [name, ts] : llm_test::small_catalogue(LLM::LLMArch::QWEN3, 2, kTextWidth, 96, 151936)) {
        TensorSpec t{name, {}, GGML_TYPE_F32};
        for (int i = 0; i < ts.n_dims; ++i) t.ne.push_back(ts.ne[i]);
        if (t.ne.size() >= 2) t.type = GGML_TYPE_F16;
        specs.push_back(t);
    }

    // The autoencoder of the kind, its base width read from the decoder's input convolution.
    const std::string conv_in = "first_stage_model.decoder.conv_in.weight";
    String2TensorStorage vae_map;
    vae_map[conv_in] = bt::storage_entry(conv_in, GGML_TYPE_F16, {3, 3, 16, 128});
    AutoEncoderKLModel vae(VERSION_Z_IMAGE, false, false, vae_map, "first_stage_model");
    for (const TensorSpec& t : sd1_set::block_tensor_specs(vae, "first_stage_model", GGML_TYPE_F16)) {
        specs.push_back(t);
    }
    return specs;
}

// The set, written once per test process.
inline std::string cached_single_file() {
    const auto path = sd_test::process_dir() / "z_image_set.gguf";
    if (!std::filesystem::exists(path)) sd1_set::write_single_file(path.string(), all_tensors());
    return path.string();
}

}  // namespace z_image_set
