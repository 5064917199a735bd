// The LTX audio-video transformer against the PyTorch reference (tools/gen_ltxav_goldens.py,
// tests/data/ltxav/blocks.txt): the fractional rotary tables in seconds and pixels (default and
// explicit positions, audio time, the cross-modal and the connector tables), the gated attention
// with per-head tables, the text connector with its registers, the joint audio-video block, and
// small runners end to end through the packed latent (with both connectors and audio, without
// audio, and with prompt modulation, the keyframe embedding and per-token timesteps). Also the
// configuration read back from catalogue names with its log line, the head split and block count
// rules, the connector lengths, the refusal of a cross-modal width that its tables could not
// fill, and the refusals of inputs before any graph is built.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/diffusion/ltxav.h"
#include "model/vae/ltx_vae.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"

namespace ltxav_test {

using flux_test::fill_block;
using flux_test::input;

const std::string kPrefix = "model.diffusion_model";
constexpr float kTol      = 2e-4f;

const std::vector<float>& golden(const std::string& name) { return dit_golden::record("ltxav/blocks.txt", name); }

// The small configuration of the reference: video 64 wide in 2 heads, audio 32 wide in 2 heads.
LTXV::LTXAVConfig small_config() {
    LTXV::LTXAVConfig c;
    c.in_channels = c.out_channels = 8;
    c.hidden_size                  = 64;
    c.cross_attention_dim          = 40;
    c.num_attention_heads          = 2;
    c.attention_head_dim           = 32;
    c.num_layers                   = 2;
    c.audio_hidden_size = c.audio_cross_attention_dim = 32;
    c.audio_num_attention_heads                       = 2;
    c.audio_attention_head_dim                        = 16;
    c.video_connector                                 = {true, 40, 2, 20, 1, 4, true};
    c.audio_connector                                 = {true, 32, 2, 16, 1, 4, true};
    c.gated_self_attention = c.gated_cross_attention = true;
    return c;
}

// The catalogue of runner `tag` ("a" or "b") of the golden file.
String2TensorStorage runner_catalogue(const std::string& tag) {
    return dit_golden::record_catalogue("ltxav/blocks.txt", "runner.tensor:" + tag + ".");
}

void add(String2TensorStorage& map, const std::string& name, std::vector<int64_t> ne) {
    const std::string full = kPrefix + "." + name;
    map[full]              = bt::storage_entry(full, GGML_TYPE_F32, std::move(ne));
}

TEST(LTXAVConfigTest, HeadSplitAndBlockCount) {
    struct Case {
        int64_t width, hint, heads, head_dim;
    };
    const Case cases[] = {
        {3840, 30, 30, 128}, {3840, 32, 32, 120}, {4096, 32, 32, 128}, {1000, 32, 25, 40},
        {100, 32, 32, 3},    {2048, 0, 16, 128},  {64, 2, 2, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const auto [heads, dim] = LTXV::split_heads(c.width, c.hint);
        EXPECT_EQ(heads, c.heads);
        EXPECT_EQ(dim, c.head_dim);
    }
    String2TensorStorage map;
    for (int i : {0, 5, 47}) add(map, "transformer_blocks." + std::to_string(i) + ".attn1.to_q.weight", {8, 8});
    add(map, "transformer_blocks.9", {8});  // no '.' after the index: skipped
    map["first_stage_model.transformer_blocks.99.w"] = bt::storage_entry("x", GGML_TYPE_F32, {1});
    EXPECT_EQ(LTXV::count_blocks(map, kPrefix, "transformer_blocks."), 48);
    EXPECT_EQ(LTXV::count_blocks(map, kPrefix, "nothing."), 0);
}

TEST(LTXAVConfigTest, ConfigurationReadBackFromTheCatalogue) {
    {
        // No patch projection: the defaults.
        const LTXV::LTXAVConfig c = LTXV::detect_ltxav_config({}, kPrefix);
        EXPECT_EQ(c.in_channels, 128);
        EXPECT_EQ(c.hidden_size, 3840);
        EXPECT_EQ(c.num_attention_heads, 30);
        EXPECT_EQ(c.attention_head_dim, 128);
        EXPECT_EQ(c.num_layers, 0);
        EXPECT_FALSE(c.video_connector.present);
        EXPECT_FALSE(c.ff_bias);  // no feed-forward bias is listed
    }
    struct Case {
        int64_t width;
        bool gate;
        int64_t heads, head_dim;
    };
    for (const Case& w : {Case{4096, false, 32, 128}, Case{3840, false, 32, 120}, Case{3840, true, 30, 128}}) {
        SCOPED_TRACE(w.width);
        String2TensorStorage map;
        add(map, "patchify_proj.weight", {128, w.width});
        if (w.gate) add(map, "transformer_blocks.0.attn1.to_gate_logits.bias", {30});
        const LTXV::LTXAVConfig c = LTXV::detect_ltxav_config(map, kPrefix);
        EXPECT_EQ(c.num_attention_heads, w.heads);
        EXPECT_EQ(c.attention_head_dim, w.head_dim);
        EXPECT_EQ(c.gated_self_attention, false);  // the weight, not the bias, sets the flag
    }
    // The small runner of the reference, in its file names.
    LogCapture log;
    const LTXV::LTXAVConfig a = LTXV::detect_ltxav_config(runner_catalogue("a"), kPrefix);
    const LTXV::LTXAVConfig s = small_config();
    EXPECT_EQ(a.in_channels, 8);
    EXPECT_EQ(a.out_channels, 8);
    EXPECT_EQ(a.hidden_size, 64);
    EXPECT_EQ(a.num_attention_heads, 2);
    EXPECT_EQ(a.attention_head_dim, 32);
    EXPECT_EQ(a.cross_attention_dim, 40);
    EXPECT_EQ(a.num_layers, 2);
    EXPECT_EQ(a.audio_in_channels, 128);
    EXPECT_EQ(a.audio_out_channels, 128);
    EXPECT_EQ(a.audio_hidden_size, 32);
    EXPECT_EQ(a.audio_cross_attention_dim, 32);
    EXPECT_EQ(a.audio_num_attention_heads, 2);
    EXPECT_EQ(a.audio_attention_head_dim, 16);
    for (const auto& [got, want] : {std::make_pair(a.video_connector, s.video_connector),
                                    std::make_pair(a.audio_connector, s.audio_connector)}) {
        EXPECT_TRUE(got.present);
        EXPECT_EQ(got.dim, want.dim);
        EXPECT_EQ(got.num_heads, want.num_heads);
        EXPECT_EQ(got.head_dim, want.head_dim);
        EXPECT_EQ(got.num_layers, want.num_layers);
        EXPECT_EQ(got.num_registers, want.num_registers);
        EXPECT_TRUE(got.gated_attention);
    }
    EXPECT_TRUE(a.gated_self_attention);
    EXPECT_TRUE(a.gated_cross_attention);
    EXPECT_FALSE(a.prompt_modulation);
    EXPECT_FALSE(a.keyframe_embedding);
    EXPECT_TRUE(a.ff_bias && a.audio_ff_bias);
    EXPECT_TRUE(log.contains("ltxav: num_layers = 2, hidden_size = 64, num_attention_heads = 2, audio_hidden_size = "
                             "32, audio_num_attention_heads = 2",
                             SD_LOG_INFO));
    const LTXV::LTXAVConfig b = LTXV::detect_ltxav_config(runner_catalogue("b"), kPrefix);
    EXPECT_TRUE(b.prompt_modulation);
    EXPECT_TRUE(b.keyframe_embedding);
    EXPECT_TRUE(b.ff_bias);
    EXPECT_FALSE(b.audio_ff_bias);
    EXPECT_FALSE(b.video_connector.present || b.audio_connector.present);
    EXPECT_EQ(b.cross_attention_dim, 64);
}

TEST(LTXAVConfigTest, TheFilesOwnConfigurationOrThePublishedValues) {
    // A file's embedded configuration as the loader hands it over (metadata "config").
    using LTXVAE::SpatialPadding;
    struct Case {
        const char* what;
        std::string config;  // empty: no "config" entry
        float av_ca_scale;
        bool prompt_adaln, double_rope, connector_ff_bias;
        SpatialPadding padding;
        const char* log;
    } cases[] = {
        {"no configuration", "", 1000.0f, true, true, true, SpatialPadding::Reflect,
         "av_ca_timestep_scale_multiplier not in the file, the published 1000"},
        {"the published values written out",
         R"({"transformer": {"av_ca_timestep_scale_multiplier": 1000, "use_prompt_adaln_single": true,
             "frequencies_precision": "float64", "connector_ff_bias": true},
             "vae": {"spatial_padding_mode": "reflect"}})",
         1000.0f, true, true, true, SpatialPadding::Reflect, ""},
        {"other values",
         R"({"transformer": {"av_ca_timestep_scale_multiplier": 1, "use_prompt_adaln_single": false,
             "frequencies_precision": "float32", "connector_ff_bias": false},
             "vae": {"spatial_padding_mode": "zeros"}})",
         1.0f, false, false, false, SpatialPadding::Zeros, ""},
        {"a configuration without the values", R"({"transformer": {"num_layers": 48}, "vae": {}})", 1000.0f, true,
         true, true, SpatialPadding::Reflect, "connector_ff_bias not in the file, true as its tensors say"},
        {"values of the wrong kind", R"({"transformer": {"av_ca_timestep_scale_multiplier": "x"}})", 1000.0f, true,
         true, true, SpatialPadding::Reflect,
         "the file's \"av_ca_timestep_scale_multiplier\" is \"x\", not a usable value"},
        {"not JSON", "{", 1000.0f, true, true, true, SpatialPadding::Reflect,
         "the file's configuration is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> metadata;
        if (!c.config.empty()) metadata["config"] = c.config;
        LTXV::LTXAVConfig config = small_config();
        config.prompt_modulation = true;  // the tensors carry the prompt AdaLN
        config.av_ca_timestep_scale = -1.0f;
        LogCapture log;
        LTXV::apply_ltxav_file_config(config, metadata);
        EXPECT_EQ(config.av_ca_timestep_scale, c.av_ca_scale);
        EXPECT_EQ(config.prompt_adaln, c.prompt_adaln);
        EXPECT_EQ(config.double_precision_rope, c.double_rope);
        EXPECT_EQ(config.video_connector.ff_bias, c.connector_ff_bias);
        EXPECT_EQ(config.audio_connector.ff_bias, c.connector_ff_bias);
        EXPECT_EQ(LTXVAE::decoder_padding_from_metadata(metadata), c.padding);
        if (*c.log != '\0') EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
    // A padding mode the decoder does not compute is refused.
    try {
        LTXVAE::decoder_padding_from_metadata({{"config", R"({"vae": {"spatial_padding_mode": "circular"}})"}});
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the LTX video decoder's spatial_padding_mode 'circular' is not one this engine computes (zeros or "
                  "reflect)");
    }
}

