// The engine library's public interface: plain functions and records.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_tensor;

// Log levels, from the most detailed tracing (0) to errors (4).
typedef enum {
    SD_LOG_TRACE = 0,
    SD_LOG_DEBUG = 1,
    SD_LOG_INFO  = 2,
    SD_LOG_WARN  = 3,
    SD_LOG_ERROR = 4,
} sd_log_level_t;

// Weight types: 0..44 are the tensor library's type numbers (43 and 44 are the two 8-bit
// float storage types this engine adds); SD_TYPE_COUNT (45) means the automatic choice.
typedef enum {
    SD_TYPE_F32     = 0,
    SD_TYPE_F16     = 1,
    SD_TYPE_Q4_0    = 2,
    SD_TYPE_Q4_1    = 3,
    // 4, 5: retired
    SD_TYPE_Q5_0    = 6,
    SD_TYPE_Q5_1    = 7,
    SD_TYPE_Q8_0    = 8,
    SD_TYPE_Q8_1    = 9,
    SD_TYPE_Q2_K    = 10,
    SD_TYPE_Q3_K    = 11,
    SD_TYPE_Q4_K    = 12,
    SD_TYPE_Q5_K    = 13,
    SD_TYPE_Q6_K    = 14,
    SD_TYPE_Q8_K    = 15,
    SD_TYPE_IQ2_XXS = 16,
    SD_TYPE_IQ2_XS  = 17,
    SD_TYPE_IQ3_XXS = 18,
    SD_TYPE_IQ1_S   = 19,
    SD_TYPE_IQ4_NL  = 20,
    SD_TYPE_IQ3_S   = 21,
    SD_TYPE_IQ2_S   = 22,
    SD_TYPE_IQ4_XS  = 23,
    SD_TYPE_I8      = 24,
    SD_TYPE_I16     = 25,
    SD_TYPE_I32     = 26,
    SD_TYPE_I64     = 27,
    SD_TYPE_F64     = 28,
    SD_TYPE_IQ1_M   = 29,
    SD_TYPE_BF16    = 30,
    // 31..33: retired
    SD_TYPE_TQ1_0   = 34,
    SD_TYPE_TQ2_0   = 35,
    // 36..38: retired
    SD_TYPE_MXFP4   = 39,
    SD_TYPE_NVFP4   = 40,
    SD_TYPE_Q1_0    = 41,
    SD_TYPE_Q2_0    = 42,
    SD_TYPE_F8_E4M3 = 43,
    SD_TYPE_F8_E5M2 = 44,
    SD_TYPE_COUNT   = 45,
} sd_type_t;

// Preview modes: how a sampling run shows its intermediate latents.
typedef enum {
    PREVIEW_NONE  = 0,
    PREVIEW_PROJ  = 1,
    PREVIEW_TAE   = 2,
    PREVIEW_VAE   = 3,
    PREVIEW_COUNT = 4,
} preview_t;

// A picture crossing the interface: interleaved 8-bit samples, rows from the top.
typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    uint8_t* data;
} sd_image_t;

typedef void (*sd_log_cb_t)(sd_log_level_t level, const char* text, void* data);
typedef void (*sd_progress_cb_t)(int step, int steps, float time, void* data);
// Called by the sampling loop with `frame_count` pictures; it must copy what it keeps.
typedef void (*sd_preview_cb_t)(int step, int frame_count, sd_image_t* frames, bool is_noisy, void* data);
// Same signature as the tensor library's scheduler evaluation callback: asked for each graph
// node (ask = true: "is this node's data wanted?"), then called again once a wanted node is computed.
typedef bool (*sd_backend_eval_cb_t)(struct ggml_tensor* t, bool ask, void* data);

// Process-wide callback registry. A null callback removes it; user data stays owned by the caller.
void sd_set_log_callback(sd_log_cb_t cb, void* data);
void sd_set_progress_callback(sd_progress_cb_t cb, void* data);
void sd_set_preview_callback(sd_preview_cb_t cb, preview_t mode, int interval, bool denoised, bool noisy, void* data);
void sd_set_backend_eval_callback(sd_backend_eval_cb_t cb, void* data);

