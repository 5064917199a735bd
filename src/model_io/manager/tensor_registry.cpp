// The parameter registry: registration and unregistration of runners' tensors, the name filters,
// the search for a tensor's stored parts, validation against the catalogue and the resolution of
// tensor lists (views included) to their records.
#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"
#include "model_io/manager/model_manager.h"

namespace {

const char* const kComponentNames[] = {
    "Conditioner model", "Diffusion model", "High noise diffusion model", "CLIP vision", "IP-Adapter", "VAE",
    "preview VAE",       "audio VAE",       "audio encoder",              "ControlNet",  "photomaker", "pulid",
    "LoRA",              "ESRGAN",          "YOLOv8",                     "LTX latent upsampler",
};

}  // namespace

const char* model_component_name(ModelComponent component) {
    const auto v = static_cast<uint32_t>(component);
    return v < std::size(kComponentNames) ? kComponentNames[v] : "unknown";
}

uint64_t estimate_tensors_size(const std::map<std::string, ggml_tensor*>& tensors) {
    std::set<const ggml_tensor*> seen;
    uint64_t total = 0;
    for (const auto& [name, t] : tensors) {
        if (t != nullptr && seen.insert(t).second) total += ggml_nbytes(t);
    }
    return total;
}

ModelManager::~ModelManager() {
    release_all();
    release_prefetch();
}

bool ModelManager::register_param_tensors(ModelComponent component, TensorMap tensors, ResidencyMode mode,
                                          ggml_backend_t compute_backend, ggml_backend_t params_backend,
                                          uint64_t* size_accumulator, bool use_split_buffer,
                                          bool params_follow_compute, const std::map<const ggml_tensor*, int32_t>* op_map,
                                          uint64_t source_id, SDVersion version) {
    if (component == ModelComponent::Invalid) {
        LOG_ERROR("model manager tensor component is invalid");
        return false;
    }
    if (size_accumulator != nullptr) *size_accumulator += estimate_tensors_size(tensors);
    OrderedMap<std::string, TensorStorage> source_catalogue;
    if (source_id != 0) source_catalogue = loader.file_tensors(source_id, version);
    const OrderedMap<std::string, TensorStorage>& catalogue = source_id != 0 ? source_catalogue : loader.tensor_storage_map;

    std::vector<std::unique_ptr<TensorState>> made;
    std::set<const ggml_tensor*> in_call;
    for (const auto& [name, tensor] : tensors) {
        if (tensor == nullptr) continue;
        if (state_by_tensor.count(tensor) != 0 || !in_call.insert(tensor).second) {
            LOG_ERROR("model manager tensor name '%s' is already registered", name.c_str());
            return false;
        }
        ggml_set_name(tensor, name.c_str());
        auto state             = std::make_unique<TensorState>();
        state->name            = name;
        state->tensor          = tensor;
        state->component       = component;
        state->source_id       = source_id;
        state->version         = version;
        state->sources         = find_tensor_sources(*state, catalogue);
        state->mode            = mode;
        state->compute_backend = compute_backend;
        state->params_backend  = params_backend;
        if (use_split_buffer) {
            auto it = split_buffer_types.find(compute_backend);
            if (it != split_buffer_types.end()) state->split_buffer_type = it->second;
        }
        state->params_follow_compute = params_follow_compute;
        if (op_map != nullptr) {
            auto it = op_map->find(tensor);
            if (it != op_map->end()) state->op = it->second;
        }
        made.push_back(std::move(state));
    }
    resolve_cache.clear();
    for (auto& state : made) {
        state_by_tensor[state->tensor] = state.get();
        tensor_states.push_back(std::move(state));
    }
    return true;
}

bool ModelManager::unregister_param_tensors(ModelComponent component, uint64_t* size_accumulator) {
    StateSet set;
    for (const auto& s : tensor_states) {
        if (s->component == component) set.insert(s.get());
    }
    return unregister_tensor_states(set, size_accumulator);
}

