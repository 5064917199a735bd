// Runner building and weight loading of the drawing context.
#include <cmath>
#include <cstdio>

#include "core/base/log.h"
#include "core/graph/layer_split_partition.h"
#include "model/adapter/lora_apply_mode.h"
#include "model/audio/wav2vec2.h"
#include "model/vae/audio_vae.h"
#include "pipeline/diffusion_engine.h"

namespace {

double mib(uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

uint64_t registered_size(const ModelManager& manager, const std::set<ModelComponent>& components) {
    std::set<const ggml_tensor*> seen;
    uint64_t total = 0;
    for (const auto& s : manager.tensor_states) {
        if (components.count(s->component) == 0 || s->tensor == nullptr) continue;
        if (seen.insert(s->tensor).second) total += ggml_nbytes(s->tensor);
    }
    return total;
}

}  // namespace

std::string RazezoRozudizedGGML::format_wtype_stat(const std::map<ggml_type, uint32_t>& stat) {
    std::string out;
    for (const auto& [type, count] : stat) {
        char item[64];
        std::snprintf(item, sizeof(item), "%8s: %-5u", ggml_type_name(type), count);
        if (!out.empty()) out += "|";
        out += item;
    }
    return out;
}

sd::model_builders::Context RazezoRozudizedGGML::model_build_context() {
    return sd::model_builders::Context{*model_config, version, model_manager->loader.tensor_storage_map, *this,
                                       model_manager};
}

bool RazezoRozudizedGGML::build_runners(const RunnerGroups& groups) {
    const ModelLoader& loader = model_manager->loader;
    LOG_INFO("Weight type stat:                 %s", format_wtype_stat(loader.get_wtype_stat()).c_str());
    LOG_INFO("Conditioner weight type stat:     %s", format_wtype_stat(loader.get_conditioner_wtype_stat()).c_str());
    LOG_INFO("Diffusion model weight type stat: %s", format_wtype_stat(loader.get_diffusion_model_wtype_stat()).c_str());
    LOG_INFO("VAE weight type stat:             %s", format_wtype_stat(loader.get_vae_wtype_stat()).c_str());
    LOG_DEBUG("ggml tensor size = %d bytes", static_cast<int>(sizeof(ggml_tensor)));

    configure_weight_loading();
    for (RunnerGroup g : groups) {
        bool ok = false;
        switch (g) {
            case RunnerGroup::core: ok = build_core_runners(); break;
            case RunnerGroup::vae: ok = build_vae_runners(); break;
            case RunnerGroup::control_net: ok = build_control_net_runner(); break;
            case RunnerGroup::extensions: ok = build_extension_runners(); break;
        }
        if (!ok) return false;
    }
    if (!validate_and_load_runners()) return false;
    if (groups.count(RunnerGroup::core) != 0) return build_denoiser();
    return true;
}

void RazezoRozudizedGGML::configure_weight_loading() {
    const ModelLoader& loader = model_manager->loader;
    LoraApplyFacts facts;
    for (const auto& [name, ts] : loader.tensor_storage_map) {
        facts.any_int8_tensorwise = facts.any_int8_tensorwise || ts.is_int8_tensorwise;
        facts.any_quantized       = facts.any_quantized || ggml_is_quantized(ts.type);
    }
    const lora_apply_mode_t mode = model_config->params.lora_apply_mode;
    bool immediate               = false;
    if (mode == LORA_APPLY_IMMEDIATELY) {
        if (facts.any_int8_tensorwise) {
            LOG_WARN("INT8 tensorwise weights do not support the immediately LoRA apply mode; using at_runtime instead");
        } else if (row_split_active()) {
            LOG_WARN("row-split tensors do not support the immediately LoRA apply mode; LoRAs will not be applied to "
                     "them (use --lora-apply-mode at_runtime)");
        } else {
            immediate = true;
        }
    } else if (mode == LORA_APPLY_AUTO) {
        ggml_backend_t runtime = backend_for(SD_BACKEND_MODULE_DIFFUSION);
        ggml_backend_t params  = params_backend_for(SD_BACKEND_MODULE_DIFFUSION);
        immediate = !facts.any_quantized && !facts.any_int8_tensorwise && params == runtime &&
                    !params_backend_is_disk(SD_BACKEND_MODULE_DIFFUSION) && !row_split_active();
    }
    lora_apply_immediately = immediate;
    if (enable_mmap) {
        model_manager->mmap_writable = immediate;
        if (immediate) LOG_WARN("in mode 'immediately', LoRAs will cause extra memory usage with mmap");
    } else {
        model_manager->mmap_writable = false;
    }
    model_manager->loader.process_model_files(model_manager->use_mmap, model_manager->mmap_writable);
    load_alphas_cumprod();
}

bool RazezoRozudizedGGML::build_core_runners() {
    sd::model_builders::CoreRunners made;
    if (!sd::model_builders::build_core_runners(model_build_context(), made)) return false;
    cond_stage_model           = made.cond_stage_model;
    diffusion_model            = made.diffusion_model;
    high_noise_diffusion_model = made.high_noise_diffusion_model;
    clip_vision                = made.clip_vision;
    siglip_vision              = made.siglip_vision;
    ip_adapter                 = made.ip_adapter;
    audio_encoder              = made.audio_encoder;

    cond_stage_model->set_max_graph_vram_bytes(max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_TE));
    for (auto& [runner, module] : {std::pair<GGMLRunner*, SDBackendModule>{diffusion_model.get(), SD_BACKEND_MODULE_DIFFUSION},
                                   {high_noise_diffusion_model.get(), SD_BACKEND_MODULE_DIFFUSION},
                                   {clip_vision.get(), SD_BACKEND_MODULE_CLIP_VISION},
                                   {siglip_vision.get(), SD_BACKEND_MODULE_CLIP_VISION},
                                   {audio_encoder.get(), SD_BACKEND_MODULE_AUDIO_ENCODER}}) {
        if (runner != nullptr) runner->max_graph_vram_bytes = max_graph_vram_bytes_for_module(module);
    }

