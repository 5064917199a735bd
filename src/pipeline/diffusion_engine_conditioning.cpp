// Conditioning entry points of the drawing context.
#include "core/base/log.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/image_convert.h"

SDCondition RazezoRozudizedGGML::get_learned_condition(const ConditionerParams& params) {
    if (!cond_stage_model) {
        LOG_ERROR("no text conditioner is loaded");
        return SDCondition();
    }
    return conditioning_cache.get_or_compute(*cond_stage_model, n_threads, params);
}

void RazezoRozudizedGGML::reset_generation_extensions() {
    for (auto& e : extensions) e->reset();
}

void RazezoRozudizedGGML::prepare_generation_extensions(const sd_pm_params_t& pm_params,
                                                        const sd_pulid_params_t& pulid_params,
                                                        ConditionerParams& conditioner_params, int sample_steps) {
    reset_generation_extensions();
    GenerationExtensionRequest request{cond_stage_model.get(), conditioner_params, pm_params, pulid_params, n_threads,
                                       sample_steps};
    for (auto& e : extensions) e->prepare(request);
}

sd::Tensor<float> RazezoRozudizedGGML::get_clip_vision_output(const sd::Tensor<float>& image, bool projected,
                                                              int clip_skip, bool zero) {
    if (!clip_vision) {
        LOG_ERROR("clip_vision compute failed");
        return sd::Tensor<float>();
    }
    const CLIPVisionConfig& config = clip_vision->vision_model.config;
    if (zero) {
        if (projected) return sd::Tensor<float>({config.projection_dim});
        return sd::Tensor<float>({config.hidden_size, 257});
    }
    const int size          = static_cast<int>(config.image_size);
    sd::Tensor<float> pixels = clip_preprocess(image, size, size);
    sd::Tensor<float> out    = clip_vision->compute(n_threads, pixels, projected, clip_skip);
    if (out.empty()) LOG_ERROR("clip_vision compute failed");
    return out;
}

void RazezoRozudizedGGML::compute_ip_adapter_tokens(const sd_image_t& image, float strength) {
    ip_adapter_tokens[0] = sd::Tensor<float>();
    ip_adapter_tokens[1] = sd::Tensor<float>();
    ip_adapter_scale     = strength;
    if (!ip_adapter || !clip_vision || image.data == nullptr) return;
    const bool resampler = ip_adapter->use_resampler;
    const sd::Tensor<float> embedding =
        get_clip_vision_output(sd_image_to_tensor(image), !resampler, resampler ? 2 : -1, false);
    if (embedding.empty()) return;
    sd::Tensor<float> cond = ip_adapter->compute(n_threads, embedding);
    if (cond.empty()) {
        LOG_ERROR("IP-Adapter conditional image projection failed");
        return;
    }
    sd::Tensor<float> uncond = ip_adapter->compute(n_threads, sd::Tensor<float>(embedding.shape()));
    if (uncond.empty()) {
        LOG_ERROR("IP-Adapter unconditional image projection failed");
        return;
    }
    LOG_INFO("IP-Adapter: %lld image tokens, strength %.2f", static_cast<long long>(cond.shape()[1]), strength);
    ip_adapter_tokens[0] = std::move(cond);
    ip_adapter_tokens[1] = std::move(uncond);
}
