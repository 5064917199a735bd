// The conditional and unconditional passes of a guided step as one batch-2 network call: the bits of
// two calls on the small UNets of the SD 1.x, inpainting, 2.x and XL layouts (both convolution
// paths), whole sample runs equal within the float bound with and without the batch, and the rule
// that keeps two calls whenever the passes differ in more than their conditions' values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "pipeline/latent_geometry.h"
#include "pipeline/sample_run.h"
#include "pipeline_test_util.h"
#include "runtime/sample_cache.h"

namespace guidance_batch {

using namespace sd::pipeline;
using namespace pipeline_test;

// Forwards to a network and records the batch of every call; with `batch` false it hides the
// network's sample batch, so that the step runs its passes one by one.
class RecordingRunner : public DiffusionModelRunner {
public:
    RecordingRunner(ggml_backend_t backend, std::shared_ptr<DiffusionModelRunner> net, bool batch)
        : DiffusionModelRunner(backend, net->prefix, std::make_shared<graph_test::RecordingManager>()),
          net_(std::move(net)),
          batch_(batch) {}
    std::string describe() const override { return "recording"; }
    bool takes_sample_batch() const override { return batch_ && net_->takes_sample_batch(); }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& p) override {
        batches.push_back(p.x->dim() >= 4 ? p.x->shape()[3] : 1);
        return net_->compute(n_threads, p);
    }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& t, const std::string& prefix) override {
        net_->collect_param_tensors(t, prefix);
    }
    std::vector<int64_t> batches;

private:
    std::shared_ptr<DiffusionModelRunner> net_;
    bool batch_;
};

// Counts the records it is applied to and the samples each holds.
class CountingExtension : public SampleExtension {
public:
    bool is_enabled() const override { return true; }
    void apply_to_diffusion_params(DiffusionParams& p, int) const override {
        samples.push_back(p.x->dim() >= 4 ? p.x->shape()[3] : 1);
    }
    mutable std::vector<int64_t> samples;
};

// Largest difference over the largest magnitude of `want`.
double relative_error(const sd::Tensor<float>& got, const sd::Tensor<float>& want) {
    EXPECT_EQ(got.shape(), want.shape());
    if (got.shape() != want.shape()) return INFINITY;
    double err = 0.0, mag = 0.0;
    for (size_t i = 0; i < want.values().size(); ++i) {
        mag = std::max(mag, std::fabs(double(want.values()[i])));
        err = std::max(err, std::fabs(double(got.values()[i]) - want.values()[i]));
    }
    return mag > 0.0 ? err / mag : err;
}

// A batch row meets the same products and reductions as a single sample, so it gets its bits: the
// column-expanded convolutions unfold both pictures into the rows of one product, which is cut
// picture by picture as a product of one picture is (the BLAS route's numbers for a row depend on
// where it lies in its call). The latent side is 48 so that every product of the network has at
// least 32 rows per sample and takes the same kernel route with one sample or two (below 32 rows the
// 16-bit operands of the default convolutions take a route that rounds otherwise). Whole runs on
// the 8x8 latent are held to the float bound.
constexpr double kBound = 1e-6;
constexpr int64_t kSide = 48;

std::vector<uint32_t> bits_of(const sd::Tensor<float>& t) {
    std::vector<uint32_t> b(t.values().size());
    if (!b.empty()) std::memcpy(b.data(), t.values().data(), b.size() * sizeof(float));
    return b;
}

struct BatchKind {
    const char* name;
    const char* file;
    SDVersion version;
    int tokens;
    int concat_channels;
    bool pooled;
};

const BatchKind kBatchKinds[] = {
    {"sd1", "unet_golden_sd1.txt", VERSION_SD1, 3, 0, false},
    {"sd1 inpaint", "unet_golden_sd1_inpaint_control.txt", VERSION_SD1_INPAINT, 3, 5, false},
    {"sd2", "unet_golden_sd2.txt", VERSION_SD2, 4, 0, false},
    {"sdxl", "unet_golden_sdxl.txt", VERSION_SDXL, 3, 0, true},
};

SDCondition kind_condition(const BatchKind& k, const UNetModelRunner& net, double seed, int tokens) {
    SDCondition c;
    c.context = pipeline_test::value({net.config.context_dim, tokens, 1}, seed);
    if (k.pooled) c.vector = pipeline_test::value({net.config.adm_in_channels, 1}, seed + 0.5);
    if (k.concat_channels) c.concat = pipeline_test::value({kSide, kSide, k.concat_channels, 1}, seed + 0.25);
    return c;
}

// A guided step's model input on the kSide latent at one timestep, and its passes.
struct Step {
    sd::Tensor<float> x = pipeline_test::value({kSide, kSide, 4, 1}, 1.0);
    sd::Tensor<float> t{std::vector<float>{500.0f}};
    StepPasses passes;
    ModelPassContext& pass = passes.pass;
    Step(PipelineContext& ctx, DiffusionModelRunner& net) : passes(ctx, net, x, t) {}
};

