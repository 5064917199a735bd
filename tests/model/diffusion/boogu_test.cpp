// The Boogu Image transformer against the PyTorch reference (tools/gen_boogu_goldens.py,
// tests/data/boogu/blocks.txt): the timestep and caption embedding, the RMS modulation, the
// grouped-query attention, the gated feed-forward, the transformer block with and without
// modulation, the joint attention (text first), the double-stream block, the output norm, and
// small networks (an odd latent, two references, six references sharing the last index row, no
// double-stream layers) with their position ids and graph-cut marks, directly and through the
// runner built from a catalogue. Also: zero modulation leaves the gated blocks' inputs unchanged,
// the catalogue detection with its log line and the refused widths, and the caller's broken calls.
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
#include "model/common/rope.h"
#include "model/diffusion/boogu.h"
#include "model_io/model_loader.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/boogu_model_set.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

using flux_test::fill_block;
using flux_test::input;

const std::string kBooguPrefix = "model.diffusion_model";
constexpr float kBooguTol      = 2e-4f;
const std::vector<int> kBooguAxes = {8, 8, 8};

const std::vector<float>& boogu_golden(const std::string& name) {
    return dit_golden::record("boogu/blocks.txt", name);
}

ggml_tensor* boogu_rotary(bt::Graph& g, const Rope::Ids& ids) {
    return dit_golden::rotary_input(g, ids, 10000.0f, kBooguAxes);
}

// The small configuration of the goldens: the network of the small model set (96 wide, 4 heads of
// 24 over 2 key/value heads) with 4 latent channels and a caption width of 40.
Boogu::BooguImageParams boogu_small_params(int64_t double_layers = 1) {
    Boogu::BooguImageParams p      = boogu_set::network_params();
    p.in_channels = p.out_channels = 4;
    p.cap_feat_dim                 = 40;
    p.num_double_stream_layers     = double_layers;
    return p;
}

// Sets every parameter of the block whose name contains `part` to zero.
void zero_params(GGMLBlock& block, const std::string& prefix, const std::string& part) {
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    for (auto& [name, t] : tensors) {
        if (name.find(part) != std::string::npos) bt::Graph::set(t, std::vector<float>(ggml_nelements(t), 0.0f));
    }
}

TEST(BooguBlocksTest, EmbeddingModulationAttentionAndFeedForwardMatchTorch) {
    bt::Graph g;
    Boogu::LuminaCombinedTimestepCaptionEmbedding embed(96, 40, 256, 1e-5f, 1000.0f);
    fill_block(g, embed, "tce");
    const auto e = embed.forward(&g.rctx, input(g, {0.3f}, {1}), g.input({40, 5, 1}, 1.0));
    bt::expect_near_all(g.compute(e.first), boogu_golden("embed.temb"), kBooguTol, "temb");
    bt::expect_near_all(g.compute(e.second), boogu_golden("embed.caption"), kBooguTol, "caption");

    ggml_tensor* x    = g.input({96, 7, 1}, 2.0);
    ggml_tensor* temb = g.input({96, 1}, 3.0);
    const Rope::Ids ids = Boogu::boogu_image_position_ids(1, {}, 6, 4, 2);
    EXPECT_EQ(dit_golden::flat_ids(ids), boogu_golden("ids7"));
    Boogu::LuminaRMSNormZero mod(96, 96, 1e-5f);
    fill_block(g, mod, "rmz");
    const auto m = mod.forward(&g.rctx, x, temb);
    for (int i = 0; i < 4; ++i) {
        bt::expect_near_all(g.compute(m[static_cast<size_t>(i)]), boogu_golden("rmsnormzero." + std::to_string(i)),
                            kBooguTol, "modulation " + std::to_string(i));
    }
    Boogu::Attention attn(96, 24, 4, 2, 1e-5f);
    fill_block(g, attn, "attn");
    bt::expect_near_all(g.compute(attn.forward(&g.rctx, x, x, boogu_rotary(g, ids))), boogu_golden("attention"),
                        kBooguTol, "attention");
    Boogu::LuminaFeedForward ff(96, 384, 256);
    fill_block(g, ff, "ff");
    bt::expect_near_all(g.compute(ff.forward(&g.rctx, x)), boogu_golden("feed_forward"), kBooguTol, "feed-forward");
}

