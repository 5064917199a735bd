// The picture upscaler on generated model files: the network against the PyTorch reference
// (tools/gen_esrgan_goldens.py), files of every scale and of depths 1 to 23 in both namings, the
// whole and tiled paths, the alpha channel, and the refusals of bad input and bad files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "model/upscaler/upscaler.h"
#include "support/esrgan_files.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using esrgan_test::FileSpec;
using esrgan_test::Naming;

// "x<scale>-depth<n>-<naming>".
std::string describe(const FileSpec& spec) {
    // FileSpec{4, 2, Naming::Sequential} gives "x4-depth2-sequential". The text leaves out the
    // weight type, the feature count and the input channels, so specs that differ only in those
    // share one name, and file() would write them over each other.
    std::string text = std::to_string(spec.scale);
    text.insert(0, 1, 'x');
    text.append("-depth").append(std::to_string(spec.num_block));
    text.append(spec.naming == Naming::Sequential ? "-sequential" : "-current");
    return text;
}

class UpscalerTest : public ::testing::Test {
protected:
    std::filesystem::path dir = sd_test::temp_dir("upscaler");
    // TearDown also runs after a failed ASSERT, so the generated models do not outlive the test.
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string file(const FileSpec& spec, const std::string& name = "") {
        // The extension is added to the described name only; a name passed in has to bring its
        // own.
        return esrgan_test::write_esrgan_file(dir / (name.empty() ? describe(spec) + ".safetensors" : name), spec);
    }

    // Returns null when the load fails, so callers assert on the pointer before using it. A tile
    // size of 0 runs each picture whole.
    static std::unique_ptr<UpscalerGGML> load(const std::string& path, int tile = 0) {
        auto up = std::make_unique<UpscalerGGML>(2, false, tile, "", "");
        if (!up->load_from_file(path, 2)) return nullptr;
        return up;
    }
};

// The result is a copy, so it can be taken from a temporary tensor such as the direct return value
// of upscale_tensor.
std::vector<float> values(const sd::Tensor<float>& t) { return std::vector<float>(t.data(), t.data() + t.numel()); }

// A size mismatch is reported as a failure, but the loop still runs over the common length and so
// never reads past the shorter vector.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0.0f;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

TEST_F(UpscalerTest, MatchesThePyTorchReferenceAtEveryScale) {
    const auto goldens            = load_golden_records<float>("upscaler/esrgan_golden.txt");
    const std::vector<float>& in  = goldens.at("input");
    // 6 * 5 * 3 = 90 input values; the unequal sides would expose swapped axes.
    const sd::Tensor<float> input({6, 5, 3, 1}, in);
    for (int scale : {4, 2, 1}) {
        for (Naming naming : {Naming::Current, Naming::Sequential}) {
            FileSpec spec{scale, 2, naming};
            spec.weight_type = naming == Naming::Sequential ? GGML_TYPE_F32 : GGML_TYPE_F16;  // converted on load
            auto up = load(file(spec));
            ASSERT_TRUE(up) << scale;
            const sd::Tensor<float> out = up->upscale_tensor(input);
            ASSERT_EQ(out.shape(), (std::vector<int64_t>{6 * scale, 5 * scale, 3, 1})) << scale;
            // The key carries the scale but not the naming, so both files of a scale are measured
            // against the same record.
            const std::vector<float>& want = goldens.at("esrgan_x" + std::to_string(scale));
            // Activations pass through F16 in the convolutions.
            EXPECT_LE(max_abs_diff(values(out), want), 2e-3f) << scale;
        }
    }
}

