// The drawing context behind the context entry points, and the rules those entry points share.
#include "api/draw_context_link.h"

#include <memory>
#include <string>

#include "api/exclusive_use.h"
#include "core/base/log.h"
#include "core/graph/graph_watch.h"
#include "extensions/photomaker_extension.h"
#include "extensions/pulid_extension.h"
#include "model/diffusion/control_net.h"
#include "pipeline/control_net_sample.h"
#include "model/upscaler/upscaler.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image.h"
#include "pipeline/pipeline_context.h"
#include "pipeline/request.h"
#include "pipeline/video/video.h"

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

// The drawing context and the view of it that the pipelines read: bound before every request
// (the runners may have been rebuilt by a model refresh) and let go of after it.
class DrawContext : public RazezoRozudizedGGML {
public:
    sd::pipeline::PipelineContext pipeline;
};

namespace {

struct ContextAccess {
    using Context = DrawContext;
    static std::recursive_mutex& mutex(Context& c) { return c.execution_mutex; }
    static bool& busy(Context& c) { return c.busy; }
    static sd::ParallelExecutor* executor(Context& c) { return c.executor.get(); }
    static bool refresh(Context& c) { return c.refresh_model_sources(); }
    static void end_runners(Context& c) { c.end_runners(); }
};

// A generation extension of the context as the per-step denoise sees it.
class ExtensionLink : public sd::pipeline::SampleExtension {
public:
    explicit ExtensionLink(std::shared_ptr<GenerationExtension> e) : e_(std::move(e)) {}
    bool is_enabled() const override { return e_->is_enabled(); }
    const SDCondition& condition_for_step(int step, const SDCondition& cond) const override {
        const SDCondition* c = e_->condition_for_step(step, &cond);
        return c ? *c : cond;
    }
    void apply_to_diffusion_params(DiffusionParams& params, int step) const override {
        e_->apply_to_diffusion_params(params, step);
    }

private:
    std::shared_ptr<GenerationExtension> e_;
};

// The picture upscaler of a hires pass.
class HiresUpscalerLink : public sd::pipeline::HiresImageUpscaler {
public:
    HiresUpscalerLink(int n_threads, bool direct, int tile_size, const std::string& backends,
                      const std::string& params_backends)
        : up_(n_threads, direct, tile_size, backends, params_backends) {}
    bool load_from_file(const char* path, int n_threads) override {
        if (path == nullptr || *path == '\0') {
            LOG_ERROR("no hires upscale model file given");
            return false;
        }
        return up_.load_from_file(path, n_threads);
    }
    void set_max_graph_vram_bytes(uint64_t bytes) override { up_.set_max_graph_vram_bytes(bytes); }
    sd::Tensor<float> upscale_tensor(const sd::Tensor<float>& picture) override { return up_.upscale_tensor(picture); }

private:
    UpscalerGGML up_;
};

void bind_pipeline(DrawContext& c) {
    sd::pipeline::PipelineContext& p = c.pipeline;
    p.version                    = c.version;
    p.chroma                     = c.chroma;
    p.circular_x                 = c.circular_x;
    p.circular_y                 = c.circular_y;
    p.rng                        = c.rng;
    p.sampler_rng                = c.sampler_rng ? c.sampler_rng : c.rng;
    p.n_threads                  = c.n_threads;
    p.default_flow_shift         = c.default_flow_shift;
    p.flow_shift                 = c.flow_shift;
    p.cond_stage_model           = c.cond_stage_model;
    p.diffusion_model            = c.diffusion_model;
    p.high_noise_diffusion_model = c.high_noise_diffusion_model;
    p.first_stage_model          = c.first_stage_model;
    p.preview_vae                = c.preview_vae;
    p.control_net.reset();
    if (c.control_net) p.control_net = std::make_shared<sd::pipeline::ControlNetSample>(c.control_net);
    p.ip_adapter_tokens = {c.ip_adapter_tokens[0], c.ip_adapter_tokens[1]};
    p.ip_adapter_scale  = c.ip_adapter_scale;
    p.extensions.clear();
    for (const auto& e : c.extensions) {
        if (e) p.extensions.push_back(std::make_shared<ExtensionLink>(e));
    }
    p.vae_tiling_params    = c.vae_tiling_params;
    p.denoiser             = c.denoiser;
    p.motion_module_loaded = c.model_config != nullptr && c.model_config->motion_module_loaded;
    p.animatediff_frames   = 0;
    p.apply_loras = [&c](const sd_lora_t* loras, uint32_t count) { return c.apply_loras(loras, count); };
    p.get_learned_condition = [&c](const ConditionerParams& params) { return c.get_learned_condition(params); };
    p.prepare_extensions    = [&c](const sd_pm_params_t& pm, const sd_pulid_params_t& pulid, ConditionerParams& cp,
                                int steps) { c.prepare_generation_extensions(pm, pulid, cp, steps); };
    p.compute_ip_adapter_tokens = nullptr;
    if (c.ip_adapter) {
        p.compute_ip_adapter_tokens = [&c, &p](const sd_image_t& image, float strength) {
            c.compute_ip_adapter_tokens(image, strength);
            p.ip_adapter_tokens = {c.ip_adapter_tokens[0], c.ip_adapter_tokens[1]};
            p.ip_adapter_scale  = c.ip_adapter_scale;
        };
    }
    p.audio_vae            = std::dynamic_pointer_cast<AudioVAERunner>(c.audio_vae);
    p.audio_encoder_loaded = c.audio_encoder != nullptr;
    p.clip_vision_output   = [&c](const sd::Tensor<float>& image, bool projected, int clip_skip, bool zero) {
        return c.get_clip_vision_output(image, projected, clip_skip, zero);
    };
    p.siglip_vision_output = nullptr;
    if (c.siglip_vision) {
        p.siglip_vision_output = [&c](const sd::Tensor<float>& pixels) { return c.get_siglip_vision_output(pixels); };
        p.siglip_image_size    = static_cast<int>(c.siglip_vision->model.config.image_size);
    }
    p.audio_embedding = [&c](const sd_audio_t& audio) { return c.get_audio_embedding(audio); };
    p.lora_stat = [&c] { c.lora_stat(); };
    p.model_manager                   = c.model_manager;
    p.ensure_backend_pair             = [&c](SDBackendModule m) { return c.ensure_backend_pair(m); };
    p.backend_for                     = [&c](SDBackendModule m) { return c.backend_for(m); };
    p.params_backend_for              = [&c](SDBackendModule m) { return c.params_backend_for(m); };
    p.max_graph_vram_bytes_for_module = [&c](SDBackendModule m) { return c.max_graph_vram_bytes_for_module(m); };
    p.make_hires_upscaler   = [&c](int n_threads, bool direct, int tile_size) {
        auto up = std::make_unique<HiresUpscalerLink>(n_threads, direct, tile_size, c.backend_spec,
                                                      c.params_backend_spec);
        up->set_max_graph_vram_bytes(c.max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_UPSCALER));
        return std::unique_ptr<sd::pipeline::HiresImageUpscaler>(std::move(up));
    };
}

