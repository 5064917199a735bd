// Generation request and sampling plan: size alignment, seeds, guidance resolution, hires
// settings and schedule, custom sigmas, per-kind defaults.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/latent_geometry.h"
#include "pipeline/request.h"
#include "pipeline_test_util.h"
#include "support/golden_file.h"
#include "support/log_capture.h"

namespace {

using namespace sd::pipeline;
using namespace pipeline_test;

struct Ctx {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    PipelineContext ctx;
    explicit Ctx(SDVersion v) {
        ctx.version           = v;
        ctx.first_stage_model = std::make_shared<FakeVAE>(v, backend);
        ctx.denoiser          = sd1_denoiser();
    }
    ~Ctx() {
        ctx.first_stage_model.reset();
        ggml_backend_free(backend);
    }
};

ImageGenParams params(int w, int h) {
    ImageGenParams p;
    p.width  = w;
    p.height = h;
    p.seed   = 7;
    return p;
}

TEST(GenerationRequestTest, SizeAndSeed) {
    Ctx flux(VERSION_FLUX);
    LogCapture log;
    GenerationRequest r(flux.ctx, params(500, 500));
    EXPECT_EQ(r.width, 504);
    EXPECT_EQ(r.height, 504);
    EXPECT_TRUE(log.contains("align generation request up 500x500 to 504x504 (multiple=8)", SD_LOG_WARN));
    LogCapture quiet;
    GenerationRequest same(flux.ctx, params(512, 512));
    EXPECT_FALSE(quiet.contains("align"));
    Ctx sd1(VERSION_SD1);
    EXPECT_EQ(GenerationRequest(sd1.ctx, params(500, 520)).height, 576);

    // Rounding up past the int32 range leaves the side as it is (the pipeline refuses it).
    const GenerationRequest wide(sd1.ctx, params(INT32_MAX, 64));
    EXPECT_EQ(wide.width, INT32_MAX);
    EXPECT_EQ(wide.height, 64);

    ImageGenParams p = params(512, 512);
    p.seed           = -1;
    EXPECT_GE(GenerationRequest(sd1.ctx, p).seed, 0);
    p.seed = 0;
    EXPECT_EQ(GenerationRequest(sd1.ctx, p).seed, 0);
}

TEST(GenerationRequestTest, GuidanceResolution) {
    const struct {
        SDVersion v;
        float txt, img;
        bool refs;
        float want_img;
        bool uncond, img_uncond;
        const char* warning;
    } cases[] = {
        {VERSION_SDXL, 7.0f, INFINITY, false, 1.0f, true, false, nullptr},
        {VERSION_SDXL, 1.0f, INFINITY, false, 1.0f, false, false, nullptr},
        {VERSION_SD1, 7.0f, 1.5f, false, 1.0f, true, false, "3-conditioning CFG is not supported with this model"},
        {VERSION_SD1_PIX2PIX, 7.0f, 1.5f, false, 1.5f, true, true, nullptr},
        {VERSION_QWEN_IMAGE, 4.0f, 2.0f, true, 2.0f, true, true, nullptr},
        {VERSION_QWEN_IMAGE, 4.0f, 2.0f, false, 1.0f, true, false, "3-conditioning"},
        {VERSION_SD1, 0.0f, 1.0f, false, 1.0f, true, false, "unconditioned mode, images won't follow the prompt"},
        {VERSION_SD1, 0.5f, 1.0f, false, 1.0f, true, false, "cfg value out of expected range may produce unexpected"},
    };
    for (const auto& c : cases) {
        Ctx h(c.v);
        LogCapture log;
        sd_guidance_params_t g{};
        g.txt_cfg = c.txt;
        g.img_cfg = c.img;
        bool u = false, iu = false;
        GenerationRequest::resolve_guidance(h.ctx, &g, &u, &iu, c.refs, nullptr);
        EXPECT_EQ(g.img_cfg, c.want_img) << c.v << " " << c.img;
        EXPECT_EQ(u, c.uncond) << c.v;
        EXPECT_EQ(iu, c.img_uncond) << c.v;
        if (c.warning) { EXPECT_TRUE(log.contains(c.warning, SD_LOG_WARN)) << c.warning; }
        EXPECT_EQ(g.txt_cfg, c.txt);
    }
    Ctx flux(VERSION_FLUX);
    LogCapture log;
    ImageGenParams p                 = params(512, 512);
    p.sample_params.shifted_timestep = 100;
    EXPECT_EQ(GenerationRequest(flux.ctx, p).shifted_timestep, 0);
    EXPECT_TRUE(log.contains("timestep shifting is only supported for SDXL models!", SD_LOG_WARN));
}

// The published Wan defaults fill what a request leaves unset (not finite); a set value wins.
TEST(GenerationRequestTest, WanDefaultsForUnsetValues) {
    const struct {
        SDVersion v;
        bool two_experts;
        float shift, boundary, guidance;
    } cases[] = {
        {VERSION_WAN2, false, 5.0f, 0.875f, 7.0f},         // Wan 2.1 and single-model 2.2
        {VERSION_WAN2, true, 12.0f, 0.875f, 7.0f},         // Wan 2.2 A14B text-to-video
        {VERSION_WAN2_2_I2V, true, 5.0f, 0.900f, 7.0f},    // Wan 2.2 A14B image-to-video
        {VERSION_WAN2_2_TI2V, false, 5.0f, 0.875f, 7.0f},  // Wan 2.2 TI2V 5B
        {VERSION_WAN2_2_S2V, false, 3.0f, 0.875f, 4.5f},   // Wan 2.2 speech-to-video
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.v) + (c.two_experts ? " two experts" : ""));
        EXPECT_FLOAT_EQ(default_wan_flow_shift(c.v, c.two_experts), c.shift);
        EXPECT_FLOAT_EQ(default_high_noise_boundary(c.v), c.boundary);
        Ctx h(c.v);
        sd_guidance_params_t g{};
        g.txt_cfg = INFINITY;
        g.img_cfg = INFINITY;
        bool u = false, iu = false;
        GenerationRequest::resolve_guidance(h.ctx, &g, &u, &iu, false, nullptr);
        EXPECT_FLOAT_EQ(g.txt_cfg, c.guidance);
        EXPECT_TRUE(u);
        g.txt_cfg = 1.0f;
        u         = false;
        GenerationRequest::resolve_guidance(h.ctx, &g, &u, &iu, false, nullptr);
        EXPECT_FLOAT_EQ(g.txt_cfg, 1.0f);
        EXPECT_FALSE(u);
    }
    // The library's video defaults leave the step count, the guidance scale, the embedded guidance and
    // the boundary unset.
    sd_vid_gen_params_t v;
    sd_vid_gen_params_init(&v);
    EXPECT_EQ(v.sample_params.sample_steps, 0);
    EXPECT_TRUE(std::isinf(v.sample_params.guidance.txt_cfg));
    EXPECT_TRUE(std::isinf(v.sample_params.guidance.distilled_guidance));
    EXPECT_TRUE(std::isinf(v.high_noise_boundary));
}