TEST_F(UpscalerTest, FilesOfEveryScaleAndDepthInBothNamingsLoadAndRun) {
    // Each scale comes once at depth 1 and once deeper. The upscaler is told neither number and
    // has to find both in the file.
    const FileSpec specs[] = {
        {1, 1}, {2, 1}, {4, 1}, {1, 3}, {2, 5}, {4, 23},
    };
    const sd::Tensor<float> input = esrgan_test::picture(3, 2, 3, 0.5);
    for (const FileSpec& current : specs) {
        FileSpec sequential = current;
        sequential.naming   = Naming::Sequential;
        std::vector<float> first;
        for (const FileSpec& spec : {current, sequential}) {
            const std::string what = describe(spec);
            const std::string path = file(spec);
            // The scale read from the file alone must agree with the one the loaded upscaler
            // reports below.
            EXPECT_EQ(esrgan_model_file_scale(path), spec.scale) << what;
            auto up = load(path);
            ASSERT_TRUE(up) << what;
            EXPECT_EQ(up->runner->config.num_block, spec.num_block) << what;
            EXPECT_EQ(up->scale(), spec.scale) << what;
            const sd::Tensor<float> out = up->upscale_tensor(input);
            ASSERT_EQ(out.shape(), (std::vector<int64_t>{3 * spec.scale, 2 * spec.scale, 3, 1})) << what;
            // Checked before the comparison of the namings, because a NaN is unequal even to
            // itself and would show up there as a difference between the files.
            for (float v : values(out)) ASSERT_TRUE(std::isfinite(v)) << what;
            // The first naming stores its output and the second must match it bit for bit. An
            // empty `first` can mark the first pass because the shape check has already ruled out
            // an empty output.
            if (first.empty()) {
                first = values(out);
            } else {
                EXPECT_EQ(values(out), first) << what << ": the two namings hold the same network";
            }
            // Without this, twelve model files would pile up until TearDown.
            std::filesystem::remove(path);
        }
    }
}

TEST_F(UpscalerTest, TiledRunAgreesWithTheWholeRunAwayFromSeams) {
    const std::string path = file({4, 1});
    auto whole             = load(path, 0);
    auto tiled             = load(path, 32);
    ASSERT_TRUE(whole && tiled);
    // 48 pixels in tiles of 32: two tiles per axis over [0, 32) and [16, 48), blended over [16, 32).
    const sd::Tensor<float> input = esrgan_test::picture(48, 48, 3, 1.5);
    LogCapture log;
    const sd::Tensor<float> a = whole->upscale_tensor(input);
    // The "processing" line appears only when a picture is split, so its absence shows that this
    // was a single run.
    EXPECT_FALSE(log.contains("processing "));
    const sd::Tensor<float> b = tiled->upscale_tensor(input);
    // Two tiles per axis make 2 * 2 = 4.
    EXPECT_TRUE(log.contains("processing 4 tiles", SD_LOG_DEBUG));
    ASSERT_EQ(a.shape(), (std::vector<int64_t>{192, 192, 3, 1}));
    ASSERT_EQ(b.shape(), a.shape());
    // Input pixels at least 20 from every tile edge inside the picture (16 and 32) see no tile border.
    auto far = [](int64_t out) { const int64_t p = out / 4; return p < 12 || p >= 36; };
    // Input pixel 11 lies only in the tile over [0, 32), 21 pixels from the edge at 32, and counts
    // as far. Pixels 12 to 35 count as seam, although blending itself covers only 16 to 31.
    float far_worst = 0.0f, seam_worst = 0.0f;
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < 192; ++y) {
            for (int64_t x = 0; x < 192; ++x) {
                // Samples are stored plane by plane with x running fastest; 192 is the output
                // side, 4 * 48.
                const int64_t i = x + 192 * (y + 192 * c);
                const float d   = std::fabs(a.data()[i] - b.data()[i]);
                // The reference selects which maximum this pixel updates. Being near a seam on one
                // axis is enough to count as seam.
                float& worst    = far(x) && far(y) ? far_worst : seam_worst;
                worst           = std::max(worst, d);
            }
        }
    }
    // Whole and tile runs take different kernel paths for their sizes, both through F16 activations.
    EXPECT_LE(far_worst, 1e-3f) << seam_worst;
    EXPECT_LE(seam_worst, 1e-2f);  // blended smoothly over the overlaps
}

TEST_F(UpscalerTest, TileSizeDecidesBetweenOneRunAndTiles) {
    const std::string path = file({2, 1});
    struct Case {
        int tile;
        int64_t w, h;
        bool tiled;
    };
    // A picture that just fits the tile is run whole, and one side of 5 against a tile of 4 is
    // enough to split it. Zero and negative tile sizes turn tiling off whatever the picture size.
    const Case cases[] = {
        {4, 4, 4, false}, {4, 5, 4, true}, {4, 4, 5, true}, {0, 12, 12, false}, {-3, 12, 12, false},
    };
    for (const Case& c : cases) {
        // The tile size is a constructor argument, so each case needs an upscaler of its own.
        auto up = load(path, c.tile);
        ASSERT_TRUE(up);
        LogCapture log;
        const sd::Tensor<float> out = up->upscale_tensor(esrgan_test::picture(c.w, c.h, 3, 0.2));
        EXPECT_EQ(out.shape(), (std::vector<int64_t>{2 * c.w, 2 * c.h, 3, 1})) << c.tile << " " << c.w << "x" << c.h;
        EXPECT_EQ(log.contains("processing "), c.tiled) << c.tile << " " << c.w << "x" << c.h;
        EXPECT_FALSE(up->runner->runner_active());  // compute buffers released after every picture
    }
}

