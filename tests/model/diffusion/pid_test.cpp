// The PiD network against the PyTorch reference (tools/gen_pid_goldens.py, tests/data/pid/network.txt)
// at small widths: a version-1 network (a picture padded to whole patches and cropped back, text cut
// to the learned positions, a latent resized to the patch grid, zero padding, per-channel gates) and
// a version-1.5 one (latent unshuffled, edge-replicating padding, one-wide gates, the pit head),
// each from a catalogue in the file's names; the low-quality projection and a gate with sigma 0 and
// 0.8; a pixel block. Also the configuration detection with its floors and version rules and its
// debug line, the host tables, the refusals of calls without inputs or with inputs of other widths,
// and of a version-1.5 projection of another width.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/diffusion/pid.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"

namespace pid_test {

using flux_test::input;

const std::string kPrefix = "model.diffusion_model.net";
constexpr float kTol      = 3e-4f;

const std::vector<float>& golden(const std::string& name) { return dit_golden::record("pid/network.txt", name); }

std::vector<float> values(const sd::Tensor<float>& t) { return std::vector<float>(t.data(), t.data() + t.numel()); }

Pid::PiDConfig small_base() {
    Pid::PiDConfig c;
    c.hidden_size       = 32;
    c.num_heads         = 2;
    c.pixel_hidden_dim  = 8;
    c.pixel_attn_dim    = 24;
    c.pixel_num_heads   = 2;
    c.patch_depth       = 1;  // floors under the file's counts
    c.pixel_depth       = 1;
    c.patch_size        = 4;
    c.context_dim       = 20;
    c.max_text_len      = 6;
    c.lq_num_res_blocks = 1;
    return c;
}

// The reference's file names and extents of one network ("v1" or "v15").
String2TensorStorage catalogue(const std::string& tag) {
    return dit_golden::record_catalogue("pid/network.txt", tag + ".tensor:");
}

String2TensorStorage entries(const std::vector<std::pair<std::string, std::vector<int64_t>>>& list) {
    String2TensorStorage map;
    for (const auto& [name, ne] : list) map[name] = bt::storage_entry(name, GGML_TYPE_F16, ne);
    return map;
}

// A runner with its parameters filled as the reference fills them ("log_alpha" 0.3).
struct FilledPidRunner : pf::OwnedFilledRunner<Pid::PiDRunner> {
    explicit FilledPidRunner(const String2TensorStorage& storage)
        : OwnedFilledRunner(kPrefix, [&](ggml_backend_t b, const auto& m) {
              return std::make_unique<Pid::PiDRunner>(b, storage, kPrefix, m, small_base());
          }) {
        for (const auto& [name, t] : tensors) {
            if (name.size() > 9 && name.compare(name.size() - 9, 9, "log_alpha") == 0) {
                const float v = 0.3f;
                ggml_backend_tensor_set(t, &v, 0, sizeof(v));
            }
        }
    }
};

struct PidCase {
    const char* tag;
    std::vector<int64_t> x, ctx, lq;
    const char* log;
};

TEST(PidNetworkTest, SmallNetworksMatchTorch) {
    const PidCase cases[] = {
        {"v1", {10, 9, 3, 1}, {20, 8, 1}, {5, 4, 4, 1},
         "pid: version = 1, patch_depth = 3, pixel_depth = 2, patch_mlp_hidden_dim = 48, lq_latent_channels = 4, "
         "lq_hidden_dim = 8, lq_latent_down_factor = 8, lq_latent_unpatchify_factor = 1, lq_interval = 2"},
        {"v15", {13, 8, 3, 1}, {20, 4, 1}, {2, 1, 128, 1},
         "pid: version = 1.5, patch_depth = 3, pixel_depth = 2, patch_mlp_hidden_dim = 48, lq_latent_channels = 128, "
         "lq_hidden_dim = 8, lq_latent_down_factor = 16, lq_latent_unpatchify_factor = 2, lq_interval = 2"},
    };
    for (const PidCase& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string tag = c.tag;
        const String2TensorStorage storage = catalogue(tag);
        LogCapture log;
        FilledPidRunner r(storage);
        EXPECT_TRUE(log.contains(c.log, SD_LOG_DEBUG));
        EXPECT_EQ(r.runner->describe(), "PiD");
        dit_golden::expect_catalogue_params(r.tensors, storage);
        EXPECT_EQ(r.runner->config.use_pit_head, tag == "v15");
        EXPECT_EQ(r.runner->config.gate_scalar, tag == "v15");
        EXPECT_EQ(r.runner->config.lq_replicate_pad, tag == "v15");

        sd::Tensor<float> x(c.x, golden(tag + ".x"));
        sd::Tensor<float> t({1}, std::vector<float>{0.6f});
        sd::Tensor<float> ctx(c.ctx, golden(tag + ".ctx"));
        std::vector<sd::Tensor<float>> refs = {sd::Tensor<float>(c.lq, golden(tag + ".lq"))};
        DiffusionParams p;
        p.x           = &x;
        p.timesteps   = &t;
        p.context     = &ctx;
        p.ref_latents = &refs;
        const sd::Tensor<float> out = r.runner->compute(2, p);
        ASSERT_EQ(out.shape(), x.shape());
        bt::expect_near_all(values(out), golden(tag + ".out"), kTol, c.tag);
    }
}

// The tables the v1 call kept: a 3x3 grid (12x12 pixels), 6 of the 8 text tokens.
TEST(PidNetworkTest, TheCallKeepsItsFourTables) {
    FilledPidRunner r(catalogue("v1"));
    sd::Tensor<float> x({10, 9, 3, 1}, golden("v1.x"));
    sd::Tensor<float> t({1}, std::vector<float>{0.6f});
    sd::Tensor<float> ctx({20, 8, 1}, golden("v1.ctx"));
    std::vector<sd::Tensor<float>> refs = {sd::Tensor<float>({5, 4, 4, 1}, golden("v1.lq"))};
    DiffusionParams p;
    p.x           = &x;
    p.timesteps   = &t;
    p.context     = &ctx;
    p.ref_latents = &refs;
    ASSERT_FALSE(r.runner->compute(1, p).empty());
    EXPECT_EQ(r.runner->patch_pe_vec.size(), size_t{9} * 8 * 4);
    EXPECT_EQ(r.runner->text_pe_vec.size(), size_t{6} * 8 * 4);
    EXPECT_EQ(r.runner->pixel_pos_vec.size(), size_t{144} * 8);
    EXPECT_EQ(r.runner->pixel_pe_vec.size(), size_t{9} * 6 * 4);
    // A three-dimensional picture comes back with its rank.
    sd::Tensor<float> x3({10, 9, 3}, golden("v1.x"));
    p.x = &x3;
    EXPECT_EQ(r.runner->compute(1, p).shape(), x3.shape());

    // Calls the network cannot take: refused before a graph is built.
    std::vector<sd::Tensor<float>> none;
    sd::Tensor<float> wide({21, 8, 1}, std::vector<float>(168, 0.5f));
    sd::Tensor<float> four({10, 9, 4, 1}, std::vector<float>(360, 0.5f));
    std::vector<sd::Tensor<float>> sixteen = {sd::Tensor<float>({5, 4, 16, 1}, std::vector<float>(320, 0.5f))};
    const char* missing = "pid: a call needs the picture, the timestep, the text context and a reference latent";
    const struct {
        const sd::Tensor<float>* x;
        const sd::Tensor<float>* ctx;
        const std::vector<sd::Tensor<float>>* refs;
        const char* message;
    } refused[] = {
        {&x, nullptr, &refs, missing},
        {&x, &ctx, nullptr, missing},
        {&x, &ctx, &none, missing},
        {&x, &wide, &refs, "pid: the text context is 21 wide, the network takes 20"},
        {&four, &ctx, &refs, "pid: the picture has 4 channels, the network takes 3"},
        {&x, &ctx, &sixteen, "pid: the reference latent has 16 channels, the network takes 4"},
    };
    for (const auto& c : refused) {
        LogCapture errors;
        p.x           = c.x;
        p.context     = c.ctx;
        p.ref_latents = c.refs;
        EXPECT_TRUE(r.runner->compute(1, p).empty()) << c.message;
        EXPECT_TRUE(errors.contains(c.message, SD_LOG_ERROR)) << c.message;
    }
}

TEST(PidBlocksTest, ProjectionGateAndPixelBlockMatchTorch) {
    const String2TensorStorage storage = catalogue("v1");
    const Pid::PiDConfig config        = Pid::detect_pid_config(storage, kPrefix, small_base());
    bt::Graph g(size_t{64} << 20);
    Pid::LQProjection2D proj(config);
    Pid::PiTBlock pit(8, 32, 4, 24, 2);
    flux_test::fill_block(g, proj, kPrefix + ".lq_proj", storage);
    flux_test::fill_block(g, pit, kPrefix + ".pixel_blocks.1", storage);
    std::map<std::string, ggml_tensor*> tensors;
    proj.collect_param_tensors(tensors, "p");
    for (const auto& [name, t] : tensors) {
        if (name.find("log_alpha") != std::string::npos) bt::Graph::set(t, std::vector<float>{0.3f});
    }
    ASSERT_EQ(proj.blocks.count("output_heads.1"), 1u);
    EXPECT_EQ(proj.blocks.count("output_heads.2"), 0u);
    EXPECT_EQ(proj.blocks.count("pit_head"), 0u);

    // The 5x4 latent resized to the 3x3 grid, through both heads.
    const std::vector<ggml_tensor*> feats = proj.forward(&g.rctx, input(g, golden("lqgate.lq"), {5, 4, 4, 1}), 3, 3);
    ASSERT_EQ(feats.size(), 2u);
    bt::expect_near_all(g.compute(feats[0]), golden("lqgate.feat0"), kTol, "head 0");
    bt::expect_near_all(g.compute(feats[1]), golden("lqgate.feat1"), kTol, "head 1");
    // Gate 1: open at sigma 0, closed further by exp(log_alpha) · 0.8.
    for (const float sigma : {0.0f, 0.8f}) {
        ggml_tensor* s   = input(g, golden("lqgate.s"), {32, 9, 1});
        ggml_tensor* f   = input(g, golden("lqgate.feat1"), {32, 9, 1});
        ggml_tensor* out = proj.gate(&g.rctx, 1, s, f, input(g, {sigma}, {1}));
        bt::expect_near_all(g.compute(out), golden(sigma == 0.0f ? "lqgate.gate0" : "lqgate.gate0.8"), kTol, "gate");
    }

    // A pixel block over 9 patches of 16 pixels with the 3x3 grid table.
    const Rope::PositionEmbedding table = Pid::build_grid_rope(3, 3, 12, 64, 64, 10000.0f, 16.0f);
    ggml_tensor* pe  = input(g, table.values, {2, 2, 6, 9});
    ggml_tensor* out = pit.forward(&g.rctx, input(g, golden("pit.x"), {8, 16, 9}), input(g, golden("pit.cond"), {32, 9}),
                                   9, pe);
    bt::expect_near_all(g.compute(out), golden("pit.out"), kTol, "pixel block");
}

// The graph cuts after every patch block (patch and text tokens) and every pixel block, on a 10x10
// picture padded to whole patches and cropped back.
TEST(PidBlocksTest, GraphCutsAfterEveryBlock) {
    const String2TensorStorage storage = catalogue("v1");
    bt::Graph g(size_t{64} << 20);
    Pid::PixelDiT net(Pid::detect_pid_config(storage, kPrefix, small_base()));
    flux_test::fill_block(g, net, kPrefix, storage);
    ggml_tensor* out = net.forward(&g.rctx, g.input({10, 10, 3, 1}, 1.0), g.input({1}, 2.0), g.input({20, 8, 1}, 3.0),
                                   g.input({5, 4, 4, 1}, 4.0), g.input({1}, 5.0), g.input({2, 2, 8, 9}, 6.0),
                                   g.input({2, 2, 8, 6}, 7.0), g.input({8, 144, 1}, 8.0), g.input({2, 2, 6, 9}, 9.0));
    EXPECT_EQ(out->ne[0], 10);
    EXPECT_EQ(out->ne[1], 10);
    EXPECT_EQ(out->ne[2], 3);
    EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), out),
              (std::set<std::string>{"pid.patch_blocks.0|s|", "pid.patch_blocks.0|y|", "pid.patch_blocks.1|s|",
                                     "pid.patch_blocks.1|y|", "pid.patch_blocks.2|s|", "pid.pixel_blocks.0|pixels|",
                                     "pid.pixel_blocks.1|pixels|"}));  // the last text tokens are not used
}

