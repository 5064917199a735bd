// The Wan autoencoder: form detection from the decoder's input convolution, the four
// configurations against the published names and shapes, frame and size bookkeeping, the
// stateful temporal tiled decode against the untiled one, refusals, the latent statistics, the
// block mappings and cache behaviour, and the standard configuration against the PyTorch
// reference (tools/sdref/wan_vae.py, tools/gen_wan_vae_goldens.py).
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor_ops.h"
#include "model/vae/wan_vae.h"
#include "model_io/model_loader.h"
#include "model_io/writers/model_writers.h"
#include "support/block_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wan_vae_test_util.h"

namespace wan_vae_test {

using wan_test::filled;
using wan_test::FilledWan;
const std::string& kPrefix = wan_test::kVaePrefix;
using WAN::WanVAEConfig;
using WAN::WanVAERunner;

// Wraps a braced list so that it can stand inside EXPECT_EQ. The preprocessor splits macro
// arguments at commas that braces do not protect, while the parentheses of this call do protect
// them.
std::vector<int64_t> shape_of(std::initializer_list<int64_t> s) { return s; }

// The standard layout at a width of 8 (widths 8 to 32): fast enough for whole-network checks.
WanVAEConfig narrow(SDVersion version = VERSION_WAN2, bool is_2d = false) {
    // Starts from the version's own configuration and changes the two widths, so channel counts,
    // scale factors and cache slots stay those of the real one. Tests that pair this with
    // conv1_catalogue pass the matching kernel width: 32 goes with a decoder width of 8, and 128
    // with the 16 of the Qwen Image 2.1 case.
    WanVAEConfig c = WAN::wan_vae_config(version, is_2d);
    c.enc_dim      = 8;
    c.dec_dim      = c.residual_stages ? 16 : 8;
    return c;
}

// A catalogue holding only the decoder's input convolution, as a 2-D or 3-D kernel.
String2TensorStorage conv1_catalogue(bool is_2d, int64_t z_dim, int64_t width) {
    // Extents run fastest first. A 3-D kernel has five dimensions but ggml holds four, so the last
    // two are multiplied together: 16 latent channels and a width of 32 give {3, 3, 3, 512},
    // against {3, 3, 16, 32} for the 2-D kernel. The third extent and the last one therefore mean
    // different things in the two forms.
    String2TensorStorage s;
    const std::string name = kPrefix + ".decoder.conv1.weight";
    s[name] = bt::storage_entry(name, GGML_TYPE_F16,
                                is_2d ? std::vector<int64_t>{3, 3, z_dim, width}
                                      : std::vector<int64_t>{3, 3, 3, z_dim * width});
    return s;
}

class WanVAETest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no backend is shared between tests. The
    // runners are locals of the test bodies and hold a raw pointer to it; they are destroyed
    // before this member, which keeps that pointer valid for their whole life.
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
};

