// LoraModel over a ModelManager: its tensors registered with the manager, and the merge graph
// that adds its deltas to prepared model weights in place; and the merger the manager calls for
// each installed adapter and group of prepared weights.
#include <algorithm>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "model/adapter/lora.h"
#include "model/common/ggml_extend.h"

namespace {

// Largest alpha / scale tensor read at initialisation (its first element is the value).
constexpr int64_t kMaxScalarElements = 4096;

bool is_scalar_name(const std::string& name) { return name.ends_with(".alpha") || name.ends_with(".scale"); }

}  // namespace

// Only records where the adapter comes from; no tensor is created or read until init_params. A
// null params back end falls back to the runtime one.
LoraModel::LoraModel(std::string id, ggml_backend_t runtime_backend, ggml_backend_t params_backend_in,
                     const std::shared_ptr<ModelManager>& manager_in, uint64_t source_id_in, SDVersion version_in,
                     ModelManager::ResidencyMode mode, bool follow)
    : GGMLRunner(runtime_backend, manager_in),
      lora_id(std::move(id)),
      params_backend(params_backend_in != nullptr ? params_backend_in : runtime_backend),
      source_id(source_id_in),
      version(version_in),
      manager(manager_in),
      residency_mode(mode),
      params_follow_compute(follow) {
    if (source_id != 0 && manager_in) {
        // Revision 0 marks a source the loader does not hold. source_missing then stays true,
        // which makes init_managed_params refuse to run.
        source_missing = manager_in->loader.file_revision(source_id) == 0;
        if (!source_missing) lora_file_path = manager_in->loader.file_path(source_id);
    }
}

// Works in two passes over the catalogue: the first sizes the host storage for alpha and scale
// values, the second creates the tensors. Scalars are read at once into host memory, while the
// other tensors are only registered with the manager.
bool LoraModel::init_managed_params(ModelManager& mgr, int n_threads, const NameFilter& filter) {
    if (source_missing || initialised || !registered_params.empty()) return false;
    // Set before any work, so a failed load cannot be retried on the same object.
    initialised = true;
    // The manager's field is unsigned; a negative count becomes 0 instead of wrapping to a huge
    // number.
    mgr.n_threads = static_cast<uint32_t>(std::max(n_threads, 0));
    mgr.loader.set_n_threads(n_threads);

    const OrderedMap<std::string, TensorStorage> catalogue = mgr.loader.file_tensors(source_id, version);
    size_t scalar_floats = 0;
    for (const auto& [name, ts] : catalogue) {
        if ((!filter || filter(name)) && is_scalar_name(name) && ts.nelements() >= 1 &&
            ts.nelements() <= kMaxScalarElements) {
            scalar_floats += static_cast<size_t>(ts.nelements());
        }
    }
    // Growing the vector later would move its data and leave the tensors' data pointers dangling.
    // The count may exceed what is used, because the dimension check below can still drop a
    // counted tensor; the spare slots do no harm.
    scalar_slots.assign(scalar_floats, 0.0f);  // sized once: the tensors point into it

    ModelManager::TensorMap to_register;
    std::map<std::string, ggml_tensor*> scalars;
    size_t slot = 0;
    for (const auto& [name, ts] : catalogue) {
        if (filter && !filter(name)) continue;
        // ggml tensors hold GGML_MAX_DIMS extents, so an entry with a further extent other than 1
        // cannot be represented. Skipping it here drops that tensor alone, not the whole adapter.
        if (ts.n_dims > GGML_MAX_DIMS || ts.ne[GGML_MAX_DIMS] != 1) {
            LOG_WARN("lora tensor |%s| has more than %d dimensions, ignored", name.c_str(), GGML_MAX_DIMS);
            continue;
        }
        if (ts.nelements() <= 0) {
            LOG_WARN("lora tensor |%s| is empty, ignored", name.c_str());
            continue;
        }
        if (is_scalar_name(name)) {
            if (ts.nelements() > kMaxScalarElements) {
                LOG_WARN("lora tensor |%s| has %lld elements for one value, ignored", name.c_str(),
                         (long long)ts.nelements());
                continue;
            }
            // Always F32, whatever type the file stores, because the value is read back as a float
            // below. ggml needs at least one dimension, hence the max for a catalogue entry with
            // none.
            ggml_tensor* t = ggml_new_tensor(params_ctx, GGML_TYPE_F32, std::max(1, ts.n_dims), ts.ne);
            ggml_set_name(t, name.c_str());
            // Slots are handed out in catalogue order: after a one-element alpha at slot 0 and a
            // one-element scale at slot 1, the next scalar starts at slot 2.
            t->data = scalar_slots.data() + slot;
            slot += static_cast<size_t>(ts.nelements());
            scalars[name]      = t;
            lora_tensors[name] = t;
            continue;
        }
        ggml_tensor* t = ggml_new_tensor(params_ctx, ts.type, std::max(1, ts.n_dims), ts.ne);
        ggml_set_name(t, name.c_str());
        lora_tensors[name] = t;
        // Only tensors in this map go to the manager. Scalars stay out of it, since their data
        // already points into scalar_slots.
        to_register[name]  = t;
    }

    if (!scalars.empty()) {
        std::set<std::string> names;
        for (const auto& [name, t] : scalars) names.insert(name);
        auto on_tensor = [&scalars](const TensorStorage& record, ggml_tensor** dst) {
            auto it = scalars.find(record.name);
            *dst    = it == scalars.end() ? nullptr : it->second;
            return true;
        };
        // Scalars must be loaded before their first elements are copied into scalar_values on the
        // next line. A failure here returns before anything is registered.
        if (!mgr.loader.load_file_tensors(source_id, version, on_tensor, names, false)) return false;
        for (const auto& [name, t] : scalars) scalar_values[name] = *static_cast<const float*>(t->data);
    }

    if (!to_register.empty()) {
        if (!mgr.register_param_tensors(ModelComponent::Lora, to_register, residency_mode, runtime_backend,
                                        params_backend, nullptr, false, params_follow_compute, nullptr, source_id,
                                        version)) {
            return false;
        }
        // Filled only after registration succeeded, so unregister_params never hands the manager
        // tensors it did not accept.
        for (const auto& [name, t] : to_register) registered_params.push_back(t);
    }
    bool ok = true;
    for (const auto& s : mgr.tensor_states) {
        if (mgr.validate_tensor(*s)) {
            s->validated = true;
        } else {
            ok = false;
        }
    }
    return ok;
}

