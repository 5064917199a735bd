// How the context entry points reach the drawing context and the image and video pipelines.
//
// DrawContext is the drawing context (RazezoRozudizedGGML) behind an sd_ctx_t handle. Every function
// here may throw; the entry points catch.
#pragma once

#include "api/sd_api.h"
#include "model_io/model_kind.h"

namespace sd_api_detail {

class DrawContext;

// Constructs a context and initialises it with the parameters; null (after an error line) when
// initialisation fails.
DrawContext* create_context(const sd_ctx_params_t& params);
void destroy_context(DrawContext* ctx);

void set_cancel_mode(DrawContext& ctx, sd_cancel_mode_t mode);
SDVersion model_kind(const DrawContext& ctx);
bool has_control_net(const DrawContext& ctx);
bool has_motion_module(const DrawContext& ctx);
// Both refused while a request runs.
bool load_control_net(DrawContext& ctx, const char* path);
bool unload_control_net(DrawContext& ctx);

// The defaults a request gets for a sampler or scheduler left at its count value; ctx may be null.
sample_method_t default_sample_method(const DrawContext* ctx);
scheduler_t default_scheduler(const DrawContext* ctx, sample_method_t method);

// One request under the context's exclusive use (api/exclusive_use.h): false at once while the
// context is busy or when its model sources cannot be refreshed; otherwise the pipeline's answer.
bool run_image_request(DrawContext& ctx, const sd_img_gen_params_t& params, sd_image_t** images, int* count);
bool run_video_request(DrawContext& ctx, const sd_vid_gen_params_t& params, sd_image_t** frames, int* frame_count,
                       sd_audio_t** audio, int* audio_count, int* fps);

// Kinds of model that draw pictures: all but the video kinds.
bool kind_draws_images(SDVersion kind);
// The video kinds, and the SD 1.x kinds that can take a motion module when one was loaded.
bool kind_draws_video(SDVersion kind, bool motion_module);
// A cancel mode from any value: 0, 1 and 2 keep theirs, every other value stops everything.
sd_cancel_mode_t cancel_mode_from(int mode);

}  // namespace sd_api_detail
