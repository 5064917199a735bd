// The autoencoder base: tile-size resolution, picture scaling and clamping, the choice between a
// whole and a tiled run, the circular-padding hand-over, the temporal fallback and the failure
// messages, over a fake autoencoder whose runs are plain arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/vae/vae.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

namespace {

// Decode: nearest enlargement by the scale factor, value + 0.5. Encode: every f-th pixel. Records
// the inputs it saw and the runner's circular flags during the run; fails on request.
class FakeAutoencoder : public VAE {
public:
    // Without a version argument the fake runs as SD1, whose scale factor is 8, so most tests
    // below count 8 image pixels to a latent cell.
    explicit FakeAutoencoder(ggml_backend_t backend, SDVersion version = VERSION_SD1)
        : VAE(version, backend, "fake", nullptr) {}
    std::string get_desc() const override { return "fake_vae"; }
    // Stands in for one run of the network, on the whole input or on one tile. An empty result is
    // how a run reports failure. The call is counted and its input and flags are recorded before
    // the failure check, so a failed run leaves its traces too.
    sd::Tensor<float> _compute(int, const sd::Tensor<float>& input, bool decode_graph) override {
        ++runs;
        seen.push_back(input);
        // The flags are sampled here because the base puts them back after the run, when a test
        // could no longer see them. Each run overwrites them, so a test reads the values of the
        // last one.
        seen_circular_x = circular_pad_x;
        seen_circular_y = circular_pad_y;
        // Runs count from 1: a value of 2 lets the first run succeed and fails each later one,
        // while 0 turns failing off.
        if (fail_from_run > 0 && runs >= fail_from_run) return {};
        // A canned output wins over the arithmetic and ignores the input, so its shape need not
        // match the scale factor.
        if (raw_output) return *raw_output;
        const int f = get_scale_factor();
        std::vector<int64_t> shape = input.shape();
        const int64_t w = shape[0], h = shape[1];
        // Encoding divides as integers, so pixels beyond the last full block of f are dropped. An
        // input to encode needs at least f pixels on both axes, or the plane count below would
        // divide by zero.
        shape[0] = decode_graph ? w * f : w / f;
        shape[1] = decode_graph ? h * f : h / f;
        sd::Tensor<float> out(shape);
        // Everything past width and height is folded into one count of planes, which lets the same
        // loops serve pictures and videos: {4, 4, 3, 4, 1} has 12 planes.
        const int64_t planes = out.numel() / (shape[0] * shape[1]);
        for (int64_t p = 0; p < planes; ++p)
            for (int64_t y = 0; y < shape[1]; ++y)
                for (int64_t x = 0; x < shape[0]; ++x) {
                    // With a factor of 8, decoded column 17 reads cell 17 / 8 = 2, and encoded
                    // column 2 reads pixel 2 * 8 = 16.
                    const int64_t sx = decode_graph ? x / f : x * f, sy = decode_graph ? y / f : y * f;
                    out[static_cast<size_t>((p * shape[1] + y) * shape[0] + x)] =
                        input[static_cast<size_t>((p * h + sy) * w + sx)] + (decode_graph ? 0.5f : 0.0f);
                }
        return out;
    }
    int get_encoder_output_channels(int c) override { return c; }
    // The latent conversions hand back their argument and the random generator goes unused, so
    // what the tests compare comes from the runs and from the base's own handling.
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& m, const std::shared_ptr<RNG>&) override { return m; }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& x) override { return x; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& x) override { return x; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}

    // Counts failed runs as well. It accumulates over calls, so a test that looks at a second call
    // sets it back to 0 first.
    int runs          = 0;
    int fail_from_run = 0;
    // Borrowed, not owned: the tensor must live until the last run that uses it.
    const sd::Tensor<float>* raw_output = nullptr;
    std::vector<sd::Tensor<float>> seen;
    bool seen_circular_x = false;
    bool seen_circular_y = false;
};

// The values are positional. The first two flags are the spatial switch and the temporal one;
// tests then set by name just the fields they need.
sd_tiling_params_t tiling_off() { return sd_tiling_params_t{false, false, 0, 0, 0.0f, 0.0f, 0.0f, nullptr}; }

