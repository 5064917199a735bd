#include <cmath>
#include <stdexcept>

#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "pipeline/image.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/ref_image_params.h"
#include "runtime/image_convert.h"

namespace sd::pipeline {
namespace {

bool is_inpaint_kind(SDVersion v) {
    return v == VERSION_SD1_INPAINT || v == VERSION_SD2_INPAINT || v == VERSION_SDXL_INPAINT ||
           v == VERSION_FLUX_FILL || v == VERSION_FLEX_2;
}

bool has_picture(const sd_image_t& image) { return image.data != nullptr && image.width > 0 && image.height > 0; }

// The full-resolution mask [W, H, 1, 1] as f*f channels at latent resolution.
sd::Tensor<float> mask_to_channels(const sd::Tensor<float>& mask, int64_t f) {
    const int64_t W = mask.shape()[0], H = mask.shape()[1], w = W / f, h = H / f;
    sd::Tensor<float> out({w, h, f * f, 1});
    for (int64_t c = 0; c < f * f; ++c) {
        const int64_t dx = c % f, dy = c / f;
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) out.values()[(c * h + y) * w + x] = mask.values()[(y * f + dy) * W + x * f + dx];
        }
    }
    return out;
}

}  // namespace

sd::Tensor<float> ensure_image_tensor_channels(sd::Tensor<float> image, int n) {
    if (image.empty()) return image;
    GGML_ASSERT(image.dim() == 4);
    const int64_t c = image.shape()[2];
    if (c == n) return image;
    if (n == 3 && c > 2) return sd::ops::slice(image, 2, 0, 3);
    if (n == 4 && c == 3) {
        auto s = image.shape();
        s[2]   = 1;
        return sd::ops::concat(image, sd::Tensor<float>::full(s, 1.0f), 2);
    }
    if (n == 4 && c == 1) {
        auto s = image.shape();
        s[2]   = 1;
        sd::Tensor<float> rgb = sd::ops::concat(sd::ops::concat(image, image, 2), image, 2);
        return sd::ops::concat(rgb, sd::Tensor<float>::full(s, 1.0f), 2);
    }
    char msg[96];
    std::snprintf(msg, sizeof(msg), "cannot convert image tensor from %lld to %d channels", static_cast<long long>(c), n);
    throw std::invalid_argument(msg);
}

