// The image pipeline from a request record to pictures, on a counting network, a network-free
// autoencoder and a prompt encoder that writes the prompt's length into its context: batches and
// seeds, image-to-image, inpainting, instruct-pix2pix, cancellation, the hires pass, refused kinds
// and bounds; and one whole text-to-image run on the small SD 1.x UNet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "pipeline/image.h"
#include "pipeline/latent_geometry.h"
#include "pipeline_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace sd::pipeline;
using namespace pipeline_test;

// out = 0.1 * x + context[0]; records what every pass received.
class RecordingRunner : public DiffusionModelRunner {
public:
    explicit RecordingRunner(ggml_backend_t backend)
        : DiffusionModelRunner(backend, "model.diffusion_model", std::make_shared<graph_test::RecordingManager>()) {}
    std::string describe() const override { return "recording"; }
    sd::Tensor<float> compute(int, const DiffusionParams& p) override {
        ++calls;
        concat_channels.push_back(p.c_concat != nullptr ? p.c_concat->shape()[2] : 0);
        contexts.push_back(p.context != nullptr ? p.context->values()[0] : -1.0f);
        const auto* unet = diffusion_extra_or_null<UNetExtraParams>(p);
        ip_tokens.push_back(unet != nullptr && unet->ip_tokens != nullptr ? unet->ip_tokens->values()[0] : -1.0f);
        if (on_call) on_call(calls);
        sd::Tensor<float> out = *p.x;
        const float c         = p.context != nullptr ? p.context->values()[0] : 0.0f;
        for (auto& v : out.values()) v = 0.1f * v + c;
        return out;
    }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
    int calls = 0;
    std::vector<int64_t> concat_channels;
    std::vector<float> contexts;
    std::vector<float> ip_tokens;  // first value of the image tokens of each pass, -1 without
    std::function<void(int)> on_call;
};

class PromptLengthConditioner : public StubConditioner {
public:
    SDCondition get_learned_condition(int, const ConditionerParams& p) override {
        ++calls;
        zero_flags.push_back(p.zero_out_masked);
        SDCondition c;
        c.context = sd::Tensor<float>::full({8, 2, 1}, 0.01f * static_cast<float>(p.text.size()));
        return c;
    }
    int calls = 0;
    std::vector<bool> zero_flags;
};

struct Pipeline {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    PipelineContext ctx;
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>(backend);
    std::shared_ptr<FakeVAE> vae;
    std::shared_ptr<PromptLengthConditioner> conditioner = std::make_shared<PromptLengthConditioner>();
    explicit Pipeline(SDVersion v = VERSION_SD1) {
        vae                   = std::make_shared<FakeVAE>(v, backend);
        ctx.version           = v;
        ctx.n_threads         = 1;
        ctx.rng               = std::make_shared<PhiloxRNG>();
        ctx.sampler_rng       = ctx.rng;
        ctx.denoiser          = sd1_denoiser();
        ctx.diffusion_model   = runner;
        ctx.first_stage_model = vae;
        ctx.cond_stage_model  = conditioner;
    }
    ~Pipeline() {
        ctx.diffusion_model.reset();
        ctx.first_stage_model.reset();
        runner.reset();
        vae.reset();
        ggml_backend_free(backend);
    }
    ImageGenParams request(int steps = 3) {
        ImageGenParams p;
        p.prompt                          = "a lighthouse";
        p.negative_prompt                 = "fog";
        p.width                           = 64;
        p.height                          = 64;
        p.seed                            = 7;
        p.sample_params.sample_steps      = steps;
        p.sample_params.sample_method     = EULER_SAMPLE_METHOD;
        p.sample_params.guidance.txt_cfg  = 4.0f;
        return p;
    }
    struct Result {
        bool ok = false;
        std::vector<std::vector<uint8_t>> pictures;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
    };
    Result run(const ImageGenParams& p) {
        Result r;
        sd_image_t* images = nullptr;
        int count          = -1;
        r.ok               = generate_image(&ctx, &p, &images, &count);
        for (int i = 0; i < count; ++i) {
            const size_t n = images[i].width * images[i].height * images[i].channel;
            r.pictures.emplace_back(images[i].data, images[i].data + n);
            r.sizes.emplace_back(images[i].width, images[i].height);
            std::free(images[i].data);
        }
        std::free(images);
        if (!r.ok) { EXPECT_EQ(count, 0); }
        return r;
    }
};

struct Picture {
    std::vector<uint8_t> bytes;
    sd_image_t image() { return {64, 64, 3, bytes.data()}; }
};

