// Shared frame of the sampling methods (internal to the sampling loop's sources).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/sampling.h"

namespace sampling_detail {

using ArgList = std::vector<std::pair<std::string, std::string>>;

// Holds references to the denoiser, the noise source and the argument list, so the objects behind
// them must outlive the context. The references are bound at initialisation and cannot be
// reseated, so a run with another denoiser needs a new context.
struct MethodContext {
    const DenoiseFn& denoise;
    NoiseSampler& noise;
    // A vector of pairs keeps the arguments in order and does not stop a key from occurring twice,
    // so code that reads it decides which duplicate wins.
    const ArgList& args;
    bool flow;
    float eta;
};

// One evaluation's `denoised`; empty means stop.
inline sd::Tensor<float> evaluate(const DenoiseFn& denoise, const sd::Tensor<float>& x, float sigma, int step) {
    // Passes on only `denoised` from the call's result. A method has to test the tensor for empty
    // before computing with it, because empty is a stop signal and not a zero prediction.
    return denoise(x, sigma, step).denoised;
}


// The methods declared here share one signature, so they can be swapped for each other. The
// starting tensor comes in by value and the result goes back by value, while the noise levels are
// read-only.
sd::Tensor<float> sample_euler(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_heun(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_dpm2(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_dpmpp_2m(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_dpmpp_2m_v2(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_ipndm(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_ipndm_v(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_lcm(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_tcd(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_res_multistep(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_res_2s(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_er_sde(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_dpmpp_2m_sde(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_euler_cfg_pp(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_euler_a_cfg_pp(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_euler_ge(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_lms(MethodContext& ctx, sd::Tensor<float> x, const std::vector<float>& sigmas);

}  // namespace sampling_detail
