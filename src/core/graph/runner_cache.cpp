/*
 * Copies tensor values out of a graph's memory into buffers of their own, so that they survive
 * when that memory is reused. In RunnerCache a value passes from staged_ through pending_ to
 * entries_, and get sees only the last of these, so a failed run leaves the earlier values in
 * place. GraphCutTensorCache has no such steps: capture writes straight to entries_, and prune
 * drops what is no longer wanted. Both build their entries with CachedTensor::copy. The size
 * estimates select tensors by the same tests as the captures, so the two must change together.
 */
#include "core/graph/runner_cache.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/base/log.h"
#include "ggml-alloc.h"

namespace sd {

namespace ggml_graph_cut {

ggml_backend_buffer_t tensor_buffer(const ggml_tensor* tensor) {
    if (tensor == nullptr) return nullptr;
    return tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
}

// Steps back through first sources while the storage has no buffer and the source matches in
// element count and bytes. If it can go no further it returns a tensor without a buffer, which
// CachedTensor::copy rejects with -1. For a view the result is the whole view source, so a reader
// of the copy must add the view's offset.
ggml_tensor* cache_source_tensor(ggml_tensor* tensor) {
    ggml_tensor* t = tensor;
    while (t != nullptr) {
        ggml_tensor* s    = t->view_src != nullptr ? t->view_src : t;
        ggml_tensor* src0 = t->src[0];
        if (s->buffer == nullptr && src0 != nullptr && ggml_nelements(src0) == ggml_nelements(t) &&
            ggml_nbytes(src0) == ggml_nbytes(t)) {
            t = src0;
            continue;
        }
        return s;
    }
    return nullptr;
}

size_t cache_tensor_bytes(const ggml_tensor* tensor) {
    if (tensor == nullptr) return 0;
    return ggml_nbytes(tensor->view_src != nullptr ? tensor->view_src : tensor);
}

}  // namespace ggml_graph_cut

namespace {

using ggml_graph_cut::add_saturating;

// Staged tensors are looked up here by address, because a staged tensor need not belong to the
// graph at hand.
std::unordered_set<const ggml_tensor*> graph_members(ggml_cgraph* graph) {
    std::unordered_set<const ggml_tensor*> members;
    members.reserve(static_cast<size_t>(graph->n_nodes + graph->n_leafs));
    for (int i = 0; i < graph->n_nodes; ++i) members.insert(graph->nodes[i]);
    for (int i = 0; i < graph->n_leafs; ++i) members.insert(graph->leafs[i]);
    return members;
}

uint64_t aligned_alloc_size(ggml_backend_buffer_type_t buft, const ggml_tensor* t) {
    const uint64_t size  = ggml_backend_buft_get_alloc_size(buft, t);
    const uint64_t align = ggml_backend_buft_get_alignment(buft);
    // Avoids a modulo by zero and needless rounding. Otherwise the size is rounded up: 100 bytes
    // at alignment 32 leave a remainder of 4, so 28 are added to give 128.
    if (align <= 1) return size;
    const uint64_t rem = size % align;
    return rem == 0 ? size : add_saturating(size, align - rem);
}

uint64_t device_bytes(const std::map<std::string, std::unique_ptr<CachedTensor>>& entries, ggml_backend_dev_t device) {
    uint64_t total = 0;
    for (const auto& entry : entries) {
        ggml_backend_buffer_t buffer = entry.second->buffer;
        // Host buffers take no device memory and are left out. What is counted is the size of the
        // allocated buffer, which may exceed the tensor's bytes.
        if (buffer == nullptr || ggml_backend_buffer_is_host(buffer)) continue;
        if (ggml_backend_buft_get_device(ggml_backend_buffer_get_type(buffer)) != device) continue;
        total = add_saturating(total, ggml_backend_buffer_get_size(buffer));
    }
    return total;
}

}  // namespace

// The tensor's description lives in ctx and its data in buffer, so it needs no release of its own.
// The null checks let copy return early with a half-built object.
CachedTensor::~CachedTensor() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
}

