// The LingBot Video transformer against the PyTorch reference (tools/gen_lingbot_video_goldens.py,
// tests/data/lingbot_video/blocks.txt): the group-limited routing on scores full of ties (equal
// scores, tied groups, tied experts across kept groups, a strong expert alone in a weak group) and
// the plain top-k; the mixture of experts with and without the correction bias, with one expert per
// token, and with a zero router; a dense and a sparse block with one modulation vector per token; a
// small network with its position ids and graph cuts; the runner read from tensor names, whose
// sparse block takes the fixed routing constants. Also the configuration detection (defaults,
// fixed constants whatever the expert tensors hold, log line), the refused configurations, and the
// broken calls that stop the process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/diffusion/lingbot_video.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"

namespace lingbot_video_test {

using flux_test::input;
using LingBotVideo::LingBotVideoConfig;

const std::string kPrefix = "model.diffusion_model";
constexpr float kTol      = 2e-4f;

const std::vector<float>& golden(const std::string& name) {
    return dit_golden::record("lingbot_video/blocks.txt", name);
}

bool is_expert_weight(const std::string& name) { return name.find(".experts.w") != std::string::npos; }

// The golden fill, expert weights scaled by the fan-in of one expert (their first extent).
void fill_lingbot_block(bt::Graph& g, GGMLBlock& block, const std::string& prefix,
                        const String2TensorStorage& storage = {}) {
    flux_test::fill_block(g, block, prefix, storage);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    for (auto& [name, t] : tensors) {
        if (!is_expert_weight(name)) continue;
        std::vector<float> v = pf::hash_fill(ggml_nelements(t), name);
        const float gain     = static_cast<float>(1.0 / std::sqrt(static_cast<double>(t->ne[0])));
        for (float& x : v) x *= gain;
        bt::Graph::set(t, v);
    }
}

// The I32 values of a (possibly strided) computed tensor, row after row.
std::vector<float> index_values(const ggml_tensor* t) {
    std::vector<float> v;
    for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
        for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
            int32_t x = 0;
            std::memcpy(&x, static_cast<const char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1], sizeof x);
            v.push_back(static_cast<float>(x));
        }
    }
    return v;
}

std::vector<float> compute_indices(bt::Graph& g, ggml_tensor* idx) {
    g.compute(idx);
    return index_values(idx);
}

// The routing of the small goldens: 16 experts in 4 groups of which 2 are kept, 4 per token.
LingBotVideoConfig small_moe(int64_t dim, int64_t inter) {
    LingBotVideoConfig c;
    c.hidden_size = dim, c.moe_intermediate_size = inter, c.num_experts = 16, c.num_experts_per_tok = 4;
    c.n_shared_experts = 1, c.norm_topk_prob = true, c.route_scale = 2.5f, c.n_group = 4, c.topk_group = 2;
    return c;
}

void with_input_upload(bt::Graph& g) {
    g.rctx.set_input_data = [](ggml_tensor* t, const void* data) { std::memcpy(t->data, data, ggml_nbytes(t)); };
}

