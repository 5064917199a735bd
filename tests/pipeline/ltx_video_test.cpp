// The LTX steps of the video pipeline: the LTXAV picture and keyframe conditioning (mask values,
// the one-frame end picture, the appended keyframe with its position ranges, the audio latent
// length, the refusals), its refine-pass form, and the spatial latent upscale, whose upsampler
// file and weights join the model manager for one call and leave it as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "core/tensor/tensor_ops.h"
#include "model/upscaler/ltx_latent_upscaler.h"
#include "model_io/manager/model_manager.h"
#include "model_io/writers/model_writers.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/request.h"
#include "pipeline/video/ltx_latent_upscale.h"
#include "pipeline/video/packed_latent.h"
#include "pipeline/video/video.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/ltx_vae_test_util.h"
#include "support/ltxav_model_set.h"
#include "support/param_fill.h"
#include "support/temp_dir.h"
#include "support/wan_vae_test_util.h"
#include "pipeline_test_util.h"
#include "runtime/random_generators.h"

namespace ltx_video_test {
namespace {

using namespace sd::pipeline;

// Encodes [W, H, T, 3, 1] pixels in [-1, 1] to [W/32, H/32, (T-1)/8+1, 128, 1]: latent channel c of
// a cell holds pixel channel c % 3 of the cell's corner in frame 8t, plus 10 for the end
// picture's marker below. Decoding is never asked for.
class FakeLTXVAE : public VAE {
public:
    explicit FakeLTXVAE(ggml_backend_t backend)
        : VAE(VERSION_LTXAV, backend, "first_stage_model", std::make_shared<graph_test::RecordingManager>()) {}
    std::string get_desc() const override { return "fake ltx vae"; }
    int get_encoder_output_channels(int) override { return 128; }
    sd::Tensor<float> _compute(int, const sd::Tensor<float>& in, bool decode_graph) override {
        if (decode_graph || in.dim() != 5) return {};
        ++encodes;
        const auto& s   = in.shape();
        const int64_t W = s[0] / 32, H = s[1] / 32, L = (s[2] - 1) / 8 + 1;
        sd::Tensor<float> out({W, H, L, 128, 1});
        for (int64_t c = 0; c < 128; ++c)
            for (int64_t t = 0; t < L; ++t)
                for (int64_t y = 0; y < H; ++y)
                    for (int64_t x = 0; x < W; ++x)
                        out.values()[((c * L + t) * H + y) * W + x] =
                            in.values()[(((c % 3) * s[2] + 8 * t) * s[1] + y * 32) * s[0] + x * 32];
        return out;
    }
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& m, const std::shared_ptr<RNG>&) override { return m; }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& z) override { return z; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& z) override { return z; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    int encodes = 0;
};

// A picture of constant bytes.
struct Picture {
    std::vector<uint8_t> bytes;
    sd_image_t image{};
    Picture(int w, int h, uint8_t value) : bytes(static_cast<size_t>(w * h * 3), value) {
        image = sd_image_t{static_cast<uint32_t>(w), static_cast<uint32_t>(h), 3, bytes.data()};
    }
};

// 255 -> 1 -> 1 in [-1, 1]; 0 -> -1.
constexpr uint8_t kWhite = 255, kBlack = 0;

struct LTXPipeline {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    std::shared_ptr<FakeLTXVAE> vae = std::make_shared<FakeLTXVAE>(backend.get());
    PipelineContext ctx;

    LTXPipeline() {
        ctx.version           = VERSION_LTXAV;
        ctx.n_threads         = 1;
        ctx.first_stage_model = vae;
    }
    ~LTXPipeline() { ctx.first_stage_model.reset(); }

    // The LTXAV branch of the conditioning step for a request.
    bool condition(const sd_vid_gen_params_t& p, PreparedLatents& out) {
        GenerationRequest request(ctx, p);
        return prepare_ltxav_conditioning(ctx, p, request, out);
    }

