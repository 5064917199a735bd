// Vector kernels of the CPU back end, one table per instruction set.
// The table in use is chosen at first use from the processor's features; tests may force a path.
#pragma once

#include <stddef.h>
#include <stdbool.h>
#include <stdint.h>
#include <math.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ggml_cpu_kernel_path {
    GGML_CPU_KERNEL_PORTABLE = 0,
    GGML_CPU_KERNEL_AVX2     = 1, // AVX2 + FMA + F16C
    GGML_CPU_KERNEL_AVX512   = 2, // AVX-512 F/BW/VL/DQ (+ VNNI and BF16 kernels where present)
    GGML_CPU_KERNEL_AVX512_EMULATED = 3, // the AVX-512 kernels run on AVX2 register pairs (tests; never detected)
    GGML_CPU_KERNEL_AVX2_VNNI_EMULATED = 4, // AVX2 with the AVX-VNNI int8 kernels, dpbusd emulated (tests; never detected)
    GGML_CPU_KERNEL_AMX      = 5, // the AVX-512 table with the AMX products: BF16 (AMX-BF16) and
                                  // quantised weights (AMX-INT8), each where the processor has it
    GGML_CPU_KERNEL_AMX_EMULATED = 6, // the emulated AVX-512 table and both AMX products with their
                                      // tile instructions emulated (tests; never detected)
    GGML_CPU_KERNEL_COUNT
};

// Activation blocks for the quantised dot products. Their values lie in [-127, 127], the range of the
// activation quantisers: the AVX2 kernels' sign trick relies on it (-128 would wrap).
#define GGML_KQ8_0_BLOCK 32
typedef struct {
    uint16_t d;              // F16 scale
    int8_t   qs[32];
} ggml_kq8_0_t;              // same layout as the Q8_0 weight type

typedef struct {
    float    d;
    int8_t   qs[256];
    int16_t  bsums[16];
} ggml_kq8_K_t;              // same layout as the Q8_K type

// Up to 8 Q8_0 activation rows interleaved by block for the small-batch integer products: block b of
// row r holds its values at qs + (b*8 + r)*32, its scale at d[b*8 + r] and the sum of its values at
// s[b*8 + r]; rows from nr on are zero.
#define GGML_KQ8_PACK_ROWS 8
typedef struct {
    int8_t  * qs;            // nb * 8 * 32 bytes
    float   * d;             // nb * 8
    int32_t * s;             // nb * 8
} ggml_kq8_0_pack_t;

// Weight formats of the int8 tile product (gemm_q8): each run of 32 values is exactly 32 int8
// values times one scale (Q8_0: q; Q4_0: q - 8; Q5_0: q - 16; IQ4_NL: its table, F16 scale; MXFP4:
// the doubled E2M1 table, half the E8M0 scale; Q2_0: code - 1 and Q1_0: +-1, their block's scale
// for each run of 32 of the block's 64 or 128 values).
enum ggml_cpu_q8_weights {
    GGML_CPU_Q8W_Q8_0,
    GGML_CPU_Q8W_Q4_0,
    GGML_CPU_Q8W_Q5_0,
    GGML_CPU_Q8W_IQ4_NL,
    GGML_CPU_Q8W_MXFP4,
    GGML_CPU_Q8W_Q2_0,
    GGML_CPU_Q8W_Q1_0,
    GGML_CPU_Q8W_COUNT
};

// Activations of the unary and gated (GLU) operations.
enum ggml_cpu_act {
    GGML_CPU_ACT_GELU,        // tanh approximation, as x * sigmoid(2u)
    GGML_CPU_ACT_GELU_ERF,
    GGML_CPU_ACT_GELU_QUICK,
    GGML_CPU_ACT_SILU,
    GGML_CPU_ACT_SIGMOID,
    GGML_CPU_ACT_TANH,
    GGML_CPU_ACT_EXP,
    GGML_CPU_ACT_RELU,
    GGML_CPU_ACT_ELU,         // x > 0 ? x : expm1(x)
    GGML_CPU_ACT_EXPM1,
    GGML_CPU_ACT_SOFTPLUS,    // log(1 + exp(x)) as max(x, 0) + log1p(exp(-|x|))
    GGML_CPU_ACT_COUNT
};

