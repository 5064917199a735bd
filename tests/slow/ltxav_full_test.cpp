// One LTX audio-video joint block at the published widths (video 4096 in 32 heads of 128, audio
// 2048 in 32 heads of 64, text contexts 4096 and 2048 wide; 6-row modulation, no gates) against
// the PyTorch reference (tools/gen_ltxav_goldens.py --full, tests/data/ltxav/full.txt), with the
// rotary tables of a 2x2x2 latent at 24 fps and 4 audio frames built by the runner's own table
// functions. About 1.6 GB of parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/diffusion/flux_fixture.h"
#include "model/diffusion/ltxav.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"

namespace {

TEST(LTXAVFull, JointBlockAtThePublishedWidthsMatchesTorch) {
    constexpr int64_t D = 4096, Da = 2048;
    LTXV::LTXAVConfig c;
    c.hidden_size               = D;
    c.num_attention_heads       = 32;
    c.attention_head_dim        = 128;
    c.audio_hidden_size         = Da;
    c.audio_cross_attention_dim = Da;
    c.audio_num_attention_heads = 32;
    c.audio_attention_head_dim  = 64;

    bt::Graph g(size_t{1800} << 20);
    LTXV::BasicAVTransformerBlock blk(D, Da, 32, 32, 128, 64, 4096, 2048, false, false, true, true);
    flux_test::fill_block(g, blk, "full");
    auto in = [&](std::vector<int64_t> ne, double seed) { return g.input(ne, seed); };
    ggml_tensor* vx   = in({D, 8, 1}, 21.0);
    ggml_tensor* ax   = in({Da, 4, 1}, 22.0);
    ggml_tensor* vctx = in({4096, 3, 1}, 23.0);
    ggml_tensor* actx = in({2048, 3, 1}, 24.0);
    LTXV::AVModulations m;
    m.v_mod    = in({6 * D, 1}, 25.0);
    m.a_mod    = in({6 * Da, 1}, 26.0);
    m.av_video = in({4 * D, 1}, 27.0);
    m.av_audio = in({4 * Da, 1}, 28.0);
    m.a2v_gate = in({D, 1}, 29.0);
    m.v2a_gate = in({Da, 1}, 30.0);
    const auto table = [&](std::vector<float> rows, int64_t half, int64_t n) {
        return flux_test::input(g, rows, {2, 2, half, n});
    };
    LTXV::AVTables pe;
    pe.video       = table(LTXV::ltxav_video_table(c, 2, 2, 2, 24.0f, nullptr), 64, 32 * 8);
    pe.audio       = table(LTXV::ltxav_audio_table(c, 4, Da, 32, 20.0f), 32, 32 * 4);
    pe.audio_cross = table(LTXV::ltxav_audio_table(c, 4, Da, 32, 20.0f), 32, 32 * 4);
    pe.video_cross = table(LTXV::ltxav_video_cross_table(c, 2, 2, 2, 24.0f, nullptr), 32, 32 * 8);
    auto [ov, oa]  = blk.forward(&g.rctx, vx, ax, vctx, actx, m, pe);
    const auto& golden = [](const char* name) { return dit_golden::record("ltxav/full.txt", name); };
    bt::expect_near_all(g.compute(ov, 4), golden("full.block_v"), 1e-3f, "video");
    bt::expect_near_all(g.compute(oa, 4), golden("full.block_a"), 1e-3f, "audio");
}

}  // namespace
