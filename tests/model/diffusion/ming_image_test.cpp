// The Ming-Image network against the PyTorch reference (tools/gen_ming_image_goldens.py,
// tests/data/ming_image/blocks.txt): the modulated block with separate and fused projections (one
// key/value head), the unmodulated block, the final layer and two small networks (an odd latent
// with separate projections, fused projections with grouped heads) with their position ids and
// graph cuts; a fused file made of the separate weights gives the same output; the catalogue
// detection and its log line; the runner from a catalogue reproducing the reference, its
// refusals and its broken-call assertions; the configurations refused at construction; the
// position ids of the edge cases.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/diffusion/ming_image.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/ming_image_test_util.h"
#include "support/param_fill.h"

namespace ming_image_test {
namespace {

using flux_test::fill_block;
using flux_test::input;

const std::string kPrefix = "model.diffusion_model";
constexpr float kTol      = 2e-4f;

const std::vector<float>& golden(const std::string& name) {
    return dit_golden::record("ming_image/blocks.txt", name);
}

MingImage::MingImageConfig small_config(bool separate, int64_t kv_heads) {
    return ming_test::small_network_config(separate, kv_heads);
}

ggml_tensor* rotary(bt::Graph& g, const Rope::Ids& ids) {
    return dit_golden::rotary_input(g, ids, 256.0f, {32, 48, 48});
}

String2TensorStorage catalogue_of(GGMLBlock& block) { return ming_test::block_catalogue(block, kPrefix); }

TEST(MingImageBlocksTest, BlocksMatchTorch) {
    const Rope::Ids ids = MingImage::ming_image_position_ids(4, 6, 2, 6);
    EXPECT_EQ(dit_golden::flat_ids(ids), golden("block.ids"));
    struct Case {
        const char* name;
        bool separate;
        int64_t kv_heads;
    };
    for (const Case& c : {Case{"block.sep", true, 2}, Case{"block.fused", false, 1}}) {
        SCOPED_TRACE(c.name);
        bt::Graph g(size_t{128} << 20);
        auto block = MingImage::ming_image_block(small_config(c.separate, c.kv_heads), true);
        fill_block(g, *block, "blk");
        ggml_tensor* out =
            block->forward(&g.rctx, g.input({256, 12, 1}, 3.0), rotary(g, ids), nullptr, g.input({256, 1}, 5.0));
        bt::expect_near_all(g.compute(out), golden(c.name), kTol, c.name);
    }
    bt::Graph g(size_t{128} << 20);
    auto plain = MingImage::ming_image_block(small_config(true, 2), false);
    fill_block(g, *plain, "plain");
    EXPECT_EQ(plain->blocks.count("adaLN_modulation.0"), 0u);
    ggml_tensor* plain_out = plain->forward(&g.rctx, g.input({256, 12, 1}, 3.0), rotary(g, ids), nullptr, nullptr);
    bt::expect_near_all(g.compute(plain_out), golden("block.plain"), kTol, "plain");
    ZImage::FinalLayer final_layer(256, 2, 4);
    fill_block(g, final_layer, "final");
    bt::expect_near_all(g.compute(final_layer.forward(&g.rctx, g.input({256, 12, 1}, 3.0), g.input({256, 1}, 5.0))),
                        golden("final"), kTol, "final");
}

struct NetCase {
    const char* name;
    bool separate;
    int64_t kv_heads;
    std::vector<int64_t> x_shape;
};
const NetCase kNetCases[] = {{"sep", true, 2, {9, 7, 4, 1}}, {"fused", false, 1, {8, 6, 4, 1}}};

TEST(MingImageNetworkTest, SmallNetworksMatchTorch) {
    for (const auto& c : kNetCases) {
        SCOPED_TRACE(c.name);
        bt::Graph g(size_t{256} << 20);
        MingImage::MingImageModel net(small_config(c.separate, c.kv_heads));
        fill_block(g, net, kPrefix);
        const std::string head = std::string("net.") + c.name;
        const Rope::Ids ids    = MingImage::ming_image_position_ids(c.x_shape[0], c.x_shape[1], 2, 8);
        EXPECT_EQ(dit_golden::flat_ids(ids), golden(head + ".ids"));
        ggml_tensor* out = net.forward(&g.rctx, input(g, golden(head + ".x"), c.x_shape), input(g, {500.0f}, {1}),
                                       input(g, golden("net.query"), {40, 5, 1}),
                                       input(g, golden("net.direct"), {256, 3, 1}), rotary(g, ids));
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{c.x_shape[0], c.x_shape[1], 4}));
        bt::expect_near_all(g.compute(out), golden(head + ".out"), kTol, "output");
        EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), out),
                  (std::set<std::string>{"ming_image.context_refiner.0|txt|", "ming_image.noise_refiner.0|img|",
                                         "ming_image.layers.0|combined|", "ming_image.layers.1|combined|"}));
    }
}

