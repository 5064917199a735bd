// Matrix products: MUL_MAT, MUL_MAT_ID, ADD_ID, OUT_PROD.
//
// Routes of MUL_MAT (dst[m, n] = sum_k src0[k, m] * src1[k, n] per batch, src0 broadcast by
// integer division of the batch index):
//   OWN     large products where the kernel table has its own large product (AVX-512): F32 weights
//           directly, F16 weights converted while the product packs them (gemm_f16_large), other
//           weights converted to F32 panels of about 1 MiB, the work in row x column
//           tiles sized from the shape and the thread count (the kernel's numbers do not depend on
//           the cut, so neither do the results; up to MM_FEW_COLS columns, F32 and F16 weights are
//           cut in rows only, so each weight row is packed once); OpenBLAS is not called;
//   BLAS    other large products: weight panels converted to F32, then single-threaded sgemm inside
//           each of our tasks (so OpenBLAS's threads never compete with ours; the graph sets OpenBLAS
//           to one thread while it runs and gives the caller's count back afterwards);
//   F32     own register-tiled kernel on F32 weights;
//   F16     F16 weights: direct dot products for 1-3 activation rows, else F32 panels + kernel;
//   Q8      Q8_0/Q4_0/Q4_1/Q5_0/Q5_1/IQ4_NL/MXFP4/NVFP4/Q2_0/Q1_0 weights with few activation rows: activations
//           quantised to Q8_0, integer dots;
//   QK      Q2_K..Q6_K/IQ4_XS weights with few activation rows: activations quantised to Q8_K, integer dots;
//   BF16    BF16 weights with few activation rows where the kernel table has BF16 dot products:
//           activations rounded to BF16 once (a relative error of up to 2^-9 each), BF16 dots;
//   BF16L   large products on BF16 weights where the kernel table has a BF16 product (AVX512-BF16,
//           AMX): activations rounded to BF16 once, the weights read as they are, F32 sums in the
//           order of the table's instruction (kernels-bf16-gemm.h), tiles as OWN. Where the table
//           packs its B once per call (gemm_bf16_packed), the activations are rounded straight into
//           its column panels, shared by all tasks (each task rounding whole panels), and every unit
//           takes all columns (up to MM_BF16P_COLS) of a few weight panels, so each weight row is
//           packed once; up to MM_BCAST_MAX_COLS columns, where the table has gemm_bf16_bcast, the
//           weight rows are read where they lie instead (no weight pack, columns in panels of 16), in
//           units of 1 to 4 groups of 16 weight rows over all columns (or chunks of MM_BCAST_COLS);
//   F16 weights take MM_BF16 / MM_BF16L too where the node allows BF16 operands (GGML_PREC_BF16) and
//           the table has the route's BF16 kernels: each unit rounds its weight rows to BF16 (nearest
//           even) into its scratch first, or the product rounds them as it reads them (gemm_bf16_bcast,
//           gemm_f16_bf16_packed), every call again: no rounded copy outlives the call, so weights
//           replaced in place (adapters, reloads) are always read as they are; elsewhere they take
//           their exact routes, unchanged;
//   Q8L     large products on weights made of int8 runs of 32 with one scale (Q8_0, Q4_0, Q5_0,
//           IQ4_NL, MXFP4, Q2_0, Q1_0) where the kernel table has an int8 tile product (AMX): activations
//           quantised to Q8_0, the numbers of the packed Q8 dots (gemm_q8 in kernels.h), tiles as OWN;
//   DEQUANT every other weight type: rows dequantised to F32 panels, then the F32 kernel.
// Work is cut into (batch, row chunk, column chunk) units, more than tasks, claimed on demand.

#include "ops.h"
#include "ops-common.h"
#include "ggml-quants.h"

#include <stdatomic.h>

enum mm_route { MM_OWN, MM_BLAS, MM_F32, MM_F16, MM_Q8, MM_QK, MM_BF16, MM_BF16L, MM_Q8L, MM_DEQUANT };

struct mm_plan {
    enum mm_route route;
    bool   act_q8;          // activations as Q8_0 (MM_Q8, MM_Q8L) or Q8_K (MM_QK) blocks
    bool   act_bf16;        // activations rounded to BF16 (MM_BF16, MM_BF16L); else F32
    bool   bpack;           // MM_BF16L on gemm_bf16_packed or gemm_bf16_bcast: activations in column panels
    bool   bcast;           // MM_BF16L on gemm_bf16_bcast (up to MM_BCAST_MAX_COLS columns): weight rows read in place
    int64_t bnr;            // bpack: columns per panel
    size_t act_batch;       // bpack: bytes of one batch's packed activations
    bool   convert;         // activations converted into the work buffer
    size_t act_row_size;    // bytes per converted activation row
    size_t act_bytes;       // all converted rows
    bool   act_per_task;    // every task converts all rows into its own scratch (no barrier)
    size_t act_off;         // offset of those rows in the scratch
    int64_t panel;          // weight rows per dequantised panel (0: none)
    size_t scratch;         // bytes of per-task scratch
    bool   pack;            // activation rows packed by groups of 8 (MM_Q8 on Q8_0/Q4_0 weights)
    size_t pack_off;        // offset of the packed groups in the scratch
    bool   f16w;            // MM_BF16 / MM_BF16L on F16 weights (each value rounded to BF16)
    bool   w_bf16;          // f16w: rows rounded to BF16 into the scratch (else by gemm_f16_bf16_packed)
    int64_t w_rows;         // w_bf16: weight rows rounded at a time
    size_t w_off;           // w_bf16: offset of those rows in the scratch
};

// Small-batch Q8_0/Q4_0 products pack the activations in groups of 8 rows (N < 32: at most 4 groups).
#define MM_PACK_GROUPS 4

// One weight row against up to 4 rows each packed alone, or NULL.
typedef void (*mm_pack1_rows_fn)(int64_t, const void *, const ggml_kq8_0_pack_t * const *, int, float *);
static mm_pack1_rows_fn mm_pack1_rows(const struct ggml_cpu_kernels * kr, enum ggml_type t) {
    switch (t) {
        case GGML_TYPE_Q4_0: return kr->dot_q4_0_pack1_rows;
        case GGML_TYPE_Q8_0: return kr->dot_q8_0_pack1_rows;
        case GGML_TYPE_Q5_0: return kr->dot_q5_0_pack1_rows;
        case GGML_TYPE_Q4_1: return kr->dot_q4_1_pack1_rows;
        case GGML_TYPE_Q5_1: return kr->dot_q5_1_pack1_rows;
        case GGML_TYPE_IQ4_NL: return kr->dot_iq4_nl_pack1_rows;
        case GGML_TYPE_Q2_0: return kr->dot_q2_0_pack1_rows;
        case GGML_TYPE_Q1_0: return kr->dot_q1_0_pack1_rows;
        default:             return NULL;
    }
}

// Q8_0/Q4_0/Q4_1 have packed products of 8 rows; Q5_0/Q5_1/IQ4_NL/Q2_0/Q1_0 take the packed route where the
// table has their single-row form (each row packed alone, in every group).
static bool mm_packed(enum ggml_type t, const struct ggml_cpu_kernels * kr) {
    return t == GGML_TYPE_Q8_0 || t == GGML_TYPE_Q4_0 || t == GGML_TYPE_Q4_1 ||
           ((t == GGML_TYPE_Q5_0 || t == GGML_TYPE_Q5_1 || t == GGML_TYPE_IQ4_NL || t == GGML_TYPE_Q2_0 || t == GGML_TYPE_Q1_0) &&
            mm_pack1_rows(kr, t));
}

static size_t mm_pack_bytes(int64_t K) {
    return ops_align((size_t)(K / 32) * GGML_KQ8_PACK_ROWS * (32 + sizeof(float) + sizeof(int32_t)));
}

// Weight format of the int8 tile product, or -1.
static int mm_q8_weights(enum ggml_type t) {
    switch (t) {
        case GGML_TYPE_Q8_0:   return GGML_CPU_Q8W_Q8_0;
        case GGML_TYPE_Q4_0:   return GGML_CPU_Q8W_Q4_0;
        case GGML_TYPE_Q5_0:   return GGML_CPU_Q8W_Q5_0;
        case GGML_TYPE_IQ4_NL: return GGML_CPU_Q8W_IQ4_NL;
        case GGML_TYPE_MXFP4:  return GGML_CPU_Q8W_MXFP4;
        case GGML_TYPE_Q2_0:   return GGML_CPU_Q8W_Q2_0;
        case GGML_TYPE_Q1_0:   return GGML_CPU_Q8W_Q1_0;
        default:               return -1;
    }
}

static bool mm_has_to_float(enum ggml_type t) {
    if (t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16) return true;
    const struct ggml_type_traits * tr = ggml_get_type_traits(t);
    return tr && tr->to_float && tr->blck_size > 0;
}

