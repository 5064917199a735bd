// The Krea 2 transformer against the PyTorch reference (tools/gen_krea2_goldens.py,
// tests/data/krea2/blocks.txt): the zero-centred RMS norm (with a zero scale a plain RMS norm), the
// grouped-query attention with and without the rotary table (theta 1000), the SwiGLU, the
// single-stream block with one modulation set and with the reference set, the text fusion over the
// language model's layer stack, the text MLP, the time MLP and modulation projection, the last
// layer, and the runner on the reference's file names: plain, on an odd latent, with a reference
// latent through both edit presets, with two references in fixed mode; with its graph cuts. Also
// the catalogue detection (original names and the diffusers layout through the loader's name
// table), the position ids, the refusals and the broken calls that stop the process.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/common/ggml_extend.h"
#include "model/diffusion/krea2.h"
#include "model_io/model_loader.h"
#include "pipeline/ref_image_params.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"
#include "support/qwen_image_model_set.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace krea2_test {

using flux_test::fill_block;
using flux_test::input;

const std::string kPrefix = "model.diffusion_model";
constexpr float kTol      = 2e-4f;

const std::vector<float>& golden(const std::string& name) { return dit_golden::record("krea2/blocks.txt", name); }

String2TensorStorage catalogue(const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries) {
    String2TensorStorage map;
    for (const auto& [name, ne] : entries) map[name] = bt::storage_entry(name, GGML_TYPE_F16, ne);
    return map;
}

Krea2::Krea2Config small_config(int64_t layers = 1) {
    Krea2::Krea2Config c;
    c.features      = 64;
    c.heads         = 4;
    c.kv_heads      = 2;
    c.layers        = layers;
    c.text_dim      = 32;
    c.text_layers   = 3;
    c.text_heads    = 2;
    c.text_kv_heads = 1;
    c.in_channels = c.out_channels = 4;
    c.axes_dim                     = {4, 6, 6};
    c.axes_dim_sum                 = 16;
    return c;
}

TEST(Krea2BlocksTest, NormAttentionAndSwiGLUMatchTorch) {
    bt::Graph g(size_t{64} << 20);
    Krea2::KreaRMSNorm norm(24, 1e-5f);
    fill_block(g, norm, "norm");
    ggml_tensor* xn = input(g, golden("norm.x"), {24, 5, 1});
    bt::expect_near_all(g.compute(norm.forward(&g.rctx, xn)), golden("norm"), kTol, "norm");
    // A zero scale: a plain RMS normalisation, not a zero output.
    bt::Graph::set(norm.params["scale"], std::vector<float>(24, 0.0f));
    bt::expect_near_all(g.compute(norm.forward(&g.rctx, xn)), golden("norm0"), kTol, "zero scale");

    const Rope::Ids ids = Krea2::krea2_position_ids(4, 8, 2, 2, {{4, 2}}, Rope::RefIndexMode::INCREASE, nullptr);
    EXPECT_EQ(dit_golden::flat_ids(ids), golden("rope.ids"));
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash attention" : "plain attention");
        const float tol = flash ? 5e-3f : kTol;  // F16 keys and values on the flash route
        bt::Graph ga(size_t{64} << 20);
        ga.rctx.use_flash_attention = flash;
        Krea2::KreaAttention attn(64, 4, 2, 1e-5f);
        Krea2::KreaAttention plain(32, 2, 1, 1e-5f);
        fill_block(ga, attn, "attn");
        fill_block(ga, plain, "plain");
        ggml_tensor* x  = input(ga, golden("x"), {64, 12, 1});
        ggml_tensor* pe = dit_golden::rotary_input(ga, ids, 1000.0f, {4, 6, 6});
        bt::expect_near_all(ga.compute(attn.forward(&ga.rctx, x, pe, nullptr)), golden("attn.rope"), tol, "rope");
        bt::expect_near_all(ga.compute(plain.forward(&ga.rctx, input(ga, golden("plain.x"), {32, 7, 1}), nullptr,
                                                     nullptr)),
                            golden("attn.plain"), tol, "no table");
    }
    Krea2::KreaSwiGLU ffn(64, 4);
    fill_block(g, ffn, "ffn");
    EXPECT_EQ(bt::extents(ffn.blocks.at("gate")->params.at("weight")), (std::vector<int64_t>{64, 256}));
    bt::expect_near_all(g.compute(ffn.forward(&g.rctx, input(g, golden("x"), {64, 12, 1}))), golden("swiglu"), kTol,
                        "swiglu");
    // Hidden widths: mult·(2·dim/3) rounded up to 128.
    EXPECT_EQ(Krea2::swiglu_width(6144, 4), 16384);
    EXPECT_EQ(Krea2::swiglu_width(2560, 4), 6912);
    EXPECT_EQ(Krea2::swiglu_width(3072, 4), 8192);
    EXPECT_EQ(Krea2::swiglu_width(100, 4), 384);
}

