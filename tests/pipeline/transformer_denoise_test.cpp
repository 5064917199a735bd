// The sampling loop's denoise calls reach the SD3 MMDiT and PixArt runners: one model pass fills
// each family's inputs (the MMDiT skip list and pooled vector, PixArt's text mask in the pooled
// slot) and answers with the runner's own result, and a whole Euler run through the sample run
// equals the same Euler steps written out with direct runner calls. The networks are the small
// ones of the PyTorch fixtures (tests/data/mmdit, tests/data/pixart), the small Lens network and a
// channel-weighting stand-in. Runs with true guidance in the Qwen Image and Lens families rescale
// each step's guided velocity per token as their published pipelines do.
#include <gtest/gtest.h>

#include "model/diffusion/lens.h"
#include "model/diffusion/mmdit.h"
#include "model/diffusion/pixart.h"
#include "core/tensor/tensor_ops.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/model_pass.h"
#include "pipeline/sample_run.h"
#include "pipeline_test_util.h"
#include "support/dit_fixture.h"
#include "support/graph_test_util.h"
#include "support/lens_model_set.h"
#include "support/log_capture.h"

namespace {

using namespace sd::pipeline;

const std::string kPrefix = "model.diffusion_model";

template <typename Runner>
struct SmallNetwork {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    std::shared_ptr<graph_test::RecordingManager> manager = std::make_shared<graph_test::RecordingManager>();
    std::shared_ptr<Runner> runner;
    ggml_backend_buffer_t buffer = nullptr;

    template <typename... Args>
    explicit SmallNetwork(const std::string& fixture, Args&&... args)
        : SmallNetwork(dit_test::read_fixture(fixture).catalogue(), std::forward<Args>(args)...) {}
    template <typename... Args>
    explicit SmallNetwork(const String2TensorStorage& map, Args&&... args) {
        runner         = std::make_shared<Runner>(backend, map, kPrefix, std::forward<Args>(args)..., manager);
        runner->conv2d_direct = true;
        buffer = dit_test::fill_runner(*runner, backend, *manager, kPrefix, 0.25f);
    }
    ~SmallNetwork() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

sd::Tensor<float> one_pass(PipelineContext& ctx, DiffusionModelRunner& runner, const sd::Tensor<float>& x,
                           const sd::Tensor<float>& t, const SDCondition& c, const std::vector<int32_t>* skip) {
    pipeline_test::StepPasses step(ctx, runner, x, t);
    ModelPassArgs args;
    args.condition   = &c;
    args.skip_layers = skip;
    return run_model_pass(step.pass, args);
}

TEST(TransformerDenoiseTest, ModelPassFillsTheMMDiTRecord) {
    SmallNetwork<MMDiTRunner> net("mmdit/mmdit_golden_sd3.txt");
    PipelineContext ctx;
    ctx.version   = VERSION_SD3;
    ctx.n_threads = 2;
    SDCondition c;
    c.context = dit_test::value({40, 5, 1}, 2.0);
    c.vector  = dit_test::value({48, 1}, 3.0);
    const sd::Tensor<float> x = dit_test::value({9, 7, 16, 1}, 1.0);
    const sd::Tensor<float> t(std::vector<float>{700.0f});
    const std::vector<int32_t> skip = {3, 7};
    const auto got  = one_pass(ctx, *net.runner, x, t, c, &skip);
    const auto want = net.runner->compute(2, x, t, c.context, c.vector, skip);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.values(), want.values());
    const auto plain = net.runner->compute(2, x, t, c.context, c.vector, {});
    EXPECT_NE(got.values(), plain.values());
    EXPECT_EQ(one_pass(ctx, *net.runner, x, t, c, nullptr).values(), plain.values());
}

TEST(TransformerDenoiseTest, ModelPassHandsPixArtItsTextMask) {
    SmallNetwork<PixArt::PixArtRunner> net("pixart/pixart_golden_masked.txt", std::string());
    PipelineContext ctx;
    ctx.version   = VERSION_PIXART;
    ctx.n_threads = 2;
    SDCondition c;
    c.context = dit_test::value({32, 6, 1}, 2.0, 1.0f);
    c.vector  = sd::Tensor<float>(std::vector<float>{0, 0, 0, -30, -30, -30});
    const sd::Tensor<float> x = dit_test::value({6, 8, 4, 1}, 1.0);
    const sd::Tensor<float> t(std::vector<float>{400.0f});
    const auto got  = one_pass(ctx, *net.runner, x, t, c, nullptr);
    const auto want = net.runner->compute(2, x, t, c.context, c.vector);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.values(), want.values());
    EXPECT_NE(got.values(), net.runner->compute(2, x, t, c.context, sd::Tensor<float>()).values());
}

