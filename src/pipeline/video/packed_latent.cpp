#include "pipeline/video/packed_latent.h"

#include <algorithm>

#include "core/tensor/tensor_ops.h"
#include "ggml.h"

namespace sd::pipeline {
namespace {

int64_t video_plane(const sd::Tensor<float>& t) { return t.shape()[0] * t.shape()[1] * t.shape()[2]; }

void check_video_latent(const sd::Tensor<float>& video_latent) {
    GGML_ASSERT(video_latent.dim() == 4 || video_latent.dim() == 5);
    if (video_latent.dim() == 5) GGML_ASSERT(video_latent.shape()[4] == 1);
}

void check_audio_latent(const sd::Tensor<float>& audio_latent) {
    GGML_ASSERT(audio_latent.dim() == 3 || audio_latent.dim() == 4);
    if (audio_latent.dim() == 4) GGML_ASSERT(audio_latent.shape()[3] == 1);
}

int64_t packed_audio_channels(const sd::Tensor<float>& video_latent, const sd::Tensor<float>& audio_latent) {
    const int64_t plane = std::max<int64_t>(video_plane(video_latent), 1);
    return (audio_latent.numel() + plane - 1) / plane;
}

sd::Tensor<float> unpack_audio_values(const sd::Tensor<float>& packed_latent, int64_t count, int video_channels,
                                      std::vector<int64_t> shape) {
    if (count <= 0 || packed_latent.empty()) return {};
    GGML_ASSERT(packed_latent.dim() == 4 || packed_latent.dim() == 5);
    const int64_t plane = video_plane(packed_latent);
    const int64_t extra = packed_latent.shape()[3] - video_channels;
    if (extra <= 0 || extra * plane < count) return {};
    const float* begin = packed_latent.data() + plane * video_channels;
    return sd::Tensor<float>(std::move(shape), std::vector<float>(begin, begin + count));
}

}  // namespace

sd::Tensor<float> pack_ltx_av_latent(const sd::Tensor<float>& video_latent, const sd::Tensor<float>& audio_latent) {
    if (audio_latent.empty()) return video_latent;
    check_video_latent(video_latent);
    check_audio_latent(audio_latent);
    std::vector<int64_t> shape = video_latent.shape();
    shape[3] += packed_audio_channels(video_latent, audio_latent);
    sd::Tensor<float> packed(shape);
    std::copy(video_latent.values().begin(), video_latent.values().end(), packed.values().begin());
    std::copy(audio_latent.values().begin(), audio_latent.values().end(),
              packed.values().begin() + static_cast<std::ptrdiff_t>(video_latent.numel()));
    return packed;
}

sd::Tensor<float> unpack_ltx_audio_latent(const sd::Tensor<float>& packed_latent, int audio_frames,
                                          int video_channels) {
    if (audio_frames <= 0) return {};
    return unpack_audio_values(packed_latent, 128 * static_cast<int64_t>(audio_frames), video_channels,
                               {16, audio_frames, 8, 1});
}

sd::Tensor<float> unpack_minimax_h3_audio_latent(const sd::Tensor<float>& packed_latent, int audio_frames,
                                                 int video_channels) {
    if (audio_frames <= 0) return {};
    return unpack_audio_values(packed_latent, 64 * static_cast<int64_t>(audio_frames), video_channels,
                               {audio_frames, 2, 32, 1});
}

sd::Tensor<float> joint_av_denoise_mask(const sd::Tensor<float>& video_mask, const sd::Tensor<float>& video_latent,
                                        const sd::Tensor<float>& audio_latent) {
    if (video_mask.empty() || audio_latent.empty()) return video_mask;
    check_video_latent(video_latent);
    check_audio_latent(audio_latent);
    const int64_t width = video_latent.shape()[0], height = video_latent.shape()[1], frames = video_latent.shape()[2];
    GGML_ASSERT(video_mask.dim() == video_latent.dim());
    GGML_ASSERT(video_mask.shape()[0] == width);
    GGML_ASSERT(video_mask.shape()[1] == height);
    GGML_ASSERT(video_mask.shape()[2] == frames);
    if (video_latent.dim() == 5) GGML_ASSERT(video_mask.shape()[4] == video_latent.shape()[4]);
    const int64_t video_ch = video_latent.shape()[3];
    const int64_t audio_ch = packed_audio_channels(video_latent, audio_latent);
    const int64_t mask_ch  = video_mask.shape()[3];
    if (mask_ch == video_ch + audio_ch) return video_mask;
    GGML_ASSERT(mask_ch == 1 || mask_ch == video_ch);
    sd::Tensor<float> mask = video_mask;
    if (mask_ch == 1) {
        std::vector<int64_t> shape = video_mask.shape();
        shape[3]                   = video_ch;
        mask                       = sd::Tensor<float>(shape);
        for (int64_t c = 0; c < video_ch; ++c) sd::ops::slice_assign(&mask, 3, c, c + 1, video_mask);
    }
    std::vector<int64_t> ones_shape = mask.shape();
    ones_shape[3]                   = audio_ch;
    return sd::ops::concat(mask, sd::Tensor<float>::full(ones_shape, 1.0f), 3);
}

}  // namespace sd::pipeline