// Name of a weight type: "f8_e4m3"/"f8_e5m2" for 43/44, "NONE" for 45 and above (or negative),
// otherwise the tensor library's type name. Never null.
const char* sd_type_name(sd_type_t type);

// "System Info: \n" followed by "   NAME = VALUE | " for each processor feature checked.
// Built once; valid for the life of the process.
const char* sd_get_system_info(void);

// Self-description of the engine library: version, processor features, worker-pool size.
const char* sd_get_about_text(void);

// Sampling methods; the count value (SAMPLE_METHOD_COUNT) means the model's default.
typedef enum {
    EULER_SAMPLE_METHOD,
    EULER_A_SAMPLE_METHOD,
    HEUN_SAMPLE_METHOD,
    DPM2_SAMPLE_METHOD,
    DPMPP2S_A_SAMPLE_METHOD,
    DPMPP2M_SAMPLE_METHOD,
    DPMPP2Mv2_SAMPLE_METHOD,
    IPNDM_SAMPLE_METHOD,
    IPNDM_V_SAMPLE_METHOD,
    LCM_SAMPLE_METHOD,
    DDIM_TRAILING_SAMPLE_METHOD,
    TCD_SAMPLE_METHOD,
    RES_MULTISTEP_SAMPLE_METHOD,
    RES_2S_SAMPLE_METHOD,
    ER_SDE_SAMPLE_METHOD,
    EULER_CFG_PP_SAMPLE_METHOD,
    EULER_A_CFG_PP_SAMPLE_METHOD,
    EULER_GE_SAMPLE_METHOD,
    DPMPP2M_SDE_SAMPLE_METHOD,
    DPMPP2M_SDE_BT_SAMPLE_METHOD,
    LMS_SAMPLE_METHOD,
    SAMPLE_METHOD_COUNT
} sample_method_t;

// Sigma schedules; SCHEDULER_COUNT means the default for the chosen sampler.
typedef enum {
    DISCRETE_SCHEDULER,
    KARRAS_SCHEDULER,
    EXPONENTIAL_SCHEDULER,
    AYS_SCHEDULER,
    GITS_SCHEDULER,
    SGM_UNIFORM_SCHEDULER,
    SIMPLE_SCHEDULER,
    SMOOTHSTEP_SCHEDULER,
    KL_OPTIMAL_SCHEDULER,
    LCM_SCHEDULER,
    BONG_TANGENT_SCHEDULER,
    LTX2_SCHEDULER,
    LOGIT_NORMAL_SCHEDULER,
    FLUX2_SCHEDULER,
    FLUX_SCHEDULER,
    BETA_SCHEDULER,
    LLADA_IMAGE_SCHEDULER,
    SCHEDULER_COUNT
} scheduler_t;

// Random generators; RNG_TYPE_COUNT means automatic.
typedef enum {
    STD_DEFAULT_RNG,
    CUDA_RNG,
    CPU_RNG,
    RNG_TYPE_COUNT
} rng_type_t;

// Prediction kinds of the diffusion network; PREDICTION_COUNT means detected from the model.
typedef enum {
    EPS_PRED,
    V_PRED,
    EDM_V_PRED,
    SD3_FLOW_PRED,
    FLUX_FLOW_PRED,
    SEFI_FLOW_PRED,
    MINIT2I_FLOW_PRED,
    SENSENOVA_U1_FLOW_PRED,
    PREDICTION_COUNT
} prediction_t;

// Step caches of a sampling run.
typedef enum {
    SD_CACHE_DISABLED = 0,
    SD_CACHE_EASYCACHE = 1,
    SD_CACHE_UCACHE = 2,
    SD_CACHE_DBCACHE = 3,
    SD_CACHE_TAYLORSEER = 4,
    SD_CACHE_CACHE_DIT = 5,
    SD_CACHE_SPECTRUM = 6,
} sd_cache_mode_t;