    sd_vid_gen_params_t request(int frames, int fps = 24, int size = 64) const {
        sd_vid_gen_params_t p;
        sd_vid_gen_params_init(&p);
        p.prompt       = "waves";
        p.width        = size;
        p.height       = size;
        p.video_frames = frames;
        p.fps          = fps;
        return p;
    }
};

// Values of latent channel `c`, frame `t` of a 5-D tensor.
std::vector<float> plane(const sd::Tensor<float>& t, int64_t frame, int64_t channel) {
    return sd::ops::slice(sd::ops::slice(t, 3, channel, channel + 1), 2, frame, frame + 1).values();
}

bool all_equal(const std::vector<float>& v, float value) {
    if (v.empty()) return false;
    for (float x : v) {
        if (x != value) return false;
    }
    return true;
}

TEST(LTXAVConditioning, AudioLatentLengthAndPlainRequest) {
    EXPECT_EQ(ltx_audio_latent_frames(97, 24), 102);  // ceil(97 / 24 * 25)
    LTXPipeline pipe;
    sd_vid_gen_params_t p = pipe.request(97);
    GenerationRequest request(pipe.ctx, p);
    PreparedLatents out;
    ASSERT_TRUE(prepare_ltxav_conditioning(pipe.ctx, p, request, out));
    EXPECT_EQ(out.audio_latent_frames, 102);
    EXPECT_EQ(out.audio_latent.shape(), (std::vector<int64_t>{16, 102, 8, 1}));
    // Without pictures nothing is encoded and the latent is left to the common end.
    EXPECT_TRUE(out.init_latent.empty());
    EXPECT_TRUE(out.denoise_mask.empty());
    EXPECT_EQ(pipe.vae->encodes, 0);
    // The common end packs the audio latent behind the video latent.
    const auto prepared = prepare_video_conditioning(pipe.ctx, p, request);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->init_latent.shape()[3], 128 + (16 * 102 * 8 + 2 * 2 * 13 - 1) / (2 * 2 * 13));
}

TEST(LTXAVConditioning, InitPictureIsKeptByOneMinusTheStrength) {
    struct Case {
        float strength, mask;
    };
    for (const Case& c : {Case{0.75f, 0.25f}, Case{1.5f, 0.0f}, Case{-1.0f, 1.0f}}) {
        SCOPED_TRACE(c.strength);
        LTXPipeline pipe;
        Picture init(64, 64, kWhite);
        sd_vid_gen_params_t p = pipe.request(17);
        p.init_image          = init.image;
        p.strength            = c.strength;
        LogCapture log;
        PreparedLatents out;
        ASSERT_TRUE(pipe.condition(p, out));
        EXPECT_TRUE(log.contains("IMG2VID"));
        ASSERT_EQ(out.init_latent.shape(), (std::vector<int64_t>{2, 2, 3, 128, 1}));
        ASSERT_EQ(out.denoise_mask.shape(), (std::vector<int64_t>{2, 2, 3, 1, 1}));
        EXPECT_TRUE(all_equal(plane(out.init_latent, 0, 5), 1.0f));
        EXPECT_TRUE(all_equal(plane(out.init_latent, 1, 5), 0.0f));
        EXPECT_TRUE(all_equal(plane(out.denoise_mask, 0, 0), c.mask));
        EXPECT_TRUE(all_equal(plane(out.denoise_mask, 1, 0), 1.0f));
        EXPECT_EQ(out.keyframe_latent_frames, 0);
    }
    // The placement itself clamps the strength from above only.
    sd::Tensor<float> latent({2, 2, 3, 128, 1}), mask = sd::Tensor<float>::full({2, 2, 3, 1, 1}, 1.0f);
    LTXPipeline pipe;
    ASSERT_TRUE(condition_ltxav_init_image(pipe.ctx, sd::Tensor<float>::full({64, 64, 3, 1}, 1.0f), &latent, &mask,
                                           2.0f));
    EXPECT_TRUE(all_equal(plane(mask, 0, 0), 0.0f));
}