// Keeps what the request changed and drops the runner references, so that a later model refresh
// frees the runners it replaces.
void unbind_pipeline(DrawContext& c) {
    sd::pipeline::PipelineContext& p = c.pipeline;
    c.flow_shift           = p.flow_shift;
    c.circular_x           = p.circular_x;
    c.circular_y           = p.circular_y;
    c.vae_tiling_params    = p.vae_tiling_params;
    c.vae_tiling_params.extra_tiling_args = nullptr;  // the caller's text, gone after the call
    c.ip_adapter_tokens[0] = std::move(p.ip_adapter_tokens[0]);
    c.ip_adapter_tokens[1] = std::move(p.ip_adapter_tokens[1]);
    p.cond_stage_model.reset();
    p.diffusion_model.reset();
    p.high_noise_diffusion_model.reset();
    p.first_stage_model.reset();
    p.preview_vae.reset();
    p.audio_vae.reset();
    p.model_manager.reset();
    p.control_net.reset();
    p.extensions.clear();
    p.ip_adapter_tokens = {};
}

struct PipelineBinding {
    DrawContext& c;
    explicit PipelineBinding(DrawContext& ctx) : c(ctx) { bind_pipeline(c); }
    ~PipelineBinding() { unbind_pipeline(c); }
};

// The pipeline's record of an image request, over the interface's record.
sd::pipeline::ImageGenParams image_request(const sd_img_gen_params_t& in) {
    sd::pipeline::ImageGenParams p;
    p.loras               = in.loras;
    p.lora_count          = in.lora_count;
    p.prompt              = in.prompt;
    p.negative_prompt     = in.negative_prompt;
    p.clip_skip           = in.clip_skip;
    p.pictures            = in;
    p.ref_image_args      = in.ref_image_args;
    p.width               = in.width;
    p.height              = in.height;
    p.sample_params       = in.sample_params;
    p.strength            = in.strength;
    p.seed                = in.seed;
    p.batch_count         = in.batch_count;
    p.control_strength    = in.control_strength;
    p.ip_adapter_strength = in.ip_adapter_strength;
    p.pulid_params        = in.pulid_params;
    p.vae_tiling_params   = in.vae_tiling_params;
    p.cache               = &in.cache_params;
    p.hires               = in.hires_params;
    p.qwen_image_layers   = in.qwen_image_layers;
    p.circular_x          = in.circular_x;
    p.circular_y          = in.circular_y;
    return p;
}

}  // namespace

