// The MiniMax-H3 video autoencoder: the rotary table and a reduced runner's encode and decode
// graphs against the PyTorch reference (tools/sdref/minimax_h3_vae.py,
// tools/gen_minimax_h3_vae_goldens.py), the refusal of inputs under 32 pixels, the clamp of
// decoded pixels, the latent statistics, the tiling adjustment and the chunked encode and decode
// (frame counts and the cross-fade of the decode seams) over a stand-in graph run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor_ops.h"
#include "model/vae/minimax_h3_vae.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/hunyuan_video_vae_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"
#include "support/wan_vae_test_util.h"

namespace minimax_vae_test {

using MiniMaxH3VAE::MiniMaxH3VAEConfig;
using MiniMaxH3VAE::MiniMaxH3VideoVAERunner;

// The same record file drives the parameter fill and holds the expected outputs, so weights and
// goldens must be regenerated together.
const char* const kGolden = "minimax_h3_vae_golden.txt";
const std::string kPrefix = "first_stage_model";

// Shrinks the widths and depth only; what is not set here keeps its default, so the latent still
// has 24 channels and the rotary table still has 24 rotations per token, as the shape checks below
// rely on.
MiniMaxH3VAEConfig reduced() {
    MiniMaxH3VAEConfig c;
    c.encoder_width = 32;
    c.hidden        = 128;
    c.heads         = 2;
    c.ff_inner      = 256;
    c.blocks        = 2;
    return c;
}

// A reduced runner whose parameters are filled like the reference's.
struct FilledMiniMax {
    // The order matters: the runner creates its parameter tensors, the buffer gives them storage,
    // and only then can values be written. Each tensor is also entered in the recording manager
    // that the runner was given. The fan-in of each convolution is collected from the model
    // beforehand because the fill takes it as an argument.
    FilledMiniMax() : manager(std::make_shared<graph_test::RecordingManager>()) {
        vae = std::make_unique<MiniMaxH3VideoVAERunner>(backend.get(), String2TensorStorage{}, kPrefix, manager,
                                                        reduced());
        const auto fans = hunyuan_test::conv_fan_ins(vae->model);
        std::map<std::string, ggml_tensor*> tensors;
        vae->get_param_tensors(tensors);
        buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend.get());
        for (const auto& [name, t] : tensors) {
            manager->registered.insert(t);
            pf::fill_tensor(t, name, wan_test::golden_fill(kGolden), hunyuan_test::fan_in_of(fans, t));
        }
        vae->conv3d_direct = true;
    }
    // The runner goes first because its tensors point into the buffer. The backend is a member, so
    // it is still alive when the buffer is freed here.
    ~FilledMiniMax() {
        vae.reset();
        ggml_backend_buffer_free(buffer);
    }

    // Declared first, so it is constructed before and destroyed after the runner that holds its
    // raw pointer.
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<MiniMaxH3VideoVAERunner> vae;
    // Owned by this struct; the runner does not free it.
    ggml_backend_buffer_t buffer = nullptr;
};

// Builds a deterministic input: the same shape and seed give the same values. A scale and offset
// of 0.5 move a fill in [-1, 1] to the pixel range [0, 1]; latents use offset 0 to stay centred.
sd::Tensor<float> filled(std::vector<int64_t> shape, double seed, float scale, float offset) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> v = bt::fill(n, seed);
    for (float& x : v) x = x * scale + offset;
    return sd::Tensor<float>(shape, v);
}

