// Rewires the full graph so that one segment can be built and run on its own: cut outputs of
// earlier segments become plain data tensors bound to their cached copies, and every node's
// operation, sources, view source and flags are put back afterwards (also on destruction).
#pragma once

#include <array>
#include <unordered_map>
#include <unordered_set>

#include "core/graph/ggml_graph_cut.h"
#include "core/graph/runner_cache.h"
#include "ggml.h"

namespace sd {

class SegmentGraphBindings {
public:
    SegmentGraphBindings(GraphCutTensorCache* cache, const ggml_graph_cut::Plan& plan, ggml_cgraph* graph);
    ~SegmentGraphBindings();
    SegmentGraphBindings(const SegmentGraphBindings&)            = delete;
    SegmentGraphBindings& operator=(const SegmentGraphBindings&) = delete;

    void reset(const ggml_graph_cut::Segment& segment);
    bool bind_cached_inputs(const ggml_graph_cut::Segment& segment, const char* label);
    void restore();

private:
    struct LeafBinding {
        ggml_backend_buffer_t buffer;
        void* data;
        void* extra;
    };
    struct NodeState {
        ggml_op op;
        std::array<ggml_tensor*, GGML_MAX_SRC> src;
        ggml_tensor* view_src;
        int32_t flags;
    };

    GraphCutTensorCache* cache;
    ggml_cgraph* graph_;
    std::unordered_map<ggml_tensor*, LeafBinding> leaf_bindings;
    std::unordered_map<ggml_tensor*, NodeState> node_states;
    std::unordered_map<ggml_tensor*, ggml_tensor*> replaced_view_sources;
};

}  // namespace sd
