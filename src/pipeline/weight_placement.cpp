/*
 * Decides how a runner's tensors are registered with the model manager when several back ends
 * share the work. The row split checks its conditions one after the other and hands the whole
 * input to the layer split as soon as one fails, which is why `inputs` is moved only at the point
 * of leaving. On success it registers two groups, split and plain. The layer split instead
 * configures the runner first and then registers one group on the first back end.
 */
#include "pipeline/weight_placement.h"

#include "core/base/log.h"
#include "core/graph/layer_split_partition.h"
#include "pipeline/diffusion_engine.h"

namespace {

// Takes the inputs by value and reads the component for the message before moving them on. The
// caller must not use its own inputs after this call.
bool fall_back(RazezoRozudizedGGML& engine, PlacementInputs inputs, const char* reason) {
    LOG_WARN("%s: row split unavailable (%s); falling back to layer split", model_component_name(inputs.component),
             reason);
    return register_runner_params_layer_split(engine, std::move(inputs));
}

// Logs a failure but still returns the null, so the caller decides what follows; the graph-cut
// path of the layer split turns it into a false result.
ggml_backend_t module_params_backend(RazezoRozudizedGGML& engine, SDBackendModule module) {
    ggml_backend_t backend = engine.params_backend(module);
    if (backend == nullptr) LOG_ERROR("failed to initialize %s params backend", sd_backend_module_name(module));
    return backend;
}

}  // namespace

float row_split_proportion(uint64_t free_bytes) {
    const int64_t free   = static_cast<int64_t>(free_bytes);
    // The 2 GiB reserve wins on large devices and the eighth on small ones: 24 GiB free gives 22
    // GiB, or 22528, while 2 GiB free gives 256 MiB, or 256. Signed arithmetic is needed because
    // the subtraction goes negative below 2 GiB.
    const int64_t usable = std::max<int64_t>(free - (int64_t{2} << 30), free / 8);
    return usable > 0 ? static_cast<float>(usable / (int64_t{1} << 20)) : 1.0f;
}

bool register_runner_params_row_split(RazezoRozudizedGGML& engine, PlacementInputs inputs) {
    // An empty back-end list becomes a null main here, and the chain of null checks carries it
    // down to the fallback.
    ggml_backend_t main      = inputs.backends.empty() ? nullptr : inputs.backends.front();
    ggml_backend_dev_t dev   = main != nullptr ? ggml_backend_get_device(main) : nullptr;
    ggml_backend_reg_t reg   = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) return fall_back(engine, std::move(inputs), "no backend registry");

    const size_t n = ggml_backend_reg_dev_count(reg);
    // Indexed by the device's position in the registry, not in `inputs.backends`; devices that
    // aren't used keep 0. With three registry devices and back ends on the first and third having
    // 24 and 8 GiB free, the result is 22528, 0, 6144.
    std::vector<float> proportions(n, 0.0f);
    for (ggml_backend_t b : inputs.backends) {
        ggml_backend_dev_t d = ggml_backend_get_device(b);
        // The value n means not found. A device of another registry has no slot in the
        // proportions, so a single one rules out the row split.
        size_t index         = n;
        for (size_t i = 0; i < n; ++i) {
            if (ggml_backend_reg_dev_get(reg, i) == d) index = i;
        }
        if (index == n) return fall_back(engine, std::move(inputs), "devices span different backend registries");
        size_t free = 0, total = 0;
        ggml_backend_dev_memory(d, &free, &total);
        proportions[index] = row_split_proportion(free);
    }
    ggml_backend_buffer_type_t split = engine.split_buffer_type(main, proportions);
    if (split == nullptr) return fall_back(engine, std::move(inputs), "backend has no split buffer type");

    // Each back end gets its own memory budget, handed over together with the split buffer type.
    // This comes before the tensors are registered for splitting.
    ModelManager::BackendBudgets budgets;
    for (ggml_backend_t b : inputs.backends) budgets.emplace_back(b, engine.max_vram.bytes_for_backend(b));
    engine.model_manager->set_split_buffer_type(main, split, budgets);

    std::map<std::string, ggml_tensor*> candidates;
    // A conditioner names the tensors it allows to be split; for a single runner all tensors are
    // candidates, and the tests below do the filtering.
    if (inputs.runner.conditioner != nullptr) {
        inputs.runner.conditioner->get_row_split_param_tensors(candidates);
    } else {
        candidates = inputs.tensors;
    }
    std::map<std::string, ggml_tensor*> split_set, plain_set;
    uint64_t split_bytes = 0;
    // Each tensor ends up in exactly one of the two sets. It is split only if it is a candidate,
    // belongs to a numbered block (index 0 or higher) and has a shape the split buffer supports.
    // The sets copy names and pointers, so `inputs.tensors` stays complete for the fallback below.
    for (const auto& [name, tensor] : inputs.tensors) {
        if (candidates.count(name) != 0 && sd::layer_split_tensor_block_index(name) >= 0 &&
            ModelManager::tensor_shape_supports_split_buffer(tensor)) {
            split_set[name] = tensor;
            split_bytes += ggml_nbytes(tensor);
        } else {
            plain_set[name] = tensor;
        }
    }
    if (split_set.empty()) return fall_back(engine, std::move(inputs), "no row-splittable transformer block weights found");

    LOG_INFO("%s row split: %zu tensors (%.1f MB) split across %zu devices (main %s)",
             model_component_name(inputs.component), split_set.size(),
             static_cast<double>(static_cast<float>(split_bytes) / 1048576.0f), inputs.backends.size(),
             sd::layer_split_backend_device_display_name(main).c_str());
    ggml_backend_t params = module_params_backend(engine, inputs.module);
    // The split set goes first, with the split flag true; if that fails, the plain set is not
    // registered at all. Both calls use the same main back end, parameter back end and size
    // accumulator.
    if (!engine.model_manager->register_param_tensors(inputs.component, std::move(split_set), inputs.mode, main,
                                                      params, inputs.size_accumulator, true, false, inputs.op_map, 0,
                                                      VERSION_COUNT)) {
        return false;
    }
    return engine.model_manager->register_param_tensors(inputs.component, std::move(plain_set), inputs.mode, main,
                                                        params, inputs.size_accumulator, false, false, inputs.op_map,
                                                        0, VERSION_COUNT);
}

