// The Z-Image transformer against the PyTorch reference (tools/gen_z_image_goldens.py,
// tests/data/z_image/blocks.txt): a modulated block (one conditioning vector per item, also through
// flash attention), a block of grouped key/value heads modulated per token, a block without
// modulation, the final layer, and two small networks (a 10x10 latent with image and caption pad
// tokens, an odd 9x7 latent with a caption of exactly 32 tokens) through the body and through the
// runner of a small file in the real tensor names, which reads back as Z-Image with its
// configuration. Also the catalogue detection and its log line, the feed-forward width, the
// switches' parameter layout, the position ids of the edge cases, the graph cuts, the refusals of
// reference latents and of configurations the network cannot run, and the broken calls that stop
// the process.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/common/norm.h"
#include "model/common/rope.h"
#include "model/diffusion/z_image.h"
#include "model_io/model_loader.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace z_image_test {

using flux_test::fill_block;
using flux_test::input;

const std::string kPrefix = "model.diffusion_model";
constexpr float kTol      = 2e-4f;

const std::vector<float>& golden(const std::string& name) {
    return dit_golden::record("z_image/blocks.txt", name);
}

Rope::Ids rows_of(const std::vector<float>& flat_ids) {
    Rope::Ids ids;
    for (size_t i = 0; i + 2 < flat_ids.size(); i += 3) ids.push_back({flat_ids[i], flat_ids[i + 1], flat_ids[i + 2]});
    return ids;
}

ggml_tensor* rotary(bt::Graph& g, const Rope::Ids& ids, const std::vector<int>& axes) {
    return dit_golden::rotary_input(g, ids, 256.0f, axes);
}

// The small network of the goldens: width 256 (2 heads of 128), 2 layers, 1 refiner of each kind.
ZImage::ZImageConfig small_config() {
    ZImage::ZImageConfig c;
    c.hidden_size        = 256;
    c.num_heads          = 2;
    c.num_kv_heads       = 2;
    c.num_layers         = 2;
    c.num_refiner_layers = 1;
    c.cap_feat_dim       = 40;
    return c;
}

// The block's parameters, created in h (which must outlive the map).
std::map<std::string, ggml_tensor*> params_of(GGMLBlock& block, const std::string& prefix, bt::CtxHolder& h) {
    block.init(h.ctx, {}, prefix);
    std::map<std::string, ggml_tensor*> t;
    block.collect_param_tensors(t, prefix);
    return t;
}

// The catalogue a file of this network would have (F32 entries in the real tensor names).
String2TensorStorage catalogue_of(const ZImage::ZImageConfig& c) {
    ZImage::ZImageModel model(c);
    return bt::block_catalogue(model, kPrefix);
}