// Register tile of a packed-panel product (the convolutions' implicit product): A packed k-major in
// panels of mr rows (ap[p*mr + r]), B in panels of nr columns (bp[p*nr + j]), both zero-padded to
// whole panels. tile() writes rows r < rows and columns j < cols of C[j*ldc + r] over p < kc, from
// zero when first is set, else adding to C. Every output is one chain c = fma(a, b, c) over p in
// order, so the numbers do not depend on the panel and k-block edges (a scalar fmaf chain over the
// same values gives them bit for bit).
//
// tile_win (NULL where the table has none) takes A as windows instead, for rows of stride-1
// convolutions where the kw taps of one input row are that row shifted by one: ng windows of
// mr + kw - 1 values, window g at aw[g] (in the input itself or a padded copy), k step (g, x) for
// x < kw reading window values x .. x + mr - 1; B and C as in tile(), all mr rows stored; the same
// single chain per output.
struct ggml_cpu_packed_gemm {
    int mr, nr;
    void (*tile)(int64_t kc, const float * ap, const float * bp, float * c, int64_t ldc, int rows, int cols, int first);
    void (*tile_win)(int64_t ng, int kw, const float * const * aw, const float * bp, float * c, int64_t ldc, int cols, int first);
};

// Window tile of the BF16 direct convolutions with stride-1 rows: k steps are pairs of input
// channels (2c, 2c+1) at one kernel tap, so that a window of one input row of a channel pair, its
// values interleaved as 32-bit pairs (channel 2c in the low half), serves every tap of that row
// shifted by one pair. pair_rows() rounds two rows to BF16 (nearest even) into such pairs:
// y[i] = bf16(x0[i]) | bf16(x1[i]) << 16. tile_win() takes ng windows of mr + kw - 1 pairs, window g
// at aw[g], k step (g, x) for x < kw reading pairs x .. x + mr - 1 (with kw = 1, a window is one
// packed panel of mr pairs), against B in panels of nr pairs per step (bp[s*nr + j]); it writes rows
// r < rows and columns j < cols of C[j*ldc + r], from zero when first is set, else adding to C, with
// the pair semantics of gemm_bf16: one chain per output over the steps in order.
struct ggml_cpu_packed_bf16 {
    int mr, nr;
    void (*pair_rows)(int64_t n, const float * x0, const float * x1, uint32_t * y);
    void (*tile_win)(int64_t ng, int kw, const uint32_t * const * aw, const uint32_t * bp, float * c, int64_t ldc, int rows, int cols,
                     int first);
};

#define GGML_CPU_BF16_PANEL_COLS 12
#define GGML_CPU_BF16_BCAST_COLS 16

