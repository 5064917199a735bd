// The full Wav2Vec2 base encoder (about 95 M parameters: 12 layers of width 768) against the
// PyTorch reference (tools/gen_wav2vec2_goldens.py, tests/data/wav2vec2/base.txt) on one second of
// 16 kHz audio: the runner's stack of 13 hidden states of 49 frames, compared at every 97th value
// and by the sum of each hidden state.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "model/audio/wav2vec2.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"
#include "support/wav2vec2_test_util.h"

namespace {

TEST(Wav2Vec2BaseTest, WholeBaseEncoderMatchesTorch) {
    const auto table = load_golden_records<float>("wav2vec2/base.txt");
    auto backend     = graph_test::make_cpu_backend();
    pf::FilledRunner<Wav2Vec2::Wav2Vec2ModelRunner> net(
        backend.get(), w2v_test::catalogue(w2v_test::base_config(), "wav2vec2"), std::string("wav2vec2."));
    std::map<std::string, ggml_tensor*> tensors;
    net.runner->get_param_tensors(tensors);
    int64_t params = 0;
    for (const auto& [name, t] : tensors) params += ggml_nelements(t);
    EXPECT_GT(params, 94'000'000);
    EXPECT_LT(params, 95'500'000);

    const auto t0                 = std::chrono::steady_clock::now();
    const sd::Tensor<float> stack = net.runner->compute(4, w2v_test::two_tones());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("wav2vec2 base, 1 s of audio: %.0f ms\n", ms);
    ASSERT_EQ(stack.shape(), (std::vector<int64_t>{768, 49, 13}));

    const std::vector<float>& values = stack.values();
    std::vector<float> sample;
    for (size_t i = 0; i < values.size(); i += 97) sample.push_back(values[i]);
    bt::expect_near_all(sample, golden_record(table, "base.sample"), 1e-3f, "sampled hidden states");
    const std::vector<float>& sums = golden_record(table, "base.layer_sums");
    ASSERT_EQ(sums.size(), 13u);
    for (size_t l = 0; l < 13; ++l) {
        double s = 0.0;
        for (size_t i = 0; i < 768 * 49; ++i) s += values[l * 768 * 49 + i];
        EXPECT_NEAR(s, sums[l], 0.05 + 1e-4 * std::fabs(sums[l])) << "hidden state " << l;
    }
}

}  // namespace
