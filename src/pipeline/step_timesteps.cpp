#include "pipeline/step_timesteps.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"

namespace sd::pipeline {

std::vector<float> prepare_sample_timesteps(const PipelineContext& ctx, float sigma, int shifted_timestep) {
    const float t = ctx.denoiser->sigma_to_t(sigma);
    if (shifted_timestep >= 1) {
        const float scaled = static_cast<float>(shifted_timestep) / 1000.0f * t;
        const long long u  = std::clamp(static_cast<long long>(std::round(scaled)), 0LL, 999LL);
        LOG_DEBUG("shifting timestep from %.2f to %lld (sigma: %.4f)", t, u, sigma);
        return {static_cast<float>(u)};
    }
    switch (ctx.version) {
        case VERSION_ANIMA:
        case VERSION_BOOGU_IMAGE:
            return {t / 1000.0f};
        case VERSION_HIDREAM_O1:
            return {t / -1000.0f + 1.0f};
        case VERSION_Z_IMAGE:
        case VERSION_IDEOGRAM4:
        case VERSION_MING_IMAGE:
            return {1000.0f - t};
        default:
            return {t};
    }
}

std::vector<float> process_timesteps(const PipelineContext& ctx, const DiffusionModelRunner* runner,
                                     const std::vector<float>& timesteps, const sd::Tensor<float>& latent,
                                     const sd::Tensor<float>& mask, int step) {
    if (auto* sefi = dynamic_cast<const SefiFlowDenoiser*>(ctx.denoiser.get())) {
        if (sefi->lag_timesteps.empty() || sefi->lead_timesteps.empty()) return timesteps;
        size_t i         = step >= 1 ? static_cast<size_t>(step - 1) : 0;
        const size_t cap = std::min(sefi->lag_timesteps.size(), sefi->lead_timesteps.size()) - 1;
        i                = std::min(i, cap);
        return {sefi->lead_timesteps[i], sefi->lag_timesteps[i]};
    }
    const std::string desc = runner != nullptr ? runner->describe() : std::string();
    if (desc == "Wan2.2-TI2V-5B" || desc == "Wan2.2-S2V-14B") {
        const int64_t frames = latent.dim() > 2 ? latent.shape()[2] : 0;
        std::vector<float> out(static_cast<size_t>(std::max<int64_t>(frames, 0)), timesteps.at(0));
        if (desc == "Wan2.2-TI2V-5B" && !mask.empty() && mask.dim() > 3 && mask.shape()[2] == frames && frames >= 1) {
            const auto& s = mask.shape();
            for (int64_t f = 0; f < frames; ++f) {
                // Element (0, 0, f, 0[, 0]).
                if (mask.data()[f * s[0] * s[1]] == 0.0f) out[static_cast<size_t>(f)] = 0.0f;
            }
        }
        return out;
    }
    return timesteps;
}

std::vector<float> process_ltxav_video_timesteps(const std::vector<float>& timesteps, const sd::Tensor<float>& latent,
                                                 const sd::Tensor<float>& mask) {
    if (timesteps.empty()) return {};
    if (mask.empty() || latent.dim() < 4) return timesteps;
    const auto& ls = latent.shape();
    const auto& ms = mask.shape();
    if (mask.dim() < 4 || ms[0] != ls[0] || ms[1] != ls[1] || ms[2] != ls[2] || ms[3] < 1) {
        LOG_WARN("unexpected LTXAV denoise mask shape for timestep processing");
        return timesteps;
    }
    const int64_t n = ls[0] * ls[1] * ls[2];
    std::vector<float> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = mask.data()[i] * timesteps[0];
    return out;
}

void adjust_sample_step_scalings(const PipelineContext& ctx, int shifted_timestep, const std::vector<float>& timesteps,
                                 float c_in, float* c_skip, float* c_out) {
    GGML_ASSERT(c_skip != nullptr);
    GGML_ASSERT(c_out != nullptr);
    if (shifted_timestep < 1) return;
    const float shifted_sigma     = ctx.denoiser->t_to_sigma(std::round(timesteps.at(0)));
    const std::vector<float> s    = ctx.denoiser->get_scalings(shifted_sigma);
    *c_out                        = s[1];
    *c_skip                       = c_in * s[0] / s[2];
}

}  // namespace sd::pipeline
