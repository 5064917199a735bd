// The records a drawing context is created from: the context parameters with their defaults, the
// per-request LoRA entry and the cancel modes. They are plain C records; every text is borrowed
// (null counts as empty) and the context copies what it keeps.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "api/sd_api.h"
#include "model/adapter/lora_apply_mode.h"

// How a running generation is asked to stop.
typedef enum {
    SD_CANCEL_ALL        = 0,  // stop everything
    SD_CANCEL_NEW_IMAGES = 1,  // finish the pictures already sampled, start no new one
    SD_CANCEL_NONE       = 2,
} sd_cancel_mode_t;

// Which latent layout a pixel-space model's autoencoder override selects; -1 automatic.
typedef enum {
    SD_VAE_FORMAT_AUTO  = -1,
    SD_VAE_FORMAT_FLUX  = 0,
    SD_VAE_FORMAT_SD3   = 1,
    SD_VAE_FORMAT_FLUX2 = 2,
    SD_VAE_FORMAT_WAN   = 3,
} sd_vae_format_t;

typedef struct {
    const char* name;
    const char* path;
} sd_embedding_t;

typedef struct {
    bool is_high_noise;
    float multiplier;
    const char* path;
} sd_lora_t;

typedef struct {
    const char* model_path;
    const char* clip_l_path;
    const char* clip_g_path;
    const char* clip_vision_path;
    const char* t5xxl_path;
    const char* llm_path;
    const char* llm_vision_path;
    const char* tokenizer;
    const char* diffusion_model_path;
    const char* high_noise_diffusion_model_path;
    const char* uncond_diffusion_model_path;
    const char* embeddings_connectors_path;
    const char* vae_path;
    const char* audio_vae_path;
    const char* audio_encoder_path;
    const char* taesd_path;
    const char* control_net_path;
    const char* ip_adapter_path;
    const char* motion_module_path;
    const char* photo_maker_path;
    const char* pulid_weights_path;
    const char* tensor_type_rules;
    const char* max_vram;
    const char* backend;
    const char* params_backend;
    const char* split_mode;
    const char* rpc_servers;
    const char* model_args;
    const sd_embedding_t* embeddings;
    uint32_t embedding_count;
    int n_threads;
    sd_type_t wtype;
    rng_type_t rng_type;
    rng_type_t sampler_rng_type;
    prediction_t prediction;
    lora_apply_mode_t lora_apply_mode;
    sd_vae_format_t vae_format;
    bool enable_mmap;
    bool flash_attn;
    bool diffusion_flash_attn;
    bool tae_preview_only;
    bool disable_prefetch;
    bool eager_load;
    bool auto_fit;
    bool disable_segmented_compute;
    bool sage_attn;
    bool diffusion_conv_direct;
    bool vae_conv_direct;
    bool force_sdxl_vae_conv_scale;
    float linear_scale;
    float attn_scale;
    int conditioning_cache_size;
} sd_ctx_params_t;

// Physical core count threads, cache of 4, automatic weight type, the "cuda" generator for noise,
// automatic sampler generator and prediction, automatic LoRA mode, automatic fitting; the rest
// zero or null.
void sd_ctx_params_init(sd_ctx_params_t* params);

// PuLID settings of a request: the ID-embedding file (null: none) and its weight.
typedef struct {
    const char* id_embed_path;
    float weight;
} sd_pulid_params_t;