TEST(LTXAVTablesTest, TablesInSecondsAndPixelsMatchTorch) {
    const LTXV::LTXAVConfig c = small_config();
    const sd::Tensor<float> pos({2, 3, 12}, golden("tab.pos"));
    const float tol = 2e-6f;
    bt::expect_near_all(LTXV::ltxav_video_table(c, 3, 2, 2, 24.0f, nullptr), golden("tab.video"), tol, "video");
    bt::expect_near_all(LTXV::ltxav_video_table(c, 3, 2, 2, 30.0f, nullptr), golden("tab.video_fps30"), tol, "30 fps");
    bt::expect_near_all(LTXV::ltxav_video_table(c, 3, 2, 2, 24.0f, &pos), golden("tab.video_explicit"), tol,
                        "explicit");
    const sd::Tensor<float> pos4({2, 3, 12, 1}, golden("tab.pos"));
    bt::expect_near_all(LTXV::ltxav_video_table(c, 3, 2, 2, 24.0f, &pos4), golden("tab.video_explicit"), tol,
                        "explicit, rank 4");
    bt::expect_near_all(LTXV::ltxav_audio_table(c, 5, 32, 2, 20.0f), golden("tab.audio"), tol, "audio");
    bt::expect_near_all(LTXV::ltxav_audio_table(c, 5, 32, 2, 20.0f), golden("tab.audio_cross"), tol, "audio cross");
    bt::expect_near_all(LTXV::ltxav_video_cross_table(c, 3, 2, 2, 24.0f, nullptr), golden("tab.video_cross"), tol,
                        "video cross");
    bt::expect_near_all(LTXV::ltxav_video_cross_table(c, 3, 2, 2, 24.0f, &pos), golden("tab.video_cross_explicit"),
                        tol, "video cross, explicit");
    bt::expect_near_all(LTXV::ltxav_connector_table(c.video_connector, 8), golden("tab.connector"), tol, "connector");
    // Files asking for the float32 frequency grid get it.
    LTXV::LTXAVConfig f32 = c;
    f32.double_precision_rope = false;
    bt::expect_near_all(LTXV::ltxav_video_table(f32, 3, 2, 2, 24.0f, nullptr), golden("tab.video_f32_grid"), tol,
                        "float32 grid");
}

