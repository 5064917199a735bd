// Tensor placement in buffers: the bump allocator, the graph allocator (liveness-based reuse
// of intermediate memory) and whole-context allocation.

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-backend-impl.h"
#include "ggml-impl.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

static size_t aligned_offset(const void * buffer, size_t offset, size_t alignment) {
    const size_t align = (alignment - (((uintptr_t) buffer + offset) % alignment)) % alignment;
    return offset + align;
}

extern "C" enum ggml_status ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, void * addr) {
    GGML_ASSERT(tensor->buffer == NULL);
    GGML_ASSERT(tensor->data == NULL);
    GGML_ASSERT(tensor->view_src == NULL);
    GGML_ASSERT(addr >= ggml_backend_buffer_get_base(buffer));
    GGML_ASSERT((char *) addr + ggml_backend_buffer_get_alloc_size(buffer, tensor) <=
                (char *) ggml_backend_buffer_get_base(buffer) + ggml_backend_buffer_get_size(buffer));
    tensor->buffer = buffer;
    tensor->data = addr;
    return ggml_backend_buffer_init_tensor(buffer, tensor);
}

extern "C" enum ggml_status ggml_backend_view_init(struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor->buffer == NULL || tensor->buffer == tensor->view_src->buffer);
    GGML_ASSERT(tensor->view_src != NULL);
    GGML_ASSERT(tensor->view_src->buffer != NULL);
    GGML_ASSERT(tensor->view_src->data != NULL);
    tensor->buffer = tensor->view_src->buffer;
    tensor->data = (char *) tensor->view_src->data + tensor->view_offs;
    return ggml_backend_buffer_init_tensor(tensor->buffer, tensor);
}

// ---------------------------------------------------------------------------------------------
// Bump allocator

extern "C" struct ggml_tallocr ggml_tallocr_new(ggml_backend_buffer_t buffer) {
    void * base = ggml_backend_buffer_get_base(buffer);
    const size_t align = ggml_backend_buffer_get_alignment(buffer);
    GGML_ASSERT(align && !(align & (align - 1)));
    struct ggml_tallocr talloc = {buffer, base, align, aligned_offset(base, 0, align)};
    return talloc;
}

extern "C" enum ggml_status ggml_tallocr_alloc(struct ggml_tallocr * talloc, struct ggml_tensor * tensor) {
    size_t size = ggml_backend_buffer_get_alloc_size(talloc->buffer, tensor);
    size = GGML_PAD(size, talloc->alignment);
    if (talloc->offset + size > ggml_backend_buffer_get_size(talloc->buffer)) {
        GGML_LOG_ERROR("%s: not enough space in the buffer to allocate %s (needed %zu, available %zu)\n", __func__,
                       tensor->name, size, ggml_backend_buffer_get_size(talloc->buffer) - talloc->offset);
        GGML_ABORT("not enough space in the buffer");
    }
    void * addr = (char *) ggml_backend_buffer_get_base(talloc->buffer) + talloc->offset;
    talloc->offset += size;
    return ggml_backend_tensor_alloc(talloc->buffer, tensor, addr);
}

// ---------------------------------------------------------------------------------------------
// Free-block planner for one buffer

namespace {

struct free_block {
    size_t offset;
    size_t size;
};

struct dyn_allocator {
    size_t alignment = 32;
    size_t max_size = 0;  // high-water mark
    std::vector<free_block> blocks; // sorted by offset, inside [0, max_size)

    void reset() {
        max_size = 0;
        blocks.clear();
    }

    size_t alloc(size_t size) {
        size = GGML_PAD(size, alignment);
        // best fit among the free blocks
        size_t best = SIZE_MAX, best_size = SIZE_MAX;
        for (size_t i = 0; i < blocks.size(); i++) {
            if (blocks[i].size >= size && blocks[i].size < best_size) {
                best = i;
                best_size = blocks[i].size;
            }
        }
        if (best != SIZE_MAX) {
            const size_t off = blocks[best].offset;
            blocks[best].offset += size;
            blocks[best].size -= size;
            if (blocks[best].size == 0) blocks.erase(blocks.begin() + (long) best);
            return off;
        }
        // grow: a free block touching the end is extended
        if (!blocks.empty() && blocks.back().offset + blocks.back().size == max_size) {
            const size_t off = blocks.back().offset;
            max_size = off + size;
            blocks.pop_back();
            return off;
        }
        const size_t off = max_size;
        max_size += size;
        return off;
    }

