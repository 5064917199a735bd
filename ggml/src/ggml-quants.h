/*
 * Lays out one block of each quantised type as a plain struct and declares the conversions between
 * rows of floats and arrays of such blocks. A row of k values takes k divided by the block's value
 * count structs, stored one after another. The row functions take void pointers, so nothing checks
 * that a buffer really holds the type named in the function. The structs carry no packing
 * attribute: their sizes rest on member order and natural alignment, and a reordered or added
 * member can insert padding and break stored data.
 */
#pragma once

// Block layouts of the quantised types (packed, little-endian) and their reference row
// conversions. Sizes are fixed by the file formats.

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QK4_0 32
#define QK4_1 32
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32
#define QK_K 256
// Sizes the scales of block_q4_K and block_q5_K only; block_q3_K spells its 12 bytes as a literal
// and does not follow a change here.
#define K_SCALE_SIZE 12
#define QK4_NL 32
#define QK_MXFP4 32
#define QK_NVFP4 64
#define QK1_0 128
#define QK2_0 64

// Holds the bit pattern of a half-precision float. Arithmetic on it would work on the raw integer,
// so convert it to float first.
typedef uint16_t ggml_half;

// 2 + 16 = 18 bytes for 32 values, or 4.5 bits per value.
typedef struct { ggml_half d; uint8_t qs[QK4_0 / 2]; } block_q4_0;
typedef struct { ggml_half d; ggml_half m; uint8_t qs[QK4_1 / 2]; } block_q4_1;
typedef struct { ggml_half d; uint8_t qh[4]; uint8_t qs[QK5_0 / 2]; } block_q5_0;
typedef struct { ggml_half d; ggml_half m; uint8_t qh[4]; uint8_t qs[QK5_1 / 2]; } block_q5_1;
typedef struct { ggml_half d; int8_t qs[QK8_0]; } block_q8_0;
typedef struct { ggml_half d; ggml_half s; int8_t qs[QK8_1]; } block_q8_1;
// 16 + 64 + 2 + 2 = 84 bytes for 256 values. The two halves start at offset 80, which is even, so
// no padding appears.
typedef struct { uint8_t scales[QK_K / 16]; uint8_t qs[QK_K / 4]; ggml_half d; ggml_half dmin; } block_q2_K;
typedef struct { uint8_t hmask[QK_K / 8]; uint8_t qs[QK_K / 4]; uint8_t scales[12]; ggml_half d; } block_q3_K;
typedef struct { ggml_half d; ggml_half dmin; uint8_t scales[K_SCALE_SIZE]; uint8_t qs[QK_K / 2]; } block_q4_K;
typedef struct { ggml_half d; ggml_half dmin; uint8_t scales[K_SCALE_SIZE]; uint8_t qh[QK_K / 8]; uint8_t qs[QK_K / 2]; } block_q5_K;
typedef struct { uint8_t ql[QK_K / 2]; uint8_t qh[QK_K / 4]; int8_t scales[QK_K / 16]; ggml_half d; } block_q6_K;
// 4 + 256 + 32 = 292 bytes. Each of the 16 bsums entries covers 16 values, and a sum of 16 int8_t
// values stays within -2048 to 2032, which int16_t can hold.
typedef struct { float d; int8_t qs[QK_K]; int16_t bsums[QK_K / 16]; } block_q8_K;
typedef struct { ggml_half d; uint8_t qs[QK4_NL / 2]; } block_iq4_nl;
typedef struct { ggml_half d; uint16_t scales_h; uint8_t scales_l[QK_K / 64]; uint8_t qs[QK_K / 2]; } block_iq4_xs;
typedef struct { uint8_t e; uint8_t qs[QK_MXFP4 / 2]; } block_mxfp4;
// One d byte per 16 values: 4 + 32 = 36 bytes for 64 values, all single bytes, so the struct has
// no alignment needs.
typedef struct { uint8_t d[QK_NVFP4 / 16]; uint8_t qs[QK_NVFP4 / 2]; } block_nvfp4;
typedef struct { ggml_half d; uint8_t qs[QK1_0 / 8]; } block_q1_0;
typedef struct { ggml_half d; uint8_t qs[QK2_0 / 4]; } block_q2_0;
// The first array has (256 - 16) / 5 = 48 bytes, five values to a byte, which covers 240 values.
// The other 16 values share 4 bytes, giving 48 + 4 + 2 = 54 bytes in all.
typedef struct { uint8_t qs[(QK_K - 4 * QK_K / 64) / 5]; uint8_t qh[QK_K / 64]; ggml_half d; } block_tq1_0;
typedef struct { uint8_t qs[QK_K / 4]; ggml_half d; } block_tq2_0;