TEST(GuidanceBatchTest, BatchedPassesEqualTwoCalls) {
    for (const BatchKind& k : kBatchKinds) {
        for (const bool direct : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (direct ? " direct" : " im2col"));
            SmallUnet unet(k.file, k.version, direct);
            PipelineContext ctx;
            ctx.version   = k.version;
            ctx.n_threads = 2;
            const SDCondition cond   = kind_condition(k, *unet.runner, 2.0, k.tokens);
            const SDCondition uncond = kind_condition(k, *unet.runner, 5.0, k.tokens);
            Step step(ctx, *unet.runner);
            const ModelPassArgs cond_args{&cond, nullptr, nullptr, nullptr, false};
            const ModelPassArgs uncond_args{&uncond, nullptr, nullptr, nullptr, true};
            ASSERT_TRUE(guidance_batch_allowed(step.pass, cond_args, uncond_args));
            const auto batched = run_guidance_batch(step.pass, cond_args, uncond_args);
            const sd::Tensor<float> want_cond   = run_condition_pass(ctx, *unet.runner, step.x, step.t, cond);
            const sd::Tensor<float> want_uncond = run_condition_pass(ctx, *unet.runner, step.x, step.t, uncond);
            ASSERT_FALSE(want_cond.empty());
            ASSERT_EQ(batched[0].shape(), want_cond.shape());
            ASSERT_EQ(batched[1].shape(), want_uncond.shape());
            EXPECT_EQ(bits_of(batched[0]), bits_of(want_cond)) << relative_error(batched[0], want_cond);
            EXPECT_EQ(bits_of(batched[1]), bits_of(want_uncond)) << relative_error(batched[1], want_uncond);
            // The two conditions give different outputs, so a swapped or repeated row shows.
            EXPECT_GT(relative_error(want_uncond, want_cond), 1e-3);
        }
    }
}

struct RunResult {
    sd::Tensor<float> latent;
    std::vector<int64_t> batches;
};

RunResult guided_run(const SmallUnet& unet, const SDCondition& cond, const SDCondition& uncond, bool batch,
                     float cfg, const std::shared_ptr<SampleExtension>& extension = nullptr) {
    PipelineContext ctx;
    init_sd1_context(ctx, unet);
    if (extension) ctx.extensions.push_back(extension);
    auto net            = std::make_shared<RecordingRunner>(unet.backend, unet.runner, batch);
    ctx.diffusion_model = net;
    ctx.rng->manual_seed(42);
    SampleRequest req;
    req.diffusion_model  = net;
    req.init_latent      = sd::Tensor<float>({8, 8, 4, 1});
    req.noise            = sd::randn(req.init_latent.shape(), ctx.rng);
    req.cond             = &cond;
    req.uncond           = &uncond;
    req.guidance.txt_cfg = cfg;
    req.guidance.img_cfg = cfg;
    req.method           = EULER_SAMPLE_METHOD;
    req.sigmas = ctx.denoiser->get_sigmas(3, 64, DISCRETE_SCHEDULER, sampling_model_for(VERSION_SD1), nullptr);
    RunResult r;
    r.latent  = sample(ctx, req);
    r.batches = net->batches;
    return r;
}

