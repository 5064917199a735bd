// Tuning rules of the flash-attention vector kernel, device tokens and the snake fusion matcher.

#include "ggml-metal-tuning.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace ggml_metal_tuning {

namespace {

// Process-wide and unsynchronised: set or cleared only while no graph is being encoded.
fa_vec_cfg_t g_override{};
// Kept apart from g_override so that no configuration value has to be reserved to mean "none".
bool g_override_set = false;

// nqptg sits in the low byte and ne in the high byte, so cfg(1, 4) is 0x0401. fa_vec_cfg_unpack
// has to agree with this layout.
constexpr uint16_t cfg(int nqptg, int ne) { return (uint16_t)(nqptg | (ne << 8)); }

// From the low bits up: family 8 bits, type 8, dk 16, dv 16, ne11 field 8, ne01 field 8. The masks
// stop a negative or oversized value from spilling into its neighbour, but values equal after
// masking share a key.
constexpr uint64_t key(int fam, int type, int dk, int dv, int b11, int b01) {
    return (uint64_t)(fam & 0xFF) | ((uint64_t)(type & 0xFF) << 8) | ((uint64_t)(dk & 0xFFFF) << 16) |
           ((uint64_t)(dv & 0xFFFF) << 32) | ((uint64_t)(b11 & 0xFF) << 48) | ((uint64_t)(b01 & 0xFF) << 56);
}

// Measured configurations; any key not listed falls back to the baseline.
const fa_vec_record k_table[] = {
    {key(9, GGML_TYPE_F16, 128, 128, k_ne11_any, 1), cfg(2, 2)},
    {key(9, GGML_TYPE_F16, 128, 128, 1, 1), cfg(1, 1)},
    {key(10, GGML_TYPE_Q8_0, 64, 64, k_ne11_any, 0), cfg(1, 4)},
    {key(10, GGML_TYPE_Q8_0, 64, 64, 1, 3), cfg(4, 4)},
    {key(7, GGML_TYPE_F16, 64, 64, k_ne11_any, 0), cfg(1, 4)},
    {key(7, GGML_TYPE_F16, 64, 64, k_ne11_any, 1), cfg(1, 4)},
};

} // namespace

// Lower bounds are inclusive: 1023 gives 0, 1024 gives 1, 4096 gives 2 and 16384 gives 3. The
// results are part of the table keys, so moving a bound changes which records apply.
int fa_vec_ne11_bucket(int64_t ne11) {
    if (ne11 < 1024) return 0;
    if (ne11 < 4096) return 1;
    if (ne11 < 16384) return 2;
    return 3;
}

// Only 2, 3 and 4 have a bucket of their own; 5 and above share bucket 4.
int fa_vec_ne01_bucket(int64_t ne01) {
    if (ne01 < 2) return 0;
    if (ne01 == 2) return 1;
    if (ne01 == 3) return 2;
    if (ne01 == 4) return 3;
    return 4;
}

// Matches the exact (dk, dv) pair, with no nearest-size search: (64, 64) gives 2, while the
// unlisted (64, 128) gives 4.
int fa_vec_baseline_ne(int dk, int dv) {
    struct row { int dk, dv, ne; };
    static const row rows[] = {
        {32, 32, 4}, {64, 64, 2}, {96, 64, 4}, {96, 96, 4}, {128, 128, 1}, {192, 128, 2},
        {192, 192, 2}, {256, 256, 1}, {320, 256, 2}, {512, 512, 1}, {576, 512, 2},
    };
    for (const row & r : rows) {
        if (r.dk == dk && r.dv == dv) return r.ne;
    }
    return 4;
}

fa_vec_cfg_t fa_vec_baseline_cfg(int dk, int dv) { return fa_vec_cfg_t{1, (uint8_t) fa_vec_baseline_ne(dk, dv)}; }

void fa_vec_set_override(fa_vec_cfg_t c) {
    g_override = c;
    g_override_set = true;
}

// The old value stays in g_override, but fa_vec_pick ignores it once the flag is off.
void fa_vec_clear_override() { g_override_set = false; }

// Takes bucket fields, not raw lengths: pass the results of the bucket functions, or k_ne11_any
// for a wildcard record.
uint64_t fa_vec_key(int gpu_family, int k_type, int dk, int dv, int ne11_field, int ne01_field) {
    return key(gpu_family, k_type, dk, dv, ne11_field, ne01_field);
}