// The fused file holds the rows of to_q, to_k and to_v one after the other in "qkv" and to_out.0 as
// "out": both layouts give the same output.
TEST(MingImageNetworkTest, FusedAndSeparateProjectionsAgree) {
    bt::Graph g(size_t{256} << 20);
    MingImage::MingImageModel separate(small_config(true, 1));
    MingImage::MingImageModel fused(small_config(false, 1));
    fill_block(g, separate, kPrefix);
    fused.init(g.ctx(), {}, kPrefix);
    std::map<std::string, ggml_tensor*> sep_tensors, fused_tensors;
    separate.collect_param_tensors(sep_tensors, kPrefix);
    fused.collect_param_tensors(fused_tensors, kPrefix);
    auto values = [&](const std::string& name) { return bt::Graph::read(sep_tensors.at(name)); };
    auto ends_with = [](const std::string& s, const std::string& suffix) {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    for (auto& [name, t] : fused_tensors) {
        std::vector<float> v;
        if (ends_with(name, "attention.qkv.weight")) {
            const std::string base = name.substr(0, name.size() - std::string("qkv.weight").size());
            for (const char* part : {"to_q.weight", "to_k.weight", "to_v.weight"}) {
                const std::vector<float> p = values(base + part);
                v.insert(v.end(), p.begin(), p.end());
            }
        } else if (ends_with(name, "attention.out.weight")) {
            v = values(name.substr(0, name.size() - std::string("out.weight").size()) + "to_out.0.weight");
        } else {
            ASSERT_EQ(sep_tensors.count(name), 1u) << name;
            v = values(name);
        }
        bt::Graph::set(t, v);
    }
    const Rope::Ids ids = MingImage::ming_image_position_ids(8, 6, 2, 8);
    auto run = [&](MingImage::MingImageModel& net) {
        return g.compute(net.forward(&g.rctx, input(g, golden("net.fused.x"), {8, 6, 4, 1}), input(g, {500.0f}, {1}),
                                     input(g, golden("net.query"), {40, 5, 1}),
                                     input(g, golden("net.direct"), {256, 3, 1}), rotary(g, ids)));
    };
    bt::expect_near_all(run(fused), run(separate), 1e-5f, "fused vs separate");
}

TEST(MingImageConfigTest, DetectionFromCatalogue) {
    for (const auto& c : kNetCases) {
        SCOPED_TRACE(c.name);
        MingImage::MingImageModel net(small_config(c.separate, c.kv_heads));
        const String2TensorStorage map = catalogue_of(net);
        LogCapture log;
        const auto cfg = MingImage::detect_ming_image_config(map, kPrefix);
        EXPECT_EQ(cfg.separate_qkv, c.separate);
        EXPECT_EQ(cfg.hidden_size, 256);
        EXPECT_EQ(cfg.in_channels, 4);
        EXPECT_EQ(cfg.out_channels, 4);
        EXPECT_EQ(cfg.cap_feat_dim, 40);
        EXPECT_EQ(cfg.num_layers, 2);
        EXPECT_EQ(cfg.num_refiner_layers, 1);
        EXPECT_EQ(cfg.head_dim, 128);
        EXPECT_EQ(cfg.num_heads, 2);
        // Key/value heads come from the fused rows only; separate files keep the default.
        EXPECT_EQ(cfg.num_kv_heads, c.separate ? 30 : 1);
        EXPECT_TRUE(log.contains("z_image: num_layers = 2, num_refiner_layers = 1, hidden_size = 256, num_heads = 2",
                                 SD_LOG_DEBUG));
    }
    // An empty catalogue keeps the published sizes and the separate projections.
    const auto d = MingImage::detect_ming_image_config({}, kPrefix);
    EXPECT_EQ(d.num_layers, 30);
    EXPECT_EQ(d.num_refiner_layers, 2);
    EXPECT_EQ(d.hidden_size, 3840);
    EXPECT_TRUE(d.separate_qkv);
    // Only the exact name under the prefix switches to fused projections.
    String2TensorStorage other;
    other["text_encoders.llm.layers.0.attention.qkv.weight"] =
        bt::storage_entry("text_encoders.llm.layers.0.attention.qkv.weight", GGML_TYPE_F32, {256, 512});
    EXPECT_TRUE(MingImage::detect_ming_image_config(other, kPrefix).separate_qkv);
}

TEST(MingImagePositionsTest, EdgeCases) {
    // 256 query and 20 direct tokens: Lg 276, Lc 288, picture index 289.
    const Rope::Ids a = MingImage::ming_image_position_ids(4, 4, 2, 276);
    ASSERT_EQ(a.size(), 276u + 4u);
    EXPECT_EQ(a[275], (std::vector<float>{276, 0, 0}));
    EXPECT_EQ(a[276], (std::vector<float>{289, 0, 0}));
    EXPECT_EQ(a[279], (std::vector<float>{289, 1, 1}));
    // Lg already a multiple of 32: index Lg + 1.
    const Rope::Ids b = MingImage::ming_image_position_ids(2, 2, 2, 288);
    EXPECT_EQ(b.back(), (std::vector<float>{289, 0, 0}));
    // Odd sides round up.
    EXPECT_EQ(MingImage::ming_image_position_ids(5, 3, 2, 1).size(), 1u + 3u * 2u);
}

struct MingCall {
    sd::Tensor<float> x, t, query, direct;
    TensorFList refs;
    DiffusionParams params;
    MingImageExtra extra;
    MingCall()
        : x({8, 6, 4, 1}, golden("net.fused.x")),
          t({1}, std::vector<float>{500.0f}),
          query({40, 5, 1}, golden("net.query")),
          direct({256, 3, 1}, golden("net.direct")) {
        extra.direct_condition = &direct;
        params.x               = &x;
        params.timesteps       = &t;
        params.context         = &query;
        params.extra           = extra;
    }
};

using CatalogueRunner = ming_test::NetworkRunner;

// Key/value heads are detected from fused projections only (separate files keep the published
// 30), so the small runner is built from a fused catalogue.
TEST(MingImageRunnerTest, ComputeFromCatalogueMatchesTorchAndRefuses) {
    MingImage::MingImageModel layout(small_config(false, 1));
    CatalogueRunner r(catalogue_of(layout));
    EXPECT_EQ(r.runner->describe(), "ming_image");
    MingCall call;
    const sd::Tensor<float> out = r.runner->compute(2, call.params);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{8, 6, 4, 1}));
    bt::expect_near_all(out.values(), golden("net.fused.out"), kTol, "runner");
    // 8 condition tokens and 4 x 3 picture tokens, without pad rows.
    EXPECT_EQ(r.runner->pe_vec.size(), static_cast<size_t>((8 + 12) * 2 * 128));

    // An empty reference list is accepted; one reference is refused.
    call.params.ref_latents = &call.refs;
    EXPECT_FALSE(r.runner->compute(2, call.params).empty());
    call.refs.push_back(call.x);
    {
        LogCapture log;
        EXPECT_TRUE(r.runner->compute(2, call.params).empty());
        EXPECT_TRUE(log.contains("Ming-Image reference-image conditioning is not supported", SD_LOG_ERROR));
    }
    call.refs.clear();
    {
        // Conditions of another width than the network's are refused, not run.
        MingCall wide;
        const sd::Tensor<float> direct({128, 3, 1}, std::vector<float>(384, 0.0f));
        wide.params.extra = MingImageExtra{&direct};
        LogCapture log;
        EXPECT_TRUE(r.runner->compute(2, wide.params).empty());
        EXPECT_TRUE(log.contains("Ming-Image conditions of widths 40 and 128 do not fit the network (40 and 256)",
                                 SD_LOG_ERROR));
    }
    struct Missing {
        bool query, direct;
    };
    for (const Missing m : {Missing{true, false}, Missing{false, true}}) {
        MingCall broken;
        if (m.query) broken.params.context = nullptr;
        if (m.direct) broken.params.extra = MingImageExtra{};
        LogCapture log;
        EXPECT_TRUE(r.runner->compute(2, broken.params).empty());
        EXPECT_TRUE(log.contains("Ming-Image requires both query and direct text conditions", SD_LOG_ERROR));
    }
}