// Version 1.5: the latent unshuffled to twice its size and resized, edge-replicating padding, the
// one-wide gate (sigma 0.5) and the pit gate.
TEST(PidBlocksTest, Version15ProjectionAndGatesMatchTorch) {
    const String2TensorStorage storage = catalogue("v15");
    const Pid::PiDConfig config        = Pid::detect_pid_config(storage, kPrefix, small_base());
    bt::Graph g(size_t{64} << 20);
    Pid::LQProjection2D proj(config);
    Pid::SigmaAwareGate pit(32, true);
    flux_test::fill_block(g, proj, kPrefix + ".lq_proj", storage);
    flux_test::fill_block(g, pit, kPrefix + ".pit_lq_gate", storage);
    for (GGMLBlock* b : {static_cast<GGMLBlock*>(&proj), static_cast<GGMLBlock*>(&pit)}) {
        std::map<std::string, ggml_tensor*> tensors;
        b->collect_param_tensors(tensors, "p");
        for (const auto& [name, t] : tensors) {
            if (name.find("log_alpha") != std::string::npos) bt::Graph::set(t, std::vector<float>{0.3f});
        }
    }
    const std::vector<ggml_tensor*> feats = proj.forward(&g.rctx, input(g, golden("lq15.lq"), {3, 2, 128, 1}), 3, 5);
    ASSERT_EQ(feats.size(), 3u);  // two heads and the pit head
    for (size_t i = 0; i < feats.size(); ++i) {
        bt::expect_near_all(g.compute(feats[i]), golden("lq15.feat" + std::to_string(i)), kTol, "feature");
    }
    ggml_tensor* s = input(g, golden("lq15.s"), {32, 15, 1});
    ggml_tensor* f = input(g, golden("lq15.feat0"), {32, 15, 1});
    bt::expect_near_all(g.compute(proj.gate(&g.rctx, 0, s, f, input(g, {0.5f}, {1}))), golden("lq15.gate"), kTol,
                        "one-wide gate");
    ggml_tensor* fp = input(g, golden("lq15.feat2"), {32, 15, 1});
    bt::expect_near_all(g.compute(pit.forward(&g.rctx, s, fp, input(g, {0.0f}, {1}))), golden("lq15.pit"), kTol,
                        "pit gate");
}

