// LoRA application of the drawing context: the request's list becomes the active set, merged into
// the weights or applied inside every graph by run-time adapters; unchanged sets reload nothing.
#include "core/base/log.h"
#include "model/adapter/multi_lora_adapter.h"
#include "model_io/names/name_conversion.h"
#include "pipeline/diffusion_engine.h"

namespace {

bool same_active_lora(const ModelManager::LoraSpec& a, const ModelManager::LoraSpec& b) {
    return a.source_id == b.source_id && a.source_revision == b.source_revision && a.multiplier == b.multiplier &&
           a.is_high_noise == b.is_high_noise && a.tensor_prefix == b.tensor_prefix;
}

bool same_source(const ModelManager::LoraSpec& a, const ModelManager::LoraSpec& b) {
    return a.source_id == b.source_id && a.source_revision == b.source_revision && a.tensor_prefix == b.tensor_prefix;
}

}  // namespace

std::string RazezoRozudizedGGML::lora_log_id(const ModelManager::LoraSpec& spec) {
    return spec.is_high_noise ? "|high_noise|" + spec.path : spec.path;
}

bool RazezoRozudizedGGML::apply_loras(const sd_lora_t* loras, uint32_t count) {
    std::vector<ModelManager::LoraSpec> specs;
    for (uint32_t i = 0; loras != nullptr && i < count; ++i) {
        ModelManager::LoraSpec spec;
        spec.path          = param_text(loras[i].path);
        spec.multiplier    = loras[i].multiplier;
        spec.is_high_noise = loras[i].high_noise;
        LOG_DEBUG("lora %s:%.2f", lora_log_id(spec).c_str(), spec.multiplier);
        specs.push_back(std::move(spec));
    }
    for (auto& e : extensions) e->add_lora_specs(specs);
    const int64_t start = ggml_time_ms();
    end_runners();
    clear_lora_adapters();

    auto fail = [&] {
        conditioning_cache.clear();
        clear_lora_adapters();
        runtime_lora_models.clear();
        return false;
    };
    if (!model_manager || !model_manager->prepare_lora_sources(specs)) {
        conditioning_cache.clear();
        return false;
    }
    bool changed = specs.size() != applied_loras.size();
    for (size_t i = 0; !changed && i < specs.size(); ++i) changed = !same_active_lora(specs[i], applied_loras[i]);
    if (changed) conditioning_cache.clear();

    std::vector<RuntimeLora> kept;
    for (auto& r : runtime_lora_models) {
        bool wanted = false;
        for (const auto& s : specs) wanted = wanted || same_source(r.spec, s);
        if (wanted) kept.push_back(std::move(r));
    }
    runtime_lora_models = std::move(kept);

    const bool ok = lora_apply_immediately ? apply_loras_immediately(specs) : apply_loras_at_runtime(specs);
    if (!ok) return fail();
    captured_loader_revision = model_manager->loader.generation;
    if (!specs.empty()) {
        LOG_INFO("apply_loras completed, taking %.2fs", static_cast<double>(ggml_time_ms() - start) / 1000.0);
    }
    applied_loras = std::move(specs);
    return true;
}

bool RazezoRozudizedGGML::apply_loras_immediately(const std::vector<ModelManager::LoraSpec>& specs) {
    if (!model_manager) {
        if (!specs.empty()) LOG_WARN("model manager is not available for immediate lora");
        return false;
    }
    clear_lora_adapters();
    runtime_lora_models.clear();
    if (!specs.empty()) LOG_INFO("apply lora immediately");
    return model_manager->set_loras(specs, version);
}