static bool mm_weight_supported(enum ggml_type t) {
    if (t == GGML_TYPE_Q8_1 || t == GGML_TYPE_Q8_K || t == GGML_TYPE_I8 || t == GGML_TYPE_I16 ||
        t == GGML_TYPE_I32 || t == GGML_TYPE_I64 || t == GGML_TYPE_F64) return false;
    if ((int)t >= (int)GGML_TYPE_COUNT) return false;
    if (t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16) return true;
    const struct ggml_type_traits * tr = ggml_get_type_traits(t);
    if (!tr || !tr->is_quantized) return false;   // FP8 storage types and retired numbers
    return mm_has_to_float(t);
}

// Converts n weight values (one row or part of it, n % block == 0) to F32.
static void mm_to_f32(enum ggml_type t, const void * x, float * y, int64_t n, const struct ggml_cpu_kernels * kr) {
    switch (t) {
        case GGML_TYPE_F32:  memcpy(y, x, (size_t)n * sizeof(float)); break;
        case GGML_TYPE_F16:  kr->f16_to_f32((const uint16_t *)x, y, n); break;
        case GGML_TYPE_BF16: kr->bf16_to_f32((const uint16_t *)x, y, n); break;
        default:
            if (!ops_dequant_row(t, x, y, n)) ggml_get_type_traits(t)->to_float(x, y, n);
            break;
    }
}

// Own large products: weight panels of about this many bytes of F32 (multiples of 32 rows).
#define MM_OWN_PANEL_BYTES (1u << 20)
// Activation values up to which each task of a row-product route converts them all for itself.
#define MM_ACT_PER_TASK (64 * 1024)

// Values of k per piece of the activations' packing for gemm_bf16_bcast (even: pieces meet between pairs).
#define MM_PACK_K 256
// F16 weight rows rounded to BF16 at a time on the BF16 large products (whole 32-row panels).
#define MM_WBF16_ROWS 128
// Activation columns up to which the own F32/F16 product takes few-column cuts (units of rows over
// all columns).
#define MM_FEW_COLS 192
// Activation columns up to which the BF16 large products take gemm_bf16_bcast (measured ahead of the
// packed product from 77 to 512 columns), and its columns per unit (whole panels of 16).
#define MM_BCAST_MAX_COLS 1024
#define MM_BCAST_COLS 240

static int64_t mm_unit_rows(int64_t M, size_t row_bytes);

// Weight rows per item of the product (ggml_mul_mat_set_item_rows): all of them where it is one item.
static int64_t mm_item_rows(const struct ggml_tensor * dst) {
    const int64_t M = dst->src[0]->ne[1], r = dst->op_params[2];
    return r > 0 && r < M && M % r == 0 ? r : M;
}

static inline void ops_spin_pause(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

static struct mm_plan mm_make_plan(const struct ggml_tensor * dst, const struct ggml_cpu_kernels * kr) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    const int64_t K = src0->ne[0], M = src0->ne[1], N = src1->ne[1];
    const enum ggml_type t = src0->type;
    struct mm_plan p;
    memset(&p, 0, sizeof(p));
    const bool large = N >= 32 && M >= 32 && K >= 32;
    // a node that allows its operands rounded to BF16 takes F16 weights through the BF16 products:
    // each weight value rounded to BF16 (nearest even; every F16 value is in BF16's exponent range)
    const bool f16_as_bf16 = t == GGML_TYPE_F16 && dst->op_params[0] == GGML_PREC_BF16 && kr->f32_to_bf16 &&
                             (large ? kr->gemm_bf16 != NULL : N < 32 && kr->dot_bf16_rows != NULL);
    const bool bf16w = t == GGML_TYPE_BF16 || f16_as_bf16;
    if (large && bf16w && kr->gemm_bf16 && kr->f32_to_bf16) {
        p.route = MM_BF16L;
        p.bcast = N <= MM_BCAST_MAX_COLS && kr->gemm_bf16_bcast && kr->pack_bf16_cols16;
        p.bpack = p.bcast || kr->gemm_bf16_packed != NULL;
        p.bnr = p.bcast ? GGML_CPU_BF16_BCAST_COLS : GGML_CPU_BF16_PANEL_COLS;
    } else if (large && kr->gemm_q8 && mm_q8_weights(t) >= 0) {
        p.route = MM_Q8L;
    } else if (large && kr->gemm_f32_large) {
        p.route = MM_OWN;
    } else if (large && ops_blas_enabled()) {
        p.route = MM_BLAS;
    } else if (t == GGML_TYPE_F32) {
        p.route = MM_F32;
    } else if (t == GGML_TYPE_F16 && !f16_as_bf16) {
        p.route = MM_F16;
    } else if ((t == GGML_TYPE_Q8_0 || t == GGML_TYPE_Q4_0 || t == GGML_TYPE_Q4_1 || t == GGML_TYPE_IQ4_NL || t == GGML_TYPE_MXFP4 ||
                (t == GGML_TYPE_Q5_0 && kr->dot_q5_0_q8_0_rows) || (t == GGML_TYPE_Q5_1 && kr->dot_q5_1_q8_0_rows) ||
                (t == GGML_TYPE_Q2_0 && kr->dot_q2_0_q8_0_rows) || (t == GGML_TYPE_Q1_0 && kr->dot_q1_0_q8_0_rows) ||
                (t == GGML_TYPE_NVFP4 && kr->dot_nvfp4_q8_0_rows)) && N < 32) {
        p.route = MM_Q8;
    } else if ((t == GGML_TYPE_Q4_K || t == GGML_TYPE_Q5_K || t == GGML_TYPE_Q6_K || (t == GGML_TYPE_Q2_K && kr->dot_q2_K_q8_K_rows) ||
                (t == GGML_TYPE_Q3_K && kr->dot_q3_K_q8_K_rows) || (t == GGML_TYPE_IQ4_XS && kr->dot_iq4_xs_q8_K_rows)) && N < 32) {
        p.route = MM_QK;
    } else if (bf16w && N < 32 && kr->dot_bf16_rows && kr->f32_to_bf16) {
        p.route = MM_BF16;
    } else {
        p.route = MM_DEQUANT;
    }
    p.act_q8 = p.route == MM_Q8 || p.route == MM_Q8L || p.route == MM_QK;
    p.act_bf16 = p.route == MM_BF16 || p.route == MM_BF16L;
    const bool act_own = p.act_q8 || p.act_bf16;   // activations in the kernels' own format
    // own large products broadcast from 6 activation rows at once, which share a first-level cache
    // set even a multiple of 1 KiB apart: F32 rows are read where they are
    p.convert = act_own || src1->type != GGML_TYPE_F32 || src1->nb[0] != sizeof(float);
    p.act_row_size = p.route == MM_Q8 || p.route == MM_Q8L ? (size_t)(K / 32) * sizeof(ggml_kq8_0_t)
                   : p.route == MM_QK ? (size_t)(K / 256) * sizeof(ggml_kq8_K_t)
                   : p.act_bf16 ? ops_align((size_t)K * sizeof(uint16_t)) : (size_t)K * sizeof(float);
    p.act_bytes = p.convert ? p.act_row_size * (size_t)(src1->ne[1] * src1->ne[2] * src1->ne[3]) : 0;
    if (p.bpack) {
        const int64_t nr = p.bnr;
        p.act_batch = (size_t)((N + nr - 1) / nr * nr) * (size_t)((K + 1) / 2) * sizeof(uint32_t);
        p.act_bytes = p.act_batch * (size_t)(src1->ne[2] * src1->ne[3]);
    }
    if (p.route == MM_OWN && t != GGML_TYPE_F32 && !(t == GGML_TYPE_F16 && kr->gemm_f16_large)) {
        int64_t rows = (int64_t)(MM_OWN_PANEL_BYTES / ((size_t)K * sizeof(float)));
        rows = rows < 32 ? 32 : (rows / 32) * 32;
        const int64_t mr = ((M + 31) / 32) * 32;
        p.panel = rows < mr ? rows : mr;
    } else if (p.route == MM_BLAS && t != GGML_TYPE_F32) {
        int64_t rows = (int64_t)((8u << 20) / ((size_t)K * sizeof(float)));
        rows = rows < 16 ? 16 : (rows / 16) * 16;
        const int64_t mr = ((mm_item_rows(dst) + 15) / 16) * 16;
        p.panel = rows < mr ? rows : mr;
    } else if (p.route == MM_F16 || p.route == MM_DEQUANT) {
        p.panel = 16;
    }
    p.scratch = ops_align((size_t)p.panel * (size_t)K * sizeof(float));
    if (act_own && src1->type != GGML_TYPE_F32) p.scratch += ops_align((size_t)K * sizeof(float));
    if (act_own && src1->type == GGML_TYPE_F32 && src1->nb[0] != sizeof(float)) p.scratch += ops_align((size_t)K * sizeof(float));
    if (p.bpack) p.scratch += ops_align((size_t)K * sizeof(uint16_t));   // one row rounded before it is spread
    if (p.route == MM_Q8 && mm_packed(t, kr)) {
        p.pack = true;
        p.pack_off = p.scratch;
        p.scratch += MM_PACK_GROUPS * mm_pack_bytes(K);
    }
    p.f16w = f16_as_bf16;
    if (f16_as_bf16 && !p.bcast && !(p.bpack && kr->gemm_f16_bf16_packed)) {
        p.w_bf16 = true;
        p.w_rows = p.route == MM_BF16 ? mm_unit_rows(M, ggml_row_size(t, K)) : MM_WBF16_ROWS;
        p.w_off = p.scratch;
        p.scratch += ops_align((size_t)p.w_rows * (size_t)K * sizeof(uint16_t));
    }
    // few activation values against the weight rows: each task converts them itself when it takes its
    // first unit (microseconds), so that no task waits at a barrier for one the system has descheduled
    // (the same conversion gives the same bytes in every task)
    const bool row_route = p.route != MM_BLAS && p.route != MM_OWN && p.route != MM_BF16L && p.route != MM_Q8L && N < 32;
    if (p.convert && row_route && src1->ne[1] * src1->ne[2] * src1->ne[3] * K <= MM_ACT_PER_TASK) {
        p.act_per_task = true;
        p.act_off = p.scratch;
        p.scratch += ops_align(p.act_bytes);
    }
    return p;
}