TEST(ZImageConfigTest, DetectionFromTheCatalogue) {
    auto entry = [](const std::string& n, std::vector<int64_t> ne) { return std::make_pair(n, ne); };
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
        int64_t layers, refiners, hidden, heads, kv_heads, in_channels, out_channels, cap;
    };
    const std::string p = kPrefix + ".";
    const Row rows[] = {
        // No tensor under the prefix: the defaults.
        {"defaults", {entry("text_encoders.llm.layers.40.x.weight", {8}), entry("x_embedder.weight", {4, 8})},
         30, 2, 3840, 30, 30, 16, 16, 2560},
        {"published",
         {entry(p + "x_embedder.weight", {64, 3840}), entry(p + "cap_embedder.1.weight", {2560, 3840}),
          entry(p + "layers.0.attention.q_norm.weight", {128}), entry(p + "layers.0.attention.qkv.weight", {3840, 11520}),
          entry(p + "layers.29.ffn_norm1.weight", {3840}), entry(p + "noise_refiner.1.ffn_norm1.weight", {3840}),
          entry(p + "context_refiner.1.ffn_norm1.weight", {3840}), entry(p + "final_layer.linear.weight", {3840, 64})},
         30, 2, 3840, 30, 30, 16, 16, 2560},
        // The largest index plus one; refiners the larger stack; other widths.
        {"indices",
         {entry(p + "x_embedder.weight", {128, 256}), entry(p + "cap_embedder.1.weight", {40, 256}),
          entry(p + "layers.0.attention.q_norm.weight", {64}), entry(p + "layers.7.attention.out.weight", {256, 256}),
          entry(p + "noise_refiner.1.x", {1}), entry(p + "context_refiner.3.x", {1}),
          entry(p + "final_layer.linear.weight", {256, 32})},
         8, 4, 256, 4, 30, 32, 8, 40},
        // Fused rows of 128·31 with 30 heads: (31 - 30) / 2 = 0 key/value heads, so 1.
        {"one kv head",
         {entry(p + "layers.0.attention.q_norm.weight", {128}), entry(p + "layers.0.attention.qkv.weight", {3840, 128 * 31})},
         1, 2, 3840, 30, 1, 16, 16, 2560},
        // The diffusers layout: the query part under the fused name, the key rows (10 heads) apart.
        {"diffusers parts",
         {entry(p + "layers.0.attention.q_norm.weight", {128}), entry(p + "layers.0.attention.qkv.weight", {3840, 3840}),
          entry(p + "layers.0.attention.qkv.weight.1", {3840, 1280}),
          entry(p + "layers.0.attention.qkv.weight.2", {3840, 1280})},
         1, 2, 3840, 30, 10, 16, 16, 2560},
        // Fused rows without a q_norm weight: heads stay at the defaults.
        {"no q_norm", {entry(p + "layers.0.attention.qkv.weight", {3840, 128 * 40})}, 1, 2, 3840, 30, 30, 16, 16, 2560},
        // A 1-D x_embedder entry does not match its rule (dimension count).
        {"wrong dims", {entry(p + "x_embedder.weight", {64})}, 30, 2, 3840, 30, 30, 16, 16, 2560},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        String2TensorStorage map;
        for (const auto& [n, ne] : r.tensors) map[n] = bt::storage_entry(n, GGML_TYPE_F16, ne);
        LogCapture log;
        const ZImage::ZImageConfig c = ZImage::detect_z_image_config(map, kPrefix);
        EXPECT_EQ(c.num_layers, r.layers);
        EXPECT_EQ(c.num_refiner_layers, r.refiners);
        EXPECT_EQ(c.hidden_size, r.hidden);
        EXPECT_EQ(c.num_heads, r.heads);
        EXPECT_EQ(c.num_kv_heads, r.kv_heads);
        EXPECT_EQ(c.in_channels, r.in_channels);
        EXPECT_EQ(c.out_channels, r.out_channels);
        EXPECT_EQ(c.cap_feat_dim, r.cap);
        const std::string line = "z_image: num_layers = " + std::to_string(r.layers) +
                                 ", num_refiner_layers = " + std::to_string(r.refiners) +
                                 ", hidden_size = " + std::to_string(r.hidden) + ", num_heads = " +
                                 std::to_string(r.heads) + ", num_kv_heads = " + std::to_string(r.kv_heads) +
                                 ", in_channels = " + std::to_string(r.in_channels) +
                                 ", out_channels = " + std::to_string(r.out_channels);
        EXPECT_TRUE(log.contains(line, SD_LOG_DEBUG)) << line;
    }
    // Fused rows of 128·90 with 30 heads give 30 key/value heads.
    String2TensorStorage kv;
    kv[p + "layers.0.attention.q_norm.weight"] = bt::storage_entry(p + "layers.0.attention.q_norm.weight", GGML_TYPE_F32, {128});
    kv[p + "layers.0.attention.qkv.weight"] = bt::storage_entry(p + "layers.0.attention.qkv.weight", GGML_TYPE_F32, {3840, 128 * 90});
    EXPECT_EQ(ZImage::detect_z_image_config(kv, kPrefix).num_kv_heads, 30);
}