// Values cycle through 0.00 to 0.49. After the fake's 0.5 is added and the base maps [-1, 1] to
// [0, 1], they lie between 0.75 and 0.995, so clamping cannot hide a difference between two
// decodes.
sd::Tensor<float> ramp(std::vector<int64_t> shape) {
    sd::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) t[static_cast<size_t>(i)] = 0.01f * static_cast<float>(i % 50);
    return t;
}

class VAETest : public ::testing::Test {
protected:
    // GoogleTest builds a fresh fixture for each test. The fakes borrow this pointer and are
    // locals of the test body, so they are gone before the backend is released.
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
};

struct TileCase {
    const char* what;
    int32_t tile_width, tile_height;
    float relative_width, relative_height, target_overlap;
    int64_t latent_width, latent_height;
    bool ok;
    // Checked for failing rows too. Width is resolved before height, so a bad height leaves the
    // width already written, as in the rows that expect 32 and 0.
    int tile_x, tile_y;
    float overlap;
    const char* error;
};

// Pixel sizes are divided by the factor: 512 / 8 = 64 cells. A relative size of 0.5 is a share of
// the latent, 0.5 * 100 = 50, while 3.0 asks for three tiles: 100 / (3 - 2 * 0.25) = 40 cells,
// placed at 0, 30 and 60. A finite overlap is clamped to 0 to 0.5, but an infinite one is refused
// before either axis is resolved.
TEST_F(VAETest, ResolvesTileSizes) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const TileCase cases[] = {
        {"defaults, factor 8", 0, 0, 0, 0, 0.5f, 128, 128, true, 32, 32, 0.5f, nullptr},
        {"overlap clamped high", 0, 0, 0, 0, 0.9f, 128, 128, true, 32, 32, 0.5f, nullptr},
        {"overlap clamped low", 0, 0, 0, 0, -1.0f, 128, 128, true, 32, 32, 0.0f, nullptr},
        {"pixels to cells", 512, 128, 0, 0, 0.25f, 128, 128, true, 64, 16, 0.25f, nullptr},
        {"default capped by a narrow latent", 0, 0, 0, 0, 0.0f, 3, 40, true, 3, 32, 0.0f, nullptr},
        {"fraction of the latent", 0, 0, 0.5f, 0, 0.0f, 100, 100, true, 50, 32, 0.0f, nullptr},
        {"tile count", 0, 0, 3.0f, 0, 0.25f, 100, 100, true, 40, 32, 0.25f, nullptr},
        {"explicit tile too small", 16, 0, 0, 0, 0.0f, 64, 64, false, 0, 0, 0.0f,
         "VAE tile size must be at least 32 image pixels on this axis"},
        {"explicit height too small", 0, 8, 0, 0, 0.0f, 64, 64, false, 32, 0, 0.0f,
         "VAE tile size must be at least 32 image pixels on this axis"},
        {"negative tile", -8, 0, 0, 0, 0.0f, 64, 64, false, 0, 0, 0.0f,
         "VAE tile sizes and relative sizes must be finite and non-negative"},
        {"relative not finite", 0, 0, 0, nan, 0.0f, 64, 64, false, 32, 0, 0.0f,
         "VAE tile sizes and relative sizes must be finite and non-negative"},
        {"overlap infinite", 0, 0, 0, 0, inf, 64, 64, false, 0, 0, 0.0f, "invalid VAE tiling dimensions or overlap"},
        {"empty latent", 0, 0, 0, 0, 0.0f, 0, 64, false, 0, 0, 0.0f, "invalid VAE tiling dimensions or overlap"},
        {"latent too wide", 0, 0, 0, 0, 0.0f, int64_t{1} << 32, 64, false, 0, 0, 0.0f,
         "invalid VAE tiling dimensions or overlap"},
    };
    FakeAutoencoder vae(backend.get());
    for (const TileCase& c : cases) {
        sd_tiling_params_t t = tiling_off();
        t.enabled            = true;
        t.tile_width         = c.tile_width;
        t.tile_height        = c.tile_height;
        t.relative_width     = c.relative_width;
        t.relative_height    = c.relative_height;
        t.target_overlap     = c.target_overlap;
        // Starting from zero makes an axis that was never resolved visible as 0 in the failing
        // rows.
        int tx = 0, ty = 0;
        float overlap = 0.0f;
        // Made anew for each row, so a message from an earlier row cannot satisfy or spoil this
        // one.
        LogCapture log;
        EXPECT_EQ(vae.resolve_tile_sizes(tx, ty, overlap, t, c.latent_width, c.latent_height), c.ok) << c.what;
        EXPECT_EQ(tx, c.tile_x) << c.what;
        EXPECT_EQ(ty, c.tile_y) << c.what;
        if (c.ok) {
            EXPECT_FLOAT_EQ(overlap, c.overlap) << c.what;
            EXPECT_FALSE(log.contains("", SD_LOG_ERROR)) << c.what;
        } else {
            // The expected text is read in this branch alone, which is why the successful rows can
            // leave it null.
            EXPECT_TRUE(log.contains(c.error, SD_LOG_ERROR)) << c.what;
        }
    }
}