TEST(GenerationRequestTest, HiresSettings) {
    Ctx h(VERSION_FLUX);
    auto hires = [&](sd_hires_params_t s) {
        ImageGenParams p = params(512, 512);
        p.hires          = s;
        return GenerationRequest(h.ctx, p).hires;
    };
    sd_hires_params_t base{};
    base.enabled            = true;
    base.upscaler           = SD_HIRES_UPSCALER_LATENT;
    base.scale              = 2.0f;
    base.denoising_strength = 0.5f;
    sd_hires_params_t r = hires(base);
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.target_width, 1024);
    EXPECT_EQ(r.target_height, 1024);
    sd_hires_params_t s = base;
    s.target_width      = 768;
    r                   = hires(s);
    EXPECT_EQ(r.target_height, 768);
    s       = base;
    s.scale = 0.0f;
    LogCapture log;
    EXPECT_FALSE(hires(s).enabled);
    EXPECT_TRUE(log.contains("hires scale must be positive when no target size is set, disabling hires"));
    s                    = base;
    s.denoising_strength = 0.0f;
    EXPECT_FLOAT_EQ(hires(s).denoising_strength, 0.0001f);
    s.denoising_strength = 3.0f;
    EXPECT_FLOAT_EQ(hires(s).denoising_strength, 1.0f);
    s          = base;
    s.upscaler = SD_HIRES_UPSCALER_MODEL;
    EXPECT_FALSE(hires(s).enabled);
    EXPECT_TRUE(log.contains("hires model upscaler requires a model path, disabling hires"));
    s          = base;
    s.upscaler = static_cast<sd_hires_upscaler_t>(12);
    EXPECT_FALSE(hires(s).enabled);
    EXPECT_TRUE(log.contains("hires upscaler '12' is invalid, disabling hires"));
    s       = base;
    s.scale = 1e9f;  // a target no picture could have
    EXPECT_FALSE(hires(s).enabled);
    float one[]           = {1.0f};
    s                     = base;
    s.custom_sigmas       = one;
    s.custom_sigmas_count = 1;
    r                     = hires(s);
    EXPECT_EQ(r.custom_sigmas_count, 0);
    EXPECT_TRUE(log.contains("hires custom sigmas requires at least two values, ignoring custom sigmas"));
    s.target_width = 1000;  // aligned up to the kind's multiple
    EXPECT_EQ(hires(s).target_width, 1000);
    Ctx sd1(VERSION_SD1);
    ImageGenParams p = params(512, 512);
    p.hires          = s;
    EXPECT_EQ(GenerationRequest(sd1.ctx, p).hires.target_width, 1024);
}

