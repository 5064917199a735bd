// Ming-Image from prompt to network output in process: the reduced prompt encoder
// (tests/support/ming_image_test_util.h, a small character tokenizer) conditions the small network
// of the PyTorch fixtures through the sampler's model pass, which hands the direct condition (the
// first tensor of the last list) to the network in its family record; the result equals a direct
// runner call. Without the direct condition the network refuses the pass.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "conditioning/ming_image_conditioner.h"
#include "pipeline/model_pass.h"
#include "pipeline_test_util.h"
#include "support/log_capture.h"
#include "support/ming_image_test_util.h"

namespace ming_image_chain_test {
namespace {

using namespace sd::pipeline;

TEST(MingImageChainTest, PromptConditionsReachTheNetworkThroughTheModelPass) {
    ming_test::ReducedTextRunner text;
    MingImageEmbedder embedder(
        std::shared_ptr<MingImageTE::MingImageTextRunner>(text.runner.get(), [](auto*) {}),
        TokenizerConfig(std::string(SD_TEST_DATA_DIR) + "/ming_image/tokenizer.json")
            .create(TokenizerConfig::MAIN, 157184, MingImageEmbedder::kPadId, false, false));
    ConditionerParams prompt;
    prompt.text           = "a red fox";
    const SDCondition cond = embedder.get_learned_condition(2, prompt);
    ASSERT_FALSE(cond.empty());

    MingImage::MingImageModel layout(ming_test::small_network_config(false, 1));
    ming_test::NetworkRunner filled(ming_test::block_catalogue(layout, "model.diffusion_model"));
    MingImage::MingImageRunner& net = *filled.runner;

    const sd::Tensor<float> x({8, 6, 4, 1}, bt::fill(8 * 6 * 4, 1.0));
    const sd::Tensor<float> t({1}, std::vector<float>{700.0f});
    PipelineContext ctx;
    ctx.version   = VERSION_MING_IMAGE;
    ctx.n_threads = 2;
    auto pass_with = [&](const SDCondition& c) { return pipeline_test::run_condition_pass(ctx, net, x, t, c); };
    const sd::Tensor<float> got = pass_with(cond);

    DiffusionParams direct;
    direct.x         = &x;
    direct.timesteps = &t;
    direct.context   = &cond.context;
    direct.extra     = MingImageExtra{&cond.extra_tensors2[0]};
    const sd::Tensor<float> want = net.compute(2, direct);
    ASSERT_EQ(want.shape(), x.shape());
    EXPECT_EQ(got.values(), want.values());

    SDCondition query_only = cond;
    query_only.extra_tensors2.clear();
    {
        LogCapture log;
        EXPECT_TRUE(pass_with(query_only).empty());
        EXPECT_TRUE(log.contains("Ming-Image requires both query and direct text conditions", SD_LOG_ERROR));
    }
}

}  // namespace
}  // namespace ming_image_chain_test
