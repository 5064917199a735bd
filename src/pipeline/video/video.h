// The video pipeline: one video request from its record to frames, a frame rate and, for the
// audio-video families, a sound track. prepare_video_conditioning turns the request's pictures,
// control frames and driving audio into latent-space inputs for the loaded family (Wan
// image-to-video and first/last frame, TI2V, VACE, speech-to-video, LingBot Video);
// generate_video resolves the request and plan, encodes the prompts, samples with the high-noise
// expert and then the main model on one sigma schedule, decodes the audio and the frames. The
// cancel mode is polled before every pass and decode and by the sampler between steps. Every
// failure is one error line and a false or disengaged result, with no partial output.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "pipeline/image.h"
#include "pipeline/pipeline_context.h"
#include "pipeline/request.h"

namespace sd::pipeline {

// `params` is the pipeline's prepared copy of the request; a VACE reference picture changes the
// request's frame count.
std::optional<PreparedLatents> prepare_video_conditioning(PipelineContext& ctx, const sd_vid_gen_params_t& params,
                                                          GenerationRequest& request);

// The speech features [F, A, layers] bucketed to `frames` video frames: [F, frames, layers];
// empty when frames < 1, an extent is not positive or the buckets fall short.
sd::Tensor<float> s2v_audio_window(const sd::Tensor<float>& embedding, int frames);

// Audio latent frames of an LTX clip: ceil(frames / fps * 25); both must be positive.
int ltx_audio_latent_frames(int frames, int fps);
// Zeros [16, frames, 8, 1] holding the first time steps of the latent; empty when frames < 1.
sd::Tensor<float> resize_ltx_audio_latent(const sd::Tensor<float>& audio_latent, int frames);
// A decoded waveform [samples, channels, 1, 1] as an interleaved malloc'd track at the audio
// autoencoder's output rate; null for an empty or degenerate waveform.
sd_audio_t* audio_tensor_to_sd_audio(const PipelineContext& ctx, const sd::Tensor<float>& waveform);

// MiniMax-H3: the silent audio latent [A, 2, 32, 1] with its keyframes or references (pictures,
// videos with optional sound, sound clips) encoded into `out`; false after an error line.
bool prepare_minimax_h3_conditioning(PipelineContext& ctx, const sd_vid_gen_params_t& params,
                                     const GenerationRequest& request, const sd::Tensor<float>& start,
                                     const sd::Tensor<float>& end, PreparedLatents& out);
// 0.999 latent + 0.001 noise, the noise drawn from a fresh Philox generator on the request seed.
sd::Tensor<float> noise_reference_latent(const sd::Tensor<float>& latent, const GenerationRequest& request);
// Audio latent frames of a MiniMax-H3 clip: max(round(frames * 40 / fps), 1); both must be positive.
int minimax_h3_audio_latent_frames(int frames, int fps);
// Frames of a reference video used at 24 fps (17k + 5, at most the request's frames); 0 below 5.
int64_t minimax_h3_reference_video_length(int frame_count, int fps, int request_frames);
// Width and height a reference video is brought to from its first frame's size.
std::pair<int64_t, int64_t> minimax_h3_reference_video_size(int64_t width, int64_t height);
// Samples of a track of `frames` at `rate` resampled to `target_rate` (at least 1).
int64_t minimax_h3_resampled_length(uint64_t frames, uint32_t rate, int target_rate);

// The final latent decoded into a calloc'd frame array (null on failure), at most request.frames.
sd_image_t* decode_video_outputs(PipelineContext& ctx, const GenerationRequest& request,
                                 const sd::Tensor<float>& latent, int* frame_count);

// frame_count, audio and fps may be null. On success *frames receives the frames, *audio the
// sound track or null; *fps is written once the inputs are prepared, also when a later step fails.
bool generate_video(PipelineContext* ctx, const sd_vid_gen_params_t* params, sd_image_t** frames,
                    int* frame_count, sd_audio_t** audio, int* fps);

}  // namespace sd::pipeline