typedef struct {
    sd_cache_mode_t mode;
    float threshold;
    float start;
    float end;
    float decay;
    bool relative;
    bool reset;
    int front_blocks;
    int back_blocks;
    float dit_threshold;
    int warmup;
    int dit_limit_a;
    int dit_limit_b;
    int taylor_order;
    int taylor_option;
    const char* dit_step_list;
    bool dit_flag;
    float spectrum_w;
    int spectrum_m;
    float spectrum_lam;
    int spectrum_window;
    float spectrum_flex;
    int spectrum_warmup;
    float spectrum_stop;
} sd_cache_params_t;

void sd_cache_params_init(sd_cache_params_t* params);

#ifdef __cplusplus
}
#endif

// Edge maps, device listing and the request pictures that picture preprocessing prepares.
#ifdef __cplusplus
extern "C" {
#endif

// PhotoMaker settings of a request.
typedef struct {
    sd_image_t* id_images;
    int id_images_count;
    const char* id_embed_path;
    float style_strength;
} sd_pm_params_t;

// One image request: the pictures and the preprocessing rules (the library interface adds the
// sampling settings around them). A picture whose data is null is absent.
typedef struct {
    sd_image_t init_image;
    sd_image_t* ref_images;
    int ref_images_count;
    sd_image_t mask_image;
    sd_image_t control_image;
    sd_image_t ip_adapter_image;
    sd_pm_params_t pm_params;
    const char* preprocess_rules;
} sd_img_gen_params_t;

// One video request: its pictures and the preprocessing rules.
typedef struct {
    sd_image_t init_image;
    sd_image_t end_image;
    sd_image_t* ref_images;
    int ref_images_count;
    sd_image_t* control_frames;
    int control_frames_count;
    const char* preprocess_rules;
} sd_vid_gen_params_t;

// Autoencoder tiling settings of a request. Tile sizes are picture pixels (0 = default); a relative
// size is a fraction of the latent when at most 1, a tile count when above 1 (0 = not set);
// extra_tiling_args is a null-terminated "key=value" list or null.
typedef struct {
    bool enabled;
    bool temporal;
    int32_t tile_width;
    int32_t tile_height;
    float target_overlap;
    float relative_width;
    float relative_height;
    const char* extra_tiling_args;
} sd_tiling_params_t;

// Replaces the colour channels of a picture by a white-on-black Canny edge map, in place
// (the alpha channel of a 2- or 4-channel picture is kept). False for a picture without pixels.
bool preprocess_canny(sd_image_t image, float high_threshold, float low_threshold, float weak, float strong,
                      bool inverse);

// Writes "name\tdescription\n" per compute device of the tensor library into buf (NUL-terminated,
// truncated to size - 1 bytes) and returns the full listing's length; a null buf or size 0 only measures.
size_t sd_list_devices(char* buf, size_t size);

#ifdef __cplusplus
}
#endif

// The picture upscaler: an ESRGAN model file of a fixed scale (1, 2 or 4) behind an opaque handle.
#ifdef __cplusplus
extern "C" {
#endif

typedef struct upscaler_ctx_t upscaler_ctx_t;

// Loads the model file; null when it cannot be loaded. The assignments may be null (defaults);
// tile_size below 1 never tiles.
upscaler_ctx_t* new_upscaler_ctx(const char* esrgan_path, bool direct, int n_threads, int tile_size,
                                 const char* backend_assignment, const char* params_backend_assignment);
// `handle` must come from new_upscaler_ctx.
void free_upscaler_ctx(upscaler_ctx_t* handle);
// One picture of the model's scale times the input size (`upscale_factor` is not used). The result
// array and its pixels are heap blocks for the caller to free; with a null `result` the picture is
// made and freed. False when the handle or the run fails.
bool upscale(upscaler_ctx_t* handle, sd_image_t input_image, uint32_t upscale_factor, sd_image_t** result,
             int* result_count);
// The loaded network's scale; 1 for a null handle.
int get_upscale_factor(upscaler_ctx_t* handle);
// The scale of a model file without loading it; 0 when it is not a usable ESRGAN file.
int get_upscaler_model_scale(const char* esrgan_path);

#ifdef __cplusplus
}
#endif