TEST(Krea2BlocksTest, SingleStreamBlockWithOneAndTwoModulationSets) {
    bt::Graph g(size_t{64} << 20);
    Krea2::KreaSingleStreamBlock blk(small_config());
    fill_block(g, blk, "blk");
    const Rope::Ids ids = Krea2::krea2_position_ids(4, 8, 2, 2, {{4, 2}}, Rope::RefIndexMode::INCREASE, nullptr);
    ggml_tensor* x      = input(g, golden("x"), {64, 12, 1});
    ggml_tensor* pe     = dit_golden::rotary_input(g, ids, 1000.0f, {4, 6, 6});
    ggml_tensor* shared = input(g, golden("block.shared"), {384, 1, 1});
    ggml_tensor* ref    = input(g, golden("block.ref_shared"), {384, 1, 1});
    bt::expect_near_all(g.compute(blk.forward(&g.rctx, x, shared, pe, nullptr, 10)), golden("block"), kTol, "one set");
    // A negative split or one past the last token: one set.
    bt::expect_near_all(g.compute(blk.forward(&g.rctx, x, shared, pe, ref, -1)), golden("block"), kTol, "split -1");
    bt::expect_near_all(g.compute(blk.forward(&g.rctx, x, shared, pe, ref, 12)), golden("block"), kTol, "split 12");
    bt::expect_near_all(g.compute(blk.forward(&g.rctx, x, shared, pe, ref, 10)), golden("block.split"), kTol,
                        "two sets");
    // Zero offsets and a zero shared vector: every scale, shift and gate is 0, x comes back.
    bt::Graph::set(blk.blocks.at("mod")->params.at("lin"), std::vector<float>(384, 0.0f));
    ggml_tensor* zero = input(g, std::vector<float>(384, 0.0f), {384, 1, 1});
    bt::expect_near_all(g.compute(blk.forward(&g.rctx, x, zero, pe, nullptr, 12)), golden("x"), 1e-6f, "identity");
}

