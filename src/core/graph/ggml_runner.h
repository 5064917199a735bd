// GGMLRunner: the base of every model runner. A runner owns the context of its parameter
// headers, builds one computation graph per call from a builder supplied by the derived class,
// gets its weights made resident through the residency manager, runs the graph whole or in
// segments (within its memory budget, possibly over several devices) and hands the final node
// back as an sd::Tensor<float>. compute() reports 0 / -1 / -2 (allocation) / 1 (stopped) through last_status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/graph/compute_workspace.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/residency_manager.h"
#include "core/graph/runner_cache.h"
#include "core/tensor/tensor.h"
#include "core/graph/weight_adapter.h"
#include "ggml-backend.h"
#include "ggml.h"

using DebugTensorList = std::vector<std::pair<ggml_tensor*, std::string>>;

// What every block receives while a graph is built.
struct GGMLRunnerContext {
    ggml_backend_t backend         = nullptr;
    ggml_context* ctx              = nullptr;
    ggml_cgraph* graph             = nullptr;
    bool use_flash_attention       = false;
    bool use_sage_attention        = false;
    // Short sequences' plain attention as one F32 flash node on the CPU (ggml_ext_attention_ext).
    bool short_cpu_attention       = false;
    float linear_scale_override    = 0.0f;
    float attention_scale_override = 0.0f;
    bool conv2d_direct             = false;
    bool conv3d_direct             = false;
    bool circular_pad_x            = false;
    bool circular_pad_y            = false;
    // With conv2d_direct off, a 2-D convolution whose output plane has at least this many positions
    // still takes the direct route (0: none).
    int64_t conv2d_direct_min_positions = 0;
    // Direct 3x3 convolutions of stride 1 may run as Winograd F(2x2, 3x3) on the CPU (results within
    // the float bound of the direct sums, not equal to them).
    bool conv2d_winograd           = false;
    // The same for direct 3-D convolutions of KD x 3 x 3 kernels, frame by frame.
    bool conv3d_winograd           = false;
    // Their output tile: 2 (F(2x2, 3x3)) or 4 (F(4x4, 3x3): fewer products, a wider float bound).
    int winograd_tile              = 2;
    // Products of F16 weights (and convolutions that support it) may round their operands to
    // bfloat16, as a bfloat16 PyTorch model does; off, they are exact in F32.
    bool bf16_products             = false;
    uint64_t reserved_u64          = 0;
    float reserved_f32             = 1.0f;
    std::shared_ptr<WeightAdapter> weight_adapter;
    DebugTensorList* debug_tensors = nullptr;
    std::function<ggml_tensor*(const std::string&)> get_cache;
    std::function<void(const std::string&, ggml_tensor*)> cache;
    std::function<void(ggml_tensor*, const void*)> set_input_data;
    std::map<std::pair<ggml_tensor*, int>, ggml_tensor*> quantized_inputs;
    // Image-prompt tokens for the UNet's cross-attentions and their factor.
    ggml_tensor* ip_tokens = nullptr;
    float ip_scale         = 1.0f;
};

// Marks every MUL_MAT and MUL_MAT_ID node of the graph whose weights (src0) are F16 or BF16 and whose
// precision is the default as allowed to round its operands to bfloat16 (GGML_PREC_BF16); nodes set
// to GGML_PREC_F32 and products of other weight types stay as they are. Returns how many it marked.
int allow_bf16_products(ggml_cgraph* graph);

class GGMLRunner {
public:
    using GraphBuilder = std::function<ggml_cgraph*()>;
    using Finalizer    = std::function<bool()>;

    GGMLRunner(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager);
    virtual std::string describe() const = 0;
    virtual ~GGMLRunner();
    virtual GGMLRunnerContext get_context(ggml_cgraph* graph = nullptr);
    // Whether this runner's products may round to bfloat16: its own switch or its manager's.
    bool bf16_products_enabled() const;

    GGMLRunner(const GGMLRunner&)            = delete;
    GGMLRunner& operator=(const GGMLRunner&) = delete;

    // Contexts
    void alloc_params_ctx();
    void free_params_ctx();
    void alloc_compute_ctx();
    void free_compute_ctx();
    void reset_compute_ctx();
    ggml_cgraph* new_graph_custom(size_t n_nodes);

    // Graph building
    void set_backend_tensor_data(ggml_tensor* tensor, const void* data);
    ggml_tensor* to_backend(ggml_tensor* tensor);
    void cache(const std::string& name, ggml_tensor* tensor, ggml_cgraph* graph = nullptr);
    void prepare_build_in_tensor_before();
    void prepare_build_in_tensor_after(ggml_cgraph* graph);
    ggml_cgraph* get_compute_graph(const GraphBuilder& builder);
    bool prepare_compute_graph(const GraphBuilder& builder, ggml_cgraph** gf_out);
    void copy_data_to_backend_tensor(ggml_cgraph* gf, bool clear);