// Each case writes a file with one tensor and reads it back through ModelLoader, so the form is
// decided from what the loader reports for a real four- or five-dimensional entry, not from a
// hand-made map. The "absent" case stores a 2-D shape under another name and must still come out
// as 3-D, the default when the kernel is not found.
TEST_F(WanVAETest, FormDetectedFromTheDecoderInputConvolutionOfAFile) {
    // PyTorch extents, slowest first, as the file stores them.
    struct Case {
        const char* what;
        std::string name;
        std::vector<int64_t> torch_shape;
        std::string prefix;
        bool is_2d;
    } cases[] = {
        {"3-D causal kernel", kPrefix + ".decoder.conv1.weight", {384, 16, 3, 3, 3}, kPrefix, false},
        {"2-D kernel", kPrefix + ".decoder.conv1.weight", {384, 16, 3, 3}, kPrefix, true},
        {"absent", kPrefix + ".decoder.conv2.weight", {384, 16, 3, 3}, kPrefix, false},
        {"2-D kernel without prefix", "decoder.conv1.weight", {384, 16, 3, 3}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (sd_test::process_dir() / "wan_form.safetensors").string();
        // The largest kernel, 384 x 16 x 3 x 3 x 3 in half precision, takes 331,776 bytes, so 8
        // MiB leaves ample room.
        bt::CtxHolder holder(false, size_t{8} << 20);
        // Reverses the PyTorch order into ggml's: {384, 16, 3, 3, 3} becomes {3, 3, 3, 16, 384}.
        // The tensor itself needs the folded form, because ggml takes at most four extents.
        std::vector<int64_t> ne(c.torch_shape.rbegin(), c.torch_shape.rend());
        const std::vector<int64_t> fne = wan_test::folded(ne);
        ggml_tensor* t = ggml_new_tensor(holder.ctx, GGML_TYPE_F16, static_cast<int>(fne.size()), fne.data());
        ggml_set_name(t, c.name.c_str());
        TensorWriteInfo info;
        info.tensor = t;
        // The unfolded extents go into the write info, so the file records five dimensions for a
        // 3-D kernel. With the folded ones both forms would be stored as four-dimensional tensors
        // and the case would no longer test the difference.
        info.n_dims = static_cast<int32_t>(ne.size());
        for (size_t i = 0; i < ne.size(); ++i) info.ne[i] = ne[i];
        ASSERT_TRUE(write_safetensors_file(path, {info}));
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        // Opened after loading, so that the single message counted below can come from the
        // runner's constructor and not from the loader.
        LogCapture log;
        WanVAERunner vae(backend.get(), loader.tensor_storage_map, c.prefix, true, VERSION_WAN2, nullptr);
        EXPECT_EQ(vae.model.is_2d, c.is_2d);
        EXPECT_EQ(log.count(c.is_2d ? "Wan VAE convolution type: 2D" : "Wan VAE convolution type: 3D", SD_LOG_DEBUG),
                  1);
        std::filesystem::remove(path);
    }
}

TEST_F(WanVAETest, ConfigurationsHaveThePublishedNamesAndShapes) {
    struct Row {
        const char* file;
        SDVersion version;
        bool is_2d;
        int64_t z_dim;
        int scale;
        // Expected lengths of the two feature caches. The blocks walk them with a running index,
        // and the block tests below show what they take: two slots for a residual block, one for a
        // temporal resampler. A block that uses more or fewer slots has to change these numbers.
        int dec_slots, enc_slots;
    } rows[] = {
        {"wan_names_std.txt", VERSION_WAN2, false, 16, 8, 33, 28},
        {"wan_names_std_2d.txt", VERSION_QWEN_IMAGE, true, 16, 8, 33, 28},
        {"wan_names_ti2v.txt", VERSION_WAN2_2_TI2V, false, 48, 16, 34, 26},
        {"wan_names_layered.txt", VERSION_QWEN_IMAGE_LAYERED, false, 16, 8, 33, 28},
        {"wan_names_q21.txt", VERSION_QWEN_IMAGE_2_1, false, 64, 16, 39, 29},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        const String2TensorStorage storage = wan_test::catalogue(r.file);
        WanVAERunner vae(backend.get(), storage, kPrefix, false, r.version, nullptr);
        std::map<std::string, ggml_tensor*> tensors;
        vae.get_param_tensors(tensors);
        // Whole maps are compared, so a missing tensor, an extra one and a wrong shape all fail.
        // The published extents are folded first, since the runner's tensors have at most four
        // dimensions.
        std::map<std::string, std::vector<int64_t>> got, want;
        for (const auto& [name, t] : tensors) got[name] = bt::extents(t);
        for (const auto& [name, ne] : wan_test::published_names(r.file)) want[name] = wan_test::folded(ne);
        EXPECT_EQ(got, want);
        EXPECT_EQ(vae.model.is_2d, r.is_2d);
        EXPECT_EQ(vae.get_desc(), "wan_vae");
        EXPECT_EQ(vae.get_encoder_output_channels(3), r.z_dim);
        EXPECT_EQ(vae.get_scale_factor(), r.scale);
        EXPECT_EQ(vae.get_temporal_output_scale(VAETemporalDirection::Decode), 4);
        EXPECT_TRUE(vae.supports_temporal_tiling(VAETemporalDirection::Decode));
        EXPECT_FALSE(vae.supports_temporal_tiling(VAETemporalDirection::Encode));
        EXPECT_EQ(vae.model.dec_feat_cache.size(), static_cast<size_t>(r.dec_slots));
        EXPECT_EQ(vae.model.enc_feat_cache.size(), static_cast<size_t>(r.enc_slots));
        // Every convolution carries 1/128 in the Qwen Image 2.1 configuration only.
        std::vector<GGMLBlock*> all;
        vae.model.collect_blocks(all);
        int convs = 0;
        for (GGMLBlock* b : all) {
            // Zero marks a block that is neither kind of convolution, and such blocks are skipped
            // below. A convolution whose scale really were zero would be skipped too, without
            // being counted.
            float scale = 0.0f;
            if (auto* c2 = dynamic_cast<Conv2d*>(b)) scale = c2->scale;
            if (auto* c3 = dynamic_cast<WAN::CausalConv3d*>(b)) scale = c3->scale;
            if (scale == 0.0f) continue;
            ++convs;
            // Exact comparison is sound here: 0.0078125 is 1/128, a power of two, which a float
            // holds without rounding.
            EXPECT_EQ(scale, r.version == VERSION_QWEN_IMAGE_2_1 ? 0.0078125f : 1.0f);
        }
        // Guards the loop itself. If the casts stopped matching, no scale would be compared and
        // the loop would pass without having tested anything.
        EXPECT_GT(convs, 40);
    }
    // The 2-D form of Qwen Image 2.1 keeps its temporal resamplers and takes two slots fewer.
    WanVAERunner q21(backend.get(), conv1_catalogue(true, 64, 1152), kPrefix, false, VERSION_QWEN_IMAGE_2_1, nullptr);
    EXPECT_TRUE(q21.model.is_2d);
    EXPECT_EQ(q21.model.dec_feat_cache.size(), 37u);
    EXPECT_EQ(q21.model.enc_feat_cache.size(), 27u);
    std::map<std::string, ggml_tensor*> tensors;
    q21.get_param_tensors(tensors);
    // Four extents with real channel counts in the last two: a 1x1 kernel that takes 1152 channels
    // to twice as many. A folded 3-D kernel would have its temporal size in third place instead.
    EXPECT_EQ(bt::extents(tensors.at(kPrefix + ".decoder.upsamples.0.upsamples.3.time_conv.weight")),
              shape_of({1, 1, 1152, 2304}));
    // Decode-only: neither the encoder nor its output convolution.
    WanVAERunner decoder(backend.get(), String2TensorStorage{}, kPrefix, true, VERSION_WAN2, nullptr);
    tensors.clear();
    decoder.get_param_tensors(tensors);
    for (const auto& [name, t] : tensors) {
        // Searching backwards from position 0 can match only at the start of the name, so this
        // tests for a prefix. In the next check that matters: ".decoder.conv1." belongs to the
        // decoder and has to stay, while ".conv1." directly after the prefix must be gone.
        EXPECT_EQ(name.rfind(kPrefix + ".encoder.", 0), std::string::npos) << name;
        EXPECT_EQ(name.rfind(kPrefix + ".conv1.", 0), std::string::npos) << name;
    }
    // The decoder's side of the latent convolutions is still there, which also shows that the loop
    // above did not run over an empty map.
    EXPECT_EQ(tensors.count(kPrefix + ".conv2.weight"), 1u);
}

TEST_F(WanVAETest, FrameAndSizeBookkeeping) {
    const WanVAEConfig config = narrow();
    FilledWan wan(backend.get(), VERSION_WAN2, {}, {1.0, 0.1}, &config);
    WanVAERunner& vae = *wan.vae;
    // A picture and back.
    const sd::Tensor<float> latent = vae._compute(2, filled({32, 24, 3, 1}, 1.0), false);
    // A factor of 8 on both sides: 32 / 8 = 4 and 24 / 8 = 3. A picture given with four dimensions
    // comes back with four, without a frame axis.
    EXPECT_EQ(latent.shape(), shape_of({4, 3, 16, 1}));
    EXPECT_EQ(vae._compute(2, latent, true).shape(), shape_of({32, 24, 3, 1}));
    // Frames to latent frames: frame 0, then whole groups of four.
    const std::pair<int64_t, int64_t> frames[] = {{1, 1}, {3, 1}, {5, 2}, {8, 2}, {9, 3}};
    for (const auto& [t, want] : frames) {
        SCOPED_TRACE(t);
        // The latent count is 1 + (t - 1) / 4 in integer division: 3 frames give 1 + 0 = 1, 5 give
        // 1 + 1 = 2, 8 give 1 + 1 = 2 because the second group is incomplete, and 9 give 3.
        EXPECT_EQ(vae._compute(2, filled({16, 16, t, 3, 1}, 2.0), false).shape(), shape_of({2, 2, want, 16, 1}));
    }
    // Frames 5 to 7 of eight are not read.
    sd::Tensor<float> eight = filled({16, 16, 8, 3, 1}, 3.0);
    const sd::Tensor<float> a = vae._compute(2, eight, false);
    // The range is half open, so this replaces frames 5, 6 and 7. Frame 0 and the group 1 to 4
    // stay as they were, and the latent must then be identical to the last bit.
    sd::ops::slice_assign(&eight, 2, 5, 8, filled({16, 16, 3, 3, 1}, 4.0));
    EXPECT_EQ(vae._compute(2, eight, false).values(), a.values());
    // Latent frames to frames: 1 + 4 (T' - 1).
    EXPECT_EQ(vae._compute(2, filled({2, 2, 3, 16, 1}, 5.0), true).shape(), shape_of({16, 16, 9, 3, 1}));
    // Causality: frame 0 of a clip decodes as the lone latent frame does.
    const sd::Tensor<float> clip  = vae._compute(2, filled({2, 2, 3, 16, 1}, 5.0), true);
    // Slicing keeps the frame axis at length 1, so the input is still a video and decodes to 1 + 4
    // * 0 = 1 frame. Equality is exact: later latent frames must not reach back into frame 0 by
    // even a rounding difference.
    const sd::Tensor<float> first = vae._compute(2, sd::ops::slice(filled({2, 2, 3, 16, 1}, 5.0), 2, 0, 1), true);
    EXPECT_EQ(sd::ops::slice(clip, 2, 0, 1).values(), first.values());
}

// Without temporal convolutions the frame counts must still agree with the 3-D form, so the
// encoder picks one frame from each group and the decoder repeats its pictures. The test checks
// which frames are read, which are repeated, and that video input brings a warning.
TEST_F(WanVAETest, TwoDimensionalFormSkipsAndRepeatsFrames) {
    const WanVAEConfig config = narrow(VERSION_QWEN_IMAGE, true);
    FilledWan wan(backend.get(), VERSION_QWEN_IMAGE, conv1_catalogue(true, 16, 32), {1.0, 0.1}, &config);
    WanVAERunner& vae = *wan.vae;
    ASSERT_TRUE(vae.model.is_2d);
    LogCapture log;
    // Frames 0, 1 and 5 of nine are encoded; changing frame 2 changes nothing.
    sd::Tensor<float> clip = filled({16, 16, 9, 3, 1}, 1.0);
    const sd::Tensor<float> z = vae._compute(2, clip, false);
    ASSERT_EQ(z.shape(), shape_of({2, 2, 3, 16, 1}));
    // Frame 2 belongs to the group 1 to 4, whose latent comes from frame 1 alone. The 3-D form
    // reads the whole group, so the same change would not be expected to leave its latent
    // untouched.
    sd::ops::slice_assign(&clip, 2, 2, 3, filled({16, 16, 1, 3, 1}, 9.0));
    EXPECT_EQ(vae._compute(2, clip, false).values(), z.values());
    // One warning per call and not per frame: the two clip encodes above each handle three
    // pictures but account for just two messages.
    EXPECT_EQ(log.count("Using 2D VAE to encode video, expect poor results", SD_LOG_WARN), 2);
    // Three latent frames: the first once, the others four times each.
    const sd::Tensor<float> frames = vae._compute(2, z, true);
    ASSERT_EQ(frames.shape(), shape_of({16, 16, 9, 3, 1}));
    auto frame = [&](int64_t f) { return sd::ops::slice(frames, 2, f, f + 1).values(); };
    // Latent frame 0 gives frame 0, latent frame 1 gives frames 1 to 4, and latent frame 2 gives
    // frames 5 to 8, which makes 1 + 4 + 4 = 9.
    for (int64_t f : {2, 3, 4}) EXPECT_EQ(frame(f), frame(1)) << f;
    for (int64_t f : {6, 7, 8}) EXPECT_EQ(frame(f), frame(5)) << f;
    // Without this the repeat checks would also pass for a decoder that returned the same picture
    // for the whole clip.
    EXPECT_NE(frame(1), frame(5));
    EXPECT_EQ(log.count("Using 2D VAE to decode video, expect poor results", SD_LOG_WARN), 1);
    // A picture gives no warning.
    log.clear();
    EXPECT_EQ(vae._compute(2, filled({16, 16, 3, 1}, 2.0), false).shape(), shape_of({2, 2, 16, 1}));
    EXPECT_EQ(log.count("Using 2D VAE"), 0);
}

// Tiles are decoded one after the other and pass the convolution state on, so a tile starts with
// the frames the previous one ended with. That is why no overlap or blending is needed and why the
// result must equal the untiled decode exactly, not within a tolerance.
TEST_F(WanVAETest, StatefulTemporalTilesEqualTheUntiledDecode) {
    for (bool is_2d : {false, true}) {
        SCOPED_TRACE(is_2d ? "2-D" : "3-D");
        const WanVAEConfig config = narrow(VERSION_WAN2, is_2d);
        FilledWan wan(backend.get(), VERSION_WAN2, is_2d ? conv1_catalogue(true, 16, 32) : String2TensorStorage{},
                      {1.0, 0.1}, &config);
        WanVAERunner& vae         = *wan.vae;
        const sd::Tensor<float> z = filled({3, 2, 7, 16, 1}, 1.0);
        sd_tiling_params_t whole{};
        const sd::Tensor<float> untiled = vae.decode(2, z, whole);
        // Seven latent frames become 1 + 4 * (7 - 1) = 25 frames, and the sides grow from 3x2 to
        // 24x16.
        ASSERT_EQ(untiled.shape(), shape_of({24, 16, 25, 3, 1}));
        LogCapture log;
        sd_tiling_params_t temporal{};
        temporal.temporal = true;  // four latent frames a tile, the base's overlap of 1 ignored
        const sd::Tensor<float> tiled = vae.decode(2, z, temporal);
        EXPECT_EQ(tiled.shape(), untiled.shape());
        EXPECT_EQ(tiled.values(), untiled.values());
        EXPECT_EQ(log.count("Wan VAE stateful temporal tiling: tile_frames=4, total latent frames=7, tiles=2",
                            SD_LOG_DEBUG),
                  1);
        // The second tile starts at 4, where the first one stops. An overlap of 1 would have made
        // it start at 3, feeding latent frame 3 to the stateful convolutions twice.
        EXPECT_EQ(log.count("Wan VAE temporal tile 1/2: latent frames [0, 4)", SD_LOG_DEBUG), 1);
        EXPECT_EQ(log.count("Wan VAE temporal tile 2/2: latent frames [4, 7)", SD_LOG_DEBUG), 1);
        // The state handed from tile to tile has to be gone once the clip is finished, so that
        // nothing of it is left for the next decode. The call below relies on this, as it uses the
        // same runner.
        EXPECT_EQ(vae.runner_cache.entry_count(), 0u);
        // Tiles of three with an overlap asked for: still no overlap, same frames.
        const sd::Tensor<float> threes =
            vae._compute_temporal_tiled(2, z, VAETemporalDirection::Decode, VAETemporalTilingConfig{3, 2});
        // Seven frames in threes are [0, 3), [3, 6) and [6, 7). Had the overlap of 2 been
        // honoured, the step would be 1 and there would be five tiles. The log still holds the
        // earlier run, but that one reported tiles=2.
        EXPECT_EQ(log.count("tiles=3", SD_LOG_DEBUG), 1);
        // The tiled call returns the network's own range, while decode() has already mapped it to
        // pictures. The same mapping is applied here before comparing: -1 becomes 0, 0 becomes
        // 0.5, 1 becomes 1, and values outside are clamped.
        EXPECT_EQ(sd::ops::clamp((threes + 1.0f) * 0.5f, 0.0f, 1.0f).values(), untiled.values());
    }
}

// A refusal is an empty tensor together with one error in the log, not an exception or an abort,
// so callers have to test the result for emptiness. The checks cover frame counts, batch size,
// channels, minimum sides, number of dimensions and a runner without an encoder.
TEST_F(WanVAETest, RequestsTheNetworkCannotRunAreRefused) {
    for (bool is_2d : {false, true}) {
        SCOPED_TRACE(is_2d ? "2-D" : "3-D");
        const WanVAEConfig config = narrow(VERSION_QWEN_IMAGE_2_1, is_2d);
        FilledWan wan(backend.get(), VERSION_QWEN_IMAGE_2_1,
                      is_2d ? conv1_catalogue(true, 64, 128) : String2TensorStorage{}, {1.0, 0.1}, &config);
        WanVAERunner& vae = *wan.vae;
        LogCapture log;
        EXPECT_TRUE(vae._compute(2, filled({32, 32, 5, 4, 1}, 1.0), false).empty());
        EXPECT_TRUE(vae._compute(2, filled({2, 2, 2, 64, 1}, 1.0), true).empty());
        EXPECT_TRUE(vae._compute_temporal_tiled(2, filled({2, 2, 2, 64, 1}, 1.0), VAETemporalDirection::Decode,
                                                VAETemporalTilingConfig{4, 0})
                        .empty());
        EXPECT_EQ(log.count("wan_vae: the Qwen Image 2.1 autoencoder takes single pictures, got 5 frames",
                            SD_LOG_ERROR),
                  1);
        // Two messages, one from the plain decode and one from the tiled decode, so the tiled path
        // refuses as well and does not split the clip into single frames that would pass.
        EXPECT_EQ(log.count("takes single pictures, got 2 frames", SD_LOG_ERROR), 2);
        // Pictures pass.
        const sd::Tensor<float> z = vae._compute(2, filled({32, 32, 4, 1}, 1.0), false);
        // This configuration reduces by 16: 32 / 16 = 2 on both sides, with 64 latent channels.
        // Its pictures have four channels, not three.
        EXPECT_EQ(z.shape(), shape_of({2, 2, 64, 1}));
        EXPECT_EQ(vae._compute(2, z, true).shape(), shape_of({32, 32, 4, 1}));
    }
    const WanVAEConfig config = narrow();
    FilledWan wan(backend.get(), VERSION_WAN2, {}, {1.0, 0.1}, &config);
    struct Bad {
        // An input that is wrong in one respect. The three-dimensional one shows that the number
        // of axes is checked before an axis is read as channels or batch.
        sd::Tensor<float> input;
        bool decode;
        const char* message;
    } bad[] = {
        {filled({16, 16, 3, 2}, 1.0), false, "wan_vae: videos are processed one at a time, got a batch of 2"},
        {filled({16, 16, 4, 1}, 1.0), false, "wan_vae: expected 3 channels, got 4"},
        {filled({2, 2, 8, 1}, 1.0), true, "wan_vae: expected 16 channels, got 8"},
        {filled({6, 16, 3, 1}, 1.0), false, "wan_vae: cannot encode a picture of 6x16 pixels (sides must be at least 8)"},
        {filled({16, 16, 3}, 1.0), false, "wan_vae: expected pictures [W, H, C, N] or videos [W, H, T, C, N]"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.message);
        LogCapture log;
        EXPECT_TRUE(wan.vae->_compute(2, b.input, b.decode).empty());
        EXPECT_EQ(log.count(b.message, SD_LOG_ERROR), 1);
    }
    // Residual stages need whole neighbourhoods of 16 pixels: a 40x24 picture is encoded as the
    // 48x32 picture that repeats its last column and row.
    for (const SDVersion v : {VERSION_WAN2_2_TI2V, VERSION_QWEN_IMAGE_2_1}) {
        SCOPED_TRACE(static_cast<int>(v));
        const WanVAEConfig c = narrow(v);
        FilledWan patched(backend.get(), v, {}, {1.0, 0.1}, &c);
        // image_channels counts what the network sees after patchifying, which multiplies the
        // channels by the square of the patch size. Three picture channels at a patch of 2 become
        // 12, so dividing by 4 gives back the picture's own count.
        const int64_t channels          = c.image_channels / (c.patch_size * c.patch_size);
        const sd::Tensor<float> picture = filled({40, 24, channels, 1}, 1.0);
        // Both sides rounded up to a multiple of 16: 40 becomes 48 and 24 becomes 32.
        sd::Tensor<float> widened({48, 32, channels, 1});
        for (int64_t ch = 0; ch < channels; ++ch) {
            for (int64_t y = 0; y < 32; ++y) {
                for (int64_t x = 0; x < 48; ++x) {
                    // Clamping the source position repeats the edge: columns 40 to 47 read column
                    // 39, and rows 24 to 31 read row 23. The target cell (47, 31) therefore takes
                    // the corner (39, 23). The strides differ on the two sides, 48x32 for the
                    // target and 40x24 for the source.
                    widened.data()[x + 48 * (y + 32 * ch)] =
                        picture.data()[std::min<int64_t>(x, 39) + 40 * (std::min<int64_t>(y, 23) + 24 * ch)];
                }
            }
        }
        LogCapture log;
        const sd::Tensor<float> latent = patched.vae->_compute(2, picture, false);
        // Must stop the test here, since the shape of an empty result is indexed next; the
        // captured problems are printed to tell why it was refused.
        ASSERT_FALSE(latent.empty()) << log.problems();
        // 48 / 16 = 3 and 32 / 16 = 2: the latent has the size of the widened picture, not of the
        // one passed in.
        EXPECT_EQ(latent.shape()[0], 3);
        EXPECT_EQ(latent.shape()[1], 2);
        const sd::Tensor<float> expected = patched.vae->_compute(2, widened, false);
        EXPECT_EQ(latent.shape(), expected.shape());
        EXPECT_EQ(latent.values(), expected.values());
    }
    const WanVAEConfig ti2v = narrow(VERSION_WAN2_2_TI2V);
    FilledWan patched(backend.get(), VERSION_WAN2_2_TI2V, {}, {1.0, 0.1}, &ti2v);
    LogCapture log;
    EXPECT_EQ(patched.vae->_compute(2, filled({32, 16, 3, 1}, 1.0), false).shape(), shape_of({2, 1, 48, 1}));
    // A decode-only runner does not encode.
    FilledWan decoder(backend.get(), VERSION_WAN2, {}, {1.0, 0.1}, &config, true);
    EXPECT_TRUE(decoder.vae->_compute(2, filled({16, 16, 3, 1}, 1.0), false).empty());
    EXPECT_EQ(log.count("wan_vae: this autoencoder was built for decoding only", SD_LOG_ERROR), 1);
}

TEST_F(WanVAETest, LatentStatisticsByChannelCount) {
    auto runner = [&](SDVersion v) {
        // Decode-only and without stored tensors or filled weights: the conversions tested here
        // depend on the version and the channel count, not on the network.
        return std::make_unique<WanVAERunner>(backend.get(), String2TensorStorage{}, kPrefix, true, v, nullptr);
    };
    struct Row {
        SDVersion version;
        std::vector<int64_t> shape;
        // Position of the channel axis: 2 for pictures [W, H, C, N] and 3 for videos [W, H, T, C,
        // N].
        size_t axis;
        // Statistics of the first and the last channel. Together they show that the right table
        // was taken and that it runs in channel order up to its end.
        float mean0, std0, mean_last, std_last;
    } rows[] = {
        {VERSION_QWEN_IMAGE, {2, 2, 16, 1}, 2, -0.7571f, 2.8184f, -0.2921f, 1.916f},
        {VERSION_WAN2, {2, 2, 3, 16, 1}, 3, -0.7571f, 2.8184f, -0.2921f, 1.916f},
        {VERSION_WAN2_2_TI2V, {2, 2, 2, 48, 1}, 3, -0.2289f, 0.4765f, -0.0667f, 0.7744f},
        {VERSION_QWEN_IMAGE_2_1, {2, 2, 64, 1}, 2, 0.5126f, 3.2001f, 0.0304f, 3.8161f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.version));
        auto vae                   = runner(r.version);
        const sd::Tensor<float> x  = filled(r.shape, 1.0);
        const sd::Tensor<float> d  = vae->vae_to_diffusion_latents(x);
        ASSERT_EQ(d.shape(), x.shape());
        // Number of values in one channel: 2 * 2 = 4 for a picture, times the frames for a video.
        // With three frames that is 12, so element 11 is the last value of channel 0 and must
        // still use mean0. Statistics applied along the frame axis by mistake would show up there.
        const int64_t per_channel = r.axis == 2 ? 4 : 4 * r.shape[2];
        const int64_t last        = sd::numel(r.shape) - 1;
        EXPECT_NEAR(d[0], (x[0] - r.mean0) / r.std0, 1e-5f);
        EXPECT_NEAR(d[static_cast<size_t>(last)], (x[static_cast<size_t>(last)] - r.mean_last) / r.std_last, 1e-5f);
        EXPECT_NEAR(d[static_cast<size_t>(per_channel - 1)], (x[static_cast<size_t>(per_channel - 1)] - r.mean0) / r.std0,
                    1e-5f);
        const sd::Tensor<float> back = vae->diffusion_to_vae_latents(d);
        for (size_t i = 0; i < back.values().size(); ++i) ASSERT_NEAR(back[i], x[i], 1e-5f) << i;
        // The encoder's output is already the latent: it comes back unchanged, and the null second
        // argument is enough because nothing is sampled.
        EXPECT_EQ(vae->moments_to_latents(x, nullptr).values(), x.values());
    }
    // Ming-Image: one factor whatever the channels.
    auto ming = runner(VERSION_MING_IMAGE);
    const sd::Tensor<float> x = filled({2, 2, 20, 1}, 2.0);
    // Twenty channels is a count that Wan refuses below, so this shows that no table is consulted.
    // Exact equality holds because the expectation does the same float operation.
    EXPECT_EQ(ming->vae_to_diffusion_latents(x).values(), (x * 8.0064f).values());
    EXPECT_EQ(ming->diffusion_to_vae_latents(x).values(), (x / 8.0064f).values());
    // Counts no statistics table has for the version end with an error and no latent.
    struct Bad {
        SDVersion version;
        std::vector<int64_t> shape;
        // The number at the end is the enumerator's value, so inserting a version before these two
        // in SDVersion changes the expected text.
        const char* message;
    } bad[] = {
        {VERSION_QWEN_IMAGE, {2, 2, 64, 1}, "unexpected latent channel dimension 64 for version 26"},
        {VERSION_WAN2, {2, 2, 3, 20, 1}, "unexpected latent channel dimension 20 for version 21"},
    };
    for (const Bad& b : bad) {
        auto vae = runner(b.version);
        LogCapture log;
        EXPECT_TRUE(vae->vae_to_diffusion_latents(filled(b.shape, 1.0)).empty());
        EXPECT_TRUE(vae->diffusion_to_vae_latents(filled(b.shape, 1.0)).empty());
        // One error from each direction of the conversion.
        EXPECT_EQ(log.count(b.message, SD_LOG_ERROR), 2);
    }
}