// n_records may be null. The returned pointer refers to the static table, so the caller must not
// free it.
const fa_vec_record * fa_vec_table(size_t * n_records) {
    if (n_records) *n_records = sizeof(k_table) / sizeof(k_table[0]);
    return k_table;
}

static const fa_vec_record * find(uint64_t k) {
    for (const fa_vec_record & r : k_table) {
        if (r.key == k) return &r;
    }
    return nullptr;
}

fa_vec_cfg_t fa_vec_pick(int gpu_family, enum ggml_type k_type, int dk, int dv, int64_t ne11, int64_t ne01) {
    // The override wins over the length test and the table, though fa_vec_encoder_cfg still
    // applies its asserts and memory limit to it.
    if (g_override_set) return g_override;
    // Short inputs never reach the table, so a record keyed with ne11 bucket 0 would have no
    // effect here.
    if (ne11 < 1024) return fa_vec_baseline_cfg(dk, dv);
    const int b01 = fa_vec_ne01_bucket(ne01);
    // The exact ne11 bucket goes first so that it can beat a wildcard. For family 9, F16, 128x128
    // and ne01 = 2, an ne11 of 2000 finds cfg(1, 1) here, while 8000 falls through to the
    // wildcard's cfg(2, 2).
    if (const fa_vec_record * r = find(key(gpu_family, k_type, dk, dv, fa_vec_ne11_bucket(ne11), b01))) {
        return fa_vec_cfg_unpack(r->cfg);
    }
    // Wildcard records know just two ne01 classes: 0 for a single row and 1 for more. An ne01 of
    // 5, bucket 4 above, is therefore looked up as 1.
    if (const fa_vec_record * r = find(key(gpu_family, k_type, dk, dv, k_ne11_any, b01 == 0 ? 0 : 1))) {
        return fa_vec_cfg_unpack(r->cfg);
    }
    return fa_vec_baseline_cfg(dk, dv);
}

// Upper bounds are inclusive here, unlike in fa_vec_ne11_bucket: 4096 still gives 2, although it
// is already in bucket 2 there.
int fa_vec_nsg(int64_t ne11) {
    if (ne11 <= 2048) return 1;
    if (ne11 <= 4096) return 2;
    return 4;
}

// Grows linearly with nqptg and fa_vec_nsg. For dk = dv = 128 the padded sum is 128 + 2 * 256 +
// 128 = 768, doubled to 1536; with nqptg 2 and ne11 8000 that becomes 2 * 4 * 1536 = 12288.
size_t fa_vec_smem_bytes(fa_vec_cfg_t c, int dk, int dv, int64_t ne11) {
    const size_t dk_pad = (size_t) GGML_PAD(dk, 128);
    const size_t dv_pad = (size_t) GGML_PAD(dv, 256);
    return (size_t) c.nqptg * (size_t) fa_vec_nsg(ne11) * (dk_pad + 2 * dv_pad + 128) * 2;
}

fa_vec_cfg_t fa_vec_encoder_cfg(int gpu_family, enum ggml_type k_type, int dk, int dv, int64_t ne11, int64_t ne01,
                                size_t max_threadgroup_memory) {
    const fa_vec_cfg_t c = fa_vec_pick(gpu_family, k_type, dk, dv, ne11, ne01);
    const int nqptg = c.nqptg;
    GGML_ASSERT(nqptg <= 32);
    // Aborts on any other count, including one that came in through the override.
    GGML_ASSERT(nqptg == 1 || nqptg == 2 || nqptg == 4);
    // The fallback has nqptg 1, the smallest factor in the size formula, so it needs no more
    // memory than the rejected choice.
    if (fa_vec_smem_bytes(c, dk, dv, ne11) > max_threadgroup_memory) {
        return fa_vec_baseline_cfg(dk, dv);
    }
    return c;
}