// The angle of row data entry k of token i (stored as cos, -sin, sin, cos).
float angle_at(const std::vector<float>& rows, int64_t half_dim, int64_t token, int64_t k) {
    const float* p = rows.data() + (token * half_dim + k) * 4;
    return std::atan2(p[2], p[0]);
}

TEST(LTXAVTablesTest, PublishedWidthsAndTheTimeOfFramesAndAudio) {
    LTXV::LTXAVConfig c;  // 3840 wide in 30 heads: 640 frequencies per axis, no leading zeros
    std::vector<float> rows = LTXV::ltxav_video_table(c, 2, 1, 2, 24.0f, nullptr);
    ASSERT_EQ(rows.size(), size_t{4} * 1920 * 4);
    // Token 0: time (0 + 1/24) / 2, height 16 px, width 16 px; the first frequency is π/2.
    const float u_t = 2.0f * ((1.0f / 24.0f) / 2.0f / 20.0f) - 1.0f, u_s = 2.0f * (16.0f / 2048.0f) - 1.0f;
    EXPECT_NEAR(angle_at(rows, 1920, 0, 0), 1.5707964f * u_t, 1e-6f);
    EXPECT_NEAR(angle_at(rows, 1920, 0, 1), 1.5707964f * u_s, 1e-6f);
    // Token 1 (w = 1): 48 px; token 2 (frame 1): (1 + 9) / 48 s.
    EXPECT_NEAR(angle_at(rows, 1920, 1, 2), 1.5707964f * (2.0f * (48.0f / 2048.0f) - 1.0f), 1e-6f);
    EXPECT_NEAR(angle_at(rows, 1920, 2, 0), 1.5707964f * (2.0f * ((10.0f / 48.0f) / 20.0f) - 1.0f), 1e-6f);

    c.hidden_size         = 4096;  // 32 heads: 682 frequencies, two zero angles first
    c.num_attention_heads = 32;
    rows                  = LTXV::ltxav_video_table(c, 1, 1, 1, 24.0f, nullptr);
    ASSERT_EQ(rows.size(), size_t{2048} * 4);
    EXPECT_EQ(rows[0], 1.0f);
    EXPECT_EQ(rows[2], 0.0f);
    EXPECT_EQ(rows[4], 1.0f);
    EXPECT_NE(rows[8 + 2], 0.0f);

    // Audio frames: (0 + 0.01) / 2 s and (0.01 + 0.05) / 2 s, over 20 s, first frequency π/2.
    LTXV::LTXAVConfig s = small_config();
    rows                = LTXV::ltxav_audio_table(s, 2, 32, 2, 20.0f);
    EXPECT_NEAR(angle_at(rows, 16, 0, 0), 1.5707964f * (2.0f * 0.005f / 20.0f - 1.0f), 1e-6f);
    EXPECT_NEAR(angle_at(rows, 16, 1, 0), 1.5707964f * (2.0f * 0.03f / 20.0f - 1.0f), 1e-6f);
}

