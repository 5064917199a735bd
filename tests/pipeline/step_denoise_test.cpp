// The per-step denoise rules on a counting network whose output is a known function of its
// input and context: which passes run, cancellation, masks, progress, previews and the fitted
// guidance schedule.
#include <gtest/gtest.h>

#include <functional>

#include "pipeline/latent_geometry.h"
#include "pipeline/preview.h"
#include "pipeline/sample_run.h"
#include "pipeline_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace sd::pipeline;
using namespace pipeline_test;

// out = 0.1 * x + (first context value); records the contexts it saw.
class CountingRunner : public DiffusionModelRunner {
public:
    explicit CountingRunner(ggml_backend_t backend)
        : DiffusionModelRunner(backend, "model.diffusion_model", std::make_shared<graph_test::RecordingManager>()) {}
    std::string describe() const override { return "counting"; }
    sd::Tensor<float> compute(int, const DiffusionParams& p) override {
        contexts.push_back(p.context);
        if (on_params) on_params(p);
        if (on_call) on_call(static_cast<int>(contexts.size()));
        if (fail_at == static_cast<int>(contexts.size())) return {};
        sd::Tensor<float> out = *p.x;
        const float c         = p.context != nullptr ? p.context->values()[0] : 0.0f;
        for (auto& v : out.values()) v = 0.1f * v + c;
        return out;
    }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
    std::vector<const sd::Tensor<float>*> contexts;
    std::function<void(int)> on_call;
    std::function<void(const DiffusionParams&)> on_params;
    int fail_at = 0;
};

struct Harness {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    std::shared_ptr<CountingRunner> runner = std::make_shared<CountingRunner>(backend);
    PipelineContext ctx;
    SDCondition cond, uncond;
    Harness() {
        ctx.version         = VERSION_SD1;
        ctx.n_threads       = 1;
        ctx.rng             = std::make_shared<PhiloxRNG>();
        ctx.sampler_rng     = ctx.rng;
        ctx.denoiser        = sd1_denoiser();
        ctx.diffusion_model = runner;
        cond.context        = sd::Tensor<float>::full({4, 2, 1}, 0.5f);
        uncond.context      = sd::Tensor<float>::full({4, 2, 1}, -0.5f);
    }
    ~Harness() {
        runner.reset();
        ctx.diffusion_model.reset();
        ggml_backend_free(backend);
    }
    SampleRequest request(float cfg, int steps = 3) {
        SampleRequest r;
        r.diffusion_model  = runner;
        r.init_latent      = value({4, 4, 4, 1}, 1.0);
        r.cond             = &cond;
        r.uncond           = &uncond;
        r.guidance.txt_cfg = cfg;
        r.guidance.img_cfg = cfg;
        r.method           = EULER_SAMPLE_METHOD;
        r.sigmas = ctx.denoiser->get_sigmas(steps, 16, DISCRETE_SCHEDULER, sampling_model_for(VERSION_SD1), nullptr);
        return r;
    }
};

TEST(StepDenoiseTest, GuidanceScaleOneRunsOnlyTheConditionalPass) {
    Harness h;
    const sd::Tensor<float> guided = sample(h.ctx, h.request(1.0f));
    EXPECT_EQ(h.runner->contexts.size(), 3u);
    for (const auto* c : h.runner->contexts) EXPECT_EQ(c, &h.cond.context);
    // The same run without a negative condition gives the same latent.
    h.runner->contexts.clear();
    SampleRequest no_uncond = h.request(1.0f);
    no_uncond.uncond        = nullptr;
    const sd::Tensor<float> plain = sample(h.ctx, no_uncond);
    EXPECT_EQ(guided.values(), plain.values());

    h.runner->contexts.clear();
    sample(h.ctx, h.request(4.0f));
    ASSERT_EQ(h.runner->contexts.size(), 6u);
    EXPECT_EQ(h.runner->contexts[0], &h.cond.context);
    EXPECT_EQ(h.runner->contexts[1], &h.uncond.context);
}

// A schedule without a step (no sigma, or one) ends the run empty before any pass.
TEST(StepDenoiseTest, AScheduleWithoutAStepEndsTheRunEmpty) {
    Harness h;
    for (const std::vector<float>& sigmas : {std::vector<float>{}, std::vector<float>{14.6f}}) {
        SampleRequest r = h.request(4.0f);
        r.sigmas        = sigmas;
        LogCapture log;
        EXPECT_TRUE(sample(h.ctx, r).empty());
        EXPECT_TRUE(log.contains("there is no sampling step to run (" + std::to_string(sigmas.size()) + " sigmas)",
                                 SD_LOG_ERROR));
        EXPECT_TRUE(h.runner->contexts.empty());
    }
}

