// Tensor values that outlive one graph run: owned copies in buffers of the runner's back end.
// RunnerCache keeps named outputs from one compute to the next (staged while a graph is built,
// captured after it runs, committed when the compute succeeds); GraphCutTensorCache keeps the
// outputs of earlier segments that later segments of the same run read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace sd {

namespace ggml_graph_cut {
// The buffer of the tensor's view source for a view, else its own.
ggml_backend_buffer_t tensor_buffer(const ggml_tensor* tensor);
// The tensor whose storage holds the value (a view's source; through a buffer-less same-size
// first source).
ggml_tensor* cache_source_tensor(ggml_tensor* tensor);
size_t cache_tensor_bytes(const ggml_tensor* tensor);
}  // namespace ggml_graph_cut

struct CachedTensor {
    ggml_context* ctx            = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* tensor          = nullptr;

    CachedTensor() = default;
    ~CachedTensor();
    CachedTensor(const CachedTensor&)            = delete;
    CachedTensor& operator=(const CachedTensor&) = delete;

    // Status 0 on success, -1 when the source has no buffer, -2 when memory cannot be had.
    static std::unique_ptr<CachedTensor> copy(ggml_backend_t backend, const std::string& name, ggml_tensor* source,
                                              int* status);
};

class RunnerCache {
public:
    explicit RunnerCache(ggml_backend_t backend) : backend_(backend) {}

    void stage(const std::string& name, ggml_tensor* tensor);
    int capture(ggml_cgraph* graph);
    void graph_end(bool commit);
    void clear();
    ggml_tensor* get(const std::string& name) const;
    uint64_t pending_bytes(ggml_cgraph* graph) const;
    uint64_t resident_bytes(ggml_backend_dev_t device) const;

    const std::map<std::string, ggml_tensor*>& staged() const { return staged_; }
    size_t entry_count() const { return entries_.size(); }
    size_t pending_count() const { return pending_.size(); }

private:
    ggml_backend_t backend_;
    std::map<std::string, std::unique_ptr<CachedTensor>> entries_;
    std::map<std::string, std::unique_ptr<CachedTensor>> pending_;
    std::map<std::string, ggml_tensor*> staged_;
};

class GraphCutTensorCache {
public:
    explicit GraphCutTensorCache(ggml_backend_t backend) : backend_(backend) {}

    int capture(ggml_cgraph* graph, const ggml_graph_cut::Segment& segment, const char* label);
    ggml_tensor* get(const std::string& name) const;
    void prune(const std::unordered_set<std::string>& keep);
    uint64_t estimate_output_bytes(ggml_cgraph* graph, const ggml_graph_cut::Segment& segment) const;
    uint64_t resident_bytes(ggml_backend_dev_t device) const;
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }

private:
    ggml_backend_t backend_;
    std::map<std::string, std::unique_ptr<CachedTensor>> entries_;
};

}  // namespace sd
