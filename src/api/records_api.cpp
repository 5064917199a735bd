// Entry points of the interface records: their defaults and their text forms.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/guard.h"
#include "api/sd_api.h"
#include "runtime/sample_cache.h"

namespace {

const char* text_or_empty(const char* s) { return s ? s : ""; }
const char* yes_no(bool b) { return b ? "true" : "false"; }

// printf into a buffer of `capacity` bytes, cut to fit.
__attribute__((format(printf, 2, 3))) std::string format_cut(size_t capacity, const char* format, ...) {
    std::string buf(capacity, '\0');
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf.data(), capacity, format, args);
    va_end(args);
    buf.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), capacity - 1));
    return buf;
}

char* to_heap(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

void tiling_defaults(sd_tiling_params_t* t) {
    *t                = sd_tiling_params_t{};
    t->target_overlap = 0.5f;
}

std::string sample_params_text(const sd_sample_params_t& p) {
    const float img_cfg = std::isfinite(p.guidance.img_cfg) ? p.guidance.img_cfg : p.guidance.txt_cfg;
    return format_cut(4096,
                      "(txt_cfg: %.2f, img_cfg: %.2f, distilled_guidance: %.2f, slg.layer_count: %zu, "
                      "slg.layer_start: %.2f, slg.layer_end: %.2f, slg.scale: %.2f, scheduler: %s, "
                      "sample_method: %s, sample_steps: %d, eta: %.2f, shifted_timestep: %d, flow_shift: %.2f, "
                      "extra_sample_args: %s)",
                      p.guidance.txt_cfg, img_cfg, p.guidance.distilled_guidance, p.guidance.slg.layer_count,
                      p.guidance.slg.layer_start, p.guidance.slg.layer_end, p.guidance.slg.scale,
                      sd_scheduler_name(p.scheduler), sd_sample_method_name(p.sample_method), p.sample_steps, p.eta,
                      p.shifted_timestep, p.flow_shift, text_or_empty(p.extra_sample_args));
}

std::string cache_line(const sd_cache_params_t& c) {
    const char* name = c.mode == SD_CACHE_EASYCACHE ? "easycache" : c.mode == SD_CACHE_UCACHE ? "ucache" : "disabled";
    float threshold  = c.threshold;
    if (std::isinf(threshold) && threshold > 0) {
        if (c.mode == SD_CACHE_EASYCACHE) threshold = 0.2f;
        if (c.mode == SD_CACHE_UCACHE) threshold = 1.0f;
    }
    if (threshold < 0) threshold = 0;
    return format_cut(4096, "cache: %s (threshold=%.3f, start=%.2f, end=%.2f)\n", name, threshold, c.start, c.end);
}

}  // namespace

extern "C" void sd_ctx_params_init(sd_ctx_params_t* p) {
    if (p == nullptr) return;
    api_guard_void(__func__, [&] {
        std::memset(p, 0, sizeof(*p));
        p->n_threads               = 0;
        p->wtype                   = SD_TYPE_COUNT;
        p->rng_type                = CUDA_RNG;
        p->sampler_rng_type        = RNG_TYPE_COUNT;
        p->prediction              = PREDICTION_COUNT;
        p->lora_apply_mode         = LORA_APPLY_AUTO;
        p->vae_format              = SD_VAE_FORMAT_AUTO;
        p->auto_fit                = true;
        p->conditioning_cache_size = 4;
    });
}

extern "C" void sd_sample_params_init(sd_sample_params_t* p) {
    if (p == nullptr) return;
    std::memset(p, 0, sizeof(*p));
    p->guidance.txt_cfg            = 7.0f;
    p->guidance.img_cfg            = INFINITY;
    p->guidance.distilled_guidance = 3.5f;
    p->guidance.slg.layer_start    = 0.01f;
    p->guidance.slg.layer_end      = 0.2f;
    p->scheduler                   = SCHEDULER_COUNT;
    p->sample_method               = SAMPLE_METHOD_COUNT;
    p->sample_steps                = 20;
    p->eta                         = INFINITY;
    p->flow_shift                  = INFINITY;
}

