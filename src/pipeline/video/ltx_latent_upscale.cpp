// The LTX latent upscale, the LTXAV picture and keyframe conditioning and its refine-pass form.
#include "pipeline/video/ltx_latent_upscale.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "model/upscaler/ltx_latent_upscaler.h"
#include "model/vae/ltx_vae.h"
#include "model_io/manager/model_manager.h"
#include "pipeline/image.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/video/packed_latent.h"
#include "pipeline/video/video.h"
#include "runtime/image_convert.h"

namespace sd::pipeline {
namespace {

const char* const kUpsamplerPrefix = "ltx_latent_upsampler";

// The upsampler's file, runner and registered weights for one call; released on every exit, so
// the model manager ends with the sources and registrations it had.
struct UpsamplerResourceGuard {
    ModelManager& manager;
    uint64_t owned_source = 0;
    std::unique_ptr<LTXVUpsampler::LatentUpsamplerRunner> runner;
    ModelManager::TensorList params;

    explicit UpsamplerResourceGuard(ModelManager& m) : manager(m) {}
    ~UpsamplerResourceGuard() {
        if (runner) runner->runner_end();
        GGML_ASSERT(manager.unregister_param_tensors(params) && "manager.unregister_param_tensors(params)");
        if (owned_source != 0) GGML_ASSERT(manager.del_file(owned_source) && "manager.del_file(owned_source)");
        params.clear();
        runner.reset();
    }
    UpsamplerResourceGuard(const UpsamplerResourceGuard&)            = delete;
    UpsamplerResourceGuard& operator=(const UpsamplerResourceGuard&) = delete;
};

int ltx_dim(const sd::Tensor<float>& t, int64_t i) {
    return static_cast<int>(t.dim() > i ? t.shape()[static_cast<size_t>(i)] : 1);
}

void end_first_stage(PipelineContext& ctx) {
    if (ctx.first_stage_model) ctx.first_stage_model->runner_end();
}

// A picture of the request at width x height with the kind's picture channels; empty without data.
sd::Tensor<float> ltx_picture(const PipelineContext& ctx, const sd_image_t& image, int width, int height) {
    if (image.data == nullptr) return {};
    return ensure_image_tensor_channels(sd_image_to_tensor(image, width, height, true),
                                        get_image_channels(ctx.version));
}

// The video part [0, Cv) of a latent and, when it carries more channels, its audio part.
void split_ltx_latent(const PipelineContext& ctx, const sd::Tensor<float>& latent, int audio_frames,
                      sd::Tensor<float>* video, sd::Tensor<float>* audio) {
    const int cv = get_latent_channel(ctx.version);
    if (latent.dim() >= 4 && latent.shape()[3] > cv) {
        *video = sd::ops::slice(latent, 3, 0, cv);
        *audio = unpack_ltx_audio_latent(latent, audio_frames, cv);
    } else {
        *video = latent;
        *audio = {};
    }
}

}  // namespace

sd::Tensor<float> apply_ltx_video_latent_statistics(PipelineContext& ctx, const sd::Tensor<float>& latent,
                                                    bool normalize) {
    auto* vae = dynamic_cast<LTXVideoVAE*>(ctx.first_stage_model.get());
    if (vae == nullptr) {
        LOG_ERROR(normalize ? "LTX latent normalization requires LTX video VAE"
                            : "LTX latent un-normalization requires LTX video VAE");
        return {};
    }
    return vae->apply_latent_statistics(ctx.n_threads, latent, normalize);
}

sd::Tensor<float> upscale_ltx_spatial_video_latent(PipelineContext& ctx, const char* model_path,
                                                   const sd::Tensor<float>& latent, int audio_frames) {
    if (!ctx.model_manager || latent.empty()) return {};
    if (model_path == nullptr || model_path[0] == '\0') {
        LOG_ERROR("LTX latent spatial upscale requires a model path");
        return {};
    }
    if (!ctx.ensure_backend_pair || !ctx.backend_for || !ctx.params_backend_for ||
        !ctx.ensure_backend_pair(SD_BACKEND_MODULE_UPSCALER)) {
        return {};
    }
    sd::Tensor<float> video, audio;
    split_ltx_latent(ctx, latent, audio_frames, &video, &audio);
    LOG_INFO("LTX latent spatial upscale: latent %dx%dx%dx%d -> model output", ltx_dim(video, 0), ltx_dim(video, 1),
             ltx_dim(video, 2), ltx_dim(video, 3));
    const sd::Tensor<float> raw = apply_ltx_video_latent_statistics(ctx, video, false);
    end_first_stage(ctx);
    if (raw.empty()) {
        LOG_ERROR("LTX latent un-normalization failed before spatial upscale");
        return {};
    }

    ModelManager& manager = *ctx.model_manager;
    UpsamplerResourceGuard guard(manager);
    ModelLoader loader = manager.loader;
    uint64_t source    = 0;
    if (!loader.add_file(model_path, std::string(kUpsamplerPrefix) + ".", &source, false,
                         ModelLoader::FileScope::Model)) {
        LOG_ERROR("init LTX latent upsampler model loader from file failed: '%s'", model_path);
        return {};
    }
    const bool known = manager.loader.file_revision(source) != 0;
    if (!manager.set_loader(std::move(loader))) return {};
    guard.owned_source = known ? 0 : source;

    ggml_backend_t backend = ctx.backend_for(SD_BACKEND_MODULE_UPSCALER);
    guard.runner           = std::make_unique<LTXVUpsampler::LatentUpsamplerRunner>(
        backend, manager.loader.tensor_storage_map, kUpsamplerPrefix, ctx.model_manager);
    if (ctx.max_graph_vram_bytes_for_module) {
        guard.runner->max_graph_vram_bytes = ctx.max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_UPSCALER);
    }
    if (!guard.runner->loaded()) {
        LOG_ERROR("init LTX latent upsampler from metadata failed");
        return {};
    }
    std::map<std::string, ggml_tensor*> tensors;
    guard.runner->get_param_tensors(tensors);
    for (const auto& [name, t] : tensors) guard.params.push_back(t);
    if (!manager.register_param_tensors(ModelComponent::LtxLatentUpsampler, tensors,
                                        ModelManager::ResidencyMode::Resident, backend,
                                        ctx.params_backend_for(SD_BACKEND_MODULE_UPSCALER), nullptr, false, false,
                                        nullptr, 0, VERSION_COUNT) ||
        !manager.validate_registered_tensors()) {
        LOG_ERROR("register LTX latent upsampler tensors with model manager failed");
        return {};
    }
    const sd::Tensor<float> upscaled = guard.runner->compute(ctx.n_threads, raw);
    guard.runner->runner_end();
    if (upscaled.empty()) {
        LOG_ERROR("LTX latent spatial upscale failed");
        return {};
    }
    sd::Tensor<float> normalized = apply_ltx_video_latent_statistics(ctx, upscaled, true);
    end_first_stage(ctx);
    if (normalized.empty()) {
        LOG_ERROR("LTX latent normalization failed after spatial upscale");
        return {};
    }
    return audio.empty() ? normalized : pack_ltx_av_latent(normalized, audio);
}