TEST(LTXAVTablesTest, ConnectorLengths) {
    LTXV::LTXAVConfig c;
    c.video_connector = {true, 4096, 32, 128, 2, 128, false};
    const LTXV::ConnectorSettings& v = c.video_connector;
    const int64_t joined             = c.cross_attention_dim + c.audio_cross_attention_dim;
    struct Case {
        int64_t c0, c1, length;
    };
    const Case cases[] = {
        {4096, 300, 1024}, {4096, 1100, 1152}, {4096, 1152, 1152}, {joined, 256, 1024},
        {joined, 1024, 0}, {2 * 3840, 1500, 0}, {2 * 3840, 20, 1024}, {1000, 20, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.c0) + " x " + std::to_string(k.c1));
        EXPECT_EQ(LTXV::ltxav_connector_length(c, v, k.c0, k.c1), k.length);
    }
    EXPECT_EQ(LTXV::ltxav_connector_length(c, c.audio_connector, 2048, 10), 0);  // not present
}

TEST(LTXAVBlocksTest, AttentionsConnectorAndJointBlockMatchTorch) {
    bt::Graph g(size_t{512} << 20);
    LTXV::CrossAttention sa(64, 64, 2, 32, true);
    LTXV::CrossAttention ca(64, 40, 2, 32, false);
    LTXV::Embeddings1DConnector conn({true, 40, 2, 20, 1, 4, true});
    LTXV::BasicAVTransformerBlock blk(64, 32, 2, 2, 32, 16, 40, 32, true, false, true, true);
    fill_block(g, sa, "sa");
    fill_block(g, ca, "ca");
    fill_block(g, conn, "conn");
    fill_block(g, blk, "blk");
    EXPECT_EQ(ca.blocks.count("to_gate_logits"), 0u);
    EXPECT_EQ(bt::extents(conn.params.at("learnable_registers")), (std::vector<int64_t>{40, 4}));
    EXPECT_EQ(bt::extents(blk.params.at("scale_shift_table")), (std::vector<int64_t>{64, 6}));
    EXPECT_EQ(blk.params.count("prompt_scale_shift_table"), 0u);

    ggml_tensor* vx   = input(g, golden("blk.vx"), {64, 12, 1});
    ggml_tensor* ax   = input(g, golden("blk.ax"), {32, 5, 1});
    ggml_tensor* vctx = input(g, golden("blk.vctx"), {40, 7, 1});
    ggml_tensor* actx = input(g, golden("blk.actx"), {32, 7, 1});
    LTXV::AVTables pe;
    pe.video       = input(g, golden("tab.video"), {2, 2, 16, 24});
    pe.audio       = input(g, golden("tab.audio"), {2, 2, 8, 10});
    pe.video_cross = input(g, golden("tab.video_cross"), {2, 2, 8, 24});
    pe.audio_cross = input(g, golden("tab.audio_cross"), {2, 2, 8, 10});

    bt::expect_near_all(g.compute(sa.forward(&g.rctx, vx, nullptr, nullptr, pe.video)), golden("blk.self_attn"), kTol,
                        "gated self-attention with per-head rows");
    bt::expect_near_all(g.compute(ca.forward(&g.rctx, vx, vctx, nullptr, nullptr)), golden("blk.cross_attn"), kTol,
                        "cross-attention");

    std::vector<float> conn_pe = LTXV::ltxav_connector_table(conn.settings, 1024);
    ggml_tensor* cpe           = input(g, conn_pe, {2, 2, 10, 2 * 1024});
    ggml_tensor* co            = conn.forward(&g.rctx, input(g, golden("blk.conn_x"), {40, 5, 1}), cpe);
    EXPECT_EQ(bt::extents(co), (std::vector<int64_t>{40, 1024}));
    bt::expect_near_all(g.compute(co), golden("blk.connector"), kTol, "connector");
    {
        // A connector whose feed-forward layers have no biases ("connector_ff_bias" false).
        LTXV::ConnectorSettings plain = conn.settings;
        plain.ff_bias                 = false;
        LTXV::Embeddings1DConnector no_bias(plain);
        fill_block(g, no_bias, "conn");
        std::map<std::string, ggml_tensor*> tensors;
        no_bias.collect_param_tensors(tensors, "conn");
        EXPECT_EQ(tensors.count("conn.transformer_1d_blocks.0.ff.net.0.proj.bias"), 0u);
        EXPECT_EQ(tensors.count("conn.transformer_1d_blocks.0.ff.net.2.bias"), 0u);
        bt::expect_near_all(g.compute(no_bias.forward(&g.rctx, input(g, golden("blk.conn_x"), {40, 5, 1}), cpe)),
                            golden("blk.connector_no_ff_bias"), kTol, "connector without feed-forward biases");
    }

    LTXV::AVModulations m;
    m.v_mod    = input(g, golden("blk.m.v_mod"), {6 * 64, 1});
    m.a_mod    = input(g, golden("blk.m.a_mod"), {6 * 32, 1});
    m.av_video = input(g, golden("blk.m.av_video"), {4 * 64, 1});
    m.av_audio = input(g, golden("blk.m.av_audio"), {4 * 32, 1});
    m.a2v_gate = input(g, golden("blk.m.a2v_gate"), {64, 1});
    m.v2a_gate = input(g, golden("blk.m.v2a_gate"), {32, 1});
    auto [ov, oa] = blk.forward(&g.rctx, vx, ax, vctx, actx, m, pe);
    bt::expect_near_all(g.compute(ov), golden("blk.block_v"), kTol, "joint block, video");
    bt::expect_near_all(g.compute(oa), golden("blk.block_a"), kTol, "joint block, audio");
    // Without audio the block runs the video parts alone.
    auto [ov2, oa2] = blk.forward(&g.rctx, vx, nullptr, vctx, nullptr, m, pe);
    EXPECT_EQ(oa2, nullptr);
    EXPECT_EQ(bt::extents(ov2), (std::vector<int64_t>{64, 12}));
}

