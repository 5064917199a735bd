// The Lens network against the PyTorch reference (tools/gen_lens_goldens.py,
// tests/data/lens/blocks.txt): the time embedding, the joint attention, a transformer block (also
// through flash attention), the output norm, a small network with its position ids and graph-cut
// marks, and a runner detected from a small catalogue (the text-layer width fixed at 2880)
// computing from a DiffusionParams record. Also the catalogue detection with its log line, the
// position-id edge cases, the default layout, and the broken calls that stop the process.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/common/rope.h"
#include "model/diffusion/lens.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/lens_model_set.h"
#include "support/log_capture.h"
#include "support/param_fill.h"

namespace {

using flux_test::fill_block;
using flux_test::input;

const std::string kLensPrefix = "model.diffusion_model";
constexpr float kLensTol      = 2e-4f;
const std::vector<int> kLensSmallAxes = {8, 12, 12};

const std::vector<float>& lens_golden(const std::string& name) {
    return dit_golden::record("lens/blocks.txt", name);
}

ggml_tensor* lens_rotary(bt::Graph& g, const Rope::Ids& ids) {
    return dit_golden::rotary_input(g, ids, 10000.0f, kLensSmallAxes);
}

std::vector<int64_t> lens_shape(const std::map<std::string, ggml_tensor*>& tensors, const std::string& name) {
    auto it = tensors.find(kLensPrefix + "." + name);
    return it == tensors.end() ? std::vector<int64_t>{} : bt::extents(it->second);
}

String2TensorStorage lens_catalogue(const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries) {
    String2TensorStorage map;
    for (const auto& [name, ne] : entries) {
        map[kLensPrefix + "." + name] = bt::storage_entry(kLensPrefix + "." + name, GGML_TYPE_F32, ne);
    }
    return map;
}

// The catalogue of the runner's small network: two text layers of the fixed width 2880.
String2TensorStorage lens_small_runner_catalogue() { return lens_set::catalogue(lens_set::small_config(2)); }

TEST(LensConfigTest, DetectionFromTheCatalogue) {
    {
        LogCapture log;
        const Lens::LensConfig d = Lens::detect_lens_config({}, kLensPrefix);
        EXPECT_EQ(d.num_layers, 48);
        EXPECT_EQ(d.selected_layer_count, 4);
        EXPECT_EQ(d.hidden_size(), 1536);
        EXPECT_EQ(d.num_attention_heads, 24);
        EXPECT_EQ(d.attention_head_dim, 64);
        EXPECT_EQ(d.in_channels, 128);
        EXPECT_EQ(d.out_channels, 32);
        EXPECT_EQ(d.axes_dim_sum, 64);
        EXPECT_TRUE(log.contains("lens: num_layers = 48, selected_layer_count = 4, hidden_size = 1536, "
                                 "num_attention_heads = 24, attention_head_dim = 64, in_channels = 128, "
                                 "out_channels = 32",
                                 SD_LOG_DEBUG));
    }
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
        int layers, selected;
        int64_t heads, head_dim, in, out;
    };
    const Row rows[] = {
        {"full file",
         {{"img_in.weight", {128, 1536}},
          {"txt_in.weight", {11520, 1536}},
          {"proj_out.weight", {1536, 128}},
          {"transformer_blocks.0.attn.norm_q.weight", {64}},
          {"transformer_blocks.47.img_mod.1.bias", {9216}}},
         48, 4, 24, 64, 128, 32},
        {"highest index 29", {{"transformer_blocks.29.attn.img_qkv.weight", {8, 8}}}, 30, 4, 24, 64, 128, 32},
        {"small", {{"img_in.weight", {8, 64}}, {"txt_in.weight", {5760, 64}}, {"proj_out.weight", {64, 8}},
                   {"transformer_blocks.0.attn.norm_q.weight", {32}}}, 1, 2, 2, 32, 8, 2},
        // The head width alone keeps the default head count; a one-dimensional img_in is no match.
        {"head width only", {{"transformer_blocks.0.attn.norm_q.weight", {32}}, {"img_in.weight", {64}}},
         1, 4, 24, 32, 128, 32},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        String2TensorStorage map = lens_catalogue(r.entries);
        map["text_encoders.llm.transformer_blocks.90.x"] = bt::storage_entry("text_encoders.llm.transformer_blocks.90.x",
                                                                            GGML_TYPE_F32, {4});
        const Lens::LensConfig c = Lens::detect_lens_config(map, kLensPrefix);
        EXPECT_EQ(c.num_layers, r.layers);
        EXPECT_EQ(c.selected_layer_count, r.selected);
        EXPECT_EQ(c.num_attention_heads, r.heads);
        EXPECT_EQ(c.attention_head_dim, r.head_dim);
        EXPECT_EQ(c.in_channels, r.in);
        EXPECT_EQ(c.out_channels, r.out);
        EXPECT_EQ(c.text_hidden_size, 2880);
    }
}