// Safe to repeat: an empty list returns at once, and the list is cleared at the end.
void LoraModel::unregister_params() {
    if (registered_params.empty()) return;
    // The manager is held weakly. If it is already gone there is nothing to unregister from, and
    // only the list is cleared.
    if (auto mgr = manager.lock()) {
        const bool unregistered = mgr->unregister_param_tensors(registered_params);
        GGML_ASSERT(unregistered && "manager->unregister_param_tensors(registered_params)");
    }
    registered_params.clear();
}

// Builds one graph that adds a delta to each weight the adapter addresses. Weights the back end
// can write are changed directly; host weights under a non-CPU back end go through a copy that
// apply() writes back.
ggml_cgraph* LoraModel::build_merge_graph(const std::map<std::string, ggml_tensor*>& model_tensors,
                                          const std::set<std::string>& model_names) {
    // Node capacity grows with the adapter: 200 tensors give 10 * 200 + 10240 = 12240.
    ggml_cgraph* gf = new_graph_custom(10 * lora_tensors.size() + 10240);
    // Must precede the get_weight_diff calls, which look tensors up by the model's fused names.
    remap_fused_tensor_names(model_names);
    // Both records describe the graph being built, so a rebuild has to start them empty; old
    // entries would point to nodes of an earlier graph.
    host_tensor_to_merged_tensor.clear();
    applied_lora_tensors.clear();
    const bool cpu = sd_backend_is_cpu(runtime_backend);
    int added      = 0;
    for (const auto& [name, weight] : model_tensors) {
        ggml_tensor* delta = get_weight_diff(name, runtime_backend, compute_ctx, weight, true);
        if (delta == nullptr) continue;
        ggml_tensor* target = weight;
        // With a CPU runtime back end, host memory is directly usable and no copy is made. A
        // weight without a buffer is not treated as host either.
        const bool host     = !cpu && weight->buffer != nullptr && ggml_backend_buffer_is_host(weight->buffer);
        if (host) {
            target = ggml_dup_tensor(compute_ctx, weight);
            set_backend_tensor_data(target, weight->data);
        }
        ggml_tensor* result = nullptr;
        // For F32 and F16 the in-place add is a view of the target, so computing it writes the
        // weight itself.
        if (target->type == GGML_TYPE_F32 || target->type == GGML_TYPE_F16) {
            result = ggml_add_inplace(compute_ctx, target, delta);
        } else {
            // Other types are widened to F32, added to there, and converted back by the copy into
            // the target. The in-place add touches only the widened tensor.
            ggml_tensor* wide = ggml_add_inplace(compute_ctx, ggml_ext_cast_f32(compute_ctx, runtime_backend, target), delta);
            result            = ggml_cpy(compute_ctx, wide, target);
        }
        ggml_build_forward_expand(gf, result);
        // The result has the type and shape of the weight, which the later tensor copy relies on.
        if (host) host_tensor_to_merged_tensor[weight] = result;
        ++added;
    }
    if (added == 0) {
        // Nothing addresses these weights: a graph of one trivial node.
        ggml_build_forward_expand(gf, ggml_scale(compute_ctx, ggml_ext_zeros(compute_ctx, 1, 1, 1, 1), 1.0f));
    }
    return gf;
}

