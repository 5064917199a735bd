// Image input preparation: the image-to-image cut of the schedule, channel conversion, the
// reference-picture resize, the inpainting concat latents; and the decoding forms of the pipeline
// (layered latents, the model upscaler of the hires pass).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/tensor/tensor_ops.h"
#include "pipeline/image.h"
#include "pipeline/latent_geometry.h"
#include "pipeline_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace sd::pipeline;
using namespace pipeline_test;

struct Inputs {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    PipelineContext ctx;
    std::shared_ptr<FakeVAE> vae;
    explicit Inputs(SDVersion v) {
        vae                   = std::make_shared<FakeVAE>(v, backend);
        ctx.version           = v;
        ctx.n_threads         = 1;
        ctx.rng               = std::make_shared<PhiloxRNG>();
        ctx.sampler_rng       = ctx.rng;
        ctx.denoiser          = sd1_denoiser();
        ctx.first_stage_model = vae;
    }
    ~Inputs() {
        ctx.first_stage_model.reset();
        vae.reset();
        ggml_backend_free(backend);
    }
};

std::vector<uint8_t> grey(int w, int h, int c, uint8_t v) { return std::vector<uint8_t>(size_t(w) * h * c, v); }

TEST(ImageInputsTest, ImageToImageCutsTheSchedule) {
    Inputs h(VERSION_SD1);
    std::vector<uint8_t> px = grey(64, 64, 3, 128);
    const struct {
        float strength;
        int steps;
        size_t sigmas;
        int sample_steps;
    } cases[] = {{0.75f, 20, 17, 16}, {0.999f, 4, 5, 4}, {1.0f, 20, 21, 20}, {0.6f, 4, 4, 3}};
    for (const auto& c : cases) {
        ImageGenParams p;
        p.width                      = 64;
        p.height                     = 64;
        p.seed                       = 1;
        p.strength                   = c.strength;
        p.sample_params.sample_steps = c.steps;
        p.pictures.init_image        = {64, 64, 3, px.data()};
        GenerationRequest r(h.ctx, p);
        SamplePlan plan(h.ctx, p, r);
        const std::vector<float> full = plan.sigmas;
        auto prepared                 = prepare_image_latents(h.ctx, p, r, plan, RefImageParams{});
        ASSERT_TRUE(prepared.has_value());
        EXPECT_EQ(plan.sigmas.size(), c.sigmas) << c.strength;
        EXPECT_EQ(plan.sample_steps, c.sample_steps) << c.strength;
        EXPECT_EQ(plan.sigmas.back(), 0.0f);
        EXPECT_EQ(plan.sigmas.front(), full[full.size() - c.sigmas]);
        EXPECT_EQ(prepared->init_latent.shape(), (std::vector<int64_t>{8, 8, 4, 1}));
        EXPECT_EQ(prepared->denoise_mask.values(), std::vector<float>(64, 1.0f));
    }
}

TEST(ImageInputsTest, ChannelConversion) {
    const sd::Tensor<float> rgb = sd::Tensor<float>::full({2, 2, 3, 1}, 0.5f);
    EXPECT_EQ(ensure_image_tensor_channels(rgb, 4).shape(), (std::vector<int64_t>{2, 2, 4, 1}));
    EXPECT_EQ(ensure_image_tensor_channels(rgb, 4).values()[12], 1.0f);  // opaque alpha
    EXPECT_EQ(ensure_image_tensor_channels(sd::Tensor<float>({2, 2, 4, 1}), 3).shape()[2], 3);
    EXPECT_EQ(ensure_image_tensor_channels(sd::Tensor<float>::full({2, 2, 1, 1}, 0.25f), 4).values(),
              (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f,
                                  0.25f, 1.0f, 1.0f, 1.0f, 1.0f}));
    EXPECT_TRUE(ensure_image_tensor_channels({}, 3).empty());
    EXPECT_THROW(ensure_image_tensor_channels(sd::Tensor<float>({2, 2, 2, 1}), 3), std::invalid_argument);
}

TEST(ImageInputsTest, ReferencePicturesAreResizedToThePixelBudget) {
    Inputs h(VERSION_QWEN_IMAGE);
    std::vector<uint8_t> wide = grey(3000, 1000, 3, 90);
    sd_image_t refs[]         = {{3000, 1000, 3, wide.data()}};
    ImageGenParams p;
    p.width                     = 1024;
    p.height                    = 1024;
    p.seed                      = 1;
    p.pictures.ref_images       = refs;
    p.pictures.ref_images_count = 1;
    GenerationRequest r(h.ctx, p);
    SamplePlan plan(h.ctx, p, r);
    LogCapture log;
    auto prepared = prepare_image_latents(h.ctx, p, r, plan, RefImageParams{});
    ASSERT_TRUE(prepared.has_value());
    EXPECT_TRUE(log.contains("resize vae ref image 0 from 1000x3000 to 576x1760", SD_LOG_DEBUG));
    ASSERT_EQ(prepared->ref_latents.size(), 1u);
    EXPECT_EQ(prepared->ref_latents[0].shape(), (std::vector<int64_t>{220, 72, 4, 1}));
    EXPECT_EQ(prepared->ref_images[0].shape(), (std::vector<int64_t>{3000, 1000, 3, 1}));  // the conditioner's copy
    EXPECT_TRUE(log.contains("EDIT mode", SD_LOG_INFO));
}

