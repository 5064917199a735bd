#include "pipeline/sample_run.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/model_pass.h"
#include "pipeline/preview.h"
#include "pipeline/step_timesteps.h"
#include "runtime/sample_cache.h"
#include "runtime/sampling.h"
#include "runtime/spectrum.h"

namespace sd::pipeline {

using sd::guidance::GuidanceInput;
using sd::guidance::GuiderOutput;

void report_sample_progress(int step, uint64_t steps, bool last_sigma_zero, int64_t* timer) {
    const bool done = step > 0 || (step != 0 && static_cast<int64_t>(step) == -static_cast<int64_t>(steps) &&
                                   last_sigma_zero);
    if (!done) return;
    float seconds = 0.0f;
    if (timer != nullptr) {
        const int64_t now = ggml_time_us();
        if (*timer >= 1) seconds = static_cast<float>(now - *timer) / 1e6f;
        *timer = now;
    }
    pretty_progress(std::abs(step), static_cast<int>(steps), seconds);
}

bool preview_selected(int step, int steps, int interval, bool last_sigma_zero, bool preview_last_step) {
    if (interval >= 1) return step % interval == 0;
    if (!(step > 0 || (step != 0 && step == -steps && last_sigma_zero))) return false;
    if (interval == 0) return std::abs(step) == steps && preview_last_step;
    return std::abs(step) == -interval;
}

sd::Tensor<float> embedded_guidance(SDVersion version, float distilled_guidance) {
    if (version == VERSION_HUNYUAN_VIDEO && !std::isfinite(distilled_guidance)) return {};
    return sd::Tensor<float>(std::vector<float>{distilled_guidance});
}

std::vector<float> fit_guidance_schedule(std::vector<float> schedule, size_t steps, float txt_cfg) {
    if (schedule.empty()) return schedule;
    if (schedule.size() > steps) {
        LOG_WARN("guidance_schedule length (%zu) is greater than number of steps (%zu)", schedule.size(), steps);
        LOG_WARN("truncating guidance_schedule to match step count");
        schedule.resize(steps);
    } else if (schedule.size() < steps) {
        LOG_INFO("padding guidance_schedule with cfg_scale");
        schedule.resize(steps, txt_cfg);
    }
    std::ostringstream text;
    text << "[";
    for (size_t i = 0; i < schedule.size(); ++i) {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%.6f", schedule[i]);
        text << (i ? ", " : "") << buf;
    }
    text << "]";
    LOG_DEBUG("using guidance schedule: %s", text.str().c_str());
    return schedule;
}

void compute_sample_controls(PipelineContext& ctx, const sd::Tensor<float>& hint, const sd::Tensor<float>& x_in,
                             const sd::Tensor<float>& timesteps, const SDCondition& cond,
                             std::vector<sd::Tensor<float>>* controls) {
    GGML_ASSERT(controls != nullptr);
    controls->clear();
    if (hint.empty() || !ctx.control_net) return;
    std::vector<sd::Tensor<float>> out = ctx.control_net->compute(ctx.n_threads, x_in, hint, timesteps, cond.context,
                                                                  cond.vector.empty() ? nullptr : &cond.vector);
    if (out.empty()) {
        LOG_ERROR("controlnet compute failed");
        return;
    }
    *controls = std::move(out);
}

namespace {

bool is_cfgpp(sample_method_t m) { return m == EULER_CFG_PP_SAMPLE_METHOD || m == EULER_A_CFG_PP_SAMPLE_METHOD; }

bool slg_compatible_kind(SDVersion v) { return !(v <= VERSION_SVD || v == VERSION_ESRGAN || v >= VERSION_COUNT); }

bool mask_in_use(const sd::Tensor<float>& mask) {
    for (float v : mask.values()) {
        if (v != 1.0f) return true;
    }
    return false;
}

// The state of one run that the per-step denoise reads and updates.
struct RunState {
    PipelineContext& ctx;
    const SampleRequest& req;
    const SDCondition& cond;
    const SDCondition& uncond;
    const SDCondition& img_cond;
    size_t steps;
    int64_t timer = 0;
    sd_preview_cb_t preview_cb = nullptr;
    void* preview_data         = nullptr;
    preview_t preview_mode     = PREVIEW_NONE;
    bool last_sigma_zero       = false;
    bool mask_used             = false;
    sd::Tensor<float> L;  // working starting latent
    sd::Tensor<float> D;  // latest denoised latent
    sd_sample::SampleCacheRuntime cache;
    std::vector<float> schedule;
    float txt_cfg = 1.0f, img_cfg = 1.0f, slg_scale = 0.0f;
    bool cfgpp = false, apg = false, slg_uncond = false;
    std::unique_ptr<sd::guidance::BaseGuidance> guider;
    std::unique_ptr<sd::guidance::SkipLayerGuidance> slg;
    std::vector<sd::Tensor<float>> vace_list;
    std::vector<sd::Tensor<float>> video_positions;
    std::vector<sd::Tensor<float>> no_refs;
    std::vector<std::array<const void*, 3>> prefix_conditionings;

