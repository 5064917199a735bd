// RazezoRozudizedGGML: the drawing context. Created from an sd_ctx_params_t and initialised once
// (init), it owns everything a model set needs to draw: the back ends (through its
// SDBackendManager base), the model manager with its loader, the runners of every network grouped
// into runner groups, the denoiser, the two random generators, the worker pool, the conditioning
// cache and the LoRA state. Model files stay open for the context's life; refresh_model_sources
// rebuilds only the runner groups whose files changed on disk. Exclusive use goes through an
// EngineExecutionGuard (a try-lock: a second user is refused at once, never kept waiting); the
// cancel flag is the only member another thread may write while a generation runs.
// Failures are error lines and false results; an allocation failure throws. A failed init leaves
// an object whose only use is destruction. Runners of networks this build does not carry yet
// (audio encoder and autoencoder) are held as plain runner handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "conditioning/conditioning_cache.h"
#include "core/backend/backend_manager.h"
#include "core/base/parallel_executor.h"
#include "core/base/rng.h"
#include "core/graph/ggml_graph_cut.h"
#include "model/adapter/lora.h"
#include "model/diffusion/ip_adapter.h"
#include "model/diffusion/model.h"
#include "model/te/clip_vision.h"
#include "model/te/siglip_vision.h"
#include "model/vae/vae.h"
#include "model_io/manager/model_manager.h"
#include "model_io/model_loader.h"
#include "pipeline/ctx_params.h"
#include "pipeline/generation_extension.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_config.h"
#include "pipeline/weight_placement.h"
#include "runtime/denoiser.h"

class RazezoRozudizedGGML : public SDBackendManager {
public:
    using ModelConfig = ::ModelConfig;

    enum class RunnerGroup : int {
        core        = 0,
        vae         = 1,
        control_net = 2,
        extensions  = 3,
    };
    using RunnerGroups = std::set<RunnerGroup>;

    // One LoRA runner applied at run time to one module's runners.
    struct RuntimeLora {
        ModelManager::LoraSpec spec;
        SDBackendModule module = SD_BACKEND_MODULE_DIFFUSION;
        std::shared_ptr<LoraModel> model;
    };
    using SourceVersions = std::map<uint64_t, uint64_t>;

    RazezoRozudizedGGML();
    ~RazezoRozudizedGGML();
    RazezoRozudizedGGML(const RazezoRozudizedGGML&)            = delete;
    RazezoRozudizedGGML& operator=(const RazezoRozudizedGGML&) = delete;

    // Initialisation.
    bool init(const sd_ctx_params_t* params);
    bool init_model_loader(ModelLoader& loader, ModelConfig& config);
    bool uses_tae() const;
    bool tae_preview_only() const;

    // Runner groups, model sources and model update.
    static const RunnerGroups& all_runner_groups();
    static const std::map<RunnerGroup, std::set<ModelComponent>>& runner_components();
    SourceVersions runner_source_versions(RunnerGroup group, const ModelLoader& loader) const;
    void capture_runner_sources();
    bool refresh_model_sources();
    bool apply_model_update(ModelLoader loader, std::unique_ptr<ModelConfig> config, RunnerGroups groups);
    bool reset_runners(const RunnerGroups& groups);
    void end_runners();
    void clear_lora_adapters();

    // Back ends, cancel flag and ControlNet swap.
    ggml_backend_t backend_for(SDBackendModule module);
    ggml_backend_t params_backend_for(SDBackendModule module);
    bool ensure_backend_pair(SDBackendModule module);
    size_t max_graph_vram_bytes_for_module(SDBackendModule module);
    std::vector<size_t> layer_split_vram_limits_for_backends(const std::vector<ggml_backend_t>& backends);
    bool row_split_active();
    bool graph_cut_layer_split_active();
    bool init_backend();
    void set_cancel_flag(sd_cancel_mode_t mode) { cancel_mode.store(mode, std::memory_order_seq_cst); }
    void reset_cancel_flag() { cancel_mode.store(SD_CANCEL_NONE, std::memory_order_seq_cst); }
    sd_cancel_mode_t get_cancel_flag() const {
        return static_cast<sd_cancel_mode_t>(cancel_mode.load(std::memory_order_acquire));
    }
    bool unload_control_net();
    bool load_control_net_from_file(const char* path);

    // Denoiser, noise schedule and generators.
    bool build_denoiser();
    bool is_using_v_parameterization_for_sd2(bool inpainting);
    void load_alphas_cumprod();
    void refresh_compvis_denoiser_sigmas();
    static std::shared_ptr<RNG> get_rng(rng_type_t type);
    int get_latent_channel() const;

    // Conditioning.
    SDCondition get_learned_condition(const ConditionerParams& params);
    void reset_generation_extensions();
    void prepare_generation_extensions(const sd_pm_params_t& pm_params, const sd_pulid_params_t& pulid_params,
                                       ConditionerParams& conditioner_params, int sample_steps);
    sd::Tensor<float> get_clip_vision_output(const sd::Tensor<float>& image, bool projected, int clip_skip,
                                             bool zero);
    // The SigLIP tower's states [width, positions] of normalised pixels; empty (logged) without it.
    sd::Tensor<float> get_siglip_vision_output(const sd::Tensor<float>& pixels);
    // The speech encoder's hidden states [embed_dim, T, layers + 1] of a driving audio track, mixed
    // down to mono and resampled to 16 kHz; empty (logged) without an encoder or on bad audio.
    sd::Tensor<float> get_audio_embedding(const sd_audio_t& audio);
    // The image-prompt tokens of a picture (conditional, then those of a zero embedding) and their
    // scale; without an IP-Adapter or a picture both stay empty and only the scale is kept.
    void compute_ip_adapter_tokens(const sd_image_t& image, float strength);

