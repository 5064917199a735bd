// Int8 tensorwise product with group rotation ("convrot") on the CPU.
//
// Activations are rotated in groups of G consecutive channels by the orthogonal transform T_G
// (a scaled 4-point butterfly applied at strides 1, 4, 16, ...), quantised per row to int8 with
// one float scale (amax / 127, ties to even, range -127..127), then multiplied with int8 weight
// rows in 32-bit integers. Weights of such layers hold rows already rotated the same way.
//
// Quantised activation layout (K bytes per row): rows int8 rows, zero rows up to a multiple
// of 4, then one float scale per row at byte rows_padded * K + 4 r.

#include "cpu-features.h"
#include "ops.h"
#include "ops-int8.h"
#include "../ggml-impl.h"

#include <math.h>
#include <stdatomic.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Gates the intrinsic kernels and the switch cases that name them; where it is undefined, path
// selection can only end at the portable kernel.
#define I8_X86 1
#endif

// Size of the stack buffer that holds one group during quantisation. It equals 4^4, so the largest
// group takes four butterfly passes. The asserts and support tests below spell the limit as a
// literal 256 and have to change together with it.
#define CONVROT_MAX_GROUP 256

// Rounds the row count up to a multiple of 4: 5 rows give 8, 8 stay 8, 0 stays 0.
static int64_t q8_rows_padded(int64_t rows) { return (rows + 3) / 4 * 4; }
// Number of extra K-byte rows needed to hold one 4-byte scale per row, rounded up. With k = 16 and
// 5 rows, 20 bytes of scales need (16 + 20 - 1) / 16 = 2 rows. A zero k returns 0 instead of
// dividing by it.
static int64_t q8_scale_rows(int64_t k, int64_t rows) { return k > 0 ? (k + 4 * rows - 1) / k : 0; }

// Divides by 4 while that leaves no remainder: 64 goes 16, 4, 1 and passes, 8 stops at 2 and
// fails. A group of 1 passes.
static bool is_power_of_4(int g) {
    // Keeps zero and negative group sizes, which may come straight from the op parameters, out of
    // the accepted set.
    if (g < 1) return false;
    while (g > 1 && g % 4 == 0) g /= 4;
    return g == 1;
}

// ---------------------------------------------------------------------------------------------
// Transform and row quantisation

void ggml_i8_convrot_transform(float * v, int g) {
    // Each pass doubles the vector's length, because the butterfly rows hold four entries of +1 or
    // -1. For g = 16 two passes give a factor of 4, cancelled here by 1/4, so the whole transform
    // preserves the norm.
    const float r = 1.0f / sqrtf((float) g);
    for (int i = 0; i < g; i++) v[i] *= r;
    // For g = 16 the strides are 1 and 4, and each pass visits every element once in quadruples
    // spaced s apart. This relies on g being a power of 4: with g = 8 the stride-4 pass would
    // reach element 15.
    for (int s = 1; s < g; s *= 4) {
        for (int b = 0; b < g; b += 4 * s) {
            float * p0 = v + b;
            float * p1 = p0 + s;
            float * p2 = p1 + s;
            float * p3 = p2 + s;
            int i = 0;
#if defined(__SSE2__)
            // Has work only from stride 4 on; the stride-1 pass falls through to the scalar loop.
            // Later strides are multiples of 4 and leave the scalar loop nothing. Both loops add
            // and subtract in the same order, so their rounding agrees.
            for (; i + 4 <= s; i += 4) {
                const __m128 a = _mm_loadu_ps(p0 + i), bb = _mm_loadu_ps(p1 + i);
                const __m128 c = _mm_loadu_ps(p2 + i), d = _mm_loadu_ps(p3 + i);
                const __m128 apb = _mm_add_ps(a, bb);
                _mm_storeu_ps(p0 + i, _mm_sub_ps(_mm_add_ps(apb, c), d));
                _mm_storeu_ps(p1 + i, _mm_add_ps(_mm_sub_ps(apb, c), d));
                _mm_storeu_ps(p2 + i, _mm_add_ps(_mm_add_ps(_mm_sub_ps(a, bb), c), d));
                _mm_storeu_ps(p3 + i, _mm_add_ps(_mm_add_ps(_mm_sub_ps(bb, a), c), d));
            }
#endif
            for (; i < s; i++) {
                // All four inputs are read before any output is stored, since the update is in
                // place. The sign matrix is symmetric with orthogonal rows, so applying the scaled
                // transform twice gives back the input, up to rounding. For g = 4 the input (1, 0,
                // 0, 0) becomes (0.5, 0.5, 0.5, -0.5).
                const float a = p0[i], bb = p1[i], c = p2[i], d = p3[i];
                p0[i] = ((a + bb) + c) - d;
                p1[i] = ((a + bb) - c) + d;
                p2[i] = ((a - bb) + c) + d;
                p3[i] = ((bb - a) + c) + d;
            }
        }
    }
}

