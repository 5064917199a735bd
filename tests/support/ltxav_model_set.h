// The small LTX audio-video set of the end-to-end tests, as catalogues of the published tensor
// names: the audio-video network (128 latent channels, video 64 wide and audio 32 wide in two gated
// heads each, both text connectors with registers, two joint blocks), a one-layer Gemma 3 text
// model 64 wide with the split text projection (a 40-wide video and a 32-wide audio context), the
// small LTX video autoencoder of the autoencoder tests, a narrowed audio autoencoder with the
// bandwidth extension (48 kHz stereo) and a latent upsampler 32 wide inside.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "model/diffusion/ltxav.h"
#include "model/upscaler/ltx_latent_upscaler.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/llm_test_util.h"
#include "support/ltx_audio_test_util.h"
#include "support/qwen_image_model_set.h"
#include "support/temp_dir.h"

namespace ltxav_set {

using sd1_set::TensorSpec;

inline constexpr int64_t kTextWidth = 64, kTextLayers = 1;

// The network's block tree of a small configuration, under the names of the published files.
inline std::vector<TensorSpec> ltxav_network_tensors() {
    LTXV::LTXAVConfig c;
    c.hidden_size                = 64;
    c.cross_attention_dim        = 40;
    c.num_attention_heads        = 2;
    c.attention_head_dim         = 32;
    c.num_layers                 = 2;
    c.audio_hidden_size          = 32;
    c.audio_cross_attention_dim  = 32;
    c.audio_num_attention_heads  = 2;
    c.audio_attention_head_dim   = 16;
    c.video_connector            = {true, 40, 2, 20, 1, 4, true};
    c.audio_connector            = {true, 32, 2, 16, 1, 4, true};
    c.gated_self_attention       = true;
    c.gated_cross_attention      = true;
    LTXV::LTXAVModelBlock net(c);
    bt::CtxHolder holder(true, size_t{16} << 20);
    net.init(holder.ctx, {}, "");
    std::map<std::string, ggml_tensor*> tensors;
    net.collect_param_tensors(tensors, "");
    std::vector<TensorSpec> out;
    for (const auto& [name, t] : tensors) out.push_back({name, bt::extents(t), GGML_TYPE_F32});
    return out;
}

// Gemma 3 of one layer with the split projection of its two stacked hidden states.
inline std::vector<TensorSpec> text_encoder_tensors() {
    std::vector<TensorSpec> out;
    const std::string head = llm_test::kPrefix + ".";
    for (const auto& [name, ts] :
         llm_test::small_catalogue(LLM::LLMArch::GEMMA3_12B, kTextLayers, kTextWidth, 128, 128)) {
        TensorSpec t{name.substr(head.size()), {}, GGML_TYPE_F32};
        for (int i = 0; i < ts.n_dims; ++i) t.ne.push_back(ts.ne[i]);
        out.push_back(t);
    }
    const int64_t in = kTextWidth * (kTextLayers + 1);
    for (const auto& [branch, width] : {std::make_pair("video", int64_t{40}), std::make_pair("audio", int64_t{32})}) {
        const std::string p = std::string("text_embedding_projection.") + branch + "_aggregate_embed.";
        out.push_back({p + "weight", {in, width}, GGML_TYPE_F32});
        out.push_back({p + "bias", {width}, GGML_TYPE_F32});
    }
    return out;
}

// The small LTX autoencoder of the autoencoder tests (its published extents), below its prefix.
inline std::vector<TensorSpec> autoencoder_tensors() {
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/vae/ltx_names_tiny.txt");
    EXPECT_TRUE(in.good());
    std::vector<TensorSpec> out;
    const std::string prefix = "first_stage_model.";
    std::string name, extents;
    while (in >> name >> extents) {
        TensorSpec t{name.substr(prefix.size()), {}, GGML_TYPE_F32};
        std::stringstream ss(extents);
        for (std::string part; std::getline(ss, part, ',');) t.ne.push_back(std::stoll(part));
        if (t.ne.size() >= 4) t.type = GGML_TYPE_F16;
        out.push_back(t);
    }
    return out;
}

// An audio autoencoder on the pipeline's audio latent (16 frequency bins, 8 channels, decoded to
// 64 mel bins) with the decoder and the vocoder narrowed as the detection reads them, and the
// bandwidth extension to 48 kHz at its fixed widths.
inline std::vector<TensorSpec> audio_autoencoder_tensors() {
    LTXV::LTXAudioVAEConfig c;
    c.base_channels            = 8;
    c.num_res_blocks           = 1;
    c.vocoder_initial_channels = 64;
    c.has_bwe                  = true;
    std::vector<TensorSpec> out;
    for (const auto& [name, ts] : ltx_audio_test::catalogue_of(c)) {
        TensorSpec t{name, {}, GGML_TYPE_F32};
        for (int i = 0; i < ts.n_dims; ++i) t.ne.push_back(ts.ne[i]);
        if (t.ne.size() >= 2) t.type = GGML_TYPE_F16;
        out.push_back(t);
    }
    return out;
}

// The tensors a latent upsampler's configuration is detected from, below `prefix`: 128 latent
// channels, 32 inside, one block per stage, `step` channels out of the first upsampling
// convolution (128: twice the size).
inline String2TensorStorage latent_upsampler_probes(const std::string& prefix, int64_t step) {
    String2TensorStorage probes;
    auto add = [&](const std::string& name, std::vector<int64_t> ne) {
        const std::string full = prefix + "." + name;
        probes[full]           = bt::storage_entry(full, ne.size() >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32, ne);
    };
    add("initial_norm.weight", {32});
    add("final_conv.bias", {128});
    add("res_blocks.0.conv1.bias", {32});
    add("upsampler.0.bias", {step});
    return probes;
}

// The upsampler of those probes doubling the size, stored without a prefix.
inline std::vector<TensorSpec> latent_upsampler_tensors() {
    const std::string prefix       = "ltx_latent_upsampler";
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    LTXVUpsampler::LatentUpsamplerRunner runner(backend.get(), latent_upsampler_probes(prefix, 128), prefix,
                                                std::make_shared<graph_test::RecordingManager>());
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    std::vector<TensorSpec> out;
    for (const auto& [name, t] : tensors) {
        std::vector<int64_t> ne = bt::extents(t);
        out.push_back({name.substr(prefix.size() + 1), ne, ne.size() >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32});
    }
    return out;
}

// The network, text model and video autoencoder of the set written into the process folder, more
// files added on request, and a context's parameters naming them (with the character-level
// tokenizer.json of the test data); the files are deleted with it.
struct SetFiles : qwen_set::StreamedFiles {
    std::string tok = std::string(SD_TEST_DATA_DIR) + "/te/llada_image/tokenizer.json";

    SetFiles() {
        net = add("ltxav-small.safetensors", ltxav_network_tensors(), 1);
        te  = add("gemma3-one-layer.safetensors", text_encoder_tensors(), 2);
        vae = add("ltx-vae-small.safetensors", autoencoder_tensors(), 3);
    }
    sd_ctx_params_t context_params() const {
        sd_ctx_params_t cp = StreamedFiles::context_params();
        cp.tokenizer       = tok.c_str();
        return cp;
    }
};

}  // namespace ltxav_set
