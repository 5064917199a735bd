// Multi-back-end scheduler: assigns every node to a back end (user choice, then where its
// weights live, then the first back end in priority order that supports it), cuts the graph into
// runs of nodes on the same back end, stages inputs that live elsewhere into copies on the run's
// back end, allocates all compute memory with one graph allocator and runs the runs in order.

#include "ggml-backend.h"
#include "ggml-backend-impl.h"
#include "ggml-impl.h"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// One run of nodes for a single back end. The range is half open, from i_start up to but not
// including i_end, and indexes the caller's graph, so a split means nothing without the graph it
// was cut from.
struct split {
    int backend_id;
    int i_start;
    int i_end;
    std::vector<std::pair<struct ggml_tensor *, struct ggml_tensor *>> inputs; // (original, copy)
};

} // namespace

// State for one graph at a time. The ctx owns both the input copies and alloc_graph, so freeing it
// invalidates the pointers in splits, patched and alloc_graph together. The galloc outlives
// resets, which lets its buffers serve later graphs.
struct ggml_backend_sched {
    std::vector<ggml_backend_t> backends;
    std::vector<ggml_backend_buffer_type_t> bufts;
    ggml_gallocr_t galloc = nullptr;
    size_t graph_size = 0;

    // Set by the caller and kept across splitting until a reset, whereas assignment below is
    // rebuilt from nothing by each split.
    std::unordered_map<const struct ggml_tensor *, int> user_assignment;
    std::unordered_map<const struct ggml_tensor *, int> assignment;

    std::vector<split> splits;
    struct ggml_context * ctx = nullptr; // copies of split inputs
    struct ggml_cgraph * alloc_graph = nullptr;
    // Runs parallel to the nodes of alloc_graph, not to those of the caller's graph, because the
    // input copies are entries too.
    std::vector<int> node_ids;
    std::vector<int> leaf_ids;
    // Node sources that read staged copies. They point at the copies only inside the
    // scheduler's own calls (allocation and compute), so a caller may free its graph
    // before resetting the scheduler.
    struct patch {
        // Address of an entry in a node's src array. It may be written only while that node is
        // still alive.
        struct ggml_tensor ** slot;
        struct ggml_tensor * original;
        struct ggml_tensor * copy;
    };
    std::vector<patch> patched;
    bool patches_applied = false;

    bool is_alloc = false;
    ggml_backend_sched_eval_callback callback = nullptr;
    void * callback_user_data = nullptr;
};

// Exact matches are tried over all back ends before mere usability. With one pass, a first back
// end that can also read host memory would claim weights that sit in the CPU's own buffer type.
// Returns -1 for a null buffer or when no back end can use it, so callers test for >= 0.
static int backend_of_buffer(ggml_backend_sched_t sched, ggml_backend_buffer_t buffer) {
    if (buffer == nullptr) return -1;
    // weights: the first back end whose buffer type matches, else the first that can use it
    for (size_t i = 0; i < sched->backends.size(); i++) {
        if (sched->bufts[i] == buffer->buft) return (int) i;
    }
    for (size_t i = 0; i < sched->backends.size(); i++) {
        if (ggml_backend_supports_buft(sched->backends[i], buffer->buft)) return (int) i;
    }
    return -1;
}

// A view has no memory of its own, so the buffer that counts is that of the tensor it looks into.
static ggml_backend_buffer_t buffer_of(const struct ggml_tensor * t) {
    return t->view_src ? t->view_src->buffer : t->buffer;
}

