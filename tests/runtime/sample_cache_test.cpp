/*
 * Drives the step-skipping caches through whole runs with a scripted network and checks which
 * steps run and which are served. init_sample_cache_runtime builds the runtime from model kind,
 * parameters, denoiser and schedule. For the modes with an active_mode, a new
 * SampleStepCacheDispatcher per step is asked before_condition for each conditioning, and
 * after_condition must follow a real pass. Spectrum keeps its own state and forecasts whole
 * denoised results from a history. The counters left behind feed log_sample_cache_summary. The
 * expected patterns depend on the exact schedule, shift and scripted outputs.
 */
#include "runtime/sample_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/tensor/tensor_ops.h"
#include "support/log_capture.h"

using namespace sd_sample;

namespace {

const SamplingModel transformer{.dit = true};
const SamplingModel unet{.unet = true};
const SamplingModel neither{};  // a video UNet, an upscaler

// Starts from the defaults and changes the mode alone. It takes an int so that a test can also
// pass an unknown mode such as 9.
sd_cache_params_t params_for(int mode) {
    sd_cache_params_t p;
    sd_cache_params_init(&p);
    p.mode = static_cast<sd_cache_mode_t>(mode);
    return p;
}

// Returns steps + 1 values from 1 down to exactly 0; with 20 steps, entry 5 is 0.75. steps must
// not be 0.
std::vector<float> linear_schedule(int steps) {
    std::vector<float> s;
    for (int i = 0; i <= steps; ++i) s.push_back(1.0f - static_cast<float>(i) / static_cast<float>(steps));
    return s;
}

// Drives a run over the schedule with two conditionings and a network whose output is 2x for
// the input x_i = 1 + 0.01 i; returns 'R' for steps that ran the anchor's pass and 'S' for skips.
struct ScriptedRun {
    // Only the addresses of these two matter: they are the keys under which the runtime stores
    // results, so the object must not move during a run.
    int cond_a = 0, cond_b = 0;
    int b_passes = 0;
    std::vector<sd::Tensor<float>> served_a;

    std::string run(SampleCacheRuntime& rt, const std::vector<float>& sigmas, int invalidate_b_at = -1) {
        std::string pattern;
        // The last sigma only ends the last step, so 21 sigmas give 20 steps. i counts from 0, but
        // the dispatcher gets step numbers from 1.
        for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
            SampleStepCacheDispatcher d(rt, static_cast<int>(i + 1), sigmas[i]);
            sd::Tensor<float> x = sd::Tensor<float>::full({4, 4}, 1.0f + 0.01f * static_cast<float>(i));
            if (static_cast<int>(i) == invalidate_b_at) d.invalidate_condition(&cond_b);
            sd::Tensor<float> out;
            // cond_a is asked first and is the anchor: its answer settles the step, and cond_b
            // follows it unless its stored result was dropped.
            if (d.before_condition(&cond_a, x, &out)) {
                pattern += 'S';
                served_a.push_back(out);
                EXPECT_TRUE(d.is_step_skipped());
            } else {
                pattern += 'R';
                EXPECT_FALSE(d.is_step_skipped());
                d.after_condition(&cond_a, x, x * 2.0f);
            }
            sd::Tensor<float> out_b;
            if (!d.before_condition(&cond_b, x, &out_b)) {
                ++b_passes;
                d.after_condition(&cond_b, x, x * 2.0f);
            }
        }
        return pattern;
    }
};

}  // namespace

