#include "core/graph/ggml_runner.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

#include "core/backend/backend_manager.h"
#include "core/backend/system_info.h"
#include "core/base/cpu_cores.h"
#include "core/base/text.h"
#include "core/graph/graph_threads.h"
#include "core/graph/graph_watch.h"
#include "core/graph/layer_split_partition.h"
#include "core/base/log.h"
#include "core/graph/segment_graph_bindings.h"
#include "core/graph/segment_weight_pipeline.h"

using sd::ggml_graph_cut::add_saturating;

namespace {

constexpr size_t kParamsCtxTensors  = 32768;
constexpr size_t kComputeCtxTensors = 327680;
constexpr uint64_t kWholeGraphHeadroom = 134217728;  // 128 MiB

bool is_pure_view(ggml_op op) {
    return op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

bool buffer_missing(const ggml_tensor* t) { return sd::ggml_graph_cut::tensor_buffer(t) == nullptr; }

// Calls fn once, on destruction at the latest.
class ScopeEnd {
public:
    explicit ScopeEnd(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~ScopeEnd() { run(); }
    void run() {
        if (fn_) {
            auto fn = std::move(fn_);
            fn_     = nullptr;
            fn();
        }
    }

private:
    std::function<void()> fn_;
};

}  // namespace

int allow_bf16_products(ggml_cgraph* graph) {
    if (graph == nullptr) return 0;
    int marked = 0;
    for (int i = 0; i < graph->n_nodes; ++i) {
        ggml_tensor* node = graph->nodes[i];
        if (node->op != GGML_OP_MUL_MAT && node->op != GGML_OP_MUL_MAT_ID) continue;
        const ggml_tensor* w = node->src[0];
        if (w == nullptr || (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_BF16)) continue;
        if (node->op_params[0] != GGML_PREC_DEFAULT) continue;
        ggml_prec_set_acc(node, GGML_PREC_BF16);
        ++marked;
    }
    return marked;
}

GGMLRunner::GGMLRunner(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager)
    : runtime_backend(backend), runner_cache(backend), graph_cut_cache(backend), workspace(backend) {
    residency_manager = manager;
    one_data          = {1.0f};
    zero_int_data     = {0};
    final_result_name = sd::ggml_graph_cut::kFinalResultName;
    GGML_ASSERT(runtime_backend != nullptr);
    alloc_params_ctx();
}

GGMLRunner::~GGMLRunner() {
    runner_end();
    debug_tensors.clear();
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
    backend_tensor_data_map.clear();
    if (params_ctx != nullptr) ggml_free(params_ctx);
    params_ctx = nullptr;
}

GGMLRunnerContext GGMLRunner::get_context(ggml_cgraph* graph) {
    GGMLRunnerContext ctx;
    ctx.backend                  = runtime_backend;
    ctx.ctx                      = compute_ctx;
    ctx.graph                    = graph;
    ctx.use_flash_attention      = use_flash_attention;
    ctx.use_sage_attention       = use_sage_attention;
    ctx.linear_scale_override    = linear_scale_override;
    ctx.attention_scale_override = attention_scale_override;
    ctx.conv2d_direct            = conv2d_direct;
    ctx.conv2d_direct_min_positions = conv2d_direct_min_positions;
    ctx.conv2d_winograd          = conv2d_winograd;
    ctx.conv3d_direct            = conv3d_direct;
    ctx.conv3d_winograd          = conv3d_winograd;
    ctx.winograd_tile            = winograd_tile;
    ctx.bf16_products            = bf16_products_enabled();
    ctx.circular_pad_x           = circular_pad_x;
    ctx.circular_pad_y           = circular_pad_y;
    ctx.weight_adapter           = weight_adapter;
    ctx.debug_tensors            = &debug_tensors;
    ctx.get_cache                = [this](const std::string& name) { return runner_cache.get(name); };
    ctx.cache = [this, graph](const std::string& name, ggml_tensor* tensor) { cache(name, tensor, graph); };
    ctx.set_input_data = [this](ggml_tensor* tensor, const void* data) { set_backend_tensor_data(tensor, data); };
    return ctx;
}

bool GGMLRunner::bf16_products_enabled() const {
    if (bf16_products) return true;
    const std::shared_ptr<DeviceResidencyManager> manager = residency_manager.lock();
    return manager != nullptr && manager->bf16_products_enabled();
}

void GGMLRunner::alloc_params_ctx() {
    ggml_init_params params = {kParamsCtxTensors * ggml_tensor_overhead(), nullptr, true};
    params_ctx              = ggml_try_init(params);
    if (params_ctx == nullptr) throw std::bad_alloc();
    params_tensor_set.clear();
    params_tensor_set_dirty = true;
}

void GGMLRunner::free_params_ctx() {
    if (params_ctx != nullptr) ggml_free(params_ctx);
    params_ctx = nullptr;
    params_tensor_set.clear();
    params_tensor_set_dirty = true;
}

void GGMLRunner::alloc_compute_ctx() {
    ggml_init_params params = {ggml_graph_overhead() + kComputeCtxTensors * ggml_tensor_overhead(), nullptr, true};
    compute_ctx             = ggml_try_init(params);
    if (compute_ctx == nullptr) throw std::bad_alloc();
}

void GGMLRunner::free_compute_ctx() {
    debug_tensors.clear();
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
    backend_tensor_data_map.clear();
}

void GGMLRunner::reset_compute_ctx() {
    free_compute_ctx();
    alloc_compute_ctx();
}

ggml_cgraph* GGMLRunner::new_graph_custom(size_t n_nodes) {
    GGML_ASSERT(compute_ctx != nullptr);
    const size_t extra = weight_adapter ? weight_adapter->extra_graph_nodes() : 0;
    return ggml_new_graph_custom(compute_ctx, n_nodes + extra, false);
}

void GGMLRunner::set_backend_tensor_data(ggml_tensor* tensor, const void* data) {
    ggml_set_input(tensor);
    backend_tensor_data_map[tensor] = data;
}

ggml_tensor* GGMLRunner::to_backend(ggml_tensor* tensor) {
    if (tensor == nullptr) return nullptr;
    if (sd_backend_is_cpu(runtime_backend)) return tensor;
    ggml_backend_buffer_t buffer = sd::ggml_graph_cut::tensor_buffer(tensor);
    if (buffer != nullptr && !ggml_backend_buffer_is_host(buffer)) return tensor;
    GGML_ASSERT(compute_ctx != nullptr);
    ggml_tensor* dup = ggml_dup_tensor(compute_ctx, tensor);
    set_backend_tensor_data(dup, tensor->data);
    return dup;
}

void GGMLRunner::cache(const std::string& name, ggml_tensor* tensor, ggml_cgraph* graph) {
    if (tensor == nullptr) return;
    if (ggml_is_view(tensor) || !ggml_is_contiguous(tensor)) tensor = ggml_cont(compute_ctx, tensor);
    ggml_set_output(tensor);
    runner_cache.stage(name, tensor);
    if (graph != nullptr) ggml_build_forward_expand(graph, tensor);
}

void GGMLRunner::prepare_build_in_tensor_before() {
    one_tensor = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, 1);
    ggml_set_name(one_tensor, "ggml_runner_build_in_tensor:one");
    set_backend_tensor_data(one_tensor, one_data.data());
    zero_int_tensor = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, 1);
    ggml_set_name(zero_int_tensor, "ggml_runner_build_in_tensor:zero_int");
    set_backend_tensor_data(zero_int_tensor, zero_int_data.data());
}