// The default schedules of the families whose published pipelines shape their own, at 1024 x 1024
// (4096 tokens), against tools/gen_family_schedule_goldens.py: Qwen Image, Krea 2 (base with
// guidance, distilled without), Z-Image and Lens.
TEST(SamplePlanTest, PublishedDefaultSchedules) {
    const auto goldens = load_golden_file("family_schedule_goldens.txt");
    const struct {
        SDVersion v;
        float cfg;
        const char* key;
        std::vector<int> steps;
    } cases[] = {{VERSION_QWEN_IMAGE, 4.0f, "qwen_image_1024_", {4, 20}},
                 {VERSION_KREA2, 4.0f, "krea2_base_1024_", {4, 20}},
                 {VERSION_KREA2, 1.0f, "krea2_distilled_1024_", {4, 20}},
                 {VERSION_Z_IMAGE, 1.0f, "z_image_1024_", {4, 20}},
                 {VERSION_LENS, 4.0f, "lens_1024_", {4, 50}}};
    for (const auto& c : cases) {
        for (int n : c.steps) {
            const std::string key = c.key + std::to_string(n);
            SCOPED_TRACE(key);
            Ctx h(c.v);
            h.ctx.denoiser = std::make_shared<DiscreteFlowDenoiser>();
            ImageGenParams p                   = params(1024, 1024);
            p.sample_params.sample_steps       = n;
            p.sample_params.guidance.txt_cfg   = c.cfg;
            p.sample_params.sample_method      = EULER_SAMPLE_METHOD;
            GenerationRequest r(h.ctx, p);
            SamplePlan plan(h.ctx, p, r);
            const std::vector<double>& want = goldens.at(key);
            ASSERT_EQ(plan.sigmas.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(plan.sigmas[i], want[i], 2e-6) << "sigma " << i;
        }
    }
}

// Each family's defaults where a request leaves them unset, against the published pipelines
// (tools/gen_family_schedule_goldens.py, its "guidance_<family>" and "defaults" lines): the text
// guidance scale, the reference picture's scale and the embedded guidance, and the default
// schedules of ERNIE Image (linear 1 .. 1/n under its shift 4) and of Qwen Image Layered (mu 2.5
// from a 640 x 640 reference picture's 1600 tokens). A request's own value wins over each.
TEST(SamplePlanTest, PublishedFamilyDefaults) {
    const auto goldens              = load_golden_file("family_schedule_goldens.txt");
    const std::vector<double>& want = goldens.at("defaults");
    ASSERT_EQ(want.size(), 8u);
    const struct {
        SDVersion v;
        bool chroma;
        const char* family;  // its "guidance_" line
        float flow_shift;    // the kind's default shift, as the engine sets it
        const char* schedule;
        std::vector<int> steps;
    } cases[] = {
        {VERSION_ERNIE_IMAGE, false, "ernie_image", 4.0f, "ernie_image_", {8, 20, 50}},
        {VERSION_FLUX, true, "chroma", INFINITY, nullptr, {}},
        {VERSION_FLUX2_KLEIN, false, "flux2_klein", INFINITY, nullptr, {}},
        {VERSION_PIXART, false, "pixart", INFINITY, nullptr, {}},
        {VERSION_SD3, false, "sd3", 3.0f, nullptr, {}},
        {VERSION_QWEN_IMAGE_LAYERED, false, "qwen_image_layered", 3.0f, "qwen_layered_640_", {4, 20, 50}},
        {VERSION_QWEN_IMAGE, false, "qwen_image", 3.0f, nullptr, {}},
        {VERSION_FLUX, false, "flux", INFINITY, nullptr, {}},  // Flux files without Chroma's approximator
        {VERSION_FLUX_FILL, false, "flux_fill", INFINITY, nullptr, {}},
        {VERSION_FLUX_CONTROLS, false, "flux_controls", INFINITY, nullptr, {}},
        {VERSION_FLUX2, false, "flux2", INFINITY, nullptr, {}},
        {VERSION_Z_IMAGE, false, "z_image", 3.0f, nullptr, {}},
        {VERSION_KREA2, false, "krea2", INFINITY, nullptr, {}},
        {VERSION_OVIS_IMAGE, false, "ovis_image", INFINITY, nullptr, {}},
        {VERSION_LONGCAT_IMAGE, false, "longcat_image", INFINITY, nullptr, {}},
        {VERSION_BOOGU_IMAGE, false, "boogu_image", INFINITY, nullptr, {}},
        {VERSION_SD1, false, "sd1", INFINITY, nullptr, {}},
        {VERSION_SD1_INPAINT, false, "sd1", INFINITY, nullptr, {}},
        {VERSION_SD1_TINY_UNET, false, "sd1", INFINITY, nullptr, {}},
        {VERSION_SD1_PIX2PIX, false, "sd1_pix2pix", INFINITY, nullptr, {}},
        {VERSION_SD2, false, "sd2", INFINITY, nullptr, {}},
        {VERSION_SD2_INPAINT, false, "sd2", INFINITY, nullptr, {}},
        {VERSION_SD2_TINY_UNET, false, "sd2", INFINITY, nullptr, {}},
        {VERSION_SDXL, false, "sdxl", INFINITY, nullptr, {}},
        {VERSION_SDXL_VEGA, false, "sdxl", INFINITY, nullptr, {}},
        {VERSION_SDXL_SSD1B, false, "sdxl", INFINITY, nullptr, {}},
        {VERSION_SDXL_INPAINT, false, "sdxl_inpaint", INFINITY, nullptr, {}},
        {VERSION_SDXL_PIX2PIX, false, "sdxl_pix2pix", INFINITY, nullptr, {}},
        {VERSION_ANIMA, false, "other", INFINITY, nullptr, {}},
        {VERSION_FLUX2_KLEIN, true, "other", INFINITY, nullptr, {}},  // no Chroma row of its own
    };
    std::vector<uint8_t> pixels(640 * 640 * 4, 128);
    sd_image_t reference{640, 640, 4, pixels.data()};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(model_version_to_str[c.v]) + (c.chroma ? " (Chroma)" : ""));
        const std::vector<double>& g = goldens.at(std::string("guidance_") + c.family);
        ASSERT_EQ(g.size(), 3u);
        const float txt = static_cast<float>(g[0]), img = static_cast<float>(g[1]), embedded = static_cast<float>(g[2]);
        Ctx h(c.v);
        h.ctx.chroma             = c.chroma;
        h.ctx.denoiser           = std::make_shared<DiscreteFlowDenoiser>();
        h.ctx.default_flow_shift = c.flow_shift;
        EXPECT_FLOAT_EQ(default_guidance_scale(c.v, c.chroma), txt);
        EXPECT_FLOAT_EQ(default_embedded_guidance(c.v, c.chroma), embedded);
        ImageGenParams p = params(640, 640);
        if (c.v == VERSION_QWEN_IMAGE_LAYERED || c.v == VERSION_SD1_PIX2PIX || c.v == VERSION_SDXL_PIX2PIX) {
            p.pictures.ref_images       = &reference;
            p.pictures.ref_images_count = 1;
        }
        // Unset, as the library's image defaults leave them.
        ASSERT_TRUE(std::isinf(p.sample_params.guidance.txt_cfg));
        ASSERT_TRUE(std::isinf(p.sample_params.guidance.img_cfg));
        ASSERT_TRUE(std::isinf(p.sample_params.guidance.distilled_guidance));
        const GenerationRequest unset(h.ctx, p);
        EXPECT_FLOAT_EQ(unset.guidance.txt_cfg, txt);
        EXPECT_FLOAT_EQ(unset.guidance.img_cfg, img);
        EXPECT_FLOAT_EQ(unset.guidance.distilled_guidance, embedded);
        // One pass per step exactly where the family runs without classifier-free guidance.
        EXPECT_EQ(unset.use_uncond, txt != img);
        EXPECT_EQ(unset.use_img_uncond, img != 1.0f);
        p.sample_params.guidance.txt_cfg            = 2.5f;
        p.sample_params.guidance.distilled_guidance = 2.0f;
        if (img != 1.0f) p.sample_params.guidance.img_cfg = 1.25f;
        const GenerationRequest own(h.ctx, p);
        EXPECT_FLOAT_EQ(own.guidance.txt_cfg, 2.5f);
        EXPECT_FLOAT_EQ(own.guidance.distilled_guidance, 2.0f);
        EXPECT_FLOAT_EQ(own.guidance.img_cfg, img != 1.0f ? 1.25f : 1.0f);
        if (c.schedule == nullptr) continue;

        set_flow_shift(h.ctx, p.sample_params.flow_shift);
        const GenerationRequest r(h.ctx, p);
        if (c.v == VERSION_QWEN_IMAGE_LAYERED) {
            EXPECT_EQ(r.reference_tokens, 1600);
            EXPECT_NEAR(std::sqrt(static_cast<double>(r.reference_tokens) / 256.0), want[7], 1e-12);
        }
        for (int n : c.steps) {
            const std::string key = c.schedule + std::to_string(n);
            SCOPED_TRACE(key);
            p.sample_params.sample_steps  = n;
            p.sample_params.sample_method = EULER_SAMPLE_METHOD;
            const SamplePlan plan(h.ctx, p, r);
            const std::vector<double>& levels = goldens.at(key);
            ASSERT_EQ(plan.sigmas.size(), levels.size());
            for (size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(plan.sigmas[i], levels[i], 2e-6) << "sigma " << i;
        }
        // A request's scheduler replaces the family's schedule.
        const std::vector<float> family = SamplePlan(h.ctx, p, r).sigmas;
        p.sample_params.scheduler       = DISCRETE_SCHEDULER;
        EXPECT_NE(SamplePlan(h.ctx, p, r).sigmas, family);
    }

    // ERNIE Image under a request's flow shift: the same levels under that shift.
    Ctx ernie(VERSION_ERNIE_IMAGE);
    ernie.ctx.denoiser           = std::make_shared<DiscreteFlowDenoiser>();
    ernie.ctx.default_flow_shift = 4.0f;
    ImageGenParams p              = params(640, 640);
    p.sample_params.flow_shift    = 2.0f;
    p.sample_params.sample_steps  = 4;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    set_flow_shift(ernie.ctx, p.sample_params.flow_shift);
    const GenerationRequest r(ernie.ctx, p);
    const SamplePlan plan(ernie.ctx, p, r);
    const std::vector<float> shifted = {1.0f, 1.5f / 1.75f, 1.0f / 1.5f, 0.5f / 1.25f, 0.0f};  // 2t / (1 + t)
    ASSERT_EQ(plan.sigmas.size(), shifted.size());
    for (size_t i = 0; i < shifted.size(); ++i) EXPECT_NEAR(plan.sigmas[i], shifted[i], 1e-6f) << i;

    // A huge Layered reference kept at its size still gives a finite schedule that never rises.
    Ctx layered(VERSION_QWEN_IMAGE_LAYERED);
    layered.ctx.denoiser          = std::make_shared<DiscreteFlowDenoiser>();
    sd_image_t huge{200000, 200000, 4, pixels.data()};  // only its size is read here
    ImageGenParams q              = params(640, 640);
    q.pictures.ref_images         = &huge;
    q.pictures.ref_images_count   = 1;
    q.ref_image_args              = "resize_before_vae=false";
    q.sample_params.sample_steps  = 4;
    q.sample_params.sample_method = EULER_SAMPLE_METHOD;
    const GenerationRequest big(layered.ctx, q);
    EXPECT_EQ(big.reference_tokens, int64_t{12500} * 12500);
    const SamplePlan far(layered.ctx, q, big);
    ASSERT_EQ(far.sigmas.size(), 5u);
    for (size_t i = 0; i + 1 < far.sigmas.size(); ++i) {
        EXPECT_TRUE(std::isfinite(far.sigmas[i])) << i;
        EXPECT_GE(far.sigmas[i], far.sigmas[i + 1]) << i;
    }
    EXPECT_EQ(far.sigmas.back(), 0.0f);
}

