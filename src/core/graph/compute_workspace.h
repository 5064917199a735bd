// The compute buffers of one runner: a graph allocator on the primary back end when the whole
// graph runs there, the back-end scheduler when extra back ends are in play or the primary
// cannot run some operation. Sizes are measured before anything is allocated; buffers are kept
// between calls while big enough, and never released while a segment runs (active).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/graph/residency_manager.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace sd {

class ComputeWorkspace {
public:
    struct Measurement {
        std::vector<BackendBufferSize> sizes;
        bool uses_scheduler = false;
    };
    using PlacementFn = std::function<ggml_backend_t(const ggml_tensor*)>;
    using PinFn       = std::function<void(ggml_backend_sched_t, ggml_cgraph*)>;

    explicit ComputeWorkspace(ggml_backend_t backend);
    ~ComputeWorkspace();
    ComputeWorkspace(const ComputeWorkspace&)            = delete;
    ComputeWorkspace& operator=(const ComputeWorkspace&) = delete;

    bool needs_scheduler(ggml_cgraph* graph) const;
    Measurement measure(ggml_cgraph* graph, uint64_t single_backend_size, const PlacementFn& placement,
                        const PinFn& pin);
    bool measurement_matches(ggml_cgraph* graph, const Measurement& m) const;
    bool prepare(const Measurement& m);
    bool allocate(ggml_cgraph* graph, const PinFn& pin);
    bool release_excess(const Measurement& m);
    bool release();
    bool segment_end();
    void synchronize() const;
    uint64_t bytes(ggml_backend_t backend) const;
    ggml_backend_sched_t make_scheduler(size_t graph_size);
    void set_extra_backends(const std::vector<ggml_backend_t>& backends);

    bool active() const { return active_; }
    uint64_t reserve_count() const { return reserve_count_; }
    ggml_backend_sched_t scheduler() const { return scheduler_; }
    ggml_gallocr_t allocator() const { return allocator_; }
    ggml_backend_t cpu_backend() const { return cpu_backend_; }
    const std::vector<ggml_backend_t>& extra_backends() const { return extra_backends_; }

private:
    void release_all();

    ggml_backend_t backend_;
    std::vector<ggml_backend_t> extra_backends_;
    ggml_backend_t cpu_backend_       = nullptr;
    ggml_gallocr_t allocator_         = nullptr;
    ggml_backend_sched_t scheduler_   = nullptr;
    uint64_t scheduler_graph_size_    = 0;
    std::vector<uint64_t> reserved_layout_;
    bool active_                      = false;
    uint64_t reserve_count_           = 0;
};

}  // namespace sd
