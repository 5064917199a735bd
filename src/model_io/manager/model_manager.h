// ModelManager: the one owner of weight residency for a model set. Runners register their
// parameter tensors here (by model-file name, with the back end graphs run on and the back end
// that holds the stored copy); from then on the manager alone decides when data is read from the
// model files (mapped or into params buffers), when a copy is staged onto the compute back end
// around a graph run, and when memory is given back (whole blocks, least recently used first
// under a device budget). Runners see it as their DeviceResidencyManager.
// Ownership: the manager owns its records, params buffers, file mappings and staging buffers; the
// parameter tensors stay owned by the runners' contexts (the manager only points them at data and
// clears them again when it frees a block), so a runner whose parameter context dies before the
// manager unregisters its tensors first. Always held through shared ownership.
// Failures: every refusal is one error-level log line ("model manager ...") and a false result;
// nothing here throws. Used from one thread at a time; only tensor loading runs worker threads.
// LoRA merging: the installed adapter list is merged into prepared weights where they are used
// (the merge graph itself comes from the adapter layer through `lora_merger`); a change of the
// list or of an adapter file makes the merged weights reload clean. Model sources are swapped as
// a whole loader between executions, dropping only the weights whose stored parts changed.
// Weight prefetch copies the next segment's weights on a second back end of the same device.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/residency_manager.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model_io/model_loader.h"

// The part of a model set a tensor belongs to.
enum class ModelComponent : int32_t {
    Conditioner = 0,
    Diffusion,
    HighNoiseDiffusion,
    ClipVision,
    IpAdapter,
    Vae,
    PreviewVae,
    AudioVae,
    AudioEncoder,
    ControlNet,
    PhotoMaker,
    Pulid,
    Lora,
    Esrgan,
    Yolov8,
    LtxLatentUpsampler,
    Invalid,
};

// Display name; "unknown" for a value above the last component.
const char* model_component_name(ModelComponent component);

// Sum of the byte sizes of the distinct tensors of the map.
uint64_t estimate_tensors_size(const std::map<std::string, ggml_tensor*>& tensors);

class ModelManager : public DeviceResidencyManager, public std::enable_shared_from_this<ModelManager> {
public:
    enum class ResidencyMode : int32_t {
        OnDemand = 0,  // read when needed, given back when idle; never mapped
        Resident = 1,  // kept once read until unregistered, invalidated or released
    };

    struct TensorState {
        std::string name;
        ggml_tensor* tensor      = nullptr;
        ModelComponent component = ModelComponent::Invalid;
        std::vector<TensorStorage> sources;
        uint64_t source_id = 0;
        SDVersion version  = VERSION_COUNT;
        ResidencyMode mode = ResidencyMode::Resident;
        ggml_backend_t compute_backend                = nullptr;
        ggml_backend_t params_backend                 = nullptr;
        ggml_backend_buffer_type_t split_buffer_type = nullptr;
        bool params_follow_compute                    = false;
        bool validated                                = false;
        int32_t op                                    = 0;
        int32_t active                                = 0;
        bool loaded                                   = false;
        bool staged                                   = false;
        int64_t lora_version                          = -1;
        uint64_t last_use                             = UINT64_MAX;
        // Seen in graphs only as the weight of products that may round it to bfloat16 (1), in
        // some other use (-1), or not yet (0); see note_product_weights.
        int8_t product_use = 0;
        // The data is held rounded to bfloat16 (the tensor's type is BF16 until the data is dropped).
        bool bf16_rounded = false;
    };

    // Params memory released as a whole: an owned buffer or the mappings of mapped tensors.
    struct ParamsStorageBlock {
        ggml_backend_buffer_t buffer = nullptr;
        MappedFileBuffers mappings;
        std::vector<TensorState*> states;
    };

    // Compute-side copies released as a whole; while staged each header holds the params-side
    // buffer, data and extra of its tensor.
    struct ComputeStagingBlock {
        ggml_backend_t backend       = nullptr;
        ggml_backend_buffer_t buffer = nullptr;
        ggml_context* ctx            = nullptr;
        std::vector<std::pair<TensorState*, ggml_tensor*>> entries;
    };

