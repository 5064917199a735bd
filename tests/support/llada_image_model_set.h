// Test helper: a tiny LLaDA-Image model set in one GGUF file under the real tensor names: the
// LLaDA-Image network (width 256 = two heads of 128, one main layer, one layer per refiner), the
// small LLaDA2 text encoder and connectors of the prompt encoder's tests (names and extents of
// tests/data/te/llada_image/embedder.txt, with its character-level tokenizer.json), and the
// 32-channel KL autoencoder of the Flux 2 latents at a quarter of its widths. Values as in
// sd1_model_set.h.
#pragma once

#include <string>
#include <vector>

#include "model/diffusion/llada_image.h"
#include "support/golden_file.h"
#include "support/sd1_model_set.h"

namespace llada_set {

inline const std::string kTokenizerFile = std::string(SD_TEST_DATA_DIR) + "/te/llada_image/tokenizer.json";

inline std::vector<sd1_set::TensorSpec> network_tensors() {
    LLaDAImage::LLaDAImageConfig c;
    c.hidden_size        = 256;
    c.num_heads          = 2;
    c.num_kv_heads       = 2;
    c.num_layers         = 1;
    c.num_refiner_layers = 1;
    c.cap_feat_dim       = 40;  // the small text projection's width
    c.semantic_feat_dim  = 24;  // the small SigVQ's prior width
    LLaDAImage::LLaDAImageModel model(c);
    return sd1_set::block_tensor_specs(model, "model.diffusion_model", GGML_TYPE_F16);
}

// The text encoder and connectors under the names and extents of the prompt encoder's tests.
inline std::vector<sd1_set::TensorSpec> prompt_encoder_tensors() {
    std::vector<sd1_set::TensorSpec> out;
    for (const auto& [key, values] : load_golden_records<double>("te/llada_image/embedder.txt")) {
        if (key.rfind("param:", 0) != 0) continue;
        out.push_back({key.substr(6), std::vector<int64_t>(values.begin(), values.end()), GGML_TYPE_F32});
    }
    return out;
}

// The quarter-width KL autoencoder with 32 latent channels.
inline std::vector<sd1_set::TensorSpec> autoencoder_tensors() {
    std::vector<sd1_set::TensorSpec> out;
    for (auto t : sd1_set::vae_tensors(GGML_TYPE_F16)) {
        const std::string& n = t.name;
        if (n == "first_stage_model.decoder.conv_in.weight") t.ne[2] = 32;
        if (n == "first_stage_model.encoder.conv_out.weight") t.ne[3] = 64;
        if (n == "first_stage_model.encoder.conv_out.bias") t.ne[0] = 64;
        if (n == "first_stage_model.quant_conv.weight") t.ne = {1, 1, 64, 64};
        if (n == "first_stage_model.quant_conv.bias") t.ne = {64};
        if (n == "first_stage_model.post_quant_conv.weight") t.ne = {1, 1, 32, 32};
        if (n == "first_stage_model.post_quant_conv.bias") t.ne = {32};
        out.push_back(t);
    }
    return out;
}

inline bool write_single_file(const std::string& path) {
    std::vector<sd1_set::TensorSpec> specs = network_tensors();
    for (const auto& v : prompt_encoder_tensors()) specs.push_back(v);
    for (const auto& v : autoencoder_tensors()) specs.push_back(v);
    return sd1_set::write_single_file(path, specs);
}

}  // namespace llada_set
