/*
 * Runs run_sampling_method end to end on Gaussian data, where the right answer is known without a
 * network. Results are judged against golden records of independent runs, against the exact ODE
 * solution, whose error must shrink with more steps, and, for methods that add noise, by the mean
 * and variance of the output. The later tests fix the loop's contract: step numbers, early stops,
 * noise draws, seeds and extra arguments. The flow flag must agree with the denoiser and the start
 * latent, which is scaled by the first sigma only without flow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "core/tensor/tensor_ops.h"
#include "support/golden_file.h"
#include "support/log_capture.h"
#include "runtime/sampling.h"
#include "runtime/sigma_schedulers.h"
#include "sampling_test_util.h"

namespace {

const auto& goldens() {
    static const auto records = load_golden_file("sampler_goldens.txt");
    return records;
}

// name is the prefix of three golden records, ending in _sigmas, _evals and _final. A method may
// have several rows that differ in flow or eta.
struct GoldenCase {
    const char* name;
    sample_method_t method;
    bool flow;
    float eta;
};

const GoldenCase kGoldenCases[] = {
    {"euler", EULER_SAMPLE_METHOD, false, 0.0f},
    {"euler_a", EULER_A_SAMPLE_METHOD, false, 1.0f},
    {"euler_a_eta0", EULER_A_SAMPLE_METHOD, false, 0.0f},
    {"heun", HEUN_SAMPLE_METHOD, false, 0.0f},
    {"dpm2", DPM2_SAMPLE_METHOD, false, 0.0f},
    {"dpmpp2s_a", DPMPP2S_A_SAMPLE_METHOD, false, 1.0f},
    {"dpmpp2s_a_eta0", DPMPP2S_A_SAMPLE_METHOD, false, 0.0f},
    {"dpmpp2m", DPMPP2M_SAMPLE_METHOD, false, 0.0f},
    {"dpmpp2mv2", DPMPP2Mv2_SAMPLE_METHOD, false, 0.0f},
    {"ipndm", IPNDM_SAMPLE_METHOD, false, 0.0f},
    {"ipndm_v", IPNDM_V_SAMPLE_METHOD, false, 0.0f},
    {"lcm", LCM_SAMPLE_METHOD, false, 0.0f},
    {"ddim_trailing", DDIM_TRAILING_SAMPLE_METHOD, false, 0.5f},
    {"tcd", TCD_SAMPLE_METHOD, false, 0.3f},
    {"tcd_eta0", TCD_SAMPLE_METHOD, false, 0.0f},
    {"res_multistep", RES_MULTISTEP_SAMPLE_METHOD, false, 0.0f},
    {"res_multistep_eta1", RES_MULTISTEP_SAMPLE_METHOD, false, 1.0f},
    {"res_2s", RES_2S_SAMPLE_METHOD, false, 0.0f},
    {"res_2s_eta1", RES_2S_SAMPLE_METHOD, false, 1.0f},
    {"er_sde", ER_SDE_SAMPLE_METHOD, false, 1.0f},
    {"euler_cfg_pp", EULER_CFG_PP_SAMPLE_METHOD, false, 0.0f},
    {"euler_a_cfg_pp", EULER_A_CFG_PP_SAMPLE_METHOD, false, 1.0f},
    {"euler_ge", EULER_GE_SAMPLE_METHOD, false, 0.0f},
    {"euler_ge_eta1", EULER_GE_SAMPLE_METHOD, false, 1.0f},
    {"dpmpp2m_sde", DPMPP2M_SDE_SAMPLE_METHOD, false, 1.0f},
    {"dpmpp2m_sde_bt", DPMPP2M_SDE_BT_SAMPLE_METHOD, false, 1.0f},
    {"lms", LMS_SAMPLE_METHOD, false, 0.0f},
    {"flow_euler", EULER_SAMPLE_METHOD, true, 0.0f},
    {"flow_euler_a", EULER_A_SAMPLE_METHOD, true, 1.0f},
    {"flow_dpmpp2s_a", DPMPP2S_A_SAMPLE_METHOD, true, 0.7f},
    {"flow_res_multistep", RES_MULTISTEP_SAMPLE_METHOD, true, 0.5f},
    {"flow_res_2s", RES_2S_SAMPLE_METHOD, true, 0.5f},
    {"flow_er_sde", ER_SDE_SAMPLE_METHOD, true, 1.0f},
    {"flow_euler_ge", EULER_GE_SAMPLE_METHOD, true, 1.0f},
    {"flow_lcm", LCM_SAMPLE_METHOD, true, 0.0f},
    {"flow_dpmpp2m_sde", DPMPP2M_SDE_SAMPLE_METHOD, true, 1.0f},
};

// Gives a fixed, noise-like start without any generator. Element 0 is sin(0.3) * 1.3 = 0.384;
// without flow it is multiplied by the first sigma, so at sigma0 = 10 it becomes 3.84.
sd::Tensor<float> golden_start(float sigma0, bool flow) {
    sd::Tensor<float> x({4, 4, 1, 1});
    for (int i = 0; i < 16; ++i) {
        float v = static_cast<float>(std::sin(0.7 * i + 0.3) * 1.3);
        x[i] = flow ? v : v * sigma0;
    }
    return x;
}

std::shared_ptr<Denoiser> plain_denoiser(bool flow) {
    if (flow) return std::make_shared<DiscreteFlowDenoiser>();
    return std::make_shared<CompVisDenoiser>();
}

::testing::AssertionResult close(float got, double want, double rel) {
    // The margin is absolute near zero and relative for large values: with want = 9 and rel = 1e-5
    // it is 1e-4. A NaN in got makes the comparison false and so counts as a failure.
    if (std::fabs(got - want) <= rel * (1.0 + std::fabs(want))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " vs " << want;
}

}  // namespace

TEST(SamplingMethods, EveryMethodMatchesIndependentImplementationStepByStep) {
    for (const auto& c : kGoldenCases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const auto& sig_d = goldens().at(name + "_sigmas");
        // The levels come from the record rather than from a scheduler, so a scheduler change
        // can't disturb this comparison.
        std::vector<float> sigmas(sig_d.begin(), sig_d.end());
        GaussianData data({4, 4, 1, 1});
        std::vector<EvalRecord> evals;
        auto rng = std::make_shared<STDDefaultRNG>();
        // The seed belongs to the golden data: methods that add noise match only if they make the
        // same draws in the same order.
        rng->manual_seed(1234);
        sd::Tensor<float> out = run_sampling_method(c.method, recording_denoiser(data, c.flow, &evals),
                                                    golden_start(sigmas[0], c.flow), sigmas, rng, c.flow, nullptr,
                                                    c.eta, plain_denoiser(c.flow));
        const auto& ev = goldens().at(name + "_evals");
        // An evaluation takes 18 numbers in the record: sigma, step and the 16 latent elements.
        // Checking the length first catches a missing or extra evaluation and keeps the pointer
        // below inside the record.
        ASSERT_EQ(evals.size() * 18, ev.size());
        for (size_t e = 0; e < evals.size(); ++e) {
            const double* g = &ev[e * 18];
            EXPECT_TRUE(close(evals[e].sigma, g[0], 1e-5)) << "evaluation " << e;
            EXPECT_EQ(evals[e].step, static_cast<int>(g[1])) << "evaluation " << e;
            for (int i = 0; i < 16; ++i) EXPECT_TRUE(close(evals[e].x[i], g[2 + i], 2e-4)) << "evaluation " << e;
        }
        const auto& fin = goldens().at(name + "_final");
        ASSERT_EQ(out.numel(), 16);
        for (int i = 0; i < 16; ++i) EXPECT_TRUE(close(out[i], fin[i], 2e-4)) << "element " << i;
    }
}

// iPNDM and iPNDM-v against float64 runs of the published methods over the same analytic model, on
// the strongly uneven steps of the discrete schedule and on the Flux schedule, at 4 to 30 steps.
TEST(SamplingMethods, IpndmMethodsMatchFloat64ReferenceRuns) {
    const auto ref = load_golden_file("ipndm_goldens.txt");
    const struct {
        const char* name;
        sample_method_t method;
    } methods[] = {{"ipndm", IPNDM_SAMPLE_METHOD}, {"ipndm_v", IPNDM_V_SAMPLE_METHOD}};
    for (const char* sched : {"discrete", "flux"}) {
        const bool flow = std::string(sched) == "flux";
        for (int n : {4, 10, 20, 30}) {
            // Builds record names such as flux10_sigmas and, for the results, flux10_ipndm_v.
            const std::string key = sched + std::to_string(n);
            const auto& sig_d = ref.at(key + "_sigmas");
            const std::vector<float> sigmas(sig_d.begin(), sig_d.end());
            for (const auto& m : methods) {
                SCOPED_TRACE(key + " " + m.name);
                GaussianData data({4, 4, 1, 1});
                // The generator stays unseeded because these runs pass eta 0 and are compared with
                // fixed results that contain no noise.
                auto rng = std::make_shared<STDDefaultRNG>();
                const sd::Tensor<float> out =
                    run_sampling_method(m.method, recording_denoiser(data, flow, nullptr), golden_start(sigmas[0], flow),
                                        sigmas, rng, flow, nullptr, 0.0f, plain_denoiser(flow));
                const auto& want = ref.at(key + "_" + m.name);
                ASSERT_EQ(out.numel(), 16);
                for (int i = 0; i < 16; ++i) EXPECT_TRUE(close(out[i], want[i], 5e-5)) << "element " << i;
            }
        }
    }
}

namespace {

// Deterministic methods on the variance-exploding Gaussian data approach the exact ODE solution.
// to_zero false drops the schedule's final 0 and measures at sigma_min instead.
double ve_error(sample_method_t method, int steps, const char* extra_args = nullptr, bool to_zero = true) {
    GaussianData data({8, 8, 1, 1});
    // With equal means the conditional and unconditional predictions agree, so the CFG++ methods,
    // which use both, aim at the same exact solution as the rest.
    data.mu_uncond = data.mu;
    auto denoiser = std::make_shared<CompVisDenoiser>();
    std::vector<float> sigmas = KarrasScheduler().generate(static_cast<uint32_t>(steps), 0.03f, 14.6f, nullptr);
    if (!to_zero) sigmas.pop_back();
    sd::Tensor<float> x({8, 8, 1, 1});
    // The start has to be on the scale of the first sigma, 14.6, because in this form the latent
    // is data plus noise of that size.
    for (int64_t i = 0; i < x.numel(); ++i) x[i] = static_cast<float>(std::cos(0.37 * i)) * sigmas[0];
    auto rng = std::make_shared<STDDefaultRNG>();
    auto out = run_sampling_method(method, recording_denoiser(data, false, nullptr), x, sigmas, rng, false,
                                   extra_args, 0.0f, denoiser);
    // The schedule stops at sigma_min before its final 0: the exact end point is that of the ODE down to 0.
    auto exact = data.ve_exact(x, sigmas[0], sigmas.back());
    // Takes the largest error of any element, so one bad element isn't averaged away by 63 good
    // ones.
    double err = 0.0;
    for (int64_t i = 0; i < x.numel(); ++i) err = std::max(err, std::fabs(double(out[i]) - double(exact[i])));
    return err;
}

double flow_error(sample_method_t method, int steps) {
    GaussianData data({8, 8, 1, 1});
    data.mu_uncond = data.mu;
    auto denoiser = std::make_shared<DiscreteFlowDenoiser>();
    std::vector<float> sigmas;
    for (int i = 0; i <= steps; ++i) sigmas.push_back(1.0f - static_cast<float>(i) / static_cast<float>(steps));
    sd::Tensor<float> x({8, 8, 1, 1});
    // Not scaled, unlike in ve_error: the flow schedule begins at sigma 1, where the latent is
    // pure noise of unit size.
    for (int64_t i = 0; i < x.numel(); ++i) x[i] = static_cast<float>(std::cos(0.37 * i));
    auto rng = std::make_shared<STDDefaultRNG>();
    auto out = run_sampling_method(method, recording_denoiser(data, true, nullptr), x, sigmas, rng, true, nullptr,
                                   0.0f, denoiser);
    auto exact = data.flow_exact(x);
    double err = 0.0;
    for (int64_t i = 0; i < x.numel(); ++i) err = std::max(err, std::fabs(double(out[i]) - double(exact[i])));
    return err;
}

}  // namespace

TEST(SamplingMethods, DeterministicMethodsConvergeToExactSolution) {
    // Methods that can add noise, such as EULER_A and DPMPP2M_SDE, belong here too because both
    // helpers pass eta 0.
    const sample_method_t methods[] = {EULER_SAMPLE_METHOD,       EULER_A_SAMPLE_METHOD,    HEUN_SAMPLE_METHOD,
                                       DPM2_SAMPLE_METHOD,        DPMPP2S_A_SAMPLE_METHOD,  DPMPP2M_SAMPLE_METHOD,
                                       DPMPP2Mv2_SAMPLE_METHOD,   IPNDM_SAMPLE_METHOD,      IPNDM_V_SAMPLE_METHOD,
                                       DDIM_TRAILING_SAMPLE_METHOD, RES_MULTISTEP_SAMPLE_METHOD, RES_2S_SAMPLE_METHOD,
                                       EULER_CFG_PP_SAMPLE_METHOD, EULER_GE_SAMPLE_METHOD, DPMPP2M_SDE_SAMPLE_METHOD,
                                       LMS_SAMPLE_METHOD};
    for (auto m : methods) {
        // dpm++2mv2 blends the last two step sizes, which is inexact where they differ a lot
        // (the tail of a linear flow schedule), so it is held to its VE run only.
        const double tol = m == DPMPP2Mv2_SAMPLE_METHOD ? 0.05 : 0.02;
        const double coarse = ve_error(m, 8), fine = ve_error(m, 64);
        // The slack of 1e-6 lets a method pass whose error at 8 steps is already down to float
        // rounding and can't shrink further.
        EXPECT_LT(fine, coarse + 1e-6) << "method " << m;
        EXPECT_LT(fine, tol) << "method " << m;
        if (m == DPMPP2Mv2_SAMPLE_METHOD) continue;
        const double flow_coarse = flow_error(m, 8), flow_fine = flow_error(m, 64);
        EXPECT_LT(flow_fine, flow_coarse + 1e-6) << "flow method " << m;
        EXPECT_LT(flow_fine, tol) << "flow method " << m;
    }
}

TEST(SamplingMethods, FourthOrderMultistepMethodsConvergeOnUnequalSteps) {
    // On a 40-step Karras schedule the steps shrink from 1.5 to 0.009. Weights fitted to the actual
    // steps give fourth order: halving the step size divides the error by about 16. Weights that
    // assume equal steps stall near 1e-3; pairing a weight with the wrong past derivative does not
    // converge at all. The runs stop at sigma_min: the final jump to 0 is up to a hundred times the
    // step before it, and extrapolating that far magnifies float rounding beyond what is measured here.
    struct Row {
        sample_method_t method;
        const char* args;
    };
    const Row rows[] = {{LMS_SAMPLE_METHOD, nullptr}, {LMS_SAMPLE_METHOD, "lms_shift=0"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args ? r.args : "defaults");
        // The last argument, false, leaves out the final step to 0, so the error is measured at
        // sigma_min.
        const double e40 = ve_error(r.method, 40, r.args, false), e80 = ve_error(r.method, 80, r.args, false);
        const double e300 = ve_error(r.method, 300, r.args, false);
        EXPECT_LT(e40, 1e-3) << "method " << r.method;
        // Fourth order would give a ratio near 16 and third order only 8, so the bound demands
        // better than third order while leaving room for the coarse 40-step run.
        EXPECT_GT(e40 / e80, 8.0) << "method " << r.method << ": " << e40 << " then " << e80;
        EXPECT_LT(e300, 1e-5) << "method " << r.method;
    }
}

TEST(SamplingMethods, StochasticMethodsSampleTheDataDistribution) {
    // Over a large latent, (x - mu) / S of the result must look standard normal.
    struct Case {
        sample_method_t method;
        float eta;
        bool flow;
    };
    const Case cases[] = {{EULER_A_SAMPLE_METHOD, 1.0f, false},       {DPMPP2S_A_SAMPLE_METHOD, 1.0f, false},
                          {DPMPP2M_SDE_SAMPLE_METHOD, 1.0f, false},   {DPMPP2M_SDE_BT_SAMPLE_METHOD, 1.0f, false},
                          {ER_SDE_SAMPLE_METHOD, 1.0f, false},        {EULER_A_CFG_PP_SAMPLE_METHOD, 1.0f, false},
                          {RES_MULTISTEP_SAMPLE_METHOD, 1.0f, false}, {EULER_A_SAMPLE_METHOD, 1.0f, true},
                          {ER_SDE_SAMPLE_METHOD, 1.0f, true}};
    for (const auto& c : cases) {
        const std::vector<int64_t> shape = {64, 64, 1, 1};
        GaussianData data(shape);
        data.mu_uncond = data.mu;
        std::vector<float> sigmas;
        if (c.flow) {
            for (int i = 0; i <= 200; ++i) sigmas.push_back(1.0f - i / 200.0f);
        } else {
            sigmas = KarrasScheduler().generate(200, 0.002f, 80.0f, nullptr);
        }
        auto rng = std::make_shared<STDDefaultRNG>();
        rng->manual_seed(99);
        sd::Tensor<float> x = sd::randn(shape, rng);
        // The unit normal draws serve flow as they are, while the other form needs noise with a
        // deviation of sigmas[0] = 80. The sampler goes on with the same generator, so its step
        // noise continues the stream instead of repeating the start.
        if (!c.flow) x *= sigmas[0];
        std::shared_ptr<Denoiser> den = plain_denoiser(c.flow);
        auto out = run_sampling_method(c.method, recording_denoiser(data, c.flow, nullptr), x, sigmas, rng, c.flow,
                                       nullptr, c.eta, den);
        double sum = 0, sq = 0;
        for (int64_t i = 0; i < out.numel(); ++i) {
            double z = (out[i] - data.mu[i]) / data.s;
            sum += z;
            sq += z * z;
        }
        const double mean = sum / out.numel(), var = sq / out.numel() - mean * mean;
        // With 64 * 64 = 4096 independent elements the mean scatters by about 1 / 64 = 0.016 and
        // the variance by about 0.022, so both margins are roughly five deviations wide. With
        // fewer elements the margins would have to grow.
        EXPECT_NEAR(mean, 0.0, 0.08) << "method " << c.method << " flow " << c.flow << " var " << var;
        EXPECT_NEAR(var, 1.0, 0.12) << "method " << c.method << " flow " << c.flow;
    }
}

TEST(SamplingLoop, ShortSchedulesUnknownMethodsAndStops) {
    GaussianData data({2, 2, 1, 1});
    std::vector<EvalRecord> evals;
    auto fn = recording_denoiser(data, false, &evals);
    auto rng = std::make_shared<STDDefaultRNG>();
    auto den = std::make_shared<CompVisDenoiser>();
    sd::Tensor<float> x = sd::Tensor<float>::full({2, 2, 1, 1}, 0.5f);
    // Walks the enum's values from 0 up to LMS_SAMPLE_METHOD, so a method added after that one
    // isn't covered unless this bound moves.
    for (int m = 0; m <= LMS_SAMPLE_METHOD; ++m) {
        // Without at least two sigmas there is no step to take: the start latent has to come back
        // unchanged and the model must not be called.
        for (std::vector<float> sig : {std::vector<float>{}, std::vector<float>{3.0f}}) {
            auto out = run_sampling_method(static_cast<sample_method_t>(m), fn, x, sig, rng, false, nullptr, 1.0f, den);
            EXPECT_EQ(out.values(), x.values()) << m;
        }
    }
    EXPECT_TRUE(evals.empty());
    // The count constant serves as an unknown method. The result is an empty tensor without a
    // shape, not the start latent, and the model isn't called either.
    auto none = run_sampling_method(SAMPLE_METHOD_COUNT, fn, x, {2.0f, 1.0f, 0.0f}, rng, false, nullptr, 0.0f, den);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(none.shape().empty());
    EXPECT_TRUE(evals.empty());

    // A callback that stops on its third call ends every method right there.
    for (int m = 0; m <= LMS_SAMPLE_METHOD; ++m) {
        int calls = 0;
        DenoiseFn stopping = [&](const sd::Tensor<float>& lat, float sigma, int step) {
            // An output with nothing in it is the stop signal. The partly sampled latent is then
            // given up: the method returns an empty tensor and must not call the model again.
            if (++calls == 3) return sd::guidance::GuiderOutput{};
            return fn(lat, sigma, step);
        };
        // Five steps make sure that even a method with one evaluation per step gets to its third
        // call.
        auto out = run_sampling_method(static_cast<sample_method_t>(m), stopping, x, {4.0f, 3.0f, 2.0f, 1.0f, 0.5f, 0.0f},
                                       rng, false, nullptr, 1.0f, den);
        EXPECT_TRUE(out.empty()) << m;
        EXPECT_EQ(calls, 3) << m;
    }
}

TEST(SamplingLoop, StepNumbersAndEvaluationCounts) {
    GaussianData data({2, 2, 1, 1});
    auto rng = std::make_shared<STDDefaultRNG>();
    auto den = std::make_shared<CompVisDenoiser>();
    sd::Tensor<float> x = sd::Tensor<float>::full({2, 2, 1, 1}, 2.0f);
    auto steps_of = [&](sample_method_t m, std::vector<float> sig, float eta = 0.0f, bool flow = false) {
        std::vector<EvalRecord> evals;
        run_sampling_method(m, recording_denoiser(data, flow, &evals), x, sig, rng, flow, nullptr, eta, den);
        std::vector<int> steps;
        for (auto& e : evals) steps.push_back(e.step);
        return steps;
    };
    // A two-stage step passes its number negated for the first evaluation and positive for the
    // second. The step to 0 has only the first, so three steps cost five evaluations and end on
    // -3.
    EXPECT_EQ(steps_of(HEUN_SAMPLE_METHOD, {3, 2, 1, 0}), (std::vector<int>{-1, 1, -2, 2, -3}));
    EXPECT_EQ(steps_of(DPM2_SAMPLE_METHOD, {3, 2, 1, 0}), (std::vector<int>{-1, 1, -2, 2, -3}));
    // Heun still makes both evaluations between the equal sigmas 2 and 2, while Euler below passes
    // over that step and evaluates step 2 alone.
    EXPECT_EQ(steps_of(HEUN_SAMPLE_METHOD, {2, 2, 0}), (std::vector<int>{-1, 1, -2}));
    EXPECT_EQ(steps_of(RES_2S_SAMPLE_METHOD, {3, 2, 0}), (std::vector<int>{-1, 1, -2}));
    EXPECT_EQ(steps_of(EULER_SAMPLE_METHOD, {2, 2, 0}), (std::vector<int>{2}));
    EXPECT_EQ(steps_of(DPMPP2S_A_SAMPLE_METHOD, {3, 2, 0}), (std::vector<int>{-1, 1, -2}));
    // In flow form the step that starts at sigma 1 makes a single evaluation, numbered 1 without a
    // minus; the step to 0 stays at -2.
    EXPECT_EQ(steps_of(DPMPP2S_A_SAMPLE_METHOD, {1.0f, 0.5f, 0.0f}, 0.0f, true), (std::vector<int>{1, -2}));
    EXPECT_EQ(steps_of(LMS_SAMPLE_METHOD, {3, 2, 1, 0}), (std::vector<int>{1, 2, 3}));
}

TEST(SamplingLoop, LastStepsToZeroReturnThePrediction) {
    GaussianData data({2, 2, 1, 1});
    auto rng = std::make_shared<STDDefaultRNG>();
    auto den = std::make_shared<CompVisDenoiser>();
    sd::Tensor<float> x = sd::Tensor<float>::full({2, 2, 1, 1}, 2.0f);
    const std::vector<float> sig = {1.5f, 0.0f};
    auto expected = GaussianData::ve(x, 1.5f, data.mu, data.s);
    for (auto m : {EULER_A_SAMPLE_METHOD, DPMPP2M_SAMPLE_METHOD, DPMPP2Mv2_SAMPLE_METHOD, LCM_SAMPLE_METHOD,
                   ER_SDE_SAMPLE_METHOD, DPMPP2M_SDE_SAMPLE_METHOD, EULER_GE_SAMPLE_METHOD, EULER_CFG_PP_SAMPLE_METHOD,
                   EULER_SAMPLE_METHOD}) {
        // eta is 1, yet no noise may be added, because the target level is 0. The result has to be
        // the model's own prediction for x at sigma 1.5.
        auto out = run_sampling_method(m, recording_denoiser(data, false, nullptr), x, sig, rng, false, nullptr, 1.0f,
                                       den);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], expected[i], 1e-6) << m;
    }
}

TEST(SamplingLoop, NoiseDrawsFollowEtaAndSeedsReproduce) {
    GaussianData data({4, 4, 1, 1});
    auto den = std::make_shared<CompVisDenoiser>();
    const std::vector<float> sig = {5.0f, 3.0f, 1.0f, 0.5f, 0.0f};
    sd::Tensor<float> x = sd::Tensor<float>::full({4, 4, 1, 1}, 1.0f);
    struct Case {
        sample_method_t m;
        float eta;
        bool flow;
        int draws;
    };
    // Four steps with the last one to 0 allow at most three draws. Some methods draw even with eta
    // 0, and LCM does so because it adds fresh noise at each level. The counts matter beyond
    // speed: one draw more or less shifts the generator's stream and changes later results for the
    // same seed.
    const Case cases[] = {
        {EULER_A_SAMPLE_METHOD, 0.0f, false, 0},        {EULER_A_SAMPLE_METHOD, 1.0f, false, 3},
        {DPMPP2S_A_SAMPLE_METHOD, 0.0f, false, 3},      {EULER_A_CFG_PP_SAMPLE_METHOD, 0.0f, false, 3},
        {DPMPP2M_SDE_SAMPLE_METHOD, 0.0f, false, 0},    {RES_MULTISTEP_SAMPLE_METHOD, 0.0f, false, 0},
        {ER_SDE_SAMPLE_METHOD, 0.0f, false, 0},         {TCD_SAMPLE_METHOD, 0.0f, false, 0},
        {LCM_SAMPLE_METHOD, 0.0f, false, 3},            {EULER_SAMPLE_METHOD, 1.0f, false, 0},
    };
    for (const auto& c : cases) {
        auto rng = std::make_shared<CountingRNG>();
        rng->manual_seed(5);
        run_sampling_method(c.m, recording_denoiser(data, c.flow, nullptr), x, sig, rng, c.flow, nullptr, c.eta, den);
        EXPECT_EQ(rng->calls, c.draws) << "method " << c.m << " eta " << c.eta;
    }
    // dpm++2s_a in flow form with eta 0 draws nothing.
    auto rng = std::make_shared<CountingRNG>();
    run_sampling_method(DPMPP2S_A_SAMPLE_METHOD, recording_denoiser(data, true, nullptr), x, {0.9f, 0.5f, 0.2f, 0.0f},
                        rng, true, nullptr, 0.0f, std::make_shared<DiscreteFlowDenoiser>());
    EXPECT_EQ(rng->calls, 0);

    auto run_seeded = [&](sample_method_t m, uint64_t seed) {
        auto r = std::make_shared<MT19937RNG>();
        r->manual_seed(seed);
        return run_sampling_method(m, recording_denoiser(data, false, nullptr), x, sig, r, false, nullptr, 1.0f, den);
    };
    for (auto m : {EULER_A_SAMPLE_METHOD, DPMPP2M_SDE_BT_SAMPLE_METHOD, ER_SDE_SAMPLE_METHOD}) {
        // Compares values exactly, since the same seed has to reproduce the same bits and not just
        // a similar result.
        EXPECT_EQ(run_seeded(m, 7).values(), run_seeded(m, 7).values()) << m;
        EXPECT_NE(run_seeded(m, 7).values(), run_seeded(m, 8).values()) << m;
    }
}

TEST(SamplingLoop, AncestralSplit) {
    // sigma_up^2 = 1 * (4 - 1) / 4 = 0.75 and sigma_down^2 = 1 - 0.75 = 0.25, so the two squares
    // add up to sigma_next^2.
    auto vp = get_ancestral_step(2.0f, 1.0f, 1.0f, false);
    EXPECT_FLOAT_EQ(vp.sigma_up, std::sqrt(0.75f));
    EXPECT_FLOAT_EQ(vp.sigma_down, std::sqrt(0.25f));
    // A large eta is capped so that sigma_up stops at sigma_next = 1. Without the cap sigma_down
    // would be the root of a negative number.
    auto big = get_ancestral_step(2.0f, 1.0f, 100.0f, false);
    EXPECT_EQ(big.sigma_up, 1.0f);
    EXPECT_EQ(big.sigma_down, 0.0f);
    auto none = get_ancestral_step(2.0f, 1.0f, 0.0f, false);
    EXPECT_EQ(none.sigma_down, 1.0f);
    EXPECT_EQ(none.sigma_up, 0.0f);
    // In flow form an eta above 1 acts like 1, so these two splits must be identical.
    auto f1 = get_ancestral_step(0.8f, 0.4f, 1.0f, true);
    auto f2 = get_ancestral_step(0.8f, 0.4f, 2.0f, true);
    EXPECT_EQ(f1.sigma_down, f2.sigma_down);
    EXPECT_EQ(f1.sigma_up, f2.sigma_up);
    EXPECT_EQ(f1.alpha_ratio, f2.alpha_ratio);
    // sigma_down = 0.4 * 0.4 / 0.8 = 0.2, and alpha_ratio = (1 - 0.4) / (1 - 0.2) = 0.75.
    EXPECT_FLOAT_EQ(f1.sigma_down, 0.2f);
    EXPECT_FLOAT_EQ(f1.alpha_ratio, 0.6f / 0.8f);
}

TEST(SamplingLoop, AncestralSplitIsAccurateOnLargeSteps) {
    // Against the split evaluated in double: sigma_up^2 = eta^2 sigma_next^2 (sigma^2 - sigma_next^2)
    // / sigma^2 and sigma_down^2 = sigma_next^2 - sigma_up^2; at eta = 1 sigma_down = sigma_next^2 / sigma.
    struct Row {
        float sigma, sigma_next, eta;
    };
    // The large steps are the hard ones. From 80 to 0.5, sigma_down is 0.25 / 80 = 0.003125, so
    // sigma_up^2 differs from 0.25 by only about 1e-5, and subtracting the two in float would cost
    // several digits. The last row tests the opposite end, a step of 0.0001.
    const Row rows[] = {{80.0f, 0.5f, 1.0f},   {14.6146f, 0.0291675f, 1.0f}, {14.6146f, 1.0f, 1.0f},
                        {80.0f, 60.0f, 1.0f},  {2.0f, 1.0f, 1.0f},           {29.0f, 0.2f, 0.99f},
                        {3.0f, 2.9f, 0.5f},    {5.0f, 0.01f, 0.7f},          {1.0f, 0.9999f, 1.0f}};
    for (const auto& r : rows) {
        const double s = r.sigma, n = r.sigma_next, e = r.eta;
        const double up = std::min(e * std::sqrt(n * n * (s * s - n * n) / (s * s)), n);
        const double down = std::sqrt(n * n - up * up);
        const AncestralStep got = get_ancestral_step(r.sigma, r.sigma_next, r.eta, false);
        EXPECT_NEAR(got.sigma_up, up, 4e-7 * up) << r.sigma << " -> " << r.sigma_next << " eta " << r.eta;
        EXPECT_NEAR(got.sigma_down, down, 4e-7 * down) << r.sigma << " -> " << r.sigma_next << " eta " << r.eta;
        // At eta 1 the closed form avoids the subtraction, so it also checks the double reference
        // above.
        if (r.eta == 1.0f) { EXPECT_NEAR(got.sigma_down, n * n / s, 4e-7 * n * n / s); }
        EXPECT_EQ(got.alpha_ratio, 1.0f);
    }
}

TEST(SamplingLoop, ExtraArgumentsChooseTheNoiseSampler) {
    GaussianData data({2, 2, 1, 1});
    auto den = std::make_shared<CompVisDenoiser>();
    sd::Tensor<float> x = sd::Tensor<float>::full({2, 2, 1, 1}, 1.0f);
    const std::vector<float> sig = {3.0f, 1.0f, 0.0f};
    auto run = [&](sample_method_t m, const char* args) {
        // A new unseeded generator per run means that equal arguments start from the same state,
        // so a difference between two results comes from the arguments.
        auto rng = std::make_shared<STDDefaultRNG>();
        return run_sampling_method(m, recording_denoiser(data, false, nullptr), x, sig, rng, false, args, 1.0f, den);
    };
    {
        LogCapture log;
        run(DPMPP2M_SDE_BT_SAMPLE_METHOD, "noise_sampler=iid");
        EXPECT_TRUE(log.contains("setting noise sampler to independent and identically distributed (iid)"));
    }
    {
        LogCapture log;
        run(EULER_A_SAMPLE_METHOD, "noise_sampler=brownian_tree, brownian_tree_rng=cuda");
        EXPECT_TRUE(log.contains("setting noise sampler to Brownian tree (cuda RNG)"));
    }
    {
        LogCapture log;
        auto a = run(EULER_A_SAMPLE_METHOD, "noise_sampler=brownian_tree, brownian_tree_rng=sampler_rng");
        auto b = run(EULER_A_SAMPLE_METHOD, "noise_sampler=brownian_tree, brownian_tree_rng=sampler_rng");
        EXPECT_TRUE(log.contains("setting noise sampler to Brownian tree (sampler_rng RNG)"));
        EXPECT_EQ(a.values(), b.values());
        // The generator chosen for the tree changes the noise even when the sampler's seed is the
        // same.
        EXPECT_NE(a.values(), run(EULER_A_SAMPLE_METHOD, "noise_sampler=brownian_tree").values());
    }
    {
        LogCapture log;
        // A semicolon separates arguments just as the comma does above. The two bad values are
        // handled separately, each with its own warning, and the run still finishes with the
        // default sampler.
        run(EULER_A_SAMPLE_METHOD, "noise_sampler=foo;brownian_tree_rng=gpu");
        EXPECT_TRUE(log.contains("unknown noise_sampler value 'foo'; using default"));
        EXPECT_TRUE(log.contains(
            "ignoring invalid brownian_tree_rng value 'gpu'; expected cpu, cuda, std_default or sampler_rng"));
        EXPECT_FALSE(log.contains("Brownian tree"));
    }
    {
        LogCapture log;
        // 'a' has no equals sign. The run has two steps, so a count of one shows that the
        // arguments aren't reported again at each step.
        run(EULER_A_SAMPLE_METHOD, "a;b=1");
        EXPECT_EQ(log.count("ignoring malformed extra sample arg 'a'"), 1);
    }
    // With all positive sigmas equal there is no tree: the iid sampler serves the bt method.
    LogCapture log;
    auto rng = std::make_shared<STDDefaultRNG>();
    run_sampling_method(DPMPP2M_SDE_BT_SAMPLE_METHOD, recording_denoiser(data, false, nullptr), x, {2.0f, 2.0f, 0.0f},
                        rng, false, nullptr, 1.0f, den);
    EXPECT_TRUE(log.contains("(iid)"));
}

TEST(NoiseSamplers, BrownianTreeIsOrderIndependentAndScaled) {
    sd::Tensor<float> latent({3, 3, 1, 1});
    // Each call seeds a new generator with 42, so a and b describe the same random path.
    auto make = [&] {
        auto srng = std::make_shared<STDDefaultRNG>();
        srng->manual_seed(42);
        return BrownianTreeNoiseSampler(latent, 0.1, 10.0, srng, std::make_shared<MT19937RNG>());
    };
    auto a = make();
    auto b = make();
    // a and b ask for the same two intervals in opposite order. Equal answers show that a query
    // doesn't use up a stream, as a plain generator would.
    auto a1 = a.sample(10.0, 5.0);
    auto a2 = a.sample(5.0, 1.0);
    auto b2 = b.sample(5.0, 1.0);
    auto b1 = b.sample(10.0, 5.0);
    EXPECT_EQ(a1.values(), b1.values());
    EXPECT_EQ(a2.values(), b2.values());
    // Same pair in either order.
    EXPECT_EQ(a.sample(1.0, 5.0).values(), a2.values());
    // Equal levels give zeros; a level of 0 is clamped to t_min (where the motion is zero).
    auto zero = a.sample(3.0, 3.0);
    for (float v : zero.values()) EXPECT_EQ(v, 0.0f);
    // The 0 is raised to t_min = 0.1, which makes both ends equal, so a step to 0 gets zeros
    // instead of an error.
    auto to0 = a.sample(0.1, 0.0);
    for (float v : to0.values()) EXPECT_EQ(v, 0.0f);
    // Increments over a long run have unit variance.
    sd::Tensor<float> big({64, 64, 1, 1});
    auto srng = std::make_shared<STDDefaultRNG>();
    BrownianTreeNoiseSampler t(big, 0.01, 20.0, srng, std::make_shared<PhiloxRNG>());
    // The raw motion between 20 and 8 has variance 12, so a result near 1 shows that the increment
    // is divided by the root of the interval's length.
    auto inc = t.sample(20.0, 8.0);
    double sq = 0;
    for (float v : inc.values()) sq += double(v) * v;
    EXPECT_NEAR(sq / inc.numel(), 1.0, 0.08);
    // The iid sampler continues the generator's stream.
    auto g1 = std::make_shared<STDDefaultRNG>();
    auto g2 = std::make_shared<STDDefaultRNG>();
    IIDGaussianNoiseSampler iid(latent, g1);
    // One call of 9 values, the 3 * 3 elements of the latent, puts g2 where g1 stands after the
    // first sample.
    g2->randn(9);
    auto second_expected = g2->randn(9);
    iid.sample(1, 0);
    EXPECT_EQ(iid.sample(1, 0).values(), second_expected);
}

TEST(SamplingLoop, SefiDualSchedulePath) {
    auto sefi = std::make_shared<SefiFlowDenoiser>();
    // Called for its side effect: it fills lead_sigmas and lag_sigmas, which this path reads in
    // place of the sigmas argument. That is why the runs below can pass an empty schedule, and
    // they need no generator either.
    sefi->get_sigmas(4, 0, DISCRETE_SCHEDULER, SamplingModel{}, nullptr);
    // The third dimension holds the channels. 150 of them reach past 144, so the channels that
    // must stay unchanged are present too.
    const std::vector<int64_t> shape = {2, 1, 150, 1};
    sd::Tensor<float> x = sd::Tensor<float>::full(shape, 1.0f);
    std::vector<float> seen;
    DenoiseFn zero = [&](const sd::Tensor<float>& lat, float sigma, int) {
        seen.push_back(sigma);
        sd::guidance::GuiderOutput out;
        // Relies on a newly made tensor holding zeros, on which the expected values below depend.
        out.denoised = sd::Tensor<float>(lat.shape());
        return out;
    };
    // Method and eta are ignored on this path.
    auto out = run_sampling_method(SAMPLE_METHOD_COUNT, zero, x, {}, nullptr, true, nullptr, 9.0f, sefi);
    ASSERT_EQ(out.shape(), shape);
    EXPECT_EQ(seen, (std::vector<float>{1.0f, 0.826f, 0.551f, 0.276f}));
    // v = x / a with denoised 0: the lag channels follow x_next = x * a_next / a, the lead ones
    // x + v (b_next - b); channels from 144 on stay.
    float lead = 1.0f, lag = 1.0f;
    for (size_t i = 0; i + 1 < sefi->lag_sigmas.size(); ++i) {
        const float a = sefi->lag_sigmas[i];
        // Both groups divide by the lag sigma and differ only in the step length. For the lag
        // group the sum reduces to lag * a_next / a; for the lead group it doesn't, because its
        // own schedule supplies the difference.
        lead = lead + (lead / a) * (sefi->lead_sigmas[i + 1] - sefi->lead_sigmas[i]);
        lag = lag + (lag / a) * (sefi->lag_sigmas[i + 1] - sefi->lag_sigmas[i]);
    }
    EXPECT_NEAR(out[out.index({0, 0, 3, 0})], lead, 1e-5);
    EXPECT_NEAR(out[out.index({1, 0, 100, 0})], lag, 1e-5);
    EXPECT_EQ(out[out.index({0, 0, 145, 0})], 1.0f);
    // A lag sigma at or below 1e-9 skips its step.
    sefi->lag_sigmas = {1.0f, 0.0f, 0.0f};
    sefi->lead_sigmas = {1.0f, 0.5f, 0.0f};
    seen.clear();
    // Of the two steps the first starts at lag sigma 1 and runs. The second starts at 0, where x /
    // a would divide by zero, so the model is called once.
    run_sampling_method(EULER_SAMPLE_METHOD, zero, x, {}, nullptr, true, nullptr, 0.0f, sefi);
    EXPECT_EQ(seen, (std::vector<float>{1.0f}));
}