TEST(PidConfigTest, DetectionFloorsAndVersions) {
    const std::string m = kPrefix + ".";
    const std::string q = m + "lq_proj.";
    {
        // No known names: the published defaults.
        LogCapture log;
        const Pid::PiDConfig c = Pid::detect_pid_config(entries({{"other.patch_blocks.40.x", {4}}}), kPrefix);
        EXPECT_EQ(c.patch_depth, 14);
        EXPECT_EQ(c.pixel_depth, 2);
        EXPECT_EQ(c.lq_interval, 2);
        EXPECT_EQ(c.lq_latent_channels, 16);
        EXPECT_EQ(c.lq_latent_down_factor, 8);
        EXPECT_EQ(c.lq_injections(), 7);
        EXPECT_TRUE(log.contains("pid: version = 1, patch_depth = 14, pixel_depth = 2, patch_mlp_hidden_dim = 4096, "
                                 "lq_latent_channels = 16, lq_hidden_dim = 512, lq_latent_down_factor = 8, "
                                 "lq_latent_unpatchify_factor = 1, lq_interval = 2",
                                 SD_LOG_DEBUG));
    }
    {
        // The highest patch block 9 still gives 14 blocks; pixel block 3 gives 4; widths read.
        const Pid::PiDConfig c = Pid::detect_pid_config(
            entries({{m + "patch_blocks.9.norm_x1.weight", {1536}},
                     {m + "pixel_blocks.3.norm1.weight", {16}},
                     {m + "patch_blocks.0.mlp_x.w1.weight", {1536, 6144}},
                     {q + "latent_proj.0.weight", {3, 3, 64, 256}}}),
            kPrefix);
        EXPECT_EQ(c.patch_depth, 14);
        EXPECT_EQ(c.pixel_depth, 4);
        EXPECT_EQ(c.patch_mlp_hidden_dim, 6144);
        EXPECT_EQ(c.lq_hidden_dim, 256);
        EXPECT_EQ(c.lq_latent_channels, 64);
        EXPECT_EQ(c.lq_latent_down_factor, 16);  // 64 channels or more
        EXPECT_EQ(c.lq_interval, 2);             // no gate modules
        EXPECT_FALSE(c.use_pit_head);
        EXPECT_FALSE(c.lq_replicate_pad);
        EXPECT_EQ(c.rope_base_h, 64);
    }
    {
        // 28 patch blocks with 7 gate modules: one injection every 4 blocks.
        const Pid::PiDConfig c = Pid::detect_pid_config(
            entries({{m + "patch_blocks.27.norm_x1.weight", {1536}}, {q + "gate_modules.6.log_alpha", {1}},
                     {q + "gate_modules.2.content_proj.weight", {3072, 1536}}}),
            kPrefix);
        EXPECT_EQ(c.patch_depth, 28);
        EXPECT_EQ(c.lq_interval, 4);
        EXPECT_EQ(c.lq_injections(), 7);
    }
    {
        // Version 1.5 with a 32-channel projection: 128 channels arriving, unshuffled by 2; one
        // gate module for 14 blocks.
        LogCapture log;
        const Pid::PiDConfig c = Pid::detect_pid_config(
            entries({{q + "pit_head.weight", {512, 1536}}, {q + "latent_proj.0.weight", {3, 3, 32, 512}},
                     {q + "gate_modules.0.content_proj.weight", {3072, 1}}}),
            kPrefix);
        EXPECT_TRUE(c.use_pit_head);
        EXPECT_TRUE(c.gate_scalar);
        EXPECT_TRUE(c.lq_replicate_pad);
        EXPECT_EQ(c.lq_latent_channels, 128);
        EXPECT_EQ(c.lq_latent_down_factor, 16);
        EXPECT_EQ(c.lq_latent_unpatchify_factor, 2);
        EXPECT_EQ(c.rope_base_h, 128);
        EXPECT_EQ(c.rope_base_w, 128);
        EXPECT_TRUE(log.contains("pid: version = 1.5, patch_depth = 14, pixel_depth = 2, patch_mlp_hidden_dim = 4096, "
                                 "lq_latent_channels = 128, lq_hidden_dim = 512, lq_latent_down_factor = 16, "
                                 "lq_latent_unpatchify_factor = 2, lq_interval = 14",
                                 SD_LOG_DEBUG));
        // Version 1.5 with 16 channels and per-channel gates.
        const Pid::PiDConfig d = Pid::detect_pid_config(
            entries({{q + "pit_head.weight", {512, 1536}}, {q + "gate_modules.0.content_proj.weight", {3072, 1536}}}),
            kPrefix);
        EXPECT_EQ(d.lq_latent_channels, 16);
        EXPECT_EQ(d.lq_latent_down_factor, 8);
        EXPECT_EQ(d.lq_latent_unpatchify_factor, 1);
        EXPECT_FALSE(d.gate_scalar);
    }
    // Version 1.5 with another projection width: refused with the message the loader reports.
    const String2TensorStorage bad =
        entries({{q + "pit_head.weight", {512, 1536}}, {q + "latent_proj.0.weight", {3, 3, 24, 512}}});
    try {
        Pid::detect_pid_config(bad, kPrefix);
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "latent_proj_in_channels == 32");
    }
    auto backend = graph_test::make_cpu_backend();
    EXPECT_THROW(Pid::PiDRunner(backend.get(), bad, kPrefix, nullptr), std::runtime_error);
}