// The Qwen Image 2.1 record: the condition's vision slots (none when empty) and a prefix id per
// distinct conditioning of the run (context, slots and the references the network sees), 0 when the
// pass keeps no list.
TEST(TransformerDenoiseTest, ModelPassNamesQwenImage21Conditionings) {
    struct Recorder : DiffusionModelRunner {
        using DiffusionModelRunner::DiffusionModelRunner;
        std::string describe() const override { return "recorder"; }
        sd::Tensor<float> compute(int, const DiffusionParams& p) override {
            seen.push_back(diffusion_extra<QwenImage21Params>(p));
            return *p.x;
        }
        void collect_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
        std::vector<QwenImage21Params> seen;
    };
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    Recorder net(backend.get(), kPrefix, nullptr);
    PipelineContext ctx;
    ctx.version = VERSION_QWEN_IMAGE_2_1;
    SDCondition cond, uncond;
    cond.context   = dit_test::value({8, 3, 1}, 1.0);
    cond.extra7    = sd::Tensor<float>(std::vector<float>{0, 1, 0});
    uncond.context = dit_test::value({8, 2, 1}, 2.0);
    const sd::Tensor<float> x = dit_test::value({2, 2, 64, 1}, 3.0);
    const sd::Tensor<float> t(std::vector<float>{500.0f});
    const std::vector<sd::Tensor<float>> refs = {dit_test::value({2, 2, 64, 1}, 4.0)};

    std::vector<std::array<const void*, 3>> seen;
    pipeline_test::StepPasses step(ctx, net, x, t);
    ModelPassContext& pass    = step.pass;
    pass.ref_latents          = &refs;
    pass.prefix_conditionings = &seen;
    for (const SDCondition* c : {&cond, &uncond, &cond, &uncond}) run_model_pass(pass, {c});
    step.params.ref_image_params.pass_to_dit = false;  // the network no longer sees the references
    run_model_pass(pass, {&cond});
    pass.prefix_conditionings = nullptr;
    run_model_pass(pass, {&cond});
    ASSERT_EQ(net.seen.size(), 6u);
    const std::vector<uint64_t> ids = {1, 2, 1, 2, 3, 0};
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(net.seen[i].prefix_id, ids[i]) << i;
    EXPECT_EQ(net.seen[0].vision_slots, &cond.extra7);
    EXPECT_EQ(net.seen[1].vision_slots, nullptr);
}

// Euler steps written out: denoised = c_skip·x + c_out·net(c_in·x, t(sigma)), x += (x − denoised)/sigma·(next − sigma).
template <typename Call>
sd::Tensor<float> euler_by_hand(Denoiser& d, const std::vector<float>& sigmas, sd::Tensor<float> x, Call net) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s             = sigmas[i];
        const std::vector<float> k = d.get_scalings(s);
        const sd::Tensor<float> t(std::vector<float>{d.sigma_to_t(s)});
        const sd::Tensor<float> out = net(x * k[2], t);
        EXPECT_FALSE(out.empty());
        const sd::Tensor<float> denoised = x * k[0] + out * k[1];
        x                                = x + (x - denoised) * ((sigmas[i + 1] - s) / s);
    }
    return x;
}

