// Test helper: the PhotoMaker ID encoder with the parameters and inputs of
// tools/gen_photomaker_goldens.py (hash-filled weights below "pmid.", a one-layer picture tower with
// a 64-wide MLP, sinusoid inputs) and a runner of its cases against the committed goldens.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "extensions/photomaker_id_encoder.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"

namespace pm_test {

// The catalogue entries that give the encoder its tower depth and MLP width.
inline String2TensorStorage tower_catalogue() {
    String2TensorStorage c;
    const std::string name = "pmid.vision_model.encoder.layers.0.mlp.fc1.weight";
    c[name]                = bt::storage_entry(name, GGML_TYPE_F32, {1024, 64});
    return c;
}

struct Encoder {
    explicit Encoder(int version)
        : backend(graph_test::make_cpu_backend()),
          runner(pf::FillScale{1.0, 0.1}, backend.get(), tower_catalogue(), std::string("pmid"), version) {}
    graph_test::BackendPtr backend;
    pf::FilledRunner<PhotoMakerIDEncoder> runner;
};

inline sd::Tensor<float> sinusoid(std::vector<int64_t> shape, double seed) {
    int64_t n = 1;
    for (int64_t e : shape) n *= e;
    return sd::Tensor<float>(std::move(shape), bt::fill(n, seed));
}

// Picture values on a 1/64 grid, exact in the 16-bit floats the patch convolution reads.
inline sd::Tensor<float> pictures(int64_t n, double seed) {
    sd::Tensor<float> t = sinusoid({224, 224, 3, n}, seed);
    for (float& x : t.values()) x = std::nearbyint(x * 64.0f) / 64.0f;
    return t;
}

inline std::vector<bool> run_mask(int64_t seq, int64_t first, int64_t count) {
    std::vector<bool> m(static_cast<size_t>(seq), false);
    for (int64_t i = first; i < first + count; ++i) m[static_cast<size_t>(i)] = true;
    return m;
}

// Runs every case of the version's golden file: the marked rows match the reference, every other
// token is the input embedding exactly.
inline void check_cases(int version, const std::vector<std::string>& names, int n_threads) {
    const auto golden = load_golden_records<float>("extensions/photomaker_id_v" + std::to_string(version + 1) +
                                                   "_golden.txt");
    Encoder enc(version);
    int index = 0;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::vector<float>& setup = golden.at(name + ".setup");
        ASSERT_EQ(setup.size(), 5u);
        const int64_t n = static_cast<int64_t>(setup[0]), seq = static_cast<int64_t>(setup[1]);
        const int64_t first = static_cast<int64_t>(setup[2]), count = static_cast<int64_t>(setup[3]);
        sd::Tensor<float> prompt = sinusoid({2048, seq}, 2.0 + index);
        for (float& x : prompt.values()) x += setup[4];
        const sd::Tensor<float> ids    = version == 1 ? sinusoid({512, n}, 3.0 + index) : sd::Tensor<float>();
        const sd::Tensor<float> out =
            enc.runner.runner->compute(n_threads, pictures(n, 1.0 + index), prompt, ids, run_mask(seq, first, count));
        ++index;
        ASSERT_EQ(out.shape(), prompt.shape());
        std::vector<float> rows(out.values().begin() + first * 2048, out.values().begin() + (first + count) * 2048);
        bt::expect_near_all(rows, golden.at(name + ".rows"), 1e-4f, name);
        for (int64_t t = 0; t < seq; ++t) {
            if (t >= first && t < first + count) continue;
            for (int64_t f = 0; f < 2048; ++f) {
                ASSERT_EQ(out.values()[t * 2048 + f], prompt.values()[t * 2048 + f]) << "token " << t;
            }
        }
        EXPECT_FALSE(enc.runner.runner->runner_active());
    }
}

}  // namespace pm_test