TEST(LingBotVideoRoutingTest, GroupLimitedTopKMatchesTorchWithTies) {
    const struct {
        const char* golden;
        int64_t k, groups, kept;
    } cases[] = {{"route.grouped", 4, 4, 2}, {"route.plain", 4, 0, 0}, {"route.one", 1, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        bt::Graph g;
        with_input_upload(g);
        LingBotVideoConfig cfg = small_moe(32, 16);
        cfg.num_experts_per_tok = c.k, cfg.n_group = c.groups, cfg.topk_group = c.kept;
        LingBotVideo::LingBotVideoSparseMoeBlock moe(cfg);
        ggml_tensor* idx = moe.route(&g.rctx, input(g, golden("route.choice"), {16, 6}));
        EXPECT_EQ(bt::extents(idx), (std::vector<int64_t>{c.k, 6}));
        EXPECT_EQ(compute_indices(g, idx), golden(c.golden));
    }
    // The group-expert mask: group g owns experts 4g .. 4g + 3.
    LingBotVideo::LingBotVideoSparseMoeBlock moe(small_moe(32, 16));
    ASSERT_EQ(moe.group_expert_mask_vec.size(), 64u);
    for (int g = 0; g < 4; ++g) {
        for (int e = 0; e < 16; ++e) EXPECT_EQ(moe.group_expert_mask_vec[g * 16 + e], e / 4 == g ? 1.0f : 0.0f);
    }
}

TEST(LingBotVideoMoeTest, MixtureOfExpertsMatchesTorch) {
    const struct {
        const char* golden;
        bool bias;
        int64_t k, groups, kept;
    } cases[] = {{"moe.bias", true, 4, 4, 2}, {"moe.nobias", false, 4, 4, 2}, {"moe.k1", true, 1, 0, 0},
                 {"moe.tie", true, 4, 4, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        bt::Graph g(size_t{64} << 20);
        with_input_upload(g);
        LingBotVideoConfig cfg  = small_moe(32, 16);
        cfg.num_experts_per_tok = c.k, cfg.n_group = c.groups, cfg.topk_group = c.kept;
        LingBotVideo::LingBotVideoSparseMoeBlock moe(cfg);
        String2TensorStorage storage;
        const std::string bias = "moe.router.e_score_correction_bias";
        if (c.bias) storage[bias] = bt::storage_entry(bias, GGML_TYPE_F32, {16});
        fill_lingbot_block(g, moe, "moe", storage);
        EXPECT_EQ(moe.has_correction_bias, c.bias);
        EXPECT_EQ(moe.params.count("router.e_score_correction_bias"), c.bias ? 1u : 0u);
        if (std::string(c.golden) == "moe.tie") {
            // Every score is 0.5; the bias favours the odd experts, so the choice ties in pairs.
            bt::Graph::set(moe.params["router.weight"], std::vector<float>(32 * 16, 0.0f));
            std::vector<float> b;
            for (int i = 0; i < 8; ++i) b.insert(b.end(), {0.0f, 0.25f});
            bt::Graph::set(moe.params["router.e_score_correction_bias"], b);
        }
        ggml_tensor* x = input(g, golden("moe.x"), {32, 6, 1});
        // The chosen experts and their weights (the network's own routing steps).
        ggml_tensor* scores = ggml_sigmoid(g.ctx(), ggml_mul_mat(g.ctx(), moe.params["router.weight"],
                                                                 ggml_reshape_2d(g.ctx(), x, 32, 6)));
        ggml_tensor* choice = c.bias ? ggml_add(g.ctx(), scores, moe.params["router.e_score_correction_bias"]) : scores;
        EXPECT_EQ(compute_indices(g, moe.route(&g.rctx, choice)), golden(std::string(c.golden) + ".idx"));
        ggml_tensor* out = moe.forward(&g.rctx, x);
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{32, 6}));
        bt::expect_near_all(g.compute(out), golden(c.golden), kTol, c.golden);
    }
}

TEST(LingBotVideoMoeDeathTest, GroupsThatDoNotSplitTheExpertsStop) {
    LingBotVideoConfig c = small_moe(32, 16);
    c.num_experts        = 18;
    EXPECT_DEATH({ LingBotVideo::LingBotVideoSparseMoeBlock moe(c); }, "num_experts % n_group == 0");
}

LingBotVideoConfig block_config() {
    LingBotVideoConfig c = small_moe(256, 24);
    c.num_heads = 2, c.ffn_dim = 96;
    return c;
}

TEST(LingBotVideoBlocksTest, DenseAndSparseBlocksMatchTorch) {
    const Rope::Ids ids = LingBotVideo::lingbot_video_position_ids(block_config(), 2, 4, 4, 4);
    for (const bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse" : "dense");
        bt::Graph g(size_t{128} << 20);
        with_input_upload(g);
        LingBotVideo::LingBotVideoBlock blk(block_config(), sparse);
        String2TensorStorage storage;
        const std::string bias = "blk.ffn.router.e_score_correction_bias";
        storage[bias]          = bt::storage_entry(bias, GGML_TYPE_F32, {16});
        fill_lingbot_block(g, blk, "blk", storage);
        EXPECT_EQ(blk.blocks.at("ffn")->blocks.count("shared_experts"), sparse ? 1u : 0u);
        ggml_tensor* pe  = dit_golden::rotary_input(g, ids, 256.0f, {32, 48, 48});
        ggml_tensor* out = blk.forward(&g.rctx, input(g, golden("block.x"), {256, 12, 1}),
                                       input(g, golden("block.mod"), {6 * 256, 12, 1}), pe);
        bt::expect_near_all(g.compute(out), golden(sparse ? "block.sparse" : "block.dense"), kTol, "block");
    }
}

LingBotVideoConfig net_config() {
    LingBotVideoConfig c;
    c.hidden_size = 128, c.num_heads = 1, c.depth = 2, c.ffn_dim = 64, c.text_dim = 32;
    c.num_experts = 8, c.num_experts_per_tok = 2, c.moe_intermediate_size = 32, c.n_shared_experts = 1;
    c.route_scale = 2.5f, c.n_group = 4, c.topk_group = 2, c.sparse_layers = {1};
    return c;
}