void GGMLRunner::prepare_build_in_tensor_after(ggml_cgraph* graph) {
    ggml_build_forward_expand(graph, one_tensor);
    ggml_build_forward_expand(graph, zero_int_tensor);
}

ggml_cgraph* GGMLRunner::get_compute_graph(const GraphBuilder& builder) {
    prepare_build_in_tensor_before();
    ggml_cgraph* gf = builder();
    if (gf == nullptr) return nullptr;
    if (gf->n_nodes > 0) ggml_set_name(gf->nodes[gf->n_nodes - 1], final_result_name.c_str());
    for (const auto& entry : debug_tensors) {
        if (entry.first != nullptr) ggml_build_forward_expand(gf, entry.first);
    }
    for (const auto& entry : runner_cache.staged()) ggml_build_forward_expand(gf, entry.second);
    prepare_build_in_tensor_after(gf);
    return gf;
}

bool GGMLRunner::prepare_compute_graph(const GraphBuilder& builder, ggml_cgraph** gf_out) {
    GGML_ASSERT(gf_out != nullptr);
    reset_compute_ctx();
    GraphBuilder copy = builder;
    ggml_cgraph* gf   = get_compute_graph(copy);
    if (gf == nullptr) {
        free_compute_ctx();
        return false;
    }
    *gf_out = gf;
    return true;
}

void GGMLRunner::copy_data_to_backend_tensor(ggml_cgraph* gf, bool clear) {
    GGML_ASSERT(gf != nullptr);
    std::unordered_set<const ggml_tensor*> members;
    members.reserve(static_cast<size_t>(gf->n_leafs + gf->n_nodes));
    for (int i = 0; i < gf->n_leafs; ++i) members.insert(gf->leafs[i]);
    for (int i = 0; i < gf->n_nodes; ++i) members.insert(gf->nodes[i]);
    const std::string desc = describe();
    for (const auto& entry : backend_tensor_data_map) {
        ggml_tensor* t = entry.first;
        if (t == nullptr || entry.second == nullptr || members.count(t) == 0) continue;
        if (t->buffer != nullptr) {
            if (t->view_src != nullptr && t->view_src->buffer == nullptr) {
                LOG_WARN("%s graph exec skip tensor copy: name=%s op=%s reason=buffer_not_set data=%p view_src=%p "
                         "view_src_buffer=%p",
                         desc.c_str(), t->name[0] ? t->name : "<unnamed>", ggml_op_name(t->op), t->data,
                         static_cast<void*>(t->view_src), static_cast<void*>(t->view_src->buffer));
                continue;
            }
            ggml_backend_tensor_set(t, entry.second, 0, ggml_nbytes(t));
        } else {
            LOG_WARN("%s skip backend tensor copy: tensor buffer not set, name='%s', ne=[%lld,%lld,%lld,%lld], type=%s",
                     desc.c_str(), t->name, static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                     static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]), ggml_type_name(t->type));
        }
    }
    if (clear) backend_tensor_data_map.clear();
}

void GGMLRunner::rebuild_params_tensor_set() {
    if (!params_tensor_set_dirty) return;
    params_tensor_set.clear();
    if (params_ctx != nullptr) {
        for (ggml_tensor* t = ggml_get_first_tensor(params_ctx); t != nullptr; t = ggml_get_next_tensor(params_ctx, t)) {
            params_tensor_set.insert(t);
        }
    }
    params_tensor_set_dirty = false;
}

