// The LTX audio autoencoder at its published widths: one AMP block of the vocoder's first stage
// (768 channels, kernel 11) against the PyTorch reference (tools/gen_ltx_audio_goldens.py), and
// whole decodes of ten latent frames detected from full catalogues, with and without the bandwidth
// extension: 5,920 samples at 16 kHz and 17,760 at 48 kHz, within [-1, 1].
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/common/audio_blocks_1d.h"
#include "support/log_capture.h"
#include "support/ltx_audio_test_util.h"

namespace ltx_audio_full_test {

using namespace ltx_audio_test;

TEST(LTXAudioVAEFull, FirstStageAmpBlockAgainstTorch) {
    bt::Graph g(size_t{512} << 20);
    LTXV::AMPBlock1 amp(768, 11, {1, 3, 5});
    amp.init(g.ctx(), {}, "big");
    std::map<std::string, ggml_tensor*> tensors;
    amp.collect_param_tensors(tensors, "big");
    for (auto& [name, t] : tensors) {
        bt::Graph::set(t, ends_with(name, ".filter") ? ltx_audio_golden("filter_12")
                                                     : pf::param_values(t, name, {1.0, 0.1}));
    }
    const std::vector<float> y = g.compute(amp.forward(&g.rctx, g.input({64, 768, 1, 1}, 1.0)), 4);
    ASSERT_EQ(y.size(), 64u * 768u);
    std::vector<float> picked;
    for (int64_t c = 0; c < 768; c += 96) picked.insert(picked.end(), y.begin() + c * 64, y.begin() + (c + 1) * 64);
    expect_close(picked, "amp_768_every_96th_channel", 1e-4f);
}

TEST(LTXAudioVAEFull, TenLatentFramesAtBothRates) {
    for (bool bwe : {false, true}) {
        SCOPED_TRACE(bwe);
        LTXV::LTXAudioVAEConfig published;
        published.has_bwe = bwe;
        LogCapture log;
        FilledAudioVAE f(catalogue_of(published));
        LTXV::LTXAudioVAERunner& vae = *f.vae;
        EXPECT_EQ(vae.config.has_bwe, bwe);
        EXPECT_EQ(log.count(std::string("ltx_audio_vae: sample_rate = 16000, mel_bins = 64, latent_channels = 8, "
                                        "latent_frequency_bins = 16, has_bwe = ") +
                                (bwe ? "true" : "false"),
                            SD_LOG_DEBUG),
                  1);
        EXPECT_EQ(vae.output_sample_rate(), bwe ? 48000 : 16000);
        const sd::Tensor<float> wave = vae.decode(4, filled({16, 10, 8, 1}, 1.0));
        ASSERT_EQ(wave.shape(), (std::vector<int64_t>{bwe ? 17760 : 5920, 2, 1, 1}));
        float lo = 1.0f, hi = -1.0f;
        for (float v : wave.values()) {
            ASSERT_TRUE(std::isfinite(v));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        EXPECT_GE(lo, -1.0f);
        EXPECT_LE(hi, 1.0f);
        EXPECT_GT(hi - lo, 0.1f);
    }
}

}  // namespace ltx_audio_full_test
