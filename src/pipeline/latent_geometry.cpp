#include "pipeline/latent_geometry.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"
#include "pipeline/backend_fit.h"

namespace sd::pipeline {

int max_ref_images(SDVersion v) {
    switch (v) {
        case VERSION_SD1_PIX2PIX:
        case VERSION_SDXL_PIX2PIX:
            return 1;
        case VERSION_SD1:
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_TINY_UNET:
        case VERSION_SD2:
        case VERSION_SD2_INPAINT:
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_512_DS:
        case VERSION_SDXS_09:
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
        case VERSION_SD3:
        case VERSION_PIXART:
        case VERSION_ERNIE_IMAGE:
        case VERSION_LENS:
        case VERSION_IDEOGRAM4:
        case VERSION_MINIT2I:
        case VERSION_ESRGAN:
            return 0;
        default:
            return SD_MAX_REF_IMAGES;
    }
}

bool is_ref_edit_kind(SDVersion v) {
    switch (v) {
        case VERSION_FLUX:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_Z_IMAGE:
        case VERSION_BOOGU_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_MAGE_FLOW:
            return true;
        default:
            return false;
    }
}

int get_latent_channel(SDVersion v) {
    switch (v) {
        case VERSION_CHROMA_RADIANCE:
        case VERSION_HIDREAM_O1:
        case VERSION_MINIT2I:
        case VERSION_PID:
        case VERSION_SENSENOVA_U1_5:
            return 3;
        case VERSION_SD3:
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_S2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_ANIMA:
        case VERSION_Z_IMAGE:
        case VERSION_BOOGU_IMAGE:
        case VERSION_OVIS_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_KREA2:
        case VERSION_MING_IMAGE:
            return 16;
        case VERSION_MINIMAX_H3:
            return 24;
        case VERSION_HUNYUAN_VIDEO:
            return 32;
        case VERSION_WAN2_2_TI2V:
            return 48;
        case VERSION_QWEN_IMAGE_2_1:
            return 64;
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_LTXAV:
        case VERSION_ERNIE_IMAGE:
        case VERSION_LENS:
        case VERSION_IDEOGRAM4:
        case VERSION_MAGE_FLOW:
        case VERSION_LLADA_IMAGE:
            return 128;
        case VERSION_SEFI_IMAGE:
            return 144;
        default:
            return 4;
    }
}

SamplingModel sampling_model_for(SDVersion v) {
    SamplingModel m;
    m.unet = sd_version_is_unet(v);
    m.dit  = sd_version_is_dit(v);
    switch (sd_version_family(v)) {
        case ModelFamily::sd1: m.reference_levels = ReferenceLevels::sd1; break;
        case ModelFamily::sd2: m.reference_levels = ReferenceLevels::sd2; break;
        case ModelFamily::sdxl: m.reference_levels = ReferenceLevels::sdxl; break;
        case ModelFamily::svd: m.reference_levels = ReferenceLevels::svd; break;
        default: break;
    }
    if (const auto& s = sd_version_info(v).flux_shift) m.flux_shift = FluxShiftSettings{s->max_seq_len, s->max_shift, s->shift_terminal};
    // The published schedulers of the kinds whose default is the "flux" schedule (linear sigmas
    // 1 .. 1/n shifted by exp(mu)): Qwen Image's mu runs 0.5 .. 0.9 over 256 .. 8192 tokens with the
    // last level stretched to 0.02; Krea 2's 0.5 .. 1.15 over 256 .. 6400; Z-Image keeps shift 3.
    switch (v) {
        case VERSION_QWEN_IMAGE: m.flux_shift = FluxShiftSettings{8192, 0.9f, 0.02f}; break;
        case VERSION_KREA2: m.flux_shift = FluxShiftSettings{6400, 1.15f, 0.0f}; break;
        case VERSION_Z_IMAGE: m.flux_shift = FluxShiftSettings{4096, std::log(3.0f), 0.0f, std::log(3.0f)}; break;
        default: break;
    }
    switch (v) {
        case VERSION_SD3:
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_OVIS_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_KREA2:
        case VERSION_Z_IMAGE: m.token_patch = 2; break;   // 2 x 2 cells of an 8x latent per token
        case VERSION_CHROMA_RADIANCE: m.token_patch = 16; break;  // 16 x 16 pixels per token
        default: break;
    }
    return m;
}

int get_vae_scale_factor(const PipelineContext& ctx) {
    if (ctx.version == VERSION_PID) return 1;
    GGML_ASSERT(ctx.first_stage_model != nullptr);
    return ctx.first_stage_model->get_scale_factor();
}

int get_diffusion_model_down_factor(SDVersion v) {
    if (v <= VERSION_SVD || v == VERSION_ESRGAN || v >= VERSION_COUNT) return 8;
    switch (v) {
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE_2_1:
        case VERSION_MINIMAX_H3:
        case VERSION_PIXART:
        case VERSION_MING_IMAGE:
            return 2;
        case VERSION_SENSENOVA_U1_5:
            return 32;
        default:
            return 1;
    }
}

int get_image_channels(SDVersion v) {
    return (v == VERSION_QWEN_IMAGE_LAYERED || v == VERSION_QWEN_IMAGE_2_1 || v == VERSION_MING_IMAGE) ? 4 : 3;
}

int get_image_seq_len(const PipelineContext& ctx, int width, int height) {
    if (ctx.version == VERSION_PID) return width * height;
    const int f = ctx.first_stage_model->get_scale_factor();
    return (width / f) * (height / f);
}

namespace {

enum class FrameRule { none, wan, ltx, minimax };

FrameRule frame_rule(SDVersion v) {
    switch (v) {
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_HUNYUAN_VIDEO:
            return FrameRule::wan;
        case VERSION_LTXAV:
            return FrameRule::ltx;
        case VERSION_MINIMAX_H3:
            return FrameRule::minimax;
        default:
            return FrameRule::none;
    }
}

}  // namespace

int video_frames_to_latent_frames(SDVersion v, int n) {
    switch (frame_rule(v)) {
        case FrameRule::wan: return (n - 1) / 4 + 1;
        case FrameRule::ltx: return (n - 1) / 8 + 1;
        case FrameRule::minimax: return n > 5 ? (n - 5) / 17 * 5 + 2 : 2;
        default: return n;
    }
}

int latent_frames_to_video_frames(SDVersion v, int m) {
    switch (frame_rule(v)) {
        case FrameRule::wan: return m <= 0 ? m : 4 * m - 3;
        case FrameRule::ltx: return m <= 0 ? m : 8 * m - 7;
        case FrameRule::minimax: return m <= 0 ? m : (m > 2 ? (m - 2) / 5 * 17 + 5 : 5);
        default: return m;
    }
}

int align_video_frames(SDVersion v, int n) {
    switch (frame_rule(v)) {
        case FrameRule::wan: {
            const int a = (n - 1) / 4 + 1;
            return a >= 1 ? 4 * a - 3 : a;
        }
        case FrameRule::ltx: {
            const int a = (n - 1) / 8 + 1;
            return a >= 1 ? 8 * a - 7 : a;
        }
        case FrameRule::minimax: {
            const int m = std::max(n, 5);
            return 5 + (m - 5 + 16) / 17 * 17;
        }
        default: return n;
    }
}

sd::Tensor<float> generate_init_latent(const PipelineContext& ctx, int width, int height, int frames, bool video) {
    int64_t w = width, h = height, c = 3, f = frames;
    if (ctx.version != VERSION_PID) {
        const int scale = ctx.first_stage_model->get_scale_factor();
        w = width / scale;
        h = height / scale;
        f = video_frames_to_latent_frames(ctx.version, frames);
        c = get_latent_channel(ctx.version);
    }
    if (video) return sd::Tensor<float>({w, h, f, c, 1});
    return sd::Tensor<float>({w, h, c, 1});
}

sd::Tensor<float> encode_to_vae_latents(PipelineContext& ctx, const sd::Tensor<float>& picture) {
    sd_tiling_params_t tiling = ctx.vae_tiling_params;
    sd::Tensor<float> moments =
        ctx.first_stage_model->encode(ctx.n_threads, picture, tiling, ctx.circular_x, ctx.circular_y);
    if (moments.empty()) return {};
    return ctx.first_stage_model->moments_to_latents(moments, ctx.rng);
}

sd::Tensor<float> encode_first_stage(PipelineContext& ctx, const sd::Tensor<float>& picture) {
    sd::Tensor<float> z = encode_to_vae_latents(ctx, picture);
    if (z.empty()) return {};
    if (ctx.version != VERSION_SD1_PIX2PIX) z = ctx.first_stage_model->vae_to_diffusion_latents(z);
    return z;
}

sd::Tensor<float> decode_first_stage(PipelineContext& ctx, const sd::Tensor<float>& latent, bool video) {
    if (ctx.version == VERSION_MINIT2I || ctx.version == VERSION_PID) {
        return sd::ops::clamp((latent + 1.0f) * 0.5f, 0.0f, 1.0f);
    }
    VAE& vae                  = *ctx.first_stage_model;
    const sd::Tensor<float> z = vae.add_decode_noise(vae.diffusion_to_vae_latents(latent), ctx.rng);
    if (z.empty()) return {};  // the conversion logged why
    sd_tiling_params_t tiling = vae.adjust_tiling_params(ctx.vae_tiling_params);
    const bool temporal_ok = video && z.dim() == 5 && z.shape()[2] >= 2 &&
                             vae.supports_temporal_tiling(VAETemporalDirection::Decode);
    for (;;) {
        int tw = static_cast<int>(z.shape()[0]), th = static_cast<int>(z.shape()[1]);
        if (tiling.enabled) {
            float overlap = 0.0f;
            if (!vae.resolve_tile_sizes(tw, th, overlap, tiling, z.shape()[0], z.shape()[1])) return {};
        }
        sd::Tensor<float> picture = vae.decode(ctx.n_threads, z, tiling, video, ctx.circular_x, ctx.circular_y, false);
        if (!picture.empty()) return picture;
        if (!sd::backend_fit::prepare_vae_decode_retry_tiling(tiling, temporal_ok,
                                                              static_cast<ggml_status>(vae.last_status), tw, th,
                                                              vae.get_scale_factor())) {
            return picture;
        }
    }
}

bool is_flow_denoiser(const PipelineContext& ctx) {
    return dynamic_cast<DiscreteFlowDenoiser*>(ctx.denoiser.get()) != nullptr;
}

void set_flow_shift(PipelineContext& ctx, float shift) {
    auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(ctx.denoiser.get());
    if (flow == nullptr) return;
    float s = std::isinf(shift) && shift > 0 ? ctx.default_flow_shift : shift;
    // Neither the request nor the kind gives a shift: keep the denoiser's own instead of +infinity,
    // which the shifted conversions cannot use.
    if (std::isinf(s)) s = flow->shift;
    flow->shift    = s;
    ctx.flow_shift = s;
}

void apply_circular_axes(PipelineContext& ctx, bool x, bool y) {
    ctx.circular_x = x;
    ctx.circular_y = y;
    for (auto* runner : {ctx.diffusion_model.get(), ctx.high_noise_diffusion_model.get()}) {
        if (runner == nullptr) continue;
        runner->circular_pad_x = x;
        runner->circular_pad_y = y;
    }
    if (ctx.control_net) ctx.control_net->set_circular_axes(x, y);
    if (x || y) {
        LOG_INFO("Using circular padding for convolutions (x=%s, y=%s)", x ? "true" : "false", y ? "true" : "false");
    }
}

VaeCircularScope::VaeCircularScope(PipelineContext& ctx, const sd_tiling_params_t& tiling, int width, int height)
    : ctx_(ctx), saved_x_(ctx.circular_x), saved_y_(ctx.circular_y) {
    VAE* vaes[] = {ctx.first_stage_model.get(), ctx.preview_vae.get()};
    if (!tiling.enabled) {
        for (VAE* v : vaes) {
            if (v == nullptr) continue;
            v->circular_pad_x = ctx.circular_x;
            v->circular_pad_y = ctx.circular_y;
        }
        return;
    }
    if (ctx.first_stage_model == nullptr) return;
    const int f          = get_vae_scale_factor(ctx);
    const int64_t lw     = width / f, lh = height / f;
    int tx = 0, ty = 0;
    float overlap = 0.0f;
    if (!ctx.first_stage_model->resolve_tile_sizes(tx, ty, overlap, tiling, lw, lh)) return;
    const bool whole_x = tx >= lw, whole_y = ty >= lh;
    for (VAE* v : vaes) {
        if (v == nullptr) continue;
        v->circular_pad_x = whole_x ? ctx.circular_x : false;
        v->circular_pad_y = whole_y ? ctx.circular_y : false;
    }
    if (whole_x) ctx.circular_x = false;
    if (whole_y) ctx.circular_y = false;
}

VaeCircularScope::~VaeCircularScope() {
    ctx_.circular_x = saved_x_;
    ctx_.circular_y = saved_y_;
}

}  // namespace sd::pipeline
