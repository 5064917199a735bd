// Step caches of one sampling run. EasyCache (transformer models), UCache (UNet models) and
// CacheDIT (transformer models) serve a conditioning's model pass as input + the residual (output - input) of its last
// real evaluation when the anchor conditioning's input has changed little; Spectrum forecasts
// whole denoise calls (runtime/spectrum.h). The per-step denoise creates one
// SampleStepCacheDispatcher per callback call and brackets every model pass with it.
#pragma once

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "api/sd_api.h"
#include "core/tensor/tensor.h"
#include "runtime/denoiser.h"
#include "runtime/sampling_model.h"
#include "runtime/spectrum.h"

// The interface's cache defaults: every cache disabled, each tunable at its documented default.
void init_cache_params(sd_cache_params_t* params);

namespace sd_sample {

// Identifies a conditioning within a run (the address of its record); never dereferenced.
using CondKey = const void*;
using ResidualStore = std::unordered_map<CondKey, std::vector<float>>;

struct EasyCacheState {
    bool enabled = false;
    float threshold = 0.2f;
    float start_fraction = 0.15f;
    float end_fraction = 0.95f;
    Denoiser* denoiser = nullptr;
    float start_sigma = std::numeric_limits<float>::max();
    float end_sigma = 0.0f;
    bool initialized = false;
    bool anchor_pending = true;
    bool step_skipped = false;
    bool step_active = false;
    CondKey anchor = nullptr;
    ResidualStore residuals;
    std::vector<float> prev_input;
    std::vector<float> prev_output;
    float output_magnitude = 0.0f;
    bool has_prev_input = false;
    bool has_prev_output = false;
    bool magnitude_valid = false;
    bool ratio_valid = false;
    float change_ratio = 0.0f;
    float accumulated_change = 0.0f;
    float input_change = 0.0f;
    bool input_change_measured = false;
    int32_t skipped_steps = 0;
    int32_t current_step = -1;
};

struct UCacheState {
    bool enabled = false;
    float threshold = 1.0f;
    float start_fraction = 0.15f;
    float end_fraction = 0.95f;
    float decay = 1.0f;
    bool relative = true;
    bool adaptive_threshold = true;
    float early_factor = 0.5f;
    float late_factor = 1.5f;
    float change_scale = 1.6f;
    bool reset = true;
    Denoiser* denoiser = nullptr;
    float start_sigma = std::numeric_limits<float>::max();
    float end_sigma = 0.0f;
    bool initialized = false;
    bool anchor_pending = true;
    bool step_skipped = false;
    bool step_active = false;
    CondKey anchor = nullptr;
    ResidualStore residuals;
    std::vector<float> prev_input;
    std::vector<float> prev_output;
    float output_magnitude = 0.0f;
    bool has_prev_input = false;
    bool has_prev_output = false;
    bool magnitude_valid = false;
    bool ratio_valid = false;
    float change_ratio = 0.0f;
    float input_change = 0.0f;
    bool input_change_measured = false;
    float smoothed_output_change = 0.0f;
    bool smoothed_valid = false;
    int32_t skipped_steps = 0;
    int32_t current_step = -1;
    int32_t computed_steps = 0;
    int32_t total_steps = 0;
    int32_t consecutive_skips = 0;
    float accumulated_change = 0.0f;
};

struct CacheDitEntry {
    std::vector<float> residual;
    std::vector<float> last_input;
    bool valid = false;
};

struct CacheDitState {
    bool dbcache_enabled = false;
    int32_t fn = 8;
    int32_t bn = 0;
    float threshold = 0.08f;
    int32_t warmup = 8;
    bool taylorseer_enabled = false;
    bool initialized = false;
    int32_t current_step = -1;
    bool step_active = false;
    bool step_skipped = false;
    bool anchor_pending = true;
    int32_t skipped_steps = 0;
    CondKey anchor = nullptr;
    std::unordered_map<CondKey, CacheDitEntry> entries;
    float start_sigma = std::numeric_limits<float>::max();
    float end_sigma = 0.0f;
    std::vector<int> step_mask;  // parsed from the settings; no effect on the decisions
};

struct SampleCacheRuntime {
    int32_t active_mode = 0;  // 0 none, 1 EasyCache, 2 UCache, 3 CacheDIT
    EasyCacheState easycache;
    UCacheState ucache;
    CacheDitState cachedit;
    SpectrumState spectrum;

    bool easycache_enabled() const { return active_mode == 1; }
    bool ucache_enabled() const { return active_mode == 2; }
    bool cachedit_enabled() const { return active_mode == 3; }
};

// Never fails: problems are logged and leave the cache off. `sigmas` is the run's full schedule.
SampleCacheRuntime init_sample_cache_runtime(const SamplingModel& model, const sd_cache_params_t* params,
                                             Denoiser* denoiser, const std::vector<float>& sigmas);

class SampleStepCacheDispatcher {
public:
    // step and sigma as the sampling loop hands them to the denoise callback.
    SampleStepCacheDispatcher(SampleCacheRuntime& runtime, int32_t step, float sigma);

    // True when *output was filled from the cache: the caller then skips this pass.
    bool before_condition(CondKey condition, const sd::Tensor<float>& input, sd::Tensor<float>* output);
    void after_condition(CondKey condition, const sd::Tensor<float>& input, const sd::Tensor<float>& output);
    void invalidate_condition(CondKey condition);
    bool is_step_skipped() const;
    // True when a step cache is on: it keys its state by condition, pass by pass.
    bool caches_passes() const { return rt_.active_mode != 0; }

private:
    void transition();

    SampleCacheRuntime& rt_;
    int32_t index_;
    float sigma_;
};

void log_sample_cache_summary(const SampleCacheRuntime& runtime, size_t steps);

}  // namespace sd_sample