ggml_tensor* GGMLRunner::canonical_param_tensor(ggml_tensor* tensor) const {
    for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
        if (params_tensor_set.count(t) != 0) return t;
    }
    return nullptr;
}

std::vector<ggml_tensor*> GGMLRunner::collect_used_param_tensors(ggml_cgraph* gf) {
    rebuild_params_tensor_set();
    std::vector<ggml_tensor*> used;
    if (gf == nullptr || params_tensor_set.empty()) return used;
    std::unordered_set<const ggml_tensor*> seen;
    for (int i = 0; i < gf->n_leafs; ++i) {
        ggml_tensor* p = canonical_param_tensor(gf->leafs[i]);
        if (p != nullptr && seen.insert(p).second) used.push_back(p);
    }
    return used;
}

ggml_backend_t GGMLRunner::backend_for_weight(const ggml_tensor* tensor) const {
    if (tensor == nullptr || tensor->buffer == nullptr) return nullptr;
    ggml_backend_buffer_t buffer = tensor->buffer;
    if (ggml_backend_buffer_get_usage(buffer) != GGML_BACKEND_BUFFER_USAGE_WEIGHTS || ggml_backend_buffer_is_host(buffer)) {
        return nullptr;
    }
    ggml_backend_dev_t dev = ggml_backend_buft_get_device(ggml_backend_buffer_get_type(buffer));
    if (dev == nullptr) return nullptr;
    if (ggml_backend_get_device(runtime_backend) == dev) return runtime_backend;
    for (ggml_backend_t b : extra_runtime_backends) {
        if (ggml_backend_get_device(b) == dev) return b;
    }
    return nullptr;
}

std::optional<sd::Tensor<float>> GGMLRunner::read_graph_tensor(ggml_tensor* tensor, const char* label) {
    const std::string desc = describe();
    if (tensor == nullptr) {
        LOG_ERROR("%s %s tensor is null", desc.c_str(), label);
        return std::nullopt;
    }
    if (tensor->type != GGML_TYPE_F32) {
        LOG_ERROR("%s %s tensor type mismatch: got %s", desc.c_str(), label, ggml_type_name(tensor->type));
        return std::nullopt;
    }
    if (buffer_missing(tensor)) {
        LOG_ERROR("%s %s tensor buffer missing: name=%s op=%s buffer=%p view_src=%p view_src_buffer=%p data=%p",
                  desc.c_str(), label, tensor->name[0] ? tensor->name : "<unnamed>", ggml_op_name(tensor->op),
                  static_cast<void*>(tensor->buffer), static_cast<void*>(tensor->view_src),
                  tensor->view_src ? static_cast<void*>(tensor->view_src->buffer) : nullptr, tensor->data);
        return std::nullopt;
    }
    const int n_dims = ggml_n_dims(tensor);
    std::vector<int64_t> shape(tensor->ne, tensor->ne + n_dims);
    std::vector<float> data(static_cast<size_t>(ggml_nelements(tensor)));
    if (ggml_is_contiguous(tensor)) {
        ggml_backend_tensor_get(tensor, data.data(), 0, ggml_nbytes(tensor));
    } else {
        size_t k = 0;
        for (int64_t i3 = 0; i3 < tensor->ne[3]; ++i3) {
            for (int64_t i2 = 0; i2 < tensor->ne[2]; ++i2) {
                for (int64_t i1 = 0; i1 < tensor->ne[1]; ++i1) {
                    for (int64_t i0 = 0; i0 < tensor->ne[0]; ++i0) {
                        const size_t offset = static_cast<size_t>(i0) * tensor->nb[0] +
                                              static_cast<size_t>(i1) * tensor->nb[1] +
                                              static_cast<size_t>(i2) * tensor->nb[2] +
                                              static_cast<size_t>(i3) * tensor->nb[3];
                        ggml_backend_tensor_get(tensor, &data[k++], offset, sizeof(float));
                    }
                }
            }
        }
    }
    return sd::Tensor<float>(std::move(shape), std::move(data));
}

void GGMLRunner::runner_start() {
    if (runner_active_) return;
    runner_cache.clear();
    workspace.set_extra_backends(extra_runtime_backends);
    if (auto manager = residency_manager.lock()) {
        manager->set_workspace_reclaimer(owner_id(), [this]() {
            const bool released = workspace.release();
            if (released) sync_runtime_residency();
            return released;
        });
    }
    runner_active_ = true;
}

void GGMLRunner::runner_end() {
    GGML_ASSERT(!graph_active_);
    if (!runner_active_) return;
    workspace.release();
    runner_cache.clear();
    reported_buffer_sizes.clear();
    reported_segment_count = 0;
    if (auto manager = residency_manager.lock()) {
        manager->clear_prefetched_params(owner_id());
        std::vector<ggml_tensor*> resolved;
        for (const ggml_tensor* t : params_tensor_set) {
            if (ggml_tensor* p = manager->resolve_param_tensor(t)) resolved.push_back(p);
        }
        manager->evict_compute_backend_params(resolved);
        manager->remove_runtime_owner(owner_id());
    }
    runner_active_ = false;
}

uint64_t GGMLRunner::retained_runtime_buffer_bytes(ggml_backend_t backend) const {
    ggml_backend_t x = backend != nullptr ? backend : runtime_backend;
    uint64_t total   = workspace.bytes(x);
    if (x == runtime_backend) {
        ggml_backend_dev_t dev = ggml_backend_get_device(x);
        total                  = add_saturating(total, runner_cache.resident_bytes(dev));
        total                  = add_saturating(total, graph_cut_cache.resident_bytes(dev));
    }
    return total;
}