TEST(LTXAVBlocksTest, GateOfZeroLogitsIsOne) {
    bt::Graph g(size_t{64} << 20);
    LTXV::CrossAttention gated(64, 64, 2, 32, true), plain(64, 64, 2, 32, false);
    fill_block(g, gated, "same");
    fill_block(g, plain, "same");
    for (const char* p : {"weight", "bias"}) {
        ggml_tensor* t = std::static_pointer_cast<GGMLBlock>(gated.blocks.at("to_gate_logits"))->params.at(p);
        bt::Graph::set(t, std::vector<float>(static_cast<size_t>(ggml_nelements(t)), 0.0f));
    }
    ggml_tensor* x = input(g, golden("blk.vx"), {64, 12, 1});
    bt::expect_near_all(g.compute(gated.forward(&g.rctx, x, nullptr, nullptr, nullptr)),
                        g.compute(plain.forward(&g.rctx, x, nullptr, nullptr, nullptr)), 1e-6f, "gate 1");
}

struct FilledLTXAVRunner : pf::CatalogueFilledRunner<LTXV::LTXAVRunner> {
    explicit FilledLTXAVRunner(const std::string& tag) : CatalogueFilledRunner(runner_catalogue(tag), kPrefix) {}
};

// The packed latent: the video values, then the audio values, zeros to the end of the last channel.
sd::Tensor<float> packed(bool with_audio) {
    const std::vector<float>& v = golden("net.video");
    const std::vector<float>& a = golden("net.audio");
    const int64_t extra         = with_audio ? (static_cast<int64_t>(a.size()) + 11) / 12 : 0;
    sd::Tensor<float> x({3, 2, 2, 8 + extra});
    std::copy(v.begin(), v.end(), x.data());
    if (with_audio) std::copy(a.begin(), a.end(), x.data() + v.size());
    return x;
}

