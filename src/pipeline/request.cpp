#include "pipeline/request.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <tuple>

#include "core/base/log.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/ref_image_params.h"

namespace sd::pipeline {

const char* const sampling_methods_str[SAMPLE_METHOD_COUNT] = {
    "Euler",         "Euler A",       "Heun",           "DPM2",       "DPM++ (2s)",     "DPM++ (2M)",
    "modified DPM++ (2M)", "iPNDM",   "iPNDM_v",        "LCM",        "DDIM \"trailing\"", "TCD",
    "Res Multistep", "Res 2s",        "ER-SDE",         "Euler CFG++", "Euler A CFG++", "Euler GE",
    "DPM++ (2M) SDE", "DPM++ (2M) SDE BT", "LMS",
};

namespace {

bool is_flux_kind(SDVersion v) {
    return v == VERSION_FLUX || v == VERSION_FLUX_FILL || v == VERSION_FLUX_CONTROLS || v == VERSION_FLEX_2;
}

bool keeps_image_guidance(SDVersion v, bool has_ref_images) {
    switch (v) {
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD2_INPAINT:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
            return true;
        case VERSION_FLUX:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_Z_IMAGE:
        case VERSION_BOOGU_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_MAGE_FLOW:
            return has_ref_images;
        default:
            return false;
    }
}

}  // namespace

sample_method_t default_sample_method(const PipelineContext* ctx) {
    if (ctx == nullptr) return EULER_A_SAMPLE_METHOD;
    const SDVersion v = ctx->version;
    if (v == VERSION_PID) return LCM_SAMPLE_METHOD;
    if (is_flux_kind(v)) return EULER_SAMPLE_METHOD;
    if (v == VERSION_ESRGAN) return EULER_A_SAMPLE_METHOD;
    if (v >= VERSION_SD3 && v <= VERSION_MING_IMAGE) return EULER_SAMPLE_METHOD;
    return EULER_A_SAMPLE_METHOD;
}

scheduler_t default_scheduler(const PipelineContext* ctx, sample_method_t method) {
    if (ctx != nullptr && dynamic_cast<const EDMVDenoiser*>(ctx->denoiser.get()) != nullptr) return EXPONENTIAL_SCHEDULER;
    if (method == LCM_SAMPLE_METHOD || method == TCD_SAMPLE_METHOD) return LCM_SCHEDULER;
    if (method == DDIM_TRAILING_SAMPLE_METHOD) return SIMPLE_SCHEDULER;
    if (ctx == nullptr) return DISCRETE_SCHEDULER;
    switch (ctx->version) {
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_QWEN_IMAGE_2_1:
        case VERSION_QWEN_IMAGE:
        case VERSION_KREA2:
        case VERSION_Z_IMAGE:
        case VERSION_ERNIE_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_OVIS_IMAGE: return FLUX_SCHEDULER;
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_LENS: return FLUX2_SCHEDULER;
        case VERSION_LTXAV: return LTX2_SCHEDULER;
        case VERSION_IDEOGRAM4: return LOGIT_NORMAL_SCHEDULER;
        case VERSION_LLADA_IMAGE: return LLADA_IMAGE_SCHEDULER;
        default: return DISCRETE_SCHEDULER;
    }
}

namespace {

// The guidance each family's published pipeline takes when the caller gives none: the text scale
// (in the usual form uncond + s (cond - uncond)), the reference picture's scale of the edit kinds,
// and the value a guidance-distilled network embeds. NaN: the common default (image scale 1,
// embedded 3.5).
struct FamilyGuidance {
    SDVersion version;
    bool chroma;
    float txt_cfg;
    float img_cfg  = NAN;
    float embedded = NAN;
};

constexpr FamilyGuidance kFamilyGuidance[] = {
    {VERSION_SD1, false, 7.5f},
    {VERSION_SD1_INPAINT, false, 7.5f},
    {VERSION_SD1_PIX2PIX, false, 7.5f, 1.5f},
    {VERSION_SD1_TINY_UNET, false, 7.5f},
    {VERSION_SD2, false, 7.5f},
    {VERSION_SD2_INPAINT, false, 7.5f},
    {VERSION_SD2_TINY_UNET, false, 7.5f},
    {VERSION_SDXL, false, 5.0f},
    {VERSION_SDXL_INPAINT, false, 7.5f},
    {VERSION_SDXL_PIX2PIX, false, 5.0f, 1.5f},
    {VERSION_SDXL_VEGA, false, 5.0f},
    {VERSION_SDXL_SSD1B, false, 5.0f},
    {VERSION_SD3, false, 7.0f},
    // The guidance-distilled Flux networks run one pass per step and embed their guidance.
    {VERSION_FLUX, false, 1.0f, NAN, 3.5f},
    {VERSION_FLUX_FILL, false, 1.0f, NAN, 30.0f},
    {VERSION_FLUX_CONTROLS, false, 1.0f, NAN, 3.5f},
    {VERSION_FLUX2, false, 1.0f, NAN, 4.0f},
    // Chroma's approximator is always given the guidance value 0.
    {VERSION_FLUX, true, 5.0f, NAN, 0.0f},
    {VERSION_WAN2_2_S2V, false, 4.5f},
    {VERSION_QWEN_IMAGE, false, 4.0f},
    {VERSION_QWEN_IMAGE_LAYERED, false, 4.0f},
    {VERSION_FLUX2_KLEIN, false, 4.0f},
    // Z-Image and Krea 2 publish g of cond + g (cond - uncond): the usual scale g + 1.
    {VERSION_Z_IMAGE, false, 6.0f},
    {VERSION_KREA2, false, 5.5f},
    {VERSION_OVIS_IMAGE, false, 5.0f},
    {VERSION_ERNIE_IMAGE, false, 4.0f},
    {VERSION_LONGCAT_IMAGE, false, 4.5f},
    {VERSION_BOOGU_IMAGE, false, 4.0f},
    {VERSION_PIXART, false, 4.5f},
};

const FamilyGuidance* family_guidance(SDVersion version, bool chroma) {
    for (const FamilyGuidance& f : kFamilyGuidance) {
        if (f.version == version && f.chroma == chroma) return &f;
    }
    return nullptr;
}

}  // namespace

float default_guidance_scale(SDVersion version, bool chroma) {
    const FamilyGuidance* f = family_guidance(version, chroma);
    return f != nullptr ? f->txt_cfg : 7.0f;
}

float default_image_guidance_scale(SDVersion version) {
    const FamilyGuidance* f = family_guidance(version, false);
    return f != nullptr && !std::isnan(f->img_cfg) ? f->img_cfg : 1.0f;
}

float default_embedded_guidance(SDVersion version, bool chroma) {
    const FamilyGuidance* f = family_guidance(version, chroma);
    return f != nullptr && !std::isnan(f->embedded) ? f->embedded : 3.5f;
}

float default_guidance_scale(const PipelineContext& ctx) { return default_guidance_scale(ctx.version, ctx.chroma); }

float default_high_noise_boundary(SDVersion version) { return version == VERSION_WAN2_2_I2V ? 0.900f : 0.875f; }

float default_wan_flow_shift(SDVersion version, bool two_experts) {
    if (version == VERSION_WAN2_2_S2V) return 3.0f;
    if (version == VERSION_WAN2 && two_experts) return 12.0f;
    return 5.0f;
}

float resolve_eta(const PipelineContext& ctx, float eta, sample_method_t method) {
    if (!(std::isinf(eta) && eta > 0)) return eta;
    if (ctx.version == VERSION_HIDREAM_O1) return 8.0f;
    switch (method) {
        case EULER_A_SAMPLE_METHOD:
        case DPMPP2S_A_SAMPLE_METHOD:
        case ER_SDE_SAMPLE_METHOD:
        case EULER_A_CFG_PP_SAMPLE_METHOD:
        case DPMPP2M_SDE_SAMPLE_METHOD:
        case DPMPP2M_SDE_BT_SAMPLE_METHOD: return 1.0f;
        default: return 0.0f;
    }
}

namespace {

// The fields an image and a video request share, under the same names in both records.
template <typename Params>
void take_shared_request_fields(GenerationRequest& r, const PipelineContext& ctx, const Params& p) {
    r.prompt                      = p.prompt != nullptr ? p.prompt : "";
    r.negative_prompt             = p.negative_prompt != nullptr ? p.negative_prompt : "";
    r.width                       = p.width;
    r.height                      = p.height;
    r.clip_skip                   = p.clip_skip;
    r.vae_scale_factor            = get_vae_scale_factor(ctx);
    r.diffusion_model_down_factor = get_diffusion_model_down_factor(ctx.version);
    r.seed                        = p.seed;
    r.shifted_timestep            = p.sample_params.shifted_timestep;
    r.strength                    = p.strength;
    r.eta                         = p.sample_params.eta;
    r.guidance                    = p.sample_params.guidance;
}

}  // namespace

GenerationRequest::GenerationRequest(const PipelineContext& ctx, const ImageGenParams& p) {
    take_shared_request_fields(*this, ctx, p);
    has_ref_images              = p.pictures.ref_images_count > 0;
    if (!std::isfinite(guidance.distilled_guidance)) {
        guidance.distilled_guidance = default_embedded_guidance(ctx.version, ctx.chroma);
    }
    cache_params                = p.cache;
    batch_count                 = p.batch_count;
    qwen_image_layers           = std::max(p.qwen_image_layers, 0);
    control_strength            = p.control_strength;
    pulid_params                = p.pulid_params;
    hires                       = p.hires;
    resolve(ctx);
    const sd_image_t* ref = p.pictures.ref_images_count > 0 ? p.pictures.ref_images : nullptr;
    if (ctx.version == VERSION_QWEN_IMAGE_LAYERED && ref != nullptr && ref->data != nullptr && ref->width > 0 &&
        ref->height > 0) {
        int64_t w = ref->width, h = ref->height;
        const RefImageParams refp = resolve_ref_image_params(ctx.version, p.ref_image_args);
        if (refp.resize_before_vae) std::tie(w, h) = ref_picture_encode_size(ctx.version, refp, width, height, w, h);
        // One token per token_patch x token_patch latent cells.
        const int64_t cell = static_cast<int64_t>(std::max(vae_scale_factor, 1)) *
                             std::max(sampling_model_for(ctx.version).token_patch, 1);
        reference_tokens   = (w / cell) * (h / cell);
    }
}

GenerationRequest::GenerationRequest(const PipelineContext& ctx, const sd_vid_gen_params_t& p) {
    take_shared_request_fields(*this, ctx, p);
    cache_params                = &p.cache_params;
    high_noise_guidance         = p.high_noise_sample_params.guidance;
    hires                       = p.hires_params;
    vace_strength               = p.video_strength;
    requested_frames            = p.video_frames;
    const int wanted            = std::max(p.video_frames, 1);
    frames                      = align_video_frames(ctx.version, wanted);
    if (frames != wanted) {
        LOG_WARN("align video frames from %d to %d for %s", wanted, frames, model_version_to_str[ctx.version]);
    }
    fps = std::max(p.fps, 1);
    if (ctx.version == VERSION_MINIMAX_H3 && fps != 24) {
        LOG_WARN("MiniMax-H3 uses 24 fps; overriding requested fps %d", fps);
        fps = 24;
    } else if (ctx.version == VERSION_WAN2_2_S2V && fps != 16) {
        LOG_WARN("Wan2.2 S2V uses 16 fps; overriding requested fps %d", fps);
        fps = 16;
    }
    resolve(ctx);
}

void GenerationRequest::align_image_size(int32_t* w, int32_t* h, const char* label) const {
    const int64_t m = static_cast<int64_t>(vae_scale_factor) * diffusion_model_down_factor;
    if (m <= 0 || *w < 0 || *h < 0) return;
    // Rounded in 64 bits; a side that would pass the int32 range stays as it is.
    const int64_t aw = (*w + m - 1) / m * m, ah = (*h + m - 1) / m * m;
    if ((aw == *w && ah == *h) || aw > INT32_MAX || ah > INT32_MAX) return;
    LOG_WARN("align %s up %dx%d to %lldx%lld (multiple=%lld)", label, *w, *h, static_cast<long long>(aw),
             static_cast<long long>(ah), static_cast<long long>(m));
    *w = static_cast<int32_t>(aw);
    *h = static_cast<int32_t>(ah);
}

void GenerationRequest::align_generation_request_size() { align_image_size(&width, &height, "generation request"); }

void GenerationRequest::resolve_hires() {
    if (!hires.enabled) return;
    auto disable = [&](const char* message) {
        if (message != nullptr) LOG_WARN("%s", message);
        hires.enabled = false;
    };
    if (hires.upscaler == SD_HIRES_UPSCALER_NONE) return disable(nullptr);
    if (static_cast<int>(hires.upscaler) >= SD_HIRES_UPSCALER_COUNT || static_cast<int>(hires.upscaler) < 0) {
        LOG_WARN("hires upscaler '%d' is invalid, disabling hires", static_cast<int>(hires.upscaler));
        return disable(nullptr);
    }
    if (hires.upscaler == SD_HIRES_UPSCALER_MODEL && (hires.model_path == nullptr || hires.model_path[0] == '\0')) {
        return disable("hires model upscaler requires a model path, disabling hires");
    }
    if (!(hires.scale > 0.0f) && hires.target_width <= 0 && hires.target_height <= 0) {
        return disable("hires scale must be positive when no target size is set, disabling hires");
    }
    if (hires.custom_sigmas_count < 0) {
        LOG_WARN("hires custom sigmas count is negative, ignoring custom sigmas");
        hires.custom_sigmas       = nullptr;
        hires.custom_sigmas_count = 0;
    } else if (hires.custom_sigmas_count > 0 && hires.custom_sigmas == nullptr) {
        LOG_WARN("hires custom sigmas count is positive but custom sigmas are null, ignoring custom sigmas");
        hires.custom_sigmas_count = 0;
    } else if (hires.custom_sigmas_count == 1) {
        LOG_WARN("hires custom sigmas requires at least two values, ignoring custom sigmas");
        hires.custom_sigmas       = nullptr;
        hires.custom_sigmas_count = 0;
    }
    hires.denoising_strength = std::clamp(hires.denoising_strength, 0.0001f, 1.0f);
    if (std::isnan(hires.denoising_strength)) hires.denoising_strength = 1.0f;
    if (hires.steps < 0) hires.steps = 0;
    if (hires.target_width > 0 && hires.target_height <= 0) {
        hires.target_height = hires.target_width;
    } else if (hires.target_height > 0 && hires.target_width <= 0) {
        hires.target_width = hires.target_height;
    } else if (hires.target_width <= 0 && hires.target_height <= 0) {
        const double tw = std::round(static_cast<double>(width) * hires.scale);
        const double th = std::round(static_cast<double>(height) * hires.scale);
        // Bounded before the integer conversion: a huge scale must not overflow.
        if (!(tw >= 1.0 && th >= 1.0)) return disable("hires target size is not positive, disabling hires");
        if (tw > 1e6 || th > 1e6) return disable("hires target size is too large, disabling hires");
        hires.target_width  = static_cast<int>(tw);
        hires.target_height = static_cast<int>(th);
    }
    align_image_size(&hires.target_width, &hires.target_height, "hires target");
}

void GenerationRequest::resolve_guidance(const PipelineContext& ctx, sd_guidance_params_t* g, bool* use_uncond,
                                         bool* use_img_uncond, bool has_refs, const char* label) {
    GGML_ASSERT(g != nullptr);
    GGML_ASSERT(use_uncond != nullptr);
    GGML_ASSERT(use_img_uncond != nullptr);
    if (!std::isfinite(g->txt_cfg)) g->txt_cfg = default_guidance_scale(ctx);
    if (!std::isfinite(g->img_cfg)) g->img_cfg = default_image_guidance_scale(ctx.version);
    if (!keeps_image_guidance(ctx.version, has_refs) && g->img_cfg != 1.0f) {
        LOG_WARN("3-conditioning CFG is not supported with this model, disabling it for better performance");
        g->img_cfg = 1.0f;
    }
    if (g->img_cfg != g->txt_cfg) *use_uncond = true;
    if (g->img_cfg != 1.0f) *use_img_uncond = true;
    const char* l = label != nullptr ? label : "";
    if (g->txt_cfg < 1.0f) {
        if (g->txt_cfg == 0.0f) {
            LOG_WARN("%sunconditioned mode, images won't follow the prompt (use cfg-scale=1 for distilled models)", l);
        } else {
            LOG_WARN("%scfg value out of expected range may produce unexpected results", l);
        }
    }
}

void GenerationRequest::resolve(const PipelineContext& ctx) {
    align_generation_request_size();
    resolve_hires();
    if (seed < 0) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        seed = std::rand();
    }
    resolve_guidance(ctx, &guidance, &use_uncond, &use_img_uncond, has_ref_images, nullptr);
    if (ctx.high_noise_diffusion_model) {
        resolve_guidance(ctx, &high_noise_guidance, &high_noise_use_uncond, &high_noise_use_img_uncond,
                         has_ref_images, "high noise: ");
    }
    if (shifted_timestep > 0 && !sd_version_is_sdxl(ctx.version)) {
        LOG_WARN("timestep shifting is only supported for SDXL models!");
        shifted_timestep = 0;
    }
}

