// Flux transformer blocks and the variant blocks against the PyTorch reference
// (tools/gen_flux_goldens.py, tests/data/flux/): double- and single-stream blocks of three layouts
// over text, picture and reference-picture positions; Chroma's approximator, a Chroma forward with
// its text mask, and a prompt through Chroma's T5 conditioner into that forward as the published
// pipeline runs it; a Chroma Radiance forward through the pixel head; SeFi's dual timestep
// embedding and the PuLID cross-attention. Also the blocks' layouts at full size, the pruned
// modulation rows, and the network tree's children, cut points and PuLID rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conditioning/t5_conditioner.h"
#include "flux_fixture.h"
#include "model/common/rope.h"
#include "model/diffusion/flux.h"
#include "model/diffusion/flux_blocks.h"
#include "model/diffusion/flux_chroma.h"
#include "model/diffusion/flux_model.h"
#include "model/diffusion/flux_position_ids.h"
#include "model/diffusion/flux_sefi_pulid.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/log_capture.h"
#include "support/t5_test_util.h"

namespace {

using flux_test::Fixture;
using flux_test::input;
using flux_test::read_fixture;

constexpr float kTol = 1e-4f;

const Fixture& blocks_fixture() {
    static const Fixture f = read_fixture("blocks.txt");
    return f;
}

// The rotary table of `ids` as a graph input [2, 2, sum(axes)/2, positions].
ggml_tensor* rotary_input(bt::Graph& g, const Rope::Ids& ids, const std::vector<int>& axes, float theta) {
    int sum = 0;
    for (int a : axes) sum += a;
    const std::vector<float> values =
        Rope::build_embedding(ids, 1, std::vector<float>(axes.size(), theta), axes, Rope::TableLayout::MATRIX);
    return input(g, values, {2, 2, sum / 2, static_cast<int64_t>(ids.size())});
}

std::vector<float> flat_ids(const Rope::Ids& ids) {
    std::vector<float> v;
    for (const auto& row : ids) v.insert(v.end(), row.begin(), row.end());
    return v;
}

struct BlockLayout {
    const char* name;
    bool qkv_bias, bias, yak, silu;
    float mlp_ratio;
};

TEST(FluxBlocksTest, DoubleAndSingleBlocksMatchTorch) {
    const Fixture& f = blocks_fixture();
    // Text of 5 tokens, a 6x5 latent (patch 2), references of 4x4 and 2x6 latent cells in fixed mode.
    const Rope::Ids ids = Flux::build_position_ids(6, 5, 2, 1, 3, 5, {}, 1.0f, Rope::RefSizes{{4, 4}, {2, 6}},
                                                   Rope::RefIndexMode::FIXED, false, nullptr);
    ASSERT_EQ(ids.size(), 21u);
    EXPECT_EQ(flat_ids(ids), f.value("ids"));
    const BlockLayout layouts[] = {{"flux1", true, true, false, false, 4.0f},
                                   {"silu", false, false, false, true, 3.0f},
                                   {"yak", true, true, true, false, 4.0f}};
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        bt::Graph g(size_t{256} << 20);
        Flux::DoubleStreamBlock dbl(96, 3, 0, l.qkv_bias, false, false, l.bias, l.mlp_ratio, l.yak, l.silu);
        Flux::SingleStreamBlock sgl(96, 3, 0, false, false, l.bias, l.mlp_ratio, l.yak, l.silu);
        const std::string dp = std::string(l.name) + ".double_blocks.0";
        const std::string sp = std::string(l.name) + ".single_blocks.0";
        flux_test::fill_block(g, dbl, dp);
        flux_test::fill_block(g, sgl, sp);
        flux_test::expect_same_tensors(dbl, dp, f, dp + ".");
        flux_test::expect_same_tensors(sgl, sp, f, sp + ".");
        ggml_tensor* pe  = rotary_input(g, ids, {8, 12, 12}, 10000.0f);
        ggml_tensor* img = input(g, f, "img", {96, 16, 1});
        ggml_tensor* txt = input(g, f, "txt", {96, 5, 1});
        ggml_tensor* vec = input(g, f, "vec", {96, 1});
        ggml_tensor* x   = input(g, f, "x", {96, 21, 1});
        auto out         = dbl.forward(&g.rctx, img, txt, vec, pe, nullptr, {}, {});
        bt::expect_near_all(g.compute(out.first), f.value(std::string(l.name) + ".double.img"), kTol, "double img");
        bt::expect_near_all(g.compute(out.second), f.value(std::string(l.name) + ".double.txt"), kTol, "double txt");
        bt::expect_near_all(g.compute(sgl.forward(&g.rctx, x, vec, pe, nullptr, {})),
                            f.value(std::string(l.name) + ".single"), kTol, "single");
    }
}