TEST(BooguBlocksTest, TransformerBlocksMatchTorch) {
    struct Case {
        const char* golden;
        const char* prefix;
        bool modulation;
    };
    for (const Case& c : {Case{"block.mod", "blk", true}, Case{"block.plain", "ctx", false}}) {
        SCOPED_TRACE(c.golden);
        bt::Graph g;
        Boogu::BooguImageTransformerBlock block(96, 4, 2, 256, c.modulation, 1e-5f);
        fill_block(g, block, c.prefix);
        ggml_tensor* pe = boogu_rotary(g, Boogu::boogu_image_position_ids(1, {}, 6, 4, 2));
        // The unmodulated block never reads a timestep embedding it is given.
        ggml_tensor* out = block.forward(&g.rctx, g.input({96, 7, 1}, 2.0), pe, g.input({96, 1}, 3.0));
        bt::expect_near_all(g.compute(out), boogu_golden(c.golden), kBooguTol, c.golden);
    }
}

// The two-stream inputs of the goldens: 6 picture tokens (a 2x3 grid) after 3 text tokens.
struct BooguStreams {
    explicit BooguStreams(bt::Graph& g)
        : img(g.input({96, 6, 1}, 4.0)),
          txt(g.input({96, 3, 1}, 5.0)),
          temb(g.input({96, 1}, 3.0)),
          pe(boogu_rotary(g, Boogu::boogu_image_position_ids(3, {}, 6, 4, 2))),
          img_pe(ggml_ext_slice(g.ctx(), pe, 3, 3, 9, true)) {}
    ggml_tensor *img, *txt, *temb, *pe, *img_pe;
};

TEST(BooguBlocksTest, JointAttentionDoubleStreamAndOutputNormMatchTorch) {
    bt::Graph g;
    BooguStreams in(g);
    ggml_tensor *img = in.img, *txt = in.txt, *temb = in.temb, *pe = in.pe, *img_pe = in.img_pe;
    EXPECT_EQ(dit_golden::flat_ids(Boogu::boogu_image_position_ids(3, {}, 6, 4, 2)), boogu_golden("ids9"));

    Boogu::BooguImageJointAttention joint(96, 24, 4, 2);
    fill_block(g, joint, "joint");
    ggml_tensor* j = joint.forward(&g.rctx, img, txt, pe);
    EXPECT_EQ(bt::extents(j), (std::vector<int64_t>{96, 9}));  // text tokens 0..2, then the picture
    bt::expect_near_all(g.compute(j), boogu_golden("joint"), kBooguTol, "joint");

    Boogu::BooguImageDoubleStreamBlock dbl(96, 4, 2, 256, 1e-5f);
    fill_block(g, dbl, "dbl");
    auto out = dbl.forward(&g.rctx, img, txt, pe, img_pe, temb);
    bt::expect_near_all(g.compute(out.first), boogu_golden("double.img"), kBooguTol, "double img");
    bt::expect_near_all(g.compute(out.second), boogu_golden("double.txt"), kBooguTol, "double txt");
    // Without the attention outputs (their output projections zeroed) the feed-forward branches are
    // those of the reference block whose attention results were replaced by zeros.
    zero_params(dbl, "dbl", "img_instruct_attn.to_out.0");
    zero_params(dbl, "dbl", "img_self_attn.to_out.0");
    out = dbl.forward(&g.rctx, img, txt, pe, img_pe, temb);
    bt::expect_near_all(g.compute(out.first), boogu_golden("double_noattn.img"), kBooguTol, "no attention img");
    bt::expect_near_all(g.compute(out.second), boogu_golden("double_noattn.txt"), kBooguTol, "no attention txt");

    Boogu::LuminaLayerNormContinuous norm(96, 96, 16);
    fill_block(g, norm, "nout");
    bt::expect_near_all(g.compute(norm.forward(&g.rctx, g.input({96, 7, 1}, 2.0), temb)), boogu_golden("norm_out"),
                        kBooguTol, "norm_out");
}