TEST(StepDenoiseTest, CancelAndFailedPassEndTheRunEmpty) {
    Harness h;
    LogCapture log;
    h.runner->on_call = [&](int call) {
        if (call == 3) h.ctx.cancel_mode.store(SD_CANCEL_ALL);
    };
    EXPECT_TRUE(sample(h.ctx, h.request(4.0f)).empty());
    EXPECT_EQ(h.runner->contexts.size(), 4u);  // the second step finishes, the third never starts
    EXPECT_TRUE(log.contains("cancelling generation", SD_LOG_DEBUG));
    EXPECT_TRUE(log.contains("Diffusion model sampling failed", SD_LOG_ERROR));

    // Modes 1 and 2 do not stop a step.
    h.ctx.cancel_mode.store(SD_CANCEL_NEW_ONLY);
    h.runner->on_call = nullptr;
    h.runner->contexts.clear();
    EXPECT_FALSE(sample(h.ctx, h.request(4.0f)).empty());

    h.runner->contexts.clear();
    h.runner->fail_at = 2;
    LogCapture log2;
    EXPECT_TRUE(sample(h.ctx, h.request(4.0f)).empty());
    EXPECT_TRUE(log2.contains("diffusion model compute failed", SD_LOG_ERROR));
    EXPECT_EQ(h.runner->contexts.size(), 2u);
}

TEST(StepDenoiseTest, MaskKeepsTheStartingLatentOutsideTheRegion) {
    Harness h;
    SampleRequest r = h.request(4.0f);
    r.noise         = sd::randn(r.init_latent.shape(), h.ctx.rng);
    r.denoise_mask  = sd::Tensor<float>::full({4, 4, 1, 1}, 1.0f);
    for (int64_t x = 0; x < 2; ++x) {
        for (int64_t y = 0; y < 4; ++y) r.denoise_mask.values()[y * 4 + x] = 0.0f;
    }
    const sd::Tensor<float> out = sample(h.ctx, r);
    ASSERT_FALSE(out.empty());
    for (int64_t c = 0; c < 4; ++c) {
        for (int64_t y = 0; y < 4; ++y) {
            for (int64_t x = 0; x < 4; ++x) {
                const int64_t i = (c * 4 + y) * 4 + x;
                if (x < 2) {
                    EXPECT_FLOAT_EQ(out.values()[i], r.init_latent.values()[i]) << i;
                } else {
                    EXPECT_NE(out.values()[i], r.init_latent.values()[i]) << i;
                }
            }
        }
    }
    // A mask of all ones is no mask.
    SampleRequest ones = h.request(4.0f);
    ones.denoise_mask  = sd::Tensor<float>::full({4, 4, 1, 1}, 1.0f);
    EXPECT_EQ(sample(h.ctx, ones).values(), sample(h.ctx, h.request(4.0f)).values());
}

// LTXAV with a denoise mask: one video timestep per latent voxel, scaled by the mask, and the
// step's plain timestep for the audio stream; without a mask neither.
TEST(StepDenoiseTest, LTXAVMaskGivesTheAudioStreamThePlainTimestep) {
    Harness h;
    h.ctx.version  = VERSION_LTXAV;
    h.ctx.denoiser = std::make_shared<DiscreteFlowDenoiser>();
    struct Seen {
        size_t timesteps;
        std::vector<float> audio;
        int32_t frames;
    };
    std::vector<Seen> seen;
    h.runner->on_params = [&](const DiffusionParams& p) {
        const LTXAVExtra& e = diffusion_extra<LTXAVExtra>(p);
        seen.push_back({static_cast<size_t>(p.timesteps->numel()),
                        e.audio_timesteps != nullptr ? e.audio_timesteps->front().values() : std::vector<float>{},
                        e.audio_frames});
    };
    for (const bool masked : {true, false}) {
        SCOPED_TRACE(masked ? "mask" : "no mask");
        seen.clear();
        SampleRequest r = h.request(1.0f);
        r.init_latent   = value({2, 2, 2, 4}, 1.0);
        r.sigmas        = {1.0f, 0.5f, 0.0f};
        r.frames        = 3;
        if (masked) {
            r.denoise_mask                = sd::Tensor<float>::full({2, 2, 2, 1, 1}, 1.0f);
            r.denoise_mask.values()[0]    = 0.0f;
        }
        ASSERT_FALSE(sample(h.ctx, r).empty());
        ASSERT_EQ(seen.size(), 2u);
        for (const Seen& s : seen) {
            EXPECT_EQ(s.timesteps, masked ? 8u : 1u);
            EXPECT_EQ(s.audio.size(), masked ? 1u : 0u);
            EXPECT_EQ(s.frames, 3);
        }
    }
}