extern "C" ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t * backends, ggml_backend_buffer_type_t * bufts, int n_backends,
                                                       size_t graph_size, bool parallel, bool op_offload) {
    (void) parallel;
    (void) op_offload;
    // The order of the array is the priority order, and an index into it is the back end id used
    // throughout the scheduler.
    GGML_ASSERT(n_backends > 0 && n_backends <= 16);
    // The last back end has to be the CPU because assign_node falls back to it when no back end
    // reports support for a node.
    GGML_ASSERT(ggml_backend_dev_type(ggml_backend_get_device(backends[n_backends - 1])) == GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_sched_t sched = new ggml_backend_sched();
    for (int i = 0; i < n_backends; i++) {
        sched->backends.push_back(backends[i]);
        ggml_backend_buffer_type_t buft = bufts ? bufts[i] : ggml_backend_get_default_buffer_type(backends[i]);
        GGML_ASSERT(ggml_backend_supports_buft(backends[i], buft));
        sched->bufts.push_back(buft);
    }
    // One buffer type per back end, in the same order, so a back end id doubles as the allocator's
    // buffer id. The node_ids and leaf_ids arrays and the buffer size query depend on this.
    sched->galloc = ggml_gallocr_new_n(sched->bufts.data(), n_backends);
    sched->graph_size = graph_size;
    return sched;
}

static void sched_apply_patches(ggml_backend_sched_t sched) {
    // The flag makes apply and undo idempotent, so callers need not know which state the graph is
    // in.
    if (sched->patches_applied) return;
    for (auto & p : sched->patched) *p.slot = p.copy;
    sched->patches_applied = true;
}

static void sched_undo_patches(ggml_backend_sched_t sched) {
    if (!sched->patches_applied) return;
    // Walks backwards as the exact inverse of applying: if a slot were recorded twice, its
    // earliest original would win.
    for (auto it = sched->patched.rbegin(); it != sched->patched.rend(); ++it) *it->slot = it->original;
    sched->patches_applied = false;
}

static void sched_clear_splits(ggml_backend_sched_t sched) {
    // Has to come first: the copies live in ctx, and nodes still pointing at them after ggml_free
    // would dangle. When the patches are already undone, this does not touch the caller's graph,
    // which may be gone by then.
    sched_undo_patches(sched);
    sched->patched.clear();
    sched->splits.clear();
    sched->assignment.clear();
    ggml_free(sched->ctx);
    sched->ctx = nullptr;
    sched->alloc_graph = nullptr;
}

extern "C" void ggml_backend_sched_free(ggml_backend_sched_t sched) {
    if (sched == nullptr) return;
    sched_clear_splits(sched);
    ggml_gallocr_free(sched->galloc);
    delete sched;
}

// Needed between two allocations, since ggml_backend_sched_alloc_graph asserts that none is
// active. It also forgets the caller's tensor assignments, which must be set again for the next
// graph.
extern "C" void ggml_backend_sched_reset(ggml_backend_sched_t sched) {
    sched_clear_splits(sched);
    sched->user_assignment.clear();
    sched->is_alloc = false;
}

// Tries the rules from strongest to weakest and returns at the first that fits. It looks up the
// assignments of the sources, so nodes must be passed in graph order, with producers before
// consumers.
static int assign_node(ggml_backend_sched_t sched, struct ggml_tensor * node) {
    auto u = sched->user_assignment.find(node);
    if (u != sched->user_assignment.end()) return u->second;
    const int n = (int) sched->backends.size();
    // views follow their source
    if (ggml_op_is_view(node->op) && node->src[0]) {
        auto it = sched->assignment.find(node->src[0]);
        if (it != sched->assignment.end()) return it->second;
        const int b = backend_of_buffer(sched, buffer_of(node->src[0]));
        if (b >= 0) return b;
    }
    // where the weights live
    for (int j = 0; j < GGML_MAX_SRC; j++) {
        const struct ggml_tensor * s = node->src[j];
        if (s == nullptr) continue;
        ggml_backend_buffer_t buf = buffer_of(s);
        if (buf && ggml_backend_buffer_get_usage(buf) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS) {
            const int b = backend_of_buffer(sched, buf);
            // If the weight's back end cannot run the operation, the search goes on to the next
            // source instead of giving up on weights.
            if (b >= 0 && ggml_backend_supports_op(sched->backends[b], node)) return b;
        }
    }
    // the first source's back end, if it can run the node
    for (int j = 0; j < GGML_MAX_SRC; j++) {
        const struct ggml_tensor * s = node->src[j];
        if (s == nullptr) continue;
        auto it = sched->assignment.find(s);
        if (it != sched->assignment.end() && ggml_backend_supports_op(sched->backends[it->second], node)) return it->second;
    }
    for (int b = 0; b < n; b++) {
        if (ggml_backend_supports_op(sched->backends[b], node)) return b;
    }
    return n - 1;
}

extern "C" void ggml_backend_sched_split_graph(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    sched_clear_splits(sched);
    // Bounds the graph by the size promised at creation: a graph_size of 2048 admits up to 4112
    // nodes and leafs together. A graph_size of 0 turns the check off.
    GGML_ASSERT((size_t)(graph->n_nodes + graph->n_leafs) <= sched->graph_size * 2 + 16 || sched->graph_size == 0);

    for (int i = 0; i < graph->n_leafs; i++) {
        struct ggml_tensor * leaf = graph->leafs[i];
        auto u = sched->user_assignment.find(leaf);
        int b = u != sched->user_assignment.end() ? u->second : backend_of_buffer(sched, buffer_of(leaf));
        // A leaf with neither a user choice nor a usable buffer stays out of the map on purpose;
        // the absence is what marks it for the consumer pass below.
        if (b >= 0) sched->assignment[leaf] = b;
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        int b = assign_node(sched, node);
        if (node->buffer != nullptr || (node->view_src && node->view_src->buffer)) {
            // an allocated node keeps its memory's back end when that one can run it
            const int mb = backend_of_buffer(sched, buffer_of(node));
            if (mb >= 0 && ggml_backend_supports_op(sched->backends[mb], node)) b = mb;
        }
        sched->assignment[node] = b;
    }
    // leafs without memory go with their first consumer
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * s = node->src[j];
            if (s && sched->assignment.find(s) == sched->assignment.end()) {
                sched->assignment[s] = sched->assignment[node];
            }
        }
    }

    // runs of consecutive nodes on the same back end
    for (int i = 0; i < graph->n_nodes; i++) {
        const int b = sched->assignment[graph->nodes[i]];
        // Nodes are not reordered, so a back end can own several splits. Assignments 0, 0, 1, 0
        // give the ranges [0, 2), [2, 3) and [3, 4).
        if (sched->splits.empty() || sched->splits.back().backend_id != b) {
            sched->splits.push_back({b, i, i + 1, {}});
        } else {
            sched->splits.back().i_end = i + 1;
        }
    }

    // inputs that live on (or are produced by) another back end get a copy
    size_t n_copies = 0;
    // Upper bound that counts each source slot as if it needed a copy of its own.
    for (int i = 0; i < graph->n_nodes; i++) n_copies += GGML_MAX_SRC;
    // The final true is no_alloc: the context holds only tensor and graph metadata, and the copies
    // get their data from the graph allocator.
    struct ggml_init_params params = {ggml_tensor_overhead() * (n_copies + 16) + ggml_graph_overhead_custom(graph->n_nodes + n_copies + 16, false), nullptr, true};
    sched->ctx = ggml_init(params);

    for (auto & sp : sched->splits) {
        // Local to one split: two nodes of the split that read the same foreign tensor share one
        // copy and one transfer, while a later split makes a fresh copy even on the same back end.
        std::unordered_map<struct ggml_tensor *, struct ggml_tensor *> copies;
        ggml_backend_t be = sched->backends[sp.backend_id];
        for (int i = sp.i_start; i < sp.i_end; i++) {
            struct ggml_tensor * node = graph->nodes[i];
            // Views compute nothing, so their source needs no staging. A node that reads the view
            // is checked itself and copies the view if needed.
            if (ggml_op_is_view(node->op)) continue;
            for (int j = 0; j < GGML_MAX_SRC; j++) {
                struct ggml_tensor * s = node->src[j];
                if (s == nullptr) continue;
                ggml_backend_buffer_t buf = buffer_of(s);
                bool foreign;
                if (buf) {
                    // Tensors with memory are judged by whether this back end can read the buffer
                    // type, not by assignment, so weights in a shared host buffer need no copy.
                    foreign = !ggml_backend_supports_buft(be, buf->buft);
                } else {
                    const struct ggml_tensor * root = s->view_src ? s->view_src : s;
                    auto it = sched->assignment.find(root);
                    // Without memory yet, only the planned back end is known. For a view, both its
                    // root and the view itself must be planned here, or it counts as foreign.
                    foreign = it != sched->assignment.end() && it->second != sp.backend_id;
                    if (s->view_src) {
                        auto it2 = sched->assignment.find(s);
                        if (it2 != sched->assignment.end() && it2->second != sp.backend_id) foreign = true;
                    }
                }
                if (!foreign) continue;
                struct ggml_tensor * copy;
                auto c = copies.find(s);
                if (c != copies.end()) {
                    copy = c->second;
                } else {
                    copy = ggml_dup_tensor(sched->ctx, s);
                    ggml_format_name(copy, "%s#%s", ggml_backend_name(be), s->name);
                    // the copy reads its original when the split starts: the allocator keeps the
                    // original alive until then and gives the copy memory only for its split
                    copy->src[0] = s;
                    copies[s] = copy;
                    sp.inputs.push_back({s, copy});
                    sched->assignment[copy] = sp.backend_id;
                }
                // Recorded per slot, not per copy: a tensor read by two nodes yields one inputs
                // entry but two patches.
                sched->patched.push_back({&node->src[j], s, copy});
                node->src[j] = copy;
                // Set at once so that a later undo acts on these slots. The patches stay in place
                // on return, because the allocator has to see nodes that read the copies.
                sched->patches_applied = true;
            }
        }
    }

    // allocation graph: every split's input copies as nodes just before the split's own nodes, so
    // a tensor that only a later split reads (through its copy) stays alive until that split
    size_t n_inputs = 0;
    for (const auto & sp : sched->splits) n_inputs += sp.inputs.size();
    const size_t size = (size_t) graph->n_nodes + (size_t) graph->n_leafs + n_inputs + 1;
    sched->alloc_graph = ggml_new_graph_custom(sched->ctx, size, false);
    struct ggml_cgraph * ag = sched->alloc_graph;
    sched->leaf_ids.clear();
    sched->node_ids.clear();
    // The arrays are filled directly, without a graph traversal, so the order stays exactly as
    // built here and matches the id vectors.
    for (int i = 0; i < graph->n_leafs; i++) {
        ag->leafs[ag->n_leafs++] = graph->leafs[i];
        // The map's operator[] inserts 0 for a missing key, so a leaf without usable memory that
        // no node reads goes to back end 0.
        sched->leaf_ids.push_back(sched->assignment[graph->leafs[i]]);
    }
    // Example: n0 and n1 run on back end 0 and n2 on back end 1 reads n1. The nodes become n0, n1,
    // copy of n1, n2 with ids 0, 0, 1, 1.
    for (const auto & sp : sched->splits) {
        for (const auto & in : sp.inputs) {
            ag->nodes[ag->n_nodes++] = in.second;
            sched->node_ids.push_back(sp.backend_id);
        }
        for (int i = sp.i_start; i < sp.i_end; i++) {
            ag->nodes[ag->n_nodes++] = graph->nodes[i];
            sched->node_ids.push_back(sched->assignment[graph->nodes[i]]);
        }
    }
}