// Shared activations: converted once by all tasks together, then a barrier.
static size_t mm_shared_act_bytes(const struct mm_plan * p) { return p->act_per_task ? 0 : ops_align(p->act_bytes); }

static size_t mm_work_size(const struct ggml_tensor * dst, int nth) {
    const struct mm_plan p = mm_make_plan(dst, ggml_cpu_kernels());
    return mm_shared_act_bytes(&p) + (size_t)nth * p.scratch + 192;   // alignment, and a line for the pack's count
}

// Units: (batch, m chunk, n chunk). The library's kernels give the same numbers however the work is
// cut; OpenBLAS may not, so its tiles follow from the shape alone (results independent of threads):
// rows in at most eight chunks of multiples of 64, activation columns in tiles of MM_BLAS_COLS at
// fixed positions, so a column meets the same call layout whatever the number of columns (a product
// over part of the columns gives the same numbers there) and every thread finds work. A row's numbers
// depend on where it lies in its call (OpenBLAS sums the first and last eight rows of a call otherwise
// than those between), so the rows of a product of several items are cut item by item, as a product of
// one item cuts them: each item gets the numbers it gets alone.
#define MM_BLAS_COLS 256
static void mm_blas_tiles(int64_t M, int64_t N, int64_t * cm, int64_t * cn) {
    if (M >= 64) {
        const int64_t m = (M + 7) / 8;
        *cm = m < 64 ? 64 : ((m + 63) / 64) * 64;
    } else {
        *cm = M;
    }
    *cn = N > MM_BLAS_COLS ? MM_BLAS_COLS : N;
}

// Own large products: columns in tiles of up to `cols` (whole register tiles of 12; the kernel packs
// its weight rows once per call, so wide tiles spread that cost: MM_OWN_COLS for the F32 product,
// MM_BF16_COLS for the BF16 and quantised ones), rows in multiples of 32 (whole packed panels); both halved until
// every thread has about eight tiles.
#define MM_OWN_COLS 960
#define MM_BF16_COLS 480
static void mm_own_tiles(int64_t M, int64_t N, int64_t nbatch, int nth, int64_t cols, int64_t * cm, int64_t * cn) {
    int64_t m = ((M + 31) / 32) * 32, n = N < cols ? N : cols;
    const int64_t target = 8 * (int64_t)nth;
    for (;;) {
        const int64_t units = nbatch * ((M + m - 1) / m) * ((N + n - 1) / n);
        if (units >= target) break;
        if (m > 128) {
            m = ((m / 2 + 31) / 32) * 32;
        } else if (m > 64 && N <= MM_FEW_COLS) {
            // few activation rows: the weight rows split further, each converted or packed once
            m = ((m / 2 + 31) / 32) * 32;
        } else if (n > 48) {
            n = ((n / 2 + 11) / 12) * 12;
        } else if (m > 32) {
            m = ((m / 2 + 31) / 32) * 32;
        } else {
            break;
        }
    }
    // as many tiles, of sizes as equal as whole panels and register tiles allow (no narrow last tile
    // to hold the others up at the end)
    const int64_t mt = (M + m - 1) / m, nt = (N + n - 1) / n;
    *cm = (((M + mt - 1) / mt + 31) / 32) * 32;
    *cn = (((N + nt - 1) / nt + 11) / 12) * 12;
}

// Own products on F32 or F16 weights with at most MM_FEW_COLS activation columns: every unit takes all
// columns (each weight row packed once per call) and the most groups of 16 weight rows, up to the
// kernel's packed block (128 rows, 64 for k over 512), that still give each task about four units to
// claim (a task started late is made up by the others), at least 32 rows.
static void mm_few_cols_tiles(int64_t M, int64_t N, int64_t K, int64_t nbatch, int nth, int64_t * cm, int64_t * cn) {
    const int64_t groups = (M + 15) / 16;
    int64_t g = K > 512 ? 4 : 8;
    while (g > 2 && nbatch * ((groups + g - 1) / g) < 4 * (int64_t)nth) --g;
    *cm = g * 16;
    *cn = N;
}

// Products on packed activations (more columns than gemm_bf16_bcast takes): every unit takes all
// columns up to MM_BF16P_COLS (each weight row packed once per call), more in equal chunks of whole
// panels; rows in units of 1 to 4 weight panels, the size whose slowest task (units claimed in turn)
// has the fewest rows, the larger on ties.
#define MM_BF16P_COLS 576
static void mm_bf16p_tiles(int64_t M, int64_t N, int64_t nbatch, int nth, int64_t * cm, int64_t * cn) {
    const int64_t nr = GGML_CPU_BF16_PANEL_COLS;
    const int64_t nch = (N + MM_BF16P_COLS - 1) / MM_BF16P_COLS;
    *cn = ((N + nch - 1) / nch + nr - 1) / nr * nr;
    const int64_t panels = (M + 31) / 32;
    int64_t best = 1, best_rows = -1;
    for (int64_t ppu = 1; ppu <= 4; ++ppu) {
        const int64_t units = nbatch * nch * ((panels + ppu - 1) / ppu);
        const int64_t rows = (units + nth - 1) / nth * ppu;
        if (best_rows < 0 || rows <= best_rows) {
            best = ppu;
            best_rows = rows;
        }
    }
    *cm = best * 32;
}

static void mm_chunks(int64_t M, int64_t N, int64_t nbatch, int nth, enum mm_route route, int64_t * cm, int64_t * cn) {
    if (route == MM_BLAS) {
        mm_blas_tiles(M, N, cm, cn);
        return;
    }
    if (route == MM_OWN || route == MM_BF16L || route == MM_Q8L) {
        mm_own_tiles(M, N, nbatch, nth, route == MM_OWN ? MM_OWN_COLS : MM_BF16_COLS, cm, cn);
        return;
    }
    int64_t m = M, n = N;
    const int64_t target = 4 * (int64_t)nth;
    for (;;) {
        const int64_t units = nbatch * ((M + m - 1) / m) * ((N + n - 1) / n);
        if (units >= target) break;
        if (m > 64) {
            m = ((m / 2 + 15) / 16) * 16;
        } else if (n > 32) {
            n = ((n / 2 + 2) / 3) * 3;
        } else if (m > 16) {
            m = ((m / 2 + 15) / 16) * 16;
        } else {
            break;
        }
    }
    *cm = m;
    *cn = n;
}

// Small batches (N < 32, no BLAS) are bound by reading the weights: units of whole activation sets
// and about 128 KiB of weight rows (multiples of 16 rows, at least 16), a count that follows from the
// shape alone, handed to the tasks on demand so that a task delayed by the system does not hold up the
// others. Each unit is one run of memory for the prefetchers, so the 4-bit types get as long runs as
// F16 has.
#define MM_UNIT_BYTES (128u << 10)
static bool mm_small_batch(const struct mm_plan * p, int64_t N) {
    return p->route != MM_BLAS && p->route != MM_OWN && p->route != MM_BF16L && p->route != MM_Q8L && N < 32;
}

static int64_t mm_unit_rows(int64_t M, size_t row_bytes) {
    int64_t r = row_bytes > 0 ? (int64_t)(MM_UNIT_BYTES / row_bytes) : M;
    r = r < 16 ? 16 : (r / 16) * 16;
    return r < M ? r : M;
}

#ifdef GGML_USE_OPENBLAS
static void mm_sgemm(int64_t nn, int64_t mm, int64_t K, const float * B, int64_t ldb, const float * A, int64_t lda, float * C, int64_t ldc) {
    ops_blas_gemm_f32(mm, nn, K, A, lda, B, ldb, C, ldc);
}
#endif

