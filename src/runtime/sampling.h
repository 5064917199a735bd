// The sampling loop: walks a descending sigma schedule, calls the per-step denoise callback and
// combines its predictions with one of the sampling methods of sample_method_t. Returns the final
// latent, or an empty tensor when an evaluation returned an empty prediction (stop or failure).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "api/sd_api.h"
#include "core/base/rng.h"
#include "core/tensor/tensor.h"
#include "runtime/denoiser.h"
#include "runtime/guidance.h"
#include "runtime/noise_sampler.h"

// (latent, sigma, step) -> guided prediction. step is +(i+1) on the evaluation that completes
// step i and -(i+1) on an earlier evaluation of the same step.
using DenoiseFn = std::function<sd::guidance::GuiderOutput(const sd::Tensor<float>&, float, int)>;

sd::Tensor<float> run_sampling_method(sample_method_t method, const DenoiseFn& denoise, sd::Tensor<float> x,
                                      std::vector<float> sigmas, std::shared_ptr<RNG> rng, bool is_flow_denoiser,
                                      const char* extra_args, float eta, std::shared_ptr<Denoiser> denoiser);

// The ancestral split of a step from sigma to sigma_next.
struct AncestralStep {
    float sigma_down;
    float sigma_up;
    float alpha_ratio;
};
AncestralStep get_ancestral_step(float sigma, float sigma_next, float eta, bool flow);

sd::Tensor<float> euler_ancestral_loop(const DenoiseFn& denoise, sd::Tensor<float> x, const std::vector<float>& sigmas,
                                       NoiseSampler& noise, bool flow, float eta);
sd::Tensor<float> dpmpp_2s_ancestral_loop(const DenoiseFn& denoise, sd::Tensor<float> x,
                                          const std::vector<float>& sigmas, NoiseSampler& noise, float eta);
sd::Tensor<float> dpmpp_2s_ancestral_flow_loop(const DenoiseFn& denoise, sd::Tensor<float> x,
                                               const std::vector<float>& sigmas, NoiseSampler& noise, float eta);
