// A request through the second PhotoMaker form in a drawing context on the small SDXL set: two ID
// pictures and their identity embeddings give four copies of the class word, whose embeddings are
// replaced by the four fused rows; every other token is the plain condition of the merged prompt.
// The encoder holds its fixed-width perceiver (about a gigabyte), hence a program of the slow checks.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "extensions/photomaker_extension.h"
#include "extensions/photomaker_id_test_util.h"
#include "extensions/photomaker_model_set.h"
#include "pipeline/diffusion_engine.h"
#include "support/temp_dir.h"

namespace {

TEST(PhotoMakerV2Request, FourFusedRowsForTwoPictures) {
    const pm_set::Files f = pm_set::cached_files();
    sd_ctx_params_t p     = pm_set::set_params(f, nullptr);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    pm_test::Encoder enc(1);
    PhotoMakerExtension pm;
    pm.enabled    = true;
    pm.id_encoder = std::shared_ptr<PhotoMakerIDEncoder>(enc.runner.runner.get(), [](PhotoMakerIDEncoder*) {});

    const auto dir          = sd_test::temp_dir("photomaker-v2-embeds");
    const std::string embeds = (dir / "embeds.bin").string();
    {
        std::ofstream out(embeds, std::ios::binary);
        const int32_t head[5] = {2, 0, 0, 512, 2};
        out.write(reinterpret_cast<const char*>(head), sizeof(head));
        const std::vector<float> v = bt::fill(512 * 2, 3.0);
        out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    }
    pm_set::IdPicture a, b;
    for (auto& x : b.bytes) x = static_cast<uint8_t>(255 - x);
    sd_image_t pictures[2] = {a.image, b.image};
    sd_pm_params_t pmp{pictures, 2, embeds.c_str(), 20.0f};
    sd_pulid_params_t pulid{};
    ConditionerParams cp;
    cp.text = "a photo of a woman img";
    GenerationExtensionRequest request{engine.cond_stage_model.get(), cp, pmp, pulid, 3, 10};
    LogCapture log;
    ASSERT_TRUE(pm.prepare(request)) << pm_set::problems(log);
    EXPECT_EQ(pm_set::problems(log), "");
    EXPECT_EQ(cp.text, "a photo of a woman");
    EXPECT_EQ(pm.start_merge_step, 2);

    ConditionerParams merged;
    merged.text              = "a photo of a woman woman woman woman";
    const SDCondition plain = engine.get_learned_condition(merged);
    ASSERT_EQ(pm.id_condition.context.shape(), plain.context.shape());
    const int64_t w = pm_set::kContext;
    std::vector<std::vector<float>> fused;
    for (int64_t t = 0; t < plain.context.shape()[1]; ++t) {
        const std::vector<float> got(pm.id_condition.context.values().begin() + t * w,
                                     pm.id_condition.context.values().begin() + (t + 1) * w);
        const std::vector<float> want(plain.context.values().begin() + t * w,
                                      plain.context.values().begin() + (t + 1) * w);
        if (t >= 5 && t <= 8) {
            EXPECT_NE(got, want) << "token " << t;
            fused.push_back(got);
        } else {
            EXPECT_EQ(got, want) << "token " << t;
        }
    }
    // Two tokens per picture, each its own row.
    ASSERT_EQ(fused.size(), 4u);
    EXPECT_NE(fused[0], fused[1]);
    EXPECT_NE(fused[0], fused[2]);
    EXPECT_NE(fused[1], fused[3]);
    std::filesystem::remove_all(dir);
}

}  // namespace