extern "C" void sd_hires_params_init(sd_hires_params_t* p) {
    if (p == nullptr) return;
    std::memset(p, 0, sizeof(*p));
    p->upscaler           = SD_HIRES_UPSCALER_LATENT;
    p->scale              = 2.0f;
    p->denoising_strength = 0.7f;
    p->upscale_tile_size  = 128;
}

extern "C" void sd_img_gen_params_init(sd_img_gen_params_t* p) {
    if (p == nullptr) return;
    std::memset(p, 0, sizeof(*p));
    p->clip_skip      = -1;
    p->ref_image_args = "";
    p->width          = 512;
    p->height         = 512;
    sd_sample_params_init(&p->sample_params);
    // Unset: each family's own guidance scale and embedded guidance.
    p->sample_params.guidance.txt_cfg            = INFINITY;
    p->sample_params.guidance.distilled_guidance = INFINITY;
    p->strength                  = 0.75f;
    p->seed                      = -1;
    p->batch_count               = 1;
    p->control_strength          = 0.9f;
    p->ip_adapter_strength       = 1.0f;
    p->pm_params.style_strength  = 20.0f;
    p->pulid_params.weight       = 1.0f;
    tiling_defaults(&p->vae_tiling_params);
    sd_cache_params_init(&p->cache_params);
    sd_hires_params_init(&p->hires_params);
    p->qwen_image_layers = 3;
}

extern "C" void sd_vid_gen_params_init(sd_vid_gen_params_t* p) {
    if (p == nullptr) return;
    std::memset(p, 0, sizeof(*p));
    p->width  = 512;
    p->height = 512;
    sd_sample_params_init(&p->sample_params);
    // Unset: each video family's own step count, guidance scale, embedded guidance and expert boundary.
    p->sample_params.sample_steps                = 0;
    p->sample_params.guidance.txt_cfg            = INFINITY;
    p->sample_params.guidance.distilled_guidance = INFINITY;
    sd_sample_params_init(&p->high_noise_sample_params);
    p->high_noise_sample_params.sample_steps = -1;
    p->high_noise_boundary                   = INFINITY;
    p->strength                              = 0.75f;
    p->seed                                  = -1;
    p->video_frames                          = 6;
    p->fps                                   = 16;
    p->video_strength                        = 1.0f;
    tiling_defaults(&p->vae_tiling_params);
    sd_cache_params_init(&p->cache_params);
    sd_hires_params_init(&p->hires_params);
}

