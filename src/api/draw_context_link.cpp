// The drawing context behind the context entry points, and the rules those entry points share.
#include "api/draw_context_link.h"

#include "api/exclusive_use.h"
#include "core/base/log.h"
#include "pipeline/diffusion_engine.h"

namespace sd_api_detail {
namespace {

// The defaults without a context.
sample_method_t plain_default_sample_method() { return EULER_A_SAMPLE_METHOD; }
scheduler_t plain_default_scheduler(sample_method_t method) {
    if (method == LCM_SAMPLE_METHOD || method == TCD_SAMPLE_METHOD) return LCM_SCHEDULER;
    if (method == DDIM_TRAILING_SAMPLE_METHOD) return SIMPLE_SCHEDULER;
    return DISCRETE_SCHEDULER;
}

}  // namespace
}  // namespace sd_api_detail

namespace sd_api_detail {

class DrawContext : public RazezoRozudizedGGML {};

namespace {

struct ContextAccess {
    using Context = DrawContext;
    static std::recursive_mutex& mutex(Context& c) { return c.execution_mutex; }
    static bool& busy(Context& c) { return c.busy; }
    static sd::ParallelExecutor* executor(Context& c) { return c.executor.get(); }
    static bool refresh(Context& c) { return c.refresh_model_sources(); }
    static void end_runners(Context& c) { c.end_runners(); }
};

}  // namespace

DrawContext* create_context(const sd_ctx_params_t& params) {
    auto* ctx = new DrawContext();
    try {
        if (ctx->init(&params)) return ctx;
    } catch (...) {
        delete ctx;
        throw;
    }
    delete ctx;
    return nullptr;
}

void destroy_context(DrawContext* ctx) { delete ctx; }
void set_cancel_mode(DrawContext& ctx, sd_cancel_mode_t mode) { ctx.set_cancel_flag(mode); }
SDVersion model_kind(const DrawContext& ctx) { return ctx.version; }
bool has_control_net(const DrawContext& ctx) { return ctx.control_net != nullptr; }
bool has_motion_module(const DrawContext& ctx) {
    return ctx.model_config != nullptr && ctx.model_config->motion_module_loaded;
}
bool load_control_net(DrawContext& ctx, const char* path) { return ctx.load_control_net_from_file(path); }
bool unload_control_net(DrawContext& ctx) { return ctx.unload_control_net(); }

// Until the image and video pipelines are part of the library, a request takes the context's
// exclusive use and is refused with an error line; the defaults are those without a context.
sample_method_t default_sample_method(const DrawContext*) { return plain_default_sample_method(); }
scheduler_t default_scheduler(const DrawContext*, sample_method_t method) { return plain_default_scheduler(method); }

bool run_image_request(DrawContext& ctx, const sd_img_gen_params_t&, sd_image_t**, int*) {
    return run_exclusive<ContextAccess>(ctx, [] {
        LOG_ERROR("the image pipeline is not part of this build");
        return false;
    });
}

bool run_video_request(DrawContext& ctx, const sd_vid_gen_params_t&, sd_image_t**, int*, sd_audio_t**, int*) {
    return run_exclusive<ContextAccess>(ctx, [] {
        LOG_ERROR("the video pipeline is not part of this build");
        return false;
    });
}

}  // namespace sd_api_detail

namespace sd_api_detail {

namespace {
bool is_video_kind(SDVersion kind) {
    switch (kind) {
        case VERSION_SVD:
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_HUNYUAN_VIDEO:
        case VERSION_LTXAV:
        case VERSION_MINIMAX_H3: return true;
        default: return false;
    }
}
}  // namespace

bool kind_draws_images(SDVersion kind) { return !is_video_kind(kind); }

bool kind_draws_video(SDVersion kind, bool motion_module) {
    if (is_video_kind(kind)) return true;
    const bool takes_motion_module =
        kind == VERSION_SD1 || kind == VERSION_SD1_INPAINT || kind == VERSION_SD1_PIX2PIX;
    return takes_motion_module && motion_module;
}

sd_cancel_mode_t cancel_mode_from(int mode) {
    if (mode == SD_CANCEL_NEW_ONLY || mode == SD_CANCEL_NONE) return static_cast<sd_cancel_mode_t>(mode);
    return SD_CANCEL_ALL;
}

}  // namespace sd_api_detail
