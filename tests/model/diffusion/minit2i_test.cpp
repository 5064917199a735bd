// The MiniT2I transformer against the PyTorch reference (tools/gen_minit2i_goldens.py,
// tests/data/minit2i/blocks.txt): the 2-D sine-cosine table and the two rotary tables, the
// bottleneck patch embedding, the SwiGLU feed-forward, the text block and the double-stream block
// (picture and text of different widths, plain and flash attention), a small network with and
// without a text mask and its graph cuts, and the runner on a catalogue in the file's names. Also
// the configuration detection with its log line and edge cases, the refused configurations, the
// mask token taking every place of an all-zero mask, the position cache (kept, rebuilt for a new
// size or a wrap-around switch), the runner in segments on a small graph budget, its refusal of
// pictures that are not square or not whole patches and of inputs of other widths, and the broken
// calls that stop the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/diffusion/minit2i.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"

namespace minit2i_test {

using flux_test::fill_block;
using flux_test::input;

const std::string kPrefix = "model.diffusion_model.model.net";
constexpr float kTol      = 2e-4f;

const std::vector<float>& golden(const std::string& name) { return dit_golden::record("minit2i/blocks.txt", name); }

ggml_tensor* table_input(bt::Graph& g, const std::vector<float>& v, int64_t head_dim) {
    return input(g, v, {2, 2, head_dim / 2, static_cast<int64_t>(v.size()) / (2 * head_dim)});
}

std::vector<float> joined(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(MiniT2ITablesTest, SineCosineAndRotaryTablesMatchTorch) {
    bt::expect_near_all(MiniT2I::sincos_2d_table(16, 3), golden("table.sincos"), 1e-6f, "sine-cosine");
    bt::expect_near_all(MiniT2I::text_rotary_table(5, 16), golden("table.text"), 1e-6f, "text rotary");
    bt::expect_near_all(MiniT2I::grid_rotary_table(3, 16, false, false), golden("table.grid"), 1e-6f, "grid rotary");
    // Wrapped axes change the grid table (rows, then columns), never the unwrapped one.
    const std::vector<float> plain = MiniT2I::grid_rotary_table(3, 16, false, false);
    EXPECT_NE(MiniT2I::grid_rotary_table(3, 16, true, false), plain);
    EXPECT_NE(MiniT2I::grid_rotary_table(3, 16, false, true), plain);
}

TEST(MiniT2IBlocksTest, BlocksMatchTorch) {
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash attention" : "plain attention");
        const float tol = flash ? 5e-3f : kTol;  // F16 keys and values on the flash route
        bt::Graph g(size_t{128} << 20);
        g.rctx.use_flash_attention = flash;
        MiniT2I::BottleneckPatchEmbed embed(4, 3, 8, 32);
        MiniT2I::SwiGLUMlp mlp(40, MiniT2I::swiglu_width(40, 2.6667f));
        MiniT2I::PlainTextTransformerBlock text(32, 2, 16, 2.6667f);
        MiniT2I::DoubleStreamDiTBlock dbl(48, 32, 2, 16, 2.6667f);
        fill_block(g, embed, "embed");
        fill_block(g, mlp, "mlp");
        fill_block(g, text, "text");
        fill_block(g, dbl, "double");
        EXPECT_EQ(mlp.hidden, 112);  // 40 · 2.6667 = 106.67, up to a multiple of 8

        ggml_tensor* e = embed.forward(&g.rctx, input(g, golden("embed.x"), {12, 8, 3, 1}));
        EXPECT_EQ(bt::extents(e), (std::vector<int64_t>{32, 6}));
        bt::expect_near_all(g.compute(e), golden("embed"), kTol, "patch embedding");
        bt::expect_near_all(g.compute(mlp.forward(&g.rctx, input(g, golden("mlp.x"), {40, 7, 1}))), golden("mlp"),
                            kTol, "feed-forward");

        const std::vector<float> txt_pe = MiniT2I::text_rotary_table(5, 16);
        ggml_tensor* txt                = input(g, golden("text.x"), {32, 5, 1});
        ggml_tensor* t                  = text.forward(&g.rctx, txt, table_input(g, txt_pe, 16));
        EXPECT_EQ(bt::graph_has_op(g.ctx(), t, GGML_OP_FLASH_ATTN_EXT), flash);
        bt::expect_near_all(g.compute(t), golden("text"), tol, "text block");

        ggml_tensor* pe = table_input(g, joined(txt_pe, MiniT2I::grid_rotary_table(3, 16, false, false)), 16);
        auto [img_out, txt_out] = dbl.forward(&g.rctx, input(g, golden("double.img"), {48, 9, 1}), txt, pe);
        EXPECT_EQ(bt::extents(img_out), (std::vector<int64_t>{48, 9}));
        EXPECT_EQ(bt::extents(txt_out), (std::vector<int64_t>{32, 5}));
        bt::expect_near_all(g.compute(img_out), golden("double.img_out"), tol, "double block picture");
        bt::expect_near_all(g.compute(txt_out), golden("double.txt_out"), tol, "double block text");
    }
}

MiniT2I::MiniT2IConfig small_config() {
    MiniT2I::MiniT2IConfig c;
    c.patch_size = 4, c.in_channels = 3, c.bottleneck_dim = 8, c.hidden_size = 32, c.txt_hidden_size = 32;
    c.txt_in_dim = 20, c.cond_dim = 16, c.num_heads = 2, c.head_dim = 16, c.txt_blocks = 2, c.double_blocks = 2;
    return c;
}

// The network on its tables: 12x12 picture (a 3x3 grid), 5 text tokens.
ggml_tensor* small_forward(bt::Graph& g, MiniT2I::MMJiT& net, ggml_tensor* ctx, ggml_tensor* mask) {
    const std::vector<float> txt_pe = MiniT2I::text_rotary_table(5, 16);
    ggml_tensor* joint = table_input(g, joined(txt_pe, MiniT2I::grid_rotary_table(3, 16, false, false)), 16);
    ggml_tensor* pos   = input(g, MiniT2I::sincos_2d_table(32, 3), {32, 9, 1});
    return net.forward(&g.rctx, input(g, golden("net.x"), {12, 12, 3, 1}), ctx, mask, pos, table_input(g, txt_pe, 16),
                       joint);
}

TEST(MiniT2INetworkTest, SmallNetworkMatchesTorchWithItsCuts) {
    bt::Graph g(size_t{256} << 20);
    MiniT2I::MMJiT net(small_config());
    fill_block(g, net, kPrefix);
    ggml_tensor* ctx = input(g, golden("net.ctx"), {20, 5, 1});
    ggml_tensor* out = small_forward(g, net, ctx, input(g, golden("net.mask"), {5, 1}));
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{12, 12, 3}));
    bt::expect_near_all(g.compute(out), golden("net.out"), kTol, "masked");
    bt::expect_near_all(g.compute(small_forward(g, net, ctx, nullptr)), golden("net.out_nomask"), kTol, "no mask");

    const std::set<std::string> cuts = dit_golden::graph_cuts(g.ctx(), out);
    EXPECT_EQ(cuts, (std::set<std::string>{"minit2i.txt_preamble_blocks.0|txt|", "minit2i.txt_preamble_blocks.1|txt|",
                                           "minit2i.double_blocks.0|x|", "minit2i.double_blocks.0|txt|",
                                           "minit2i.double_blocks.1|x|", "minit2i.double_blocks.1|txt|"}));
}

