// Guidance: combines the conditional, unconditional and image-guidance model outputs of one step
// into a guided prediction (classifier-free or adaptive projected guidance), optionally followed
// by a skip-layer correction; plus the parsers of their extra sample arguments and of the
// per-step guidance schedule ("7x3+4.5x2").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"

namespace sd::guidance {

struct GuidanceInput {
    int32_t step = 0;
    uint64_t sigma_count = 0;
    const sd::Tensor<float>* cond_output = nullptr;
    const sd::Tensor<float>* uncond_output = nullptr;
    const sd::Tensor<float>* img_cond_output = nullptr;
    std::function<sd::Tensor<float>()> skip_layer_fn;
};

struct GuiderOutput {
    sd::Tensor<float> denoised;
    sd::Tensor<float> uncond_denoised;
    sd::Tensor<float> skip_layer_output;
};

struct AdaptiveProjectedGuidanceParams {
    float eta = 1.0f;
    float momentum = 0.0f;
    float norm_threshold = 0.0f;
    float norm_threshold_smoothing = 0.0f;
};

class BaseGuidance {
public:
    virtual ~BaseGuidance() = default;
    virtual GuiderOutput forward(const GuidanceInput& input, GuiderOutput previous,
                                 std::optional<float> step_guidance = std::nullopt) const = 0;
};

// Rescales every token of `comb` to the norm of the same token of `cond`: a token is a
// patch x patch block of latent pixels of one frame over all channels (latents [W, H, C, N] or
// [W, H, T, C, N]; blocks cut by the edge keep what lies inside). Tokens of zero norm in `comb`
// stay as they are.
sd::Tensor<float> renormalize_per_token(const sd::Tensor<float>& comb, const sd::Tensor<float>& cond, int patch);

class ClassifierFreeGuidance : public BaseGuidance {
public:
    // renorm_patch > 0: the guided prediction of a step with an unconditional output is rescaled
    // per token of that patch to the conditional prediction's norm (renormalize_per_token).
    ClassifierFreeGuidance(float txt_cfg, float img_cfg, int renorm_patch = 0)
        : txt_cfg_(txt_cfg), img_cfg_(img_cfg), renorm_patch_(renorm_patch) {}
    GuiderOutput forward(const GuidanceInput& input, GuiderOutput previous,
                         std::optional<float> step_guidance = std::nullopt) const override;

private:
    float txt_cfg_;
    float img_cfg_;
    int renorm_patch_;
};

class AdaptiveProjectedGuidance : public BaseGuidance {
public:
    AdaptiveProjectedGuidance(float txt_cfg, float img_cfg, AdaptiveProjectedGuidanceParams params)
        : txt_cfg_(txt_cfg), img_cfg_(img_cfg), params_(params) {}
    GuiderOutput forward(const GuidanceInput& input, GuiderOutput previous,
                         std::optional<float> step_guidance = std::nullopt) const override;

private:
    float txt_cfg_;
    float img_cfg_;
    AdaptiveProjectedGuidanceParams params_;
    mutable sd::Tensor<float> momentum_buffer_;
};

class SkipLayerGuidance : public BaseGuidance {
public:
    SkipLayerGuidance(std::vector<int32_t> layers, float scale, float layer_start, float layer_end)
        : layers_(std::move(layers)), scale_(scale), layer_start_(layer_start), layer_end_(layer_end) {}
    GuiderOutput forward(const GuidanceInput& input, GuiderOutput previous,
                         std::optional<float> step_guidance = std::nullopt) const override;
    bool is_enabled_for_step(const GuidanceInput& input) const;
    const std::vector<int32_t>& layers() const { return layers_; }

private:
    std::vector<int32_t> layers_;
    float scale_;
    float layer_start_;
    float layer_end_;
};

bool is_adaptive_projected_guidance_enabled(const AdaptiveProjectedGuidanceParams& params);
AdaptiveProjectedGuidanceParams parse_adaptive_projected_guidance_args(const char* extra_args);
bool parse_skip_layer_guidance_uncond_arg(const char* extra_args);
std::vector<float> parse_guidance_schedule(const char* extra_args);
std::vector<float> parse_guidance_schedule_from_spec(std::string spec);

}  // namespace sd::guidance