// The factor follows from the version given at construction, so each row builds its own fake. The
// last row pins the fallback: VERSION_COUNT gets 8 as well.
TEST_F(VAETest, ScaleFactorByKind) {
    const std::pair<SDVersion, int> cases[] = {
        {VERSION_SD1, 8},   {VERSION_SDXL, 8},           {VERSION_FLUX, 8},          {VERSION_CHROMA_RADIANCE, 1},
        {VERSION_MINIT2I, 1}, {VERSION_SENSENOVA_U1_5, 1}, {VERSION_QWEN_IMAGE, 8},  {VERSION_Z_IMAGE, 8},
        {VERSION_FLUX2, 16}, {VERSION_WAN2_2_TI2V, 16},   {VERSION_LLADA_IMAGE, 16}, {VERSION_LTXAV, 32},
        {VERSION_ESRGAN, 8}, {VERSION_PIXART, 8},         {VERSION_COUNT, 8},
    };
    for (const auto& [version, factor] : cases) {
        FakeAutoencoder vae(backend.get(), version);
        EXPECT_EQ(vae.get_scale_factor(), factor) << version;
    }
}

// Encoding maps a picture value v to 2v - 1, so the zeros reach the run as -1. Decoding goes the
// other way with (v + 1) / 2 and then clamps to [0, 1].
TEST_F(VAETest, ScalesPicturesInAndClampsThemOut) {
    FakeAutoencoder vae(backend.get());
    sd_tiling_params_t t = tiling_off();
    // At a factor of 8 this is the smallest picture that still encodes to one cell.
    const sd::Tensor<float> picture({8, 8, 3, 1});  // zeros
    LogCapture log;
    ASSERT_FALSE(vae.encode(1, picture, t).empty());
    ASSERT_EQ(vae.seen.size(), 1u);
    for (float v : vae.seen[0].values()) ASSERT_EQ(v, -1.0f);
    EXPECT_TRUE(log.contains("computing vae encode graph completed, taking", SD_LOG_DEBUG));

    // Traced through the decode: 1.2 becomes 1.1 and is cut to 1, -3 becomes -1 and is raised to
    // 0, -0.5 gives 0.25 and 0 gives 0.5.
    const sd::Tensor<float> raw({4, 1, 1, 1}, {1.2f, -3.0f, -0.5f, 0.0f});
    vae.raw_output = &raw;
    const sd::Tensor<float> out = vae.decode(1, sd::Tensor<float>({1, 1, 4, 1}), t);
    EXPECT_EQ(out.values(), (std::vector<float>{1.0f, 0.0f, 0.25f, 0.5f}));
    EXPECT_TRUE(log.contains("computing vae decode graph completed, taking", SD_LOG_DEBUG));

    // With scaling off neither the mapping nor the clamp applies, so 1.2 and -3 come back as they
    // are.
    vae.scale_input = false;
    const sd::Tensor<float> unscaled = vae.decode(1, sd::Tensor<float>({1, 1, 4, 1}), t);
    EXPECT_EQ(unscaled.values(), raw.values());

    // A NaN or an infinity is no colour: the decode fails instead of clamping it into one.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The check for finite values has to hold in both modes, since the unscaled path has no clamp
    // at all.
    for (const bool scaled : {true, false}) {
        vae.scale_input = scaled;
        // Negative infinity is the telling case: a clamp would turn it into 0, an ordinary black.
        for (const auto& [value, word] : {std::pair<float, const char*>{nan, "NaN"}, {-inf, "infinite"}}) {
            SCOPED_TRACE(word);
            const sd::Tensor<float> bad({4, 1, 1, 1}, {0.5f, value, 0.0f, 0.0f});
            vae.raw_output = &bad;
            LogCapture refused;
            EXPECT_TRUE(vae.decode(1, sd::Tensor<float>({1, 1, 4, 1}), t).empty());
            EXPECT_EQ(refused.count(std::string("the autoencoder produced ") + word + " values in the decoded picture",
                                    SD_LOG_ERROR),
                      1);
        }
    }
}