static inline int8_t quantize_value(float v, float inv) {
    // In the default rounding mode rintf sends ties to even: 2.5 becomes 2 and 3.5 becomes 4.
    float q = rintf(v * inv);
    if (q > 127.0f) q = 127.0f;
    // The lower bound is -127, not -128, because the AVX kernels may negate this value and +128
    // does not fit in int8.
    if (q < -127.0f) q = -127.0f;
    return (int8_t) q;
}

// Makes two passes over the row: the first finds the largest magnitude after rotation, the second
// rotates again and rounds. Rotating twice needs only a one-group buffer and leaves x untouched.
// With g > 0, k must be a multiple of g, or the last memcpy would read past the row. If the
// largest magnitude is 2.54, the scale is 0.02 and a value of 1.0 is stored as 50.
float ggml_i8_quantize_row(const float * x, int64_t k, int g, int8_t * q) {
    float amax = 0.0f;
    float tmp[CONVROT_MAX_GROUP];
    if (g > 0) {
        for (int64_t j = 0; j < k; j += g) {
            memcpy(tmp, x + j, (size_t) g * sizeof(float));
            ggml_i8_convrot_transform(tmp, g);
            for (int i = 0; i < g; i++) amax = fmaxf(amax, fabsf(tmp[i]));
        }
    } else {
        for (int64_t j = 0; j < k; j++) amax = fmaxf(amax, fabsf(x[j]));
    }
    const float scale = amax / 127.0f;
    // A zero scale would make inv infinite and 0 * inf a NaN. Storing zeros with scale 0 makes the
    // row's products come out as 0.
    if (scale == 0.0f) {
        memset(q, 0, (size_t) k);
        return scale;
    }
    const float inv = 1.0f / scale;
    if (g > 0) {
        for (int64_t j = 0; j < k; j += g) {
            memcpy(tmp, x + j, (size_t) g * sizeof(float));
            ggml_i8_convrot_transform(tmp, g);
            for (int i = 0; i < g; i++) q[j + i] = quantize_value(tmp[i], inv);
        }
    } else {
        for (int64_t j = 0; j < k; j++) q[j] = quantize_value(x[j], inv);
    }
    return scale;
}

// ---------------------------------------------------------------------------------------------
// Dot products: 32 bytes at a time, then 4-byte steps with 16-bit products, then single bytes.

static int32_t dot_tail(const int8_t * w, const int8_t * x, int64_t i, int64_t k) {
    // Finishes a dot product from index i, where the block loops of the kernels stopped. One
    // product is at most 128 * 127 = 16256 in magnitude and so fits the int16 casts.
    int32_t sum = 0;
    for (; i + 4 <= k; i += 4) {
        const int16_t p0 = (int16_t)(w[i] * x[i]), p1 = (int16_t)(w[i + 1] * x[i + 1]);
        const int16_t p2 = (int16_t)(w[i + 2] * x[i + 2]), p3 = (int16_t)(w[i + 3] * x[i + 3]);
        sum += (int32_t) p0 + p1 + p2 + p3;
    }
    for (; i < k; i++) sum += (int32_t) w[i] * x[i];
    return sum;
}

static int32_t dot_portable(const int8_t * w, const int8_t * x, int64_t k) {
    // plain 32-byte blocks: the compiler vectorises these with the base instruction set
    int32_t sum = 0;
    int64_t i = 0;
    for (; i + 32 <= k; i += 32) {
        int32_t block = 0;
        for (int j = 0; j < 32; j++) block += (int32_t) w[i + j] * x[i + j];
        sum += block;
    }
    return sum + dot_tail(w, x, i, k);
}

