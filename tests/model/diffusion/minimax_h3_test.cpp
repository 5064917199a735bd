// The MiniMax-H3 audio-video transformer against the PyTorch reference
// (tools/gen_minimax_h3_goldens.py, tests/data/minimax_h3/blocks.txt): the attention with its
// partial rotary table, the gated MLP, the time embedder, the token refiner, a block modulated
// over two spans (embedder and time-table mode), the final layer; three tiny networks (text with
// stream ids, keyframes at the start and end under a time table, reference picture / video with
// audio / audio under a hidden-wide context) whose token layouts come from the host layout and are
// checked against the reference's; the runner on packed latents of both ranks (the time-table
// network with keyframes as reference latents among them). Also the configuration read
// back from catalogue names with its log line, the token layout's positions, spans and time rows,
// the packed-latent split and pack, the refusals at construction (a one-row time table, a rotary
// table wider than a head) and of requests the network cannot take.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tensor/ggml_tensor_utils.h"
#include "flux_fixture.h"
#include "model/diffusion/minimax_h3.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"

namespace minimax_h3_test {

using flux_test::fill_block;
using flux_test::input;
using namespace MiniMaxH3;

const std::string kPrefix = "model.diffusion_model";
constexpr float kTol      = 2e-4f;

const std::vector<float>& golden(const std::string& name) {
    return dit_golden::record("minimax_h3/blocks.txt", name);
}

MiniMaxH3Config tiny_config(int64_t curve = 0) {
    MiniMaxH3Config c;
    c.hidden            = 64;
    c.heads             = 2;
    c.head_dim          = 32;
    c.ffn               = 48;
    c.video_in_channels = 4;
    c.audio_in_channels = 6;
    c.text_dim          = 40;
    c.time_freq_dim     = 32;
    c.time_hidden       = 48;
    c.time_dim          = 24;
    c.rope_freqs        = 4;
    c.layers            = 2;
    c.refiner_layers    = 1;
    c.adaln_curve       = curve;
    return c;
}

// The rotary table [2, 2, K, L] of angles [K, L] (cos, -sin, sin, cos per angle).
std::vector<float> rotation_matrices(const std::vector<float>& angles) {
    std::vector<float> t;
    for (float a : angles) {
        t.insert(t.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
    }
    return t;
}

// ---- configuration ----

String2TensorStorage entries(const std::vector<std::pair<std::string, std::vector<int64_t>>>& list) {
    String2TensorStorage map;
    for (const auto& [name, ne] : list) map[kPrefix + "." + name] = bt::storage_entry(kPrefix + "." + name, GGML_TYPE_F16, ne);
    return map;
}

TEST(MiniMaxH3ConfigTest, ReadBackFromTheCatalogue) {
    struct Case {
        const char* name;
        String2TensorStorage storage;
        MiniMaxH3Config want;
    };
    MiniMaxH3Config defaults;
    MiniMaxH3Config small = tiny_config();
    small.layers          = 3;
    small.refiner_layers  = 2;
    MiniMaxH3Config table = defaults;
    table.adaln_curve     = 1000;
    table.video_in_channels = 24;
    const std::vector<std::pair<std::string, std::vector<int64_t>>> small_list = {
        {"video_patch_proj.weight", {16, 64}},
        {"audio_patch_proj.weight", {6, 64}},
        {"blocks.0.attn.q_norm.weight", {32}},
        {"blocks.0.attn.qkv_proj.weight", {64, 192}},
        {"blocks.0.mlp.fc1.weight", {64, 96}},
        {"blocks.1.norm1.weight", {64}},
        {"blocks.2.norm1.weight", {64}},
        {"blocks.2.norm2.weight", {64}},
        {"token_refiner.blocks.0.norm1.weight", {64}},
        {"token_refiner.blocks.1.norm1.weight", {64}},
        {"condition_proj.weight", {40, 64}},
        {"time_embedder.proj_in.weight", {32, 48}},
        {"time_embedder.proj_out.weight", {48, 24}},
        {"rope.inv_freq", {4}},
    };
    const Case cases[] = {
        {"empty catalogue", {}, defaults},
        {"tiny network", entries(small_list), small},
        // The table decides the time width; time_embedder tensors are then ignored.
        {"time table",
         entries({{"adaln_t_table", {2688, 1000}}, {"time_embedder.proj_in.weight", {64, 99}},
                  {"time_embedder.proj_out.weight", {99, 77}}, {"video_patch_proj.weight", {96, 5376}}}),
         table},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const MiniMaxH3Config got = detect_minimax_h3_config(c.storage, kPrefix);
        EXPECT_EQ(got.hidden, c.want.hidden);
        EXPECT_EQ(got.layers, c.want.layers);
        EXPECT_EQ(got.refiner_layers, c.want.refiner_layers);
        EXPECT_EQ(got.heads, c.want.heads);
        EXPECT_EQ(got.head_dim, c.want.head_dim);
        EXPECT_EQ(got.ffn, c.want.ffn);
        EXPECT_EQ(got.video_in_channels, c.want.video_in_channels);
        EXPECT_EQ(got.audio_in_channels, c.want.audio_in_channels);
        EXPECT_EQ(got.text_dim, c.want.text_dim);
        EXPECT_EQ(got.time_freq_dim, c.want.time_freq_dim);
        EXPECT_EQ(got.time_hidden, c.want.time_hidden);
        EXPECT_EQ(got.time_dim, c.want.time_dim);
        EXPECT_EQ(got.rope_freqs, c.want.rope_freqs);
        EXPECT_EQ(got.adaln_curve, c.want.adaln_curve);
        char line[256];
        snprintf(line, sizeof(line), "minimax_h3: layers=%lld, hidden=%lld, heads=%lld, head_dim=%lld, ffn=%lld, adaln_curve=%lld",
                 static_cast<long long>(c.want.layers), static_cast<long long>(c.want.hidden),
                 static_cast<long long>(c.want.heads), static_cast<long long>(c.want.head_dim),
                 static_cast<long long>(c.want.ffn), static_cast<long long>(c.want.adaln_curve));
        EXPECT_TRUE(log.contains(line, SD_LOG_DEBUG)) << line;
    }
    // Blocks 0 to 49 count 50, whatever the number of tensors in each.
    String2TensorStorage many;
    for (int i = 0; i < 50; ++i) {
        for (const char* t : {".norm1.weight", ".attn.qkv_proj.weight"}) {
            const std::string n = kPrefix + ".blocks." + std::to_string(i) + t;
            many[n]             = bt::storage_entry(n, GGML_TYPE_F32, {4});
        }
    }
    EXPECT_EQ(count_blocks(many, kPrefix + ".blocks."), 50);
    EXPECT_EQ(count_blocks(many, kPrefix + ".token_refiner.blocks."), 0);
}

TEST(MiniMaxH3ConfigTest, TimeTableNetworksBuildNoTimeEmbedder) {
    MiniMaxH3Transformer3DModel table(tiny_config(1000));
    MiniMaxH3Transformer3DModel embedder(tiny_config());
    EXPECT_EQ(table.blocks.count("time_embedder"), 0u);
    EXPECT_EQ(embedder.blocks.count("time_embedder"), 1u);
    const String2TensorStorage names = bt::block_catalogue(table, kPrefix);
    ASSERT_NE(names.find(kPrefix + ".adaln_t_table"), names.end());
    EXPECT_EQ(names.find(kPrefix + ".adaln_t_table")->second.ne[1], 1000);
    EXPECT_NE(names.find(kPrefix + ".rope.inv_freq"), names.end());
    for (const char* n : {".blocks.1.adaln_proj.linear.weight", ".final_layer.video_out.bias",
                          ".final_layer.audio_out.weight", ".token_refiner.final_norm.weight",
                          ".token_refiner.blocks.0.mlp.fc2.weight", ".blocks.0.attn.k_norm.weight"}) {
        EXPECT_NE(names.find(kPrefix + n), names.end()) << n;
    }
}

TEST(MiniMaxH3ConfigTest, FilesTheRunnerCannotRunAreRefusedAtConstruction) {
    struct Case {
        const char* name;
        String2TensorStorage storage;
        std::string message;  // empty: built
    };
    const Case cases[] = {
        {"one-row time table", entries({{"adaln_t_table", {2688, 1}}}),
         "minimax_h3: the time table adaln_t_table has a single row; at least two are needed"},
        {"two-row time table", entries({{"adaln_t_table", {2688, 2}}}), ""},
        {"22 rotary frequencies for 128-wide heads", entries({{"rope.inv_freq", {22}}}),
         "minimax_h3: 22 rotary frequencies per axis rotate more than the 128 dimensions of a head"},
        {"21 rotary frequencies", entries({{"rope.inv_freq", {21}}}), ""},
    };
    auto backend = graph_test::make_cpu_backend();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            MiniMaxH3Runner runner(backend.get(), c.storage, kPrefix, nullptr);
            EXPECT_TRUE(c.message.empty());
            EXPECT_EQ(runner.describe(), "minimax_h3");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// ---- token layout ----

std::vector<float> row_of(const TokenLayout& l, int64_t token) {
    return {l.positions[3 * token], l.positions[3 * token + 1], l.positions[3 * token + 2]};
}

// A request of `text` tokens on a W x H latent of `frames` frames with `audio` audio frames, at the
// noise levels v 0.5 and w 0.2 (times 0.5, 0.8, 0.999 and 1).
LayoutRequest clip_request(int64_t text, int64_t width, int64_t height, int64_t frames, int64_t audio) {
    LayoutRequest r;
    r.text_tokens  = text;
    r.video_level  = 0.5f;
    r.audio_level  = 0.2f;
    r.width        = width;
    r.height       = height;
    r.frames       = frames;
    r.audio_frames = audio;
    return r;
}

TEST(MiniMaxH3LayoutTest, SpatialGridsAndFrameTimes) {
    auto [rows32, cols32] = make_spatial_grids(32, 32);
    ASSERT_EQ(cols32.size(), 16u);
    for (size_t i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(cols32[i], 2.0f * static_cast<float>(i));
    EXPECT_EQ(rows32, cols32);
    auto [rows, cols] = make_spatial_grids(8, 2);
    EXPECT_EQ(rows, (std::vector<float>{8.0f}));
    EXPECT_EQ(cols, (std::vector<float>{-16.0f, 0.0f, 16.0f, 32.0f}));
    EXPECT_TRUE(make_spatial_grids(1, 4).second.empty());

    // Seven noisy frames after 3 text tokens: times 3 + (0, 5/3, 25/3, 15, 65/3, 85/3, 30).
    LayoutRequest r    = clip_request(3, 2, 2, 7, 1);
    r.condition_videos = {{2, 2, 1}};
    r.condition_at_end = {1};
    const TokenLayout l = build_token_layout(r);
    const float want[] = {0.0f, 5.0f / 3, 25.0f / 3, 15.0f, 65.0f / 3, 85.0f / 3, 30.0f};
    const int64_t video0 = 3 + 1 + 2;
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(row_of(l, video0 + i)[0], 3.0f + want[i], 1e-5f) << i;
    // An end keyframe sits at L + S - 5/3 = 3 + 110/3 - 5/3.
    EXPECT_NEAR(row_of(l, 3)[0], 38.0f, 1e-5f);
    // Keyframes do not move the clip: the audio starts at L.
    EXPECT_FLOAT_EQ(row_of(l, 4)[0], 3.0f);
}

TEST(MiniMaxH3LayoutTest, TimeRowsStreamsAndSpans) {
    struct Case {
        const char* name;
        float v, w;
        std::vector<float> times;
    };
    const Case cases[] = {
        {"v 0.5, w 0.2", 0.5f, 0.2f, {0.5f, 0.8f, 0.999f, 1.0f}},
        {"v 0.0005: the condition row is the video row", 0.0005f, 0.2f, {1.0f - 0.0005f, 0.8f, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayoutRequest r    = clip_request(5, 4, 4, 1, 2);
        r.video_level      = c.v;
        r.audio_level      = c.w;
        r.context_streams  = {1, 1, 0, 0, 2};
        r.condition_videos = {{4, 4, 1}};
        const TokenLayout l = build_token_layout(r);
        EXPECT_EQ(l.time_values, c.times);
        const int64_t i_c = c.times.size() == 4 ? 2 : 0, i_a = 1;
        ASSERT_EQ(l.spans.size(), 6u);
        const std::vector<std::vector<int64_t>> want = {
            {0, 2, 1}, {2, 4, 0}, {4, 5, 2}, {5, 9, 3 * i_c}, {9, 13, 3 * i_a + 2}, {13, 17, 0}};
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ((std::vector<int64_t>{l.spans[i].begin, l.spans[i].end, l.spans[i].row}), want[i]) << i;
        }
        EXPECT_EQ(l.final_audio.row, i_a);
        EXPECT_EQ(l.final_video.row, 0);
        EXPECT_EQ((std::vector<int64_t>{l.final_video.begin, l.final_video.end}), (std::vector<int64_t>{13, 17}));
    }
    // No stream list: one text span of stream 1.
    LayoutRequest r     = clip_request(4, 2, 2, 1, 1);
    const TokenLayout l = build_token_layout(r);
    EXPECT_EQ((std::vector<int64_t>{l.spans[0].begin, l.spans[0].end, l.spans[0].row}), (std::vector<int64_t>{0, 4, 1}));
    // Reference audio uses row 3·i_r + 2 = 11 with the four times above.
    r.condition_audio_frames = {2};
    r.reference_blocks       = {{ReferenceKind::Audio, -1, 0}};
    EXPECT_EQ(build_token_layout(r).spans[1].row, 11);
}

TEST(MiniMaxH3LayoutTest, ReferenceBlocksMoveTheClip) {
    LayoutRequest base          = clip_request(10, 8, 2, 1, 1);
    base.condition_videos       = {{2, 2, 1}, {2, 2, 2}};
    base.condition_audio_frames = {20, 3};
    struct Case {
        const char* name;
        std::vector<ReferenceBlock> refs;
        float clip_start;                 // Q after the blocks
        std::vector<float> block_times;   // t of the blocks' tokens in order
    };
    const float f53 = 5.0f / 3;
    std::vector<float> va;
    for (int j = 0; j < 20; ++j) va.push_back(10.0f + j);
    for (int j = 0; j < 20; ++j) va.push_back(10.0f + j);
    va.push_back(10.0f);
    va.push_back(10.0f + f53);
    const Case cases[] = {
        {"image", {{ReferenceKind::Image, 0, -1}}, 11.0f, {10.0f}},
        {"video", {{ReferenceKind::Video, 1, -1}}, 10.0f + f53 + 20.0f / 3, {10.0f, 10.0f + f53}},
        {"video with audio", {{ReferenceKind::VideoWithAudio, 1, 0}}, 30.0f, va},
        // The audio of a picture block is ignored.
        {"image with audio", {{ReferenceKind::Image, 0, 1}}, 11.0f, {10.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayoutRequest r     = base;
        r.reference_blocks  = c.refs;
        const TokenLayout l = build_token_layout(r);
        for (size_t i = 0; i < c.block_times.size(); ++i) EXPECT_NEAR(row_of(l, 10 + i)[0], c.block_times[i], 1e-4f) << i;
        const int64_t audio0 = 10 + static_cast<int64_t>(c.block_times.size());
        EXPECT_NEAR(row_of(l, audio0)[0], c.clip_start, 1e-4f);
        EXPECT_EQ(l.final_audio.begin, audio0);
    }
    // An audio block takes its two columns from the noisy video's grid (8x2: -16 and 32).
    LayoutRequest r    = base;
    r.reference_blocks = {{ReferenceKind::Audio, -1, 1}};
    const TokenLayout l = build_token_layout(r);
    EXPECT_EQ(row_of(l, 10), (std::vector<float>{10.0f, 0.0f, -16.0f}));
    EXPECT_EQ(row_of(l, 13), (std::vector<float>{10.0f, 0.0f, 32.0f}));
    EXPECT_EQ(l.segments[1].kind, SegmentKind::ConditionAudio);
    EXPECT_EQ(l.segments[1].source_index, 1);
}

TEST(MiniMaxH3LayoutTest, TimeTableRows) {
    LayoutRequest r = clip_request(0, 2, 2, 1, 1);
    r.adaln_curve   = 1000;
    r.video_level             = 0.0f;  // time 1
    r.audio_level             = 0.5f;  // time 0.5
    TokenLayout l = build_token_layout(r);
    EXPECT_EQ(l.time_values, (std::vector<float>{1.0f, 0.5f}));
    EXPECT_EQ(l.idx0, (std::vector<int32_t>{998, 499}));
    EXPECT_EQ(l.idx1, (std::vector<int32_t>{999, 500}));
    EXPECT_EQ(l.weights, (std::vector<float>{1.0f, 0.5f}));
    r.video_level = 1.0f;  // time 0
    l             = build_token_layout(r);
    EXPECT_EQ(l.idx0[0], 0);
    EXPECT_EQ(l.idx1[0], 1);
    EXPECT_EQ(l.weights[0], 0.0f);
}

TEST(MiniMaxH3LayoutTest, ListsThatDoNotFitAreErrors) {
    LayoutRequest base    = clip_request(3, 2, 2, 1, 1);
    base.condition_videos = {{2, 2, 1}, {2, 2, 1}};
    struct Case {
        const char* name;
        std::vector<int32_t> streams, at_end;
        std::vector<ReferenceBlock> refs;
        bool out_of_range;
    };
    const Case cases[] = {
        {"short stream list", {1, 1}, {}, {}, true},
        {"short keyframe list", {}, {1}, {}, true},
        {"video beyond the list", {}, {}, {{ReferenceKind::Video, 2, -1}}, false},
        {"audio beyond the list", {}, {}, {{ReferenceKind::Audio, -1, 0}}, false},
        {"audio block without audio", {}, {}, {{ReferenceKind::Audio, -1, -1}}, false},
        {"video block without video", {}, {}, {{ReferenceKind::Video, -1, -1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayoutRequest r     = base;
        r.context_streams   = c.streams;
        r.condition_at_end  = c.at_end;
        r.reference_blocks  = c.refs;
        if (c.out_of_range) {
            EXPECT_THROW(build_token_layout(r), std::out_of_range);
        } else {
            EXPECT_THROW(build_token_layout(r), std::invalid_argument);
        }
    }
}

// ---- blocks ----

TEST(MiniMaxH3BlocksTest, BlocksMatchTorch) {
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash attention" : "plain attention");
        const float tol = flash ? 5e-3f : kTol;
        bt::Graph g(size_t{256} << 20);
        g.rctx.use_flash_attention = flash;
        const MiniMaxH3Config cfg  = tiny_config();
        Attention attn(64, 2, 32, 1e-5f);
        MLP mlp(64, 48);
        TimeEmbedder te(32, 48, 24);
        TokenRefiner refiner(cfg);
        TransformerBlock block(cfg);
        TransformerBlock block_table(tiny_config(5));
        FinalLayer final_layer(cfg);
        fill_block(g, attn, "attn");
        fill_block(g, mlp, "mlp");
        fill_block(g, te, "te");
        fill_block(g, refiner, "ref");
        fill_block(g, block, "block");
        fill_block(g, block_table, "block");
        fill_block(g, final_layer, "final");
        EXPECT_EQ(block.blocks.count("adaln_proj"), 1u);

        ggml_tensor* x  = input(g, golden("blk.x"), {64, 10, 1});
        ggml_tensor* pe = input(g, rotation_matrices(golden("blk.ang")), {2, 2, 12, 10});
        bt::expect_near_all(g.compute(attn.forward(&g.rctx, x, pe)), golden("blk.attn_rope"), tol, "rotary");
        bt::expect_near_all(g.compute(attn.forward(&g.rctx, x, nullptr)), golden("blk.attn_plain"), tol, "plain");
        bt::expect_near_all(g.compute(mlp.forward(&g.rctx, x)), golden("blk.mlp"), kTol, "mlp");
        ggml_tensor* sin = input(g, timestep_embedding({0.5f, 0.8f, 1.0f}, 32, 10000, true, 1.0f), {32, 3});
        bt::expect_near_all(g.compute(te.forward(&g.rctx, sin)), golden("blk.time"), kTol, "time embedder");
        bt::expect_near_all(g.compute(refiner.forward(&g.rctx, x)), golden("blk.refiner"), tol, "refiner");

        ggml_tensor* u = input(g, golden("blk.u"), {24, 2});
        const std::vector<ModulationSpan> spans = {{0, 4, 1}, {4, 10, 5}};
        bt::expect_near_all(g.compute(block.forward(&g.rctx, x, u, spans, pe)), golden("blk.block"), tol, "block");
        bt::expect_near_all(g.compute(block_table.forward(&g.rctx, x, u, spans, pe)), golden("blk.block_table"), tol,
                            "block, time table");
        auto [vo, ao] = final_layer.forward(&g.rctx, x, u, {6, 10, 1}, {2, 6, 0});
        EXPECT_EQ(bt::extents(vo), (std::vector<int64_t>{16, 4}));
        bt::expect_near_all(g.compute(vo), golden("blk.final_video"), kTol, "final video");
        bt::expect_near_all(g.compute(ao), golden("blk.final_audio"), kTol, "final audio");
    }
}

TEST(MiniMaxH3BlocksTest, PartialRotaryPassesTheTailAndOneSpanEqualsTheWhole) {
    bt::Graph g(size_t{64} << 20);
    // 6 angles of zero rotate nothing: a 16-wide head comes back unchanged, as [d, L, heads].
    std::vector<float> xv(16 * 2 * 3);
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = 0.1f * static_cast<float>(i);
    ggml_tensor* x  = input(g, xv, {16, 2, 3, 1});
    ggml_tensor* pe = input(g, rotation_matrices(std::vector<float>(6 * 3, 0.0f)), {2, 2, 6, 3});
    const std::vector<float> got = g.compute(apply_partial_rope(g.ctx(), x, pe));
    for (int64_t h = 0; h < 2; ++h) {
        for (int64_t l = 0; l < 3; ++l) {
            for (int64_t d = 0; d < 16; ++d) EXPECT_FLOAT_EQ(got[(h * 3 + l) * 16 + d], xv[(l * 2 + h) * 16 + d]);
        }
    }
    // One span over all tokens: the row's vectors on the whole sequence.
    std::vector<float> mv(6 * 8 * 2);
    for (size_t i = 0; i < mv.size(); ++i) mv[i] = 0.01f * static_cast<float>(i);
    ggml_tensor* t = input(g, std::vector<float>(8 * 5, 2.0f), {8, 5});
    ggml_tensor* m = input(g, mv, {48, 2});
    const std::vector<float> one = g.compute(modulate_spans(g.ctx(), t, m, {{0, 5, 1}}, 6, 3, 4));
    for (int64_t k = 0; k < 5; ++k) {
        for (int64_t c = 0; c < 8; ++c) {
            EXPECT_FLOAT_EQ(one[k * 8 + c], 2.0f + 2.0f * mv[(6 + 4) * 8 + c] + mv[(6 + 3) * 8 + c]);
        }
    }
}

// ---- networks ----

struct NetCase {
    std::string name;
    int64_t curve;
    float timestep;
    std::vector<int64_t> video;  // W, H, T
    int64_t audio_frames;
    std::vector<int64_t> context;  // width, tokens
    std::vector<std::vector<int64_t>> cond_videos;
    std::vector<int64_t> cond_audio_frames;
    std::vector<int32_t> streams, at_end;
    std::vector<ReferenceBlock> refs;
    std::set<std::string> cuts;
};

const std::set<std::string> kBlockCuts = {"minimax_h3.blocks.0|hidden_states|", "minimax_h3.blocks.1|hidden_states|"};

std::vector<NetCase> net_cases() {
    std::set<std::string> refined = kBlockCuts;
    refined.insert("minimax_h3.condition_proj|hidden_states|");
    refined.insert("minimax_h3.token_refiner.blocks.0|hidden_states|");
    return {
        {"net_t2v", 0, 500.0f, {6, 4, 3}, 5, {40, 5}, {}, {}, {1, 1, 0, 0, 2}, {}, {}, refined},
        {"net_key", 5, 900.0f, {6, 4, 6}, 4, {40, 4}, {{6, 4, 1}, {4, 6, 2}}, {}, {}, {0, 1}, {}, refined},
        {"net_ref", 0, 200.0f, {6, 4, 2}, 3, {64, 3}, {{4, 4, 1}, {6, 4, 2}}, {3, 2}, {}, {},
         {{ReferenceKind::Image, 0, -1}, {ReferenceKind::VideoWithAudio, 1, 0}, {ReferenceKind::Audio, -1, 1}},
         kBlockCuts},
    };
}

LayoutRequest request_of(const NetCase& c) {
    LayoutRequest r;
    r.text_tokens = c.context[1];
    std::tie(r.video_level, r.audio_level) = MiniMaxH3Runner::noise_levels(c.timestep, 12.0f, 3.0f);
    r.width                  = c.video[0];
    r.height                 = c.video[1];
    r.frames                 = c.video[2];
    r.condition_videos       = c.cond_videos;
    r.condition_audio_frames = c.cond_audio_frames;
    r.context_streams        = c.streams;
    r.condition_at_end       = c.at_end;
    r.reference_blocks       = c.refs;
    r.audio_frames           = c.audio_frames;
    r.adaln_curve            = c.curve;
    return r;
}

TEST(MiniMaxH3NetworkTest, TinyNetworksMatchTorchWithTheirCuts) {
    for (const NetCase& c : net_cases()) {
        SCOPED_TRACE(c.name);
        const TokenLayout layout = build_token_layout(request_of(c));
        // The host layout is the reference's.
        bt::expect_near_all(layout.positions, golden(c.name + ".positions"), 1e-5f, "positions");
        bt::expect_near_all(layout.time_values, golden(c.name + ".times"), 1e-6f, "times");

        bt::Graph g(size_t{512} << 20);
        const MiniMaxH3Config cfg = tiny_config(c.curve);
        MiniMaxH3Transformer3DModel net(cfg);
        fill_block(g, net, kPrefix);
        NetworkInputs in;
        in.video   = input(g, golden(c.name + ".video"), {c.video[0], c.video[1], c.video[2], 4});
        in.audio   = input(g, golden(c.name + ".audio"), {c.audio_frames, 2, 6, 1});
        in.context = input(g, golden(c.name + ".context"), {c.context[0], c.context[1], 1});
        for (size_t i = 0; i < c.cond_videos.size(); ++i) {
            const auto& e = c.cond_videos[i];
            in.condition_videos.push_back(input(g, golden(c.name + ".cond_video" + std::to_string(i)), {e[0], e[1], e[2], 4}));
        }
        for (size_t i = 0; i < c.cond_audio_frames.size(); ++i) {
            in.condition_audios.push_back(
                input(g, golden(c.name + ".cond_audio" + std::to_string(i)), {c.cond_audio_frames[i], 2, 6, 1}));
        }
        in.positions      = input(g, layout.positions, {3, layout.tokens()});
        const int64_t n_t = static_cast<int64_t>(layout.time_values.size());
        if (c.curve > 0) {
            in.idx0    = g.new_tensor(GGML_TYPE_I32, {n_t});
            in.idx1    = g.new_tensor(GGML_TYPE_I32, {n_t});
            bt::Graph::set(in.idx0, std::vector<float>(layout.idx0.begin(), layout.idx0.end()));
            bt::Graph::set(in.idx1, std::vector<float>(layout.idx1.begin(), layout.idx1.end()));
            in.weights = input(g, layout.weights, {1, n_t});
        } else {
            in.sinusoidal = input(g, timestep_embedding(layout.time_values, 32, 10000, true, 1.0f), {32, n_t});
        }
        auto [video, audio] = net.forward(&g.rctx, in, layout);
        EXPECT_EQ(bt::extents(video), (std::vector<int64_t>{c.video[0], c.video[1], c.video[2], 4}));
        EXPECT_EQ(bt::extents(audio), (std::vector<int64_t>{c.audio_frames, 2, 6}));
        bt::expect_near_all(g.compute(video), golden(c.name + ".video_pred"), 1e-3f, "video");
        bt::expect_near_all(g.compute(audio), golden(c.name + ".audio_pred"), 1e-3f, "audio");
        EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), ggml_add(g.ctx(), ggml_sum(g.ctx(), video), ggml_sum(g.ctx(), audio))),
                  c.cuts);
    }
}

// 50 blocks (at a small width: the node count does not depend on it) over a layout with a reference
// video with audio, a reference picture and a text of three stream runs fit the runner's 131072
// nodes.
TEST(MiniMaxH3NetworkTest, FiftyBlocksFitTheGraphCapacity) {
    MiniMaxH3Config cfg = tiny_config();
    cfg.layers          = 50;
    cfg.refiner_layers  = 2;
    NetCase c           = net_cases()[2];
    c.streams           = {1, 0, 2};
    c.context           = {40, 3};
    const TokenLayout layout = build_token_layout(request_of(c));
    EXPECT_GE(layout.spans.size(), 7u);
    bt::Graph g(size_t{256} << 20);
    MiniMaxH3Transformer3DModel net(cfg);
    net.init(g.ctx(), {}, kPrefix);
    NetworkInputs in;
    in.video   = g.new_tensor(GGML_TYPE_F32, {6, 4, 2, 4});
    in.audio   = g.new_tensor(GGML_TYPE_F32, {3, 2, 6, 1});
    in.context = g.new_tensor(GGML_TYPE_F32, {40, 3, 1});
    in.condition_videos = {g.new_tensor(GGML_TYPE_F32, {4, 4, 1, 4}), g.new_tensor(GGML_TYPE_F32, {6, 4, 2, 4})};
    in.condition_audios = {g.new_tensor(GGML_TYPE_F32, {3, 2, 6, 1}), g.new_tensor(GGML_TYPE_F32, {2, 2, 6, 1})};
    in.positions  = g.new_tensor(GGML_TYPE_F32, {3, layout.tokens()});
    in.sinusoidal = g.new_tensor(GGML_TYPE_F32, {32, static_cast<int64_t>(layout.time_values.size())});
    auto [video, audio] = net.forward(&g.rctx, in, layout);
    ggml_cgraph* gf     = ggml_new_graph_custom(g.ctx(), 262144, false);
    ggml_build_forward_expand(gf, MiniMaxH3Runner::pack_outputs(g.ctx(), video, audio));
    EXPECT_LE(ggml_graph_n_nodes(gf), 131072);
}

// ---- runner ----

// A runner of a tiny network with its weights filled as the reference's.
struct LoadedRunner {
    explicit LoadedRunner(int64_t curve)
        : backend(graph_test::make_cpu_backend()), manager(std::make_shared<graph_test::RecordingManager>()) {
        MiniMaxH3Transformer3DModel shape(tiny_config(curve));
        runner = std::make_unique<MiniMaxH3Runner>(backend.get(), bt::block_catalogue(shape, kPrefix), kPrefix, manager);
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend.get());
        std::map<std::string, ggml_tensor*> tensors;
        runner->collect_param_tensors(tensors, kPrefix);
        for (const auto& [name, t] : tensors) {
            pf::fill_tensor(t, name);
            manager->registered.insert(t);
        }
    }
    ~LoadedRunner() {
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    graph_test::BackendPtr backend;
    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<MiniMaxH3Runner> runner;
    ggml_backend_buffer_t buffer = nullptr;
};

// The embedder network on a 5-D packed latent with one channel more than its audio needs (the
// prediction has just the needed one), and the time-table network with its keyframes as reference
// latents on a 4-D packed latent; each also at the other rank.
TEST(MiniMaxH3RunnerTest, PackedLatentRunsMatchTorch) {
    struct Case {
        std::string name, net;
        int64_t curve;
        std::vector<int64_t> packed, out;
    };
    const Case cases[] = {
        {"run", "net_t2v", 0, {6, 4, 3, 6, 1}, {6, 4, 3, 5, 1}},
        {"run_key", "net_key", 5, {6, 4, 6, 5}, {6, 4, 6, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NetCase* nc = nullptr;
        const std::vector<NetCase> all = net_cases();
        for (const NetCase& n : all) {
            if (n.name == c.net) nc = &n;
        }
        ASSERT_NE(nc, nullptr);
        LoadedRunner loaded(c.curve);
        EXPECT_EQ(loaded.runner->config.layers, 2);
        EXPECT_EQ(loaded.runner->config.adaln_curve, c.curve);
        const sd::Tensor<float> t({1}, std::vector<float>{nc->timestep});
        const sd::Tensor<float> ctx({nc->context[0], nc->context[1], 1}, golden(c.net + ".context"));
        const sd::Tensor<float> streams(std::vector<float>(nc->streams.begin(), nc->streams.end()));
        const sd::Tensor<float> at_end(std::vector<float>(nc->at_end.begin(), nc->at_end.end()));
        TensorFList conds;
        for (size_t i = 0; i < nc->cond_videos.size(); ++i) {
            const auto& e = nc->cond_videos[i];
            conds.emplace_back(std::vector<int64_t>{e[0], e[1], e[2], 4, 1}, golden(c.net + ".cond_video" + std::to_string(i)));
        }
        DiffusionParams p;
        p.timesteps   = &t;
        p.context     = &ctx;
        p.ref_latents = conds.empty() ? nullptr : &conds;
        MiniMaxH3Extra extra;
        extra.context_streams  = nc->streams.empty() ? nullptr : &streams;
        extra.condition_at_end = nc->at_end.empty() ? nullptr : &at_end;
        extra.audio_frames     = static_cast<int32_t>(nc->audio_frames);
        p.extra                = extra;
        for (const bool other_rank : {false, true}) {
            std::vector<int64_t> in_shape = c.packed, out_shape = c.out;
            if (other_rank && in_shape.size() == 5) {
                in_shape.pop_back();
                out_shape.pop_back();
            } else if (other_rank) {
                in_shape.push_back(1);
                out_shape.push_back(1);
            }
            SCOPED_TRACE(in_shape.size());
            const sd::Tensor<float> x(in_shape, golden(c.name + ".packed"));
            p.x                         = &x;
            const sd::Tensor<float> out = loaded.runner->compute(1, p);
            ASSERT_EQ(out.shape(), out_shape);
            bt::expect_near_all(out.values(), golden(c.name + ".out"), 1e-3f, "packed prediction");
        }
    }
}

TEST(MiniMaxH3RunnerTest, NoiseLevelsOfTheTwoSchedules) {
    auto [v, w] = MiniMaxH3Runner::noise_levels(500.0f, 12.0f, 3.0f);
    EXPECT_FLOAT_EQ(v, 0.5f);
    EXPECT_NEAR(w, 0.2f, 1e-6f);
    EXPECT_FLOAT_EQ(MiniMaxH3Runner::noise_levels(0.0f, 12.0f, 3.0f).first, 1e-6f);
    EXPECT_FLOAT_EQ(MiniMaxH3Runner::noise_levels(1500.0f, 12.0f, 3.0f).first, 1.0f);
}

TEST(MiniMaxH3RunnerTest, SplitAndPackOfThePackedLatent) {
    auto backend = graph_test::make_cpu_backend();
    MiniMaxH3Runner runner(backend.get(), {}, kPrefix, nullptr);  // 24 video, 32 audio channels
    struct Case {
        int64_t channels, frames, out_channels;
    };
    for (const Case& c : {Case{25, 37, 25}, Case{27, 280, 27}}) {
        SCOPED_TRACE(c.frames);
        const sd::Tensor<float> packed({40, 24, 7, c.channels});
        auto [video, audio] = runner.split_packed_latent(packed, c.frames);
        EXPECT_EQ(video.shape(), (std::vector<int64_t>{40, 24, 7, 24, 1}));
        EXPECT_EQ(audio.shape(), (std::vector<int64_t>{c.frames, 2, 32, 1}));
        bt::Graph g(size_t{64} << 20);
        ggml_tensor* v = g.new_tensor(GGML_TYPE_F32, {40, 24, 7, 24});
        ggml_tensor* a = g.new_tensor(GGML_TYPE_F32, {c.frames, 2, 32, 1});
        bt::Graph::set(v, std::vector<float>(ggml_nelements(v), 1.0f));
        bt::Graph::set(a, std::vector<float>(ggml_nelements(a), 2.0f));
        ggml_tensor* out = MiniMaxH3Runner::pack_outputs(g.ctx(), v, a);
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{40, 24, 7, c.out_channels}));
        const std::vector<float> got = g.compute(out);
        const size_t video_values    = 40 * 24 * 7 * 24, audio_values = 2 * 32 * c.frames;
        EXPECT_EQ(got[video_values - 1], 1.0f);
        EXPECT_EQ(got[video_values], 2.0f);
        EXPECT_EQ(got[video_values + audio_values - 1], 2.0f);
        for (size_t i = video_values + audio_values; i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << i;
    }
    EXPECT_TRUE(runner.split_packed_latent(sd::Tensor<float>({4, 4, 1, 24}), 0).second.empty());
    EXPECT_DEATH(runner.split_packed_latent(sd::Tensor<float>({40, 24, 7, 25}), 280),
                 "packed.numel.. >= video_values . audio_values");
    EXPECT_DEATH(runner.split_packed_latent(sd::Tensor<float>({40, 24, 24}), 1), "packed.dim.. == 4 .. packed.dim.. == 5");
}

// Refusals come before any graph is built, so the runner needs no weights.
TEST(MiniMaxH3RunnerTest, RequestsTheNetworkCannotTakeAreRefused) {
    auto backend = graph_test::make_cpu_backend();
    MiniMaxH3Transformer3DModel shape(tiny_config());
    MiniMaxH3Runner runner(backend.get(), bt::block_catalogue(shape, kPrefix), kPrefix, nullptr);
    const sd::Tensor<float> x({6, 4, 3, 6}), odd({5, 4, 3, 7}), small({6, 4, 3, 4}), t({1}, std::vector<float>{500});
    const sd::Tensor<float> ctx({40, 5}), wide({48, 5}), two({40, 5, 2}), none;
    const sd::Tensor<float> short_streams(std::vector<float>{1, 1}), bad_stream(std::vector<float>{1, 1, 3, 0, 0});
    const sd::Tensor<float> at_end(std::vector<float>{1});
    const TensorFList conds = {sd::Tensor<float>({2, 2, 1, 4}), sd::Tensor<float>({2, 2, 1, 4})};
    const TensorFList bad_cond = {sd::Tensor<float>({2, 2, 1, 5})};
    const std::vector<ReferenceBlock> no_audio = {{ReferenceKind::Audio, -1, -1}};
    struct Case {
        const sd::Tensor<float>* x;
        const sd::Tensor<float>* ctx;
        int32_t frames;
        const sd::Tensor<float>* streams;
        const sd::Tensor<float>* at_end;
        const TensorFList* conds;
        const std::vector<ReferenceBlock>* refs;
        std::string message;
    };
    const Case cases[] = {
        {&x, &ctx, 0, nullptr, nullptr, nullptr, nullptr, "minimax_h3: the request has no audio frames"},
        {&small, &ctx, 5, nullptr, nullptr, nullptr, nullptr,
         "minimax_h3: the packed latent holds 288 values, the video and 5 audio frames need 348"},
        {&odd, &ctx, 5, nullptr, nullptr, nullptr, nullptr, "minimax_h3: the latent's width and height must be even"},
        {&x, &wide, 5, nullptr, nullptr, nullptr, nullptr, "minimax_h3: the text context is 48 wide, the network takes 40"},
        {&x, &none, 5, nullptr, nullptr, nullptr, nullptr, "minimax_h3: a text context is needed"},
        {&x, &two, 5, nullptr, nullptr, nullptr, nullptr, "minimax_h3: one text context at a time"},
        {&x, &ctx, 5, &short_streams, nullptr, nullptr, nullptr,
         "minimax_h3: the context stream list has 2 entries for 5 context tokens"},
        {&x, &ctx, 5, &bad_stream, nullptr, nullptr, nullptr, "minimax_h3: context stream 3 is none of 0, 1 and 2"},
        {&x, &ctx, 5, nullptr, &at_end, &conds, nullptr,
         "minimax_h3: the keyframe position list has 1 entries for 2 keyframes"},
        {&x, &ctx, 5, nullptr, nullptr, &bad_cond, nullptr,
         "minimax_h3: a condition video must be [W, H, T, 4] with even width and height"},
        {&x, &ctx, 5, nullptr, nullptr, nullptr, &no_audio, "minimax_h3: an audio reference block names no audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        DiffusionParams p;
        p.x         = c.x;
        p.timesteps = &t;
        p.context   = c.ctx;
        p.ref_latents = c.conds;
        MiniMaxH3Extra extra;
        extra.audio_frames     = c.frames;
        extra.context_streams  = c.streams;
        extra.condition_at_end = c.at_end;
        extra.reference_blocks = c.refs;
        p.extra                = extra;
        LogCapture log;
        EXPECT_TRUE(runner.compute(1, p).empty());
        EXPECT_TRUE(log.contains(c.message, SD_LOG_ERROR));
    }
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &ctx;
    p.extra     = WanExtra{};
    EXPECT_DEATH(runner.compute(1, p), "extra != nullptr");
    p.context = nullptr;
    EXPECT_DEATH(runner.compute(1, p), "params.x != nullptr");
}

}  // namespace minimax_h3_test