    // Device need, budget need, device available, budget available (all-ones = unlimited).
    struct Capacity {
        uint64_t device_need      = 0;
        uint64_t budget_need      = 0;
        uint64_t device_available = UINT64_MAX;
        uint64_t budget_available = UINT64_MAX;
        bool fits() const { return device_available >= device_need && budget_available >= budget_need; }
    };

    // One requested adapter.
    struct LoraSpec {
        std::string path;
        float multiplier    = 1.0f;
        bool is_high_noise  = false;
        std::string tensor_prefix;  // when set, only adapter tensors whose names start with it
        bool required       = false;
        uint64_t source_id       = 0;  // loader source; 0 = not registered yet
        uint64_t source_revision = 0;

        bool operator==(const LoraSpec&) const = default;
    };

    // One copy of the next segment's weights being made on a prefetch back end.
    struct PrefetchBlock {
        std::vector<TensorState*> states;
        ggml_backend_t compute_backend  = nullptr;
        ggml_backend_t prefetch_backend = nullptr;
        ggml_backend_event_t event      = nullptr;
        std::vector<std::unique_ptr<ComputeStagingBlock>> chunks;
    };

    using TensorMap  = std::map<std::string, ggml_tensor*>;
    using StateList  = std::vector<TensorState*>;
    using StateSet   = std::set<TensorState*>;
    using BackendBudgets = std::vector<std::pair<ggml_backend_t, uint64_t>>;

    // Prepared weights of one (compute back end, params back end, mode) that one adapter is merged into.
    struct LoraMergeGroup {
        ggml_backend_t compute_backend = nullptr;
        ggml_backend_t params_backend  = nullptr;
        ResidencyMode mode             = ResidencyMode::Resident;
        TensorMap tensors;
        const std::set<std::string>* model_names = nullptr;  // every registered non-LoRA name
    };
    // Merges one adapter into one group; logs its own failures and answers false only when the
    // whole merge must fail. Installed by the adapter layer (install_lora_merging).
    using LoraMerger = std::function<bool(ModelManager& manager, const LoraSpec& spec, const LoraMergeGroup& group)>;

    enum PrefetchResult : int {
        PREFETCH_QUEUED      = 0,
        PREFETCH_NOTHING     = 1,
        PREFETCH_UNSUPPORTED = 2,
        PREFETCH_FAILED      = 3,
    };

    ModelManager() = default;
    ~ModelManager() override;
    ModelManager(const ModelManager&)            = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    // Registry.
    bool register_param_tensors(ModelComponent component, TensorMap tensors, ResidencyMode mode,
                                ggml_backend_t compute_backend, ggml_backend_t params_backend,
                                uint64_t* size_accumulator = nullptr, bool use_split_buffer = false,
                                bool params_follow_compute = false,
                                const std::map<const ggml_tensor*, int32_t>* op_map = nullptr,
                                uint64_t source_id = 0, SDVersion version = VERSION_COUNT);
    bool unregister_param_tensors(ModelComponent component, uint64_t* size_accumulator = nullptr);
    bool unregister_param_tensors(const TensorList& tensors);
    bool unregister_tensor_states(const StateSet& states, uint64_t* size_accumulator = nullptr);
    void set_common_ignore_tensors(std::set<std::string> prefixes);
    bool should_ignore(const TensorState& state) const;
    static bool is_optional_missing_tensor(const std::string& name);
    std::vector<TensorStorage> find_tensor_sources(const TensorState& state,
                                                   const OrderedMap<std::string, TensorStorage>& catalogue) const;
    bool validate_tensor(const TensorState& state) const;
    bool validate_registered_tensors();
    std::set<std::string> tensor_names() const;
    bool resolve_required_tensor_states(const TensorList& tensors, StateList& out, ggml_backend_t backend) const;
    TensorState* state_of(const ggml_tensor* tensor) const;