// The published widths: about 2.6 B parameters; only the first block of levels 1, 3 and 5 widens
// and owns a shortcut; no downsample at levels 4 and 5.
TEST(MiniMaxH3VAE, PublishedWidths) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    // Only extents and types are read below, so the test allocates no buffer for the billions of
    // weights.
    MiniMaxH3VideoVAERunner vae(backend.get(), {}, kPrefix, nullptr);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    int64_t total = 0;
    for (const auto& [name, t] : tensors) total += ggml_nelements(t);
    EXPECT_GT(total, int64_t{2500000000});
    EXPECT_LT(total, int64_t{2700000000});
    const std::string enc = kPrefix + ".encoder.";
    for (int level = 0; level < 6; ++level) {
        const std::string down = enc + "down." + std::to_string(level);
        EXPECT_EQ(tensors.count(down + ".block.0.nin_shortcut.weight"), level % 2 == 1 ? 1u : 0u) << level;
        EXPECT_EQ(tensors.count(down + ".block.1.nin_shortcut.weight"), 0u) << level;
        EXPECT_EQ(tensors.count(down + ".downsample.conv.weight"), level < 4 ? 1u : 0u) << level;
    }
    const std::string dec = kPrefix + ".decoder.";
    // Lookups with at() throw when a name is missing, which fails the test, so these lines check
    // the names as well as the sizes.
    EXPECT_EQ(tensors.at(dec + "register_tokens")->ne[1], 4);
    EXPECT_EQ(tensors.count(dec + "mask_token"), 1u);
    // For a linear weight ne[1] is the output size: 6144 is 3 · 2048, one share each for query,
    // key and value.
    EXPECT_EQ(tensors.at(dec + "transformer_blocks.35.attn.to_qkv.weight")->ne[1], 6144);
    EXPECT_EQ(tensors.at(dec + "transformer_blocks.0.ff.w1.weight")->ne[1], 16384);
    // Each latent cell becomes a block of 16 x 16 pixels, 4 frames and 3 channels: 16 · 16 · 4 · 3
    // = 3072 outputs.
    EXPECT_EQ(tensors.at(dec + "proj_out.weight")->ne[1], 3072);
    EXPECT_EQ(tensors.at(dec + "proj_out.weight")->type, GGML_TYPE_F32);
    // Block 35 exists and block 36 does not, which pins the depth at 36 blocks.
    EXPECT_EQ(tensors.count(dec + "transformer_blocks.36.scale1"), 0u);
    // A 3D convolution weight has its input and output channels folded into ne[3], hence the
    // products. The 48 channels are twice the 24 that an encode returns.
    EXPECT_EQ(tensors.at(enc + "conv_out.weight")->ne[3], 1024 * 48);
    EXPECT_EQ(tensors.at(kPrefix + ".quant_conv.weight")->ne[3], 48 * 48);
}

TEST(MiniMaxH3VAE, RotaryTableAgainstTorch) {
    const sd::Tensor<float> pe = MiniMaxH3VAE::build_decoder_pe(3, 2, 2);
    // The table holds a 2 x 2 rotation for each of 24 frequencies and each token. The 3 · 2 · 2 =
    // 12 cells are joined by 5 further tokens, 17 in all.
    EXPECT_EQ(pe.shape(), (std::vector<int64_t>{2, 2, 24, 3 * 2 * 2 + 5}));
    bt::expect_near_all(pe.values(), wan_test::golden(kGolden, "pe_3x2x2"), 2e-6f, "pe_3x2x2");
    // One cell: every token at the origin, the identity rotation.
    const sd::Tensor<float> one = MiniMaxH3VAE::build_decoder_pe(1, 1, 1);
    EXPECT_EQ(one.shape(), (std::vector<int64_t>{2, 2, 24, 6}));
    bt::expect_near_all(one.values(), wan_test::golden(kGolden, "pe_1x1x1"), 1e-7f, "pe_1x1x1");
}