// An all-zero mask puts the mask token in every text place: the text itself no longer matters.
TEST(MiniT2INetworkTest, AllZeroMaskLeavesOnlyTheMaskToken) {
    bt::Graph g(size_t{256} << 20);
    MiniT2I::MMJiT net(small_config());
    fill_block(g, net, kPrefix);
    ggml_tensor* zeros              = input(g, std::vector<float>(5, 0.0f), {5, 1});
    const std::vector<float> first  = g.compute(small_forward(g, net, input(g, golden("net.ctx"), {20, 5, 1}), zeros));
    const std::vector<float> second = g.compute(small_forward(g, net, g.input({20, 5, 1}, 7.0), zeros));
    bt::expect_near_all(first, second, 1e-6f, "all masked");
    float moved = 0.0f;
    for (size_t i = 0; i < first.size() && i < golden("net.out").size(); ++i) {
        moved = std::max(moved, std::fabs(first[i] - golden("net.out")[i]));
    }
    EXPECT_GT(moved, 1e-3f);
}

String2TensorStorage runner_catalogue() { return dit_golden::record_catalogue("minit2i/blocks.txt", "runner.tensor:"); }

struct FilledMiniT2IRunner : pf::CatalogueFilledRunner<MiniT2I::MiniT2IRunner> {
    explicit FilledMiniT2IRunner(const String2TensorStorage& storage,
                                    graph_test::BackendPtr device = graph_test::make_cpu_backend())
        : CatalogueFilledRunner(storage, kPrefix, std::move(device)) {}
};

