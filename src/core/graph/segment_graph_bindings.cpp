/*
 * Lets the segments of one graph run in turn on the same tensor objects by editing them and
 * putting them back. The constructor records the original wiring, so it has to run before anything
 * is rewired. For each segment, reset comes first to undo the previous one and clear old storage,
 * then bind_cached_inputs points the inputs at their cached copies. Restoring covers wiring only;
 * buffer and data pointers are handled by reset.
 */
#include "core/graph/segment_graph_bindings.h"

#include "core/base/log.h"

namespace sd {

SegmentGraphBindings::SegmentGraphBindings(GraphCutTensorCache* cache_in, const ggml_graph_cut::Plan& plan,
                                           ggml_cgraph* graph)
    : cache(cache_in), graph_(graph) {
    GGML_ASSERT(graph_ != nullptr);
    for (int i = 0; i < graph_->n_nodes; ++i) {
        ggml_tensor* node = graph_->nodes[i];
        NodeState state{node->op, {}, node->view_src, node->flags};
        for (int s = 0; s < GGML_MAX_SRC; ++s) state.src[static_cast<size_t>(s)] = node->src[s];
        node_states.emplace(node, state);
    }
    for (const ggml_graph_cut::Segment& segment : plan.segments) {
        for (const ggml_graph_cut::Segment::InputRef& in : segment.inputs) {
            if (in.kind != 0) continue;
            ggml_tensor* t = ggml_graph_cut::input_tensor(graph_, in);
            // Only inputs that already own storage are recorded. For the others reset clears the
            // pointers, so storage from an earlier segment is not taken for theirs.
            if (t == nullptr || t->buffer == nullptr) continue;
            leaf_bindings.emplace(t, LeafBinding{t->buffer, t->data, t->extra});
        }
    }
}

SegmentGraphBindings::~SegmentGraphBindings() { restore(); }

void SegmentGraphBindings::restore() {
    for (auto& entry : node_states) {
        ggml_tensor* node = entry.first;
        const NodeState& state = entry.second;
        node->op               = state.op;
        for (int s = 0; s < GGML_MAX_SRC; ++s) node->src[s] = state.src[static_cast<size_t>(s)];
        node->view_src = state.view_src;
        node->flags    = state.flags;
    }
}

void SegmentGraphBindings::reset(const ggml_graph_cut::Segment& segment) {
    // Has to come first: the previous segment may have stripped sources and view sources that this
    // one needs in their original form.
    restore();
    replaced_view_sources.clear();
    for (const ggml_graph_cut::Segment::InputRef& in : segment.inputs) {
        ggml_tensor* t = ggml_graph_cut::input_tensor(graph_, in);
        if (t == nullptr) continue;
        if (in.kind == 0) {
            auto it = leaf_bindings.find(t);
            if (it != leaf_bindings.end()) {
                t->buffer = it->second.buffer;
                t->data   = it->second.data;
                t->extra  = it->second.extra;
            } else {
                t->buffer = nullptr;
                t->data   = nullptr;
                t->extra  = nullptr;
            }
        } else if (in.kind == 1) {
            t->buffer = nullptr;
            t->data   = nullptr;
            t->extra  = nullptr;
        }
    }
    for (int32_t n : segment.nodes) {
        if (n < 0 || n >= graph_->n_nodes) continue;
        ggml_tensor* node = graph_->nodes[n];
        // Addresses left from an earlier segment would make the graph allocator treat the node as
        // already allocated.
        node->buffer      = nullptr;
        node->data        = nullptr;
        node->extra       = nullptr;
    }
}

bool SegmentGraphBindings::bind_cached_inputs(const ggml_graph_cut::Segment& segment, const char* label) {
    for (const ggml_graph_cut::Segment::InputRef& in : segment.inputs) {
        if (in.kind != 1) continue;
        ggml_tensor* t = ggml_graph_cut::input_tensor(graph_, in);
        if (t == nullptr) continue;
        ggml_tensor* copy = cache->get(in.name);
        // The value must have been captured by an earlier segment and not pruned since. Inputs
        // rebound before the failure stay so until the next restore.
        if (copy == nullptr) {
            LOG_ERROR("%s missing graph cut cache tensor: %s", label ? label : "", in.name.c_str());
            return false;
        }
        if (t->view_src != nullptr) {
            replaced_view_sources[t->view_src] = copy;
            t->view_src = copy;
            t->buffer   = nullptr;
            // The cached copy holds the whole view source, so the view's offset still applies:
            // with view_offs 256 the data starts 256 bytes into the copy. The buffer stays null
            // because a view's buffer is found through view_src.
            t->data     = copy->data != nullptr ? static_cast<char*>(copy->data) + t->view_offs : nullptr;
        } else {
            t->buffer = copy->buffer;
            t->data   = copy->data;
        }
        t->extra = copy->extra;
        // Without an operation and sources the tensor is plain data, so this segment does not
        // reach back into the nodes that computed it.
        t->op    = GGML_OP_NONE;
        for (int s = 0; s < GGML_MAX_SRC; ++s) t->src[s] = nullptr;
    }
    for (int32_t n : segment.nodes) {
        if (n < 0 || n >= graph_->n_nodes) continue;
        ggml_tensor* node      = graph_->nodes[n];
        const NodeState& state = node_states.at(node);
        if (state.view_src == nullptr) continue;
        // Other views of a replaced source must follow it to the copy. The lookup uses the
        // recorded view source, which is the key stored above. Views of an input that is not
        // itself a view need no change, since that input now carries the copy's buffer and data.
        auto it = replaced_view_sources.find(state.view_src);
        if (it != replaced_view_sources.end()) node->view_src = it->second;
    }
    return true;
}

}  // namespace sd