// 64x64 RGB; each 8x8 cell one grey value, so the autoencoder keeps it exactly.
Picture cell_picture() {
    Picture p;
    p.bytes.resize(64 * 64 * 3);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) p.bytes[(y * 64 + x) * 3 + c] = static_cast<uint8_t>(40 + 20 * (x / 8));
    return p;
}

TEST(ImagePipelineTest, BatchSeedsAndReproducibility) {
    Pipeline h;
    LogCapture log;
    ImageGenParams p = h.request();
    p.batch_count    = 2;
    const auto a     = h.run(p);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.pictures.size(), 2u);
    EXPECT_EQ(a.sizes[0], (std::pair<uint32_t, uint32_t>{64, 64}));
    EXPECT_TRUE(log.contains("generating image: 1/2 - seed 7", SD_LOG_INFO));
    EXPECT_TRUE(log.contains("generating image: 2/2 - seed 8", SD_LOG_INFO));
    EXPECT_NE(a.pictures[0], a.pictures[1]);
    EXPECT_EQ(h.runner->calls, 2 * 3 * 2);  // pictures x steps x (cond, uncond)
    EXPECT_EQ(h.runner->contexts[0], 0.01f * 12);  // prompt
    EXPECT_EQ(h.runner->contexts[1], 0.01f * 3);   // negative prompt
    const auto b = h.run(p);
    EXPECT_EQ(a.pictures, b.pictures);

    h.runner->calls                 = 0;
    p.batch_count                   = 1;
    p.sample_params.guidance.txt_cfg = 1.0f;
    EXPECT_TRUE(h.run(p).ok);
    EXPECT_EQ(h.runner->calls, 3);  // one pass per step
}

TEST(ImagePipelineTest, NegativeConditionEncoding) {
    Pipeline xl(VERSION_SDXL);
    ImageGenParams p   = xl.request();
    p.negative_prompt  = "";
    ASSERT_TRUE(xl.run(p).ok);
    EXPECT_EQ(xl.conditioner->zero_flags, (std::vector<bool>{false, true}));  // empty negative: zeroed context
    Pipeline sd1;
    p.sample_params.guidance.txt_cfg = 1.0f;  // no negative pass is needed
    ASSERT_TRUE(sd1.run(p).ok);
    EXPECT_EQ(sd1.conditioner->calls, 1);
}

TEST(ImagePipelineTest, ImageToImageRunsTheEncoderAndTheCutSchedule) {
    Pipeline h;
    Picture init     = cell_picture();
    ImageGenParams p = h.request(4);
    p.pictures.init_image = init.image();
    p.strength            = 0.6f;
    LogCapture log;
    std::vector<int> steps;
    sd_set_progress_callback([](int step, int, float, void* d) { static_cast<std::vector<int>*>(d)->push_back(step); },
                             &steps);
    const auto r = h.run(p);
    sd_set_progress_callback(nullptr, nullptr);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(log.contains("target t_enc is 2 steps", SD_LOG_INFO));
    EXPECT_EQ(h.vae->encodes, 1);
    EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ImagePipelineTest, InpaintingKeepsTheRegionOutsideTheMask) {
    Pipeline h(VERSION_SD1_INPAINT);
    Picture init = cell_picture();
    Picture mask;
    mask.bytes.assign(64 * 64, 0);
    for (int y = 0; y < 64; ++y)
        for (int x = 32; x < 64; ++x) mask.bytes[y * 64 + x] = 255;
    ImageGenParams p          = h.request();
    p.pictures.init_image     = init.image();
    p.pictures.mask_image     = {64, 64, 1, mask.bytes.data()};
    p.strength                = 1.0f;
    const auto r              = h.run(p);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.pictures.size(), 1u);
    // Cells 0..2 lie outside the dilated mask: the starting picture comes back.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 24; ++x)
            EXPECT_NEAR(r.pictures[0][(y * 64 + x) * 3], init.bytes[(y * 64 + x) * 3], 1) << x << "," << y;
    EXPECT_NE(r.pictures[0][(10 * 64 + 60) * 3], init.bytes[(10 * 64 + 60) * 3]);
    for (int64_t c : h.runner->concat_channels) EXPECT_EQ(c, 5);  // mask + masked latent
}

