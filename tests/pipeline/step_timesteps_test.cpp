// Step timesteps and scalings by model kind, and the model pass's control outputs and family
// records.
#include <gtest/gtest.h>

#include "pipeline/model_pass.h"
#include "pipeline/sample_run.h"
#include "pipeline/step_timesteps.h"
#include "pipeline_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace sd::pipeline;
using namespace pipeline_test;

class NamedRunner : public DiffusionModelRunner {
public:
    NamedRunner(ggml_backend_t backend, std::string name)
        : DiffusionModelRunner(backend, "model.diffusion_model", std::make_shared<graph_test::RecordingManager>()),
          name_(std::move(name)) {}
    std::string describe() const override { return name_; }
    sd::Tensor<float> compute(int, const DiffusionParams& p) override {
        records.push_back(p.extra.index());
        if (const auto* u = std::get_if<UNetExtraParams>(&p.extra)) {
            frames.push_back(u->num_video_frames);
            controls.push_back(u->controls != nullptr && !u->controls->empty() ? u->controls->front().values()[0]
                                                                                : -1.0f);
        }
        return *p.x;
    }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
    std::vector<size_t> records;
    std::vector<int> frames;
    std::vector<float> controls;

private:
    std::string name_;
};

// Control outputs whose first value is the context's first value.
class EchoControlNet : public SampleControlNet {
public:
    std::vector<sd::Tensor<float>> compute(int, const sd::Tensor<float>&, const sd::Tensor<float>&,
                                           const sd::Tensor<float>&, const sd::Tensor<float>& context,
                                           const sd::Tensor<float>*) override {
        ++calls;
        if (fail) return {};
        return {sd::Tensor<float>::full({1}, context.values()[0])};
    }
    void release_run_state() override { ++released; }
    void runner_end() override {}
    void set_circular_axes(bool, bool) override {}
    int calls = 0, released = 0;
    bool fail = false;
};

TEST(StepTimestepsTest, TimestepsByKind) {
    PipelineContext ctx;
    ctx.denoiser = sd1_denoiser();
    const float sigma999 = ctx.denoiser->t_to_sigma(999.0f);
    const float sigma250 = ctx.denoiser->t_to_sigma(250.0f);
    const float sigma3   = ctx.denoiser->t_to_sigma(3.0f);
    const float sigma800 = ctx.denoiser->t_to_sigma(800.0f);
    const struct {
        SDVersion v;
        float sigma;
        int shift;
        float want;
    } cases[] = {
        {VERSION_SDXL, sigma999, 500, 500.0f},  {VERSION_SDXL, sigma3, 250, 1.0f},
        {VERSION_SDXL, sigma800, 2000, 999.0f}, {VERSION_Z_IMAGE, sigma250, 0, 750.0f},
        {VERSION_ANIMA, sigma250, 0, 0.25f},    {VERSION_HIDREAM_O1, sigma250, 0, 0.75f},
        {VERSION_SD1, sigma250, 0, 250.0f},
    };
    for (const auto& c : cases) {
        ctx.version                 = c.v;
        const std::vector<float> ts = prepare_sample_timesteps(ctx, c.sigma, c.shift);
        ASSERT_EQ(ts.size(), 1u);
        EXPECT_NEAR(ts[0], c.want, 2e-3f) << c.v << " shift " << c.shift;
    }

    // The shifted timestep's c_out; c_skip rescaled to the real c_in.
    ctx.version      = VERSION_SDXL;
    const auto real  = ctx.denoiser->get_scalings(sigma999);
    float c_skip     = real[0], c_out = real[1];
    adjust_sample_step_scalings(ctx, 500, {500.0f}, real[2], &c_skip, &c_out);
    const auto shifted = ctx.denoiser->get_scalings(ctx.denoiser->t_to_sigma(500.0f));
    EXPECT_FLOAT_EQ(c_out, shifted[1]);
    EXPECT_FLOAT_EQ(c_skip, real[2] * shifted[0] / shifted[2]);
}