struct ggml_cpu_kernels {
    const char * name;
    // dot products
    float (*dot_f32)(int64_t n, const float * x, const float * y);
    float (*dot_f16_f32)(int64_t n, const uint16_t * x, const float * y);
    float (*dot_q8_0_q8_0)(int64_t n, const void * x, const ggml_kq8_0_t * y);
    float (*dot_q4_0_q8_0)(int64_t n, const void * x, const ggml_kq8_0_t * y);
    // conversions
    void (*f16_to_f32)(const uint16_t * x, float * y, int64_t n);
    void (*f32_to_f16)(const float * x, uint16_t * y, int64_t n);
    void (*bf16_to_f32)(const uint16_t * x, float * y, int64_t n);
    void (*quantize_q8_0)(const float * x, ggml_kq8_0_t * y, int64_t n); // n % 32 == 0
    // C[j*ldc + i] = sum_k A[i*lda + k] * B[j*ldb + k] for i < m, j < n (C is overwritten)
    void (*gemm_f32)(int64_t m, int64_t n, int64_t k, const float * A, int64_t lda,
                     const float * B, int64_t ldb, float * C, int64_t ldc);
    // the same product for large shapes (the tables that have it take large products themselves
    // instead of handing them to OpenBLAS; NULL elsewhere)
    void (*gemm_f32_large)(int64_t m, int64_t n, int64_t k, const float * A, int64_t lda,
                           const float * B, int64_t ldb, float * C, int64_t ldc);
    // that product on F16 rows of A, converted while they are packed: the numbers of gemm_f32_large
    // on the converted rows, without an F32 copy of A (NULL where gemm_f32_large is)
    void (*gemm_f16_large)(int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda,
                           const float * B, int64_t ldb, float * C, int64_t ldc);
    // the packed-panel product tile (every table has one)
    const struct ggml_cpu_packed_gemm * packed_gemm;
    // y[i] = exp(x[i] - max); returns the sum (x may equal y)
    double (*exp_sum)(int64_t n, const float * x, float * y, float max);
    float (*max_f32)(int64_t n, const float * x);
    void (*scale_f32)(int64_t n, float * y, float s);                        // y *= s
    void (*axpy_f32)(int64_t n, float * y, float a, const float * x);        // y += a*x
    void (*axpy_f16)(int64_t n, float * y, float a, const uint16_t * x);     // y += a*x
    // BF16 weights against activations rounded to BF16 (the tables that have BF16 dot products;
    // NULL elsewhere): y = x rounded to nearest even, and one weight row against up to 4 activation
    // rows, out[r] = x . y[r]
    void (*f32_to_bf16)(const float * x, uint16_t * y, int64_t n);
    void (*dot_bf16_rows)(int64_t n, const uint16_t * x, const uint16_t * const * y, int nr, float * out);
    // the large product on BF16 values, C[j*ldc + i] = sum_p A[i*lda + p] * B[j*ldb + p], with the
    // semantics of the table's BF16 instruction (see kernels-bf16-gemm.h): per output one chain over
    // the pairs of p in order from zero, so the numbers do not depend on where the work is cut
    void (*gemm_bf16)(int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda,
                      const uint16_t * B, int64_t ldb, float * C, int64_t ldc);
    // that product against B packed once by the caller, in panels of nr = GGML_CPU_BF16_PANEL_COLS
    // columns of kp = (k + 1) / 2 pairs: Bp[(j / nr) * nr * kp + q * nr + j % nr] = B[j][2q] |
    // B[j][2q + 1] << 16 (the high half of an odd k's last pair -0; columns past n to the panel's end
    // zeros): the numbers of gemm_bf16 (NULL where the table has no such form)
    void (*gemm_bf16_packed)(int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda,
                             const uint32_t * Bp, float * C, int64_t ldc);
    // that product on F16 rows of A, each value rounded to BF16 (nearest even) as the rows are
    // packed: the numbers of gemm_bf16_packed on the rounded rows (taken only with gemm_bf16_packed)
    void (*gemm_f16_bf16_packed)(int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda,
                                 const uint32_t * Bp, float * C, int64_t ldc);
    // F32 columns x[0..nrow) of B (nrow <= GGML_CPU_BF16_PANEL_COLS, k values each) rounded to BF16
    // (as f32_to_bf16) into one panel of gemm_bf16_packed's B, columns from nrow on zeros (taken only
    // with gemm_bf16_packed)
    void (*pack_bf16_cols)(const float * const * x, int nrow, int64_t k, uint32_t * out);
    // that product on rows of A read where they lie (for up to some hundreds of columns: each register
    // tile reads its columns from the caches again), each weight pair broadcast against
    // B packed in panels of GGML_CPU_BF16_BCAST_COLS columns (the layout of gemm_bf16_packed's B with
    // that width); f16: A holds F16 values, each rounded to BF16 (nearest even) on the way: the numbers
    // of gemm_bf16 (NULL where the table has no such form). next (or NULL): next_rows rows (lda apart)
    // the caller takes next, fetched towards the cache as the last rows are computed (a hint only)
    void (*gemm_bf16_bcast)(int64_t m, int64_t n, int64_t k, const uint16_t * A, int64_t lda,
                            const uint32_t * Bp, float * C, int64_t ldc, bool f16, const uint16_t * next, int64_t next_rows);
    // pack_bf16_cols into a panel of GGML_CPU_BF16_BCAST_COLS columns (taken only with gemm_bf16_bcast)
    void (*pack_bf16_cols16)(const float * const * x, int nrow, int64_t k, uint32_t * out);
    // the window tile of BF16 direct convolutions with that instruction's semantics (NULL where
    // convolutions take gemm_bf16 on unfolded tiles)
    const struct ggml_cpu_packed_bf16 * packed_bf16;
    // up to 4 activation rows against one weight row: out[r] = x . y[r]
    void (*dot_f16_f32_rows)(int64_t n, const uint16_t * x, const float * const * y, int nr, float * out);
    // two F16 weight rows (x, x + xstride elements) against 4 activation rows: out[w*4 + r]
    void (*dot_f16_f32_2x4)(int64_t n, const uint16_t * x, int64_t xstride, const float * const * y, float * out);
    void (*dot_q8_0_q8_0_rows)(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out);
    void (*dot_q4_0_q8_0_rows)(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out);
    // nw (1 or 2) weight rows (x, x + xstride bytes) against 8 packed activation rows, accumulated into
    // acc[w*8 + r]: one chain acc += isum * (dx * dy) per output over the blocks in order, whatever nw
    // and nr are, so a product cut into consecutive block ranges gives the same numbers.
    void (*dot_q8_0_pack)(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * acc);
    void (*dot_q4_0_pack)(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * acc);
    // the large product on quantised weights against Q8_0 activations (the tables with int8 tile
    // products; NULL elsewhere): A rows of format wt lda bytes apart, B rows of k / 32 blocks ldb bytes
    // apart, C[j*ldc + i] = sum over blocks b of isum(i, j, b) * (dA * dB), per output one chain
    // c = fma(isum, dA * dB, c) over the blocks in order from zero: the numbers of dot_q8_0_pack and
    // dot_q4_0_pack on the same blocks, whatever the cut of the work
    void (*gemm_q8)(enum ggml_cpu_q8_weights wt, int64_t m, int64_t n, int64_t k, const void * A, size_t lda,
                    const ggml_kq8_0_t * B, size_t ldb, float * C, int64_t ldc);
    void (*dot_q4_1_pack)(int64_t n, const void * x, size_t xstride, int nw, const ggml_kq8_0_pack_t * y, float * acc);
    // one weight row against one activation row packed alone (block b at qs + b*32, d[b], s[b])
    float (*dot_q4_0_pack1)(int64_t n, const void * x, const ggml_kq8_0_pack_t * y);
    // up to 4 rows, each packed alone, against one weight row: out[r] = dot_q4_0_pack1(n, x, y[r]) bit for bit,
    // the weights unpacked once (NULL where the table has no such form)
    void (*dot_q4_0_pack1_rows)(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out);
    // Q8_0 weights against up to 4 rows, each packed alone (NULL where the table has no such form)
    void (*dot_q8_0_pack1_rows)(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out);
    // Q5_0, Q4_1 and Q5_1 weights against up to 4 rows, each packed alone (NULL where the table has no such form)
    void (*dot_q5_0_pack1_rows)(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out);
    void (*dot_q4_1_pack1_rows)(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out);
    void (*dot_q5_1_pack1_rows)(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out);
    // IQ4_NL weights against up to 4 rows, each packed alone (NULL where the table has no such form)
    void (*dot_iq4_nl_pack1_rows)(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out);
    // Q2_0 and Q1_0 weights against up to 4 rows, each packed alone (NULL where the table has no such form)
    void (*dot_q2_0_pack1_rows)(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out);
    void (*dot_q1_0_pack1_rows)(int64_t n, const void * x, const ggml_kq8_0_pack_t * const * y, int nr, float * out);
    // 4-bit table formats (IQ4_NL: F16 scale, MXFP4: E8M0 scale) against Q8_0 activations, up to 4 rows
    void (*dot_iq4_nl_q8_0_rows)(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out);
    void (*dot_mxfp4_q8_0_rows)(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out);
    // Q5_0 weights (F16 scale, 32 high bits, values q - 16) against Q8_0 activations, up to 4 rows
    void (*dot_q5_0_q8_0_rows)(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out);
    // K-quant weights against Q8_K activations (n % 256 == 0), up to 4 activation rows
    void (*quantize_q8_K)(const float * x, ggml_kq8_K_t * y, int64_t n);
    void (*dot_q4_K_q8_K_rows)(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out);
    void (*dot_q5_K_q8_K_rows)(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out);
    void (*dot_q6_K_q8_K_rows)(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out);
    // Q5_1 weights (F16 scale d and minimum m, 32 high bits, values d * q + m) against Q8_0 activations
    void (*dot_q5_1_q8_0_rows)(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out);
    // Q2_K, Q3_K and IQ4_XS weights against Q8_K activations (n % 256 == 0), up to 4 activation rows
    void (*dot_q2_K_q8_K_rows)(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out);
    void (*dot_q3_K_q8_K_rows)(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out);
    void (*dot_iq4_xs_q8_K_rows)(int64_t n, const void * x, const ggml_kq8_K_t * const * y, int nr, float * out);
    // Q2_0 (F16 scale per 64 values, codes q - 1 of 2 bits), Q1_0 (F16 scale per 128 values, +-1 by one bit) and
    // NVFP4 (64 values, the doubled E2M1 table times half a UE4M3 scale per 16) weights against Q8_0 activations,
    // up to 4 rows (n a multiple of the weight block)
    void (*dot_q2_0_q8_0_rows)(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out);
    void (*dot_q1_0_q8_0_rows)(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out);
    void (*dot_nvfp4_q8_0_rows)(int64_t n, const void * x, const ggml_kq8_0_t * const * y, int nr, float * out);
    // attention tiles: S[i*lds + j] = sum_d Q[i*D + d] * KT[d*ldkt + j] for j < nk (KT columns padded to 8)
    void (*attn_scores)(int64_t nq, int64_t nk, int64_t D, const float * Q, const float * KT, int64_t ldkt, float * S, int64_t lds);
    // O[i*Dv + d] += sum_j P[i*ldp + j] * V[j*Dv + d]
    void (*attn_pv)(int64_t nq, int64_t nk, int64_t Dv, const float * P, int64_t ldp, const float * V, float * O);
    void (*sum_sq)(int64_t n, const float * x, double * sum, double * sumsq); // adds sums of x and x^2
    void (*norm_apply)(int64_t n, const float * x, float * y, float mean, float scale); // y = (x - mean)*scale
    // y[i] = act(x[i]) * g[i] (g NULL: act(x[i])); x or g may equal y
    void (*act_f32)(enum ggml_cpu_act act, int64_t n, const float * x, const float * g, float * y);
};

