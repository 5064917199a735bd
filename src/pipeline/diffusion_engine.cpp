#include "pipeline/diffusion_engine.h"

#include <cmath>

#include "core/base/cpu_cores.h"
#include "core/base/log.h"
#include "model_io/weight_types.h"
#include "pipeline/backend_fit.h"
#include "model_io/model_sources.h"
#include "runtime/imatrix.h"
#include "runtime/random_generators.h"

namespace {

bool valid_scale(float s) { return s == 0.0f || (std::isfinite(s) && s > 0.0f && std::isfinite(1.0f / s)); }

// Puts the thread's previous executor back when init returns, on every path.
struct ExecutorRestore {
    sd::ParallelExecutor* saved = sd::parallel_detail::executor;
    bool armed                  = false;
    ~ExecutorRestore() {
        if (armed) sd::parallel_detail::executor = saved;
    }
};

}  // namespace

RazezoRozudizedGGML::RazezoRozudizedGGML()
    : rng(std::make_shared<PhiloxRNG>()), denoiser(std::make_shared<CompVisDenoiser>()) {
    vae_tiling_params.enabled        = false;
    vae_tiling_params.target_overlap = 0.5f;
}

RazezoRozudizedGGML::~RazezoRozudizedGGML() {
    // Runners hold the manager weakly; it goes first so their destruction needs nothing of it.
    model_manager.reset();
}