TEST(LTXAVConditioning, OneFrameEndPictureOverwritesFrameZero) {
    LTXPipeline pipe;
    Picture init(64, 64, kWhite), end(64, 64, kBlack);
    sd_vid_gen_params_t p = pipe.request(1);
    p.init_image          = init.image;
    p.end_image           = end.image;
    p.strength            = 0.75f;
    LogCapture log;
    PreparedLatents out;
    ASSERT_TRUE(pipe.condition(p, out));
    EXPECT_TRUE(log.contains("FLF2V"));
    ASSERT_EQ(out.init_latent.shape()[2], 1);
    EXPECT_TRUE(all_equal(plane(out.init_latent, 0, 0), -1.0f));  // the end picture won
    EXPECT_TRUE(all_equal(plane(out.denoise_mask, 0, 0), 0.25f));
    EXPECT_EQ(out.keyframe_latent_frames, 0);
    EXPECT_TRUE(out.keyframe_positions.empty());
}

TEST(LTXAVConditioning, EndPictureOfALongerClipIsAnAppendedKeyframe) {
    LTXPipeline pipe;
    Picture end(64, 96, kBlack);
    sd_vid_gen_params_t p = pipe.request(17);
    p.height              = 96;
    p.end_image           = end.image;
    p.strength            = 0.75f;
    LogCapture log;
    PreparedLatents out;
    ASSERT_TRUE(pipe.condition(p, out));
    EXPECT_TRUE(log.contains("END2VID"));
    // Three video latent frames of 2x3 cells, then the keyframe.
    ASSERT_EQ(out.init_latent.shape(), (std::vector<int64_t>{2, 3, 4, 128, 1}));
    EXPECT_EQ(out.keyframe_latent_start, 3);
    EXPECT_EQ(out.keyframe_latent_frames, 1);
    EXPECT_TRUE(all_equal(plane(out.init_latent, 3, 0), -1.0f));
    EXPECT_TRUE(all_equal(plane(out.init_latent, 2, 0), 0.0f));
    EXPECT_TRUE(all_equal(plane(out.denoise_mask, 3, 0), 0.25f));
    EXPECT_TRUE(all_equal(plane(out.denoise_mask, 0, 0), 1.0f));
    EXPECT_EQ(out.keyframe_positions.values(),
              ltxav_keyframe_positions(2, 3, 3, 1, 16, 24, 32).values());
    // The common end keeps the keyframe in the packed latent and widens the mask to it.
    GenerationRequest request(pipe.ctx, p);
    const auto prepared = prepare_video_conditioning(pipe.ctx, p, request);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->init_latent.shape()[2], 4);
    EXPECT_GT(prepared->denoise_mask.shape()[3], 1);
}

TEST(LTXAVConditioning, KeyframePositions) {
    // W' = 2, H' = 1, T = 2 video frames, K = 1 keyframe at pixel frame 96, 24 fps, 32 pixels a cell.
    const sd::Tensor<float> pos = ltxav_keyframe_positions(2, 1, 2, 1, 96, 24, 32);
    ASSERT_EQ(pos.shape(), (std::vector<int64_t>{2, 3, 6, 1}));
    auto at = [&](int64_t e, int64_t axis, int64_t token) { return pos.values()[(token * 3 + axis) * 2 + e]; };
    // Tokens: column fastest, then row, then frame.
    EXPECT_FLOAT_EQ(at(0, 0, 0), 0.0f);
    EXPECT_FLOAT_EQ(at(1, 0, 0), 1.0f / 24);
    EXPECT_FLOAT_EQ(at(0, 0, 2), 1.0f / 24);  // latent frame 1: [1/24, 9/24)
    EXPECT_FLOAT_EQ(at(1, 0, 3), 9.0f / 24);
    EXPECT_FLOAT_EQ(at(0, 0, 4), 96.0f / 24);  // the keyframe: [96/24, 97/24)
    EXPECT_FLOAT_EQ(at(1, 0, 5), 97.0f / 24);
    EXPECT_FLOAT_EQ(at(0, 1, 1), 0.0f);
    EXPECT_FLOAT_EQ(at(1, 1, 1), 32.0f);
    EXPECT_FLOAT_EQ(at(0, 2, 1), 32.0f);  // column 1
    EXPECT_FLOAT_EQ(at(1, 2, 1), 64.0f);
}