TEST(LensPositionsTest, GridAndTextPositions) {
    Rope::CircularPositions regions;
    const Rope::Ids sq = Lens::lens_position_ids(64, 64, 1, 1, &regions);
    ASSERT_EQ(sq.size(), 4096u + 1);
    EXPECT_EQ(sq[0], (std::vector<float>{0, -32, -32}));
    EXPECT_EQ(sq[4095], (std::vector<float>{0, 31, 31}));
    EXPECT_EQ(sq[4096], (std::vector<float>{32, 32, 32}));  // a single text token sits at the start
    ASSERT_EQ(regions.regions.size(), 1u);
    EXPECT_EQ(regions.regions[0].begin, 0u);
    EXPECT_EQ(regions.regions[0].count, 4096);
    EXPECT_EQ(regions.token_count, 4097u);

    // An odd grid has its larger half negative, as the published rotary table lays it out.
    const Rope::Ids odd = Lens::lens_position_ids(63, 63, 1, 2);
    EXPECT_EQ(odd.front(), (std::vector<float>{0, -32, -32}));
    EXPECT_EQ(odd[63 * 63 - 1], (std::vector<float>{0, 30, 30}));
    EXPECT_EQ(odd[63 * 63], (std::vector<float>(3, 31.0f)));
    const Rope::Ids narrow = Lens::lens_position_ids(3, 5, 1, 0);
    EXPECT_EQ(narrow.front(), (std::vector<float>{0, -3, -2}));
    EXPECT_EQ(narrow.back(), (std::vector<float>{0, 1, 0}));

    // 64 wide, 48 high, 101 tokens: from 32 in steps of one up to 132.
    const Rope::Ids text = Lens::lens_position_ids(64, 48, 1, 101);
    ASSERT_EQ(text.size(), 64u * 48 + 101);
    EXPECT_EQ(text[64 * 48], (std::vector<float>(3, 32.0f)));
    EXPECT_EQ(text[64 * 48 + 1], (std::vector<float>(3, 33.0f)));
    EXPECT_EQ(text.back(), (std::vector<float>(3, 132.0f)));
}

TEST(LensBlocksTest, TimeEmbeddingAttentionBlockAndNormMatchTorch) {
    bt::Graph g(size_t{64} << 20);
    Lens::LensTimestepProjEmbeddings temb_block(64);
    Lens::LensJointAttention attn(64, 32, 2, 1e-5f);
    Lens::LensTransformerBlock block(64, 2, 32, 1e-6f);
    Lens::LensAdaLayerNormContinuous norm(64, 1e-6f);
    fill_block(g, temb_block, "tte");
    fill_block(g, attn, "attn");
    fill_block(g, block, "blk");
    fill_block(g, norm, "ada");
    bt::expect_near_all(g.compute(temb_block.forward(&g.rctx, input(g, {0.0f, 0.37f, 1.0f}, {3}))),
                        lens_golden("lens.temb"), kLensTol, "time embedding");

    const Rope::Ids ids = Lens::lens_position_ids(3, 2, 1, 4);
    EXPECT_EQ(dit_golden::flat_ids(ids), lens_golden("lens.block.ids"));
    ggml_tensor* pe   = lens_rotary(g, ids);
    ggml_tensor* img  = g.input({64, 6, 1}, 3.0);
    ggml_tensor* txt  = g.input({64, 4, 1}, 4.0);
    ggml_tensor* temb = g.input({64, 1}, 5.0);
    auto a = attn.forward(&g.rctx, img, txt, pe);
    bt::expect_near_all(g.compute(a.first), lens_golden("lens.attn.img"), kLensTol, "attention img");
    bt::expect_near_all(g.compute(a.second), lens_golden("lens.attn.txt"), kLensTol, "attention txt");
    auto b = block.forward(&g.rctx, img, txt, temb, pe);
    bt::expect_near_all(g.compute(b.first), lens_golden("lens.block.img"), kLensTol, "block img");
    bt::expect_near_all(g.compute(b.second), lens_golden("lens.block.txt"), kLensTol, "block txt");
    bt::expect_near_all(g.compute(norm.forward(&g.rctx, img, temb)), lens_golden("lens.adanorm"), kLensTol, "norm");
}