extern "C" char* sd_ctx_params_to_str(const sd_ctx_params_t* p) {
    if (p == nullptr) return nullptr;
    return api_guard(__func__, static_cast<char*>(nullptr), [&] {
        return to_heap(format_cut(
            8192,
            "model_path: %s\nclip_l_path: %s\nclip_g_path: %s\nclip_vision_path: %s\nt5xxl_path: %s\nllm_path: %s\n"
            "llm_vision_path: %s\ntokenizer: %s\ndiffusion_model_path: %s\nhigh_noise_diffusion_model_path: %s\n"
            "uncond_diffusion_model_path: %s\nembeddings_connectors_path: %s\nvae_path: %s\naudio_vae_path: %s\n"
            "audio_encoder_path: %s\ntaesd_path: %s\ncontrol_net_path: %s\nphoto_maker_path: %s\n"
            "pulid_weights_path: %s\ntensor_type_rules: %s\nn_threads: %d\nconditioning_cache_size: %d\n"
            "wtype: %s\nrng_type: %s\nsampler_rng_type: %s\nprediction: %s\nmax_vram: %s\ndisable_prefetch: %s\n"
            "disable_segmented_compute: %s\neager_load: %s\nbackend: %s\nparams_backend: %s\nsplit_mode: %s\n"
            "model_args: %s\nauto_fit: %s\nflash_attn: %s\ndiffusion_flash_attn: %s\nsage_attn: %s\n"
            "bf16_products: %s\n"
            "linear_scale: %g\nattn_scale: %g\nvae_format: %s\n",
            text_or_empty(p->model_path), text_or_empty(p->clip_l_path), text_or_empty(p->clip_g_path),
            text_or_empty(p->clip_vision_path), text_or_empty(p->t5xxl_path), text_or_empty(p->llm_path),
            text_or_empty(p->llm_vision_path), text_or_empty(p->tokenizer), text_or_empty(p->diffusion_model_path),
            text_or_empty(p->high_noise_diffusion_model_path), text_or_empty(p->uncond_diffusion_model_path),
            text_or_empty(p->embeddings_connectors_path), text_or_empty(p->vae_path),
            text_or_empty(p->audio_vae_path), text_or_empty(p->audio_encoder_path), text_or_empty(p->taesd_path),
            text_or_empty(p->control_net_path), text_or_empty(p->photo_maker_path),
            text_or_empty(p->pulid_weights_path), text_or_empty(p->tensor_type_rules), p->n_threads,
            p->conditioning_cache_size, sd_type_name(p->wtype), sd_rng_type_name(p->rng_type),
            sd_rng_type_name(p->sampler_rng_type), sd_prediction_name(p->prediction), text_or_empty(p->max_vram),
            yes_no(p->disable_prefetch), yes_no(p->disable_segmented_compute), yes_no(p->eager_load),
            text_or_empty(p->backend), text_or_empty(p->params_backend), text_or_empty(p->split_mode),
            text_or_empty(p->model_args), yes_no(p->auto_fit), yes_no(p->flash_attn),
            yes_no(p->diffusion_flash_attn), yes_no(p->sage_attn), yes_no(p->bf16_products),
            static_cast<double>(p->linear_scale), static_cast<double>(p->attn_scale),
            sd_vae_format_name(p->vae_format)));
    });
}

extern "C" char* sd_sample_params_to_str(const sd_sample_params_t* p) {
    if (p == nullptr) return nullptr;
    return api_guard(__func__, static_cast<char*>(nullptr), [&] { return to_heap(sample_params_text(*p)); });
}

extern "C" char* sd_img_gen_params_to_str(const sd_img_gen_params_t* p) {
    if (p == nullptr) return nullptr;
    return api_guard(__func__, static_cast<char*>(nullptr), [&] {
        const sd_hires_params_t& h = p->hires_params;
        std::string text           = format_cut(
            4096,
            "prompt: %s\nnegative_prompt: %s\nclip_skip: %d\nwidth: %d\nheight: %d\nsample_params: %s\n"
                      "strength: %.2f\nseed: %lld\nbatch_count: %d\nqwen_image_layers: %d\nref_images_count: %d\n"
                      "ref_image_args: %s\ncontrol_strength: %.2f\n"
                      "photo maker: {style_strength = %.2f, id_images_count = %d, id_embed_path = %s}\n"
                      "VAE tiling: %s (temporal=%s, extra_tiling_args=%s)\ncircular_x: %s\ncircular_y: %s\n"
                      "hires: {enabled=%s, upscaler=%s, model_path=%s, scale=%.2f, target=%dx%d, steps=%d, "
                      "denoising_strength=%.2f}\n",
            text_or_empty(p->prompt), text_or_empty(p->negative_prompt), p->clip_skip, p->width, p->height,
            sample_params_text(p->sample_params).c_str(), p->strength, static_cast<long long>(p->seed),
            p->batch_count, p->qwen_image_layers, p->ref_images_count, text_or_empty(p->ref_image_args),
            p->control_strength, p->pm_params.style_strength, p->pm_params.id_images_count,
            text_or_empty(p->pm_params.id_embed_path), yes_no(p->vae_tiling_params.enabled),
            yes_no(p->vae_tiling_params.temporal), text_or_empty(p->vae_tiling_params.extra_tiling_args),
            yes_no(p->circular_x), yes_no(p->circular_y), yes_no(h.enabled), sd_hires_upscaler_name(h.upscaler),
            text_or_empty(h.model_path), h.scale, h.target_width, h.target_height, h.steps, h.denoising_strength);
        return to_heap(text + cache_line(p->cache_params));
    });
}
