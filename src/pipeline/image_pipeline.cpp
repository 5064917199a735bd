#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "conditioning/sensenova_conditioner.h"
#include "core/backend/system_info.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "model/diffusion/z_image.h"
#include "pipeline/image.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/ref_image_params.h"
#include "pipeline/sample_run.h"
#include "runtime/image_convert.h"
#include "runtime/image_preprocessor.h"

namespace sd::pipeline {
namespace {

bool refused_kind(SDVersion v) {
    switch (v) {
        case VERSION_SVD:
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_HUNYUAN_VIDEO:
        case VERSION_LTXAV:
        case VERSION_MINIMAX_H3:
            return true;
        default:
            return false;
    }
}

const char* hires_upscaler_name(int v) {
    static const char* const names[] = {"None", "Latent", "Latent (nearest)", "Latent (nearest-exact)",
                                        "Latent (antialiased)", "Latent (bicubic)", "Latent (bicubic antialiased)",
                                        "Lanczos", "Nearest", "Model"};
    return v >= 0 && v < SD_HIRES_UPSCALER_COUNT ? names[v] : "NONE";
}

bool has_ref_pictures(const sd_img_gen_params_t& p) {
    if (p.ref_images == nullptr) return false;
    for (int i = 0; i < p.ref_images_count; ++i) {
        if (p.ref_images[i].data != nullptr && p.ref_images[i].width > 0 && p.ref_images[i].height > 0) return true;
    }
    return false;
}

// A network's output that holds NaN or infinite values ends the request: drawing on from it gives a
// picture of noise bytes that looks like a result. `what` names the output, `network` its maker.
bool finite_output(const sd::Tensor<float>& t, const char* network, const char* what, bool infinities_too = true) {
    const float* v = t.data();
    for (int64_t i = 0, n = t.numel(); i < n; ++i) {
        if (std::isnan(v[i]) || (infinities_too && std::isinf(v[i]))) {
            LOG_ERROR("the %s produced %s values in %s: its weights are damaged or do not suit this model", network,
                      std::isnan(v[i]) ? "NaN" : "infinite", what);
            return false;
        }
    }
    return true;
}

double seconds_since(int64_t t0) { return (ggml_time_ms() - t0) / 1000.0; }

// The request's step count and size against the interface's bounds, and the memory its pictures
// take at the very least (the decoded picture as floats twice over and as bytes) against what the
// system has free; each refusal is one error line.
bool request_within_bounds(const ImageGenParams& p) {
    const sd_sample_params_t& s = p.sample_params;
    const int64_t steps = s.custom_sigmas_count > 0 && s.custom_sigmas != nullptr
                              ? static_cast<int64_t>(s.custom_sigmas_count) - 1
                              : static_cast<int64_t>(s.sample_steps);
    if (steps < 1 || steps > SD_MAX_SAMPLE_STEPS) {
        LOG_ERROR("the number of sampling steps must be from 1 to %d, not %lld", SD_MAX_SAMPLE_STEPS,
                  static_cast<long long>(steps));
        return false;
    }
    if (p.width < 1 || p.height < 1 || p.width > SD_MAX_IMAGE_SIDE || p.height > SD_MAX_IMAGE_SIDE) {
        LOG_ERROR("the picture size %dx%d is outside 1 to %d pixels a side", p.width, p.height, SD_MAX_IMAGE_SIDE);
        return false;
    }
    const int64_t batch = std::max(p.batch_count, 1);
    const uint64_t bytes = static_cast<uint64_t>(p.width) * static_cast<uint64_t>(p.height) *
                           static_cast<uint64_t>(batch) * (3u * sizeof(float) * 2u + 3u);
    const int64_t available = sd_available_ram_bytes();
    if (available >= 0 && bytes > static_cast<uint64_t>(available)) {
        const auto [need, left] = memory_amounts(bytes, static_cast<uint64_t>(available));
        LOG_ERROR("a %dx%d picture needs at least %s of memory, but only %s are free", p.width, p.height, need.c_str(),
                  left.c_str());
        return false;
    }
    return true;
}

SDCondition encode(PipelineContext& ctx, const ConditionerParams& p) {
    if (ctx.get_learned_condition) return ctx.get_learned_condition(p);
    if (!ctx.cond_stage_model) return {};
    return ctx.cond_stage_model->get_learned_condition(ctx.n_threads, p);
}

void seed_generators(PipelineContext& ctx, int64_t seed) {
    if (ctx.rng) ctx.rng->manual_seed(static_cast<uint64_t>(seed));
    if (ctx.sampler_rng && ctx.sampler_rng != ctx.rng) ctx.sampler_rng->manual_seed(static_cast<uint64_t>(seed));
}

}  // namespace

sd::Tensor<float> hires_upscale_latent(PipelineContext& ctx, const sd::Tensor<float>& latent,
                                       const GenerationRequest& request, HiresImageUpscaler* upscaler) {
    if (ctx.load_cancel_mode() == SD_CANCEL_ALL) {
        LOG_ERROR("cancelling hires latent upscale");
        return {};
    }
    const int kind      = static_cast<int>(request.hires.upscaler);
    const char* name    = hires_upscaler_name(kind);
    const int tw = request.hires.target_width, th = request.hires.target_height;
    using Mode = sd::ops::InterpolateMode;
    if (kind >= SD_HIRES_UPSCALER_LATENT && kind <= SD_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED) {
        if (latent.dim() < 2) {
            LOG_ERROR("latent has invalid shape for hires upscale");
            return {};
        }
        std::vector<int64_t> shape = latent.shape();
        shape[0]                   = tw / request.vae_scale_factor;
        shape[1]                   = th / request.vae_scale_factor;
        LOG_INFO("hires %s upscale %lldx%lld -> %lldx%lld", name, static_cast<long long>(latent.shape()[0]),
                 static_cast<long long>(latent.shape()[1]), static_cast<long long>(shape[0]),
                 static_cast<long long>(shape[1]));
        static const Mode modes[]     = {Mode::Bilinear, Mode::Nearest, Mode::NearestExact,
                                         Mode::Bilinear, Mode::Bicubic, Mode::Bicubic};
        static const bool antialias[] = {false, false, false, true, false, true};
        const int i                   = kind - SD_HIRES_UPSCALER_LATENT;
        return sd::ops::interpolate(latent, shape, modes[i], false, antialias[i]);
    }
    if (kind < SD_HIRES_UPSCALER_LATENT || kind > SD_HIRES_UPSCALER_MODEL) {
        LOG_ERROR("unsupported hires upscaler '%s'", name);
        return {};
    }
    if (kind == SD_HIRES_UPSCALER_MODEL && upscaler == nullptr) {
        LOG_ERROR("hires model upscaler context is null");
        return {};
    }
    const sd::Tensor<float> picture = decode_first_stage(ctx, latent, false);
    if (picture.empty()) {
        LOG_ERROR("decode_first_stage failed before hires %s upscale", name);
        return {};
    }
    if (ctx.load_cancel_mode() == SD_CANCEL_ALL) {
        LOG_ERROR("cancelling hires image upscale");
        return {};
    }
    sd::Tensor<float> up;
    std::vector<int64_t> target = picture.shape();
    target[0]                   = tw;
    target[1]                   = th;
    if (kind == SD_HIRES_UPSCALER_MODEL) {
        up = upscaler->upscale_tensor(picture);
        if (up.empty()) {
            LOG_ERROR("hires model upscale failed");
            return {};
        }
        if (up.shape()[0] != tw || up.shape()[1] != th) {
            target[2] = up.shape()[2];
            target[3] = up.shape()[3];
            up        = sd::ops::interpolate(up, target, Mode::Nearest);
        }
    } else {
        LOG_INFO("hires %s image upscale %lldx%lld -> %dx%d", name, static_cast<long long>(picture.shape()[0]),
                 static_cast<long long>(picture.shape()[1]), tw, th);
        up = sd::ops::clamp(
            sd::ops::interpolate(picture, target, kind == SD_HIRES_UPSCALER_LANCZOS ? Mode::Lanczos : Mode::Nearest),
            0.0f, 1.0f);
    }
    if (ctx.load_cancel_mode() == SD_CANCEL_ALL) {
        LOG_ERROR("cancelling hires latent encode");
        return {};
    }
    sd::Tensor<float> z = encode_first_stage(ctx, up);
    if (z.empty()) LOG_ERROR("encode_first_stage failed after hires %s upscale", name);
    return z;
}

sd_image_t* decode_image_latents(PipelineContext& ctx, const GenerationRequest& request,
                                 const std::vector<sd::Tensor<float>>& latents, int* count) {
    if (count != nullptr) *count = 0;
    if (latents.empty()) {
        LOG_ERROR("no latent images to decode");
        return nullptr;
    }
    if (latents.size() > static_cast<size_t>(std::max(request.batch_count, 0))) {
        LOG_ERROR("expected at most %d latents, got %zu", request.batch_count, latents.size());
        return nullptr;
    }
    if (latents.size() < static_cast<size_t>(request.batch_count)) {
        LOG_INFO("decoding %zu/%d latents", latents.size(), request.batch_count);
    } else {
        LOG_INFO("decoding %zu latents", latents.size());
    }
    const int64_t t0 = ggml_time_ms();
    std::vector<sd::Tensor<float>> pictures;
    bool cancelled = false;
    for (size_t i = 0; i < latents.size() && !cancelled; ++i) {
        const int64_t t1            = ggml_time_ms();
        const sd::Tensor<float>& z  = latents[i];
        auto cancel_check           = [&]() {
            if (ctx.load_cancel_mode() != SD_CANCEL_ALL) return false;
            LOG_ERROR("cancelling latent decodings");
            cancelled = true;
            return true;
        };
        if (cancel_check()) break;
        if (ctx.version == VERSION_QWEN_IMAGE_LAYERED) {
            const int layers = request.qwen_image_layers;
            if (z.dim() < 5 || z.shape()[2] < layers + 1) {
                LOG_ERROR("qwen image layered expected at least %d latent layers, got shape dim=%d", layers + 1,
                          static_cast<int>(z.dim()));
                return nullptr;
            }
            for (int l = 0; l <= layers; ++l) {
                if (cancel_check()) break;
                sd::Tensor<float> layer = sd::ops::slice(z, 2, l, l + 1);
                layer.squeeze_(2);
                sd::Tensor<float> picture = decode_first_stage(ctx, layer, false);
                if (picture.empty()) {
                    LOG_ERROR("decode_first_stage failed for latent %zu layer %d", i + 1, l + 1);
                    return nullptr;
                }
                pictures.push_back(std::move(picture));
            }
        } else if (ctx.animatediff_frames > 1 && z.dim() >= 4 && z.shape()[3] == ctx.animatediff_frames) {
            for (int fr = 0; fr < ctx.animatediff_frames; ++fr) {
                if (cancel_check()) break;
                sd::Tensor<float> picture = decode_first_stage(ctx, sd::ops::slice(z, 3, fr, fr + 1), false);
                if (picture.empty()) {
                    LOG_ERROR("decode_first_stage failed for AnimateDiff frame %d/%d", fr + 1, ctx.animatediff_frames);
                    return nullptr;
                }
                pictures.push_back(std::move(picture));
            }
        } else {
            sd::Tensor<float> picture = decode_first_stage(ctx, z, false);
            if (picture.empty()) {
                LOG_ERROR("decode_first_stage failed for latent %lld", static_cast<long long>(i + 1));
                return nullptr;
            }
            pictures.push_back(std::move(picture));
        }
        if (!cancelled) LOG_INFO("latent %zu decoded, taking %.2fs", i + 1, seconds_since(t1));
    }
    LOG_INFO("decode_first_stage completed, taking %.2fs", seconds_since(t0));
    for (const sd::Tensor<float>& picture : pictures) {
        if (!finite_output(picture, "autoencoder", "the decoded picture")) return nullptr;
    }
    if (pictures.empty()) {
        LOG_ERROR("%s", cancelled ? "cancelled before any latent images were decoded" : "no decoded images");
        return nullptr;
    }
    auto* images = static_cast<sd_image_t*>(std::calloc(pictures.size(), sizeof(sd_image_t)));
    if (images == nullptr) return nullptr;
    for (size_t i = 0; i < pictures.size(); ++i) images[i] = tensor_to_sd_image(pictures[i], 0);
    if (count != nullptr) *count = static_cast<int>(pictures.size());
    return images;
}

bool generate_image(PipelineContext* ctx_ptr, const ImageGenParams* params_ptr, sd_image_t** images_out,
                    int* count_out) {
    if (images_out != nullptr) *images_out = nullptr;
    if (count_out != nullptr) *count_out = 0;
    if (ctx_ptr == nullptr || params_ptr == nullptr) return false;
    PipelineContext& ctx = *ctx_ptr;
    if (refused_kind(ctx.version)) {
        LOG_ERROR("%s cannot be run with generate_image(); use generate_video() or --mode vid_gen in the CLI",
                  model_version_to_str[ctx.version]);
        return false;
    }
    if (!request_within_bounds(*params_ptr)) return false;
    if (ctx.version == VERSION_Z_IMAGE && has_ref_pictures(params_ptr->pictures)) {
        // Refused before the pictures, the prompt and any weights are touched.
        LOG_ERROR("%s", ZImage::kNoReferencePictures);
        return false;
    }
    // The preprocessor may rewrite the pictures of its own copy of the record; a kind that reads no
    // reference pictures is not given any.
    ImageGenParams params = *params_ptr;
    const int max_refs    = max_ref_images(ctx.version);
    if (params.pictures.ref_images_count > max_refs) {
        if (max_refs > 0) {
            LOG_ERROR("%s takes at most %d reference pictures, not %d", model_version_to_str[ctx.version], max_refs,
                      params.pictures.ref_images_count);
            return false;
        }
        LOG_WARN("%s takes no reference pictures; the %d given are left out", model_version_to_str[ctx.version],
                 params.pictures.ref_images_count);
        params.pictures.ref_images       = nullptr;
        params.pictures.ref_images_count = 0;
    }
    ctx.cancel_mode.store(SD_CANCEL_NONE, std::memory_order_release);
    const int64_t t0      = ggml_time_ms();
    ctx.vae_tiling_params = params.vae_tiling_params;
    GenerationRequest request(ctx, params);

    sd::ImagePreprocessor preprocessor(params.pictures.preprocess_rules);
    if (!preprocessor.prepare_inputs(params.pictures, request.width, request.height)) return false;
    if (ctx.compute_ip_adapter_tokens) {
        ctx.compute_ip_adapter_tokens(params.pictures.ip_adapter_image, params.ip_adapter_strength);
    }

    LOG_INFO("generate_image %dx%d", request.width, request.height);
    seed_generators(ctx, request.seed);
    set_flow_shift(ctx, params.sample_params.flow_shift);
    if (ctx.apply_loras && !ctx.apply_loras(params.loras, params.lora_count)) return false;
    apply_circular_axes(ctx, params.circular_x, params.circular_y);
    const RefImageParams ref_params = resolve_ref_image_params(ctx.version, params.ref_image_args);
    VaeCircularScope circular_scope(ctx, params.vae_tiling_params, request.width, request.height);
    SamplePlan plan(ctx, params, request);

    std::optional<PreparedLatents> prepared = prepare_image_latents(ctx, params, request, plan, ref_params);
    if (!prepared) return false;
    if (!finite_output(prepared->init_latent, "autoencoder", "the latent of the initial picture")) return false;
    for (const sd::Tensor<float>& latent : prepared->ref_latents) {
        if (!finite_output(latent, "autoencoder", "the latent of a reference picture")) return false;
    }

    ConditionerParams cp;
    cp.text             = request.prompt;
    cp.clip_skip        = request.clip_skip;
    cp.width            = request.width;
    cp.height           = request.height;
    cp.ref_images       = ref_params.pass_to_vlm ? &prepared->ref_images : nullptr;
    cp.ref_image_params = ref_params;
    if (ctx.prepare_extensions) {
        ctx.prepare_extensions(params.pictures.pm_params, params.pulid_params, cp, plan.total_steps);
    }

    const int64_t t_cond = ggml_time_ms();
    PromptConditions conds;
    conds.cond = encode(ctx, cp);
    if (conds.cond.empty()) {
        LOG_ERROR("failed to encode prompt");
        return false;
    }
    // Masks may hold infinities on purpose; the encoder's states never hold NaN.
    if (!finite_output(conds.cond.context, "text encoder", "the prompt's conditioning", false)) return false;
    if (conds.cond.concat.empty() && ref_params.pass_to_dit) conds.cond.concat = prepared->concat_latent;
    const bool sdxl = sd_version_is_sdxl(ctx.version);
    if (request.use_uncond || request.high_noise_use_uncond) {
        if (ctx.version == VERSION_MINIT2I) {
            conds.uncond.context = conds.cond.context;
            conds.uncond.vector  = sd::Tensor<float>(conds.cond.vector.shape());
        } else if (ctx.version == VERSION_IDEOGRAM4) {
            // No context and a pooled vector: the network's unconditional pass (its ".uncond" copy).
            conds.uncond.vector = sd::Tensor<float>(std::vector<float>{1.0f});
        } else if (ctx.version == VERSION_MING_IMAGE) {
            conds.uncond.context = sd::Tensor<float>(conds.cond.context.shape());
            for (const auto& t : conds.cond.extra_tensors2) conds.uncond.extra_tensors2.emplace_back(t.shape());
        } else {
            ConditionerParams np = cp;
            np.text              = request.negative_prompt;
            np.zero_out_masked   = sdxl && request.negative_prompt.empty();
            if (ctx.version == VERSION_LLADA_IMAGE) np.ref_images = nullptr;
            auto* sensenova = ctx.version == VERSION_SENSENOVA_U1_5
                                  ? dynamic_cast<SenseNovaU1Conditioner*>(ctx.cond_stage_model.get())
                                  : nullptr;
            conds.uncond = sensenova != nullptr ? SenseNovaU1Conditioner::encode_query(*sensenova, np, true)
                                                : encode(ctx, np);
            if (conds.uncond.empty()) {
                LOG_ERROR("failed to encode negative prompt");
                return false;
            }
        }
        if (conds.uncond.concat.empty() && ref_params.pass_to_dit) conds.uncond.concat = prepared->concat_latent;
    }
    if (request.use_img_uncond) {
        const bool edit_with_refs = is_ref_edit_kind(ctx.version) && !prepared->ref_images.empty();
        if (!(request.use_uncond || request.high_noise_use_uncond) || edit_with_refs) {
            static const std::vector<sd::Tensor<float>> kNoRefs;
            ConditionerParams ip = cp;
            ip.text              = request.negative_prompt;
            ip.zero_out_masked   = sdxl && request.negative_prompt.empty();
            if (edit_with_refs) ip.ref_images = &kNoRefs;
            conds.img_cond = encode(ctx, ip);
            if (conds.img_cond.empty()) {
                LOG_ERROR("failed to encode image guidance prompt");
                return false;
            }
            if (conds.img_cond.concat.empty() && ref_params.pass_to_dit) {
                conds.img_cond.concat = prepared->img_cond_concat_latent;
            }
        } else {
            conds.img_cond.context = conds.uncond.context;
            conds.img_cond.vector  = conds.uncond.vector;
            conds.img_cond.concat  = prepared->img_cond_concat_latent;
        }
    }
    LOG_INFO("get_learned_condition completed, taking %.2fs", seconds_since(t_cond));
    if (ctx.cond_stage_model) ctx.cond_stage_model->runner_end();

    SampleRequest base;
    base.diffusion_model       = ctx.diffusion_model;
    base.inverse_noise_scaling = true;
    base.init_latent           = prepared->init_latent;
    base.cond                  = &conds.cond;
    base.uncond                = &conds.uncond;
    base.img_cond              = &conds.img_cond;
    base.control_hint          = prepared->control_image;
    base.control_strength      = request.control_strength;
    base.guidance              = request.guidance;
    base.eta                   = plan.eta;
    base.shifted_timestep      = request.shifted_timestep;
    base.method                = plan.sample_method;
    base.is_flow               = is_flow_denoiser(ctx);
    base.extra_sample_args     = plan.extra_sample_args;
    base.sigmas                = plan.sigmas;
    base.ref_latents           = prepared->ref_latents;
    base.ref_image_params      = ref_params;
    base.denoise_mask          = prepared->denoise_mask;
    base.fps                   = static_cast<float>(request.fps);
    base.cache_params          = request.cache_params;
    base.preview_last_step     = true;

    std::vector<sd::Tensor<float>> latents;
    const int64_t t_sample = ggml_time_ms();
    for (int i = 0; i < request.batch_count; ++i) {
        const int mode = ctx.load_cancel_mode();
        if (mode == SD_CANCEL_NEW_ONLY) {
            LOG_INFO("cancelling new latent generation, returning %zu/%d completed latents", latents.size(),
                     request.batch_count);
            break;
        }
        if (mode == SD_CANCEL_ALL) {
            LOG_ERROR("cancelling generation");
            return false;
        }
        const int64_t seed = request.seed + i;
        LOG_INFO("generating image: %i/%i - seed %lld", i + 1, request.batch_count, static_cast<long long>(seed));
        seed_generators(ctx, seed);
        const int64_t t1 = ggml_time_ms();
        SampleRequest run = base;
        run.noise         = sd::randn(prepared->init_latent.shape(), ctx.rng);
        sd::Tensor<float> latent = sample(ctx, run);
        if (latent.empty()) {
            LOG_ERROR("sampling for image %d/%d failed after %.2fs", i + 1, request.batch_count, seconds_since(t1));
            return false;
        }
        if (!finite_output(latent, "diffusion network", "the sampled latent")) return false;
        LOG_INFO("sampling completed, taking %.2fs", seconds_since(t1));
        latents.push_back(std::move(latent));
    }
    LOG_INFO("generating %zu latent images completed, taking %.2fs", latents.size(), seconds_since(t_sample));
    if (latents.empty()) {
        LOG_ERROR("no latent images generated");
        return false;
    }

    if (request.hires.enabled && request.hires.target_width > 0) {
        if (ctx.load_cancel_mode() == SD_CANCEL_ALL) {
            LOG_ERROR("cancelling generation before hires fix");
            return false;
        }
        const int64_t t_hires = ggml_time_ms();
        LOG_INFO("hires fix: upscaling to %dx%d", request.hires.target_width, request.hires.target_height);
        std::unique_ptr<HiresImageUpscaler> upscaler;
        if (request.hires.upscaler == SD_HIRES_UPSCALER_MODEL) {
            if (ctx.load_cancel_mode() == SD_CANCEL_ALL) {
                LOG_ERROR("cancelling generation before hires model load");
                return false;
            }
            LOG_INFO("hires fix: loading model upscaler from '%s'", request.hires.model_path);
            if (ctx.make_hires_upscaler) {
                upscaler = ctx.make_hires_upscaler(ctx.n_threads, false, request.hires.upscale_tile_size);
            }
            if (!upscaler || !upscaler->load_from_file(request.hires.model_path, ctx.n_threads)) {
                LOG_ERROR("load hires model upscaler failed");
                return false;
            }
        }
        int hires_steps = 0;
        const std::vector<float> sigmas = make_hires_sigma_schedule(
            ctx, request.hires, params.sample_params, plan.sample_method, plan.sample_steps,
            get_image_seq_len(ctx, request.hires.target_width, request.hires.target_height), &hires_steps);
        LOG_INFO("hires fix: scheduler_steps=%d, denoising_strength=%.2f, sigma_sched_size=%zu%s", hires_steps,
                 request.hires.denoising_strength, sigmas.size(),
                 request.hires.custom_sigmas_count > 0 ? ", custom_sigmas=true" : "");
        std::vector<sd::Tensor<float>> hires_latents;
        for (size_t i = 0; i < latents.size(); ++i) {
            if (ctx.load_cancel_mode() == SD_CANCEL_ALL) {
                LOG_ERROR("cancelling generation during hires fix");
                return false;
            }
            const int64_t t1 = ggml_time_ms();
            seed_generators(ctx, request.seed + static_cast<int64_t>(i));
            sd::Tensor<float> up = hires_upscale_latent(ctx, latents[i], request, upscaler.get());
            if (up.empty()) return false;
            SampleRequest run    = base;
            run.init_latent      = up;
            run.noise            = sd::randn_like(up, ctx.rng);
            run.sigmas           = sigmas;
            run.preview_last_step = false;
            run.denoise_mask     = {};
            if (!prepared->denoise_mask.empty()) {
                run.denoise_mask = sd::ops::interpolate(prepared->denoise_mask, {up.shape()[0], up.shape()[1], 1, 1},
                                                        sd::ops::InterpolateMode::Max);
            }
            sd::Tensor<float> latent = sample(ctx, run);
            if (latent.empty()) {
                LOG_ERROR("hires sampling for image %d/%d failed after %.2fs", static_cast<int>(i + 1),
                          static_cast<int>(latents.size()), seconds_since(t1));
                return false;
            }
            if (!finite_output(latent, "diffusion network", "the sampled latent")) return false;
            LOG_INFO("hires sampling %d/%d completed, taking %.2fs", static_cast<int>(i + 1),
                     static_cast<int>(latents.size()), seconds_since(t1));
            hires_latents.push_back(std::move(latent));
        }
        LOG_INFO("hires fix completed, taking %.2fs", seconds_since(t_hires));
        latents = std::move(hires_latents);
    }

    int count           = 0;
    sd_image_t* images  = decode_image_latents(ctx, request, latents, &count);
    if (images == nullptr) return false;
    LOG_INFO("generate_image completed in %.2fs", seconds_since(t0));
    if (images_out == nullptr) {
        for (int i = 0; i < count; ++i) std::free(images[i].data);
        std::free(images);
    } else {
        *images_out = images;
    }
    if (count_out != nullptr) *count_out = count;
    return true;
}

}  // namespace sd::pipeline
