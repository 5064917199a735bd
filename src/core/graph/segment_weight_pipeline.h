// Per-run weight staging for a (possibly cut) graph: before each segment the residency manager
// makes room and makes the segment's weights resident, after it the weights are released, and
// while a segment computes the next segment's weights may be prefetched to the device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "core/graph/residency_manager.h"

namespace sd {

class SegmentWeightPipeline {
public:
    using TensorList = std::vector<ggml_tensor*>;

    SegmentWeightPipeline(const std::shared_ptr<DeviceResidencyManager>& manager, ggml_backend_t backend, uint64_t owner,
                          ggml_cgraph* graph, const ggml_graph_cut::Plan& plan,
                          const std::unordered_set<const ggml_tensor*>& params, bool prefetch);
    ~SegmentWeightPipeline();
    SegmentWeightPipeline(const SegmentWeightPipeline&)            = delete;
    SegmentWeightPipeline& operator=(const SegmentWeightPipeline&) = delete;

    bool segment_start(size_t index, const std::function<bool()>& check);
    void segment_end();
    bool ensure_segment_capacity(size_t index, const std::vector<DeviceMemoryRequest>& requests);
    void enqueue_next(size_t index, const DeviceMemoryRequest& request);
    void activate(size_t index);
    // The next segment after index with parameters, or -1 (as size_t).
    size_t next_parameter_segment(size_t index) const;
    std::vector<TensorList> preferred_eviction_order() const;
    void disable();
    void clear();

    const std::vector<TensorList>& segment_params() const { return segment_params_; }
    const TensorList& prefetched() const { return prefetched_; }
    size_t prefetched_segment() const { return prefetched_segment_; }
    bool prefetch_enabled() const { return prefetch_enabled_; }
    const TensorList& pinned_params() const { return pinned_params_; }

    static constexpr size_t kNone = SIZE_MAX;

private:
    std::weak_ptr<DeviceResidencyManager> manager_;
    ggml_backend_t backend_;
    uint64_t owner_;
    std::vector<TensorList> segment_params_;
    TensorList prefetched_;
    TensorList pinned_params_;
    size_t prefetched_segment_ = kNone;
    bool prefetch_enabled_     = false;
};

}  // namespace sd
