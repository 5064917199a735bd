// Temporal tiling: the window settings from defaults and extra arguments, the window plan, the
// blend of window outputs, its failure checks, and the interface's temporal path over a fake video
// autoencoder whose decode stretches time by a factor.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/vae/vae.h"
#include "model/vae/vae_tiling.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

namespace {

// The polynomial 6x^5 - 15x^4 + 10x^3, written out here so that the expected weights do not come
// from the code under test. It runs from 0 to 1 with s(0.5) = 0.5, and s(x) + s(1 - x) = 1, so the
// two sides of a fade add up to one.
double smootherstep(double x) { return x * x * x * (x * (6.0 * x - 15.0) + 10.0); }

// Spatial tiling stays off and only the temporal switch is on. The pointer to the extra arguments
// is stored as given, so the text has to outlive the settings; the tests pass literals.
sd_tiling_params_t tiling_with(const char* extra) {
    return sd_tiling_params_t{false, true, 0, 0, 0.0f, 0.0f, 0.0f, extra};
}

struct ConfigCase {
    const char* extra;
    // What the caller falls back on when the extra arguments do not name a setting, or name it
    // with an unreadable value.
    int default_frames, default_overlap;
    int frames, overlap;
    const char* warning;
};

// Arguments are applied from left to right and separated by commas or semicolons.
// temporal_tile_size and temporal_tile_frames set the same value and the later one wins: 6 and
// then 0 ends as 1, the minimum. Negative overlaps become 0. A number with trailing text such as
// 2x is refused as a whole and the default stays. Unknown keys pass without a warning, but an
// entry without an equals sign gets one.
TEST(TemporalTilingConfig, DefaultsThenExtraArgumentsInOrder) {
    const ConfigCase cases[] = {
        {nullptr, 4, 1, 4, 1, nullptr},
        {"", 1, -3, 1, 0, nullptr},
        {"temporal_tile_size=8;temporal_tile_overlap=-2", 4, 1, 8, 0, nullptr},
        {"temporal_tile_frames=6, temporal_tile_frames=0", 4, 1, 1, 1, nullptr},
        {"temporal_tile_frames=abc", 4, 1, 4, 1, "ignoring invalid VAE extra tiling arg 'temporal_tile_frames=abc'"},
        {"temporal_tile_overlap=2x,other=7", 4, 1, 4, 1,
         "ignoring invalid VAE extra tiling arg 'temporal_tile_overlap=2x'"},
        {"spatial=3,temporal_tile_overlap=3", 4, 1, 4, 3, nullptr},
        {"novalue,temporal_tile_size=5", 4, 1, 5, 1, "ignoring malformed VAE extra tiling arg 'novalue'"},
    };
    for (const ConfigCase& c : cases) {
        LogCapture log;
        const VAETemporalTilingConfig config =
            resolve_temporal_tiling_config(tiling_with(c.extra), c.default_frames, c.default_overlap);
        // A std::string must not be built from a null pointer, so the null row gets a label of its
        // own.
        const std::string what = c.extra ? c.extra : "(null)";
        EXPECT_EQ(config.tile_frames, c.frames) << what;
        EXPECT_EQ(config.overlap, c.overlap) << what;
        EXPECT_EQ(log.count("", SD_LOG_WARN), c.warning ? 1 : 0) << what;
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning, SD_LOG_WARN)) << what;
        }
    }
}

struct PlanCase {
    int64_t total;
    int frames, overlap;
    int plan_overlap, stride;
    // Pairs of first frame and end, the end not included.
    std::vector<std::pair<int64_t, int64_t>> windows;
    const char* warning;
};

