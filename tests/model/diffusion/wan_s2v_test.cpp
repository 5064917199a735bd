// The Wan speech-to-video additions against the PyTorch reference (tools/gen_wan_s2v_goldens.py,
// tests/data/wan_s2v/blocks.txt): the causal audio encoder (per-frame audio tokens with the padding
// token, the global vector, odd feature counts rounding up), the audio injector over video tokens
// followed by reference tokens, and small networks with audio and a reference latent (its tokens at
// timestep zero, its positions from frame 30), with audio only and with neither, with their graph
// cuts. Also the layer weighting (equal weights: the plain mean), the weights' shape taken from the
// catalogue, the injection schedule of the published network, and the runner's refusals of audio
// features and reference latents it cannot take.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/common/rope.h"
#include "model/diffusion/wan.h"
#include "model/diffusion/wan_s2v.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

namespace wan_s2v_test {

using flux_test::fill_block;
using flux_test::input;

// The small networks are filled under this prefix and the runner looks up its catalogue entries by
// it, so tensor names built in the tests must start with the same string.
const std::string kS2VPrefix = "model.diffusion_model";
// Bound for single blocks. The whole networks below use 1e-3 instead, since rounding differences
// add up over their blocks.
constexpr float kS2VTol      = 2e-4f;

const std::vector<float>& golden(const std::string& name) { return dit_golden::record("wan_s2v/blocks.txt", name); }

TEST(WanS2VBlocksTest, CausalAudioEncoderMatchesTorch) {
    bt::Graph g(size_t{64} << 20);
    // 16 is the feature width, 32 the token width, 4 the audio tokens per frame and 5 the number
    // of feature layers, which also sets the length of the layer weights.
    WAN::WanCausalAudioEncoder enc(16, 32, 4, 5);
    fill_block(g, enc, "enc");
    EXPECT_EQ(bt::extents(enc.params.at("weights")), (std::vector<int64_t>{5}));
    // Extents run from the fastest axis: 16 values, 9 frames, 5 layers. The frame tokens and the
    // global vectors come back as a pair.
    auto [local, global] = enc.forward(&g.rctx, input(g, golden("enc.audio"), {16, 9, 5}));
    // 9 feature frames -> 5 -> 3: four audio tokens and the padding token per frame.
    EXPECT_EQ(bt::extents(local), (std::vector<int64_t>{32, 5, 3}));
    EXPECT_EQ(bt::extents(global), (std::vector<int64_t>{32, 3}));
    bt::expect_near_all(g.compute(local), golden("enc.local"), kS2VTol, "local tokens");
    bt::expect_near_all(g.compute(global), golden("enc.global"), kS2VTol, "global vector");
    // Two halvings that each round up: 84 -> 42 -> 21, 5 -> 3 -> 2 and 4 -> 2 -> 1. Only the
    // extents are read, so these graphs are built but not computed.
    for (const auto& [frames, tokens] : std::vector<std::pair<int64_t, int64_t>>{{84, 21}, {5, 2}, {4, 1}}) {
        auto [l, gl] = enc.forward(&g.rctx, g.input({16, frames, 5}, 1.0));
        EXPECT_EQ(l->ne[2], tokens) << frames;
        EXPECT_EQ(gl->ne[1], tokens) << frames;
    }
}

TEST(WanS2VBlocksTest, EqualLayerWeightsAverageTheLayers) {
    bt::Graph g(size_t{64} << 20);
    WAN::WanCausalAudioEncoder enc(16, 32, 4, 5);
    fill_block(g, enc, "enc");
    // Five weights of 0.3 sum to 1.5, so the result can equal the plain mean only if the encoder
    // normalises them. They are set after fill_block so that the fill does not replace them.
    bt::Graph::set(enc.params.at("weights"), std::vector<float>(5, 0.3f));
    const std::vector<float>& audio = golden("enc.audio");
    // Layers are the slowest axis of the record, so layer l starts at l * 144, and each of the 144
    // sums takes a fifth from every layer.
    std::vector<float> mean(16 * 9, 0.0f);  // [16, 9]
    for (size_t l = 0; l < 5; ++l)
        for (size_t i = 0; i < mean.size(); ++i) mean[i] += audio[l * mean.size() + i] / 5.0f;
    auto [local, global] = enc.forward(&g.rctx, input(g, audio, {16, 9, 5}));
    // The expected side runs through the encoder's own child block, so both sides share one set of
    // weights and differ only in how the layers were averaged. The static cast checks nothing: the
    // block registered as "encoder" has to be a WanMotionEncoder.
    auto motion          = std::static_pointer_cast<WAN::WanMotionEncoder>(enc.blocks.at("encoder"));
    // The motion encoder takes the frames on the fastest axis, [9, 16]. ggml_transpose only swaps
    // the strides of a view, and ggml_cont then lays the values out contiguously.
    ggml_tensor* feat    = ggml_cont(g.ctx(), ggml_transpose(g.ctx(), input(g, mean, {16, 9})));
    auto [want_local, want_global] = motion->forward(&g.rctx, feat);
    // Two computed graphs are compared here, not a golden record, which allows a bound twenty
    // times tighter than kS2VTol.
    bt::expect_near_all(g.compute(local), g.compute(want_local), 1e-5f, "local tokens");
    bt::expect_near_all(g.compute(global), g.compute(want_global), 1e-5f, "global vector");
}

TEST(WanS2VBlocksTest, LayerWeightsTakeTheCatalogueShape) {
    // Without a catalogue entry the weights are a flat 25; with one they keep the stored extents,
    // so the tensor matches the one in the file. Init creates the tensors without values, which is
    // enough to read extents.
    for (const bool in_file : {false, true}) {
        bt::Graph g(size_t{16} << 20);
        String2TensorStorage map;
        if (in_file) map["enc.weights"] = bt::storage_entry("enc.weights", GGML_TYPE_F32, {1, 1, 1, 25});
        WAN::WanCausalAudioEncoder enc(16, 32, 4, WAN::kWanAudioLayers);
        enc.init(g.ctx(), map, "enc");
        EXPECT_EQ(bt::extents(enc.params.at("weights")),
                  in_file ? (std::vector<int64_t>{1, 1, 1, 25}) : (std::vector<int64_t>{25}));
    }
}

TEST(WanS2VBlocksTest, AudioInjectorMatchesTorch) {
    bt::Graph g(size_t{64} << 20);
    WAN::WanAudioInjector inj(64, 2, 2, true, 1e-6f);
    fill_block(g, inj, "inj");
    EXPECT_EQ(inj.blocks.count("injector.1"), 1u);
    EXPECT_EQ(inj.blocks.count("injector_adain_layers.1.linear"), 1u);
    // 18 tokens of width 64: 12 video tokens, six for each of the two frames, then 6 reference
    // tokens.
    ggml_tensor* x   = input(g, golden("inj.x"), {64, 18, 1});
    // The audio holds one entry per video frame: five local tokens and one global vector for each
    // of the two.
    ggml_tensor* out = inj.forward(&g.rctx, x, 12, 2, 1, input(g, golden("inj.local"), {64, 5, 2}),
                                   input(g, golden("inj.global"), {64, 2}));
    EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{64, 18}));
    const std::vector<float> got = g.compute(out);
    bt::expect_near_all(got, golden("inj.out"), kS2VTol, "injected tokens");
    // The reference tokens after the video tokens pass unchanged.
    const std::vector<float>& in = golden("inj.x");
    // The first reference value is at 12 * 64 = 768. The comparison is exact because these tokens
    // must not go through any arithmetic, and ASSERT stops at the first difference.
    for (size_t i = 12 * 64; i < got.size(); ++i) ASSERT_EQ(got[i], in[i]) << i;
}