// The same double block through flash attention (F16 keys and values): close, not exact.
TEST(FluxBlocksTest, FlashAttentionRouteAgrees) {
    const Fixture& f    = blocks_fixture();
    const Rope::Ids ids = Flux::build_position_ids(6, 5, 2, 1, 3, 5, {}, 1.0f, Rope::RefSizes{{4, 4}, {2, 6}},
                                                   Rope::RefIndexMode::FIXED, false, nullptr);
    bt::Graph g(size_t{256} << 20);
    g.rctx.use_flash_attention = true;
    Flux::SingleStreamBlock sgl(96, 3, 0, false, false, true, 4.0f, false, false);
    flux_test::fill_block(g, sgl, "flux1.single_blocks.0");
    ggml_tensor* out = sgl.forward(&g.rctx, input(g, f, "x", {96, 21, 1}), input(g, f, "vec", {96, 1}),
                                   rotary_input(g, ids, {8, 12, 12}, 10000.0f), nullptr, {});
    EXPECT_TRUE(bt::graph_has_op(g.ctx(), out, GGML_OP_FLASH_ATTN_EXT));
    bt::expect_near_all(g.compute(out), f.value("flux1.single"), 5e-3f, "flash single");
}

TEST(FluxBlocksTest, FullSizeLayouts) {
    bt::CtxHolder h(true, size_t{16} << 20);
    auto shape = [&](GGMLBlock& b, const std::string& name) {
        std::map<std::string, ggml_tensor*> t;
        b.collect_param_tensors(t, "b");
        auto it = t.find("b." + name);
        return it == t.end() ? std::vector<int64_t>{} : bt::extents(it->second);
    };
    for (bool wide : {false, true}) {
        Flux::SingleStreamBlock s(3072, 24, 0, false, false, true, 4.0f, false, wide);
        s.init(h.ctx, {}, "b");
        EXPECT_EQ(shape(s, "linear1.weight"), (std::vector<int64_t>{3072, wide ? 33792 : 21504}));
        EXPECT_EQ(shape(s, "linear2.weight"), (std::vector<int64_t>{15360, 3072}));
        EXPECT_EQ(shape(s, "modulation.lin.weight"), (std::vector<int64_t>{3072, 9216}));
    }
    Flux::SingleStreamBlock yak(3072, 24, 0, false, false, true, 4.0f, true, false);
    yak.init(h.ctx, {}, "b");
    EXPECT_EQ(shape(yak, "linear1.weight"), (std::vector<int64_t>{3072, 33792}));

    // Modulation bias stays on without the block's bias; pruned and shared blocks have none.
    Flux::DoubleStreamBlock d(3072, 24, 0, false, false, false, false, 3.0f, false, true);
    d.init(h.ctx, {}, "b");
    EXPECT_EQ(shape(d, "img_mod.lin.bias"), (std::vector<int64_t>{18432}));
    EXPECT_EQ(shape(d, "img_mlp.0.weight"), (std::vector<int64_t>{3072, 18432}));
    EXPECT_TRUE(shape(d, "img_mlp.0.bias").empty());
    EXPECT_TRUE(shape(d, "img_attn.qkv.bias").empty());
    EXPECT_TRUE(shape(d, "img_attn.proj.bias").empty());
    EXPECT_FALSE(Flux::DoubleStreamBlock(64, 1, 0, true, true, false, true, 4.0f, false, false).blocks.count("img_mod"));
    EXPECT_FALSE(Flux::DoubleStreamBlock(64, 1, 0, true, false, true, true, 4.0f, false, false).blocks.count("txt_mod"));
    EXPECT_FALSE(Flux::SingleStreamBlock(64, 1, 0, true, false, true, 4.0f, false, false).blocks.count("modulation"));

    Flux::LastLayer by_patch(64, 2, 16, false, true, 0), by_volume(64, 7, 16, true, true, 4);
    by_patch.init(h.ctx, {}, "b");
    by_volume.init(h.ctx, {}, "b");
    EXPECT_EQ(shape(by_patch, "linear.weight"), (std::vector<int64_t>{64, 64}));
    EXPECT_EQ(shape(by_volume, "linear.weight"), (std::vector<int64_t>{64, 64}));
    EXPECT_FALSE(by_volume.blocks.count("adaLN_modulation.1"));

    // "scale" is F32 whatever the file stores.
    String2TensorStorage f16;
    f16["n.scale"] = bt::storage_entry("n.scale", GGML_TYPE_F16, {128});
    Flux::RMSNorm norm(128, 1e-6f);
    norm.init(h.ctx, f16, "n");
    EXPECT_EQ(norm.params.at("scale")->type, GGML_TYPE_F32);

    PuLIDPerceiverAttentionCA ca(3072, 128, 16, 2048);
    ca.init(h.ctx, {}, "b");
    EXPECT_EQ(shape(ca, "to_q.weight"), (std::vector<int64_t>{3072, 2048}));
    EXPECT_EQ(shape(ca, "to_kv.weight"), (std::vector<int64_t>{2048, 4096}));
    EXPECT_EQ(shape(ca, "to_out.weight"), (std::vector<int64_t>{2048, 3072}));
    EXPECT_EQ(shape(ca, "norm1.bias"), (std::vector<int64_t>{2048}));
    EXPECT_TRUE(shape(ca, "to_q.bias").empty());

    SefiImage::SefiDualTimestepEmbeddings dual(256, 3072);
    dual.init(h.ctx, {}, "b");
    EXPECT_EQ(shape(dual, "semantic_embedder.linear_1.weight"), (std::vector<int64_t>{256, 1536}));
    EXPECT_EQ(shape(dual, "texture_embedder.linear_2.weight"), (std::vector<int64_t>{1536, 1536}));
    EXPECT_TRUE(shape(dual, "texture_embedder.linear_2.bias").empty());

    Flux::NerfGLUBlock glu(3072, 64, 4);
    Flux::NerfEmbedder emb(3, 64, 8);
    glu.init(h.ctx, {}, "b");
    emb.init(h.ctx, {}, "b");
    EXPECT_EQ(shape(glu, "param_generator.weight"), (std::vector<int64_t>{3072, 49152}));
    EXPECT_EQ(shape(emb, "embedder.0.weight"), (std::vector<int64_t>{67, 64}));
}