TEST(MiniMaxH3VAE, ReducedRunnerAgainstTorch) {
    FilledMiniMax f;
    // Shapes list the fastest axis first: width, height, frames, channels, batch. A four-extent
    // shape is a picture without the frame axis, and its latent still comes back with one frame.
    struct Case {
        const char* name;
        std::vector<int64_t> shape;
        double seed;
        float scale, offset;
        bool decode;
        std::vector<int64_t> out;
    };
    // Space shrinks by 16 and time follows (frames - 1) / 4 + 1, so 48x32 with 5 frames gives 3x2
    // with 2 frames. The bare decode graph makes 4 frames from each latent frame, so 2 give 8.
    const Case cases[] = {
        {"encode_5x48x32", {48, 32, 5, 3, 1}, 2.0, 0.5f, 0.5f, false, {3, 2, 2, 24, 1}},
        {"encode_1x32x32", {32, 32, 3, 1}, 3.0, 0.5f, 0.5f, false, {2, 2, 1, 24, 1}},
        {"decode_2x1x2", {2, 1, 2, 24, 1}, 4.0, 2.0f, 0.0f, true, {32, 16, 8, 3, 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Calling _compute directly runs one graph without chunking or tiling, so the decode
        // result still has the leading frames that the decode entry drops.
        const sd::Tensor<float> y = f.vae->_compute(2, filled(k.shape, k.seed, k.scale, k.offset), k.decode);
        ASSERT_EQ(y.shape(), k.out);
        bt::expect_near_all(y.values(), wan_test::golden(kGolden, k.name), 2e-4f, k.name);
    }
    // A decode after one of another size uses a table of the new size.
    const sd::Tensor<float> small = f.vae->_compute(2, filled({1, 1, 1, 24, 1}, 5.0, 1.0f, 0.0f), true);
    EXPECT_EQ(small.shape(), (std::vector<int64_t>{16, 16, 4, 3, 1}));
    EXPECT_EQ(f.vae->rope_table.shape(), (std::vector<int64_t>{2, 2, 24, 6}));
}

// Through the chunked, spatially tiled entries: 17 frames encode to 2 latent frames, which decode
// to 5 frames; the first latent frame depends on the first frame alone.
TEST(MiniMaxH3VAE, EncodeDecodeEntriesAndCausality) {
    FilledMiniMax f;
    sd::Tensor<float> video = filled({32, 32, 17, 3, 1}, 8.0, 0.5f, 0.5f);
    // A zeroed request has tiling switched off, yet the runner's adjustment turns spatial tiling
    // on, as the TilingAdjustment test checks.
    sd_tiling_params_t tiling{};
    const sd::Tensor<float> z = f.vae->encode(2, video, tiling);
    ASSERT_EQ(z.shape(), (std::vector<int64_t>{2, 2, 2, 24, 1}));
    // Frames lie one after another inside each channel, so frame t of channel c starts at (c · 17
    // + t) · 32 · 32. Starting at t = 1 leaves the first frame of each channel untouched.
    for (int64_t c = 0; c < 3; ++c)
        for (int64_t t = 1; t < 17; ++t)
            for (int64_t p = 0; p < 32 * 32; ++p) video.values()[(c * 17 + t) * 32 * 32 + p] *= 0.5f;
    const sd::Tensor<float> z2 = f.vae->encode(2, video, tiling);
    ASSERT_EQ(z2.shape(), z.shape());
    // Axis 2 is time, so this cuts out latent frame 0 of both encodes.
    const sd::Tensor<float> first = sd::ops::slice(z, 2, 0, 1), first2 = sd::ops::slice(z2, 2, 0, 1);
    bt::expect_near_all(first2.values(), first.values(), 1e-6f, "latent frame 0");
    const sd::Tensor<float> second = sd::ops::slice(z, 2, 1, 2), second2 = sd::ops::slice(z2, 2, 1, 2);
    // The second latent frame must move by clearly more than the tolerance above. Without this
    // check an encoder that ignored the later frames would also pass as causal.
    float change = 0.0f;
    for (size_t i = 0; i < second.values().size(); ++i)
        change = std::max(change, std::fabs(second.values()[i] - second2.values()[i]));
    EXPECT_GT(change, 1e-4f);
    const sd::Tensor<float> y = f.vae->decode(2, z, tiling);
    ASSERT_EQ(y.shape(), (std::vector<int64_t>{32, 32, 5, 3, 1}));
    // A picture takes the single-frame path both ways.
    const sd::Tensor<float> zp = f.vae->encode(2, filled({32, 32, 3, 1}, 9.0, 0.5f, 0.5f), tiling);
    ASSERT_EQ(zp.shape(), (std::vector<int64_t>{2, 2, 1, 24, 1}));
    EXPECT_EQ(f.vae->decode(2, zp, tiling).shape(), (std::vector<int64_t>{32, 32, 1, 3, 1}));
}

TEST(MiniMaxH3VAE, DecodedPixelsAreClamped) {
    FilledMiniMax f;
    // Output biases of ±50 drive the pixels far past both ends.
    std::map<std::string, ggml_tensor*> tensors;
    f.vae->get_param_tensors(tensors);
    ggml_tensor* bias = tensors.at(kPrefix + ".decoder.proj_out.bias");
    std::vector<float> b(static_cast<size_t>(ggml_nelements(bias)));
    // Alternating signs push some outputs far above 1 and others far below 0 in the same run, so
    // both ends of the clamp are reached.
    for (size_t i = 0; i < b.size(); ++i) b[i] = i % 2 == 0 ? 50.0f : -50.0f;
    ggml_backend_tensor_set(bias, b.data(), 0, b.size() * sizeof(float));
    const sd::Tensor<float> y = f.vae->_compute(2, filled({2, 2, 1, 24, 1}, 6.0, 1.0f, 0.0f), true);
    // An empty result would leave minmax_element with nothing to point at, so the test must stop
    // here.
    ASSERT_FALSE(y.empty());
    const auto [lo, hi] = std::minmax_element(y.values().begin(), y.values().end());
    // Exact comparison is right because a clamp returns its bounds unchanged.
    EXPECT_EQ(*lo, 0.0f);
    EXPECT_EQ(*hi, 1.0f);
}

TEST(MiniMaxH3VAE, RefusesInputsUnder32Pixels) {
    FilledMiniMax f;
    // In each shape only one side is too small: the width in the first, the height by a single
    // pixel in the second. A check of just one side would let one of them through.
    const std::vector<std::vector<int64_t>> shapes = {{16, 48, 1, 3, 1}, {48, 31, 1, 3, 1}};
    for (const auto& shape : shapes) {
        // A new capture for each shape keeps the count at one message per run.
        LogCapture log;
        EXPECT_TRUE(f.vae->_compute(2, filled(shape, 1.0, 0.5f, 0.5f), false).empty());
        EXPECT_EQ(log.count("the encoder needs at least 32x32", SD_LOG_ERROR), 1);
    }
    LogCapture log;
    // Both sides are exactly 32, which is accepted, so this input gets past the size check and
    // fails on its channel count.
    EXPECT_TRUE(f.vae->_compute(2, filled({32, 32, 1, 4, 1}, 1.0, 0.5f, 0.5f), false).empty());
    EXPECT_EQ(log.count("expected one video of 3 channels, got 4 channels", SD_LOG_ERROR), 1);
}

TEST(MiniMaxH3VAE, LatentStatistics) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    // No weights are filled here: the conversion under test needs only a mean and a deviation for
    // each latent channel.
    MiniMaxH3VideoVAERunner vae(backend.get(), {}, kPrefix, nullptr, reduced());
    EXPECT_EQ(vae.get_desc(), "minimax_h3_video_vae");
    EXPECT_EQ(vae.get_encoder_output_channels(3), 24);
    EXPECT_FALSE(vae.scale_input);
    const sd::Tensor<float> z = filled({2, 1, 3, 24, 1}, 7.0, 3.0f, 0.0f);
    const sd::Tensor<float> d = vae.vae_to_diffusion_latents(z);
    EXPECT_NEAR(d.values()[0], (z.values()[0] - 0.85809034f) / 1.2223774f, 1e-6f);
    // One channel holds 2 · 1 · 3 = 6 values, so channel 23, the last, starts at index 138.
    // Checking the first and last channels catches statistics applied along the wrong axis.
    const int64_t ch23 = 23 * 6;
    EXPECT_NEAR(d.values()[ch23], (z.values()[ch23] - 0.7056032f) / 2.6127844f, 1e-6f);
    bt::expect_near_all(vae.diffusion_to_vae_latents(d).values(), z.values(), 1e-6f, "round trip");
}

TEST(MiniMaxH3VAE, TilingAdjustment) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    MiniMaxH3VideoVAERunner vae(backend.get(), {}, kPrefix, nullptr, reduced());
    // The caller left tiling off, so its overlap of 0.5 is replaced by the runner's 0.25 with
    // tiles of 256, and the temporal request is dropped.
    sd_tiling_params_t off{};
    off.target_overlap           = 0.5f;
    off.temporal                 = true;
    const sd_tiling_params_t a   = vae.adjust_tiling_params(off);
    EXPECT_TRUE(a.enabled);
    EXPECT_FALSE(a.temporal);
    EXPECT_EQ(a.tile_width, 256);
    EXPECT_EQ(a.tile_height, 256);
    EXPECT_FLOAT_EQ(a.target_overlap, 0.25f);
    // The adjusted request now has tiling enabled and so counts as the caller's own. A second pass
    // must leave it as it is.
    const sd_tiling_params_t again = vae.adjust_tiling_params(a);
    EXPECT_EQ(again.tile_width, 256);
    EXPECT_FLOAT_EQ(again.target_overlap, 0.25f);
    // With tiling enabled by the caller, its values stand. The height was given as a relative
    // size, so tile_height must stay 0 and not be filled with 256.
    sd_tiling_params_t on{};
    on.enabled         = true;
    on.target_overlap  = 0.1f;
    on.tile_width      = 512;
    on.relative_height = 0.5f;
    const sd_tiling_params_t b = vae.adjust_tiling_params(on);
    EXPECT_EQ(b.tile_width, 512);
    EXPECT_EQ(b.tile_height, 0);
    EXPECT_FLOAT_EQ(b.target_overlap, 0.1f);
}

