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

// The final latent decoded into a calloc'd frame array (null on failure), at most request.frames.
sd_image_t* decode_video_outputs(PipelineContext& ctx, const GenerationRequest& request,
                                 const sd::Tensor<float>& latent, int* frame_count);

// frame_count, audio and fps may be null. On success *frames receives the frames, *audio the
// sound track or null; *fps is written once the inputs are prepared, also when a later step fails.
bool generate_video(PipelineContext* ctx, const sd_vid_gen_params_t* params, sd_image_t** frames,
                    int* frame_count, sd_audio_t** audio, int* fps);

}  // namespace sd::pipeline