void GGMLRunner::sync_runtime_residency() {
    auto manager = residency_manager.lock();
    if (!manager) return;
    manager->update_runtime_residency(owner_id(), runtime_backend, retained_runtime_buffer_bytes(runtime_backend));
    for (ggml_backend_t b : extra_runtime_backends) {
        manager->update_runtime_residency(owner_id(), b, retained_runtime_buffer_bytes(b));
    }
}

void GGMLRunner::free_cache_ctx_and_buffer() {
    runner_cache.clear();
    sync_runtime_residency();
}

void GGMLRunner::evict_compute_backend_param_tensors(const std::vector<ggml_tensor*>& tensors) {
    if (tensors.empty()) return;
    if (auto manager = residency_manager.lock()) manager->evict_compute_backend_params(tensors);
}

std::vector<DeviceMemoryRequest> GGMLRunner::memory_requests(const std::vector<sd::BackendBufferSize>& sizes,
                                                             uint64_t extra_bytes) const {
    std::vector<DeviceMemoryRequest> requests;
    for (const sd::BackendBufferSize& s : sizes) {
        ggml_backend_t b = s.backend != nullptr ? s.backend : runtime_backend;
        DeviceMemoryRequest r;
        r.backend             = b;
        r.owner               = owner_id();
        const uint64_t held   = workspace.bytes(b);
        const uint64_t needed = s.bytes > held ? s.bytes - held : 0;
        r.bytes               = add_saturating(b == runtime_backend ? extra_bytes : 0, needed);
        r.resident_bytes      = retained_runtime_buffer_bytes(b);
        r.limit               = max_graph_vram_bytes;
        if (!extra_runtime_backends.empty()) {
            size_t i = 0;
            if (b != runtime_backend) {
                auto it = std::find(extra_runtime_backends.begin(), extra_runtime_backends.end(), b);
                i       = 1 + static_cast<size_t>(it - extra_runtime_backends.begin());
            }
            if (i < graph_cut_layer_split_backend_vram_limits.size()) r.limit = graph_cut_layer_split_backend_vram_limits[i];
        }
        requests.push_back(r);
    }
    return requests;
}

bool GGMLRunner::fits(const std::vector<DeviceMemoryRequest>& requests, const std::vector<ggml_tensor*>& tensors) const {
    auto manager = residency_manager.lock();
    if (!manager) return tensors.empty();
    for (const DeviceMemoryRequest& r : requests) {
        if (!manager->fits_compute_backend_capacity(r, tensors)) return false;
    }
    return true;
}

sd::ComputeWorkspace::Measurement GGMLRunner::measure(ggml_cgraph* gf, uint64_t single_backend_size) {
    auto placement = [this](const ggml_tensor* t) -> ggml_backend_t {
        if (params_tensor_set.count(t) == 0) return nullptr;
        auto it = layer_split_param_backends.find(t);
        return it != layer_split_param_backends.end() ? it->second : runtime_backend;
    };
    auto pin = [this, gf](ggml_backend_sched_t sched, ggml_cgraph* copy) { pin_multi_device_nodes(sched, copy, gf); };
    return workspace.measure(gf, single_backend_size, placement, pin);
}

void GGMLRunner::set_graph_cut_layer_split_enabled(bool enabled) {
    graph_cut_layer_split_enabled = enabled;
    if (!enabled) {
        layer_split_param_backends.clear();
        layer_split_node_backends.clear();
        layer_split_fallback_warned = false;
    }
}

void GGMLRunner::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    graph_cut_layer_split_backend_vram_limits = limits;
    layer_split_param_backends.clear();
    layer_split_node_backends.clear();
    layer_split_fallback_warned = false;
}

void GGMLRunner::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    extra_runtime_backends.clear();
    for (ggml_backend_t b : backends) {
        if (b == nullptr || b == runtime_backend) continue;
        if (std::find(extra_runtime_backends.begin(), extra_runtime_backends.end(), b) != extra_runtime_backends.end()) {
            continue;
        }
        extra_runtime_backends.push_back(b);
    }
    workspace.set_extra_backends(extra_runtime_backends);
    layer_split_param_backends.clear();
    layer_split_node_backends.clear();
    layer_split_fallback_warned = false;
}

// ---------------------------------------------------------------------------------------------
// Execution

