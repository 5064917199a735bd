// Sequences of the position index: ARANGE and TIMESTEP_EMBEDDING (cosines, then sines, then a zero
// column for an odd dimension).

#include "ops.h"
#include "ops-elem.h"

#include <cmath>

using namespace ggml_cpu_elem;

void ggml_compute_forward_timestep_embedding(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * t = dst->src[0];
    const int dim = dst->op_params[0];
    const int max_period = dst->op_params[1];
    const int half = dim / 2;
    int64_t r0, r1;
    ggml_cpu_split_rows(t->ne[0], params->ith, params->nth, &r0, &r1);
    for (int64_t n = r0; n < r1; n++) {
        const float tv = loadf(t->type, (const char *) t->data + n * t->nb[0]);
        float * out = (float *)((char *) dst->data + n * dst->nb[1]);
        for (int j = 0; j < half; j++) {
            const float freq = expf(-logf((float) max_period) * (float) j / (float) half);
            const float arg = tv * freq;
            out[j] = cosf(arg);
            out[j + half] = sinf(arg);
        }
        if (dim % 2 != 0) out[2 * half] = 0.0f;
    }
}

void ggml_compute_forward_arange(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const float start = ggml_get_op_params_f32(dst, 0), step = ggml_get_op_params_f32(dst, 2);
    int64_t r0, r1;
    ggml_cpu_split_rows(dst->ne[0], params->ith, params->nth, &r0, &r1);
    for (int64_t i = r0; i < r1; i++) ((float *) dst->data)[i] = start + step * (float) i;
}
