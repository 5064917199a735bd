// Conversions between pictures (sd_image_t, interleaved 8-bit samples) and value tensors
// [width, height, channels, batch] (a video [width, height, frames, channels, batch]), the CLIP
// picture preparation, and the same bridges for F32 graph tensors.
// Broken caller contracts stop the process through GGML_ASSERT.
#pragma once

#include <cstdint>

#include "api/sd_api.h"
#include "core/tensor/tensor.h"

struct ggml_tensor;

namespace sd {
// The published CLIP image-preprocessing constants, R, G, B.
inline constexpr float kClipMeans[3] = {0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr float kClipStds[3]  = {0.26862954f, 0.26130258f, 0.27577711f};
}  // namespace sd

// Picture to [width, height, channel, 1]: byte / 255 when scaling, else the byte value. With both
// targets >= 0 and one of them different from the picture's size, resized with nearest-neighbour.
sd::Tensor<float> sd_image_to_tensor(const sd_image_t& image, int target_width = -1, int target_height = -1,
                                     bool scale = true);

// One picture of a batch (rank 4) or one time step of a video (rank 5, batch item 0) as a new
// picture whose buffer comes from malloc (release it with free). Values saturate to 0..255.
sd_image_t tensor_to_sd_image(const sd::Tensor<float>& tensor, int frame_index = 0);

// The frame copy behind tensor_to_sd_image into a caller buffer of width * height * channels bytes.
void tensor_frame_to_image_bytes(const sd::Tensor<float>& tensor, int frame_index, uint8_t* image_data);

// Resize to cover the target (nearest), centre crop, clamp to [0, 1] and normalise with the CLIP
// mean and standard deviation: [target_width, target_height, 3, 1].
sd::Tensor<float> clip_preprocess(const sd::Tensor<float>& image, int target_width, int target_height);

// ---- F32 graph tensors [W, H, C, N] --------------------------------------------------------------

// The first picture of the tensor as interleaved bytes (value * 255 truncated, saturating outside
// [0, 1]); written to dst, or to a new malloc buffer when dst is null.
uint8_t* ggml_tensor_to_sd_image(const ggml_tensor* input, uint8_t* dst = nullptr);
// Picture `index` of a batch [W, H, 3, N], or frame `index` of a video [W, H, T, 3]: new malloc buffer.
uint8_t* ggml_tensor_to_sd_image(const ggml_tensor* input, int index, bool video);
// Fills an existing tensor [width, height, channel, 1] from the picture.
void sd_image_to_ggml_tensor(const sd_image_t& image, ggml_tensor* tensor, bool scale = true);
// In place: x -> 2x - 1, and back x -> (x + 1) / 2.
void scale_to_minus1_1(ggml_tensor* tensor);
void scale_to_0_1(ggml_tensor* tensor);