TEST(LTXAVConditioning, Refusals) {
    LTXPipeline pipe;
    {
        Picture frame(64, 64, kWhite);
        sd_vid_gen_params_t p  = pipe.request(9);
        p.control_frames       = &frame.image;
        p.control_frames_count = 1;
        GenerationRequest request(pipe.ctx, p);
        LogCapture log;
        PreparedLatents out;
        EXPECT_FALSE(prepare_ltxav_conditioning(pipe.ctx, p, request, out));
        EXPECT_TRUE(log.contains("LTXAV control_frames are not implemented", SD_LOG_ERROR));
    }
    sd::Tensor<float> latent({2, 2, 3, 128, 1}), mask = sd::Tensor<float>::full({2, 2, 3, 1, 1}, 1.0f);
    struct Case {
        std::vector<int64_t> shape;
        int64_t start;
        const char* message;
    };
    for (const Case& c :
         {Case{{3, 2, 1, 128, 1}, 0, "invalid LTXAV end condition latent shape"},
          Case{{2, 2, 1, 64, 1}, 0, "invalid LTXAV end condition latent shape"},
          Case{{2, 2, 2, 128, 1}, 2, "invalid LTXAV end image latent range: start=2, length=2, latent_frames=3"}}) {
        LogCapture log;
        EXPECT_FALSE(place_ltxav_image_latent(&latent, &mask, sd::Tensor<float>(c.shape), c.start, "end", 0.0f));
        EXPECT_TRUE(log.contains(c.message, SD_LOG_ERROR)) << log.problems();
    }
    EXPECT_FALSE(place_ltxav_image_latent(nullptr, &mask, sd::Tensor<float>({2, 2, 1, 128, 1}), 0, "end", 0.0f));
    PreparedLatents out;
    out.init_latent  = latent;
    out.denoise_mask = mask;
    GenerationRequest request(pipe.ctx, pipe.request(17));
    LogCapture log;
    EXPECT_FALSE(append_ltxav_keyframe(out, sd::Tensor<float>({2, 3, 1, 128, 1}), 16, 0.0f, request));
    EXPECT_TRUE(log.contains("invalid LTXAV end keyframe latent shape", SD_LOG_ERROR));
}

TEST(LTXAVConditioning, RefinePassWritesThePicturesAgainAtTheNewSize) {
    LTXPipeline pipe;
    Picture init(64, 64, kWhite), end(64, 64, kBlack);
    // The upscaled latent of a 17-frame request at 128x128 with the low-resolution keyframe at 3.
    sd_vid_gen_params_t p = pipe.request(17, 24, 128);
    p.init_image          = init.image;
    GenerationRequest upscaled(pipe.ctx, p);
    PreparedLatents prepared;
    prepared.audio_latent_frames = ltx_audio_latent_frames(17, 24);
    const sd::Tensor<float> audio = sd::Tensor<float>::full({16, prepared.audio_latent_frames, 8, 1}, 0.5f);
    const sd::Tensor<float> video = sd::Tensor<float>::full({4, 4, 4, 128, 1}, 3.0f);
    {
        sd::Tensor<float> x = pack_ltx_av_latent(video, audio), mask, positions;
        LogCapture log;
        ASSERT_TRUE(apply_ltx_refine_conditioning(pipe.ctx, p, upscaled, prepared, &x, &mask, &positions));
        EXPECT_TRUE(log.contains("LTXV refine image conditioning applied at 128x128"));
        const sd::Tensor<float> v = sd::ops::slice(x, 3, 0, 128);
        EXPECT_TRUE(all_equal(plane(v, 0, 0), 1.0f));
        EXPECT_TRUE(all_equal(plane(v, 1, 0), 3.0f));
        EXPECT_EQ(unpack_ltx_audio_latent(x, prepared.audio_latent_frames, 128).values(), audio.values());
        EXPECT_TRUE(all_equal(plane(mask, 0, 0), 0.0f));  // always kept in the refine pass
        EXPECT_TRUE(all_equal(plane(mask, 1, 0), 1.0f));
        EXPECT_EQ(mask.shape()[3], x.shape()[3]);
        EXPECT_TRUE(positions.empty());
    }
    // Two pictures of a longer clip need the keyframe of the low-resolution pass.
    p.end_image = end.image;
    {
        sd::Tensor<float> x = video, mask, positions;
        LogCapture log;
        EXPECT_FALSE(apply_ltx_refine_conditioning(pipe.ctx, p, upscaled, prepared, &x, &mask, &positions));
        EXPECT_TRUE(log.contains("LTXV FLF2V refine conditioning requires low-resolution keyframe conditioning metadata",
                                 SD_LOG_ERROR));
    }
    prepared.keyframe_latent_start  = 3;
    prepared.keyframe_latent_frames = 1;
    sd::Tensor<float> x = video, mask, positions;
    ASSERT_TRUE(apply_ltx_refine_conditioning(pipe.ctx, p, upscaled, prepared, &x, &mask, &positions));
    EXPECT_TRUE(all_equal(plane(x, 3, 0), -1.0f));
    EXPECT_TRUE(all_equal(plane(mask, 3, 0), 0.0f));
    EXPECT_EQ(positions.values(), ltxav_keyframe_positions(4, 4, 3, 1, 16, 24, 32).values());
    // Nothing to apply without pictures.
    sd_vid_gen_params_t plain = pipe.request(17, 24, 128);
    sd::Tensor<float> y = video, no_mask, no_positions;
    EXPECT_TRUE(apply_ltx_refine_conditioning(pipe.ctx, plain, upscaled, prepared, &y, &no_mask, &no_positions));
    EXPECT_TRUE(no_mask.empty());
    EXPECT_EQ(y.values(), video.values());
}