    // Params storage and loading.
    bool load_tensors_to_params_backend(const StateList& states);
    bool load_all_params_eagerly();
    bool can_mmap_storage(const TensorState& state) const;
    ggml_backend_buffer_type_t params_buffer_type_for(const TensorState& state) const;
    bool mmap_params(const StateList& states, std::vector<ParamsStorageBlock*>& made);
    bool alloc_params_buffers(const StateList& states, std::vector<ParamsStorageBlock*>& made);
    bool load_tensors(const StateList& states);
    bool load_tensor_parts(TensorState& state);
    void set_split_buffer_type(ggml_backend_t backend, ggml_backend_buffer_type_t type, BackendBudgets devices);
    static bool tensor_shape_supports_split_buffer(const ggml_tensor* tensor);
    ggml_backend_buffer_type_t split_buffer_type_for(const TensorState& state) const;
    void free_params_storage_block(ParamsStorageBlock& block);
    void erase_params_storage_block(ParamsStorageBlock* block);
    void release_params_storage_blocks(bool force, const StateSet* states = nullptr);

    // Compute staging.
    bool stage_tensors_to_compute_backend(const StateList& states);
    void finish_compute_backend_usage(const StateList& states);
    void release_compute_staging_blocks(bool force, const StateSet* states = nullptr);
    void free_compute_staging_block(ComputeStagingBlock& block);
    void invalidate_sources(const StateSet& states);
    void release_all();

    // F16 product weights held rounded to bfloat16 under `bf16_products` (product_weights.cpp).
    // A weight qualifies when it is a whole 2-D F16 matrix of at least 32 x 32 computed where it is
    // stored, on the CPU: there a product allowed to round takes every F16 weight value to bfloat16
    // (nearest even) at every call, for any number of activation columns, which is what the
    // product on the weight rounded once computes. Such a weight is never mapped; once a graph has
    // used it only that way, it is rounded in place when prepared (after any adapter merge), and
    // read back as F16 when a later graph uses it otherwise.
    bool product_weight_candidate(const TensorState& state) const;
    void round_product_weights(const StateList& states);
    bool restore_product_weight(TensorState& state);

    // Model sources. set_loader installs a loader between executions and drops the weights whose
    // stored parts differ in it (and, when an installed adapter's file changed, the merged ones).
    bool set_loader(ModelLoader new_loader);
    bool add_file(const std::string& path, const std::string& prefix, uint64_t* id = nullptr, bool force = false);
    bool del_file(uint64_t id);
    bool refresh_files();
    std::map<uint64_t, uint64_t> source_versions(const std::set<ModelComponent>& components,
                                                 const ModelLoader& candidate) const;
    uint64_t registered_params_size(const std::set<ModelComponent>& components) const;
    // A runner's graph is running or some weight is in use.
    bool is_executing() const;

    // LoRA merging. prepare_lora_sources registers the files as adapter sources (dropping those no
    // longer named); on success `specs` holds only the registered ones, ids and revisions filled.
    // set_loras installs the list; a different list or kind drops every merged weight.
    bool prepare_lora_sources(std::vector<LoraSpec>& specs);
    bool set_loras(std::vector<LoraSpec> specs, SDVersion version);
    void reset_lora_applied_params();
    bool apply_loras_to_params(const StateList& states);

    // Weight prefetch.
    void clear_all_prefetched_params();
    void release_prefetch();
    ggml_backend_t prefetch_backend_for(ggml_backend_t compute_backend);
    bool populate_prefetch_block(PrefetchBlock& block);
    void synchronize_prefetch_block(PrefetchBlock& block);
    void free_prefetch_block(PrefetchBlock& block);

    // Budgets and eviction.
    uint64_t other_runtime_resident_bytes(uint64_t owner, ggml_backend_t backend) const;
    uint64_t compute_backend_resident_bytes(ggml_backend_t backend) const;
    uint64_t compute_backend_alloc_size(const StateList& states, bool skip_resident) const;
    Capacity check_capacity(const DeviceMemoryRequest& request, const StateList& states, bool verbose) const;