TEST(MiniMaxH3VAE, ChunkArithmetic) {
    struct Row {
        int64_t in, padded, chunks, out;
    };
    // Input is padded to whole groups of 17 frames, each giving 5 latent frames, and the last 3 of
    // the total are dropped. For 18 frames: 34 padded, 2 chunks, 2 · 5 - 3 = 7.
    const Row encode_rows[] = {{5, 17, 1, 2}, {17, 17, 1, 2}, {18, 34, 2, 7}, {22, 34, 2, 7}, {39, 51, 3, 12}};
    for (const Row& r : encode_rows) {
        SCOPED_TRACE(r.in);
        const MiniMaxH3VAE::ChunkPlan p = MiniMaxH3VAE::encode_chunk_plan(r.in);
        EXPECT_EQ(p.padded_frames, r.padded);
        EXPECT_EQ(p.chunks, r.chunks);
        EXPECT_EQ(p.output_frames, r.out);
    }
    // Chunks span 7 latent frames and advance by 5, so the padded length is 5 · chunks + 2. The
    // output is 17 · floor((n - 2) / 5) + 5: for 8 latent frames that is 17 + 5 = 22, although
    // padding to 12 needs two chunks. This undoes the encode lengths: 22 frames give 7 latent
    // frames, which give 22 again.
    const Row decode_rows[] = {{2, 7, 1, 5},   {4, 7, 1, 5},    {7, 7, 1, 22},
                               {8, 12, 2, 22}, {12, 12, 2, 39}, {17, 17, 3, 56}};
    for (const Row& r : decode_rows) {
        SCOPED_TRACE(r.in);
        const MiniMaxH3VAE::ChunkPlan p = MiniMaxH3VAE::decode_chunk_plan(r.in);
        EXPECT_EQ(p.padded_frames, r.padded);
        EXPECT_EQ(p.chunks, r.chunks);
        EXPECT_EQ(p.output_frames, r.out);
    }
}

