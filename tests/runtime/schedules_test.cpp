/*
 * Checks the noise schedules that diffusion sampling steps through, together with the denoisers
 * that convert between sigma and timestep and mix noise into latents. Most schedules are requested
 * through a denoiser's get_sigmas, which picks a scheduler from an enum value, a model description
 * and an optional argument string; some tests call a scheduler's generate directly to see its raw
 * grid. Results are compared with values stored in a golden file or with numbers worked out by
 * hand. Several denoisers and schedulers keep state from configure or get_sigmas, so a test must
 * make that call before it reads fields such as fallback_shift, lead_timesteps or mean.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "support/golden_file.h"
#include "support/log_capture.h"
#include "runtime/denoiser.h"
#include "runtime/sigma_schedulers.h"

namespace {

// Models as a caller describes them from the model-kind table.
const SamplingModel sd1_model{.unet = true, .reference_levels = ReferenceLevels::sd1};
const SamplingModel sd2_model{.unet = true, .reference_levels = ReferenceLevels::sd2};
const SamplingModel sdxl_model{.unet = true, .reference_levels = ReferenceLevels::sdxl};
const SamplingModel svd_model{.reference_levels = ReferenceLevels::svd};
// Leaves reference_levels unset, which is why the AYS test can use this model to reach the
// incompatible-version path.
const SamplingModel dit_model{.dit = true};
// Carries its own flux shift settings in place of the scheduler's defaults. The last one, 0.02,
// comes back as the final nonzero sigma of an 8-step flux schedule.
const SamplingModel qwen_image_2_1_model{.dit = true, .flux_shift = FluxShiftSettings{8192, 0.9f, 0.02f}};

// The file is read on the first call and kept in a function-local static, so all tests share one
// parsed copy and the returned reference stays valid until program exit.
const auto& goldens() {
    static const auto records = load_golden_file("schedule_goldens.txt");
    return records;
}

// Builds a 1000-entry noise table without loading a model. The alphas live in a local vector that
// is destroyed on return, so the denoiser has to fill its sigmas during set_alphas_cumprod.
std::shared_ptr<CompVisDenoiser> builtin_compvis() {
    auto d = std::make_shared<CompVisDenoiser>();
    std::vector<float> ac(1000);
    calculate_alphas_cumprod(ac.data(), 0.00085f, 0.012f, 1000);
    d->set_alphas_cumprod(ac.data());
    return d;
}

// The ASSERT macros return only from this helper, not from the test that called it, so a missing
// record or a wrong length is reported and the caller goes on to its next schedule. The length
// check must come before the loop, which indexes both vectors with one counter.
void expect_schedule(const std::vector<float>& got, const std::string& name, double rel = 2e-5) {
    auto it = goldens().find(name);
    ASSERT_NE(it, goldens().end()) << name;
    ASSERT_EQ(got.size(), it->second.size()) << name;
    for (size_t i = 0; i < got.size(); ++i) {
        // The tolerance is relative, with 1e-3 added so that it does not vanish at the closing
        // zero: at the default rel an expected 0 allows 2e-8 and an expected 14.6 about 2.9e-4.
        // Passing rel = 0 demands exact equality.
        EXPECT_NEAR(got[i], it->second[i], rel * (1e-3 + std::fabs(it->second[i]))) << name << " entry " << i;
    }
}

}  // namespace

TEST(CompVisDenoiser, BuiltInTableAndTimestepConversions) {
    auto d = builtin_compvis();
    std::vector<float> table(d->sigmas.begin(), d->sigmas.end());
    expect_schedule(table, "compvis_sigmas_table", 1e-6);
    EXPECT_NEAR(d->sigma_min(), 0.029167f, 1e-6);
    EXPECT_NEAR(d->sigma_max(), 14.6146f, 1e-4);
    // Sigmas outside the table clamp to its ends: half the smallest gives timestep 0 and twice the
    // largest gives 999, with no extrapolation.
    EXPECT_EQ(d->sigma_to_t(d->sigmas[0] * 0.5f), 0.0f);
    EXPECT_EQ(d->sigma_to_t(d->sigmas[999] * 2.0f), 999.0f);
    // Round trip at table entries, including both ends and their neighbours, where interpolation
    // between two entries could step past the table.
    for (int k : {0, 1, 250, 500, 998, 999}) {
        EXPECT_NEAR(d->sigma_to_t(d->sigmas[k]), static_cast<float>(k), 1e-3) << k;
        EXPECT_FLOAT_EQ(d->t_to_sigma(static_cast<float>(k)), d->sigmas[k]) << k;
    }
    // A timestep a hair below zero must read entry 0. The discrete schedule really produces one
    // through float rounding, for example at 11 steps.
    EXPECT_FLOAT_EQ(d->t_to_sigma(-0.00002f), d->sigmas[0]);
    // The three factors are the weight of the input, the weight of the model output and the scale
    // applied to the model's input. For sigma = 2 the output weight is -2 and the input scale is 1
    // / sqrt(2 * 2 + 1).
    auto sc = d->get_scalings(2.0f);
    ASSERT_EQ(sc.size(), 3u);
    EXPECT_FLOAT_EQ(sc[1], -2.0f);
    EXPECT_FLOAT_EQ(sc[2], 1.0f / std::sqrt(5.0f));
    CompVisVDenoiser v;
    auto vs = v.get_scalings(2.0f);
    // The v-prediction variant also shrinks the skip term: 1 / (2 * 2 + 1) = 0.2.
    EXPECT_FLOAT_EQ(vs[0], 0.2f);
    EXPECT_FLOAT_EQ(vs[1], -2.0f / std::sqrt(5.0f));
    // A flow sigma is a mixing fraction, so its noise-to-signal ratio is sigma / (1 - sigma): 0.5
    // / 0.5 = 1.
    EXPECT_FLOAT_EQ(d->flow_sigma_to_sigma(0.5f), 1.0f);
}

TEST(FlowDenoisers, ShiftsAndNoiseMixing) {
    DiscreteFlowDenoiser f;
    f.shift = 1.0f;
    EXPECT_FLOAT_EQ(f.t_to_sigma(999.0f), 1.0f);
    // Timesteps count from zero, so t maps to (t + 1) / 1000 before shifting: 999 gives 1 and 0
    // gives 0.001.
    EXPECT_FLOAT_EQ(f.t_to_sigma(0.0f), 0.001f);
    f.shift = 3.0f;
    // The shift maps u to shift * u / (1 + (shift - 1) * u); with u = 0.001 and shift 3 that is
    // 0.003 / 1.002.
    EXPECT_FLOAT_EQ(f.t_to_sigma(0.0f), 0.003f / 1.002f);
    FluxFlowDenoiser flux;
    EXPECT_EQ(flux.sigma_to_t(0.5f), 0.5f);
    EXPECT_FLOAT_EQ(flux.sigma_max(), flux.t_to_sigma(999.0f));

    sd::Tensor<float> latent = sd::Tensor<float>::full({2, 2, 1, 1}, 3.0f);
    sd::Tensor<float> noise = sd::Tensor<float>::full({2, 2, 1, 1}, -1.0f);
    // Flow mixing is (1 - sigma) * latent + sigma * noise, so the two ends must return one operand
    // exactly, without rounding residue from the other.
    EXPECT_EQ(f.noise_scaling(1.0f, noise, latent).values(), noise.values());
    EXPECT_EQ(f.noise_scaling(0.0f, noise, latent).values(), latent.values());
    EXPECT_EQ(f.inverse_noise_scaling(0.0f, latent).values(), latent.values());

    MiniT2IFlowDenoiser mini;
    // The result is twice the noise value of -1. An ordinary flow blend at 0.3 would have given
    // 0.7 * 3 - 0.3 = 1.8.
    EXPECT_EQ(mini.noise_scaling(0.3f, noise, latent).values(), std::vector<float>(4, -2.0f));
    // The requested karras scheduler has no effect here: the result is the even grid 1 - i / 4.
    std::vector<float> mini_sched = mini.get_sigmas(4, 0, KARRAS_SCHEDULER, dit_model, nullptr);
    EXPECT_EQ(mini_sched, (std::vector<float>{1.0f, 0.75f, 0.5f, 0.25f, 0.0f}));

    SenseNovaU1FlowDenoiser sense;
    sense.shift = 3.0f;
    // At sigma 0 a plain blend would return the latent's 3, but this denoiser returns scaled
    // noise. The factor depends on the size of the noise tensor, though not in proportion: a side
    // eight times longer only raises it from 4 to 16.
    auto scaled = sense.noise_scaling(0.0f, sd::Tensor<float>::full({1024, 1024}, 1.0f), latent);
    EXPECT_FLOAT_EQ(scaled[0], 4.0f);
    scaled = sense.noise_scaling(0.0f, sd::Tensor<float>::full({8192, 8192}, 1.0f), latent);
    EXPECT_FLOAT_EQ(scaled[0], 16.0f);
    auto sense_sched = sense.get_sigmas(2, 0, DISCRETE_SCHEDULER, dit_model, nullptr);
    ASSERT_EQ(sense_sched.size(), 3u);
    EXPECT_FLOAT_EQ(sense_sched[0], 1.0f);
    // The midpoint 0.5 under shift 3 becomes 3 * 0.5 / (1 + 2 * 0.5) = 0.75.
    EXPECT_FLOAT_EQ(sense_sched[1], 1.5f / 2.0f);
    EXPECT_EQ(sense_sched[2], 0.0f);
}

TEST(FlowDenoisers, AudioChannelScalingOfTheVideoAudioModel) {
    // The first 24 channels are video and the rest audio. Audio channels are multiplied by the
    // ratio of the two shifts, 12 / 3 = 4, on the way in and divided by it on the way out.
    H3AVFlowDenoiser h3(12.0f, 24, 3.0f);
    sd::Tensor<float> three_dim = sd::Tensor<float>::full({2, 2, 28}, 1.0f);
    // Without a fourth dimension, or with no channels beyond 24, there is no audio part and the
    // pre-transform returns an empty tensor. Callers must check for that rather than use the
    // result directly, whereas the post-transform hands back the latent unchanged.
    EXPECT_TRUE(h3.pre_transform_latent(three_dim).empty());
    sd::Tensor<float> video_only = sd::Tensor<float>::full({2, 2, 1, 24}, 1.0f);
    EXPECT_TRUE(h3.pre_transform_latent(video_only).empty());
    EXPECT_EQ(h3.post_transform_latent(video_only).values(), video_only.values());

    sd::Tensor<float> av = sd::Tensor<float>::full({1, 1, 1, 28}, 1.0f);
    auto pre = h3.pre_transform_latent(av);
    ASSERT_EQ(pre.shape(), av.shape());
    // The other dimensions are all 1, so the flat index c is the channel index.
    for (int c = 0; c < 28; ++c) EXPECT_FLOAT_EQ(pre[c], c < 24 ? 1.0f : 4.0f) << c;
    auto post = h3.post_transform_latent(pre);
    for (int c = 0; c < 28; ++c) EXPECT_FLOAT_EQ(post[c], 1.0f) << c;
}

TEST(FlowDenoisers, MingImageOwnSchedule) {
    MingImageFlowDenoiser ming;
    // The returned sigmas are dropped on purpose: the call is made for its side effect of
    // recomputing fallback_shift from the sequence length.
    ming.get_sigmas(4, 16384, DISCRETE_SCHEDULER, dit_model, nullptr);
    EXPECT_FLOAT_EQ(ming.fallback_shift, std::exp(1.35f));
    ming.get_sigmas(4, 1024, DISCRETE_SCHEDULER, dit_model, nullptr);
    EXPECT_FLOAT_EQ(ming.fallback_shift, std::exp(0.5f));
    EXPECT_EQ(ming.get_sigmas(1, 1024, DISCRETE_SCHEDULER, dit_model, nullptr),
              (std::vector<float>{1.0f, 0.0f}));
    // An explicit shift takes over from the fallback. Shift 1 leaves the grid untouched, so the
    // raw spacing shows: four points from 1 down to 0 in steps of 1/3, then the closing zero,
    // which makes the last two entries both 0.
    ming.shift = 1.0f;
    auto s = ming.get_sigmas(4, 1024, DISCRETE_SCHEDULER, dit_model, nullptr);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_FLOAT_EQ(s[1], 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(s[2], 1.0f / 3.0f);
    EXPECT_EQ(s[3], 0.0f);
    EXPECT_EQ(s[4], 0.0f);
    EXPECT_TRUE(ming.get_sigmas(0, 1024, DISCRETE_SCHEDULER, dit_model, nullptr).empty());
    // Other schedulers go through the base dispatch with the new fallback shift.
    auto k = ming.get_sigmas(3, 1024, SIMPLE_SCHEDULER, dit_model, nullptr);
    ASSERT_EQ(k.size(), 4u);
    EXPECT_FLOAT_EQ(k[0], ming.t_to_sigma(999.0f));
}

TEST(FlowDenoisers, SefiDualSchedule) {
    SefiFlowDenoiser sefi;
    auto s = sefi.get_sigmas(4, 0, KARRAS_SCHEDULER, dit_model, nullptr);
    // Inner entries of the lag track run 100 timesteps above the lead track, as in 826 against
    // 726, and both tracks are held within 1 to 1000 at the ends. The returned sigmas are the lag
    // track divided by 1000.
    EXPECT_EQ(sefi.lead_timesteps, (std::vector<float>{1000, 726, 451, 176, 1}));
    EXPECT_EQ(sefi.lag_timesteps, (std::vector<float>{1000, 826, 551, 276, 1}));
    EXPECT_EQ(s, (std::vector<float>{1.0f, 0.826f, 0.551f, 0.276f, 0.001f}));
    EXPECT_EQ(sefi.get_sigmas(0, 0, KARRAS_SCHEDULER, dit_model, nullptr), (std::vector<float>{1.0f}));
    LogCapture log;
    // Arguments are judged one by one: the unreadable alpha is reported and keeps its value of 1,
    // while the valid delta_t after it still applies.
    sefi.get_sigmas(4, 0, KARRAS_SCHEDULER, dit_model, "sefi_alpha=abc; sefi_delta_t=0.2");
    EXPECT_TRUE(log.contains("ignoring invalid sefi scheduler arg 'sefi_alpha=abc'"));
    EXPECT_FLOAT_EQ(sefi.alpha, 1.0f);
    EXPECT_FLOAT_EQ(sefi.delta_t, 0.2f);
}

TEST(SigmaSchedulers, FormulaSchedulesMatchIndependentReference) {
    auto compvis = builtin_compvis();
    auto flow = std::make_shared<DiscreteFlowDenoiser>();
    const std::pair<const char*, scheduler_t> formulas[] = {
        {"discrete", DISCRETE_SCHEDULER},       {"karras", KARRAS_SCHEDULER},
        {"exponential", EXPONENTIAL_SCHEDULER}, {"sgm_uniform", SGM_UNIFORM_SCHEDULER},
        {"simple", SIMPLE_SCHEDULER},           {"smoothstep", SMOOTHSTEP_SCHEDULER},
        {"kl_optimal", KL_OPTIMAL_SCHEDULER},   {"lcm", LCM_SCHEDULER},
        {"beta", BETA_SCHEDULER},               {"bong_tangent", BONG_TANGENT_SCHEDULER},
    };
    // One and two steps are included because formulas that divide by n - 1 or n - 2 break there
    // first.
    for (uint32_t n : {1u, 2u, 4u, 11u, 25u}) {
        for (const auto& [name, sched] : formulas) {
            const std::string suffix = std::string(name) + "_n" + std::to_string(n);
            expect_schedule(compvis->get_sigmas(n, 0, sched, sd1_model, nullptr), "compvis_" + suffix);
            expect_schedule(flow->get_sigmas(n, 0, sched, dit_model, nullptr), "flow3_" + suffix);
        }
    }
    expect_schedule(compvis->get_sigmas(150, 0, BETA_SCHEDULER, sd1_model, nullptr), "compvis_beta_n150");
    // Unequal exponents matter: with the symmetric default of 0.6 and 0.6, swapping alpha and beta
    // would go unnoticed.
    expect_schedule(compvis->get_sigmas(10, 0, BETA_SCHEDULER, sd1_model, "alpha=0.5,beta=0.7"),
                    "compvis_beta_a05b07_n10");
}

TEST(SigmaSchedulers, EdgeCountsAndTimesteps) {
    auto compvis = builtin_compvis();
    const float smin = compvis->sigma_min(), smax = compvis->sigma_max();
    // Expected edge behaviour of one scheduler: len0 is the length of its zero-step schedule,
    // either empty or a lone 0, and first1 is the first sigma of its one-step schedule. Bong
    // tangent is the exception in first1, starting at the middle of the range, about 7.32, instead
    // of at sigma_max.
    struct Row {
        scheduler_t s;
        size_t len0;
        float first1;
    };
    const Row rows[] = {
        {DISCRETE_SCHEDULER, 0, smax},       {KARRAS_SCHEDULER, 1, smax},  {EXPONENTIAL_SCHEDULER, 1, smax},
        {SGM_UNIFORM_SCHEDULER, 1, smax},    {SIMPLE_SCHEDULER, 0, smax},  {SMOOTHSTEP_SCHEDULER, 0, smax},
        {KL_OPTIMAL_SCHEDULER, 0, smax},     {LCM_SCHEDULER, 1, smax},     {BETA_SCHEDULER, 0, smax},
        {BONG_TANGENT_SCHEDULER, 0, smin + 0.5f * (smax - smin)},
    };
    for (const auto& r : rows) {
        auto zero = compvis->get_sigmas(0, 0, r.s, sd1_model, nullptr);
        EXPECT_EQ(zero.size(), r.len0) << r.s;
        if (!zero.empty()) {
            EXPECT_EQ(zero[0], 0.0f);
        }
        auto one = compvis->get_sigmas(1, 0, r.s, sd1_model, nullptr);
        ASSERT_EQ(one.size(), 2u) << r.s;
        EXPECT_FLOAT_EQ(one[0], r.first1) << r.s;
        EXPECT_EQ(one[1], 0.0f);
    }
    // Timestep grids seen through an identity t_to_sigma.
    auto identity = [](float t) { return t; };
    // The timesteps are 999 minus 0, 333 and 666. The last 0 is the appended end sigma, not a
    // timestep.
    EXPECT_EQ(SimpleScheduler().generate(3, 0, 1, identity), (std::vector<float>{999, 666, 333, 0}));
    // Every (1000 / n)-th timestep from the top, counted exactly: at n = 30 entries 15 and 27 are 499
    // and 99, where 1000 / n times i in float falls just short of 500 and 900.
    for (uint32_t n : {30u, 38u, 300u}) {
        expect_schedule(SimpleScheduler().generate(n, 0, 1, identity), "simple_timesteps_n" + std::to_string(n), 0.0);
    }
    auto simple30 = SimpleScheduler().generate(30, 0, 1, identity);
    EXPECT_EQ(simple30[15], 499.0f);
    EXPECT_EQ(simple30[27], 99.0f);
    // Expected timesteps have the form 20 * k - 1. Cutting 50 such strides into four gives k = 50,
    // 37.5, 25 and 12.5, and the halves come out as 38 and 13, hence 759 and 259.
    EXPECT_EQ(LCMScheduler().generate(4, 0, 1, identity), (std::vector<float>{999, 759, 499, 259, 0}));
    // Smoothstep maps the midpoint 0.5 to itself, and 0.5 * 999 = 499.5 rounds up to 500.
    EXPECT_EQ(SmoothStepScheduler().generate(2, 0, 1, identity), (std::vector<float>{999, 500, 0}));
    // Equal exponents make the curve symmetric, so the outer timesteps add up to 999 (823 + 176),
    // and the middle one is 499.5 rounded to 500.
    EXPECT_EQ(BetaScheduler().generate(4, 0, 1, identity), (std::vector<float>{999, 823, 500, 176, 0}));
    // Ten steps of 999 / 10 should land on 0, but in float the last timestep falls just below it.
    // With the real table that entry must still give sigma_min, which depends on t_to_sigma
    // accepting slightly negative input.
    auto d11 = DiscreteScheduler().generate(11, 0, 1, identity);
    EXPECT_LT(d11[10], 0.0f);
    EXPECT_GT(d11[10], -0.0001f);
    EXPECT_FLOAT_EQ(compvis->get_sigmas(11, 0, DISCRETE_SCHEDULER, sd1_model, nullptr)[10], smin);
    // Karras and kl_optimal raise a zero sigma_min to 1e-6.
    auto k = KarrasScheduler().generate(3, 0.0f, 1.0f, identity);
    EXPECT_NEAR(k[2], 1e-6f, 1e-9f);
    auto kl = KLOptimalScheduler().generate(3, 0.0f, 1.0f, identity);
    EXPECT_NEAR(kl[2], 1e-6f, 1e-9f);
}

TEST(SigmaSchedulers, DispatchLogsAndBetaArguments) {
    auto compvis = builtin_compvis();
    LogCapture log;
    // SCHEDULER_COUNT is no scheduler of its own, so it exercises the default branch, which must
    // log the fallback and match the discrete schedule exactly.
    auto fallback = compvis->get_sigmas(4, 0, SCHEDULER_COUNT, sd1_model, nullptr);
    EXPECT_TRUE(log.contains("get_sigmas with discrete scheduler (default)"));
    EXPECT_EQ(fallback, compvis->get_sigmas(4, 0, DISCRETE_SCHEDULER, sd1_model, nullptr));
    compvis->get_sigmas(4, 0, KARRAS_SCHEDULER, sd1_model, nullptr);
    EXPECT_TRUE(log.contains("get_sigmas with Karras scheduler"));

    // Emptied so that the absence check for "other" looks only at messages from the next call.
    log.clear();
    // Covers a value out of range, a value that is not a number, an unknown name and an entry
    // without an equals sign. The unknown name is skipped silently, the other three are logged,
    // and both exponents stay at 0.6, so the result equals the schedule made without arguments.
    auto b = compvis->get_sigmas(4, 0, BETA_SCHEDULER, sd1_model, "alpha=-1, beta=zz, other=3, broken");
    EXPECT_TRUE(log.contains("ignoring invalid beta scheduler arg 'alpha=-1'"));
    EXPECT_TRUE(log.contains("ignoring invalid beta scheduler arg 'beta=zz'"));
    EXPECT_TRUE(log.contains("ignoring malformed beta scheduler arg 'broken'"));
    EXPECT_FALSE(log.contains("other"));
    EXPECT_TRUE(log.contains("Beta scheduler: alpha=0.6000, beta=0.6000"));
    EXPECT_EQ(b, compvis->get_sigmas(4, 0, BETA_SCHEDULER, sd1_model, nullptr));
}

TEST(ReferenceSchedules, AlignYourStepsAndGits) {
    auto compvis = builtin_compvis();
    for (uint32_t n : {0u, 1u, 5u, 10u, 20u, 33u}) {
        expect_schedule(compvis->get_sigmas(n, 0, AYS_SCHEDULER, sd1_model, nullptr),
                        "ays_sd1_n" + std::to_string(n), 1e-6);
        expect_schedule(compvis->get_sigmas(n, 0, AYS_SCHEDULER, svd_model, nullptr),
                        "ays_svd_n" + std::to_string(n), 1e-6);
    }
    auto sdxl = compvis->get_sigmas(10, 0, AYS_SCHEDULER, sdxl_model, nullptr);
    ASSERT_EQ(sdxl.size(), 11u);
    EXPECT_FLOAT_EQ(sdxl[1], 6.3184485f);
    EXPECT_EQ(sdxl[10], 0.0f);
    auto sd20 = compvis->get_sigmas(20, 0, AYS_SCHEDULER, sd1_model, nullptr);
    auto sd10 = compvis->get_sigmas(10, 0, AYS_SCHEDULER, sd1_model, nullptr);
    // Doubling the step count keeps the 10-step sigmas at the even positions and fills in the odd
    // ones between them.
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(sd20[2 * i], sd10[i], 1e-5 * sd10[i]) << i;

    LogCapture log;
    // A model without reference levels gets a warning and a schedule of the usual length, n + 1 =
    // 7, filled with zeros. Callers can't detect this case from the size.
    auto flux = compvis->get_sigmas(6, 0, AYS_SCHEDULER, dit_model, nullptr);
    EXPECT_TRUE(log.contains("Version not compatible with AYS_SCHEDULER scheduler"));
    EXPECT_EQ(flux, std::vector<float>(7, 0.0f));
    auto sd2 = compvis->get_sigmas(6, 0, AYS_SCHEDULER, sd2_model, nullptr);
    EXPECT_TRUE(log.contains("AYS_SCHEDULER not designed for SD2.X models"));
    ASSERT_EQ(sd2.size(), 7u);
    // SD2 only triggers a warning and still gets a usable schedule: entries 0 to 5 must fall
    // strictly, and the closing zero is checked separately.
    for (int i = 0; i + 1 < 6; ++i) EXPECT_GT(sd2[i], sd2[i + 1]);
    EXPECT_EQ(sd2[6], 0.0f);

    EXPECT_EQ(compvis->get_sigmas(2, 0, GITS_SCHEDULER, sd1_model, nullptr),
              (std::vector<float>{14.614641f, 0.803307f, 0.0f}));
    auto g20 = compvis->get_sigmas(20, 0, GITS_SCHEDULER, sd1_model, nullptr);
    ASSERT_EQ(g20.size(), 21u);
    EXPECT_FLOAT_EQ(g20[19], 0.09824532f);
    EXPECT_EQ(g20[20], 0.0f);
    for (uint32_t n : {21u, 40u}) {
        expect_schedule(compvis->get_sigmas(n, 0, GITS_SCHEDULER, sd1_model, nullptr), "gits_n" + std::to_string(n),
                        1e-6);
    }
    // An empty sigma range yields no schedule at all, and the null conversion function is never
    // called.
    EXPECT_TRUE(GITSScheduler().generate(5, 0.0f, 0.0f, nullptr).empty());
    auto g1 = compvis->get_sigmas(1, 0, GITS_SCHEDULER, sd1_model, nullptr);
    ASSERT_EQ(g1.size(), 2u);
    EXPECT_EQ(g1[1], 0.0f);
}

TEST(FlowSchedules, MatchIndependentReference) {
    DiscreteFlowDenoiser d;
    for (uint32_t n : {1u, 2u, 8u, 30u}) {
        const std::string s = "_n" + std::to_string(n);
        expect_schedule(d.get_sigmas(n, 0, LTX2_SCHEDULER, dit_model, nullptr), "ltx2_seq0" + s);
        expect_schedule(d.get_sigmas(n, 1024, LTX2_SCHEDULER, dit_model, nullptr), "ltx2_seq1024" + s);
        expect_schedule(d.get_sigmas(n, 4096, LTX2_SCHEDULER, dit_model, "stretch=false"),
                        "ltx2_seq4096_nostretch" + s);
        expect_schedule(d.get_sigmas(n, 4096, LTX2_SCHEDULER, dit_model, "terminal=2"),
                        "ltx2_seq4096_terminal2" + s);
        expect_schedule(d.get_sigmas(n, 0, LOGIT_NORMAL_SCHEDULER, dit_model, nullptr), "logit_normal_seq0" + s);
        expect_schedule(d.get_sigmas(n, 4096, LOGIT_NORMAL_SCHEDULER, dit_model, nullptr),
                        "logit_normal_seq4096" + s);
        expect_schedule(d.get_sigmas(n, 4096, LOGIT_NORMAL_SCHEDULER, dit_model, "mu=0.5"),
                        "logit_normal_seq4096_mu05" + s);
        expect_schedule(d.get_sigmas(n, 1024, FLUX2_SCHEDULER, dit_model, nullptr), "flux2_seq1024" + s);
        // Neighbouring lengths 4300 and 4301 have separate goldens, so a change of formula between
        // them must happen at exactly that point.
        expect_schedule(d.get_sigmas(n, 4300, FLUX2_SCHEDULER, dit_model, nullptr), "flux2_seq4300" + s);
        expect_schedule(d.get_sigmas(n, 4301, FLUX2_SCHEDULER, dit_model, nullptr), "flux2_seq4301" + s);
        expect_schedule(d.get_sigmas(n, 256, FLUX_SCHEDULER, dit_model, nullptr), "flux_seq256" + s);
        expect_schedule(d.get_sigmas(n, 4096, FLUX_SCHEDULER, dit_model, nullptr), "flux_seq4096" + s);
        expect_schedule(d.get_sigmas(n, 8192, FLUX_SCHEDULER, qwen_image_2_1_model, nullptr),
                        "flux_qwen21_seq8192" + s);
        expect_schedule(d.get_sigmas(n, 0, LLADA_IMAGE_SCHEDULER, dit_model, nullptr), "llada" + s);
        expect_schedule(d.get_sigmas(n, 0, LLADA_IMAGE_SCHEDULER, dit_model, "uniform=true"),
                        "llada_uniform" + s);
    }
}

TEST(FlowSchedules, SettingsEdgesAndWarnings) {
    DiscreteFlowDenoiser d;
    LTX2Scheduler ltx;
    ltx.stretch = false;
    auto two = ltx.generate(2, 0, 1, nullptr);
    // The middle point is t = 0.5, where exp(mu) / (exp(mu) + 1 / t - 1) reduces to exp(mu) /
    // (exp(mu) + 1). With mu = 2.05 that is about 0.886.
    EXPECT_FLOAT_EQ(two[1], std::exp(2.05f) / (std::exp(2.05f) + 1.0f));
    // With one step the only nonzero sigma is 1, so 1 - sigma is 0 and there is nothing to stretch
    // towards the terminal value.
    EXPECT_EQ(d.get_sigmas(1, 0, LTX2_SCHEDULER, dit_model, nullptr), (std::vector<float>{1.0f, 0.0f}));
    auto stretched = d.get_sigmas(8, 0, LTX2_SCHEDULER, dit_model, nullptr);
    // Stretching rescales the curve so that its last nonzero sigma lands on the terminal value,
    // 0.1 by default. A terminal of 2 is limited to 0.99, since sigmas must stay below 1 there.
    EXPECT_NEAR(stretched[7], 0.1f, 1e-6);
    auto to99 = d.get_sigmas(8, 0, LTX2_SCHEDULER, dit_model, "terminal=2");
    EXPECT_NEAR(to99[7], 0.99f, 1e-5);

    LogitNormalScheduler ln;
    // configure has to run before generate because it derives the mean from the sequence length:
    // 0.5 * ln(4096 / 1024) = 0.693.
    ln.configure(4096, nullptr);
    EXPECT_NEAR(ln.mean, 0.5f * std::log(4.0f), 1e-6);
    auto ln1 = ln.generate(1, 0, 1, nullptr);
    // A one-step schedule starts at the upper limit, slightly under 1, rather than at 1 itself.
    EXPECT_FLOAT_EQ(ln1[0], ln.sigma_upper);
    EXPECT_NEAR(ln.sigma_upper, 0.99988f, 1e-5);
    EXPECT_NEAR(ln.sigma_lower, 0.00055f, 1e-5);
    LogitNormalScheduler unaware;
    unaware.configure(4096, "resolution_aware=false");
    EXPECT_EQ(unaware.mean, 0.0f);
    LogitNormalScheduler mu;
    // At length 1024 the resolution term is ln(1) = 0, so the mean is exactly the given mu.
    mu.configure(1024, "mu=0.5");
    EXPECT_FLOAT_EQ(mu.mean, 0.5f);

    // Zero steps leave the starting sigma 1 alone, unlike schedulers that return an empty vector
    // or a single 0.
    EXPECT_EQ(d.get_sigmas(0, 4300, FLUX2_SCHEDULER, dit_model, nullptr), (std::vector<float>{1.0f}));
    EXPECT_EQ(d.get_sigmas(0, 256, FLUX_SCHEDULER, dit_model, nullptr), (std::vector<float>{1.0f}));
    auto q8 = d.get_sigmas(8, 8192, FLUX_SCHEDULER, qwen_image_2_1_model, nullptr);
    EXPECT_NEAR(q8[7], 0.02f, 1e-6);
    EXPECT_EQ(d.get_sigmas(1, 8192, FLUX_SCHEDULER, qwen_image_2_1_model, nullptr),
              (std::vector<float>{1.0f, 0.0f}));
    EXPECT_EQ(d.get_sigmas(2, 0, LLADA_IMAGE_SCHEDULER, dit_model, "uniform=true"),
              (std::vector<float>{1.0f, 0.5f, 0.0f}));

    LogCapture log;
    auto l = d.get_sigmas(2, 0, LLADA_IMAGE_SCHEDULER, dit_model, "uniform=maybe");
    EXPECT_TRUE(log.contains("ignoring invalid llada_image scheduler arg 'uniform=maybe'"));
    // A start just below 1 shows that the rejected value left the non-uniform curve in use; the
    // uniform one starts at exactly 1.
    EXPECT_LT(l[0], 1.0f);
    EXPECT_GT(l[0], 0.99f);
    // Semicolons separate arguments as commas do. A name without a value is logged as malformed,
    // while a value of the wrong kind, such as 2 for a switch, is logged as invalid.
    d.get_sigmas(4, 0, LTX2_SCHEDULER, dit_model, "max_shift=x;stretch=2;terminal");
    EXPECT_TRUE(log.contains("ignoring invalid ltx2 scheduler arg 'max_shift=x'"));
    EXPECT_TRUE(log.contains("ignoring invalid ltx2 scheduler arg 'stretch=2'"));
    EXPECT_TRUE(log.contains("ignoring malformed ltx2 scheduler arg 'terminal'"));
    d.get_sigmas(4, 0, LOGIT_NORMAL_SCHEDULER, dit_model, "std=?");
    EXPECT_TRUE(log.contains("ignoring invalid logit-normal scheduler arg 'std=?'"));
    d.get_sigmas(4, 256, FLUX_SCHEDULER, dit_model, "base_shift=q");
    EXPECT_TRUE(log.contains("ignoring invalid flux scheduler arg 'base_shift=q'"));
}

TEST(Denoisers, ScalingsAndConversionsByKind) {
    EDMVDenoiser edm;
    EXPECT_EQ(edm.sigma_min(), 0.002f);
    EXPECT_EQ(edm.sigma_max(), 120.0f);
    // The two directions use different units: sigma_to_t returns ln(sigma) / 4, so exp(2) gives
    // 0.5, while t_to_sigma takes a timestep in thousandths, so 250 gives exp(4 * 0.25) = exp(1).
    EXPECT_FLOAT_EQ(edm.sigma_to_t(std::exp(2.0f)), 0.5f);
    EXPECT_FLOAT_EQ(edm.t_to_sigma(250.0f), std::exp(1.0f));
    auto edm_sc = edm.get_scalings(1.0f);
    EXPECT_FLOAT_EQ(edm_sc[0], 0.5f);

    DiscreteFlowDenoiser flow;
    // The denoised latent is x - sigma * output for a velocity model. MiniT2I weights the input by
    // 0 and the output by 1, so its output is the denoised latent itself, and SenseNova uses the
    // opposite sign of velocity.
    EXPECT_EQ(flow.get_scalings(0.3f), (std::vector<float>{1.0f, -0.3f, 1.0f}));
    EXPECT_FLOAT_EQ(flow.sigma_to_t(0.25f), 250.0f);
    EXPECT_EQ(flow.flow_sigma_to_sigma(0.4f), 0.4f);
    MiniT2IFlowDenoiser mini;
    EXPECT_EQ(mini.get_scalings(0.3f), (std::vector<float>{0.0f, 1.0f, 1.0f}));
    EXPECT_FLOAT_EQ(mini.sigma_to_t(0.25f), 0.75f);
    EXPECT_EQ(mini.flow_sigma_to_sigma(0.2f), 1.0f);
    SenseNovaU1FlowDenoiser sense;
    EXPECT_EQ(sense.get_scalings(0.3f), (std::vector<float>{1.0f, 0.3f, 1.0f}));
    EXPECT_EQ(sense.flow_sigma_to_sigma(0.2f), 1.0f);

    // No table is set because noise scaling here needs only sigma: 1 + 3 * 2 = 7. The latent is
    // not scaled down, so the inverse returns its input, whereas the flow inverse divides by 1 -
    // sigma: 1 / 0.5 = 2.
    auto compvis = std::make_shared<CompVisDenoiser>();
    sd::Tensor<float> latent = sd::Tensor<float>::full({2, 1}, 1.0f);
    sd::Tensor<float> noise = sd::Tensor<float>::full({2, 1}, 2.0f);
    EXPECT_EQ(compvis->noise_scaling(3.0f, noise, latent).values(), (std::vector<float>{7.0f, 7.0f}));
    EXPECT_EQ(compvis->inverse_noise_scaling(3.0f, latent).values(), latent.values());
    EXPECT_EQ(flow.inverse_noise_scaling(0.5f, latent).values(), (std::vector<float>{2.0f, 2.0f}));
    EXPECT_TRUE(compvis->pre_transform_latent(latent).empty());
    EXPECT_EQ(compvis->post_transform_latent(latent).values(), latent.values());

    // Extreme SeFi arguments stay inside the timestep range.
    SefiFlowDenoiser sefi;
    auto s = sefi.get_sigmas(3, 0, DISCRETE_SCHEDULER, dit_model, "sefi_alpha=-1e30,sefi_delta_t=1e30");
    ASSERT_EQ(s.size(), 4u);
    // A NaN would fail both comparisons, so the bounds also rule out overflow of the huge
    // arguments into an undefined timestep.
    for (float t : sefi.lead_timesteps) {
        EXPECT_GE(t, 1.0f);
        EXPECT_LE(t, 1000.0f);
    }
}
