// The Ernie Image transformer against the PyTorch reference (tools/gen_ernie_image_goldens.py,
// tests/data/ernie_image/blocks.txt): the rotary table and the rotation by halves (heads wider than
// the table and as wide), the attention, the gated feed-forward, the shared-modulation layer, the
// continuous adaptive norm, a small network with text projection and 2x2 patches, with its graph
// cuts, and the runner at its own rotary sizes on a catalogue in the file's names. Also the
// catalogue detection with its log line and edge cases, the network file of the test model set
// read back, loaded and run, the position ids, the runner in segments on a small graph budget, the
// wrap-around table of the image grid, the broken calls that stop the process, and the runner's
// refusal of sizes no graph can be built from and of inputs of other widths than its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/common/rope.h"
#include "model/diffusion/ernie_image.h"
#include "model_io/model_loader.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/ernie_image_model_set.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"
#include "support/temp_dir.h"

namespace ernie_image_test {

using flux_test::fill_block;
using flux_test::input;

const std::string kPrefix = "model.diffusion_model";
constexpr float kTol      = 2e-4f;
const std::vector<int> kSmallAxes = {8, 12, 12};

const std::vector<float>& golden(const std::string& name) {
    return dit_golden::record("ernie_image/blocks.txt", name);
}

// The cos/sin planes of ids as the graph input [rot_dim, 1, S, 2].
ggml_tensor* rotary(bt::Graph& g, const Rope::Ids& ids, const std::vector<int>& axes) {
    return dit_golden::rotary_input(g, ids, 256.0f, axes, Rope::TableLayout::PLANES);
}

ErnieImage::ErnieImageModulation modulation(bt::Graph& g, const std::vector<float>& m, int64_t dim) {
    std::vector<ggml_tensor*> c;
    for (int64_t k = 0; k < 6; ++k) {
        c.push_back(input(g, std::vector<float>(m.begin() + k * dim, m.begin() + (k + 1) * dim), {dim, 1, 1}));
    }
    return {c[0], c[1], c[2], c[3], c[4], c[5]};
}

String2TensorStorage catalogue(const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries) {
    String2TensorStorage map;
    for (const auto& [name, ne] : entries) map[name] = bt::storage_entry(name, GGML_TYPE_F16, ne);
    return map;
}

TEST(ErnieImageBlocksTest, RotaryTableAndRotationMatchTorch) {
    const Rope::Ids ids = ErnieImage::ernie_image_position_ids(1, 3, 2);
    EXPECT_EQ(dit_golden::flat_ids(ids), golden("rope.ids"));
    const std::vector<float> table =
        Rope::build_embedding(ids, 1, {256.0f, 256.0f, 256.0f}, kSmallAxes, Rope::TableLayout::PLANES);
    bt::expect_near_all(table, golden("rope.table"), 1e-6f, "table");
    for (const auto& [name, hd] : {std::pair<const char*, int64_t>{"rope.wide", 48}, {"rope.full", 32}}) {
        SCOPED_TRACE(name);
        bt::Graph g;
        ggml_tensor* x   = input(g, golden(std::string(name) + ".x"), {hd, 2, 5, 1});
        ggml_tensor* out = ErnieImage::apply_rotary_emb(g.ctx(), x, rotary(g, ids, kSmallAxes));
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{hd, 2, 5}));
        bt::expect_near_all(g.compute(out), golden(std::string(name) + ".out"), 1e-5f, "rotated");
    }
}