TEST(LingBotVideoNetworkTest, SmallNetworkMatchesTorchWithItsCuts) {
    bt::Graph g(size_t{256} << 20);
    with_input_upload(g);
    LingBotVideo::LingBotVideoModel net(net_config());
    String2TensorStorage storage;
    const std::string bias = kPrefix + ".blocks.1.ffn.router.e_score_correction_bias";
    storage[bias]          = bt::storage_entry(bias, GGML_TYPE_F32, {8});
    fill_lingbot_block(g, net, kPrefix, storage);

    // The video grid (2 frames of 2x2 patches) from frame position 6, then the 5 text tokens.
    const Rope::Ids ids = LingBotVideo::lingbot_video_position_ids(net.config, 2, 4, 4, 5);
    EXPECT_EQ(dit_golden::flat_ids(ids), golden("net.ids"));
    ggml_tensor* t = input(g, {500.0f}, {1});
    ggml_tensor* out = net.forward(&g.rctx, input(g, golden("net.x"), {4, 4, 2, 16}), t,
                                   input(g, golden("net.ctx"), {32, 5, 1}),
                                   dit_golden::rotary_input(g, ids, 256.0f, {32, 48, 48}));
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{4, 4, 2, 16}));
    bt::expect_near_all(g.compute(out), golden("net.out"), kTol, "network");
    EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), out),
              (std::set<std::string>{"lingbot_video.prelude|hidden_states|", "lingbot_video.blocks.0|hidden_states|",
                                     "lingbot_video.blocks.1|hidden_states|"}));
}

TEST(LingBotVideoNetworkTest, TwentyTextTokensPutTheFirstFrameAtTwentyOne) {
    const Rope::Ids ids = LingBotVideo::lingbot_video_position_ids(LingBotVideoConfig{}, 3, 4, 6, 20);
    ASSERT_EQ(ids.size(), 3u * 2 * 3 + 20);
    EXPECT_EQ(ids.front(), (std::vector<float>{21.0f, 0.0f, 0.0f}));
    EXPECT_EQ(ids[17], (std::vector<float>{23.0f, 1.0f, 2.0f}));  // last video token
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ids[18 + i], (std::vector<float>{i + 1.0f, 0.0f, 0.0f}));
}

// The golden catalogue with the patch embedding first: the head count is read from the width known
// when the first block's query norm is visited.
String2TensorStorage runner_catalogue() {
    const String2TensorStorage sorted = dit_golden::record_catalogue("lingbot_video/blocks.txt", "runner.tensor:");
    String2TensorStorage s;
    const std::string first = kPrefix + ".patch_embedder.weight";
    s[first]                = sorted.find(first)->second;
    for (const auto& [name, ts] : sorted) {
        if (name != first) s[name] = ts;
    }
    return s;
}

struct FilledLingBotRunner : pf::CatalogueFilledRunner<LingBotVideo::LingBotVideoRunner> {
    explicit FilledLingBotRunner(const String2TensorStorage& storage,
                                 graph_test::BackendPtr device = graph_test::make_cpu_backend())
        : CatalogueFilledRunner(storage, kPrefix, std::move(device)) {
        for (auto& [name, t] : tensors) {
            if (is_expert_weight(name)) pf::fill_tensor(t, name, {}, t->ne[0]);
        }
    }
};

std::vector<float> values(const sd::Tensor<float>& t) { return std::vector<float>(t.data(), t.data() + t.numel()); }

struct RunnerCall {
    sd::Tensor<float> x{{4, 4, 2, 16, 1}, golden("runner.x")};
    sd::Tensor<float> t{{1}, std::vector<float>{700.0f}};
    sd::Tensor<float> ctx{{32, 5, 1}, golden("runner.ctx")};
    DiffusionParams params() const {
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &ctx;
        return p;
    }
};

// The file's sparse block holds the published expert tensors; the routing constants are fixed.
TEST(LingBotVideoRunnerTest, RunnerFromFileNamesMatchesTorch) {
    const String2TensorStorage storage = runner_catalogue();
    LogCapture log;
    FilledLingBotRunner r(storage);
    EXPECT_TRUE(log.contains("lingbot_video: depth = 2, hidden_size = 128, heads = 1, text_dim = 32, experts = 128, "
                             "experts_per_tok = 8, n_group = 4, topk_group = 2, route_scale = 2.50, sparse_layers = 1",
                             SD_LOG_DEBUG));
    EXPECT_EQ(r.runner->describe(), "lingbot_video");
    dit_golden::expect_catalogue_params(r.tensors, storage);
    RunnerCall call;
    const sd::Tensor<float> out = r.runner->compute(2, call.params());
    ASSERT_EQ(out.shape(), call.x.shape());
    bt::expect_near_all(values(out), golden("runner.out"), kTol, "runner");
}