// ---- the spatial latent upscale ------------------------------------------------------------

const std::string kUpsamplerPrefix = "ltx_latent_upsampler";

// An upsampler runner with its parameters filled in a CPU buffer, and the file holding them.
struct UpsamplerFile {
    std::shared_ptr<graph_test::RecordingManager> manager = std::make_shared<graph_test::RecordingManager>();
    std::unique_ptr<LTXVUpsampler::LatentUpsamplerRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::string path;

    UpsamplerFile(ggml_backend_t backend, const std::string& name) {
        runner = std::make_unique<LTXVUpsampler::LatentUpsamplerRunner>(
            backend, ltxav_set::latent_upsampler_probes(kUpsamplerPrefix, 128), kUpsamplerPrefix, manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        size_t bytes = 0;
        for (const auto& [full, t] : tensors) {
            manager->registered.insert(t);
            pf::fill_tensor(t, full, {0.5, 0.1});
            bytes += ggml_nbytes(t) + ggml_tensor_overhead();
        }
        bt::CtxHolder holder(false, bytes + (size_t{1} << 20));
        std::vector<TensorWriteInfo> infos;
        for (const auto& [full, t] : tensors) {
            ggml_tensor* h = ggml_dup_tensor(holder.ctx, t);
            ggml_set_name(h, full.substr(kUpsamplerPrefix.size() + 1).c_str());  // stored without the prefix
            ggml_backend_tensor_get(t, h->data, 0, ggml_nbytes(t));
            TensorWriteInfo info;
            info.tensor = h;
            info.n_dims = ggml_n_dims(t);
            for (int d = 0; d < 4; ++d) info.ne[d] = t->ne[d];
            infos.push_back(info);
        }
        path = (sd_test::process_dir() / name).string();
        std::string err;
        EXPECT_TRUE(write_safetensors_file(path, infos, &err)) << err;
    }
    ~UpsamplerFile() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        std::filesystem::remove(path);
    }
    UpsamplerFile(const UpsamplerFile&)            = delete;
    UpsamplerFile& operator=(const UpsamplerFile&) = delete;
};

// A drawing context with the tiny LTX video autoencoder (for its latent statistics), a model
// manager holding one unrelated source, and the CPU as the upscaler's back ends.
struct UpscaleContext {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    ltx_test::FilledLTX ltx{backend.get(), wan_test::catalogue("ltx_names_tiny.txt"),
                            wan_test::golden_fill("ltx_golden.txt")};
    std::shared_ptr<LTXVideoVAE> vae;
    std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
    PipelineContext ctx;
    int backend_checks = 0;