TEST(FluxBlocksDeathTest, OddSefiEmbeddingWidthStops) {
    EXPECT_DEATH(SefiImage::SefiDualTimestepEmbeddings(256, 3071), "embedding_dim % 2 == 0");
}

TEST(FluxBlocksTest, ModulationEntries) {
    bt::Graph g;
    Flux::Modulation single(8, false, true), dbl(8, true, true);
    flux_test::fill_block(g, single, "s");
    flux_test::fill_block(g, dbl, "d");
    ggml_tensor* vec = g.input({8, 1}, 1.0);
    auto s           = single.forward(&g.rctx, vec);
    auto d           = dbl.forward(&g.rctx, vec);
    ASSERT_EQ(s.size(), 2u);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_TRUE(s[0].shift && s[0].scale && s[0].gate);
    EXPECT_FALSE(s[1].shift || s[1].scale || s[1].gate);
    EXPECT_TRUE(d[1].shift && d[1].scale && d[1].gate);
    // Chunk k holds output features k·E .. (k+1)·E - 1 of "lin".
    const auto lin = g.compute(std::static_pointer_cast<UnaryBlock>(dbl.blocks.at("lin"))
                                   ->forward(&g.rctx, ggml_silu(g.ctx(), vec)));
    const auto gate1 = g.compute(ggml_cont(g.ctx(), d[1].gate));
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(gate1[i], lin[5 * 8 + i]);
}