struct RunnerCall {
    sd::Tensor<float> x{{16, 16, 3, 1}, golden("runner.x")};
    sd::Tensor<float> t{{1}, std::vector<float>{0.25f}};
    sd::Tensor<float> ctx{{48, 6, 1}, golden("runner.ctx")};
    sd::Tensor<float> mask{{6}, golden("runner.mask")};
    DiffusionParams params() const {
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &ctx;
        p.extra     = MiniT2IExtra{&mask};
        return p;
    }
};

std::vector<float> values(const sd::Tensor<float>& t) { return std::vector<float>(t.data(), t.data() + t.numel()); }

TEST(MiniT2IRunnerTest, RunnerFromFileNamesMatchesTorch) {
    const String2TensorStorage storage = runner_catalogue();
    LogCapture log;
    FilledMiniT2IRunner r(storage);
    EXPECT_TRUE(log.contains("minit2i: hidden_size=128, txt_hidden_size=64, heads=2, head_dim=64, double_blocks=1, "
                             "txt_blocks=1, patch=4, in_channels=3",
                             SD_LOG_DEBUG));
    EXPECT_EQ(r.runner->describe(), "MiniT2I");
    dit_golden::expect_catalogue_params(r.tensors, storage);
    EXPECT_EQ(r.tensors.at(kPrefix + ".img_embedder.proj1.weight")->type, GGML_TYPE_F16);
    EXPECT_EQ(r.tensors.at(kPrefix + ".t_embedder.mlp.0.weight")->type, GGML_TYPE_F32);

    RunnerCall call;
    DiffusionParams p           = call.params();
    const sd::Tensor<float> out = r.runner->compute(2, p);
    ASSERT_EQ(out.shape(), call.x.shape());
    bt::expect_near_all(values(out), golden("runner.out"), kTol, "runner");
    EXPECT_EQ(r.runner->cache_builds, 1);
    EXPECT_EQ(r.runner->cache_grid, 4);
    EXPECT_EQ(r.runner->cache_length, 6);
    EXPECT_EQ(std::string(ggml_get_name(r.runner->joint_pe)), "minit2i.joint_pe");
    EXPECT_EQ(r.runner->joint_pe->ne[3], 6 + 16);

    // The timesteps do not reach the network, and the same size keeps the tables.
    sd::Tensor<float> late({1}, std::vector<float>{0.9f});
    p.timesteps = &late;
    EXPECT_EQ(values(r.runner->compute(2, p)), values(out));
    EXPECT_EQ(r.runner->cache_builds, 1);
    // A three-dimensional picture comes back with its rank.
    sd::Tensor<float> x3({16, 16, 3}, golden("runner.x"));
    p.x = &x3;
    EXPECT_EQ(r.runner->compute(2, p).shape(), x3.shape());
    EXPECT_EQ(r.runner->cache_builds, 1);
    // A wrap-around axis, or another size, rebuilds them.
    r.runner->circular_pad_x = true;
    EXPECT_FALSE(r.runner->compute(2, p).empty());
    EXPECT_EQ(r.runner->cache_builds, 2);
    r.runner->circular_pad_x = false;
    sd::Tensor<float> big({32, 32, 3, 1}, std::vector<float>(32 * 32 * 3, 0.25f));
    p.x = &big;
    EXPECT_EQ(r.runner->compute(2, p).shape(), big.shape());
    EXPECT_EQ(r.runner->cache_builds, 3);
    EXPECT_EQ(r.runner->cache_grid, 8);
}