// The flash attention route (also taken for the sage switch where the back end has no sage kernel)
// serves the grouped key/value heads too: close to the reference (16-bit keys and values), not exact.
TEST(BooguBlocksTest, FlashAndSageAttentionRoutesAgree) {
    for (const bool sage : {false, true}) {
        SCOPED_TRACE(sage ? "sage" : "flash");
        bt::Graph g;
        g.rctx.use_flash_attention = !sage;
        g.rctx.use_sage_attention  = sage;
        BooguStreams in(g);
        Boogu::BooguImageDoubleStreamBlock dbl(96, 4, 2, 256, 1e-5f);
        fill_block(g, dbl, "dbl");
        auto out = dbl.forward(&g.rctx, in.img, in.txt, in.pe, in.img_pe, in.temb);
        // The CPU has no sage kernel: the sage switch falls back to the flash route.
        EXPECT_TRUE(bt::graph_has_op(g.ctx(), out.first, GGML_OP_FLASH_ATTN_EXT));
        bt::expect_near_all(g.compute(out.first), boogu_golden("double.img"), 5e-3f, "img");
        bt::expect_near_all(g.compute(out.second), boogu_golden("double.txt"), 5e-3f, "txt");
    }
}

// Every branch is gated by tanh of a modulation gate: with the modulation projections at zero the
// modulated blocks answer their inputs.
TEST(BooguBlocksTest, ZeroModulationKeepsTheInputs) {
    bt::Graph g;
    BooguStreams in(g);
    ggml_tensor *img = in.img, *txt = in.txt, *temb = in.temb, *pe = in.pe;
    Boogu::BooguImageTransformerBlock block(96, 4, 2, 256, true, 1e-5f);
    fill_block(g, block, "blk");
    zero_params(block, "blk", "norm1.linear");
    const std::vector<float> joined = g.compute(ggml_concat(g.ctx(), txt, img, 1));
    ggml_tensor* hidden             = input(g, joined, {96, 9, 1});
    bt::expect_near_all(g.compute(block.forward(&g.rctx, hidden, pe, temb)), joined, 1e-6f, "single");

    Boogu::BooguImageDoubleStreamBlock dbl(96, 4, 2, 256, 1e-5f);
    fill_block(g, dbl, "dbl");
    zero_params(dbl, "dbl", "norm1.linear");
    zero_params(dbl, "dbl", "norm2.linear");
    zero_params(dbl, "dbl", "norm3.linear");
    auto out = dbl.forward(&g.rctx, img, txt, pe, in.img_pe, temb);
    bt::expect_near_all(g.compute(out.first), bt::Graph::read(img), 1e-6f, "double img");
    bt::expect_near_all(g.compute(out.second), bt::Graph::read(txt), 1e-6f, "double txt");
}

TEST(BooguBlocksTest, DefaultLayout) {
    EXPECT_EQ(Boogu::lumina_ffn_width(4 * 3360, 256), 13568);
    EXPECT_EQ(Boogu::lumina_ffn_width(512, 256), 512);
    Boogu::BooguImageDoubleStreamBlock dbl(3360, 28, 7, 256, 1e-5f);
    bt::CtxHolder h(true, size_t{16} << 20);
    dbl.init(h.ctx, {}, "d");
    std::map<std::string, ggml_tensor*> t;
    dbl.collect_param_tensors(t, "d");
    EXPECT_EQ(bt::extents(t.at("d.img_feed_forward.linear_1.weight")), (std::vector<int64_t>{3360, 13568}));
    EXPECT_EQ(bt::extents(t.at("d.img_instruct_attn.processor.img_to_k.weight")), (std::vector<int64_t>{3360, 840}));
    EXPECT_EQ(bt::extents(t.at("d.img_instruct_attn.norm_q.weight")), (std::vector<int64_t>{120}));
    EXPECT_EQ(bt::extents(t.at("d.instruct_norm2.linear.weight")), (std::vector<int64_t>{1024, 13440}));
    EXPECT_FALSE(t.count("d.img_self_attn.to_q.bias"));
    EXPECT_FALSE(t.count("d.instruct_norm3.linear.weight"));
    Boogu::BooguImageTransformerBlock ctx(3360, 28, 7, 256, false, 1e-5f);
    ctx.init(h.ctx, {}, "c");
    t.clear();
    ctx.collect_param_tensors(t, "c");
    EXPECT_EQ(bt::extents(t.at("c.norm1.weight")), (std::vector<int64_t>{3360}));
    EXPECT_FALSE(t.count("c.norm1.linear.weight"));
}