// A pruned block reads its rows of the approximator output: given those rows as its
// modulation lists it computes the same, and given lists it ignores vec.
TEST(FluxBlocksTest, PrunedModulationRows) {
    bt::Graph g(size_t{128} << 20);
    const int64_t e = 32, rows = 344;
    ggml_tensor* vec  = g.input({e, 1, rows}, 3.0);
    ggml_tensor* junk = g.input({e, 1, rows}, 4.0);
    const Rope::Ids ids = Flux::build_position_ids(2, 4, 2, 1, 3, 2, {}, 1.0f, Rope::RefSizes{},
                                                   Rope::RefIndexMode::FIXED, false, nullptr);
    ggml_tensor* pe  = rotary_input(g, ids, {8, 12, 12}, 10000.0f);
    ggml_tensor* img = g.input({e, 2, 1}, 5.0);
    ggml_tensor* txt = g.input({e, 2, 1}, 6.0);
    auto rows_of     = [&](int64_t first, bool two) {
        std::vector<Flux::ModulationOut> m(2);
        for (int k = 0; k < (two ? 2 : 1); ++k) {
            m[k] = {Flux::modulation_row(g.ctx(), vec, first + 3 * k), Flux::modulation_row(g.ctx(), vec, first + 3 * k + 1),
                    Flux::modulation_row(g.ctx(), vec, first + 3 * k + 2)};
        }
        return m;
    };

    Flux::SingleStreamBlock single(e, 1, 37, true, false, true, 2.0f, false, false);
    flux_test::fill_block(g, single, "s");
    ggml_tensor* x = ggml_concat(g.ctx(), txt, img, 1);
    bt::expect_near_all(g.compute(single.forward(&g.rctx, x, vec, pe, nullptr, {})),
                        g.compute(single.forward(&g.rctx, x, junk, pe, nullptr, rows_of(111, false))), 0.0f,
                        "single block 37: rows 111..113");

    Flux::DoubleStreamBlock dbl(e, 1, 18, true, true, false, true, 2.0f, false, false);
    flux_test::fill_block(g, dbl, "d");
    auto pruned = dbl.forward(&g.rctx, img, txt, vec, pe, nullptr, {}, {});
    auto listed = dbl.forward(&g.rctx, img, txt, junk, pe, nullptr, rows_of(222, true), rows_of(336, true));
    bt::expect_near_all(g.compute(pruned.first), g.compute(listed.first), 0.0f, "double 18 image rows 222..227");
    bt::expect_near_all(g.compute(pruned.second), g.compute(listed.second), 0.0f, "double 18 text rows 336..341");

    // The last layer takes rows R-2 (shift) and R-1 (scale): with the rows exchanged it differs.
    Flux::LastLayer last(e, 1, 4, true, true, 0);
    flux_test::fill_block(g, last, "l");
    const auto got = g.compute(last.forward(&g.rctx, img, vec));
    ggml_tensor* shift = Flux::modulation_row(g.ctx(), vec, 342);
    ggml_tensor* scale = Flux::modulation_row(g.ctx(), vec, 343);
    ggml_tensor* norm  = ggml_norm(g.ctx(), img, 1e-6f);
    ggml_tensor* want  = std::static_pointer_cast<UnaryBlock>(last.blocks.at("linear"))
                            ->forward(&g.rctx, Flux::modulate(g.ctx(), norm, shift, scale));
    bt::expect_near_all(got, g.compute(want), 0.0f, "last layer rows 342, 343");
}

TEST(FluxChromaTest, ApproximatorMatchesTorch) {
    const Fixture f = read_fixture("chroma.txt");
    bt::Graph g(size_t{64} << 20);
    Flux::ChromaApproximator appr(64, 96, 32);
    flux_test::fill_block(g, appr, "approximator");
    flux_test::expect_same_tensors(appr, "approximator", f, "approximator.");
    ggml_tensor* x = input(g, f, "approximator.input", {64, 6, 1});
    bt::expect_near_all(g.compute(appr.forward(&g.rctx, x)), f.value("approximator.output"), kTol, "approximator");
}

