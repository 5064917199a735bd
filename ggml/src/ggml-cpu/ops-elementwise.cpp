// Element-wise operations: ADD, SUB, MUL, DIV (b broadcast onto a; ADD also on quantised rows),
// ADD1, ACC, SET, SQR, SQRT, LOG, SIN, COS, SCALE, CLAMP, LEAKY_RELU, FILL, the UNARY family and
// the GLU family. Rows are split over the node's tasks; each task writes its own rows.

#include "ops.h"
#include "ops-elem.h"
#include "kernels.h"

#include <cmath>
#include <cstring>
#include <vector>

using namespace ggml_cpu_elem;

namespace {

// Computes element-wise results row by row, with each task taking its share of the flat row index
// and turning it back into coordinates. Three helpers carry most operations: binary_op combines
// two sources with broadcasting, unary_map applies a scalar function through unary_blocks, and
// unary_act sends activations to the kernel table through act_run. Types without a direct path are
// widened to float, computed and stored back. Tasks share no mutable state apart from the tensors,
// and only the copying form of acc_set needs a barrier between its two phases.
template <typename F>
void binary_op(const struct ggml_compute_params * params, struct ggml_tensor * dst, F f) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    // Packed F32 on all three tensors lets the loops below index plain float arrays; one strided
    // or converted operand sends the whole node to the slower element path.
    const bool all_f32 = a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 &&
                         a->nb[0] == 4 && b->nb[0] == 4 && dst->nb[0] == 4;
    // Block types can only be decoded and encoded by whole rows, so this path works on row buffers
    // private to the task.
    if (ggml_is_quantized(a->type) || ggml_is_quantized(dst->type)) {
        // quantised rows: dequantise, combine with b, requantise into the destination type
        std::vector<float> x((size_t) a->ne[0]), y((size_t) b->ne[0]);
        const ggml_from_float_t from_float = ggml_get_type_traits(dst->type)->from_float_ref;
        for (int64_t r = r0; r < r1; r++) {
            int64_t i1, i2, i3;
            row_coords(a, r, i1, i2, i3);
            read_row_f32(a, i1, i2, i3, x.data());
            // The modulo repeats b along each dimension: where b has size 1 the index is always 0,
            // and where it has 2 against 6 in a, it runs 0, 1, 0, 1, 0, 1.
            read_row_f32(b, i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3], y.data());
            for (int64_t i0 = 0; i0 < a->ne[0]; i0++) x[i0] = f(x[i0], y[i0 % b->ne[0]]);
            char * out = row_ptr(dst, i1, i2, i3);
            // Reached when a is quantised but the result is a plain type, which can be stored
            // element by element.
            if (plain_type(dst->type)) {
                for (int64_t i0 = 0; i0 < a->ne[0]; i0++) storef(dst->type, out + i0 * dst->nb[0], x[i0]);
            } else {
                // A destination type without a reference encoder aborts here instead of leaving
                // rows unwritten.
                GGML_ASSERT(from_float);
                from_float(x.data(), out, a->ne[0]);
            }
        }
        return;
    }
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        const char * pa = row_ptr(a, i1, i2, i3);
        const char * pb = row_ptr(b, i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
        char * pd = row_ptr(dst, i1, i2, i3);
        const int64_t ne0 = a->ne[0], nb0 = b->ne[0];
        if (all_f32) {
            const float * xa = (const float *) pa;
            const float * xb = (const float *) pb;
            float * xd = (float *) pd;
            // The three loops give the same result as the last one alone; the first two avoid a
            // modulo per element when b's row has full length or a single value.
            if (nb0 == ne0) {
                for (int64_t i0 = 0; i0 < ne0; i0++) xd[i0] = f(xa[i0], xb[i0]);
            } else if (nb0 == 1) {
                const float v = xb[0];
                for (int64_t i0 = 0; i0 < ne0; i0++) xd[i0] = f(xa[i0], v);
            } else {
                for (int64_t i0 = 0; i0 < ne0; i0++) xd[i0] = f(xa[i0], xb[i0 % nb0]);
            }
            continue;
        }
        // Mixed or strided plain types pass through float, so integer operands beyond 24 bits can
        // lose their low digits.
        for (int64_t i0 = 0; i0 < ne0; i0++) {
            const float va = loadf(a->type, pa + i0 * a->nb[0]);
            const float vb = loadf(b->type, pb + (i0 % nb0) * b->nb[0]);
            storef(dst->type, pd + i0 * dst->nb[0], f(va, vb));
        }
    }
}