    // LoRA application: the request's list becomes the active set, merged or at run time.
    bool apply_loras(const sd_lora_t* loras, uint32_t count);
    bool apply_loras_immediately(const std::vector<ModelManager::LoraSpec>& specs);
    bool apply_loras_at_runtime(const std::vector<ModelManager::LoraSpec>& specs);
    std::vector<std::shared_ptr<LoraModel>> load_runtime_loras_for_module(
        const std::vector<ModelManager::LoraSpec>& specs, const std::set<std::string>& names, SDBackendModule module,
        const std::function<bool(const std::string&)>& filter, bool& all_loaded, std::vector<RuntimeLora>& records);
    std::shared_ptr<LoraModel> load_lora_model(const ModelManager::LoraSpec& spec, SDBackendModule module,
                                               const std::function<bool(const std::string&)>& filter);
    static std::string lora_log_id(const ModelManager::LoraSpec& spec);
    void lora_stat();

    // Runner building and weight loading.
    bool build_runners(const RunnerGroups& groups);
    void configure_weight_loading();
    sd::model_builders::Context model_build_context();
    bool build_core_runners();
    bool build_vae_runners();
    bool build_control_net_runner();
    bool build_extension_runners();
    bool validate_and_load_runners();
    bool set_sage_attention_enabled(bool enabled);
    // Registers a runner's parameter tensors (the operation map for the conditioner).
    bool register_runner_params(ModelComponent component, PlacedRunner runner,
                                std::map<std::string, ggml_tensor*> tensors, SDBackendModule module,
                                const std::map<ggml_tensor*, ggml_op>* ops = nullptr);
    // How the manager keeps a module's weights: read on demand when its params live on disk.
    ModelManager::ResidencyMode residency_mode(SDBackendModule module) const;
    static std::string format_wtype_stat(const std::map<ggml_type, uint32_t>& stat);

    // Members, in declaration order (destroyed in reverse, the base last).
    SDVersion version     = VERSION_COUNT;
    bool chroma           = false;  // a Flux-kind file with Chroma's modulation approximator
    bool vae_load_failed  = false;
    bool circular_x       = false;
    bool circular_y       = false;
    std::shared_ptr<RNG> rng;
    std::shared_ptr<RNG> sampler_rng;
    int n_threads = -1;
    std::unique_ptr<sd::ParallelExecutor> executor;
    float default_flow_shift = std::numeric_limits<float>::infinity();
    float flow_shift         = std::numeric_limits<float>::infinity();
    std::shared_ptr<Conditioner> cond_stage_model;
    std::shared_ptr<FrozenCLIPVisionEmbedder> clip_vision;
    std::shared_ptr<SiglipVisionRunner> siglip_vision;
    std::shared_ptr<DiffusionModelRunner> diffusion_model;
    std::shared_ptr<DiffusionModelRunner> high_noise_diffusion_model;
    std::shared_ptr<VAE> first_stage_model;
    std::shared_ptr<VAE> preview_vae;
    std::shared_ptr<GGMLRunner> audio_vae;
    std::shared_ptr<GGMLRunner> audio_encoder;
    std::shared_ptr<ControlNet> control_net;
    std::shared_ptr<IPAdapter::IPAdapterRunner> ip_adapter;
    sd::Tensor<float> ip_adapter_tokens[2];
    float ip_adapter_scale = 1.0f;
    std::vector<std::shared_ptr<GenerationExtension>> extensions;
    std::vector<RuntimeLora> runtime_lora_models;
    bool lora_apply_immediately = false;
    sd_tiling_params_t vae_tiling_params{};
    bool enable_mmap = false;
    sd::ggml_graph_cut::MaxVramAssignment max_vram;
    bool disable_prefetch          = false;
    bool disable_segmented_compute = false;
    bool eager_load                = false;
    std::string backend_spec;
    std::string params_backend_spec;
    std::string split_mode_spec;
    bool auto_fit = false;
    std::shared_ptr<ModelManager> model_manager;
    std::recursive_mutex execution_mutex;
    std::unique_ptr<ModelConfig> model_config;
    bool sources_captured             = false;
    uint64_t captured_loader_revision = 0;
    std::map<RunnerGroup, SourceVersions> captured_sources;
    ConditioningCache conditioning_cache{4};
    std::vector<ModelManager::LoraSpec> applied_loras;
    bool busy = false;
    std::shared_ptr<Denoiser> denoiser;
    std::vector<float> alphas_cumprod;
    std::atomic<int> cancel_mode{SD_CANCEL_NONE};
};

// One exclusive use of a drawing context: acquired on construction when the context is idle
// (try-lock, never waiting; a nested use on the same thread is refused too), released on
// destruction. While held, the context's worker pool is the thread's executor.
class EngineExecutionGuard {
public:
    explicit EngineExecutionGuard(RazezoRozudizedGGML& engine);
    ~EngineExecutionGuard();
    EngineExecutionGuard(const EngineExecutionGuard&)            = delete;
    EngineExecutionGuard& operator=(const EngineExecutionGuard&) = delete;

    bool acquired() const { return locked && busy_set; }

    RazezoRozudizedGGML& engine;
    std::recursive_mutex& mutex;
    bool locked                              = false;
    bool busy_set                            = false;
    sd::ParallelExecutor* previous_executor = nullptr;
    bool executor_installed                  = false;
};

// Built-in discrete schedules (1000 entries for the discrete-time kinds).
using ::calculate_alphas_cumprod;
using ::calculate_alphas_cumprod_linear_beta;