// Q8_0/Q4_0 weights against n1 - n0 < 32 activation rows: groups of up to 8 rows packed once per batch
// (the pack is reused while *key names the same rows), two weight rows per kernel call, the blocks in
// ranges whose packed activations stay in the first-level cache. Every output is one chain over the
// blocks, so results do not depend on the grouping of weight or activation rows or on the ranges; a
// group of at most MM_PACK_MIN rows (only the last can be) takes the single-row kernels instead, cheaper
// there than 8 lanes of which most are empty; which kernel a row takes depends only on N.
#define MM_PACK_KB 64       // blocks per range
#define MM_PACK_MB 64       // weight rows per range pass
#define MM_PACK_MIN 4       // rows of a group below which the single-row kernels win

// Groups whose rows take the single-row kernels (Q5_0/Q5_1/IQ4_NL/Q2_0/Q1_0: every group, in calls of up to
// MM_PACK_MIN rows; Q4_1 only where the table has its single-row form).
static bool mm_group_alone(const struct ggml_cpu_kernels * kr, enum ggml_type t0, int nr) {
    if (t0 == GGML_TYPE_Q5_0 || t0 == GGML_TYPE_Q5_1 || t0 == GGML_TYPE_IQ4_NL || t0 == GGML_TYPE_Q2_0 || t0 == GGML_TYPE_Q1_0) return true;
    return nr <= MM_PACK_MIN && (t0 != GGML_TYPE_Q4_1 || kr->dot_q4_1_pack1_rows);
}
static void mm_q8_packed(const struct ggml_cpu_kernels * kr, enum ggml_type t0, int64_t K, const char * A0, size_t nb01,
                         int64_t m0, int64_t m1, const char * B0, size_t bstride, int64_t n0, int64_t n1,
                         char * packbuf, const char ** key, float * C, int64_t ldc) {
    void (*pdot)(int64_t, const void *, size_t, int, const ggml_kq8_0_pack_t *, float *) =
        t0 == GGML_TYPE_Q8_0 ? kr->dot_q8_0_pack : t0 == GGML_TYPE_Q4_0 ? kr->dot_q4_0_pack : kr->dot_q4_1_pack;
    void (*rdot)(int64_t, const void *, const ggml_kq8_0_t * const *, int, float *) =
        t0 == GGML_TYPE_Q8_0 ? kr->dot_q8_0_q8_0_rows : kr->dot_q4_0_q8_0_rows;
    const size_t bs = t0 == GGML_TYPE_Q8_0 ? 34 : t0 == GGML_TYPE_Q4_0 ? 18 : 20;
    const int64_t nb = K / 32;
    const size_t pb = mm_pack_bytes(K);
    const int ng = (int)((n1 - n0 + GGML_KQ8_PACK_ROWS - 1) / GGML_KQ8_PACK_ROWS);
    GGML_ASSERT(ng <= MM_PACK_GROUPS);
    ggml_kq8_0_pack_t pk[MM_PACK_GROUPS];
    int nrs[MM_PACK_GROUPS];
    int npacked = 0;
    const char * k = B0 + (size_t)n0 * bstride;
    for (int g = 0; g < ng; ++g) {
        char * base = packbuf + (size_t)g * pb;
        pk[g].qs = (int8_t *)base;
        pk[g].d = (float *)(base + (size_t)nb * GGML_KQ8_PACK_ROWS * 32);
        pk[g].s = (int32_t *)(base + (size_t)nb * GGML_KQ8_PACK_ROWS * (32 + sizeof(float)));
        const int64_t n = n0 + (int64_t)g * GGML_KQ8_PACK_ROWS;
        nrs[g] = n1 - n < GGML_KQ8_PACK_ROWS ? (int)(n1 - n) : GGML_KQ8_PACK_ROWS;
        const ggml_kq8_0_t * ys[GGML_KQ8_PACK_ROWS];
        for (int r = 0; r < nrs[g]; ++r) ys[r] = (const ggml_kq8_0_t *)(B0 + (size_t)(n + r) * bstride);
        if (mm_group_alone(kr, t0, nrs[g])) {
            const mm_pack1_rows_fn prows = mm_pack1_rows(kr, t0);
            if (prows || t0 == GGML_TYPE_Q4_0) {
                // each row packed alone in its eighth of the group's space
                ggml_kq8_0_pack_t p1[GGML_KQ8_PACK_ROWS];
                const ggml_kq8_0_pack_t * pp[GGML_KQ8_PACK_ROWS];
                for (int r = 0; r < nrs[g]; ++r) {
                    char * rb = base + (size_t)r * (pb / GGML_KQ8_PACK_ROWS);
                    p1[r].qs = (int8_t *)rb;
                    p1[r].d = (float *)(rb + (size_t)nb * 32);
                    p1[r].s = (int32_t *)(rb + (size_t)nb * (32 + sizeof(float)));
                    if (*key != k) ggml_kernels_pack_q8_0_row(ys[r], nb, &p1[r]);
                    pp[r] = &p1[r];
                }
                for (int64_t m = m0; m < m1; ++m) {
                    if (!prows) {
                        for (int r = 0; r < nrs[g]; ++r) C[(n + r) * ldc + m] = kr->dot_q4_0_pack1(K, A0 + m * nb01, &p1[r]);
                        continue;
                    }
                    // the weights unpacked once for up to MM_PACK_MIN rows (Q4_0: the numbers of dot_q4_0_pack1)
                    float out[MM_PACK_MIN];
                    for (int r0 = 0; r0 < nrs[g]; r0 += MM_PACK_MIN) {
                        const int nr = nrs[g] - r0 < MM_PACK_MIN ? nrs[g] - r0 : MM_PACK_MIN;
                        prows(K, A0 + m * nb01, pp + r0, nr, out);
                        for (int r = 0; r < nr; ++r) C[(n + r0 + r) * ldc + m] = out[r];
                    }
                }
            } else {
                float out[MM_PACK_MIN];
                for (int64_t m = m0; m < m1; ++m) {
                    rdot(K, A0 + m * nb01, ys, nrs[g], out);
                    for (int r = 0; r < nrs[g]; ++r) C[(n + r) * ldc + m] = out[r];
                }
            }
            continue;
        }
        npacked = g + 1;
        if (*key != k) ggml_kernels_pack_q8_0(ys, nrs[g], nb, &pk[g]);
    }
    *key = k;
    if (npacked == 0) return;
    float acc[MM_PACK_MB * MM_PACK_GROUPS * GGML_KQ8_PACK_ROWS];   // [m][group][row]
    for (int64_t ms = m0; ms < m1; ms += MM_PACK_MB) {
        const int64_t me = ms + MM_PACK_MB < m1 ? ms + MM_PACK_MB : m1;
        memset(acc, 0, sizeof(acc));
        for (int64_t kb = 0; kb < nb; kb += MM_PACK_KB) {
            const int64_t kn = nb - kb < MM_PACK_KB ? nb - kb : MM_PACK_KB;
            for (int64_t m = ms; m < me; m += 2) {
                const int nw = m + 2 <= me ? 2 : 1;
                const char * arow = A0 + m * nb01 + (size_t)kb * bs;
                for (int g = 0; g < npacked; ++g) {
                    if (mm_group_alone(kr, t0, nrs[g])) continue;
                    float out[2 * GGML_KQ8_PACK_ROWS];
                    float * a0 = acc + ((m - ms) * MM_PACK_GROUPS + g) * GGML_KQ8_PACK_ROWS;
                    float * a1 = a0 + MM_PACK_GROUPS * GGML_KQ8_PACK_ROWS;
                    memcpy(out, a0, sizeof(float) * GGML_KQ8_PACK_ROWS);
                    if (nw == 2) memcpy(out + GGML_KQ8_PACK_ROWS, a1, sizeof(float) * GGML_KQ8_PACK_ROWS);
                    const ggml_kq8_0_pack_t part = {pk[g].qs + kb * GGML_KQ8_PACK_ROWS * 32, pk[g].d + kb * GGML_KQ8_PACK_ROWS,
                                                    pk[g].s + kb * GGML_KQ8_PACK_ROWS};
                    pdot(kn * 32, arow, nb01, nw, &part, out);
                    memcpy(a0, out, sizeof(float) * GGML_KQ8_PACK_ROWS);
                    if (nw == 2) memcpy(a1, out + GGML_KQ8_PACK_ROWS, sizeof(float) * GGML_KQ8_PACK_ROWS);
                }
            }
        }
        for (int64_t m = ms; m < me; ++m) {
            for (int g = 0; g < npacked; ++g) {
                if (mm_group_alone(kr, t0, nrs[g])) continue;
                const int64_t n = n0 + (int64_t)g * GGML_KQ8_PACK_ROWS;
                const float * a = acc + ((m - ms) * MM_PACK_GROUPS + g) * GGML_KQ8_PACK_ROWS;
                for (int r = 0; r < nrs[g]; ++r) C[(n + r) * ldc + m] = a[r];
            }
        }
    }
}