// The kernels in use (detected path unless forced).
const struct ggml_cpu_kernels * ggml_cpu_kernels(void);
// Table of one path, or NULL when the processor lacks it.
const struct ggml_cpu_kernels * ggml_cpu_kernels_for(enum ggml_cpu_kernel_path path);

// Best path the processor supports (the emulated path is never chosen).
enum ggml_cpu_kernel_path ggml_cpu_kernel_path_detect(void);
enum ggml_cpu_kernel_path ggml_cpu_kernel_path_get(void);
// Forces a path (for tests and benchmarks); false (and no change) when the processor lacks it.
bool ggml_cpu_kernel_path_set(enum ggml_cpu_kernel_path path);

// Routes large float products through OpenBLAS when built with it (default on); off for tests of
// the library's own kernels. Kernel tables with their own large product (gemm_f32_large) never hand
// products to OpenBLAS, whatever this setting.
void ggml_cpu_mul_mat_set_blas(bool enabled);
// Tests: the bytes the process's memory limits are taken to leave when a graph asks whether
// OpenBLAS's buffers fit (-1: read them from the limits, as without this call); also lets the next
// hold-back be told again.
void ggml_cpu_blas_room_for_test(int64_t bytes);
// Whether large float products go through OpenBLAS here (built with it, enabled, and the table in
// use has no large product of its own), and how many of OpenBLAS's buffers the graphs made it hold.
bool ggml_cpu_blas_in_use(void);
int  ggml_cpu_blas_buffers_reserved(void);