std::unique_ptr<CachedTensor> CachedTensor::copy(ggml_backend_t backend, const std::string& name, ggml_tensor* source,
                                                 int* status) {
    int local     = -1;
    // The status is set ahead of the steps it covers, so every early return below already carries
    // the right code. The local stands in when the caller passes no status.
    int& out      = status != nullptr ? *status : local;
    out           = -1;
    if (source == nullptr || ggml_graph_cut::tensor_buffer(source) == nullptr) return nullptr;
    out = -2;
    auto cached           = std::make_unique<CachedTensor>();
    // The last field turns off data allocation in the context, which holds only tensor
    // descriptions. The data comes from the back end buffer allocated below.
    ggml_init_params params = {2 * ggml_tensor_overhead(), nullptr, true};
    cached->ctx           = ggml_init(params);
    if (cached->ctx == nullptr) return nullptr;
    cached->tensor = ggml_new_tensor(cached->ctx, source->type, GGML_MAX_DIMS, source->ne);
    if (cached->tensor == nullptr) return nullptr;
    // The strides must be set before allocation, because ggml_nbytes depends on them. With equal
    // strides the copy has the source's byte layout, gaps included.
    for (int d = 0; d < GGML_MAX_DIMS; ++d) cached->tensor->nb[d] = source->nb[d];
    ggml_set_name(cached->tensor, name.c_str());
    cached->buffer = ggml_backend_alloc_ctx_tensors(cached->ctx, backend);
    if (cached->buffer == nullptr || cached->tensor->data == nullptr) return nullptr;
    const size_t bytes = ggml_nbytes(source);
    // Views and tensors with gaps go through host memory as one raw byte range, so the layout is
    // kept and nothing is repacked.
    if (source->view_src == nullptr && ggml_is_contiguous(source) && source->buffer != nullptr) {
        ggml_backend_tensor_copy(source, cached->tensor);
    } else {
        std::vector<unsigned char> host(bytes, 0);
        ggml_backend_tensor_get(source, host.data(), 0, bytes);
        ggml_backend_tensor_set(cached->tensor, host.data(), 0, bytes);
    }
    out = 0;
    return cached;
}

void RunnerCache::stage(const std::string& name, ggml_tensor* tensor) {
    if (tensor == nullptr) return;
    // The output flag stops the graph allocator from reusing this tensor's memory for later nodes,
    // so it has to be set before the graph is allocated.
    ggml_set_output(tensor);
    staged_[name] = tensor;
}

int RunnerCache::capture(ggml_cgraph* graph) {
    if (staged_.empty()) return 0;
    const auto members = graph_members(graph);
    for (const auto& output : staged_) {
        // A name already pending is not copied again, so within one run the first captured value
        // stays. Tensors of other graphs remain staged for a later call.
        if (pending_.count(output.first) != 0 || members.count(output.second) == 0) continue;
        GGML_ASSERT(ggml_is_contiguous(output.second));
        int status  = 0;
        auto copied = CachedTensor::copy(backend_, output.first, output.second, &status);
        // Copies made before the failure stay in pending_ until graph_end or clear drops them.
        if (!copied) return status;
        pending_[output.first] = std::move(copied);
    }
    ggml_backend_synchronize(backend_);
    return 0;
}

void RunnerCache::graph_end(bool commit) {
    if (commit) {
        // A committed value replaces the entry of the same name; entries not captured in this run
        // stay.
        for (auto& entry : pending_) entries_[entry.first] = std::move(entry.second);
    }
    // Must follow the move at once: the moved pointers are now null, and resident_bytes
    // dereferences every pending entry.
    pending_.clear();
    staged_.clear();
}

void RunnerCache::clear() {
    pending_.clear();
    staged_.clear();
    entries_.clear();
}

