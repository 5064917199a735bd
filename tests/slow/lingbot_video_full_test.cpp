// A LingBot Video sparse block at its published width against the PyTorch reference
// (tools/gen_lingbot_video_goldens.py, tests/data/lingbot_video/full_block.txt): width 2048 (16
// heads of 128) with the fixed routing constants (128 experts of 768, 8 per token, 4 groups of which
// 2 are kept, scale 2.5, one shared expert, the correction bias), expert weights in 16-bit floats,
// over the 8 video tokens of a 2x2x2 grid and 4 text tokens under one modulation vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "model/diffusion/lingbot_video.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/param_fill.h"

namespace lingbot_video_full_test {

TEST(LingBotVideoFullWidthTest, SparseBlockMatchesTorch) {
    LingBotVideo::LingBotVideoConfig c;
    c.num_experts = 128, c.num_experts_per_tok = 8, c.moe_intermediate_size = 768, c.n_shared_experts = 1;
    c.route_scale = 2.5f, c.n_group = 4, c.topk_group = 2;
    LingBotVideo::LingBotVideoBlock blk(c, true);
    String2TensorStorage storage;
    for (const auto& [name, type, ne] : std::vector<std::tuple<std::string, ggml_type, std::vector<int64_t>>>{
             {"blk.ffn.experts.w1", GGML_TYPE_F16, {2048, 768, 128}},
             {"blk.ffn.experts.w2", GGML_TYPE_F16, {768, 2048, 128}},
             {"blk.ffn.experts.w3", GGML_TYPE_F16, {2048, 768, 128}},
             {"blk.ffn.router.e_score_correction_bias", GGML_TYPE_F32, {128}}}) {
        storage[name] = bt::storage_entry(name, type, ne);
    }
    bt::Graph g(size_t{1400} << 20);
    g.rctx.set_input_data = [](ggml_tensor* t, const void* data) { std::memcpy(t->data, data, ggml_nbytes(t)); };
    blk.init(g.ctx(), storage, "blk");
    std::map<std::string, ggml_tensor*> tensors;
    blk.collect_param_tensors(tensors, "blk");
    EXPECT_EQ(tensors.at("blk.ffn.experts.w2")->type, GGML_TYPE_F16);
    for (auto& [name, t] : tensors) {
        std::vector<float> v = pf::hash_fill(ggml_nelements(t), name);
        if (ggml_n_dims(t) >= 2) {
            const float gain = static_cast<float>(1.0 / std::sqrt(static_cast<double>(t->ne[0])));
            for (float& x : v) x *= gain;
        }
        bt::Graph::set(t, v);
    }
    const auto golden   = load_golden_records<float>("lingbot_video/full_block.txt");
    const Rope::Ids ids = LingBotVideo::lingbot_video_position_ids(c, 2, 4, 4, 4);
    const std::vector<float> table = Rope::build_embedding(ids, 1, {256.0f, 256.0f, 256.0f}, {32, 48, 48});
    ggml_tensor* pe = g.new_tensor(GGML_TYPE_F32, {2, 2, 64, static_cast<int64_t>(ids.size())});
    bt::Graph::set(pe, table);
    ggml_tensor* x   = g.new_tensor(GGML_TYPE_F32, {2048, 12, 1});
    ggml_tensor* mod = g.new_tensor(GGML_TYPE_F32, {6 * 2048, 1, 1});
    bt::Graph::set(x, golden_record(golden, "full.x"));
    bt::Graph::set(mod, golden_record(golden, "full.mod"));
    ggml_tensor* out = blk.forward(&g.rctx, x, mod, pe);
    bt::expect_near_all(g.compute(out, 4), golden_record(golden, "full.out"), 1e-3f, "full-width sparse block");
}

}  // namespace lingbot_video_full_test