void add1(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    // Only the first element of the second source is read; it is the scalar added to every element
    // of a.
    const float v = loadf(dst->src[1]->type, dst->src[1]->data);
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        for (int64_t i0 = 0; i0 < a->ne[0]; i0++) {
            // Addresses are built from each tensor's own strides, so a and dst may differ in
            // layout and in type.
            storef(dst->type, elem(dst, i0, i1, i2, i3), loadf(a->type, elem(a, i0, i1, i2, i3)) + v);
        }
    }
}

// ACC / SET: copy a (unless in place), then combine b into the strided window.
void acc_set(const struct ggml_compute_params * params, struct ggml_tensor * dst, bool acc) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    // The window's row, plane and cube strides are in bytes and come from the node, not from
    // dst->nb. No stride is stored for the innermost dimension, so elements in the window are
    // taken as packed.
    const size_t nb1 = (size_t) dst->op_params[0], nb2 = (size_t) dst->op_params[1], nb3 = (size_t) dst->op_params[2];
    const size_t offset = (size_t) dst->op_params[3];
    // With this flag set the copy of a is skipped, so dst must already hold a's data.
    const bool inplace = dst->op_params[4] != 0;
    const size_t es = ggml_type_size(dst->type);
    if (!inplace) {
        // dst = a (a may be strided; dst is a fresh packed tensor of a's type)
        int64_t c0, c1;
        ggml_cpu_split_rows(ggml_nrows(a), params->ith, params->nth, &c0, &c1);
        for (int64_t r = c0; r < c1; r++) {
            int64_t i1, i2, i3;
            row_coords(a, r, i1, i2, i3);
            for (int64_t i0 = 0; i0 < a->ne[0]; i0++) memcpy(elem(dst, i0, i1, i2, i3), elem(a, i0, i1, i2, i3), es);
        }
        // The rows of a and of b are divided among tasks separately, so a task's window can lie in
        // rows another task is copying. Without this wait a late copy could overwrite values
        // already combined. Every task gets here because the flag is the same for all of them.
        ggml_barrier(params->threadpool);
    }
    const int64_t nr = ggml_nrows(b);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(b, r, i1, i2, i3);
        for (int64_t i0 = 0; i0 < b->ne[0]; i0++) {
            // With 4-byte elements, offset 128 and nb1 = 64, element (2, 1, 0, 0) of b lands at
            // byte 128 + 8 + 64 = 200.
            char * out = (char *) dst->data + offset + i0 * es + i1 * nb1 + i2 * nb2 + i3 * nb3;
            const float vb = loadf(b->type, elem(b, i0, i1, i2, i3));
            // ACC reads the old value from dst, which is a's value after the copy; SET ignores it.
            storef(dst->type, out, acc ? loadf(dst->type, out) + vb : vb);
        }
    }
}

