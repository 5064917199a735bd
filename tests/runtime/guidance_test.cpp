#include "runtime/guidance.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/log_capture.h"

using namespace sd::guidance;

namespace {

sd::Tensor<float> vec(std::vector<float> v) { return sd::Tensor<float>(std::move(v)); }

void expect_values(const sd::Tensor<float>& t, const std::vector<float>& want, float tol = 1e-5f) {
    ASSERT_EQ(t.numel(), static_cast<int64_t>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(t[i], want[i], tol) << "element " << i;
}

}  // namespace

TEST(ClassifierFreeGuidance, CombinesTheAvailableOutputs) {
    auto cond = vec({1, 2, 3}), uncond = vec({0, 1, 1}), img = vec({2, 0, 1});
    ClassifierFreeGuidance cfg(3.0f, 1.5f);
    GuidanceInput in;
    EXPECT_TRUE(cfg.forward(in, {}).denoised.empty());
    in.cond_output = &cond;
    expect_values(cfg.forward(in, {}).denoised, {1, 2, 3});
    in.uncond_output = &uncond;
    expect_values(cfg.forward(in, {}).denoised, {3, 4, 7});
    // A per-step scale overrides txt_cfg; scale 1 gives the conditional output.
    expect_values(cfg.forward(in, {}, 1.0f).denoised, {1, 2, 3});
    in.uncond_output = nullptr;
    in.img_cond_output = &img;
    expect_values(cfg.forward(in, {}).denoised, {-1, 6, 7});
    in.uncond_output = &uncond;
    // img + 1.5 (uncond - img) + 3 (cond - uncond)
    expect_values(cfg.forward(in, {}).denoised, {2 - 3 + 3, 0 + 1.5f + 3, 1 + 0 + 6});
    // With s_img == s the result does not depend on the unconditional output.
    ClassifierFreeGuidance same(2.0f, 2.0f);
    auto other = vec({9, -9, 4});
    auto a = same.forward(in, {}).denoised;
    in.uncond_output = &other;
    expect_values(same.forward(in, {}).denoised, a.values());
    // An empty unconditional tensor counts as absent.
    sd::Tensor<float> empty;
    in.uncond_output = &empty;
    in.img_cond_output = nullptr;
    expect_values(cfg.forward(in, {}).denoised, {1, 2, 3});
}

// Per-token renormalisation: each token's guided vector takes the conditional vector's norm.
TEST(ClassifierFreeGuidance, RenormalisesEachTokenToTheConditionalNorm) {
    // [W 3, H 2, C 2, N 1] in 2 x 2 tokens: token 0 holds x 0..1, token 1 the edge column x = 2.
    // Token 0: cond 1, uncond 2 everywhere, so the guided value 2 + 2 (1 - 2) = 0 (norm 0, kept).
    // Token 1 (cond 3, 0 | 0, 4 over y and c; uncond 3, 0 | 0, 0): guided 3, 0 | 0, 8, norm
    // sqrt(73), rescaled to the conditional norm 5.
    sd::Tensor<float> cond({3, 2, 2, 1}, std::vector<float>{1, 1, 3, 1, 1, 0, 1, 1, 0, 1, 1, 4});
    sd::Tensor<float> uncond({3, 2, 2, 1}, std::vector<float>{2, 2, 3, 2, 2, 0, 2, 2, 0, 2, 2, 0});
    GuidanceInput in;
    in.cond_output   = &cond;
    in.uncond_output = &uncond;
    const float k    = 5.0f / std::sqrt(73.0f);
    expect_values(ClassifierFreeGuidance(2.0f, 1.0f, 2).forward(in, {}).denoised,
                  {0, 0, 3 * k, 0, 0, 0, 0, 0, 0, 0, 0, 8 * k});
    // Without the patch the plain combination stays.
    expect_values(ClassifierFreeGuidance(2.0f, 1.0f).forward(in, {}).denoised, {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 8});
    // Without an unconditional output the conditional output passes unchanged.
    in.uncond_output = nullptr;
    expect_values(ClassifierFreeGuidance(2.0f, 1.0f, 2).forward(in, {}).denoised, cond.values());

    // Frames are tokens of their own: [W 1, H 1, T 2, C 2, N 1], one-pixel tokens. Frame 0:
    // cond (3, 4), uncond 0, guided (6, 8) -> (3, 4); frame 1: cond (0, 1), uncond (1, 0), guided
    // (-1, 2) -> (-1, 2) / sqrt(5). Element order: f0c0, f1c0, f0c1, f1c1.
    sd::Tensor<float> vc({1, 1, 2, 2, 1}, std::vector<float>{3, 0, 4, 1});
    sd::Tensor<float> vu({1, 1, 2, 2, 1}, std::vector<float>{0, 1, 0, 0});
    in.cond_output   = &vc;
    in.uncond_output = &vu;
    const float r5   = 1.0f / std::sqrt(5.0f);
    expect_values(ClassifierFreeGuidance(2.0f, 1.0f, 1).forward(in, {}).denoised, {3, -r5, 4, 2 * r5});
    // A batch of two one-channel items is two tokens as well: [1, 1, C 1, N 2].
    sd::Tensor<float> bc({1, 1, 1, 2}, std::vector<float>{2, -3});
    sd::Tensor<float> bu({1, 1, 1, 2}, std::vector<float>{1, 0});
    expect_values(renormalize_per_token(bu, bc, 1), {2, 0});
    expect_values(renormalize_per_token(sd::Tensor<float>({1, 1, 1, 2}, std::vector<float>{-1, 6}), bc, 1), {-2, 3});
}

TEST(AdaptiveProjectedGuidance, NeutralSettingsReproduceClassifierFree) {
    auto cond = vec({1, 2, 3, -1}), uncond = vec({0, 1, 1, 0}), img = vec({2, 0, 1, 1});
    AdaptiveProjectedGuidanceParams neutral;
    EXPECT_FALSE(is_adaptive_projected_guidance_enabled(neutral));
    for (int variant = 0; variant < 3; ++variant) {
        GuidanceInput in;
        in.cond_output = &cond;
        if (variant != 1) in.uncond_output = &uncond;
        if (variant != 0) in.img_cond_output = &img;
        for (float s : {1.0f, 3.0f}) {
            ClassifierFreeGuidance cfg(s, 1.5f);
            AdaptiveProjectedGuidance apg(s, 1.5f, neutral);
            expect_values(apg.forward(in, {}).denoised, cfg.forward(in, {}).denoised.values(), 1e-4f);
        }
    }
    GuidanceInput only_cond;
    only_cond.cond_output = &cond;
    AdaptiveProjectedGuidance apg(3.0f, 1.0f, {0.0f, 0.5f, 1.0f, 0.0f});
    expect_values(apg.forward(only_cond, {}).denoised, cond.values());
    GuidanceInput nothing;
    EXPECT_TRUE(apg.forward(nothing, {}).denoised.empty());
}

TEST(AdaptiveProjectedGuidance, ProjectionNormThresholdAndMomentum) {
    auto cond = vec({1, 0}), uncond = vec({0, -1});
    GuidanceInput in;
    in.cond_output = &cond;
    in.uncond_output = &uncond;
    // D = cond - uncond = (1, 1); the part parallel to cond (1, 0) is scaled by eta.
    AdaptiveProjectedGuidance proj(3.0f, 1.0f, {0.0f, 0.0f, 0.0f, 0.0f});
    expect_values(proj.forward(in, {}).denoised, {1 + 0 * 2.0f, 0 + 1 * 2.0f});
    AdaptiveProjectedGuidance half(3.0f, 1.0f, {0.5f, 0.0f, 0.0f, 0.0f});
    expect_values(half.forward(in, {}).denoised, {1 + 0.5f * 2.0f, 2.0f});
    EXPECT_TRUE(is_adaptive_projected_guidance_enabled({0.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(is_adaptive_projected_guidance_enabled({std::nanf(""), 0.0f, 0.0f, 0.0f}));

    // Norm threshold: norm = sqrt(2) * 256 / sqrt(2) = 256; threshold 128 halves D.
    AdaptiveProjectedGuidance norm(3.0f, 1.0f, {1.0f, 0.0f, 128.0f, 0.0f});
    expect_values(norm.forward(in, {}).denoised, {1 + 0.5f * 2.0f, 0.5f * 2.0f});
    // Smoothing p: w = r / (r^(1/p) + 1)^p.
    AdaptiveProjectedGuidance smooth(3.0f, 1.0f, {1.0f, 0.0f, 128.0f, 1.0f});
    const float w = 0.5f / 1.5f;
    expect_values(smooth.forward(in, {}).denoised, {1 + w * 2.0f, w * 2.0f});
    // An all-zero direction keeps factor 1 and stays zero.
    auto same = vec({1, 0});
    GuidanceInput zero_dir;
    zero_dir.cond_output = &cond;
    zero_dir.uncond_output = &same;
    expect_values(norm.forward(zero_dir, {}).denoised, {1, 0});

    // Momentum: the buffer starts at zero, then D accumulates; a new shape restarts it.
    AdaptiveProjectedGuidance mom(2.0f, 1.0f, {1.0f, 0.5f, 0.0f, 0.0f});
    expect_values(mom.forward(in, {}).denoised, {2, 1});            // D = (1, 1)
    expect_values(mom.forward(in, {}).denoised, {2.5f, 1.5f});      // D = (1.5, 1.5)
    auto cond3 = vec({1, 0, 0}), uncond3 = vec({0, -1, 0});
    GuidanceInput in3;
    in3.cond_output = &cond3;
    in3.uncond_output = &uncond3;
    expect_values(mom.forward(in3, {}).denoised, {2, 1, 0});
}

TEST(SkipLayerGuidance, WindowAndCorrection) {
    SkipLayerGuidance slg({7, 8}, 2.0f, 0.01f, 0.2f);
    GuidanceInput in;
    in.sigma_count = 21;
    for (int step : {-2, -1, 0, 1, 2, 3, 4, 5}) {
        in.step = step;
        EXPECT_EQ(slg.is_enabled_for_step(in), step >= 1 && step <= 3) << step;
    }
    EXPECT_FALSE(SkipLayerGuidance({}, 2.0f, 0.0f, 1.0f).is_enabled_for_step(in));
    // Bounds far outside the int range saturate instead of wrapping: the window stays open above.
    struct Bounds {
        float start, end;
        int step;
        bool enabled;
    };
    for (const Bounds& b : {Bounds{0.01f, 1e30f, 1000000, true}, Bounds{-1e30f, 0.2f, -1000000, true},
                            Bounds{-1e30f, 1e30f, 0, true}, Bounds{NAN, 0.2f, 1, true}, Bounds{0.01f, NAN, 1, false}}) {
        in.step = b.step;
        EXPECT_EQ(SkipLayerGuidance({7}, 2.0f, b.start, b.end).is_enabled_for_step(in), b.enabled)
            << b.start << " " << b.end << " " << b.step;
    }
    EXPECT_EQ(slg.layers(), (std::vector<int32_t>{7, 8}));

    auto cond = vec({1, 1}), skipped = vec({0.5f, 2.0f});
    in.cond_output = &cond;
    in.step = 2;
    int calls = 0;
    in.skip_layer_fn = [&] {
        ++calls;
        return skipped;
    };
    GuiderOutput prev;
    prev.denoised = vec({10, 10});
    auto out = slg.forward(in, prev);
    expect_values(out.denoised, {11, 8});
    expect_values(out.skip_layer_output, {0.5f, 2.0f});
    EXPECT_EQ(calls, 1);
    // Outside the window, or with scale 0, the previous output passes unchanged.
    in.step = 4;
    expect_values(slg.forward(in, prev).denoised, {10, 10});
    in.step = 2;
    expect_values(SkipLayerGuidance({1}, 0.0f, 0.0f, 1.0f).forward(in, prev).denoised, {10, 10});
    EXPECT_EQ(calls, 1);
    // Failures give an all-empty output.
    EXPECT_TRUE(slg.forward(in, GuiderOutput{}).denoised.empty());
    in.skip_layer_fn = [] { return sd::Tensor<float>(); };
    EXPECT_TRUE(slg.forward(in, prev).denoised.empty());
}

TEST(GuidanceArguments, ApgSlgAndSchedules) {
    LogCapture log;
    auto p = parse_adaptive_projected_guidance_args(
        "apg_eta=0.5, apg_momentum=0.2; apg_norm_threshold=3, apg_norm_threshold_smoothing=1, other=1");
    EXPECT_FLOAT_EQ(p.eta, 0.5f);
    EXPECT_FLOAT_EQ(p.momentum, 0.2f);
    EXPECT_FLOAT_EQ(p.norm_threshold, 3.0f);
    EXPECT_FLOAT_EQ(p.norm_threshold_smoothing, 1.0f);
    auto bad = parse_adaptive_projected_guidance_args("apg_eta=abc");
    EXPECT_FLOAT_EQ(bad.eta, 1.0f);
    EXPECT_TRUE(log.contains("ignoring invalid APG extra sample arg 'apg_eta=abc'"));
    EXPECT_TRUE(is_adaptive_projected_guidance_enabled(parse_adaptive_projected_guidance_args("apg_eta=0")));
    EXPECT_FALSE(is_adaptive_projected_guidance_enabled(parse_adaptive_projected_guidance_args(nullptr)));

    EXPECT_FALSE(parse_skip_layer_guidance_uncond_arg(nullptr));
    EXPECT_TRUE(parse_skip_layer_guidance_uncond_arg("slg_uncond=yes"));
    EXPECT_FALSE(parse_skip_layer_guidance_uncond_arg("slg_uncond=perhaps"));
    EXPECT_TRUE(log.contains("ignoring invalid SLG extra sample arg 'slg_uncond=perhaps'"));

    EXPECT_EQ(parse_guidance_schedule("guidance_schedule=7x3+4.5x2"), (std::vector<float>{7, 7, 7, 4.5f, 4.5f}));
    EXPECT_EQ(parse_guidance_schedule("guidance_schedule=1x1, guidance_schedule=5x2+3x1"),
              (std::vector<float>{5, 5, 3}));
    EXPECT_TRUE(parse_guidance_schedule("guidance_schedule=").empty());
    EXPECT_TRUE(parse_guidance_schedule(nullptr).empty());
    EXPECT_EQ(parse_guidance_schedule_from_spec("5x2+"), (std::vector<float>{5, 5}));
    struct Bad {
        const char* spec;
        const char* message;
    };
    const Bad bads[] = {
        {"5x0", "Guidance schedule count must be positive"},
        {"x3", "Invalid guidance value in guidance schedule: ''"},
        {"5x", "Invalid count in guidance schedule: ''"},
        {"5 x2", "Invalid guidance value in guidance schedule: '5 '"},
        {"5x2+7", "Invalid guidance schedule segment: '7' (expected <guidance>x<count>)"},
        {"5x2.5", "Invalid count in guidance schedule: '2.5'"},
        {"1e99x2", "Invalid guidance value in guidance schedule: '1e99'"},
        {"5x99999999999", "Invalid count in guidance schedule: '99999999999'"},
        {"5x2000000000", "Guidance schedule is longer than"},
    };
    for (const auto& b : bads) {
        log.clear();
        EXPECT_TRUE(parse_guidance_schedule_from_spec(b.spec).empty()) << b.spec;
        EXPECT_TRUE(log.contains(b.message)) << b.spec;
    }
}