Flux::FluxConfig small_config(SDVersion version) {
    Flux::FluxConfig c;
    c.version             = version;
    c.in_channels         = 16;
    c.out_channels        = 16;
    c.context_in_dim      = 32;
    c.hidden_size         = 96;
    c.num_heads           = 3;
    c.depth               = 2;
    c.depth_single_blocks = 2;
    c.axes_dim            = {8, 12, 12};
    c.axes_dim_sum        = 32;
    c.guidance_embed      = false;
    c.vec_in_dim          = 0;
    return c;
}

// The network with the approximator of the test width in place of the published 5120.
void use_small_approximator(Flux::Flux& net) {
    ASSERT_TRUE(net.blocks.count("distilled_guidance_layer"));
    net.blocks["distilled_guidance_layer"] = std::make_shared<Flux::ChromaApproximator>(64, net.config.hidden_size, 32);
}

std::vector<float> mod_indices() {
    std::vector<float> v(344);
    for (int i = 0; i < 344; ++i) v[i] = static_cast<float>(i);
    return v;
}

TEST(FluxChromaTest, ChromaForwardWithTextMaskMatchesTorch) {
    const Fixture f = read_fixture("chroma.txt");
    Flux::FluxConfig c = small_config(VERSION_FLUX);
    c.is_chroma        = true;
    Flux::Flux net(c);
    for (const char* absent : {"time_in", "vector_in", "guidance_in"}) EXPECT_FALSE(net.blocks.count(absent)) << absent;
    EXPECT_FALSE(net.blocks.at("final_layer")->blocks.count("adaLN_modulation.1"));
    use_small_approximator(net);
    bt::Graph g(size_t{256} << 20);
    flux_test::fill_block(g, net, "model.diffusion_model");
    flux_test::expect_same_tensors(net, "model.diffusion_model", f, "model.diffusion_model.");
    const Rope::Ids ids = Flux::build_position_ids(4, 6, 2, 1, 3, 5, {}, 1.0f, Rope::RefSizes{},
                                                   Rope::RefIndexMode::FIXED, false, nullptr);
    for (bool masked : {true, false}) {
        SCOPED_TRACE(masked ? "masked" : "unmasked");
        ggml_tensor* x    = input(g, f, "x", {6, 4, 4, 1});
        ggml_tensor* ctx  = input(g, f, "context", {32, 5, 1});
        ggml_tensor* mask = masked ? input(g, f, "mask", {5}) : nullptr;
        ggml_tensor* out  = net.forward(&g.rctx, x, input(g, {0.6f}, {1}), ctx, nullptr, mask, input(g, {0.0f}, {1}),
                                        1.0f, rotary_input(g, ids, c.axes_dim, 10000.0f), input(g, mod_indices(), {344}),
                                        nullptr, {}, {}, nullptr);
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{6, 4, 4}));
        bt::expect_near_all(g.compute(out), f.value(masked ? "output" : "output_unmasked"), kTol, "chroma");
    }
}