void expect_packed(const sd::Tensor<float>& out, const std::string& video, const std::string& audio) {
    const std::vector<float>& v = golden(video);
    std::vector<float> got(out.data(), out.data() + v.size());
    bt::expect_near_all(got, v, 1e-3f, video);
    if (audio.empty()) {
        EXPECT_EQ(out.numel(), static_cast<int64_t>(v.size()));
        return;
    }
    const std::vector<float>& a = golden(audio);
    std::vector<float> got_a(out.data() + v.size(), out.data() + v.size() + a.size());
    bt::expect_near_all(got_a, a, 1e-3f, audio);
    for (int64_t i = static_cast<int64_t>(v.size() + a.size()); i < out.numel(); ++i) EXPECT_EQ(out.data()[i], 0.0f);
}

TEST(LTXAVRunnerTest, SmallRunnersMatchTorchThroughThePackedLatent) {
    const sd::Tensor<float> none;
    {
        FilledLTXAVRunner r("a");
        EXPECT_EQ(r.runner->describe(), "ltxav");
        dit_golden::expect_catalogue_params(r.tensors, runner_catalogue("a"));
        const sd::Tensor<float> ctx({72, 5, 1}, golden("net_a.ctx"));
        const sd::Tensor<float> t(std::vector<float>{0.6f});
        // 640 audio values behind a 12-token plane: 54 extra channels, the last 8 values zero.
        sd::Tensor<float> out = r.runner->compute(1, packed(true), t, ctx, none, none, 5, 24.0f, none);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{3, 2, 2, 62}));
        expect_packed(out, "net_a.video_out", "net_a.audio_out");
        // Near the end of a schedule: every modulation still sees the scaled noise level.
        out = r.runner->compute(1, packed(true), sd::Tensor<float>(std::vector<float>{0.1f}), ctx, none, none, 5, 24.0f,
                                none);
        expect_packed(out, "net_c.video_out", "net_c.audio_out");
        // The same network without audio frames: the video stream alone.
        out = r.runner->compute(1, packed(false), t, ctx, none, sd::Tensor<float>(std::vector<float>{0.4f}), 0, 24.0f, none);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{3, 2, 2, 8}));
        expect_packed(out, "net_v.video_out", "");
        // Without audio a context of the video text width alone is enough (through the video connector).
        const sd::Tensor<float> video_only({40, 5, 1}, std::vector<float>(golden("net_a.ctx").begin(),
                                                                          golden("net_a.ctx").begin() + 200));
        EXPECT_EQ(r.runner->compute(1, packed(false), t, video_only, none, none, 5, 24.0f, none).shape(),
                  (std::vector<int64_t>{3, 2, 2, 8}));
        // Packed audio with an audio frame count of 0 is ignored too.
        out = r.runner->compute(1, packed(true), t, ctx, none, none, 0, 0.0f, none);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{3, 2, 2, 8}));
        expect_packed(out, "net_v.video_out", "");
    }
    {
        FilledLTXAVRunner r("b");
        const sd::Tensor<float> ctx({96, 6, 1}, golden("net_b.ctx"));
        const sd::Tensor<float> t(golden("net_b.t"));
        const sd::Tensor<float> ta(std::vector<float>{0.4f});
        // Through the family record, five-dimensional.
        sd::Tensor<float> x = packed(true);
        x                   = sd::Tensor<float>({3, 2, 2, 62, 1}, x.values());
        const TensorFList audio_t{ta};
        DiffusionParams p;
        p.x                 = &x;
        p.timesteps         = &t;
        p.context           = &ctx;
        const sd::Tensor<float> sigma(std::vector<float>{0.4f});
        LTXAVExtra extra;
        extra.audio_timesteps = &audio_t;
        extra.audio_frames    = 5;
        extra.frame_rate      = 25.0f;
        extra.video_sigma     = &sigma;
        p.extra               = extra;
        const sd::Tensor<float> out = r.runner->compute(1, p);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{3, 2, 2, 62, 1}));
        expect_packed(out, "net_b.video_out", "net_b.audio_out");
    }
}

TEST(LTXAVRunnerTest, EachStreamsNoiseLevelWithPerTokenVideoTimesteps) {
    // Prompt modulation and the cross-modal gates take each stream's own sigma: the video's is the
    // step's (0.6) whatever its per-token timesteps, the audio's its own timestep (0.3).
    FilledLTXAVRunner r("b");
    const sd::Tensor<float> none, ctx({96, 6, 1}, golden("net_b.ctx"));
    const sd::Tensor<float> t(golden("net_b.t"));
    sd::Tensor<float> out = r.runner->compute(1, packed(true), t, ctx, none, sd::Tensor<float>(std::vector<float>{0.3f}),
                                              5, 25.0f, none, sd::Tensor<float>(std::vector<float>{0.6f}));
    expect_packed(out, "net_d.video_out", "net_d.audio_out");
    // A video sigma of more than one value is refused.
    LogCapture log;
    EXPECT_TRUE(r.runner->compute(1, packed(true), t, ctx, none, none, 5, 25.0f, none, t).empty());
    EXPECT_TRUE(log.contains("ltxav: the video needs its timesteps and at most one noise level, got 12 timesteps and 12 "
                             "noise levels",
                             SD_LOG_ERROR));
}