TEST(StepTimestepsTest, PerFrameAndPerElementTimesteps) {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    {
        PipelineContext ctx;
        ctx.denoiser = sd1_denoiser();
        NamedRunner ti2v(backend, "Wan2.2-TI2V-5B"), s2v(backend, "Wan2.2-S2V-14B"), plain(backend, "unet");
        const sd::Tensor<float> latent({2, 2, 5, 48, 1});
        sd::Tensor<float> mask = sd::Tensor<float>::full({2, 2, 5, 1, 1}, 1.0f);
        mask.values()[0]       = 0.0f;  // frame 0 kept
        EXPECT_EQ(process_timesteps(ctx, &ti2v, {700.0f}, latent, mask, 1),
                  (std::vector<float>{0.0f, 700.0f, 700.0f, 700.0f, 700.0f}));
        EXPECT_EQ(process_timesteps(ctx, &s2v, {700.0f}, latent, mask, 1), std::vector<float>(5, 700.0f));
        EXPECT_EQ(process_timesteps(ctx, &plain, {700.0f}, latent, mask, 1), std::vector<float>{700.0f});

        auto sefi            = std::make_shared<SefiFlowDenoiser>();
        sefi->lead_timesteps = {900.0f, 600.0f};
        sefi->lag_timesteps  = {800.0f, 500.0f};
        ctx.denoiser         = sefi;
        EXPECT_EQ(process_timesteps(ctx, &plain, {1.0f}, latent, {}, 9), (std::vector<float>{600.0f, 500.0f}));
        EXPECT_EQ(process_timesteps(ctx, &plain, {1.0f}, latent, {}, -1), (std::vector<float>{900.0f, 800.0f}));
    }
    const sd::Tensor<float> latent({2, 1, 2, 128, 1});
    sd::Tensor<float> mask({2, 1, 2, 1, 1});
    mask.values() = {1.0f, 0.0f, 0.5f, 1.0f};
    EXPECT_EQ(process_ltxav_video_timesteps({0.8f}, latent, mask), (std::vector<float>{0.8f, 0.0f, 0.4f, 0.8f}));
    LogCapture log;
    EXPECT_EQ(process_ltxav_video_timesteps({0.8f}, latent, sd::Tensor<float>({2, 1, 3, 1, 1})),
              std::vector<float>{0.8f});
    EXPECT_TRUE(log.contains("unexpected LTXAV denoise mask shape for timestep processing", SD_LOG_WARN));
    ggml_backend_free(backend);
}

TEST(ModelPassTest, ControlsFollowTheConditionSide) {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    {
        auto runner  = std::make_shared<NamedRunner>(backend, "unet");
        auto control = std::make_shared<EchoControlNet>();
        PipelineContext ctx;
        ctx.version         = VERSION_SD1;
        ctx.denoiser        = sd1_denoiser();
        ctx.rng             = std::make_shared<PhiloxRNG>();
        ctx.sampler_rng     = ctx.rng;
        ctx.diffusion_model = runner;
        ctx.control_net     = control;
        SDCondition cond, uncond;
        cond.context   = sd::Tensor<float>::full({4, 1, 1}, 0.25f);
        uncond.context = sd::Tensor<float>::full({4, 1, 1}, -0.75f);
        SampleRequest r;
        r.diffusion_model  = runner;
        r.init_latent      = sd::Tensor<float>({2, 2, 4, 1});
        r.cond             = &cond;
        r.uncond           = &uncond;
        r.guidance.txt_cfg = 3.0f;
        r.guidance.img_cfg = 3.0f;
        r.control_hint     = sd::Tensor<float>::full({16, 16, 3, 1}, 0.5f);
        r.sigmas           = {1.0f, 0.5f, 0.0f};
        ASSERT_FALSE(sample(ctx, r).empty());
        EXPECT_EQ(runner->controls, (std::vector<float>{0.25f, -0.75f, 0.25f, -0.75f}));
        EXPECT_EQ(control->calls, 4);  // twice per step
        EXPECT_EQ(control->released, 1);
        for (size_t rec : runner->records) EXPECT_EQ(rec, 1u);  // the UNet record
        EXPECT_EQ(runner->frames, std::vector<int>(4, -1));

        // A failing adapter is logged and the passes run without controls.
        control->fail = true;
        runner->controls.clear();
        LogCapture log;
        ASSERT_FALSE(sample(ctx, r).empty());
        EXPECT_TRUE(log.contains("controlnet compute failed", SD_LOG_ERROR));
        EXPECT_EQ(runner->controls, std::vector<float>(4, -1.0f));

        // A motion module with three frames in the latent.
        ctx.motion_module_loaded = true;
        ctx.control_net.reset();
        r.control_hint = {};
        r.init_latent  = sd::Tensor<float>({2, 2, 4, 3});
        runner->frames.clear();
        ASSERT_FALSE(sample(ctx, r).empty());
        EXPECT_EQ(runner->frames, std::vector<int>(4, 3));
    }
    ggml_backend_free(backend);
}

}  // namespace