TEST(TransformerDenoiseTest, EulerRunsThroughTheSampleLoop) {
    SmallNetwork<MMDiTRunner> mmdit("mmdit/mmdit_golden_sd3.txt");
    SmallNetwork<PixArt::PixArtRunner> pixart("pixart/pixart_golden_plain.txt", std::string());
    SDCondition sd3_cond;
    sd3_cond.context = dit_test::value({40, 5, 1}, 2.0);
    sd3_cond.vector  = dit_test::value({48, 1}, 3.0);
    SDCondition pixart_cond;
    pixart_cond.context = dit_test::value({32, 5, 1}, 2.0);

    struct Case {
        SDVersion version;
        std::shared_ptr<Denoiser> denoiser;
        std::shared_ptr<DiffusionModelRunner> runner;
        const SDCondition* cond;
        std::vector<int64_t> latent;
    };
    const Case cases[] = {
        {VERSION_SD3, std::make_shared<DiscreteFlowDenoiser>(), mmdit.runner, &sd3_cond, {9, 7, 16, 1}},
        {VERSION_PIXART, pipeline_test::sd1_denoiser(), pixart.runner, &pixart_cond, {8, 6, 4, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(model_version_to_str[c.version]);
        LogCapture log;
        PipelineContext ctx;
        ctx.version         = c.version;
        ctx.n_threads       = 2;
        ctx.rng             = std::make_shared<PhiloxRNG>();
        ctx.sampler_rng     = ctx.rng;
        ctx.denoiser        = c.denoiser;
        ctx.diffusion_model = c.runner;
        SampleRequest r;
        r.diffusion_model  = c.runner;
        r.init_latent      = dit_test::value(c.latent, 1.0);
        r.cond             = c.cond;
        r.guidance.txt_cfg = 1.0f;
        r.guidance.img_cfg = 1.0f;
        r.method           = EULER_SAMPLE_METHOD;
        r.sigmas = c.denoiser->get_sigmas(2, 16, DISCRETE_SCHEDULER, sampling_model_for(c.version), nullptr);
        ASSERT_EQ(r.sigmas.size(), 3u);
        const sd::Tensor<float> got = sample(ctx, r);
        ASSERT_FALSE(got.empty());
        const sd::Tensor<float> want =
            euler_by_hand(*c.denoiser, r.sigmas, r.init_latent, [&](const sd::Tensor<float>& x, const sd::Tensor<float>& t) {
                DiffusionParams p;
                p.x         = &x;
                p.timesteps = &t;
                p.context   = &c.cond->context;
                p.pooled    = c.cond->vector.empty() ? nullptr : &c.cond->vector;
                p.extra     = make_diffusion_extra(c.version);
                return c.runner->compute(2, p);
            });
        ASSERT_EQ(got.shape(), want.shape());
        bt::expect_near_all(got.values(), want.values(), 1e-5f, "euler");
        for (const auto& l : log.lines()) {
            if (l.level >= SD_LOG_WARN) ADD_FAILURE() << l.text;
        }
    }
}

// Classifier-free guidance as the published Qwen Image and Lens pipelines combine it: the guided
// velocity u + g·(c − u), rescaled per token to the norm of the conditional velocity c, a token being
// a patch x patch square of latent pixels over every channel (latent [W, H, C, 1]). patch 0: no
// rescaling.
sd::Tensor<float> guided_by_hand(const sd::Tensor<float>& c, const sd::Tensor<float>& u, float g, int patch) {
    sd::Tensor<float> comb = u + (c - u) * g;
    if (patch == 0) return comb;
    const int64_t W = c.shape()[0], H = c.shape()[1], C = c.shape()[2];
    for (int64_t ty = 0; ty < H; ty += patch) {
        for (int64_t tx = 0; tx < W; tx += patch) {
            double cond_sq = 0, comb_sq = 0;
            std::vector<size_t> at;
            for (int64_t ch = 0; ch < C; ++ch) {
                for (int64_t y = ty; y < std::min(ty + patch, H); ++y) {
                    for (int64_t x = tx; x < std::min(tx + patch, W); ++x) {
                        at.push_back(static_cast<size_t>((ch * H + y) * W + x));
                    }
                }
            }
            for (size_t i : at) {
                cond_sq += double(c.values()[i]) * c.values()[i];
                comb_sq += double(comb.values()[i]) * comb.values()[i];
            }
            const double k = std::sqrt(cond_sq) / std::sqrt(comb_sq);
            for (size_t i : at) comb.values()[i] = static_cast<float>(comb.values()[i] * k);
        }
    }
    return comb;
}

// out = 0.1·x + 0.3·(channel + 1)·(first context value): the conditional and unconditional
// velocities differ channel by channel, so each token's norm moves under guidance.
struct ChannelRunner : DiffusionModelRunner {
    using DiffusionModelRunner::DiffusionModelRunner;
    std::string describe() const override { return "channels"; }
    sd::Tensor<float> compute(int, const DiffusionParams& p) override {
        sd::Tensor<float> out = *p.x;
        const int64_t plane   = out.shape()[0] * out.shape()[1];
        const float c         = p.context->values()[0];
        for (size_t i = 0; i < out.values().size(); ++i) {
            out.values()[i] = 0.1f * out.values()[i] + 0.3f * static_cast<float>(i / plane + 1) * c;
        }
        return out;
    }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
};

// Whole Euler runs with true classifier-free guidance through the sample run: Qwen Image (tokens of
// 2 x 2 latent pixels) and Lens (the small network; tokens of one latent pixel) rescale each
// step's guided velocity, so their result equals the rescaled steps written out and differs from
// the same run with "cfg_normalize=false", which equals the plain steps; SD3 keeps the plain
// combination.
TEST(TransformerDenoiseTest, TrueGuidanceIsRenormalisedPerTokenInQwenImageAndLensRuns) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    auto channels                  = std::make_shared<ChannelRunner>(backend.get(), kPrefix, nullptr);
    SmallNetwork<Lens::LensRunner> lens(lens_set::catalogue(lens_set::small_config(2)));
    SDCondition small_cond, small_uncond, lens_cond, lens_uncond;
    small_cond.context   = sd::Tensor<float>::full({8, 2, 1}, 0.5f);
    small_uncond.context = sd::Tensor<float>::full({8, 2, 1}, -0.5f);
    lens_cond.context    = dit_test::value({5760, 3, 1}, 2.0);
    lens_uncond.context  = dit_test::value({5760, 3, 1}, 5.0);

    struct Case {
        SDVersion version;
        std::shared_ptr<DiffusionModelRunner> runner;
        const SDCondition* cond;
        const SDCondition* uncond;
        std::vector<int64_t> latent;
        int patch;  // the published pipeline's token patch; 0: no rescaling
        float tolerance;
    };
    const Case cases[] = {
        {VERSION_QWEN_IMAGE, channels, &small_cond, &small_uncond, {6, 4, 16, 1}, 2, 1e-5f},
        {VERSION_LENS, channels, &small_cond, &small_uncond, {3, 5, 4, 1}, 1, 1e-5f},
        {VERSION_LENS, lens.runner, &lens_cond, &lens_uncond, {3, 3, 8, 1}, 1, 2e-5f},
        {VERSION_SD3, channels, &small_cond, &small_uncond, {4, 4, 16, 1}, 0, 1e-5f},
    };
    const float cfg = 4.0f;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(model_version_to_str[c.version]) + " " + c.runner->describe());
        auto denoiser = std::make_shared<DiscreteFlowDenoiser>();
        PipelineContext ctx;
        ctx.version         = c.version;
        ctx.n_threads       = 2;
        ctx.rng             = std::make_shared<PhiloxRNG>();
        ctx.sampler_rng     = ctx.rng;
        ctx.denoiser        = denoiser;
        ctx.diffusion_model = c.runner;
        SampleRequest r;
        r.diffusion_model  = c.runner;
        r.init_latent      = dit_test::value(c.latent, 1.0, 1.0f);
        r.cond             = c.cond;
        r.uncond           = c.uncond;
        r.guidance.txt_cfg = cfg;
        r.guidance.img_cfg = cfg;
        r.method           = EULER_SAMPLE_METHOD;
        r.sigmas = denoiser->get_sigmas(3, 16, DISCRETE_SCHEDULER, sampling_model_for(c.version), nullptr);
        const sd::Tensor<float> got = sample(ctx, r);
        r.extra_sample_args         = "cfg_normalize=false";
        const sd::Tensor<float> plain_run = sample(ctx, r);
        ASSERT_FALSE(got.empty());
        ASSERT_FALSE(plain_run.empty());

        auto steps_by_hand = [&](int patch) {
            auto guided = [&](const sd::Tensor<float>& x, const sd::Tensor<float>& t) {
                DiffusionParams p;
                p.x         = &x;
                p.timesteps = &t;
                p.extra     = make_diffusion_extra(c.version);
                p.context   = &c.cond->context;
                const sd::Tensor<float> on = c.runner->compute(2, p);
                p.context   = &c.uncond->context;
                const sd::Tensor<float> off = c.runner->compute(2, p);
                return guided_by_hand(on, off, cfg, patch);
            };
            return euler_by_hand(*denoiser, r.sigmas, r.init_latent, guided);
        };
        const sd::Tensor<float> want  = steps_by_hand(c.patch);
        const sd::Tensor<float> plain = steps_by_hand(0);
        ASSERT_EQ(got.shape(), want.shape());
        bt::expect_near_all(got.values(), want.values(), c.tolerance, "guided run");
        bt::expect_near_all(plain_run.values(), plain.values(), c.tolerance, "run without the rescaling");
        if (c.patch > 0) {
            float largest = 0;
            for (size_t i = 0; i < got.values().size(); ++i) {
                largest = std::max(largest, std::fabs(got.values()[i] - plain_run.values()[i]));
            }
            EXPECT_GT(largest, 10 * c.tolerance) << "the rescaling changed nothing";
        }
    }
}

}  // namespace
