// The Wan video transformer against the PyTorch reference (tools/gen_wan_goldens.py,
// tests/data/wan/blocks.txt): the self-attention with its three-axis rotary table, the text and
// the image-aware cross-attention, the block with one timestep and with one per frame, the head,
// the image projector with and without its position table, the first VACE block; small networks
// (text-to-video on an odd-width latent, image-to-video with per-frame timesteps and a position
// table, VACE with its hint schedule) with their graph cuts (the VACE tokens cut where they change). Also the model-type and size-class
// detection from catalogue names with its log line, the refusals at construction (block counts,
// VACE counts that do not divide), and the runner's refusals of inputs it cannot
// take (the image position table of another row count among them) before any graph is built.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/common/rope.h"
#include "model/diffusion/wan.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

namespace wan_test {

using flux_test::fill_block;
using flux_test::input;

// Main prefix of the parameter names; the detection test also reads a catalogue under a second
// one.
const std::string kPrefix = "model.diffusion_model";
// Bound for single blocks with plain attention. Flash attention and the whole networks get wider
// ones where they are compared.
constexpr float kTol      = 2e-4f;

const std::vector<float>& golden(const std::string& name) { return dit_golden::record("wan/blocks.txt", name); }

// Rotary table for a T x H x W latent cut into pt x ph x pw patches, with positions counted from
// zero. The axes must sum to the width of one attention head, and there is one entry per token: 2
// x 4 x 5 in 1x2x2 patches gives 2 * 2 * 3 = 12, the odd width rounding up.
ggml_tensor* rotary(bt::Graph& g, int T, int H, int W, int pt, int ph, int pw, const std::vector<int>& axes) {
    return dit_golden::rotary_input(g, Rope::video_ids(T, H, W, pt, ph, pw, 1, 0, false), 10000.0f, axes);
}

TEST(WanBlocksTest, AttentionsMatchTorch) {
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash attention" : "plain attention");
        // Both paths are held to the same records, the flash path with a bound 25 times wider.
        const float tol = flash ? 5e-3f : kTol;
        bt::Graph g(size_t{128} << 20);
        // Set before the forward calls, because the attention path is chosen while the graph is
        // built.
        g.rctx.use_flash_attention = flash;
        // 64 over 2 heads leaves 32 per head, which the rotary axes 12 + 10 + 10 fill.
        WAN::WanSelfAttention sa(64, 2, true, 1e-6f);
        WAN::WanT2VCrossAttention t2v(64, 2, true, 1e-6f);
        WAN::WanI2VCrossAttention i2v(64, 2, true, 1e-6f);
        fill_block(g, sa, "sa");
        fill_block(g, t2v, "t2v");
        fill_block(g, i2v, "i2v");
        // 12 tokens, matching the 2 x 2 x 3 grid of the rotary table below.
        ggml_tensor* x   = input(g, golden("blk.x"), {64, 12, 1});
        ggml_tensor* ctx = input(g, golden("blk.ctx"), {64, 7, 1});
        ggml_tensor* pe  = rotary(g, 2, 2, 3, 1, 1, 1, {12, 10, 10});
        bt::expect_near_all(g.compute(sa.forward(&g.rctx, x, pe)), golden("blk.self_attn"), tol, "self");
        // The text cross-attention takes every context token as text; the image length is unused.
        bt::expect_near_all(g.compute(t2v.forward(&g.rctx, x, ctx, 3)), golden("blk.t2v"), tol, "text");
        // Here the image length counts: 3 of the 7 context tokens are taken as image tokens and
        // the other 4 as text.
        bt::expect_near_all(g.compute(i2v.forward(&g.rctx, x, ctx, 3)), golden("blk.i2v"), tol, "image");
    }
}