    std::map<std::string, ggml_tensor*> tensors;
    std::map<ggml_tensor*, ggml_op> ops;
    cond_stage_model->get_param_tensors(tensors);
    cond_stage_model->get_param_ops(ops);
    if (!register_runner_params(ModelComponent::Conditioner, {cond_stage_model.get(), nullptr}, tensors, SD_BACKEND_MODULE_TE, &ops)) return false;
    for (auto& [runner, component] :
         {std::pair<DiffusionModelRunner*, ModelComponent>{diffusion_model.get(), ModelComponent::Diffusion},
          {high_noise_diffusion_model.get(), ModelComponent::HighNoiseDiffusion}}) {
        if (runner == nullptr) continue;
        tensors.clear();
        runner->collect_param_tensors(tensors, runner->prefix);
        if (!register_runner_params(component, {nullptr, runner}, tensors, SD_BACKEND_MODULE_DIFFUSION)) return false;
    }
    if (clip_vision) {
        tensors.clear();
        clip_vision->get_param_tensors(tensors, clip_vision->prefix);
        if (!register_runner_params(ModelComponent::ClipVision, {nullptr, clip_vision.get()}, tensors, SD_BACKEND_MODULE_CLIP_VISION)) return false;
    }
    if (siglip_vision) {
        tensors.clear();
        siglip_vision->get_param_tensors(tensors);
        if (!register_runner_params(ModelComponent::ClipVision, {nullptr, siglip_vision.get()}, tensors,
                                    SD_BACKEND_MODULE_CLIP_VISION)) {
            return false;
        }
    }
    if (auto* encoder = dynamic_cast<Wav2Vec2::Wav2Vec2ModelRunner*>(audio_encoder.get())) {
        tensors.clear();
        encoder->get_param_tensors(tensors);
        if (!register_runner_params(ModelComponent::AudioEncoder, {nullptr, encoder}, tensors,
                                    SD_BACKEND_MODULE_AUDIO_ENCODER)) {
            return false;
        }
    }
    if (ip_adapter) {
        tensors.clear();
        ip_adapter->collect_param_tensors(tensors);
        if (!register_runner_params(ModelComponent::IpAdapter, {nullptr, ip_adapter.get()}, tensors, SD_BACKEND_MODULE_DIFFUSION)) return false;
    }
    return true;
}

