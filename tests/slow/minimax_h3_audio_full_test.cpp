// The MiniMax-H3 audio autoencoder's attention projection at the family's width (2048 features in
// 8 heads of 256, 6144 fused projections) over four frames against the PyTorch reference
// (tools/gen_minimax_h3_audio_goldens.py --full).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "model/vae/minimax_h3_audio_vae.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/param_fill.h"

namespace minimax_h3_audio_full_test {

TEST(MiniMaxH3AudioVAEFull, AttentionProjectionAgainstTorch) {
    static const auto table = load_golden_records<float>("vae/minimax_h3_audio_full_golden.txt");
    const std::vector<float>& want = golden_record(table, "full_pre_block_t4");
    bt::Graph g(size_t{768} << 20);
    MiniMaxH3::AudioAttentionProjection projection(2048);
    projection.init(g.ctx(), {}, "pre_block");
    std::map<std::string, ggml_tensor*> tensors;
    projection.collect_param_tensors(tensors, "pre_block");
    for (auto& [name, t] : tensors) bt::Graph::set(t, pf::param_values(t, name, {1.0, 0.1}));
    const std::vector<float> y = g.compute(projection.forward(&g.rctx, g.input({2048, 4, 1, 1}, 1.0)));
    ASSERT_EQ(y.size(), want.size());
    float scale = 0.0f;
    for (float w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-4f * scale) << i;
}

}  // namespace minimax_h3_audio_full_test
