// The LTX steps around the latent upsampler: the spatial latent upscale of a sampled LTX video
// (the upsampler's file and weights join the drawing context's model manager for one call and
// leave it as it was), the LTXAV picture and keyframe conditioning (pictures written into the
// initial latent with a denoise mask, an end picture of a longer clip appended as a keyframe with
// its own position ranges) and its re-application after the upscale for the refine pass. Failures
// are one error line and an empty or false result.
#pragma once

#include <cstdint>

#include "pipeline/image.h"
#include "pipeline/pipeline_context.h"
#include "pipeline/request.h"
#include "pipeline/sample_run.h"

namespace sd::pipeline {

// A normalised LTX video latent [W, H, T, Cv(, 1)], possibly packed with an audio latent of
// audio_frames time steps, enlarged by the upsampler of `model_path` and normalised again, the
// audio part packed behind it unchanged; empty when a step failed.
sd::Tensor<float> upscale_ltx_spatial_video_latent(PipelineContext& ctx, const char* model_path,
                                                   const sd::Tensor<float>& latent, int audio_frames);

// The LTX video autoencoder's latent statistics applied (normalize) or removed; empty after an
// error line when the first stage is no LTX video autoencoder or the run failed.
sd::Tensor<float> apply_ltx_video_latent_statistics(PipelineContext& ctx, const sd::Tensor<float>& latent,
                                                    bool normalize);

// A picture [W, H, C, N] in [0, 1] encoded as one frame; empty (with "failed to encode LTXAV %s
// image" unless the picture was empty) on failure.
sd::Tensor<float> encode_ltxav_image(PipelineContext& ctx, const sd::Tensor<float>& picture, const char* name);
// Writes image_latent into latent frames [start, start + its frames) and mask_value into the mask there.
bool place_ltxav_image_latent(sd::Tensor<float>* latent, sd::Tensor<float>* mask, const sd::Tensor<float>& image_latent,
                              int64_t start, const char* name, float mask_value);
// The init picture at latent frame 0, kept by 1 − min(strength, 1) (1 for a negative strength).
bool condition_ltxav_init_image(PipelineContext& ctx, const sd::Tensor<float>& picture, sd::Tensor<float>* latent,
                                sd::Tensor<float>* mask, float strength);
// The keyframe latent appended behind the video latent of `out`, its mask and position ranges.
bool append_ltxav_keyframe(PreparedLatents& out, const sd::Tensor<float>& keyframe_latent, int pixel_frame,
                           float mask_value, const GenerationRequest& request);
// Position ranges [2, 3, W'·H'·(T + K), 1] (start / end of time in seconds, y and x in pixels) of T
// video latent frames followed by K keyframe latent frames at pixel frame `pixel_frame`.
sd::Tensor<float> ltxav_keyframe_positions(int64_t width, int64_t height, int64_t target_latent_frames,
                                           int64_t keyframe_latent_frames, int pixel_frame, int fps,
                                           int spatial_scale);
// The LTXAV branch of the conditioning step: the audio latent, the init and end pictures.
bool prepare_ltxav_conditioning(PipelineContext& ctx, const sd_vid_gen_params_t& params,
                                const GenerationRequest& request, PreparedLatents& out);
// The pictures of the request written again into the upscaled latent (mask 0) for the refine
// pass; the refine mask and keyframe positions stay empty when there is nothing to apply.
bool apply_ltx_refine_conditioning(PipelineContext& ctx, const sd_vid_gen_params_t& params,
                                   const GenerationRequest& upscaled, const PreparedLatents& prepared,
                                   sd::Tensor<float>* latent, sd::Tensor<float>* mask_out,
                                   sd::Tensor<float>* positions_out);

// The latent upscale of an LTXAV request with hires on, then the refine pass at the new size: x
// (the sampled latent) becomes the refined one, `upscaled` takes its size and frame count, and the
// prepared audio latent follows a changed frame count. `base` carries the conditions and settings
// of the main pass.
bool run_ltx_latent_upscale_refine(PipelineContext& ctx, const sd_vid_gen_params_t& params, const SamplePlan& plan,
                                   const SampleRequest& base, PreparedLatents& prepared, GenerationRequest& upscaled,
                                   sd::Tensor<float>& x);

}  // namespace sd::pipeline