TEST(WanBlocksTest, BlocksHeadProjectorAndVaceBlockMatchTorch) {
    bt::Graph g(size_t{128} << 20);
    // The leading flag picks the cross-attention: true for text only, false for the image-aware
    // form. 64 is the token width, 96 the feed-forward width and 2 the head count.
    WAN::WanAttentionBlock block_t2v(true, 64, 96, 2, true, true, 1e-6f);
    WAN::WanAttentionBlock block_i2v(false, 64, 96, 2, true, true, 1e-6f);
    WAN::Head head(64, 4, {1, 2, 2}, 1e-6f);
    WAN::MLPProj proj(48, 64);
    // The third argument is the number of rows in the position table and equals the 4 image tokens
    // passed in below. Without it the projector has no emb_pos parameter.
    WAN::MLPProj proj_flf(48, 64, 4);
    // The closing 0 is the block's index; as the first VACE block it owns a before_proj layer.
    WAN::VaceWanAttentionBlock vace(true, 64, 96, 2, true, true, 1e-6f, 0);
    fill_block(g, block_t2v, "block_t2v");
    fill_block(g, block_i2v, "block_i2v");
    fill_block(g, head, "head");
    fill_block(g, proj, "proj");
    fill_block(g, proj_flf, "proj_flf");
    fill_block(g, vace, "vace");
    // The modulation is expected to be F32, with six vectors of the token width for each block.
    EXPECT_EQ(block_t2v.params.at("modulation")->type, GGML_TYPE_F32);
    EXPECT_EQ(bt::extents(block_t2v.params.at("modulation")), (std::vector<int64_t>{64, 6}));
    EXPECT_EQ(proj.params.count("emb_pos"), 0u);
    EXPECT_EQ(vace.blocks.count("before_proj"), 1u);

    ggml_tensor* x   = input(g, golden("blk.x"), {64, 12, 1});
    ggml_tensor* ctx = input(g, golden("blk.ctx"), {64, 7, 1});
    ggml_tensor* pe  = rotary(g, 2, 2, 3, 1, 1, 1, {12, 10, 10});
    // Six modulation vectors for one timestep here, and six for each of two frames in e2. With e2,
    // tokens 0 to 5 use the first frame's vectors and tokens 6 to 11 the second's.
    ggml_tensor* e1  = input(g, golden("blk.e1"), {64, 6, 1, 1});
    ggml_tensor* e2  = input(g, golden("blk.e2"), {64, 6, 2, 1});
    // One timestep: the vectors broadcast over all tokens; one per frame: each frame its own.
    bt::expect_near_all(g.compute(block_t2v.forward(&g.rctx, x, e1, pe, ctx, 3)), golden("blk.block_t2v"), kTol,
                        "block, one timestep");
    bt::expect_near_all(g.compute(block_i2v.forward(&g.rctx, x, e2, pe, ctx, 3)), golden("blk.block_i2v"), kTol,
                        "block, per frame");
    // The head takes one vector per frame, two for these 12 tokens.
    ggml_tensor* he = input(g, golden("blk.head_e"), {64, 2});
    ggml_tensor* h  = head.forward(&g.rctx, x, he);
    // Each token becomes one flattened patch: 4 channels * 1 * 2 * 2 = 16 values.
    EXPECT_EQ(bt::extents(h), (std::vector<int64_t>{16, 12}));
    bt::expect_near_all(g.compute(h), golden("blk.head"), kTol, "head");
    ggml_tensor* img = input(g, golden("blk.img"), {48, 4, 1});
    bt::expect_near_all(g.compute(proj.forward(&g.rctx, img)), golden("blk.proj"), kTol, "projector");
    bt::expect_near_all(g.compute(proj_flf.forward(&g.rctx, img)), golden("blk.proj_flf"), kTol, "with positions");
    // A VACE block takes its own tokens next to the main ones and returns two results: the hint
    // for a main block and the tokens for the next VACE block.
    auto [hint, next] = vace.forward(&g.rctx, input(g, golden("blk.vace_u"), {64, 12, 1}), x, e1, pe, ctx, 3);
    bt::expect_near_all(g.compute(hint), golden("blk.vace_hint"), kTol, "VACE hint");
    bt::expect_near_all(g.compute(next), golden("blk.vace_next"), kTol, "VACE tokens");
}

// Small configuration shared by the network tests; callers add VACE blocks or an image position
// table on top. The width of 256 over 2 heads keeps 128 per head as in the published sizes, so the
// rotary axes 44, 42, 42 apply unchanged.
WAN::WanParams small_params(const std::string& type, int32_t layers) {
    WAN::WanParams p;
    p.model_type = type;
    p.in_dim     = 4;
    p.dim        = 256;
    p.ffn_dim    = 64;
    p.text_dim   = 32;
    p.out_dim    = 4;
    p.num_heads  = 2;
    p.num_layers = layers;
    return p;
}