// A stand-in graph run: the encode keeps the pixel of input frame 4j as latent frame j (the
// causal first frame of each group), the decode turns latent frame t into frames 4t .. 4t + 3 of
// value z + 0.1·i; every run adds 100 times its index, so chunks can be told apart.
class ChunkedRunner : public MiniMaxH3VideoVAERunner {
public:
    // Needs no parameters, buffer or manager, since the override below never builds a graph.
    explicit ChunkedRunner(ggml_backend_t backend) : MiniMaxH3VideoVAERunner(backend, {}, kPrefix, nullptr, reduced()) {}

    // Replaces only the graph run; padding, chunking, trimming and blending in encode and decode
    // stay those of the base class and are what the tests observe.
    sd::Tensor<float> _compute(int, const sd::Tensor<float>& input, bool decode_graph) override {
        const std::vector<int64_t>& s = input.shape();
        // The counter rises before the failure check, so a failing run is counted too and runs - 1
        // is the index of the current run. The first run adds 0.
        const float offset           = 100.0f * static_cast<float>(runs++);
        if (fail_at >= 0 && runs - 1 == fail_at) return {};
        if (decode_graph) {
            // Same extents as the real decode graph: 16 times the size and 4 frames per latent
            // frame. Each output frame takes its value from the first cell of channel 0.
            sd::Tensor<float> out({16 * s[0], 16 * s[1], 4 * s[2], 3, 1});
            const int64_t plane = out.shape()[0] * out.shape()[1];
            for (int64_t c = 0; c < 3; ++c)
                for (int64_t f = 0; f < out.shape()[2]; ++f)
                    for (int64_t p = 0; p < plane; ++p)
                        out.values()[(c * out.shape()[2] + f) * plane + p] =
                            input.values()[(f / 4) * s[0] * s[1]] + 0.1f * static_cast<float>(f % 4) + offset;
            return out;
        }
        // 17 input frames give 5 latent frames, read from frames 0, 4, 8, 12 and 16.
        const int64_t frames = (s[2] - 1) / 4 + 1;
        sd::Tensor<float> out({s[0] / 16, s[1] / 16, frames, 24, 1});
        const int64_t plane = out.shape()[0] * out.shape()[1];
        for (int64_t c = 0; c < 24; ++c)
            for (int64_t j = 0; j < frames; ++j)
                for (int64_t p = 0; p < plane; ++p)
                    out.values()[(c * frames + j) * plane + p] = input.values()[4 * j * s[0] * s[1]] + offset;
        return out;
    }

