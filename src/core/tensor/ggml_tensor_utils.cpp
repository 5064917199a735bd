/*
 * Reads, writes and combines tensor elements outside graph execution. The indexed helpers go
 * through offset_of and so respect the tensor's strides, while the mean and the in-place
 * arithmetic walk data as one packed float array in host memory. Shape and type rules are mostly
 * enforced by assertions, so a broken one ends the process rather than returning an error. The
 * list and embedding helpers copy whole blocks, which relies on packed tensors of matching size.
 */
#include "core/tensor/ggml_tensor_utils.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

// Strides are in bytes, so views and permuted tensors resolve correctly. For a packed F32 tensor
// of extents 4 x 3, element (1, 2) lies at 1 * 4 + 2 * 16 = 36.
size_t offset_of(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

}  // namespace

float ggml_ext_tensor_get_f32(const ggml_tensor* tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const size_t offset = offset_of(tensor, i0, i1, i2, i3);
    float value         = 0.0f;
    // A tensor with a buffer may live in device memory, where its data pointer cannot be read
    // directly, so the back end copies the four bytes out.
    if (tensor->buffer != nullptr) {
        ggml_backend_tensor_get(tensor, &value, offset, sizeof(float));
    } else {
        GGML_ASSERT(tensor->nb[0] == sizeof(float));
        std::memcpy(&value, static_cast<const char*>(tensor->data) + offset, sizeof(float));
    }
    return value;
}

void ggml_ext_tensor_set_f32(ggml_tensor* tensor, float value, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // Checks the element size, not the type. The write goes straight through data, so the tensor
    // must be reachable from the host.
    GGML_ASSERT(tensor->nb[0] == sizeof(float));
    std::memcpy(static_cast<char*>(tensor->data) + offset_of(tensor, i0, i1, i2, i3), &value, sizeof(float));
}

void ggml_ext_im_set_randn_f32(ggml_tensor* tensor, const std::shared_ptr<RNG>& rng) {
    const int64_t n = ggml_nelements(tensor);
    // The limit exists because the element writer below is called with a 32-bit flat index.
    GGML_ASSERT(rng != nullptr && n <= INT32_MAX);
    const std::vector<float> samples = rng->randn(static_cast<uint32_t>(n));
    // The generator must return exactly one sample for each element, or the loop would read past
    // the end.
    GGML_ASSERT(static_cast<int64_t>(samples.size()) == n);
    for (int32_t i = 0; i < static_cast<int32_t>(n); ++i) {
        ggml_ext_im_set_f32_1d(tensor, i, samples[static_cast<size_t>(i)]);
    }
}

void ggml_ext_tensor_iter(ggml_tensor* tensor,
                          const std::function<void(ggml_tensor*, int64_t, int64_t, int64_t, int64_t)>& f) {
    for (int64_t i3 = 0; i3 < tensor->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < tensor->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < tensor->ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < tensor->ne[0]; ++i0) f(tensor, i0, i1, i2, i3);
}

// Visits flat indices from 0 to n - 1 and leaves it to f to turn them into positions.
void ggml_ext_tensor_iter(ggml_tensor* tensor, const std::function<void(ggml_tensor*, int64_t)>& f) {
    const int64_t n = ggml_nelements(tensor);
    for (int64_t i = 0; i < n; ++i) f(tensor, i);
}

void ggml_ext_tensor_diff(const ggml_tensor* a, const ggml_tensor* b, float gap) {
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    for (int64_t i3 = 0; i3 < a->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < a->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < a->ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
                    const float va = ggml_ext_tensor_get_f32(a, i0, i1, i2, i3);
                    const float vb = ggml_ext_tensor_get_f32(b, i0, i1, i2, i3);
                    // The difference must exceed the gap: with 0.1, the pair 1.0 and 1.05 is
                    // silent while 1.0 and 1.25 is logged.
                    if (std::fabs(va - vb) > gap) {
                        LOG_WARN("[%ld, %ld, %ld, %ld] %f %f", static_cast<long>(i3), static_cast<long>(i2),
                                 static_cast<long>(i1), static_cast<long>(i0), va, vb);
                    }
                }
}