TEST(StepDenoiseTest, PreviewSelection) {
    const struct {
        int step, steps, interval;
        bool last_zero, last_step, want;
    } cases[] = {
        {4, 10, 2, true, false, true},    {-4, 10, 2, true, false, true},  {3, 10, 2, true, false, false},
        {10, 10, 0, true, true, true},    {-10, 10, 0, true, true, true},  {-10, 10, 0, false, true, false},
        {10, 10, 0, true, false, false},  {9, 10, 0, true, true, false},   {3, 10, -3, true, false, true},
        {-3, 10, -3, true, false, false}, {4, 10, -3, true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preview_selected(c.step, c.steps, c.interval, c.last_zero, c.last_step), c.want)
            << c.step << " of " << c.steps << " interval " << c.interval;
    }
}

struct PreviewLog {
    std::vector<int> steps;
    std::vector<std::vector<uint8_t>> first_pixels;
    static void callback(int step, int frames, sd_image_t* images, bool, void* data) {
        auto* self = static_cast<PreviewLog*>(data);
        self->steps.push_back(step);
        ASSERT_EQ(frames, 1);
        self->first_pixels.emplace_back(images[0].data, images[0].data + 3);
    }
};

TEST(StepDenoiseTest, ProjectionPreviewsAtTheInterval) {
    Harness h;
    PreviewLog log;
    sd_set_preview_callback(&PreviewLog::callback, PREVIEW_PROJ, 2, true, false, &log);
    sample(h.ctx, h.request(4.0f, 4));
    sd_set_preview_callback(nullptr, PREVIEW_NONE, 1, true, false, nullptr);
    EXPECT_EQ(log.steps, (std::vector<int>{2, 4}));

    // Zero latents project to the kinds' bias colours.
    const struct {
        SDVersion version;
        int channels;
        std::vector<uint8_t> rgb;
    } cases[] = {{VERSION_SD1, 4, {125, 120, 114}}, {VERSION_SDXL, 4, {145, 123, 128}}, {VERSION_PID, 3, {127, 127, 127}}};
    for (const auto& c : cases) {
        PreviewLog zero;
        preview_image(h.ctx, 1, sd::Tensor<float>({2, 2, c.channels, 1}), c.version, PREVIEW_PROJ,
                      &PreviewLog::callback, &zero, false);
        ASSERT_EQ(zero.first_pixels.size(), 1u) << c.version;
        EXPECT_EQ(zero.first_pixels[0], c.rgb) << c.version;
    }
    LogCapture warn;
    PreviewLog none;
    preview_image(h.ctx, 1, sd::Tensor<float>({2, 2, 32, 1}), VERSION_HUNYUAN_VIDEO, PREVIEW_PROJ,
                  &PreviewLog::callback, &none, false);
    EXPECT_TRUE(none.steps.empty());
    EXPECT_TRUE(warn.contains("No latent to RGB projection known for this model (dim = 32)", SD_LOG_WARN));
    // Fewer channels than the kind has: nothing shown, nothing thrown.
    preview_image(h.ctx, 1, sd::Tensor<float>({2, 2, 2, 1}), VERSION_SD1, PREVIEW_PROJ, &PreviewLog::callback, &none,
                  false);
    EXPECT_TRUE(none.steps.empty());
}