// A prompt shorter than the 512 positions through Chroma's conditioner as the drawing context makes
// it (the small T5 of the conditioner goldens) and on through the network with the mask it returns:
// the encoder sees the prompt and end token, the network the first padding token too.
TEST(FluxChromaTest, PromptThroughT5AndNetworkMatchesThePublishedPipeline) {
    const Fixture f = read_fixture("chroma_prompt.txt");
    auto backend    = graph_test::make_cpu_backend();
    auto manager    = std::make_shared<graph_test::RecordingManager>();
    auto text       = T5CLIPEmbedder::make_chroma(backend.get(), t5_test::catalogue(t5_test::small_config(false)),
                                                  manager, nullptr);
    ASSERT_TRUE(text->t5);
    const clip_test::BufferPtr t5_weights(t5_test::fill_runner(*text->t5, manager.get()));
    ConditionerParams prompt;
    prompt.text            = "a photo of a cat";
    const SDCondition cond = text->get_learned_condition(2, prompt);
    ASSERT_EQ(cond.context.shape(), (std::vector<int64_t>{96, 512, 1}));
    ASSERT_EQ(cond.vector.shape(), (std::vector<int64_t>{512}));

    Flux::FluxConfig c = small_config(VERSION_FLUX);
    c.is_chroma        = true;
    c.context_in_dim   = 96;
    Flux::Flux net(c);
    use_small_approximator(net);
    bt::Graph g(size_t{256} << 20);
    flux_test::fill_block(g, net, "model.diffusion_model");
    flux_test::expect_same_tensors(net, "model.diffusion_model", f, "model.diffusion_model.");
    const Rope::Ids ids = Flux::build_position_ids(4, 6, 2, 1, 3, 512, {}, 1.0f, Rope::RefSizes{},
                                                   Rope::RefIndexMode::FIXED, false, nullptr);
    ggml_tensor* out = net.forward(&g.rctx, input(g, f, "x", {6, 4, 4, 1}), input(g, {0.6f}, {1}),
                                   input(g, cond.context.values(), {96, 512, 1}), nullptr,
                                   input(g, cond.vector.values(), {512}), input(g, {0.0f}, {1}), 1.0f,
                                   rotary_input(g, ids, c.axes_dim, 10000.0f), input(g, mod_indices(), {344}),
                                   nullptr, {}, {}, nullptr);
    // Twice the forward tests' bound: in float the run lands 1.0e-4 of the largest output away.
    const float tol              = 2 * kTol;
    const std::vector<float> got = g.compute(out);
    bt::expect_near_all(got, f.value("output"), tol, "chroma prompt");
    // The reference's output on the states of an unmasked encoder lies well outside the tolerance.
    const std::vector<float>& unmasked = f.value("output_unmasked_encoder");
    ASSERT_EQ(unmasked.size(), got.size());
    float apart = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) apart = std::max(apart, std::abs(got[i] - unmasked[i]));
    EXPECT_GT(apart, 50 * tol);
}

TEST(FluxChromaTest, RadianceForwardMatchesTorch) {
    const Fixture f    = read_fixture("radiance.txt");
    Flux::FluxConfig c = small_config(VERSION_CHROMA_RADIANCE);
    c.is_chroma           = true;
    c.in_channels         = 3;
    c.out_channels        = 3;
    c.patch_size          = 16;
    c.depth               = 1;
    c.depth_single_blocks = 1;
    c.nerf_hidden_size    = 16;
    c.nerf_mlp_ratio      = 2;
    c.nerf_depth          = 2;
    c.nerf_max_freqs      = 8;
    c.x0_prediction       = true;
    Flux::Flux net(c);
    EXPECT_FALSE(net.blocks.count("final_layer"));
    EXPECT_FALSE(net.blocks.count("img_in"));
    use_small_approximator(net);
    bt::Graph g(size_t{256} << 20);
    g.rctx.conv2d_direct = true;  // F32 convolutions
    flux_test::fill_block(g, net, "model.diffusion_model");
    flux_test::expect_same_tensors(net, "model.diffusion_model", f, "model.diffusion_model.");

    bt::expect_near_all(Flux::pixel_position_table(4, 8), f.value("dct4"), 1e-6f, "pixel positions, patch 4");
    // A 30x20 picture is padded to 32x32: two rows and two columns of patches.
    const Rope::Ids ids = Flux::build_position_ids(32, 32, 16, 1, 3, 4, {}, 1.0f, Rope::RefSizes{},
                                                   Rope::RefIndexMode::FIXED, false, nullptr);
    ggml_tensor* out = net.forward(&g.rctx, input(g, f, "x", {30, 20, 3, 1}), input(g, {0.5f}, {1}),
                                   input(g, f, "context", {32, 4, 1}), nullptr, nullptr, input(g, {0.0f}, {1}), 1.0f,
                                   rotary_input(g, ids, c.axes_dim, 10000.0f), input(g, mod_indices(), {344}),
                                   input(g, Flux::pixel_position_table(16, 8), {64, 256}), {}, {}, nullptr);
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{32, 32, 3}));
    bt::expect_near_all(g.compute(out), f.value("output"), kTol, "radiance");
}