// Plans the measure graph and sizes the buffers for it, then resets. The reset drops user
// assignments as well, so they have to be made again before the real graph is allocated.
extern "C" bool ggml_backend_sched_reserve(ggml_backend_sched_t sched, struct ggml_cgraph * measure_graph) {
    ggml_backend_sched_split_graph(sched, measure_graph);
    const bool ok = ggml_gallocr_reserve_n(sched->galloc, sched->alloc_graph, sched->node_ids.data(), sched->leaf_ids.data());
    ggml_backend_sched_reset(sched);
    return ok;
}

extern "C" void ggml_backend_sched_reserve_size(ggml_backend_sched_t sched, struct ggml_cgraph * measure_graph, size_t * sizes) {
    ggml_backend_sched_split_graph(sched, measure_graph);
    ggml_gallocr_reserve_n_size(sched->galloc, sched->alloc_graph, sched->node_ids.data(), sched->leaf_ids.data(), sizes);
    ggml_backend_sched_reset(sched);
}

// After success the graph must be the one later passed to compute, because the splits hold indexes
// into its nodes. A failed call leaves is_alloc false, so it can be repeated without a reset.
extern "C" bool ggml_backend_sched_alloc_graph(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    GGML_ASSERT(!sched->is_alloc);
    ggml_backend_sched_split_graph(sched, graph);
    const bool ok = ggml_gallocr_alloc_graph_n(sched->galloc, sched->alloc_graph, sched->node_ids.data(), sched->leaf_ids.data());
    // Comes before the result is checked so that the caller's graph gets its own sources back on
    // failure too.
    sched_undo_patches(sched);
    if (!ok) return false;
    sched->is_alloc = true;
    return true;
}