    // DeviceResidencyManager.
    bool segmented_compute_enabled() const override { return !disable_segmented_compute; }
    bool prefetch_enabled() const override { return !disable_prefetch; }
    bool bf16_products_enabled() const override { return bf16_products; }
    bool note_product_weights(ggml_cgraph* graph) override;
    void set_workspace_reclaimer(uint64_t owner, std::function<bool()> reclaimer) override;
    void remove_runtime_owner(uint64_t owner) override;
    bool fits_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& tensors) const override;
    bool assign_compute_backend(const TensorList& tensors, ggml_backend_t backend) override;
    ggml_tensor* resolve_param_tensor(const ggml_tensor* tensor) const override;
    bool prepare_params(const TensorList& tensors) override;
    void release_compute_backend_params(const TensorList& tensors) override;
    void evict_compute_backend_params(const TensorList& tensors) override;
    std::pair<bool, uint64_t> inspect_compute_backend_params(const TensorList& tensors) const override;
    void update_runtime_residency(uint64_t owner, ggml_backend_t backend, uint64_t bytes) override;
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& needed,
                                         const std::vector<TensorList>& eviction_groups,
                                         const TensorList& protected_tensors) override;
    int prefetch_params(uint64_t owner, const TensorList& tensors) override;
    bool activate_prefetched_params(uint64_t owner, const TensorList& tensors) override;
    void clear_prefetched_params(uint64_t owner) override;

    ModelLoader loader;
    std::vector<std::unique_ptr<TensorState>> tensor_states;
    std::map<const ggml_tensor*, TensorState*> state_by_tensor;
    mutable std::list<std::pair<TensorList, StateList>> resolve_cache;  // most recent first, at most 4
    std::vector<std::unique_ptr<ParamsStorageBlock>> params_blocks;
    std::vector<std::unique_ptr<ComputeStagingBlock>> staging_blocks;
    std::map<ggml_backend_t, ggml_backend_buffer_type_t> split_buffer_types;
    std::map<ggml_backend_buffer_type_t, BackendBudgets> split_devices;
    std::map<std::pair<uint64_t, ggml_backend_t>, std::pair<ggml_backend_t, uint64_t>> runtime_residency;
    std::map<uint64_t, std::function<bool()>> workspace_reclaimers;
    std::map<uint64_t, std::unique_ptr<PrefetchBlock>> prefetch_blocks;
    std::map<ggml_backend_t, ggml_backend_t> prefetch_backends;  // null: none can be made
    std::vector<LoraSpec> loras;
    std::set<uint64_t> lora_source_ids;
    bool applying_loras         = false;
    SDVersion lora_sd_version   = VERSION_COUNT;
    uint64_t lora_config_version = 0;
    bool row_split_lora_warned  = false;
    LoraMerger lora_merger;
    std::set<std::string> common_ignore_tensors;
    uint64_t use_counter           = 0;
    uint32_t n_threads             = 0;
    bool use_mmap                  = false;
    bool mmap_writable             = false;
    bool disable_segmented_compute = false;
    bool disable_prefetch          = false;
    bool bf16_products             = false;  // every runner's F16/BF16 products may round to bfloat16
    int8_t bf16_rounding_alike     = 0;      // the CPU products' rounding matched (1) or not (-1); 0 untried

    static constexpr size_t kResolveCacheSize = 4;
    static constexpr uint64_t kMaxChunkBytes  = uint64_t{1} << 30;
    static constexpr uint64_t kDeviceMargin   = uint64_t{512} << 20;

private:
    uint64_t device_available_bytes(ggml_backend_t backend, uint64_t owner, uint64_t held, bool verbose) const;
    bool stage_chunk(ggml_backend_t backend, ggml_backend_buffer_type_t buft, const StateList& chunk,
                     uint64_t* bytes, size_t* blocks);
    bool evictable(const TensorState& state, ggml_backend_t backend, const StateSet& protected_states) const;
    bool allocate_prefetch_chunk(PrefetchBlock& block, ggml_backend_buffer_type_t buft, const StateList& chunk);
    void wait_prefetch_block(PrefetchBlock& block);
};

// Bytes in MiB, for the manager's log lines.
inline double model_manager_mib(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }
