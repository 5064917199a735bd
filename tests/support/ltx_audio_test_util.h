// Test helpers of the LTX audio autoencoder: the golden records of tools/gen_ltx_audio_goldens.py,
// the reduced configuration of that script, a runner whose parameters are filled as the reference
// fills them, and catalogues listing a configuration's tensors as a model file would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/vae/ltx_audio_vae.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"

namespace ltx_audio_test {

using LTXV::LTXAudioVAEConfig;
using LTXV::LTXAudioVAERunner;

inline const std::vector<float>& ltx_audio_golden(const std::string& name) {
    static const auto table = load_golden_records<float>("vae/ltx_audio_golden.txt");
    return golden_record(table, name);
}

// The reduced configuration of the golden script.
inline LTXAudioVAEConfig tiny_config(bool has_bwe) {
    LTXAudioVAEConfig c;
    c.latent_channels             = 4;
    c.latent_frequency_bins       = 4;
    c.mel_bins                    = 16;
    c.base_channels               = 8;
    c.num_res_blocks              = 1;
    c.vocoder_initial_channels    = 64;
    c.has_bwe                     = has_bwe;
    c.bwe_hop_length              = 48;
    c.bwe_n_fft                   = 64;
    c.bwe_mel_bins                = 8;
    c.bwe_initial_channels        = 32;
    c.bwe_upsample_rates          = {4, 3, 3, 2, 2};
    c.bwe_upsample_kernel_sizes   = {8, 7, 7, 4, 4};
    c.bwe_resblock_kernel_sizes   = {3, 7};
    c.bwe_resblock_dilation_sizes = {{1, 3, 5}, {1, 2, 4}};
    return c;
}

inline bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A runner with its parameters in a CPU buffer, filled as the reference fills them: of the given
// configuration (with the golden script's analysis bases when it has the bandwidth extension), or
// of the configuration detected from a catalogue (bases hash-filled).
struct FilledAudioVAE {
    explicit FilledAudioVAE(const LTXAudioVAEConfig& config)
        : manager(std::make_shared<graph_test::RecordingManager>()),
          vae(std::make_unique<LTXAudioVAERunner>(backend.get(), String2TensorStorage{}, "", manager, config)) {
        fill(config.has_bwe);
    }
    explicit FilledAudioVAE(const String2TensorStorage& storage)
        : manager(std::make_shared<graph_test::RecordingManager>()),
          vae(std::make_unique<LTXAudioVAERunner>(backend.get(), storage, "", manager)) {
        fill(false);
    }
    void fill(bool golden_bases) {
        std::map<std::string, ggml_tensor*> tensors;
        vae->get_param_tensors(tensors);
        buffer = pf::fill_params(vae->params_ctx, backend.get(), tensors, *manager, {1.0, 0.1});
        for (auto& [name, t] : tensors) {
            if (ends_with(name, ".filter")) pf::upload_values(t, ltx_audio_golden("filter_12"));
        }
        if (golden_bases) {
            pf::upload_values(tensors.at("vocoder.mel_stft.stft_fn.forward_basis"), ltx_audio_golden("bwe_forward_basis"));
            pf::upload_values(tensors.at("vocoder.mel_stft.mel_basis"), ltx_audio_golden("bwe_mel_basis"));
        }
    }
    ~FilledAudioVAE() {
        vae.reset();
        ggml_backend_buffer_free(buffer);
    }
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<LTXAudioVAERunner> vae;
    ggml_backend_buffer_t buffer = nullptr;
};

inline sd::Tensor<float> filled(std::vector<int64_t> shape, double seed) {
    const int64_t n = sd::numel(shape);
    return sd::Tensor<float>(std::move(shape), bt::fill(n, seed));
}

// Largest difference within tol of the largest golden magnitude.
inline void expect_close(const std::vector<float>& got, const std::string& name, float tol) {
    const std::vector<float>& want = ltx_audio_golden(name);
    ASSERT_EQ(got.size(), want.size()) << name;
    float scale = 0.0f, worst = 0.0f;
    for (float w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, tol * scale) << name << ": largest difference " << worst << " of " << scale;
}

// The catalogue of a runner's parameters (names and extents) as a model file would list them.
inline String2TensorStorage catalogue_of(const LTXAudioVAEConfig& config) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    LTXAudioVAERunner vae(backend.get(), {}, "", nullptr, config);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    String2TensorStorage storage;
    for (const auto& [name, t] : tensors) {
        std::vector<int64_t> ne(t->ne, t->ne + ggml_n_dims(t));
        storage[name] = bt::storage_entry(name, GGML_TYPE_F16, ne);
    }
    return storage;
}

}  // namespace ltx_audio_test