struct BooguNetCase {
    const char* name;
    const char* x;
    std::vector<int64_t> x_shape;
    std::vector<std::string> refs;
    std::vector<std::vector<int64_t>> ref_shapes;
    int64_t double_layers;
};

std::vector<BooguNetCase> boogu_net_cases() {
    std::vector<BooguNetCase> cases = {
        {"odd", "net.odd.x", {9, 7, 4, 1}, {}, {}, 1},
        {"refs", "net.x", {8, 6, 4, 1}, {"net.ref0", "net.ref1"}, {{6, 4, 4, 1}, {3, 5, 4, 1}}, 1},
        {"six", "net.x", {8, 6, 4, 1}, {}, {}, 1},
        {"nodouble", "net.x", {8, 6, 4, 1}, {}, {}, 0},
    };
    for (int k = 0; k < 6; ++k) {
        cases[2].refs.push_back("net.six.ref" + std::to_string(k));
        cases[2].ref_shapes.push_back({2, 2, 4, 1});
    }
    return cases;
}

TEST(BooguNetworkTest, SmallNetworksMatchTorch) {
    for (const auto& c : boogu_net_cases()) {
        SCOPED_TRACE(c.name);
        bt::Graph g(size_t{256} << 20);
        Boogu::BooguImageModel net(boogu_small_params(c.double_layers));
        fill_block(g, net, kBooguPrefix);
        std::vector<ggml_tensor*> refs;
        Rope::RefSizes sizes;
        for (size_t i = 0; i < c.refs.size(); ++i) {
            refs.push_back(input(g, boogu_golden(c.refs[i]), c.ref_shapes[i]));
            sizes.emplace_back(c.ref_shapes[i][0], c.ref_shapes[i][1]);
        }
        const Rope::Ids ids = Boogu::boogu_image_position_ids(5, sizes, c.x_shape[0], c.x_shape[1], 2);
        EXPECT_EQ(dit_golden::flat_ids(ids), boogu_golden(std::string("net.") + c.name + ".ids"));
        ggml_tensor* out = net.forward(&g.rctx, input(g, boogu_golden(c.x), c.x_shape), input(g, {0.3f}, {1}),
                                       input(g, boogu_golden("net.ctx"), {40, 5, 1}), boogu_rotary(g, ids), refs);
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{c.x_shape[0], c.x_shape[1], 4}));
        bt::expect_near_all(g.compute(out), boogu_golden(std::string("net.") + c.name + ".out"), kBooguTol, "output");

        std::set<std::string> want = {"boogu.context_refiner.0|txt|", "boogu.noise_refiner.0|img|",
                                      "boogu.single_stream_layers.0|hidden_states|"};
        for (size_t i = 0; i < refs.size(); ++i) {
            want.insert("boogu.ref_image_refiner.0|ref_img." + std::to_string(i) + "|");
        }
        if (c.double_layers > 0) {
            want.insert("boogu.double_stream_layers.0|img|");
            want.insert("boogu.double_stream_layers.0|txt|");
        }
        EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), out), want);
    }
}