std::optional<sd::Tensor<float>> GGMLRunner::compute(const GraphBuilder& builder, int n_threads, bool release_after,
                                                     bool skip_output, const Finalizer& finalize) {
    last_status            = GGML_STATUS_FAILED;
    const std::string desc = describe();
    if (graph_active_) {
        LOG_ERROR("%s does not support reentrant graph execution", desc.c_str());
        return std::nullopt;
    }
    runner_start();
    graph_active_ = true;
    std::optional<sd::Tensor<float>> result;
    try {
        ggml_cgraph* gf = nullptr;
        bool built      = prepare_compute_graph(builder, &gf);
        if (built && bf16_products_enabled()) {
            allow_bf16_products(gf);
            std::shared_ptr<DeviceResidencyManager> manager = residency_manager.lock();
            if (manager != nullptr && manager->note_product_weights(gf)) {
                // a weight held rounded to bfloat16 was read back for another use: build on it again
                runner_cache.graph_end(false);
                built = prepare_compute_graph(builder, &gf);
                if (built) {
                    allow_bf16_products(gf);
                    manager->note_product_weights(gf);
                }
            }
        }
        if (built) {
            params_tensor_set_dirty = true;
            rebuild_params_tensor_set();
            if (auto manager = residency_manager.lock()) {
                for (int i = 0; i < gf->n_leafs; ++i) {
                    if (ggml_tensor* p = manager->resolve_param_tensor(gf->leafs[i])) params_tensor_set.insert(p);
                }
            }
            result = execute_graph(gf, n_threads, skip_output, finalize);
            if (result) {
                runner_cache.graph_end(true);
                last_status = GGML_STATUS_SUCCESS;
            }
        }
    } catch (const std::bad_alloc&) {
        result.reset();
        last_status = GGML_STATUS_ALLOC_FAILED;
        LOG_ERROR("%s graph allocation failed: memory ran out", desc.c_str());
    } catch (const std::exception& e) {
        result.reset();
        last_status = GGML_STATUS_FAILED;
        LOG_ERROR("%s graph execution failed on %s: %s", desc.c_str(), ggml_backend_name(runtime_backend), e.what());
    } catch (...) {
        // Anything else thrown by a builder or finalizer fails the call the same way; the
        // cleanup below must still run or the runner would stay marked as computing.
        result.reset();
        last_status = GGML_STATUS_FAILED;
        LOG_ERROR("%s graph execution failed on %s: unknown exception", desc.c_str(), ggml_backend_name(runtime_backend));
    }
    if (!workspace.segment_end()) {
        last_status = GGML_STATUS_FAILED;
        result.reset();
    }
    runner_cache.graph_end(false);
    graph_cut_cache.clear();
    debug_tensors.clear();
    free_compute_ctx();
    graph_active_ = false;
    if (!result) workspace.release();
    sync_runtime_residency();
    if (release_after) runner_end();
    return result;
}

sd::ggml_graph_cut::Plan& GGMLRunner::resolve_graph_cut_plan(ggml_cgraph* gf) {
    GGML_ASSERT(gf != nullptr);
    const std::string desc = describe();
    return sd::ggml_graph_cut::resolve_plan(runtime_backend, gf, &plan_cache, params_tensor_set, desc.c_str());
}

sd::ggml_graph_cut::Plan& GGMLRunner::resolve_graph_cut_layer_split_plan(ggml_cgraph* gf) {
    return resolve_graph_cut_plan(gf);
}