TEST(ErnieImageBlocksTest, AttentionFeedForwardLayerAndNormMatchTorch) {
    const Rope::Ids ids = ErnieImage::ernie_image_position_ids(2, 3, 4);
    EXPECT_EQ(dit_golden::flat_ids(ids), golden("blk.ids"));
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash attention" : "plain attention");
        const float tol = flash ? 5e-3f : kTol;  // F16 keys and values on the flash route
        bt::Graph g(size_t{128} << 20);
        g.rctx.use_flash_attention = flash;
        ErnieImage::ErnieImageAttention attn(64, 2, 32, 1e-6f);
        ErnieImage::ErnieImageFeedForward ffn(64, 96);
        ErnieImage::ErnieImageSharedAdaLNBlock block(64, 2, 96, 1e-6f);
        ErnieImage::ErnieImageAdaLNContinuous ada(64, 1e-6f);
        fill_block(g, attn, "attn");
        fill_block(g, ffn, "ffn");
        fill_block(g, block, "blk");
        fill_block(g, ada, "ada");
        ggml_tensor* x  = g.input({64, 10, 1}, 3.0);
        ggml_tensor* pe = rotary(g, ids, kSmallAxes);
        ggml_tensor* a  = attn.forward(&g.rctx, x, pe);
        EXPECT_EQ(bt::graph_has_op(g.ctx(), a, GGML_OP_FLASH_ATTN_EXT), flash);
        bt::expect_near_all(g.compute(a), golden("attn"), tol, "attention");
        bt::expect_near_all(g.compute(block.forward(&g.rctx, x, pe, modulation(g, golden("block.mod"), 64))),
                            golden("block"), tol, "layer");
        if (flash) continue;
        bt::expect_near_all(g.compute(ffn.forward(&g.rctx, x)), golden("ffn"), kTol, "feed-forward");
        ggml_tensor* temb = input(g, golden("adanorm.temb"), {64, 1});
        bt::expect_near_all(g.compute(ada.forward(&g.rctx, x, temb)), golden("adanorm"), kTol, "final norm");
    }
}

ErnieImage::ErnieImageConfig small_config() {
    ErnieImage::ErnieImageConfig c;
    c.hidden_size     = 64;
    c.num_heads       = 2;
    c.num_layers      = 2;
    c.ffn_hidden_size = 96;
    c.in_channels     = 8;
    c.out_channels    = 4;
    c.patch_size      = 2;
    c.text_dim        = 40;
    return c;
}

// The feed-forward gates with the exact (erf) GELU: through identity layers it gives x · GELU(x); the
// tanh form is 4.7e-4 away at 2.7.
TEST(ErnieImageBlocksTest, FeedForwardGateIsTheExactGelu) {
    bt::Graph g(size_t{16} << 20);
    ErnieImage::ErnieImageFeedForward ff(3, 3);
    bt::init_identity_block(g, ff, "ff");
    const std::vector<float> x = {2.7f, -1.3f, 0.8f};
    ggml_tensor* in            = g.new_tensor(GGML_TYPE_F32, {3, 1});
    bt::Graph::set(in, x);
    const std::vector<float> got = g.compute(ff.forward(&g.rctx, in));
    ASSERT_EQ(got.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(got[i], x[i] * bt::gelu_erf(x[i]), 2e-5) << x[i];
}

TEST(ErnieImageNetworkTest, SmallNetworkMatchesTorchWithItsCuts) {
    bt::Graph g(size_t{256} << 20);
    ErnieImage::ErnieImageModel net(small_config());
    fill_block(g, net, kPrefix);
    EXPECT_EQ(net.blocks.count("text_proj"), 1u);
    const Rope::Ids ids = ErnieImage::ernie_image_position_ids(3, 4, 5);
    EXPECT_EQ(dit_golden::flat_ids(ids), golden("net.ids"));
    ggml_tensor* out = net.forward(&g.rctx, input(g, golden("net.x"), {8, 6, 8, 1}), input(g, {500.0f}, {1}),
                                   input(g, golden("net.ctx"), {40, 5, 1}), rotary(g, ids, kSmallAxes));
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{8, 6, 4}));
    bt::expect_near_all(g.compute(out), golden("net.out"), kTol, "output");

    const std::set<std::string> cuts = dit_golden::graph_cuts(g.ctx(), out);
    EXPECT_EQ(cuts, (std::set<std::string>{"ernie_image.prelude|hidden_states|", "ernie_image.layers.0|hidden_states|",
                                           "ernie_image.layers.1|hidden_states|"}));
}

// The runner's catalogue from the reference's own file names and extents.
String2TensorStorage runner_catalogue() { return dit_golden::record_catalogue("ernie_image/blocks.txt", "runner.tensor:"); }

struct FilledErnieRunner : pf::CatalogueFilledRunner<ErnieImage::ErnieImageRunner> {
    explicit FilledErnieRunner(const String2TensorStorage& storage,
                                  graph_test::BackendPtr device = graph_test::make_cpu_backend())
        : CatalogueFilledRunner(storage, kPrefix, std::move(device)) {}
};