// Direct convolutions through the implicit product (default on); off: unfolded tiles times the
// kernel matrix (the former route, for benchmarks and tests).
void ggml_cpu_conv_set_implicit(bool enabled);

// Runs graphs with the former schedule of two barriers around every node, views included (for the
// per-node overhead benchmark; default off: one barrier after each node that does work, none else).
void ggml_cpu_set_two_barriers_per_node(bool on);

// Runs chains that change a node's result in place right after it within that node (default on): a
// convolution and its per-channel bias, a group norm with its per-channel scale, shift and SiLU. The
// same numbers as the separate nodes; off for tests and benchmarks.
void ggml_cpu_set_fusion(bool on);
// The nodes of g that graph runs would compute within the node before them, with the setting as it is.
struct ggml_cgraph;
int ggml_cpu_graph_fused_nodes(const struct ggml_cgraph * g);

extern const struct ggml_cpu_kernels ggml_cpu_kernels_portable;
extern const struct ggml_cpu_kernels ggml_cpu_kernels_avx2;
extern const struct ggml_cpu_kernels ggml_cpu_kernels_avx512;
extern const struct ggml_cpu_kernels ggml_cpu_kernels_avx512_vnni;
extern const struct ggml_cpu_kernels ggml_cpu_kernels_avx512_bf16;
extern const struct ggml_cpu_kernels ggml_cpu_kernels_avx512_emulated;
extern const struct ggml_cpu_kernels ggml_cpu_kernels_avxvnni;            // laid over the AVX2 table
extern const struct ggml_cpu_kernels ggml_cpu_kernels_avxvnni_emulated;
extern const struct ggml_cpu_kernels ggml_cpu_kernels_amx;                // laid over the AVX-512 table
extern const struct ggml_cpu_kernels ggml_cpu_kernels_amx_int8;           // laid over it with AMX-INT8
extern const struct ggml_cpu_kernels ggml_cpu_kernels_amx_emulated;       // laid over the emulated one