sd::Tensor<float> encode_ltxav_image(PipelineContext& ctx, const sd::Tensor<float>& picture, const char* name) {
    if (picture.empty()) return {};
    sd::Tensor<float> frame = picture;
    frame.unsqueeze_(2);
    sd::Tensor<float> z = encode_first_stage(ctx, frame);
    if (z.empty()) {
        LOG_ERROR("failed to encode LTXAV %s image", name);
        return {};
    }
    if (z.dim() == 4) z.unsqueeze_(2);
    return z;
}

bool place_ltxav_image_latent(sd::Tensor<float>* latent, sd::Tensor<float>* mask, const sd::Tensor<float>& image_latent,
                              int64_t start, const char* name, float mask_value) {
    if (latent == nullptr || mask == nullptr || latent->empty() || mask->empty()) return false;
    const auto& s = latent->shape();
    if (image_latent.dim() < 4 || latent->dim() < 4 || image_latent.shape()[0] != s[0] ||
        image_latent.shape()[1] != s[1] || image_latent.shape()[3] != s[3]) {
        LOG_ERROR("invalid LTXAV %s condition latent shape", name);
        return false;
    }
    const int64_t c = image_latent.shape()[2], b = s[2];
    if (c <= 0 || start < 0 || b < start + c) {
        LOG_ERROR("invalid LTXAV %s image latent range: start=%lld, length=%lld, latent_frames=%lld", name,
                  static_cast<long long>(start), static_cast<long long>(c), static_cast<long long>(b));
        return false;
    }
    sd::Tensor<float> part = image_latent;
    if (part.dim() != latent->dim()) part.reshape_(sd::ops::slice(*latent, 2, start, start + c).shape());
    sd::ops::slice_assign(latent, 2, start, start + c, part);
    sd::ops::fill_slice(mask, 2, start, start + c, mask_value);
    return true;
}

