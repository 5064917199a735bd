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
// Without a log callback, warnings and errors go to the error output; progress reaches the progress
// callback only. The library writes nothing to standard output.
void sd_set_log_callback(sd_log_cb_t cb, void* data);
void sd_set_progress_callback(sd_progress_cb_t cb, void* data);
void sd_set_preview_callback(sd_preview_cb_t cb, preview_t mode, int interval, bool denoised, bool noisy, void* data);
void sd_set_backend_eval_callback(sd_backend_eval_cb_t cb, void* data);

// Why the last new_sd_ctx, generate_image, generate_video, new_upscaler_ctx or upscale on this
// thread failed, as one sentence: the failure that ended it or the first error it logged. Empty
// after a call that succeeded (or failed without a reason); valid until the next of those calls.
const char* sd_last_error(void);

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

// How LoRAs are applied: merged into the weights, added while graphs are built, or chosen per model.
typedef enum {
    LORA_APPLY_AUTO        = 0,
    LORA_APPLY_IMMEDIATELY = 1,
    LORA_APPLY_AT_RUNTIME  = 2,
    LORA_APPLY_MODE_COUNT  = 3,
} lora_apply_mode_t;

// How the hires pass enlarges the first result.
typedef enum {
    SD_HIRES_UPSCALER_NONE                       = 0,
    SD_HIRES_UPSCALER_LATENT                     = 1,
    SD_HIRES_UPSCALER_LATENT_NEAREST             = 2,
    SD_HIRES_UPSCALER_LATENT_NEAREST_EXACT       = 3,
    SD_HIRES_UPSCALER_LATENT_ANTIALIASED         = 4,
    SD_HIRES_UPSCALER_LATENT_BICUBIC             = 5,
    SD_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED = 6,
    SD_HIRES_UPSCALER_LANCZOS                    = 7,
    SD_HIRES_UPSCALER_NEAREST                    = 8,
    SD_HIRES_UPSCALER_MODEL                      = 9,
    SD_HIRES_UPSCALER_COUNT                      = 10,
} sd_hires_upscaler_t;

// Latent format of the autoencoder; SD_VAE_FORMAT_AUTO detects it.
typedef enum {
    SD_VAE_FORMAT_AUTO  = -1,
    SD_VAE_FORMAT_FLUX  = 0,
    SD_VAE_FORMAT_SD3   = 1,
    SD_VAE_FORMAT_FLUX2 = 2,
    SD_VAE_FORMAT_WAN   = 3,
} sd_vae_format_t;

// Cancellation of a running request: stop everything; stop starting new pictures but return those
// already sampled; none (each request starts with it).
typedef enum {
    SD_CANCEL_ALL      = 0,
    SD_CANCEL_NEW_ONLY = 1,
    SD_CANCEL_NONE     = 2,
} sd_cancel_mode_t;

// Names of the enumerations, both ways. A name function answers "NONE" for a value outside its
// table (the count value and negative values included) and never returns null; a parse function
// compares its text (not null) with each name exactly, case included, and answers the first match,
// or the count value (the model's default) for any other text.
const char* sd_sample_method_name(sample_method_t method);
sample_method_t str_to_sample_method(const char* str);
// "normal" also parses as DISCRETE_SCHEDULER, whose name is "discrete".
const char* sd_scheduler_name(scheduler_t scheduler);
scheduler_t str_to_scheduler(const char* str);
const char* sd_rng_type_name(rng_type_t rng_type);
rng_type_t str_to_rng_type(const char* str);
const char* sd_prediction_name(prediction_t prediction);
prediction_t str_to_prediction(const char* str);
const char* sd_preview_name(preview_t preview);
preview_t str_to_preview(const char* str);
const char* sd_lora_apply_mode_name(lora_apply_mode_t mode);
lora_apply_mode_t str_to_lora_apply_mode(const char* str);
const char* sd_hires_upscaler_name(sd_hires_upscaler_t upscaler);
sd_hires_upscaler_t str_to_sd_hires_upscaler(const char* str);
// "auto" for -1, "flux", "sd3", "flux2", "wan" for 0..3; there is no parse function.
const char* sd_vae_format_name(sd_vae_format_t format);
// "f8_e4m3" gives 43, "f8_e5m2" 44, a tensor library type name its number, anything else 45.
sd_type_t str_to_sd_type(const char* str);