// Whole runs: one batch-2 call per step where the rule allows it, two calls where the negative
// context has another length (padding would change the attention), one call at scale 1; the
// final latents agree with the runs of single calls.
TEST(GuidanceBatchTest, SampleRunsAgreeWithAndWithoutTheBatch) {
    SmallUnet unet;
    const SDCondition cond      = text_condition(2.0);
    const SDCondition uncond    = text_condition(5.0);
    SDCondition longer;
    longer.context = pipeline_test::value({768, 5, 1}, 5.0);
    using Batches  = std::vector<int64_t>;
    const struct {
        const char* name;
        const SDCondition* uncond;
        float cfg;
        Batches batched;
    } cases[] = {{"same lengths", &uncond, 5.0f, Batches{2, 2, 2}},
                 {"negative context longer", &longer, 5.0f, Batches(6, 1)},
                 {"scale 1", &uncond, 1.0f, Batches(3, 1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult batched = guided_run(unet, cond, *c.uncond, true, c.cfg);
        const RunResult single  = guided_run(unet, cond, *c.uncond, false, c.cfg);
        EXPECT_EQ(batched.batches, c.batched);
        EXPECT_EQ(single.batches, Batches(c.cfg == 1.0f ? 3 : 6, 1));
        ASSERT_FALSE(single.latent.empty());
        EXPECT_LE(relative_error(batched.latent, single.latent), kBound);
    }
    // An extension adds its inputs once to each batched call, as it did to each pass.
    auto extension          = std::make_shared<CountingExtension>();
    const RunResult with_ex = guided_run(unet, cond, uncond, true, 5.0f, extension);
    EXPECT_EQ(with_ex.batches, Batches({2, 2, 2}));
    EXPECT_EQ(extension->samples, Batches({2, 2, 2}));
}

// Each row changes one thing of an allowed step; every change keeps the passes apart.
TEST(GuidanceBatchTest, PassesThatDifferRunOneByOne) {
    SmallUnet unet;
    const BatchKind& sd1 = kBatchKinds[0];
    const std::vector<int32_t> layers = {1};
    const sd::Tensor<float> extra_concat = pipeline_test::value({8, 8, 5, 1}, 9.0);
    sd_sample::SampleCacheRuntime cache_on;
    cache_on.active_mode = 1;
    struct Setup {
        PipelineContext ctx;
        SDCondition cond, uncond;
        ModelPassArgs cond_args, uncond_args;
        sd::Tensor<float> x, t;
        std::vector<sd::Tensor<float>> controls;
        std::shared_ptr<DiffusionModelRunner> net;
        bool cache = false;
        ggml_backend_t backend = nullptr;
    };
    const struct {
        const char* name;
        std::function<void(Setup&)> change;
    } rows[] = {
        {"nothing changed", nullptr},
        {"negative context longer", [](Setup& s) { s.uncond.context = pipeline_test::value({768, 4, 1}, 5.0); }},
        {"pooled vector on one side", [](Setup& s) { s.cond.vector = pipeline_test::value({16, 1}, 3.0); }},
        {"concat latent on one side", [&](Setup& s) { s.uncond.concat = extra_concat; }},
        {"context of two samples", [](Setup& s) { s.cond.context = pipeline_test::value({768, 3, 2}, 2.0); }},
        {"model input of two samples", [](Setup& s) { s.x = pipeline_test::value({8, 8, 4, 2}, 1.0); }},
        {"one timestep per token", [](Setup& s) { s.t = sd::Tensor<float>(std::vector<float>{500.0f, 400.0f}); }},
        {"image-prompt tokens", [](Setup& s) { s.ctx.ip_adapter_tokens[1] = pipeline_test::value({768, 4, 1}, 6.0); }},
        {"control outputs", [](Setup& s) { s.controls.push_back(pipeline_test::value({8, 8, 32, 1}, 7.0)); }},
        {"skipped layers", [&](Setup& s) { s.uncond_args.skip_layers = &layers; }},
        {"concat override", [&](Setup& s) { s.cond_args.concat_override = &extra_concat; }},
        {"reference override", [&](Setup& s) { s.uncond_args.ref_override = &s.controls; }},
        {"one condition twice", [](Setup& s) { s.uncond_args.condition = &s.cond; }},
        {"empty negative condition", [](Setup& s) { s.uncond = SDCondition{}; }},
        {"network without sample batch",
         [](Setup& s) { s.net = std::make_shared<RecordingRunner>(s.backend, s.net, false); }},
        {"not a UNet kind", [](Setup& s) { s.ctx.version = VERSION_FLUX; }},
        {"step cache on", [](Setup& s) { s.cache = true; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Setup s;
        s.ctx.version   = VERSION_SD1;
        s.ctx.n_threads = 1;
        s.cond          = kind_condition(sd1, *unet.runner, 2.0, 3);
        s.uncond        = kind_condition(sd1, *unet.runner, 5.0, 3);
        s.cond_args     = {&s.cond, nullptr, nullptr, nullptr, false};
        s.uncond_args   = {&s.uncond, nullptr, nullptr, nullptr, true};
        s.x             = pipeline_test::value({8, 8, 4, 1}, 1.0);
        s.t             = sd::Tensor<float>(std::vector<float>{500.0f});
        s.net           = unet.runner;
        s.backend       = unet.backend;
        if (row.change) row.change(s);
        StepPasses step(s.ctx, *s.net, s.x, s.t);
        step.controls = s.controls;
        sd_sample::SampleStepCacheDispatcher dispatcher(cache_on, 1, 1.0f);
        if (s.cache) step.pass.cache = &dispatcher;
        const bool allowed = guidance_batch_allowed(step.pass, s.cond_args, s.uncond_args);
        EXPECT_EQ(allowed, std::string(row.name) == "nothing changed");
    }
}

// The video kinds hold one video's frames along the batch dimension: no sample batch there.
TEST(GuidanceBatchTest, VideoUnetTakesNoSampleBatch) {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    auto manager           = std::make_shared<graph_test::RecordingManager>();
    {
        UNetModelRunner svd(backend, small_unet_catalogue("unet_golden_svd.txt"), kUnetPrefix, VERSION_SVD, manager);
        EXPECT_FALSE(svd.takes_sample_batch());
        String2TensorStorage motion = small_unet_catalogue();
        const std::string mm =
            kUnetPrefix + ".motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight";
        motion[mm] = bt::storage_entry(mm, GGML_TYPE_F32, {32, 32});
        UNetModelRunner animated(backend, motion, kUnetPrefix, VERSION_SD1, manager);
        ASSERT_TRUE(animated.config.has_motion_module);
        EXPECT_FALSE(animated.takes_sample_batch());
        UNetModelRunner sd1(backend, small_unet_catalogue(), kUnetPrefix, VERSION_SD1, manager);
        EXPECT_TRUE(sd1.takes_sample_batch());
    }
    ggml_backend_free(backend);
}

}  // namespace guidance_batch