WAN::WanParams small_s2v() {
    WAN::WanParams p;
    p.model_type          = "s2v";
    p.in_dim              = 4;
    // 256 over 2 heads gives 128 per head, the sum of the rotary axes 44 + 42 + 42 used with this
    // network.
    p.dim                 = 256;
    p.ffn_dim             = 64;
    p.text_dim            = 32;
    p.out_dim             = 4;
    p.num_heads           = 2;
    p.num_layers          = 3;
    p.audio_dim           = 16;
    // Block 1 is left out, so the network covers blocks with and without an injector.
    p.audio_inject_layers = {0, 2};
    return p;
}

TEST(WanS2VNetworkTest, SmallNetworksMatchTorchWithTheirCuts) {
    // The name is also the key of the golden output. A false flag passes a null tensor for that
    // input.
    struct Case {
        std::string name;
        std::vector<float> timesteps;
        bool audio;
        bool ref;
    };
    const Case cases[] = {
        {"net_audio_ref", {900.0f, 500.0f}, true, true},
        {"net_audio", {700.0f}, true, false},
        {"net_plain", {700.0f}, false, false},
    };
    // One set serves all three cases: neither the audio injection after blocks 0 and 2 nor the
    // reference tokens add a cut.
    const std::set<std::string> cuts = {"wan.prelude|x|", "wan.blocks.0|x|", "wan.blocks.1|x|", "wan.blocks.2|x|"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bt::Graph g(size_t{512} << 20);
        WAN::Wan net(small_s2v());
        fill_block(g, net, kS2VPrefix);
        // Keys are main blocks, values the running injector numbers: block 2 uses injector 1.
        EXPECT_EQ(net.params.audio_inject_mapping, (std::map<int32_t, int32_t>{{0, 0}, {2, 1}}));
        // The base class is named because Wan has its own params member, the configuration, which
        // hides the tensor map of GGMLBlock.
        EXPECT_EQ(bt::extents(net.GGMLBlock::params.at("trainable_cond_mask.weight")), (std::vector<int64_t>{256, 3}));
        ggml_tensor* x   = input(g, golden("net.x"), {4, 4, 2, 4});
        ggml_tensor* t   = input(g, c.timesteps, {static_cast<int64_t>(c.timesteps.size())});
        ggml_tensor* ctx = input(g, golden("net.ctx"), {32, 3, 1});
        // Two frames of 4x4 in 1x2x2 patches give 8 positions. A reference frame appends 4 more,
        // in the same order as its tokens follow the video's.
        Rope::Ids ids    = Rope::video_ids(2, 4, 4, 1, 2, 2, 1, 0, false);
        // The reference frame's positions start at max(T, 21) + 9.
        if (c.ref) ids = Rope::concat_ids(ids, Rope::video_ids(1, 4, 4, 1, 2, 2, 1, 30, false), 1);
        ggml_tensor* pe    = dit_golden::rotary_input(g, ids, 10000.0f, {44, 42, 42});
        // Eight feature frames for two latent frames: the encoder's two halvings bring 8 down to
        // 2.
        ggml_tensor* audio = c.audio ? input(g, golden("net.audio"), {16, 8, 25}) : nullptr;
        ggml_tensor* ref   = c.ref ? input(g, golden("net.ref"), {4, 4, 1, 4}) : nullptr;
        ggml_tensor* out   = net.forward(&g.rctx, x, t, ctx, pe, nullptr, nullptr, nullptr, 1.0f, 1, audio, ref);
        // The output has the video's extents with a reference too, so the reference tokens do not
        // reach the result.
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{4, 4, 2, 4}));
        bt::expect_near_all(g.compute(out), golden(c.name), 1e-3f, "output");
        EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), out), cuts);
    }
}