TEST_F(UpscalerTest, AlphaIsResizedBesideTheNetworkColour) {
    auto up = load(file({2, 1}));
    ASSERT_TRUE(up);
    const int64_t W = 5, H = 4;
    const sd::Tensor<float> rgb = esrgan_test::picture(W, H, 3, 0.7);
    sd::Tensor<float> rgba({W, H, 4, 1});
    // The planes follow one another, so the three colour planes fill the front of the RGBA tensor
    // and alpha begins at 3 * W * H = 60.
    std::copy(rgb.data(), rgb.data() + rgb.numel(), rgba.data());
    for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) rgba.data()[3 * W * H + y * W + x] = 0.25f * static_cast<float>(x);  // 0 .. 1
    }
    // The caller's worker pool is put back after each call.
    sd::ParallelExecutor caller_pool(2);
    // Declared after the pool and therefore destroyed before it, so the installed pointer does not
    // outlive the pool.
    sd::parallel_detail::ScopedExecutor installed(&caller_pool);
    const sd::Tensor<float> colour = up->upscale_tensor(rgb);
    const sd::Tensor<float> out    = up->upscale_tensor(rgba);
    EXPECT_EQ(sd::parallel_detail::executor, &caller_pool);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{2 * W, 2 * H, 4, 1}));
    // Samples in one output plane: 2W * 2H = 10 * 8 = 80.
    const int64_t plane = 4 * W * H;
    // Exact equality, since alpha must not influence what the network does with the colour.
    EXPECT_EQ(std::vector<float>(out.data(), out.data() + 3 * plane), values(colour));
    // Bilinear with half-pixel centres: output column o samples input (o + 0.5) / 2 - 0.5, clamped.
    for (int64_t y = 0; y < 2 * H; ++y) {
        for (int64_t o = 0; o < 2 * W; ++o) {
            // Column 3 samples 3.5 / 2 - 0.5 = 1.25, so alpha is 0.25 * 1.25 = 0.3125. Column 0
            // would sample -0.25 and is clamped to 0, column 9 would sample 4.25 and is clamped to
            // 4. Alpha does not vary with y, so the rows need no term of their own.
            const double src = std::clamp((o + 0.5) / 2.0 - 0.5, 0.0, static_cast<double>(W - 1));
            EXPECT_NEAR(out.data()[3 * plane + y * 2 * W + o], 0.25 * src, 1e-6) << o;
        }
    }
}

TEST_F(UpscalerTest, PicturesInAndOut) {
    auto up = load(file({4, 1}));
    ASSERT_TRUE(up);
    for (uint32_t channels : {3u, 4u}) {
        std::vector<uint8_t> pixels(3 * 2 * channels);
        // The cast wraps modulo 256: index 7 gives 259 and is stored as 3.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(37 * i);
        // Picture bytes are interleaved, unlike the tensors above, so index 3 is the alpha of the
        // first pixel.
        if (channels == 4) pixels[3] = 200;
        LogCapture log;
        // The factor asked for changes nothing: a 4x model makes four times the size.
        sd_image_t out = up->upscale(sd_image_t{3, 2, channels, pixels.data()}, 2);
        // An ASSERT, because the checks below read through the pointer.
        ASSERT_NE(out.data, nullptr);
        EXPECT_EQ(out.width, 12u);
        EXPECT_EQ(out.height, 8u);
        EXPECT_EQ(out.channel, channels);
        if (channels == 4) {
            EXPECT_EQ(out.data[3], 200);  // the top-left corner keeps its own alpha
        }
        EXPECT_TRUE(log.contains("upscaling from (3 x 2) to (12 x 8)", SD_LOG_INFO));
        EXPECT_TRUE(log.contains("input_image_tensor upscaled, taking ", SD_LOG_INFO));
        // The returned pixels belong to the caller and are released with free.
        std::free(out.data);
    }
}