// The stride is the frame count less the overlap: 4 - 1 = 3 gives starts 0, 3 and 6, and the last
// window is cut at 9. An overlap of 4 would leave a stride of 0, so it drops to 3. With 3 frames
// in total, an overlap of 5 drops to 2 and one short window is enough. A single frame brings the
// overlap to 0 without a warning, and no frames give no windows.
TEST(TemporalTilingPlan, WindowsCoverEveryFrame) {
    const PlanCase cases[] = {
        {9, 4, 1, 1, 3, {{0, 4}, {3, 7}, {6, 9}}, nullptr},
        {9, 4, 4, 3, 1, {{0, 4}, {1, 5}, {2, 6}, {3, 7}, {4, 8}, {5, 9}},
         "temporal_tile_overlap (4) is greater than or equal to temporal_tile_frames (4), adjusting values to avoid "
         "empty decode windows"},
        {3, 8, 5, 2, 6, {{0, 3}},
         "temporal_tile_overlap (5) is greater than or equal to total frames (3), adjusting values to process at "
         "least one tile"},
        {1, 4, 1, 0, 4, {{0, 1}}, nullptr},
        {0, 4, 1, 0, 4, {}, nullptr},
        {5, 1, 0, 0, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}, nullptr},
    };
    for (const PlanCase& c : cases) {
        LogCapture log;
        const VAETemporalTilePlan plan = plan_temporal_tiles(c.total, VAETemporalTilingConfig{c.frames, c.overlap});
        const std::string what = std::to_string(c.total) + " frames, " + std::to_string(c.frames) + "/" +
                                 std::to_string(c.overlap);
        EXPECT_EQ(plan.overlap, c.plan_overlap) << what;
        EXPECT_EQ(plan.stride, c.stride) << what;
        // Must stop the test on a mismatch, because the loop below indexes the expected windows by
        // the plan's count.
        ASSERT_EQ(plan.tiles.size(), c.windows.size()) << what;
        for (size_t i = 0; i < plan.tiles.size(); ++i) {
            const VAETemporalTile& t = plan.tiles[i];
            const bool last          = i + 1 == plan.tiles.size();
            EXPECT_EQ(t.index, static_cast<int>(i)) << what;
            EXPECT_EQ(t.start, c.windows[i].first) << what << " window " << i;
            EXPECT_EQ(t.end, c.windows[i].second) << what << " window " << i;
            EXPECT_EQ(t.is_first, i == 0) << what;
            EXPECT_EQ(t.is_last, last) << what;
            // A window's overlap is the one it shares with its successor, so the last has 0
            // whatever the plan says. A lone window is first and last at once.
            EXPECT_EQ(t.overlap, last ? 0 : c.plan_overlap) << what;
        }
        EXPECT_EQ(log.count("", SD_LOG_WARN), c.warning ? 1 : 0) << what;
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning, SD_LOG_WARN)) << what;
        }
    }
}

// [2, 3, T, 2, 2] with a value per position, frame, channel and batch entry.
sd::Tensor<float> video(int64_t frames) {
    sd::Tensor<float> t({2, 3, frames, 2, 2});
    // The cycle of 37 shares no factor with the 6 values of a frame plane, so neighbouring frames
    // differ and a misplaced one shows. The values, -3 to 6 in steps of 0.25, are exact in
    // floating point.
    for (int64_t i = 0; i < t.numel(); ++i) t[static_cast<size_t>(i)] = 0.25f * static_cast<float>(i % 37) - 3.0f;
    return t;
}

// Output frame j of a window holds input frame j / scale of the window: the same function of the
// whole video on every window, so blending must give the whole run's result.
sd::Tensor<float> stretch(const sd::Tensor<float>& in, int scale) {
    std::vector<int64_t> shape = in.shape();
    const int64_t frames = shape[2], plane = shape[0] * shape[1];
    // The first frame gives one output frame and each later one gives scale more: 4 frames at
    // scale 4 make 4 * 3 + 1 = 13. At least one input frame is needed.
    shape[2] = scale * (frames - 1) + 1;
    sd::Tensor<float> out(shape);
    const int64_t outer = out.numel() / (plane * shape[2]);
    // Channels and batch entries lie outside the time axis and are walked as one index. The
    // integer division j / scale repeats a frame: at scale 4, output frames 0 to 3 show input
    // frame 0 and frame 12 shows input frame 3.
    for (int64_t k = 0; k < outer; ++k)
        for (int64_t j = 0; j < shape[2]; ++j)
            for (int64_t p = 0; p < plane; ++p)
                out[static_cast<size_t>((k * shape[2] + j) * plane + p)] =
                    in[static_cast<size_t>((k * frames + j / scale) * plane + p)];
    return out;
}