// ---- Blocks --------------------------------------------------------------------------------

std::vector<float> frames_of(const std::vector<float>& v, int64_t frame_size, int64_t first, int64_t count) {
    // Values lie with W fastest, then H, T and C, so frame t of channel c is block c * T + t, and
    // callers pass that as the first block. Neighbouring blocks are successive frames of one
    // channel; a count that crosses a channel's end would run into the next channel.
    return std::vector<float>(v.begin() + first * frame_size, v.begin() + (first + count) * frame_size);
}

TEST(WanBlocks, CachedCausalStepOverOneFrameChunks) {
    bt::Graph g;
    WAN::CausalConv3d conv(2, 3, {3, 3, 3}, {1, 1, 1}, {1, 1, 1});
    g.init_block(conv, "conv");
    // Three one-frame chunks equal one causal convolution of the three frames.
    ggml_tensor* x = g.input({4, 3, 3, 2}, 1.0);
    const std::vector<float> whole = g.compute(conv.forward(&g.rctx, x));
    WAN::FeatCache cache(1, nullptr);
    int idx = 0;
    std::vector<ggml_tensor*> slots;
    std::vector<float> chunks;
    for (int64_t t = 0; t < 3; ++t) {
        // cached_conv moves the index past the slot it used. Setting it back for each chunk makes
        // the same convolution meet the same slot again, which is how the state passes from chunk
        // to chunk.
        idx            = 0;
        ggml_tensor* y = WAN::cached_conv(&g.rctx, conv, ggml_ext_slice(g.ctx(), x, 2, t, t + 1), &cache, &idx);
        EXPECT_EQ(idx, 1);
        // Has to be kept before the next round, which puts a new tensor into slot 0.
        slots.push_back(cache[0]);
        const std::vector<float> v = g.compute(y);
        chunks.insert(chunks.end(), v.begin(), v.end());
    }
    // [W, H, T, C] is channel-major: compare frame by frame.
    const int64_t plane = 4 * 3;
    // The two buffers are ordered differently. The whole result holds three frames per channel, so
    // its block is c * 3 + t; the chunks were appended one after the other with three channels
    // each, so there it is t * 3 + c. For c = 1 and t = 2 these are blocks 5 and 7. The two threes
    // are a frame count and a channel count.
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t t = 0; t < 3; ++t) {
            const std::vector<float> a = frames_of(whole, plane, c * 3 + t, 1);
            const std::vector<float> b = frames_of(chunks, plane, t * 3 + c, 1);
            for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5f) << c << " " << t;
        }
    }
    // The slot holds the first frame alone (the next chunk's convolution puts the zero frame of the
    // causal padding before it), then the two most recent frames.
    EXPECT_EQ(slots[0]->ne[2], 1);
    EXPECT_EQ(slots[1]->ne[2], 2);
    EXPECT_EQ(slots[2]->ne[2], 2);
    const std::vector<float> s0 = g.compute(slots[0]);
    const std::vector<float> s2 = g.compute(slots[2]);
    const std::vector<float> xs = bt::Graph::read(x);
    for (int64_t c = 0; c < 2; ++c) {
        // The slot keeps input frames, not output, hence two channels here and three above. The
        // input has three frames per channel: its block c * 3 is frame 0, and the two blocks from
        // c * 3 + 1 are frames 1 and 2.
        EXPECT_EQ(frames_of(s0, plane, c, 1), frames_of(xs, plane, c * 3, 1)) << c;
        EXPECT_EQ(frames_of(s2, plane, c * 2, 2), frames_of(xs, plane, c * 3 + 1, 2)) << c;
    }
}