// F16 weight rows [m0, m1) (nb01 bytes apart) rounded to BF16 (nearest even) into w, K values a row.
static void mm_f16_rows_to_bf16(const struct ggml_cpu_kernels * kr, const char * A0, size_t nb01, int64_t m0, int64_t m1, int64_t K,
                                uint16_t * w) {
    float f[256];
    for (int64_t m = m0; m < m1; ++m) {
        const uint16_t * x = (const uint16_t *)(const void *)(A0 + m * nb01);
        uint16_t * y = w + (m - m0) * K;
        for (int64_t i = 0; i < K; i += 256) {
            const int64_t n = K - i < 256 ? K - i : 256;
            kr->f16_to_f32(x + i, f, n);
            kr->f32_to_bf16(f, y + i, n);
        }
    }
}

// Activation rows r0..r1 of src1 (over its three outer dimensions) into act in the route's format.
static void mm_convert_rows(const struct mm_plan * p, const struct ggml_tensor * src1, const struct ggml_cpu_kernels * kr,
                            int64_t r0, int64_t r1, char * act, float * tmp, uint16_t * hrow) {
    const int64_t K = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i11 = r % ne11, i12 = (r / ne11) % ne12, i13 = r / (ne11 * ne12);
        const char * s = (const char *)src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
        char * d = act + (size_t)r * p->act_row_size;
        if (p->act_q8 || p->act_bf16) {
            const float * f = (const float *)s;
            if (src1->type != GGML_TYPE_F32 || src1->nb[0] != sizeof(float)) {
                ops_row_to_f32(s, src1->type, src1->nb[0], tmp, K);
                f = tmp;
            }
            if (p->bpack) {
                // rounded into hrow, then spread as pairs into column i11 of its batch's panel
                kr->f32_to_bf16(f, hrow, K);
                const int64_t nr = p->bnr, kp = (K + 1) / 2;
                uint32_t * out = (uint32_t *)(act + (size_t)(i12 + ne12 * i13) * p->act_batch) + (i11 / nr) * nr * kp + i11 % nr;
                int64_t q = 0;
                for (; 2 * q + 2 <= K; ++q) out[q * nr] = (uint32_t)hrow[2 * q] | (uint32_t)hrow[2 * q + 1] << 16;
                if (q < kp) out[q * nr] = (uint32_t)hrow[2 * q] | 0x80000000u;
                if (i11 == ne11 - 1) {   // the last panel's columns past N
                    for (int64_t j = i11 + 1; j % nr != 0; ++j) {
                        uint32_t * pad = out + (j - i11);
                        for (int64_t c = 0; c < kp; ++c) pad[c * nr] = 0;
                    }
                }
            } else if (p->act_bf16) kr->f32_to_bf16(f, (uint16_t *)d, K);
            else if (p->route == MM_QK) kr->quantize_q8_K(f, (ggml_kq8_K_t *)d, K);
            else kr->quantize_q8_0(f, (ggml_kq8_0_t *)d, K);
        } else {
            ops_row_to_f32(s, src1->type, src1->nb[0], (float *)d, K);
        }
    }
}

// Piece gk of the activations' column panels (panel gk / kq over all batches, values [k0, k0 + kc) of
// k, kq pieces a panel) from F32 rows, rounded to BF16.
static void mm_pack_piece(const struct mm_plan * p, const struct ggml_tensor * src1,
                          void (*pack)(const float * const *, int, int64_t, uint32_t *), char * act, int64_t gk, int64_t kq) {
    const int64_t K = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int64_t nr = p->bnr, pb = (ne11 + nr - 1) / nr, kp = (K + 1) / 2;
    const int64_t g = gk / kq, k0 = (gk % kq) * MM_PACK_K, kc = kq == 1 ? K : (K - k0 < MM_PACK_K ? K - k0 : MM_PACK_K);
    const int64_t r0 = (g / pb) * ne11 + (g % pb) * nr, r1 = (g % pb) * nr + nr < ne11 ? r0 + nr : (g / pb + 1) * ne11;
    const float * x[GGML_CPU_BF16_BCAST_COLS];
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i11 = r % ne11, i12 = (r / ne11) % ne12, i13 = r / (ne11 * ne12);
        x[r - r0] = (const float *)(const void *)((const char *)src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3]) + k0;
    }
    pack(x, (int)(r1 - r0), kc, (uint32_t *)(void *)(act + (size_t)(g / pb) * p->act_batch) + (g % pb) * nr * kp + (k0 / 2) * nr);
}