    int runs    = 0;
    // Index of the run that returns an empty tensor; a negative value lets all runs succeed.
    int fail_at = -1;
};

// A value whose frame t holds t everywhere.
sd::Tensor<float> frame_numbered(int64_t w, int64_t h, int64_t frames, int64_t channels) {
    sd::Tensor<float> x({w, h, frames, channels, 1});
    for (int64_t c = 0; c < channels; ++c)
        for (int64_t t = 0; t < frames; ++t)
            for (int64_t p = 0; p < w * h; ++p) x.values()[(c * frames + t) * w * h + p] = static_cast<float>(t);
    return x;
}

float frame_value(const sd::Tensor<float>& x, int64_t f) { return x.values()[f * x.shape()[0] * x.shape()[1]]; }

TEST(MiniMaxH3VAE, ChunkedEncode) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    struct Row {
        int64_t frames, latent_frames;
        int runs;
    };
    const Row rows[] = {{1, 1, 1}, {5, 2, 1}, {17, 2, 1}, {22, 7, 2}, {39, 12, 3}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.frames);
        // A new runner for each row starts the run counter, and with it the offset, at zero.
        ChunkedRunner vae(backend.get());
        sd_tiling_params_t tiling{};
        const sd::Tensor<float> z = vae.encode(1, frame_numbered(32, 32, r.frames, 3), tiling);
        ASSERT_EQ(z.shape(), (std::vector<int64_t>{2, 2, r.latent_frames, 24, 1}));
        EXPECT_EQ(vae.runs, r.runs);
        if (r.frames == 22) {
            // The second chunk starts at frame 17; its padding repeats frame 21.
            EXPECT_EQ(frame_value(z, 4), 16.0f);
            EXPECT_EQ(frame_value(z, 5), 117.0f);
            EXPECT_EQ(frame_value(z, 6), 121.0f);
        }
    }
    // A failing chunk fails the whole encode.
    ChunkedRunner vae(backend.get());
    // 39 frames need three chunks. The first succeeds, so the test shows that its finished latents
    // are not returned as a partial result.
    vae.fail_at = 1;
    sd_tiling_params_t tiling{};
    EXPECT_TRUE(vae.encode(1, frame_numbered(32, 32, 39, 3), tiling).empty());
}