// f(x, y, n) over each row in F32: in place on packed F32 rows, else on blocks of the row widened to F32
// (packed F16 rows by the conversion kernels) and stored back in dst's type.
template <typename F>
void unary_blocks(const struct ggml_compute_params * params, struct ggml_tensor * dst, F f) {
    const struct ggml_tensor * a = dst->src[0];
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        const char * pa = row_ptr(a, i1, i2, i3);
        char * pd = row_ptr(dst, i1, i2, i3);
        // Here f gets the entire row in one call, so it must accept any n and not assume the
        // 256-element limit of the buffered path.
        if (a->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 && a->nb[0] == 4 && dst->nb[0] == 4) {
            f((const float *) pa, (float *) pd, a->ne[0]);
            continue;
        }
        float buf[256];
        for (int64_t b0 = 0; b0 < a->ne[0]; b0 += 256) {
            // The last block is shorter: a row of 600 is handled as 256, 256 and 88.
            const int64_t n = a->ne[0] - b0 < 256 ? a->ne[0] - b0 : 256;
            if (a->type == GGML_TYPE_F16 && a->nb[0] == 2) {
                kr->f16_to_f32((const uint16_t *) (pa + b0 * 2), buf, n);
            } else {
                for (int64_t j = 0; j < n; j++) buf[j] = loadf(a->type, pa + (b0 + j) * a->nb[0]);
            }
            // Input and output are the same buffer, so f must read x[i] before it writes y[i] and
            // must not look back at inputs it has already replaced.
            f(buf, buf, n);
            if (dst->type == GGML_TYPE_F16 && dst->nb[0] == 2) {
                kr->f32_to_f16(buf, (uint16_t *) (pd + b0 * 2), n);
            } else {
                // Covers every other storable destination, including an F16 one with gaps between
                // elements.
                for (int64_t j = 0; j < n; j++) storef(dst->type, pd + (b0 + j) * dst->nb[0], buf[j]);
            }
        }
    }
}

// f per element, as unary_blocks does it for blocks.
template <typename F>
void unary_map(const struct ggml_compute_params * params, struct ggml_tensor * dst, F f) {
    // Capturing f by reference is sound because unary_blocks calls the lambda only before it
    // returns.
    unary_blocks(params, dst, [&f](const float * x, float * y, int64_t n) {
        for (int64_t i = 0; i < n; i++) y[i] = f(x[i]);
    });
}

inline float sigmoid(float x) { return ggml_kernels_act1(GGML_CPU_ACT_SIGMOID, x); }

// y = act(x) * g over n values of F32 or F16 (x, g, y of type t, g may be null), through the kernel
// table; F16 in blocks converted to F32 and back.
void act_run(enum ggml_cpu_act act, enum ggml_type t, int64_t n, const void * x, const void * g, void * y) {
    // Anything that is not F32 is treated as packed F16 below, so callers must check with
    // act_vector_layout first.
    const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
    if (t == GGML_TYPE_F32) {
        kr->act_f32(act, n, (const float *) x, (const float *) g, (float *) y);
        return;
    }
    constexpr int64_t B = 512;
    float bx[B], bg[B];
    for (int64_t i = 0; i < n; i += B) {
        // For n = 1200 the blocks hold 512, 512 and 176 values.
        const int64_t m = n - i < B ? n - i : B;
        kr->f16_to_f32((const uint16_t *) x + i, bx, m);
        if (g) kr->f16_to_f32((const uint16_t *) g + i, bg, m);
        // The result replaces the input in bx; bg is filled only when there is a gate, so a null g
        // must be passed on as null.
        kr->act_f32(act, m, bx, g ? bg : nullptr, bx);
        kr->f32_to_f16(bx, (uint16_t *) y + i, m);
    }
}

// F32 or F16 with packed elements in a, g and dst: the vector kernels apply.
inline bool act_vector_layout(const struct ggml_tensor * a, const struct ggml_tensor * d) {
    // Only a and d are tested. A separate gate tensor needs its own check of type and element
    // stride, which ggml_compute_forward_glu makes.
    return (a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16) && d->type == a->type &&
           a->nb[0] == ggml_type_size(a->type) && d->nb[0] == ggml_type_size(d->type);
}

void unary_act(const struct ggml_compute_params * params, struct ggml_tensor * dst, enum ggml_cpu_act act) {
    const struct ggml_tensor * a = dst->src[0];
    // BF16, strided elements or differing source and destination types go through the scalar form
    // of the same activation, one value at a time.
    if (!act_vector_layout(a, dst)) {
        unary_map(params, dst, [act](float x) { return ggml_kernels_act1(act, x); });
        return;
    }
    const int64_t nr = ggml_nrows(a);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(a, r, i1, i2, i3);
        // The null gate asks for the plain activation without a product.
        act_run(act, a->type, a->ne[0], row_ptr(a, i1, i2, i3), nullptr, row_ptr(dst, i1, i2, i3));
    }
}

} // namespace

