// LoraModel: the tensors of one adapter file (LoRA / LoCon, full difference, LoHa, LoKr) and the
// weight deltas and low-rank layer outputs they give named model tensors. The file is a source of
// a shared ModelLoader registered with the prefix "lora." (or "lora.model.high_noise_"), so its
// catalogue names read "lora." + model tensor name + kind suffix ("lora.X.weight.lora_up", chunk
// i > 0 of a fused tensor "lora.X.weight.<i>.lora_up"). Built over a ModelManager, init_params
// registers the tensors with it (component "LoRA"; loaded when a graph prepares them) and the
// destructor unregisters them; built over a bare loader, the object reads every tensor into a
// buffer of its own. Alpha and scale values are kept as host floats. Deltas and outputs are graph nodes in the caller's compute context. Shapes that do not
// fit never stop the process: the delta or contribution is dropped with a warning (once per model
// tensor) and its tensors are counted as incompatible in the report. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/graph/weight_adapter.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model_io/manager/model_manager.h"
#include "model_io/model_kind.h"
#include "model_io/model_loader.h"

class LoraModel : public GGMLRunner {
public:
    using NameFilter = std::function<bool(const std::string&)>;

    // id: the file path, or "|high_noise|" + path for an adapter of the high-noise expert.
    // The loader must hold the source `source_id`; an unknown source leaves the object unusable
    // (init_params answers false).
    LoraModel(std::string id, ggml_backend_t runtime_backend, ggml_backend_t params_backend,
              std::shared_ptr<const ModelLoader> loader, uint64_t source_id, SDVersion version);
    // Over the manager's loader; the tensors are registered with the manager under `mode`.
    LoraModel(std::string id, ggml_backend_t runtime_backend, ggml_backend_t params_backend,
              const std::shared_ptr<ModelManager>& manager, uint64_t source_id, SDVersion version,
              ModelManager::ResidencyMode mode, bool params_follow_compute = false);
    ~LoraModel() override;

    std::string describe() const override { return "lora"; }

    // Creates and loads the tensors whose catalogue name passes the filter (empty: all).
    // Allowed once; false on an unknown source, a second call or a failed load.
    bool init_params(int n_threads, const NameFilter& filter = NameFilter());

    // Delta for model tensor `name` (".weight"/".bias" included) shaped like `weight`, scaled by
    // its factor and the multiplier, or null. with_low_rank false tries only the full-difference
    // and LoHa kinds (the run-time forwards apply lora and LoKr tensors themselves).
    ggml_tensor* get_weight_diff(const std::string& name, ggml_backend_t backend, ggml_context* ctx,
                                 ggml_tensor* weight, bool with_low_rank);

    // Low-rank (lora, LoCon, LoKr) contribution to the output of the layer using `weight`, or null.
    ggml_tensor* forward_low_rank(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* weight,
                                  const WeightAdapter::ForwardParams& forward_params, const std::string& name);

    // Renames q/k/v and gate/up adapter tensors onto the model's fused tensors; runs once.
    void remap_fused_tensor_names(const std::set<std::string>& model_tensor_names);

    // Logs how many tensors contributed, which stayed unused and which were incompatible.
    void report_applied_tensors(bool quiet);

    // Adds this adapter's deltas to the given model tensors in place (one graph on the runtime
    // back end; host-resident targets are copied back); false when the graph fails.
    bool apply(std::map<std::string, ggml_tensor*> model_tensors, const std::set<std::string>& model_names,
               SDVersion version, int n_threads, bool verbose_report);
    // Gives the tensors back (unregistered, parameter context emptied) after a merge.
    void release_params();

    const std::string& id() const { return lora_id; }
    size_t tensor_count() const { return lora_tensors.size(); }
    std::vector<std::string> tensor_names() const;
    const std::set<std::string>& applied_tensors() const { return applied_lora_tensors; }
    const std::set<std::string>& incompatible_tensors() const { return incompatible_lora_tensors; }
    void clear_applied_tensors() { applied_lora_tensors.clear(); }

    float multiplier = 1.0f;

private:
    ggml_tensor* find(const std::string& key) const;
    // Value of an ".alpha" / ".scale" key (its first element), if the adapter has it.
    bool scalar(const std::string& key, float& value) const;
    std::string chunk_key(const std::string& name, int chunk, const char* suffix) const;
    void mark_incompatible(const std::string& name, const std::vector<std::string>& keys);

    ggml_tensor* lora_diff(const std::string& name, ggml_backend_t backend, ggml_context* ctx);
    ggml_tensor* full_diff(const std::string& name, ggml_backend_t backend, ggml_context* ctx);
    ggml_tensor* loha_diff(const std::string& name, ggml_backend_t backend, ggml_context* ctx);
    ggml_tensor* lokr_diff(const std::string& name, ggml_backend_t backend, ggml_context* ctx);
    bool init_managed_params(ModelManager& manager, int n_threads, const NameFilter& filter);
    ggml_cgraph* build_merge_graph(const std::map<std::string, ggml_tensor*>& model_tensors,
                                   const std::set<std::string>& model_names);
    void unregister_params();

    std::string lora_id;
    std::unordered_map<std::string, ggml_tensor*> lora_tensors;
    std::set<std::string> applied_lora_tensors;
    std::set<std::string> incompatible_lora_tensors;
    std::set<std::string> skipped_model_tensors;
    std::string lora_file_path;
    ggml_backend_t params_backend = nullptr;
    std::shared_ptr<const ModelLoader> loader;
    bool source_missing       = true;
    bool initialised          = false;
    bool fused_names_remapped = false;
    uint64_t source_id        = 0;
    SDVersion version         = VERSION_COUNT;
    ggml_backend_buffer_t params_buffer = nullptr;
    std::map<std::string, float> scalar_values;
    // Manager mode.
    std::weak_ptr<ModelManager> manager;
    ModelManager::ResidencyMode residency_mode = ModelManager::ResidencyMode::Resident;
    bool params_follow_compute                 = false;
    std::vector<ggml_tensor*> registered_params;
    std::map<ggml_tensor*, ggml_tensor*> host_tensor_to_merged_tensor;
    std::vector<float> scalar_slots;  // host data of the one-element alpha / scale tensors
};

// Makes the manager merge its installed adapters with LoraModel merge graphs.
void install_lora_merging(ModelManager& manager);