#ifdef I8_X86
// The unsigned operand is |w| (-128 reads as 128 unsigned); the signed one is x with w's sign,
// which stays in range because x never holds -128.

__attribute__((target("avx2"))) static inline int32_t hsum_i32_avx2(__m256i v) {
    // Folds eight lanes into one: the upper half is added to the lower, 0x4e swaps the 64-bit
    // halves, 0xb1 swaps neighbours. Four lanes (1, 2, 3, 4) become (4, 6, 4, 6) and then 10 in
    // each.
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return _mm_cvtsi128_si32(s);
}

// Handles signed by signed input with an instruction that wants one unsigned operand, by moving
// w's sign onto x. For w = -128 and x = 5 it multiplies 128 by -5, giving -640. The multiply by
// ones then widens pairs of 16-bit sums to 32 bits.
__attribute__((target("avx2"))) static int32_t dot_avx2(const int8_t * w, const int8_t * x, int64_t k) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 32 <= k; i += 32) {
        const __m256i vw = _mm256_loadu_si256((const __m256i *)(w + i));
        const __m256i vx = _mm256_loadu_si256((const __m256i *)(x + i));
        const __m256i u = _mm256_abs_epi8(vw);
        const __m256i s = _mm256_sign_epi8(vx, vw);
        // pairs of products fit in 16 bits: 2 * 128 * 127 < 32768
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), ones));
    }
    return hsum_i32_avx2(acc) + dot_tail(w, x, i, k);
}

// dpbusd sums four byte products straight into each 32-bit lane, so no 16-bit step can saturate.
// The target attribute compiles this body for instructions the rest of the file does not assume,
// so call it only after the matching feature test.
__attribute__((target("avx2,avxvnni"))) static int32_t dot_avxvnni(const int8_t * w, const int8_t * x, int64_t k) {
    __m256i acc = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 32 <= k; i += 32) {
        const __m256i vw = _mm256_loadu_si256((const __m256i *)(w + i));
        const __m256i vx = _mm256_loadu_si256((const __m256i *)(x + i));
        acc = _mm256_dpbusd_avx_epi32(acc, _mm256_abs_epi8(vw), _mm256_sign_epi8(vx, vw));
    }
    return hsum_i32_avx2(acc) + dot_tail(w, x, i, k);
}

// Same arithmetic as the AVX-VNNI kernel through the AVX-512 VL encoding, still on 256-bit
// vectors, which lets it share the horizontal sum and the tail.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni"))) static int32_t dot_avx512vnni(const int8_t * w, const int8_t * x, int64_t k) {
    __m256i acc = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 32 <= k; i += 32) {
        const __m256i vw = _mm256_loadu_si256((const __m256i *)(w + i));
        const __m256i vx = _mm256_loadu_si256((const __m256i *)(x + i));
        acc = _mm256_dpbusd_epi32(acc, _mm256_abs_epi8(vw), _mm256_sign_epi8(vx, vw));
    }
    return hsum_i32_avx2(acc) + dot_tail(w, x, i, k);
}
#endif

typedef int32_t (*i8_dot_fn)(const int8_t *, const int8_t *, int64_t);

// Process-wide choice read by all tasks, hence atomic. AUTO here means not resolved yet; the
// getter and the setter store only concrete paths.
static _Atomic int g_dot_path = GGML_I8_DOT_AUTO;

bool ggml_i8_dot_path_available(enum ggml_i8_dot_path path) {
    switch (path) {
        case GGML_I8_DOT_AUTO:
        case GGML_I8_DOT_PORTABLE: return true;
#ifdef I8_X86
        case GGML_I8_DOT_AVX2: return ggml_cpu_x86_feature("avx2");
        case GGML_I8_DOT_AVXVNNI: return ggml_cpu_x86_feature("avx2") && ggml_cpu_x86_feature("avxvnni");
        case GGML_I8_DOT_AVX512VNNI:
            return ggml_cpu_x86_feature("avx512f") && ggml_cpu_x86_feature("avx512bw") &&
                   ggml_cpu_x86_feature("avx512vl") && ggml_cpu_x86_feature("avx512vnni");
#endif
        // Also catches the AVX paths in builds without x86 support, as their cases are compiled
        // out.
        default: return false;
    }
}