TEST(SampleCache, SetUpChecksAndLogLines) {
    DiscreteFlowDenoiser flow;
    CompVisDenoiser compvis;
    const auto sig = linear_schedule(20);
    struct Case {
        int mode;
        SamplingModel model;
        // An empty range such as 0.5 to 0.5 turns modes 1 and 2 off, but the mode 3 case with the
        // same range stays active.
        float start, end;
        bool with_denoiser;
        int active;
        const char* line;
    };
    // Mode 1 is EasyCache, 2 UCache, 3 to 5 the CacheDIT variants and 6 Spectrum. The variants
    // share active mode 3, and Spectrum reports 0 even when enabled because it is tracked in
    // rt.spectrum.
    const Case cases[] = {
        {1, transformer, 0.15f, 0.95f, true, 1, "EasyCache enabled - threshold: 0.200, start: 0.15, end: 0.95"},
        {1, unet, 0.15f, 0.95f, true, 0, "EasyCache requested but not supported for this model type"},
        {2, transformer, 0.15f, 0.95f, true, 0,
         "UCache requested but not supported for this model type (only UNET models)"},
        {2, unet, 0.15f, 0.95f, true, 2,
         "UCache enabled - threshold: 1.000, start: 0.15, end: 0.95, decay: 1.00, relative: true, reset: true"},
        {1, transformer, 0.5f, 0.5f, true, 0, "Cache disabled due to invalid percent range (start=0.500, end=0.500)"},
        {2, unet, 0.5f, 0.5f, true, 0, "Cache disabled due to invalid percent range (start=0.500, end=0.500)"},
        {3, transformer, 0.5f, 0.5f, true, 3, "CacheDIT enabled - mode: DBCache, Fn: 8, Bn: 0, threshold: 0.080, warmup: 8"},
        {4, transformer, 0.15f, 0.95f, true, 3, "CacheDIT enabled - mode: TaylorSeer"},
        {5, transformer, 0.15f, 0.95f, true, 3, "CacheDIT enabled - mode: DBCache+TaylorSeer"},
        {3, unet, 0.15f, 0.95f, true, 0,
         "CacheDIT requested but not supported for this model type (only DiT models)"},
        {1, transformer, 0.15f, 0.95f, false, 0, "EasyCache requested but could not be initialized for this run"},
        {2, unet, 0.15f, 0.95f, false, 0, "UCache requested but could not be initialized for this run"},
        {6, neither, 0.15f, 0.95f, true, 0,
         "Spectrum requested but not supported for this model type (only UNET and DiT models)"},
        {6, unet, 0.15f, 0.95f, true, 0,
         "Spectrum enabled - w: 0.40, m: 3, lam: 1.00, window: 2, flex: 0.50, warmup: 4, stop: 90%"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto p = params_for(c.mode);
        p.start = c.start;
        p.end = c.end;
        Denoiser* d = !c.with_denoiser ? nullptr : (c.model.unet ? static_cast<Denoiser*>(&compvis) : &flow);
        auto rt = init_sample_cache_runtime(c.model, &p, d, sig);
        EXPECT_EQ(rt.active_mode, c.active) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    // Null parameters and an unknown mode both leave caching off instead of failing.
    EXPECT_EQ(init_sample_cache_runtime(transformer, nullptr, &flow, sig).active_mode, 0);
    auto other = params_for(9);
    EXPECT_EQ(init_sample_cache_runtime(transformer, &other, &flow, sig).active_mode, 0);
    // A broken step mask is ignored with a warning, not fatal.
    LogCapture log;
    auto p = params_for(3);
    p.dit_step_list = "1,2,x";
    EXPECT_EQ(init_sample_cache_runtime(transformer, &p, &flow, sig).active_mode, 3);
    EXPECT_TRUE(log.contains("ignoring invalid CacheDIT step mask '1,2,x'"));
    // Blanks and a trailing comma are accepted, unlike the letter above, which spoils the whole
    // list.
    p.dit_step_list = " 3, 5,";
    EXPECT_EQ(init_sample_cache_runtime(transformer, &p, &flow, sig).cachedit.step_mask, (std::vector<int>{3, 5}));
}

TEST(SampleCache, EasyCacheDecisionsOnAScriptedRun) {
    DiscreteFlowDenoiser flow;
    flow.shift = 1.0f;  // window 0.05095 < sigma <= 0.85015
    auto p = params_for(1);
    const auto sig = linear_schedule(20);
    auto rt = init_sample_cache_runtime(transformer, &p, &flow, sig);
    ScriptedRun run;
    // Sigmas 1.00, 0.95 and 0.90 lie above the window and the last one, 0.05, below it, so those
    // four steps have to run. In all 8 steps run, and the second conditioning runs in just those.
    EXPECT_EQ(run.run(rt, sig), "RRRRRSSSSSRSSSSSSRSR");
    EXPECT_EQ(rt.easycache.skipped_steps, 12);
    EXPECT_EQ(run.b_passes, 8);
    // A served pass is the input plus the residual of the last real pass (x4 at step 5).
    ASSERT_FALSE(run.served_a.empty());
    // The first served step has input 1.05. The step before it left the residual 2 * 1.04 - 1.04 =
    // 1.04, so the result is 2.09, not the network's 2.10.
    EXPECT_FLOAT_EQ(run.served_a[0][0], (1.0f + 0.05f) + (1.0f + 0.04f));

    LogCapture log;
    log_sample_cache_summary(rt, 20);
    EXPECT_TRUE(log.contains("EasyCache skipped 12/20 steps (2.50x estimated speedup)"));
}

TEST(SampleCache, InvalidatedConditioningRunsAgain) {
    DiscreteFlowDenoiser flow;
    flow.shift = 1.0f;
    auto p = params_for(1);
    const auto sig = linear_schedule(20);
    auto rt = init_sample_cache_runtime(transformer, &p, &flow, sig);
    ScriptedRun run;
    // Index 6 is a skipped step. Dropping the second conditioning there leaves the anchor's
    // decisions alone and costs one extra pass, 8 + 1.
    EXPECT_EQ(run.run(rt, sig, 6), "RRRRRSSSSSRSSSSSSRSR");
    EXPECT_EQ(run.b_passes, 9);  // step 6 re-ran the unconditional pass
}

TEST(SampleCache, EarlyEvaluationsAreNeverServed) {
    DiscreteFlowDenoiser flow;
    flow.shift = 1.0f;
    auto p = params_for(1);
    const auto sig = linear_schedule(20);
    auto rt = init_sample_cache_runtime(transformer, &p, &flow, sig);
    ScriptedRun run;
    run.run(rt, sig);
    int key = 0;
    // sig[5] lies inside the window and was skipped in the run above, yet a negative step number,
    // as two-stage methods pass for a first evaluation, must not be served.
    SampleStepCacheDispatcher d(rt, -6, sig[5]);
    sd::Tensor<float> x = sd::Tensor<float>::full({4, 4}, 1.0f), out;
    EXPECT_FALSE(d.before_condition(&run.cond_a, x, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(d.is_step_skipped());
    d.after_condition(&key, x, x);
    // Such an evaluation must not store a residual either, or later steps would build on it.
    EXPECT_EQ(rt.easycache.residuals.count(&key), 0u);
    d.invalidate_condition(&run.cond_b);
    EXPECT_EQ(rt.easycache.residuals.count(&run.cond_b), 0u);
}

TEST(SampleCache, UCacheWindowAndDecisions) {
    CompVisDenoiser compvis;
    auto p = params_for(2);
    const std::vector<float> four = {8.0f, 4.0f, 2.0f, 1.0f, 0.0f};
    auto rt4 = init_sample_cache_runtime(unet, &p, &compvis, four);
    // The window bounds are entries of the schedule itself: here sigmas[0] and sigmas[3].
    EXPECT_EQ(rt4.ucache.start_sigma, 8.0f);
    EXPECT_EQ(rt4.ucache.end_sigma, 1.0f);
    EXPECT_EQ(rt4.ucache.total_steps, 4);

    const auto sig = linear_schedule(20);
    auto rt = init_sample_cache_runtime(unet, &p, &compvis, sig);
    ScriptedRun run;
    const std::string pattern = run.run(rt, sig);
    // Window sigmas[3] >= sigma > sigmas[19]: the first two active steps always run, and the
    // inactive steps never skip.
    EXPECT_EQ(pattern.substr(0, 5), "RRRRR");
    EXPECT_EQ(pattern.back(), 'R');
    // Skips accumulate (weighted by the run of consecutive skips) until a real evaluation
    // resets them; the threshold is halved while fewer than a fifth of the steps were computed.
    EXPECT_EQ(pattern, "RRRRRSSRSSRSSSRSSSRR");
    // Only the 16 active steps, indices 3 to 18, are counted: 10 skipped and 6 computed. The other
    // four R are the inactive steps 0 to 2 and 19.
    EXPECT_EQ(rt.ucache.skipped_steps, 10);
    EXPECT_EQ(rt.ucache.computed_steps, 6);

    // Without relative scaling the threshold is multiplied by the output magnitude (about 2),
    // and a tiny threshold never skips.
    auto strict = params_for(2);
    strict.threshold = 1e-6f;
    auto rt_strict = init_sample_cache_runtime(unet, &strict, &compvis, sig);
    ScriptedRun run2;
    EXPECT_EQ(run2.run(rt_strict, sig), std::string(20, 'R'));
    LogCapture log;
    log_sample_cache_summary(rt_strict, 20);
    EXPECT_TRUE(log.contains("UCache completed without skipping steps"));
}

TEST(SampleCache, CacheDitDecisionsAndThresholdScaling) {
    DiscreteFlowDenoiser flow;
    const auto sig = linear_schedule(20);
    struct Case {
        int mode, fn, bn;
        const char* pattern;
    };
    // A higher threshold tolerates more change before a real pass: the first run of skips is 8
    // steps at 0.08, 9 at 0.096 and 4 at 0.04.
    const Case cases[] = {
        {3, 8, 0, "RRRRSSSSSSSSRSSSSSSR"},
        {4, 8, 0, "RRRRSSSSSSSSRSSSSSSR"},   // TaylorSeer skips exactly like DBCache
        {3, 18, 0, "RRRRSSSSSSSSSRSSSSSR"},  // threshold 0.08 * 1.2
        {3, 8, 20, "RRRRSSSSRSSSSRSSSSRR"},  // threshold 0.08 * 0.5
    };
    for (const auto& c : cases) {
        auto p = params_for(c.mode);
        p.front_blocks = c.fn;
        p.back_blocks = c.bn;
        p.start = 0.5f;  // not used by CacheDIT
        p.end = 0.5f;
        auto rt = init_sample_cache_runtime(transformer, &p, &flow, sig);
        EXPECT_EQ(rt.cachedit.start_sigma, sig[3]);
        EXPECT_EQ(rt.cachedit.end_sigma, sig[19]);
        ScriptedRun run;
        EXPECT_EQ(run.run(rt, sig), c.pattern) << c.mode << " " << c.fn << " " << c.bn;
    }
    auto p = params_for(3);
    auto rt = init_sample_cache_runtime(transformer, &p, &flow, sig);
    ScriptedRun run;
    run.run(rt, sig);
    LogCapture log;
    log_sample_cache_summary(rt, 20);
    // 14 skips leave 6 real steps, and 20 / 6 = 3.33.
    EXPECT_TRUE(log.contains("CacheDIT skipped 14/20 steps (3.33x estimated speedup)"));
}

TEST(SampleCache, SummaryLines) {
    SampleCacheRuntime rt;
    rt.active_mode = 1;
    struct Case {
        int skipped;
        size_t steps;
        const char* line;
    };
    // 5 of 20 skipped gives 20 / 15 = 1.33. With all 20 skipped the divisor would be 0, so that
    // line carries no estimate.
    const Case cases[] = {{5, 20, "EasyCache skipped 5/20 steps (1.33x estimated speedup)"},
                          {20, 20, "EasyCache skipped 20/20 steps"},
                          {0, 20, "EasyCache completed without skipping steps"}};
    for (const auto& c : cases) {
        rt.easycache.skipped_steps = c.skipped;
        LogCapture log;
        log_sample_cache_summary(rt, c.steps);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        EXPECT_EQ(log.lines().size(), 1u);
    }
    LogCapture log;
    log_sample_cache_summary(rt, 0);
    EXPECT_TRUE(log.lines().empty());
}

namespace {

// A single-evaluation run of `steps` calls: returns the call indices that were forecast.
std::vector<int> spectrum_run(SpectrumState& s, int steps, std::vector<sd::Tensor<float>>* outputs = nullptr) {
    std::vector<int> forecast;
    sd::Tensor<float> denoised;
    for (int j = 0; j < steps; ++j) {
        // Each call either forecasts or records, never both. denoised keeps the previous call's
        // tensor, so a forecast starts from one of the right shape.
        if (spectrum_should_predict(s)) {
            forecast.push_back(j);
            spectrum_predict_denoised(s, &denoised);
        } else {
            denoised = sd::Tensor<float>::full({2, 2}, 0.1f * static_cast<float>(j));
            spectrum_record_denoised(s, denoised);
        }
        if (outputs) outputs->push_back(denoised);
    }
    return forecast;
}

}  // namespace

TEST(Spectrum, ForecastScheduleWithDefaults) {
    DiscreteFlowDenoiser flow;
    auto p = params_for(6);
    auto rt = init_sample_cache_runtime(transformer, &p, &flow, linear_schedule(20));
    EXPECT_EQ(rt.active_mode, 0);
    EXPECT_EQ(rt.spectrum.stop_call, 18);
    // The window starts at 2 and grows by 0.5 with each real pass after the warm-up of 4; a window
    // of w allows floor(w) - 1 forecasts in a row. So 4 is forecast, 5 runs (2.5), 6 is forecast,
    // 7 runs (3.0), then 8 and 9 are forecast. Calls 18 and 19 run because stop_call is 18.
    EXPECT_EQ(spectrum_run(rt.spectrum, 20), (std::vector<int>{4, 6, 8, 9, 11, 12, 14, 15, 16}));
    LogCapture log;
    log_sample_cache_summary(rt, 20);
    EXPECT_TRUE(log.contains("Spectrum skipped 9/20 steps (1.82x estimated speedup)"));

    struct Case {
        int window;
        float flex, stop;
        int warmup;
        std::vector<int> forecast;
    };
    // A window of 1 that doesn't grow never forecasts; with flex 0.5 it reaches 2 after call 5, so
    // 6 comes first. A stop of 0 means no stop. Even without warm-up two real results must come
    // first.
    const Case cases[] = {
        {1, 0.0f, 0.9f, 4, {}},
        {1, 0.5f, 0.9f, 4, {6, 8, 10, 11, 13, 14, 16, 17}},
        {2, 0.5f, 0.0f, 4, {4, 6, 8, 9, 11, 12, 14, 15, 16, 18, 19}},
        {2, 0.0f, 0.9f, 0, {2, 4, 6, 8, 10, 12, 14, 16}},
    };
    for (const auto& c : cases) {
        auto q = params_for(6);
        q.spectrum_window = c.window;
        q.spectrum_flex = c.flex;
        q.spectrum_stop = c.stop;
        q.spectrum_warmup = c.warmup;
        auto r = init_sample_cache_runtime(unet, &q, &flow, linear_schedule(20));
        EXPECT_EQ(spectrum_run(r.spectrum, 20), c.forecast) << c.window << " " << c.flex << " " << c.stop;
    }
}

TEST(Spectrum, ForecastValues) {
    // m = 0: the fit is the ridge-shrunk mean sum(H) / (N + lam); with w = 1 that is the forecast.
    SpectrumState s;
    s.enabled = true;
    s.m = 0;
    s.w = 1.0f;
    s.lam = 1.0f;
    s.warmup = 3;
    s.history_capacity = 6;
    s.current_window = 2.0f;
    s.flex = 0.0f;
    std::vector<sd::Tensor<float>> out;
    auto f = spectrum_run(s, 4, &out);
    ASSERT_EQ(f, (std::vector<int>{3}));
    EXPECT_NEAR(out[3][0], (0.0f + 0.1f + 0.2f) / 4.0f, 1e-6);
    // w = 0: the half-step linear extrapolation of the last two results.
    SpectrumState lin = s;
    lin.w = 0.0f;
    // The copy carries the finished run of s, so the call count, history and positions are cleared
    // together; with flex 0 the window is still 2.
    lin.calls = 0;
    lin.history.clear();
    lin.positions.clear();
    out.clear();
    spectrum_run(lin, 4, &out);
    EXPECT_NEAR(out[3][0], 0.2f + 0.5f * 0.1f, 1e-6);
    // Defaults: the first forecast (J = 4, history 0, 0.1, 0.2, 0.3) blends the linear 0.35 with
    // the strongly ridge-shrunk cubic fit; the value is from numpy's solve of the same system.
    SpectrumState d;
    d.enabled = true;
    d.stop_call = 18;
    out.clear();
    auto fd = spectrum_run(d, 8, &out);
    ASSERT_FALSE(fd.empty());
    ASSERT_EQ(fd[0], 4);
    EXPECT_NEAR(out[4][0], 0.2768126f, 2e-6);
}

TEST(Spectrum, ForgedSettingsAreRefusedOrHarmless) {
    DiscreteFlowDenoiser flow;
    LogCapture log;
    for (int m : {-1, 1000000}) {
        auto p = params_for(6);
        p.spectrum_m = m;
        auto rt = init_sample_cache_runtime(transformer, &p, &flow, linear_schedule(20));
        EXPECT_FALSE(rt.spectrum.enabled) << m;
    }
    EXPECT_EQ(log.count("Spectrum disabled: degree m must be between 0 and 32"), 2);
    auto p = params_for(6);
    // NaN compares false with everything, so a plain range check can let it through. It has to end
    // as stop_call 0, which means no stop.
    p.spectrum_stop = NAN;
    p.spectrum_window = 2000000000;
    p.spectrum_flex = 1e30f;
    auto rt = init_sample_cache_runtime(transformer, &p, &flow, linear_schedule(20));
    EXPECT_EQ(rt.spectrum.stop_call, 0);
    auto forecast = spectrum_run(rt.spectrum, 12);
    EXPECT_EQ(forecast.size(), 8u);  // every call after the warm-up is forecast

    // History entries of different lengths: the forecast covers only what all of them hold.
    SpectrumState mixed;
    mixed.enabled = true;
    mixed.m = 0;
    mixed.w = 1.0f;
    mixed.warmup = 0;
    mixed.current_window = 2.0f;
    mixed.flex = 0.0f;
    spectrum_record_denoised(mixed, sd::Tensor<float>::full({2}, 1.0f));
    spectrum_record_denoised(mixed, sd::Tensor<float>::full({4}, 1.0f));
    ASSERT_TRUE(spectrum_should_predict(mixed));
    // The 7 marks untouched elements: the history entries hold 2 and 4 elements, so only the first
    // two are forecast.
    auto denoised = sd::Tensor<float>::full({4}, 7.0f);
    spectrum_predict_denoised(mixed, &denoised);
    EXPECT_NEAR(denoised[0], 2.0f / 3.0f, 1e-6);  // ridge-shrunk mean: 2 / (2 + lam)
    EXPECT_EQ(denoised[2], 7.0f);
    EXPECT_EQ(denoised[3], 7.0f);
}
