// Large products on AMX tiles, laid over the AVX-512 table on processors that have them and whose
// operating system grants the tile state: BF16 (compiled with AMX-BF16) and quantised weights against
// Q8_0 activations (AMX-INT8), each offered where the processor has its instructions.
#include "kernels.h"

#if defined(__AMX_TILE__) && defined(__AMX_BF16__) && defined(__AMX_INT8__)

#include <immintrin.h>
#include <stdbool.h>
#include <string.h>

// palette 1: tile t has rows[t] rows of colsb[t] bytes
struct amxk_config {
    uint8_t palette, start_row, reserved[14];
    uint16_t colsb[16];
    uint8_t rows[16];
};

static void amxk_configure(const uint8_t rows[8], const uint16_t colsb[8]) {
    struct amxk_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.palette = 1;
    for (int t = 0; t < 8; ++t) {
        cfg.colsb[t] = colsb[t];
        cfg.rows[t] = rows[t];
    }
    _tile_loadconfig(&cfg);
}

static const uint8_t amxk_rows_bf16[8] = {16, 16, 16, 16, 16, 16, 16, 16};
static const uint16_t amxk_colsb_bf16[8] = {64, 64, 64, 64, 64, 64, 64, 64};
static const uint8_t amxk_rows_q8[8] = {16, 16, 16, 16, 16, 16, 8, 8};
static const uint16_t amxk_colsb_q8[8] = {64, 64, 64, 64, 32, 32, 64, 64};

#define AMX_BEGIN() amxk_configure(amxk_rows_bf16, amxk_colsb_bf16)
#define AMX_Q8_BEGIN() amxk_configure(amxk_rows_q8, amxk_colsb_q8)
#define AMX_END() _tile_release()
#define AMX_ZERO(t) _tile_zero(t)
#define AMX_LOAD(t, p, stride) _tile_loadd(t, p, stride)
#define AMX_STORE(t, p, stride) _tile_stored(t, p, stride)
#define AMX_DP(c, a, b) _tile_dpbf16ps(c, a, b)
#define AMX_DPBSSD(c, a, b) _tile_dpbssd(c, a, b)
#include "kernels-amx-body.h"
#include "kernels-amx-int8-body.h"

const struct ggml_cpu_kernels ggml_cpu_kernels_amx = {
    .name = "amx",
    .gemm_bf16 = amxk_gemm_bf16,
};

const struct ggml_cpu_kernels ggml_cpu_kernels_amx_int8 = {
    .name = "amx",
    .gemm_q8 = amxq_gemm_q8,
};

#else
const struct ggml_cpu_kernels ggml_cpu_kernels_amx = { 0 };
const struct ggml_cpu_kernels ggml_cpu_kernels_amx_int8 = { 0 };
#endif