SamplePlan::SamplePlan(const PipelineContext& ctx, const ImageGenParams& p, const GenerationRequest& request) {
    sample_method     = p.sample_params.sample_method;
    extra_sample_args = p.sample_params.extra_sample_args;
    eta               = p.sample_params.eta;
    sample_steps      = p.sample_params.sample_steps;
    resolve(ctx, &request, &p.sample_params);
}

SamplePlan::SamplePlan(const PipelineContext& ctx, const sd_vid_gen_params_t& p, const GenerationRequest& request) {
    sample_method     = p.sample_params.sample_method;
    extra_sample_args = p.sample_params.extra_sample_args;
    eta               = p.sample_params.eta;
    sample_steps      = p.sample_params.sample_steps;
    if (ctx.high_noise_diffusion_model) {
        high_noise_sample_method     = p.high_noise_sample_params.sample_method;
        high_noise_extra_sample_args = p.high_noise_sample_params.extra_sample_args;
        high_noise_eta               = p.high_noise_sample_params.eta;
        high_noise_sample_steps      = p.high_noise_sample_params.sample_steps;
        high_noise_boundary          = std::isfinite(p.high_noise_boundary) ? p.high_noise_boundary
                                                                            : default_high_noise_boundary(ctx.version);
    }
    resolve(ctx, &request, &p.sample_params);
}

