#include "pipeline/manager_sources.h"

#include "core/base/log.h"
#include "pipeline/lora_spec.h"

namespace {

bool same_sources(const std::vector<TensorStorage>& a, const std::vector<TensorStorage>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].source_id != b[i].source_id || a[i].source_revision != b[i].source_revision ||
            a[i].name != b[i].name || a[i].type != b[i].type) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool install_model_loader(ModelManager& manager, ModelLoader loader) {
    for (const auto& s : manager.tensor_states) {
        if (s->active > 0) {
            LOG_ERROR("model manager cannot replace its loader while weights are in use");
            return false;
        }
    }
    ModelManager::StateSet changed;
    std::vector<std::pair<ModelManager::TensorState*, std::vector<TensorStorage>>> updates;
    for (const auto& s : manager.tensor_states) {
        std::vector<TensorStorage> sources = manager.find_tensor_sources(*s, loader.tensor_storage_map);
        if (!same_sources(sources, s->sources)) changed.insert(s.get());
        updates.emplace_back(s.get(), std::move(sources));
    }
    if (!changed.empty()) manager.invalidate_sources(changed);
    for (auto& [state, sources] : updates) {
        if (changed.count(state) != 0) state->validated = false;
        state->sources = std::move(sources);
    }
    manager.resolve_cache.clear();
    manager.loader = std::move(loader);
    return true;
}

std::map<uint64_t, uint64_t> component_source_versions(const ModelManager& manager,
                                                       const std::set<ModelComponent>& components,
                                                       const ModelLoader& loader) {
    std::map<uint64_t, uint64_t> out;
    for (const auto& s : manager.tensor_states) {
        if (components.count(s->component) == 0) continue;
        for (const TensorStorage& ts : manager.find_tensor_sources(*s, loader.tensor_storage_map)) {
            out[ts.source_id] = loader.file_revision(ts.source_id);
        }
    }
    return out;
}

bool prepare_lora_sources(ModelManager& manager, std::vector<LoraSpec>& specs) {
    ModelLoader loader = manager.loader;
    std::vector<LoraSpec> kept;
    std::set<uint64_t> named;
    for (LoraSpec spec : specs) {
        const std::string prefix = spec.is_high_noise ? "lora.model.high_noise_" : "lora.";
        uint64_t id              = 0;
        if (spec.path.empty() || !loader.add_file(spec.path, prefix, &id, false, ModelLoader::FileScope::Lora)) {
            LOG_WARN("cannot register LoRA source '%s'", spec.path.c_str());
            if (spec.required) return false;
            continue;
        }
        spec.source_id       = id;
        spec.source_revision = loader.file_revision(id);
        named.insert(id);
        kept.push_back(std::move(spec));
    }
    std::vector<uint64_t> stale;
    for (const auto& rec : loader.files) {
        if (rec.scope == ModelLoader::FileScope::Lora && named.count(rec.id) == 0) stale.push_back(rec.id);
    }
    for (uint64_t id : stale) loader.del_file(id);
    if (!install_model_loader(manager, std::move(loader))) return false;
    specs = std::move(kept);
    return true;
}