// Once a CPU is found in the list, the runner is left without graph cutting and all tensors go to
// the first back end. Otherwise the runner is set up for cutting, and the tensors are registered
// with the first back end as their starting point.
bool register_runner_params_layer_split(RazezoRozudizedGGML& engine, PlacementInputs inputs) {
    const char* component = model_component_name(inputs.component);
    ggml_backend_t first  = inputs.backends.empty() ? nullptr : inputs.backends.front();
    bool any_cpu          = false;
    for (ggml_backend_t b : inputs.backends) any_cpu = any_cpu || sd_backend_is_cpu(b);
    if (any_cpu) {
        LOG_WARN("%s: layer split across a CPU device is not supported; using %s (use --params-backend %s=cpu to keep "
                 "weights in RAM)",
                 component, sd::layer_split_backend_device_display_name(first).c_str(),
                 sd_backend_module_name(inputs.module));
        ggml_backend_t params = module_params_backend(engine, inputs.module);
        return engine.model_manager->register_param_tensors(inputs.component, std::move(inputs.tensors), inputs.mode,
                                                            first, params, inputs.size_accumulator, false, false,
                                                            inputs.op_map, 0, VERSION_COUNT);
    }
    std::vector<uint64_t> limits;
    for (size_t l : engine.layer_split_vram_limits_for_backends(inputs.backends)) limits.push_back(l);
    // The conditioner takes precedence if both pointers are set; with neither, only the
    // registration below takes place. Back ends and limits are set before cutting is enabled, and
    // the limits are in the order of the back ends.
    if (inputs.runner.conditioner != nullptr) {
        inputs.runner.conditioner->set_runtime_backends(inputs.backends);
        inputs.runner.conditioner->set_graph_cut_layer_split_backend_vram_limits(limits);
        inputs.runner.conditioner->set_graph_cut_layer_split_enabled(true);
    } else if (inputs.runner.runner != nullptr) {
        inputs.runner.runner->set_runtime_backends(inputs.backends);
        inputs.runner.runner->set_graph_cut_layer_split_backend_vram_limits(limits);
        inputs.runner.runner->set_graph_cut_layer_split_enabled(true);
    }
    // If the parameters follow the runtime back end or stay on disk, there is no separate
    // parameter back end: the first runtime back end stands in and `follow` tells the manager so.
    // In the other case a dedicated back end is required, and a null one ends the registration.
    ggml_backend_t params = nullptr;
    bool follow           = false;
    if (engine.params_backend_follows_runtime(inputs.module) || engine.params_backend_is_disk(inputs.module)) {
        if (first == nullptr) return false;
        params = first;
        follow = true;
    } else {
        params = module_params_backend(engine, inputs.module);
        if (params == nullptr) return false;
    }
    LOG_INFO("%s graph-cut layer split: deferring %zu tensors across %zu runtime backends until first graph",
             component, inputs.tensors.size(), inputs.backends.size());
    return engine.model_manager->register_param_tensors(inputs.component, std::move(inputs.tensors), inputs.mode,
                                                        first, params, inputs.size_accumulator, false, follow,
                                                        inputs.op_map, 0, VERSION_COUNT);
}