TEST(StepDenoiseTest, DecodedPreviewsUseThePreviewAutoencoder) {
    Harness h;
    auto main_vae    = std::make_shared<FakeVAE>(VERSION_SD1, h.backend);
    auto preview_vae = std::make_shared<FakeVAE>(VERSION_SD1, h.backend);
    h.ctx.first_stage_model = main_vae;
    for (preview_t mode : {PREVIEW_TAE, PREVIEW_VAE}) {
        PreviewLog log;
        preview_image(h.ctx, 3, sd::Tensor<float>({2, 2, 4, 1}), VERSION_SD1, mode, &PreviewLog::callback, &log, true);
        EXPECT_EQ(log.steps, std::vector<int>{3});
    }
    EXPECT_EQ(main_vae->decodes, 2);
    h.ctx.preview_vae = preview_vae;
    PreviewLog log;
    preview_image(h.ctx, -2, sd::Tensor<float>({2, 2, 4, 1}), VERSION_SD1, PREVIEW_VAE, &PreviewLog::callback, &log,
                  false);
    EXPECT_EQ(preview_vae->decodes, 1);
    EXPECT_EQ(main_vae->decodes, 2);
    // A failed decode shows nothing and says so.
    preview_vae->fail_decodes = 1;
    LogCapture err;
    PreviewLog none;
    preview_image(h.ctx, -2, sd::Tensor<float>({2, 2, 4, 1}), VERSION_SD1, PREVIEW_VAE, &PreviewLog::callback, &none,
                  false);
    EXPECT_TRUE(none.steps.empty());
    EXPECT_TRUE(err.contains("preview decode failed at step -2", SD_LOG_ERROR));
    // Noisy previews during a run: the scaled model input of every step.
    PreviewLog noisy;
    sd_set_preview_callback(&PreviewLog::callback, PREVIEW_PROJ, 1, false, true, &noisy);
    sample(h.ctx, h.request(4.0f, 3));
    sd_set_preview_callback(nullptr, PREVIEW_NONE, 1, true, false, nullptr);
    EXPECT_EQ(noisy.steps, (std::vector<int>{1, 2, 3}));
    h.ctx.preview_vae.reset();
    h.ctx.first_stage_model.reset();
}

TEST(StepDenoiseTest, GuidanceScheduleIsFittedToTheSteps) {
    LogCapture log;
    EXPECT_EQ(fit_guidance_schedule({7.0f, 6.0f, 5.0f}, 3, 9.0f), (std::vector<float>{7.0f, 6.0f, 5.0f}));
    EXPECT_TRUE(log.contains("using guidance schedule: [7.000000, 6.000000, 5.000000]", SD_LOG_DEBUG));
    EXPECT_EQ(fit_guidance_schedule({7.0f, 6.0f, 5.0f}, 5, 9.0f), (std::vector<float>{7.0f, 6.0f, 5.0f, 9.0f, 9.0f}));
    EXPECT_TRUE(log.contains("padding guidance_schedule with cfg_scale", SD_LOG_INFO));
    EXPECT_EQ(fit_guidance_schedule({7.0f, 6.0f, 5.0f}, 2, 9.0f), (std::vector<float>{7.0f, 6.0f}));
    EXPECT_TRUE(log.contains("guidance_schedule length (3) is greater than number of steps (2)", SD_LOG_WARN));
    EXPECT_TRUE(fit_guidance_schedule({}, 4, 9.0f).empty());
}

// Qwen Image (2 x 2-pixel tokens) and Lens (one-pixel tokens) renormalise their guided
// prediction per token; no other family does, the layered Qwen Image included.
TEST(StepDenoiseTest, GuidanceRenormalisationIsTheQwenImageAndLensDefault) {
    for (int v = 0; v < VERSION_COUNT; ++v) {
        const SDVersion version = static_cast<SDVersion>(v);
        const int want          = version == VERSION_QWEN_IMAGE ? 2 : version == VERSION_LENS ? 1 : 0;
        EXPECT_EQ(guidance_renorm_patch(version), want) << model_version_to_str[v];
    }
    // The request's switch: on over the family's token patch, or off.
    EXPECT_EQ(guidance_renorm_patch(VERSION_QWEN_IMAGE_LAYERED, "cfg_normalize=true"), 2);
    EXPECT_EQ(guidance_renorm_patch(VERSION_FLUX2, "cfg_normalize=true"), 1);
    EXPECT_EQ(guidance_renorm_patch(VERSION_QWEN_IMAGE, "cfg_normalize=false"), 0);
    LogCapture log;
    EXPECT_EQ(guidance_renorm_patch(VERSION_LENS, "cfg_normalize=perhaps"), 1);
    EXPECT_TRUE(log.contains("ignoring invalid extra sample arg 'cfg_normalize=perhaps'", SD_LOG_WARN));
}

TEST(StepDenoiseTest, SkipLayerGuidanceOnAUnetWarnsAndSkipsNothing) {
    Harness h;
    LogCapture log;
    int layers[]                = {7, 8};
    SampleRequest r             = h.request(4.0f);
    r.guidance.slg.layers       = layers;
    r.guidance.slg.layer_count  = 2;
    r.guidance.slg.scale        = 2.5f;
    r.guidance.slg.layer_start  = 0.0f;
    r.guidance.slg.layer_end    = 1.0f;
    sample(h.ctx, r);
    EXPECT_TRUE(log.contains("SLG is incompatible with this model type", SD_LOG_WARN));
    EXPECT_EQ(h.runner->contexts.size(), 6u);
}

}  // namespace