// The image-embedding projector takes the exact (erf) GELU (the text embedding and the blocks' feed-forward
// keep the tanh form): with the input norm's scale 0 its shift v passes the identity layer, and the output
// norm sees GELU(v); the tanh form moves that norm's output by about 3e-4.
TEST(WanBlocksTest, ImageProjectorUsesTheExactGelu) {
    bt::Graph g(size_t{16} << 20);
    WAN::MLPProj proj(3, 3);
    // Values of both signs and moderate size, where the exact and the tanh GELU differ measurably.
    const std::vector<float> v = {2.7f, -1.3f, 0.8f};
    // Starts from an identity block and overrides two entries: the input norm's bias carries v,
    // and the output norm's scale is set to ones so its result can be read directly.
    bt::init_identity_block(g, proj, "img_emb", {{"proj.0.bias", v}, {"proj.4.weight", {1.0f, 1.0f, 1.0f}}});
    const std::vector<float> got = g.compute(proj.forward(&g.rctx, g.input({3, 1}, 1.0)));
    // The expected output norm is worked out in double precision, with the variance divided by 3
    // and not by 2, as layer normalisation does.
    double gv[3], mean = 0.0, var = 0.0;
    // The assignment inside the sum also stores each GELU value for the two loops below.
    for (int i = 0; i < 3; ++i) mean += (gv[i] = bt::gelu_erf(v[static_cast<size_t>(i)])) / 3.0;
    for (double a : gv) var += (a - mean) * (a - mean) / 3.0;
    // An assertion and not an expectation, because the loop below indexes three elements.
    ASSERT_EQ(got.size(), 3u);
    // 1e-5 inside the root is the norm's epsilon. The bound of 2e-5 is well below the 3e-4 by
    // which the tanh form would differ.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[static_cast<size_t>(i)], (gv[i] - mean) / std::sqrt(var + 1e-5), 2e-5);
}

TEST(WanNetworkTest, SmallNetworksMatchTorchWithTheirCuts) {
    // The name selects the golden records and also decides which case gets the image embedding or
    // the VACE context.
    struct Case {
        std::string name;
        WAN::WanParams params;
        int64_t frames;
        std::vector<float> timesteps;
        std::set<std::string> cuts;
    };
    WAN::WanParams i2v = small_params("i2v", 2);
    // Must equal the number of image tokens, since the table adds one row to each; the embedding
    // passed below has 3.
    i2v.flf_pos_embed_token_number = 3;
    WAN::WanParams vace = small_params("t2v", 4);
    // Two VACE blocks over four main blocks put a hint at every second main block. The 8 input
    // channels match the VACE context built below.
    vace.vace_layers    = 2;
    vace.vace_in_dim    = 8;
    // The VACE tokens, marked c, are cut only after the prelude and after blocks 0 and 2, where a
    // VACE block has produced new ones. After blocks 1 and 3 they are unchanged, so only x is cut.
    const Case cases[] = {
        {"net_t2v", small_params("t2v", 2), 2, {500.0f}, {"wan.prelude|x|", "wan.blocks.0|x|", "wan.blocks.1|x|"}},
        {"net_i2v", i2v, 3, {900.0f, 500.0f, 100.0f}, {"wan.prelude|x|", "wan.blocks.0|x|", "wan.blocks.1|x|"}},
        {"net_vace", vace, 2, {700.0f}, {"wan.prelude|x|", "wan.prelude|c|", "wan.blocks.0|x|", "wan.blocks.0|c|",
                                         "wan.blocks.1|x|", "wan.blocks.2|x|", "wan.blocks.2|c|", "wan.blocks.3|x|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bt::Graph g(size_t{512} << 20);
        WAN::Wan net(c.params);
        fill_block(g, net, kPrefix);
        const int64_t T  = c.frames;
        // The width of 5 does not divide into patches of 2: the network works on three patch
        // columns and still has to return five values per row.
        ggml_tensor* x   = input(g, golden(c.name + ".x"), {5, 4, T, 4});
        ggml_tensor* t   = input(g, c.timesteps, {static_cast<int64_t>(c.timesteps.size())});
        ggml_tensor* ctx = input(g, golden("net.ctx"), {32, 5, 1});
        // The table is built for the true width of 5 and rounds up to the same three columns as
        // the tokens.
        ggml_tensor* pe  = rotary(g, static_cast<int>(T), 4, 5, 1, 2, 2, {44, 42, 42});
        ggml_tensor* clip = c.name == "net_i2v" ? input(g, golden("net_i2v.clip"), {1280, 3, 1}) : nullptr;
        ggml_tensor* vc   = c.name == "net_vace" ? input(g, golden("net_vace.vace"), {5, 4, T, 8}) : nullptr;
        // The VACE strength is 0.7 and not 1, so a hint added without scaling would miss the
        // record. The cases without a VACE context pass it too, where there is no hint to scale.
        ggml_tensor* out  = net.forward(&g.rctx, x, t, ctx, pe, clip, nullptr, vc, 0.7f, 1);
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{5, 4, T, 4}));
        bt::expect_near_all(g.compute(out), golden(c.name + ".out"), 1e-3f, "output");
        EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), out), c.cuts);
    }
    // 4 main and 2 VACE blocks: the hints follow blocks 0 and 2.
    WAN::Wan net(vace);
    EXPECT_EQ(net.params.vace_layers_mapping, (std::map<int32_t, int32_t>{{0, 0}, {2, 1}}));
}

