// Test helper: a small Krea 2 model set as three files (diffusion network, text encoder,
// autoencoder) in the published naming, written once per test process (sd_test::process_dir()):
// the Krea 2 network 64 wide (4 heads of 16 over 2 key/value heads, one block, 16 latent channels),
// reading the hidden states of two layers of the text model (64 wide: text fusion with 4 heads of 16
// over 2); a five-layer Qwen3-VL text model 64 wide with every row of the published vocabulary (the
// built-in tokenizer's ids need them) and the small vision tower of the LLM goldens (the prompt
// recipe takes layers 2, 5, ... so five layers give two); the standard 16-channel Wan autoencoder of
// qwen_image_model_set.h. Values as in sd1_model_set.h; matrices F16, vectors and the last layer's
// modulation F32; the text-fusion projector keeps its two extents.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/diffusion/krea2.h"
#include "support/qwen_image_model_set.h"
#include "support/sd1_model_set.h"

namespace krea2_set {

using sd1_set::TensorSpec;

inline constexpr int64_t kTextWidth  = 64;
inline constexpr int64_t kTextLayers = 5;

inline Krea2::Krea2Config network_config() {
    Krea2::Krea2Config c;
    c.features      = 64;
    c.heads         = 4;
    c.kv_heads      = 2;
    c.layers        = 1;
    c.text_dim      = kTextWidth;
    c.text_layers   = 2;
    c.text_heads    = 4;
    c.text_kv_heads = 2;
    c.axes_dim      = {4, 6, 6};
    c.axes_dim_sum  = 16;
    return c;
}

// The network's tensors without the "model.diffusion_model." prefix, as a diffusion-model file
// holds them.
inline std::vector<TensorSpec> network_tensors() {
    Krea2::Krea2Model model(network_config());
    std::vector<TensorSpec> out = sd1_set::block_tensor_specs(model, "", GGML_TYPE_F16);
    for (auto& t : out) {
        if (t.name == "last.modulation.lin") t.type = GGML_TYPE_F32;
        // Stored as published, [1, layers] (the block tree reports one extent).
        if (t.name == "txtfusion.projector.weight") t.ne = {network_config().text_layers, 1};
    }
    return out;
}

struct Files {
    std::string diffusion, llm, vae;
};

inline Files cached_set_files() {
    std::vector<TensorSpec> llm =
        qwen_set::llm_text_tensors(LLM::LLMArch::QWEN3_VL, kTextLayers, kTextWidth, 96, GGML_TYPE_F16, GGML_TYPE_F16);
    const auto tower = qwen_set::vision_tower_tensors("qwen3vl_vision", kTextWidth);
    llm.insert(llm.end(), tower.begin(), tower.end());
    return {qwen_set::cached_file("krea2.safetensors", network_tensors()),
            qwen_set::cached_file("krea2-qwen3vl.safetensors", llm), qwen_set::cached_wan_vae(false)};
}

// The engine program's configuration for the set.
inline nlohmann::json engine_config() {
    const Files f = cached_set_files();
    return {{"diffusion_model", f.diffusion}, {"llm", f.llm}, {"vae", f.vae}, {"threads", 2}};
}

}  // namespace krea2_set