bool RazezoRozudizedGGML::apply_loras_at_runtime(const std::vector<ModelManager::LoraSpec>& specs) {
    // takes back whatever an earlier immediate application merged
    if (model_manager && !model_manager->set_loras({}, version)) return false;
    clear_lora_adapters();
    if (specs.empty()) {
        runtime_lora_models.clear();
        return true;
    }
    bool all_loaded = true;
    std::vector<RuntimeLora> records;
    const std::set<std::string> names = model_manager ? model_manager->tensor_names() : std::set<std::string>();
    LOG_INFO("apply lora at runtime");
    if (cond_stage_model) {
        auto loaded = load_runtime_loras_for_module(specs, names, SD_BACKEND_MODULE_TE, is_cond_stage_model_name,
                                                    all_loaded, records);
        if (!loaded.empty()) cond_stage_model->set_weight_adapter(std::make_shared<MultiLoraAdapter>(loaded));
    }
    if (diffusion_model) {
        auto loaded = load_runtime_loras_for_module(specs, names, SD_BACKEND_MODULE_DIFFUSION, is_diffusion_model_name,
                                                    all_loaded, records);
        if (!loaded.empty()) {
            auto adapter                  = std::make_shared<MultiLoraAdapter>(loaded);
            diffusion_model->weight_adapter = adapter;
            if (high_noise_diffusion_model) high_noise_diffusion_model->weight_adapter = adapter;
        }
    }
    if (first_stage_model) {
        auto loaded = load_runtime_loras_for_module(specs, names, SD_BACKEND_MODULE_VAE, is_first_stage_model_name,
                                                    all_loaded, records);
        if (!loaded.empty()) first_stage_model->weight_adapter = std::make_shared<MultiLoraAdapter>(loaded);
    }
    runtime_lora_models = std::move(records);
    return all_loaded;
}

std::vector<std::shared_ptr<LoraModel>> RazezoRozudizedGGML::load_runtime_loras_for_module(
    const std::vector<ModelManager::LoraSpec>& specs, const std::set<std::string>& names, SDBackendModule module,
    const std::function<bool(const std::string&)>& filter, bool& all_loaded, std::vector<RuntimeLora>& records) {
    std::vector<std::shared_ptr<LoraModel>> out;
    for (const auto& spec : specs) {
        std::shared_ptr<LoraModel> model;
        for (auto& r : runtime_lora_models) {
            if (r.model && r.module == module && same_source(r.spec, spec)) {
                model = std::move(r.model);
                break;
            }
        }
        if (!model) model = load_lora_model(spec, module, filter);
        if (!model) {
            if (spec.required) {
                LOG_ERROR("required lora load failed: %s", spec.path.c_str());
                all_loaded = false;
            }
            continue;
        }
        if (model->tensor_count() == 0) continue;
        model->remap_fused_tensor_names(names);
        model->multiplier = spec.multiplier;
        records.push_back({spec, module, model});
        out.push_back(std::move(model));
    }
    return out;
}

std::shared_ptr<LoraModel> RazezoRozudizedGGML::load_lora_model(const ModelManager::LoraSpec& spec, SDBackendModule module,
                                                                const std::function<bool(const std::string&)>& filter) {
    ggml_backend_t runtime = backend_for(module);
    if (runtime == nullptr) return nullptr;
    ggml_backend_t params = params_backend_for(module);
    if (params == nullptr) return nullptr;
    if (spec.is_high_noise) LOG_DEBUG("high noise lora: %s", spec.path.c_str());
    // Registered with the manager like every other runner's weights, so that they are placed,
    // budgeted and evicted with them.
    auto model = std::make_shared<LoraModel>(lora_log_id(spec), runtime, params, model_manager, spec.source_id, version,
                                             residency_mode(module), params_backend_follows_runtime(module));
    LoraModel::NameFilter accept = filter;
    if (!spec.tensor_prefix.empty()) {
        const std::string prefix = spec.tensor_prefix;
        accept = [prefix, filter](const std::string& name) {
            return name.compare(0, prefix.size(), prefix) == 0 && (!filter || filter(name));
        };
    }
    if (!model->init_params(n_threads, accept)) {
        LOG_WARN("load lora tensors from %s failed", spec.path.c_str());
        return nullptr;
    }
    model->multiplier = spec.multiplier;
    return model;
}

void RazezoRozudizedGGML::lora_stat() {
    if (runtime_lora_models.empty()) return;
    LOG_INFO("runtime_lora_models:");
    for (auto& r : runtime_lora_models) {
        if (r.model) r.model->report_applied_tensors(false);
    }
}