// Like the three operations after it, this only supplies the scalar function; broadcasting, type
// handling and row splitting are done in binary_op.
void ggml_compute_forward_add(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    binary_op(params, dst, [](float x, float y) { return x + y; });
}

void ggml_compute_forward_sub(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    binary_op(params, dst, [](float x, float y) { return x - y; });
}

void ggml_compute_forward_mul(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    binary_op(params, dst, [](float x, float y) { return x * y; });
}

void ggml_compute_forward_div(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    binary_op(params, dst, [](float x, float y) { return x / y; });
}

void ggml_compute_forward_add1(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    add1(params, dst);
}

// Adds b to the window; outside it dst keeps a's values.
void ggml_compute_forward_acc(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    acc_set(params, dst, true);
}

// Overwrites the window with b, converting from b's type to dst's type on the way.
void ggml_compute_forward_set(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    acc_set(params, dst, false);
}

void ggml_compute_forward_sqr(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    unary_map(params, dst, [](float x) { return x * x; });
}

// Negative inputs give NaN, following sqrtf.
void ggml_compute_forward_sqrt(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    unary_map(params, dst, [](float x) { return sqrtf(x); });
}

// Zero gives minus infinity and negative inputs give NaN, following logf.
void ggml_compute_forward_log(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    unary_map(params, dst, [](float x) { return logf(x); });
}

void ggml_compute_forward_sin(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    unary_map(params, dst, [](float x) { return sinf(x); });
}

void ggml_compute_forward_cos(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    unary_map(params, dst, [](float x) { return cosf(x); });
}