TEST(MiniMaxH3VAE, ChunkedDecodeAndSeams) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    struct Row {
        int64_t latent_frames, frames;
        int runs;
    };
    // 4 latent frames give no more than 2 do, and 8 no more than 7: frames beyond a full step of 5
    // add padding and perhaps a run, but no output.
    const Row rows[] = {{1, 1, 1}, {2, 5, 1}, {4, 5, 1}, {7, 22, 1}, {8, 22, 2}, {12, 39, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.latent_frames);
        ChunkedRunner vae(backend.get());
        sd_tiling_params_t tiling{};
        const sd::Tensor<float> y = vae.decode(1, frame_numbered(1, 1, r.latent_frames, 24), tiling);
        ASSERT_EQ(y.shape(), (std::vector<int64_t>{16, 16, r.frames, 3, 1}));
        EXPECT_EQ(vae.runs, r.runs);
        if (r.latent_frames == 1) EXPECT_FLOAT_EQ(frame_value(y, 0), 0.3f);  // the last of four
        // The values are traced only for 12 latent frames, which fill two chunks exactly, so no
        // padding is involved.
        if (r.latent_frames != 12) continue;
        // Chunk 0 keeps its frames 3..19, chunk 1 (latents 5..11, +100) its frames 3..19 and
        // its tail 23..27; the seam blends chunk 0's tail (frames 23..27) into chunk 1's first
        // five kept frames with weights 1, 0.8, 0.6, 0.4, 0.2 on the tail.
        for (int64_t f = 0; f < 17; ++f) {
            // The first 3 decoded frames of a chunk are dropped, so output frame 0 is decoded
            // frame 3 with value 0.3.
            const int64_t d = f + 3;
            EXPECT_NEAR(frame_value(y, f), static_cast<float>(d / 4) + 0.1f * static_cast<float>(d % 4), 1e-5f) << f;
        }
        for (int64_t k = 0; k < 5; ++k) {
            const int64_t d  = k + 3;  // same content in both chunks: latent 5 + d/4
            const float base = 5.0f + static_cast<float>(d / 4) + 0.1f * static_cast<float>(d % 4);
            // For k = 2 both chunks hold 6.1 before the offset, and the blend is 0.6 · 6.1 + 0.4 ·
            // 106.1 = 46.1, which is the base plus 100 · 2 / 5.
            EXPECT_NEAR(frame_value(y, 17 + k), base + 100.0f * static_cast<float>(k) / 5.0f, 1e-4f) << k;
        }
        // The first frame after the blend is decoded frame 8 of chunk 1, thus its latent frame 2
        // at full offset. Output frame 38 is decoded frame 27, the end of the tail, which has no
        // later chunk to blend into.
        EXPECT_NEAR(frame_value(y, 22), 5.0f + 2.0f + 0.0f + 100.0f, 1e-4f);
        EXPECT_NEAR(frame_value(y, 38), 5.0f + 6.0f + 0.3f + 100.0f, 1e-4f);
    }
    ChunkedRunner vae(backend.get());
    // The second of two runs fails, after chunk 0 has already been decoded.
    vae.fail_at = 1;
    sd_tiling_params_t tiling{};
    EXPECT_TRUE(vae.decode(1, frame_numbered(1, 1, 12, 24), tiling).empty());
}

}  // namespace minimax_vae_test