TEST(Krea2BlocksTest, TextFusionTimeAndLastLayerMatchTorch) {
    bt::Graph g(size_t{64} << 20);
    const Krea2::Krea2Config c = small_config();
    Krea2::KreaTextFusionTransformer fusion(c);
    Krea2::KreaTextMLP text_mlp(c);
    Krea2::KreaTimeMLP tmlp(c);
    Krea2::KreaTProj tproj(c);
    Krea2::KreaLastLayer last(small_config());
    fill_block(g, fusion, "fusion");
    fill_block(g, text_mlp, "textmlp");
    fill_block(g, tmlp, "tm.tmlp");
    fill_block(g, tproj, "tm.tproj");
    fill_block(g, last, "last");
    const ggml_tensor* projector = fusion.blocks.at("projector")->params.at("weight");
    EXPECT_EQ(projector->ne[0], 3);
    EXPECT_EQ(projector->ne[1], 1);
    ggml_tensor* fused = fusion.forward(&g.rctx, input(g, golden("fusion.c"), {96, 4, 1}));
    EXPECT_EQ(bt::extents(fused), (std::vector<int64_t>{32, 4}));
    bt::expect_near_all(g.compute(fused), golden("fusion"), kTol, "text fusion");
    bt::expect_near_all(g.compute(text_mlp.forward(&g.rctx, input(g, golden("textmlp.x"), {32, 4, 1}))),
                        golden("textmlp"), kTol, "text mlp");

    ggml_tensor* t    = input(g, {0.25f, 0.0f}, {2});
    ggml_tensor* feat = ggml_ext_timestep_embedding(g.ctx(), t, 256, 10000, 1000.0f);
    bt::expect_near_all(g.compute(feat), golden("tmlp.features"), 1e-5f, "features: cosines first, t·1000");
    ggml_tensor* temb = tmlp.forward(&g.rctx, feat);
    bt::expect_near_all(g.compute(temb), golden("tmlp"), kTol, "time mlp");
    bt::expect_near_all(g.compute(tproj.forward(&g.rctx, ggml_reshape_3d(g.ctx(), temb, 64, 1, 2))), golden("tproj"),
                        kTol, "modulation projection");
    ggml_tensor* tokens = ggml_view_3d(g.ctx(), input(g, golden("x"), {64, 12, 1}), 64, 6, 1, 64 * 4, 64 * 12 * 4, 0);
    ggml_tensor* out    = last.forward(&g.rctx, ggml_cont(g.ctx(), tokens), input(g, golden("last.t"), {64, 1, 1}));
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{16, 6}));
    bt::expect_near_all(g.compute(out), golden("last"), kTol, "last layer");
}

// The runner's catalogue from the reference's own file names and extents.
String2TensorStorage runner_catalogue() {
    return dit_golden::record_catalogue("krea2/blocks.txt", "net.tensor:", GGML_TYPE_F32);
}

struct FilledKrea2Runner : pf::OwnedFilledRunner<Krea2::Krea2Runner> {
    explicit FilledKrea2Runner(const String2TensorStorage& storage,
                               graph_test::BackendPtr device = graph_test::make_cpu_backend())
        : OwnedFilledRunner(
              kPrefix,
              [&](ggml_backend_t b, const auto& m) {
                  return std::make_unique<Krea2::Krea2Runner>(b, storage, kPrefix, m);
              },
              std::move(device)) {}
};

struct RunnerCall {
    sd::Tensor<float> x{{8, 6, 4, 1}, golden("net.x")};
    sd::Tensor<float> t{{1}, std::vector<float>{0.6f}};
    sd::Tensor<float> ctx{{96, 4, 1}, golden("net.ctx")};
    std::vector<sd::Tensor<float>> refs;
    DiffusionParams params(const char* ref_args = nullptr) const {
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &ctx;
        if (ref_args != nullptr) {
            p.ref_latents      = &refs;
            p.ref_image_params = sd::pipeline::resolve_ref_image_params(VERSION_KREA2, ref_args);
        }
        return p;
    }
};

void expect_output(const sd::Tensor<float>& out, const std::vector<int64_t>& shape, const std::string& name) {
    ASSERT_EQ(out.shape(), shape) << name;
    bt::expect_near_all(std::vector<float>(out.data(), out.data() + out.numel()), golden(name), kTol, name);
}