TEST(FluxExtensionsTest, SefiDualTimestepAndPulidMatchTorch) {
    const Fixture f = read_fixture("sefi_pulid.txt");
    bt::Graph g(size_t{64} << 20);
    SefiImage::SefiDualTimestepEmbeddings dual(256, 96);
    flux_test::fill_block(g, dual, "dual_time_embed");
    flux_test::expect_same_tensors(dual, "dual_time_embed", f, "dual_time_embed.");
    ggml_tensor* t = input(g, f, "timesteps", {2});
    ggml_tensor* ts = ggml_view_1d(g.ctx(), t, 1, 0);
    ggml_tensor* tt = ggml_view_1d(g.ctx(), t, 1, sizeof(float));
    bt::expect_near_all(g.compute(dual.forward(&g.rctx, ts, tt)), f.value("dual_time_embed.output"), kTol, "sefi");

    PuLIDPerceiverAttentionCA ca(96, 16, 4, 32);
    flux_test::fill_block(g, ca, "pulid_ca.0");
    flux_test::expect_same_tensors(ca, "pulid_ca.0", f, "pulid_ca.0.");
    g.rctx.use_flash_attention = true;  // never taken by this block
    ggml_tensor* out = ca.forward(&g.rctx, input(g, f, "identity", {32, 3, 1}), input(g, f, "latents", {96, 10, 1}));
    EXPECT_FALSE(bt::graph_has_op(g.ctx(), out, GGML_OP_FLASH_ATTN_EXT));
    bt::expect_near_all(g.compute(out), f.value("pulid_ca.output"), kTol, "pulid");
}

TEST(FluxTreeTest, FullSizeFluxDevLayout) {
    String2TensorStorage none;
    Flux::FluxConfig c = Flux::detect_flux_config(none, "model.diffusion_model", VERSION_FLUX);
    c.depth               = 19;
    c.depth_single_blocks = 38;
    c.guidance_embed      = true;
    Flux::Flux net(c);
    bt::CtxHolder h(true, size_t{16} << 20);
    net.init(h.ctx, none, "model.diffusion_model");
    std::map<std::string, ggml_tensor*> t;
    net.collect_param_tensors(t, "model.diffusion_model");
    EXPECT_EQ(t.size(), 780u);
    const std::string p = "model.diffusion_model.";
    EXPECT_EQ(bt::extents(t.at(p + "img_in.weight")), (std::vector<int64_t>{64, 3072}));
    EXPECT_EQ(bt::extents(t.at(p + "time_in.in_layer.weight")), (std::vector<int64_t>{256, 3072}));
    EXPECT_EQ(bt::extents(t.at(p + "vector_in.in_layer.weight")), (std::vector<int64_t>{768, 3072}));
    EXPECT_EQ(bt::extents(t.at(p + "guidance_in.out_layer.weight")), (std::vector<int64_t>{3072, 3072}));
    EXPECT_EQ(bt::extents(t.at(p + "txt_in.weight")), (std::vector<int64_t>{4096, 3072}));
    EXPECT_EQ(bt::extents(t.at(p + "double_blocks.18.img_mlp.0.weight")), (std::vector<int64_t>{3072, 12288}));
    EXPECT_EQ(bt::extents(t.at(p + "double_blocks.0.txt_attn.norm.key_norm.scale")), (std::vector<int64_t>{128}));
    EXPECT_EQ(bt::extents(t.at(p + "single_blocks.37.linear1.weight")), (std::vector<int64_t>{3072, 21504}));
    EXPECT_EQ(bt::extents(t.at(p + "final_layer.linear.weight")), (std::vector<int64_t>{3072, 64}));
    EXPECT_EQ(bt::extents(t.at(p + "final_layer.adaLN_modulation.1.weight")), (std::vector<int64_t>{3072, 6144}));

    // PuLID: one block after every second double and every fourth single block, 10 + 10.
    c.use_pulid = true;
    EXPECT_EQ(Flux::Flux::pulid_block_count(c), 20);
    Flux::Flux with_pulid(c);
    EXPECT_TRUE(with_pulid.blocks.count("pulid_ca.19"));
    EXPECT_FALSE(with_pulid.blocks.count("pulid_ca.20"));

    // Flux.2: shared modulations, no biases; SeFi: the dual timestep embedder instead of time_in.
    Flux::FluxConfig f2 = Flux::detect_flux_config(none, "m", VERSION_FLUX2);
    f2.depth = f2.depth_single_blocks = 1;
    Flux::Flux flux2(f2);
    for (const char* name : {"double_stream_modulation_img", "double_stream_modulation_txt", "single_stream_modulation"}) {
        EXPECT_TRUE(flux2.blocks.count(name)) << name;
    }
    EXPECT_FALSE(flux2.blocks.at("double_blocks.0")->blocks.count("img_mod"));
    EXPECT_FALSE(flux2.blocks.count("vector_in"));
    Flux::Flux sefi(Flux::detect_flux_config(none, "m", VERSION_SEFI_IMAGE));
    EXPECT_TRUE(sefi.blocks.count("dual_time_embed"));
    EXPECT_FALSE(sefi.blocks.count("time_in"));
    Flux::FluxConfig ovis = Flux::detect_flux_config(none, "m", VERSION_OVIS_IMAGE);
    ovis.depth = 1;
    Flux::Flux ovis_net(ovis);
    EXPECT_TRUE(ovis_net.blocks.count("txt_norm"));
    EXPECT_TRUE(ovis_net.blocks.at("double_blocks.0")->blocks.at("img_mlp")->blocks.count("gate_proj"));
}