bool RazezoRozudizedGGML::init(const sd_ctx_params_t* params) {
    if (params == nullptr) {
        LOG_ERROR("init: no parameters");
        return false;
    }
    const sd_ctx_params_t& p = *params;
    if (!validate_tensor_types(p.wtype, param_text(p.tensor_type_rules))) return false;
    if (!valid_scale(p.linear_scale) || !valid_scale(p.attn_scale)) {
        LOG_ERROR("scale overrides must be finite positive values, or 0 to keep model defaults");
        return false;
    }
    if (p.conditioning_cache_size < 0) {
        LOG_ERROR("conditioning_cache_size must be non-negative");
        return false;
    }
    conditioning_cache.set_capacity(static_cast<size_t>(p.conditioning_cache_size));
    model_config = std::make_unique<ModelConfig>(p);

    ExecutorRestore restore;
    n_threads = p.n_threads;
    executor.reset();
    executor = std::make_unique<sd::ParallelExecutor>(n_threads > 0 ? n_threads : sd_get_num_physical_cores());
    sd::parallel_detail::executor = executor.get();
    restore.armed                 = true;

    enable_mmap               = p.use_mmap;
    disable_prefetch          = p.disable_prefetch;
    disable_segmented_compute = p.disable_segmented_compute;
    eager_load                = p.eager_load;
    backend_spec              = param_text(p.backend);
    params_backend_spec       = param_text(p.params_backend);
    split_mode_spec           = param_text(p.split_mode);
    auto_fit                  = p.auto_fit && params_backend_spec.empty();

    max_vram.reset(0.0f);
    std::string error;
    if (!max_vram.parse(param_text(p.max_vram), &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    add_rpc_devices(param_text(p.rpc_devices));

    rng = get_rng(p.rng_type);
    if (p.sampler_rng_type == RNG_TYPE_COUNT || p.sampler_rng_type == p.rng_type) {
        sampler_rng = rng;
    } else {
        sampler_rng = get_rng(p.sampler_rng_type);
    }

    ggml_log_set(sd_ggml_log_callback, nullptr);
    // Quantising conversions weight their error by the collected importance values, if any.
    set_importance_lookup(&imatrix_importance_values);

    model_manager = std::make_shared<ModelManager>();
    install_lora_merging(*model_manager);
    model_manager->n_threads = static_cast<uint32_t>(n_threads > 0 ? n_threads : 0);
    model_manager->loader.set_n_threads(n_threads);
    model_manager->use_mmap                  = enable_mmap;
    model_manager->disable_segmented_compute = disable_segmented_compute;
    model_manager->disable_prefetch          = disable_prefetch;
    model_manager->bf16_products             = p.bf16_products;
    if (p.bf16_products) LOG_INFO("Using bfloat16 products for F16 and BF16 weights");

    ModelLoader loader;
    loader.set_n_threads(n_threads);
    if (!init_model_loader(loader, *model_config)) return false;

    version = loader.get_sd_version();
    if (version == VERSION_COUNT) {
        LOG_ERROR("get sd version from file failed: '%s'", param_text(p.model_path).c_str());
        return false;
    }
    LOG_INFO("Version: %s ", sd_version_info(version).name);

    if (auto_fit) {
        if (!sd::backend_fit::derive_backend_specs(loader, sd_type_to_ggml_type(p.wtype), max_vram, backend_spec,
                                                   params_backend_spec)) {
            return false;
        }
    }
    if (!init_backend()) return false;
    if (!max_vram.canonicalize_backend_keys(&error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    if (eager_load && graph_cut_layer_split_active()) {
        LOG_WARN("--eager-load is not supported with graph-cut layer split; weights will be prepared lazily");
        eager_load = false;
    }
    return apply_model_update(loader, std::move(model_config), all_runner_groups());
}

bool RazezoRozudizedGGML::init_model_loader(ModelLoader& loader, ModelConfig& config) {
    const sd_ctx_params_t& p = config.params;
    struct Row {
        const char* path;
        const char* info;
        const char* prefix;
        const char* failure;
        bool* flag;
    };
    bool tae_ok = false, audio_vae_ok = false, motion_ok = false;
    const Row rows[] = {
        {p.diffusion_model_path, "loading diffusion model from '%s'", "model.diffusion_model.",
         "loading diffusion model from '%s' failed", nullptr},
        {p.high_noise_diffusion_model_path, "loading high noise diffusion model from '%s'",
         "model.high_noise_diffusion_model.", "loading diffusion model from '%s' failed", nullptr},
        {p.uncond_diffusion_model_path, "loading unconditional diffusion model from '%s'",
         "model.diffusion_model.uncond.", "loading unconditional diffusion model from '%s' failed", nullptr},
        {p.clip_l_path, "loading clip_l from '%s'", "clip_l.", "loading clip_l from '%s' failed", nullptr},
        {p.clip_g_path, "loading clip_g from '%s'", "clip_g.", "loading clip_g from '%s' failed", nullptr},
        {p.clip_vision_path, "loading clip_vision from '%s'", "clip_vision.", "loading clip_vision from '%s' failed",
         nullptr},
        {p.t5xxl_path, "loading t5xxl from '%s'", "text_encoders.t5xxl.transformer.", "loading t5xxl from '%s' failed",
         nullptr},
        {p.pulid_weights_path, "loading PuLID weights from '%s'", "model.diffusion_model.",
         "loading PuLID weights from '%s' failed", nullptr},
        {p.llm_path, "loading llm from '%s'", "text_encoders.llm.", "loading llm from '%s' failed", nullptr},
        {p.llm_vision_path, "loading llm vision from '%s'", "text_encoders.llm.visual.",
         "loading llm vision from '%s' failed", nullptr},
        {p.vae_path, "loading vae from '%s'", "vae.", "loading vae from '%s' failed", &vae_load_failed},
        {p.taesd_path, "loading tae from '%s'", "tae.", "loading tae from '%s' failed", &tae_ok},
        {p.embeddings_connectors_path, "loading embeddings connectors from '%s'", "",
         "loading embeddings connectors from '%s' failed", nullptr},
        {p.audio_vae_path, "loading audio VAE from '%s'", "", "loading audio VAE weights from '%s' failed",
         &audio_vae_ok},
        {p.audio_encoder_path, "loading audio encoder (wav2vec2) from '%s'", "wav2vec2.",
         "loading audio encoder weights from '%s' failed", nullptr},
        {p.motion_module_path, "loading motion module (AnimateDiff) from '%s'", "model.diffusion_model.motion_module.",
         "loading motion module from '%s' failed", &motion_ok},
    };

    const std::string model_path = param_text(p.model_path);
    if (!model_path.empty()) {
        LOG_INFO("loading model from '%s'", model_path.c_str());
        if (!loader.init_from_file(model_path, "")) {
            LOG_ERROR("init model loader from file failed: '%s'", model_path.c_str());
        }
    }
    for (const Row& row : rows) {
        const std::string path = param_text(row.path);
        if (path.empty()) continue;
        LOG_INFO(row.info, path.c_str());
        const bool ok = loader.init_from_file(path, row.prefix);
        if (!ok) LOG_WARN(row.failure, path.c_str());
        if (row.flag == &vae_load_failed) {
            if (!ok) vae_load_failed = true;
        } else if (row.flag != nullptr) {
            *row.flag = ok;
        }
    }
    if (tae_ok) config.tae_loaded = true;
    if (audio_vae_ok) config.audio_vae_loaded = true;
    if (motion_ok) config.motion_module_loaded = true;

    const std::string control_net_path = param_text(p.control_net_path);
    if (!control_net_path.empty()) {
        uint64_t id = 0;
        if (!loader.add_file(control_net_path, "", &id, false, ModelLoader::FileScope::Model)) {
            LOG_ERROR("init control net model loader from file failed: '%s'", control_net_path.c_str());
            return false;
        }
        config.control_net_file_id = id;
    }
    const std::string ip_adapter_path = param_text(p.ip_adapter_path);
    if (!ip_adapter_path.empty() && !loader.init_from_file(ip_adapter_path, "")) {
        LOG_ERROR("init ip-adapter model loader from file failed: '%s'", ip_adapter_path.c_str());
        return false;
    }
    const std::string photo_maker_path = param_text(p.photo_maker_path);
    if (!photo_maker_path.empty()) {
        config.photomaker_loaded =
            loader.add_file(photo_maker_path, "pmid.", nullptr, false, ModelLoader::FileScope::Model);
        if (!config.photomaker_loaded) LOG_WARN("loading stacked ID embedding from '%s' failed", photo_maker_path.c_str());
    }

    loader.convert_tensors_name();
    const std::string rules = param_text(p.tensor_type_rules);
    if (p.wtype != SD_TYPE_COUNT || !rules.empty()) loader.set_wtype_override(sd_type_to_ggml_type(p.wtype), rules);
    return true;
}

bool RazezoRozudizedGGML::uses_tae() const {
    return (model_config && model_config->tae_loaded) || version == VERSION_SDXS_512_DS || version == VERSION_SDXS_09;
}

bool RazezoRozudizedGGML::tae_preview_only() const {
    return model_config && model_config->params.tae_preview_only && version != VERSION_SDXS_512_DS &&
           version != VERSION_SDXS_09;
}

// ---------------------------------------------------------------- back ends

ggml_backend_t RazezoRozudizedGGML::backend_for(SDBackendModule module) {
    ggml_backend_t backend = runtime_backend(module);
    if (backend == nullptr) LOG_ERROR("failed to initialize %s backend", sd_backend_module_name(module));
    return backend;
}

ggml_backend_t RazezoRozudizedGGML::params_backend_for(SDBackendModule module) {
    ggml_backend_t backend = params_backend(module);
    if (backend == nullptr) LOG_ERROR("failed to initialize %s params backend", sd_backend_module_name(module));
    return backend;
}

bool RazezoRozudizedGGML::ensure_backend_pair(SDBackendModule module) {
    if (backend_for(module) == nullptr) return false;
    return params_backend_for(module) != nullptr;
}

size_t RazezoRozudizedGGML::max_graph_vram_bytes_for_module(SDBackendModule module) {
    return max_vram.bytes_for_backend(backend_for(module));
}

std::vector<size_t> RazezoRozudizedGGML::layer_split_vram_limits_for_backends(
    const std::vector<ggml_backend_t>& backends) {
    std::vector<size_t> out;
    out.reserve(backends.size());
    for (ggml_backend_t b : backends) out.push_back(max_vram.bytes_for_backend(b));
    return out;
}

bool RazezoRozudizedGGML::row_split_active() {
    for (SDBackendModule m : {SD_BACKEND_MODULE_DIFFUSION, SD_BACKEND_MODULE_TE}) {
        if (split_mode(m) == 1 && runtime_backends(m).size() > 1) return true;
    }
    return false;
}

bool RazezoRozudizedGGML::graph_cut_layer_split_active() {
    for (SDBackendModule m : {SD_BACKEND_MODULE_DIFFUSION, SD_BACKEND_MODULE_TE}) {
        if (split_mode(m) == 0 && runtime_backends(m).size() > 1) return true;
    }
    return false;
}

bool RazezoRozudizedGGML::init_backend() {
    std::string error;
    if (!SDBackendManager::init(backend_spec.c_str(), params_backend_spec.c_str(), split_mode_spec.c_str(), &error)) {
        LOG_ERROR("backend config failed: %s", error.c_str());
        return false;
    }
    if (runtime_backend(SD_BACKEND_MODULE_DIFFUSION) == nullptr) {
        LOG_ERROR("failed to initialize %s backend", sd_backend_module_name(SD_BACKEND_MODULE_DIFFUSION));
        return false;
    }
    if (params_backend(SD_BACKEND_MODULE_DIFFUSION) == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", sd_backend_module_name(SD_BACKEND_MODULE_DIFFUSION));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- ControlNet swap

bool RazezoRozudizedGGML::unload_control_net() {
    EngineExecutionGuard guard(*this);
    if (!guard.acquired()) return false;
    if (!model_manager || !model_config) {
        LOG_ERROR("cannot unload ControlNet: context is not initialized");
        return false;
    }
    ModelLoader loader = model_manager->loader;
    if (model_config->control_net_file_id != 0 && !loader.del_file(model_config->control_net_file_id)) return false;
    auto config                 = std::make_unique<ModelConfig>(*model_config);
    config->control_net_file_id = 0;
    config->set_text(&sd_ctx_params_t::control_net_path, "");
    return apply_model_update(loader, std::move(config), {RunnerGroup::control_net});
}

bool RazezoRozudizedGGML::load_control_net_from_file(const char* path) {
    EngineExecutionGuard guard(*this);
    if (!guard.acquired()) return false;
    if (path == nullptr || *path == '\0' || !model_manager || !model_config) {
        LOG_ERROR("cannot load ControlNet: invalid path or uninitialized context");
        return false;
    }
    ModelLoader loader = model_manager->loader;
    uint64_t id        = 0;
    if (!loader.add_file(path, "", &id, false, ModelLoader::FileScope::Model)) return false;
    const uint64_t old = model_config->control_net_file_id;
    if (old != 0 && old != id && !loader.del_file(old)) return false;
    auto config                 = std::make_unique<ModelConfig>(*model_config);
    config->control_net_file_id = id;
    config->set_text(&sd_ctx_params_t::control_net_path, path);
    return apply_model_update(loader, std::move(config), {RunnerGroup::control_net});
}

// ---------------------------------------------------------------- execution guard

EngineExecutionGuard::EngineExecutionGuard(RazezoRozudizedGGML& e) : engine(e), mutex(e.execution_mutex) {
    locked = mutex.try_lock();
    if (!locked || engine.busy) return;
    engine.busy        = true;
    busy_set           = true;
    previous_executor  = sd::parallel_detail::executor;
    sd::parallel_detail::executor = engine.executor.get();
    executor_installed = true;
}

EngineExecutionGuard::~EngineExecutionGuard() {
    if (busy_set) engine.busy = false;
    if (executor_installed) sd::parallel_detail::executor = previous_executor;
    if (locked) mutex.unlock();
}