TEST(ImagePipelineTest, InstructPix2PixRunsImageGuidance) {
    Pipeline h(VERSION_SD1_PIX2PIX);
    Picture ref                      = cell_picture();
    sd_image_t refs[]                = {ref.image()};
    ImageGenParams p                 = h.request();
    p.pictures.ref_images            = refs;
    p.pictures.ref_images_count      = 1;
    p.sample_params.guidance.img_cfg = 1.5f;
    ASSERT_TRUE(h.run(p).ok);
    EXPECT_EQ(h.runner->calls, 3 * 3);  // cond, uncond and image guidance every step

    // Without a reference: a black one and no image guidance.
    LogCapture log;
    h.runner->calls             = 0;
    p.pictures.ref_images       = nullptr;
    p.pictures.ref_images_count = 0;
    ASSERT_TRUE(h.run(p).ok);
    EXPECT_TRUE(log.contains("This model needs at least one reference image; using an empty reference", SD_LOG_WARN));
}

TEST(ImagePipelineTest, Cancellation) {
    {
        Pipeline h;
        LogCapture log;
        ImageGenParams p = h.request();
        p.batch_count    = 4;
        h.runner->on_call = [&](int call) {
            if (call == 7) h.ctx.cancel_mode.store(SD_CANCEL_NEW_ONLY);  // inside the second picture
        };
        const auto r = h.run(p);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.pictures.size(), 2u);
        EXPECT_TRUE(log.contains("cancelling new latent generation, returning 2/4 completed latents", SD_LOG_INFO));
        EXPECT_TRUE(log.contains("decoding 2/4 latents", SD_LOG_INFO));
    }
    {
        Pipeline h;
        ImageGenParams p  = h.request();
        p.batch_count     = 2;
        h.runner->on_call = [&](int call) {
            if (call == 3) h.ctx.cancel_mode.store(SD_CANCEL_ALL);
        };
        EXPECT_FALSE(h.run(p).ok);
        EXPECT_EQ(h.runner->calls, 4);  // the step in progress finishes, nothing after it
        // The next request starts with the cancel mode reset.
        h.runner->on_call = nullptr;
        EXPECT_TRUE(h.run(p).ok);
    }
}

TEST(ImagePipelineTest, HiresPass) {
    Pipeline h;
    ImageGenParams p           = h.request();
    p.hires.enabled            = true;
    p.hires.upscaler           = SD_HIRES_UPSCALER_LATENT;
    p.hires.scale              = 2.0f;
    p.hires.denoising_strength = 0.5f;
    p.batch_count              = 2;
    LogCapture log;
    const auto r = h.run(p);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.pictures.size(), 2u);
    EXPECT_EQ(r.sizes[0], (std::pair<uint32_t, uint32_t>{128, 128}));
    EXPECT_TRUE(log.contains("hires Latent upscale 8x8 -> 16x16", SD_LOG_INFO));
    EXPECT_TRUE(log.contains("hires fix: scheduler_steps=6, denoising_strength=0.50, sigma_sched_size=5", SD_LOG_INFO));

    // A picture upscaler decodes, resizes and encodes again.
    p.hires.upscaler = SD_HIRES_UPSCALER_NEAREST;
    p.batch_count    = 1;
    const int before = h.vae->encodes;
    ASSERT_TRUE(h.run(p).ok);
    EXPECT_EQ(h.vae->encodes, before + 1);
    // The model upscaler without a maker cannot load.
    p.hires.upscaler   = SD_HIRES_UPSCALER_MODEL;
    p.hires.model_path = "/nonexistent/upscaler.gguf";
    LogCapture log2;
    EXPECT_FALSE(h.run(p).ok);
    EXPECT_TRUE(log2.contains("load hires model upscaler failed", SD_LOG_ERROR));
}