TEST(ZImageBlocksTest, FeedForwardWidthAndSwitchLayout) {
    EXPECT_EQ(ZImage::feed_forward_width(3840, 256, 8.0f / 3.0f), 10240);
    EXPECT_EQ(ZImage::feed_forward_width(100, 256, 8.0f / 3.0f), 512);  // int(266.67) = 266, rounded up
    EXPECT_EQ(ZImage::feed_forward_width(100, 256, 0.0f), 256);
    EXPECT_EQ(ZImage::feed_forward_width(256, 256, 8.0f / 3.0f), 768);

    // Fused projections, norm weights, modulation.
    ZImage::JointTransformerBlock fused(0, 64, 16, 4, 2, 256, true, 8.0f / 3.0f, 1e-5f, 1e-5f, true, true, false);
    bt::CtxHolder h(true, size_t{16} << 20);
    auto t = params_of(fused, "b", h);
    EXPECT_EQ(bt::extents(t.at("b.attention.qkv.weight")), (std::vector<int64_t>{64, 16 * (4 + 2 * 2)}));
    EXPECT_EQ(bt::extents(t.at("b.attention.out.weight")), (std::vector<int64_t>{64, 64}));
    EXPECT_EQ(bt::extents(t.at("b.attention.q_norm.weight")), (std::vector<int64_t>{16}));
    EXPECT_EQ(bt::extents(t.at("b.adaLN_modulation.0.weight")), (std::vector<int64_t>{64, 256}));
    EXPECT_EQ(bt::extents(t.at("b.adaLN_modulation.0.bias")), (std::vector<int64_t>{256}));
    EXPECT_EQ(bt::extents(t.at("b.feed_forward.w2.weight")), (std::vector<int64_t>{256, 64}));
    EXPECT_EQ(t.count("b.feed_forward.w1.bias") + t.count("b.attention.qkv.bias"), 0u);
    EXPECT_EQ(t.size(), 13u);

    // Separate projections, no norm weights, no modulation: the norms carry nothing.
    ZImage::JointTransformerBlock split(0, 64, 16, 4, 2, 256, true, 8.0f / 3.0f, 1e-5f, 1e-5f, false, false, true);
    t = params_of(split, "s", h);
    const std::set<std::string> want = {"s.attention.to_q.weight", "s.attention.to_k.weight",
                                        "s.attention.to_v.weight", "s.attention.to_out.0.weight",
                                        "s.feed_forward.w1.weight", "s.feed_forward.w2.weight",
                                        "s.feed_forward.w3.weight"};
    std::set<std::string> got;
    for (const auto& [name, tensor] : t) got.insert(name);
    EXPECT_EQ(got, want);
    EXPECT_EQ(bt::extents(t.at("s.attention.to_k.weight")), (std::vector<int64_t>{64, 32}));

    // The final layer: the linear weight is F32 whatever the file stores; no norm parameters.
    ZImage::FinalLayer final_layer(300, 2, 16);
    String2TensorStorage f16;
    f16["f.linear.weight"] = bt::storage_entry("f.linear.weight", GGML_TYPE_F16, {300, 64});
    final_layer.init(h.ctx, f16, "f");
    std::map<std::string, ggml_tensor*> ft;
    final_layer.collect_param_tensors(ft, "f");
    EXPECT_EQ(ft.at("f.linear.weight")->type, GGML_TYPE_F32);
    EXPECT_EQ(bt::extents(ft.at("f.adaLN_modulation.1.weight")), (std::vector<int64_t>{256, 300}));
    EXPECT_EQ(ft.size(), 4u);
}

