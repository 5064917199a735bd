// Sigma schedules: a SigmaScheduler turns a step count, the denoiser's sigma range and its
// t_to_sigma into a list of noise levels, normally n + 1 descending values ending in 0.
// A new scheduler object is made for every schedule request (see Denoiser::get_sigmas).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/sampling_model.h"

using TToSigmaFn = std::function<float(float)>;

class SigmaScheduler {
public:
    virtual ~SigmaScheduler() = default;
    virtual std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) = 0;
};

// Formula schedules on the denoiser's timestep axis or sigma range.
struct DiscreteScheduler : SigmaScheduler {
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct KarrasScheduler : SigmaScheduler {
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct ExponentialScheduler : SigmaScheduler {
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct SGMUniformScheduler : SigmaScheduler {
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct SimpleScheduler : SigmaScheduler {
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct SmoothStepScheduler : SigmaScheduler {
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct KLOptimalScheduler : SigmaScheduler {
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct LCMScheduler : SigmaScheduler {
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct BongTangentScheduler : SigmaScheduler {
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct BetaScheduler : SigmaScheduler {
    double alpha = 0.6;
    double beta = 0.6;
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};

// Inverse of the regularized incomplete beta function by Newton's method (64-bit).
double beta_quantile(double u, double a, double b);

// Reference-level schedules.
struct AYSScheduler : SigmaScheduler {
    ReferenceLevels levels = ReferenceLevels::sd1;
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct GITSScheduler : SigmaScheduler {
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};

// Resamples a descending list of positive sigmas to n values, log-linearly, keeping both ends.
std::vector<float> log_linear_interpolation(const std::vector<float>& levels, uint32_t n);

// Flow-matching schedules; their settings are filled from the request before generate.
struct LTX2Scheduler : SigmaScheduler {
    int32_t tokens = 4096;
    float max_shift = 2.05f;
    float base_shift = 0.95f;
    bool stretch = true;
    float terminal = 0.1f;
    void apply_args(const char* extra_args);
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct LogitNormalScheduler : SigmaScheduler {
    float mean = 0.0f;
    float std = 1.5f;
    float logsnr_min = -15.0f;
    float logsnr_max = 18.0f;
    bool resolution_aware = true;
    float sigma_upper = 0.0f;
    float sigma_lower = 0.0f;
    // Reads the extra arguments, applies the resolution shift and computes the sigma bounds.
    void configure(int32_t image_seq_len, const char* extra_args);
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct Flux2Scheduler : SigmaScheduler {
    int32_t image_seq_len = 0;
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct FluxScheduler : SigmaScheduler {
    int32_t image_seq_len = 0;
    int32_t base_seq_len = 256;
    int32_t max_seq_len = 4096;
    float base_shift = 0.5f;
    float max_shift = 1.15f;
    float shift_terminal = 0.0f;
    void configure(int32_t image_seq_len, const std::optional<FluxShiftSettings>& shift, const char* extra_args);
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
struct LLaDAImageScheduler : SigmaScheduler {
    bool uniform = false;
    void apply_args(const char* extra_args);
    std::vector<float> generate(uint32_t n, float sigma_min, float sigma_max, TToSigmaFn t_to_sigma) override;
};