void ggml_ext_tensor_apply_mask(const ggml_tensor* image, ggml_tensor* mask, ggml_tensor* output,
                                float masked_value) {
    GGML_ASSERT(output->type == GGML_TYPE_F32);
    // Mask samples per output pixel. A mask 64 wide for an output 512 wide gives 0.125, so x = 15
    // maps to 1.875 and is cut to column 1.
    const float rx = static_cast<float>(mask->ne[0]) / static_cast<float>(output->ne[0]);
    const float ry = static_cast<float>(mask->ne[1]) / static_cast<float>(output->ne[1]);
    for (int64_t x = 0; x < output->ne[0]; ++x) {
        for (int64_t y = 0; y < output->ne[1]; ++y) {
            const int64_t mx = static_cast<int64_t>(rx * static_cast<float>(x));
            const int64_t my = static_cast<int64_t>(ry * static_cast<float>(y));
            const float m    = std::round(ggml_ext_tensor_get_f32(mask, mx, my));
            // Several output pixels can share one mask sample. Writing back the rounded value is
            // harmless for them, as rounding it again changes nothing.
            ggml_ext_tensor_set_f32(mask, m, mx, my);
            for (int64_t k = 0; k < output->ne[2]; ++k) {
                const float v = ggml_ext_tensor_get_f32(image, x, y, k);
                // Blends as (1 - m) * (v - masked_value) + masked_value. With v = 0.8 and
                // masked_value = 0.5, m = 0 gives 0.8 and m = 1 gives 0.5. The same m serves all
                // channels of the pixel.
                ggml_ext_tensor_set_f32(output, std::fmaf(1.0f - m, v - masked_value, masked_value), x, y, k);
            }
        }
    }
}

float ggml_ext_tensor_mean(const ggml_tensor* tensor) {
    const int64_t n = ggml_nelements(tensor);
    // An empty tensor has mean 0 and avoids the division by zero.
    if (n <= 0) {
        return 0.0f;
    }
    const float* d = static_cast<const float*>(tensor->data);
    float mean     = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        // Each element is divided before it is added, which keeps the running sum on the scale of
        // the mean. For 1, 2, 3, 6 the terms 0.25, 0.5, 0.75 and 1.5 add up to 3.
        mean += d[i] / static_cast<float>(n);
    }
    return mean;
}

// Pairs elements by flat position, so both tensors must be packed F32 in the same layout; only the
// counts are checked.
void ggml_ext_tensor_add_inplace(ggml_tensor* a, const ggml_tensor* b) {
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    float* da       = static_cast<float*>(a->data);
    const float* db = static_cast<const float*>(b->data);
    for (int64_t i = 0, n = ggml_nelements(a); i < n; ++i) da[i] += db[i];
}

void ggml_ext_tensor_scale_inplace(ggml_tensor* tensor, float factor) {
    float* d = static_cast<float*>(tensor->data);
    for (int64_t i = 0, n = ggml_nelements(tensor); i < n; ++i) d[i] *= factor;
}

void ggml_ext_tensor_clamp_inplace(ggml_tensor* tensor, float min, float max) {
    float* d = static_cast<float*>(tensor->data);
    for (int64_t i = 0, n = ggml_nelements(tensor); i < n; ++i) {
        // NaN fails both comparisons and is left as it is.
        if (d[i] < min) {
            d[i] = min;
        } else if (d[i] > max) {
            d[i] = max;
        }
    }
}

ggml_tensor* ggml_ext_tensor_concat(ggml_context* ctx, const ggml_tensor* a, const ggml_tensor* b, int dim) {
    GGML_ASSERT(dim >= 0 && dim < GGML_MAX_DIMS);
    int64_t ne[GGML_MAX_DIMS];
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        if (d != dim) {
            GGML_ASSERT(a->ne[d] == b->ne[d]);
        }
        // Joining extents 2 x 3 and 2 x 5 along dimension 1 gives 2 x 8.
        ne[d] = d == dim ? a->ne[d] + b->ne[d] : a->ne[d];
    }
    ggml_tensor* result = ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, ne);
    // The elements are moved through the float accessors, so the type taken from a must have
    // four-byte elements.
    GGML_ASSERT(result->nb[0] == sizeof(float));
    for (int64_t i3 = 0; i3 < ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
                    int64_t idx[4] = {i0, i1, i2, i3};
                    float v        = 0.0f;
                    // The other extents are equal, so only the index along dim can fail this test,
                    // and failing it means the element comes from b.
                    if (i0 < a->ne[0] && i1 < a->ne[1] && i2 < a->ne[2] && i3 < a->ne[3]) {
                        v = ggml_ext_tensor_get_f32(a, i0, i1, i2, i3);
                    } else {
                        // Shifts the index into b's range: with 3 entries from a, index 4 along
                        // dim becomes 1 in b.
                        idx[dim] -= a->ne[dim];
                        v = ggml_ext_tensor_get_f32(b, idx[0], idx[1], idx[2], idx[3]);
                    }
                    ggml_ext_tensor_set_f32(result, v, i0, i1, i2, i3);
                }
    return result;
}

ggml_tensor* vector_to_ggml_tensor(ggml_context* ctx, const std::vector<float>& values) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(values.size()));
    // An empty vector may have a null data pointer, which must not reach memcpy.
    if (!values.empty()) std::memcpy(t->data, values.data(), values.size() * sizeof(float));
    return t;
}