bool RazezoRozudizedGGML::build_vae_runners() {
    sd::model_builders::VAEOptions options;
    options.uses_tae         = uses_tae();
    options.tae_preview_only = (version == VERSION_SDXS_512_DS || version == VERSION_SDXS_09)
                                   ? false
                                   : model_config->params.tae_preview_only;
    options.audio_vae_loaded = model_config->audio_vae_loaded;
    options.vae_load_failed  = vae_load_failed;
    sd::model_builders::VAERunners made;
    if (!sd::model_builders::build_vae_runners(model_build_context(), options, made)) return false;
    first_stage_model = made.first_stage_model;
    preview_vae       = made.preview_vae;
    audio_vae         = made.audio_vae;
    for (VAE* v : {first_stage_model.get(), preview_vae.get()}) {
        if (v != nullptr) v->max_graph_vram_bytes = max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_VAE);
    }
    for (auto& [v, component] : {std::pair<VAE*, ModelComponent>{first_stage_model.get(), ModelComponent::Vae},
                                 {preview_vae.get(), ModelComponent::PreviewVae}}) {
        if (v == nullptr) continue;
        std::map<std::string, ggml_tensor*> tensors;
        v->get_param_tensors(tensors);
        if (!register_runner_params(component, {nullptr, v}, tensors, SD_BACKEND_MODULE_VAE)) return false;
    }
    if (auto* audio = dynamic_cast<AudioVAERunner*>(audio_vae.get())) {
        std::map<std::string, ggml_tensor*> tensors;
        audio->get_param_tensors(tensors);
        if (!register_runner_params(ModelComponent::AudioVae, {nullptr, audio}, tensors,
                                    SD_BACKEND_MODULE_VAE)) {
            return false;
        }
    }
    return true;
}

bool RazezoRozudizedGGML::build_control_net_runner() {
    if (model_config->control_net_file_id == 0) return true;
    std::shared_ptr<ControlNet> made;
    if (!sd::model_builders::build_control_net_runner(model_build_context(), made)) return false;
    control_net = made;
    control_net->max_graph_vram_bytes = max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_CONTROLNET);
    std::map<std::string, ggml_tensor*> tensors;
    control_net->collect_param_tensors(tensors);
    return register_runner_params(ModelComponent::ControlNet, {nullptr, control_net.get()}, tensors,
                                  SD_BACKEND_MODULE_CONTROLNET);
}

bool RazezoRozudizedGGML::build_extension_runners() {
    GenerationExtensionInitContext context{*model_config,
                                           version,
                                           model_manager->loader.tensor_storage_map,
                                           model_config->photomaker_loaded,
                                           model_manager,
                                           n_threads,
                                           [this](SDBackendModule m) { return ensure_backend_pair(m); },
                                           [this](SDBackendModule m) { return backend_for(m); },
                                           [this](SDBackendModule m) { return params_backend_for(m); }};
    if (!sd::model_builders::build_extension_runners(context, extensions)) return false;
    for (auto& e : extensions) {
        std::map<std::string, ggml_tensor*> tensors;
        e->collect_param_tensors(tensors);
        if (!register_runner_params(e->component(), {}, tensors, SD_BACKEND_MODULE_PHOTOMAKER)) return false;
    }
    return true;
}

ModelManager::ResidencyMode RazezoRozudizedGGML::residency_mode(SDBackendModule module) const {
    return params_backend_is_disk(module) ? ModelManager::ResidencyMode::OnDemand : ModelManager::ResidencyMode::Resident;
}