    // Parameters
    void rebuild_params_tensor_set();
    ggml_tensor* canonical_param_tensor(ggml_tensor* tensor) const;
    std::vector<ggml_tensor*> collect_used_param_tensors(ggml_cgraph* gf);
    ggml_backend_t backend_for_weight(const ggml_tensor* tensor) const;
    std::optional<sd::Tensor<float>> read_graph_tensor(ggml_tensor* tensor, const char* label);

    // Active span and memory
    void runner_start();
    void runner_end();
    void sync_runtime_residency();
    uint64_t retained_runtime_buffer_bytes(ggml_backend_t backend = nullptr) const;
    void free_cache_ctx_and_buffer();
    void evict_compute_backend_param_tensors(const std::vector<ggml_tensor*>& tensors);
    std::vector<DeviceMemoryRequest> memory_requests(const std::vector<sd::BackendBufferSize>& sizes,
                                                     uint64_t extra_bytes) const;
    bool fits(const std::vector<DeviceMemoryRequest>& requests, const std::vector<ggml_tensor*>& tensors) const;
    sd::ComputeWorkspace::Measurement measure(ggml_cgraph* gf, uint64_t single_backend_size);
    void set_graph_cut_layer_split_enabled(bool enabled);
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits);
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends);

    // Execution
    std::optional<sd::Tensor<float>> compute(const GraphBuilder& builder, int n_threads, bool release_after = false,
                                             bool skip_output = false, const Finalizer& finalize = Finalizer());
    std::optional<sd::Tensor<float>> execute_graph(ggml_cgraph* gf, int n_threads, bool skip_output,
                                                   const Finalizer& finalize);
    bool execute_segment(ggml_cgraph* gf, int n_threads);
    bool fits_free_memory(const sd::ComputeWorkspace::Measurement& m);
    sd::ggml_graph_cut::Plan& resolve_graph_cut_plan(ggml_cgraph* gf);
    sd::ggml_graph_cut::Plan& resolve_graph_cut_layer_split_plan(ggml_cgraph* gf);
    bool assign_graph_cut_layer_split_backends(ggml_cgraph* gf);
    void pin_multi_device_nodes(ggml_backend_sched_t sched, ggml_cgraph* gf, ggml_cgraph* node_order);

    uint64_t owner_id() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }
    bool runner_active() const { return runner_active_; }
    bool graph_active() const { return graph_active_; }

    std::map<ggml_backend_t, uint64_t> reported_buffer_sizes;
    uint64_t reported_segment_count = 0;
    int last_status                 = 0;
    ggml_backend_t runtime_backend  = nullptr;
    ggml_context* params_ctx        = nullptr;
    sd::RunnerCache runner_cache;
    sd::GraphCutTensorCache graph_cut_cache;
    sd::ComputeWorkspace workspace;
    ggml_context* compute_ctx = nullptr;

protected:
    bool runner_active_ = false;
    bool graph_active_  = false;

public:
    uint64_t max_graph_vram_bytes      = 0;
    bool graph_cut_layer_split_enabled = false;
    std::vector<uint64_t> graph_cut_layer_split_backend_vram_limits;
    std::vector<ggml_backend_t> extra_runtime_backends;
    bool eval_callback_warned = false;
    std::shared_ptr<WeightAdapter> weight_adapter;
    std::weak_ptr<DeviceResidencyManager> residency_manager;
    bool params_tensor_set_dirty = true;
    std::vector<float> one_data;
    ggml_tensor* one_tensor = nullptr;
    std::vector<int32_t> zero_int_data;
    ggml_tensor* zero_int_tensor = nullptr;
    std::map<ggml_tensor*, const void*> backend_tensor_data_map;
    DebugTensorList debug_tensors;
    std::string final_result_name;
    bool use_flash_attention       = false;
    bool use_sage_attention        = false;
    float linear_scale_override    = 0.0f;
    float attention_scale_override = 0.0f;
    bool conv2d_direct             = false;
    bool conv3d_direct             = false;
    bool circular_pad_x            = false;
    bool circular_pad_y            = false;
    int64_t conv2d_direct_min_positions = 0;  // see GGMLRunnerContext
    bool conv2d_winograd                = false;  // see GGMLRunnerContext
    bool conv3d_winograd                = false;  // see GGMLRunnerContext
    int winograd_tile                   = 2;      // see GGMLRunnerContext
    bool bf16_products                  = false;  // see GGMLRunnerContext
    sd::ggml_graph_cut::PlanCache plan_cache;
    std::unordered_set<const ggml_tensor*> params_tensor_set;
    std::unordered_map<const ggml_tensor*, ggml_backend_t> layer_split_param_backends;
    std::unordered_map<const ggml_tensor*, ggml_backend_t> layer_split_node_backends;
    bool layer_split_fallback_warned = false;
};