ggml_tensor* vector_to_ggml_tensor_i32(ggml_context* ctx, const std::vector<int32_t>& values) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(values.size()));
    if (!values.empty()) std::memcpy(t->data, values.data(), values.size() * sizeof(int32_t));
    return t;
}

void set_timestep_embedding(const std::vector<float>& timesteps, ggml_tensor* embedding, int dim, int max_period) {
    // The fixed arguments select cosine first and a time factor of 1.
    std::vector<float> values = timestep_embedding(timesteps, dim, max_period, true, 1.0f);
    GGML_ASSERT(embedding->type == GGML_TYPE_F32);
    // The copy below takes its length from the tensor, so the counts must agree. Two timesteps
    // with dim 320 need 640 elements, or 2560 bytes.
    GGML_ASSERT(ggml_nelements(embedding) == static_cast<int64_t>(values.size()));
    std::memcpy(embedding->data, values.data(), ggml_nbytes(embedding));
}

ggml_tensor* new_timestep_embedding(ggml_context* ctx, const std::vector<float>& timesteps, int dim, int max_period) {
    std::vector<float> values = timestep_embedding(timesteps, dim, max_period, true, 1.0f);
    // The values come row by row, one row per timestep, so dim is the innermost extent and the
    // block can be copied unchanged.
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dim, static_cast<int64_t>(timesteps.size()));
    if (t->data != nullptr) {
        std::memcpy(t->data, values.data(), ggml_nbytes(t));
    } else {
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }
    return t;
}

int64_t ggml_tensor_num(ggml_context* ctx) {
    int64_t n = 0;
    // Walks the context's own tensor list, so views count as well as tensors that own data.
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        ++n;
    }
    return n;
}

void print_ggml_tensor(const ggml_tensor* tensor, bool shape_only, const char* mark) {
    std::fprintf(stderr, "%s (%s): shape(%zu, %zu, %zu, %zu)\n", mark, ggml_type_name(tensor->type),
                static_cast<size_t>(tensor->ne[0]), static_cast<size_t>(tensor->ne[1]),
                static_cast<size_t>(tensor->ne[2]), static_cast<size_t>(tensor->ne[3]));
    // Flushed here and after each element, so that what was printed survives if a later assertion
    // ends the process.
    std::fflush(stderr);
    if (shape_only) {
        return;
    }
    const int64_t* ne = tensor->ne;
    // Limits the output along each dimension: an extent of 10 shows 0, 1, 2, 7, 8, 9, and extents
    // up to 6 are shown in full.
    auto shown        = [](int64_t i, int64_t n) { return i < 3 || i >= n - 3; };
    for (int64_t i3 = 0; i3 < ne[3]; ++i3) {
        if (!shown(i3, ne[3])) continue;
        for (int64_t i2 = 0; i2 < ne[2]; ++i2) {
            if (!shown(i2, ne[2])) continue;
            for (int64_t i1 = 0; i1 < ne[1]; ++i1) {
                if (!shown(i1, ne[1])) continue;
                for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
                    if (!shown(i0, ne[0])) continue;
                    // Indices print outermost first, the reverse of the accessor's argument order,
                    // and are narrowed to match the %d format.
                    const int a = static_cast<int>(i3), b = static_cast<int>(i2), c = static_cast<int>(i1),
                              d = static_cast<int>(i0);
                    const size_t offset = offset_of(tensor, i0, i1, i2, i3);
                    if (tensor->type == GGML_TYPE_F32) {
                        std::fprintf(stderr, "  [%d, %d, %d, %d] = %f\n", a, b, c, d, ggml_ext_tensor_get_f32(tensor, i0, i1, i2, i3));
                    } else if (tensor->type == GGML_TYPE_F16) {
                        GGML_ASSERT(tensor->nb[0] == sizeof(ggml_fp16_t));
                        ggml_fp16_t h;
                        std::memcpy(&h, static_cast<const char*>(tensor->data) + offset, sizeof(h));
                        // Half floats have no printf format, so each is widened to a float first.
                        std::fprintf(stderr, "  [%d, %d, %d, %d] = %f\n", a, b, c, d, ggml_fp16_to_fp32(h));
                    } else if (tensor->type == GGML_TYPE_I32) {
                        int32_t v = 0;
                        if (tensor->buffer != nullptr) {
                            ggml_backend_tensor_get(tensor, &v, offset, sizeof(v));
                        } else {
                            GGML_ASSERT(tensor->nb[0] == sizeof(int));
                            std::memcpy(&v, static_cast<const char*>(tensor->data) + offset, sizeof(v));
                        }
                        std::fprintf(stderr, "  [%d, %d, %d, %d] = %" PRId32 "\n", a, b, c, d, v);
                    } else {
                        // For other types only the shape line appears.
                        continue;
                    }
                    std::fflush(stderr);
                }
            }
        }
    }
}