TEST(MiniT2IRunnerTest, RefusesPicturesAndInputsItCannotTake) {
    FilledMiniT2IRunner r(runner_catalogue());
    RunnerCall call;
    const sd::Tensor<float> wide({16, 12, 3, 1}, std::vector<float>(16 * 12 * 3, 0.5f));
    const sd::Tensor<float> odd({18, 18, 3, 1}, std::vector<float>(18 * 18 * 3, 0.5f));
    const sd::Tensor<float> four({16, 16, 4, 1}, std::vector<float>(16 * 16 * 4, 0.5f));
    const sd::Tensor<float> ctx64({64, 6, 1}, std::vector<float>(64 * 6, 0.5f));
    const sd::Tensor<float> mask5({5}, std::vector<float>(5, 1.0f));
    const struct {
        const sd::Tensor<float>* x;
        const sd::Tensor<float>* context;
        const sd::Tensor<float>* mask;
        const char* message;
    } refused[] = {
        {&wide, &call.ctx, &call.mask, "minit2i: MiniT2I draws square pictures only; 16x12 was asked"},
        {&odd, &call.ctx, &call.mask, "minit2i: the picture sides must be multiples of the 4-pixel patch; 18x18 was asked"},
        {&four, &call.ctx, &call.mask, "minit2i: the picture has 4 channels, the network takes 3"},
        {&call.x, &ctx64, &call.mask, "minit2i: the text context is 64 wide, the network takes 48"},
        {&call.x, &call.ctx, &mask5, "minit2i: the text mask has 5 values for 6 text tokens"},
    };
    for (const auto& c : refused) {
        LogCapture errors;
        DiffusionParams p = call.params();
        p.x               = c.x;
        p.context         = c.context;
        p.extra           = MiniT2IExtra{c.mask};
        EXPECT_TRUE(r.runner->compute(2, p).empty()) << c.message;
        EXPECT_TRUE(errors.contains(c.message, SD_LOG_ERROR)) << c.message;
    }
    EXPECT_EQ(r.runner->cache_builds, 0);  // refused before any graph
}

// On a device with a small graph budget the runner computes in segments ending at its cuts, with
// the same result; the tables stay in their own buffer.
TEST(MiniT2IRunnerTest, SegmentedComputeOnASmallBudget) {
    graph_test::register_test_gpus();
    FilledMiniT2IRunner r(runner_catalogue(), graph_test::make_test_gpu_backend(0));
    r.runner->max_graph_vram_bytes = 3u << 20;
    RunnerCall call;
    LogCapture log;
    const sd::Tensor<float> out = r.runner->compute(2, call.params());
    ASSERT_EQ(out.shape(), call.x.shape());
    EXPECT_TRUE(log.contains("MiniT2I using", SD_LOG_DEBUG));
    bt::expect_near_all(values(out), golden("runner.out"), kTol, "segmented");
}

String2TensorStorage catalogue(const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries) {
    String2TensorStorage map;
    for (const auto& [name, ne] : entries) map[name] = bt::storage_entry(name, GGML_TYPE_F16, ne);
    return map;
}