// Positions: with a 77-token caption, references of 64x48 and 32x32 patches get first coordinates
// 77 and 141, the picture 173; each grid is a wrap-around region counted after the text.
TEST(BooguPositionsTest, OffsetsAndRegions) {
    Rope::CircularPositions regions;
    const Rope::Ids ids = Boogu::boogu_image_position_ids(77, {{96, 128}, {64, 64}}, 16, 8, 2, &regions);
    ASSERT_EQ(ids.size(), 77u + 64 * 48 + 32 * 32 + 4 * 8);
    EXPECT_EQ(ids[76], (std::vector<float>{76, 76, 76}));
    EXPECT_EQ(ids[77], (std::vector<float>{77, 0, 0}));
    EXPECT_EQ(ids[77 + 48], (std::vector<float>{77, 1, 0}));  // columns vary fastest
    EXPECT_EQ(ids[77 + 64 * 48 - 1], (std::vector<float>{77, 63, 47}));
    EXPECT_EQ(ids[77 + 64 * 48], (std::vector<float>{141, 0, 0}));
    EXPECT_EQ(ids[77 + 64 * 48 + 32 * 32], (std::vector<float>{173, 0, 0}));
    EXPECT_EQ(ids.back(), (std::vector<float>{173, 3, 7}));
    ASSERT_EQ(regions.regions.size(), 3u);
    EXPECT_EQ(regions.regions[0].begin, 77u);
    EXPECT_EQ(regions.regions[0].row_period, 64.0f);
    EXPECT_EQ(regions.regions[0].column_period, 48.0f);
    EXPECT_EQ(regions.regions[2].begin, 77u + 64 * 48 + 32 * 32);
    EXPECT_EQ(regions.token_count, ids.size());
    // Odd sizes round up: a 5x3 latent is a 3x2 grid.
    const Rope::Ids odd = Boogu::boogu_image_position_ids(0, {}, 3, 5, 2);
    ASSERT_EQ(odd.size(), 6u);
    EXPECT_EQ(odd.back(), (std::vector<float>{0, 2, 1}));
}

String2TensorStorage boogu_catalogue(const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries) {
    String2TensorStorage map;
    for (const auto& [name, ne] : entries) map[name] = bt::storage_entry(name, GGML_TYPE_F16, ne);
    return map;
}

TEST(BooguConfigTest, DetectionFromTheCatalogue) {
    const std::string d = kBooguPrefix + ".";
    {
        LogCapture log;
        const auto p = Boogu::detect_boogu_image_params(
            boogu_catalogue({{d + "x_embedder.weight", {64, 3360}},
                             {d + "time_caption_embed.caption_embedder.1.weight", {2560, 3360}},
                             {d + "single_stream_layers.0.attn.norm_q.weight", {120}},
                             {d + "single_stream_layers.0.attn.to_k.weight", {3360, 840}},
                             {d + "single_stream_layers.31.ffn_norm1.weight", {3360}},
                             {d + "double_stream_layers.7.img_norm1.linear.bias", {13440}},
                             {d + "noise_refiner.1.attn.to_q.weight", {3360, 3360}},
                             {d + "context_refiner.2.norm1.weight", {3360}},
                             {d + "norm_out.linear_2.weight", {3360, 64}},
                             {"text_encoders.llm.single_stream_layers.90.x", {8}}}),
            kBooguPrefix);
        EXPECT_EQ(p.num_layers, 32);
        EXPECT_EQ(p.num_double_stream_layers, 8);
        EXPECT_EQ(p.num_refiner_layers, 3);  // the largest of the three refiners
        EXPECT_EQ(p.cap_feat_dim, 2560);
        EXPECT_EQ(p.num_heads, 28);
        EXPECT_EQ(p.num_kv_heads, 7);
        EXPECT_EQ(p.axes_dim, (std::vector<int32_t>{40, 40, 40}));
        EXPECT_EQ(p.out_channels, 16);
        EXPECT_EQ(p.adaln_dim, 1024);
        EXPECT_TRUE(log.contains("boogu_image: layers=32, double_stream_layers=8, refiner_layers=3, hidden=3360, "
                                 "heads=28, kv_heads=7, head_dim=120, in_channels=16, out_channels=16",
                                 SD_LOG_DEBUG));
    }
    // The double-stream names give the head and key widths too; counts of absent stacks: at least one
    // single-stream and refiner layer, no double-stream layer. Suffixes of another rank fall through.
    const auto small = Boogu::detect_boogu_image_params(
        boogu_catalogue({{d + "x_embedder.weight", {16, 96}},
                         {d + "double_stream_layers.0.img_self_attn.norm_q.weight", {24}},
                         {d + "double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight", {96, 48}},
                         {d + "norm_out.linear_2.weight", {96}}}),
        kBooguPrefix);
    EXPECT_EQ(small.num_layers, 1);
    EXPECT_EQ(small.num_refiner_layers, 1);
    EXPECT_EQ(small.num_double_stream_layers, 1);
    EXPECT_EQ(small.in_channels, 4);
    EXPECT_EQ(small.out_channels, 16);
    EXPECT_EQ(small.num_heads, 4);
    EXPECT_EQ(small.num_kv_heads, 2);
    EXPECT_EQ(small.rope_dim, 24);
    EXPECT_EQ(small.axes_dim, (std::vector<int32_t>{8, 8, 8}));
    EXPECT_EQ(small.adaln_dim, 96);
    const auto none = Boogu::detect_boogu_image_params({}, kBooguPrefix);
    EXPECT_EQ(none.num_double_stream_layers, 0);
    EXPECT_EQ(none.hidden_size, 3360);
    EXPECT_NO_THROW(Boogu::check_boogu_image_params(none));
}

// Widths the rotary table or the heads cannot serve are refused at construction with the reason.
TEST(BooguConfigTest, UnservableWidthsAreRefused) {
    const std::string d = kBooguPrefix + ".";
    struct Row {
        int64_t hidden, head, key;
        const char* message;
    };
    const Row rows[] = {
        {256, 64, 128, "Boogu Image: head width 64 is not a multiple of 3"},
        {90, 9, 18, "Boogu Image: head width 9 does not split into three even rotary axes"},
        {100, 24, 48, "Boogu Image: hidden size 100 does not hold 4 heads of 24"},
        {96, 24, 72, "Boogu Image: 4 heads cannot share 3 key/value heads"},
    };
    auto backend = graph_test::make_cpu_backend();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        const String2TensorStorage map =
            boogu_catalogue({{d + "x_embedder.weight", {64, r.hidden}},
                             {d + "single_stream_layers.0.attn.norm_q.weight", {r.head}},
                             {d + "single_stream_layers.0.attn.to_k.weight", {r.hidden, r.key}}});
        try {
            Boogu::BooguImageRunner runner(backend.get(), map, kBooguPrefix, VERSION_BOOGU_IMAGE, nullptr);
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind(r.message, 0), 0u) << e.what();
        }
    }
    // A block index far beyond any network is refused before a layer is made.
    const String2TensorStorage deep = boogu_catalogue({{d + "x_embedder.weight", {64, 96}},
                                                       {d + "single_stream_layers.0.attn.norm_q.weight", {24}},
                                                       {d + "single_stream_layers.0.attn.to_k.weight", {96, 48}},
                                                       {d + "noise_refiner.99999999999999999999.norm2.weight", {96}}});
    try {
        Boogu::BooguImageRunner runner(backend.get(), deep, kBooguPrefix, VERSION_BOOGU_IMAGE, nullptr);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "tensor '" + d + "noise_refiner.99999999999999999999.norm2.weight' names Boogu "
                                         "Image layer 99999999999999999999, but the family has at most 64 Boogu Image layers");
    }
}

String2TensorStorage boogu_small_catalogue() {
    Boogu::BooguImageModel net(boogu_small_params());
    return bt::block_catalogue(net, kBooguPrefix);
}

// The runner from a catalogue of the small network: detection, position ids and rotary table on
// the host, references only with pass_to_dit.
// The small network's runner on a back end, its parameters filled as the goldens'.
struct BooguSmallRunner : pf::OwnedFilledRunner<Boogu::BooguImageRunner> {
    explicit BooguSmallRunner(ggml_backend_t device, const String2TensorStorage& map = boogu_small_catalogue())
        : OwnedFilledRunner(
              kBooguPrefix,
              [&](ggml_backend_t b, const auto& m) {
                  return std::make_unique<Boogu::BooguImageRunner>(b, map, kBooguPrefix, VERSION_BOOGU_IMAGE, m);
              },
              graph_test::BackendPtr(device)) {
        EXPECT_EQ(tensors.size(), map.size());
    }
};

// The two references of the goldens' "refs" case.
struct BooguRefsCall {
    sd::Tensor<float> x{{8, 6, 4, 1}, boogu_golden("net.x")};
    sd::Tensor<float> t{{1}, std::vector<float>{0.3f}};
    sd::Tensor<float> context{{40, 5, 1}, boogu_golden("net.ctx")};
    TensorFList refs = {sd::Tensor<float>({6, 4, 4, 1}, boogu_golden("net.ref0")),
                        sd::Tensor<float>({3, 5, 4, 1}, boogu_golden("net.ref1"))};
    DiffusionParams params() const {
        DiffusionParams p;
        p.x           = &x;
        p.timesteps   = &t;
        p.context     = &context;
        p.ref_latents = &refs;
        return p;
    }
};

TEST(BooguRunnerTest, SmallRunnerMatchesTorch) {
    BooguSmallRunner small(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    Boogu::BooguImageRunner& runner = *small.runner;
    EXPECT_EQ(runner.describe(), "boogu_image");
    EXPECT_EQ(runner.params.hidden_size, 96);
    EXPECT_EQ(runner.params.num_kv_heads, 2);

    const BooguRefsCall call;
    DiffusionParams p           = call.params();
    const sd::Tensor<float> out = runner.compute(2, p);
    ASSERT_EQ(out.shape(), call.x.shape());
    bt::expect_near_all(out.values(), boogu_golden("net.refs.out"), kBooguTol, "with references");
    EXPECT_EQ(runner.pe_vec.size(), static_cast<size_t>(5 + 6 + 6 + 12) * 24 * 2);

    const sd::Tensor<float> odd({9, 7, 4, 1}, boogu_golden("net.odd.x"));
    p.x                             = &odd;
    p.ref_image_params.pass_to_dit = false;
    const sd::Tensor<float> plain   = runner.compute(2, p);
    ASSERT_EQ(plain.shape(), odd.shape());
    bt::expect_near_all(plain.values(), boogu_golden("net.odd.out"), kBooguTol, "references not passed");
}

// The small network of the goldens as a file in the published naming (no prefix; the loader adds
// it as for a diffusion-model file), with the goldens' parameter fill: it reads back as Boogu Image
// with its widths, loads, and predicts as the reference does.
TEST(BooguConfigTest, SmallFileInThePublishedNamingReadsBackAndRuns) {
    Boogu::BooguImageModel small(boogu_small_params());
    const std::string head        = kBooguPrefix + ".";
    std::vector<sd1_set::TensorSpec> specs = sd1_set::block_tensor_specs(small, kBooguPrefix, GGML_TYPE_F32);
    for (auto& t : specs) t.name = t.name.substr(head.size());
    const std::string path = (sd_test::process_dir() / "boogu_small.gguf").string();
    ASSERT_TRUE(sd1_set::write_single_file(path, specs, 1, [&](const sd1_set::TensorSpec& t, std::vector<float>& v) {
        v = pf::hash_fill(static_cast<int64_t>(v.size()), head + t.name);
        if (t.ne.size() >= 2) {
            const float gain = static_cast<float>(1.0 / std::sqrt(static_cast<double>(v.size() / t.ne.back())));
            for (float& x : v) x *= gain;
        }
    }));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, head));
    EXPECT_EQ(loader.get_sd_version(), VERSION_BOOGU_IMAGE);

    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    LogCapture log;
    Boogu::BooguImageRunner runner(backend.get(), loader.tensor_storage_map, kBooguPrefix, VERSION_BOOGU_IMAGE,
                                   manager);
    EXPECT_TRUE(log.contains("boogu_image: layers=1, double_stream_layers=1, refiner_layers=1, hidden=96, heads=4, "
                             "kv_heads=2, head_dim=24, in_channels=4, out_channels=4",
                             SD_LOG_DEBUG));
    EXPECT_EQ(runner.params.cap_feat_dim, 40);
    EXPECT_EQ(runner.params.axes_dim, (std::vector<int32_t>{8, 8, 8}));
    std::unique_ptr<ggml_backend_buffer, void (*)(ggml_backend_buffer_t)> buffer(
        ggml_backend_alloc_ctx_tensors(runner.params_ctx, backend.get()), ggml_backend_buffer_free);
    std::map<std::string, ggml_tensor*> tensors;
    runner.collect_param_tensors(tensors, kBooguPrefix);
    for (const auto& [name, t] : tensors) manager->registered.insert(t);
    ASSERT_TRUE(loader.load_tensors(tensors));

    const sd::Tensor<float> x({9, 7, 4, 1}, boogu_golden("net.odd.x"));
    const sd::Tensor<float> t({1}, std::vector<float>{0.3f});
    const sd::Tensor<float> context({40, 5, 1}, boogu_golden("net.ctx"));
    const sd::Tensor<float> out = runner.compute(2, x, t, context, {});
    ASSERT_EQ(out.shape(), x.shape());
    bt::expect_near_all(out.values(), boogu_golden("net.odd.out"), kBooguTol, "from the file");
}