// Copies a (possibly strided) tensor into its contiguous copy on another back end.
static void stage_copy(struct ggml_tensor * src, struct ggml_tensor * dst) {
    if (ggml_is_contiguous(src)) {
        // Goes through host memory, so the two back ends need no direct path between them.
        std::vector<uint8_t> tmp(ggml_nbytes(src));
        ggml_backend_tensor_get(src, tmp.data(), 0, tmp.size());
        ggml_backend_tensor_set(dst, tmp.data(), 0, tmp.size());
        return;
    }
    // strided source: gather rows (every buffer of this library is addressable from the host)
    GGML_ASSERT(src->data != nullptr && dst->data != nullptr);
    const size_t rs = ggml_row_size(src->type, src->ne[0]);
    // Whole rows can be copied only if neighbouring elements touch. A transposed F32 view with ne
    // {3, 2} and nb {8, 4} fails this, so its elements are gathered singly from offsets 0, 8, 16,
    // then 4, 12, 20.
    const bool packed_rows = ggml_is_contiguous_rows(src) && (src->ne[0] == 1 || src->nb[0] == ggml_type_size(src->type));
    const size_t es = ggml_type_size(src->type);
    char * out = (char *) dst->data;
    for (int64_t i3 = 0; i3 < src->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < src->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < src->ne[1]; i1++) {
                // Strides locate the source row while out only moves forward, which packs the
                // result in the order the contiguous copy expects.
                const char * row = (const char *) src->data + i1 * src->nb[1] + i2 * src->nb[2] + i3 * src->nb[3];
                if (packed_rows) {
                    memcpy(out, row, rs);
                    out += rs;
                } else {
                    for (int64_t i0 = 0; i0 < src->ne[0]; i0++) {
                        memcpy(out, row + i0 * src->nb[0], es);
                        out += es;
                    }
                }
            }
}

