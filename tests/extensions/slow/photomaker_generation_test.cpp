// A full generation through the library functions on a small SDXL set with a PhotoMaker file: the
// ID is stacked and the picture differs from the plain prompt's by levels, not by rounding, once
// the ID condition is used, while a request whose start step is past the last step, or that the
// extension turns off (no ID pictures, no trigger word, the trigger word first), draws exactly what
// a context without PhotoMaker draws for the prompt without the trigger word. Each picture takes some seconds (the
// SDXL layout's depth is fixed), hence a program of the slow checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "extensions/photomaker_model_set.h"
#include "support/log_capture.h"

namespace {

using pm_set::IdPicture;
using pm_set::problems;
using pm_set::set_params;

class PhotoMakerGeneration : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files_ = new pm_set::Files(pm_set::cached_files());
        sd_ctx_params_t plain = set_params(*files_, nullptr);
        plain_                = new_sd_ctx(&plain);
        sd_ctx_params_t pm    = set_params(*files_, files_->photomaker.c_str());
        LogCapture log;
        pm_ = new_sd_ctx(&pm);
        if (pm_ == nullptr) ADD_FAILURE() << problems(log);
    }
    static void TearDownTestSuite() {
        free_sd_ctx(plain_);
        free_sd_ctx(pm_);
        plain_ = pm_ = nullptr;
        delete files_;
        files_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(plain_, nullptr);
        ASSERT_NE(pm_, nullptr);
    }

    static std::vector<uint8_t> draw(sd_ctx_t* ctx, const char* prompt, sd_image_t* ids, int count, float style,
                                     const char* embeds = nullptr) {
        sd_img_gen_params_t r;
        sd_img_gen_params_init(&r);
        r.prompt                         = prompt;
        r.negative_prompt                = "blur";
        r.width                          = 64;
        r.height                         = 64;
        r.seed                           = 11;
        r.sample_params.sample_steps     = 4;
        r.sample_params.sample_method    = EULER_SAMPLE_METHOD;
        r.sample_params.guidance.txt_cfg = 5.0f;
        r.pm_params.id_images            = ids;
        r.pm_params.id_images_count      = count;
        r.pm_params.style_strength       = style;
        r.pm_params.id_embed_path        = embeds;
        sd_image_t* images               = nullptr;
        int n                            = 0;
        std::vector<uint8_t> out;
        if (!generate_image(ctx, &r, &images, &n)) return out;
        if (n >= 1 && images[0].data != nullptr) {
            out.assign(images[0].data, images[0].data + size_t{images[0].width} * images[0].height * images[0].channel);
        }
        free_sd_images(images, n);
        return out;
    }

    static pm_set::Files* files_;
    static sd_ctx_t* plain_;
    static sd_ctx_t* pm_;
};

pm_set::Files* PhotoMakerGeneration::files_ = nullptr;
sd_ctx_t* PhotoMakerGeneration::plain_      = nullptr;
sd_ctx_t* PhotoMakerGeneration::pm_         = nullptr;

// The mean change of a byte from one picture to another of the same size, in levels.
double mean_change(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
    return sum / static_cast<double>(a.size());
}

// Far above what rounding moves (a fraction of a level) and far below what the ID condition moves.
constexpr double kIdChange = 4.0;

TEST_F(PhotoMakerGeneration, IdConditionChangesThePictureAfterTheStartStep) {
    const std::vector<uint8_t> plain = draw(plain_, "a photo of a man", nullptr, 0, 20.0f);
    ASSERT_FALSE(plain.empty());
    IdPicture face;

    LogCapture log;
    const std::vector<uint8_t> stacked = draw(pm_, "a photo of a man img", &face.image, 1, 25.0f);
    ASSERT_FALSE(stacked.empty()) << problems(log);
    EXPECT_EQ(log.count("Photomaker ID Stacking, taking", SD_LOG_INFO), 1) << problems(log);
    EXPECT_EQ(log.count("PHOTOMAKER: start_merge_step: 1", SD_LOG_INFO), 1);
    EXPECT_EQ(problems(log), "");
    EXPECT_NE(stacked, plain);
    EXPECT_GT(mean_change(stacked, plain), kIdChange) << "mean change of a byte, in levels";

    // Style strength 100: the start step is the last step, so no step uses the ID condition and the
    // picture is the plain one of the prompt without the trigger word.
    log.clear();
    const std::vector<uint8_t> late = draw(pm_, "a photo of a man img", &face.image, 1, 100.0f);
    EXPECT_EQ(log.count("PHOTOMAKER: start_merge_step: 4", SD_LOG_INFO), 1) << problems(log);
    EXPECT_EQ(late, plain);

    // Style strength 0: every step uses the ID condition.
    log.clear();
    const std::vector<uint8_t> early = draw(pm_, "a photo of a man img", &face.image, 1, 0.0f);
    EXPECT_EQ(log.count("PHOTOMAKER: start_merge_step: 0", SD_LOG_INFO), 1);
    EXPECT_NE(early, plain);
    EXPECT_GT(mean_change(early, plain), kIdChange) << "mean change of a byte, in levels";
}

TEST_F(PhotoMakerGeneration, TurnedOffRequestsDrawThePlainPicture) {
    IdPicture face;
    struct Case {
        const char* what;
        const char* prompt;
        int count;
        const char* warning;
    };
    const Case cases[] = {
        {"no ID pictures", "a photo of a man img", 0, "Provided PhotoMaker model file, but NO input ID images"},
        {"no trigger word", "a photo of a man", 1, "PhotoMaker trigger word 'img' was not found in prompt"},
        {"trigger word first", "img of a man", 1, "PhotoMaker trigger word 'img' was not found in prompt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> plain = draw(plain_, c.prompt, nullptr, 0, 20.0f);
        ASSERT_FALSE(plain.empty());
        LogCapture log;
        const std::vector<uint8_t> got = draw(pm_, c.prompt, c.count ? &face.image : nullptr, c.count, 20.0f);
        EXPECT_EQ(log.count(c.warning, SD_LOG_WARN), 1) << problems(log);
        EXPECT_EQ(log.count("Turn off PhotoMaker for this request", SD_LOG_WARN), 1);
        EXPECT_EQ(log.count("Photomaker ID Stacking"), 0);
        EXPECT_EQ(got, plain);
    }
}

}  // namespace