// The configurations never break these invariants; a violation stops the process.
TEST(WanBlocks, ConstructionInvariants) {
    EXPECT_DEATH(WAN::Resample(4, "sideways"), "invalid mode");
    // 3 * 1 values cannot be split into 8 equal groups, since 3 % 8 is 3; the next line breaks the
    // mirrored condition. The expected text is a regular expression, so the asterisk is escaped.
    EXPECT_DEATH(WAN::AvgDown3D(3, 8, 1, 1), "in_channels \\* factor % out_channels == 0");
    EXPECT_DEATH(WAN::DupUp3D(8, 3, 1, 1), "out_channels \\* factor % in_channels == 0");
}

// The stored shape overrides the constructor's kernel. {3, 3, 1, 6} has a temporal size of 1 and 2
// * 3 = 6 folded channels. The temporal padding must go with it: left in place, a kernel of one
// frame would turn the padding into additional output frames, and the two input frames would not
// come out as two.
TEST(WanBlocks, StoredTemporalKernelOfOneDropsTheTemporalPadding) {
    String2TensorStorage storage;
    storage["t.weight"] = bt::storage_entry("t.weight", GGML_TYPE_F16, {3, 3, 1, 6});
    bt::Graph g;
    WAN::CausalConv3d conv(2, 3, {3, 3, 3}, {1, 1, 1}, {1, 1, 1});
    g.init_block(conv, "t", storage);
    EXPECT_EQ(conv.kernel_size, (std::array<int, 3>{1, 3, 3}));
    EXPECT_EQ(conv.padding, (std::array<int, 3>{0, 1, 1}));
    EXPECT_EQ(bt::extents(conv.params.at("weight")), shape_of({3, 3, 1, 6}));
    ggml_tensor* y = conv.forward(&g.rctx, g.input({4, 4, 2, 2}, 1.0));
    EXPECT_EQ(bt::extents(y), shape_of({4, 4, 2, 3}));
}

