// The packed audio-video latent of the audio-video families: the video latent [W, H, T, Cv]
// (optionally with a fifth extent of 1) followed along dimension 3 by extra channels that hold the
// audio latent's values in their own flat order, zero padded to whole channels. The packed
// tensor records neither the audio length nor Cv; the caller keeps both. Audio latents: LTX
// [16, F, 8, 1], MiniMax-H3 [A, 2, 32, 1]. Broken shape invariants stop through GGML_ASSERT.
#pragma once

#include "core/tensor/tensor.h"

namespace sd::pipeline {

// The packed latent, or a copy of the video latent when the audio latent is empty.
sd::Tensor<float> pack_ltx_av_latent(const sd::Tensor<float>& video_latent, const sd::Tensor<float>& audio_latent);
// The LTX audio latent [16, F, 8, 1] behind the Cv video channels; empty when F < 1 or it does not fit.
sd::Tensor<float> unpack_ltx_audio_latent(const sd::Tensor<float>& packed_latent, int audio_frames, int video_channels);
// The MiniMax-H3 audio latent [A, 2, 32, 1] behind the Cv video channels; empty as above.
sd::Tensor<float> unpack_minimax_h3_audio_latent(const sd::Tensor<float>& packed_latent, int audio_frames,
                                                 int video_channels);
// The denoise mask of the packed latent: the video mask (1 or Cv channels) widened by the packed
// audio channels, which are always fully denoised.
sd::Tensor<float> joint_av_denoise_mask(const sd::Tensor<float>& video_mask, const sd::Tensor<float>& video_latent,
                                        const sd::Tensor<float>& audio_latent);

}  // namespace sd::pipeline
