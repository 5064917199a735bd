#include "pipeline/manager_sources.h"

#include "core/base/log.h"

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