TEST(MiniT2IConfigTest, DetectionFromFileNames) {
    const std::string m = kPrefix + ".";
    struct Case {
        const char* what;
        String2TensorStorage map;
        int64_t hidden, heads, head_dim, doubles, txt_blocks, patch, in_channels;
    };
    const Case cases[] = {
        {"no tensors: the defaults", {}, 768, 12, 64, 17, 2, 16, 3},
        {"1248 wide without block names", catalogue({{m + "final_layer.linear.weight", {1248, 768}}}), 1248, 12, 64,
         23, 2, 16, 3},
        {"1248 wide projection", catalogue({{m + "double_blocks.0.img_qkv.weight", {1248, 3744}}}), 1248, 24, 52, 1,
         2, 16, 3},
        {"1024 wide, 3072 projected", catalogue({{m + "double_blocks.0.img_qkv.weight", {1024, 3072}}}), 1024, 16, 64,
         1, 2, 16, 3},
        {"block numbers and the head's channels",
         catalogue({{m + "img_embedder.proj1.weight", {8, 8, 4, 64}},
                    {m + "double_blocks.5.img_mlp.w1.weight", {768, 2048}},
                    {m + "txt_preamble_blocks.3.qkv.bias", {2304}},
                    {m + "final_layer.linear.weight", {768, 256}}}),
         768, 12, 64, 6, 4, 8, 4},
        {"other prefixes are not read", catalogue({{"model.diffusion_model.double_blocks.40.img_qkv.weight", {64, 192}}}),
         768, 12, 64, 17, 2, 16, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MiniT2I::MiniT2IConfig cfg = MiniT2I::detect_minit2i_config(c.map, kPrefix);
        EXPECT_EQ(cfg.hidden_size, c.hidden);
        EXPECT_EQ(cfg.num_heads, c.heads);
        EXPECT_EQ(cfg.head_dim, c.head_dim);
        EXPECT_EQ(cfg.double_blocks, c.doubles);
        EXPECT_EQ(cfg.txt_blocks, c.txt_blocks);
        EXPECT_EQ(cfg.patch_size, c.patch);
        EXPECT_EQ(cfg.in_channels, c.in_channels);
    }
    // The published feed-forward widths.
    EXPECT_EQ(MiniT2I::SwiGLUMlp(768, MiniT2I::swiglu_width(768, 2.6667f)).hidden, 2048);
    EXPECT_EQ(MiniT2I::SwiGLUMlp(1248, MiniT2I::swiglu_width(1248, 2.6667f)).hidden, 3328);
}

TEST(MiniT2IConfigTest, RefusesConfigurationsTheBlocksCannotTake) {
    const std::string m = kPrefix + ".";
    const struct {
        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
        const char* message;
    } cases[] = {
        {{{m + "double_blocks.0.img_qkv.weight", {66, 192}}},
         "minit2i: a picture width of 66 cannot take the 2-D sine-cosine table (a multiple of 4 is needed)"},
        {{{m + "double_blocks.5000.img_qkv.bias", {192}}},
         "tensor 'model.diffusion_model.model.net.double_blocks.5000.img_qkv.bias' names MiniT2I block 5000, but the "
         "family has at most 46 MiniT2I blocks"},
        {{{m + "img_embedder.proj1.weight", {0, 0, 3, 8}}}, "minit2i: the model file gives a patch size of 0"},
    };
    auto backend = graph_test::make_cpu_backend();
    for (const auto& c : cases) {
        try {
            MiniT2I::MiniT2IRunner runner(backend.get(), catalogue(c.entries), kPrefix, nullptr);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Broken calls are the caller's faults and stop the process with the condition.
TEST(MiniT2IRunnerDeathTest, BrokenCallsStop) {
    auto backend = graph_test::make_cpu_backend();
    MiniT2I::MiniT2IRunner runner(backend.get(), runner_catalogue(), kPrefix, nullptr);
    RunnerCall call;
    DiffusionParams p;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.x != nullptr");
    p.x = &call.x;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.timesteps != nullptr");
    p.timesteps = &call.t;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.context != nullptr");
    p.context = &call.ctx;
    EXPECT_DEATH(runner.compute(1, p), "extra != nullptr");
    p.extra = MiniT2IExtra{};
    EXPECT_DEATH(runner.compute(1, p), "extra->mask != nullptr");
    EXPECT_DEATH(MiniT2I::sincos_2d_table(18, 2), "dim % 4 == 0");
    EXPECT_DEATH(MiniT2I::grid_rotary_table(2, 18, false, false), "head_dim % 4 == 0");
}

}  // namespace minit2i_test