std::optional<PreparedLatents> prepare_image_latents(PipelineContext& ctx, const ImageGenParams& params,
                                                     GenerationRequest& request, SamplePlan& plan,
                                                     const RefImageParams& refp) {
    const int64_t t0       = ggml_time_ms();
    const int channels     = get_image_channels(ctx.version);
    const SDVersion v      = ctx.version;
    const int W = request.width, H = request.height, f = request.vae_scale_factor;
    const sd_img_gen_params_t& pics = params.pictures;
    PreparedLatents out;
    auto fail = [](const char* message) -> std::optional<PreparedLatents> {
        LOG_ERROR("%s", message);
        return std::nullopt;
    };

    try {
        sd::Tensor<float> init_image;
        const bool img2img = has_picture(pics.init_image);
        if (img2img) {
            LOG_INFO("IMG2IMG");
            if (request.strength < 1.0f) {
                bool force_first = false, as_noise_level = false;
                for (const auto& [key, value] : parse_key_value_args(plan.extra_sample_args, "img2img arg")) {
                    bool* target = key == "force_first_sigma" ? &force_first
                                   : key == "strength_as_noise_level" ? &as_noise_level
                                                                      : nullptr;
                    if (target == nullptr) continue;
                    bool b = false;
                    if (parse_strict_bool(value, b)) {
                        *target = b;
                    } else {
                        LOG_WARN("ignoring invalid img2img sample arg '%s=%s'", key.c_str(), value.c_str());
                    }
                }
                const int steps = plan.sample_steps;
                size_t t_enc    = 0;
                float level     = -1.0f;
                if (as_noise_level) {
                    LOG_DEBUG("Interpreting denoise strength as relative noise level");
                    level    = ctx.denoiser->flow_sigma_to_sigma(request.strength);
                    size_t h = 0;
                    for (size_t i = 0; i < plan.sigmas.size(); ++i) {
                        if (plan.sigmas[i] <= level) {
                            h = i;
                            break;
                        }
                    }
                    if (plan.sigmas.size() >= 2) h = std::min(h, plan.sigmas.size() - 2);
                    t_enc = static_cast<size_t>(std::max(steps - 1 - static_cast<int>(h), 0));
                } else {
                    t_enc = static_cast<size_t>(std::max(0.0f, request.strength * static_cast<float>(steps)));
                    if (static_cast<int>(t_enc) >= steps) t_enc = static_cast<size_t>(std::max(steps - 1, 0));
                }
                LOG_INFO("target t_enc is %zu steps", t_enc);
                const int64_t start = std::max<int64_t>(static_cast<int64_t>(steps) - static_cast<int64_t>(t_enc) - 1, 0);
                if (start < static_cast<int64_t>(plan.sigmas.size())) {
                    plan.sigmas.erase(plan.sigmas.begin(), plan.sigmas.begin() + start);
                }
                if (level > 0 && force_first && as_noise_level && !plan.sigmas.empty()) {
                    LOG_DEBUG("force_first_sigma to %.4f (from %.4f)", level, plan.sigmas.front());
                    plan.sigmas.front() = level;
                }
                plan.sample_steps = static_cast<int32_t>(plan.sigmas.size()) - 1;
            }
            init_image = ensure_image_tensor_channels(sd_image_to_tensor(pics.init_image, W, H, true), channels);
        }
        sd::Tensor<float> mask;
        const bool has_mask = has_picture(pics.mask_image);
        if (has_mask) mask = sd::ops::round(sd_image_to_tensor(pics.mask_image, W, H, true));
        if (has_mask && mask.shape()[2] != 1) mask = sd::ops::slice(mask, 2, 0, 1);
        if (has_picture(pics.control_image)) out.control_image = sd_image_to_tensor(pics.control_image, W, H, true);
        if ((!img2img || !has_mask) && is_inpaint_kind(v)) {
            LOG_WARN("inpainting model requires both an init image and a mask image.");
        }
        if (has_mask || is_inpaint_kind(v)) {
            if (!has_mask) mask = sd::Tensor<float>::full({W, H, 1, 1}, 1.0f);
            out.denoise_mask = sd::ops::interpolate(mask, {W / f, H / f, 1, 1}, sd::ops::InterpolateMode::Max);
        } else {
            // Without a mask all is repainted; the picture-sized mask (4 bytes a pixel, a GiB at
            // 16384x16384) is made only for the inpainting kinds, which read it.
            out.denoise_mask = sd::Tensor<float>::full({W / f, H / f, 1, 1}, 1.0f);
        }

        if (!img2img) {
            const bool layered = v == VERSION_QWEN_IMAGE_LAYERED;
            out.init_latent    = generate_init_latent(ctx, W, H, layered ? request.qwen_image_layers + 1 : 1, layered);
        } else {
            out.init_latent = encode_first_stage(ctx, init_image);
            if (out.init_latent.empty()) return fail("failed to encode init image");
        }
        if (ctx.animatediff_frames > 1 && out.init_latent.dim() > 3 && out.init_latent.shape()[3] == 1) {
            sd::Tensor<float> wide = out.init_latent;
            for (int i = 1; i < ctx.animatediff_frames; ++i) wide = sd::ops::concat(wide, out.init_latent, 3);
            out.init_latent = std::move(wide);
        }
        sd::Tensor<float> control_latent;
        if (!out.control_image.empty()) {
            control_latent = encode_first_stage(ctx, ensure_image_tensor_channels(out.control_image, 3));
            if (control_latent.empty()) return fail("failed to encode control image");
        }
        for (int i = 0; i < pics.ref_images_count; ++i) {
            if (pics.ref_images == nullptr || !has_picture(pics.ref_images[i])) continue;
            out.ref_images.push_back(
                ensure_image_tensor_channels(sd_image_to_tensor(pics.ref_images[i], -1, -1, true), channels));
        }
        if (out.ref_images.empty() && (v == VERSION_SD1_PIX2PIX || v == VERSION_SDXL_PIX2PIX)) {
            LOG_WARN("This model needs at least one reference image; using an empty reference");
            out.ref_images.emplace_back(std::vector<int64_t>{W, H, channels, 1});
            request.guidance.img_cfg = request.guidance.txt_cfg;
            request.use_img_uncond   = false;
        }
        if (!out.ref_images.empty()) LOG_INFO("EDIT mode");
        if (v != VERSION_HIDREAM_O1) {
            for (size_t i = 0; i < out.ref_images.size(); ++i) {
                sd::Tensor<float> picture = out.ref_images[i];
                if (v != VERSION_PID && refp.resize_before_vae) {
                    LOG_DEBUG("auto resize ref images");
                    const int64_t w = picture.shape()[0], h = picture.shape()[1];
                    const auto [nw, nh] = ref_picture_encode_size(v, refp, W, H, w, h);
                    picture = sd::ops::interpolate(picture, {nw, nh, picture.shape()[2], picture.shape()[3]},
                                                   sd::ops::InterpolateMode::Nearest);
                    LOG_DEBUG("resize vae ref image %d from %lldx%lld to %lldx%lld", static_cast<int>(i),
                              static_cast<long long>(h), static_cast<long long>(w), static_cast<long long>(nh),
                              static_cast<long long>(nw));
                    if (v == VERSION_QWEN_IMAGE_2_1) out.ref_images[i] = picture;
                }
                sd::Tensor<float> latent = encode_first_stage(ctx, picture);
                if (latent.empty()) {
                    LOG_ERROR("failed to encode reference image %d", static_cast<int>(i));
                    return std::nullopt;
                }
                out.ref_latents.push_back(std::move(latent));
            }
        }
        if (v == VERSION_PID && out.ref_latents.empty()) return fail("PiD requires a reference image");

        if (is_inpaint_kind(v)) {
            sd::Tensor<float> masked;
            if (v == VERSION_FLEX_2) {
                masked = (1.0f - out.denoise_mask) * out.init_latent;
            } else if (!img2img) {
                masked = sd::Tensor<float>(out.init_latent.shape());
            } else {
                sd::Tensor<float> masked_picture = (init_image - 0.5f) * (1.0f - mask) + 0.5f;
                masked                           = encode_first_stage(ctx, masked_picture);
                if (masked.empty()) return fail("failed to encode masked init image");
            }
            const sd::Tensor<float> Z(masked.shape());
            if (v == VERSION_FLUX_FILL) {
                const sd::Tensor<float> mask64 = mask_to_channels(mask, f);
                out.concat_latent              = sd::ops::concat(masked, mask64, 2);
                out.img_cond_concat_latent     = sd::ops::concat(Z, mask64, 2);
            } else if (v == VERSION_FLEX_2) {
                const sd::Tensor<float>& control = control_latent.empty() ? Z : control_latent;
                out.concat_latent = sd::ops::concat(sd::ops::concat(masked, out.denoise_mask, 2), control, 2);
                out.img_cond_concat_latent = sd::ops::concat(sd::ops::concat(Z, out.denoise_mask, 2), Z, 2);
            } else {
                out.concat_latent          = sd::ops::concat(out.denoise_mask, masked, 2);
                out.img_cond_concat_latent = sd::ops::concat(out.denoise_mask, Z, 2);
            }
            out.denoise_mask = sd::ops::max_pool_2d(out.denoise_mask, {3, 3}, {1, 1}, {1, 1});
        }
    } catch (const std::invalid_argument& e) {
        // Pictures whose channels or sizes no rule converts end the request, not the process.
        LOG_ERROR("%s", e.what());
        return std::nullopt;
    }
    if (has_picture(pics.init_image) || !out.ref_images.empty()) {
        LOG_INFO("encode_first_stage completed, taking %.2fs", (ggml_time_ms() - t0) / 1000.0);
    }
    return out;
}

}  // namespace sd::pipeline