TEST(TemporalTilingRun, BlendedWindowsEqualTheWholeRun) {
    for (int scale : {1, 4}) {
        for (int overlap : {0, 1, 2}) {
            // At scale 4 the first window would fill output frames 0 to 12 while the next starts
            // at 4 * 4 = 16.
            if (scale > 1 && overlap == 0) continue;  // leaves frames between windows, see below
            const sd::Tensor<float> in = video(9);
            const VAETemporalTilePlan plan = plan_temporal_tiles(9, VAETemporalTilingConfig{4, overlap});
            int calls = 0;
            const sd::Tensor<float> out = run_temporal_tiles(
                in, plan, scale, [&](const sd::Tensor<float>& window, const VAETemporalTile& tile) {
                    ++calls;
                    // The callback must receive only the frames of its own window, already cut out
                    // of the input.
                    EXPECT_EQ(window.shape()[2], tile.end - tile.start);
                    return stretch(window, scale);
                });
            const sd::Tensor<float> want = stretch(in, scale);
            // Compared before the values, since the loop below uses the same index in both
            // tensors.
            ASSERT_EQ(out.shape(), want.shape()) << scale << "/" << overlap;
            EXPECT_EQ(calls, static_cast<int>(plan.tiles.size()));
            for (int64_t i = 0; i < out.numel(); ++i) {
                ASSERT_NEAR(out[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 1e-5f)
                    << scale << "/" << overlap << " at " << i;
            }
        }
    }
}

// Tells the windows apart by value: where only one contributes its constant comes back unchanged,
// and a mixture gives away the weights used.
TEST(TemporalTilingRun, SharedFramesFadeWithSmootherstep) {
    // Every window outputs 10·(index + 1) everywhere, so an output frame shows its blend weights.
    auto constant = [](int scale) {
        // The scale is captured by value because the inner function is used after the outer call
        // has returned.
        return [scale](const sd::Tensor<float>& window, const VAETemporalTile& tile) {
            std::vector<int64_t> shape = window.shape();
            shape[2]                   = scale * (shape[2] - 1) + 1;
            return sd::Tensor<float>::full(shape, 10.0f * static_cast<float>(tile.index + 1));
        };
    };
    const sd::Tensor<float> in = video(9);
    // Overlap 1 at scale 4: one shared output frame, half from each neighbour.
    sd::Tensor<float> out = run_temporal_tiles(in, plan_temporal_tiles(9, {4, 1}), 4, constant(4));
    ASSERT_EQ(out.shape()[2], 33);
    // A frame plane holds 2 * 3 = 6 values, so this reads the first pixel of a frame in the first
    // channel and batch entry. It refers to the variable, not a copy, and so reads the second
    // result once that is assigned.
    auto frame_value = [&](int64_t f) { return out[static_cast<size_t>(f * 6)]; };
    EXPECT_FLOAT_EQ(frame_value(11), 10.0f);
    // Window 0 fills output frames 0 to 12 and window 1 starts at 3 * 4 = 12. On the one shared
    // frame s(1/2) = 0.5, which gives 10 * 0.5 + 20 * 0.5 = 15. Frame 24 joins windows 1 and 2 in
    // the same way, hence 25.
    EXPECT_FLOAT_EQ(frame_value(12), 15.0f);
    EXPECT_FLOAT_EQ(frame_value(13), 20.0f);
    EXPECT_FLOAT_EQ(frame_value(24), 25.0f);
    EXPECT_FLOAT_EQ(frame_value(32), 30.0f);
    // Overlap 2 at scale 4: windows start at 0, 2, 4, 6; five shared frames weighted s(k / 6).
    out = run_temporal_tiles(in, plan_temporal_tiles(9, {4, 2}), 4, constant(4));
    // Window 1 now starts at output frame 2 * 4 = 8, so frames 8 to 12 are shared and k = 1 is
    // frame 8. Dividing by 6, one more than the shared count, keeps both weights above zero: frame
    // 8 gets s(1/6), about 0.035, and comes to roughly 10.35.
    for (int k = 1; k <= 5; ++k) {
        const double w_next = smootherstep(k / 6.0);
        EXPECT_NEAR(frame_value(7 + k), 10.0 * (1.0 - w_next) + 20.0 * w_next, 1e-5) << k;
    }
    // Window 0 has ended at frame 12 and window 2 begins only at 16, so window 1 stands alone
    // here.
    EXPECT_FLOAT_EQ(frame_value(13), 20.0f);
}

// The plan has three windows of 4, 4 and 3 frames and runs at scale 1, so an output must have as
// many frames as its window. Each bad output has to end in an empty result, not in a partly
// blended video.
TEST(TemporalTilingRun, BadWindowOutputsFailTheRun) {
    const sd::Tensor<float> in = video(9);
    const VAETemporalTilePlan plan = plan_temporal_tiles(9, {4, 1});
    struct Case {
        const char* what;
        TemporalTileFunction fn;
        // Null where only the empty result is checked and no message is expected by name.
        const char* error;
    };
    const Case cases[] = {
        {"failed window",
         [](const sd::Tensor<float>& w, const VAETemporalTile& t) { return t.index == 1 ? sd::Tensor<float>() : w; },
         nullptr},
        {"wrong frame count",
         [](const sd::Tensor<float>& w, const VAETemporalTile&) { return stretch(w, 2); },
         "unexpected temporal tile output shape: expected 4 frames, got 7"},
        {"too few extents",
         [](const sd::Tensor<float>&, const VAETemporalTile&) { return sd::Tensor<float>({4, 4}); },
         "unexpected temporal tile output shape: expected 4 frames, got -1"},
        {"rank changes",
         [](const sd::Tensor<float>& w, const VAETemporalTile& t) {
             // The first window passes untouched because its output sets the rank and extents that
             // later windows are held to.
             if (t.index == 0) return w;
             sd::Tensor<float> flat = w;
             std::vector<int64_t> shape = w.shape();
             // Merging the last two extents keeps the element count and the 4 frames, so the frame
             // check passes and the rank check has to catch it.
             flat.reshape_({shape[0], shape[1], shape[2], shape[3] * shape[4]});
             return flat;
         },
         "temporal tile output rank mismatch: expected 5, got 4"},
        {"size changes",
         [](const sd::Tensor<float>& w, const VAETemporalTile& t) {
             if (t.index == 0) return w;
             std::vector<int64_t> shape = w.shape();
             // Only the channel extent changes, from 2 to 3. Rank and frame count still agree,
             // which leaves the comparison of the single extents to fail.
             shape[3] = 3;
             return sd::Tensor<float>(shape);
         },
         "temporal tile output shape mismatch at dimension 3"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_TRUE(run_temporal_tiles(in, plan, 1, c.fn).empty()) << c.what;
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error, SD_LOG_ERROR)) << c.what;
        }
    }

    // A hand-made plan with a gap leaves frame 2 without weight.
    VAETemporalTilePlan gap;
    // The windows cover frames 0 to 1 and 3 to 4. The planner leaves no such hole, so the plan is
    // written by hand to reach the check on the accumulated weights.
    gap.tiles = {VAETemporalTile{0, 0, 2, 0, true, false}, VAETemporalTile{1, 3, 5, 0, false, true}};
    LogCapture log;
    EXPECT_TRUE(run_temporal_tiles(video(5), gap, 1, [](const sd::Tensor<float>& w, const VAETemporalTile&) {
                    return w;
                }).empty());
    EXPECT_TRUE(log.contains("temporal tiling left output frame 2 uncovered", SD_LOG_ERROR));
    // Windows without overlap of a stretched decode leave the frames between them empty.
    EXPECT_TRUE(run_temporal_tiles(video(9), plan_temporal_tiles(9, {4, 0}), 4,
                                   [](const sd::Tensor<float>& w, const VAETemporalTile&) { return stretch(w, 4); })
                    .empty());
    // The first window ends at output frame 12 and the next begins at 16, so 13 is the first frame
    // without weight and the one reported.
    EXPECT_TRUE(log.contains("temporal tiling left output frame 13 uncovered", SD_LOG_ERROR));
    // No frames give a plan without windows, so there is nothing to blend and the result is empty.
    EXPECT_TRUE(run_temporal_tiles(video(0), plan_temporal_tiles(0, {4, 1}), 4,
                                   [](const sd::Tensor<float>& w, const VAETemporalTile&) { return w; })
                    .empty());
}