namespace {

// A "flux" schedule shift that does not depend on the size: exp(mu) = shift.
FluxShiftSettings fixed_shift(float mu, float terminal) { return FluxShiftSettings{4096, mu, terminal, mu}; }

// The schedule's model facts for one request. Krea 2 run without guidance is the distilled
// checkpoint, whose schedule keeps the fixed mu 1.15 it was distilled with; with guidance it is
// the base checkpoint, whose mu follows the image size. ERNIE Image shifts its linear levels by
// the flow shift (the request's, else the model's 4). Qwen Image Layered takes
// mu = sqrt(tokens / 256) from the reference picture's tokens (the picture's own without one) and
// stretches the last level to 0.02.
SamplingModel schedule_model(const PipelineContext& ctx, const sd_sample_params_t& s, int64_t reference_tokens,
                             int image_seq_len) {
    SamplingModel m = sampling_model_for(ctx.version);
    if (ctx.version == VERSION_KREA2 && m.flux_shift && s.guidance.txt_cfg <= 1.0f) {
        m.flux_shift->base_shift = m.flux_shift->max_shift;
    }
    if (ctx.version == VERSION_ERNIE_IMAGE) {
        const auto usable = [](float v) { return std::isfinite(v) && v > 0.0f; };
        const float shift = usable(ctx.flow_shift)           ? ctx.flow_shift
                            : usable(ctx.default_flow_shift) ? ctx.default_flow_shift
                                                             : 4.0f;
        m.flux_shift      = fixed_shift(std::log(shift), 0.0f);
    }
    if (ctx.version == VERSION_QWEN_IMAGE_LAYERED) {
        const int64_t patch  = std::max(m.token_patch, 1);
        const int64_t tokens = reference_tokens > 0 ? reference_tokens : image_seq_len / (patch * patch);
        // Bounded so that exp(mu) stays a finite float for a huge picture kept at its size.
        const double mu = std::min(std::sqrt(static_cast<double>(std::max<int64_t>(tokens, 0)) / 256.0), 80.0);
        m.flux_shift    = fixed_shift(static_cast<float>(mu), 0.02f);
    }
    return m;
}

}  // namespace