// The same block through flash attention (F16 keys and values): close, not exact.
TEST(LensBlocksTest, FlashAttentionRouteAgrees) {
    bt::Graph g(size_t{64} << 20);
    g.rctx.use_flash_attention = true;
    Lens::LensTransformerBlock block(64, 2, 32, 1e-6f);
    fill_block(g, block, "blk");
    auto out = block.forward(&g.rctx, g.input({64, 6, 1}, 3.0), g.input({64, 4, 1}, 4.0), g.input({64, 1}, 5.0),
                             lens_rotary(g, Lens::lens_position_ids(3, 2, 1, 4)));
    EXPECT_TRUE(bt::graph_has_op(g.ctx(), out.first, GGML_OP_FLASH_ATTN_EXT));
    bt::expect_near_all(g.compute(out.first), lens_golden("lens.block.img"), 5e-3f, "flash img");
    bt::expect_near_all(g.compute(out.second), lens_golden("lens.block.txt"), 5e-3f, "flash txt");
}

TEST(LensNetworkTest, SmallNetworkMatchesTorch) {
    bt::Graph g(size_t{128} << 20);
    Lens::LensConfig cfg;
    cfg.in_channels          = 8;
    cfg.out_channels         = 2;
    cfg.num_layers           = 2;
    cfg.attention_head_dim   = 32;
    cfg.num_attention_heads  = 2;
    cfg.text_hidden_size     = 24;
    cfg.selected_layer_count = 3;
    cfg.axes_dim             = {8, 12, 12};
    cfg.axes_dim_sum         = 32;
    Lens::LensModel net(cfg);
    fill_block(g, net, kLensPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    net.collect_param_tensors(tensors, kLensPrefix);
    EXPECT_EQ(lens_shape(tensors, "transformer_blocks.1.img_mlp.w1.weight"), (std::vector<int64_t>{64, 168}));
    EXPECT_EQ(lens_shape(tensors, "transformer_blocks.0.attn.txt_qkv.weight"), (std::vector<int64_t>{64, 192}));
    EXPECT_EQ(lens_shape(tensors, "txt_norm.2.weight"), (std::vector<int64_t>{24}));
    EXPECT_EQ(lens_shape(tensors, "proj_out.weight"), (std::vector<int64_t>{64, 8}));

    const Rope::Ids ids = Lens::lens_position_ids(5, 4, 1, 6);
    EXPECT_EQ(dit_golden::flat_ids(ids), lens_golden("lens.net.ids"));
    ggml_tensor* out = net.forward(&g.rctx, input(g, lens_golden("lens.net.x"), {5, 4, 8, 1}), input(g, {0.6f}, {1}),
                                   input(g, lens_golden("lens.net.ctx"), {72, 6, 1}), lens_rotary(g, ids));
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{5, 4, 8}));
    bt::expect_near_all(g.compute(out), lens_golden("lens.net.out"), kLensTol, "network");

    const std::set<std::string> cuts = dit_golden::graph_cuts(g.ctx(), out);
    EXPECT_EQ(cuts, (std::set<std::string>{"lens.prelude|img|", "lens.prelude|txt|", "lens.transformer_blocks.0|img|",
                                           "lens.transformer_blocks.0|txt|", "lens.transformer_blocks.1|img|"}));
}

struct FilledLensRunner : pf::OwnedFilledRunner<Lens::LensRunner> {
    explicit FilledLensRunner(const String2TensorStorage& catalogue)
        : OwnedFilledRunner(kLensPrefix, [&](ggml_backend_t b, const auto& m) {
              return std::make_unique<Lens::LensRunner>(b, catalogue, kLensPrefix, m);
          }) {}
};

TEST(LensRunnerTest, SmallRunnerMatchesTorch) {
    FilledLensRunner lens(lens_small_runner_catalogue());
    EXPECT_EQ(lens.runner->describe(), "lens");
    EXPECT_EQ(lens.runner->config.num_layers, 1);
    EXPECT_EQ(lens.runner->config.selected_layer_count, 2);
    const sd::Tensor<float> x({3, 3, 8, 1}, lens_golden("lens.runner.x"));
    const sd::Tensor<float> t({1}, std::vector<float>{0.8f});
    const sd::Tensor<float> context({5760, 3, 1}, lens_golden("lens.runner.ctx"));
    TensorFList refs = {x};  // reference latents are ignored
    DiffusionParams p;
    p.x           = &x;
    p.timesteps   = &t;
    p.context     = &context;
    p.ref_latents = &refs;
    const sd::Tensor<float> out = lens.runner->compute(2, p);
    ASSERT_EQ(out.shape(), x.shape());
    bt::expect_near_all(std::vector<float>(out.data(), out.data() + out.numel()), lens_golden("lens.runner.out"),
                        kLensTol, "runner");
    EXPECT_EQ(lens.runner->config.num_attention_heads, 1);
    // The rotary table of 9 image and 3 text tokens over axes 8/28/28: [2, 2, 32, 12] values.
    EXPECT_EQ(lens.runner->pe_vec.size(), 4u * 32 * 12);
}