TEST(Krea2RunnerTest, RunnerFromFileNamesMatchesTorch) {
    const String2TensorStorage storage = runner_catalogue();
    LogCapture log;
    FilledKrea2Runner r(storage);
    EXPECT_TRUE(log.contains("krea2: layers=2, features=64, heads=4, kv_heads=2, text_dim=32, text_layers=3, "
                             "text_heads=2, text_kv_heads=1, channels=4",
                             SD_LOG_DEBUG));
    EXPECT_EQ(r.runner->describe(), "krea2");
    EXPECT_EQ(r.runner->config.theta, 1000.0f);
    EXPECT_EQ(r.runner->config.axes_dim, (std::vector<int32_t>{4, 6, 6}));
    // Every parameter under its file name and extents.
    ASSERT_EQ(r.tensors.size(), storage.size());
    for (const auto& [name, t] : r.tensors) {
        auto it = storage.find(name);
        ASSERT_NE(it, storage.end()) << name;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t->ne[i], it->second.ne[i] > 0 ? it->second.ne[i] : 1) << name;
    }
    RunnerCall call;
    expect_output(r.runner->compute(2, call.params()), {8, 6, 4, 1}, "net.out");
    // 4 text and 12 image tokens of 8 rotations.
    EXPECT_EQ(r.runner->pe_vec.size(), size_t{16} * 8 * 4);
    // An odd latent is padded to whole patches and cropped back.
    call.x = sd::Tensor<float>({7, 5, 4, 1}, golden("net.odd.x"));
    expect_output(r.runner->compute(2, call.params()), {7, 5, 4, 1}, "net.odd");
    // A three-dimensional latent comes back with its rank.
    sd::Tensor<float> x3({7, 5, 4}, golden("net.odd.x"));
    DiffusionParams p3 = call.params();
    p3.x               = &x3;
    EXPECT_EQ(r.runner->compute(2, p3).shape(), x3.shape());
}

// An edit: the reference latent's tokens join the sequence with index 1 under both presets; only
// the ostris preset gives them the timestep-0 modulation. Without pass_to_dit they are left out.
TEST(Krea2RunnerTest, EditsWithAReferenceLatentThroughBothPresets) {
    FilledKrea2Runner r(runner_catalogue());
    RunnerCall call;
    call.refs = {sd::Tensor<float>({6, 4, 4, 1}, golden("net.ref.r"))};
    const struct {
        const char* args;
        const char* golden;
        size_t tokens;
    } cases[] = {
        {"preset=krea2_edit", "net.ref", 22},
        {"preset=krea2_ostris_edit", "net.ref0", 22},
        {"", "net.ref0", 22},  // the kind's default preset
        {"preset=krea2_edit,pass_to_dit=false", "net.out", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        expect_output(r.runner->compute(2, call.params(c.args)), {8, 6, 4, 1}, c.golden);
        EXPECT_EQ(r.runner->pe_vec.size(), c.tokens * 8 * 4);
    }
    // Two references placed side by side with one index in fixed mode.
    call.refs.push_back(sd::Tensor<float>({4, 2, 4, 1}, golden("net.fixed.r2")));
    expect_output(r.runner->compute(2, call.params("preset=krea2_ostris_edit,ref_index_mode=fixed")), {8, 6, 4, 1},
                  "net.fixed");
    EXPECT_EQ(r.runner->pe_vec.size(), size_t{24} * 8 * 4);
}

TEST(Krea2RunnerTest, GraphCutsAfterEveryBlock) {
    bt::Graph g(size_t{128} << 20);
    Krea2::Krea2Model net(small_config(2));
    fill_block(g, net, kPrefix);
    const Rope::Ids ids = Krea2::krea2_position_ids(6, 8, 2, 4, {}, Rope::RefIndexMode::INCREASE, nullptr);
    ggml_tensor* out    = net.forward(&g.rctx, input(g, golden("net.x"), {8, 6, 4, 1}), input(g, {0.6f}, {1}),
                                      input(g, golden("net.ctx"), {96, 4, 1}),
                                      dit_golden::rotary_input(g, ids, 1000.0f, {4, 6, 6}), {}, false);
    bt::expect_near_all(g.compute(out), golden("net.out"), kTol, "network");
    EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), out),
              (std::set<std::string>{"krea2.blocks.0|hidden_states|", "krea2.blocks.1|hidden_states|"}));
}