TEST(ZImageBlocksTest, BlocksMatchTorch) {
    const Rope::Ids ids = rows_of(golden("block.ids"));
    ASSERT_EQ(ids.size(), 12u);
    EXPECT_EQ(ids[0], (std::vector<float>{33, 0, 0}));
    EXPECT_EQ(ids[11], (std::vector<float>{33, 2, 3}));
    struct Case {
        const char* name;
        int64_t kv_heads;
        bool modulation;
        std::vector<int64_t> cond_shape;
        double cond_seed;
    };
    const Case cases[] = {
        {"block.mod", 4, true, {64, 1}, 5.0},
        {"block.gqa_token", 2, true, {64, 12}, 6.0},  // one conditioning vector per token
        {"block.plain", 4, false, {}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bt::Graph g(size_t{64} << 20);
        ZImage::JointTransformerBlock block(0, 64, 16, 4, c.kv_heads, 256, true, 8.0f / 3.0f, 1e-5f, 1e-5f,
                                            c.modulation, true, false);
        fill_block(g, block, "blk");
        ggml_tensor* cond = c.modulation ? g.input(c.cond_shape, c.cond_seed) : nullptr;
        ggml_tensor* out  = block.forward(&g.rctx, g.input({64, 12, 1}, 3.0), rotary(g, ids, {4, 6, 6}), nullptr, cond);
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{64, 12}));
        bt::expect_near_all(g.compute(out), golden(c.name), kTol, c.name);
    }
    bt::Graph g;
    ZImage::FinalLayer final_layer(64, 2, 4);
    fill_block(g, final_layer, "fin");
    ggml_tensor* out = final_layer.forward(&g.rctx, g.input({64, 12, 1}, 3.0), g.input({64, 1}, 5.0));
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{16, 12}));
    bt::expect_near_all(g.compute(out), golden("final"), kTol, "final");
}

// The modulated block through flash attention (F16 keys and values): close, not exact.
TEST(ZImageBlocksTest, FlashAttentionRouteAgrees) {
    bt::Graph g(size_t{64} << 20);
    g.rctx.use_flash_attention = true;
    ZImage::JointTransformerBlock block(0, 64, 16, 4, 4, 256, true, 8.0f / 3.0f, 1e-5f, 1e-5f, true, true, false);
    fill_block(g, block, "blk");
    ggml_tensor* out = block.forward(&g.rctx, g.input({64, 12, 1}, 3.0), rotary(g, rows_of(golden("block.ids")), {4, 6, 6}),
                                     nullptr, g.input({64, 1}, 5.0));
    EXPECT_TRUE(bt::graph_has_op(g.ctx(), out, GGML_OP_FLASH_ATTN_EXT));
    bt::expect_near_all(g.compute(out), golden("block.mod"), 5e-3f, "flash");
}