TEST(LTXAVRunnerTest, PerTokenVideoTimestepsWithoutAudioTimestepsAreComputedInAChildProcess) {
    // Without its sigma and the audio's timesteps the video's sigma is its largest timestep and the
    // audio runs at it; computed in a child, where an abort cannot take the suite down.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child reports through its exit code: 0 when both streams match the reference.
        FilledLTXAVRunner r("b");
        const sd::Tensor<float> none, ctx({96, 6, 1}, golden("net_b.ctx"));
        const sd::Tensor<float> out = r.runner->compute(1, packed(true), sd::Tensor<float>(golden("net_b.t")), ctx,
                                                        none, none, 5, 25.0f, none);
        std::vector<float> want = golden("net_e.video_out");
        const std::vector<float>& a = golden("net_e.audio_out");
        want.insert(want.end(), a.begin(), a.end());
        if (out.numel() < static_cast<int64_t>(want.size())) ::_exit(2);
        float scale = 0.0f, worst = 0.0f;
        for (size_t i = 0; i < want.size(); ++i) {
            scale = std::max(scale, std::fabs(want[i]));
            worst = std::max(worst, std::fabs(out.data()[i] - want[i]));
        }
        ::_exit(worst <= 1e-3f * scale ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no result, 3: a result other than the reference's";
}

TEST(LTXAVRunnerTest, PromptModulationWithoutThePromptAdaLNMatchesTorch) {
    // Files without prompt_adaln_single shift and scale the context by the blocks' tables alone.
    const String2TensorStorage catalogue = runner_catalogue("f");
    EXPECT_FALSE(LTXV::detect_ltxav_config(catalogue, kPrefix).prompt_adaln);
    FilledLTXAVRunner r("f");
    dit_golden::expect_catalogue_params(r.tensors, catalogue);
    const sd::Tensor<float> none, ctx({96, 6, 1}, golden("net_b.ctx"));
    const sd::Tensor<float> out =
        r.runner->compute(1, packed(true), sd::Tensor<float>(std::vector<float>{0.6f}), ctx, none, none, 5, 24.0f, none);
    expect_packed(out, "net_f.video_out", "net_f.audio_out");
}

TEST(LTXAVRunnerTest, TextProjectionsInsideTheNetworkMatchTorch) {
    // The first release's files project the connectors' caption features to each stream's width.
    const String2TensorStorage catalogue = runner_catalogue("p");
    const LTXV::LTXAVConfig c            = LTXV::detect_ltxav_config(catalogue, kPrefix);
    EXPECT_TRUE(c.caption_projection);
    EXPECT_TRUE(c.audio_caption_projection);
    EXPECT_EQ(c.caption_channels, 40);
    EXPECT_EQ(c.cross_attention_dim, 64);
    EXPECT_EQ(c.audio_connector.dim, 40);
    FilledLTXAVRunner r("p");
    dit_golden::expect_catalogue_params(r.tensors, catalogue);
    const sd::Tensor<float> none, ctx({40, 5, 1}, golden("net_p.ctx"));
    const sd::Tensor<float> out =
        r.runner->compute(1, packed(true), sd::Tensor<float>(std::vector<float>{0.6f}), ctx, none, none, 5, 24.0f, none);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{3, 2, 2, 62}));
    expect_packed(out, "net_p.video_out", "net_p.audio_out");
    // The projections take the caption features, not the attentions' text width.
    LogCapture log;
    EXPECT_TRUE(r.runner->compute(1, packed(true), sd::Tensor<float>(std::vector<float>{0.6f}),
                                  sd::Tensor<float>({64, 5, 1}), none, none, 5, 24.0f, none)
                    .empty());
    EXPECT_TRUE(log.contains("ltxav: a text context 64 wide does not fit the network (text widths 40 and 40)",
                             SD_LOG_ERROR));
}

