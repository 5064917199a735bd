// The Qwen Image transformer and Mage Flow against the PyTorch reference
// (tools/gen_qwen_image_goldens.py, tests/data/qwen_image/blocks.txt): the timestep MLP with and
// without its condition projection, a transformer block with and without the per-token time of
// zero_cond_t, the continuous adaptive norm, small networks (odd latent, fixed-mode references,
// zero_cond_t with a reference, an edit with a reference taller than the target, a layered latent)
// with their position ids and graph-cut marks, the Mage Flow host time features and a small Mage
// Flow network. Also the catalogue detection and its log line, the model argument, the rotary ids
// of the edge cases, and full-width runners without blocks: output shape and rank, references kept
// from the network, the text start past the largest reference grid, the layered latent and the
// refused zero_cond_t with a layered latent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/common/rope.h"
#include "model/common/timestep_embedding.h"
#include "model/diffusion/mage_flow.h"
#include "model/diffusion/qwen_image.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"

namespace {

using flux_test::fill_block;
using flux_test::input;

// Fills, shape lookups, runners and detection share this prefix. Detection counts blocks only
// under it, which is why a text encoder's block names elsewhere in the catalogue have no effect.
const std::string kPrefix = "model.diffusion_model";
// Absolute tolerance for the F32 comparisons with PyTorch. The flash attention and bf16 checks
// need wider ones of their own.
constexpr float kTol      = 2e-4f;
// The rotary split of one 32-wide head over the frame, row and column axes: 8 + 12 + 12 = 32. It
// must equal axes_dim in small_params and in the small Mage Flow network, or the angles built here
// would not fit their heads.
const std::vector<int> kSmallAxes = {8, 12, 12};

const std::vector<float>& golden(const std::string& name) {
    return dit_golden::record("qwen_image/blocks.txt", name);
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds the graph input for the rotary angles with base 10000. The ids must be in token order,
// text first, then the image, then the references, because the angles are matched to tokens by
// position.
ggml_tensor* rotary(bt::Graph& g, const Rope::Ids& ids, const std::vector<int>& axes) {
    return dit_golden::rotary_input(g, ids, 10000.0f, axes);
}

// The smallest network that still exercises the structure. The inner width is 2 heads of 32, so
// 64; in_channels 16 is 4 latent channels times a 2x2 patch, while out_channels stays at the 4
// latent channels. joint_attention_dim must equal the width of the recorded net.ctx, 40.
Qwen::QwenImageParams small_params() {
    Qwen::QwenImageParams p;
    p.in_channels         = 16;
    p.out_channels        = 4;
    p.num_layers          = 2;
    p.attention_head_dim  = 32;
    p.num_attention_heads = 2;
    p.joint_attention_dim = 40;
    p.axes_dim            = {8, 12, 12};
    p.axes_dim_sum        = 32;
    return p;
}

// Looks up one parameter's extents in ggml order, so a linear weight reads {inputs, outputs}. An
// unknown name gives an empty vector, which the tests use to prove that a parameter does not
// exist; a misspelt name would pass such a check too, so keep those names exact.
std::vector<int64_t> param_shape(GGMLBlock& block, const std::string& prefix, const std::string& name) {
    std::map<std::string, ggml_tensor*> t;
    block.collect_param_tensors(t, prefix);
    auto it = t.find(prefix + "." + name);
    return it == t.end() ? std::vector<int64_t>{} : bt::extents(it->second);
}

// Two embeddings from width 16 through a hidden width of 24: one with the defaults, one with an
// output width of 20 and a condition of width 12. Both read the same sample of three rows, so the
// two goldens differ by weights, output width and condition.
TEST(QwenImageBlocksTest, TimestepEmbeddingWithAndWithoutConditionMatchesTorch) {
    bt::Graph g;
    Qwen::TimestepEmbedding plain(16, 24);
    Qwen::TimestepEmbedding cond(16, 24, 20, 12);
    fill_block(g, plain, "te");
    fill_block(g, cond, "tec");
    // out_dim 0 keeps the hidden width; no cond_proj without a condition width.
    EXPECT_EQ(param_shape(plain, "te", "linear_2.weight"), (std::vector<int64_t>{24, 24}));
    EXPECT_TRUE(param_shape(plain, "te", "cond_proj.weight").empty());
    // The condition is projected to the width of the sample, 12 to 16, and not to the hidden or
    // output width.
    EXPECT_EQ(param_shape(cond, "tec", "cond_proj.weight"), (std::vector<int64_t>{12, 16}));
    EXPECT_TRUE(param_shape(cond, "tec", "cond_proj.bias").empty());
    ggml_tensor* sample = g.input({16, 3}, 1.0);
    bt::expect_near_all(g.compute(plain.forward(&g.rctx, sample)), golden("temb.plain"), kTol, "plain");
    bt::expect_near_all(g.compute(cond.forward(&g.rctx, sample, g.input({12, 3}, 2.0))), golden("temb.cond"), kTol,
                        "cond");
}

// Runs one block of width 64 with 2 heads of 32 in both time modes. The ids are checked against
// the golden first, so a fault in the positions shows up apart from a fault in the block's
// arithmetic.
TEST(QwenImageBlocksTest, TransformerBlockMatchesTorch) {
    struct Case {
        const char* name;
        bool zero_cond_t;
        Rope::RefSizes refs;
    };
    // An 8x6 latent in 2x2 patches gives 4x3 = 12 image tokens. The 4x4 reference of the second
    // case adds 2x2 = 4, which is where the image stream of 16 tokens and the index of 16 entries
    // below come from.
    const Case cases[] = {{"block", false, {}}, {"block_zc", true, {{4, 4}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bt::Graph g(size_t{128} << 20);
        Qwen::QwenImageTransformerBlock block(64, 2, 32, c.zero_cond_t);
        fill_block(g, block, "blk");
        // Arguments in order: width 8, height 6, one frame, patch size 2, batch 1, 5 text tokens,
        // then the references and their index mode. The null pointer skips the collection of
        // circular regions.
        const Rope::Ids ids =
            Qwen::qwen_image_position_ids(8, 6, 1, 2, 1, 5, c.refs, Rope::RefIndexMode::INCREASE, nullptr);
        EXPECT_EQ(dit_golden::flat_ids(ids), golden(std::string(c.name) + ".ids"));
        ggml_tensor* txt = g.input({64, 5, 1}, 4.0);
        ggml_tensor* img = nullptr;
        ggml_tensor* temb = nullptr;
        ggml_tensor* index = nullptr;
        if (c.zero_cond_t) {
            img   = g.input({64, 16, 1}, 6.0);
            // Two time rows are laid end to end, so the tensor is {64, 2}. The modulation index
            // then selects a row for each image token; swapping the rows would give the step's
            // time to the wrong tokens.
            temb  = input(g, concat(bt::fill(64, 5.0), bt::fill(64, 7.0)), {64, 2});  // the step's time, time zero
            index = input(g, Qwen::qwen_image_modulate_index(8, 6, 2, c.refs), {16});
        } else {
            img  = g.input({64, 12, 1}, 3.0);
            temb = g.input({64, 1}, 5.0);
        }
        // The index stays null in the plain case, where one time row serves the whole stream. The
        // result is a pair, image stream first and text stream second.
        auto out = block.forward(&g.rctx, img, txt, temb, rotary(g, ids, kSmallAxes), index);
        bt::expect_near_all(g.compute(out.first), golden(std::string(c.name) + ".img"), kTol, "img");
        bt::expect_near_all(g.compute(out.second), golden(std::string(c.name) + ".txt"), kTol, "txt");
    }
}

// The same block through flash attention (F16 keys and values): close, not exact.
TEST(QwenImageBlocksTest, FlashAttentionRouteAgrees) {
    // Weight prefix, input seeds (3, 4, 5) and ids repeat the plain case of the previous test,
    // which is what allows its goldens block.img and block.txt to be reused. Change them in both
    // places or in neither.
    bt::Graph g(size_t{128} << 20);
    g.rctx.use_flash_attention = true;
    Qwen::QwenImageTransformerBlock block(64, 2, 32);
    fill_block(g, block, "blk");
    const Rope::Ids ids = Qwen::qwen_image_position_ids(8, 6, 1, 2, 1, 5, {}, Rope::RefIndexMode::INCREASE, nullptr);
    auto out = block.forward(&g.rctx, g.input({64, 12, 1}, 3.0), g.input({64, 5, 1}, 4.0), g.input({64, 1}, 5.0),
                             rotary(g, ids, kSmallAxes));
    // Proves that the flag really changed the route. Without this check the ordinary attention
    // would pass the looser tolerance below, and the test would no longer cover flash attention.
    EXPECT_TRUE(bt::graph_has_op(g.ctx(), out.first, GGML_OP_FLASH_ATTN_EXT));
    bt::expect_near_all(g.compute(out.first), golden("block.img"), 5e-3f, "flash img");
    bt::expect_near_all(g.compute(out.second), golden("block.txt"), 5e-3f, "flash txt");
}

// The linear layer's output is twice the normalised width, 2 x 64 = 128, because it yields both a
// shift and a scale from the time embedding.
TEST(QwenImageBlocksTest, AdaLayerNormContinuousMatchesTorch) {
    bt::Graph g;
    Qwen::AdaLayerNormContinuous norm(64, 64);
    fill_block(g, norm, "ada");
    EXPECT_EQ(param_shape(norm, "ada", "linear.weight"), (std::vector<int64_t>{64, 128}));
    ggml_tensor* out = norm.forward(&g.rctx, g.input({64, 12, 1}, 3.0), g.input({64, 1}, 5.0));
    bt::expect_near_all(g.compute(out), golden("adanorm"), kTol, "adanorm");
}

// The attention's text-stream children can be erased by a derived single-stream attention.
TEST(QwenImageBlocksTest, AttentionLayout) {
    Qwen::QwenImageAttention attn(3072, 128, 24);
    // The context holds tensor headers only. One 3072x3072 weight has 9,437,184 elements, so even
    // at a byte each it would not fit into these 8 MiB.
    bt::CtxHolder h(true, size_t{8} << 20);
    attn.init(h.ctx, {}, "a");
    EXPECT_EQ(param_shape(attn, "a", "to_q.weight"), (std::vector<int64_t>{3072, 3072}));
    // The key norm works on a single head, so its weight has the head width 128 and not the full
    // 24 x 128 = 3072.
    EXPECT_EQ(param_shape(attn, "a", "norm_added_k.weight"), (std::vector<int64_t>{128}));
    EXPECT_EQ(param_shape(attn, "a", "to_add_out.bias"), (std::vector<int64_t>{3072}));
    // Unequal widths show which argument sets which layer. The projections take their inner width
    // from the output width 48, not from 2 heads x 16 = 32, and the text output goes to 40. The
    // first flag removes the bias of the query, key and value side, as to_k shows.
    Qwen::QwenImageAttention narrow(64, 16, 2, 48, 40, false, true);
    narrow.init(h.ctx, {}, "n");
    EXPECT_EQ(param_shape(narrow, "n", "to_k.weight"), (std::vector<int64_t>{64, 48}));
    EXPECT_TRUE(param_shape(narrow, "n", "to_k.bias").empty());
    EXPECT_EQ(param_shape(narrow, "n", "to_out.0.weight"), (std::vector<int64_t>{48, 48}));
    EXPECT_EQ(param_shape(narrow, "n", "to_add_out.weight"), (std::vector<int64_t>{48, 40}));
}

// One small-network run. The name selects the goldens net.<name>.ids and net.<name>.out, while x
// and refs name input records, which several cases share.
struct NetCase {
    const char* name;
    const char* x;
    std::vector<int64_t> x_shape;  // engine order; layered: [W, H, T, C·B]
    std::vector<const char*> refs;
    Rope::RefIndexMode mode;
    bool zero_cond_t;
    bool layered;
    // Matched to refs by position, so entry i must be the recorded shape of refs[i]. The default
    // fits net.ref0 (6x4) and net.ref1 (4x6); a case that uses another reference has to bring its
    // own list.
    std::vector<std::vector<int64_t>> ref_shapes = {{6, 4, 4, 1}, {4, 6, 4, 1}};
};

// Builds a two-block network for each case, checks the position ids, then the output's shape and
// values, and last the cut marks in the graph. The order narrows a failure down: wrong ids explain
// a wrong output.
TEST(QwenImageNetworkTest, SmallNetworksMatchTorch) {
    // The odd case is 9x7, which does not divide by the patch size. It needs 5x4 = 20 tokens, and
    // the output must still come back as 9x7.
    const NetCase cases[] = {
        {"odd", "net.odd.x", {9, 7, 4, 1}, {}, Rope::RefIndexMode::INCREASE, false, false},
        {"fixed", "net.x", {8, 6, 4, 1}, {"net.ref0", "net.ref1"}, Rope::RefIndexMode::FIXED, false, false},
        {"zc", "net.x", {8, 6, 4, 1}, {"net.ref0"}, Rope::RefIndexMode::INCREASE, true, false},
        {"layered", "net.layered.x", {6, 4, 2, 4}, {}, Rope::RefIndexMode::DECREASE, false, true},
        {"layered_ref", "net.layered.x", {6, 4, 2, 4}, {"net.ref0"}, Rope::RefIndexMode::DECREASE, false, true},
        // An edit whose reference (2x6 tokens) is taller than the target (4x3): text from 3.
        {"edit", "net.edit.x", {8, 6, 4, 1}, {"net.edit.ref"}, Rope::RefIndexMode::INCREASE, false, false, {{4, 12, 4, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bt::Graph g(size_t{256} << 20);
        Qwen::QwenImageParams p = small_params();
        p.zero_cond_t           = c.zero_cond_t;
        // Only layered networks carry the extra time condition, so this flag and the addition
        // tensor below must be switched together.
        p.use_additional_t_cond = c.layered;
        Qwen::QwenImageModel net(p);
        fill_block(g, net, kPrefix);
        ggml_tensor* x = input(g, golden(c.x), c.x_shape);
        std::vector<ggml_tensor*> refs;
        Rope::RefSizes sizes;
        const std::vector<std::vector<int64_t>>& ref_shapes = c.ref_shapes;
        for (size_t i = 0; i < c.refs.size(); ++i) {
            refs.push_back(input(g, golden(c.refs[i]), ref_shapes[i]));
            // The sizes are width and height in latent cells, not in tokens. Position ids and
            // modulation index both derive their token counts from them, so they must keep the
            // order of refs.
            sizes.emplace_back(ref_shapes[i][0], ref_shapes[i][1]);
        }
        // Two frames is the third extent of net.layered.x, {6, 4, 2, 4}. In the other cases that
        // extent holds the channels, so it cannot simply be read from x_shape.
        const int frames = c.layered ? 2 : 1;
        const Rope::Ids ids =
            Qwen::qwen_image_position_ids(c.x_shape[0], c.x_shape[1], frames, 2, 1, 5, sizes, c.mode, nullptr, c.layered);
        EXPECT_EQ(dit_golden::flat_ids(ids), golden(std::string("net.") + c.name + ".ids"));
        ggml_tensor* index = nullptr;
        if (c.zero_cond_t) {
            // One entry per image and reference token: for this case 4x3 = 12 for the target and
            // 3x2 = 6 for the 6x4 reference, 18 in all.
            const std::vector<float> v = Qwen::qwen_image_modulate_index(c.x_shape[0], c.x_shape[1], 2, sizes);
            index                      = input(g, v, {static_cast<int64_t>(v.size())});
        }
        ggml_tensor* addition = nullptr;
        if (c.layered) {
            // The extra condition is an integer tensor holding 0, the same value the layered
            // runner supplies by itself in additional_t_cond_vec.
            addition = g.new_tensor(GGML_TYPE_I32, {1});
            bt::Graph::set(addition, {0.0f});
        }
        ggml_tensor* out = net.forward(&g.rctx, x, input(g, {500.0f}, {1}), addition,
                                       input(g, golden("net.ctx"), {40, 5, 1}), rotary(g, ids, kSmallAxes), refs,
                                       index);
        // The extents of the output come without trailing ones, so the expected shape drops them
        // as well: {9, 7, 4, 1} becomes {9, 7, 4}, while the layered {6, 4, 2, 4} stays whole.
        // Equality with the target's shape also shows that no reference tokens are left in the
        // output.
        std::vector<int64_t> shape = c.x_shape;
        while (shape.back() == 1) shape.pop_back();
        EXPECT_EQ(bt::extents(out), shape);
        bt::expect_near_all(g.compute(out), golden(std::string("net.") + c.name + ".out"), kTol, "output");

        // Cut marks after the prelude and each block (the last block's text stream feeds nothing).
        const std::set<std::string> cuts = dit_golden::graph_cuts(g.ctx(), out);
        // The sets must be equal, so an extra mark fails just as a missing one does. The list
        // follows num_layers = 2 in small_params and has to grow with it.
        EXPECT_EQ(cuts, (std::set<std::string>{"qwen_image.prelude|img|", "qwen_image.prelude|txt|",
                                               "qwen_image.transformer_blocks.0|img|",
                                               "qwen_image.transformer_blocks.0|txt|",
                                               "qwen_image.transformer_blocks.1|img|"}));
    }
}

// Reference frame ids follow the index mode: increase 1, 2; decrease -1, -2; fixed 1 with the
// second grid placed beside the first (both centred only outside the fixed mode).
TEST(QwenImagePositionsTest, ReferenceIndexModes) {
    const Rope::RefSizes sizes = {{6, 4}, {4, 6}};
    const std::pair<Rope::RefIndexMode, const char*> modes[] = {{Rope::RefIndexMode::INCREASE, "net.increase.ids"},
                                                                {Rope::RefIndexMode::DECREASE, "net.decrease.ids"},
                                                                {Rope::RefIndexMode::FIXED, "net.fixed.ids"}};
    for (const auto& [mode, name] : modes) {
        SCOPED_TRACE(name);
        const Rope::Ids ids = Qwen::qwen_image_position_ids(8, 6, 1, 2, 1, 5, sizes, mode, nullptr);
        EXPECT_EQ(dit_golden::flat_ids(ids), golden(name));
    }
    // Fixed mode: the first 4x6 reference (2x3 patches) at offset 0; the second, 6 wide, 4 high,
    // goes below (row offset = 4 latent rows) since 4 + 6 >= 6 + 0.
    const Rope::Ids fixed = Qwen::qwen_image_position_ids(8, 6, 1, 2, 1, 5, sizes, Rope::RefIndexMode::FIXED, nullptr);
    // Skips 5 text tokens, the 4x3 = 12 image tokens and the 3x2 = 6 tokens of the first
    // reference, which lands on index 23, the first token of the second reference.
    const size_t second  = 5 + 12 + 6;
    EXPECT_EQ(fixed[second], (std::vector<float>{1.0f, 4.0f, 0.0f}));
    EXPECT_EQ(fixed[5 + 12], (std::vector<float>{1.0f, 0.0f, 0.0f}));
}

// Each id is {frame, row, column}. Text tokens come first and carry the same number on the three
// axes, rising by one per token; the pictures follow row by row.
TEST(QwenImagePositionsTest, GridEdgeCases) {
    // 128x128 (p = 2): rows and columns -32..31, text from 32 on all axes, frame 0.
    Rope::CircularPositions regions;
    const Rope::Ids big = Qwen::qwen_image_position_ids(128, 128, 1, 2, 1, 3, {}, Rope::RefIndexMode::FIXED, &regions);
    ASSERT_EQ(big.size(), 3u + 64 * 64);
    EXPECT_EQ(big[0], (std::vector<float>{32, 32, 32}));
    EXPECT_EQ(big[2], (std::vector<float>{34, 34, 34}));
    EXPECT_EQ(big[3], (std::vector<float>{0, -32, -32}));
    EXPECT_EQ(big.back(), (std::vector<float>{0, 31, 31}));
    ASSERT_EQ(regions.regions.size(), 1u);
    // The region starts right after the three text tokens, since text has no grid that could wrap
    // around.
    EXPECT_EQ(regions.regions[0].begin, 3u);
    EXPECT_EQ(regions.regions[0].count, 64 * 64);
    // 65 wide, 33 high: w = 33, h = 17; odd sides keep their larger half negative: columns
    // -17..15, rows -9..7; text from 16.
    const Rope::Ids odd = Qwen::qwen_image_position_ids(65, 33, 1, 2, 1, 2, {}, Rope::RefIndexMode::FIXED, nullptr);
    ASSERT_EQ(odd.size(), 2u + 17 * 33);
    EXPECT_EQ(odd[0], (std::vector<float>{16, 16, 16}));
    EXPECT_EQ(odd[2], (std::vector<float>{0, -9, -17}));
    EXPECT_EQ(odd.back(), (std::vector<float>{0, 7, 15}));
    // Two frames: frame ids 0 and 1, each centred.
    const Rope::Ids two = Qwen::qwen_image_position_ids(4, 4, 2, 2, 1, 1, {}, Rope::RefIndexMode::FIXED, nullptr);
    ASSERT_EQ(two.size(), 1u + 2 * 4);
    // Index 5 is one text token plus the four tokens of frame 0, so it is the top left token of
    // frame 1.
    EXPECT_EQ(two[5], (std::vector<float>{1, -1, -1}));
    // Text starts past the largest half grid of the image and its references: a 12x12-token
    // reference beside a 4x4-token image puts the text at 6.
    const Rope::Ids wide = Qwen::qwen_image_position_ids(8, 8, 1, 2, 1, 1, {{24, 24}}, Rope::RefIndexMode::INCREASE,
                                                         nullptr);
    EXPECT_EQ(wide[0], (std::vector<float>{6, 6, 6}));
    EXPECT_EQ(wide[1], (std::vector<float>{0, -2, -2}));
    // Index 17 is one text token plus the 4x4 = 16 image tokens. The 24x24 reference has 12 tokens
    // a side, so its centred grid starts at -6.
    EXPECT_EQ(wide[17], (std::vector<float>{1, -6, -6}));
    // Layered: the text starts at least at the frame count (5 frames of 2x2 tokens: 5).
    const Rope::Ids layers = Qwen::qwen_image_position_ids(4, 4, 5, 2, 1, 1, {}, Rope::RefIndexMode::DECREASE,
                                                           nullptr, true);
    EXPECT_EQ(layers[0], (std::vector<float>{5, 5, 5}));
    // The same five frames without the layered flag: the text start comes from the 2x2 grid alone,
    // half of 2, which is 1. With the flag it is the larger of 1 and 5.
    EXPECT_EQ(Qwen::qwen_image_position_ids(4, 4, 5, 2, 1, 1, {}, Rope::RefIndexMode::DECREASE, nullptr)[0],
              (std::vector<float>{1, 1, 1}));
}

TEST(QwenImageConfigTest, DetectionAndModelArguments) {
    // Detection is driven by tensor names here; the type and the single extent of 8 are filler to
    // make valid entries.
    auto catalogue = [](std::vector<std::string> names) {
        String2TensorStorage map;
        for (const auto& n : names) map[n] = bt::storage_entry(n, GGML_TYPE_F16, {8});
        return map;
    };
    {
        LogCapture log;
        // The block count is the highest index plus one, 59 + 1 = 60, and not the number of blocks
        // listed, which is three. Index 90 lies outside the prefix and must not count.
        const auto p = Qwen::detect_qwen_image_params(
            catalogue({kPrefix + ".transformer_blocks.0.attn.to_q.weight", kPrefix + ".transformer_blocks.59.img_mod.1.bias",
                       kPrefix + ".transformer_blocks.7.attn.to_k.weight", "text_encoders.llm.transformer_blocks.90.x"}),
            kPrefix);
        EXPECT_EQ(p.num_layers, 60);
        EXPECT_FALSE(p.zero_cond_t);
        EXPECT_EQ(p.inner_dim(), 3072);
        EXPECT_TRUE(log.contains("qwen_image: num_layers = 60, zero_cond_t = false", SD_LOG_DEBUG));
    }
    {
        LogCapture log;
        // An empty catalogue gives zero blocks and no failure. The full-width runner tests below
        // depend on this to stay small.
        const auto p = Qwen::detect_qwen_image_params({}, kPrefix);
        EXPECT_EQ(p.num_layers, 0);
        EXPECT_TRUE(log.contains("qwen_image: num_layers = 0, zero_cond_t = false", SD_LOG_DEBUG));
    }
    // The marker entry alone switches zero_cond_t on. The single block name has index 1, so the
    // detected count is 2.
    const String2TensorStorage marked =
        catalogue({kPrefix + ".__index_timestep_zero__", kPrefix + ".transformer_blocks.1.img_mod.1.weight"});
    // One combination of marker and argument string, with the flag expected after both steps. A
    // null warning means that no complaint about an invalid argument may be logged.
    struct Row {
        const char* args;
        bool marker;
        bool zero_cond_t;
        const char* warning;
    };
    const Row rows[] = {
        {nullptr, true, true, nullptr},
        {"qwen_image_zero_cond_t=false", true, true, nullptr},  // the argument cannot switch the marker off
        {"qwen_image_zero_cond_t=true", false, true, nullptr},
        {"qwen_image_zero_cond_t=false,other=1", false, false, nullptr},
        {"qwen_image_zero_cond_t=maybe", false, false, "ignoring invalid Qwen Image model arg 'qwen_image_zero_cond_t=maybe'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args ? r.args : "(none)");
        LogCapture log;
        Qwen::QwenImageParams p = Qwen::detect_qwen_image_params(r.marker ? marked : String2TensorStorage{}, kPrefix);
        // Detection logs before the argument is applied, so this line reflects the marker alone.
        // It is checked only for rows that have one.
        if (r.marker) EXPECT_TRUE(log.contains("qwen_image: num_layers = 2, zero_cond_t = true", SD_LOG_DEBUG));
        // Must run after detection, as it adjusts the detected parameters. It can turn the flag
        // on, but a false value leaves a detected true in place.
        Qwen::apply_qwen_image_model_args(p, r.args);
        EXPECT_EQ(p.zero_cond_t, r.zero_cond_t);
        if (r.warning != nullptr) {
            EXPECT_TRUE(log.contains(r.warning, SD_LOG_WARN));
        } else {
            EXPECT_FALSE(log.contains("ignoring invalid Qwen Image model arg", SD_LOG_WARN));
        }
    }
}

TEST(MageFlowTest, HostTimeFeaturesMatchTorch) {
    MageFlow::MageFlowTimestepProjEmbeddings embed(64);
    EXPECT_EQ(embed.freqs, golden("mage.freqs"));
    // Four times go through in one call, each giving 256 features: 128 cosines followed by 128
    // sines. Time 0 is second, so its features start at index 256.
    embed.compute_timesteps_proj(sd::Tensor<float>({4}, std::vector<float>{1000.0f, 0.0f, 500.5f, 1.0f}));
    const std::vector<float>& want = golden("mage.proj");
    ASSERT_EQ(embed.timesteps_proj.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const float v = embed.timesteps_proj[i];
        EXPECT_EQ(ggml_bf16_to_fp32(ggml_fp32_to_bf16(v)), v) << i;  // exactly representable in bf16
        // bf16 keeps 8 significant bits, so neighbouring values between 0.5 and 1 lie 1/256 =
        // 0.0039 apart. The tolerance of 0.004 just covers that step.
        EXPECT_NEAR(v, want[i], 4e-3f) << i;                          // at most one bf16 step from torch
    }
    // t = 0: cos 1 and sin 0 everywhere; t = 1000: angles 1000·freqs.
    for (size_t j = 0; j < 128; ++j) {
        EXPECT_EQ(embed.timesteps_proj[256 + j], 1.0f);
        EXPECT_EQ(embed.timesteps_proj[256 + 128 + j], 0.0f);
    }
    // Feature 5 of the first time, 1000, lies in the cosine half. The angle uses the already
    // rounded frequency, so the tolerance only has to absorb the rounding of the result.
    EXPECT_NEAR(embed.timesteps_proj[5], std::cos(1000.0f * embed.freqs[5]), 4e-3f);
    for (float f : embed.freqs) EXPECT_EQ(ggml_bf16_to_fp32(ggml_fp32_to_bf16(f)), f);
}

// Mage Flow counts positions per latent cell, without 2x2 patches, so 64x64 gives 4096 tokens. Its
// text stays at zero, where Qwen Image starts the text past the largest grid.
TEST(MageFlowTest, PositionIds) {
    // 64x64: 4096 tokens, rows and columns -32..31; 65 wide: columns -33..31; text all zero.
    const Rope::Ids sq = MageFlow::mage_flow_position_ids(64, 64, 1, 3, {}, nullptr);
    ASSERT_EQ(sq.size(), 3u + 4096);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sq[i], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(sq[3], (std::vector<float>{0, -32, -32}));
    EXPECT_EQ(sq.back(), (std::vector<float>{0, 31, 31}));
    // This helper takes rows before columns: 2 rows give -1..0 and 65 columns -33..31. The sizes
    // passed to mage_flow_position_ids are width first, so the two calls are easy to mix up.
    const Rope::Ids wide = MageFlow::centered_image_ids(2, 65, 1, 0);
    EXPECT_EQ(wide.front(), (std::vector<float>{0, -1, -33}));
    EXPECT_EQ(wide.back(), (std::vector<float>{0, 0, 31}));
    // Two references: frame ids 1 and 2.
    Rope::CircularPositions regions;
    const Rope::Ids refs = MageFlow::mage_flow_position_ids(2, 2, 1, 1, {{3, 1}, {1, 1}}, &regions);
    // One text token, 2x2 = 4 image tokens, then 3 and 1 reference tokens. The references
    // therefore begin at indices 5 and 8.
    ASSERT_EQ(refs.size(), 1u + 4 + 3 + 1);
    // The reference is 3 wide and 1 high. The larger half goes to the negative side, so columns
    // start at -2 and the only row is -1.
    EXPECT_EQ(refs[5], (std::vector<float>{1, -1, -2}));
    EXPECT_EQ(refs[8], (std::vector<float>{2, -1, -1}));
    // One region for the image and one for each reference. The period of the second region is its
    // own width, 3, not that of the image.
    ASSERT_EQ(regions.regions.size(), 3u);
    EXPECT_EQ(regions.regions[1].begin, 5u);
    EXPECT_EQ(regions.regions[1].column_period, 3.0f);
    EXPECT_EQ(dit_golden::flat_ids(MageFlow::mage_flow_position_ids(6, 5, 1, 4, {{4, 3}}, nullptr)),
              golden("mage.ids"));
}

TEST(MageFlowTest, SmallNetworkMatchesTorch) {
    bt::Graph g(size_t{128} << 20);
    // Copies host data straight into a graph tensor. The tensor must already have memory, and the
    // source must hold at least ggml_nbytes(t) bytes.
    g.rctx.set_input_data = [](ggml_tensor* t, const void* data) { std::memcpy(t->data, data, ggml_nbytes(t)); };
    // Starts from the real Mage Flow settings and shrinks only the sizes, so the remaining choices
    // stay under test. Input and output channels are both 8, the channel count of the recorded
    // latent, because a token is a single cell.
    Qwen::QwenImageParams p = MageFlow::mage_flow_params();
    p.in_channels = p.out_channels = 8;
    p.num_layers                   = 1;
    p.attention_head_dim           = 32;
    p.num_attention_heads          = 2;
    p.joint_attention_dim          = 24;
    p.axes_dim                     = {8, 12, 12};
    p.axes_dim_sum                 = 32;
    // The width 64 is the network's inner width, 2 heads of 32. The object is shared with the
    // network, so the features computed on it below are the ones the forward pass sees.
    auto time_embed = std::make_shared<MageFlow::MageFlowTimestepProjEmbeddings>(64);
    Qwen::QwenImageModel net(p, time_embed);
    fill_block(g, net, kPrefix);
    // The features have to be computed before the graph uses them, and for the same time, 750,
    // that is passed to forward as a tensor.
    time_embed->compute_timesteps_proj(sd::Tensor<float>({1}, std::vector<float>{750.0f}));
    const Rope::Ids ids = MageFlow::mage_flow_position_ids(6, 5, 1, 4, {{4, 3}}, nullptr);
    ggml_tensor* out    = net.forward(&g.rctx, input(g, golden("mage.x"), {6, 5, 8, 1}), input(g, {750.0f}, {1}), nullptr,
                                      input(g, golden("mage.ctx"), {24, 4, 1}), rotary(g, ids, kSmallAxes),
                                      {input(g, golden("mage.ref"), {4, 3, 8, 1})}, nullptr);
    bt::expect_near_all(g.compute(out), golden("mage.out"), kTol, "mage flow");
}

// A full-width runner without blocks (an empty catalogue: no block is detected), filled by name.
struct FilledQwenRunner : pf::OwnedFilledRunner<Qwen::QwenImageRunner> {
    FilledQwenRunner(SDVersion version, const char* args)
        : OwnedFilledRunner(kPrefix, [&](ggml_backend_t b, const auto& m) {
              return std::make_unique<Qwen::QwenImageRunner>(b, String2TensorStorage{}, kPrefix, version, m, args);
          }) {}
};

// Owns the tensors of one compute call along with the params that point to them. The pointers
// refer to this object's own members, so a copy would still point into the original; construct it
// in place and keep it alive during compute.
struct QwenCall {
    sd::Tensor<float> x, t, context;
    TensorFList refs;
    DiffusionParams params;
    QwenCall(std::vector<int64_t> x_shape, int64_t context_width, size_t ref_count) {
        x       = dit_test_value(x_shape, 1.0);
        t       = sd::Tensor<float>({1}, std::vector<float>{600.0f});
        context = dit_test_value({context_width, 3, 1}, 2.0);
        // A reference takes the channel count of x, which is extent 3 in a five-dimensional [W, H,
        // T, C, B] latent and extent 2 otherwise. Each is 4x6, which makes 2x3 = 6 tokens, and has
        // its own seed so that no two are alike.
        for (size_t i = 0; i < ref_count; ++i) refs.push_back(dit_test_value({4, 6, x_shape[x_shape.size() == 5 ? 3 : 2], 1}, 3.0 + i));
        params.x           = &x;
        params.timesteps   = &t;
        params.context     = &context;
        // Points to the list itself, so references added to refs after construction are part of
        // the call as well.
        params.ref_latents = &refs;
    }
    // Builds a repeatable tensor from the seed; the shape's product sets the number of values,
    // which are then halved.
    static sd::Tensor<float> dit_test_value(std::vector<int64_t> shape, double seed) {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        std::vector<float> v = bt::fill(n, seed);
        for (auto& e : v) e *= 0.5f;
        return sd::Tensor<float>(shape, v);
    }
};

TEST(QwenImageRunnerTest, OutputShapeReferencesAndLayeredLatents) {
    FilledQwenRunner qwen(VERSION_QWEN_IMAGE, nullptr);
    EXPECT_EQ(qwen.runner->describe(), "qwen_image");
    EXPECT_EQ(qwen.runner->params.num_layers, 0);
    QwenCall odd({9, 7, 16, 1}, 3584, 1);
    const sd::Tensor<float> with_refs = qwen.runner->compute(2, odd.params);
    ASSERT_EQ(with_refs.shape(), odd.x.shape());  // cropped back to 9x7; reference tokens dropped
    // The references stay in the call but are withheld from the network, so this run has target
    // tokens only.
    odd.params.ref_image_params.pass_to_dit = false;
    const sd::Tensor<float> without = qwen.runner->compute(2, odd.params);
    ASSERT_EQ(without.shape(), odd.x.shape());
    // With no blocks the references cannot change the picture's tokens.
    bt::expect_near_all(std::vector<float>(with_refs.data(), with_refs.data() + with_refs.numel()),
                        std::vector<float>(without.data(), without.data() + without.numel()), 1e-5f, "refs");

    FilledQwenRunner layered(VERSION_QWEN_IMAGE_LAYERED, nullptr);
    // The flag follows from the version alone, since neither the empty catalogue nor the null
    // argument string could have set it.
    EXPECT_TRUE(layered.runner->params.use_additional_t_cond);
    QwenCall five({6, 4, 3, 16, 1}, 3584, 0);  // [W, H, T, C, B]
    const sd::Tensor<float> out = layered.runner->compute(2, five.params);
    EXPECT_EQ(out.shape(), five.x.shape());
    EXPECT_EQ(layered.runner->additional_t_cond_vec, std::vector<int32_t>{0});
}

// The runner positions an edit call's text past every picture's grid: the first text token's rotary
// angle (axis 0, frequency 1) is the largest half side over the target (4x3 tokens: 2) and the
// reference, here 2x6 tokens (3) or 8x1 (4).
TEST(QwenImageRunnerTest, EditTextStartsPastTheLargestReferenceGrid) {
    FilledQwenRunner qwen(VERSION_QWEN_IMAGE, nullptr);
    // Each row is a reference shape and the expected text start. 4x12 has 6 token rows, half of
    // which is 3; 16x2 has 8 token columns, giving 4; 2x2 is a single token, so the target's 4
    // columns decide with 2. A runner that ignored the references would give 2 in the first two
    // rows.
    const std::pair<std::vector<int64_t>, double> rows[] = {
        {{4, 12, 16, 1}, 3.0}, {{16, 2, 16, 1}, 4.0}, {{2, 2, 16, 1}, 2.0}};
    for (const auto& [ref_shape, start] : rows) {
        SCOPED_TRACE(start);
        QwenCall call({8, 6, 16, 1}, 3584, 0);
        call.refs.push_back(QwenCall::dit_test_value(ref_shape, 3.0));
        call.params.ref_image_params.ref_index_mode = Rope::RefIndexMode::INCREASE;
        ASSERT_EQ(qwen.runner->compute(2, call.params).shape(), call.x.shape());
        // Each angle is stored as a 2x2 rotation, so four values are needed. The cosine is at
        // index 0 and the sine at index 2.
        ASSERT_GE(qwen.runner->pe_vec.size(), 4u);
        EXPECT_NEAR(qwen.runner->pe_vec[0], std::cos(start), 1e-6);
        EXPECT_NEAR(qwen.runner->pe_vec[2], std::sin(start), 1e-6);
    }
}

TEST(QwenImageRunnerTest, ZeroCondTWithALayeredLatentIsRefused) {
    // The catalogue has no marker, so the argument is what turns the per-token time on for this
    // layered version.
    FilledQwenRunner layered(VERSION_QWEN_IMAGE_LAYERED, "qwen_image_zero_cond_t=true");
    ASSERT_TRUE(layered.runner->params.zero_cond_t);
    QwenCall five({4, 4, 2, 16, 1}, 3584, 0);
    LogCapture log;
    // The refusal is an ordinary result: an empty tensor and an error in the log. The process goes
    // on, unlike with the broken calls of the death tests below.
    EXPECT_TRUE(layered.runner->compute(2, five.params).empty());
    EXPECT_TRUE(log.contains("qwen_image: the per-token time of zero_cond_t is not defined for a layered latent",
                             SD_LOG_ERROR));
    // A four-dimensional latent with a reference still runs, with the modulation index built.
    QwenCall four({4, 4, 16, 1}, 3584, 1);
    EXPECT_EQ(layered.runner->compute(2, four.params).shape(), four.x.shape());
    // 4 tokens for the 4x4 target and 6 for the 4x6 reference. The layered version itself is
    // therefore no obstacle; what counts is the shape of the latent.
    EXPECT_EQ(layered.runner->modulate_index_vec.size(), 4u + 6u);
}

// Broken calls are the caller's faults and stop the process with the condition.
TEST(QwenImageRunnerDeathTest, BrokenCallsStop) {
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    Qwen::QwenImageRunner qwen(backend.get(), {}, kPrefix, VERSION_QWEN_IMAGE, manager);
    MageFlow::MageFlowRunner mage(backend.get(), {}, kPrefix, manager);
    const sd::Tensor<float> x({4, 4, 16, 1}, std::vector<float>(256, 0.0f));
    const sd::Tensor<float> two({4, 4, 16, 2}, std::vector<float>(512, 0.0f));
    const sd::Tensor<float> layered({4, 4, 2, 128, 1}, std::vector<float>(4096, 0.0f));
    const sd::Tensor<float> t({1}, std::vector<float>{1.0f});
    const sd::Tensor<float> context({3584, 2, 1}, std::vector<float>(7168, 0.0f));
    DiffusionParams p;
    // A death test runs the call in a child process, so the params here are unchanged for the next
    // step.
    EXPECT_DEATH(qwen.compute(1, p), "diffusion_params.x != nullptr");
    EXPECT_DEATH(mage.compute(1, p), "diffusion_params.x != nullptr");
    p.x = &x;
    EXPECT_DEATH(qwen.compute(1, p), "diffusion_params.timesteps != nullptr");
    p.timesteps = &t;
    // The context pointer is still null here. The runners treat that as an empty context tensor,
    // which is the condition that stops them.
    EXPECT_DEATH(qwen.compute(1, p), "!context_tensor.empty\\(\\)");
    EXPECT_DEATH(mage.compute(1, p), "!context_tensor.empty\\(\\)");
    p.context = &context;
    p.x       = &two;
    // The pattern is a regular expression, where dots stand in for brackets and bars. A batch of
    // two fails both halves: its fourth extent is 2 and it has four dimensions, not five.
    EXPECT_DEATH(qwen.compute(1, p), "x->ne.3. == 1 .. x_tensor.dim.. == 5");
    p.x = &layered;
    // Mage Flow has no exception for five dimensions. Channels and batch share the fourth extent,
    // 128 x 1, which is not 1. The closing word "failed" ties the match to this exact condition,
    // so Qwen's longer one would not satisfy it.
    EXPECT_DEATH(mage.compute(1, p), "GGML_ASSERT.x->ne.3. == 1. failed");
}

TEST(MageFlowTest, RunnerLayout) {
    // Parameter headers only: the fixed twelve full-width blocks are not allocated here.
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    // The catalogue is empty here too, yet the blocks exist: Mage Flow's count comes from its own
    // settings and not from the names found.
    MageFlow::MageFlowRunner mage(backend.get(), String2TensorStorage{}, kPrefix, nullptr);
    EXPECT_EQ(mage.describe(), "mage_flow");
    std::map<std::string, ggml_tensor*> tensors;
    mage.collect_param_tensors(tensors, kPrefix);
    // With one latent cell per token, the 128 channels go straight in and, in proj_out, straight
    // out again, with no patch factor.
    EXPECT_EQ(bt::extents(tensors.at(kPrefix + ".img_in.weight")), (std::vector<int64_t>{128, 3072}));
    EXPECT_EQ(bt::extents(tensors.at(kPrefix + ".txt_norm.weight")), (std::vector<int64_t>{2560}));
    EXPECT_EQ(bt::extents(tensors.at(kPrefix + ".proj_out.weight")), (std::vector<int64_t>{3072, 128}));
    EXPECT_TRUE(tensors.count(kPrefix + ".transformer_blocks.11.attn.to_q.weight"));
    // Indices 0 to 11 make twelve blocks, so index 12 must be absent.
    EXPECT_FALSE(tensors.count(kPrefix + ".transformer_blocks.12.attn.to_q.weight"));
    // The embedding of the extra time condition belongs to layered networks and must not appear
    // among the parameters here.
    EXPECT_FALSE(tensors.count(kPrefix + ".time_text_embed.addition_t_embedding.weight"));
}

}  // namespace
