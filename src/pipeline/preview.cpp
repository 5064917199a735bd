#include "pipeline/preview.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"
#include "pipeline/latent_geometry.h"
#include "runtime/image_convert.h"

namespace sd::pipeline {
namespace {

const float kSdRows[4][3]   = {{0.337366f, 0.216344f, 0.257386f},
                               {0.165636f, 0.386828f, 0.046994f},
                               {-0.267803f, 0.237036f, 0.223517f},
                               {-0.178022f, -0.200862f, -0.678514f}};
const float kSdBias[3]      = {-0.017478f, -0.055834f, -0.105825f};
const float kSdxlRows[4][3] = {{0.258303f, 0.27764f, 0.329699f},
                               {-0.299701f, 0.105446f, 0.014194f},
                               {0.050522f, 0.186163f, -0.143257f},
                               {-0.211938f, -0.149892f, -0.080036f}};
const float kSdxlBias[3]    = {0.144381f, -0.033313f, 0.007061f};

uint8_t to_byte(float v) {
    float m = 0.5f * v + 0.5f;
    if (!(m > 0.0f)) return 0;  // NaN too
    if (m > 1.0f) m = 1.0f;
    return static_cast<uint8_t>(m * 255.0f);
}

}  // namespace

bool latent_projection_for(SDVersion v, int channels, LatentProjection* out) {
    *out = {};
    if (channels == 3 && (v == VERSION_CHROMA_RADIANCE || v == VERSION_HIDREAM_O1 || v == VERSION_MINIT2I ||
                          v == VERSION_PID || v == VERSION_SENSENOVA_U1_5)) {
        return true;
    }
    if (channels == 4 && sd_version_is_unet(v)) {
        const bool xl = sd_version_is_sdxl(v);
        out->rows     = xl ? kSdxlRows : kSdRows;
        out->bias     = xl ? kSdxlBias : kSdBias;
        return true;
    }
    return false;
}

void preview_latent_video(uint8_t* buffer, const sd::Tensor<float>& latent, const LatentProjection& pr) {
    const bool video  = latent.dim() == 5;
    const auto& s     = latent.shape();
    const int64_t W = s[0], H = s[1], F = video ? s[2] : 1, C = video ? s[3] : s[2];
    const int64_t a = pr.patch, PW = a * W, PH = a * H;
    if (PW == 0 || PH == 0 || F == 0) return;
    const int64_t plane = W * H, frame_stride = plane, channel_stride = video ? plane * F : plane;
    const float* d      = latent.data();
    for (int64_t i = 0; i < F; ++i) {
        for (int64_t k = 0; k < PH; ++k) {
            for (int64_t j = 0; j < PW; ++j) {
                const int64_t cell = (k / a) * W + (j / a);
                const int64_t u    = a < 2 ? 0 : (j % a) + a * (k % a);
                const float* base  = d + i * frame_stride + cell;
                float rgb[3]       = {0.0f, 0.0f, 0.0f};
                if (pr.rows != nullptr) {
                    const int64_t n = C / (a * a);
                    for (int64_t l = 0; l < n; ++l) {
                        const float v = base[(u + l * a * a) * channel_stride];
                        for (int c = 0; c < 3; ++c) rgb[c] = std::fma(v, pr.rows[l][c], rgb[c]);
                    }
                } else {
                    for (int c = 0; c < 3; ++c) rgb[c] = base[c * channel_stride];
                }
                uint8_t* px = buffer + 3 * (j + PW * (PH * i + k));
                for (int c = 0; c < 3; ++c) px[c] = to_byte(rgb[c] + (pr.bias != nullptr ? pr.bias[c] : 0.0f));
            }
        }
    }
}

void preview_image(PipelineContext& ctx, int step, const sd::Tensor<float>& latent, SDVersion version,
                   preview_t mode, sd_preview_cb_t callback, void* data, bool is_noisy) {
    const size_t axis = latent.dim() == 5 ? 3 : 2;
    const int E       = get_latent_channel(version);
    if (latent.dim() < 4) return;
    const int64_t ch  = latent.shape()[axis];
    if (ch < E) {
        // Too few channels to show; a preview never stops the step.
        LOG_WARN("preview latent has %lld channels, expected %d", static_cast<long long>(ch), E);
        return;
    }
    const sd::Tensor<float> work = ch == E ? latent : sd::ops::slice(latent, axis, 0, E);
    if (mode == PREVIEW_NONE) return;
    if (mode == PREVIEW_PROJ) {
        LatentProjection pr;
        if (!latent_projection_for(version, E, &pr)) {
            if (E == 4 || E == 16 || E == 128) {
                LOG_WARN("No latent to RGB projection known for this model");
            } else {
                LOG_WARN("No latent to RGB projection known for this model (dim = %d)", static_cast<int>(ch));
            }
            return;
        }
        const int64_t W = work.shape()[0] * pr.patch, H = work.shape()[1] * pr.patch;
        const int64_t F = work.dim() == 5 ? work.shape()[2] : 1;
        std::vector<uint8_t> buffer(static_cast<size_t>(3 * W * H * F));
        preview_latent_video(buffer.data(), work, pr);
        std::vector<sd_image_t> images(static_cast<size_t>(F));
        for (int64_t i = 0; i < F; ++i) {
            images[i] = {static_cast<uint32_t>(W), static_cast<uint32_t>(H), 3, buffer.data() + i * 3 * W * H};
        }
        callback(step, static_cast<int>(F), images.data(), is_noisy, data);
        return;
    }
    if (mode != PREVIEW_TAE && mode != PREVIEW_VAE) {
        LOG_WARN("Unsupported preview mode: %d", static_cast<int>(mode));
        return;
    }
    VAE* vae = ctx.preview_vae ? ctx.preview_vae.get() : ctx.first_stage_model.get();
    if (vae == nullptr) {
        LOG_ERROR("preview decode failed at step %d", step);
        return;
    }
    sd_tiling_params_t tiling        = ctx.vae_tiling_params;
    const sd::Tensor<float> z        = vae->diffusion_to_vae_latents(work);
    const sd::Tensor<float> decoded =
        z.empty() ? z : vae->decode(ctx.n_threads, z, tiling, latent.dim() == 5, ctx.circular_x, ctx.circular_y, true);
    if (decoded.empty()) {
        LOG_ERROR("preview decode failed at step %d", step);
        return;
    }
    const int F = decoded.dim() == 5 ? static_cast<int>(decoded.shape()[2]) : 1;
    std::vector<sd_image_t> images(static_cast<size_t>(F));
    for (int i = 0; i < F; ++i) images[i] = tensor_to_sd_image(decoded, i);
    callback(step, F, images.data(), is_noisy, data);
    for (auto& im : images) std::free(im.data);
}

}  // namespace sd::pipeline