bool ModelManager::unregister_param_tensors(const TensorList& tensors) {
    StateSet set;
    for (ggml_tensor* t : tensors) {
        if (TensorState* s = state_of(t)) set.insert(s);
    }
    return unregister_tensor_states(set, nullptr);
}

bool ModelManager::unregister_tensor_states(const StateSet& states, uint64_t* size_accumulator) {
    uint64_t sum = 0;
    for (TensorState* s : states) {
        if (s->active > 0) {
            LOG_ERROR("model manager cannot unregister active %s tensor '%s'", model_component_name(s->component),
                      s->name.c_str());
            return false;
        }
        if (s->tensor != nullptr) sum += ggml_nbytes(s->tensor);
    }
    if (states.empty()) return true;
    clear_all_prefetched_params();
    release_compute_staging_blocks(false, &states);

    std::vector<ParamsStorageBlock*> blocks;
    StateSet widened = states;
    for (const auto& block : params_blocks) {
        const bool holds = std::any_of(block->states.begin(), block->states.end(),
                                       [&](TensorState* s) { return states.count(s) != 0; });
        if (!holds) continue;
        blocks.push_back(block.get());
        widened.insert(block->states.begin(), block->states.end());
    }
    for (const auto& s : tensor_states) {
        if (widened.count(s.get()) == 0) continue;
        if (s->active > 0 || s->staged) {
            LOG_ERROR("model manager cannot unregister %s while tensor '%s' is active",
                      model_component_name(s->component), s->name.c_str());
            return false;
        }
    }
    for (ParamsStorageBlock* block : blocks) erase_params_storage_block(block);

    resolve_cache.clear();
    for (TensorState* s : states) state_by_tensor.erase(s->tensor);
    tensor_states.erase(std::remove_if(tensor_states.begin(), tensor_states.end(),
                                       [&](const std::unique_ptr<TensorState>& s) { return states.count(s.get()) != 0; }),
                        tensor_states.end());
    if (size_accumulator != nullptr) *size_accumulator = *size_accumulator > sum ? *size_accumulator - sum : 0;
    return true;
}

void ModelManager::set_common_ignore_tensors(std::set<std::string> prefixes) { common_ignore_tensors = std::move(prefixes); }

bool ModelManager::should_ignore(const TensorState& state) const {
    for (const std::string& prefix : common_ignore_tensors) {
        if (starts_with(state.name, prefix)) return true;
    }
    return false;
}

bool ModelManager::is_optional_missing_tensor(const std::string& name) {
    return contains(name, "cond_stage_model.transformer.text_model.encoder.layers.23") || contains(name, "alphas_cumprod");
}

std::vector<TensorStorage> ModelManager::find_tensor_sources(const TensorState& state,
                                                             const OrderedMap<std::string, TensorStorage>& catalogue) const {
    std::vector<TensorStorage> out;
    auto it = catalogue.find(state.name);
    if (it == catalogue.end()) return out;
    out.push_back(it->second);
    if (state.component == ModelComponent::Lora || state.tensor == nullptr) return out;
    bool same = true;
    for (int d = 0; d < 4; ++d) same = same && it->second.ne[d] == state.tensor->ne[d];
    if (same) return out;
    for (int k = 1;; ++k) {
        auto part = catalogue.find(state.name + "." + std::to_string(k));
        if (part == catalogue.end()) break;
        out.push_back(part->second);
    }
    return out;
}

