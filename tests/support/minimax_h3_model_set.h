// The small MiniMax-H3 set of the end-to-end tests, as catalogues of the published tensor names:
// the joint audio-video network narrowed (64 wide in two heads of 32, two blocks and one refiner
// block, the family's 24 video and 32 audio latent channels, a 64-wide text context), the two-layer
// Qwen3-VL text model with its small vision tower of the Qwen Image 2.1 set, and both autoencoders
// at the widths the family fixes: the video autoencoder (about 2.6 B parameters) and the 32 kHz
// audio autoencoder (its weights drawn at unit gain). Matrices whose rows split into Q8_0 blocks
// are stored so, which keeps the video autoencoder's file near 2.8 GB; other matrices F16, vectors
// F32. The files are written into the process folder and deleted with the set.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "model/diffusion/minimax_h3.h"
#include "model/vae/minimax_h3_audio_vae.h"
#include "model/vae/minimax_h3_vae.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/qwen_image_model_set.h"
#include "support/temp_dir.h"
#include "support/video_draw_util.h"

namespace minimax_h3_set {

using sd1_set::TensorSpec;

// The catalogue of `tensors` with `strip` cut off the front of every name, stored by
// sd_test::video_set_type.
inline std::vector<TensorSpec> stored_specs(const std::map<std::string, ggml_tensor*>& tensors,
                                            const std::string& strip) {
    std::vector<TensorSpec> out;
    for (const auto& [name, t] : tensors) {
        const std::vector<int64_t> ne = bt::extents(t);
        out.push_back({name.substr(strip.size()), ne, sd_test::video_set_type(ne)});
    }
    return out;
}

inline MiniMaxH3::MiniMaxH3Config network_config() {
    MiniMaxH3::MiniMaxH3Config c;
    c.hidden         = 64;
    c.heads          = 2;
    c.head_dim       = 32;
    c.ffn            = 96;
    c.text_dim       = qwen_set::kQwen21TextWidth;
    c.time_freq_dim  = 64;
    c.time_hidden    = 64;
    c.time_dim       = 32;
    c.rope_freqs     = 4;
    c.layers         = 2;
    c.refiner_layers = 1;
    return c;
}

inline std::vector<TensorSpec> network_tensors() {
    MiniMaxH3::MiniMaxH3Transformer3DModel net(network_config());
    bt::CtxHolder holder(true, size_t{16} << 20);
    net.init(holder.ctx, {}, "");
    std::map<std::string, ggml_tensor*> tensors;
    net.collect_param_tensors(tensors, "");
    return stored_specs(tensors, "");
}

// The video autoencoder's block tree at the family's widths, below its prefix.
inline std::vector<TensorSpec> video_autoencoder_tensors() {
    const std::string prefix       = "first_stage_model";
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    MiniMaxH3VAE::MiniMaxH3VideoVAERunner vae(backend.get(), {}, prefix,
                                              std::make_shared<graph_test::RecordingManager>());
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    return stored_specs(tensors, prefix + ".");
}

inline std::vector<TensorSpec> audio_autoencoder_tensors() {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    MiniMaxH3::AudioVAERunner vae(backend.get(), {}, "", std::make_shared<graph_test::RecordingManager>());
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    return stored_specs(tensors, "");
}

// The audio autoencoder's drawn values: plain latent statistics (mean 0, deviation 1) and weights
// of unit gain (variance 1 / fan-in instead of 1 / (12 fan-in)), so that the latent, not the last
// biases, shapes the decoded track through the seven upsampling stages.
inline void audio_values(const TensorSpec& t, std::vector<float>& v) {
    if (t.name == "latents_std") std::fill(v.begin(), v.end(), 1.0f);
    if (t.name == "latents_mean") std::fill(v.begin(), v.end(), 0.0f);
    if (t.ne.size() >= 2) {
        for (float& x : v) x *= std::sqrt(12.0f);
    }
}

// The four files and a context's parameters naming them; the files are deleted with the set.
struct SetFiles : qwen_set::StreamedFiles {
    std::string audio_vae;

    SetFiles() {
        net       = add("minimax-h3-small.gguf", network_tensors(), 1);
        te        = add("qwen3vl-two-layers.safetensors", qwen_set::qwen21_text_encoder_tensors(), 2);
        vae       = add("minimax-h3-vae-q8_0.gguf", video_autoencoder_tensors(), 3);
        audio_vae = add("minimax-h3-audio-vae.gguf", audio_autoencoder_tensors(), 4, audio_values);
    }
    sd_ctx_params_t context_params() const {
        sd_ctx_params_t cp = StreamedFiles::context_params();
        cp.audio_vae_path  = audio_vae.c_str();
        return cp;
    }
};

}  // namespace minimax_h3_set