#ifdef __cplusplus
}
#endif

// Tiling, the request records and their defaults, edge maps and the device listing.
#ifdef __cplusplus
extern "C" {
#endif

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

// Records of the interface. The caller owns every string and array a record points to; the library
// copies what it keeps. A null or empty string means not set; a float field holding infinity means
// automatic (resolved from the model); an enumeration holding its count value means the model's default.

// One requested LoRA.
typedef struct {
    bool high_noise;  // applies to the high-noise model of two-expert video models
    float multiplier;
    const char* path;
} sd_lora_t;

// One textual-inversion embedding: the prompt word and its file.
typedef struct {
    const char* name;
    const char* path;
} sd_embedding_entry_t;

// Audio crossing the interface: `samples` frames per channel of interleaved 32-bit floats (malloc'd).
typedef struct {
    uint32_t sample_rate;
    uint32_t channels;
    uint64_t samples;
    float* data;
} sd_audio_t;

// The parameters of a drawing context; sd_ctx_params_init fills the defaults.
typedef struct {
    const char* model_path;
    const char* clip_l_path;
    const char* clip_g_path;
    const char* clip_vision_path;
    const char* t5xxl_path;
    const char* llm_path;
    const char* llm_vision_path;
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
    const sd_embedding_entry_t* embeddings;
    uint32_t embeddings_count;
    const char* photo_maker_path;
    const char* pulid_weights_path;
    const char* tensor_type_rules;
    int n_threads;  // 0 or below (the default): each graph picks its own count, the physical cores or
                    // fewer for graphs of small nodes
    sd_type_t wtype;
    rng_type_t rng_type;
    rng_type_t sampler_rng_type;
    prediction_t prediction;
    lora_apply_mode_t lora_apply_mode;
    bool use_mmap;
    bool flash_attn;            // every network of the context
    bool diffusion_flash_attn;  // the diffusion network only
    bool tae_preview_only;
    bool diffusion_direct_conv;
    bool vae_direct_conv;
    bool force_sdxl_vae_conv_scale;
    sd_vae_format_t vae_format;
    const char* max_vram;
    bool disable_prefetch;
    bool eager_load;
    const char* backend;
    const char* params_backend;
    const char* split_mode;
    bool auto_fit;
    const char* rpc_devices;
    const char* model_args;
    bool disable_segmented_compute;
    float linear_scale;  // 0 keeps the model's; else finite and positive
    float attn_scale;    // 0 keeps the model's; else finite and positive
    const char* tokenizer;
    bool sage_attn;
    int conditioning_cache_size;  // not negative
    // Products of F16 and BF16 weights in every network may round their operands to bfloat16 (sums
    // stay F32), as a bfloat16 PyTorch model computes; off (the default) they are exact in F32.
    bool bf16_products;
} sd_ctx_params_t;

// Skip-layer guidance: acts on steps above layer_start * steps and below layer_end * steps.
typedef struct {
    int* layers;
    size_t layer_count;
    float layer_start;
    float layer_end;
    float scale;  // 0 turns it off
} sd_slg_params_t;

typedef struct {
    float txt_cfg;  // infinity (an image or video request's default): the model family's own scale
    float img_cfg;  // infinity: not set
    float distilled_guidance;  // infinity (an image or video request's default): the family's own value
    sd_slg_params_t slg;
} sd_guidance_params_t;

// One sampling pass; sd_sample_params_init fills the defaults.
typedef struct {
    sd_guidance_params_t guidance;
    scheduler_t scheduler;
    sample_method_t sample_method;
    int sample_steps;
    float eta;
    int shifted_timestep;
    float* custom_sigmas;  // replaces the scheduler when custom_sigmas_count > 0 (steps = count - 1)
    int custom_sigmas_count;
    float flow_shift;
    const char* extra_sample_args;
} sd_sample_params_t;

// The optional second (hires) pass; sd_hires_params_init fills the defaults.
typedef struct {
    bool enabled;
    sd_hires_upscaler_t upscaler;
    const char* model_path;  // for SD_HIRES_UPSCALER_MODEL
    float scale;
    int target_width;   // 0: not given
    int target_height;  // 0: not given
    int steps;          // 0 or below: the first pass's steps
    float denoising_strength;
    int upscale_tile_size;
    float* custom_sigmas;
    int custom_sigmas_count;
} sd_hires_params_t;

// PhotoMaker settings of a request.
typedef struct {
    sd_image_t* id_images;
    int id_images_count;
    const char* id_embed_path;
    float style_strength;
} sd_pm_params_t;

// PuLID settings of a request: a GGUF file holding the tensor "pulid_id", and its weight.
typedef struct {
    const char* id_embedding_path;
    float weight;
} sd_pulid_params_t;

// One image request; sd_img_gen_params_init fills the defaults. A picture whose data is null is absent.
typedef struct {
    const sd_lora_t* loras;
    uint32_t lora_count;
    const char* prompt;
    const char* negative_prompt;
    int clip_skip;  // below 1: the model's default
    sd_image_t init_image;
    sd_image_t* ref_images;
    int ref_images_count;
    const char* ref_image_args;
    sd_image_t mask_image;  // one channel
    int width;
    int height;
    sd_sample_params_t sample_params;
    float strength;
    int64_t seed;  // below 0: a random seed
    int batch_count;
    sd_image_t control_image;
    float control_strength;
    sd_image_t ip_adapter_image;
    float ip_adapter_strength;
    sd_pm_params_t pm_params;
    sd_pulid_params_t pulid_params;
    sd_tiling_params_t vae_tiling_params;
    sd_cache_params_t cache_params;
    sd_hires_params_t hires_params;
    int qwen_image_layers;
    bool circular_x;
    bool circular_y;
    const char* preprocess_rules;  // set to null once the rules have been applied
} sd_img_gen_params_t;

// One reference video: its frames, their rate (below 1: 24) and an optional sound track (used when
// its data and sample count are not zero).
typedef struct {
    sd_image_t* frames;
    int frame_count;
    int fps;
    sd_audio_t audio;
} sd_ref_video_t;

// One video request; sd_vid_gen_params_init fills the defaults.
typedef struct {
    const sd_lora_t* loras;
    uint32_t lora_count;
    const char* prompt;
    const char* negative_prompt;
    int clip_skip;
    sd_image_t init_image;
    sd_image_t end_image;
    sd_image_t* ref_images;
    int ref_images_count;
    sd_ref_video_t* ref_videos;
    int ref_videos_count;
    sd_audio_t* audio_inputs;
    int audio_inputs_count;
    sd_image_t* control_frames;
    int control_frames_count;
    int width;
    int height;
    sd_sample_params_t sample_params;  // sample_steps below 1 (the default): the family's own
    sd_sample_params_t high_noise_sample_params;  // sample_steps below 0: switch at high_noise_boundary
    float high_noise_boundary;  // infinity (default): the family's (0.900 for Wan 2.2 I2V, else 0.875)
    float strength;
    int64_t seed;
    int video_frames;
    int fps;
    float video_strength;
    sd_tiling_params_t vae_tiling_params;
    sd_cache_params_t cache_params;
    sd_hires_params_t hires_params;
    bool circular_x;
    bool circular_y;
    const char* preprocess_rules;
} sd_vid_gen_params_t;

// Init functions: every field gets its default (fields without one are zero, null or false).
// A null record is ignored.
void sd_ctx_params_init(sd_ctx_params_t* params);
void sd_sample_params_init(sd_sample_params_t* params);
void sd_hires_params_init(sd_hires_params_t* params);
void sd_img_gen_params_init(sd_img_gen_params_t* params);
void sd_vid_gen_params_init(sd_vid_gen_params_t* params);

// Text forms: a malloc'd string the caller frees, or null for a null record or a failed allocation.
// Null strings print as empty text, bools as "true"/"false", enumerations through their name functions.
char* sd_ctx_params_to_str(const sd_ctx_params_t* params);
char* sd_sample_params_to_str(const sd_sample_params_t* params);
char* sd_img_gen_params_to_str(const sd_img_gen_params_t* params);

// Drawing contexts. A handle from new_sd_ctx owns one drawing context until free_sd_ctx. Every
// function accepts a null handle and then does nothing, answering false, null, 0 or "Unknown".
// Failures are logged and answered as false or null; no exception leaves these functions.
typedef struct sd_ctx_t sd_ctx_t;

// Null when the context cannot be made (the reason is logged). The parameters may be freed on return.
sd_ctx_t* new_sd_ctx(const sd_ctx_params_t* params);
// Destroys the context; the handle must not be used afterwards.
void free_sd_ctx(sd_ctx_t* ctx);
// Safe from any thread, also while a request runs; a mode other than 0, 1 or 2 means SD_CANCEL_ALL.
// Each request starts with SD_CANCEL_NONE, so a cancel while idle does not reach the next one.
void sd_cancel_generation(sd_ctx_t* ctx, sd_cancel_mode_t mode);
bool sd_ctx_supports_image_generation(const sd_ctx_t* ctx);
bool sd_ctx_supports_video_generation(const sd_ctx_t* ctx);
// The most reference pictures a request of the context's model takes: 0 for a model kind that reads
// none (generate_image passes over them with a warning), 1 for the instruct-edit UNets,
// SD_MAX_REF_IMAGES for the others; 0 for a null handle. generate_image refuses more.
#define SD_MAX_REF_IMAGES 16
int sd_ctx_max_ref_images(const sd_ctx_t* ctx);
// False for a null path and while a request runs.
bool sd_ctx_load_control_net(sd_ctx_t* ctx, const char* path);
bool sd_ctx_unload_control_net(sd_ctx_t* ctx);
bool sd_ctx_has_control_net(const sd_ctx_t* ctx);
// Display name of the detected model kind; "Unknown" for a null handle.
const char* sd_get_model_version_name(const sd_ctx_t* ctx);
// The sampler and scheduler a request gets when it leaves them at their count values.
sample_method_t sd_get_default_sample_method(const sd_ctx_t* ctx);
scheduler_t sd_get_default_scheduler(const sd_ctx_t* ctx, sample_method_t sample_method);

// The bounds of an image request: generate_image refuses a step count or a side outside them.
#define SD_MAX_SAMPLE_STEPS 10000
#define SD_MAX_IMAGE_SIDE 16384

// Runs one request. The outputs are cleared first; on success they hold a malloc'd array of pictures
// (each with malloc'd pixels) that the caller frees with free_sd_images. One request runs on a
// context at a time: a call while another runs (from any thread, or from inside a callback of the
// running request) answers false at once.
bool generate_image(sd_ctx_t* ctx, const sd_img_gen_params_t* params, sd_image_t** images, int* count);
// As generate_image for a video: the frames (free_sd_images), the sound track of audio-video and
// speech-driven models (one malloc'd sd_audio_t for free_sd_audio, or null; *audio_count 1 or 0)
// and the frame rate the frames were made for. Every output pointer may be null.
bool generate_video(sd_ctx_t* ctx, const sd_vid_gen_params_t* params, sd_image_t** frames, int* frame_count,
                    sd_audio_t** audio, int* audio_count, int* fps);
// Frees the pixels of the first `count` pictures (null pixels skipped) and then the array; null does nothing.
void free_sd_images(sd_image_t* images, int count);
// Frees the samples and then the record; null does nothing.
void free_sd_audio(sd_audio_t* audio);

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