TEST(SamplePlanTest, ScheduleStepsAndDefaults) {
    Ctx h(VERSION_SD1);
    ImageGenParams p = params(512, 512);
    GenerationRequest r(h.ctx, p);
    SamplePlan plan(h.ctx, p, r);
    EXPECT_EQ(plan.sample_method, EULER_A_SAMPLE_METHOD);
    EXPECT_EQ(plan.sigmas.size(), 21u);
    EXPECT_FLOAT_EQ(plan.eta, 1.0f);

    float custom[11];
    for (int i = 0; i < 11; ++i) custom[i] = 10.0f - static_cast<float>(i);
    p.sample_params.custom_sigmas       = custom;
    p.sample_params.custom_sigmas_count = 11;
    LogCapture log;
    SamplePlan c(h.ctx, p, r);
    EXPECT_EQ(c.total_steps, 10);
    EXPECT_EQ(c.sample_steps, 10);
    EXPECT_TRUE(log.contains("total_steps != custom_sigmas_count - 1, set sample_steps to 10", SD_LOG_WARN));
    p.sample_params.sample_steps = 4;
    SamplePlan four(h.ctx, p, r);
    EXPECT_EQ(four.total_steps, 10);
    EXPECT_EQ(four.sample_steps, 4);

    sd_hires_params_t hires{};
    hires.denoising_strength = 0.5f;
    int count                = -1;
    const auto sig = make_hires_sigma_schedule(h.ctx, hires, p.sample_params, EULER_SAMPLE_METHOD, 20, 4096, &count);
    EXPECT_EQ(sig.size(), 22u);
    EXPECT_EQ(count, 40);
    hires.denoising_strength = 1.0f;
    EXPECT_EQ(make_hires_sigma_schedule(h.ctx, hires, p.sample_params, EULER_SAMPLE_METHOD, 20, 4096, &count).size(),
              21u);

    const struct {
        SDVersion v;
        sample_method_t method;
        scheduler_t scheduler;
    } defaults[] = {{VERSION_SD1, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER},
                    {VERSION_FLUX, EULER_SAMPLE_METHOD, FLUX_SCHEDULER},
                    {VERSION_FLUX2, EULER_SAMPLE_METHOD, FLUX2_SCHEDULER},
                    {VERSION_PID, LCM_SAMPLE_METHOD, LCM_SCHEDULER},
                    {VERSION_ESRGAN, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER},
                    {VERSION_LTXAV, EULER_SAMPLE_METHOD, LTX2_SCHEDULER}};
    for (const auto& d : defaults) {
        PipelineContext ctx;
        ctx.version = d.v;
        EXPECT_EQ(default_sample_method(&ctx), d.method) << d.v;
        EXPECT_EQ(default_scheduler(&ctx, default_sample_method(&ctx)), d.scheduler) << d.v;
    }
    EXPECT_EQ(default_sample_method(nullptr), EULER_A_SAMPLE_METHOD);
    EXPECT_EQ(default_scheduler(nullptr, DDIM_TRAILING_SAMPLE_METHOD), SIMPLE_SCHEDULER);
    PipelineContext edm;
    edm.denoiser = std::make_shared<EDMVDenoiser>();
    EXPECT_EQ(default_scheduler(&edm, LCM_SAMPLE_METHOD), EXPONENTIAL_SCHEDULER);
    PipelineContext hidream;
    hidream.version = VERSION_HIDREAM_O1;
    EXPECT_FLOAT_EQ(resolve_eta(hidream, INFINITY, EULER_SAMPLE_METHOD), 8.0f);
    EXPECT_FLOAT_EQ(resolve_eta(hidream, 0.25f, EULER_SAMPLE_METHOD), 0.25f);
    EXPECT_STREQ(sampling_methods_str[DDIM_TRAILING_SAMPLE_METHOD], "DDIM \"trailing\"");
}

}  // namespace