TEST(LingBotVideoConfigTest, DetectionFromFileNames) {
    {
        LogCapture log;
        const LingBotVideoConfig c = LingBotVideo::detect_lingbot_video_config({}, kPrefix);
        EXPECT_EQ(c.depth, 24);
        EXPECT_TRUE(c.sparse_layers.empty());
        EXPECT_EQ(c.num_experts, 0);
        EXPECT_EQ(c.hidden_size, 2048);
        EXPECT_EQ(c.num_heads, 16);
        EXPECT_EQ(c.axes_dim_sum, 128);
        EXPECT_TRUE(log.contains("lingbot_video: depth = 24, hidden_size = 2048, heads = 16, text_dim = 2560, "
                                 "experts = 0, experts_per_tok = 8, n_group = 0, topk_group = 0, route_scale = 1.00, "
                                 "sparse_layers = 0",
                                 SD_LOG_DEBUG));
    }
    // Tiny expert tensors in blocks 3 and 7: the routing takes the fixed values all the same.
    String2TensorStorage s;
    auto add = [&](const std::string& name, std::vector<int64_t> ne) {
        s[kPrefix + "." + name] = bt::storage_entry(kPrefix + "." + name, GGML_TYPE_F32, ne);
    };
    add("patch_embedder.weight", {64, 256});
    add("text_embedder.linear_1.weight", {48, 256});
    add("time_embedder.linear_1.weight", {128, 256});
    add("blocks.0.attn.norm_q.weight", {128});
    add("blocks.0.attn.to_q.bias", {256});
    add("blocks.0.ffn.gate_proj.weight", {256, 80});
    add("blocks.3.ffn.experts.w1", {4, 2, 8});
    add("blocks.7.ffn.experts.w1", {4, 2, 8});
    add("blocks.7.ffn.router.weight", {256, 8});
    add("proj_out.weight", {256, 48});
    s["other.blocks.50.norm1.weight"] = bt::storage_entry("other.blocks.50.norm1.weight", GGML_TYPE_F32, {8});
    const LingBotVideoConfig c = LingBotVideo::detect_lingbot_video_config(s, kPrefix);
    EXPECT_EQ(c.hidden_size, 256);
    EXPECT_EQ(c.in_channels, 16);
    EXPECT_EQ(c.text_dim, 48);
    EXPECT_EQ(c.freq_dim, 128);
    EXPECT_EQ(c.num_heads, 2);
    EXPECT_TRUE(c.qkv_bias);
    EXPECT_EQ(c.ffn_dim, 80);
    EXPECT_EQ(c.out_channels, 12);
    EXPECT_EQ(c.depth, 8);
    EXPECT_EQ(c.sparse_layers, (std::set<int64_t>{3, 7}));
    EXPECT_EQ(c.num_experts, 128);
    EXPECT_EQ(c.num_experts_per_tok, 8);
    EXPECT_EQ(c.moe_intermediate_size, 768);
    EXPECT_EQ(c.n_shared_experts, 1);
    EXPECT_TRUE(c.norm_topk_prob);
    EXPECT_FLOAT_EQ(c.route_scale, 2.5f);
    EXPECT_EQ(c.n_group, 4);
    EXPECT_EQ(c.topk_group, 2);
    // The head count divides the width known when the first block's query norm comes: a file that
    // names it before the patch embedding divides the default width.
    String2TensorStorage late;
    for (const char* name : {"blocks.0.attn.norm_q.weight", "patch_embedder.weight"}) {
        const std::string full = kPrefix + "." + name;
        late[full] = s.find(full)->second;
    }
    const LingBotVideoConfig l = LingBotVideo::detect_lingbot_video_config(late, kPrefix);
    EXPECT_EQ(l.hidden_size, 256);
    EXPECT_EQ(l.num_heads, 16);
    // A file with names but no blocks gets the default depth.
    String2TensorStorage flat;
    flat[kPrefix + ".proj_out.weight"] = bt::storage_entry(kPrefix + ".proj_out.weight", GGML_TYPE_F32, {256, 64});
    EXPECT_EQ(LingBotVideo::detect_lingbot_video_config(flat, kPrefix).depth, 24);
}