void ggml_compute_forward_mul_mat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    GGML_TENSOR_BINARY_OP_LOCALS

    GGML_ASSERT(ne00 == ne10);
    GGML_ASSERT(ne0 == ne01 && ne1 == ne11 && ne2 == ne12 && ne3 == ne13);
    GGML_ASSERT(ne12 % ne02 == 0 && ne13 % ne03 == 0);
    GGML_ASSERT(dst->type == GGML_TYPE_F32 && nb0 == sizeof(float));
    GGML_ASSERT(nb00 == ggml_type_size(src0->type));

    const int ith = params->ith, nth = params->nth;
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    const struct mm_plan p = mm_make_plan(dst, kr);
    const enum ggml_type t0 = src0->type;
    const int64_t K = ne00, M = ne01, N = ne11;
    if (M == 0 || N == 0 || ne12 == 0 || ne13 == 0) return;
    const float * bias = params->n_fused > 0 ? (const float *)params->fused[0]->src[1]->data : NULL;
    GGML_ASSERT(params->wsize >= mm_work_size(dst, nth) - 64 || (p.act_bytes == 0 && p.scratch == 0));

    char * wbase = (char *)(((uintptr_t)params->wdata + 63) & ~(uintptr_t)63);
    char * scratch = wbase + mm_shared_act_bytes(&p) + (size_t)params->slot * p.scratch;
    char * act = p.act_per_task ? scratch + p.act_off : wbase;
    float * tmp = (float *)(scratch + ops_align((size_t)p.panel * (size_t)K * sizeof(float)));
    const int64_t nrows = ne11 * ne12 * ne13;

    const int64_t r2 = ne12 / ne02, r3 = ne13 / ne03;
    const int64_t nbatch = ne12 * ne13;
    const bool small = mm_small_batch(&p, N);
    int64_t cm, cn;
    if (small) {
        cm = mm_unit_rows(M, ggml_row_size(t0, K));
        cn = N;
    } else if (p.bcast) {
        // the product's groups of 16 rows over all columns, or over equal chunks of whole panels: up
        // to 4 groups a unit (the product fetches each next group's rows while it computes one), at
        // least about 6 units a task
        const int64_t nch = (N + MM_BCAST_COLS - 1) / MM_BCAST_COLS, groups = (M + 15) / 16;
        int64_t g = groups * nbatch * nch / (6 * (int64_t)nth);
        g = g < 1 ? 1 : g > 4 ? 4 : g;
        cm = 16 * g;
        cn = nch == 1 ? N : ((N + nch - 1) / nch + 15) / 16 * 16;
    } else if (p.bpack) {
        mm_bf16p_tiles(M, N, nbatch, nth, &cm, &cn);
    } else if (p.route == MM_OWN && p.panel == 0 && N <= MM_FEW_COLS) {
        mm_few_cols_tiles(M, N, K, nbatch, nth, &cm, &cn);
    } else {
        mm_chunks(p.route == MM_BLAS ? mm_item_rows(dst) : M, N, nbatch, nth, p.route, &cm, &cn);
    }
    // rows per item and chunks per item: every item is cut alike (one item but on the BLAS route)
    const int64_t irows = p.route == MM_BLAS ? mm_item_rows(dst) : M, ichunks = (irows + cm - 1) / cm;
    const int64_t mchunks = M / irows * ichunks, nchunks = (N + cn - 1) / cn;
    const int64_t nunits = nbatch * mchunks * nchunks;
    // The broadcast product over several column chunks of one batch, with at least a unit of the first
    // chunk per task: only that chunk's panels are packed before the barrier; each unit of the first
    // chunk packs its share of the others before it computes, and a unit of a later chunk waits until
    // all those shares are in (units are claimed in order, so every share is held by a running task).
    // The rest of the pack, bound by memory, runs beside the products of the first chunk.
    const bool pack_late = p.bcast && p.convert && !p.act_per_task && src1->type == GGML_TYPE_F32 && nb10 == sizeof(float) &&
                           kr->pack_bf16_cols16 && nbatch == 1 && nchunks > 1 && mchunks >= nth && nth > 1;
    const int64_t pack_kq = (K + MM_PACK_K - 1) / MM_PACK_K, pack_early = pack_late ? cn / p.bnr * pack_kq : 0;
    atomic_int * pack_done = (atomic_int *)(void *)(wbase + mm_shared_act_bytes(&p) + (size_t)nth * p.scratch);
    if (pack_late && ith == 0) atomic_store_explicit(pack_done, 0, memory_order_relaxed);
    if (p.convert && !p.act_per_task) {
        int64_t r0, r1;
        if (p.bpack) {
            // whole column panels per task, for gemm_bf16_bcast in pieces of MM_PACK_K
            // values of k: no two tasks write the same cache lines
            const int64_t nr = p.bnr, pb = (ne11 + nr - 1) / nr;
            uint16_t * hrow = (uint16_t *)(scratch + p.scratch - ops_align((size_t)K * sizeof(uint16_t)));
            const bool f32_rows = src1->type == GGML_TYPE_F32 && nb10 == sizeof(float) && kr->pack_bf16_cols;
            void (*pack)(const float * const *, int, int64_t, uint32_t *) = p.bcast ? kr->pack_bf16_cols16 : kr->pack_bf16_cols;
            const int64_t kq = p.bcast && f32_rows ? (K + MM_PACK_K - 1) / MM_PACK_K : 1;
            int64_t g0, g1;
            ops_split(pack_late ? pack_early : pb * ne12 * ne13 * kq, ith, nth, &g0, &g1);
            for (int64_t gk = g0; gk < g1; ++gk) {
                if (f32_rows) {
                    mm_pack_piece(&p, src1, pack, act, gk, kq);
                    continue;
                }
                const int64_t g = gk / kq;
                r0 = (g / pb) * ne11 + (g % pb) * nr;
                r1 = (g % pb) * nr + nr < ne11 ? r0 + nr : (g / pb + 1) * ne11;
                mm_convert_rows(&p, src1, kr, r0, r1, act, tmp, hrow);
            }
        } else {
            ops_split(nrows, ith, nth, &r0, &r1);
            mm_convert_rows(&p, src1, kr, r0, r1, act, tmp, NULL);
        }
        ggml_barrier(params->threadpool);
    }
    bool act_ready = !p.act_per_task;

    // unit ith first, then units claimed on demand: a task delayed by the system holds up no other

    const char * pack_key = NULL;   // activation rows held packed in this task's scratch
    const char * panel_key = NULL;  // first weight row held converted in this task's panel (whole unit)
    // units in order along n, but for the own product without weight panels and the broadcast BF16
    // product: along m, so that the tasks running at the same time read the same activation columns
    // (shared in the last-level cache)
    const bool along_m = (p.route == MM_OWN && p.panel == 0) || p.bcast;
    // the broadcast BF16 product claims its next unit before it computes one, so that it fetches the
    // next weight rows towards the cache as it ends this one
    int64_t u_ahead = -1;
    for (int64_t u = ith; u < nunits; u = p.bcast ? u_ahead : ops_next_unit(params, u)) {
        if (p.bcast) u_ahead = ops_next_unit(params, u);
        if (!act_ready) {
            mm_convert_rows(&p, src1, kr, 0, nrows, act, tmp, NULL);
            act_ready = true;
        }
        const int64_t ni = along_m ? (u / mchunks) % nchunks : u % nchunks;
        const int64_t mi = along_m ? u % mchunks : (u / nchunks) % mchunks, b = u / (nchunks * mchunks);
        const int64_t i12 = b % ne12, i13 = b / ne12;
        const int64_t i02 = i12 / r2, i03 = i13 / r3;
        const int64_t iend = (mi / ichunks + 1) * irows;
        const int64_t m0 = (mi / ichunks) * irows + (mi % ichunks) * cm, m1 = m0 + cm < iend ? m0 + cm : iend;
        const int64_t n0 = ni * cn, n1 = n0 + cn < N ? n0 + cn : N;
        if (pack_late) {
            if (ni == 0) {
                int64_t g0, g1;
                ops_split(((N + p.bnr - 1) / p.bnr) * pack_kq - pack_early, mi, mchunks, &g0, &g1);
                for (int64_t gk = g0; gk < g1; ++gk) mm_pack_piece(&p, src1, kr->pack_bf16_cols16, act, pack_early + gk, pack_kq);
                atomic_fetch_add_explicit(pack_done, 1, memory_order_release);
            } else {
                while (atomic_load_explicit(pack_done, memory_order_acquire) < mchunks) ops_spin_pause();
            }
        }
        const char * A0 = (const char *)src0->data + i02 * nb02 + i03 * nb03;
        float * C = (float *)((char *)dst->data + i12 * nb2 + i13 * nb3);
        const int64_t ldc = (int64_t)(nb1 / sizeof(float));
        const char * B0;
        size_t bstride;
        if (p.convert) {
            B0 = act + (size_t)(ne11 * (i12 + ne12 * i13)) * p.act_row_size;
            bstride = p.act_row_size;
        } else {
            B0 = (const char *)src1->data + i12 * nb12 + i13 * nb13;
            bstride = nb11;
        }
        const float * Bf = (const float *)(B0 + (size_t)n0 * bstride);
        const int64_t ldb = (int64_t)(bstride / sizeof(float));

        switch (p.route) {
            case MM_F32: {
                kr->gemm_f32(m1 - m0, n1 - n0, K, (const float *)(A0 + m0 * nb01), (int64_t)(nb01 / sizeof(float)),
                             Bf, ldb, C + n0 * ldc + m0, ldc);
                break;
            }
            case MM_Q8: {
                if (p.pack) {
                    mm_q8_packed(kr, t0, K, A0, nb01, m0, m1, B0, bstride, n0, n1, scratch + p.pack_off, &pack_key, C, ldc);
                    break;
                }
                void (*dot)(int64_t, const void *, const ggml_kq8_0_t * const *, int, float *) =
                    t0 == GGML_TYPE_Q8_0 ? kr->dot_q8_0_q8_0_rows
                    : t0 == GGML_TYPE_Q4_0 ? kr->dot_q4_0_q8_0_rows
                    : t0 == GGML_TYPE_Q5_0 ? kr->dot_q5_0_q8_0_rows
                    : t0 == GGML_TYPE_Q5_1 ? kr->dot_q5_1_q8_0_rows
                    : t0 == GGML_TYPE_IQ4_NL ? kr->dot_iq4_nl_q8_0_rows
                    : t0 == GGML_TYPE_Q2_0 ? kr->dot_q2_0_q8_0_rows
                    : t0 == GGML_TYPE_Q1_0 ? kr->dot_q1_0_q8_0_rows
                    : t0 == GGML_TYPE_NVFP4 ? kr->dot_nvfp4_q8_0_rows : kr->dot_mxfp4_q8_0_rows;
                for (int64_t m = m0; m < m1; ++m) {
                    const void * arow = A0 + m * nb01;
                    for (int64_t n = n0; n < n1; n += 4) {
                        const int nr = n1 - n < 4 ? (int)(n1 - n) : 4;
                        const ggml_kq8_0_t * ys[4];
                        float out[4];
                        for (int r = 0; r < nr; ++r) ys[r] = (const ggml_kq8_0_t *)(B0 + (size_t)(n + r) * bstride);
                        dot(K, arow, ys, nr, out);
                        for (int r = 0; r < nr; ++r) C[(n + r) * ldc + m] = out[r];
                    }
                }
                break;
            }
            case MM_QK: {
                void (*dot)(int64_t, const void *, const ggml_kq8_K_t * const *, int, float *) =
                    t0 == GGML_TYPE_Q4_K ? kr->dot_q4_K_q8_K_rows
                    : t0 == GGML_TYPE_Q5_K ? kr->dot_q5_K_q8_K_rows
                    : t0 == GGML_TYPE_Q2_K ? kr->dot_q2_K_q8_K_rows
                    : t0 == GGML_TYPE_Q3_K ? kr->dot_q3_K_q8_K_rows
                    : t0 == GGML_TYPE_IQ4_XS ? kr->dot_iq4_xs_q8_K_rows : kr->dot_q6_K_q8_K_rows;
                for (int64_t m = m0; m < m1; ++m) {
                    const void * arow = A0 + m * nb01;
                    for (int64_t n = n0; n < n1; n += 4) {
                        const int nr = n1 - n < 4 ? (int)(n1 - n) : 4;
                        const ggml_kq8_K_t * ys[4];
                        float out[4];
                        for (int r = 0; r < nr; ++r) ys[r] = (const ggml_kq8_K_t *)(B0 + (size_t)(n + r) * bstride);
                        dot(K, arow, ys, nr, out);
                        for (int r = 0; r < nr; ++r) C[(n + r) * ldc + m] = out[r];
                    }
                }
                break;
            }
            case MM_BF16: {
                uint16_t * wrows = (uint16_t *)(void *)(scratch + p.w_off);
                if (p.w_bf16) mm_f16_rows_to_bf16(kr, A0, nb01, m0, m1, K, wrows);
                for (int64_t m = m0; m < m1; ++m) {
                    const uint16_t * arow = p.w_bf16 ? wrows + (m - m0) * K : (const uint16_t *)(A0 + m * nb01);
                    for (int64_t n = n0; n < n1; n += 4) {
                        const int nr = n1 - n < 4 ? (int)(n1 - n) : 4;
                        const uint16_t * ys[4];
                        float out[4];
                        for (int r = 0; r < nr; ++r) ys[r] = (const uint16_t *)(B0 + (size_t)(n + r) * bstride);
                        kr->dot_bf16_rows(K, arow, ys, nr, out);
                        for (int r = 0; r < nr; ++r) C[(n + r) * ldc + m] = out[r];
                    }
                }
                break;
            }
            case MM_BF16L:
                if (p.bcast) {
                    const uint16_t * next = NULL;
                    int64_t next_rows = 0;
                    if (u_ahead < nunits) {
                        const int64_t nb = u_ahead / (nchunks * mchunks), nm0 = (u_ahead % mchunks) * cm;
                        next = (const uint16_t *)(const void *)((const char *)src0->data + (nb % ne12 / r2) * nb02 + (nb / ne12 / r3) * nb03 +
                                                                nm0 * nb01);
                        next_rows = M - nm0 < 16 ? M - nm0 : 16;
                    }
                    const uint32_t * bp = (const uint32_t *)(act + (size_t)b * p.act_batch) + (n0 / p.bnr) * p.bnr * ((K + 1) / 2);
                    kr->gemm_bf16_bcast(m1 - m0, n1 - n0, K, (const uint16_t *)(A0 + m0 * nb01), (int64_t)(nb01 / sizeof(uint16_t)), bp,
                                        C + n0 * ldc + m0, ldc, p.f16w, next, next_rows);
                    break;
                }
                if (p.f16w && !p.w_bf16) {
                    // the F16 rows rounded as the product packs them
                    const int64_t nr = GGML_CPU_BF16_PANEL_COLS;
                    const uint32_t * bp = (const uint32_t *)(act + (size_t)b * p.act_batch) + (n0 / nr) * nr * ((K + 1) / 2);
                    kr->gemm_f16_bf16_packed(m1 - m0, n1 - n0, K, (const uint16_t *)(A0 + m0 * nb01), (int64_t)(nb01 / sizeof(uint16_t)),
                                             bp, C + n0 * ldc + m0, ldc);
                    break;
                }
                if (p.w_bf16) {
                    // rows rounded to BF16 a block at a time; a unit's rows held whole serve its next column chunk
                    uint16_t * wrows = (uint16_t *)(void *)(scratch + p.w_off);
                    const bool one_block = m1 - m0 <= p.w_rows;
                    for (int64_t pm = m0; pm < m1; pm += p.w_rows) {
                        const int64_t pe = pm + p.w_rows < m1 ? pm + p.w_rows : m1;
                        const char * rows = A0 + pm * nb01;
                        if (!one_block || panel_key != rows) mm_f16_rows_to_bf16(kr, A0, nb01, pm, pe, K, wrows);
                        panel_key = one_block ? rows : NULL;
                        if (p.bpack) {
                            const int64_t nr = GGML_CPU_BF16_PANEL_COLS;
                            const uint32_t * bp = (const uint32_t *)(act + (size_t)b * p.act_batch) + (n0 / nr) * nr * ((K + 1) / 2);
                            kr->gemm_bf16_packed(pe - pm, n1 - n0, K, wrows, K, bp, C + n0 * ldc + pm, ldc);
                        } else {
                            kr->gemm_bf16(pe - pm, n1 - n0, K, wrows, K, (const uint16_t *)(B0 + (size_t)n0 * bstride),
                                          (int64_t)(bstride / sizeof(uint16_t)), C + n0 * ldc + pm, ldc);
                        }
                    }
                    break;
                }
                if (p.bpack) {
                    const int64_t nr = GGML_CPU_BF16_PANEL_COLS;
                    const uint32_t * bp = (const uint32_t *)(act + (size_t)b * p.act_batch) + (n0 / nr) * nr * ((K + 1) / 2);
                    kr->gemm_bf16_packed(m1 - m0, n1 - n0, K, (const uint16_t *)(A0 + m0 * nb01), (int64_t)(nb01 / sizeof(uint16_t)),
                                         bp, C + n0 * ldc + m0, ldc);
                    break;
                }
                kr->gemm_bf16(m1 - m0, n1 - n0, K, (const uint16_t *)(A0 + m0 * nb01), (int64_t)(nb01 / sizeof(uint16_t)),
                              (const uint16_t *)(B0 + (size_t)n0 * bstride), (int64_t)(bstride / sizeof(uint16_t)),
                              C + n0 * ldc + m0, ldc);
                break;
            case MM_Q8L:
                kr->gemm_q8((enum ggml_cpu_q8_weights)mm_q8_weights(t0), m1 - m0, n1 - n0, K, A0 + m0 * nb01, nb01,
                            (const ggml_kq8_0_t *)(B0 + (size_t)n0 * bstride), bstride, C + n0 * ldc + m0, ldc);
                break;
            case MM_F16:
                if (N < 16) {
                    const int64_t xs = (int64_t)(nb01 / sizeof(uint16_t));
                    int64_t m = m0;
                    for (; m + 2 <= m1 && nb01 % sizeof(uint16_t) == 0; m += 2) {
                        const uint16_t * arow = (const uint16_t *)(A0 + m * nb01);
                        for (int64_t n = n0; n < n1; n += 4) {
                            const int nr = n1 - n < 4 ? (int)(n1 - n) : 4;
                            const float * ys[4];
                            float out[8];
                            for (int r = 0; r < nr; ++r) ys[r] = (const float *)(B0 + (size_t)(n + r) * bstride);
                            if (nr == 4) {
                                kr->dot_f16_f32_2x4(K, arow, xs, ys, out);
                            } else {
                                kr->dot_f16_f32_rows(K, arow, ys, nr, out);
                                kr->dot_f16_f32_rows(K, arow + xs, ys, nr, out + 4);
                            }
                            for (int r = 0; r < nr; ++r) {
                                C[(n + r) * ldc + m] = out[r];
                                C[(n + r) * ldc + m + 1] = out[4 + r];
                            }
                        }
                    }
                    for (; m < m1; ++m) {
                        const uint16_t * arow = (const uint16_t *)(A0 + m * nb01);
                        for (int64_t n = n0; n < n1; n += 4) {
                            const int nr = n1 - n < 4 ? (int)(n1 - n) : 4;
                            const float * ys[4];
                            float out[4];
                            for (int r = 0; r < nr; ++r) ys[r] = (const float *)(B0 + (size_t)(n + r) * bstride);
                            kr->dot_f16_f32_rows(K, arow, ys, nr, out);
                            for (int r = 0; r < nr; ++r) C[(n + r) * ldc + m] = out[r];
                        }
                    }
                    break;
                }
                // fall through
            case MM_DEQUANT:
            case MM_OWN:
            case MM_BLAS: {
                void (*gemm)(int64_t, int64_t, int64_t, const float *, int64_t, const float *, int64_t, float *, int64_t) =
                    p.route == MM_OWN ? kr->gemm_f32_large : kr->gemm_f32;
                if (p.route == MM_OWN && t0 == GGML_TYPE_F32) {
                    gemm(m1 - m0, n1 - n0, K, (const float *)(A0 + m0 * nb01), (int64_t)(nb01 / sizeof(float)),
                         Bf, ldb, C + n0 * ldc + m0, ldc);
                    break;
                }
                if (p.route == MM_OWN && t0 == GGML_TYPE_F16 && kr->gemm_f16_large) {
                    kr->gemm_f16_large(m1 - m0, n1 - n0, K, (const uint16_t *)(A0 + m0 * nb01), (int64_t)(nb01 / sizeof(uint16_t)),
                                       Bf, ldb, C + n0 * ldc + m0, ldc);
                    break;
                }
#ifdef GGML_USE_OPENBLAS
                if (p.route == MM_BLAS && t0 == GGML_TYPE_F32) {
                    mm_sgemm(n1 - n0, m1 - m0, K, Bf, ldb, (const float *)(A0 + m0 * nb01), (int64_t)(nb01 / sizeof(float)),
                             C + n0 * ldc + m0, ldc);
                    break;
                }
#endif
                float * panel = (float *)scratch;
                // units of a task run along n first: a unit's rows held whole in the panel serve the next
                const bool one_panel = m1 - m0 <= p.panel;
                for (int64_t pm = m0; pm < m1; pm += p.panel) {
                    const int64_t pr = pm + p.panel < m1 ? p.panel : m1 - pm;
                    const char * rows = A0 + pm * nb01;
                    if (!one_panel || panel_key != rows) {
                        for (int64_t r = 0; r < pr; ++r) mm_to_f32(t0, rows + r * nb01, panel + r * K, K, kr);
                    }
                    panel_key = one_panel ? rows : NULL;
#ifdef GGML_USE_OPENBLAS
                    if (p.route == MM_BLAS) {
                        mm_sgemm(n1 - n0, pr, K, Bf, ldb, panel, K, C + n0 * ldc + pm, ldc);
                        continue;
                    }
#endif
                    gemm(pr, n1 - n0, K, panel, K, Bf, ldb, C + n0 * ldc + pm, ldc);
                }
                break;
            }
        }
        if (bias != NULL) {
            // the in-place add of a bias row merged into this node: the same sums, unit by unit
            for (int64_t n = n0; n < n1; ++n) {
                float * c = C + n * ldc;
                for (int64_t m = m0; m < m1; ++m) c[m] += bias[m];
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// MUL_MAT_ID: dst[:, e, t] = as[ids[e, t]] . b[:, e % n_b, t]

static size_t mmid_work_size(const struct ggml_tensor * dst, int nth) {
    const struct ggml_tensor * as = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const int64_t K = as->ne[0];
    const bool convert = b->type != GGML_TYPE_F32 || b->nb[0] != sizeof(float);
    const size_t act = convert ? (size_t)K * sizeof(float) * (size_t)(b->ne[1] * b->ne[2] * b->ne[3]) : 0;
    return ops_align(act) + (size_t)nth * ops_align(16 * (size_t)K * sizeof(float)) + 64;
}

void ggml_compute_forward_mul_mat_id(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * as = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const struct ggml_tensor * ids = dst->src[2];
    const int ith = params->ith, nth = params->nth;
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    const int64_t K = as->ne[0], M = as->ne[1], n_expert = as->ne[2];
    const int64_t n_b = b->ne[1], n_tok = b->ne[2];
    const int64_t n_used = ids->ne[0];
    GGML_ASSERT(ids->type == GGML_TYPE_I32 && ids->ne[1] == n_tok);
    GGML_ASSERT(b->ne[0] == K && n_used % n_b == 0);
    GGML_ASSERT(dst->type == GGML_TYPE_F32 && dst->ne[0] == M && dst->ne[1] == n_used && dst->ne[2] == n_tok);

    const bool convert = b->type != GGML_TYPE_F32 || b->nb[0] != sizeof(float);
    const size_t act_bytes = convert ? (size_t)K * sizeof(float) * (size_t)(b->ne[1] * b->ne[2] * b->ne[3]) : 0;
    char * wbase = (char *)(((uintptr_t)params->wdata + 63) & ~(uintptr_t)63);
    float * panel = (float *)(wbase + ops_align(act_bytes) + (size_t)params->slot * ops_align(16 * (size_t)K * sizeof(float)));
    if (convert) {
        int64_t r0, r1;
        ops_split(n_b * n_tok, ith, nth, &r0, &r1);
        for (int64_t r = r0; r < r1; ++r) {
            const int64_t i1 = r % n_b, i2 = r / n_b;
            ops_row_to_f32((const char *)b->data + i1 * b->nb[1] + i2 * b->nb[2], b->type, b->nb[0], (float *)wbase + r * K, K);
        }
        ggml_barrier(params->threadpool);
    }
    // Check ids once per task (cheap) before any product.
    for (int64_t t = 0; t < n_tok; ++t) {
        for (int64_t e = 0; e < n_used; ++e) {
            const int32_t x = *(const int32_t *)((const char *)ids->data + e * ids->nb[0] + t * ids->nb[1]);
            GGML_ASSERT(x >= 0 && x < n_expert);
        }
    }
    int64_t m0, m1;
    ops_split((M + 15) / 16, ith, nth, &m0, &m1);
    m0 *= 16;
    m1 = m1 * 16 < M ? m1 * 16 : M;
    for (int64_t x = 0; x < n_expert; ++x) {
        const char * A0 = (const char *)as->data + x * as->nb[2];
        for (int64_t pm = m0; pm < m1; pm += 16) {
            const int64_t pr = pm + 16 < m1 ? 16 : m1 - pm;
            bool loaded = false;
            for (int64_t t = 0; t < n_tok; ++t) {
                for (int64_t e = 0; e < n_used; ++e) {
                    const int32_t id = *(const int32_t *)((const char *)ids->data + e * ids->nb[0] + t * ids->nb[1]);
                    if (id != x) continue;
                    if (!loaded) {
                        for (int64_t r = 0; r < pr; ++r) mm_to_f32(as->type, A0 + (pm + r) * as->nb[1], panel + r * K, K, kr);
                        loaded = true;
                    }
                    const int64_t i1 = e % n_b;
                    const float * brow = convert ? (const float *)wbase + (t * n_b + i1) * K
                                                 : (const float *)((const char *)b->data + i1 * b->nb[1] + t * b->nb[2]);
                    float * drow = (float *)((char *)dst->data + e * dst->nb[1] + t * dst->nb[2]);
                    for (int64_t r = 0; r < pr; ++r) drow[pm + r] = kr->dot_f32(K, panel + r * K, brow);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// ADD_ID: dst[:, i1, i2] = a[:, i1, i2] + b[:, ids[i1, i2]]

void ggml_compute_forward_add_id(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const struct ggml_tensor * ids = dst->src[2];
    GGML_ASSERT(a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ids->type == GGML_TYPE_I32);
    GGML_ASSERT(a->nb[0] == sizeof(float) && b->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float));
    const int64_t ne0 = a->ne[0], ne1 = a->ne[1], ne2 = a->ne[2], ne3 = a->ne[3];
    int64_t r0, r1;
    ops_split(ne1 * ne2 * ne3, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
        const int32_t id = *(const int32_t *)((const char *)ids->data + i1 * ids->nb[0] + i2 * ids->nb[1]);
        GGML_ASSERT(id >= 0 && id < b->ne[1]);
        const float * x = (const float *)((const char *)a->data + i1 * a->nb[1] + i2 * a->nb[2] + i3 * a->nb[3]);
        const float * y = (const float *)((const char *)b->data + id * b->nb[1]);
        float * d = (float *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t i = 0; i < ne0; ++i) d[i] = x[i] + y[i];
    }
}

// ---------------------------------------------------------------------------------------------
// OUT_PROD: dst[m, n] = sum_k a[m, k] * b[n, k] (a's batch index divided as in MUL_MAT)

void ggml_compute_forward_out_prod(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    GGML_ASSERT(dst->type == GGML_TYPE_F32 && dst->nb[0] == sizeof(float));
    const int64_t M = a->ne[0], K = a->ne[1], N = b->ne[0];
    const int64_t r2 = dst->ne[2] / a->ne[2], r3 = dst->ne[3] / a->ne[3];
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    char * wbase = (char *)(((uintptr_t)params->wdata + 63) & ~(uintptr_t)63);
    float * arow = (float *)(wbase + (size_t)params->slot * ops_align((size_t)M * sizeof(float)));
    int64_t r0, r1;
    ops_split(N * dst->ne[2] * dst->ne[3], params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t n = r % N, i2 = (r / N) % dst->ne[2], i3 = r / (N * dst->ne[2]);
        float * d = (float *)((char *)dst->data + n * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        memset(d, 0, (size_t)M * sizeof(float));
        for (int64_t k = 0; k < K; ++k) {
            const float bv = ops_get_f((const char *)b->data + n * b->nb[0] + k * b->nb[1] + i2 * b->nb[2] + i3 * b->nb[3], b->type, 0);
            const char * ar = (const char *)a->data + k * a->nb[1] + (i2 / r2) * a->nb[2] + (i3 / r3) * a->nb[3];
            ops_row_to_f32(ar, a->type, a->nb[0], arow, M);
            kr->axpy_f32(M, d, bv, arow);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Planner hooks for the products

bool ggml_cpu_matmul_supports(const struct ggml_tensor * op) {
    const struct ggml_tensor * src0 = op->src[0];
    const struct ggml_tensor * src1 = op->src[1];
    switch (op->op) {
        case GGML_OP_MUL_MAT:
            if (!mm_weight_supported(src0->type)) return false;
            if (src1->type != GGML_TYPE_F32 && src1->type != GGML_TYPE_F16 && src1->type != GGML_TYPE_BF16) return false;
            if (src0->ne[0] % ggml_blck_size(src0->type) != 0) return false;
            return src0->nb[0] == ggml_type_size(src0->type) && op->type == GGML_TYPE_F32;
        case GGML_OP_MUL_MAT_ID:
            return mm_weight_supported(src0->type) && src0->nb[0] == ggml_type_size(src0->type) &&
                   (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16 || src1->type == GGML_TYPE_BF16) &&
                   op->src[2] && op->src[2]->type == GGML_TYPE_I32;
        case GGML_OP_ADD_ID:
            return src0->type == GGML_TYPE_F32 && src1->type == GGML_TYPE_F32 && op->src[2]->type == GGML_TYPE_I32;
        case GGML_OP_OUT_PROD:
            return (src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16 || src0->type == GGML_TYPE_BF16) &&
                   (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16);
        default:
            return false;
    }
}

size_t ggml_cpu_matmul_work_size(const struct ggml_tensor * op, int n_threads) {
    switch (op->op) {
        case GGML_OP_MUL_MAT:    return mm_work_size(op, n_threads);
        case GGML_OP_MUL_MAT_ID: return mmid_work_size(op, n_threads);
        case GGML_OP_OUT_PROD:   return (size_t)n_threads * ops_align((size_t)op->src[0]->ne[0] * sizeof(float)) + 64;
        default:                 return 0;
    }
}
