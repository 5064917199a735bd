// The image pipeline: one request from its record to pictures. prepare_image_latents turns the
// request's pictures into latent-space inputs (starting latent, the image-to-image cut of the
// schedule, the denoise mask, control picture, reference pictures and latents, the concatenated
// latents of inpainting kinds); generate_image resolves the request and plan, encodes the
// prompts, samples one latent per picture of the batch, runs the optional hires pass and decodes.
// The cancel mode is polled between pictures, before and during the hires pass and before every
// decode. Every failure is one error line and a false or disengaged result; pictures already made
// are discarded.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "pipeline/pipeline_context.h"
#include "pipeline/request.h"
#include "pipeline/request_records.h"

namespace sd::pipeline {

struct PreparedLatents {
    sd::Tensor<float> init_latent;
    sd::Tensor<float> concat_latent;           // inpainting kinds: conditional and negative passes
    sd::Tensor<float> img_cond_concat_latent;  // inpainting kinds: image-guidance pass
    sd::Tensor<float> control_image;           // [W, H, C, 1] in [0, 1]
    std::vector<sd::Tensor<float>> ref_images;   // for the conditioner, at their own size
    std::vector<sd::Tensor<float>> ref_latents;  // for the diffusion network
    sd::Tensor<float> denoise_mask;              // [W/f, H/f, 1, 1]; videos [W', H', T', 1, 1]

    // Video requests (W', H', T' the latent width, height and frames).
    sd::Tensor<float> audio_latent;                    // audio generated with the video
    std::vector<sd::Tensor<float>> condition_images;   // pictures for the prompt encoder
    sd::Tensor<float> clip_vision_output;              // CLIP vision features of the start (and end) picture
    sd::Tensor<float> vace_context;                    // VACE context latent with its mask channels
    sd::Tensor<float> s2v_audio_window;                // speech features per frame [F, n, layers]
    int64_t trim_front_latent_frames = 0;              // dropped after sampling (VACE reference picture)
    sd::Tensor<float> keyframe_positions;              // position ranges [2, 3, tokens, 1] of appended keyframes
    int64_t keyframe_latent_frames   = 0;              // appended keyframe latent frames
    int64_t keyframe_latent_start    = 0;
    int32_t audio_latent_frames      = 0;              // time steps of audio_latent
    std::vector<sd::Tensor<float>> ref_audio_latents;  // MiniMax-H3 reference sound latents
    std::vector<std::array<int32_t, 3>> ref_layout;    // MiniMax-H3 {kind, latent index, audio index}
    std::vector<RefMediaItem> ref_videos;              // MiniMax-H3 reference records for the prompt encoder
    std::vector<int32_t> keyframe_frame_indices;       // MiniMax-H3 pixel frame of each keyframe
};

struct PromptConditions {
    SDCondition cond;
    SDCondition uncond;
    SDCondition img_cond;
};

// A picture tensor [W, H, c, N] with `channels` channels; throws std::invalid_argument
// ("cannot convert image tensor from %lld to %d channels") when no rule converts it.
sd::Tensor<float> ensure_image_tensor_channels(sd::Tensor<float> image, int channels);

std::optional<PreparedLatents> prepare_image_latents(PipelineContext& ctx, const ImageGenParams& params,
                                                     GenerationRequest& request, SamplePlan& plan,
                                                     const RefImageParams& ref_params);

sd::Tensor<float> hires_upscale_latent(PipelineContext& ctx, const sd::Tensor<float>& latent,
                                       const GenerationRequest& request, HiresImageUpscaler* upscaler);
sd_image_t* decode_image_latents(PipelineContext& ctx, const GenerationRequest& request,
                                 const std::vector<sd::Tensor<float>>& latents, int* count);

// Clears both outputs, then fills them on success; a null array pointer frees the pictures at once.
// Before any model work it refuses a step count or a side outside SD_MAX_SAMPLE_STEPS and
// SD_MAX_IMAGE_SIDE, and a request whose pictures alone would not fit in the free memory.
bool generate_image(PipelineContext* ctx, const ImageGenParams* params, sd_image_t** images, int* count);

}  // namespace sd::pipeline