// A runtime weight adapter that hands every weight back unchanged and records the names asked for.
struct KreaRecordingAdapter : WeightAdapter {
    std::set<std::string> patched, linears;
    ggml_tensor* patch_weight(ggml_context*, ggml_backend_t, ggml_tensor* w, const std::string& name) override {
        patched.insert(name);
        return w;
    }
    ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend_t, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                   const std::string& prefix, const ForwardParams& fp) override {
        linears.insert(prefix);
        return ggml_ext_linear(ctx, x, w, b, fp.force_prec_f32, fp.scale);
    }
    ggml_tensor* add_lora_outputs(ggml_context*, ggml_backend_t, ggml_tensor*, ggml_tensor*, ggml_tensor* out,
                                  const std::string&, const ForwardParams&) override {
        return out;
    }
    size_t extra_graph_nodes() override { return 0; }
};

// The norms' scales, the blocks' modulation offsets and the last layer's modulation go through the
// adapter under their parameter names with ".weight" (".scale.weight", ".lin.weight").
TEST(Krea2RunnerTest, RuntimeWeightAdapterNames) {
    bt::Graph g(size_t{128} << 20);
    Krea2::Krea2Model net(small_config(4));
    fill_block(g, net, kPrefix);
    auto adapter       = std::make_shared<KreaRecordingAdapter>();
    g.rctx.weight_adapter = adapter;
    const Rope::Ids ids = Krea2::krea2_position_ids(6, 8, 2, 4, {}, Rope::RefIndexMode::INCREASE, nullptr);
    ggml_tensor* out    = net.forward(&g.rctx, input(g, golden("net.x"), {8, 6, 4, 1}), input(g, {0.6f}, {1}),
                                      input(g, golden("net.ctx"), {96, 4, 1}),
                                      dit_golden::rotary_input(g, ids, 1000.0f, {4, 6, 6}), {}, false);
    ASSERT_EQ(bt::extents(out), (std::vector<int64_t>{8, 6, 4}));
    const std::string m = kPrefix + ".";
    for (const std::string name :
         {"blocks.3.mod.lin.weight", "blocks.0.prenorm.scale.weight", "blocks.2.attn.qknorm.knorm.scale.weight",
          "txtfusion.refiner_blocks.1.postnorm.scale.weight", "txtmlp.0.scale.weight", "last.norm.scale.weight",
          "last.modulation.lin.weight"}) {
        EXPECT_EQ(adapter->patched.count(m + name), 1u) << name;
    }
    EXPECT_EQ(adapter->linears.count(m + "blocks.3.attn.gate."), 1u);
    EXPECT_EQ(adapter->linears.count(m + "txtfusion.projector."), 1u);
}

// On a device with a small graph budget the runner computes in segments ending at its cuts.
TEST(Krea2RunnerTest, SegmentedComputeOnASmallBudget) {
    graph_test::register_test_gpus();
    FilledKrea2Runner r(runner_catalogue(), graph_test::make_test_gpu_backend(0));
    r.runner->max_graph_vram_bytes = 1u << 20;
    RunnerCall call;
    LogCapture log;
    expect_output(r.runner->compute(2, call.params()), {8, 6, 4, 1}, "net.out");
    EXPECT_TRUE(log.contains("krea2 using", SD_LOG_DEBUG));
}