    explicit UpscaleContext(const std::string& other_file) {
        vae                   = std::shared_ptr<LTXVideoVAE>(ltx.vae.get(), [](LTXVideoVAE*) {});
        ctx.version           = VERSION_LTXAV;
        ctx.n_threads         = 2;
        ctx.first_stage_model = vae;
        ctx.model_manager     = manager;
        ctx.ensure_backend_pair = [this](SDBackendModule m) {
            ++backend_checks;
            return m == SD_BACKEND_MODULE_UPSCALER;
        };
        ctx.backend_for                     = [this](SDBackendModule) { return backend.get(); };
        ctx.params_backend_for              = [this](SDBackendModule) { return backend.get(); };
        ctx.max_graph_vram_bytes_for_module = [](SDBackendModule) { return size_t{0}; };
        EXPECT_TRUE(manager->add_file(other_file, "other."));
    }
    ~UpscaleContext() { ctx.first_stage_model.reset(); }

    std::map<uint64_t, uint64_t> sources() const { return manager->loader.file_versions(); }
    std::set<std::string> registered() const { return manager->tensor_names(); }
};

TEST(LTXLatentUpscale, OneCallLeavesTheModelManagerAsItWas) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    UpsamplerFile file(backend.get(), "ltx_upsampler_x2.safetensors");
    UpsamplerFile other(backend.get(), "other.safetensors");
    UpscaleContext up(other.path);
    const auto sources    = up.sources();
    const auto registered = up.registered();
    ASSERT_EQ(sources.size(), 1u);

    const sd::Tensor<float> z = wan_test::filled({3, 2, 2, 128, 1}, 4.0);
    // The reference: statistics removed, the network, statistics applied again.
    const sd::Tensor<float> raw  = up.vae->apply_latent_statistics(2, z, false);
    const sd::Tensor<float> want = up.vae->apply_latent_statistics(2, file.runner->compute(2, raw), true);
    ASSERT_EQ(want.shape(), (std::vector<int64_t>{6, 4, 2, 128, 1}));
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        LogCapture log;
        const sd::Tensor<float> got = upscale_ltx_spatial_video_latent(up.ctx, file.path.c_str(), z, 0);
        ASSERT_EQ(got.shape(), want.shape()) << log.problems();
        for (size_t i = 0; i < got.values().size(); ++i) ASSERT_NEAR(got.values()[i], want.values()[i], 1e-4f) << i;
        EXPECT_TRUE(log.contains("LTX latent spatial upscale: latent 3x2x2x128 -> model output"));
        EXPECT_EQ(up.sources(), sources);
        EXPECT_EQ(up.registered(), registered);
    }
    // A packed latent carries its audio part through: 128·F values behind the upscaled video.
    const int F                    = 5;
    const sd::Tensor<float> audio  = wan_test::filled({16, F, 8, 1}, 6.0);
    const sd::Tensor<float> packed = pack_ltx_av_latent(z, audio);
    ASSERT_GT(packed.shape()[3], 128);
    const sd::Tensor<float> got = upscale_ltx_spatial_video_latent(up.ctx, file.path.c_str(), packed, F);
    ASSERT_EQ(got.shape()[3], 128 + (128 * F + 6 * 4 * 2 - 1) / (6 * 4 * 2));
    EXPECT_EQ(unpack_ltx_audio_latent(got, F, 128).values(), audio.values());
    // Audio frames of 0 drop the extra channels.
    EXPECT_EQ(upscale_ltx_spatial_video_latent(up.ctx, file.path.c_str(), packed, 0).shape(), want.shape());
    EXPECT_EQ(up.sources(), sources);
    EXPECT_EQ(up.registered(), registered);
}

TEST(LTXLatentUpscale, AFileTheModelSetHoldsStaysThere) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    UpsamplerFile file(backend.get(), "ltx_upsampler_kept.safetensors");
    UpsamplerFile other(backend.get(), "other_kept.safetensors");
    UpscaleContext up(other.path);
    ASSERT_TRUE(up.manager->add_file(file.path, kUpsamplerPrefix + "."));
    const auto sources = up.sources();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_FALSE(upscale_ltx_spatial_video_latent(up.ctx, file.path.c_str(), wan_test::filled({2, 2, 1, 128, 1}, 1.0), 0)
                     .empty());
    EXPECT_EQ(up.sources(), sources);
    EXPECT_TRUE(up.registered().empty());
}