TEST(LTXAVRunnerTest, RefusalsAndBrokenInvariants) {
    auto backend = graph_test::make_cpu_backend();
    String2TensorStorage storage = runner_catalogue("a");
    {
        // Cross-modal attention 48 wide against 2 audio heads of 16: its tables would not fill the input.
        String2TensorStorage bad = storage;
        add(bad, "transformer_blocks.0.audio_attn2.to_k.weight", {48, 32});
        try {
            LTXV::LTXAVRunner runner(backend.get(), bad, kPrefix, nullptr);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "ltxav: the cross-modal attention width 48 is not the 2 audio heads times their width 16");
        }
    }
    {
        // Prompt modulation shifts the context by a stream-wide table: a narrower text width is refused.
        String2TensorStorage bad = runner_catalogue("b");
        add(bad, "transformer_blocks.0.attn2.to_k.weight", {40, 64});
        try {
            LTXV::LTXAVRunner runner(backend.get(), bad, kPrefix, nullptr);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "ltxav: prompt modulation needs text widths equal to the stream widths");
        }
    }
    LTXV::LTXAVRunner runner(backend.get(), storage, kPrefix, nullptr);
    const sd::Tensor<float> none, t(std::vector<float>{0.5f}), narrow({30, 5, 1});
    // A context of the video text width alone serves the audio stream too, which takes 32.
    const sd::Tensor<float> video_only({40, 5, 1});
    for (const auto* ctx : {&narrow, &video_only}) {
        LogCapture log;
        EXPECT_TRUE(runner.compute(1, packed(true), t, *ctx, none, none, 5, 24.0f, none).empty());
        EXPECT_TRUE(log.contains("ltxav: a text context " + std::to_string(ctx->shape()[0]) +
                                     " wide does not fit the network (text widths 40 and 32)",
                                 SD_LOG_ERROR));
    }
    // Input split: too few channels, a sixth of the audio values missing, a second video.
    EXPECT_DEATH(runner.unpack_input(sd::Tensor<float>({3, 2, 2, 4}), 0), "total_channels >= config.in_channels");
    EXPECT_DEATH(runner.unpack_input(sd::Tensor<float>({3, 2, 2, 9}), 5),
                 "packed_audio_values >= needed_audio_values");
    EXPECT_DEATH(runner.unpack_input(sd::Tensor<float>({3, 2, 2, 8, 2}), 0), "x_tensor.shape...4. == 1");
    EXPECT_DEATH(runner.unpack_input(sd::Tensor<float>({3, 2, 8}), 0), "x_tensor.dim.. == 4 .. x_tensor.dim.. == 5");
    const auto [v, a] = runner.unpack_input(packed(true), 5);
    EXPECT_EQ(v.shape(), (std::vector<int64_t>{3, 2, 2, 8}));
    EXPECT_EQ(a.shape(), (std::vector<int64_t>{16, 5, 8, 1}));
    EXPECT_EQ(a.data()[0], golden("net.audio")[0]);
    // Explicit positions of another token count.
    const sd::Tensor<float> pos({2, 3, 11});
    EXPECT_DEATH(LTXV::ltxav_video_table(small_config(), 3, 2, 2, 24.0f, &pos), "video_token_count");
    DiffusionParams p;
    const sd::Tensor<float> x = packed(false);
    p.x         = &x;
    p.timesteps = &t;
    p.extra     = WanExtra{};
    EXPECT_DEATH(runner.compute(1, p), "extra != nullptr");
}

}  // namespace ltxav_test

namespace ltxav_test {

TEST(LTXAVNetworkTest, GraphCutsOfBothStreamsAndTheVideoAlone) {
    LTXV::LTXAVConfig c = small_config();
    c.video_connector.present = c.audio_connector.present = false;
    bt::Graph g(size_t{256} << 20);
    LTXV::LTXAVModelBlock net(c);
    fill_block(g, net, kPrefix);
    EXPECT_EQ(net.blocks.count("prompt_adaln_single"), 0u);
    EXPECT_EQ(net.blocks.count("video_embeddings_connector"), 0u);
    ggml_tensor* video = input(g, golden("net.video"), {3, 2, 2, 8});
    ggml_tensor* audio = input(g, golden("net.audio"), {16, 5, 8, 1});
    ggml_tensor* t     = input(g, std::vector<float>{0.5f}, {1});
    ggml_tensor* ctx   = input(g, golden("net_a.ctx"), {72, 5, 1});
    auto [v, a] = net.forward(&g.rctx, video, audio, t, nullptr, ctx, {}, nullptr, nullptr);
    EXPECT_EQ(bt::extents(v), (std::vector<int64_t>{3, 2, 2, 8}));
    EXPECT_EQ(bt::extents(a), (std::vector<int64_t>{16, 5, 8}));
    EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), ggml_add(g.ctx(), ggml_sum(g.ctx(), v), ggml_sum(g.ctx(), a))),
              (std::set<std::string>{"ltxav.prelude|vx|", "ltxav.prelude|ax|", "ltxav.transformer_blocks.0|vx|",
                                     "ltxav.transformer_blocks.0|ax|", "ltxav.transformer_blocks.1|vx|",
                                     "ltxav.transformer_blocks.1|ax|"}));
    auto [v2, a2] = net.forward(&g.rctx, video, nullptr, t, nullptr, ctx, {}, nullptr, nullptr);
    EXPECT_EQ(a2, nullptr);
    EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), v2),
              (std::set<std::string>{"ltxav.prelude|vx|", "ltxav.transformer_blocks.0|vx|",
                                     "ltxav.transformer_blocks.1|vx|"}));
}

}  // namespace ltxav_test