    void release(size_t offset, size_t size) {
        size = GGML_PAD(size, alignment);
        auto it = std::lower_bound(blocks.begin(), blocks.end(), offset, [](const free_block & b, size_t o) { return b.offset < o; });
        it = blocks.insert(it, {offset, size});
        // merge with the next and the previous block
        size_t i = (size_t)(it - blocks.begin());
        if (i + 1 < blocks.size() && blocks[i].offset + blocks[i].size == blocks[i + 1].offset) {
            blocks[i].size += blocks[i + 1].size;
            blocks.erase(blocks.begin() + (long) i + 1);
        }
        if (i > 0 && blocks[i - 1].offset + blocks[i - 1].size == blocks[i].offset) {
            blocks[i - 1].size += blocks[i].size;
            blocks.erase(blocks.begin() + (long) i);
        }
    }
};

struct hash_node {
    int n_children = 0;
    int n_views = 0;
    int buffer_id = 0;
    size_t offset = 0;
    size_t size = 0;
    bool allocated = false; // planned by the allocator (owns its space)
    bool planned = false;   // has a place (own or inherited from a parent)
};

} // namespace

struct ggml_gallocr {
    std::vector<ggml_backend_buffer_type_t> bufts;
    std::vector<ggml_backend_buffer_t> buffers;
    std::vector<dyn_allocator> allocs;
    std::unordered_map<const struct ggml_tensor *, hash_node> hash;
    std::vector<size_t> planned_sizes;
};

extern "C" ggml_gallocr_t ggml_gallocr_new_n(ggml_backend_buffer_type_t * bufts, int n_bufs) {
    GGML_ASSERT(n_bufs > 0);
    ggml_gallocr_t galloc = new ggml_gallocr();
    for (int i = 0; i < n_bufs; i++) {
        galloc->bufts.push_back(bufts[i]);
        galloc->buffers.push_back(nullptr);
        dyn_allocator a;
        a.alignment = ggml_backend_buft_get_alignment(bufts[i]);
        galloc->allocs.push_back(a);
    }
    return galloc;
}

extern "C" ggml_gallocr_t ggml_gallocr_new(ggml_backend_buffer_type_t buft) { return ggml_gallocr_new_n(&buft, 1); }

extern "C" void ggml_gallocr_free(ggml_gallocr_t galloc) {
    if (galloc == nullptr) return;
    for (size_t i = 0; i < galloc->buffers.size(); i++) {
        bool first = true;
        for (size_t j = 0; j < i; j++) {
            if (galloc->buffers[j] == galloc->buffers[i]) first = false;
        }
        if (first) ggml_backend_buffer_free(galloc->buffers[i]);
    }
    delete galloc;
}

// Whether the tensor needs space from the allocator.
static bool needs_alloc(const struct ggml_tensor * t) {
    return t->data == nullptr && t->view_src == nullptr;
}

static bool op_can_inplace(enum ggml_op op) {
    switch (op) {
        case GGML_OP_FILL: case GGML_OP_SCALE: case GGML_OP_DIAG_MASK_ZERO: case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_ADD: case GGML_OP_ADD_ID: case GGML_OP_ADD1: case GGML_OP_SUB: case GGML_OP_MUL:
        case GGML_OP_DIV: case GGML_OP_SQR: case GGML_OP_SQRT: case GGML_OP_LOG: case GGML_OP_UNARY:
        case GGML_OP_ROPE: case GGML_OP_ROPE_BACK: case GGML_OP_SILU_BACK: case GGML_OP_RMS_NORM:
        case GGML_OP_RMS_NORM_BACK: case GGML_OP_SOFT_MAX: case GGML_OP_SOFT_MAX_BACK:
            return true;
        default:
            return false;
    }
}

static bool same_layout(const struct ggml_tensor * a, const struct ggml_tensor * b) {
    if (a->type != b->type) return false;
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) return false;
    }
    return true;
}