// A clip reaches the network as one frame first and longer chunks after it, so the resamplers
// treat chunk 0 differently. The test follows the slot through successive chunks in both
// directions and compares chunked with joint upsampling.
TEST(WanBlocks, TemporalResamplersPerChunk) {
    bt::Graph g(size_t{128} << 20);
    WAN::Resample up(4, "upsample3d", true, false);
    g.init_block(up, "up");
    ggml_tensor* x = g.input({3, 2, 3, 4}, 1.0);
    WAN::FeatCache cache(1, nullptr);
    int idx = 0;
    // Chunk 0 keeps its one frame and uses up the slot without filling it.
    ggml_tensor* y0 = up.forward(&g.rctx, ggml_ext_slice(g.ctx(), x, 2, 0, 1), 1, &cache, &idx, 0);
    EXPECT_EQ(bt::extents(y0), shape_of({6, 4, 1, 4}));
    EXPECT_EQ(idx, 1);
    // The empty slot is the sign that no history exists yet. Chunk 1 finds it empty, just as the
    // joint run below does with its fresh cache, and that is what makes the two comparable.
    EXPECT_EQ(cache[0], nullptr);
    // Chunks 1 and 2 of one frame each double their frames and equal chunk 1 of both frames at once.
    std::vector<std::vector<float>> parts;
    for (int t = 1; t < 3; ++t) {
        idx            = 0;
        ggml_tensor* y = up.forward(&g.rctx, ggml_ext_slice(g.ctx(), x, 2, t, t + 1), 1, &cache, &idx, t);
        EXPECT_EQ(bt::extents(y), shape_of({6, 4, 2, 4}));
        // chunk 1 keeps its frame alone (the next chunk's convolution puts a zero frame before it),
        // chunk 2 that frame and its own
        EXPECT_EQ(cache[0]->ne[2], t);
        parts.push_back(g.compute(y));
    }
    WAN::FeatCache fresh(1, nullptr);
    idx = 0;
    const std::vector<float> both =
        g.compute(up.forward(&g.rctx, ggml_ext_slice(g.ctx(), x, 2, 1, 3), 1, &fresh, &idx, 1));
    const int64_t plane = 6 * 4;
    for (int64_t c = 0; c < 4; ++c) {
        for (int t = 0; t < 2; ++t) {
            // The joint result has four frames per channel and each part has two. For c = 1 and t
            // = 1 that compares blocks 6 and 7 of the joint result with blocks 2 and 3 of the
            // second part.
            const std::vector<float> a = frames_of(both, plane, c * 4 + 2 * t, 2);
            const std::vector<float> b = frames_of(parts[t], plane, c * 2, 2);
            for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-4f) << c << " " << t;
        }
    }

    WAN::Resample down(4, "downsample3d", true, false);
    g.init_block(down, "down");
    // Seven frames are cut as 1 + 4 + 2. The last chunk is shorter on purpose, to show that the
    // output follows the chunk's length.
    ggml_tensor* v = g.input({4, 4, 7, 4}, 2.0);
    WAN::FeatCache slot(1, nullptr);
    idx            = 0;
    // An empty slot stores the (spatially halved) chunk and passes it on.
    ggml_tensor* d0 = down.forward(&g.rctx, ggml_ext_slice(g.ctx(), v, 2, 0, 1), 1, &slot, &idx, 0);
    EXPECT_EQ(bt::extents(d0), shape_of({2, 2, 1, 4}));
    // The same tensor, not merely equal values: the first chunk passes without temporal reduction
    // and is itself the history for the next one.
    EXPECT_EQ(slot[0], d0);
    EXPECT_EQ(idx, 1);
    idx             = 0;
    ggml_tensor* d1 = down.forward(&g.rctx, ggml_ext_slice(g.ctx(), v, 2, 1, 5), 1, &slot, &idx, 1);
    EXPECT_EQ(bt::extents(d1), shape_of({2, 2, 2, 4}));
    // One frame of history is enough, whatever the chunk's length. With it in front, four new
    // frames count as five and give two, and in the next chunk two count as three and give one.
    EXPECT_EQ(slot[0]->ne[2], 1);
    idx             = 0;
    ggml_tensor* d2 = down.forward(&g.rctx, ggml_ext_slice(g.ctx(), v, 2, 5, 7), 1, &slot, &idx, 2);
    EXPECT_EQ(bt::extents(d2), shape_of({2, 2, 1, 4}));
}

