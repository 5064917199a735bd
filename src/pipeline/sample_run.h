// The sample run: one starting latent to one sampled latent. It builds the guiders, the fitted
// guidance schedule, the step-cache runtime and the per-step denoise, hands the denoise to the
// sampling loop and undoes the denoiser's noise scaling at the end. The per-step denoise runs the
// conditional, unconditional and image-guidance model passes (skipping those the guidance formula
// does not need), combines them, applies the mask, reports progress and previews and polls the
// cancel mode at the start of every call. Failure (a failed pass, cancellation) is an empty
// result after one error line; exceptions of runners and tensor arithmetic pass through after
// the runners were ended.
#pragma once

#include <cstdint>
#include <vector>

#include "pipeline/pipeline_context.h"
#include "pipeline/request_records.h"
#include "runtime/guidance.h"

namespace sd::pipeline {

// Everything one sample run reads besides the context, in the order the pipelines give it.
struct SampleRequest {
    std::shared_ptr<DiffusionModelRunner> diffusion_model;
    bool inverse_noise_scaling = true;
    sd::Tensor<float> init_latent;
    sd::Tensor<float> noise;  // empty: start from the latent as it is
    const SDCondition* cond     = nullptr;
    const SDCondition* uncond   = nullptr;  // null or empty: no unconditional pass
    const SDCondition* img_cond = nullptr;  // null or empty: no image-guidance pass
    sd::Tensor<float> control_hint;
    float control_strength = 0.0f;
    sd_guidance_params_t guidance{};
    float eta             = 0.0f;
    int shifted_timestep  = 0;
    sample_method_t method = EULER_SAMPLE_METHOD;
    bool is_flow           = false;
    const char* extra_sample_args = nullptr;
    std::vector<float> sigmas;
    std::vector<sd::Tensor<float>> ref_latents;
    RefImageParams ref_image_params;
    sd::Tensor<float> denoise_mask;
    sd::Tensor<float> vace_context;
    float vace_strength = 1.0f;
    int frames          = 0;
    float fps           = 16.0f;
    const sd_cache_params_t* cache_params = nullptr;
    bool preview_last_step                = true;
    sd::Tensor<float> extra_latent;
    sd::Tensor<float> keyframe_positions;  // LTXAV: position ranges of appended keyframe latent frames
};

sd::Tensor<float> sample(PipelineContext& ctx, const SampleRequest& request);

// Progress of a finished evaluation: reports |step| of steps with the seconds since *timer and
// restarts the timer (no timer: 0 seconds). Earlier evaluations of a step report nothing, except
// the last step's when the schedule ends in 0.
void report_sample_progress(int step, uint64_t steps, bool last_sigma_zero, int64_t* timer);

// Whether the per-step denoise previews at `step` (interval as the registry holds it).
bool preview_selected(int step, int steps, int interval, bool last_sigma_zero, bool preview_last_step);

// The token patch over which the family's published pipeline rescales its classifier-free guided
// prediction to the conditional prediction's norm (Qwen Image: 2 x 2 latent pixels; Lens: one
// latent pixel); 0 for the families that use the plain combination. The extra sample argument
// "cfg_normalize=true|false" turns it on (over the family's token patch) or off.
int guidance_renorm_patch(SDVersion version, const char* extra_args = nullptr);

// The guidance schedule fitted to `steps` entries (padded with txt_cfg, or cut).
std::vector<float> fit_guidance_schedule(std::vector<float> schedule, size_t steps, float txt_cfg);

// The distilled-guidance input of one network call: the request's value; for Hunyuan Video a value
// that is not finite (not set) gives an empty tensor, so that the network keeps its own.
sd::Tensor<float> embedded_guidance(SDVersion version, float distilled_guidance);

// The control outputs of the context's adapter for one pass (empty without a hint or adapter).
void compute_sample_controls(PipelineContext& ctx, const sd::Tensor<float>& hint, const sd::Tensor<float>& x_in,
                             const sd::Tensor<float>& timesteps, const SDCondition& cond,
                             std::vector<sd::Tensor<float>>* controls);

}  // namespace sd::pipeline