bool RazezoRozudizedGGML::register_runner_params(ModelComponent component, PlacedRunner runner,
                                                 std::map<std::string, ggml_tensor*> tensors, SDBackendModule module,
                                                 const std::map<ggml_tensor*, ggml_op>* ops) {
    if (!model_manager) return true;
    std::map<const ggml_tensor*, int32_t> op_map;
    if (ops != nullptr) {
        for (const auto& [t, op] : *ops) op_map[t] = static_cast<int32_t>(op);
    }
    const ModelManager::ResidencyMode mode = residency_mode(module);
    const std::vector<ggml_backend_t> backends = runtime_backends(module);
    if (backends.size() > 1) {
        if (module == SD_BACKEND_MODULE_DIFFUSION || module == SD_BACKEND_MODULE_TE) {
            PlacementInputs inputs{component, runner, module, backends, std::move(tensors),
                                   op_map.empty() ? nullptr : &op_map, mode, nullptr};
            if (split_mode(module) == 1) return register_runner_params_row_split(*this, std::move(inputs));
            return register_runner_params_layer_split(*this, std::move(inputs));
        }
        LOG_WARN("%s module does not support multiple runtime backends; using %s", sd_backend_module_name(module),
                 sd::layer_split_backend_device_display_name(backends.front()).c_str());
    }
    ggml_backend_t runtime = backend_for(module);
    ggml_backend_t params  = params_backend_for(module);
    return model_manager->register_param_tensors(component, std::move(tensors), mode, runtime, params, nullptr, false,
                                                 params_backend_follows_runtime(module),
                                                 op_map.empty() ? nullptr : &op_map, 0, VERSION_COUNT);
}

bool RazezoRozudizedGGML::validate_and_load_runners() {
    const sd_ctx_params_t& p = model_config->params;
    if (p.flash_attn) {
        LOG_INFO("Using flash attention");
        if (cond_stage_model) cond_stage_model->set_flash_attention_enabled(true);
        for (GGMLRunner* r : {static_cast<GGMLRunner*>(clip_vision.get()),
                              static_cast<GGMLRunner*>(siglip_vision.get()),
                              static_cast<GGMLRunner*>(first_stage_model.get()),
                              static_cast<GGMLRunner*>(preview_vae.get())}) {
            if (r != nullptr) r->use_flash_attention = true;
        }
    }
    if (p.flash_attn || p.diffusion_flash_attn) {
        LOG_INFO("Using flash attention in the diffusion model");
        if (diffusion_model) diffusion_model->use_flash_attention = true;
        if (high_noise_diffusion_model) high_noise_diffusion_model->use_flash_attention = true;
    }
    if (p.sage_attn && !set_sage_attention_enabled(true)) return false;

    LOG_DEBUG("validating model metadata");
    std::set<std::string> ignored;
    if (version == VERSION_MING_IMAGE) {
        ignored.insert({"text_encoders.llm.vision.", "text_encoders.llm.linear_proj.", "text_encoders.llm.backbone.lm_head."});
    }
    if (uses_tae() && !tae_preview_only()) ignored.insert("first_stage_model.");
    for (auto& e : extensions) e->add_ignored_tensor_prefixes(ignored);
    ignored.insert({"model.diffusion_model.__x0__", "model.diffusion_model.__32x32__",
                    "model.diffusion_model.__index_timestep_zero__"});
    if (audio_encoder) ignored.insert({"wav2vec2.lm_head.", "wav2vec2.masked_spec_embed"});
    if (audio_vae && version != VERSION_MINIMAX_H3) ignored.insert("audio_vae.encoder");
    if (version == VERSION_OVIS_IMAGE) {
        ignored.insert({"text_encoders.llm.vision_model.", "text_encoders.llm.visual_tokenizer.", "text_encoders.llm.vte."});
    }
    if (version == VERSION_SVD) ignored.insert("conditioner.embedders.3");
    if (version == VERSION_ERNIE_IMAGE) {
        ignored.insert({"text_encoders.llm.vision_tower.", "text_encoders.llm.multi_modal_projector."});
    }
    if (version == VERSION_LENS) {
        ignored.insert({"text_encoders.llm.tokenizer_json",
                        "text_encoders.llm.model.layers.0.mlp.experts.gate_up_proj.weight_scale_2",
                        "text_encoders.llm.model.layers.0.mlp.experts.down_proj.weight_scale_2"});
    }
    if (version == VERSION_IDEOGRAM4) {
        ignored.insert({"text_encoders.llm.lm_head.", "text_encoders.llm.visual.", "text_encoders.llm.vision_model.",
                        "text_encoders.llm.tokenizer_json"});
    }
    if (version == VERSION_HIDREAM_O1) ignored.insert({"lm_head.", "model.visual.deepstack_merger_list."});
    model_manager->set_common_ignore_tensors(ignored);

    if (!model_manager->validate_registered_tensors()) {
        LOG_ERROR("model metadata validation failed");
        return false;
    }
    if (eager_load) {
        if (!model_manager->load_all_params_eagerly()) {
            LOG_ERROR("model params eager load failed");
            return false;
        }
        LOG_DEBUG("model metadata validated; weights pre-loaded to params backend");
    } else {
        LOG_DEBUG("model metadata validated; weights will be prepared lazily");
    }

    struct Part {
        std::set<ModelComponent> components;
        SDBackendModule module;
        uint64_t size     = 0;
        const char* label = "N/A";
    };
    Part parts[] = {
        {{ModelComponent::Conditioner}, SD_BACKEND_MODULE_TE},
        {runner_components().at(RunnerGroup::extensions), SD_BACKEND_MODULE_PHOTOMAKER},
        {{ModelComponent::Diffusion, ModelComponent::HighNoiseDiffusion}, SD_BACKEND_MODULE_DIFFUSION},
        {runner_components().at(RunnerGroup::vae), SD_BACKEND_MODULE_VAE},
        {{ModelComponent::ControlNet}, SD_BACKEND_MODULE_CONTROLNET},
    };
    uint64_t vram = 0, ram = 0;
    for (Part& part : parts) {
        part.size = registered_size(*model_manager, part.components);
        if (part.size == 0) continue;
        ggml_backend_t backend = params_backend(part.module);
        if (backend == nullptr) {
            LOG_ERROR("failed to initialize %s params backend", sd_backend_module_name(part.module));
            return false;
        }
        if (sd_backend_is_cpu(backend)) {
            ram += part.size;
            part.label = "RAM";
        } else {
            vram += part.size;
            part.label = "VRAM";
        }
    }
    LOG_INFO("total params memory size = %.2fMB (VRAM %.2fMB, RAM %.2fMB): text_encoders %.2fMB(%s), diffusion_model "
             "%.2fMB(%s), vae %.2fMB(%s), controlnet %.2fMB(%s), extensions %.2fMB(%s)",
             mib(vram + ram), mib(vram), mib(ram), mib(parts[0].size), parts[0].label, mib(parts[2].size),
             parts[2].label, mib(parts[3].size), parts[3].label, mib(parts[4].size), parts[4].label,
             mib(parts[1].size), parts[1].label);
    return true;
}

