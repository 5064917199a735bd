// The picture bridges for F32 graph tensors (host memory or a back-end buffer).
#include <cmath>
#include <cstdlib>

#include "runtime/image_convert.h"
#include "runtime/pixel_bytes.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

// Reads one element by its byte strides, so views and padded rows work. In a packed 4x2 tensor the
// strides are 4, 16 and 32 bytes, and element (1, 1, 2, 0) lies at 4+16+64 = 84.
float read_f32(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const size_t offset = i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    float v             = 0.0f;
    // A tensor with a buffer may live in memory the host cannot address, so its value is fetched
    // through the back end, one call per element.
    if (t->buffer != nullptr) {
        ggml_backend_tensor_get(t, &v, offset, sizeof(float));
    } else {
        GGML_ASSERT(t->nb[0] == sizeof(float));
        v = *reinterpret_cast<const float*>(static_cast<const char*>(t->data) + offset);
    }
    return v;
}

// value * 255 truncated; values outside [0, 1] saturate and NaN gives 0.
uint8_t unit_to_byte_truncated(float value) {
    const float v = value * 255.0f;
    // Written as a negated test so that NaN, for which every comparison is false, also returns
    // here; converting NaN to an integer is undefined.
    if (!(v > 0.0f)) {
        return 0;
    }
    // Truncates rather than rounds: 0.5 gives 127.5 and thus 127. The upper test comes before the
    // cast because an out-of-range conversion is undefined.
    return v >= 255.0f ? 255 : static_cast<uint8_t>(v);
}

}  // namespace

// A buffer passed in dst must hold W * H * C bytes. The returned pointer is that same buffer, or a
// new one that the caller has to free.
uint8_t* ggml_tensor_to_sd_image(const ggml_tensor* input, uint8_t* dst) {
    GGML_ASSERT(input->type == GGML_TYPE_F32);
    const int64_t W = input->ne[0], H = input->ne[1], C = input->ne[2];
    if (dst == nullptr) {
        dst = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(W * C * H > 0 ? W * C * H : 1)));
        GGML_ASSERT(dst != nullptr);
    }
    for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
            for (int64_t c = 0; c < C; ++c) {
                dst[(y * W + x) * C + c] = unit_to_byte_truncated(read_f32(input, x, y, c, 0));
            }
        }
    }
    return dst;
}

// The index must be below ne[2] for a video and below ne[3] for a batch.
uint8_t* ggml_tensor_to_sd_image(const ggml_tensor* input, int index, bool video) {
    const int64_t channels = video ? input->ne[3] : input->ne[2];
    GGML_ASSERT(channels == 3 && input->type == GGML_TYPE_F32);
    const int64_t W = input->ne[0], H = input->ne[1];
    uint8_t* dst    = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(W * H * 3 > 0 ? W * H * 3 : 1)));
    GGML_ASSERT(dst != nullptr);
    for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
            for (int64_t c = 0; c < 3; ++c) {
                // Frame and channel swap places between the two layouts: a video has the frame
                // third and the channel fourth, a batch the reverse.
                float v = video ? read_f32(input, x, y, index, c) : read_f32(input, x, y, c, index);
                dst[(y * W + x) * 3 + c] = unit_to_byte_truncated(v);
            }
        }
    }
    return dst;
}

// Writes straight through tensor->data, so unlike read_f32 it needs a tensor in host memory. Rows
// and planes are found by their strides and may be padded.
void sd_image_to_ggml_tensor(const sd_image_t& image, ggml_tensor* tensor, bool scale) {
    GGML_ASSERT(image.width == tensor->ne[0]);
    GGML_ASSERT(image.height == tensor->ne[1]);
    GGML_ASSERT(image.channel == tensor->ne[2]);
    GGML_ASSERT(1 == tensor->ne[3]);
    GGML_ASSERT(tensor->type == GGML_TYPE_F32);
    GGML_ASSERT(tensor->nb[0] == sizeof(float));
    const int64_t W = image.width, H = image.height, C = image.channel;
    char* base      = static_cast<char*>(tensor->data);
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t x = 0; x < W; ++x) {
                float* dst = reinterpret_cast<float*>(base + x * tensor->nb[0] + y * tensor->nb[1] + c * tensor->nb[2]);
                *dst       = sd::byte_to_value(image.data[(y * W + x) * C + c], scale);
            }
        }
    }
}

// Treats the data as one flat run of floats, so the tensor must be F32, contiguous and in host
// memory. The same holds for scale_to_0_1.
void scale_to_minus1_1(ggml_tensor* tensor) {
    float* d        = static_cast<float*>(tensor->data);
    const int64_t n = ggml_nelements(tensor);
    for (int64_t i = 0; i < n; ++i) {
        // 0 becomes -1, 0.5 becomes 0 and 1 becomes 1; the fused form rounds only once.
        d[i] = std::fmaf(2.0f, d[i], -1.0f);
    }
}

void scale_to_0_1(ggml_tensor* tensor) {
    float* d        = static_cast<float*>(tensor->data);
    const int64_t n = ggml_nelements(tensor);
    for (int64_t i = 0; i < n; ++i) {
        d[i] = (d[i] + 1.0f) * 0.5f;
    }
}
