// The image request as the pipeline reads it, over the library interface's records (api/sd_api.h).
// Every pointer belongs to the caller and must outlive the call it is handed to.
#pragma once

#include <cmath>
#include <cstdint>

#include "api/sd_api.h"

namespace sd::pipeline {

// The sample settings' defaults: model-default method and scheduler, 20 steps, automatic eta and shift.
inline sd_sample_params_t default_sample_params() {
    sd_sample_params_t p{};
    p.guidance.txt_cfg            = 7.0f;
    p.guidance.img_cfg            = INFINITY;
    p.guidance.distilled_guidance = 3.5f;
    p.guidance.slg.layer_start    = 0.01f;
    p.guidance.slg.layer_end      = 0.2f;
    p.scheduler                   = SCHEDULER_COUNT;
    p.sample_method               = SAMPLE_METHOD_COUNT;
    p.sample_steps                = 20;
    p.eta                         = INFINITY;
    p.flow_shift                  = INFINITY;
    return p;
}

// An image request's sample settings: the defaults above with the guidance scale and the
// embedded guidance unset, which leaves them to the model family.
inline sd_sample_params_t default_image_sample_params() {
    sd_sample_params_t p          = default_sample_params();
    p.guidance.txt_cfg            = INFINITY;
    p.guidance.distilled_guidance = INFINITY;
    return p;
}

// One image request as the pipeline reads it.
struct ImageGenParams {
    const sd_lora_t* loras = nullptr;
    uint32_t lora_count    = 0;
    const char* prompt          = nullptr;
    const char* negative_prompt = nullptr;
    int clip_skip               = -1;
    sd_img_gen_params_t pictures{};  // initial, reference, mask, control, IP-Adapter, PhotoMaker pictures
    const char* ref_image_args  = nullptr;
    int width                   = 512;
    int height                  = 512;
    sd_sample_params_t sample_params = default_image_sample_params();
    float strength              = 0.75f;
    int64_t seed                = -1;
    int batch_count             = 1;
    float control_strength      = 0.9f;
    float ip_adapter_strength   = 1.0f;
    sd_pulid_params_t pulid_params{};
    sd_tiling_params_t vae_tiling_params{false, false, 0, 0, 0.5f, 0.0f, 0.0f, nullptr};
    const sd_cache_params_t* cache = nullptr;
    sd_hires_params_t hires{};
    int qwen_image_layers = 3;
    bool circular_x       = false;
    bool circular_y       = false;
};

}  // namespace sd::pipeline