static void plan_alloc(ggml_gallocr_t galloc, struct ggml_tensor * node, int buffer_id) {
    if (!needs_alloc(node)) return;
    hash_node & hn = galloc->hash[node];
    if (hn.planned) return;

    // in-place reuse of a parent's memory
    if (op_can_inplace(node->op) && !(node->flags & GGML_TENSOR_FLAG_INPUT)) {
        for (int i = 0; i < GGML_MAX_SRC; i++) {
            struct ggml_tensor * parent = node->src[i];
            if (parent == nullptr) continue;
            auto it = galloc->hash.find(parent);
            if (it == galloc->hash.end()) continue;
            hash_node & p = it->second;
            if (!p.allocated || p.buffer_id != buffer_id) continue;
            if (parent->flags & (GGML_TENSOR_FLAG_OUTPUT | GGML_TENSOR_FLAG_INPUT)) continue;
            if (p.n_children != 1 || p.n_views != 0) continue;
            if (!same_layout(node, parent)) continue;
            const size_t size = ggml_backend_buft_get_alloc_size(galloc->bufts[buffer_id], node);
            if (size > p.size) continue;
            hn.buffer_id = buffer_id;
            hn.offset = p.offset;
            hn.size = p.size;
            hn.allocated = true;
            hn.planned = true;
            p.allocated = false; // ownership moves to the node
            return;
        }
    }

    const size_t size = ggml_backend_buft_get_alloc_size(galloc->bufts[buffer_id], node);
    hn.buffer_id = buffer_id;
    hn.size = size;
    hn.offset = galloc->allocs[buffer_id].alloc(size);
    hn.allocated = true;
    hn.planned = true;
}

static void plan_free(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    if (t->flags & (GGML_TENSOR_FLAG_OUTPUT | GGML_TENSOR_FLAG_INPUT)) return;
    auto it = galloc->hash.find(t);
    if (it == galloc->hash.end()) return;
    hash_node & hn = it->second;
    if (!hn.allocated) return;
    galloc->allocs[hn.buffer_id].release(hn.offset, hn.size);
    hn.allocated = false;
}

static int buffer_id_of(const int * ids, int i) { return ids ? ids[i] : 0; }

// Plans every tensor of the graph; fills galloc->hash and the per-buffer sizes.
static void plan_graph(ggml_gallocr_t galloc, struct ggml_cgraph * graph, const int * node_buffer_ids, const int * leaf_buffer_ids) {
    galloc->hash.clear();
    for (auto & a : galloc->allocs) a.reset();

    std::unordered_map<const struct ggml_tensor *, int> buffer_of;
    for (int i = 0; i < graph->n_leafs; i++) buffer_of[graph->leafs[i]] = buffer_id_of(leaf_buffer_ids, i);
    for (int i = 0; i < graph->n_nodes; i++) buffer_of[graph->nodes[i]] = buffer_id_of(node_buffer_ids, i);
    auto bid = [&](const struct ggml_tensor * t) {
        auto it = buffer_of.find(t);
        return it == buffer_of.end() ? 0 : it->second;
    };

    // count consumers and views
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        if (node->view_src) {
            galloc->hash[node->view_src].n_views++;
        }
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j]) galloc->hash[node->src[j]].n_children++;
        }
    }

    // inputs and leafs first, each in its own space
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        if (node->flags & GGML_TENSOR_FLAG_INPUT) plan_alloc(galloc, node, bid(node));
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * s = node->src[j];
            if (s && (s->flags & GGML_TENSOR_FLAG_INPUT)) plan_alloc(galloc, s, bid(s));
        }
    }
    for (int i = 0; i < graph->n_leafs; i++) {
        plan_alloc(galloc, graph->leafs[i], buffer_id_of(leaf_buffer_ids, i));
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        const int buffer_id = buffer_id_of(node_buffer_ids, i);
        // sources that are not graph members (e.g. tensors only reached through src) still need space
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * s = node->src[j];
            if (s) plan_alloc(galloc, s, bid(s));
        }
        plan_alloc(galloc, node, buffer_id);

        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * parent = node->src[j];
            if (parent == nullptr) continue;
            hash_node & p = galloc->hash[parent];
            p.n_children--;
            if (p.n_children == 0 && p.n_views == 0) {
                if (parent->view_src) {
                    struct ggml_tensor * vs = parent->view_src;
                    hash_node & v = galloc->hash[vs];
                    v.n_views--;
                    if (v.n_views == 0 && v.n_children == 0) plan_free(galloc, vs);
                } else {
                    plan_free(galloc, parent);
                }
            }
        }
    }

    galloc->planned_sizes.assign(galloc->allocs.size(), 0);
    for (size_t i = 0; i < galloc->allocs.size(); i++) galloc->planned_sizes[i] = galloc->allocs[i].max_size;
}