// Configurations the Z-Image blocks cannot run are refused at construction; a width below 256 is
// served, the time embedding following the model width.
TEST(MingImageRunnerTest, UnservableConfigurationsAreRefused) {
    auto backend        = graph_test::make_cpu_backend();
    const std::string p = kPrefix + ".";
    struct Row {
        std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
        const char* message;  // null: built
    };
    const Row rows[] = {
        {{{"layers.123456789.ffn_norm1.weight", {3840}}}, "names Z-Image block 123456789, but the family has at most 60"},
        {{{"layers.0.attention.q_norm.weight", {64}}}, "z_image: attention heads of 64 cannot take the 128-wide"},
        // Separate projections keep the published 30 key/value heads, which 2 query heads cannot share.
        {{{"x_embedder.weight", {16, 256}}, {"layers.0.attention.q_norm.weight", {128}}},
         "z_image: 2 query heads cannot share 30 key/value heads"},
        {{{"x_embedder.weight", {16, 128}},
          {"layers.0.attention.q_norm.weight", {128}},
          {"layers.0.attention.qkv.weight", {128, 384}}},
         nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message != nullptr ? r.message : "built");
        String2TensorStorage map;
        for (const auto& [name, ne] : r.tensors) map[p + name] = bt::storage_entry(p + name, GGML_TYPE_F32, ne);
        try {
            MingImage::MingImageRunner net(backend.get(), map, kPrefix, nullptr);
            EXPECT_EQ(r.message, nullptr) << "built";
            EXPECT_EQ(net.config.adaln_dim(), 128);
        } catch (const std::runtime_error& e) {
            ASSERT_NE(r.message, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

TEST(MingImageRunnerDeathTest, BrokenCallsStop) {
    MingImage::MingImageModel layout(small_config(false, 1));
    CatalogueRunner r(catalogue_of(layout));
    MingCall call;
    call.params.extra = LLaDAImageExtra{};
    EXPECT_DEATH(r.runner->compute(1, call.params), "extra != nullptr");
    MingCall two;
    const sd::Tensor<float> x2({8, 6, 4, 2}, std::vector<float>(8 * 6 * 4 * 2, 0.0f));
    two.params.x = &x2;
    EXPECT_DEATH(r.runner->compute(1, two.params), "x->ne.3. == 1");
}

}  // namespace
}  // namespace ming_image_test
