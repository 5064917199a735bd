#include "core/graph/compute_workspace.h"

#include <exception>
#include <unordered_map>

#include "core/backend/backend_manager.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/base/log.h"

namespace sd {

ComputeWorkspace::ComputeWorkspace(ggml_backend_t backend) : backend_(backend) {}

ComputeWorkspace::~ComputeWorkspace() {
    segment_end();
    release_all();
    if (cpu_backend_ != nullptr) ggml_backend_free(cpu_backend_);
}

void ComputeWorkspace::release_all() {
    if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
    if (scheduler_ != nullptr) ggml_backend_sched_free(scheduler_);
    allocator_            = nullptr;
    scheduler_            = nullptr;
    scheduler_graph_size_ = 0;
    reserved_layout_.clear();
}

bool ComputeWorkspace::needs_scheduler(ggml_cgraph* graph) const {
    if (!extra_backends_.empty()) return true;
    if (graph == nullptr || graph->n_nodes == 0) return false;
    for (int i = 0; i < graph->n_nodes; ++i) {
        if (!ggml_backend_supports_op(backend_, graph->nodes[i])) return true;
    }
    return false;
}

ggml_backend_sched_t ComputeWorkspace::make_scheduler(size_t graph_size) {
    std::vector<ggml_backend_t> backends;
    backends.push_back(backend_);
    for (ggml_backend_t b : extra_backends_) backends.push_back(b);
    if (!sd_backend_is_cpu(backend_)) {
        if (cpu_backend_ == nullptr) cpu_backend_ = sd_backend_cpu_init();
        if (cpu_backend_ == nullptr) return nullptr;
        backends.push_back(cpu_backend_);
    }
    std::vector<ggml_backend_buffer_type_t> bufts;
    for (ggml_backend_t b : backends) {
        if (b == cpu_backend_ && cpu_backend_ != nullptr) {
            ggml_backend_dev_t dev          = ggml_backend_get_device(backend_);
            ggml_backend_buffer_type_t host = dev != nullptr ? ggml_backend_dev_host_buffer_type(dev) : nullptr;
            bufts.push_back(host != nullptr ? host : ggml_backend_get_default_buffer_type(cpu_backend_));
        } else {
            bufts.push_back(ggml_backend_get_default_buffer_type(b));
        }
    }
    return ggml_backend_sched_new(backends.data(), bufts.data(), static_cast<int>(backends.size()), graph_size, false,
                                  false);
}

ComputeWorkspace::Measurement ComputeWorkspace::measure(ggml_cgraph* graph, uint64_t single_backend_size,
                                                        const PlacementFn& placement, const PinFn& pin) {
    Measurement result;
    if (!needs_scheduler(graph)) {
        result.sizes.push_back(BackendBufferSize{backend_, single_backend_size});
        return result;
    }
    // Collect every tensor the graph refers to.
    std::vector<ggml_tensor*> tensors;
    std::unordered_map<const ggml_tensor*, size_t> index;
    auto add = [&](ggml_tensor* t) {
        if (t != nullptr && index.emplace(t, tensors.size()).second) tensors.push_back(t);
    };
    for (int i = 0; i < graph->n_nodes; ++i) add(graph->nodes[i]);
    for (int i = 0; i < graph->n_leafs; ++i) add(graph->leafs[i]);
    for (size_t i = 0; i < tensors.size(); ++i) {
        ggml_tensor* t = tensors[i];
        add(t->view_src);
        for (ggml_tensor* src : t->src) add(src);
    }
    const size_t graph_size = tensors.size() + 8;
    ggml_init_params params = {ggml_graph_overhead_custom(graph_size, false) + tensors.size() * ggml_tensor_overhead(),
                               nullptr, true};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return result;
    std::vector<ggml_tensor*> copies(tensors.size(), nullptr);
    for (size_t i = 0; i < tensors.size(); ++i) {
        copies[i]  = ggml_dup_tensor(ctx, tensors[i]);
        *copies[i] = *tensors[i];
    }
    std::unordered_map<ggml_backend_t, ggml_backend_buffer_t> placeholders;
    for (size_t i = 0; i < tensors.size(); ++i) {
        ggml_tensor* c = copies[i];
        if (c->view_src != nullptr) c->view_src = copies.at(index.at(c->view_src));
        for (ggml_tensor*& src : c->src) {
            if (src != nullptr) src = copies.at(index.at(src));
        }
    }
    for (size_t i = 0; i < tensors.size(); ++i) {
        ggml_tensor* c = copies[i];
        ggml_backend_t target = placement ? placement(tensors[i]) : nullptr;
        if (target == nullptr || c->view_src != nullptr) continue;
        ggml_backend_buffer_t& buffer = placeholders[target];
        if (buffer == nullptr) {
            buffer = ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(target), 0);
            GGML_ASSERT(buffer != nullptr);
            ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        c->buffer = buffer;
        if (c->data == nullptr) c->data = reinterpret_cast<void*>(static_cast<uintptr_t>(GGML_MEM_ALIGN));
    }
    ggml_cgraph* copy_graph = ggml_new_graph_custom(ctx, graph_size, false);
    for (int i = 0; i < graph->n_nodes; ++i) ggml_graph_add_node(copy_graph, copies[index.at(graph->nodes[i])]);
    for (int i = 0; i < graph->n_leafs; ++i) copy_graph->leafs[copy_graph->n_leafs++] = copies[index.at(graph->leafs[i])];
    result.uses_scheduler       = true;
    ggml_backend_sched_t sched = make_scheduler(graph_size);
    if (sched != nullptr) {
        if (pin) pin(sched, copy_graph);
        std::vector<size_t> sizes(static_cast<size_t>(ggml_backend_sched_get_n_backends(sched)), 0);
        ggml_backend_sched_reserve_size(sched, copy_graph, sizes.data());
        result.sizes.push_back(BackendBufferSize{backend_, sizes.empty() ? 0 : sizes[0]});
        for (size_t k = 0; k < extra_backends_.size(); ++k) {
            result.sizes.push_back(BackendBufferSize{extra_backends_[k], k + 1 < sizes.size() ? sizes[k + 1] : 0});
        }
        ggml_backend_sched_free(sched);
    }
    for (auto& entry : placeholders) ggml_backend_buffer_free(entry.second);
    ggml_free(ctx);
    return result;
}

bool ComputeWorkspace::measurement_matches(ggml_cgraph* graph, const Measurement& m) const {
    return m.uses_scheduler == needs_scheduler(graph);
}

bool ComputeWorkspace::prepare(const Measurement& m) {
    GGML_ASSERT(!active_);
    if (m.sizes.empty()) return false;
    bool keep = (scheduler_ != nullptr) == m.uses_scheduler;
    for (const BackendBufferSize& s : m.sizes) {
        ggml_backend_t b = s.backend != nullptr ? s.backend : backend_;
        if (bytes(b) < s.bytes) keep = false;
    }
    if (!keep) release_all();
    return true;
}

bool ComputeWorkspace::allocate(ggml_cgraph* graph, const PinFn& pin) {
    GGML_ASSERT(!active_);
    if (extra_backends_.empty() && !needs_scheduler(graph)) {
        if (scheduler_ != nullptr) release_all();
        if (allocator_ == nullptr) allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
        if (allocator_ == nullptr) return false;
        std::vector<uint64_t> layout = ggml_graph_cut::graph_layout(graph, true);
        if (layout != reserved_layout_) {
            if (!ggml_gallocr_reserve(allocator_, graph)) {
                release_all();
                return false;
            }
            reserved_layout_ = std::move(layout);
            ++reserve_count_;
        }
        if (!ggml_gallocr_alloc_graph(allocator_, graph)) {
            release_all();
            return false;
        }
        active_ = true;
        return true;
    }
    if (allocator_ != nullptr) release_all();
    const uint64_t needed = static_cast<uint64_t>(graph->n_nodes) + static_cast<uint64_t>(graph->n_leafs) + 8;
    if (scheduler_ == nullptr || scheduler_graph_size_ < needed) {
        release_all();
        scheduler_ = make_scheduler(static_cast<size_t>(needed));
        if (scheduler_ == nullptr) return false;
        scheduler_graph_size_ = needed;
    }
    ggml_backend_sched_reset(scheduler_);
    pin(scheduler_, graph);
    if (!ggml_backend_sched_alloc_graph(scheduler_, graph)) {
        release_all();
        return false;
    }
    active_ = true;
    return true;
}

bool ComputeWorkspace::release_excess(const Measurement& m) {
    for (const BackendBufferSize& s : m.sizes) {
        ggml_backend_t b = s.backend != nullptr ? s.backend : backend_;
        if (b != backend_ && scheduler_ == nullptr) continue;
        if (bytes(b) > s.bytes) {
            if (active_) return false;
            release_all();
            return true;
        }
    }
    return false;
}

bool ComputeWorkspace::release() {
    if (active_) return false;
    release_all();
    return true;
}

bool ComputeWorkspace::segment_end() {
    if (!active_) return true;
    active_ = false;
    try {
        synchronize();
        // The scheduler puts back the graph sources it rewired only when it is reset: do it
        // now, while the segment's tensors still exist.
        if (scheduler_ != nullptr) ggml_backend_sched_reset(scheduler_);
    } catch (const std::exception& e) {
        LOG_ERROR("%s workspace synchronization failed during segment cleanup: %s", ggml_backend_name(backend_), e.what());
        return false;
    } catch (...) {
        LOG_ERROR("%s workspace synchronization failed during segment cleanup: unknown exception",
                  ggml_backend_name(backend_));
        return false;
    }
    return true;
}

void ComputeWorkspace::synchronize() const {
    if (scheduler_ != nullptr) {
        ggml_backend_sched_synchronize(scheduler_);
    } else {
        ggml_backend_synchronize(backend_);
    }
}

uint64_t ComputeWorkspace::bytes(ggml_backend_t backend) const {
    if (scheduler_ != nullptr) return ggml_backend_sched_get_buffer_size(scheduler_, backend);
    if (allocator_ != nullptr && backend == backend_) return ggml_gallocr_get_buffer_size(allocator_, 0);
    return 0;
}

void ComputeWorkspace::set_extra_backends(const std::vector<ggml_backend_t>& backends) {
    if (backends == extra_backends_) return;
    GGML_ASSERT(!active_);
    release_all();
    extra_backends_ = backends;
}

}  // namespace sd