// The order is one of preference only: the kernels return the same integer for the same input, so
// the choice affects speed and not results.
static enum ggml_i8_dot_path best_path(void) {
    if (ggml_i8_dot_path_available(GGML_I8_DOT_AVX512VNNI)) return GGML_I8_DOT_AVX512VNNI;
    if (ggml_i8_dot_path_available(GGML_I8_DOT_AVXVNNI)) return GGML_I8_DOT_AVXVNNI;
    if (ggml_i8_dot_path_available(GGML_I8_DOT_AVX2)) return GGML_I8_DOT_AVX2;
    return GGML_I8_DOT_PORTABLE;
}

bool ggml_i8_dot_set_path(enum ggml_i8_dot_path path) {
    if (!ggml_i8_dot_path_available(path)) return false;
    // AUTO is resolved now, so a later read finds a concrete path. An unavailable path has already
    // returned and left the earlier choice in place.
    atomic_store(&g_dot_path, path == GGML_I8_DOT_AUTO ? (int) best_path() : (int) path);
    return true;
}

enum ggml_i8_dot_path ggml_i8_dot_get_path(void) {
    int p = atomic_load(&g_dot_path);
    // Several threads may get here on first use; each works out the same best path from the
    // processor's features, so it does not matter whose store lands last.
    if (p == GGML_I8_DOT_AUTO) {
        p = (int) best_path();
        atomic_store(&g_dot_path, p);
    }
    return (enum ggml_i8_dot_path) p;
}

const char * ggml_i8_dot_path_name(enum ggml_i8_dot_path path) {
    switch (path) {
        case GGML_I8_DOT_AUTO: return "auto";
        case GGML_I8_DOT_PORTABLE: return "portable";
        case GGML_I8_DOT_AVX2: return "avx2";
        case GGML_I8_DOT_AVXVNNI: return "avx-vnni";
        case GGML_I8_DOT_AVX512VNNI: return "avx512-vnni";
    }
    return "unknown";
}

static i8_dot_fn dot_fn(void) {
    switch (ggml_i8_dot_get_path()) {
#ifdef I8_X86
        case GGML_I8_DOT_AVX2: return dot_avx2;
        case GGML_I8_DOT_AVXVNNI: return dot_avxvnni;
        case GGML_I8_DOT_AVX512VNNI: return dot_avx512vnni;
#endif
        default: return dot_portable;
    }
}

int32_t ggml_i8_dot(const int8_t * w, const int8_t * x, int64_t k) {
    // Looks the kernel up on every call. The matrix product instead fetches the pointer once per
    // task, ahead of its loops.
    return dot_fn()(w, x, k);
}

// ---------------------------------------------------------------------------------------------
// Kernels

void ggml_compute_forward_quantize_i8_convrot(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    const int group_size = ggml_get_op_params_i32(dst, 0);
    GGML_ASSERT(src->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_I8);
    GGML_ASSERT(ggml_is_contiguous(src));
    GGML_ASSERT(ggml_is_contiguous(dst));
    const int64_t k = src->ne[0];
    // Counts rows over all higher dimensions, so a batched input is treated as one long list of
    // rows.
    const int64_t rows = ggml_nrows(src);
    const int64_t rows_padded = q8_rows_padded(rows);
    const int64_t scale_rows = q8_scale_rows(k, rows);
    GGML_ASSERT(group_size > 0 && group_size <= 256 && k % group_size == 0);
    GGML_ASSERT(is_power_of_4(group_size));
    // With k = 64 and 5 rows, the output has 8 padded rows plus 1 row of scales, so ne[1] is 9 and
    // the scales start at byte 512.
    GGML_ASSERT(dst->ne[0] == k && dst->ne[1] == rows_padded + scale_rows);
    if (k < 1) {
        return; // an empty row has no bytes for scales behind it
    }

    const int ith = params->ith, nth = params->nth;
    int8_t * q = (int8_t *) dst->data;
    char * scales = (char *) dst->data + rows_padded * k;
    // Rows are dealt round-robin, and each task writes only its own rows and their scales, so no
    // barrier is needed within this op.
    for (int64_t r = ith; r < rows; r += nth) {
        const float * x = (const float *) src->data + r * k;
        const float scale = ggml_i8_quantize_row(x, k, group_size, q + r * k);
        // The scales sit inside an int8 tensor; memcpy stores the float's bytes without treating
        // that storage as a float object.
        memcpy(scales + 4 * r, &scale, sizeof(scale));
    }
    // The padding belongs to no task's share, so task 0 alone clears it.
    if (ith == 0 && rows_padded > rows) {
        memset(q + rows * k, 0, (size_t)((rows_padded - rows) * k));
    }
}