std::string fa_vec_kernel_name(enum ggml_type k_type, int dk, int dv, fa_vec_cfg_t c) {
    char suffix[32] = "";
    // The baseline keeps the plain name wherever it was picked from. For F16 at 128x128, cfg (1,
    // 1) has no suffix, while (2, 2) ends in "_q2_ne2".
    if (c != fa_vec_baseline_cfg(dk, dv)) {
        snprintf(suffix, sizeof(suffix), "_q%d_ne%d", c.nqptg, c.ne);
    }
    char name[256];
    snprintf(name, sizeof(name), "kernel_%s_%s_dk%d_dv%d%s", "flash_attn_ext_vec", ggml_type_name(k_type), dk, dv, suffix);
    return name;
}

} // namespace ggml_metal_tuning

// ---------------------------------------------------------------------------------------------
// Device identification

namespace {

struct device_model {
    const char * name;
    const char * token;
};

// A row's position plus one is its model number, so inserting or reordering rows renumbers the
// models after it. Number 0 is reserved for an unknown device.
const device_model k_models[] = {
    {"M1", "GGML_METAL_DEVICE_M1"},           {"M1 Pro", "GGML_METAL_DEVICE_M1_PRO"},
    {"M1 Max", "GGML_METAL_DEVICE_M1_MAX"},   {"M1 Ultra", "GGML_METAL_DEVICE_M1_ULTRA"},
    {"M2", "GGML_METAL_DEVICE_M2"},           {"M2 Pro", "GGML_METAL_DEVICE_M2_PRO"},
    {"M2 Max", "GGML_METAL_DEVICE_M2_MAX"},   {"M2 Ultra", "GGML_METAL_DEVICE_M2_ULTRA"},
    {"M3", "GGML_METAL_DEVICE_M3"},           {"M3 Pro", "GGML_METAL_DEVICE_M3_PRO"},
    {"M3 Max", "GGML_METAL_DEVICE_M3_MAX"},   {"M3 Ultra", "GGML_METAL_DEVICE_M3_ULTRA"},
    {"M4", "GGML_METAL_DEVICE_M4"},           {"M4 Pro", "GGML_METAL_DEVICE_M4_PRO"},
    {"M4 Max", "GGML_METAL_DEVICE_M4_MAX"},   {"M5", "GGML_METAL_DEVICE_M5"},
    {"M5 Pro", "GGML_METAL_DEVICE_M5_PRO"},   {"M5 Max", "GGML_METAL_DEVICE_M5_MAX"},
    {"M5 Ultra", "GGML_METAL_DEVICE_M5_ULTRA"}, {"A18 Pro", "GGML_METAL_DEVICE_A18_PRO"},
};
constexpr int k_n_models = (int)(sizeof(k_models) / sizeof(k_models[0]));

} // namespace

int ggml_metal_gpu_family(bool (*supports_family)(int n, void * user), void * user) {
    if (!supports_family) return 0;
    // Searches downwards, so a device that supports several families reports the highest. The
    // result feeds the family field of the tuning keys.
    for (int n = 21; n >= 1; n--) {
        if (supports_family(n, user)) return n;
    }
    return 0;
}

int ggml_metal_device_model_from_name(const char * gpu_name) {
    static const char prefix[] = "Apple ";
    if (!gpu_name || strncmp(gpu_name, prefix, sizeof(prefix) - 1) != 0) return 0;
    const char * model = gpu_name + sizeof(prefix) - 1;
    for (int i = 0; i < k_n_models; i++) {
        // The whole remainder must match, so "Apple M1 Pro" gives 2 and is not taken for "M1".
        if (strcmp(model, k_models[i].name) == 0) return i + 1;
    }
    return 0;
}

const char * ggml_metal_device_id_token(int model) {
    if (model >= 1 && model <= k_n_models) return k_models[model - 1].token;
    return "GGML_METAL_DEVICE_GENERIC";
}

// ---------------------------------------------------------------------------------------------
// Snake fusion

static bool used_elsewhere(struct ggml_cgraph * gf, const struct ggml_tensor * t, const struct ggml_tensor * consumer) {
    // An output tensor is read outside the graph, so its value must really be written.
    if (t->flags & GGML_TENSOR_FLAG_OUTPUT) return true;
    const int n = ggml_graph_n_nodes(gf);
    for (int j = 0; j < n; j++) {
        const struct ggml_tensor * node = ggml_graph_node(gf, j);
        // The consumer is part of the fused chain, so its own use of t doesn't count.
        if (node == consumer) continue;
        // A view reads the same memory as t, so it counts as a use even if t is not among its
        // sources.
        if (node->view_src == t) return true;
        for (int s = 0; s < GGML_MAX_SRC; s++) {
            if (node->src[s] == t) return true;
        }
    }
    return false;
}