// Under a graph budget below its weights the network runs on a device in segments cut at its
// marks, with the same prediction.
TEST(BooguRunnerTest, SegmentedRunMatchesTorch) {
    BooguSmallRunner small(ggml_backend_dev_init(graph_test::test_gpu_device(0), nullptr));
    small.runner->max_graph_vram_bytes = size_t{4} << 20;
    ASSERT_GT(small.runner->model.get_params_mem_size(), small.runner->max_graph_vram_bytes);
    const BooguRefsCall call;
    const sd::Tensor<float> out = small.runner->compute(2, call.params());
    ASSERT_FALSE(out.empty()) << small.runner->last_status;
    EXPECT_GT(small.runner->reported_segment_count, 1u);
    bt::expect_near_all(out.values(), boogu_golden("net.refs.out"), kBooguTol, "segmented");
}

// Broken calls are the caller's faults and stop the process with the condition.
TEST(BooguRunnerDeathTest, BrokenCallsStop) {
    const std::string d      = kBooguPrefix + ".";
    String2TensorStorage map = boogu_catalogue({{d + "x_embedder.weight", {16, 96}},
                                                {d + "single_stream_layers.0.attn.norm_q.weight", {24}},
                                                {d + "single_stream_layers.0.attn.to_k.weight", {96, 48}}});
    auto backend = graph_test::make_cpu_backend();
    Boogu::BooguImageRunner runner(backend.get(), map, kBooguPrefix, VERSION_BOOGU_IMAGE,
                                   std::make_shared<graph_test::RecordingManager>());
    const sd::Tensor<float> x({4, 4, 4, 1}, std::vector<float>(64, 0.0f));
    const sd::Tensor<float> two({4, 4, 4, 2}, std::vector<float>(128, 0.0f));
    const sd::Tensor<float> t({1}, std::vector<float>{0.5f});
    DiffusionParams p;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.x != nullptr");
    p.x = &x;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.timesteps != nullptr");
    p.timesteps = &t;
    EXPECT_DEATH(runner.compute(1, p), "!context_tensor.empty\\(\\)");
    const sd::Tensor<float> context({4096, 2, 1}, std::vector<float>(8192, 0.0f));
    p.context = &context;
    p.x       = &two;
    EXPECT_DEATH(runner.compute(1, p), "x->ne.3. == 1");
}

}  // namespace
