// Spectrum forecaster: instead of evaluating the network on some denoise calls, forecasts the
// call's denoised result from earlier ones by blending a ridge fit over a Chebyshev basis of the
// call position with a half-step linear extrapolation of the last two results.
#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor/tensor.h"

namespace sd_sample {

struct SpectrumState {
    float w = 0.4f;
    int32_t m = 3;
    float lam = 1.0f;
    int32_t window = 2;
    float flex = 0.5f;
    int32_t warmup = 4;
    float stop = 0.9f;
    int32_t calls = 0;                   // J: callback calls so far, real and forecast
    int32_t forecasts_since_record = 0;
    float current_window = 2.0f;
    int32_t history_capacity = 6;
    int32_t stop_call = 0;
    int32_t forecast_count = 0;
    std::vector<std::vector<float>> history;  // oldest first
    std::vector<float> positions;
    bool enabled = false;
};

// Whether the coming call is forecast instead of evaluated.
bool spectrum_should_predict(const SpectrumState& state);
// Overwrites *denoised (which holds the previous call's result) with the forecast.
void spectrum_predict_denoised(SpectrumState& state, sd::Tensor<float>* denoised);
// Appends the denoised result of a call that ran the network.
void spectrum_record_denoised(SpectrumState& state, const sd::Tensor<float>& denoised);

}  // namespace sd_sample