// x[w, h, t, c] of a [W, H, T, C] value.
float at(const std::vector<float>& v, const std::vector<int64_t>& ne, int64_t w, int64_t h, int64_t t, int64_t c) {
    // For extents {4, 2, 3, 4}, the cell w 1, h 1, t 2, c 1 is ((1 * 3 + 2) * 2 + 1) * 4 + 1 =
    // element 45.
    return v[static_cast<size_t>(((c * ne[2] + t) * ne[1] + h) * ne[0] + w)];
}

// Checks ok(w, h, t, c) at every cell of [W, H, T, C] extents, up to the first failure.
template <typename F>
void each_cell(const std::vector<int64_t>& ne, F ok) {
    for (int64_t c = 0; c < ne[3]; ++c)
        for (int64_t t = 0; t < ne[2]; ++t)
            for (int64_t h = 0; h < ne[1]; ++h)
                for (int64_t w = 0; w < ne[0]; ++w) {
                    if (!ok(w, h, t, c)) {
                        ADD_FAILURE() << "at w " << w << ", h " << h << ", t " << t << ", c " << c;
                        // Leaves after the first bad cell, because a wrong mapping would otherwise
                        // report thousands of them. The failure is recorded without ending the
                        // test, so the remaining cases still run.
                        return;
                    }
                }
}