// Shared helpers of the kernel files.
extern const int8_t ggml_kernels_iq4nl_values[16];
extern const int8_t ggml_kernels_mxfp4_values[16];
// Half the UE4M3 scale of each byte as NVFP4 blocks read it (0x7F is zero; the top bit is not read).
extern const float ggml_kernels_nvfp4_half_scale[256];
static inline float ggml_kernels_e8m0_half(uint8_t e) {
    // 2^(e - 128): half the E8M0 value (the table holds doubled values)
    union { uint32_t u; float f; } v;
    if (e >= 2) { v.u = (uint32_t)(e - 1) << 23; return v.f; }
    return e == 1 ? 5.877471754111438e-39f : 2.938735877055719e-39f;   // subnormal 2^-127, 2^-128
}
void ggml_kernels_q4_K_scales(const uint8_t * packed, uint8_t * scale, uint8_t * mn);
// The 16 signed scales of a Q3_K block from its 12 packed bytes.
void ggml_kernels_q3_K_scales(const uint8_t * packed, int8_t * sc);
void ggml_kernels_quantize_q8_K(const float * x, ggml_kq8_K_t * y, int64_t n);
// Packs nr <= 8 Q8_0 rows of nb blocks (rows nr..7 zero-filled).
void ggml_kernels_pack_q8_0(const ggml_kq8_0_t * const * y, int nr, int64_t nb, ggml_kq8_0_pack_t * p);
// Packs one Q8_0 row alone (block b at qs + b*32, d[b], s[b]).
void ggml_kernels_pack_q8_0_row(const ggml_kq8_0_t * y, int64_t nb, ggml_kq8_0_pack_t * p);