DrawContext* create_context(const sd_ctx_params_t& params) {
    register_photomaker_extension();
    register_pulid_extension();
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
void set_cancel_mode(DrawContext& ctx, sd_cancel_mode_t mode) {
    ctx.set_cancel_flag(mode);
    ctx.pipeline.cancel_mode.store(mode, std::memory_order_release);
}
SDVersion model_kind(const DrawContext& ctx) { return ctx.version; }
bool has_control_net(const DrawContext& ctx) { return ctx.control_net != nullptr; }
bool has_motion_module(const DrawContext& ctx) {
    return ctx.model_config != nullptr && ctx.model_config->motion_module_loaded;
}
bool load_control_net(DrawContext& ctx, const char* path) { return ctx.load_control_net_from_file(path); }
bool unload_control_net(DrawContext& ctx) { return ctx.unload_control_net(); }

// The pipeline's defaults read the model kind and the denoiser.
sample_method_t default_sample_method(const DrawContext* ctx) {
    if (ctx == nullptr) return plain_default_sample_method();
    sd::pipeline::PipelineContext p;
    p.version = ctx->version;
    return sd::pipeline::default_sample_method(&p);
}
scheduler_t default_scheduler(const DrawContext* ctx, sample_method_t method) {
    if (ctx == nullptr) return plain_default_scheduler(method);
    sd::pipeline::PipelineContext p;
    p.version  = ctx->version;
    p.denoiser = ctx->denoiser;
    return sd::pipeline::default_scheduler(&p, method);
}

bool run_image_request(DrawContext& ctx, const sd_img_gen_params_t& params, sd_image_t** images, int* count) {
    return run_exclusive<ContextAccess>(ctx, [&] {
        const sd::pipeline::ImageGenParams request = image_request(params);
        PipelineBinding binding(ctx);
        // A cancel of everything also stops the graph that is running.
        const sd::GraphWatchScope watch(
            [&ctx] { return ctx.pipeline.load_cancel_mode() == SD_CANCEL_ALL; },
            "a " + std::to_string(params.width) + "x" + std::to_string(params.height) + " picture");
        return sd::pipeline::generate_image(&ctx.pipeline, &request, images, count);
    });
}

bool run_video_request(DrawContext& ctx, const sd_vid_gen_params_t& params, sd_image_t** frames, int* frame_count,
                       sd_audio_t** audio, int* audio_count, int* fps) {
    return run_exclusive<ContextAccess>(ctx, [&] {
        PipelineBinding binding(ctx);
        const sd::GraphWatchScope watch(
            [&ctx] { return ctx.pipeline.load_cancel_mode() == SD_CANCEL_ALL; },
            "a " + std::to_string(params.width) + "x" + std::to_string(params.height) + " video");
        sd_audio_t* track = nullptr;
        const bool ok     = sd::pipeline::generate_video(&ctx.pipeline, &params, frames, frame_count,
                                                         audio != nullptr ? &track : nullptr, fps);
        if (audio != nullptr) *audio = track;
        if (audio_count != nullptr) *audio_count = track != nullptr ? 1 : 0;
        return ok;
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
