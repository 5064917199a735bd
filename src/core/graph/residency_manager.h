// The interface through which runners get their weights made resident on a compute back end,
// released, evicted or prefetched, through which they report and check compute memory, and from
// which they read the context's compute switches.
// The engine's implementation is the model manager; runners hold it weakly and treat a missing
// manager as "no residency management".
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

// One back end's compute memory need for one graph or segment.
struct DeviceMemoryRequest {
    ggml_backend_t backend  = nullptr;
    uint64_t owner          = 0;  // the asking runner's address
    uint64_t bytes          = 0;  // still to allocate (plus expected cached outputs on the primary)
    uint64_t resident_bytes = 0;  // already held by the runner on that back end
    uint64_t limit          = 0;  // the runner's graph budget there; 0 = none
};

namespace sd {
// A measured compute buffer: back end (null = the primary) and bytes.
struct BackendBufferSize {
    ggml_backend_t backend = nullptr;
    uint64_t bytes         = 0;

    bool operator==(const BackendBufferSize& other) const { return backend == other.backend && bytes == other.bytes; }
};
}  // namespace sd

class DeviceResidencyManager {
public:
    using TensorList = std::vector<ggml_tensor*>;

    virtual ~DeviceResidencyManager() = default;

    virtual bool segmented_compute_enabled() const = 0;
    virtual bool prefetch_enabled() const          = 0;
    // The context-wide switch that lets every runner's F16 and BF16 products round their operands
    // to bfloat16 (see GGMLRunnerContext::bf16_products).
    virtual bool bf16_products_enabled() const { return false; }
    // Told each graph before it runs, with its products allowed to round already marked; true when
    // the manager changed a weight that graph was built on, which must then be built again.
    virtual bool note_product_weights(ggml_cgraph*) { return false; }
    virtual void set_workspace_reclaimer(uint64_t owner, std::function<bool()> reclaimer) = 0;
    virtual void remove_runtime_owner(uint64_t owner)                                     = 0;
    virtual bool fits_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& tensors) const = 0;
    virtual bool assign_compute_backend(const TensorList& tensors, ggml_backend_t backend)                         = 0;
    virtual ggml_tensor* resolve_param_tensor(const ggml_tensor* tensor) const                                     = 0;
    virtual bool prepare_params(const TensorList& tensors)                                                         = 0;
    virtual void release_compute_backend_params(const TensorList& tensors)                                         = 0;
    virtual void evict_compute_backend_params(const TensorList& tensors)                                           = 0;
    // (prefetchable, bytes staging would allocate)
    virtual std::pair<bool, uint64_t> inspect_compute_backend_params(const TensorList& tensors) const = 0;
    virtual void update_runtime_residency(uint64_t owner, ggml_backend_t backend, uint64_t bytes)   = 0;
    virtual bool ensure_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& needed,
                                                 const std::vector<TensorList>& eviction_groups,
                                                 const TensorList& protected_tensors) = 0;
    // 0 started, 1 nothing to prefetch, 2 not possible, 3 error.
    virtual int prefetch_params(uint64_t owner, const TensorList& tensors)              = 0;
    virtual bool activate_prefetched_params(uint64_t owner, const TensorList& tensors) = 0;
    virtual void clear_prefetched_params(uint64_t owner)                                = 0;
};