TEST(ErnieImageRunnerTest, RunnerFromFileNamesMatchesTorch) {
    const String2TensorStorage storage = runner_catalogue();
    LogCapture log;
    FilledErnieRunner r(storage);
    EXPECT_TRUE(log.contains("ernie_image: num_layers = 1, hidden_size = 256, num_heads = 2, ffn_hidden_size = 64, "
                             "in_channels = 16, out_channels = 16",
                             SD_LOG_DEBUG));
    EXPECT_EQ(r.runner->describe(), "ernie_image");
    // Every parameter under its file name and extents.
    dit_golden::expect_catalogue_params(r.tensors, storage);
    sd::Tensor<float> x({5, 3, 16, 1}, golden("runner.x"));
    sd::Tensor<float> t({1}, std::vector<float>{750.0f});
    sd::Tensor<float> ctx({48, 4, 1}, golden("runner.ctx"));
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &ctx;
    const sd::Tensor<float> out = r.runner->compute(2, p);
    ASSERT_EQ(out.shape(), x.shape());
    bt::expect_near_all(std::vector<float>(out.data(), out.data() + out.numel()), golden("runner.out"), kTol, "runner");
    // The table kept for the upload: 15 image and 4 text tokens of 128 entries, two planes.
    EXPECT_EQ(r.runner->pe_vec.size(), size_t{2} * 128 * 19);
    // A three-dimensional latent comes back with its rank.
    sd::Tensor<float> x3({5, 3, 16}, golden("runner.x"));
    p.x = &x3;
    EXPECT_EQ(r.runner->compute(2, p).shape(), x3.shape());

    // A text encoder or autoencoder of other widths than the network's: refused, not run.
    sd::Tensor<float> wide({64, 4, 1}, std::vector<float>(256, 0.5f));
    sd::Tensor<float> eight({5, 3, 8, 1}, std::vector<float>(120, 0.5f));
    const struct {
        const sd::Tensor<float>* x;
        const sd::Tensor<float>* context;
        const char* message;
    } refused[] = {{&x, &wide, "ernie_image: the text context is 64 wide, the network takes 48"},
                   {&eight, &ctx, "ernie_image: the latent has 8 channels, the network takes 16"}};
    for (const auto& c : refused) {
        LogCapture errors;
        p.x       = c.x;
        p.context = c.context;
        EXPECT_TRUE(r.runner->compute(2, p).empty());
        EXPECT_TRUE(errors.contains(c.message, SD_LOG_ERROR)) << c.message;
    }
}

struct RunnerCall {
    sd::Tensor<float> x{{5, 3, 16, 1}, golden("runner.x")};
    sd::Tensor<float> t{{1}, std::vector<float>{750.0f}};
    sd::Tensor<float> ctx{{48, 4, 1}, golden("runner.ctx")};
    DiffusionParams params() const {
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &ctx;
        return p;
    }
};

// On a device with a small graph budget the runner computes in segments ending at its cuts, with
// the same result.
TEST(ErnieImageRunnerTest, SegmentedComputeOnASmallBudget) {
    graph_test::register_test_gpus();
    FilledErnieRunner r(runner_catalogue(), graph_test::make_test_gpu_backend(0));
    r.runner->max_graph_vram_bytes = 6u << 20;
    RunnerCall call;
    LogCapture log;
    const sd::Tensor<float> out = r.runner->compute(2, call.params());
    ASSERT_EQ(out.shape(), call.x.shape());
    EXPECT_TRUE(log.contains("ernie_image using 3 segments", SD_LOG_DEBUG));
    bt::expect_near_all(std::vector<float>(out.data(), out.data() + out.numel()), golden("runner.out"), kTol,
                        "segmented");
}

// With the circular switches on, the image tokens' rotations wrap around the grid on the row and
// column axes; the text tokens and the first axis keep theirs.
TEST(ErnieImageRunnerTest, WrapAroundTableOnTheImageGrid) {
    FilledErnieRunner r(runner_catalogue());
    RunnerCall call;
    ASSERT_FALSE(r.runner->compute(2, call.params()).empty());
    const std::vector<float> plain = r.runner->pe_vec;
    r.runner->circular_pad_x = r.runner->circular_pad_y = true;
    ASSERT_FALSE(r.runner->compute(2, call.params()).empty());
    const std::vector<float>& wrapped = r.runner->pe_vec;
    ASSERT_EQ(wrapped.size(), plain.size());
    const size_t rot = 128, tokens = 19, image = 15;
    for (size_t plane = 0; plane < 2; ++plane) {
        for (size_t tok = 0; tok < tokens; ++tok) {
            for (size_t j = 0; j < rot; ++j) {
                const size_t i = (plane * tokens + tok) * rot + j;
                if (tok >= image || j < 32) EXPECT_EQ(wrapped[i], plain[i]) << plane << " " << tok << " " << j;
            }
        }
    }
    // Column 1 of 5 on the column axis: angle 2π·round(5ω/2π)/5 for the slowest frequency (0 turns).
    const size_t last_column = (0 * tokens + 1) * rot + 127;
    EXPECT_NEAR(wrapped[last_column], 1.0f, 1e-6f);
    EXPECT_NE(plain[last_column], 1.0f);
}

// Broken calls are the caller's faults and stop the process with the condition.
TEST(ErnieImageRunnerDeathTest, BrokenCallsStop) {
    String2TensorStorage patch2 = runner_catalogue();
    for (auto& [name, ts] : patch2) {
        if (name == kPrefix + ".x_embedder.proj.weight") ts.ne[0] = ts.ne[1] = 2;
        if (name == kPrefix + ".final_linear.weight") ts.ne[1] = 64;
    }
    auto backend = graph_test::make_cpu_backend();
    ErnieImage::ErnieImageRunner runner(backend.get(), patch2, kPrefix, nullptr);
    ASSERT_EQ(runner.config.patch_size, 2);
    ASSERT_EQ(runner.config.out_channels, 16);
    const sd::Tensor<float> x({4, 4, 16, 1}, std::vector<float>(256, 0.0f));
    const sd::Tensor<float> two({4, 4, 16, 2}, std::vector<float>(512, 0.0f));
    const sd::Tensor<float> odd({5, 4, 16, 1}, std::vector<float>(320, 0.0f));
    const sd::Tensor<float> t({1}, std::vector<float>{1.0f});
    const sd::Tensor<float> context({48, 2, 1}, std::vector<float>(96, 0.0f));
    DiffusionParams p;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.x != nullptr");
    p.x = &x;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.timesteps != nullptr");
    p.timesteps = &t;
    EXPECT_DEATH(runner.compute(1, p), "!context_tensor.empty\\(\\)");
    p.context = &context;
    p.x       = &two;
    EXPECT_DEATH(runner.compute(1, p), "GGML_ASSERT.x->ne.3. == 1. failed");
    p.x = &odd;
    EXPECT_DEATH(runner.compute(1, p), "x->ne.1. % config.patch_size == 0 && x->ne.0. % config.patch_size == 0");

    // Tables the heads cannot take.
    bt::Graph g;
    ggml_tensor* heads = g.input({32, 2, 5, 1}, 1.0);
    EXPECT_DEATH(ErnieImage::apply_rotary_emb(g.ctx(), heads, g.input({48, 1, 5, 2}, 2.0)), "rot_dim <= head_dim");
    EXPECT_DEATH(ErnieImage::apply_rotary_emb(g.ctx(), heads, g.input({7, 1, 5, 2}, 2.0)), "rot_dim % 2 == 0");
    EXPECT_DEATH(ErnieImage::apply_rotary_emb(g.ctx(), heads, g.input({32, 1, 4, 2}, 2.0)),
                 "pe->ne.1. == 1 && pe->ne.2. == S && pe->ne.3. == 2");
}

TEST(ErnieImageConfigTest, DetectionFromFileNames) {
    const std::string m = kPrefix + ".";
    {
        // Defaults without any known name: 36 layers, 32 heads whatever the width.
        LogCapture log;
        const auto c = ErnieImage::detect_ernie_image_config(
            catalogue({{m + "x_embedder.proj.weight", {2, 2, 64, 512}}, {"text_encoders.llm.layers.40.w", {8}}}),
            kPrefix);
        EXPECT_EQ(c.num_layers, 36);
        EXPECT_EQ(c.num_heads, 32);
        EXPECT_EQ(c.hidden_size, 512);
        EXPECT_EQ(c.patch_size, 2);
        EXPECT_EQ(c.in_channels, 64);
        EXPECT_EQ(c.out_channels, 128);
        EXPECT_EQ(c.ffn_hidden_size, 12288);
        EXPECT_EQ(c.text_dim, 3072);
        EXPECT_EQ(c.rot_dim, 128);
        EXPECT_TRUE(log.contains("ernie_image: num_layers = 36, hidden_size = 512, num_heads = 32, ffn_hidden_size = "
                                 "12288, in_channels = 64, out_channels = 128",
                                 SD_LOG_DEBUG));
    }
    // Patch 2 with final_linear 512 wide gives 128 channels, whichever tensor comes first.
    const std::pair<std::string, std::vector<int64_t>> proj = {m + "x_embedder.proj.weight", {2, 2, 128, 256}};
    const std::pair<std::string, std::vector<int64_t>> fin  = {m + "final_linear.weight", {256, 512}};
    for (const auto& order : {std::vector{proj, fin}, std::vector{fin, proj}}) {
        const auto c = ErnieImage::detect_ernie_image_config(catalogue(order), kPrefix);
        EXPECT_EQ(c.out_channels, 128);
        EXPECT_EQ(c.patch_size, 2);
    }
    // Layers 0 to 11, head width, feed-forward and text widths; names outside the prefix are not read.
    std::vector<std::pair<std::string, std::vector<int64_t>>> names = {
        {m + "x_embedder.proj.weight", {1, 1, 128, 1024}},
        {m + "text_proj.weight", {3072, 1024}},
        {m + "layers.0.self_attention.norm_q.weight", {128}},
        {m + "layers.0.mlp.gate_proj.weight", {1024, 3072}},
        {m + "layers.1.mlp.gate_proj.weight", {1024, 999}},
        {m + "final_linear.weight", {1024, 64}},
        {"other.layers.50.x", {4}},
        {"other.final_linear.weight", {1024, 8}},
    };
    for (int i = 0; i < 12; ++i) names.push_back({m + "layers." + std::to_string(i) + ".adaLN_sa_ln.weight", {1024}});
    const auto c = ErnieImage::detect_ernie_image_config(catalogue(names), kPrefix);
    EXPECT_EQ(c.num_layers, 12);
    EXPECT_EQ(c.hidden_size, 1024);
    EXPECT_EQ(c.num_heads, 8);
    EXPECT_EQ(c.ffn_hidden_size, 3072);
    EXPECT_EQ(c.text_dim, 3072);
    EXPECT_EQ(c.out_channels, 64);
    // Text as wide as the network: no text projection.
    const auto same = ErnieImage::detect_ernie_image_config(
        catalogue({{m + "x_embedder.proj.weight", {1, 1, 16, 3072}}, {m + "layers.0.y", {3}}, {m + "layers.x.y", {3}}}),
        kPrefix);
    EXPECT_EQ(same.num_layers, 1);  // a piece without digits names no layer
    ErnieImage::ErnieImageModel model(same);
    EXPECT_EQ(model.blocks.count("text_proj"), 0u);
}