TEST(LensRunnerTest, DefaultLayout) {
    // Parameter headers only: the 48 full-width blocks are not allocated here.
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    Lens::LensRunner lens(backend.get(), String2TensorStorage{}, kLensPrefix, nullptr);
    std::map<std::string, ggml_tensor*> tensors;
    lens.collect_param_tensors(tensors, kLensPrefix);
    EXPECT_EQ(lens_shape(tensors, "img_in.weight"), (std::vector<int64_t>{128, 1536}));
    EXPECT_EQ(lens_shape(tensors, "txt_in.weight"), (std::vector<int64_t>{11520, 1536}));
    EXPECT_EQ(lens_shape(tensors, "txt_norm.3.weight"), (std::vector<int64_t>{2880}));
    EXPECT_TRUE(lens_shape(tensors, "txt_norm.4.weight").empty());
    EXPECT_EQ(lens_shape(tensors, "time_text_embed.timestep_embedder.linear_1.weight"),
              (std::vector<int64_t>{256, 1536}));
    EXPECT_EQ(lens_shape(tensors, "transformer_blocks.47.img_mlp.w2.weight"), (std::vector<int64_t>{4096, 1536}));
    EXPECT_TRUE(lens_shape(tensors, "transformer_blocks.47.img_mlp.w2.bias").empty());
    EXPECT_EQ(lens_shape(tensors, "transformer_blocks.0.attn.img_qkv.bias"), (std::vector<int64_t>{4608}));
    EXPECT_EQ(lens_shape(tensors, "transformer_blocks.0.attn.to_out.0.weight"), (std::vector<int64_t>{1536, 1536}));
    EXPECT_EQ(lens_shape(tensors, "transformer_blocks.0.attn.norm_added_k.weight"), (std::vector<int64_t>{64}));
    EXPECT_EQ(lens_shape(tensors, "transformer_blocks.0.txt_mod.1.weight"), (std::vector<int64_t>{1536, 9216}));
    EXPECT_EQ(lens_shape(tensors, "norm_out.linear.weight"), (std::vector<int64_t>{1536, 3072}));
    EXPECT_EQ(lens_shape(tensors, "proj_out.weight"), (std::vector<int64_t>{1536, 128}));
    EXPECT_TRUE(lens_shape(tensors, "transformer_blocks.48.attn.img_qkv.weight").empty());
}

// Broken calls are the caller's faults and stop the process with the condition.
TEST(LensRunnerDeathTest, BrokenCallsStop) {
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    Lens::LensRunner lens(backend.get(), lens_small_runner_catalogue(), kLensPrefix, manager);
    const sd::Tensor<float> x({2, 2, 8, 1}, std::vector<float>(32, 0.0f));
    const sd::Tensor<float> two({2, 2, 8, 2}, std::vector<float>(64, 0.0f));
    const sd::Tensor<float> t({1}, std::vector<float>{0.5f});
    const sd::Tensor<float> context({5760, 2, 1}, std::vector<float>(11520, 0.0f));
    const sd::Tensor<float> odd_context({5761, 1, 1}, std::vector<float>(5761, 0.0f));
    DiffusionParams p;
    EXPECT_DEATH(lens.compute(1, p), "diffusion_params.x != nullptr");
    p.x = &x;
    EXPECT_DEATH(lens.compute(1, p), "diffusion_params.timesteps != nullptr");
    p.timesteps = &t;
    EXPECT_DEATH(lens.compute(1, p), "!context_tensor.empty\\(\\)");
    p.context = &context;
    p.x       = &two;
    EXPECT_DEATH(lens.compute(1, p), "x->ne\\[3\\] == 1");
    p.x       = &x;
    p.context = &odd_context;
    EXPECT_DEATH(lens.compute(1, p), "x->ne\\[dim\\] % num == 0");
}

}  // namespace