// Needs the patches applied and the same graph that was split. The first failing status ends the
// run, leaving later splits uncomputed.
static enum ggml_status sched_compute_splits(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    for (auto & sp : sched->splits) {
        ggml_backend_t be = sched->backends[sp.backend_id];
        for (auto & in : sp.inputs) {
            // Done when the split starts and not earlier: the original may not be computed yet,
            // and the copy's memory may still serve another tensor.
            stage_copy(in.first, in.second);
        }
        if (sched->callback == nullptr) {
            // The view is cut from the caller's graph, not from alloc_graph, so the back end never
            // meets the copies as nodes to compute.
            struct ggml_cgraph gv = ggml_graph_view(graph, sp.i_start, sp.i_end);
            const enum ggml_status st = ggml_backend_graph_compute_async(be, &gv);
            if (st != GGML_STATUS_SUCCESS) return st;
            continue;
        }
        // eval callback: run up to each node the callback wants to see, then show it; every node
        // is asked, and only wanted nodes are shown
        int j0 = sp.i_start;
        while (j0 < sp.i_end) {
            int j1 = j0;
            bool need = sched->callback(graph->nodes[j1], true, sched->callback_user_data);
            // Nodes the callback declines are batched with the next wanted one. For nodes 0 to 4
            // with only 2 wanted, the first view covers 0 to 2 and node 2 is shown; the second
            // covers 3 and 4 and shows nothing.
            while (!need && j1 < sp.i_end - 1) {
                need = sched->callback(graph->nodes[++j1], true, sched->callback_user_data);
            }
            struct ggml_cgraph gv = ggml_graph_view(graph, j0, j1 + 1);
            const enum ggml_status st = ggml_backend_graph_compute_async(be, &gv);
            if (st != GGML_STATUS_SUCCESS) return st;
            // The callback may read the node's data, so the computation has to be finished before
            // it is called.
            ggml_backend_synchronize(be);
            // A false answer leaves only the loop over this split; the splits after it still run.
            if (need && !sched->callback(graph->nodes[j1], false, sched->callback_user_data)) break;
            j0 = j1 + 1;
        }
    }
    return GGML_STATUS_SUCCESS;
}