TEST_F(UpscalerTest, BadInputIsRefusedWithAClearError) {
    auto up = load(file({2, 1}));
    ASSERT_TRUE(up);
    const char* kShape = "esrgan expects a 4D RGB or RGBA image tensor";
    // An empty tensor, one without the batch axis, and channel counts of 2, 5 and 1. One upscaler
    // takes them all in turn, so a refusal must not leave it unusable.
    const sd::Tensor<float> tensors[] = {
        sd::Tensor<float>(), sd::Tensor<float>({4, 4, 3}), sd::Tensor<float>({4, 4, 2, 1}),
        sd::Tensor<float>({4, 4, 5, 1}), sd::Tensor<float>({4, 4, 1, 1}),
    };
    for (const auto& t : tensors) {
        LogCapture log;
        EXPECT_TRUE(up->upscale_tensor(t).empty());
        EXPECT_TRUE(log.contains(kShape, SD_LOG_ERROR)) << t.dim();
    }
    // 32 bytes are exactly what the 4 x 4 picture with two channels claims to hold. The other
    // cases have null data or a side of zero.
    std::vector<uint8_t> pixels(16 * 2, 100);
    const sd_image_t pictures[] = {
        {4, 4, 2, pixels.data()}, {4, 4, 3, nullptr}, {0, 4, 3, pixels.data()}, {4, 0, 3, pixels.data()},
    };
    for (const sd_image_t& p : pictures) {
        LogCapture log;
        const sd_image_t out = up->upscale(p, 2);
        // A refused picture comes back with null data and zero width, which leaves the caller
        // nothing to free.
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(out.width, 0u);
        EXPECT_EQ(log.count("", SD_LOG_ERROR), 1) << p.width << "x" << p.height << "x" << p.channel;
    }
}

TEST_F(UpscalerTest, BadFilesAndSettingsFailTheLoad) {
    const std::string good = file({4, 1});
    FileSpec narrow{4, 1};
    narrow.num_feat           = 32;
    // The explicit name is needed because describe() ignores num_feat: under the default name this
    // file would overwrite `good`.
    const std::string narrow_path = file(narrow, "narrow.safetensors");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // any load reads it.
    std::ofstream(dir / "junk.safetensors") << "not a model file at all";
    std::filesystem::create_directories(dir / "folder");
    String2TensorStorage none;
    struct Case {
        std::string path;
        std::string runtime;
        std::string message;
    };
    // The cases fail at different points: tensors that do not fit the network, files that cannot
    // be opened as a model, and a device name that fails although the file is good.
    const Case cases[] = {
        {narrow_path, "", "register esrgan tensors with model manager failed"},
        {(dir / "missing.safetensors").string(), "",
         "init model loader from file failed: '" + (dir / "missing.safetensors").string() + "'"},
        {(dir / "junk.safetensors").string(), "", "init model loader from file failed"},
        {(dir / "folder").string(), "", "init model loader from file failed"},
        {good, "upscaler=nosuchdevice", "upscaler backend config failed: "},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // Bad settings do not show in the constructor; the device name is first refused by
        // load_from_file.
        UpscalerGGML up(2, false, 0, c.runtime, "");
        EXPECT_FALSE(up.load_from_file(c.path, 2)) << c.path;
        EXPECT_TRUE(log.contains(c.message, SD_LOG_ERROR)) << c.path << ": " << c.message;
    }
    {
        // The narrow trunk is detected with the fixed 64 features and found misshapen.
        LogCapture log;
        UpscalerGGML up(2, false, 0, "", "");
        // The same file as in the first case above, this time for the line that names the
        // offending tensor.
        EXPECT_FALSE(up.load_from_file(narrow_path, 2));
        EXPECT_TRUE(log.contains("ESRGAN tensor 'conv_first.weight' has wrong shape in model metadata"));
    }
}