// Cheap functions are written out as lambdas for unary_map, while those with a kernel go through
// unary_act. A new operation needs a case here, since an unlisted one aborts.
void ggml_compute_forward_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const enum ggml_unary_op op = ggml_get_unary_op(dst);
    switch (op) {
        case GGML_UNARY_OP_ABS: unary_map(params, dst, [](float x) { return fabsf(x); }); break;
        // Both comparisons fail for zero and for NaN, so either yields 0.
        case GGML_UNARY_OP_SGN: unary_map(params, dst, [](float x) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f); }); break;
        case GGML_UNARY_OP_NEG: unary_map(params, dst, [](float x) { return -x; }); break;
        case GGML_UNARY_OP_STEP: unary_map(params, dst, [](float x) { return x > 0 ? 1.0f : 0.0f; }); break;
        case GGML_UNARY_OP_TANH: unary_act(params, dst, GGML_CPU_ACT_TANH); break;
        case GGML_UNARY_OP_ELU: unary_act(params, dst, GGML_CPU_ACT_ELU); break;
        case GGML_UNARY_OP_RELU: unary_act(params, dst, GGML_CPU_ACT_RELU); break;
        case GGML_UNARY_OP_SIGMOID: unary_act(params, dst, GGML_CPU_ACT_SIGMOID); break;
        case GGML_UNARY_OP_GELU: unary_act(params, dst, GGML_CPU_ACT_GELU); break;
        case GGML_UNARY_OP_GELU_QUICK: unary_act(params, dst, GGML_CPU_ACT_GELU_QUICK); break;
        case GGML_UNARY_OP_SILU: unary_act(params, dst, GGML_CPU_ACT_SILU); break;
        // The factor rises linearly from 0 at x = -3 to 1 at x = 3: x = 1 gives 1 * 4/6, about
        // 0.667, while x = 5 passes through unchanged.
        case GGML_UNARY_OP_HARDSWISH: unary_map(params, dst, [](float x) { return x * fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }); break;
        case GGML_UNARY_OP_HARDSIGMOID: unary_map(params, dst, [](float x) { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }); break;
        case GGML_UNARY_OP_EXP: unary_act(params, dst, GGML_CPU_ACT_EXP); break;
        case GGML_UNARY_OP_EXPM1: unary_act(params, dst, GGML_CPU_ACT_EXPM1); break;
        case GGML_UNARY_OP_SOFTPLUS: unary_act(params, dst, GGML_CPU_ACT_SOFTPLUS); break;
        case GGML_UNARY_OP_GELU_ERF: unary_act(params, dst, GGML_CPU_ACT_GELU_ERF); break;
        case GGML_UNARY_OP_FLOOR: unary_map(params, dst, [](float x) { return floorf(x); }); break;
        case GGML_UNARY_OP_CEIL: unary_map(params, dst, [](float x) { return ceilf(x); }); break;
        // Halves move away from zero: 2.5 becomes 3 and -2.5 becomes -3.
        case GGML_UNARY_OP_ROUND: unary_map(params, dst, [](float x) { return roundf(x); }); break;
        case GGML_UNARY_OP_TRUNC: unary_map(params, dst, [](float x) { return truncf(x); }); break;
        case GGML_UNARY_OP_XIELU: {
            // The parameters start at slot 1 because slot 0 holds the unary operation itself.
            const float alpha_n = ggml_get_op_params_f32(dst, 1), alpha_p = ggml_get_op_params_f32(dst, 2);
            const float beta = ggml_get_op_params_f32(dst, 3), eps = ggml_get_op_params_f32(dst, 4);
            // expm1 of the clamped values by the activation kernels, the rest per element
            const struct ggml_cpu_kernels * kr = ggml_cpu_kernels();
            unary_blocks(params, dst, [=](const float * x, float * y, int64_t n) {
                float t[256];
                // Packed F32 rows arrive whole from unary_blocks, so the lambda splits them again
                // to stay within t.
                for (int64_t i = 0; i < n; i += 256) {
                    const int64_t m = n - i < 256 ? n - i : 256;
                    // Capping at eps keeps large positive inputs from reaching the exponential;
                    // their lanes are computed but not used, because the positive branch below
                    // does not read t.
                    for (int64_t j = 0; j < m; j++) t[j] = fminf(x[i + j], eps);
                    kr->act_f32(GGML_CPU_ACT_EXPM1, m, t, nullptr, t);
                    for (int64_t j = 0; j < m; j++) {
                        // x and y may be the same buffer, so the input is saved before y is
                        // written; t was already filled for the whole block.
                        const float v = x[i + j];
                        // With alpha_p = 1 and beta = 0.5, v = 2 gives 4 + 1 = 5. With alpha_n = 2
                        // and the same beta, v = -1 gives (-0.632 + 1) * 2 - 0.5, about 0.236,
                        // provided eps is not below -1.
                        y[i + j] = v > 0 ? alpha_p * v * v + beta * v : (t[j] - v) * alpha_n + beta * v;
                    }
                }
            });
            break;
        }
        default: GGML_ABORT("unsupported unary op %d", (int) op);
    }
}