TEST(ZImagePositionsTest, PaddedCaptionAndImageIds) {
    // 128x128, patch 2: 4096 image tokens, no image pads; a 77-token caption pads to 96.
    Rope::PositionEmbedding big = ZImage::build_position_embedding(128, 128, 2, 1, 77, 256, {32, 48, 48});
    ASSERT_EQ(big.ids.size(), 96u + 4096u);
    EXPECT_EQ(big.ids[0], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(big.ids[95], (std::vector<float>{96, 0, 0}));
    EXPECT_EQ(big.ids[96], (std::vector<float>{97, 0, 0}));
    EXPECT_EQ(big.ids.back(), (std::vector<float>{97, 63, 63}));
    ASSERT_EQ(big.positions.regions.size(), 1u);
    EXPECT_EQ(big.positions.regions[0].begin, 96u);
    EXPECT_EQ(big.positions.regions[0].count, 4096);
    EXPECT_EQ(big.values.size(), (96u + 4096u) * 128u * 2u);

    // A caption of exactly 32 tokens: no pads, image index 33.
    Rope::PositionEmbedding exact = ZImage::build_position_embedding(4, 4, 2, 1, 32, 256, {32, 48, 48});
    ASSERT_EQ(exact.ids.size(), 32u + 4u + 28u);
    EXPECT_EQ(exact.ids[32], (std::vector<float>{33, 0, 0}));
    EXPECT_EQ(exact.ids[35], (std::vector<float>{33, 1, 1}));

    // 10x10: 25 image tokens, then 7 pad ids [0, 0, 0]; two batch items repeat the layout.
    Rope::PositionEmbedding two = ZImage::build_position_embedding(10, 10, 2, 2, 5, 256, {32, 48, 48});
    ASSERT_EQ(two.ids.size(), 2u * 64u);
    EXPECT_EQ(two.ids[32 + 24], (std::vector<float>{33, 4, 4}));
    for (size_t i = 32 + 25; i < 64; ++i) EXPECT_EQ(two.ids[i], (std::vector<float>{0, 0, 0})) << i;
    EXPECT_EQ(two.ids[64], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(two.ids[64 + 32], (std::vector<float>{33, 0, 0}));

    // Odd width 65: 33 token columns.
    Rope::PositionEmbedding odd = ZImage::build_position_embedding(2, 65, 2, 1, 1, 256, {32, 48, 48});
    EXPECT_EQ(odd.ids[32 + 32], (std::vector<float>{33, 0, 32}));

    EXPECT_EQ(dit_golden::flat_ids(ZImage::build_position_embedding(10, 10, 2, 1, 5, 256, {32, 48, 48}).ids),
              golden("net.square.ids"));
    EXPECT_EQ(dit_golden::flat_ids(ZImage::build_position_embedding(7, 9, 2, 1, 32, 256, {32, 48, 48}).ids),
              golden("net.odd.ids"));
}

struct NetCase {
    const char* name;
    std::vector<int64_t> x_shape;  // [W, H, C, 1]
    int64_t caption;
};
const NetCase kNetCases[] = {{"net.square", {10, 10, 16, 1}, 5}, {"net.odd", {9, 7, 16, 1}, 32}};

TEST(ZImageNetworkTest, SmallNetworksMatchTorch) {
    for (const auto& c : kNetCases) {
        SCOPED_TRACE(c.name);
        const std::string n = c.name;
        bt::Graph g(size_t{256} << 20);
        ZImage::ZImageModel net(small_config());
        fill_block(g, net, kPrefix);
        Rope::PositionEmbedding e =
            ZImage::build_position_embedding(c.x_shape[1], c.x_shape[0], 2, 1, c.caption, 256, {32, 48, 48});
        ggml_tensor* pe  = input(g, e.values, {2, 2, 64, static_cast<int64_t>(e.ids.size())});
        ggml_tensor* out = net.forward(&g.rctx, input(g, golden(n + ".x"), c.x_shape), input(g, {500.0f}, {1}),
                                       input(g, golden(n + ".cap"), {40, c.caption, 1}), pe, {});
        EXPECT_EQ(bt::extents(out), std::vector<int64_t>(c.x_shape.begin(), c.x_shape.begin() + 3));
        bt::expect_near_all(g.compute(out), golden(n + ".out"), kTol, "output");
        EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), out),
                  (std::set<std::string>{"z_image.prelude|txt|", "z_image.prelude|img|", "z_image.prelude|t_emb|",
                                         "z_image.context_refiner.0|txt|", "z_image.noise_refiner.0|img|",
                                         "z_image.prelude|txt_img|", "z_image.layers.0|txt_img|",
                                         "z_image.layers.1|txt_img|"}));
    }
    // Every attention's q/k norms use the published eps 1e-5.
    {
        ZImage::ZImageModel net(small_config());
        for (const char* name : {"noise_refiner.0", "context_refiner.0", "layers.0", "layers.1"}) {
            auto& attention = *net.blocks.at(name)->blocks.at("attention");
            for (const char* norm : {"q_norm", "k_norm"}) {
                EXPECT_EQ(std::static_pointer_cast<RMSNorm>(attention.blocks.at(norm))->eps, 1e-5f) << name << norm;
            }
        }
    }
    // Without refiners no refiner runs and no refiner cut is marked.
    bt::Graph g(size_t{256} << 20);
    ZImage::ZImageConfig c = small_config();
    c.num_refiner_layers   = 0;
    c.num_layers           = 1;
    ZImage::ZImageModel net(c);
    fill_block(g, net, kPrefix);
    Rope::PositionEmbedding e = ZImage::build_position_embedding(4, 4, 2, 1, 3, 256, {32, 48, 48});
    ggml_tensor* out          = net.forward(&g.rctx, g.input({4, 4, 16, 1}, 1.0), input(g, {500.0f}, {1}),
                                            g.input({40, 3, 1}, 2.0), input(g, e.values, {2, 2, 64, 64}), {});
    EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), out),
              (std::set<std::string>{"z_image.prelude|txt|", "z_image.prelude|img|", "z_image.prelude|t_emb|",
                                     "z_image.prelude|txt_img|", "z_image.layers.0|txt_img|"}));
}