extern "C" void ggml_gallocr_reserve_n_size(ggml_gallocr_t galloc, struct ggml_cgraph * graph, const int * node_buffer_ids,
                                            const int * leaf_buffer_ids, size_t * sizes) {
    plan_graph(galloc, graph, node_buffer_ids, leaf_buffer_ids);
    for (size_t i = 0; i < galloc->planned_sizes.size(); i++) sizes[i] = galloc->planned_sizes[i];
}

extern "C" bool ggml_gallocr_reserve_n(ggml_gallocr_t galloc, struct ggml_cgraph * graph, const int * node_buffer_ids, const int * leaf_buffer_ids) {
    plan_graph(galloc, graph, node_buffer_ids, leaf_buffer_ids);
    for (size_t i = 0; i < galloc->bufts.size(); i++) {
        // buffer types listed twice share the first one's buffer
        bool shared = false;
        for (size_t j = 0; j < i; j++) {
            if (galloc->bufts[j] == galloc->bufts[i]) {
                galloc->planned_sizes[j] = std::max(galloc->planned_sizes[j], galloc->planned_sizes[i]);
            }
        }
        (void) shared;
    }
    for (size_t i = 0; i < galloc->bufts.size(); i++) {
        size_t j0 = i;
        for (size_t j = 0; j < i; j++) {
            if (galloc->bufts[j] == galloc->bufts[i]) {
                j0 = j;
                break;
            }
        }
        if (j0 != i) {
            galloc->buffers[i] = galloc->buffers[j0];
            continue;
        }
        const size_t cur = galloc->buffers[i] ? ggml_backend_buffer_get_size(galloc->buffers[i]) : 0;
        const size_t need = galloc->planned_sizes[i];
        if (galloc->buffers[i] == nullptr || cur < need) {
            ggml_backend_buffer_free(galloc->buffers[i]);
            galloc->buffers[i] = ggml_backend_buft_alloc_buffer(galloc->bufts[i], need);
            if (galloc->buffers[i] == nullptr) {
                GGML_LOG_ERROR("%s: memory ran out: a %s buffer of %zu bytes could not be allocated\n", __func__, ggml_backend_buft_name(galloc->bufts[i]), need);
                return false;
            }
            ggml_backend_buffer_set_usage(galloc->buffers[i], GGML_BACKEND_BUFFER_USAGE_COMPUTE);
        }
    }
    return true;
}

extern "C" bool ggml_gallocr_reserve(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    return ggml_gallocr_reserve_n(galloc, graph, nullptr, nullptr);
}

static void assign_tensor(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    if (t->data != nullptr) return;
    if (t->view_src != nullptr) {
        if (t->buffer == nullptr && t->view_src->data != nullptr) {
            ggml_backend_view_init(t);
        }
        return;
    }
    auto it = galloc->hash.find(t);
    if (it == galloc->hash.end() || !it->second.planned) return;
    ggml_backend_buffer_t buffer = galloc->buffers[it->second.buffer_id];
    void * base = ggml_backend_buffer_get_base(buffer);
    ggml_backend_tensor_alloc(buffer, t, (char *) base + it->second.offset);
}

static bool gallocr_alloc_graph_n(ggml_gallocr_t galloc, struct ggml_cgraph * graph, const int * node_ids, const int * leaf_ids) {
    plan_graph(galloc, graph, node_ids, leaf_ids);
    bool fits = true;
    for (size_t i = 0; i < galloc->bufts.size(); i++) {
        const size_t cur = galloc->buffers[i] ? ggml_backend_buffer_get_size(galloc->buffers[i]) : 0;
        if (galloc->buffers[i] == nullptr || cur < galloc->planned_sizes[i]) fits = false;
    }
    if (!fits) {
        if (galloc->bufts.size() > 1 && node_ids == nullptr) {
            GGML_LOG_ERROR("%s: cannot reallocate multi buffer graph automatically, call reserve\n", __func__);
            return false;
        }
        if (!ggml_gallocr_reserve_n(galloc, graph, node_ids, leaf_ids)) return false;
    }
    // leafs first so that views of them can be initialised
    for (int i = 0; i < graph->n_leafs; i++) assign_tensor(galloc, graph->leafs[i]);
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j]) assign_tensor(galloc, node->src[j]);
        }
        assign_tensor(galloc, node);
    }
    return true;
}