TEST(LTXLatentUpscale, Failures) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    UpsamplerFile other(backend.get(), "other_fail.safetensors");
    UpscaleContext up(other.path);
    const auto sources        = up.sources();
    const sd::Tensor<float> z = wan_test::filled({2, 2, 1, 128, 1}, 1.0);
    {
        LogCapture log;
        EXPECT_TRUE(upscale_ltx_spatial_video_latent(up.ctx, "", z, 0).empty());
        EXPECT_TRUE(upscale_ltx_spatial_video_latent(up.ctx, nullptr, z, 0).empty());
        EXPECT_EQ(log.count("LTX latent spatial upscale requires a model path", SD_LOG_ERROR), 2);
        EXPECT_TRUE(upscale_ltx_spatial_video_latent(up.ctx, "x", sd::Tensor<float>(), 0).empty());
        EXPECT_EQ(up.backend_checks, 0);
    }
    {
        const std::string missing = (sd_test::process_dir() / "no_such_upsampler.safetensors").string();
        LogCapture log;
        EXPECT_TRUE(upscale_ltx_spatial_video_latent(up.ctx, missing.c_str(), z, 0).empty());
        EXPECT_TRUE(log.contains("init LTX latent upsampler model loader from file failed: '" + missing + "'",
                                 SD_LOG_ERROR));
        EXPECT_EQ(up.sources(), sources);
    }
    {
        // A step of 8·mid channels: the runner's line, then the step's.
        const std::string path = (sd_test::process_dir() / "ltx_upsampler_x8.safetensors").string();
        bt::CtxHolder holder(false);
        ggml_tensor* norm = ggml_new_tensor_1d(holder.ctx, GGML_TYPE_F32, 32);
        ggml_tensor* step = ggml_new_tensor_1d(holder.ctx, GGML_TYPE_F32, 256);
        ggml_set_name(norm, "initial_norm.weight");
        ggml_set_name(step, "upsampler.0.bias");
        std::vector<TensorWriteInfo> infos(2);
        infos[0].tensor = norm, infos[0].n_dims = 1, infos[0].ne[0] = 32;
        infos[1].tensor = step, infos[1].n_dims = 1, infos[1].ne[0] = 256;
        std::string err;
        ASSERT_TRUE(write_safetensors_file(path, infos, &err)) << err;
        LogCapture log;
        EXPECT_TRUE(upscale_ltx_spatial_video_latent(up.ctx, path.c_str(), z, 0).empty());
        EXPECT_TRUE(log.contains("unsupported LTX latent upsampler config", SD_LOG_ERROR));
        EXPECT_TRUE(log.contains("init LTX latent upsampler from metadata failed", SD_LOG_ERROR));
        EXPECT_EQ(up.sources(), sources);
        std::filesystem::remove(path);
    }
    {
        // Without the LTX video autoencoder the statistics cannot be removed.
        LTXPipeline plain;
        plain.ctx.model_manager       = up.manager;
        plain.ctx.ensure_backend_pair = up.ctx.ensure_backend_pair;
        plain.ctx.backend_for         = up.ctx.backend_for;
        plain.ctx.params_backend_for  = up.ctx.params_backend_for;
        LogCapture log;
        EXPECT_TRUE(upscale_ltx_spatial_video_latent(plain.ctx, "x", z, 0).empty());
        EXPECT_TRUE(log.contains("LTX latent un-normalization requires LTX video VAE", SD_LOG_ERROR));
        EXPECT_TRUE(log.contains("LTX latent un-normalization failed before spatial upscale", SD_LOG_ERROR));
    }
}

// ---- the whole road with hires on ----------------------------------------------------------

// Answers velocity 0 and records the latent shape and the position tokens of every pass.
class ShapeRecordingNetwork : public DiffusionModelRunner {
public:
    explicit ShapeRecordingNetwork(ggml_backend_t backend)
        : DiffusionModelRunner(backend, "model.diffusion_model", std::make_shared<graph_test::RecordingManager>()) {}
    std::string describe() const override { return "ltx test network"; }
    sd::Tensor<float> compute(int, const DiffusionParams& p) override {
        shapes.push_back(p.x->shape());
        const auto* ltx = diffusion_extra_or_null<LTXAVExtra>(p);
        position_tokens.push_back(ltx != nullptr && ltx->video_positions != nullptr
                                      ? ltx->video_positions->front().shape()[2]
                                      : 0);
        return sd::Tensor<float>(p.x->shape());
    }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
    std::vector<std::vector<int64_t>> shapes;
    std::vector<int64_t> position_tokens;
};