// The shape test rejects a step that would broadcast prev to a larger result.
static bool takes(const struct ggml_tensor * node, const struct ggml_tensor * prev) {
    return (node->src[0] == prev || node->src[1] == prev) && ggml_are_same_shape(node, prev);
}

// If both sources are the same tensor, this returns that tensor, which check_snake has to reject.
static const struct ggml_tensor * other_src(const struct ggml_tensor * node, const struct ggml_tensor * one) {
    return node->src[0] == one ? node->src[1] : node->src[0];
}

static bool float_elem(enum ggml_type t) { return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16; }

// Expects a chain whose operators and links have been verified, and tests one assignment of mul1's
// sources to x and a. m may be null and is written only after every check has passed.
static bool check_snake(struct ggml_tensor * const nodes[5], struct ggml_tensor * x, struct ggml_tensor * a, ggml_metal_snake_match * m) {
    struct ggml_tensor * mul1 = nodes[0];
    struct ggml_tensor * mul2 = nodes[3];
    struct ggml_tensor * add = nodes[4];
    if (!x || !a || !ggml_are_same_shape(x, mul1)) return false;
    struct ggml_tensor * inv_b = const_cast<struct ggml_tensor *>(other_src(mul2, nodes[2]));
    // mul2 = sqr * sqr has no inv_b: the fused kernel would read the square it never writes
    if (!inv_b || inv_b == nodes[2] || other_src(add, mul2) != x) return false;
    if (!float_elem(x->type) || a->type != GGML_TYPE_F32 || inv_b->type != GGML_TYPE_F32) return false;
    for (int k = 0; k < 5; k++) {
        if (nodes[k]->type != x->type) return false;
    }
    const int64_t C = x->ne[1];
    // a and inv_b hold one value per channel, shape {1, C, 1, 1}, so they can be indexed by
    // channel alone.
    if (!ggml_are_same_shape(a, inv_b) || a->ne[0] != 1 || a->ne[1] != C || a->ne[2] != 1 || a->ne[3] != 1) return false;
    if (x->ne[2] != 1 || x->ne[3] != 1 || add->ne[2] != 1 || add->ne[3] != 1) return false;
    if (!ggml_is_contiguous(x) || !ggml_is_contiguous(add) || !ggml_is_contiguous(a) || !ggml_is_contiguous(inv_b)) return false;
    // The match stores T and C as int32_t, so larger extents are refused before the casts below.
    if (x->ne[0] > INT32_MAX || C > INT32_MAX) return false;
    if (m) {
        m->x = x;
        m->a = a;
        m->inv_b = inv_b;
        m->dst = add;
        m->T = (int32_t) x->ne[0];
        m->C = (int32_t) C;
    }
    return true;
}

// Matches x + sin(a * x)^2 * inv_b as five consecutive nodes starting at i. It checks operators
// first, then links, then outside uses, and leaves types and shapes to check_snake.
bool ggml_metal_match_snake(struct ggml_cgraph * gf, int i, ggml_metal_snake_match * m) {
    if (!gf || i < 0 || i + k_snake_n_nodes > ggml_graph_n_nodes(gf)) return false;
    static const enum ggml_op ops[5] = {GGML_OP_MUL, GGML_OP_SIN, GGML_OP_SQR, GGML_OP_MUL, GGML_OP_ADD};
    struct ggml_tensor * nodes[5];
    for (int k = 0; k < 5; k++) {
        nodes[k] = ggml_graph_node(gf, i + k);
        if (nodes[k]->op != ops[k]) return false;
    }
    for (int k = 1; k < 5; k++) {
        if (!takes(nodes[k], nodes[k - 1])) return false;
    }
    // Fusion writes only the last node's result, so the four before it must have no other reader.
    // The add is exempt because it is the destination.
    for (int k = 0; k < 4; k++) {
        if (used_elsewhere(gf, nodes[k], nodes[k + 1])) return false;
    }
    struct ggml_tensor * mul1 = nodes[0];
    // x is the source with mul1's shape, a the other
    if (check_snake(nodes, mul1->src[0], mul1->src[1], m)) return true;
    // With T = 1, x and a can have the same shape; the add's other operand then decides which one
    // is x.
    return check_snake(nodes, mul1->src[1], mul1->src[0], m);
}