TEST(WanNetworkTest, VaceScheduleOfThePublishedSizes) {
    // The third number is the spacing: 30 / 15 = 2 and 40 / 8 = 5. The last VACE block therefore
    // lands on main block 14 * 2 = 28 or 7 * 5 = 35.
    for (const auto& [layers, vace, hints] : std::vector<std::tuple<int32_t, int32_t, int32_t>>{{30, 15, 2}, {40, 8, 5}}) {
        WAN::WanParams p = small_params("t2v", layers);
        p.vace_layers    = vace;
        WAN::Wan net(p);
        ASSERT_EQ(net.params.vace_layers_mapping.size(), static_cast<size_t>(vace));
        // Keys are main blocks and values VACE blocks, so VACE block 3 of 8 belongs to main block
        // 15.
        for (const auto& [main, n] : net.params.vace_layers_mapping) EXPECT_EQ(main, n * hints);
    }
}

// The graphs of the published block counts (at a small width: the node count does not depend on
// it) fit the runner's node capacity of 10240, the heaviest (40 image-aware blocks with 8 VACE
// blocks, one timestep per frame) included.
TEST(WanNetworkTest, PublishedBlockCountsFitTheGraphCapacity) {
    struct Case {
        const char* name;
        std::string type;
        int32_t layers, vace;
        int64_t flf;
    };
    const Case cases[] = {{"30 text-to-video", "t2v", 30, 0, 0},
                          {"30 with 15 VACE", "t2v", 30, 15, 0},
                          {"40 first-last-frame", "i2v", 40, 0, 3},
                          {"40 image-aware with 8 VACE", "i2v", 40, 8, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WAN::WanParams p = small_params(c.type, c.layers);
        p.vace_layers    = c.vace;
        p.vace_in_dim    = 8;
        // For the first-last-frame case this is 3, equal to the image tokens created below; zero
        // leaves the table out.
        p.flf_pos_embed_token_number = c.flf;
        bt::Graph g(size_t{256} << 20);
        WAN::Wan net(p);
        // An empty catalogue is enough because nothing is loaded or computed here: only the
        // graph's nodes are counted.
        net.init(g.ctx(), {}, kPrefix);
        ggml_tensor* x    = g.new_tensor(GGML_TYPE_F32, {5, 4, 2, 4});
        // Two timesteps for two latent frames, the per-frame form of the modulation.
        ggml_tensor* t    = g.new_tensor(GGML_TYPE_F32, {2});
        ggml_tensor* ctx  = g.new_tensor(GGML_TYPE_F32, {32, 5, 1});
        // One 2x2 rotation for each of the 64 value pairs of a 128-wide head, at 12 token
        // positions: 2 frames of 2 x 3 patches.
        ggml_tensor* pe   = g.new_tensor(GGML_TYPE_F32, {2, 2, 64, 12});
        ggml_tensor* clip = c.type == "i2v" ? g.new_tensor(GGML_TYPE_F32, {1280, 3, 1}) : nullptr;
        ggml_tensor* vc   = c.vace > 0 ? g.new_tensor(GGML_TYPE_F32, {5, 4, 2, 8}) : nullptr;
        ggml_tensor* out  = net.forward(&g.rctx, x, t, ctx, pe, clip, nullptr, vc, 1.0f, 1);
        // The graph gets far more room than the limit under test, so a network that is too large
        // shows up as a failed count and not as an abort inside ggml.
        ggml_cgraph* gf   = ggml_new_graph_custom(g.ctx(), 65536, false);
        ggml_build_forward_expand(gf, out);
        EXPECT_LE(ggml_graph_n_nodes(gf), 10240);
    }
}

// Builds a catalogue of headers under one prefix: a query weight for the main blocks and the extra
// names as given. Detection goes by the names, so the extents are placeholders. Index 3 is
// skipped, so a layer count of exactly 4 would read as 3; the tests use 0, 20, 30, 40 and 41.
String2TensorStorage catalogue(const std::string& prefix, int32_t layers, const std::vector<std::string>& extra) {
    String2TensorStorage map;
    for (int32_t i = 0; i < layers; ++i) {
        // A missing block index between does not matter: the highest decides.
        if (i == 3) continue;
        const std::string n = prefix + ".blocks." + std::to_string(i) + ".self_attn.q.weight";
        map[n]              = bt::storage_entry(n, GGML_TYPE_F16, {16, 16});
    }
    for (const std::string& e : extra) map[prefix + "." + e] = bt::storage_entry(prefix + "." + e, GGML_TYPE_F32, {16});
    return map;
}

TEST(WanConfigTest, ModelTypeAndSizeClassFromTheCatalogue) {
    // One row holds the catalogue to build, by version, block count and extra names, and the
    // configuration expected from it.
    struct Case {
        SDVersion version;
        int32_t layers;
        std::vector<std::string> extra;
        const char* description;
        const char* model_type;
        int64_t in_dim, dim, ffn_dim, out_dim, heads;
        int32_t vace_layers;
        int64_t flf;
    };
    // The image projector's first weight marks an image-aware network; the position table next to
    // it marks the first-last-frame one.
    const std::vector<std::string> img   = {"img_emb.proj.0.weight"};
    const std::vector<std::string> flf   = {"img_emb.proj.0.weight", "img_emb.emb_pos"};
    // The count is the highest index plus one, so a single tensor of block 7 stands for 8 VACE
    // blocks, and one of block 14 for 15.
    const std::vector<std::string> vace8 = {"vace_blocks.7.after_proj.weight", "vace_patch_embedding.weight"};
    const std::vector<std::string> vace_img = {"vace_blocks.14.after_proj.weight", "img_emb.proj.0.weight"};
    // The 36 input channels are 16 of the latent and 20 concatenated to it. The Wan2.2
    // image-to-video row takes 36 as well, but its type is t2v: it has no image projector, and the
    // version alone tells it apart. 514 rows are two images of 257 tokens.
    const Case cases[] = {
        {VERSION_WAN2, 30, {}, "Wan2.1-T2V-1.3B", "t2v", 16, 1536, 8960, 16, 12, 0, 0},
        {VERSION_WAN2, 30, img, "Wan2.1-I2V-1.3B", "i2v", 36, 1536, 8960, 16, 12, 0, 0},
        // VACE is decided before image-to-video for 30 blocks.
        {VERSION_WAN2, 30, vace_img, "Wan2.1-VACE-1.3B", "i2v", 16, 1536, 8960, 16, 12, 15, 0},
        {VERSION_WAN2_2_TI2V, 30, {}, "Wan2.2-TI2V-5B", "t2v", 48, 3072, 14336, 48, 24, 0, 0},
        {VERSION_WAN2, 40, {}, "Wan2.x-T2V-14B", "t2v", 16, 5120, 13824, 16, 40, 0, 0},
        {VERSION_WAN2, 40, img, "Wan2.1-I2V-14B", "i2v", 36, 5120, 13824, 16, 40, 0, 0},
        {VERSION_WAN2, 40, flf, "Wan2.1-FLF2V-14B", "i2v", 36, 5120, 13824, 16, 40, 0, 514},
        {VERSION_WAN2_2_I2V, 40, {}, "Wan2.2-I2V-14B", "t2v", 36, 5120, 13824, 16, 40, 0, 0},
        {VERSION_WAN2, 40, vace8, "Wan2.x-VACE-14B", "t2v", 16, 5120, 13824, 16, 40, 8, 0},
        {VERSION_WAN2_2_S2V, 40, {"casual_audio_encoder.weights"}, "Wan2.2-S2V-14B", "s2v", 16, 5120, 13824, 16, 40,
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Under another prefix too: the high-noise expert's names are read alike.
        for (const std::string prefix : {kPrefix, std::string("model.high_noise_diffusion_model")}) {
            // Built anew for each prefix, so names of the first pass cannot help the second. The
            // foreign names added next would turn a 30-block model into a 40-block one if the
            // prefix were ignored.
            String2TensorStorage storage = catalogue(prefix, c.layers, c.extra);
            // Names under other prefixes are not read.
            for (const auto& [n, ts] : catalogue("first_stage_model", 40, {"img_emb.emb_pos"})) storage[n] = ts;
            // Created before the detection, whose debug line it has to catch.
            LogCapture log;
            std::string description;
            const WAN::WanParams p = WAN::detect_wan_params(storage, prefix, c.version, &description);
            EXPECT_EQ(description, c.description);
            EXPECT_EQ(p.model_type, c.model_type);
            EXPECT_EQ(p.num_layers, c.layers);
            EXPECT_EQ(p.vace_layers, c.vace_layers);
            EXPECT_EQ(p.in_dim, c.in_dim);
            EXPECT_EQ(p.dim, c.dim);
            EXPECT_EQ(p.ffn_dim, c.ffn_dim);
            EXPECT_EQ(p.out_dim, c.out_dim);
            EXPECT_EQ(p.num_heads, c.heads);
            EXPECT_EQ(p.flf_pos_embed_token_number, c.flf);
            // Holds for all size classes in the table: 1536 / 12, 3072 / 24 and 5120 / 40 are each
            // 128.
            EXPECT_EQ(p.dim / p.num_heads, 128);
            // Only the speech-to-video type has injection layers, twelve of them.
            EXPECT_EQ(p.audio_inject_layers.size(), std::string(c.model_type) == "s2v" ? 12u : 0u);
            // The expected log line is formatted from the row's own values. The casts to long long
            // match %lld whatever type int64_t is on the platform.
            char line[256];
            snprintf(line, sizeof(line),
                     "wan: model_type = %s, num_layers = %d, vace_layers = %d, dim = %lld, ffn_dim = %lld, "
                     "num_heads = %lld",
                     c.model_type, c.layers, c.vace_layers, static_cast<long long>(c.dim),
                     static_cast<long long>(c.ffn_dim), static_cast<long long>(c.heads));
            EXPECT_TRUE(log.contains(line, SD_LOG_DEBUG)) << line;
        }
    }
}

TEST(WanConfigTest, RunnersOfNoWanModelAreRefusedAtConstruction) {
    struct Case {
        SDVersion version;
        int32_t layers;
        std::vector<std::string> extra;
        std::string message;
    };
    // The block count is refused below, between and above the known sizes. For VACE, 30 leaves a
    // remainder of 2 over 7 blocks, and 60 blocks are more than the main ones, so no whole spacing
    // exists.
    const Case cases[] = {
        {VERSION_WAN2, 20, {}, "invalid num_layers(20) of wan"},
        {VERSION_WAN2, 0, {}, "invalid num_layers(0) of wan"},
        {VERSION_WAN2, 41, {}, "invalid num_layers(41) of wan"},
        {VERSION_WAN2, 30, {"vace_blocks.6.after_proj.weight"}, "wan: 7 VACE blocks do not divide the 30 main blocks"},
        {VERSION_WAN2, 30, {"vace_blocks.59.after_proj.weight"},
         "wan: 60 VACE blocks do not divide the 30 main blocks"},
    };
    auto backend = graph_test::make_cpu_backend();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // With a count of 0 the catalogue is empty, which reads as no blocks at all.
        const String2TensorStorage storage = catalogue(kPrefix, c.layers, c.extra);
        try {
            // The constructor is expected to throw. If it returns, the failure below names the
            // model it built.
            WAN::WanRunner runner(backend.get(), storage, kPrefix, c.version, nullptr);
            ADD_FAILURE() << "built " << runner.describe();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Runners of the published sizes with parameter headers only: their refusals come before any
// graph is built, so nothing needs weights.
TEST(WanRunnerTest, InputsTheNetworkCannotTakeAreRefused) {
    // Declared before the runners, so it is destroyed after them; they are given only a raw
    // pointer to it.
    auto backend = graph_test::make_cpu_backend();
    // The two image names with 40 blocks give the first-last-frame model. The other catalogue
    // gives the small VACE model, 15 VACE blocks over 30.
    const String2TensorStorage flf_storage = catalogue(kPrefix, 40, {"img_emb.proj.0.weight", "img_emb.emb_pos"});
    const String2TensorStorage vace_storage = catalogue(kPrefix, 30, {"vace_blocks.14.after_proj.weight"});
    WAN::WanRunner flf(backend.get(), flf_storage, kPrefix, VERSION_WAN2, nullptr);
    WAN::WanRunner vace(backend.get(), vace_storage, kPrefix, VERSION_WAN2, nullptr);
    EXPECT_EQ(flf.describe(), "Wan2.1-FLF2V-14B");
    EXPECT_EQ(flf.wan.blocks.count("img_emb"), 1u);
    EXPECT_EQ(vace.describe(), "Wan2.1-VACE-1.3B");

    // x20 is the part concatenated to x16: together 36 channels, what the image-aware network
    // takes. Both have two frames, which makes three timesteps wrong.
    const sd::Tensor<float> x16({8, 8, 2, 16}), x20({8, 8, 2, 20}), t({1}), t3({3});
    const sd::Tensor<float> ctx({4096, 4}), narrow({1024, 4}), none;
    // 257 tokens are one image, 514 a first and a last one; clip_wide has the right count but the
    // wrong width.
    const sd::Tensor<float> clip257({1280, 257, 1}), clip514({1280, 514, 1}), clip_wide({1024, 514, 1});
    // vc_small has half the latent's width and is otherwise of the accepted shape.
    const sd::Tensor<float> vc({8, 8, 2, 96}), vc_small({4, 8, 2, 96});
    // The rows point at the runners and tensors above, which outlive the table; the empty tensor
    // marks an input left out.
    struct Case {
        WAN::WanRunner* runner;
        const sd::Tensor<float>* x;
        const sd::Tensor<float>* t;
        const sd::Tensor<float>* ctx;
        const sd::Tensor<float>* clip;
        const sd::Tensor<float>* concat;
        const sd::Tensor<float>* vace;
        std::string message;
    };
    // Each row has one fault and is otherwise acceptable, so that no other check answers first.
    // Without the concatenated part, for instance, only 16 of the 36 channels are there.
    const Case cases[] = {
        // One image's tokens against the two-image position table of a first-last-frame model.
        {&flf, &x16, &t, &ctx, &clip257, &x20, &none,
         "wan: the CLIP image embedding has 257 tokens, the image position table 514 rows (first and last frame)"},
        {&flf, &x16, &t, &ctx, &none, &x20, &none, "wan: Wan2.1-FLF2V-14B needs the CLIP image embedding"},
        {&flf, &x16, &t, &ctx, &clip_wide, &x20, &none, "wan: the CLIP image embedding is 1024 wide, not 1280"},
        {&flf, &x16, &t, &ctx, &clip514, &none, &none, "wan: the latent has 16 channels, Wan2.1-FLF2V-14B takes 36"},
        {&flf, &x16, &t, &narrow, &clip514, &x20, &none, "wan: the text context is 1024 wide, the network takes 4096"},
        {&flf, &x16, &t, &none, &clip514, &x20, &none, "wan: a text context is needed"},
        {&flf, &x16, &t3, &ctx, &clip514, &x20, &none,
         "wan: the timesteps number 3, neither one nor one per latent frame (2)"},
        {&vace, &x16, &t, &ctx, &none, &none, &none, "wan: Wan2.1-VACE-1.3B needs a VACE context"},
        {&vace, &x16, &t, &ctx, &none, &none, &vc_small,
         "wan: the VACE context must have the latent's frames, height and width and 96 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Fresh for each row, so that the message must come from this call.
        LogCapture log;
        const sd::Tensor<float> out =
            c.runner->compute(1, *c.x, *c.t, *c.ctx, *c.clip, *c.concat, none, *c.vace, 1.0f);
        // A refused input gives an empty tensor and an error in the log; the runner stays usable
        // for the next row.
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.contains(c.message, SD_LOG_ERROR));
    }
    // The family record: another family's stops the process.
    DiffusionParams p;
    p.x         = &x16;
    p.timesteps = &t;
    p.context   = &ctx;
    p.extra     = FluxExtra{};
    // The assertion text is matched. The death test runs the call in a child process, so the abort
    // does not end the test program.
    EXPECT_DEATH(vace.compute(1, p), "extra != nullptr");
}

}  // namespace wan_test
