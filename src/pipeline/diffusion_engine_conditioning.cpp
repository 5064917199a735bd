// Conditioning entry points of the drawing context.
#include "core/base/log.h"
#include "model/audio/wav2vec2.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/audio_resample.h"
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

sd::Tensor<float> RazezoRozudizedGGML::get_siglip_vision_output(const sd::Tensor<float>& pixels) {
    if (!siglip_vision) {
        LOG_ERROR("siglip_vision compute failed");
        return {};
    }
    sd::Tensor<float> out = siglip_vision->compute(n_threads, pixels);
    if (out.empty()) LOG_ERROR("siglip_vision compute failed");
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

sd::Tensor<float> RazezoRozudizedGGML::get_audio_embedding(const sd_audio_t& audio) {
    auto* encoder = dynamic_cast<Wav2Vec2::Wav2Vec2ModelRunner*>(audio_encoder.get());
    if (encoder == nullptr) {
        LOG_ERROR("audio encoder model is not loaded");
        return {};
    }
    if (audio.data == nullptr || audio.samples == 0 || audio.channels == 0 || audio.sample_rate == 0) {
        LOG_ERROR("invalid driving audio");
        return {};
    }
    const std::vector<float> mono = sd::audio::downmix_to_mono(audio.data, audio.samples, audio.channels);
    if (mono.empty()) {
        LOG_ERROR("audio mono downmix failed");
        return {};
    }
    const std::vector<float> wave = sd::audio::resample_audio(mono.data(), mono.size(), audio.sample_rate, 16000);
    if (wave.empty()) {
        LOG_ERROR("audio resample to 16 kHz failed");
        return {};
    }
    return encoder->compute(n_threads, wave);
}