std::string ggml_metal_snake_pipeline_name(enum ggml_type type) {
    GGML_ASSERT(type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16);
    return std::string("kernel_snake_") + ggml_type_name(type);
}

// Rounds up, so a partly filled last group is still dispatched, and zero elements give zero
// groups.
int64_t ggml_metal_snake_threadgroups(int64_t T, int64_t C) { return (T * C + k_snake_threads - 1) / k_snake_threads; }

// Walks the elements group by group on the CPU, with the same group count as
// ggml_metal_snake_threadgroups.
void ggml_metal_snake_reference(const float * x, const float * a, const float * inv_b, float * dst, int64_t T, int64_t C) {
    const int64_t n = T * C;
    const int64_t groups = ggml_metal_snake_threadgroups(T, C);
    for (int64_t g = 0; g < groups; g++) {
        for (int64_t t = 0; t < k_snake_threads; t++) {
            const int64_t idx = g * k_snake_threads + t;
            // The last group may run past the data when n is not a multiple of k_snake_threads.
            if (idx >= n) continue;
            // Channels lie one after another, T values each: with T = 4, element 6 belongs to
            // channel 1.
            const int64_t c = idx / T;
            const float xi = x[idx];
            const float si = sinf(a[c] * xi);
            dst[idx] = xi + si * si * inv_b[c];
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Registry entry points

extern "C" void ggml_backend_metal_tuning_set_fa_vec_override(int nqptg, int ne) {
    // Stays in force for the whole process until cleared. The values are not checked here but when
    // fa_vec_encoder_cfg uses them.
    ggml_metal_tuning::fa_vec_set_override(ggml_metal_tuning::fa_vec_cfg_t{(uint8_t) nqptg, (uint8_t) ne});
}

extern "C" void ggml_backend_metal_tuning_clear_fa_vec_override(void) { ggml_metal_tuning::fa_vec_clear_override(); }

extern "C" int ggml_backend_metal_tuning_fa_vec_ne11_bucket(int64_t ne11) { return ggml_metal_tuning::fa_vec_ne11_bucket(ne11); }

extern "C" int ggml_backend_metal_tuning_fa_vec_ne01_bucket(int64_t ne01) { return ggml_metal_tuning::fa_vec_ne01_bucket(ne01); }

extern "C" int ggml_backend_metal_tuning_fa_vec_baseline_ne(int dk, int dv) { return ggml_metal_tuning::fa_vec_baseline_ne(dk, dv); }

// A null device, or a description that matches no known model, gives the generic token.
extern "C" const char * ggml_backend_metal_tuning_device_token(ggml_backend_dev_t dev) {
    // a GPU device's description is the GPU's name
    return ggml_metal_device_id_token(dev ? ggml_metal_device_model_from_name(ggml_backend_dev_description(dev)) : 0);
}

// Returns null for a null or unknown name. Callers must cast the pointer back to the function's
// exact signature, since void * carries no type. A new entry point needs a row here to be found by
// name.
extern "C" void * ggml_backend_metal_tuning_get_proc_address(const char * name) {
    struct entry {
        const char * name;
        void * fn;
    };
    static const entry entries[] = {
        {"ggml_backend_metal_tuning_set_fa_vec_override", (void *) ggml_backend_metal_tuning_set_fa_vec_override},
        {"ggml_backend_metal_tuning_clear_fa_vec_override", (void *) ggml_backend_metal_tuning_clear_fa_vec_override},
        {"ggml_backend_metal_tuning_fa_vec_ne11_bucket", (void *) ggml_backend_metal_tuning_fa_vec_ne11_bucket},
        {"ggml_backend_metal_tuning_fa_vec_ne01_bucket", (void *) ggml_backend_metal_tuning_fa_vec_ne01_bucket},
        {"ggml_backend_metal_tuning_fa_vec_baseline_ne", (void *) ggml_backend_metal_tuning_fa_vec_baseline_ne},
        {"ggml_backend_metal_tuning_device_token", (void *) ggml_backend_metal_tuning_device_token},
    };
    if (!name) return nullptr;
    for (const entry & e : entries) {
        if (strcmp(e.name, name) == 0) return e.fn;
    }
    return nullptr;
}