extern "C" bool ggml_gallocr_alloc_graph(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    return gallocr_alloc_graph_n(galloc, graph, nullptr, nullptr);
}

// Used by the scheduler: plan with per-tensor buffer ids and allocate.
bool ggml_gallocr_alloc_graph_n(ggml_gallocr_t galloc, struct ggml_cgraph * graph, const int * node_ids, const int * leaf_ids) {
    return gallocr_alloc_graph_n(galloc, graph, node_ids, leaf_ids);
}

extern "C" size_t ggml_gallocr_get_buffer_size(ggml_gallocr_t galloc, int buffer_id) {
    GGML_ASSERT(buffer_id >= 0 && buffer_id < (int) galloc->buffers.size());
    if (galloc->buffers[buffer_id] == nullptr) return 0;
    for (int i = 0; i < buffer_id; i++) {
        if (galloc->buffers[i] == galloc->buffers[buffer_id]) return 0; // counted once
    }
    return ggml_backend_buffer_get_size(galloc->buffers[buffer_id]);
}

// ---------------------------------------------------------------------------------------------
// Whole-context allocation

static bool alloc_ctx_plan(struct ggml_context * ctx, ggml_backend_buffer_type_t buft, std::vector<std::vector<struct ggml_tensor *>> * groups,
                           std::vector<size_t> * sizes) {
    const size_t alignment = ggml_backend_buft_get_alignment(buft);
    const size_t max_size = ggml_backend_buft_get_max_size(buft);
    groups->clear();
    sizes->clear();
    size_t cur = 0;
    std::vector<struct ggml_tensor *> group;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (!needs_alloc(t)) continue;
        const size_t this_size = GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), alignment);
        if (this_size > max_size) {
            GGML_LOG_ERROR("%s: tensor %s is too large to fit in a %s buffer (tensor size: %zu, max buffer size: %zu)\n", __func__,
                           t->name, ggml_backend_buft_name(buft), this_size, max_size);
            return false;
        }
        if (cur + this_size > max_size && !group.empty()) {
            groups->push_back(group);
            sizes->push_back(cur);
            group.clear();
            cur = 0;
        }
        group.push_back(t);
        cur += this_size;
    }
    if (!group.empty()) {
        groups->push_back(group);
        sizes->push_back(cur);
    }
    return true;
}

extern "C" size_t ggml_backend_alloc_ctx_tensors_from_buft_size(struct ggml_context * ctx, ggml_backend_buffer_type_t buft) {
    std::vector<std::vector<struct ggml_tensor *>> groups;
    std::vector<size_t> sizes;
    if (!alloc_ctx_plan(ctx, buft, &groups, &sizes)) return 0;
    size_t total = 0;
    for (size_t s : sizes) total += s;
    return total;
}

extern "C" ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors_from_buft(struct ggml_context * ctx, ggml_backend_buffer_type_t buft) {
    GGML_ASSERT(ggml_get_no_alloc(ctx) == true);
    std::vector<std::vector<struct ggml_tensor *>> groups;
    std::vector<size_t> sizes;
    if (!alloc_ctx_plan(ctx, buft, &groups, &sizes)) return nullptr;
    if (groups.empty()) {
        // nothing to allocate; views of tensors that already have data are still initialised
        for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
            if (t->data == nullptr && t->view_src && t->view_src->data) ggml_backend_view_init(t);
        }
        return nullptr;
    }
    std::vector<ggml_backend_buffer_t> buffers;
    for (size_t g = 0; g < groups.size(); g++) {
        ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, sizes[g]);
        if (buffer == nullptr) {
            GGML_LOG_ERROR("%s: memory ran out: a %s buffer of %zu bytes could not be allocated\n", __func__, ggml_backend_buft_name(buft), sizes[g]);
            for (auto * b : buffers) ggml_backend_buffer_free(b);
            return nullptr;
        }
        struct ggml_tallocr talloc = ggml_tallocr_new(buffer);
        for (struct ggml_tensor * t : groups[g]) {
            ggml_tallocr_alloc(&talloc, t);
        }
        buffers.push_back(buffer);
    }
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (t->data == nullptr && t->view_src && t->view_src->data) ggml_backend_view_init(t);
    }
    if (buffers.size() == 1) return buffers[0];
    return ggml_backend_multi_buffer_alloc_buffer(buffers.data(), buffers.size());
}

extern "C" ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context * ctx, ggml_backend_t backend) {
    return ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_get_default_buffer_type(backend));
}