TEST_F(UpscalerTest, ModelScaleOfAFileWithoutLoadingIt) {
    FileSpec rgba{4, 1};
    // Like num_feat, in_ch is not part of the described name, so this spec gets a file name of its
    // own below. Otherwise it would replace the plain x4 file, as all files are written before the
    // first check runs.
    rgba.in_ch = 4;
    std::ofstream(dir / "junk.bin") << "junk";
    // A file with the end convolutions but no body.
    const std::string no_body = esrgan_test::write_esrgan_file(dir / "nobody.safetensors", FileSpec{4, 0});
    struct Case {
        std::string path;
        int scale;
    };
    // Zero means that no scale could be told. It covers paths that cannot be read as well as model
    // files that lack the body or take four input channels.
    const Case cases[] = {
        {file({4, 1}), 4},
        {file({2, 2, Naming::Sequential}), 2},
        {file({1, 1}), 1},
        {"", 0},
        {(dir / "absent.gguf").string(), 0},
        {(dir / "junk.bin").string(), 0},
        {no_body, 0},
        {file(rgba, "rgba.safetensors"), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(esrgan_model_file_scale(c.path), c.scale) << c.path;
}

TEST_F(UpscalerTest, GraphBudgetReachesTheRunnerAndLaterLoads) {
    const std::string path = file({2, 1});
    // On the CPU, where the budget does not cut the graph: other tests in this program register
    // test GPUs, which would otherwise become the default device and refuse a 777-byte graph.
    UpscalerGGML up(2, true, 0, "upscaler=cpu", "upscaler=cpu");
    // No runner exists yet, so the value has to be kept and handed over by the load.
    up.set_max_graph_vram_bytes(12345);
    ASSERT_TRUE(up.load_from_file(path, 2));
    EXPECT_EQ(up.runner->max_graph_vram_bytes, 12345u);
    // This comes from the second constructor argument, which load() in the fixture leaves false.
    EXPECT_TRUE(up.runner->conv2d_direct);
    up.set_max_graph_vram_bytes(777);
    // With a runner in place, a new budget reaches it at once, without another load.
    EXPECT_EQ(up.runner->max_graph_vram_bytes, 777u);
    // A second load replaces manager and runner and keeps the budget; the direct kernel agrees.
    ASSERT_TRUE(up.load_from_file(path, 2));
    EXPECT_EQ(up.runner->max_graph_vram_bytes, 777u);
    auto plain = load(path);
    const sd::Tensor<float> input = esrgan_test::picture(4, 3, 3, 2.0);
    EXPECT_LE(max_abs_diff(values(up.upscale_tensor(input)), values(plain->upscale_tensor(input))), 2e-3f);
}

TEST_F(UpscalerTest, RunsInCutSegmentsWithinAGraphBudget) {
    graph_test::register_test_gpus();
    const std::string path        = file({4, 2});
    const sd::Tensor<float> input = esrgan_test::picture(12, 10, 3, 0.9);
    auto whole                    = load(path);
    ASSERT_TRUE(whole);
    const sd::Tensor<float> want = whole->upscale_tensor(input);
    // Weights stay on the CPU; the network runs on a test GPU whose graph budget is far below the
    // whole graph, so it is cut at the marks after each stage.
    UpscalerGGML up(2, false, 0, "upscaler=TestGPU0", "upscaler=cpu");
    // 4 << 20 is 4194304 bytes, or 4 MiB. It is set before the load, which passes it to the new
    // runner.
    up.set_max_graph_vram_bytes(uint64_t{4} << 20);
    ASSERT_TRUE(up.load_from_file(path, 2));
    // Capturing starts after the load, so the counts below cover this one upscale.
    LogCapture log;
    const sd::Tensor<float> got = up.upscale_tensor(input);
    ASSERT_EQ(got.shape(), want.shape());
    // The number follows from the file: prelude, two body blocks for depth 2, the body's output,
    // two upsampling stages for scale 4, and the final segment. Another depth or scale needs
    // another list.
    EXPECT_TRUE(log.contains("esrgan using 7 segments"));
    const char* segments[] = {"esrgan.prelude", "esrgan.body.0", "esrgan.body.1", "esrgan.body.out",
                              "esrgan.up1",     "esrgan.up2",    "ggml_runner.final"};  // the last holds the output
    for (int i = 0; i < 7; ++i) {
        const std::string line = "esrgan executing segment " + std::to_string(i + 1) + "/7: " + segments[i];
        // Exactly one line per segment, so a segment that is skipped or run twice fails here.
        EXPECT_EQ(log.count(line), 1) << line;
    }
    EXPECT_LE(max_abs_diff(values(got), values(want)), 1e-3f);
}

}  // namespace