// Both blocks are checked against the index arithmetic written out by hand. Downsampling folds ft
// frames and fs x fs pixels into channels and averages groups of them; upsampling repeats channels
// and unfolds them in the same order, frame first, then row, then column.
TEST(WanBlocks, AverageDownAndDuplicateUpMappings) {
    struct Case {
        int64_t in, out;
        int ft, fs;
        int64_t t;
    } cases[] = {{4, 8, 2, 2, 3}, {4, 4, 1, 1, 2}, {3, 3, 2, 1, 1}, {6, 4, 2, 2, 4}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.in) + "->" + std::to_string(k.out));
        bt::Graph g;
        WAN::AvgDown3D down(k.in, k.out, k.ft, k.fs);
        const std::vector<int64_t> ne{4, 2, k.t, k.in};
        ggml_tensor* x            = g.input(ne, 1.0);
        const std::vector<float> xs = bt::Graph::read(x);
        ggml_tensor* y            = down.forward(&g.rctx, x);
        // Frames missing to a multiple of ft. Three frames at ft = 2 need (2 - 1) % 2 = 1; four
        // need (2 - 0) % 2 = 0, where the outer remainder prevents padding by a whole group.
        const int64_t pad         = (k.ft - k.t % k.ft) % k.ft;
        const std::vector<int64_t> one{4 / k.fs, 2 / k.fs, (k.t + pad) / k.ft, k.out};
        ASSERT_EQ((std::vector<int64_t>{y->ne[0], y->ne[1], y->ne[2], y->ne[3]}), one);
        const std::vector<float> ys = g.compute(y);
        // Folded channels averaged into one output channel. In the first case this is 4 * 2 * 2 *
        // 2 / 8 = 4.
        const int64_t g_size        = k.in * k.ft * k.fs * k.fs / k.out;
        each_cell(one, [&](int64_t w, int64_t h, int64_t t, int64_t o) {
            double sum = 0.0;
            for (int64_t e = o * g_size; e < (o + 1) * g_size; ++e) {
                // Splits the folded channel back into its origin, column fastest, then row, frame
                // and input channel. In the first case, output 1 covers e = 4 to 7: both columns
                // and both rows of the second frame of a pair, from input channel 0.
                const int64_t iw = e % k.fs, ih = e / k.fs % k.fs, it = e / (k.fs * k.fs) % k.ft;
                const int64_t c  = e / (k.fs * k.fs * k.ft);
                const int64_t tt = t * k.ft + it - pad;  // zero frames in front
                // Padded frames add nothing to the sum but still count in the divisor. For one
                // frame at ft = 2 with equal channel counts, the output is therefore half the
                // input and not the input itself.
                if (tt >= 0) sum += at(xs, ne, w * k.fs + iw, h * k.fs + ih, tt, c);
            }
            return std::fabs(at(ys, one, w, h, t, o) - sum / g_size) <= 1e-5;
        });
        if (k.in == k.out && k.ft == 1 && k.fs == 1) {
            EXPECT_EQ(ys, xs);
        }
    }
    for (bool first : {false, true}) {
        for (const Case& k : {Case{8, 4, 2, 2, 2}, Case{4, 4, 1, 2, 1}, Case{4, 8, 2, 2, 1}}) {
            SCOPED_TRACE(std::to_string(k.in) + "->" + std::to_string(k.out) + (first ? " first" : ""));
            bt::Graph g;
            WAN::DupUp3D up(k.in, k.out, k.ft, k.fs);
            const std::vector<int64_t> ne{3, 2, k.t, k.in};
            ggml_tensor* x              = g.input(ne, 2.0);
            const std::vector<float> xs = bt::Graph::read(x);
            ggml_tensor* y              = up.forward(&g.rctx, x, first);
            // The first chunk gives up the leading ft - 1 copies, so that a lone frame stays one
            // frame: 1 * 2 - 1 = 1. Two frames at ft = 2 give three, and with ft = 1 nothing is
            // dropped.
            const int64_t drop          = first ? k.ft - 1 : 0;
            const std::vector<int64_t> one{3 * k.fs, 2 * k.fs, k.t * k.ft - drop, k.out};
            ASSERT_EQ((std::vector<int64_t>{y->ne[0], y->ne[1], y->ne[2], y->ne[3]}), one);
            const std::vector<float> ys = g.compute(y);
            const int64_t repeats       = k.out * k.ft * k.fs * k.fs / k.in;
            each_cell(one, [&](int64_t w, int64_t h, int64_t t, int64_t o) {
                const int64_t tt = t + drop;
                // Position in the unfolded output, divided by repeats to find the input channel.
                // From 8 to 4 channels, repeats is 4 * 2 * 2 * 2 / 8 = 4; output channel 1 at an
                // even row and column has e = 8 on even frames and 12 on odd ones, so it reads
                // input channels 2 and 3. Counting starts before the dropped frames, hence tt and
                // not t.
                const int64_t e  = ((o * k.ft + tt % k.ft) * k.fs + h % k.fs) * k.fs + w % k.fs;
                return at(ys, one, w, h, t, o) == at(xs, ne, w / k.fs, h / k.fs, tt / k.ft, e / repeats);
            });
        }
    }
}

TEST(WanBlocks, VideoPatchifyMappingAndInverse) {
    bt::Graph g;
    const std::vector<int64_t> ne{8, 4, 2, 3};
    ggml_tensor* x              = g.input(ne, 1.0);
    const std::vector<float> xs = bt::Graph::read(x);
    // A patch of 1 hands back the very same tensor and adds no node to the graph.
    EXPECT_EQ(video_patchify(g.ctx(), x, 1), x);
    EXPECT_EQ(video_unpatchify(g.ctx(), x, 1), x);
    for (int p : {2, 4}) {
        SCOPED_TRACE(p);
        ggml_tensor* y = video_patchify(g.ctx(), x, p);
        const std::vector<int64_t> pe{8 / p, 4 / p, 2, 3 * p * p};
        ASSERT_EQ((std::vector<int64_t>{y->ne[0], y->ne[1], y->ne[2], y->ne[3]}), pe);
        const std::vector<float> ys = g.compute(y);
        each_cell(ne, [&](int64_t w, int64_t h, int64_t t, int64_t c) {
            // Within a patch the row runs fastest, then the column, then the picture channel. At p
            // = 4, the pixel w 5, h 3 of channel 2 lands in cell (1, 0) at channel (2 * 4 + 1) * 4
            // + 3 = 39. Swapping row and column would keep the shapes and still give wrong
            // pictures.
            return at(ys, pe, w / p, h / p, t, (c * p + w % p) * p + h % p) == at(xs, ne, w, h, t, c);
        });
        if (p == 4) {
            // Channel 1: one row down in the same column; channel 4: one column to the right.
            EXPECT_EQ(at(ys, pe, 1, 0, 1, 1), at(xs, ne, 4, 1, 1, 0));
            EXPECT_EQ(at(ys, pe, 1, 0, 1, 4), at(xs, ne, 5, 0, 1, 0));
        }
        EXPECT_EQ(g.compute(video_unpatchify(g.ctx(), y, p)), xs);
    }
}