void SamplePlan::resolve(const PipelineContext& ctx, const GenerationRequest* request, const sd_sample_params_t* s) {
    if (sample_method == SAMPLE_METHOD_COUNT || static_cast<int>(sample_method) < 0 ||
        static_cast<int>(sample_method) > SAMPLE_METHOD_COUNT) {
        sample_method = default_sample_method(&ctx);
    }
    total_steps = sample_steps + std::max(high_noise_sample_steps, 0);
    if (s->custom_sigmas_count <= 0 || s->custom_sigmas == nullptr) {
        scheduler_t scheduler = s->scheduler;
        if (scheduler == SCHEDULER_COUNT || static_cast<int>(scheduler) < 0 ||
            static_cast<int>(scheduler) > SCHEDULER_COUNT) {
            scheduler = default_scheduler(&ctx, sample_method);
        }
        const int seq_len = get_image_seq_len(ctx, request->width, request->height);
        sigmas = ctx.denoiser->get_sigmas(static_cast<uint32_t>(std::max(total_steps, 0)), seq_len, scheduler,
                                          schedule_model(ctx, *s, request->reference_tokens, seq_len),
                                          s->extra_sample_args);
    } else {
        const int count = s->custom_sigmas_count;
        sigmas.assign(s->custom_sigmas, s->custom_sigmas + count);
        const int old_total = total_steps, old_steps = sample_steps, old_high = high_noise_sample_steps;
        total_steps         = count - 1;
        if (total_steps != old_total) LOG_WARN("total_steps != custom_sigmas_count - 1, set total_steps to %d", total_steps);
        if (sample_steps >= total_steps) sample_steps = total_steps;
        if (sample_steps != old_steps) {
            LOG_WARN("total_steps != custom_sigmas_count - 1, set sample_steps to %d", sample_steps);
        }
        if (high_noise_sample_steps > 0) high_noise_sample_steps = total_steps - sample_steps;
        if (high_noise_sample_steps != old_high) {
            LOG_WARN("total_steps != custom_sigmas_count - 1, set high_noise_sample_steps to %d",
                     high_noise_sample_steps);
        }
    }
    eta = resolve_eta(ctx, eta, sample_method);
    if (high_noise_sample_steps < 0) {
        for (size_t i = 0; i < sigmas.size(); ++i) {
            if (sigmas[i] < high_noise_boundary) {
                high_noise_sample_steps = static_cast<int32_t>(i);
                break;
            }
        }
        LOG_DEBUG("switching from high noise model at step %d", high_noise_sample_steps);
    }
    LOG_INFO("sampling using %s method", sampling_methods_str[sample_method]);
    if (high_noise_sample_steps > 0) {
        if (high_noise_sample_method == SAMPLE_METHOD_COUNT) high_noise_sample_method = default_sample_method(&ctx);
        high_noise_eta = resolve_eta(ctx, high_noise_eta, high_noise_sample_method);
        LOG_INFO("sampling(high noise) using %s method", sampling_methods_str[high_noise_sample_method]);
    }
}

