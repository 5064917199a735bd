#pragma once

// Internals shared by the library's sources: logging, op-parameter access, hash sets.

#include "ggml.h"

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

GGML_ATTRIBUTE_FORMAT(2, 3)
void ggml_log_internal(enum ggml_log_level level, const char * format, ...);

#define GGML_LOG_DEBUG(...) ggml_log_internal(GGML_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define GGML_LOG_INFO(...)  ggml_log_internal(GGML_LOG_LEVEL_INFO, __VA_ARGS__)
#define GGML_LOG_WARN(...)  ggml_log_internal(GGML_LOG_LEVEL_WARN, __VA_ARGS__)
#define GGML_LOG_ERROR(...) ggml_log_internal(GGML_LOG_LEVEL_ERROR, __VA_ARGS__)

static inline int32_t ggml_get_op_params_i32(const struct ggml_tensor * t, int i) {
    return t->op_params[i];
}
static inline float ggml_get_op_params_f32(const struct ggml_tensor * t, int i) {
    float v;
    memcpy(&v, &t->op_params[i], sizeof(v));
    return v;
}
static inline void ggml_set_op_params_i32(struct ggml_tensor * t, int i, int32_t v) {
    t->op_params[i] = v;
}
static inline void ggml_set_op_params_f32(struct ggml_tensor * t, int i, float v) {
    memcpy(&t->op_params[i], &v, sizeof(v));
}

// New tensor of n_dims extents ne; a view of view_src at byte view_offs when view_src is set
// (ggml.cpp; the builders of ggml-ops.cpp use it).
struct ggml_tensor * ggml_new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                          const int64_t * ne, struct ggml_tensor * view_src, size_t view_offs);

// Open-addressing set of tensor pointers.
struct ggml_hash_set ggml_hash_set_new(size_t size);
void   ggml_hash_set_free(struct ggml_hash_set * hash_set);
size_t ggml_hash_size(size_t min_sz);
void   ggml_hash_set_reset(struct ggml_hash_set * hash_set);

static inline size_t ggml_hash(const struct ggml_tensor * p) {
    return (size_t)(uintptr_t)p >> 4;
}
static inline bool ggml_bitset_get(const uint32_t * bitset, size_t i) {
    return (bitset[i >> 5] >> (i & 31)) & 1u;
}
static inline void ggml_bitset_set(uint32_t * bitset, size_t i) {
    bitset[i >> 5] |= 1u << (i & 31);
}
// Slot of key, or the first free slot where it would go; SIZE_MAX when full.
static inline size_t ggml_hash_find(const struct ggml_hash_set * hs, const struct ggml_tensor * key) {
    size_t h = ggml_hash(key) % hs->size;
    size_t i = h;
    while (ggml_bitset_get(hs->used, i) && hs->keys[i] != key) {
        i = (i + 1) % hs->size;
        if (i == h) {
            return SIZE_MAX;
        }
    }
    return i;
}
static inline bool ggml_hash_contains(const struct ggml_hash_set * hs, const struct ggml_tensor * key) {
    size_t i = ggml_hash_find(hs, key);
    return i != SIZE_MAX && ggml_bitset_get(hs->used, i);
}
// Inserts key; returns its slot.
static inline size_t ggml_hash_insert(struct ggml_hash_set * hs, struct ggml_tensor * key) {
    size_t i = ggml_hash_find(hs, key);
    GGML_ASSERT(i != SIZE_MAX);
    ggml_bitset_set(hs->used, i);
    hs->keys[i] = key;
    return i;
}

// Whether a tensor is the view of its source with the same data (no data of its own).
static inline bool ggml_op_is_view(enum ggml_op op) {
    return op == GGML_OP_VIEW || op == GGML_OP_RESHAPE || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

#ifdef __cplusplus
}
#endif
