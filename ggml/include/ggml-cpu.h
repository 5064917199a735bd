/*
 * Declares how a graph is computed on the CPU, at two levels. Direct use goes from
 * ggml_graph_plan, through a work buffer supplied by the caller, to ggml_graph_compute;
 * ggml_backend_cpu_init instead wraps the same work as a back end that the general interface and
 * the scheduler can drive. Thread count, thread pool, abort callback and reference mode appear
 * both as plan fields and as back-end setters. The type traits supply the row conversions and dot
 * products used in multiplying quantised matrices.
 */
#pragma once

// The CPU back end: thread pools, direct graph computation, processor feature probes and the
// CPU side of the type traits (row quantisers and dot products).

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// Plan for computing a graph on the CPU (work_data must hold work_size bytes).
struct ggml_cplan {
    size_t    work_size;
    // Owned by the caller and used as scratch space by the threads, so it must live until the
    // computation returns and must not be shared by two running at once.
    uint8_t * work_data;

    int n_threads;
    // When NULL, a pool is made for the one computation and dropped afterwards; passing a pool
    // avoids starting threads again for every graph.
    struct ggml_threadpool * threadpool;

    ggml_abort_callback abort_callback;
    void *              abort_callback_data;

    // Selects the plain reference kernels over the optimised ones, which helps in comparing
    // results.
    bool use_ref;
};

GGML_API void ggml_numa_init(enum ggml_numa_strategy numa);
GGML_API bool ggml_is_numa(void);

// The value is written at once, so the context must allocate tensor data; one created with
// no_alloc will not do.
GGML_API struct ggml_tensor * ggml_new_i32(struct ggml_context * ctx, int32_t value);
GGML_API struct ggml_tensor * ggml_new_f32(struct ggml_context * ctx, float value);
GGML_API struct ggml_tensor * ggml_set_i32(struct ggml_tensor * tensor, int32_t value);
GGML_API struct ggml_tensor * ggml_set_f32(struct ggml_tensor * tensor, float value);
// The index counts elements across rows: with 4 elements per row, i = 6 is element 2 of row 1.
GGML_API int32_t ggml_get_i32_1d(const struct ggml_tensor * tensor, int i);
// The const covers only the tensor struct; the element that its data pointer leads to is still
// written.
GGML_API void    ggml_set_i32_1d(const struct ggml_tensor * tensor, int i, int32_t value);
GGML_API int32_t ggml_get_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_API void    ggml_set_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value);
GGML_API float   ggml_get_f32_1d(const struct ggml_tensor * tensor, int i);
GGML_API void    ggml_set_f32_1d(const struct ggml_tensor * tensor, int i, float value);
GGML_API float   ggml_get_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_API void    ggml_set_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, float value);

GGML_API struct ggml_threadpool * ggml_threadpool_new(struct ggml_threadpool_params * params);
GGML_API void                     ggml_threadpool_free(struct ggml_threadpool * threadpool);
GGML_API int                      ggml_threadpool_get_n_threads(struct ggml_threadpool * threadpool);
// Paused threads stop polling for work, which saves processor time between graphs.
GGML_API void                     ggml_threadpool_pause(struct ggml_threadpool * threadpool);
GGML_API void                     ggml_threadpool_resume(struct ggml_threadpool * threadpool);

// Fills work_size and n_threads; the caller provides work_data when work_size > 0.
GGML_API struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph * cgraph, int n_threads, struct ggml_threadpool * threadpool);
GGML_API enum ggml_status  ggml_graph_compute(struct ggml_cgraph * cgraph, struct ggml_cplan * cplan);
// Takes the work buffer from ctx, which must have room for it beyond the graph's own tensors.
GGML_API enum ggml_status  ggml_graph_compute_with_ctx(struct ggml_context * ctx, struct ggml_cgraph * cgraph, int n_threads);

GGML_API void ggml_cpu_init(void);

