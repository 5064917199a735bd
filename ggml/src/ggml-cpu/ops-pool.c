// POOL_1D (average over the taps inside the input) and POOL_2D (average over k0*k1), max or average,
// on F32/F16/BF16 input into F32.

#include "ops.h"
#include "ops-common.h"

void ggml_compute_forward_pool_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const int op = ops_param_i(dst, 0), k0 = ops_param_i(dst, 1), s0 = ops_param_i(dst, 2), p0 = ops_param_i(dst, 3);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int64_t OW = dst->ne[0], IW = a->ne[0];
    int64_t r0, r1;
    ops_split(ggml_nrows(dst), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i1 = r % dst->ne[1], i2 = (r / dst->ne[1]) % dst->ne[2], i3 = r / (dst->ne[1] * dst->ne[2]);
        const char * src = (const char *)a->data + i1 * a->nb[1] + i2 * a->nb[2] + i3 * a->nb[3];
        float * out = (float *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t o = 0; o < OW; ++o) {
            float acc = op == GGML_OP_POOL_MAX ? -FLT_MAX : 0.0f;
            int cnt = 0;
            for (int k = 0; k < k0; ++k) {
                const int64_t i = o * s0 + k - p0;
                if (i < 0 || i >= IW) continue;
                const float x = ops_get_f(src + i * a->nb[0], a->type, 0);
                if (op == GGML_OP_POOL_MAX) acc = x > acc ? x : acc;
                else acc += x;
                ++cnt;
            }
            out[o] = op == GGML_OP_POOL_MAX ? acc : (cnt > 0 ? acc / (float)cnt : 0.0f);
        }
    }
}

void ggml_compute_forward_pool_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const int op = ops_param_i(dst, 0), k0 = ops_param_i(dst, 1), k1 = ops_param_i(dst, 2);
    const int s0 = ops_param_i(dst, 3), s1 = ops_param_i(dst, 4), p0 = ops_param_i(dst, 5), p1 = ops_param_i(dst, 6);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int64_t OW = dst->ne[0], OH = dst->ne[1], IW = a->ne[0], IH = a->ne[1];
    int64_t u0, u1;
    ops_split(dst->ne[2] * dst->ne[3] * OH, params->ith, params->nth, &u0, &u1);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t oh = u % OH, i2 = (u / OH) % dst->ne[2], i3 = u / (OH * dst->ne[2]);
        const char * src = (const char *)a->data + i2 * a->nb[2] + i3 * a->nb[3];
        char * out = (char *)dst->data + oh * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
        for (int64_t ow = 0; ow < OW; ++ow) {
            float acc = op == GGML_OP_POOL_MAX ? -FLT_MAX : 0.0f;
            for (int ky = 0; ky < k1; ++ky) {
                const int64_t iy = oh * s1 + ky - p1;
                if (iy < 0 || iy >= IH) continue;
                for (int kx = 0; kx < k0; ++kx) {
                    const int64_t ix = ow * s0 + kx - p0;
                    if (ix < 0 || ix >= IW) continue;
                    const float x = ops_get_f(src + ix * a->nb[0] + iy * a->nb[1], a->type, 0);
                    if (op == GGML_OP_POOL_MAX) acc = x > acc ? x : acc;
                    else acc += x;
                }
            }
            *(float *)(out + ow * dst->nb[0]) = op == GGML_OP_POOL_MAX ? acc : acc / (float)(k0 * k1);
        }
    }
}
