// LoRA merging into prepared weights: the adapter files as loader sources, the installed list
// with its configuration version, and the grouping of prepared weights that each adapter's
// merge graph (built by the adapter layer through `lora_merger`) patches where they are used.
#include <algorithm>
#include <tuple>

#include "core/base/log.h"
#include "core/base/text.h"
#include "model_io/manager/model_manager.h"

// Edits a copy of the loader, so a failure at any point leaves the installed loader,
// `lora_source_ids` and the caller's list as they were. The three are replaced together at the
// end, once `set_loader` has accepted the copy.
bool ModelManager::prepare_lora_sources(std::vector<LoraSpec>& specs) {
    ModelLoader copy = loader;
    std::set<uint64_t> ids;
    std::vector<LoraSpec> result;
    for (const LoraSpec& spec : specs) {
        const std::string prefix = spec.is_high_noise ? "lora.model.high_noise_" : "lora.";
        uint64_t id              = 0;
        if (!copy.add_file(spec.path, prefix, &id, false, ModelLoader::FileScope::Lora)) {
            // A required adapter that cannot be registered fails the whole call and the edited
            // copy is thrown away. An optional one is left out of the returned list, so the list
            // can come back shorter than it went in.
            if (spec.required) return false;
            LOG_WARN("cannot register LoRA source '%s'", spec.path.c_str());
            continue;
        }
        LoraSpec registered        = spec;
        registered.source_id       = id;
        registered.source_revision = copy.file_revision(id);
        ids.insert(id);
        result.push_back(std::move(registered));
    }
    // Old sources are removed after the new ones are added, and only when no new spec resolved to
    // the same id. With old ids {3, 4} and new ids {4, 5}, only 3 is deleted.
    for (uint64_t id : lora_source_ids) {
        if (ids.count(id) == 0) copy.del_file(id);
    }
    if (!set_loader(std::move(copy))) return false;
    lora_source_ids = std::move(ids);
    specs           = std::move(result);
    return true;
}

bool ModelManager::set_loras(std::vector<LoraSpec> specs, SDVersion version) {
    // A zero id marks a spec that has no loader source yet. One such spec sends the whole list
    // through registration, including specs that already have an id.
    const bool unregistered =
        std::any_of(specs.begin(), specs.end(), [](const LoraSpec& s) { return s.source_id == 0; });
    if (unregistered && !prepare_lora_sources(specs)) return false;
    for (LoraSpec& spec : specs) {
        // The revision is read from the installed loader, not taken from the caller, so the
        // comparison below sees the file state the loader knows. Zero means no usable source and
        // refuses the list.
        spec.source_revision = loader.file_revision(spec.source_id);
        if (spec.source_revision == 0) return false;
    }
    // The comparison covers every spec field and the list order, so a changed multiplier counts as
    // a new list. It comes before the execution check, so setting an already registered, unchanged
    // list succeeds even while weights are in use.
    if (version == lora_sd_version && specs == loras) return true;
    if (is_executing()) {
        LOG_ERROR("cannot change LoRA configuration during execution");
        return false;
    }
    loras           = std::move(specs);
    lora_sd_version = version;
    // Raising the version makes existing `lora_version` stamps stale. The merged data must also be
    // dropped, because deltas were added in place and the plain values have to be read again.
    ++lora_config_version;
    reset_lora_applied_params();
    return true;
}

void ModelManager::reset_lora_applied_params() {
    StateSet merged;
    for (const auto& s : tensor_states) {
        // weights rounded to bfloat16 are read again too: adapters merge into the stored values
        if (s->component != ModelComponent::Lora && (s->lora_version != -1 || s->bf16_rounded)) merged.insert(s.get());
    }
    if (!merged.empty()) invalidate_sources(merged);
}

bool ModelManager::apply_loras_to_params(const StateList& states) {
    // The merger gets this manager and may prepare tensors through it. While the flag is set, such
    // a nested call returns here instead of starting a second merge.
    if (loras.empty() || applying_loras) return true;
    struct Guard {
        bool& flag;
        explicit Guard(bool& f) : flag(f) { flag = true; }
        ~Guard() { flag = false; }
    } guard(applying_loras);

    const auto version = static_cast<int64_t>(lora_config_version);
    // Weights pointing into a shared (read-only) file mapping cannot take a delta in place.
    std::set<const TensorState*> read_only;
    if (!mmap_writable) {
        for (const auto& block : params_blocks) {
            if (block->buffer == nullptr && !block->mappings.empty()) read_only.insert(block->states.begin(), block->states.end());
        }
    }
    using Key          = std::tuple<ggml_backend_t, ggml_backend_t, ResidencyMode>;
    struct Group {
        TensorMap tensors;
        StateList states;
    };
    std::map<Key, Group> groups;
    std::set<const TensorState*> seen;
    for (TensorState* s : states) {
        if (s == nullptr || s->tensor == nullptr || !seen.insert(s).second) continue;
        if (s->component == ModelComponent::Lora || s->component == ModelComponent::LtxLatentUpsampler) continue;
        // A weight stamped with the current version already holds the deltas; merging again would
        // add them twice.
        if (should_ignore(*s) || is_optional_missing_tensor(s->name) || s->lora_version == version) continue;
        if (s->compute_backend == nullptr) {
            LOG_ERROR("model manager compute backend is null for lora target tensor '%s'", s->name.c_str());
            return false;
        }
        if (s->tensor->buffer != nullptr && s->split_buffer_type != nullptr &&
            ggml_backend_buffer_get_type(s->tensor->buffer) == s->split_buffer_type &&
            tensor_shape_supports_split_buffer(s->tensor)) {
            if (!row_split_lora_warned) {
                LOG_WARN("model manager skipping direct lora application to row-split tensors (use --lora-apply-mode "
                         "at_runtime with row split)");
                row_split_lora_warned = true;
            }
            // The skipped weight is stamped as if it were merged, so it is passed over until the
            // configuration version changes.
            s->lora_version = version;
            continue;
        }
        if (s->tensor->data == nullptr) {
            LOG_ERROR("model manager lora target tensor '%s' is not prepared", s->name.c_str());
            return false;
        }
        if (read_only.count(s) != 0) {
            LOG_ERROR("model manager lora target tensor '%s' is mapped read-only; merging needs writable mappings",
                      s->name.c_str());
            return false;
        }
        // Weights that share both back ends and the mode go to the merger together. Two weights on
        // the same back ends, one `OnDemand` and one `Resident`, form two groups.
        Group& g          = groups[Key{s->compute_backend, s->params_backend, s->mode}];
        g.tensors[s->name] = s->tensor;
        g.states.push_back(s);
    }
    if (groups.empty()) return true;
    if (!lora_merger) {
        LOG_ERROR("model manager has no LoRA merger installed");
        return false;
    }

    const std::set<std::string> model_names = tensor_names();
    for (auto& [key, g] : groups) {
        LoraMergeGroup group;
        group.compute_backend = std::get<0>(key);
        group.params_backend  = std::get<1>(key);
        group.mode            = std::get<2>(key);
        group.tensors         = g.tensors;
        group.model_names     = &model_names;
        // The list is copied: a merge may not change it, but a merger is outside code.
        const std::vector<LoraSpec> specs = loras;
        for (const LoraSpec& spec : specs) {
            if (!lora_merger(*this, spec, group)) return false;
        }
        // The stamp stands for the whole list, so it is set only after each adapter has been
        // merged into the group.
        for (TensorState* s : g.states) s->lora_version = version;
    }
    return true;
}
