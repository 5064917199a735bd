// HiDream O1 from prompt to network output in process: the conditioner (built-in Qwen2 tokenizer,
// reduced vision tower) lays out a prompt with one reference picture, the sampler's model pass maps
// its token data, vision embeddings and picture-side references onto the reduced network, and the
// result equals a direct runner call. A request whose size the conditioner refuses ends before
// sampling with the conditioner's sentence and the pipeline's error.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "conditioning/hidream_o1_conditioner.h"
#include "pipeline/image.h"
#include "pipeline_test_util.h"
#include "support/hidream_o1_test_util.h"
#include "support/log_capture.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/vocab.h"

namespace hidream_o1_chain_test {
namespace {

using namespace sd::pipeline;

std::shared_ptr<Tokenizer> qwen2() {
    static std::shared_ptr<Tokenizer> t = std::make_shared<Qwen2Tokenizer>();
    return t;
}

TEST(HiDreamO1ChainTest, ConditioningDrivesTheNetworkThroughTheModelPass) {
    if (!has_builtin_vocab("qwen2_merges")) GTEST_SKIP() << "qwen2 vocabulary not embedded";
    hidream_test::FilledVision vision;
    HiDreamO1::HiDreamO1Conditioner conditioner(vision.runner, qwen2());
    std::vector<float> v(80 * 48 * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f + 0.5f * std::sin(0.01f * static_cast<float>(i));
    const std::vector<sd::Tensor<float>> refs = {sd::Tensor<float>({80, 48, 3, 1}, v)};
    ConditionerParams prompt;
    prompt.text            = "a red fox";
    prompt.width           = 64;
    prompt.height          = 32;
    prompt.ref_images      = &refs;
    const SDCondition cond = conditioner.get_learned_condition(2, prompt);
    ASSERT_FALSE(cond.empty());
    ASSERT_EQ(cond.token_embeddings.size(), 1u);
    ASSERT_EQ(cond.ref_latents.size(), 1u);

    hidream_test::FilledNetwork filled(HiDreamO1::kVocabSize);
    HiDreamO1::HiDreamO1Runner& net = *filled.runner;
    const sd::Tensor<float> x({64, 32, 3, 1}, bt::fill(64 * 32 * 3, 1.0));
    const sd::Tensor<float> t({1}, std::vector<float>{0.4f});
    PipelineContext ctx;
    ctx.version   = VERSION_HIDREAM_O1;
    ctx.n_threads = 2;
    const sd::Tensor<float> got = pipeline_test::run_condition_pass(ctx, net, x, t, cond);
    ASSERT_EQ(got.shape(), x.shape());
    for (float g : got.values()) ASSERT_TRUE(std::isfinite(g));

    auto ints = [](const sd::Tensor<float>& f) {
        std::vector<int> v(f.values().begin(), f.values().end());
        return sd::Tensor<int>(f.shape(), v);
    };
    const sd::Tensor<float> want = net.compute(2, x, t, ints(cond.extra5), ints(cond.extra6), ints(cond.extra7),
                                               ints(cond.extra8), cond.token_embeddings, cond.ref_latents);
    EXPECT_EQ(got.values(), want.values());
    // Without the references the token data no longer fit: refused, not run.
    LogCapture log;
    EXPECT_TRUE(net.compute(2, x, t, ints(cond.extra5), ints(cond.extra6), ints(cond.extra7), ints(cond.extra8),
                            cond.token_embeddings, {})
                    .empty());
    EXPECT_TRUE(log.contains("token types for a sequence of", SD_LOG_ERROR)) << log.problems();
}

class CountingRunner : public DiffusionModelRunner {
public:
    explicit CountingRunner(ggml_backend_t backend)
        : DiffusionModelRunner(backend, "model", std::make_shared<graph_test::RecordingManager>()) {}
    std::string describe() const override { return "counting"; }
    sd::Tensor<float> compute(int, const DiffusionParams& p) override {
        ++calls;
        return *p.x;
    }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
    int calls = 0;
};

TEST(HiDreamO1ChainTest, RefusedConditioningEndsTheRequestBeforeSampling) {
    if (!has_builtin_vocab("qwen2_merges")) GTEST_SKIP() << "qwen2 vocabulary not embedded";
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    {
        hidream_test::FilledVision vision;
        auto runner = std::make_shared<CountingRunner>(backend);
        PipelineContext ctx;
        ctx.version           = VERSION_HIDREAM_O1;
        ctx.n_threads         = 1;
        ctx.rng               = std::make_shared<PhiloxRNG>();
        ctx.sampler_rng       = ctx.rng;
        ctx.denoiser          = pipeline_test::sd1_denoiser();
        ctx.diffusion_model   = runner;
        ctx.first_stage_model = std::make_shared<pipeline_test::FakeVAE>(VERSION_HIDREAM_O1, backend);
        ctx.cond_stage_model  = std::make_shared<HiDreamO1::HiDreamO1Conditioner>(vision.runner, qwen2());
        ImageGenParams p;
        p.prompt                      = "a lighthouse";
        p.width                       = 72;
        p.height                      = 40;
        p.seed                        = 7;
        p.sample_params.sample_steps  = 2;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        sd_image_t* images            = nullptr;
        int count                     = -1;
        LogCapture log;
        EXPECT_FALSE(generate_image(&ctx, &p, &images, &count));
        EXPECT_EQ(count, 0);
        EXPECT_EQ(runner->calls, 0);
        EXPECT_TRUE(log.contains("72x40 is not one", SD_LOG_ERROR)) << log.problems();
        EXPECT_TRUE(log.contains("failed to encode prompt", SD_LOG_ERROR)) << log.problems();
        std::free(images);
        ctx.diffusion_model.reset();
        ctx.first_stage_model.reset();
    }
    ggml_backend_free(backend);
}

}  // namespace
}  // namespace hidream_o1_chain_test