// Weight rows taken together so that a block stays in cache while every input row passes.
#define I8_W_BLOCK 16

// Computes each output as the integer dot of a weight row and an activation row, times both
// scales, plus an optional bias. F32 activations are first quantised into the shared work buffer
// by all tasks together; int8 activations come ready from the quantise op, with their scales
// stored behind the rows.
void ggml_compute_forward_mul_mat_i8(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    const struct ggml_tensor * wscale = dst->src[2];
    const struct ggml_tensor * bias = dst->src[3];
    const int convrot_group_size = ggml_get_op_params_i32(dst, 2);
    const bool prequantized = src1->type == GGML_TYPE_I8;

    const int64_t k = src0->ne[0];
    const int64_t n = src0->ne[1];
    // Taken from dst because a prequantised src1 also counts its padding and scale rows in ne[1].
    const int64_t rows = ggml_nrows(dst);
    const int64_t rows_padded = q8_rows_padded(rows);
    const int64_t scale_rows = q8_scale_rows(k, rows);
    // In the work buffer only the byte total is rounded up to 4, not the row count: 3 rows of 6
    // bytes take 18, so the scales start at 20. The work-size function must use the same formula.
    const size_t scale_offset = (size_t) GGML_PAD(ggml_nelements(src1), 4);

    GGML_ASSERT(src0->type == GGML_TYPE_I8);
    GGML_ASSERT(src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_I8);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->ne[2] == 1 && src0->ne[3] == 1);
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(src1->ne[0] == k);
    // An int8 tensor from any other op would carry no scales behind its rows, so its origin is
    // checked along with its shape.
    GGML_ASSERT(!prequantized || (src1->op == GGML_OP_QUANTIZE_I8_CONVROT && src1->ne[1] == rows_padded + scale_rows));
    // A group size of 0 means the activations are quantised without rotation. For prequantised
    // input the value is only checked, as rotation happened in the earlier op.
    GGML_ASSERT(convrot_group_size == 0 || (convrot_group_size <= 256 && k % convrot_group_size == 0));
    GGML_ASSERT(convrot_group_size == 0 || is_power_of_4(convrot_group_size));
    GGML_ASSERT(prequantized || params->wsize >= scale_offset + (size_t) rows * sizeof(float));
    GGML_ASSERT(dst->ne[0] == n);
    GGML_ASSERT(wscale != NULL && wscale->type == GGML_TYPE_F32 && ggml_nelements(wscale) == n);
    GGML_ASSERT(bias == NULL || (bias->type == GGML_TYPE_F32 && ggml_nelements(bias) == n));

    const int ith = params->ith, nth = params->nth;
    const int8_t * xq;
    const char * xscales;
    if (prequantized) {
        xq = (const int8_t *) src1->data;
        xscales = (const char *) src1->data + rows_padded * k;
    } else {
        int8_t * wq = (int8_t *) params->wdata;
        char * ws = (char *) params->wdata + scale_offset;
        for (int64_t r = ith; r < rows; r += nth) {
            const float scale = ggml_i8_quantize_row((const float *) src1->data + r * k, k, convrot_group_size, wq + r * k);
            memcpy(ws + 4 * r, &scale, sizeof(scale));
        }
        if (nth > 1) {
            // Every task reads all activation rows in the product below, so the quantising by the
            // other tasks must be complete first. All tasks see the same src1 type, so either all
            // of them reach this barrier or none does.
            ggml_barrier(params->threadpool);
        }
        xq = wq;
        xscales = ws;
    }

    const i8_dot_fn dot = dot_fn();
    const int8_t * w = (const int8_t *) src0->data;
    const float * wsc = (const float *) wscale->data;
    const float * b = bias ? (const float *) bias->data : NULL;
    float * out = (float *) dst->data;

    // Element e = r * n + o belongs to task e mod nth; the loop order only serves the caches.
    for (int64_t o0 = 0; o0 < n; o0 += I8_W_BLOCK) {
        const int64_t o1 = o0 + I8_W_BLOCK < n ? o0 + I8_W_BLOCK : n;
        for (int64_t r = 0; r < rows; r++) {
            const int8_t * xr = xq + r * k;
            float sx;
            memcpy(&sx, xscales + 4 * r, sizeof(sx));
            const int64_t e0 = r * n + o0;
            // Finds the first o in the block whose element belongs to this task. With nth = 4, ith
            // = 1, n = 10, r = 1 and o0 = 0, e0 is 10 and leaves 2, so o = (1 - 2 + 4) % 4 = 3,
            // and element 13 % 4 = 1. Adding nth keeps the remainder non-negative.
            int64_t o = o0 + ((ith - e0 % nth) + nth) % nth;
            // The start may already lie at or past o1 when there are more tasks than block
            // columns; the task then skips this row of the block.
            for (; o < o1; o += nth) {
                const int32_t d = dot(w + o * k, xr, k);
                // Undoes both quantisations: d = 1000 with an activation scale of 0.02 and a
                // weight scale of 0.5 gives 10.
                float v = (sx * (float) d) * wsc[o];
                if (b) v = v + b[o];
                out[r * n + o] = v;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Support tests

static bool contiguous_f32_n(const struct ggml_tensor * t, int64_t n) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

// Checks types, shapes and layout ahead of time so that unsuitable nodes are turned down here
// instead of stopping at the kernel's asserts.
bool ggml_cpu_supports_mul_mat_i8(const struct ggml_tensor * op) {
    const struct ggml_tensor * w = op->src[0];
    const struct ggml_tensor * x = op->src[1];
    if (!w || !x || w->type != GGML_TYPE_I8) return false;
    const int64_t k = w->ne[0];
    const int64_t n = w->ne[1];
    if (x->type == GGML_TYPE_I8) {
        // The quantise op's own source gives the true row count; the padded and scale rows
        // expected in x are recomputed from it.
        const struct ggml_tensor * logical = x->src[0];
        if (x->op != GGML_OP_QUANTIZE_I8_CONVROT || !logical || x->ne[0] != k || k < 1) return false;
        const int64_t rows = ggml_nrows(logical);
        if (x->ne[1] != q8_rows_padded(rows) + q8_scale_rows(k, rows)) return false;
    } else if (x->type != GGML_TYPE_F32) {
        return false;
    }
    if (op->type != GGML_TYPE_F32) return false;
    if (w->ne[2] != 1 || w->ne[3] != 1) return false;
    if (!ggml_is_contiguous(w) || !ggml_is_contiguous(x) || !ggml_is_contiguous(op)) return false;
    // The weight scales are mandatory, one per weight row, while the bias may be absent.
    if (!op->src[2] || !contiguous_f32_n(op->src[2], n)) return false;
    if (op->src[3] && !contiguous_f32_n(op->src[3], n)) return false;
    const int g = ggml_get_op_params_i32(op, 2);
    if (g != 0 && !(g <= 256 && is_power_of_4(g) && k % g == 0)) return false;
    return true;
}

bool ggml_cpu_supports_quantize_i8_convrot(const struct ggml_tensor * op) {
    const struct ggml_tensor * x = op->src[0];
    if (!x || x->type != GGML_TYPE_F32 || op->type != GGML_TYPE_I8) return false;
    if (!ggml_is_contiguous(x) || !ggml_is_contiguous(op)) return false;
    const int g = ggml_get_op_params_i32(op, 0);
    // Unlike the product, this op does not accept a group size of 0.
    return g >= 1 && g <= 256 && is_power_of_4(g) && x->ne[0] % g == 0;
}

size_t ggml_cpu_mul_mat_i8_work_size(const struct ggml_tensor * op) {
    // F32 activations are quantised into the work buffer: the int8 rows, then one scale per row
    const struct ggml_tensor * x = op->src[1];
    if (x->type != GGML_TYPE_F32) return 0;
    // For 3 rows of 6 values this is 20 + 12 = 32 bytes, which the product's assert on wsize
    // checks again.
    return (size_t) GGML_PAD(ggml_nelements(x), 4) + 4 * (size_t) ggml_nrows(op);
}