std::optional<sd::Tensor<float>> GGMLRunner::execute_graph(ggml_cgraph* gf, int n_threads, bool skip_output,
                                                           const Finalizer& finalize) {
    using sd::ggml_graph_cut::Plan;
    using sd::ggml_graph_cut::Segment;
    const std::string desc = describe();
    if (!assign_graph_cut_layer_split_backends(gf)) return std::nullopt;
    const std::vector<ggml_tensor*> used = collect_used_param_tensors(gf);
    Plan& plan                            = resolve_graph_cut_plan(gf);
    const sd::ComputeWorkspace::Measurement whole = measure(gf, plan.compute_bytes);
    if (whole.sizes.empty() || !fits_free_memory(whole)) {
        last_status = GGML_STATUS_ALLOC_FAILED;
        return std::nullopt;
    }
    std::shared_ptr<DeviceResidencyManager> manager = residency_manager.lock();
    bool cut = false;
    if (extra_runtime_backends.empty() && !sd_backend_is_cpu(runtime_backend) && manager &&
        manager->segmented_compute_enabled() && plan.valid && plan.has_cuts && plan.segments.size() >= 2) {
        std::vector<DeviceMemoryRequest> requests = memory_requests(whole.sizes, runner_cache.pending_bytes(gf));
        bool whole_fits = true;
        for (DeviceMemoryRequest& r : requests) {
            r.bytes = add_saturating(r.bytes, kWholeGraphHeadroom);
            if (whole_fits && !manager->fits_compute_backend_capacity(r, used)) whole_fits = false;
        }
        cut = !whole_fits;
    }
    Plan whole_plan;
    if (!cut) {
        whole_plan.built         = false;
        whole_plan.has_cuts      = false;
        whole_plan.valid         = true;
        whole_plan.compute_bytes = plan.compute_bytes;
        Segment segment;
        segment.name          = "graph";
        segment.compute_bytes = plan.compute_bytes;
        for (int i = 0; i < gf->n_nodes; ++i) segment.nodes.push_back(i);
        for (int i = 0; i < gf->n_leafs; ++i) {
            ggml_tensor* leaf = gf->leafs[i];
            bool param        = false;
            for (ggml_tensor* t = leaf; t != nullptr && !param; t = t->view_src) param = params_tensor_set.count(t) != 0;
            segment.inputs.push_back(Segment::InputRef{param ? 2 : 0, std::string(), i, -1});
        }
        whole_plan.segments.push_back(std::move(segment));
    }
    const Plan& active = cut ? plan : whole_plan;
    const size_t n     = active.segments.size();
    const char* plural = n == 1 ? "" : "s";
    if (n != reported_segment_count && (cut || reported_segment_count >= 2)) {
        LOG_DEBUG("%s using %zu segment%s", desc.c_str(), n, plural);
    }

    sd::SegmentGraphBindings bindings(&graph_cut_cache, active, gf);
    sd::SegmentWeightPipeline pipeline(manager, runtime_backend, owner_id(), gf, active, params_tensor_set,
                                       cut && manager && manager->prefetch_enabled());
    std::map<ggml_backend_t, uint64_t> peak;
    std::optional<sd::Tensor<float>> result = sd::Tensor<float>();

    for (size_t i = 0; i < n; ++i) {
        const Segment& s = active.segments[i];
        auto fail        = [&](const char* phase) {
            LOG_ERROR("%s segment %zu/%zu (%s) failed during %s", desc.c_str(), i + 1, n, s.name.c_str(), phase);
        };
        graph_cut_cache.prune(s.live_before);
        bindings.reset(s);
        if (!bindings.bind_cached_inputs(s, desc.c_str())) {
            fail("input binding");
            return std::nullopt;
        }
        ggml_context* segment_ctx = nullptr;
        ggml_cgraph* sg           = gf;
        sd::ComputeWorkspace::Measurement m;
        if (cut) {
            sg = sd::ggml_graph_cut::build_segment_graph(gf, s, &segment_ctx);
            m  = measure(sg, s.compute_bytes);
        } else {
            m = whole;
        }
        ScopeEnd scope([&]() {
            if (!workspace.segment_end()) last_status = GGML_STATUS_FAILED;
            bindings.restore();
            pipeline.segment_end();
            if (segment_ctx != nullptr) ggml_free(segment_ctx);
            segment_ctx = nullptr;
            sync_runtime_residency();
        });
        if (!workspace.prepare(m)) {
            last_status = GGML_STATUS_ALLOC_FAILED;
            fail("workspace preparation");
            return std::nullopt;
        }
        const bool last_segment = i + 1 == n;
        const uint64_t extra    = add_saturating(last_segment ? 0 : graph_cut_cache.estimate_output_bytes(gf, s),
                                                 runner_cache.pending_bytes(sg));
        const std::vector<ggml_tensor*> no_params;
        const std::vector<ggml_tensor*>& seg_params =
            i < pipeline.segment_params().size() ? pipeline.segment_params()[i] : no_params;
        auto capacity_check = [&]() -> bool {
            sync_runtime_residency();
            std::vector<DeviceMemoryRequest> requests = memory_requests(m.sizes, extra);
            bool pass                                 = true;
            if (manager) {
                for (const DeviceMemoryRequest& r : requests) {
                    if (!manager->fits_compute_backend_capacity(r, seg_params)) {
                        pass = false;
                        break;
                    }
                }
            } else {
                pass = seg_params.empty();
            }
            if (pass) return true;
            if (workspace.release_excess(m)) {
                sync_runtime_residency();
                requests = memory_requests(m.sizes, extra);
            }
            if (pipeline.ensure_segment_capacity(i, requests)) return true;
            if (manager) last_status = GGML_STATUS_ALLOC_FAILED;
            return false;
        };
        if (!pipeline.segment_start(i, capacity_check)) {
            fail("weight preparation");
            return std::nullopt;
        }
        if (!workspace.measurement_matches(sg, m)) m = cut ? measure(sg, s.compute_bytes) : measure(gf, plan.compute_bytes);
        if (!workspace.prepare(m)) {
            last_status = GGML_STATUS_ALLOC_FAILED;
            fail("workspace preparation");
            return std::nullopt;
        }
        if (!capacity_check()) {
            fail("workspace capacity check");
            return std::nullopt;
        }
        auto pin = [this](ggml_backend_sched_t sched, ggml_cgraph* graph) { pin_multi_device_nodes(sched, graph, nullptr); };
        if (!workspace.allocate(sg, pin)) {
            last_status = GGML_STATUS_ALLOC_FAILED;
            fail("workspace allocation");
            return std::nullopt;
        }
        for (const sd::BackendBufferSize& size : m.sizes) {
            if (size.backend == nullptr) continue;
            peak[size.backend] = std::max(peak[size.backend], workspace.bytes(size.backend));
        }
        if (workspace.scheduler() != nullptr && workspace.cpu_backend() != nullptr) {
            ggml_backend_t cpu = workspace.cpu_backend();
            peak[cpu]          = std::max(peak[cpu], workspace.bytes(cpu));
        }
        if (!capacity_check()) {
            fail("allocated capacity check");
            return std::nullopt;
        }
        copy_data_to_backend_tensor(sg, false);
        {
            const std::vector<DeviceMemoryRequest> requests = memory_requests(m.sizes, extra);
            if (!requests.empty()) pipeline.enqueue_next(i, requests.front());
        }
        LOG_TRACE("%s executing segment %zu/%zu: %s", desc.c_str(), i + 1, n, s.name.c_str());
        if (!execute_segment(sg, n_threads)) {
            fail("execution");
            return std::nullopt;
        }
        int status = runner_cache.capture(sg);
        if (status == 0) status = graph_cut_cache.capture(gf, s, desc.c_str());
        if (status != 0) {
            last_status = status;
            fail("output caching");
            return std::nullopt;
        }
        sync_runtime_residency();
        if (last_segment) {
            if (finalize && !finalize()) {
                fail("output finalization");
                return std::nullopt;
            }
            if (!skip_output) {
                result = read_graph_tensor(ggml_get_tensor(compute_ctx, final_result_name.c_str()), "output");
                if (!result) {
                    fail("output readback");
                    return std::nullopt;
                }
            }
        }
        if (!workspace.segment_end()) {
            last_status = GGML_STATUS_FAILED;
            fail("workspace synchronization");
            return std::nullopt;
        }
        graph_cut_cache.prune(s.live_after);
        scope.run();
    }
    if (n != reported_segment_count || peak != reported_buffer_sizes) {
        for (const auto& entry : peak) {
            LOG_DEBUG("%s compute buffer size: %.2f MB(%s) on %s (peak across %zu segment%s)", desc.c_str(),
                      static_cast<double>(entry.second) / 1048576.0, sd_backend_is_cpu(entry.first) ? "RAM" : "VRAM",
                      ggml_backend_name(entry.first), n, plural);
        }
        reported_buffer_sizes  = peak;
        reported_segment_count = n;
    }
    return result;
}

