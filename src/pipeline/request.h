// Generation request and sampling plan: one image request turned into resolved values that the
// pipeline uses without further checks (size aligned to what the model kind accepts, hires
// settings completed, a seed drawn when none is given, the guidance passes decided), and the plan
// (sampler, steps, eta and the sigma schedule). Also the per-kind default sampler and scheduler,
// the default-eta rule and the sigma schedule of the hires pass. Nothing here fails a request:
// every inconsistency is repaired with a warning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/pipeline_context.h"
#include "pipeline/request_records.h"

namespace sd::pipeline {

extern const char* const sampling_methods_str[SAMPLE_METHOD_COUNT];

sample_method_t default_sample_method(const PipelineContext* ctx);
scheduler_t default_scheduler(const PipelineContext* ctx, sample_method_t method);
float resolve_eta(const PipelineContext& ctx, float eta, sample_method_t method);

// Defaults the model makers publish, for requests that leave them unset (not finite).
// The text guidance scale of the kind's published pipeline (`chroma`: a Flux-network file with
// Chroma's modulation approximator); 7 for a kind without a row of its own.
float default_guidance_scale(SDVersion version, bool chroma = false);
float default_guidance_scale(const PipelineContext& ctx);
// The reference picture's guidance scale of the kind's published pipeline: 1.5 for the
// Instruct-Pix2Pix kinds, 1 for the others.
float default_image_guidance_scale(SDVersion version);
// The guidance value a guidance-distilled network of the kind embeds by default: 3.5 for a kind
// without a value of its own.
float default_embedded_guidance(SDVersion version, bool chroma = false);
// The noise level at which a two-expert Wan 2.2 run hands over to the low-noise model: 0.900 for
// image-to-video, 0.875 otherwise.
float default_high_noise_boundary(SDVersion version);
// The Wan flow shift: 3.0 for speech-to-video, 12.0 for the two-expert (A14B) text-to-video model,
// 5.0 for the others.
float default_wan_flow_shift(SDVersion version, bool two_experts);

class GenerationRequest {
public:
    GenerationRequest(const PipelineContext& ctx, const ImageGenParams& params);
    // A video request: the frame count aligned to what the kind accepts, the frame rate at least 1
    // (fixed for the kinds that only run at one rate).
    GenerationRequest(const PipelineContext& ctx, const sd_vid_gen_params_t& params);

    std::string prompt;
    std::string negative_prompt;
    int32_t width = -1, height = -1;
    int32_t clip_skip = -1;
    int32_t vae_scale_factor = -1;
    int32_t diffusion_model_down_factor = -1;
    int64_t seed = -1;
    bool use_uncond = false, use_img_uncond = false;
    bool high_noise_use_uncond = false, high_noise_use_img_uncond = false;
    bool has_ref_images = false;
    // Qwen Image Layered: the network tokens of the first reference picture as the autoencoder
    // takes it (0 without one), which set the schedule's shift.
    int64_t reference_tokens = 0;
    const sd_cache_params_t* cache_params = nullptr;
    int32_t batch_count = 1;
    int32_t qwen_image_layers = 3;
    int32_t shifted_timestep = 0;
    float strength = 1.0f;
    float control_strength = 0.0f;
    float eta = 0.0f;
    sd_guidance_params_t guidance{};
    sd_guidance_params_t high_noise_guidance{};
    sd_pulid_params_t pulid_params{};
    sd_hires_params_t hires{};
    int32_t frames = -1;
    int32_t requested_frames = -1;
    int32_t fps = 16;
    float vace_strength = 1.0f;

    void resolve(const PipelineContext& ctx);
    void align_image_size(int32_t* width, int32_t* height, const char* label) const;
    void align_generation_request_size();
    void resolve_hires();
    static void resolve_guidance(const PipelineContext& ctx, sd_guidance_params_t* guidance, bool* use_uncond,
                                 bool* use_img_uncond, bool has_ref_images, const char* label);
};

class SamplePlan {
public:
    SamplePlan(const PipelineContext& ctx, const ImageGenParams& params, const GenerationRequest& request);
    // A video request: the high-noise settings are read only when a high-noise model is loaded.
    SamplePlan(const PipelineContext& ctx, const sd_vid_gen_params_t& params, const GenerationRequest& request);

    sample_method_t sample_method = SAMPLE_METHOD_COUNT;
    sample_method_t high_noise_sample_method = SAMPLE_METHOD_COUNT;
    const char* extra_sample_args = nullptr;
    const char* high_noise_extra_sample_args = nullptr;
    float eta = 0.0f;
    float high_noise_eta = 0.0f;
    int32_t sample_steps = 0;
    int32_t high_noise_sample_steps = 0;
    int32_t total_steps = 0;
    float high_noise_boundary = 0.0f;
    std::vector<float> sigmas;

    void resolve(const PipelineContext& ctx, const GenerationRequest* request, const sd_sample_params_t* sample);
};

// The hires pass's sigmas: its custom sigmas, or the tail of a longer schedule whose share of steps
// is the denoising strength. *step_count receives the schedule's step count.
std::vector<float> make_hires_sigma_schedule(const PipelineContext& ctx, const sd_hires_params_t& hires,
                                             const sd_sample_params_t& sample, sample_method_t method,
                                             int base_steps, int image_seq_len, int* step_count);

}  // namespace sd::pipeline