bool condition_ltxav_init_image(PipelineContext& ctx, const sd::Tensor<float>& picture, sd::Tensor<float>* latent,
                                sd::Tensor<float>* mask, float strength) {
    const sd::Tensor<float> z = encode_ltxav_image(ctx, picture, "init");
    if (z.empty()) return false;
    const float keep = strength < 0.0f ? 1.0f : 1.0f - std::min(strength, 1.0f);
    return place_ltxav_image_latent(latent, mask, z, 0, "init", keep);
}

sd::Tensor<float> ltxav_keyframe_positions(int64_t width, int64_t height, int64_t target_latent_frames,
                                           int64_t keyframe_latent_frames, int pixel_frame, int fps,
                                           int spatial_scale) {
    GGML_ASSERT(width > 0 && height > 0 && target_latent_frames > 0);
    GGML_ASSERT(keyframe_latent_frames > 0);
    GGML_ASSERT(fps > 0);
    const int64_t frames = target_latent_frames + keyframe_latent_frames;
    sd::Tensor<float> positions({2, 3, width * height * frames, 1});
    float* p        = positions.data();
    const float f   = static_cast<float>(fps);
    const float s   = static_cast<float>(spatial_scale);
    int64_t token   = 0;
    for (int64_t j = 0; j < frames; ++j) {
        float t0, t1;
        if (j < target_latent_frames) {
            t0 = static_cast<float>(std::max<int64_t>(8 * j - 7, 0)) / f;
            t1 = static_cast<float>(8 * j + 1) / f;
        } else {
            const int64_t k = j - target_latent_frames;
            t0              = static_cast<float>(8 * k + pixel_frame) / f;
            t1              = static_cast<float>(8 * k + pixel_frame + 1) / f;
        }
        for (int64_t h = 0; h < height; ++h) {
            for (int64_t w = 0; w < width; ++w, ++token) {
                float* e = p + token * 6;  // [start, end] of time, y, x
                e[0]     = t0;
                e[1]     = t1;
                e[2]     = s * static_cast<float>(h);
                e[3]     = s * static_cast<float>(h + 1);
                e[4]     = s * static_cast<float>(w);
                e[5]     = s * static_cast<float>(w + 1);
            }
        }
    }
    return positions;
}

bool append_ltxav_keyframe(PreparedLatents& out, const sd::Tensor<float>& keyframe_latent, int pixel_frame,
                           float mask_value, const GenerationRequest& request) {
    const sd::Tensor<float>& x = out.init_latent;
    if (keyframe_latent.dim() < 4 || x.dim() < 4 || keyframe_latent.shape()[2] <= 0 ||
        keyframe_latent.shape()[0] != x.shape()[0] || keyframe_latent.shape()[1] != x.shape()[1] ||
        keyframe_latent.shape()[3] != x.shape()[3]) {
        LOG_ERROR("invalid LTXAV %s keyframe latent shape", "end");
        return false;
    }
    const int64_t W = x.shape()[0], H = x.shape()[1], T = x.shape()[2], K = keyframe_latent.shape()[2];
    out.keyframe_latent_start  = T;
    out.keyframe_latent_frames = K;
    out.init_latent            = sd::ops::concat(out.init_latent, keyframe_latent, 2);
    out.denoise_mask = sd::ops::concat(out.denoise_mask, sd::Tensor<float>::full({W, H, K, 1, 1}, mask_value), 2);
    out.keyframe_positions =
        ltxav_keyframe_positions(W, H, T, K, pixel_frame, request.fps, request.vae_scale_factor);
    return true;
}