// Allocates on demand if the caller has not done so. Despite the name it returns only after
// waiting for all back ends, since the sources cannot be restored while a back end may still read
// them.
extern "C" enum ggml_status ggml_backend_sched_graph_compute_async(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    if (!sched->is_alloc) {
        if (!ggml_backend_sched_alloc_graph(sched, graph)) {
            return GGML_STATUS_ALLOC_FAILED;
        }
    }
    // Allocation ended by restoring the original sources, so the copies have to be put back for
    // the run.
    sched_apply_patches(sched);
    const enum ggml_status st = sched_compute_splits(sched, graph);
    // the graph reads the copies until every back end is done with it
    for (ggml_backend_t be : sched->backends) ggml_backend_synchronize(be);
    // The status was kept aside so that the graph is restored after a failed run as well.
    sched_undo_patches(sched);
    return st;
}

extern "C" enum ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    const enum ggml_status st = ggml_backend_sched_graph_compute_async(sched, graph);
    ggml_backend_sched_synchronize(sched);
    return st;
}

extern "C" void ggml_backend_sched_synchronize(ggml_backend_sched_t sched) {
    for (auto * b : sched->backends) ggml_backend_synchronize(b);
}

// The callback is asked in two ways: with true, whether it wants to see a node, and with false,
// after the node is computed, whether to go on. A null callback lets each split run as one piece.
extern "C" void ggml_backend_sched_set_eval_callback(ggml_backend_sched_t sched, ggml_backend_sched_eval_callback callback, void * user_data) {
    sched->callback = callback;
    sched->callback_user_data = user_data;
}

extern "C" int ggml_backend_sched_get_n_backends(ggml_backend_sched_t sched) { return (int) sched->backends.size(); }

extern "C" ggml_backend_t ggml_backend_sched_get_backend(ggml_backend_sched_t sched, int i) {
    GGML_ASSERT(i >= 0 && i < (int) sched->backends.size());
    return sched->backends[i];
}

// Is 0 before a graph is split and again after a reset, which includes the one at the end of a
// reserve call.
extern "C" int ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched) { return (int) sched->splits.size(); }

extern "C" int ggml_backend_sched_get_n_copies(ggml_backend_sched_t sched) { (void) sched; return 1; }

// Compares handles, so it finds only the very objects passed at creation. The callers assert on
// the -1 of an unknown back end.
static int backend_index(ggml_backend_sched_t sched, ggml_backend_t backend) {
    for (size_t i = 0; i < sched->backends.size(); i++) {
        if (sched->backends[i] == backend) return (int) i;
    }
    return -1;
}

extern "C" ggml_backend_buffer_type_t ggml_backend_sched_get_buffer_type(ggml_backend_sched_t sched, ggml_backend_t backend) {
    const int i = backend_index(sched, backend);
    GGML_ASSERT(i >= 0);
    return sched->bufts[i];
}

extern "C" size_t ggml_backend_sched_get_buffer_size(ggml_backend_sched_t sched, ggml_backend_t backend) {
    const int i = backend_index(sched, backend);
    GGML_ASSERT(i >= 0);
    return ggml_gallocr_get_buffer_size(sched->galloc, i);
}

// Takes effect at the next split, so call it after a reset and before allocating. The key is the
// tensor's address, and the entry stays until the next reset.
extern "C" void ggml_backend_sched_set_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node, ggml_backend_t backend) {
    const int i = backend_index(sched, backend);
    GGML_ASSERT(i >= 0);
    sched->user_assignment[node] = i;
}

// The user's choice answers even before a split. For other tensors the result is null until the
// graph has been split.
extern "C" ggml_backend_t ggml_backend_sched_get_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node) {
    auto it = sched->user_assignment.find(node);
    if (it != sched->user_assignment.end()) return sched->backends[it->second];
    auto a = sched->assignment.find(node);
    if (a != sched->assignment.end()) return sched->backends[a->second];
    return nullptr;
}
