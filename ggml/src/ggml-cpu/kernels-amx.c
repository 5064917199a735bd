// BF16 large products on AMX tiles (compiled with AMX-TILE and AMX-BF16), laid over the AVX-512
// table on processors that have them and whose operating system grants the tile state.
#include "kernels.h"

#if defined(__AMX_TILE__) && defined(__AMX_BF16__)

#include <immintrin.h>
#include <stdbool.h>
#include <string.h>

// palette 1, every tile 16 rows of 64 bytes
struct amxk_config {
    uint8_t palette, start_row, reserved[14];
    uint16_t colsb[16];
    uint8_t rows[16];
};

static void amxk_begin(void) {
    struct amxk_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.palette = 1;
    for (int t = 0; t < 8; ++t) {
        cfg.colsb[t] = 64;
        cfg.rows[t] = 16;
    }
    _tile_loadconfig(&cfg);
}

#define AMX_BEGIN() amxk_begin()
#define AMX_END() _tile_release()
#define AMX_ZERO(t) _tile_zero(t)
#define AMX_LOAD(t, p, stride) _tile_loadd(t, p, stride)
#define AMX_STORE(t, p, stride) _tile_stored(t, p, stride)
#define AMX_DP(c, a, b) _tile_dpbf16ps(c, a, b)
#include "kernels-amx-body.h"

const struct ggml_cpu_kernels ggml_cpu_kernels_amx = {
    .name = "amx",
    .gemm_bf16 = amxk_gemm_bf16,
};

#else
const struct ggml_cpu_kernels ggml_cpu_kernels_amx = { 0 };
#endif