class ConstantConditioner : public pipeline_test::StubConditioner {
public:
    SDCondition get_learned_condition(int, const ConditionerParams&) override {
        SDCondition c;
        c.context = sd::Tensor<float>::full({8, 2, 1}, 0.5f);
        return c;
    }
};

TEST(LTXLatentUpscale, HiresRequestSamplesUpscalesRefinesAndDecodesAtTheNewSize) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    UpsamplerFile file(backend.get(), "ltx_upsampler_road.safetensors");
    UpsamplerFile other(backend.get(), "other_road.safetensors");
    UpscaleContext up(other.path);
    auto network               = std::make_shared<ShapeRecordingNetwork>(backend.get());
    up.ctx.diffusion_model     = network;
    up.ctx.cond_stage_model    = std::make_shared<ConstantConditioner>();
    up.ctx.rng                 = std::make_shared<PhiloxRNG>();
    up.ctx.sampler_rng         = up.ctx.rng;
    up.ctx.denoiser            = std::make_shared<DiscreteFlowDenoiser>();
    const auto sources         = up.sources();

    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                              = "waves";
    p.width                               = 32;
    p.height                              = 32;
    p.video_frames                        = 9;
    p.fps                                 = 24;
    p.seed                                = 5;
    p.sample_params.sample_steps          = 2;
    p.sample_params.sample_method         = EULER_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg      = 1.0f;
    p.hires_params.enabled                = true;
    p.hires_params.upscaler               = SD_HIRES_UPSCALER_MODEL;
    p.hires_params.model_path             = file.path.c_str();
    p.hires_params.denoising_strength     = 0.5f;
    p.hires_params.target_width           = 96;  // the upsampler fixes the size
    // First and last picture: the end picture is a keyframe behind the two video latent frames.
    Picture first(32, 32, kWhite), last(32, 32, kBlack);
    p.init_image = first.image;
    p.end_image  = last.image;
    LogCapture log;
    sd_image_t* frames = nullptr;
    int count = 0, fps = 0;
    sd_audio_t* audio  = nullptr;
    ASSERT_TRUE(generate_video(&up.ctx, &p, &frames, &count, &audio, &fps)) << log.problems();
    EXPECT_EQ(count, 9);
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(frames[0].width, 64u);
    EXPECT_EQ(frames[0].height, 64u);
    free_sd_images(frames, count);
    EXPECT_EQ(audio, nullptr);  // no audio autoencoder
    EXPECT_TRUE(log.contains("generate_video 32x32x9 -> LTX latent spatial upscale"));
    EXPECT_TRUE(log.contains("LTX latent spatial upscale completed"));
    EXPECT_TRUE(log.contains("LTX latent spatial upsampler output is 64x64; ignoring hires target 96x96", SD_LOG_WARN));
    EXPECT_TRUE(log.contains("LTX latent spatial upscale refine: scheduler_steps="));
    EXPECT_TRUE(log.contains("sampling(latent upscale) completed"));
    EXPECT_TRUE(log.contains("LTXV refine image conditioning applied at 64x64"));
    // The main pass at 1x1 latent cells, then the refine pass at 2x2 (the audio packed behind),
    // both over the two video frames and the keyframe, whose position ranges reach the network.
    ASSERT_GE(network->shapes.size(), 3u);
    EXPECT_EQ(network->shapes.front()[0], 1);
    EXPECT_EQ(network->shapes.front()[2], 3);
    EXPECT_EQ(network->position_tokens.front(), 3);
    EXPECT_EQ(network->shapes.back()[0], 2);
    EXPECT_EQ(network->shapes.back()[2], 3);
    EXPECT_EQ(network->position_tokens.back(), 12);
    EXPECT_EQ(up.sources(), sources);
    up.ctx.diffusion_model.reset();
    up.ctx.cond_stage_model.reset();
}

}  // namespace
}  // namespace ltx_video_test