TEST_F(VAETest, DefaultTilingReportsTheTileAndCoversThePicture) {
    FakeAutoencoder vae(backend.get());
    sd_tiling_params_t t = tiling_off();
    t.enabled            = true;
    t.target_overlap     = 0.5f;
    // Both axes exceed the default tile of 32 cells, so each is split. At a factor of 8 the
    // decoded picture measures 320 by 288.
    const sd::Tensor<float> z = ramp({40, 36, 4, 1});
    LogCapture log;
    const sd::Tensor<float> out = vae.decode(1, z, t);
    EXPECT_TRUE(log.contains("VAE decode tile size: 256x256 pixels (32x32 latent)", SD_LOG_DEBUG));
    EXPECT_GT(vae.runs, 1);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{320, 288, 4, 1}));
    // The fake decode is local, so the blended tiles equal the whole run everywhere.
    FakeAutoencoder whole(backend.get());
    sd_tiling_params_t off = tiling_off();
    const sd::Tensor<float> want = whole.decode(1, z, off);
    // A tolerance is needed because blending multiplies and adds weights in floating point.
    for (int64_t i = 0; i < out.numel(); ++i) ASSERT_NEAR(out[i], want[i], 1e-5f) << i;

    log.clear();
    vae.runs = 0;
    // Encoding takes its input in pixels, yet the tile comes out the same: 32 cells are 256 pixels
    // in both directions.
    const sd::Tensor<float> encoded = vae.encode(1, ramp({320, 288, 3, 1}), t);
    EXPECT_TRUE(log.contains("VAE encode tile size: 256x256 pixels (32x32 latent)", SD_LOG_DEBUG));
    EXPECT_EQ(encoded.shape(), (std::vector<int64_t>{40, 36, 3, 1}));
    EXPECT_GT(vae.runs, 1);

    log.clear();
    // The last argument silences the tile-size message. The log is cleared first, or the message
    // of the earlier decode would still be found.
    vae.decode(1, z, t, false, false, false, true);
    EXPECT_FALSE(log.contains("VAE decode tile size"));
}

// 16 pixels are only 2 cells, under the 32-pixel minimum. Sizes are resolved before the first tile
// is cut, hence no run at all.
TEST_F(VAETest, UnusableTilingFailsWithoutARun) {
    FakeAutoencoder vae(backend.get());
    sd_tiling_params_t t = tiling_off();
    t.enabled            = true;
    t.tile_width         = 16;
    LogCapture log;
    EXPECT_TRUE(vae.decode(1, ramp({64, 64, 4, 1}), t).empty());
    EXPECT_EQ(vae.runs, 0);
    EXPECT_TRUE(log.contains("VAE tile size must be at least 32 image pixels on this axis", SD_LOG_ERROR));
}

