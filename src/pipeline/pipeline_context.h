// PipelineContext: the drawing-context state that the image pipeline, the sample run and the
// per-step denoise read and write, gathered in one record so that the pipeline does not depend on
// how the context loads its models. The drawing context owns one (or is one); every runner is
// shared with it. Only `cancel_mode` is written by another thread (the library's cancel call),
// stored with release and read with acquire ordering. Nothing here allocates or fails.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "api/sd_api.h"
#include "conditioning/condition.h"
#include "conditioning/conditioner.h"
#include "core/backend/backend_assignment.h"
#include "core/base/rng.h"
#include "core/tensor/tensor.h"
#include "model/diffusion/model.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "model_io/model_kind.h"
#include "pipeline/request_records.h"
#include "runtime/denoiser.h"
#include "runtime/sampling_model.h"

class ModelManager;

namespace sd::pipeline {

// The control adapter as the sample run uses it: control outputs for one model input, empty on
// failure, plus the per-run state the run releases at its end.
class SampleControlNet {
public:
    virtual ~SampleControlNet() = default;
    virtual std::vector<sd::Tensor<float>> compute(int n_threads, const sd::Tensor<float>& x,
                                                   const sd::Tensor<float>& hint, const sd::Tensor<float>& timesteps,
                                                   const sd::Tensor<float>& context,
                                                   const sd::Tensor<float>* pooled) = 0;
    // Clears the cached guided hint and the last control outputs and frees the cached graph.
    virtual void release_run_state() = 0;
    virtual void runner_end() = 0;
    virtual void set_circular_axes(bool x, bool y) = 0;
};

// A generation extension (PhotoMaker, PuLID) as the per-step denoise sees it.
class SampleExtension {
public:
    virtual ~SampleExtension() = default;
    virtual bool is_enabled() const = 0;
    // The condition to use at this step instead of `cond`, or `cond` itself.
    virtual const SDCondition& condition_for_step(int step, const SDCondition& cond) const { (void)step; return cond; }
    virtual void apply_to_diffusion_params(DiffusionParams& params, int step) const { (void)params; (void)step; }
};

// The picture upscaler of the hires pass ("Model"); the pipeline owns one for a request.
class HiresImageUpscaler {
public:
    virtual ~HiresImageUpscaler() = default;
    virtual bool load_from_file(const char* path, int n_threads) = 0;
    virtual void set_max_graph_vram_bytes(uint64_t bytes) = 0;
    // Picture [W, H, C, N] in [0, 1] -> the upscaled picture; empty on failure.
    virtual sd::Tensor<float> upscale_tensor(const sd::Tensor<float>& picture) = 0;
};

struct PipelineContext {
    SDVersion version = VERSION_COUNT;
    bool chroma       = false;  // a Flux-network file with Chroma's modulation approximator
    bool circular_x   = false;
    bool circular_y   = false;
    std::shared_ptr<RNG> rng;          // draws each picture's starting noise
    std::shared_ptr<RNG> sampler_rng;  // feeds the sampling methods; may be `rng` itself
    int n_threads            = -1;
    float default_flow_shift = INFINITY;
    float flow_shift         = INFINITY;
    std::shared_ptr<Conditioner> cond_stage_model;
    std::shared_ptr<DiffusionModelRunner> diffusion_model;
    std::shared_ptr<DiffusionModelRunner> high_noise_diffusion_model;
    std::shared_ptr<VAE> first_stage_model;
    std::shared_ptr<VAE> preview_vae;
    std::shared_ptr<AudioVAERunner> audio_vae;  // only when an audio autoencoder file was read
    bool audio_encoder_loaded = false;          // the speech encoder of speech-driven video
    std::shared_ptr<SampleControlNet> control_net;
    std::array<sd::Tensor<float>, 2> ip_adapter_tokens;  // conditional, unconditional
    float ip_adapter_scale = 1.0f;
    std::vector<std::shared_ptr<SampleExtension>> extensions;
    sd_tiling_params_t vae_tiling_params{false, false, 0, 0, 0.5f, 0.0f, 0.0f, nullptr};
    std::shared_ptr<Denoiser> denoiser;
    std::atomic<int> cancel_mode{SD_CANCEL_NONE};
    bool motion_module_loaded = false;  // the model set has an AnimateDiff motion module
    int animatediff_frames    = 0;      // set by the video pipeline around an AnimateDiff request

    // Services of the drawing context that the pipeline calls when they are installed: LoRA
    // application (false fails the request), the cached prompt encoder (without it the
    // conditioner is asked directly), the hires model upscaler's maker (thread count, direct
    // flag, tile size) and the IP-Adapter's token maker.
    std::function<bool(const sd_lora_t* loras, uint32_t count)> apply_loras;
    std::function<SDCondition(const ConditionerParams& params)> get_learned_condition;
    std::function<std::unique_ptr<HiresImageUpscaler>(int n_threads, bool direct, int tile_size)> make_hires_upscaler;
    // The IP-Adapter's image tokens (into `ip_adapter_tokens` and `ip_adapter_scale`) from the
    // request's picture once the preprocessing rules have made it, and its strength.
    std::function<void(const sd_image_t& image, float strength)> compute_ip_adapter_tokens;
    // The generation extensions' preparation for one request (PhotoMaker and PuLID settings, the
    // conditioner parameters, whose prompt they may rewrite, and the total sampling steps).
    std::function<void(const sd_pm_params_t& pm, const sd_pulid_params_t& pulid, ConditionerParams& params,
                       int sample_steps)>
        prepare_extensions;

    // Video services: CLIP vision features of a picture [W, H, C, 1] in [0, 1] (projected or not,
    // the clip skip; `zero` gives zeros of the output's shape), the speech features of a driving
    // track, and the log line of the LoRAs in use. Empty results mean failure (already logged).
    std::function<sd::Tensor<float>(const sd::Tensor<float>& image, bool projected, int clip_skip, bool zero)>
        clip_vision_output;
    std::function<sd::Tensor<float>(const sd_audio_t& audio)> audio_embedding;
    std::function<void()> lora_stat;
    // Hunyuan Video image-to-video: the SigLIP vision tower's last hidden states [width, positions]
    // of normalised pixels [S, S, 3, 1] with S = siglip_image_size; unset without a tower.
    std::function<sd::Tensor<float>(const sd::Tensor<float>& pixels)> siglip_vision_output;
    int siglip_image_size = 384;

    // The LTX latent upsampler's services: the model manager, whose sources and registrations
    // the upscale step changes for its duration only, and the back ends and graph budget of an
    // engine module. Without them the step fails.
    std::shared_ptr<ModelManager> model_manager;
    std::function<bool(SDBackendModule module)> ensure_backend_pair;
    std::function<ggml_backend_t(SDBackendModule module)> backend_for;
    std::function<ggml_backend_t(SDBackendModule module)> params_backend_for;
    std::function<size_t(SDBackendModule module)> max_graph_vram_bytes_for_module;

    int load_cancel_mode() const { return cancel_mode.load(std::memory_order_acquire); }
};

}  // namespace sd::pipeline