bool RazezoRozudizedGGML::set_sage_attention_enabled(bool enabled) {
    if (!diffusion_model) return false;
    if (enabled) {
        ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        if (ctx == nullptr) return false;
        ggml_tensor* q    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 128, 128);
        ggml_tensor* k    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 128, 128);
        ggml_tensor* v    = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 128, 128);
        ggml_tensor* node = ggml_sage_attn(ctx, q, k, v, 1.0f / std::sqrt(128.0f), GGML_SAGE_ATTN_AUTO);
        bool all          = true;
        for (ggml_backend_t b : runtime_backends(SD_BACKEND_MODULE_DIFFUSION)) {
            if (!ggml_backend_supports_op(b, node)) {
                LOG_ERROR("SageAttention is unavailable on %s; it requires patched GGML, CUDA Toolkit 12.0 or newer, "
                          "and SM80 or newer kernels",
                          ggml_backend_name(b));
                all = false;
            }
        }
        ggml_free(ctx);
        if (!all) return false;
    }
    for (DiffusionModelRunner* r : {diffusion_model.get(), high_noise_diffusion_model.get()}) {
        if (r == nullptr || r->use_sage_attention == enabled) continue;
        r->use_sage_attention = enabled;
        r->free_cache_ctx_and_buffer();
        r->plan_cache.clear();
    }
    if (enabled) {
        LOG_INFO("Using SageAttention in the diffusion model; CUDA selects the supported kernel, unsupported layers use "
                 "flash/default attention");
    }
    return true;
}