// The cache keeps ownership. The pointer is valid until a commit replaces the entry or clear
// removes it.
ggml_tensor* RunnerCache::get(const std::string& name) const {
    auto it = entries_.find(name);
    return it != entries_.end() ? it->second->tensor : nullptr;
}

// Foretells what the next capture of this graph would allocate, in aligned sizes of the default
// buffer type. Names already pending cost nothing more.
uint64_t RunnerCache::pending_bytes(ggml_cgraph* graph) const {
    if (staged_.empty() || graph == nullptr) return 0;
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend_);
    if (buft == nullptr) return 0;
    const auto members = graph_members(graph);
    uint64_t total     = 0;
    for (const auto& output : staged_) {
        if (pending_.count(output.first) != 0 || members.count(output.second) == 0) continue;
        total = add_saturating(total, aligned_alloc_size(buft, output.second));
    }
    return total;
}

uint64_t RunnerCache::resident_bytes(ggml_backend_dev_t device) const {
    // Between capture and graph_end the old and the new value of one name both hold memory, so
    // both maps count.
    return add_saturating(device_bytes(entries_, device), device_bytes(pending_, device));
}

int GraphCutTensorCache::capture(ggml_cgraph* graph, const ggml_graph_cut::Segment& segment, const char* label) {
    if (segment.outputs.empty()) {
        // Waits even with nothing to copy, so both successful paths return with the back end's
        // queued work finished.
        ggml_backend_synchronize(backend_);
        return 0;
    }
    size_t count   = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < segment.outputs.size(); ++i) {
        ggml_tensor* node = ggml_graph_cut::output_tensor(graph, segment, i);
        // Only cut tensors that are still needed after this segment are worth a copy; live_after
        // is matched by tensor name.
        if (!ggml_graph_cut::is_graph_cut_tensor(node) || segment.live_after.count(node->name) == 0) continue;
        int status  = 0;
        auto copied = CachedTensor::copy(backend_, node->name, ggml_graph_cut::cache_source_tensor(node), &status);
        if (!copied) {
            LOG_ERROR("%s failed to capture graph cut tensor: %s", label ? label : "", node->name);
            return status;
        }
        bytes = add_saturating(bytes, ggml_backend_buffer_get_size(copied->buffer));
        entries_[node->name] = std::move(copied);
        ++count;
    }
    ggml_backend_synchronize(backend_);
    if (count > 0) {
        LOG_TRACE("%s graph cut cache added %6.2f MB (%zu tensors)", label ? label : "",
                  static_cast<double>(bytes) / 1048576.0, count);
    }
    return 0;
}

ggml_tensor* GraphCutTensorCache::get(const std::string& name) const {
    auto it = entries_.find(name);
    return it != entries_.end() ? it->second->tensor : nullptr;
}

void GraphCutTensorCache::prune(const std::unordered_set<std::string>& keep) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (keep.count(it->first) == 0) {
            // erase returns the next valid position; advancing the erased iterator would be
            // undefined.
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

uint64_t GraphCutTensorCache::estimate_output_bytes(ggml_cgraph* graph, const ggml_graph_cut::Segment& segment) const {
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend_);
    // An unknown size reads as too large to fit here, whereas pending_bytes answers 0 in the same
    // case.
    if (buft == nullptr) return UINT64_MAX;
    uint64_t total = 0;
    for (size_t i = 0; i < segment.outputs.size(); ++i) {
        ggml_tensor* node = ggml_graph_cut::output_tensor(graph, segment, i);
        if (!ggml_graph_cut::is_graph_cut_tensor(node) || segment.live_after.count(node->name) == 0) continue;
        // Sizes the tensor that capture will copy, so a small view counts with its whole source.
        ggml_tensor* source = ggml_graph_cut::cache_source_tensor(node);
        if (source != nullptr) total = add_saturating(total, aligned_alloc_size(buft, source));
    }
    return total;
}

uint64_t GraphCutTensorCache::resident_bytes(ggml_backend_dev_t device) const { return device_bytes(entries_, device); }

}  // namespace sd
