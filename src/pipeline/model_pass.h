// Model pass: one evaluation of the diffusion network for one condition inside a step. It fills
// the step's DiffusionParams for the condition and the model kind, lets the step cache answer
// instead of the network, refreshes the control outputs for the unconditional side, lets the
// extensions add their inputs and runs the run's diffusion runner. An empty result means failure
// ("diffusion model compute failed" is logged).
#pragma once

#include <array>
#include <vector>

#include "pipeline/pipeline_context.h"
#include "runtime/sample_cache.h"

namespace sd::pipeline {

// Shared by every pass of one step; everything by reference or pointer, owned by the step.
struct ModelPassContext {
    PipelineContext* ctx = nullptr;
    DiffusionModelRunner* diffusion_model = nullptr;
    DiffusionParams* params = nullptr;  // x, timesteps and ref_image_params set by the step
    const std::vector<sd::Tensor<float>>* ref_latents = nullptr;
    const sd::Tensor<float>* x_in = nullptr;
    const sd::Tensor<float>* timesteps = nullptr;
    std::vector<sd::Tensor<float>>* controls = nullptr;
    float control_strength = 0.0f;
    const sd::Tensor<float>* guidance = nullptr;
    const std::vector<sd::Tensor<float>>* vace_context = nullptr;
    float vace_strength = 1.0f;
    const std::vector<sd::Tensor<float>>* next_sigma = nullptr;
    // LTXAV with a denoise mask: the step's plain timestep for the audio stream (null otherwise).
    const std::vector<sd::Tensor<float>>* audio_timesteps = nullptr;
    int frames = 0;
    float fps  = 16.0f;
    const sd::Tensor<float>* extra_latent = nullptr;
    const std::vector<sd::Tensor<float>>* video_positions = nullptr;  // LTXAV keyframe position ranges
    sd_sample::SampleStepCacheDispatcher* cache = nullptr;
    bool controls_refreshed = false;
    const SDCondition* uncond = nullptr;
    const SDCondition* img_cond = nullptr;
    const sd::Tensor<float>* control_hint = nullptr;
    int step = 0;
    // The conditionings (context, vision slots, reference list) met so far in the sampling run, by
    // identity: a Qwen Image 2.1 prefix id is a 1-based position here. Null: no prefix caching.
    std::vector<std::array<const void*, 3>>* prefix_conditionings = nullptr;
};

struct ModelPassArgs {
    const SDCondition* condition = nullptr;
    const sd::Tensor<float>* concat_override = nullptr;
    const std::vector<int32_t>* skip_layers = nullptr;
    const std::vector<sd::Tensor<float>>* ref_override = nullptr;
    bool unconditional_side = false;
};

sd::Tensor<float> run_model_pass(ModelPassContext& pass, const ModelPassArgs& args);

// Whether the conditional and unconditional passes of a step may run as one network call of batch
// 2: the runner takes a sample batch, the model input is one sample at one timestep, the two
// conditions' tensors have equal shapes, and nothing else differs between the passes or keys
// state by pass (no step cache, control outputs, image-prompt tokens, skipped layers or
// overrides). Otherwise the passes run one by one.
bool guidance_batch_allowed(const ModelPassContext& pass, const ModelPassArgs& cond, const ModelPassArgs& uncond);

// Both passes in one call, each output shaped as the model input; two empty tensors on failure
// (logged). The extensions add their inputs once, to the batched record. Only for arguments that
// guidance_batch_allowed accepts.
std::array<sd::Tensor<float>, 2> run_guidance_batch(ModelPassContext& pass, const ModelPassArgs& cond,
                                                    const ModelPassArgs& uncond);

}  // namespace sd::pipeline