// The compute memory a graph adds in RAM (what its CPU buffers need beyond those the workspace
// already holds) must fit in what the system has free; otherwise the graph is refused before any
// buffer is allocated, with a line naming both amounts.
bool GGMLRunner::fits_free_memory(const sd::ComputeWorkspace::Measurement& m) {
    uint64_t needed = 0;
    for (const sd::BackendBufferSize& size : m.sizes) {
        if (size.backend == nullptr || !sd_backend_is_cpu(size.backend)) continue;
        const uint64_t held = workspace.bytes(size.backend);
        if (size.bytes > held) needed = add_saturating(needed, size.bytes - held);
    }
    if (needed == 0) return true;
    const int64_t available = sd_available_ram_bytes();
    if (available < 0 || needed <= static_cast<uint64_t>(available)) return true;
    const sd::GraphWatchScope* watch = sd::current_graph_watch();
    const std::string what = watch != nullptr && !watch->label().empty() ? " for " + watch->label() : "";
    const auto [need, left] = memory_amounts(needed, static_cast<uint64_t>(available));
    LOG_ERROR("the %s needs %s of working memory%s, but only %s are free", describe().c_str(), need.c_str(),
              what.c_str(), left.c_str());
    return false;
}

bool GGMLRunner::execute_segment(ggml_cgraph* gf, int n_threads) {
    const std::string desc = describe();
    if (n_threads <= 0) n_threads = sd::graph_default_threads(gf, sd_get_num_physical_cores());
    if (sd_backend_is_cpu(runtime_backend)) sd_backend_cpu_set_n_threads(runtime_backend, n_threads);
    if (workspace.cpu_backend() != nullptr) sd_backend_cpu_set_n_threads(workspace.cpu_backend(), n_threads);
    sd::NodeWatch watch(sd::current_graph_watch(), ggml_graph_n_nodes(gf), runtime_backend, workspace.cpu_backend());
    ggml_status status = GGML_STATUS_SUCCESS;
    if (watch.stop_before_start()) {
        status = GGML_STATUS_ABORTED;
    } else if (workspace.scheduler() != nullptr) {
        if (sd_get_backend_eval_callback() != nullptr && !eval_callback_warned) {
            LOG_WARN("%s: eval callback is not supported with the backend scheduler; ignoring", desc.c_str());
            eval_callback_warned = true;
        }
        status = ggml_backend_sched_graph_compute(workspace.scheduler(), gf);
    } else {
        status = sd_backend_graph_compute_with_eval_callback(runtime_backend, gf, sd_get_backend_eval_callback(),
                                                             sd_get_backend_eval_callback_data());
    }
    workspace.synchronize();
    if (status == GGML_STATUS_ABORTED) {
        last_status = status;
        LOG_INFO("%s compute stopped on request", desc.c_str());
        return false;
    }
    if (status != GGML_STATUS_SUCCESS) {
        last_status = status;
        LOG_ERROR("%s compute failed: %s", desc.c_str(), ggml_status_to_string(status));
        return false;
    }
    if (!debug_tensors.empty()) {
        std::unordered_set<const ggml_tensor*> members;
        for (int i = 0; i < gf->n_leafs; ++i) members.insert(gf->leafs[i]);
        for (int i = 0; i < gf->n_nodes; ++i) members.insert(gf->nodes[i]);
        for (const auto& entry : debug_tensors) {
            ggml_tensor* t = entry.first;
            if (t == nullptr || members.count(t) == 0) continue;
            if (buffer_missing(t)) {
                LOG_WARN("%s skip debug tensor '%s': tensor buffer not set", desc.c_str(), entry.second.c_str());
                continue;
            }
            if (t->type != GGML_TYPE_F32) {
                LOG_WARN("%s skip debug tensor '%s': only GGML_TYPE_F32 is supported, got %s", desc.c_str(),
                         entry.second.c_str(), ggml_type_name(t->type));
                continue;
            }
            std::optional<sd::Tensor<float>> value = read_graph_tensor(t, "debug");
            if (!value) continue;
            std::string shape_text;
            for (size_t d = 0; d < value->shape().size(); ++d) {
                if (d > 0) shape_text += ", ";
                shape_text += std::to_string(value->shape()[d]);
            }
            std::fprintf(stderr, "%s: shape(%s)\n", entry.second.c_str(), shape_text.c_str());
            int64_t ne[4] = {1, 1, 1, 1};
            for (size_t d = 0; d < value->shape().size() && d < 4; ++d) ne[d] = value->shape()[d];
            auto shown = [](int64_t idx, int64_t extent) { return idx < 3 || idx >= extent - 3; };
            for (int64_t i = 0; i < ne[3]; ++i) {
                if (!shown(i, ne[3])) continue;
                for (int64_t j = 0; j < ne[2]; ++j) {
                    if (!shown(j, ne[2])) continue;
                    for (int64_t k = 0; k < ne[1]; ++k) {
                        if (!shown(k, ne[1])) continue;
                        for (int64_t l = 0; l < ne[0]; ++l) {
                            if (!shown(l, ne[0])) continue;
                            const int64_t idx = l + ne[0] * (k + ne[1] * (j + ne[2] * i));
                            std::fprintf(stderr, "  [%lld, %lld, %lld, %lld] = ", static_cast<long long>(i),
                                        static_cast<long long>(j), static_cast<long long>(k), static_cast<long long>(l));
                            std::fprintf(stderr, "%f\n", static_cast<double>(value->data()[idx]));
                            std::fflush(stderr);
                        }
                    }
                }
            }
        }
    }
    return true;
}