void ggml_compute_forward_glu(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const enum ggml_glu_op op = ggml_get_glu_op(dst);
    const bool swapped = dst->op_params[1] != 0;
    const float alpha = ggml_get_op_params_f32(dst, 2), limit = ggml_get_op_params_f32(dst, 3);
    // The output width is also the width of each half when a single tensor carries both inputs, so
    // a's rows must then hold 2 * nc elements.
    const int64_t nc = dst->ne[0];
    const int64_t nr = ggml_nrows(dst);
    int64_t r0, r1;
    ggml_cpu_split_rows(nr, params->ith, params->nth, &r0, &r1);
    // GGML_CPU_ACT_COUNT marks an operation with no single kernel, such as SWIGLU_OAI, and forces
    // the scalar loop.
    const enum ggml_cpu_act act = op == GGML_GLU_OP_REGLU ? GGML_CPU_ACT_RELU
                                : op == GGML_GLU_OP_GEGLU ? GGML_CPU_ACT_GELU
                                : op == GGML_GLU_OP_SWIGLU ? GGML_CPU_ACT_SILU
                                : op == GGML_GLU_OP_GEGLU_ERF ? GGML_CPU_ACT_GELU_ERF
                                : op == GGML_GLU_OP_GEGLU_QUICK ? GGML_CPU_ACT_GELU_QUICK : GGML_CPU_ACT_COUNT;
    const bool vec = act_vector_layout(a, dst) && (!b || b->type == a->type);
    for (int64_t r = r0; r < r1; r++) {
        int64_t i1, i2, i3;
        row_coords(dst, r, i1, i2, i3);
        const char * px;
        const char * pg;
        // With two tensors a is the activated input and b the gate, and swapped has no effect.
        if (b) {
            px = row_ptr(a, i1, i2, i3);
            pg = row_ptr(b, i1, i2, i3);
        } else {
            const char * base = row_ptr(a, i1, i2, i3);
            // For nc = 4, the activated half starts at element 0 and the gate at element 4;
            // swapped exchanges the two.
            px = base + (swapped ? nc : 0) * a->nb[0];
            pg = base + (swapped ? 0 : nc) * a->nb[0];
        }
        const size_t es = ggml_type_size(a->type);
        char * pd = row_ptr(dst, i1, i2, i3);
        // The kernel needs packed data in all three rows; vec covers a, dst and the gate's type,
        // so the stride of a separate gate is compared here.
        if (act != GGML_CPU_ACT_COUNT && vec && (!b || b->nb[0] == a->nb[0])) {
            act_run(act, a->type, nc, px, pg, pd);
            continue;
        }
        for (int64_t i = 0; i < nc; i++) {
            float x = loadf(a->type, px + i * es);
            float g = loadf(a->type, pg + i * es);
            float y;
            switch (op) {
                case GGML_GLU_OP_REGLU: y = (x > 0 ? x : 0.0f) * g; break;
                case GGML_GLU_OP_GEGLU: y = ggml_kernels_act1(GGML_CPU_ACT_GELU, x) * g; break;
                case GGML_GLU_OP_SWIGLU: y = ggml_kernels_act1(GGML_CPU_ACT_SILU, x) * g; break;
                case GGML_GLU_OP_GEGLU_ERF: y = ggml_kernels_act1(GGML_CPU_ACT_GELU_ERF, x) * g; break;
                case GGML_GLU_OP_GEGLU_QUICK: y = ggml_kernels_act1(GGML_CPU_ACT_GELU_QUICK, x) * g; break;
                case GGML_GLU_OP_SWIGLU_OAI: {
                    // x is capped only from above while the gate is limited on both sides. With
                    // limit 7, x = 9 becomes 7 and g = -9 becomes -7, so the final factor is -6.
                    x = fminf(x, limit);
                    g = fmaxf(fminf(g, limit), -limit);
                    y = x * sigmoid(alpha * x) * (g + 1.0f);
                    break;
                }
                default: GGML_ABORT("unsupported glu op %d", (int) op);
            }
            storef(dst->type, pd + i * dst->nb[0], y);
        }
    }
}

void ggml_compute_forward_scale(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // Slot 0 is the factor and slot 1 the offset: s = 2 and b = 1 turn 3 into 7.
    const float s = ggml_get_op_params_f32(dst, 0), b = ggml_get_op_params_f32(dst, 1);
    unary_map(params, dst, [=](float x) { return x * s + b; });
}

void ggml_compute_forward_clamp(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const float mn = ggml_get_op_params_f32(dst, 0), mx = ggml_get_op_params_f32(dst, 1);
    // The upper bound is applied first, so if mn exceeds mx the result is mn.
    unary_map(params, dst, [=](float x) { return fmaxf(fminf(x, mx), mn); });
}

void ggml_compute_forward_leaky_relu(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const float slope = ggml_get_op_params_f32(dst, 0);
    // At most one term is nonzero: with slope 0.1, x = 2 gives 2 and x = -2 gives -0.2.
    unary_map(params, dst, [=](float x) { return fmaxf(x, 0.0f) + slope * fminf(x, 0.0f); });
}

void ggml_compute_forward_fill(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const float c = ggml_get_op_params_f32(dst, 0);
    // The input value is ignored, but unary_map still takes the row count and length from src[0],
    // so that source must be present with the shape to fill.
    unary_map(params, dst, [=](float) { return c; });
}
