#pragma once

// Helpers shared by the CPU operations: scalar and row reads of the float types, op_params access,
// work splits, the float product used by matrix products and direct convolutions, the ALiBi slope
// of softmax and attention, and scalar element access of the plain types. The inline ones live
// here; the others are defined in ops-shared.c (ops_dequant_row in ops-dequant.c, element access in
// ops-elem.cpp). None of them allocates; an unsupported type aborts with its name.

#include "ggml-cpu-impl.h"
#include "kernels.h"

#include <float.h>
#include <math.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline float ops_f16(ggml_fp16_t h) { return ggml_kh_to_f32(h); }
static inline float ops_bf16(uint16_t b) {
    union { uint32_t u; float f; } v = { (uint32_t)b << 16 };
    return v.f;
}

// Reads element i of a row of type F32/F16/BF16 as float.
static inline float ops_get_f(const void * row, enum ggml_type t, int64_t i) {
    switch (t) {
        case GGML_TYPE_F32:  return ((const float *)row)[i];
        case GGML_TYPE_F16:  return ops_f16(((const ggml_fp16_t *)row)[i]);
        case GGML_TYPE_BF16: return ops_bf16(((const uint16_t *)row)[i]);
        default: GGML_ABORT("unsupported type %s", ggml_type_name(t));
    }
}

static inline float ops_param_f(const struct ggml_tensor * t, int slot) {
    float f;
    memcpy(&f, &t->op_params[slot], sizeof(f));
    return f;
}

static inline int32_t ops_param_i(const struct ggml_tensor * t, int slot) { return t->op_params[slot]; }

// Scalar element access for the plain (block size 1) types; the 8-bit floats are read-only.
float ggml_cpu_load_f32(enum ggml_type type, const void * p);
void  ggml_cpu_store_f32(enum ggml_type type, void * p, float v);

// Converts n values of a F32/F16/BF16 row with element stride `stride` bytes to F32.
void ops_row_to_f32(const void * src, enum ggml_type t, size_t stride, float * dst, int64_t n);

// Splits n units into chunks of `chunk` for task ith of nth: chunk indices [*c0, *c1).
static inline void ops_split(int64_t n, int ith, int nth, int64_t * c0, int64_t * c1) {
    ggml_cpu_split_rows(n, ith, nth, c0, c1);
}

// The unit after u for this task when units are handed out on demand (ggml_cpu_claim_unit): a task
// starts with unit ith and loops while the result is below the unit count.
static inline int64_t ops_next_unit(const struct ggml_compute_params * params, int64_t u) {
    const int64_t c = ggml_cpu_claim_unit(params);
    return c >= 0 ? c : u + params->nth;
}

// C[j*ldc + i] = sum_k A[i*lda + k] * B[j*ldb + k]: for large sizes the kernel table's own large
// product where it has one, else OpenBLAS (when enabled); otherwise the library's kernel. OpenBLAS is
// single-threaded while a graph runs (see ggml_graph_compute).
void ops_gemm_f32(int64_t m, int64_t n, int64_t k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc);
// OpenBLAS's thread count (0 without OpenBLAS) and its setter (ignored without OpenBLAS or for n < 1).
int  ops_blas_threads(void);
void ops_blas_set_threads(int n);

// Whether large float products may take OpenBLAS (ggml_cpu_mul_mat_set_blas; false without OpenBLAS).
bool ops_blas_enabled(void);
// Whether large float products do take OpenBLAS: enabled, and the kernel table in use has no large
// product of its own.
bool ops_blas_in_use(void);
// C[j*ldc + i] = sum_k A[i*lda + k] * B[j*ldb + k] through OpenBLAS whatever the size (the caller
// checks ops_blas_enabled), or through the kernel table's gemm_f32 while the calling thread's graph
// is held back from OpenBLAS (ops_blas_hold_back).
void ops_blas_gemm_f32(int64_t m, int64_t n, int64_t k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc);
// Holds the calling thread back from OpenBLAS (per thread; set by every thread of a graph before it
// computes the graph's nodes).
void ops_blas_hold_back(bool held);
// OpenBLAS takes a buffer for every call under way, from those it holds when one is free, else newly
// mapped, and keeps them all. ops_blas_reserve makes it hold at least n (it takes n at once and gives
// them back) and tells whether it could; ops_blas_can_reserve whether this OpenBLAS lets it.
bool ops_blas_can_reserve(void);
bool ops_blas_reserve(int n);

// ALiBi slope of head h of n_head (1 without max_bias).
float ops_alibi_slope(float max_bias, int64_t n_head, int64_t h);

// Fast block-wise dequantisation of a row of the K-quant types (false: not handled here).
bool ops_dequant_row(enum ggml_type t, const void * x, float * y, int64_t k);

// Aligns a work-buffer offset to a cache line.
static inline size_t ops_align(size_t x) { return (x + 63) & ~(size_t)63; }

#ifdef __cplusplus
}
#endif