TEST(ImageInputsTest, InpaintingConcatLatents) {
    // A mask whose right half regenerates.
    std::vector<uint8_t> init = grey(64, 64, 3, 200), mask(64 * 64, 0);
    for (int y = 0; y < 64; ++y)
        for (int x = 40; x < 64; ++x) mask[y * 64 + x] = 255;
    const struct {
        SDVersion v;
        int64_t concat, img_concat;
    } cases[] = {{VERSION_SD1_INPAINT, 5, 5}, {VERSION_FLUX_FILL, 4 + 64, 4 + 64}, {VERSION_FLEX_2, 9, 9}};
    for (const auto& c : cases) {
        Inputs h(c.v);
        ImageGenParams p;
        p.width               = 64;
        p.height              = 64;
        p.seed                = 1;
        p.strength            = 1.0f;
        p.pictures.init_image = {64, 64, 3, init.data()};
        p.pictures.mask_image = {64, 64, 1, mask.data()};
        GenerationRequest r(h.ctx, p);
        SamplePlan plan(h.ctx, p, r);
        auto prepared = prepare_image_latents(h.ctx, p, r, plan, RefImageParams{});
        ASSERT_TRUE(prepared.has_value()) << c.v;
        EXPECT_EQ(prepared->concat_latent.shape()[2], c.concat) << c.v;
        EXPECT_EQ(prepared->img_cond_concat_latent.shape()[2], c.img_concat) << c.v;
        // The denoise mask is dilated by one latent cell: cell 4 now regenerates too.
        const auto& dm = prepared->denoise_mask.values();
        EXPECT_EQ(dm[3], 0.0f) << c.v;
        EXPECT_EQ(dm[4], 1.0f) << c.v;
        if (c.v == VERSION_FLUX_FILL) {
            // Channel k of a cell holds the mask pixel (k mod 8, k / 8) of the cell: cell 5 spans x 40..47.
            const sd::Tensor<float>& cl = prepared->concat_latent;
            for (int k = 0; k < 64; ++k) EXPECT_EQ(cl.values()[((4 + k) * 8 + 0) * 8 + 5], 1.0f) << k;
            EXPECT_EQ(cl.values()[((4 + 0) * 8 + 0) * 8 + 4], 0.0f);
        }
        if (c.v == VERSION_SD1_INPAINT) {
            // Mask first, then the latent of the picture with the masked part grey.
            const sd::Tensor<float>& cl = prepared->concat_latent;
            EXPECT_EQ(cl.values()[5], 1.0f);
            EXPECT_EQ(cl.values()[4], 0.0f);
            EXPECT_NEAR(cl.values()[64 + 7], 0.0f, 1e-6f);  // grey 0.5 -> 0 in [-1, 1]
        }
    }
}

struct FourTimes : HiresImageUpscaler {
    bool load_from_file(const char*, int) override { return true; }
    void set_max_graph_vram_bytes(uint64_t) override {}
    sd::Tensor<float> upscale_tensor(const sd::Tensor<float>& picture) override {
        auto s = picture.shape();
        s[0] *= 4;
        s[1] *= 4;
        return sd::ops::interpolate(picture, s, sd::ops::InterpolateMode::Nearest);
    }
};

class EchoRunner : public DiffusionModelRunner {
public:
    explicit EchoRunner(ggml_backend_t backend)
        : DiffusionModelRunner(backend, "model.diffusion_model", std::make_shared<graph_test::RecordingManager>()) {}
    std::string describe() const override { return "echo"; }
    sd::Tensor<float> compute(int, const DiffusionParams& p) override { return *p.x * 0.1f; }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
};

struct RunResult {
    bool ok;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
};

RunResult run(PipelineContext& ctx, const ImageGenParams& p) {
    sd_image_t* images = nullptr;
    int count          = 0;
    RunResult r{generate_image(&ctx, &p, &images, &count), {}};
    for (int i = 0; i < count; ++i) {
        r.sizes.emplace_back(images[i].width, images[i].height);
        std::free(images[i].data);
    }
    std::free(images);
    return r;
}

TEST(ImageInputsTest, ModelUpscalerAndLayeredDecoding) {
    struct Cond : pipeline_test::StubConditioner {
        SDCondition get_learned_condition(int, const ConditionerParams&) override {
            SDCondition c;
            c.context = sd::Tensor<float>::full({4, 1, 1}, 0.1f);
            return c;
        }
    };
    {
        Inputs h(VERSION_SD1);
        h.ctx.diffusion_model  = std::make_shared<EchoRunner>(h.backend);
        h.ctx.cond_stage_model = std::make_shared<Cond>();
        h.ctx.make_hires_upscaler = [](int, bool, int) { return std::make_unique<FourTimes>(); };
        ImageGenParams p;
        p.width                      = 64;
        p.height                     = 64;
        p.seed                       = 3;
        p.sample_params.sample_steps = 2;
        p.hires.enabled              = true;
        p.hires.upscaler             = SD_HIRES_UPSCALER_MODEL;
        p.hires.model_path           = "upscaler.bin";
        p.hires.target_width         = 128;
        p.hires.denoising_strength   = 0.5f;
        const RunResult r                  = run(h.ctx, p);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.sizes, (std::vector<std::pair<uint32_t, uint32_t>>{{128, 128}}));
        h.ctx.diffusion_model.reset();
    }
    {
        Inputs h(VERSION_QWEN_IMAGE_LAYERED);
        h.ctx.diffusion_model  = std::make_shared<EchoRunner>(h.backend);
        h.ctx.cond_stage_model = std::make_shared<Cond>();
        ImageGenParams p;
        p.width                      = 64;
        p.height                     = 64;
        p.seed                       = 3;
        p.sample_params.sample_steps = 2;
        p.qwen_image_layers          = 3;
        const RunResult r                  = run(h.ctx, p);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.sizes.size(), 4u);  // one picture per layer
        h.ctx.diffusion_model.reset();
    }
}

}  // namespace