bool prepare_ltxav_conditioning(PipelineContext& ctx, const sd_vid_gen_params_t& params,
                                const GenerationRequest& request, PreparedLatents& out) {
    const int frames = request.frames, fps = request.fps;
    GGML_ASSERT(frames > 0 && "frames > 0");
    GGML_ASSERT(fps > 0 && "fps > 0");
    const int audio_frames  = ltx_audio_latent_frames(frames, fps);
    out.audio_latent        = audio_frames >= 1 ? sd::Tensor<float>({16, audio_frames, 8, 1}) : sd::Tensor<float>();
    out.audio_latent_frames = audio_frames;
    if (params.control_frames_count > 0 && params.control_frames != nullptr) {
        LOG_ERROR("LTXAV control_frames are not implemented");
        return false;
    }
    const sd::Tensor<float> start = ltx_picture(ctx, params.init_image, request.width, request.height);
    const sd::Tensor<float> end   = ltx_picture(ctx, params.end_image, request.width, request.height);
    if (start.empty() && end.empty()) return true;
    LOG_INFO("%s", !start.empty() && !end.empty() ? "FLF2V" : !start.empty() ? "IMG2VID" : "END2VID");
    const int64_t t0 = ggml_time_ms();
    out.init_latent  = generate_init_latent(ctx, request.width, request.height, frames, true);
    const float s    = std::clamp(request.strength, 0.0f, 1.0f);
    const auto& ls   = out.init_latent.shape();
    out.denoise_mask = sd::Tensor<float>::full({ls[0], ls[1], ls[2], 1, 1}, 1.0f);
    if (!start.empty() && !condition_ltxav_init_image(ctx, start, &out.init_latent, &out.denoise_mask, s)) return false;
    if (!end.empty()) {
        const sd::Tensor<float> z = encode_ltxav_image(ctx, end, "end");
        if (z.empty()) return false;
        const bool ok = frames == 1 ? place_ltxav_image_latent(&out.init_latent, &out.denoise_mask, z, 0, "end", 1.0f - s)
                                    : append_ltxav_keyframe(out, z, frames - 1, 1.0f - s, request);
        if (!ok) return false;
    }
    LOG_INFO("encode_first_stage completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
    return true;
}

bool apply_ltx_refine_conditioning(PipelineContext& ctx, const sd_vid_gen_params_t& params,
                                   const GenerationRequest& upscaled, const PreparedLatents& prepared,
                                   sd::Tensor<float>* latent, sd::Tensor<float>* mask_out,
                                   sd::Tensor<float>* positions_out) {
    if (latent == nullptr || mask_out == nullptr || positions_out == nullptr || latent->empty() ||
        (params.init_image.data == nullptr && params.end_image.data == nullptr)) {
        return true;
    }
    sd::Tensor<float> video, audio;
    split_ltx_latent(ctx, *latent, prepared.audio_latent_frames, &video, &audio);
    if (video.shape() != latent->shape() && audio.empty()) {
        LOG_ERROR("failed to unpack LTXAV audio latent before image-to-video inplace conditioning");
        return false;
    }
    const int scale = upscaled.vae_scale_factor;
    const int64_t W = video.shape()[0], H = video.shape()[1], T = video.shape()[2];
    const int w = static_cast<int>(scale * W), h = static_cast<int>(scale * H);
    sd::Tensor<float> mask = sd::Tensor<float>::full({W, H, T, 1, 1}, 1.0f);
    if (params.init_image.data != nullptr) {
        const sd::Tensor<float> z = encode_ltxav_image(ctx, ltx_picture(ctx, params.init_image, w, h), "init");
        if (z.empty() || !place_ltxav_image_latent(&video, &mask, z, 0, "init", 0.0f)) return false;
    }
    if (params.end_image.data != nullptr) {
        const sd::Tensor<float> z = encode_ltxav_image(ctx, ltx_picture(ctx, params.end_image, w, h), "end");
        if (z.empty()) return false;
        if (upscaled.frames == 1) {
            if (!place_ltxav_image_latent(&video, &mask, z, 0, "end", 0.0f)) return false;
        } else {
            if (prepared.keyframe_latent_frames <= 0 || prepared.keyframe_latent_start <= 0) {
                LOG_ERROR("LTXV FLF2V refine conditioning requires low-resolution keyframe conditioning metadata");
                return false;
            }
            if (!place_ltxav_image_latent(&video, &mask, z, prepared.keyframe_latent_start, "end", 0.0f)) return false;
            *positions_out = ltxav_keyframe_positions(W, H, prepared.keyframe_latent_start, z.shape()[2],
                                                      upscaled.frames - 1, upscaled.fps, scale);
        }
    }
    if (audio.empty()) {
        *latent   = std::move(video);
        *mask_out = std::move(mask);
    } else {
        *mask_out = joint_av_denoise_mask(mask, video, audio);
        *latent   = pack_ltx_av_latent(video, audio);
    }
    LOG_INFO("LTXV refine image conditioning applied at %dx%d", w, h);
    return true;
}

bool run_ltx_latent_upscale_refine(PipelineContext& ctx, const sd_vid_gen_params_t& params, const SamplePlan& plan,
                                   const SampleRequest& base, PreparedLatents& prepared, GenerationRequest& upscaled,
                                   sd::Tensor<float>& x) {
    auto cancelled = [&ctx](const char* message) {
        if (ctx.load_cancel_mode() != SD_CANCEL_ALL) return false;
        LOG_ERROR("%s", message);
        return true;
    };
    auto seconds_since = [](int64_t t) { return (ggml_time_ms() - t) / 1000.0; };
    if (cancelled("cancelling generation before latent upscale")) return false;
    int64_t t0           = ggml_time_ms();
    sd::Tensor<float> up = upscale_ltx_spatial_video_latent(ctx, params.hires_params.model_path, x,
                                                            prepared.audio_latent_frames);
    if (up.empty()) return false;
    LOG_INFO("LTX latent spatial upscale completed, taking %.2fs", seconds_since(t0));
    x = std::move(up);

    const int scale     = upscaled.vae_scale_factor;
    upscaled.width      = static_cast<int32_t>(x.shape()[0] * scale);
    upscaled.height     = static_cast<int32_t>(x.shape()[1] * scale);
    const int latent_t  = ltx_dim(x, 2);
    const int frames    = latent_frames_to_video_frames(ctx.version, latent_t);
    if (frames != upscaled.frames) {
        LOG_INFO("LTX latent upsampler output latent frames %d, frames %d -> %d", latent_t, upscaled.frames, frames);
        upscaled.frames = frames;
    }
    if (ctx.version == VERSION_LTXAV && prepared.audio_latent_frames > 0) {
        const int a = ltx_audio_latent_frames(frames, upscaled.fps);
        if (a != prepared.audio_latent_frames) {
            sd::Tensor<float> video, audio;
            split_ltx_latent(ctx, x, prepared.audio_latent_frames, &video, &audio);
            if (audio.empty()) audio = prepared.audio_latent;
            sd::Tensor<float> resized = audio.empty() ? sd::Tensor<float>() : resize_ltx_audio_latent(audio, a);
            if (resized.empty()) {
                LOG_ERROR("failed to resize LTX audio latent for latent upscale: %d -> %d", prepared.audio_latent_frames,
                          a);
                return false;
            }
            x = pack_ltx_av_latent(video, resized);
            prepared.audio_latent = std::move(resized);
            LOG_INFO("LTX audio latent length adjusted for latent upscale: %d -> %d", prepared.audio_latent_frames, a);
            prepared.audio_latent_frames = a;
        }
    }
    const sd_hires_params_t& hires = upscaled.hires;
    if ((hires.target_width > 0 || hires.target_height > 0) &&
        (hires.target_width != upscaled.width || hires.target_height != upscaled.height)) {
        LOG_WARN("LTX latent spatial upsampler output is %dx%d; ignoring hires target %dx%d", upscaled.width,
                 upscaled.height, hires.target_width, hires.target_height);
    }

    if (cancelled("cancelling generation before latent upscale refine")) return false;
    sd::Tensor<float> mask, positions;
    if (!apply_ltx_refine_conditioning(ctx, params, upscaled, prepared, &x, &mask, &positions)) return false;

    int steps = 0;
    const std::vector<float> sigmas = make_hires_sigma_schedule(
        ctx, hires, params.sample_params, plan.sample_method, plan.sample_steps,
        latent_t * get_image_seq_len(ctx, upscaled.height, upscaled.width), &steps);
    LOG_DEBUG("sample(latent upscale) %dx%dx%d", ltx_dim(x, 0), ltx_dim(x, 1), latent_t);
    LOG_INFO("LTX latent spatial upscale refine: scheduler_steps=%d, denoising_strength=%.2f, sampler=%s, "
             "sigma_sched_size=%zu%s",
             steps, hires.denoising_strength, sd_sample_method_name(plan.sample_method), sigmas.size(),
             hires.custom_sigmas_count > 0 ? ", custom_sigmas=true" : "");
    t0                     = ggml_time_ms();
    SampleRequest run      = base;
    run.diffusion_model    = ctx.diffusion_model;
    run.init_latent        = x;
    run.noise              = sd::randn_like(x, ctx.rng);
    run.guidance           = params.sample_params.guidance;
    run.guidance.txt_cfg   = upscaled.guidance.txt_cfg;  // an unset scale: the family's
    run.eta                = resolve_eta(ctx, params.sample_params.eta, plan.sample_method);
    run.shifted_timestep   = params.sample_params.shifted_timestep;
    run.method             = plan.sample_method;
    run.extra_sample_args  = plan.extra_sample_args;
    run.sigmas             = sigmas;
    run.denoise_mask       = mask;
    run.vace_context       = {};
    run.vace_strength      = upscaled.vace_strength;
    run.frames             = prepared.audio_latent_frames;
    run.fps                = static_cast<float>(upscaled.fps);
    run.cache_params       = upscaled.cache_params;
    run.keyframe_positions = positions;
    sd::Tensor<float> out  = sample(ctx, run);
    if (out.empty()) {
        LOG_ERROR("sampling(latent upscale) failed after %.2fs", seconds_since(t0));
        return false;
    }
    LOG_INFO("sampling(latent upscale) completed, taking %.2fs", seconds_since(t0));
    x = std::move(out);
    return true;
}

}  // namespace sd::pipeline