TEST(Krea2RunnerTest, RefusesOtherWidthsAndSizesWithoutAGraph) {
    FilledKrea2Runner r(runner_catalogue());
    RunnerCall call;
    sd::Tensor<float> wide({64, 4, 1}, std::vector<float>(256, 0.5f));
    sd::Tensor<float> eight({8, 6, 8, 1}, std::vector<float>(384, 0.5f));
    const struct {
        const sd::Tensor<float>* x;
        const sd::Tensor<float>* context;
        std::vector<sd::Tensor<float>> refs;
        const char* message;
    } refused[] = {
        {&call.x, &wide, {}, "krea2: the text context is 64 wide, the network takes 96 (3 layers of 32)"},
        {&eight, &call.ctx, {}, "krea2: the latent has 8 channels, the network takes 4"},
        {&call.x, &call.ctx, {eight}, "krea2: the reference latent has 8 channels, the network takes 4"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        LogCapture errors;
        RunnerCall bad;
        bad.refs           = c.refs;
        DiffusionParams p  = bad.params("preset=krea2_edit");
        p.x                = c.x;
        p.context          = c.context;
        EXPECT_TRUE(r.runner->compute(2, p).empty());
        EXPECT_TRUE(errors.contains(c.message, SD_LOG_ERROR));
    }

    const std::string m = kPrefix + ".";
    const struct {
        std::vector<std::pair<std::string, std::vector<int64_t>>> names;
        const char* message;
    } cases[] = {
        {{{m + "first.weight", {64, 100}}}, "Krea2: block width 100 does not split into 48 heads"},
        {{{m + "first.weight", {64, 96}}, {m + "blocks.0.attn.qknorm.qnorm.scale", {8}}},
         "Krea2: head width 8 leaves the three rotary axes no even widths"},
        {{{m + "first.weight", {64, 128}}, {m + "blocks.0.attn.qknorm.qnorm.scale", {16}},
          {m + "blocks.0.attn.wk.weight", {128, 48}}},
         "Krea2: block heads 8 do not share 3 key/value heads evenly"},
        {{{m + "first.weight", {64, 128}}, {m + "blocks.0.attn.qknorm.qnorm.scale", {256}}},
         "Krea2: the model file gives a width of 0"},
        {{{m + "txtfusion.layerwise_blocks.0.prenorm.scale", {90}}},
         "Krea2: text width 90 does not split into 20 heads"},
        {{{m + "blocks.4000000000.x", {1}}}, "names Krea 2 block 4000000000, but the family has at most 56"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto backend = graph_test::make_cpu_backend();
        try {
            Krea2::Krea2Runner bad(backend.get(), catalogue(c.names), kPrefix, nullptr);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Broken calls are the caller's faults and stop the process with the condition.
TEST(Krea2RunnerDeathTest, BrokenCallsStop) {
    auto backend = graph_test::make_cpu_backend();
    Krea2::Krea2Runner runner(backend.get(), runner_catalogue(), kPrefix, nullptr);
    const sd::Tensor<float> two({8, 6, 4, 2}, std::vector<float>(384, 0.0f));
    const sd::Tensor<float> x({8, 6, 4, 1}, std::vector<float>(192, 0.0f));
    const sd::Tensor<float> t({1}, std::vector<float>{1.0f});
    const sd::Tensor<float> ctx({96, 2, 1}, std::vector<float>(192, 0.0f));
    DiffusionParams p;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.x != nullptr");
    p.x = &x;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.timesteps != nullptr");
    p.timesteps = &t;
    EXPECT_DEATH(runner.compute(1, p), "!context_tensor.empty\\(\\)");
    p.context = &ctx;
    p.x       = &two;
    EXPECT_DEATH(runner.compute(1, p), "GGML_ASSERT.x->ne.3. == 1. failed");
    bt::Graph g;
    Krea2::KreaSingleStreamBlock blk(small_config());
    EXPECT_DEATH(blk.forward(&g.rctx, g.input({64, 2, 1}, 1.0)), "KreaSingleStreamBlock requires conditioning");
}

TEST(Krea2ConfigTest, DetectionFromFileNames) {
    const std::string m = kPrefix + ".";
    {
        // Defaults without any block: one block, rope theta 1000, axes 32/48/48.
        LogCapture log;
        const auto c = Krea2::detect_krea2_config(catalogue({{m + "first.weight", {64, 6144}}}), kPrefix);
        EXPECT_EQ(c.layers, 1);
        EXPECT_EQ(c.in_channels, 16);
        EXPECT_EQ(c.out_channels, 16);
        EXPECT_EQ(c.features, 6144);
        EXPECT_EQ(c.heads, 48);
        EXPECT_EQ(c.kv_heads, 12);
        EXPECT_EQ(c.theta, 1000.0f);
        EXPECT_EQ(c.axes_dim, (std::vector<int32_t>{32, 48, 48}));
        EXPECT_EQ(c.axes_dim_sum, 128);
        EXPECT_TRUE(log.contains("krea2: layers=1, features=6144, heads=48, kv_heads=12, text_dim=2560, "
                                 "text_layers=12, text_heads=20, text_kv_heads=20, channels=16",
                                 SD_LOG_DEBUG));
    }
    // last.linear sets the output channels alone; wq before the query norm still gives features / hd
    // heads; text-fusion tensors never touch the block heads.
    const auto c = Krea2::detect_krea2_config(
        catalogue({{m + "first.weight", {64, 3072}},
                   {m + "last.linear.weight", {3072, 128}},
                   {m + "txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", {64}},
                   {m + "txtfusion.layerwise_blocks.0.attn.wq.weight", {1024, 1024}},
                   {m + "txtfusion.layerwise_blocks.0.attn.wk.weight", {1024, 256}},
                   {m + "txtfusion.layerwise_blocks.0.prenorm.scale", {1024}},
                   {m + "txtfusion.projector.weight", {5, 1}},
                   {m + "blocks.0.attn.wq.weight", {3072, 3072}},
                   {m + "blocks.0.attn.qknorm.qnorm.scale", {128}},
                   {m + "blocks.0.attn.wk.weight", {3072, 512}},
                   {m + "blocks.9.mod.lin", {18432}},
                   {"other.blocks.40.x", {4}}}),
        kPrefix);
    EXPECT_EQ(c.in_channels, 16);
    EXPECT_EQ(c.out_channels, 32);
    EXPECT_EQ(c.features, 3072);
    EXPECT_EQ(c.heads, 24);
    EXPECT_EQ(c.kv_heads, 4);
    EXPECT_EQ(c.layers, 10);
    EXPECT_EQ(c.text_dim, 1024);
    EXPECT_EQ(c.text_layers, 5);
    EXPECT_EQ(c.text_heads, 16);
    EXPECT_EQ(c.text_kv_heads, 4);
    // Heads of 64: axes 16/24/24.
    const auto narrow = Krea2::detect_krea2_config(
        catalogue({{m + "first.weight", {64, 6144}}, {m + "blocks.0.attn.qknorm.qnorm.scale", {64}}}), kPrefix);
    EXPECT_EQ(narrow.heads, 96);
    EXPECT_EQ(narrow.axes_dim, (std::vector<int32_t>{16, 24, 24}));
    EXPECT_EQ(Krea2::count_blocks(catalogue({{"blocks.3.x", {1}}, {"blocks.x", {1}}}), "", "blocks."), 4);
}

// The diffusers layout: the loader's name table turns it into the original names, and the runner
// detects the same sizes from either file.
TEST(Krea2ConfigTest, OriginalAndDiffusersFilesReadBack) {
    const std::vector<std::pair<const char*, const char*>> to_diffusers = {
        {".first.", ".img_in."},
        {".tmlp.0.", ".time_embed.linear_1."},
        {".tmlp.2.", ".time_embed.linear_2."},
        {".tproj.1.", ".time_mod_proj."},
        {".txtmlp.0.", ".txt_in.norm."},
        {".txtmlp.1.", ".txt_in.linear_1."},
        {".txtmlp.3.", ".txt_in.linear_2."},
        {".txtfusion.", ".text_fusion."},
        {".blocks.", ".transformer_blocks."},
        {".last.norm.scale", ".final_layer.norm.weight"},
        {".last.modulation.lin", ".final_layer.modulation.weight"},
        {".last.", ".final_layer."},
        {".attn.wo.", ".attn.to_out.0."},
        {".attn.gate.", ".attn.to_gate."},
        {".attn.wq.", ".attn.to_q."},
        {".attn.wk.", ".attn.to_k."},
        {".attn.wv.", ".attn.to_v."},
        {".mlp.gate.", ".ff.gate."},
        {".mlp.up.", ".ff.up."},
        {".mlp.down.", ".ff.down."},
    };
    auto diffusers_name = [&](std::string name) {
        for (const auto& [from, to] : to_diffusers) {
            const size_t at = name.find(from);
            if (at != std::string::npos) name.replace(at, std::string(from).size(), to);
        }
        return name;
    };
    const String2TensorStorage original = runner_catalogue();
    for (const bool diffusers : {false, true}) {
        SCOPED_TRACE(diffusers ? "diffusers layout" : "original names");
        std::vector<sd1_set::TensorSpec> specs;
        for (const auto& [name, ts] : original) {
            sd1_set::TensorSpec s{diffusers ? diffusers_name(name) : name, {}, ts.type};
            if (diffusers) EXPECT_EQ(s.name.find(".blocks."), std::string::npos) << s.name;
            for (int i = 0; i < ts.n_dims; ++i) s.ne.push_back(ts.ne[i]);
            specs.push_back(s);
        }
        // Safetensors: a GGUF file drops the projector's trailing extent of 1.
        const std::string path =
            qwen_set::cached_file(diffusers ? "krea2-diffusers.safetensors" : "krea2.safetensors", specs);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        EXPECT_EQ(loader.get_sd_version(), VERSION_KREA2);
        loader.convert_tensors_name();
        ASSERT_EQ(loader.tensor_storage_map.size(), original.size());
        for (const auto& [name, ts] : original) {
            EXPECT_NE(loader.tensor_storage_map.find(name), loader.tensor_storage_map.end()) << name;
        }

        const Krea2::Krea2Config c = Krea2::detect_krea2_config(loader.tensor_storage_map, kPrefix);
        EXPECT_EQ(c.layers, 2);
        EXPECT_EQ(c.features, 64);
        EXPECT_EQ(c.heads, 4);
        EXPECT_EQ(c.kv_heads, 2);
        EXPECT_EQ(c.text_dim, 32);
        EXPECT_EQ(c.text_layers, 3);
        EXPECT_EQ(c.text_heads, 2);
        EXPECT_EQ(c.text_kv_heads, 1);
        EXPECT_EQ(c.in_channels, 4);
        EXPECT_EQ(c.out_channels, 4);
    }
}

TEST(Krea2ConfigTest, PositionIdsOfTextImageAndReferences) {
    // 3 text tokens, a 5x7 latent (3x4 patches, odd sides rounded up), two references (increase).
    Rope::CircularPositions regions;
    const Rope::Ids ids = Krea2::krea2_position_ids(5, 7, 2, 3, {{4, 2}, {2, 4}}, Rope::RefIndexMode::INCREASE,
                                                    &regions);
    ASSERT_EQ(ids.size(), 3u + 12u + 2u + 2u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ids[i], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(ids[3], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(ids[4], (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(ids[14], (std::vector<float>{0, 2, 3}));
    EXPECT_EQ(ids[15], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(ids[16], (std::vector<float>{1, 0, 1}));
    EXPECT_EQ(ids[17], (std::vector<float>{2, 0, 0}));
    EXPECT_EQ(ids[18], (std::vector<float>{2, 1, 0}));
    ASSERT_EQ(regions.regions.size(), 3u);
    EXPECT_EQ(regions.regions[0].begin, 3u);
    EXPECT_EQ(regions.regions[0].count, 12);
}

}  // namespace krea2_test