bool LoraModel::apply(std::map<std::string, ggml_tensor*> model_tensors, const std::set<std::string>& model_names,
                      SDVersion, int n_threads, bool verbose_report) {
    // Runs as a callback of compute because the merged tensors live in the compute context; their
    // contents are needed before that context is released.
    auto copy_back = [this]() {
        for (const auto& [weight, merged] : host_tensor_to_merged_tensor) ggml_backend_tensor_copy(merged, weight);
        return true;
    };
    const bool ok =
        compute([&]() { return build_merge_graph(model_tensors, model_names); }, n_threads, false, true, copy_back)
            .has_value();
    if (!ok) LOG_ERROR("LoRA graph execution failed");
    // Reported even after a failed run, and before release_params clears the sets the report draws
    // on.
    report_applied_tensors(!verbose_report);
    // The values are nodes of the compute context, so the map is emptied before the runner ends.
    host_tensor_to_merged_tensor.clear();
    runner_end();
    return ok;
}

// Order matters: the tensors are unregistered while they still exist, then their context is freed
// and a new empty one allocated. The maps that pointed into the old context are cleared last.
// initialised stays set, so the object cannot load its tensors again.
void LoraModel::release_params() {
    runner_end();
    unregister_params();
    free_params_ctx();
    alloc_params_ctx();
    lora_tensors.clear();
    scalar_values.clear();
    scalar_slots.clear();
    host_tensor_to_merged_tensor.clear();
    applied_lora_tensors.clear();
    incompatible_lora_tensors.clear();
    skipped_model_tensors.clear();
    fused_names_remapped = false;
}

// The installed callback builds a temporary LoraModel for each adapter and weight group, merges it
// and releases it. Returning true also covers an optional adapter that was skipped.
void install_lora_merging(ModelManager& mgr) {
    mgr.lora_merger = [](ModelManager& m, const ModelManager::LoraSpec& spec,
                         const ModelManager::LoraMergeGroup& group) -> bool {
        // LoraModel needs shared ownership of the manager; a manager not held by a shared_ptr
        // yields null here.
        std::shared_ptr<ModelManager> owner = m.weak_from_this().lock();
        if (!owner) {
            LOG_ERROR("model manager is not shared; cannot merge lora %s", spec.path.c_str());
            return false;
        }
        const std::string id = spec.is_high_noise ? "|high_noise|" + spec.path : spec.path;
        auto lora = std::make_shared<LoraModel>(id, group.compute_backend, group.params_backend, owner, spec.source_id,
                                                m.lora_sd_version, group.mode, false);
        LoraModel::NameFilter filter;
        if (!spec.tensor_prefix.empty()) {
            const std::string prefix = spec.tensor_prefix;
            // Compared with catalogue names, so the prefix must include the source's own part,
            // such as "lora.".
            filter = [prefix](const std::string& name) { return name.starts_with(prefix); };
        }
        if (!lora->init_params(static_cast<int>(m.n_threads), filter)) {
            LOG_WARN("load lora tensors from %s failed", spec.path.c_str());
            // A failed load stops the merge only for a required adapter; an optional one is
            // skipped with the warning.
            return !spec.required;
        }
        if (lora->tensor_count() == 0) {
            if (spec.required) {
                LOG_ERROR("required lora has no tensors: %s", spec.path.c_str());
                return false;
            }
            return true;
        }
        // Has to be set before apply, because the deltas are scaled while the graph is built.
        lora->multiplier = spec.multiplier;
        static const std::set<std::string> no_names;
        const bool ok = lora->apply(group.tensors, group.model_names ? *group.model_names : no_names, m.lora_sd_version,
                                    static_cast<int>(m.n_threads), false);
        lora->release_params();
        return ok;
    };
}