// Decodes by stretching time by 4 (no spatial change); encodes by returning its input.
class FakeVideoAutoencoder : public VAE {
public:
    explicit FakeVideoAutoencoder(ggml_backend_t backend) : VAE(VERSION_WAN2, backend, "fake", nullptr) {
        // The test videos hold values from -3 to 6. Scaling would map and clamp them to [0, 1] and
        // break the comparison with the plain stretch.
        scale_input = false;
    }
    std::string get_desc() const override { return "fake_video"; }
    sd::Tensor<float> _compute(int, const sd::Tensor<float>& input, bool decode_graph) override {
        // One entry per run, in order, which shows both how many windows were run and how long
        // each was.
        frames_seen.push_back(input.shape()[2]);
        return decode_graph ? stretch(input, 4) : input;
    }
    bool supports_temporal_tiling(VAETemporalDirection) override { return true; }
    // Matches the factor used by the stretch above; the blend relies on it to place each window's
    // output and to check its length.
    int get_temporal_output_scale(VAETemporalDirection) override { return 4; }
    int get_encoder_output_channels(int c) override { return c; }
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& m, const std::shared_ptr<RNG>&) override { return m; }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& x) override { return x; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& x) override { return x; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}

    std::vector<int64_t> frames_seen;
};

// With 4 frames and an overlap of 1 as defaults, 5 frames split into [0, 4) and [3, 5), so the
// runs see 4 and 2 frames. The blended decode has 4 * 4 + 1 = 17 frames.
TEST(TemporalTilingInterface, DecodesWindowByWindowAndEncodesWhole) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    FakeVideoAutoencoder vae(backend.get());
    sd_tiling_params_t tiling = tiling_with(nullptr);
    LogCapture log;
    const sd::Tensor<float> out = vae.decode(1, video(5), tiling, true);
    EXPECT_EQ(out.shape(), (std::vector<int64_t>{2, 3, 17, 2, 2}));
    EXPECT_EQ(vae.frames_seen, (std::vector<int64_t>{4, 2}));
    EXPECT_TRUE(log.contains("fake_video temporal tiling: tile_frames=4, overlap=1, total_frames=5, tiles=2",
                             SD_LOG_DEBUG));
    // The message counts windows from 1, unlike the index in the plan, and gives the range with
    // its end left out.
    EXPECT_TRUE(log.contains("fake_video temporal tile 2/2: input frames [3, 5)", SD_LOG_DEBUG));
    const sd::Tensor<float> want = stretch(video(5), 4);
    for (int64_t i = 0; i < out.numel(); ++i) ASSERT_NEAR(out[i], want[i], 1e-5f) << i;

    // No overlap cannot stitch a stretched decode: it becomes 1 with a warning.
    vae.frames_seen.clear();
    tiling = tiling_with("temporal_tile_overlap=0");
    EXPECT_EQ(vae.decode(1, video(5), tiling, true).shape()[2], 17);
    EXPECT_TRUE(log.contains("fake_video temporal decode requires at least one overlapping latent frame; using "
                             "overlap=1",
                             SD_LOG_WARN));
    // The same windows as in the default run, which shows that the raised overlap was really used
    // for the plan and not just announced.
    EXPECT_EQ(vae.frames_seen, (std::vector<int64_t>{4, 2}));

    vae.frames_seen.clear();
    tiling = tiling_with(nullptr);
    // The temporal switch is on and the fake claims support in both directions, yet this encode
    // makes a single run over all 9 frames.
    EXPECT_EQ(vae.encode(1, video(9), tiling).shape(), video(9).shape());
    EXPECT_EQ(vae.frames_seen, (std::vector<int64_t>{9}));
}

}  // namespace