// Cut points of the prelude and every block; skipped blocks leave theirs out, and PuLID with a
// skip list is switched off for the call with a warning.
TEST(FluxTreeTest, CutPointsSkipLayersAndPulid) {
    Flux::FluxConfig c = small_config(VERSION_FLUX);
    c.hidden_size      = 128;
    c.num_heads        = 1;
    c.axes_dim         = {16, 56, 56};
    c.axes_dim_sum     = 128;
    c.vec_in_dim       = 8;
    c.use_pulid        = true;
    Flux::Flux net(c);
    bt::CtxHolder h(true, size_t{256} << 20);
    net.init(h.ctx, {}, "m");
    auto cuts = [&](const std::vector<int>& skip, bool identity) {
        GGMLRunnerContext rctx;
        rctx.ctx         = h.ctx;
        ggml_tensor* out = net.forward(
            &rctx, ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 4, 4, 4, 1), ggml_new_tensor_1d(h.ctx, GGML_TYPE_F32, 1),
            ggml_new_tensor_3d(h.ctx, GGML_TYPE_F32, 32, 3, 1), nullptr, ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 8, 1),
            nullptr, 1.0f, ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 2, 2, 64, 7), nullptr, nullptr, {}, skip,
            identity ? ggml_new_tensor_3d(h.ctx, GGML_TYPE_F32, 2048, 2, 1) : nullptr);
        return dit_golden::graph_cuts(h.ctx, out);
    };
    const std::set<std::string> all = {"flux.prelude|img|",          "flux.prelude|txt|",
                                       "flux.prelude|vec|",          "flux.double_blocks.0|img|",
                                       "flux.double_blocks.0|txt|",  "flux.double_blocks.1|img|",
                                       "flux.double_blocks.1|txt|",  "flux.single_blocks.0|txt_img|",
                                       "flux.single_blocks.1|txt_img|"};
    EXPECT_EQ(cuts({}, false), all);
    std::set<std::string> with_pulid = all;
    with_pulid.insert("flux.pulid_ca.0|img|");
    with_pulid.insert("flux.pulid_ca.1|txt_img|");
    EXPECT_EQ(cuts({}, true), with_pulid);
    LogCapture log;
    std::set<std::string> skipped = all;
    skipped.erase("flux.double_blocks.1|img|");
    skipped.erase("flux.double_blocks.1|txt|");
    skipped.erase("flux.single_blocks.0|txt_img|");
    EXPECT_EQ(cuts({1, 2}, true), skipped);
    EXPECT_TRUE(log.contains("PuLID + skip_layers is not supported; disabling PuLID for this generation.", SD_LOG_WARN));
}

}  // namespace