// A runner built from the catalogue of a configuration, its parameters filled as the goldens'.
struct FilledZImage : pf::OwnedFilledRunner<ZImage::ZImageRunner> {
    explicit FilledZImage(const ZImage::ZImageConfig& c)
        : OwnedFilledRunner(kPrefix, [&](ggml_backend_t b, const auto& m) {
              return std::make_unique<ZImage::ZImageRunner>(b, catalogue_of(c), kPrefix, m);
          }) {}
};

struct ZImageCall {
    sd::Tensor<float> x, t, context;
    TensorFList refs;
    DiffusionParams params;
    ZImageCall(const std::string& name, const std::vector<int64_t>& x_shape, int64_t caption)
        : x(x_shape, golden(name + ".x")),
          t({1}, std::vector<float>{500.0f}),
          context({40, caption, 1}, golden(name + ".cap")) {
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
    }
};

// The small network written as a file in the real tensor names (F32, the goldens' values) reads
// back as Z-Image with its configuration, loads, and computes what PyTorch does. A file in the
// diffusers layout (separate to_q / to_k / to_v projections, norm_q, to_out.0) reads back with the
// same configuration: its key/value heads come from the to_k rows.
TEST(ZImageRunnerTest, TheSmallFileReadsBackAndMatchesTorch) {
    const std::string qkv = ".attention.qkv.weight";
    auto diffusers_names  = [&](const std::string& name) -> std::vector<std::string> {
        const size_t at = name.find(qkv);
        if (at != std::string::npos && at + qkv.size() == name.size()) {
            const std::string head = name.substr(0, at) + ".attention.to_";
            return {head + "q.weight", head + "k.weight", head + "v.weight"};
        }
        std::string out = name;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{".attention.q_norm.", ".attention.norm_q."},
                                       {".attention.k_norm.", ".attention.norm_k."},
                                       {".attention.out.", ".attention.to_out.0."}}) {
            const size_t p = out.find(from);
            if (p != std::string::npos) out.replace(p, from.size(), to);
        }
        return {out};
    };
    const ZImage::ZImageConfig config = small_config();
    const int64_t q_rows = config.num_heads * config.head_dim, kv_rows = config.num_kv_heads * config.head_dim;
    for (const bool diffusers : {false, true}) {
        SCOPED_TRACE(diffusers ? "diffusers layout" : "fused layout");
        // Every file tensor: its name, extents, and the fused tensor and first row it is cut from.
        struct Part {
            std::string fused;
            int64_t first_row;
        };
        std::vector<sd1_set::TensorSpec> specs;
        std::map<std::string, Part> parts;
        for (const auto& [name, entry] : catalogue_of(config)) {
            const std::vector<int64_t> ne(entry.ne, entry.ne + entry.n_dims);
            const std::vector<std::string> names = diffusers ? diffusers_names(name) : std::vector<std::string>{name};
            int64_t row = 0;
            for (size_t k = 0; k < names.size(); ++k) {
                std::vector<int64_t> part_ne = ne;
                if (names.size() == 3) part_ne[1] = k == 0 ? q_rows : kv_rows;
                specs.push_back({names[k], part_ne, GGML_TYPE_F32});
                parts[names[k]] = {name, row};
                row += part_ne.size() > 1 ? part_ne[1] : 0;
            }
        }
        const std::string path =
            (sd_test::process_dir() / (diffusers ? "z_image_small_diffusers.gguf" : "z_image_small.gguf")).string();
        const auto fused_shapes = catalogue_of(config);
        ASSERT_TRUE(sd1_set::write_single_file(path, specs, 1, [&](const sd1_set::TensorSpec& t, std::vector<float>& v) {
            const Part& part       = parts.at(t.name);
            const auto& fused      = fused_shapes.find(part.fused)->second;
            const int64_t count    = fused.nelements();
            const int64_t row_size = count / fused.ne[fused.n_dims - 1];
            std::vector<float> all = pf::hash_fill(count, part.fused);
            if (fused.n_dims >= 2) {
                const float gain = static_cast<float>(1.0 / std::sqrt(static_cast<double>(row_size)));
                for (float& x : all) x *= gain;
            }
            const int64_t offset = fused.n_dims >= 2 ? part.first_row * row_size : 0;
            std::copy(all.begin() + offset, all.begin() + offset + static_cast<int64_t>(v.size()), v.begin());
        }));
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        EXPECT_EQ(loader.get_sd_version(), VERSION_Z_IMAGE);
        loader.convert_tensors_name();

        auto backend = graph_test::make_cpu_backend();
        auto manager = std::make_shared<graph_test::RecordingManager>();
        LogCapture log;
        ZImage::ZImageRunner zi(backend.get(), loader.tensor_storage_map, kPrefix, manager);
        EXPECT_TRUE(log.contains("z_image: num_layers = 2, num_refiner_layers = 1, hidden_size = 256, num_heads = 2, "
                                 "num_kv_heads = 2, in_channels = 16, out_channels = 16",
                                 SD_LOG_DEBUG));
        EXPECT_EQ(zi.describe(), "z_image");
        EXPECT_EQ(zi.config.cap_feat_dim, 40);
        std::map<std::string, ggml_tensor*> tensors;
        zi.collect_param_tensors(tensors, kPrefix);
        if (diffusers) {
            // The renamed parts follow the fused name, and their rows add up to the network's tensor.
            for (const auto& [name, t] : tensors) {
                if (name.find(qkv) == std::string::npos) continue;
                int64_t rows = 0;
                for (const char* suffix : {"", ".1", ".2"}) {
                    auto it = loader.tensor_storage_map.find(name + suffix);
                    ASSERT_NE(it, loader.tensor_storage_map.end()) << name + suffix;
                    rows += it->second.ne[1];
                }
                EXPECT_EQ(rows, t->ne[1]) << name;
            }
            continue;  // the parts are joined by the model manager, not by this direct load
        }
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(zi.params_ctx, backend.get());
        for (const auto& [name, t] : tensors) manager->registered.insert(t);
        ASSERT_TRUE(loader.load_tensors(tensors)) << log.problems();
        for (const auto& c : kNetCases) {
            SCOPED_TRACE(c.name);
            ZImageCall call(c.name, c.x_shape, c.caption);
            const sd::Tensor<float> out = zi.compute(2, call.params);
            ASSERT_EQ(out.shape(), call.x.shape());
            bt::expect_near_all(std::vector<float>(out.data(), out.data() + out.numel()),
                                golden(std::string(c.name) + ".out"), kTol, "runner");
            EXPECT_EQ(zi.pe_vec.size(), 64u * 128u * 2u);
        }
        ggml_backend_buffer_free(buffer);
    }
}

