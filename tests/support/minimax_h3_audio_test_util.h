// Test helpers of the MiniMax-H3 audio autoencoder: the golden records of
// tools/gen_minimax_h3_audio_goldens.py, its reduced widths, and a runner whose parameters are
// filled as the reference fills them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor_ggml.h"
#include "model/vae/minimax_h3_audio_vae.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"

namespace minimax_h3_audio_test {

using MiniMaxH3::AudioWidths;

inline const std::vector<float>& golden(const std::string& name) {
    static const auto table = load_golden_records<float>("vae/minimax_h3_audio_golden.txt");
    return golden_record(table, name);
}

inline bool has_suffix(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The reduced widths of the golden script: 512 features (heads of 64), decoder from 256 channels.
inline AudioWidths reduced() {
    AudioWidths w;
    w.encoder_channels = 16;
    w.decoder_channels = 256;
    return w;
}

// A runner whose parameters live in a CPU buffer, filled as the reference fills them.
struct FilledRunner {
    explicit FilledRunner(const AudioWidths& widths = reduced())
        : manager(std::make_shared<graph_test::RecordingManager>()),
          vae(std::make_unique<MiniMaxH3::AudioVAERunner>(backend.get(), String2TensorStorage{}, "", manager,
                                                          widths)) {
        vae->get_param_tensors(tensors);
        buffer = pf::fill_params(vae->params_ctx, backend.get(), tensors, *manager, {1.0, 0.1});
        for (auto& [name, t] : tensors) {
            if (has_suffix(name, ".filter")) pf::upload_values(t, golden("filter_12"));
        }
        pf::upload_values(tensors.at("latents_std"), golden("latents_std"));
    }
    ~FilledRunner() {
        vae.reset();
        ggml_backend_buffer_free(buffer);
    }
    // One block of the network on one input.
    template <typename Forward>
    sd::Tensor<float> run(const sd::Tensor<float>& input, Forward forward, int rank) {
        auto builder = [&]() -> ggml_cgraph* {
            ggml_cgraph* gf       = vae->new_graph_custom(655360);
            ggml_tensor* x        = make_input_tensor_f32(vae.get(), input);
            GGMLRunnerContext ctx = vae->get_context(gf);
            ggml_build_forward_expand(gf, forward(&ctx, x));
            return gf;
        };
        return sd::restore_output_rank(vae->compute(builder, 2), rank);
    }
    template <typename T>
    T& block(const std::string& name) {
        return *std::static_pointer_cast<T>(vae->model.blocks.at(name));
    }

    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<MiniMaxH3::AudioVAERunner> vae;
    std::map<std::string, ggml_tensor*> tensors;
    ggml_backend_buffer_t buffer = nullptr;
};

inline sd::Tensor<float> filled(std::vector<int64_t> shape, double seed) {
    const int64_t n = sd::numel(shape);
    return sd::Tensor<float>(std::move(shape), bt::fill(n, seed));
}

// Largest difference within tol of the largest golden magnitude.
inline void expect_close(const sd::Tensor<float>& got, const std::vector<float>& want, const std::string& name,
                         float tol) {
    ASSERT_EQ(got.values().size(), want.size()) << name;
    float scale = 0.0f, worst = 0.0f;
    for (float w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got.values()[i] - want[i]));
    EXPECT_LE(worst, tol * scale) << name << ": largest difference " << worst << " of " << scale;
}

inline void expect_close(const sd::Tensor<float>& got, const std::string& name, float tol) {
    expect_close(got, golden(name), name, tol);
}

}  // namespace minimax_h3_audio_test