GGML_API int ggml_cpu_has_sse3(void);
GGML_API int ggml_cpu_has_ssse3(void);
GGML_API int ggml_cpu_has_avx(void);
GGML_API int ggml_cpu_has_avx_vnni(void);
GGML_API int ggml_cpu_has_avx2(void);
GGML_API int ggml_cpu_has_bmi2(void);
GGML_API int ggml_cpu_has_f16c(void);
GGML_API int ggml_cpu_has_fma(void);
GGML_API int ggml_cpu_has_avx512(void);
GGML_API int ggml_cpu_has_avx512_vbmi(void);
GGML_API int ggml_cpu_has_avx512_vnni(void);
GGML_API int ggml_cpu_has_avx512_bf16(void);
GGML_API int ggml_cpu_has_amx_int8(void);
GGML_API int ggml_cpu_has_neon(void);
GGML_API int ggml_cpu_has_arm_fma(void);
GGML_API int ggml_cpu_has_fp16_va(void);
GGML_API int ggml_cpu_has_dotprod(void);
GGML_API int ggml_cpu_has_matmul_int8(void);
GGML_API int ggml_cpu_has_sve(void);
GGML_API int ggml_cpu_get_sve_cnt(void);
GGML_API int ggml_cpu_has_sme(void);
GGML_API int ggml_cpu_has_sme2(void);
GGML_API int ggml_cpu_has_riscv_v(void);
GGML_API int ggml_cpu_get_rvv_vlen(void);
GGML_API int ggml_cpu_has_vsx(void);
GGML_API int ggml_cpu_has_vxe(void);
GGML_API int ggml_cpu_has_wasm_simd(void);
GGML_API int ggml_cpu_has_llamafile(void);

// Dot product of n elements: s[0] = x . y (nrc rows at strides bx/by/bs when nrc > 1).
typedef void (*ggml_vec_dot_t)(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);

struct ggml_type_traits_cpu {
    ggml_from_float_t from_float;   // row quantiser into this type (activation side)
    ggml_vec_dot_t    vec_dot;      // this type . vec_dot_type
    // A quantised type may pair with another one: Q4_0 weights are multiplied with rows converted
    // to Q8_0, so the other operand must be converted before vec_dot is called.
    enum ggml_type    vec_dot_type; // type the second operand is converted to
    int64_t           nrows;        // rows processed by one vec_dot call
};
GGML_API const struct ggml_type_traits_cpu * ggml_get_type_traits_cpu(enum ggml_type type);

// CPU back end
GGML_API ggml_backend_t ggml_backend_cpu_init(void);
GGML_API bool ggml_backend_is_cpu(ggml_backend_t backend);
// Accepts only a CPU back end, so check with ggml_backend_is_cpu when the kind is unknown.
GGML_API void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads);
// The back end does not own the pool; the caller frees it, after the last computation that uses
// it.
GGML_API void ggml_backend_cpu_set_threadpool(ggml_backend_t backend_cpu, ggml_threadpool_t threadpool);
GGML_API void ggml_backend_cpu_set_abort_callback(ggml_backend_t backend_cpu, ggml_abort_callback abort_callback, void * abort_callback_data);
GGML_API void ggml_backend_cpu_set_use_ref(ggml_backend_t backend_cpu, bool use_ref);
GGML_API ggml_backend_reg_t ggml_backend_cpu_reg(void);

GGML_API void ggml_cpu_fp32_to_fp32(const float * x, float * y, int64_t n);
GGML_API void ggml_cpu_fp32_to_i32 (const float * x, int32_t * y, int64_t n); // truncates toward zero
GGML_API void ggml_cpu_fp32_to_fp16(const float * x, ggml_fp16_t * y, int64_t n);
GGML_API void ggml_cpu_fp16_to_fp32(const ggml_fp16_t * x, float * y, int64_t n);
// Keeps the exponent range of a 32-bit float but far fewer mantissa bits, so values are rounded
// while large ones do not overflow as they would in fp16.
GGML_API void ggml_cpu_fp32_to_bf16(const float * x, ggml_bf16_t * y, int64_t n);
GGML_API void ggml_cpu_bf16_to_fp32(const ggml_bf16_t * x, float * y, int64_t n);

#ifdef __cplusplus
}
#endif
