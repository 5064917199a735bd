// The tiny image and video autoencoders: tensor names and shapes against the published
// architectures (tools/tae_tensor_names.py), configuration by kind, encode and decode against the
// PyTorch reference (tools/gen_tae_goldens.py), the soft clamp, the folding of pictures into
// channels, and the temporal paths of the video autoencoder.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/vae/tae.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"

namespace {

// The fill of tools/gen_tae_goldens.py.
constexpr pf::FillScale kScale{2.0, 0.1};

// The table is loaded on the first call and kept for the whole process, so the returned reference
// stays valid. An unknown name throws and fails the test.
const std::vector<float>& golden(const std::string& name) {
    static const auto table = load_golden_records<float>("vae/tae_golden.txt");
    return table.at(name);
}

// Largest difference relative to the largest golden magnitude.
void expect_relative(const sd::Tensor<float>& got, const std::string& name, float tol = 1e-4f) {
    const std::vector<float>& want = golden(name);
    // Stops before the loop below could read past the shorter side. An ASSERT in a helper returns
    // only from the helper; the calling test goes on.
    ASSERT_EQ(got.values().size(), want.size()) << name;
    float scale = 0.0f, worst = 0.0f;
    for (float w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    // With the default tolerance and a largest golden magnitude of 2, a difference of 0.0002 still
    // passes. Small values are thus judged against the peak, not against themselves.
    EXPECT_LE(worst, tol * scale) << name << ": largest difference " << worst << " of " << scale;
}

sd::Tensor<float> filled(std::vector<int64_t> shape, double seed) {
    // The count must be taken before the shape is moved into the tensor.
    const int64_t n = sd::numel(shape);
    return sd::Tensor<float>(std::move(shape), bt::fill(n, seed));
}

// A picture in [0, 1], as the golden script makes it.
sd::Tensor<float> picture(std::vector<int64_t> shape, double seed) {
    sd::Tensor<float> t = filled(std::move(shape), seed);
    // Moves the fill from [-1, 1] to [0, 1].
    for (float& v : t.values()) v = (v + 1.0f) / 2.0f;
    return t;
}

// The values are positional and follow the field order of the struct, so a field added or moved
// there must be matched here. Both switches are false, and sizes, factors and the pointer are
// zero.
sd_tiling_params_t tiling_off() { return sd_tiling_params_t{false, false, 0, 0, 0.0f, 0.0f, 0.0f, nullptr}; }

// The wide decoder is recognised by a stored tensor of its third block's last convolution.
String2TensorStorage wide_catalogue() {
    // One entry is enough: the runner takes its architecture from the version and this catalogue,
    // not from loaded weights. The extents are in ggml order, a 3x3 kernel with 64 inputs and 1024
    // outputs.
    String2TensorStorage cat;
    const std::string name = "tae.decoder.3.conv.6.weight";
    cat[name]              = bt::storage_entry(name, GGML_TYPE_F16, {3, 3, 64, 1024});
    return cat;
}

// ggml_n_dims leaves out trailing extents of 1, so a bias of 64 values reads "64" and not
// "64,1,1,1". The names file has to use the same form, without spaces, since it is read word by
// word.
std::string extents_text(const ggml_tensor* t) {
    std::string s;
    for (int i = 0; i < ggml_n_dims(t); ++i) s += (i ? "," : "") + std::to_string(t->ne[i]);
    return s;
}

template <typename Runner>
std::map<std::string, std::string> runner_names(ggml_backend_t backend, SDVersion version,
                                                const String2TensorStorage& catalogue, const std::string& prefix) {
    // The false asks for the encoder as well as the decoder. The tensors belong to this local
    // runner and go with it, which is why their extents are returned as text.
    Runner runner(backend, catalogue, prefix, false, version, nullptr);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    std::map<std::string, std::string> out;
    for (const auto& [name, t] : tensors) out[name] = extents_text(t);
    return out;
}

class TinyAutoEncoderTest : public ::testing::Test {
protected:
    // Each test gets its own backend, which outlives the runners created in the test body.
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
};

TEST_F(TinyAutoEncoderTest, TensorNamesAndShapesFollowThePublishedArchitectures) {
    std::map<std::string, std::map<std::string, std::string>> want;
    // Each record is three words: configuration, tensor name and extents.
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/vae/tae_names.txt");
    std::string config, name, extents;
    while (in >> config >> name >> extents) want[config][name] = extents;
    // A file that could not be opened leaves the map empty and is caught here. The seven
    // configurations match the seven comparisons below.
    ASSERT_EQ(want.size(), 7u);
    const String2TensorStorage none;
    ggml_backend_t b = backend.get();
    // Whole maps are compared, so a missing tensor, an extra one and a wrong extent all fail. A
    // configuration name absent from the file yields an empty map, which cannot match either.
    EXPECT_EQ(runner_names<TinyImageAutoEncoder>(b, VERSION_SD1, none, "decoder.layers"), want["taesd"]);
    EXPECT_EQ(runner_names<TinyImageAutoEncoder>(b, VERSION_FLUX2, none, "decoder.layers"), want["taesd_flux2"]);
    EXPECT_EQ(runner_names<TinyVideoAutoEncoder>(b, VERSION_WAN2, none, "decoder"), want["taehv"]);
    EXPECT_EQ(runner_names<TinyVideoAutoEncoder>(b, VERSION_WAN2_2_TI2V, none, "decoder"), want["taehv_ti2v"]);
    EXPECT_EQ(runner_names<TinyVideoAutoEncoder>(b, VERSION_LTXAV, none, "decoder"), want["taehv_ltx"]);
    EXPECT_EQ(runner_names<TinyVideoAutoEncoder>(b, VERSION_MINIMAX_H3, none, "decoder"), want["taehv_minimax"]);
    // The same version as the plain taehv case; only the catalogue differs, so it alone selects
    // the wide decoder.
    EXPECT_EQ(runner_names<TinyVideoAutoEncoder>(b, VERSION_WAN2, wide_catalogue(), "decoder"), want["taehv_wide"]);

    // Decode-only instances have no encoder.
    TinyImageAutoEncoder image(b, none, "decoder.layers", true, VERSION_SD1, nullptr);
    TinyVideoAutoEncoder video(b, none, "decoder", true, VERSION_WAN2, nullptr);
    // The casts give both runners one element type, so the same checks run through the common base
    // class.
    for (VAE* vae : {static_cast<VAE*>(&image), static_cast<VAE*>(&video)}) {
        std::map<std::string, ggml_tensor*> tensors;
        vae->get_param_tensors(tensors);
        // Without this check an instance with no tensors at all would pass the loop below.
        ASSERT_FALSE(tensors.empty());
        // rfind with position 0 can match only at the start, so this tests for the prefix: one
        // encoder tensor in the list would fail it.
        for (const auto& [n, t] : tensors) EXPECT_EQ(n.rfind("tae.decoder", 0), 0u) << n;
        EXPECT_FALSE(vae->scale_input);
        EXPECT_EQ(vae->prefix, "tae");
    }
}

TEST_F(TinyAutoEncoderTest, ConfigurationByKind) {
    const String2TensorStorage none;
    // Three latent widths occur: 4, 16 and 32. The last entries pass kinds outside these families,
    // including the enumeration's end marker, and expect the width of 4.
    const std::pair<SDVersion, int> image_kinds[] = {
        {VERSION_SD1, 4},     {VERSION_SDXL, 4},     {VERSION_SVD, 4},     {VERSION_SD3, 16},
        {VERSION_FLUX, 16},   {VERSION_Z_IMAGE, 16}, {VERSION_MING_IMAGE, 16}, {VERSION_FLUX2, 32},
        {VERSION_SEFI_IMAGE, 32}, {VERSION_LLADA_IMAGE, 32}, {VERSION_ESRGAN, 4}, {VERSION_PIXART, 4},
        {VERSION_COUNT, 4},
    };
    for (const auto& [version, channels] : image_kinds) {
        TinyImageAutoEncoder vae(backend.get(), none, "decoder.layers", true, version, nullptr);
        // The 3 is the number of picture channels; the answer depends on the version.
        EXPECT_EQ(vae.get_encoder_output_channels(3), channels) << version;
        EXPECT_EQ(vae.get_desc(), "taesd");
        EXPECT_FALSE(vae.supports_temporal_tiling(VAETemporalDirection::Decode));
    }
    // output_scale is the number of frames that each further latent frame adds in a decode, and
    // temporal_decode tells whether a decode may be split along time.
    struct VideoKind {
        SDVersion version;
        int channels, output_scale;
        bool temporal_decode;
    };
    // LTXAV is the one kind here with 8 frames per latent frame, and MiniMax-H3 the one that
    // refuses temporal tiling of a decode.
    const VideoKind video_kinds[] = {
        {VERSION_WAN2, 16, 4, true},         {VERSION_WAN2_2_TI2V, 48, 4, true}, {VERSION_HUNYUAN_VIDEO, 32, 4, true},
        {VERSION_LTXAV, 128, 8, true},       {VERSION_MINIMAX_H3, 24, 4, false}, {VERSION_QWEN_IMAGE, 16, 4, true},
        {VERSION_KREA2, 16, 4, true},
    };
    for (const VideoKind& k : video_kinds) {
        TinyVideoAutoEncoder vae(backend.get(), none, "decoder", true, k.version, nullptr);
        EXPECT_EQ(vae.get_encoder_output_channels(3), k.channels) << k.version;
        EXPECT_EQ(vae.get_temporal_output_scale(VAETemporalDirection::Decode), k.output_scale) << k.version;
        EXPECT_EQ(vae.supports_temporal_tiling(VAETemporalDirection::Decode), k.temporal_decode) << k.version;
        // Temporal tiling is refused for encodes in each of these kinds, whatever the decode
        // allows.
        EXPECT_FALSE(vae.supports_temporal_tiling(VAETemporalDirection::Encode));
        EXPECT_EQ(vae.get_desc(), "taehv");
        EXPECT_FALSE(vae.wide);
    }
    // Same version as the first row above, which was not wide with an empty catalogue.
    TinyVideoAutoEncoder wide(backend.get(), wide_catalogue(), "decoder", true, VERSION_WAN2, nullptr);
    EXPECT_TRUE(wide.wide);
}

// The reference computes in double precision with the engine's 16-bit weights; the direct
// convolution keeps single-precision activations.
TEST_F(TinyAutoEncoderTest, ImageAutoencoderAgainstTorch) {
    pf::FilledRunner<TinyImageAutoEncoder> tae(kScale, backend.get(), String2TensorStorage{}, "decoder.layers", false,
                                               VERSION_SD1);
    TinyImageAutoEncoder& vae = *tae.runner;
    vae.conv2d_direct         = true;
    sd_tiling_params_t t      = tiling_off();
    // No interface scaling and no clamp: decode returns the network's values as they are.
    const sd::Tensor<float> decoded = vae.decode(2, filled({4, 3, 4, 1}, 2.0), t);
    ASSERT_EQ(decoded.shape(), (std::vector<int64_t>{32, 24, 3, 1}));
    expect_relative(decoded, "taesd_decode");
    const sd::Tensor<float> encoded = vae.encode(2, picture({32, 24, 3, 1}, 1.0), t);
    ASSERT_EQ(encoded.shape(), (std::vector<int64_t>{4, 3, 4, 1}));
    expect_relative(encoded, "taesd_encode");
    // Exact equality shows that both conversions pass the values through: nothing is sampled, so
    // no random source is needed, and no mean or scale is applied.
    EXPECT_EQ(vae.vae_to_diffusion_latents(vae.moments_to_latents(encoded, nullptr)).values(), encoded.values());

    // The soft clamp: 30 and 3000 both enter the decoder as 3 (3·tanh(10) and 3·tanh(1000)).
    const sd::Tensor<float> high    = vae._compute(2, sd::Tensor<float>::full({2, 2, 4, 1}, 30.0f), true);
    const sd::Tensor<float> higher  = vae._compute(2, sd::Tensor<float>::full({2, 2, 4, 1}, 3000.0f), true);
    // An input of 3 enters as 3·tanh(1), about 2.28, and not as 3. A hard clamp at 3 would give
    // the same picture for 3 and 30, so the difference checked below tells the soft clamp from a
    // hard one.
    const sd::Tensor<float> at_edge = vae._compute(2, sd::Tensor<float>::full({2, 2, 4, 1}, 3.0f), true);
    ASSERT_EQ(high.shape(), (std::vector<int64_t>{16, 16, 3, 1}));
    float apart = 0.0f;
    for (int64_t i = 0; i < high.numel(); ++i) {
        ASSERT_NEAR(high[i], higher[i], 1e-5f) << i;
        apart = std::max(apart, std::fabs(high[i] - at_edge[i]));
    }
    EXPECT_GT(apart, 1e-2f);
}

TEST_F(TinyAutoEncoderTest, PackedLatentsAgainstTorch) {
    pf::FilledRunner<TinyImageAutoEncoder> tae(kScale, backend.get(), String2TensorStorage{}, "decoder.layers", false,
                                               VERSION_FLUX2);
    TinyImageAutoEncoder& vae = *tae.runner;
    vae.conv2d_direct         = true;
    // 32x32 pixels shrink by 8 to 4x4 with 32 channels; folding 2x2 cells then gives 2x2 with 32 ·
    // 4 = 128. The channel count reported for this kind is the 32 before folding.
    const sd::Tensor<float> packed = vae._compute(2, picture({32, 32, 3, 1}, 6.0), false);
    ASSERT_EQ(packed.shape(), (std::vector<int64_t>{2, 2, 128, 1}));
    expect_relative(packed, "taesd_flux2_encode");
    // The way back: 128 channels unfold to 32 on a 4x4 grid, which the decoder enlarges by 8 to
    // 32x32.
    const sd::Tensor<float> decoded = vae._compute(2, filled({2, 2, 128, 1}, 7.0), true);
    ASSERT_EQ(decoded.shape(), (std::vector<int64_t>{32, 32, 3, 1}));
    expect_relative(decoded, "taesd_flux2_decode");
}

TEST_F(TinyAutoEncoderTest, VideoAutoencoderAgainstTorch) {
    pf::FilledRunner<TinyVideoAutoEncoder> tae(kScale, backend.get(), String2TensorStorage{}, "decoder", false,
                                               VERSION_WAN2);
    TinyVideoAutoEncoder& vae = *tae.runner;
    vae.conv2d_direct         = true;
    sd_tiling_params_t t      = tiling_off();
    // Three latent frames give 4·2 + 1 frames at 8 times the size.
    const sd::Tensor<float> decoded = vae.decode(2, filled({2, 1, 3, 16, 1}, 4.0), t, true);
    ASSERT_EQ(decoded.shape(), (std::vector<int64_t>{16, 8, 9, 3, 1}));
    expect_relative(decoded, "taehv_decode");
    // Six frames: the last is repeated twice, and the eight frames give two latent frames.
    const sd::Tensor<float> encoded = vae.encode(2, picture({16, 16, 6, 3, 1}, 5.0), t);
    ASSERT_EQ(encoded.shape(), (std::vector<int64_t>{2, 2, 2, 16, 1}));
    expect_relative(encoded, "taehv_encode");

    // A picture kind's latent [W, H, C, N] is a video of N frames: one frame in, one out.
    pf::FilledRunner<TinyVideoAutoEncoder> qwen(kScale, backend.get(), String2TensorStorage{}, "decoder", true,
                                                VERSION_QWEN_IMAGE);
    qwen.runner->conv2d_direct = true;
    const sd::Tensor<float> pic = qwen.runner->decode(2, filled({3, 2, 16, 1}, 4.0), t);
    ASSERT_EQ(pic.shape(), (std::vector<int64_t>{24, 16, 3, 1}));
    expect_relative(pic, "taehv_picture_decode");
}

TEST_F(TinyAutoEncoderTest, VideoVariantsAgainstTorch) {
    {
        // Each variant lives in its own block, so its weights are released before the next set is
        // built.
        pf::FilledRunner<TinyVideoAutoEncoder> tae(kScale, backend.get(), String2TensorStorage{}, "decoder", false,
                                                   VERSION_WAN2_2_TI2V);
        tae.runner->conv2d_direct = true;
        // This kind works with a factor of 16 in space, twice that of the plain one, while time is
        // unchanged: 4 · 1 + 1 = 5 frames.
        const sd::Tensor<float> decoded = tae.runner->_compute(2, filled({1, 1, 2, 48, 1}, 8.0), true);
        ASSERT_EQ(decoded.shape(), (std::vector<int64_t>{16, 16, 5, 3, 1}));
        expect_relative(decoded, "taehv_ti2v_decode");
        // Four frames are already a whole group, so nothing is repeated and one latent frame
        // results.
        const sd::Tensor<float> encoded = tae.runner->_compute(2, picture({32, 32, 4, 3, 1}, 9.0), false);
        ASSERT_EQ(encoded.shape(), (std::vector<int64_t>{2, 2, 1, 48, 1}));
        expect_relative(encoded, "taehv_ti2v_encode");
    }
    {
        pf::FilledRunner<TinyVideoAutoEncoder> tae(kScale, backend.get(), wide_catalogue(), "decoder", true,
                                                   VERSION_WAN2);
        // Checked first because a narrow decoder would produce the same output shape and fail only
        // later, in the comparison of values.
        ASSERT_TRUE(tae.runner->wide);
        tae.runner->conv2d_direct = true;
        const sd::Tensor<float> decoded = tae.runner->_compute(2, filled({2, 2, 2, 16, 1}, 10.0), true);
        ASSERT_EQ(decoded.shape(), (std::vector<int64_t>{16, 16, 5, 3, 1}));
        expect_relative(decoded, "taehv_wide_decode");
    }
    {
        // MiniMax-H3: 20 frames become two groups of 17 (the last frame repeated 14 times), each
        // encoded after three zero frames into 5 latent frames; the last 3 go.
        pf::FilledRunner<TinyVideoAutoEncoder> tae(kScale, backend.get(), String2TensorStorage{}, "decoder", false,
                                                   VERSION_MINIMAX_H3);
        tae.runner->conv2d_direct = true;
        // In numbers: 20 + 14 = 34 frames, two groups giving 10 latent frames, of which 7 remain.
        const sd::Tensor<float> encoded = tae.runner->_compute(2, picture({16, 16, 20, 3, 1}, 12.0), false);
        ASSERT_EQ(encoded.shape(), (std::vector<int64_t>{1, 1, 7, 24, 1}));
        expect_relative(encoded, "taehv_minimax_encode");
        // Two latent frames make 8 frames, of which 5 remain, the same length as for the other
        // kinds with a time factor of 4.
        const sd::Tensor<float> decoded = tae.runner->_compute(2, filled({1, 1, 2, 24, 1}, 11.0), true);
        ASSERT_EQ(decoded.shape(), (std::vector<int64_t>{16, 16, 5, 3, 1}));
        expect_relative(decoded, "taehv_minimax_decode");
    }
}

TEST_F(TinyAutoEncoderTest, LargestPatchAndTimeFactor) {
    pf::FilledRunner<TinyVideoAutoEncoder> tae(kScale, backend.get(), String2TensorStorage{}, "decoder", true,
                                               VERSION_LTXAV);
    // 8 further frames for the second latent frame give 9, and one cell covers 32x32 pixels. Only
    // the shape is checked here; there is no golden for this kind.
    const sd::Tensor<float> decoded = tae.runner->_compute(2, filled({1, 1, 2, 128, 1}, 3.0), true);
    EXPECT_EQ(decoded.shape(), (std::vector<int64_t>{32, 32, 9, 3, 1}));
}

TEST_F(TinyAutoEncoderTest, TemporalTilingOfAVideoDecode) {
    pf::FilledRunner<TinyVideoAutoEncoder> tae(kScale, backend.get(), String2TensorStorage{}, "decoder", true,
                                               VERSION_WAN2);
    TinyVideoAutoEncoder& vae = *tae.runner;
    const sd::Tensor<float> z = filled({1, 1, 5, 16, 1}, 6.0);
    sd_tiling_params_t t      = tiling_off();
    // The untiled result is the yardstick: 5 latent frames give 4 · 4 + 1 = 17 frames.
    const sd::Tensor<float> whole = vae.decode(2, z, t, true);
    ASSERT_EQ(whole.shape(), (std::vector<int64_t>{8, 8, 17, 3, 1}));
    // Only the temporal switch is set. The window of 4 and the overlap of 1 in the log come from
    // the runner, as the request leaves its sizes at zero.
    t.temporal = true;
    LogCapture log;
    const sd::Tensor<float> tiled = vae.decode(2, z, t, true);
    ASSERT_EQ(tiled.shape(), whole.shape());
    // Windows advance by 4 - 1 = 3, so they cover latent frames [0, 4) and [3, 5), and the second
    // is shorter than the first.
    EXPECT_TRUE(log.contains("taehv temporal tiling: tile_frames=4, overlap=1, total_frames=5, tiles=2", SD_LOG_DEBUG));
    EXPECT_TRUE(log.contains("taehv temporal tile 2/2: input frames [3, 5)", SD_LOG_DEBUG));
    // The first window sees the same past as the whole run.
    for (int64_t i = 0; i < 8 * 8 * 12; ++i) ASSERT_NEAR(tiled[i], whole[i], 1e-4f) << i;
}

TEST_F(TinyAutoEncoderTest, UnusableInputsFailTheRunWithoutAGraph) {
    // Neither runner has its weights filled, so these inputs have to be turned down before a graph
    // is computed.
    TinyImageAutoEncoder image(backend.get(), String2TensorStorage{}, "decoder.layers", true, VERSION_SD1, nullptr);
    TinyVideoAutoEncoder video(backend.get(), String2TensorStorage{}, "decoder", true, VERSION_WAN2, nullptr);
    sd_tiling_params_t t = tiling_off();
    // One capture serves the whole test because each expected message is different.
    LogCapture log;
    EXPECT_TRUE(image.decode(1, sd::Tensor<float>(), t).empty());
    EXPECT_TRUE(log.contains("vae decode compute failed", SD_LOG_ERROR));
    // Decode-only instances have no encoder.
    EXPECT_TRUE(image.encode(1, sd::Tensor<float>({16, 16, 3, 1}), t).empty());
    EXPECT_TRUE(log.contains("taesd: this autoencoder was built for decoding only", SD_LOG_ERROR));
    EXPECT_TRUE(video.encode(1, sd::Tensor<float>({16, 16, 4, 3, 1}), t).empty());
    EXPECT_TRUE(log.contains("taehv: this autoencoder was built for decoding only", SD_LOG_ERROR));
    // Two videos at once would be folded into the channels.
    EXPECT_TRUE(video.decode(1, sd::Tensor<float>({2, 2, 3, 16, 2}), t, true).empty());
    EXPECT_TRUE(log.contains("taehv: videos are processed one at a time, got a batch of 2", SD_LOG_ERROR));
}

TEST(TinyAutoEncoderPatchify, FoldsCellsIntoChannelsAndBack) {
    bt::Graph g;
    // A 4x4 picture with one channel: pixel (x, y) is at in[y · 4 + x].
    ggml_tensor* x = g.input({4, 4, 1, 1}, 1.0);
    const std::vector<float> in = bt::Graph::read(x);
    // The result is a 2x2 grid with 4 channels, so channel c of cell i is at c · 4 + i. Inside a
    // cell the channel is x + 2y, x running fastest.
    const std::vector<float> folded = g.compute(patchify(g.ctx(), x, 2));
    ASSERT_EQ(folded.size(), 16u);
    // Cell (0, 0): channel 1 holds (1, 0), channel 2 holds (0, 1).
    EXPECT_EQ(folded[0 * 4], in[0]);
    EXPECT_EQ(folded[1 * 4], in[1]);
    EXPECT_EQ(folded[2 * 4], in[4]);
    EXPECT_EQ(folded[3 * 4], in[5]);
    // Cell (1, 0) of the 2x2 grid, channel 3 holds (3, 1).
    EXPECT_EQ(folded[3 * 4 + 1], in[1 * 4 + 3]);

    // A patch of 1 must change nothing, and 4 folds more than one step of 2 would. Three channels
    // and a batch of 2 show that neither axis is mixed into the cells.
    for (int64_t p : {1, 2, 4}) {
        ggml_tensor* y = g.input({8, 8, 3, 2}, 2.0 + static_cast<double>(p));
        ggml_tensor* f = patchify(g.ctx(), y, p);
        EXPECT_EQ(bt::extents(f), (std::vector<int64_t>{8 / p, 8 / p, 3 * p * p, 2})) << p;
        // Folding only moves values, so the round trip must match exactly, without a tolerance.
        EXPECT_EQ(g.compute(unpatchify(g.ctx(), f, p)), bt::Graph::read(y)) << p;
    }
}

}  // namespace