// Wrapping is asked for on both axes. An axis held by a single tile has both picture edges inside
// that tile, so the convolutions can wrap it themselves; a split axis cannot be wrapped that way
// and its flag stays off during the runs.
TEST_F(VAETest, SingleTileAxisWrapsInsideTheConvolutions) {
    FakeAutoencoder vae(backend.get());
    vae.circular_pad_y   = false;
    sd_tiling_params_t t = tiling_off();
    t.enabled            = true;
    // 20 cells wide fits one 32-cell tile; 80 cells high does not.
    vae.decode(1, ramp({20, 80, 4, 1}), t, false, true, true);
    EXPECT_TRUE(vae.seen_circular_x);
    EXPECT_FALSE(vae.seen_circular_y);
    // The flag was on only for the run; the caller's setting, off on both axes, is back
    // afterwards.
    EXPECT_FALSE(vae.circular_pad_x);
    EXPECT_FALSE(vae.circular_pad_y);

    // The runner's own flag counts as a wish to wrap and comes back after the run.
    vae.circular_pad_x = true;
    // No wrap arguments this time, so the wish can come only from the flag set above.
    vae.decode(1, ramp({20, 80, 4, 1}), t);
    EXPECT_TRUE(vae.seen_circular_x);
    EXPECT_TRUE(vae.circular_pad_x);
}

TEST_F(VAETest, FailingTileAbandonsTheRun) {
    FakeAutoencoder vae(backend.get());
    // The first tile succeeds and the second returns nothing, which puts the failure in the middle
    // of a tiled run.
    vae.fail_from_run    = 2;
    vae.circular_pad_x   = true;
    sd_tiling_params_t t = tiling_off();
    t.enabled            = true;
    LogCapture log;
    EXPECT_TRUE(vae.decode(1, ramp({80, 80, 4, 1}), t).empty());
    EXPECT_TRUE(log.contains("vae decode compute failed while processing a tile", SD_LOG_ERROR));
    EXPECT_TRUE(log.contains("vae decode compute failed", SD_LOG_ERROR));
    // The failure path must restore the flags as well, or a failed decode would change how the
    // next one wraps.
    EXPECT_TRUE(vae.circular_pad_x);
    EXPECT_FALSE(vae.circular_pad_y);

    // The run counter is already past 1, so the very next run fails. Tiling is off here, and the
    // whole run reports its failure exactly once.
    vae.fail_from_run = 1;
    log.clear();
    sd_tiling_params_t off = tiling_off();
    EXPECT_TRUE(vae.encode(1, ramp({16, 16, 3, 1}), off).empty());
    EXPECT_EQ(log.count("vae encode compute failed", SD_LOG_ERROR), 1);
}

struct TemporalCase {
    const char* what;
    std::vector<int64_t> shape;
    bool temporal;
    bool warns;
};

// This fake does not override the temporal support query, so the base has to process all frames in
// one run. The warning is due only if the switch is on and there is more than one frame to split.
TEST_F(VAETest, TemporalTilingFallsBackToAWholeRun) {
    const TemporalCase cases[] = {
        {"video", {4, 4, 3, 4, 1}, true, true},
        {"video without the switch", {4, 4, 3, 4, 1}, false, false},
        {"one frame", {4, 4, 1, 4, 1}, true, false},
        {"picture", {4, 4, 4, 1}, true, false},
    };
    for (const TemporalCase& c : cases) {
        FakeAutoencoder vae(backend.get());
        sd_tiling_params_t t = tiling_off();
        t.temporal           = c.temporal;
        LogCapture log;
        // The video argument is true even for the four-extent picture. Its third extent holds 4
        // channels, which must not be mistaken for frames.
        EXPECT_FALSE(vae.decode(1, ramp(c.shape), t, true).empty()) << c.what;
        EXPECT_EQ(vae.runs, 1) << c.what;
        EXPECT_EQ(log.count("fake_vae does not support temporal tiling for decode; processing the full temporal "
                            "dimension",
                            SD_LOG_WARN),
                  c.warns ? 1 : 0)
            << c.what;
    }
}

}  // namespace
