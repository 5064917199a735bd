// Per-family conditioning of a video request.
#include <algorithm>
#include <string>

#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/video/hunyuan_video_defaults.h"
#include "pipeline/video/hunyuan_video_pictures.h"
#include "pipeline/video/ltx_latent_upscale.h"
#include "pipeline/video/packed_latent.h"
#include "pipeline/video/video.h"
#include "pipeline/wan_audio_buckets.h"
#include "runtime/image_convert.h"

namespace sd::pipeline {
namespace {

int64_t vc_elapsed_ms(int64_t t0) { return ggml_time_ms() - t0; }

// A picture of the request at the request's size, with the kind's picture channels; empty without data.
sd::Tensor<float> vc_picture(const PipelineContext& ctx, const sd_image_t& image, const GenerationRequest& request) {
    if (image.data == nullptr) return {};
    return ensure_image_tensor_channels(sd_image_to_tensor(image, request.width, request.height, true),
                                        get_image_channels(ctx.version));
}

// A picture [W, H, C, 1] as a one-frame video [W, H, 1, C, 1].
sd::Tensor<float> vc_as_frame(sd::Tensor<float> picture) {
    const auto& s = picture.shape();
    picture.reshape_({s[0], s[1], 1, s[2], 1});
    return picture;
}

// A picture encoded alone, as a one-frame video; the latent [W', H', L, C, 1].
sd::Tensor<float> vc_encode_frame(PipelineContext& ctx, const sd::Tensor<float>& picture) {
    sd::Tensor<float> z = encode_first_stage(ctx, vc_as_frame(picture));
    if (z.dim() == 4) z.unsqueeze_(2);
    return z;
}

// Sets channel `channel` (all channels when negative) of latent frame `frame` of a 5-D mask.
void vc_set_mask(sd::Tensor<float>& mask, int64_t frame, int64_t channel, float value) {
    if (channel < 0) {
        sd::Tensor<float> f = sd::ops::slice(mask, 2, frame, frame + 1);
        for (auto& v : f.values()) v = value;
        sd::ops::slice_assign(&mask, 2, frame, frame + 1, f);
        return;
    }
    sd::Tensor<float> c = sd::ops::slice(mask, 3, channel, channel + 1);
    sd::ops::fill_slice(&c, 2, frame, frame + 1, value);
    sd::ops::slice_assign(&mask, 3, channel, channel + 1, c);
}

bool is_wan_i2v(const std::string& d) {
    return d == "Wan2.1-I2V-14B" || d == "Wan2.2-I2V-14B" || d == "Wan2.1-I2V-1.3B" || d == "Wan2.1-FLF2V-14B";
}
bool wan_i2v_uses_clip_vision(const std::string& d) {
    return d == "Wan2.1-I2V-14B" || d == "Wan2.1-I2V-1.3B" || d == "Wan2.1-FLF2V-14B";
}

sd::Tensor<float> vc_clip_vision(PipelineContext& ctx, const sd::Tensor<float>& picture) {
    if (!ctx.clip_vision_output) {
        LOG_ERROR("clip_vision compute failed");
        return {};
    }
    return ctx.clip_vision_output(picture, false, -2, picture.empty());
}

bool wan_image_to_video(PipelineContext& ctx, const GenerationRequest& request, const std::string& desc,
                        const sd::Tensor<float>& start, const sd::Tensor<float>& end, PreparedLatents& out) {
    LOG_INFO("IMG2VID");
    int64_t t0 = ggml_time_ms();
    if (wan_i2v_uses_clip_vision(desc)) {
        out.clip_vision_output = vc_clip_vision(ctx, start);
        if (out.clip_vision_output.empty()) {
            LOG_ERROR("failed to compute clip vision output for init image");
            return false;
        }
        if (desc == "Wan2.1-FLF2V-14B") {
            sd::Tensor<float> last = vc_clip_vision(ctx, end);
            if (last.empty()) {
                LOG_ERROR("failed to compute clip vision output for end image");
                return false;
            }
            out.clip_vision_output = sd::ops::concat(out.clip_vision_output, last, 1);
        }
        LOG_INFO("get_clip_vision_output completed, taking %lld ms", static_cast<long long>(vc_elapsed_ms(t0)));
    }
    t0              = ggml_time_ms();
    const int64_t F = request.frames;
    sd::Tensor<float> video = sd::Tensor<float>::full({request.width, request.height, F, 3, 1}, 0.5f);
    if (!start.empty()) sd::ops::slice_assign(&video, 2, 0, 1, vc_as_frame(start));
    if (!end.empty()) sd::ops::slice_assign(&video, 2, F - 1, F, vc_as_frame(end));
    sd::Tensor<float> z = encode_first_stage(ctx, video);
    if (z.empty() || z.dim() != 5) {
        LOG_ERROR("failed to encode video conditioning frames");
        return false;
    }
    const int64_t T = z.shape()[2];
    sd::Tensor<float> mask({z.shape()[0], z.shape()[1], T, 4, 1});
    if (!start.empty()) vc_set_mask(mask, 0, -1, 1.0f);
    if (!end.empty()) vc_set_mask(mask, T - 1, 3, 1.0f);
    out.concat_latent = sd::ops::concat(mask, z, 3);
    LOG_INFO("encode_first_stage completed, taking %lld ms", static_cast<long long>(vc_elapsed_ms(t0)));
    return true;
}

// Hunyuan Video: the start and end pictures, each encoded alone, written into the first and last
// frames of a zero latent, with a one-channel mask of the kept frames after it. The start picture
// is prepared as the maker's pipeline does it (cover resize and centre crop) and, when the context
// has the SigLIP tower, its vision states go to the network's vision_in.
bool hunyuan_image_to_video(PipelineContext& ctx, const GenerationRequest& request, const sd_image_t& start_image,
                            const sd::Tensor<float>& end, PreparedLatents& out) {
    LOG_INFO("Hunyuan Video IMG2VID");
    const int64_t t0       = ggml_time_ms();
    sd::Tensor<float> cond = generate_init_latent(ctx, request.width, request.height, request.frames, true);
    const int64_t T        = cond.shape()[2];
    sd::Tensor<float> mask({cond.shape()[0], cond.shape()[1], T, 1, 1});
    sd::Tensor<float> start;
    if (start_image.data != nullptr) {
        const sd::picture8::Picture8 picture = picture8_of(start_image);
        start = picture8_tensor(hunyuan_condition_picture(picture, request.width, request.height));
        if (ctx.siglip_vision_output) {
            const sd::Tensor<float> pixels =
                hunyuan_vision_pixels(picture, request.width, request.height, ctx.siglip_image_size);
            out.clip_vision_output = ctx.siglip_vision_output(pixels);
            if (out.clip_vision_output.empty()) {
                LOG_ERROR("failed to compute the Hunyuan Video vision states of the start picture");
                return false;
            }
        } else if (hunyuan_video_file(ctx).vision_input) {
            LOG_WARN("Hunyuan Video image-to-video without its SigLIP vision encoder: the start picture's vision "
                     "tokens are left out");
        }
    }
    const std::pair<const sd::Tensor<float>*, const char*> pictures[] = {{&start, "start"}, {&end, "end"}};
    for (const auto& [picture, which] : pictures) {
        if (picture->empty()) continue;
        const sd::Tensor<float> z = vc_encode_frame(ctx, *picture);
        if (z.empty()) {
            LOG_ERROR("failed to encode Hunyuan Video %s conditioning frame", which);
            return false;
        }
        if (z.dim() != 5 || z.shape()[0] != cond.shape()[0] || z.shape()[1] != cond.shape()[1] ||
            z.shape()[3] != cond.shape()[3]) {
            LOG_ERROR("invalid Hunyuan Video %s conditioning latent shape", which);
            return false;
        }
        const int64_t frame = picture == &start ? 0 : T - 1;
        sd::ops::slice_assign(&cond, 2, frame, frame + 1, sd::ops::slice(z, 2, 0, 1));
        sd::ops::fill_slice(&mask, 2, frame, frame + 1, 1.0f);
    }
    out.concat_latent = sd::ops::concat(cond, mask, 3);
    LOG_INFO("encode_first_stage completed, taking %lld ms", static_cast<long long>(vc_elapsed_ms(t0)));
    return true;
}

// The start picture written into the first latent frames of a fresh latent, kept by the mask;
// with `end`, the end picture into the last latent frame.
bool wan_keep_frames(PipelineContext& ctx, const GenerationRequest& request, const sd::Tensor<float>& start,
                     const sd::Tensor<float>& end, PreparedLatents& out) {
    const int64_t t0    = ggml_time_ms();
    sd::Tensor<float> z = vc_encode_frame(ctx, start);
    if (z.empty()) {
        LOG_ERROR("failed to encode init video frame");
        return false;
    }
    out.init_latent = generate_init_latent(ctx, request.width, request.height, request.frames, true);
    const auto& s   = out.init_latent.shape();
    const int64_t L = std::min(z.shape()[2], s[2]);
    if (z.shape()[0] != s[0] || z.shape()[1] != s[1] || z.shape()[3] != s[3]) {
        LOG_ERROR("failed to encode init video frame");
        return false;
    }
    sd::ops::slice_assign(&out.init_latent, 2, 0, L, sd::ops::slice(z, 2, 0, L));
    out.denoise_mask = sd::Tensor<float>::full({s[0], s[1], s[2], 1, 1}, 1.0f);
    sd::ops::fill_slice(&out.denoise_mask, 2, 0, L, 0.0f);
    if (!end.empty()) {
        sd::Tensor<float> e = vc_encode_frame(ctx, end);
        if (e.empty() || e.shape()[0] != s[0] || e.shape()[1] != s[1] || e.shape()[3] != s[3]) {
            LOG_ERROR("failed to encode end video frame");
            return false;
        }
        sd::ops::slice_assign(&out.init_latent, 2, s[2] - 1, s[2], sd::ops::slice(e, 2, 0, 1));
        sd::ops::fill_slice(&out.denoise_mask, 2, s[2] - 1, s[2], 0.0f);
    }
    LOG_INFO("encode_first_stage completed, taking %lld ms", static_cast<long long>(vc_elapsed_ms(t0)));
    return true;
}

bool wan_vace(PipelineContext& ctx, const sd_vid_gen_params_t& params, GenerationRequest& request,
              const sd::Tensor<float>& start, PreparedLatents& out) {
    LOG_INFO("VACE");
    const int64_t t0 = ggml_time_ms();
    sd::Tensor<float> ref;
    if (!start.empty()) {
        sd::Tensor<float> z = vc_encode_frame(ctx, start);
        if (z.empty()) {
            LOG_ERROR("failed to encode VACE reference image");
            return false;
        }
        ref = sd::ops::concat(z, sd::Tensor<float>(z.shape()), 3);
    }
    const int64_t F         = request.frames;
    sd::Tensor<float> video = sd::Tensor<float>::full({request.width, request.height, F, 3, 1}, 0.5f);
    const int64_t control   = std::min<int64_t>(std::max(params.control_frames_count, 0), F);
    for (int64_t i = 0; i < control && params.control_frames != nullptr; ++i) {
        const sd_image_t& frame = params.control_frames[i];
        if (frame.data == nullptr) continue;
        sd::Tensor<float> pic =
            ensure_image_tensor_channels(sd_image_to_tensor(frame, request.width, request.height, true), 3);
        sd::ops::slice_assign(&video, 2, i, i + 1, vc_as_frame(pic));
    }
    // The pixel mask is all ones: the inactive video is all 0.5 and the reactive one the control video.
    const sd::Tensor<float> inactive_video = sd::Tensor<float>::full(video.shape(), 0.5f);
    sd::Tensor<float> inactive             = encode_first_stage(ctx, inactive_video);
    if (inactive.empty() || inactive.dim() != 5) {
        LOG_ERROR("failed to encode VACE inactive context");
        return false;
    }
    sd::Tensor<float> reactive = encode_first_stage(ctx, video);
    if (reactive.empty() || reactive.dim() != 5) {
        LOG_ERROR("failed to encode VACE reactive context");
        return false;
    }
    if (!ref.empty()) {
        request.frames               = static_cast<int32_t>(inactive.shape()[2] * 4 + 1);
        out.trim_front_latent_frames = 1;
    }
    sd::Tensor<float> context = sd::ops::concat(inactive, reactive, 3);
    const int64_t s = request.vae_scale_factor, W = context.shape()[0], H = context.shape()[1];
    // Each latent cell's s x s pixel mask values as s*s channels: all ones here.
    sd::Tensor<float> mask = sd::Tensor<float>::full({W, H, context.shape()[2], s * s, 1}, 1.0f);
    if (!ref.empty()) {
        context = sd::ops::concat(ref, context, 2);
        mask    = sd::ops::concat(sd::Tensor<float>({W, H, 1, s * s, 1}), mask, 2);
    }
    out.vace_context = sd::ops::concat(context, mask, 3);
    LOG_INFO("encode_first_stage completed, taking %lld ms", static_cast<long long>(vc_elapsed_ms(t0)));
    return true;
}

bool wan_speech_to_video(PipelineContext& ctx, const sd_vid_gen_params_t& params, const GenerationRequest& request,
                         const sd::Tensor<float>& start, const sd::Tensor<float>& end, PreparedLatents& out) {
    LOG_INFO("S2V");
    const int64_t t0 = ggml_time_ms();
    if (!end.empty()) LOG_WARN("Wan2.2 S2V ignores end_image");
    if (params.audio_inputs_count > 1) {
        LOG_ERROR("Wan2.2 S2V supports a single driving audio track");
        return false;
    }
    if (!start.empty()) {
        sd::Tensor<float> z = vc_encode_frame(ctx, start);
        if (z.empty()) {
            LOG_ERROR("failed to encode S2V reference image");
            return false;
        }
        z.squeeze_(4);
        out.ref_latents.push_back(std::move(z));
    }
    if (params.audio_inputs_count == 1 && params.audio_inputs != nullptr) {
        if (!ctx.audio_encoder_loaded || !ctx.audio_embedding) {
            LOG_ERROR("S2V audio conditioning requires --audio-encoder (wav2vec2)");
            return false;
        }
        const sd::Tensor<float> embedding = ctx.audio_embedding(params.audio_inputs[0]);
        if (embedding.empty()) {
            LOG_ERROR("failed to compute wav2vec2 embedding for driving audio");
            return false;
        }
        out.s2v_audio_window =
            s2v_audio_window(embedding, video_frames_to_latent_frames(ctx.version, request.frames) * 4);
        if (out.s2v_audio_window.empty()) {
            LOG_ERROR("failed to build S2V audio window");
            return false;
        }
    }
    LOG_INFO("s2v conditioning prepared, taking %lld ms", static_cast<long long>(vc_elapsed_ms(t0)));
    return true;
}

}  // namespace

sd::Tensor<float> s2v_audio_window(const sd::Tensor<float>& embedding, int frames) {
    if (frames <= 0 || embedding.dim() < 3) return {};
    const int64_t F = embedding.shape()[0], A = embedding.shape()[1], L = embedding.shape()[2];
    if (F <= 0 || A <= 0 || L <= 0 || F > INT32_MAX || A > INT32_MAX || L > INT32_MAX) return {};
    sd::wan_audio::BucketPlan plan;
    const std::vector<float> buckets =
        sd::wan_audio::build_audio_buckets(embedding.data(), static_cast<int>(L), static_cast<int>(A),
                                           static_cast<int>(F), frames, &plan, 50, 30, 16);
    if (buckets.empty() || plan.padded_video_frames < frames) return {};
    sd::Tensor<float> window({F, frames, L});
    for (int64_t j = 0; j < frames; ++j)
        for (int64_t l = 0; l < L; ++l)
            std::copy_n(buckets.data() + (j * L + l) * F, F, window.data() + (l * frames + j) * F);
    return window;
}

std::optional<PreparedLatents> prepare_video_conditioning(PipelineContext& ctx, const sd_vid_gen_params_t& params,
                                                          GenerationRequest& request) {
    PreparedLatents out;
    const sd::Tensor<float> start = vc_picture(ctx, params.init_image, request);
    const sd::Tensor<float> end   = vc_picture(ctx, params.end_image, request);
    const std::string desc        = ctx.diffusion_model ? ctx.diffusion_model->describe() : std::string();

    bool ok = true;
    if (ctx.version == VERSION_MINIMAX_H3) {
        ok = prepare_minimax_h3_conditioning(ctx, params, request, start, end, out);
    } else if (ctx.version == VERSION_LTXAV) {
        ok = prepare_ltxav_conditioning(ctx, params, request, out);
    } else if (ctx.version == VERSION_HUNYUAN_VIDEO) {
        if (!start.empty() || !end.empty()) ok = hunyuan_image_to_video(ctx, request, params.init_image, end, out);
    } else if (is_wan_i2v(desc)) {
        ok = wan_image_to_video(ctx, request, desc, start, end, out);
    } else if (desc == "Wan2.2-TI2V-5B") {
        if (!start.empty()) {
            LOG_INFO("IMG2VID");
            ok = wan_keep_frames(ctx, request, start, end, out);
        }
    } else if (ctx.version == VERSION_LINGBOT_VIDEO) {
        if (!start.empty()) {
            LOG_INFO("LingBot Video IMG2VID");
            ok = wan_keep_frames(ctx, request, start, sd::Tensor<float>(), out);
            if (ok) out.condition_images.push_back(start);
        }
    } else if (desc == "Wan2.1-VACE-1.3B" || desc == "Wan2.x-VACE-14B") {
        ok = wan_vace(ctx, params, request, start, out);
    } else if (desc == "Wan2.2-S2V-14B") {
        ok = wan_speech_to_video(ctx, params, request, start, end, out);
    }
    if (!ok) return std::nullopt;

    if (out.init_latent.empty()) {
        out.init_latent = generate_init_latent(ctx, request.width, request.height, request.frames, true);
    }
    if ((ctx.version == VERSION_LTXAV || ctx.version == VERSION_MINIMAX_H3) && !out.audio_latent.empty()) {
        if (!out.denoise_mask.empty()) {
            out.denoise_mask = joint_av_denoise_mask(out.denoise_mask, out.init_latent, out.audio_latent);
        }
        out.init_latent = pack_ltx_av_latent(out.init_latent, out.audio_latent);
    }
    return out;
}

}  // namespace sd::pipeline