bool GGMLRunner::assign_graph_cut_layer_split_backends(ggml_cgraph* gf) {
    layer_split_node_backends.clear();
    if (!graph_cut_layer_split_enabled) return true;
    const std::string desc = describe();
    if (extra_runtime_backends.empty()) {
        LOG_ERROR("%s graph-cut layer split requires multiple runtime backends", desc.c_str());
        return false;
    }
    sd::ggml_graph_cut::Plan& plan = resolve_graph_cut_plan(gf);
    auto manager                   = residency_manager.lock();
    if (plan.valid && plan.has_cuts && plan.segments.size() >= 2) {
        std::vector<ggml_backend_t> backends{runtime_backend};
        for (ggml_backend_t b : extra_runtime_backends) {
            if (b != nullptr) backends.push_back(b);
        }
        if (!manager) {
            LOG_ERROR("%s weight manager is not set for graph-cut layer split", desc.c_str());
            return false;
        }
        sd::GraphCutLayerSplitAssignment assignment;
        if (!sd::partition_graph_cut_layer_split(desc, gf, plan, backends, graph_cut_layer_split_backend_vram_limits,
                                                 max_graph_vram_bytes, layer_split_param_backends,
                                                 [this](ggml_tensor* t) { return canonical_param_tensor(t); },
                                                 &assignment)) {
            return false;
        }
        for (size_t k = 0; k < backends.size(); ++k) {
            if (assignment.tensors[k].empty()) continue;
            if (!manager->assign_compute_backend(assignment.tensors[k], backends[k])) {
                LOG_ERROR("%s graph-cut layer split failed to assign params to %s", desc.c_str(),
                          sd::layer_split_backend_device_display_name(backends[k]).c_str());
                return false;
            }
        }
        layer_split_node_backends = std::move(assignment.node_backends);
        sd::log_graph_cut_layer_split_assignment(desc, backends, assignment);
        return true;
    }
    if (!manager) {
        LOG_ERROR("%s weight manager is not set for graph-cut layer split", desc.c_str());
        return false;
    }
    const std::vector<ggml_tensor*> used = collect_used_param_tensors(gf);
    const std::string primary            = sd::layer_split_backend_device_display_name(runtime_backend);
    if (!used.empty() && !manager->assign_compute_backend(used, runtime_backend)) {
        LOG_ERROR("%s graph-cut layer split failed to assign unmarked graph params to %s", desc.c_str(), primary.c_str());
        return false;
    }
    for (ggml_tensor* p : used) layer_split_param_backends[p] = runtime_backend;
    for (int i = 0; i < gf->n_nodes; ++i) layer_split_node_backends[gf->nodes[i]] = runtime_backend;
    const sd_log_level_t level = layer_split_fallback_warned ? SD_LOG_DEBUG : SD_LOG_WARN;
    log_printf(level, __FILE__, __LINE__,
               "%s graph-cut layer split: graph has no mark_graph_cut segments; using primary backend %s for %zu graph "
               "params",
               desc.c_str(), primary.c_str(), used.size());
    layer_split_fallback_warned = true;
    return true;
}

void GGMLRunner::pin_multi_device_nodes(ggml_backend_sched_t sched, ggml_cgraph* gf, ggml_cgraph* node_order) {
    if (sched == nullptr || gf == nullptr) return;
    ggml_backend_t current      = runtime_backend;
    ggml_backend_dev_t primary  = ggml_backend_get_device(runtime_backend);
    for (int i = 0; i < gf->n_nodes; ++i) {
        ggml_tensor* node      = gf->nodes[i];
        const ggml_tensor* key = node_order != nullptr && i < node_order->n_nodes ? node_order->nodes[i] : node;
        auto it                = layer_split_node_backends.find(key);
        if (it != layer_split_node_backends.end()) {
            current = it->second;
        } else {
            for (ggml_tensor* src : node->src) {
                if (src == nullptr) continue;
                ggml_backend_buffer_t buffer = sd::ggml_graph_cut::tensor_buffer(src);
                if (buffer == nullptr || ggml_backend_buffer_get_usage(buffer) != GGML_BACKEND_BUFFER_USAGE_WEIGHTS ||
                    ggml_backend_buffer_is_host(buffer)) {
                    continue;
                }
                ggml_backend_dev_t dev = ggml_backend_buft_get_device(ggml_backend_buffer_get_type(buffer));
                if (dev == nullptr) continue;
                if (dev == primary) {
                    current = runtime_backend;
                } else {
                    for (ggml_backend_t b : extra_runtime_backends) {
                        if (ggml_backend_get_device(b) == dev) {
                            current = b;
                            break;
                        }
                    }
                }
            }
        }
        if (node->op != GGML_OP_NONE && !is_pure_view(node->op) && ggml_backend_supports_op(current, node)) {
            ggml_backend_sched_set_tensor_backend(sched, node, current);
        }
    }
}