// Non-linear 4-bit table of IQ4_NL / IQ4_XS and the doubled E2M1 table of MXFP4 / NVFP4.
extern const int8_t ggml_kvalues_iq4nl[16];
// E2M1 values go in steps as small as 0.5, so doubling makes them whole numbers that fit int8_t.
// Code that scales with this table has to halve the result again.
extern const int8_t ggml_kvalues_mxfp4[16];

// Dequantisation (k = number of values, a multiple of the block size).
void dequantize_row_q4_0(const void * x, float * y, int64_t k);
void dequantize_row_q4_1(const void * x, float * y, int64_t k);
void dequantize_row_q5_0(const void * x, float * y, int64_t k);
void dequantize_row_q5_1(const void * x, float * y, int64_t k);
void dequantize_row_q8_0(const void * x, float * y, int64_t k);
void dequantize_row_q8_1(const void * x, float * y, int64_t k);
void dequantize_row_q2_K(const void * x, float * y, int64_t k);
void dequantize_row_q3_K(const void * x, float * y, int64_t k);
void dequantize_row_q4_K(const void * x, float * y, int64_t k);
void dequantize_row_q5_K(const void * x, float * y, int64_t k);
void dequantize_row_q6_K(const void * x, float * y, int64_t k);
void dequantize_row_q8_K(const void * x, float * y, int64_t k);
void dequantize_row_iq4_nl(const void * x, float * y, int64_t k);
void dequantize_row_iq4_xs(const void * x, float * y, int64_t k);
void dequantize_row_mxfp4(const void * x, float * y, int64_t k);
void dequantize_row_nvfp4(const void * x, float * y, int64_t k);
void dequantize_row_q1_0(const void * x, float * y, int64_t k);
void dequantize_row_q2_0(const void * x, float * y, int64_t k);

// Reference quantisers (from F32).
void quantize_row_q4_0_ref(const float * x, void * y, int64_t k);
void quantize_row_q4_1_ref(const float * x, void * y, int64_t k);
void quantize_row_q5_0_ref(const float * x, void * y, int64_t k);
void quantize_row_q5_1_ref(const float * x, void * y, int64_t k);
void quantize_row_q8_0_ref(const float * x, void * y, int64_t k);
void quantize_row_q8_1_ref(const float * x, void * y, int64_t k);
void quantize_row_q2_K_ref(const float * x, void * y, int64_t k);
void quantize_row_q3_K_ref(const float * x, void * y, int64_t k);
void quantize_row_q4_K_ref(const float * x, void * y, int64_t k);
void quantize_row_q5_K_ref(const float * x, void * y, int64_t k);
void quantize_row_q6_K_ref(const float * x, void * y, int64_t k);
void quantize_row_q8_K_ref(const float * x, void * y, int64_t k);
void quantize_row_iq4_nl_ref(const float * x, void * y, int64_t k);
void quantize_row_iq4_xs_ref(const float * x, void * y, int64_t k);
void quantize_row_mxfp4_ref(const float * x, void * y, int64_t k);
void quantize_row_q1_0_ref(const float * x, void * y, int64_t k);
void quantize_row_q2_0_ref(const float * x, void * y, int64_t k);

// Importance-weighted quantisation of nrows rows (imatrix may be NULL); returns bytes written.
size_t quantize_rows(enum ggml_type type, const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);

#ifdef __cplusplus
}
#endif