TEST(WanBlocks, NormResidualAndAttentionBlocks) {
    bt::Graph g;
    WAN::RMS_norm norm(3);
    g.init_block(norm, "n");
    std::vector<float> values = bt::fill(2 * 2 * 1 * 3, 1.0);
    // A position whose channels are all zero has a norm of zero. The result must be 0, where an
    // unguarded division would give NaN.
    for (int64_t c = 0; c < 3; ++c) values[static_cast<size_t>(c * 4)] = 0.0f;  // position (0, 0) all zero
    ggml_tensor* x = g.new_tensor(GGML_TYPE_F32, {2, 2, 1, 3});
    bt::Graph::set(x, values);
    const std::vector<float> y     = g.compute(norm.forward(&g.rctx, x));
    const std::vector<float> gamma = bt::Graph::read(norm.params.at("gamma"));
    for (int64_t c = 0; c < 3; ++c) EXPECT_EQ(y[static_cast<size_t>(c * 4)], 0.0f);
    // Elements 1, 5 and 9 are the three channels of the position w 1, h 0, as one channel holds
    // four values. The norm is the root of their mean, not of their sum, and is taken across
    // channels. Element 5 is channel 1, hence gamma[1].
    const double ms = (values[1] * values[1] + values[5] * values[5] + values[9] * values[9]) / 3.0;
    EXPECT_NEAR(y[5], values[5] / std::sqrt(ms) * gamma[1], 1e-5);

    WAN::ResidualBlock same(4, 4), wider(4, 6);
    // Without a change of width the input is added as it is. A shortcut tensor made here
    // regardless would look for a weight that the published names do not have.
    EXPECT_EQ(same.blocks.count("shortcut"), 0u);
    EXPECT_EQ(wider.blocks.count("shortcut"), 1u);
    EXPECT_NE(dynamic_cast<WAN::CausalConv3d*>(wider.blocks.at("shortcut").get()), nullptr);
    WAN::ResidualBlock flat(4, 6, true);
    EXPECT_NE(dynamic_cast<WAN::Conv2dBut3d*>(flat.blocks.at("residual.2").get()), nullptr);
    // Each residual block takes two slots.
    g.init_block(wider, "r");
    WAN::FeatCache cache(3, nullptr);
    int idx = 0;
    ggml_tensor* r = wider.forward(&g.rctx, g.input({3, 3, 2, 4}, 2.0), 1, &cache, &idx);
    // The cache has three slots and the index stops at 2: two are used, and the shortcut
    // convolution takes none.
    EXPECT_EQ(idx, 2);
    EXPECT_EQ(bt::extents(r), shape_of({3, 3, 2, 6}));

    // Attention is per frame: a frame's output does not depend on the other frames.
    WAN::AttentionBlock attn(4);
    g.init_block(attn, "a");
    ggml_tensor* v  = g.input({3, 2, 2, 4}, 3.0);
    const std::vector<float> both = g.compute(attn.forward(&g.rctx, v, 1));
    // Frame 1 taken out and run as a clip of its own.
    const std::vector<float> one  = g.compute(attn.forward(&g.rctx, ggml_ext_slice(g.ctx(), v, 2, 1, 2), 1));
    for (int64_t c = 0; c < 4; ++c) {
        // A plane is 3 * 2 = 6 values. Frame 1 of channel c is block c * 2 + 1 in the two-frame
        // result and block c in the other.
        const std::vector<float> a = frames_of(both, 6, c * 2 + 1, 1), b = frames_of(one, 6, c, 1);
        for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5f);
    }
}

// ---- Against the PyTorch reference ----------------------------------------------------------

// Both forms of the standard configuration: the clip, and in 3-D the picture.
void check_standard_against_torch(ggml_backend_t backend, bool is_2d) {
    // No configuration is passed, so the network has its full widths. The golden values hold for
    // one particular filling of the weights, so its parameters are read from the golden file
    // itself.
    FilledWan wan(backend, is_2d ? VERSION_QWEN_IMAGE : VERSION_WAN2,
                  wan_test::catalogue(is_2d ? "wan_names_std_2d.txt" : "wan_names_std.txt"),
                  wan_test::golden_fill("wan_golden.txt"));
    WanVAERunner& vae = *wan.vae;
    // In a helper, an ASSERT returns from the helper and not from the test. That is enough here,
    // because both callers do nothing afterwards.
    ASSERT_EQ(vae.model.is_2d, is_2d);
    vae.conv2d_direct      = true;
    vae.conv3d_direct      = true;
    const std::string form = is_2d ? "std2d" : "std";
    // The second argument of filled sets the input's values, and the stored result belongs to
    // exactly this input. Changing it, or the shape, calls for new goldens.
    const sd::Tensor<float> mean = vae._compute(2, filled({32, 32, 9, 3, 1}, 1.0), false);
    ASSERT_EQ(mean.shape(), shape_of({4, 4, 3, 16, 1}));
    wan_test::expect_close(mean, "wan_golden.txt", form + "_encode_clip", 1e-5f);
    const sd::Tensor<float> clip = vae._compute(2, filled({4, 4, 3, 16, 1}, 2.0), true);
    ASSERT_EQ(clip.shape(), shape_of({32, 32, 9, 3, 1}));
    wan_test::expect_close(clip, "wan_golden.txt", form + "_decode_clip", 1e-5f);
    // The single pictures have goldens under the 3-D name alone, so the 2-D form ends after the
    // clip.
    if (is_2d) return;
    const sd::Tensor<float> z = vae._compute(2, filled({32, 32, 3, 1}, 3.0), false);
    ASSERT_EQ(z.shape(), shape_of({4, 4, 16, 1}));
    wan_test::expect_close(z, "wan_golden.txt", "std_encode_picture", 1e-5f);
    const sd::Tensor<float> picture = vae._compute(2, filled({4, 4, 16, 1}, 4.0), true);
    ASSERT_EQ(picture.shape(), shape_of({32, 32, 3, 1}));
    wan_test::expect_close(picture, "wan_golden.txt", "std_decode_picture", 1e-5f);
}

TEST_F(WanVAETest, StandardConfigurationAgainstTorch) { check_standard_against_torch(backend.get(), false); }

TEST_F(WanVAETest, StandardTwoDimensionalFormAgainstTorch) { check_standard_against_torch(backend.get(), true); }

}  // namespace wan_vae_test