TEST(WanS2VNetworkTest, ReferenceFramesArePlacedPastTheVideo) {
    // Up to 21 frames the offset stays at 30; beyond that it grows with the video, 22 + 9 = 31 and
    // 25 + 9 = 34.
    for (const auto& [frames, offset] : std::vector<std::pair<int32_t, int32_t>>{{1, 30}, {2, 30}, {21, 30}, {22, 31},
                                                                               {25, 34}}) {
        EXPECT_EQ(WAN::s2v_reference_frame_offset(frames), offset) << frames;
    }
}

TEST(WanS2VNetworkTest, PublishedInjectionSchedule) {
    String2TensorStorage map;
    for (int32_t i = 0; i < 40; ++i) {
        const std::string n = kS2VPrefix + ".blocks." + std::to_string(i) + ".self_attn.q.weight";
        // Only the names matter for counting blocks: the 16x16 extents are placeholders, and the
        // real widths follow from the detected size class.
        map[n]              = bt::storage_entry(n, GGML_TYPE_F16, {16, 16});
    }
    const std::string w = kS2VPrefix + ".casual_audio_encoder.weights";
    map[w]              = bt::storage_entry(w, GGML_TYPE_F32, {1, 1, 1, 25});
    auto backend        = graph_test::make_cpu_backend();
    WAN::WanRunner runner(backend.get(), map, kS2VPrefix, VERSION_WAN2_2_S2V, nullptr);
    EXPECT_EQ(runner.describe(), "Wan2.2-S2V-14B");
    // Every fourth block up to 24, then every third up to 39, which makes twelve injectors
    // numbered 0 to 11.
    const std::map<int32_t, int32_t> schedule = {{0, 0},  {4, 1},  {8, 2},  {12, 3}, {16, 4},  {20, 5},
                                                 {24, 6}, {27, 7}, {30, 8}, {33, 9}, {36, 10}, {39, 11}};
    EXPECT_EQ(runner.wan.params.audio_inject_mapping, schedule);
    std::map<std::string, ggml_tensor*> tensors;
    runner.collect_param_tensors(tensors, kS2VPrefix);
    EXPECT_EQ(bt::extents(tensors.at(w)), (std::vector<int64_t>{1, 1, 1, 25}));
    EXPECT_EQ(bt::extents(tensors.at(kS2VPrefix + ".trainable_cond_mask.weight")), (std::vector<int64_t>{5120, 3}));
    // Kernel 3, 1024 input channels, the width of one audio feature, and 5120 output channels,
    // fastest axis first.
    EXPECT_EQ(bt::extents(tensors.at(kS2VPrefix + ".casual_audio_encoder.encoder.conv1_local.conv.weight")),
              (std::vector<int64_t>{3, 1024, 5120}));
    EXPECT_EQ(tensors.count(kS2VPrefix + ".audio_injector.injector.11.q.weight"), 1u);
    EXPECT_EQ(tensors.count(kS2VPrefix + ".audio_injector.injector_adain_layers.11.linear.weight"), 1u);
    // Index 11 exists and 12 does not, so the number of injectors ends where the schedule does.
    EXPECT_EQ(tensors.count(kS2VPrefix + ".audio_injector.injector.12.q.weight"), 0u);

    // Inputs the network cannot take are refused before any graph is built.
    const sd::Tensor<float> x({8, 8, 2, 16}), t({1}), t2({2}), ctx({4096, 4}), none;
    const sd::Tensor<float> audio({1024, 8, 25}), short_audio({1024, 6, 25}), few_layers({1024, 8, 12});
    const sd::Tensor<float> ref({8, 8, 1, 16}), ref_small({4, 8, 1, 16}), ref_wide({8, 8, 1, 36});
    struct Case {
        const sd::Tensor<float>* t;
        const sd::Tensor<float>* audio;
        const sd::Tensor<float>* ref;
        std::string message;
    };
    // Each row spoils one input and keeps the others acceptable, so the message names the rule
    // under test. Two latent frames need 4 * 2 = 8 feature frames, and short_audio has 6.
    const Case cases[] = {
        {&t2, &short_audio, &none,
         "wan: the audio features must be [1024, 8, 25]: four frames per latent frame of every feature layer"},
        {&t2, &few_layers, &none,
         "wan: the audio features must be [1024, 8, 25]: four frames per latent frame of every feature layer"},
        {&t2, &audio, &ref_small,
         "wan: the reference latent must have the latent's width and height (whole patches) and 16 channels"},
        {&t2, &audio, &ref_wide,
         "wan: the reference latent must have the latent's width and height (whole patches) and 16 channels"},
        {&t, &audio, &ref, "wan: a reference latent needs one timestep per latent frame (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A new capture for each row, so a message logged by an earlier row cannot satisfy this
        // one.
        LogCapture log;
        // A refusal is an empty result with an error in the log, not an exception.
        EXPECT_TRUE(runner.compute(1, x, *c.t, ctx, none, none, none, none, 1.0f, *c.audio, *c.ref).empty());
        EXPECT_TRUE(log.contains(c.message, SD_LOG_ERROR));
    }
}

}  // namespace wan_s2v_test