    RunState(PipelineContext& c, const SampleRequest& r, const SDCondition& co, const SDCondition& un,
             const SDCondition& im)
        : ctx(c), req(r), cond(co), uncond(un), img_cond(im), steps(r.sigmas.empty() ? 0 : r.sigmas.size() - 1) {}

    GuiderOutput denoise(const sd::Tensor<float>& x, float sigma, int step);
};

GuiderOutput RunState::denoise(const sd::Tensor<float>& x, float sigma, int step) {
    if (ctx.load_cancel_mode() == SD_CANCEL_ALL) {
        LOG_DEBUG("cancelling generation");
        return {};
    }
    if (step == 1 || step == -1) {
        pretty_progress(0, static_cast<int>(steps), 0.0f);
        timer = ggml_time_us();
    }
    std::vector<float> scaling = ctx.denoiser->get_scalings(sigma);
    GGML_ASSERT(scaling.size() == 3);
    float c_skip = scaling[0], c_out = scaling[1];
    const float c_in = scaling[2];

    const bool previewing = preview_cb != nullptr &&
                            preview_selected(step, static_cast<int>(steps), sd_get_preview_interval(),
                                             last_sigma_zero, req.preview_last_step);

    const std::vector<float> t = prepare_sample_timesteps(ctx, sigma, req.shifted_timestep);
    std::vector<float> model_t;
    std::vector<sd::Tensor<float>> plain_t;
    const bool ltx_mask = ctx.version == VERSION_LTXAV && !req.denoise_mask.empty();
    if (ltx_mask) {
        model_t = process_ltxav_video_timesteps(t, L, req.denoise_mask);
        plain_t.emplace_back(std::vector<float>(t));
    } else {
        model_t = process_timesteps(ctx, req.diffusion_model.get(), t, L, req.denoise_mask, step);
    }
    if (req.shifted_timestep >= 1) {
        const std::vector<float> t0 = {ltx_mask ? t.at(0) : model_t.at(0)};
        adjust_sample_step_scalings(ctx, req.shifted_timestep, t0, c_in, &c_skip, &c_out);
    }
    const sd::Tensor<float> timesteps{std::vector<float>(model_t)};
    const sd::Tensor<float> guidance_t = embedded_guidance(ctx.version, req.guidance.distilled_guidance);
    std::vector<sd::Tensor<float>> next_sigma;
    if (ctx.version == VERSION_HUNYUAN_VIDEO && step >= 0 && static_cast<size_t>(step) + 1 < req.sigmas.size()) {
        next_sigma.emplace_back(std::vector<float>{req.sigmas[static_cast<size_t>(step) + 1]});
    }

    sd::Tensor<float> x_in = x * c_in;
    if (mask_used && (ctx.version == VERSION_WAN2_2_TI2V || ctx.version == VERSION_LINGBOT_VIDEO ||
                      ctx.version == VERSION_LTXAV)) {
        x_in = x_in * req.denoise_mask + L * (1.0f - req.denoise_mask);
    }

    auto finish = [&](GuiderOutput result) {
        if (mask_used) D = D * req.denoise_mask + L * (1.0f - req.denoise_mask);
        if (previewing && sd_should_preview_denoised()) {
            preview_image(ctx, step, D, ctx.version, preview_mode, preview_cb, preview_data, false);
        }
        report_sample_progress(step, steps, last_sigma_zero, &timer);
        result.denoised = D;
        return result;
    };

    if (cache.spectrum.enabled && sd_sample::spectrum_should_predict(cache.spectrum)) {
        sd_sample::spectrum_predict_denoised(cache.spectrum, &D);
        return finish(GuiderOutput{});
    }
    if (previewing && sd_should_preview_noisy()) {
        preview_image(ctx, step, x_in, ctx.version, preview_mode, preview_cb, preview_data, true);
    }

    sd_sample::SampleStepCacheDispatcher dispatcher(cache, step, sigma);
    GuidanceInput input;
    input.step              = step;
    input.sigma_count       = req.sigmas.size();
    const bool in_window    = slg->is_enabled_for_step(input);

    std::vector<sd::Tensor<float>> controls;
    compute_sample_controls(ctx, req.control_hint, x_in, timesteps, cond, &controls);

    DiffusionParams params;
    params.x                = &x_in;
    params.timesteps        = &timesteps;
    params.ref_image_params = req.ref_image_params;
    ModelPassContext pass;
    pass.ctx              = &ctx;
    pass.diffusion_model  = req.diffusion_model.get();
    pass.params           = &params;
    pass.ref_latents      = &req.ref_latents;
    pass.x_in             = &x_in;
    pass.timesteps        = &timesteps;
    pass.controls         = &controls;
    pass.control_strength = req.control_strength;
    pass.guidance         = &guidance_t;
    pass.vace_context     = vace_list.empty() ? nullptr : &vace_list;
    pass.vace_strength    = req.vace_strength;
    pass.next_sigma       = &next_sigma;
    pass.frames           = req.frames;
    pass.fps              = req.fps;
    pass.extra_latent     = &req.extra_latent;
    pass.video_positions  = video_positions.empty() ? nullptr : &video_positions;
    pass.cache            = &dispatcher;
    pass.uncond           = &uncond;
    pass.img_cond         = &img_cond;
    pass.control_hint     = &req.control_hint;
    pass.step             = step;
    if (ctx.version == VERSION_QWEN_IMAGE_2_1) pass.prefix_conditionings = &prefix_conditionings;
    pass.audio_timesteps  = plain_t.empty() ? nullptr : &plain_t;

    const std::vector<sd::Tensor<float>>* img_refs =
        !img_cond.empty() && !req.ref_latents.empty() && is_ref_edit_kind(ctx.version) ? &no_refs : nullptr;

    const SDCondition* active       = &cond;
    const sd::Tensor<float>* concat = nullptr;
    for (const auto& ext : ctx.extensions) {
        const SDCondition& c = ext->condition_for_step(step, cond);
        if (&c != &cond) {
            active = &c;
            if (!cond.concat.empty()) concat = &cond.concat;
            break;
        }
    }

    const float s     = schedule.empty() ? txt_cfg : schedule.at(static_cast<size_t>(std::abs(step)) - 1);
    const float s_img = img_cfg;
    auto zero         = [](float v) { return std::fabs(v) < 1e-5f; };
    bool skip_uncond = false, skip_img = false;
    if (!cfgpp && !apg) {
        if (!uncond.empty()) skip_uncond = img_cond.empty() ? zero(s - 1.0f) : zero(s_img - s);
        if (!img_cond.empty()) skip_img = uncond.empty() ? zero(s - 1.0f) : zero(s_img - 1.0f);
    }

    const std::vector<int32_t>* uncond_skip = nullptr;
    if (!uncond.empty() && !skip_uncond && in_window && slg_uncond) {
        uncond_skip = &slg->layers();
        LOG_DEBUG("Skipping layers at uncond step %d\n", step);
    }
    const ModelPassArgs cond_args{active, concat, nullptr, nullptr, false};
    const ModelPassArgs uncond_args{&uncond, nullptr, uncond_skip, nullptr, true};
    sd::Tensor<float> cond_out, uncond_out, img_out;
    if (!uncond.empty() && !skip_uncond && guidance_batch_allowed(pass, cond_args, uncond_args)) {
        auto outs = run_guidance_batch(pass, cond_args, uncond_args);
        if (outs[0].empty()) return {};
        cond_out   = std::move(outs[0]);
        uncond_out = std::move(outs[1]);
    } else {
        cond_out = run_model_pass(pass, cond_args);
        if (cond_out.empty()) return {};
        if (!uncond.empty()) {
            if (skip_uncond) {
                dispatcher.invalidate_condition(&uncond);
            } else {
                uncond_out = run_model_pass(pass, uncond_args);
                if (uncond_out.empty()) return {};
            }
        }
    }
    if (!img_cond.empty()) {
        if (skip_img) {
            dispatcher.invalidate_condition(&img_cond);
        } else {
            img_out = run_model_pass(pass, {&img_cond, nullptr, nullptr, img_refs, true});
            if (img_out.empty()) return {};
        }
    }
    input.cond_output     = &cond_out;
    input.uncond_output   = uncond_out.empty() ? nullptr : &uncond_out;
    input.img_cond_output = img_out.empty() ? nullptr : &img_out;

    GuiderOutput guided = guider->forward(input, GuiderOutput{}, s);
    if (guided.denoised.empty()) return {};
    if (in_window && slg_scale != 0.0f) {
        LOG_DEBUG("Skipping layers at step %d\n", step);
        if (!dispatcher.is_step_skipped()) {
            input.skip_layer_fn = [&]() {
                return run_model_pass(pass, {&cond, nullptr, &slg->layers(), nullptr, false});
            };
        }
    }
    guided = slg->forward(input, std::move(guided), std::nullopt);
    if (guided.denoised.empty()) return {};

    D = guided.denoised * c_out + x * c_skip;
    GuiderOutput result;
    if (cfgpp) {
        const sd::Tensor<float>& b = !img_out.empty() ? img_out : !uncond_out.empty() ? uncond_out : cond_out;
        result.uncond_denoised     = b * c_out + x * c_skip;
    }
    if (cache.spectrum.enabled) sd_sample::spectrum_record_denoised(cache.spectrum, D);
    return finish(std::move(result));
}

}  // namespace

int guidance_renorm_patch(SDVersion version, const char* extra_args) {
    int patch = 0;
    switch (version) {
        case VERSION_QWEN_IMAGE: patch = 2; break;
        case VERSION_LENS: patch = 1; break;
        default: break;
    }
    for (const auto& [key, value] : parse_key_value_args(extra_args, "extra sample arg")) {
        if (key != "cfg_normalize") continue;
        bool on = false;
        if (!parse_strict_bool(value, on)) {
            LOG_WARN("ignoring invalid extra sample arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        patch = on ? std::max(sampling_model_for(version).token_patch, 1) : 0;
    }
    return patch;
}

namespace {

struct RunnerEndGuard {
    PipelineContext& ctx;
    const SampleRequest& req;
    ~RunnerEndGuard() {
        if (!req.control_hint.empty() && ctx.control_net) ctx.control_net->runner_end();
        if (req.diffusion_model) req.diffusion_model->runner_end();
    }
};

}  // namespace

sd::Tensor<float> sample(PipelineContext& ctx, const SampleRequest& req) {
    static const SDCondition kEmpty;
    RunnerEndGuard end_guard{ctx, req};
    if (req.sigmas.size() < 2) {
        LOG_ERROR("there is no sampling step to run (%zu sigmas)", req.sigmas.size());
        return {};
    }
    RunState run(ctx, req, req.cond != nullptr ? *req.cond : kEmpty, req.uncond != nullptr ? *req.uncond : kEmpty,
                 req.img_cond != nullptr ? *req.img_cond : kEmpty);
    run.mask_used = mask_in_use(req.denoise_mask);

    std::vector<int32_t> layers;
    if (req.guidance.slg.layers != nullptr) {
        layers.assign(req.guidance.slg.layers, req.guidance.slg.layers + req.guidance.slg.layer_count);
    }
    run.txt_cfg   = req.guidance.txt_cfg;
    run.img_cfg   = req.guidance.img_cfg;
    run.slg_scale = req.guidance.slg.scale;
    run.slg_uncond = sd::guidance::parse_skip_layer_guidance_uncond_arg(req.extra_sample_args);
    run.schedule   = fit_guidance_schedule(sd::guidance::parse_guidance_schedule(req.extra_sample_args), run.steps,
                                           run.txt_cfg);

    run.cache = sd_sample::init_sample_cache_runtime(sampling_model_for(ctx.version), req.cache_params,
                                                     ctx.denoiser.get(), req.sigmas);
    run.cfgpp = is_cfgpp(req.method);
    if (run.cfgpp && run.cache.spectrum.enabled) {
        LOG_WARN("Spectrum cache requested but not supported for CFG++ samplers");
        run.cache.spectrum.enabled = false;
    }
    run.last_sigma_zero = !req.sigmas.empty() && req.sigmas.back() == 0.0f;

    bool slg_ok = false;
    if ((run.slg_scale != 0.0f || run.slg_uncond) && !layers.empty()) {
        slg_ok = slg_compatible_kind(ctx.version);
        if (!slg_ok) LOG_WARN("SLG is incompatible with this model type");
    }
    const auto apg_params = sd::guidance::parse_adaptive_projected_guidance_args(req.extra_sample_args);
    run.apg               = sd::guidance::is_adaptive_projected_guidance_enabled(apg_params);
    if (run.apg) {
        LOG_INFO("using Adaptive Projected Guidance (APG)");
        run.guider = std::make_unique<sd::guidance::AdaptiveProjectedGuidance>(run.txt_cfg, run.img_cfg, apg_params);
    } else {
        run.guider = std::make_unique<sd::guidance::ClassifierFreeGuidance>(run.txt_cfg, run.img_cfg,
                                                                           guidance_renorm_patch(ctx.version,
                                                                                                 req.extra_sample_args));
    }
    run.slg = std::make_unique<sd::guidance::SkipLayerGuidance>(slg_ok ? layers : std::vector<int32_t>{},
                                                                slg_ok ? run.slg_scale : 0.0f,
                                                                req.guidance.slg.layer_start,
                                                                req.guidance.slg.layer_end);
    if (!slg_ok) run.slg_uncond = false;
    if (!req.vace_context.empty()) run.vace_list.push_back(req.vace_context);
    if (!req.keyframe_positions.empty()) run.video_positions.push_back(req.keyframe_positions);

    sd::Tensor<float> noise = req.noise;
    if (ctx.version == VERSION_HIDREAM_O1 && !noise.empty()) noise *= req.eta;

    run.timer        = ggml_time_us();
    run.preview_cb   = sd_get_preview_callback();
    run.preview_data = sd_get_preview_callback_data();
    run.preview_mode = sd_get_preview_mode();

    sd::Tensor<float> transformed = ctx.denoiser->pre_transform_latent(req.init_latent);
    run.L                         = transformed.empty() ? req.init_latent : std::move(transformed);
    sd::Tensor<float> x           = noise.empty() || req.sigmas.empty()
                                        ? run.L
                                        : ctx.denoiser->noise_scaling(req.sigmas.front(), noise, run.L);
    run.D = x;

    const DenoiseFn fn = [&run](const sd::Tensor<float>& latent, float sigma, int step) {
        return run.denoise(latent, sigma, step);
    };
    sd::Tensor<float> result = run_sampling_method(req.method, fn, std::move(x), req.sigmas, ctx.sampler_rng,
                                                   req.is_flow, req.extra_sample_args, req.eta, ctx.denoiser);
    if (ctx.control_net) ctx.control_net->release_run_state();
    if (result.empty()) {
        LOG_ERROR("Diffusion model sampling failed");
        return {};
    }
    sd_sample::log_sample_cache_summary(run.cache, run.steps);
    if (req.inverse_noise_scaling) result = ctx.denoiser->inverse_noise_scaling(req.sigmas.back(), result);
    return ctx.denoiser->post_transform_latent(std::move(result));
}

}  // namespace sd::pipeline