// Configurations a file can name but the network cannot run are refused before the blocks are made.
TEST(ZImageRunnerTest, UnservableConfigurationsAreRefused) {
    auto backend = graph_test::make_cpu_backend();
    const std::string p = kPrefix + ".";
    struct Row {
        std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
        const char* message;
    };
    const Row rows[] = {
        {{{"layers.123456789.ffn_norm1.weight", {3840}}}, "names Z-Image block 123456789, but the family has at most 60"},
        {{{"noise_refiner.99999.ffn_norm1.weight", {3840}}}, "names Z-Image block 99999, but"},
        {{{"layers.0.attention.q_norm.weight", {64}}}, "z_image: attention heads of 64 cannot take the 128-wide rotary table"},
        {{{"x_embedder.weight", {64, 128}}, {"layers.0.attention.q_norm.weight", {128}}},
         "z_image: a model width of 128 is below the 256 of the time embedding"},
        {{{"layers.0.attention.q_norm.weight", {128}}, {"layers.0.attention.qkv.weight", {3840, 128 * 44}}},
         "z_image: 30 query heads cannot share 7 key/value heads"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        String2TensorStorage map;
        for (const auto& [name, ne] : r.tensors) map[p + name] = bt::storage_entry(p + name, GGML_TYPE_F32, ne);
        try {
            ZImage::ZImageRunner zi(backend.get(), map, kPrefix, nullptr);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

// Reference latents passed to the network are refused before any graph is built; references that
// the request keeps from the network change nothing.
TEST(ZImageRunnerTest, ReferenceLatentsAreRefused) {
    FilledZImage zi(small_config());
    ZImageCall call("net.square", {10, 10, 16, 1}, 5);
    call.refs.push_back(sd::Tensor<float>({6, 4, 16, 1}, std::vector<float>(6 * 4 * 16, 0.25f)));
    call.params.ref_latents                  = &call.refs;
    call.params.ref_image_params.pass_to_dit = true;
    {
        LogCapture log;
        EXPECT_TRUE(zi.runner->compute(2, call.params).empty());
        EXPECT_TRUE(log.contains("z_image: this network takes no reference images: the Z-Image model gives their "
                                 "latent tokens no positions; draw without reference images",
                                 SD_LOG_ERROR));
    }
    call.params.ref_image_params.pass_to_dit = false;
    const sd::Tensor<float> out = zi.runner->compute(2, call.params);
    ASSERT_EQ(out.shape(), call.x.shape());
    bt::expect_near_all(std::vector<float>(out.data(), out.data() + out.numel()), golden("net.square.out"), kTol,
                        "kept from the network");
}

TEST(ZImageDeathTest, BrokenCallsStop) {
    auto backend = graph_test::make_cpu_backend();
    ZImage::ZImageRunner zi(backend.get(), catalogue_of(small_config()), kPrefix, nullptr);
    DiffusionParams p;
    sd::Tensor<float> x({4, 4, 16, 1}, std::vector<float>(256, 0.1f)), two({4, 4, 16, 2}, std::vector<float>(512, 0.1f));
    sd::Tensor<float> t({1}, std::vector<float>{1.0f}), context({40, 3, 1}, std::vector<float>(120, 0.1f));
    EXPECT_DEATH(zi.compute(1, p), "diffusion_params.x != nullptr");
    p.x = &x;
    EXPECT_DEATH(zi.compute(1, p), "diffusion_params.timesteps != nullptr");
    p.timesteps = &t;
    EXPECT_DEATH(zi.compute(1, p), "!context_tensor.empty\\(\\)");
    p.context = &context;
    p.x       = &two;
    EXPECT_DEATH(zi.compute(1, p), "x->ne.3. == 1");

    bt::Graph g;
    ZImage::JointTransformerBlock mod(0, 64, 16, 4, 4, 256, true, 8.0f / 3.0f, 1e-5f, 1e-5f, true, true, false);
    ZImage::JointTransformerBlock plain(0, 64, 16, 4, 4, 256, true, 8.0f / 3.0f, 1e-5f, 1e-5f, false, true, false);
    fill_block(g, mod, "m");
    fill_block(g, plain, "p");
    ggml_tensor* xs = g.input({64, 2, 1}, 1.0);
    ggml_tensor* pe = rotary(g, {{1, 0, 0}, {2, 0, 0}}, {4, 6, 6});
    EXPECT_DEATH(mod.forward(&g.rctx, xs, pe, nullptr, nullptr), "GGML_ASSERT.adaln_input != nullptr. failed");
    EXPECT_DEATH(plain.forward(&g.rctx, xs, pe, nullptr, g.input({64, 1}, 2.0)),
                 "GGML_ASSERT.adaln_input == nullptr. failed");
}

}  // namespace z_image_test