bool ModelManager::validate_tensor(const TensorState& state) const {
    if (state.tensor == nullptr || should_ignore(state) || is_optional_missing_tensor(state.name)) return true;
    const char* component = model_component_name(state.component);
    if (state.sources.empty()) {
        LOG_ERROR("%s tensor '%s' is missing: not in model metadata", component, state.name.c_str());
        return false;
    }
    int64_t shape[4] = {state.sources[0].ne[0], state.sources[0].ne[1], state.sources[0].ne[2], state.sources[0].ne[3]};
    if (state.sources.size() >= 2) {
        const TensorStorage& first = state.sources[0];
        if (first.n_dims < 1 || first.n_dims > 4) return false;
        const int k   = first.n_dims - 1;
        shape[k]      = 0;
        int64_t total = 0;
        for (const TensorStorage& part : state.sources) {
            if (part.n_dims != first.n_dims || part.ne[k] < 0 || part.ne[k] > state.tensor->ne[k] - total) {
                LOG_ERROR("invalid tensor part '%s' for '%s'", part.name.c_str(), state.name.c_str());
                return false;
            }
            for (int d = 0; d < 4; ++d) {
                if (d != k && part.ne[d] != first.ne[d]) {
                    LOG_ERROR("incompatible tensor part '%s' for '%s'", part.name.c_str(), state.name.c_str());
                    return false;
                }
            }
            total += part.ne[k];
            shape[k] = total;
        }
    }
    const int64_t* want = state.tensor->ne;
    if (shape[0] != want[0] || shape[1] != want[1] || shape[2] != want[2] || shape[3] != want[3]) {
        LOG_ERROR("%s tensor '%s' has wrong shape in model metadata: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]",
                  component, state.name.c_str(), static_cast<int>(shape[0]), static_cast<int>(shape[1]),
                  static_cast<int>(shape[2]), static_cast<int>(shape[3]), static_cast<int>(want[0]),
                  static_cast<int>(want[1]), static_cast<int>(want[2]), static_cast<int>(want[3]));
        return false;
    }
    return true;
}

bool ModelManager::validate_registered_tensors() {
    // Missing tensors are told first, and alone: a shape expected from what the file does hold is
    // easily wrong because of one that is absent, and the first error is the one a caller reports.
    bool all = true;
    for (const bool missing_pass : {true, false}) {
        for (const auto& s : tensor_states) {
            if (s->sources.empty() != missing_pass) continue;
            if (validate_tensor(*s)) {
                s->validated = true;
            } else {
                all = false;
            }
        }
        // The expected shapes of the others may have been guessed without the missing ones.
        if (!all) return false;
    }
    return all;
}

std::set<std::string> ModelManager::tensor_names() const {
    std::set<std::string> names;
    for (const auto& s : tensor_states) {
        if (s->component != ModelComponent::Lora) names.insert(s->name);
    }
    return names;
}

ModelManager::TensorState* ModelManager::state_of(const ggml_tensor* tensor) const {
    auto it = state_by_tensor.find(tensor);
    return it == state_by_tensor.end() ? nullptr : it->second;
}

bool ModelManager::resolve_required_tensor_states(const TensorList& tensors, StateList& out, ggml_backend_t backend) const {
    out.clear();
    auto passes = [backend](const TensorState* s) {
        return backend == nullptr || s->compute_backend == nullptr || s->compute_backend == backend;
    };
    for (auto it = resolve_cache.begin(); it != resolve_cache.end(); ++it) {
        if (it->first != tensors) continue;
        for (TensorState* s : it->second) {
            if (passes(s)) out.push_back(s);
        }
        resolve_cache.splice(resolve_cache.begin(), resolve_cache, it);
        return true;
    }
    StateList all;
    std::set<const TensorState*> seen;
    bool direct = true;
    for (ggml_tensor* t : tensors) {
        if (t == nullptr) continue;
        TensorState* s = state_of(t);
        if (s == nullptr) {
            for (const ggml_tensor* v = t->view_src; v != nullptr && s == nullptr; v = v->view_src) s = state_of(v);
            if (s == nullptr) {
                LOG_ERROR("model manager tensor '%s' is not registered", t->name);
                return false;
            }
            direct = false;
        }
        if (seen.insert(s).second) all.push_back(s);
    }
    for (TensorState* s : all) {
        if (passes(s)) out.push_back(s);
    }
    if (direct) {
        resolve_cache.emplace_front(tensors, std::move(all));
        if (resolve_cache.size() > kResolveCacheSize) resolve_cache.pop_back();
    }
    return true;
}

ggml_tensor* ModelManager::resolve_param_tensor(const ggml_tensor* tensor) const {
    for (const ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
        if (TensorState* s = state_of(t)) return s->tensor;
    }
    return nullptr;
}