TEST(PidConfigTest, HostTables) {
    // A 1000x600 picture: a 63x38 grid of the padded 1008x608.
    {
        const Rope::PositionEmbedding e = Pid::build_grid_rope(38, 63, 64, 64, 64, 10000.0f, 16.0f);
        ASSERT_EQ(e.ids.size(), size_t{38 * 63});
        EXPECT_EQ(e.values.size(), size_t{38 * 63 * 32 * 4});
        EXPECT_FLOAT_EQ(e.ids.back()[1], 16.0f);
        EXPECT_FLOAT_EQ(e.ids.back()[2], 16.0f);
        ASSERT_EQ(e.positions.regions.size(), 1u);
        EXPECT_FLOAT_EQ(e.positions.regions[0].row_period, 38.0f * 16.0f / 37.0f);
        EXPECT_FLOAT_EQ(e.positions.regions[0].column_period, 63.0f * 16.0f / 62.0f);
    }
    {
        // One patch high: every row position 0; entries of token 1: column 16 at frequency k, row 0.
        const Rope::PositionEmbedding e = Pid::build_grid_rope(1, 2, 8, 64, 64, 10000.0f, 16.0f);
        ASSERT_EQ(e.ids.size(), 2u);
        EXPECT_EQ(e.ids[1], (std::vector<float>{0.0f, 0.0f, 16.0f}));
        ASSERT_EQ(e.frequencies.size(), 4u);
        EXPECT_EQ(e.frequencies[0].axis, 2);
        EXPECT_EQ(e.frequencies[1].axis, 1);
        const float wx0 = e.frequencies[0].value;  // exponent 0
        EXPECT_FLOAT_EQ(wx0, 1.0f);
        const float* t1 = &e.values[4 * 4];
        EXPECT_NEAR(t1[0], std::cos(16.0f), 1e-6f);
        EXPECT_NEAR(t1[2], std::sin(16.0f), 1e-6f);
        EXPECT_NEAR(t1[4], 1.0f, 1e-6f);  // the row entry of position 0
    }
    {
        // A 128x128 grid scales the base of the patch table (head 64, half 32) by 2^(32/30) per axis;
        // a 64x64 grid needs no scaling.
        const Rope::PositionEmbedding big  = Pid::build_grid_rope(128, 128, 64, 64, 64, 10000.0f, 16.0f);
        const Rope::PositionEmbedding base = Pid::build_grid_rope(64, 64, 64, 64, 64, 10000.0f, 16.0f);
        const float eps1 = (30.0f / 32.0f) / 15.0f;
        EXPECT_NEAR(base.frequencies[2].value, std::pow(10000.0f, -eps1), 1e-6f);
        EXPECT_NEAR(big.frequencies[2].value, std::pow(10000.0f * std::pow(2.0f, 32.0f / 30.0f), -eps1), 1e-6f);
        // The pixel table (head 72, half 36) scales by 2^(36/34).
        const Rope::PositionEmbedding pix = Pid::build_grid_rope(128, 128, 72, 64, 64, 10000.0f, 16.0f);
        const float eps1p = (34.0f / 36.0f) / 17.0f;
        EXPECT_NEAR(pix.frequencies[3].value, std::pow(10000.0f * std::pow(2.0f, 36.0f / 34.0f), -eps1p), 1e-6f);
    }
    {
        // Text positions 0..K-1 at theta^(-2k/d).
        const std::vector<float> t = Pid::build_text_rope(3, 4, 100.0f);
        ASSERT_EQ(t.size(), size_t{3 * 2 * 4});
        EXPECT_NEAR(t[2 * 8 + 1 * 4 + 2], std::sin(2.0f * 0.1f), 1e-6f);  // token 2, frequency 1
        EXPECT_NEAR(t[2 * 8 + 1 * 4 + 1], -std::sin(2.0f * 0.1f), 1e-6f);
    }
    {
        // Pixel positions: width 8 (q 2): column sines, column cosines, row sines, row cosines.
        const std::vector<float> p = Pid::build_pixel_pos_embed(2, 3, 8);
        ASSERT_EQ(p.size(), size_t{6 * 8});
        const float* px = &p[5 * 8];  // row 1, column 2
        const float nu1 = std::exp(-std::log(10000.0f) / 2.0f);
        EXPECT_NEAR(px[0], std::sin(2.0f), 1e-6f);
        EXPECT_NEAR(px[1], std::sin(2.0f * nu1), 1e-6f);
        EXPECT_NEAR(px[2], std::cos(2.0f), 1e-6f);
        EXPECT_NEAR(px[4], std::sin(1.0f), 1e-6f);
        EXPECT_NEAR(px[7], std::cos(nu1), 1e-6f);
    }
}

}  // namespace pid_test
