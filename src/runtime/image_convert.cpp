/*
 * Moves samples between interleaved bytes, where the channels of a pixel sit side by side, and
 * planar floats, where x varies fastest and each channel is a separate plane. sd_image_to_tensor
 * goes one way; tensor_to_sd_image goes back by allocating the buffer and leaving the layout work
 * and the frame check to tensor_frame_to_image_bytes. clip_preprocess stays on the tensor side and
 * expects one RGB picture with values in the 0 to 1 range. No state is kept between calls.
 */
#include "runtime/image_convert.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/pixel_bytes.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"

sd::Tensor<float> sd_image_to_tensor(const sd_image_t& image, int target_width, int target_height, bool scale) {
    const int64_t W = image.width, H = image.height, C = image.channel;
    sd::Tensor<float> tensor({W, H, C, 1});
    float* out = tensor.data();
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t x = 0; x < W; ++x) {
                // For a 4x2 RGB picture, x=1, y=1, c=2 is read from byte (1*4+1)*3+2 = 17 and
                // written to float 1+4*(1+2*2) = 21.
                out[x + W * (y + H * c)] = sd::byte_to_value(image.data[(y * W + x) * C + c], scale);
            }
        }
    }
    if (target_width >= 0 && target_height >= 0 && (target_width != W || target_height != H)) {
        tensor = sd::ops::interpolate(tensor, {target_width, target_height, C, 1}, sd::ops::InterpolateMode::Nearest,
                                      false, false);
    }
    return tensor;
}

void tensor_frame_to_image_bytes(const sd::Tensor<float>& tensor, int frame_index, uint8_t* image_data) {
    const auto& shape = tensor.shape();
    GGML_ASSERT(shape.size() == 4 || shape.size() == 5);
    GGML_ASSERT(image_data != nullptr);
    const int64_t W = shape[0], H = shape[1];
    const float* src = tensor.data();
    int64_t C = 0;
    // Offset of (x, y, c) is x + W * y + plane_stride * c + frame_offset.
    int64_t plane_stride = 0, frame_offset = 0;
    // In a batch the channel planes of one picture are adjacent, so picture i starts after i whole
    // pictures of W*H*C values.
    if (shape.size() == 4) {
        GGML_ASSERT(frame_index >= 0 && frame_index < shape[3]);
        C            = shape[2];
        plane_stride = W * H;
        frame_offset = W * H * C * frame_index;
    } else {
        // In a video the frames of one channel are adjacent, so the next channel lies a full run
        // of frames away. With 2x2 pixels and 3 frames, green of frame 1 starts at 4*1 + 4*3 = 16.
        GGML_ASSERT(frame_index >= 0 && frame_index < shape[2]);
        C            = shape[3];
        plane_stride = W * H * shape[2];
        frame_offset = W * H * frame_index;
    }
    const int64_t pixels = W * H;
    if (C == 3) {
        const float* r = src + frame_offset;
        const float* g = r + plane_stride;
        const float* b = g + plane_stride;
        for (int64_t p = 0; p < pixels; ++p) {
            image_data[p * 3 + 0] = sd::unit_to_byte(r[p]);
            image_data[p * 3 + 1] = sd::unit_to_byte(g[p]);
            image_data[p * 3 + 2] = sd::unit_to_byte(b[p]);
        }
        return;
    }
    for (int64_t c = 0; c < C; ++c) {
        const float* plane = src + frame_offset + plane_stride * c;
        for (int64_t p = 0; p < pixels; ++p) {
            image_data[p * C + c] = sd::unit_to_byte(plane[p]);
        }
    }
}

sd_image_t tensor_to_sd_image(const sd::Tensor<float>& tensor, int frame_index) {
    const auto& shape = tensor.shape();
    GGML_ASSERT(shape.size() == 4 || shape.size() == 5);
    const int64_t W = shape[0], H = shape[1];
    const int64_t C = shape.size() == 4 ? shape[2] : shape[3];
    const size_t bytes = static_cast<size_t>(W) * static_cast<size_t>(H) * static_cast<size_t>(C);
    // malloc(0) may return null, which the assertion would take for a failed allocation, so an
    // empty picture still asks for one byte.
    uint8_t* data      = static_cast<uint8_t*>(std::malloc(bytes > 0 ? bytes : 1));
    GGML_ASSERT(data != nullptr);
    tensor_frame_to_image_bytes(tensor, frame_index, data);
    return sd_image_t{static_cast<uint32_t>(W), static_cast<uint32_t>(H), static_cast<uint32_t>(C), data};
}

sd::Tensor<float> clip_preprocess(const sd::Tensor<float>& image, int target_width, int target_height) {
    GGML_ASSERT(image.dim() == 4);
    GGML_ASSERT(image.shape()[2] == 3);
    GGML_ASSERT(image.shape()[3] == 1);
    GGML_ASSERT(target_width > 0 && target_height > 0);
    const int64_t W = image.shape()[0], H = image.shape()[1];

    // The larger ratio makes both sides cover the target. 640x480 to 224x224 gives ratios 0.35 and
    // 0.467, so the resize is 298x224 and the crop starts at x = (298-224)/2 = 37.
    const float scale = std::max(static_cast<float>(target_width) / static_cast<float>(W),
                                 static_cast<float>(target_height) / static_cast<float>(H));
    // The cast truncates, so a product rounded just below the target would come out one pixel
    // short; the max keeps the crop loop inside the resized picture.
    const int64_t rw  = std::max<int64_t>(target_width, static_cast<int64_t>(scale * static_cast<float>(W)));
    const int64_t rh  = std::max<int64_t>(target_height, static_cast<int64_t>(scale * static_cast<float>(H)));

    sd::Tensor<float> resized = sd::ops::interpolate(image, {rw, rh, 3, 1}, sd::ops::InterpolateMode::Nearest, false, false);
    const int64_t x_off = std::max<int64_t>(0, (rw - target_width) / 2);
    const int64_t y_off = std::max<int64_t>(0, (rh - target_height) / 2);

    sd::Tensor<float> crop({target_width, target_height, 3, 1});
    float* dst       = crop.data();
    const float* src = resized.data();
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < target_height; ++y) {
            for (int64_t x = 0; x < target_width; ++x) {
                dst[x + target_width * (y + target_height * c)] = src[(x + x_off) + rw * ((y + y_off) + rh * c)];
            }
        }
    }
    // Shaped with a single channel axis of 3 so that one mean and one deviation apply to each
    // whole colour plane.
    sd::Tensor<float> means({1, 1, 3, 1}, {sd::kClipMeans[0], sd::kClipMeans[1], sd::kClipMeans[2]});
    sd::Tensor<float> stds({1, 1, 3, 1}, {sd::kClipStds[0], sd::kClipStds[1], sd::kClipStds[2]});
    return (sd::ops::clamp(crop, 0.0f, 1.0f) - means) / stds;
}