// Scalar activations shared by the kernel files, written so that no cancellation spoils the tails:
// GELU (tanh) as x * sigmoid(2u), GELU (erf) through erfc.
static inline float ggml_kernels_act1(enum ggml_cpu_act act, float x) {
    switch (act) {
        case GGML_CPU_ACT_GELU: {
            const float u = 0.79788456080286535588f * x * (1.0f + 0.044715f * x * x);
            return x / (1.0f + expf(-2.0f * u));
        }
        case GGML_CPU_ACT_GELU_ERF:   return 0.5f * x * erfcf(-x * 0.70710678118654752440f);
        case GGML_CPU_ACT_GELU_QUICK: return x / (1.0f + expf(-1.702f * x));
        case GGML_CPU_ACT_SILU:       return x / (1.0f + expf(-x));
        case GGML_CPU_ACT_SIGMOID:    return 1.0f / (1.0f + expf(-x));
        case GGML_CPU_ACT_TANH:       return tanhf(x);
        case GGML_CPU_ACT_EXP:        return expf(x);
        case GGML_CPU_ACT_RELU:       return x > 0.0f ? x : 0.0f;
        case GGML_CPU_ACT_ELU:        return x > 0.0f ? x : expm1f(x);
        case GGML_CPU_ACT_EXPM1:      return expm1f(x);
        case GGML_CPU_ACT_SOFTPLUS:   return fmaxf(x, 0.0f) + log1pf(expf(-fabsf(x)));
        default:                      return x;
    }
}

// Scalar half conversions shared by the kernel files.
static inline float ggml_kh_to_f32(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    const uint32_t exp  = (h >> 10) & 0x1F;
    const uint32_t man  = h & 0x3FF;
    union { uint32_t u; float f; } r;
    if (exp == 0) {
        if (man == 0) { r.u = sign; return r.f; }
        // subnormal: man * 2^-24
        r.f = (float)man * 5.9604644775390625e-08f;
        r.u |= sign;
        return r.f;
    }
    if (exp == 31) {
        r.u = sign | 0x7F800000u | (man << 13);
        return r.f;
    }
    r.u = sign | ((exp + 112) << 23) | (man << 13);
    return r.f;
}

static inline uint16_t ggml_kf32_to_h(float f) {
    union { float f; uint32_t u; } v = { f };
    const uint32_t sign = (v.u >> 16) & 0x8000u;
    const uint32_t a = v.u & 0x7FFFFFFFu;
    if (a > 0x7F800000u) return (uint16_t)(sign | 0x7E00u);      // NaN
    if (a >= 0x477FF000u) return (uint16_t)(sign | 0x7C00u);     // overflow (rounds to inf) or inf
    if (a < 0x38800000u) {                                        // subnormal or zero in half
        // value * 2^24 rounded to nearest even gives the subnormal mantissa
        union { uint32_t u; float f; } t = { a };
        const float s = t.f * 16777216.0f;
        // round to nearest even
        float r = __builtin_rintf(s);
        return (uint16_t)(sign | (uint32_t)r);
    }
    uint32_t m = a + 0x00000FFFu + ((a >> 13) & 1u);              // round to nearest even
    m -= 0x38000000u;                                             // rebias 127 -> 15
    return (uint16_t)(sign | (m >> 13));
}

#ifdef __cplusplus
}
#endif
