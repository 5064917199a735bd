// Model sources: the loader is swapped as a whole between executions, and only the weights whose
// stored parts changed (or that carry an adapter from a changed adapter file) are dropped.
#include <algorithm>
#include <cstring>

#include "core/base/log.h"
#include "model_io/manager/model_manager.h"

namespace {

// Same stored part: every field of the record except its name.
bool same_part(const TensorStorage& a, const TensorStorage& b) {
    // The source revision is part of the comparison, so a file that was replaced counts as changed
    // even when type, shape and offset all stay the same.
    if (a.type != b.type || a.expected_type != b.expected_type || a.is_f8_e4m3 != b.is_f8_e4m3 ||
        a.is_f8_e5m2 != b.is_f8_e5m2 || a.is_f64 != b.is_f64 || a.is_i64 != b.is_i64 ||
        a.is_int8_tensorwise != b.is_int8_tensorwise || a.convrot != b.convrot ||
        a.convrot_group_size != b.convrot_group_size || a.n_dims != b.n_dims || a.storage_key != b.storage_key ||
        a.file_index != b.file_index || a.source_id != b.source_id || a.source_revision != b.source_revision ||
        a.index_in_zip != b.index_in_zip || a.offset != b.offset || a.is_strided != b.is_strided ||
        a.is_transposed != b.is_transposed) {
        return false;
    }
    // All `SD_MAX_DIMS` entries are compared, not only the first `n_dims`, so unused dimensions
    // must hold equal values too.
    for (int d = 0; d < SD_MAX_DIMS; ++d) {
        if (a.ne[d] != b.ne[d] || a.strides[d] != b.strides[d]) return false;
    }
    return true;
}

bool same_parts(const std::vector<TensorStorage>& a, const std::vector<TensorStorage>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Parts are compared by position: the same parts in another order count as a change.
        if (!same_part(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace

bool ModelManager::is_executing() const {
    // A registered reclaimer counts as execution by itself, even when no weight is active.
    if (!workspace_reclaimers.empty()) return true;
    return std::any_of(tensor_states.begin(), tensor_states.end(),
                       [](const std::unique_ptr<TensorState>& s) { return s->active > 0; });
}

// Refuses before touching anything. After that it finds the changed weights against the new
// loader, drops their data, records their new parts and moves the loader in last.
bool ModelManager::set_loader(ModelLoader new_loader) {
    if (is_executing()) {
        LOG_ERROR("cannot update model sources during execution");
        return false;
    }
    bool lora_changed = false;
    for (const LoraSpec& spec : loras) {
        if (spec.source_revision != new_loader.file_revision(spec.source_id)) lora_changed = true;
    }

    // Holds one tensor list for each pair of source and version, so weights from the same file
    // share a single `file_tensors` call. Map nodes do not move, so the returned references stay
    // valid as entries are added.
    std::map<std::pair<uint64_t, SDVersion>, OrderedMap<std::string, TensorStorage>> per_source;
    auto catalogue_of = [&](const TensorState& s) -> const OrderedMap<std::string, TensorStorage>& {
        // Weights without a source of their own are looked up by name across the whole loader.
        if (s.source_id == 0) return new_loader.tensor_storage_map;
        auto key = std::make_pair(s.source_id, s.version);
        auto it  = per_source.find(key);
        if (it == per_source.end()) it = per_source.emplace(key, new_loader.file_tensors(s.source_id, s.version)).first;
        return it->second;
    };

    StateSet changed;
    for (const auto& s : tensor_states) {
        const std::vector<TensorStorage> parts = find_tensor_sources(*s, catalogue_of(*s));
        bool differs = !same_parts(parts, s->sources);
        // A merged weight can have unchanged parts of its own and still hold deltas from the old
        // adapter file, so it is dropped too.
        if (!differs && lora_changed && s->component != ModelComponent::Lora && s->lora_version != -1) differs = true;
        if (differs) changed.insert(s.get());
    }
    if (!changed.empty()) invalidate_sources(changed);
    // This must run before `new_loader` is moved away, because the catalogue can refer to the map
    // inside it.
    for (TensorState* s : changed) s->sources = find_tensor_sources(*s, catalogue_of(*s));
    if (lora_changed) {
        ++lora_config_version;
        // The installed specs take the new revisions, so a later `set_loras` with the same
        // adapters compares equal and does not drop the weights again.
        for (LoraSpec& spec : loras) spec.source_revision = new_loader.file_revision(spec.source_id);
    }
    resolve_cache.clear();
    loader = std::move(new_loader);
    // The incoming loader may carry another thread count, so the manager's setting is applied
    // again after each swap.
    loader.set_n_threads(static_cast<int32_t>(n_threads));
    return true;
}

bool ModelManager::add_file(const std::string& path, const std::string& prefix, uint64_t* id, bool force) {
    ModelLoader copy = loader;
    uint64_t got     = 0;
    if (!copy.add_file(path, prefix, &got, force, ModelLoader::FileScope::Model)) return false;
    if (!set_loader(std::move(copy))) return false;
    // The id is handed out only once the loader is installed; on failure the caller's variable
    // keeps its value.
    if (id != nullptr) *id = got;
    return true;
}

bool ModelManager::del_file(uint64_t id) {
    ModelLoader copy = loader;
    if (!copy.del_file(id)) return false;
    return set_loader(std::move(copy));
}

bool ModelManager::refresh_files() {
    ModelLoader copy = loader;
    if (!copy.refresh_files(true)) return false;
    return set_loader(std::move(copy));
}

// Works on a candidate loader that need not be installed, so a caller can see which revisions its
// components would use before a swap.
std::map<uint64_t, uint64_t> ModelManager::source_versions(const std::set<ModelComponent>& components,
                                                           const ModelLoader& candidate) const {
    std::map<uint64_t, uint64_t> out;
    for (const auto& s : tensor_states) {
        if (components.count(s->component) == 0) continue;
        if (s->source_id != 0) {
            out[s->source_id] = candidate.file_revision(s->source_id);
            continue;
        }
        // A weight without a fixed source may be put together from several files, and each file is
        // reported with its revision.
        for (const TensorStorage& part : find_tensor_sources(*s, candidate.tensor_storage_map)) {
            out[part.source_id] = part.source_revision;
        }
    }
    return out;
}

uint64_t ModelManager::registered_params_size(const std::set<ModelComponent>& components) const {
    std::set<const ggml_tensor*> seen;
    uint64_t total = 0;
    for (const auto& s : tensor_states) {
        if (components.count(s->component) == 0 || s->tensor == nullptr) continue;
        // A tensor registered under several names counts once. The total is the size of the
        // registered tensors, whether or not their data is loaded.
        if (seen.insert(s->tensor).second) total += ggml_nbytes(s->tensor);
    }
    return total;
}