// The network file of the test model set reads back as Ernie Image with its sizes, loads and runs.
TEST(ErnieImageConfigTest, TheSmallTestFileReadsBackAndRuns) {
    const std::string path = (sd_test::process_dir() / "ernie_image_small.gguf").string();
    ASSERT_TRUE(ernie_set::write_diffusion_file(path));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    EXPECT_EQ(loader.get_sd_version(), VERSION_ERNIE_IMAGE);
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    ErnieImage::ErnieImageRunner r(backend.get(), loader.tensor_storage_map, kPrefix, manager);
    const ErnieImage::ErnieImageConfig want = ernie_set::network_config();
    EXPECT_EQ(r.config.hidden_size, want.hidden_size);
    EXPECT_EQ(r.config.num_heads, want.num_heads);
    EXPECT_EQ(r.config.num_layers, want.num_layers);
    EXPECT_EQ(r.config.ffn_hidden_size, want.ffn_hidden_size);
    EXPECT_EQ(r.config.in_channels, want.in_channels);
    EXPECT_EQ(r.config.out_channels, want.out_channels);
    EXPECT_EQ(r.config.patch_size, want.patch_size);
    EXPECT_EQ(r.config.text_dim, want.text_dim);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(r.params_ctx, backend.get());
    std::map<std::string, ggml_tensor*> tensors;
    r.collect_param_tensors(tensors, kPrefix);
    EXPECT_EQ(tensors.size(), loader.tensor_storage_map.size());
    for (const auto& [name, t] : tensors) manager->registered.insert(t);
    ASSERT_TRUE(loader.load_tensors(tensors));
    sd::Tensor<float> x({4, 4, 128, 1}, bt::fill(4 * 4 * 128, 1.0));
    sd::Tensor<float> t({1}, std::vector<float>{900.0f});
    sd::Tensor<float> ctx({32, 3, 1}, bt::fill(32 * 3, 2.0));
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &ctx;
    const sd::Tensor<float> out = r.compute(1, p);
    ASSERT_EQ(out.shape(), x.shape());
    for (float v : out.values()) ASSERT_TRUE(std::isfinite(v));
    ggml_backend_buffer_free(buffer);
}

TEST(ErnieImageConfigTest, PositionIdsOfALatentWithText) {
    // 64 wide, 48 high, patch 1, 20 text tokens: S = 3092.
    Rope::CircularPositions regions;
    const Rope::Ids ids = ErnieImage::ernie_image_position_ids(48, 64, 20, &regions);
    ASSERT_EQ(ids.size(), 3092u);
    EXPECT_EQ(ids[0], (std::vector<float>{20, 0, 0}));
    EXPECT_EQ(ids[1], (std::vector<float>{20, 0, 1}));
    EXPECT_EQ(ids[64], (std::vector<float>{20, 1, 0}));
    EXPECT_EQ(ids[3071], (std::vector<float>{20, 47, 63}));
    EXPECT_EQ(ids[3072], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(ids[3091], (std::vector<float>{19, 0, 0}));
    ASSERT_EQ(regions.regions.size(), 1u);
    EXPECT_EQ(regions.regions[0].begin, 0u);
    EXPECT_EQ(regions.regions[0].count, 3072);
    EXPECT_EQ(regions.regions[0].row_period, 48.0f);
    EXPECT_EQ(regions.regions[0].column_period, 64.0f);
    EXPECT_EQ(regions.token_count, 3092u);
}

// Sizes no graph can be built from are refused when the runner is made, with a sentence.
TEST(ErnieImageRunnerTest, RefusesSizesWithoutAGraph) {
    const std::string m = kPrefix + ".";
    const struct {
        std::vector<std::pair<std::string, std::vector<int64_t>>> names;
        const char* message;
    } cases[] = {
        {{{m + "x_embedder.proj.weight", {1, 1, 16, 64}}}, "Ernie Image: hidden size 64 in 32 heads leaves no room"},
        {{{m + "x_embedder.proj.weight", {1, 1, 16, 256}}, {m + "layers.0.self_attention.norm_q.weight", {64}}},
         "Ernie Image: hidden size 256 in 4 heads leaves no room for the 128 rotary entries of a head"},
        {{{m + "x_embedder.proj.weight", {1, 1, 16, 256}}, {m + "layers.0.self_attention.norm_q.weight", {512}}},
         "Ernie Image: the model file gives a width of 0"},
        {{{m + "x_embedder.proj.weight", {1, 1, 16, 257}}, {m + "layers.0.self_attention.norm_q.weight", {128}}},
         "Ernie Image: hidden size 257 does not split into 2 heads"},
        {{{m + "x_embedder.proj.weight", {0, 0, 16, 256}}, {m + "layers.0.self_attention.norm_q.weight", {128}}},
         "Ernie Image: patch size 0"},
        {{{m + "layers.4000000000.x", {1}}},
         "names ERNIE-Image layer 4000000000, but the family has at most 72"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto backend = graph_test::make_cpu_backend();
        try {
            ErnieImage::ErnieImageRunner r(backend.get(), catalogue(c.names), kPrefix, nullptr);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace ernie_image_test
