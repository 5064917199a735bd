// The full Wav2Vec2 base encoder (about 95 M parameters: 12 layers of width 768) against the
// PyTorch reference (tools/gen_wav2vec2_goldens.py, tests/data/wav2vec2/base.txt) on one second of
// 16 kHz audio: the runner's stack of 13 hidden states of 49 frames, compared at every 97th value
// and by the sum of each hidden state. Also the drawing context's audio embedding through it: a
// stereo 48 kHz track of two equal channels gives the states of its mono 16 kHz form.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "model/audio/wav2vec2.h"
#include "pipeline/diffusion_engine.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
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

TEST(Wav2Vec2BaseTest, DrawingContextEmbedsAStereo48kHzTrack) {
    auto backend = graph_test::make_cpu_backend();
    pf::FilledRunner<Wav2Vec2::Wav2Vec2ModelRunner> net(
        backend.get(), w2v_test::catalogue(w2v_test::base_config(), "wav2vec2"), std::string("wav2vec2."));
    RazezoRozudizedGGML engine;
    engine.n_threads     = 4;
    engine.audio_encoder = std::shared_ptr<GGMLRunner>(net.runner.get(), [](GGMLRunner*) {});
    const std::vector<float> mono48 = w2v_test::two_tones(48000, 48000.0);
    std::vector<float> stereo(2 * mono48.size());
    for (size_t i = 0; i < mono48.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono48[i];
    const sd_audio_t track{48000, 2, mono48.size(), stereo.data()};
    const sd_audio_t mono{48000, 1, mono48.size(), const_cast<float*>(mono48.data())};
    LogCapture log;
    const sd::Tensor<float> a = engine.get_audio_embedding(track);
    const sd::Tensor<float> b = engine.get_audio_embedding(mono);
    ASSERT_EQ(a.shape(), (std::vector<int64_t>{768, 49, 13}));
    ASSERT_EQ(b.shape(), a.shape());
    bt::expect_near_all(a.values(), b.values(), 1e-5f, "stereo against mono");
    for (const auto& l : log.lines()) EXPECT_LT(l.level, SD_LOG_WARN) << l.text;
    engine.audio_encoder.reset();
}

}  // namespace