TEST(ImagePipelineTest, RefusedKindsAndBadPictures) {
    Pipeline wan(VERSION_WAN2);
    LogCapture log;
    EXPECT_FALSE(wan.run(wan.request()).ok);
    EXPECT_TRUE(log.contains("Wan 2.x cannot be run with generate_image(); use generate_video()", SD_LOG_ERROR));
    EXPECT_FALSE(sd::pipeline::generate_image(nullptr, nullptr, nullptr, nullptr));
    // Step counts and sizes out of bounds are refused before any network runs.
    Pipeline sd1;
    std::vector<float> one_sigma = {1.0f};
    const struct {
        std::function<void(ImageGenParams&)> change;
        const char* message;
    } bounds[] = {
        {[](ImageGenParams& p) { p.height = 0; }, "the picture size 64x0 is outside 1 to 16384 pixels a side"},
        {[](ImageGenParams& p) { p.width = -64; }, "the picture size -64x64 is outside 1 to 16384 pixels a side"},
        {[](ImageGenParams& p) { p.width = INT32_MAX; },
         "the picture size 2147483647x64 is outside 1 to 16384 pixels a side"},
        {[](ImageGenParams& p) { p.height = 16385; }, "the picture size 64x16385 is outside 1 to 16384 pixels a side"},
        {[](ImageGenParams& p) { p.sample_params.sample_steps = 0; },
         "the number of sampling steps must be from 1 to 10000, not 0"},
        {[](ImageGenParams& p) { p.sample_params.sample_steps = -2; },
         "the number of sampling steps must be from 1 to 10000, not -2"},
        {[](ImageGenParams& p) { p.sample_params.sample_steps = INT32_MAX; },
         "the number of sampling steps must be from 1 to 10000, not 2147483647"},
        {[&](ImageGenParams& p) {
             p.sample_params.custom_sigmas       = one_sigma.data();
             p.sample_params.custom_sigmas_count = 1;
         },
         "the number of sampling steps must be from 1 to 10000, not 0"},
    };
    for (const auto& b : bounds) {
        ImageGenParams p = sd1.request();
        b.change(p);
        LogCapture bounds_log;
        EXPECT_FALSE(sd1.run(p).ok) << b.message;
        EXPECT_TRUE(bounds_log.contains(b.message, SD_LOG_ERROR)) << b.message;
        EXPECT_EQ(sd1.conditioner->calls, 0) << b.message;
        EXPECT_EQ(sd1.runner->calls, 0) << b.message;
    }

    // A two-channel reference picture cannot become three channels: the request fails, the process goes on.
    Pipeline h(VERSION_FLUX);
    h.ctx.denoiser = std::make_shared<FluxFlowDenoiser>();
    std::vector<uint8_t> two(64 * 64 * 2, 100);
    sd_image_t refs[]           = {{64, 64, 2, two.data()}};
    ImageGenParams p            = h.request();
    p.pictures.ref_images       = refs;
    p.pictures.ref_images_count = 1;
    LogCapture log2;
    EXPECT_FALSE(h.run(p).ok);
    EXPECT_TRUE(log2.contains("cannot convert image tensor from 2 to 3 channels", SD_LOG_ERROR));
}

// The IP-Adapter's tokens are made from its picture as the preprocessing rules leave it, with the
// request's strength, and reach the UNet passes: the conditional tokens with the prompt, the
// unconditional ones with the negative prompt.
TEST(ImagePipelineTest, IpAdapterTokensComeFromThePreprocessedPicture) {
    Pipeline h;
    Picture pic = cell_picture();
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    std::vector<float> strengths;
    std::vector<uint8_t> first_row;
    h.ctx.compute_ip_adapter_tokens = [&](const sd_image_t& image, float strength) {
        seen.emplace_back(image.width, image.height);
        strengths.push_back(strength);
        first_row.assign(image.data, image.data + image.width * image.channel);
        h.ctx.ip_adapter_tokens = {sd::Tensor<float>::full({8, 4, 1}, 0.5f), sd::Tensor<float>::full({8, 4, 1}, 0.25f)};
        h.ctx.ip_adapter_scale  = strength;
    };
    ImageGenParams p                = h.request(1);
    p.pictures.ip_adapter_image     = pic.image();
    p.pictures.preprocess_rules     = "target=ip-adapter,width=16,height=8,filter=nearest-exact";
    p.ip_adapter_strength           = 0.7f;
    ASSERT_TRUE(h.run(p).ok);
    ASSERT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{16, 8}}));
    EXPECT_EQ(strengths, std::vector<float>{0.7f});
    // Each 8x8 cell of the picture becomes 2 pixels of the row.
    ASSERT_EQ(first_row.size(), 16u * 3u);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(first_row[3 * x], static_cast<uint8_t>(40 + 20 * (x / 2))) << x;
    const std::set<float> tokens(h.runner->ip_tokens.begin(), h.runner->ip_tokens.end());
    EXPECT_EQ(tokens, (std::set<float>{0.25f, 0.5f}));
}

TEST(ImagePipelineTest, TextToImageOnTheSmallUnet) {
    SmallUnet unet;
    Pipeline h;
    h.ctx.diffusion_model = unet.runner;
    h.ctx.n_threads       = 2;
    // The UNet reads a 768-wide context.
    struct Wide : PromptLengthConditioner {
        SDCondition get_learned_condition(int, const ConditionerParams& p) override {
            return text_condition(p.text.empty() ? 5.0 : 2.0);
        }
    };
    h.ctx.cond_stage_model = std::make_shared<Wide>();
    ImageGenParams p       = h.request(2);
    const auto a           = h.run(p);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.pictures.size(), 1u);
    EXPECT_EQ(a.pictures[0].size(), 64u * 64u * 3u);
    EXPECT_EQ(h.run(p).pictures, a.pictures);
}

}  // namespace
