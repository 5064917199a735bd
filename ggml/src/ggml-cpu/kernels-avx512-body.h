// Kernels of the AVX-512 tables, written on the 16-lane operations of simd512.h. Included by the files
// that compile them for the instructions themselves and by kernels-avx512-emulated.c, which runs the
// same code on pairs of AVX2 registers. Sections (defined by the including file):
//   S5_BASE  AVX-512 F/BW/VL/DQ;  S5_VNNI  needs VNNI;  S5_BF16  needs BF16.
// Each section ends with a macro of its table entries.
#include "kernels.h"
#include "simd512.h"

#ifdef S5_BASE

// Sums x[i] * y[i] in two accumulators, so that consecutive fmadds do not wait on each other's
// result. For n = 55, one pass of the first loop takes 32 elements, one pass of the second takes
// 16 and the masked tail takes 7; n <= 0 gives 0. The products are added lane by lane, not in
// index order, so the rounding can differ from a scalar loop.
static float s5k_dot_f32(int64_t n, const float * x, const float * y) {
    s5f a0 = s5_zero(), a1 = s5_zero();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = s5_fmadd(s5_load(x + i), s5_load(y + i), a0);
        a1 = s5_fmadd(s5_load(x + i + 16), s5_load(y + i + 16), a1);
    }
    // Fewer than 32 elements remain, so this runs at most once.
    for (; i + 16 <= n; i += 16) a0 = s5_fmadd(s5_load(x + i), s5_load(y + i), a0);
    if (i < n) {
        // Here n - i is 1 to 15. The fmadd below is unmasked, so the sum relies on the masked
        // loads giving zero in the unused lanes.
        const s5_mask m = s5_mask_n(n - i);
        a1 = s5_fmadd(s5_load_m(m, x + i), s5_load_m(m, y + i), a1);
    }
    return s5_reduce(s5_add(a0, a1));
}

// Splits n as s5k_dot_f32 does and widens x on load; F16 to F32 is exact, so the only rounding is
// in the fmadds and the final additions.
static float s5k_dot_f16_f32(int64_t n, const uint16_t * x, const float * y) {
    s5f a0 = s5_zero(), a1 = s5_zero();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = s5_fmadd(s5_from_f16(x + i), s5_load(y + i), a0);
        a1 = s5_fmadd(s5_from_f16(x + i + 16), s5_load(y + i + 16), a1);
    }
    for (; i + 16 <= n; i += 16) a0 = s5_fmadd(s5_from_f16(x + i), s5_load(y + i), a0);
    if (i < n) {
        const s5_mask m = s5_mask_n(n - i);
        a1 = s5_fmadd(s5_from_f16_m(m, x + i), s5_load_m(m, y + i), a1);
    }
    return s5_reduce(s5_add(a0, a1));
}

static void s5k_f16_to_f32(const uint16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) s5_store(y + i, s5_from_f16(x + i));
    if (i < n) {
        const s5_mask m = s5_mask_n(n - i);
        // The same mask limits the load and the store, so y past n keeps its contents.
        s5_store_m(y + i, m, s5_from_f16_m(m, x + i));
    }
}

static void s5k_bf16_to_f32(const uint16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) s5_store(y + i, s5_from_bf16(x + i));
    if (i < n) {
        const s5_mask m = s5_mask_n(n - i);
        s5_store_m(y + i, m, s5_from_bf16_m(m, x + i));
    }
}

// Computes y[i] += a * x[i] with a single rounding per element. No element depends on another, so
// the cut between full vectors and tail does not affect the numbers.
static void s5k_axpy_f32(int64_t n, float * y, float a, const float * x) {
    const s5f va = s5_set1(a);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) s5_store(y + i, s5_fmadd(va, s5_load(x + i), s5_load(y + i)));
    if (i < n) {
        const s5_mask m = s5_mask_n(n - i);
        s5_store_m(y + i, m, s5_fmadd(va, s5_load_m(m, x + i), s5_load_m(m, y + i)));
    }
}

static void s5k_axpy_f16(int64_t n, float * y, float a, const uint16_t * x) {
    const s5f va = s5_set1(a);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) s5_store(y + i, s5_fmadd(va, s5_from_f16(x + i), s5_load(y + i)));
    if (i < n) {
        const s5_mask m = s5_mask_n(n - i);
        // y is both input and output: it is read and written under one mask, leaving elements from
        // n on untouched.
        s5_store_m(y + i, m, s5_fmadd(va, s5_from_f16_m(m, x + i), s5_load_m(m, y + i)));
    }
}

// Scales in place by a real multiplication, even for s = 0: NaN and infinite elements then become
// NaN, not 0.
static void s5k_scale_f32(int64_t n, float * y, float s) {
    const s5f vs = s5_set1(s);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) s5_store(y + i, s5_mul(s5_load(y + i), vs));
    if (i < n) {
        const s5_mask m = s5_mask_n(n - i);
        s5_store_m(y + i, m, s5_mul(s5_load_m(m, y + i), vs));
    }
}

#include "kernels-avx512-vec.h"
#include "kernels-avx512-gemm.h"

// Designated initializers for a struct ggml_cpu_kernels; the trailing comma lets the section lists
// follow one another.
#define S5_BASE_ENTRIES                   \
    S5_VEC_ENTRIES                        \
    .dot_f32 = s5k_dot_f32,               \
    .dot_f16_f32 = s5k_dot_f16_f32,       \
    .f16_to_f32 = s5k_f16_to_f32,         \
    .bf16_to_f32 = s5k_bf16_to_f32,       \
    .scale_f32 = s5k_scale_f32,           \
    .axpy_f32 = s5k_axpy_f32,             \
    .axpy_f16 = s5k_axpy_f16,             \
    .gemm_f32_large = s5k_gemm_f32,       \
    .gemm_f16_large = s5k_gemm_f16,       \
    .packed_gemm = &s5g_packed_gemm,

#endif // S5_BASE

#ifdef S5_VNNI

#include "kernels-avx512-int8.h"

#define S5_VNNI_ENTRIES \
    S5_INT8_ENTRIES

#endif // S5_VNNI

#ifdef S5_BF16

#include "kernels-avx512-bf16dot.h"

// A table that omits this list has null in these fields unless it sets them elsewhere.
#define S5_BF16_ENTRIES                   \
    .f32_to_bf16 = s5k_f32_to_bf16,       \
    .dot_bf16_rows = s5k_dot_bf16_rows,   \
    .gemm_bf16 = s5k_gemm_bf16,           \
    .gemm_bf16_packed = s5k_gemm_bf16_packed, \
    .gemm_f16_bf16_packed = s5k_gemm_f16_bf16_packed, \
    .pack_bf16_cols = s5k_pack_bf16_cols, \
    .gemm_bf16_bcast = s5k_gemm_bf16_bcast, \
    .pack_bf16_cols16 = s5k_pack_bf16_cols16, \
    .packed_bf16 = &s5b_packed_bf16,

#endif // S5_BF16