TEST(LingBotVideoConfigTest, RefusesConfigurationsTheBlocksCannotTake) {
    const struct {
        std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
        const char* message;
    } cases[] = {
        {{{"patch_embedder.weight", {64, 128}}, {"blocks.5000.norm1.weight", {128}}},
         "tensor 'model.diffusion_model.blocks.5000.norm1.weight' names LingBot block 5000, but the family has at most "
         "80 LingBot blocks"},
        {{{"patch_embedder.weight", {64, 256}}, {"blocks.0.attn.norm_q.weight", {64}}},
         "lingbot_video: attention heads of 64 cannot take the 128-wide rotary table"},
        {{{"patch_embedder.weight", {64, 100}}, {"blocks.0.attn.norm_q.weight", {128}}},
         "lingbot_video: a width of 100 does not split into 0 attention heads"},
    };
    auto backend = graph_test::make_cpu_backend();
    for (const auto& c : cases) {
        String2TensorStorage s;
        for (const auto& [name, ne] : c.tensors) {
            s[kPrefix + "." + name] = bt::storage_entry(kPrefix + "." + name, GGML_TYPE_F32, ne);
        }
        try {
            LingBotVideo::LingBotVideoRunner r(backend.get(), s, kPrefix, nullptr);
            ADD_FAILURE() << "built: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A dense one-block network of width 128 for the calls that stop.
String2TensorStorage dense_catalogue() {
    String2TensorStorage s;
    for (const auto& [name, ne] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
             {"patch_embedder.weight", {64, 128}}, {"text_embedder.linear_1.weight", {32, 128}},
             {"blocks.0.attn.norm_q.weight", {128}}, {"blocks.0.ffn.gate_proj.weight", {128, 64}}}) {
        s[kPrefix + "." + name] = bt::storage_entry(kPrefix + "." + name, GGML_TYPE_F32, ne);
    }
    return s;
}

// On a device with a small graph budget the runner computes in segments ending at its cuts, with
// the result of the whole graph.
TEST(LingBotVideoRunnerTest, SegmentedComputeOnASmallBudget) {
    String2TensorStorage storage = dense_catalogue();
    const std::string second     = kPrefix + ".blocks.1.norm1.weight";
    storage[second]              = bt::storage_entry(second, GGML_TYPE_F32, {128});
    RunnerCall call;
    FilledLingBotRunner whole(storage);
    const sd::Tensor<float> want = whole.runner->compute(2, call.params());
    ASSERT_EQ(want.shape(), call.x.shape());

    graph_test::register_test_gpus();
    FilledLingBotRunner r(storage, graph_test::make_test_gpu_backend(0));
    r.runner->max_graph_vram_bytes = 1u << 20;
    LogCapture log;
    const sd::Tensor<float> out = r.runner->compute(2, call.params());
    ASSERT_EQ(out.shape(), call.x.shape()) << log.problems();
    EXPECT_TRUE(log.contains("lingbot_video using", SD_LOG_DEBUG));
    bt::expect_near_all(values(out), values(want), 1e-5f, "segmented");
}

TEST(LingBotVideoRunnerDeathTest, BrokenCallsStop) {
    auto backend = graph_test::make_cpu_backend();
    LingBotVideo::LingBotVideoRunner runner(backend.get(), dense_catalogue(), kPrefix, nullptr);
    EXPECT_EQ(runner.config.depth, 1);
    EXPECT_TRUE(runner.config.sparse_layers.empty());
    RunnerCall call;
    DiffusionParams p;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.x != nullptr");
    p.x = &call.x;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.timesteps != nullptr");
    p.timesteps = &call.t;
    EXPECT_DEATH(runner.compute(1, p), "GGML_ASSERT.!context_tensor.empty...");
    p.context = &call.ctx;
    const sd::Tensor<float> rank4({4, 4, 2, 16}, std::vector<float>(512, 0.5f));
    const sd::Tensor<float> eight({4, 4, 2, 8, 1}, std::vector<float>(256, 0.5f));
    const sd::Tensor<float> two({4, 4, 2, 16, 2}, std::vector<float>(1024, 0.5f));
    const sd::Tensor<float> odd({5, 4, 2, 16, 1}, std::vector<float>(640, 0.5f));
    const struct {
        const sd::Tensor<float>* x;
        const char* message;
    } stops[] = {{&rank4, "x_tensor.dim.. == 5"},
                 {&eight, "x->ne.3. == config.in_channels"},
                 {&two, "x->ne.3. == config.in_channels"},  // a batch of two folds into the channels
                 {&odd, "x->ne.0. % config.patch_w == 0"}};
    for (const auto& s : stops) {
        p.x = s.x;
        EXPECT_DEATH(runner.compute(1, p), s.message);
    }
}

}  // namespace lingbot_video_test