std::vector<float> make_hires_sigma_schedule(const PipelineContext& ctx, const sd_hires_params_t& hires,
                                             const sd_sample_params_t& sample, sample_method_t method,
                                             int base_steps, int image_seq_len, int* step_count) {
    if (step_count != nullptr) *step_count = 0;
    if (hires.custom_sigmas_count >= 1 && hires.custom_sigmas != nullptr) {
        if (step_count != nullptr) *step_count = hires.custom_sigmas_count - 1;
        return std::vector<float>(hires.custom_sigmas, hires.custom_sigmas + hires.custom_sigmas_count);
    }
    const int steps = std::max(hires.steps > 0 ? hires.steps : base_steps, 1);
    const int total = std::max(static_cast<int>(static_cast<double>(steps) / hires.denoising_strength), 1);
    scheduler_t scheduler = sample.scheduler;
    if (scheduler == SCHEDULER_COUNT) scheduler = default_scheduler(&ctx, method);
    const std::vector<float> full = ctx.denoiser->get_sigmas(static_cast<uint32_t>(total), image_seq_len, scheduler,
                                                             schedule_model(ctx, sample, 0, image_seq_len),
                                                             sample.extra_sample_args);
    size_t k = static_cast<size_t>(hires.denoising_strength * static_cast<float>(total));
    if (k >= static_cast<size_t>(total)) k = static_cast<size_t>(total) - 1;
    if (step_count != nullptr) *step_count = total;
    if (full.size() <= k + 2) return full;
    return std::vector<float>(full.end() - static_cast<std::ptrdiff_t>(k + 2), full.end());
}

}  // namespace sd::pipeline
