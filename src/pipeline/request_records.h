// The generation records of the library interface that the pipeline reads, in the smallest form
// it needs: guidance, sample settings, hires settings, LoRA and PuLID entries, and the image
// request (its picture part is the preprocessor's sd_img_gen_params_t). Plain C-layout records;
// every pointer belongs to the caller and must outlive the call it is handed to.
#pragma once

#include <cmath>
#include <cstdint>

#include "api/sd_api.h"

typedef struct {
    int* layers;
    size_t layer_count;
    float layer_start;
    float layer_end;
    float scale;
} sd_slg_params_t;

typedef struct {
    float txt_cfg;
    float img_cfg;
    float distilled_guidance;
    sd_slg_params_t slg;
} sd_guidance_params_t;

typedef struct {
    sd_guidance_params_t guidance;
    scheduler_t scheduler;
    sample_method_t sample_method;
    int sample_steps;
    float eta;
    int shifted_timestep;
    float* custom_sigmas;
    int custom_sigmas_count;
    float flow_shift;
    const char* extra_sample_args;
} sd_sample_params_t;

typedef enum {
    SD_HIRES_UPSCALER_NONE = 0,
    SD_HIRES_UPSCALER_LATENT,
    SD_HIRES_UPSCALER_LATENT_NEAREST,
    SD_HIRES_UPSCALER_LATENT_NEAREST_EXACT,
    SD_HIRES_UPSCALER_LATENT_ANTIALIASED,
    SD_HIRES_UPSCALER_LATENT_BICUBIC,
    SD_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED,
    SD_HIRES_UPSCALER_LANCZOS,
    SD_HIRES_UPSCALER_NEAREST,
    SD_HIRES_UPSCALER_MODEL,
    SD_HIRES_UPSCALER_COUNT,
} sd_hires_upscaler_t;

typedef struct {
    bool enabled;
    sd_hires_upscaler_t upscaler;
    const char* model_path;
    float scale;
    int target_width;
    int target_height;
    int steps;
    float denoising_strength;
    int upscale_tile_size;
    float* custom_sigmas;
    int custom_sigmas_count;
} sd_hires_params_t;

typedef struct {
    bool is_high_noise;
    float multiplier;
    const char* path;
} sd_lora_t;

typedef struct {
    const char* id_embed_path;
    float weight;
} sd_pulid_params_t;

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
    sd_sample_params_t sample_params = default_sample_params();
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
