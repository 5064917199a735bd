// The video pipeline from a request record to frames, a frame rate and a sound track.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/sample_run.h"
#include "pipeline/video/hunyuan_video_defaults.h"
#include "pipeline/video/ltx_latent_upscale.h"
#include "pipeline/video/packed_latent.h"
#include "pipeline/video/video.h"
#include "runtime/image_convert.h"
#include "runtime/image_preprocessor.h"

namespace sd::pipeline {
namespace {

// The step count of a request that gives none, for the families without their own.
constexpr int kDefaultVideoSteps = 20;

double vp_seconds_since(int64_t t0) { return (ggml_time_ms() - t0) / 1000.0; }

bool vp_cancelled(const PipelineContext& ctx, const char* message) {
    if (ctx.load_cancel_mode() != SD_CANCEL_ALL) return false;
    LOG_ERROR("%s", message);
    return true;
}

void vp_seed(PipelineContext& ctx, int64_t seed) {
    if (ctx.rng) ctx.rng->manual_seed(static_cast<uint64_t>(seed));
    if (ctx.sampler_rng && ctx.sampler_rng != ctx.rng) ctx.sampler_rng->manual_seed(static_cast<uint64_t>(seed));
}

SDCondition vp_encode(PipelineContext& ctx, const ConditionerParams& p) {
    if (ctx.get_learned_condition) return ctx.get_learned_condition(p);
    if (!ctx.cond_stage_model) return {};
    return ctx.cond_stage_model->get_learned_condition(ctx.n_threads, p);
}

bool vp_is_audio_video(SDVersion v) { return v == VERSION_LTXAV || v == VERSION_MINIMAX_H3; }

// SD 1.x with a motion module: the frames come from the image pipeline.
bool animatediff_video(PipelineContext& ctx, const sd_vid_gen_params_t& p, sd_image_t** frames_out, int* count_out,
                       int* fps_out) {
    LOG_INFO("AnimateDiff dispatch: %d frames, %dx%d", p.video_frames, p.width, p.height);
    if (fps_out != nullptr) *fps_out = std::max(p.fps, 1);
    if (p.video_frames < 1) {
        LOG_ERROR("AnimateDiff: --video-frames must be >= 1");
        return false;
    }
    int frames = p.video_frames;
    if (frames > 32) {
        LOG_WARN("AnimateDiff motion modules have a 32-frame positional-encoding context; capping to 32");
        frames = 32;
    }
    ImageGenParams img;
    img.loras                    = p.loras;
    img.lora_count               = p.lora_count;
    img.prompt                   = p.prompt;
    img.negative_prompt          = p.negative_prompt;
    img.clip_skip                = p.clip_skip;
    img.pictures.init_image      = p.init_image;
    img.pictures.preprocess_rules = p.preprocess_rules;
    img.width                    = p.width;
    img.height                   = p.height;
    img.sample_params            = p.sample_params;
    img.strength                 = p.strength;
    img.seed                     = p.seed;
    img.batch_count              = 1;
    img.control_strength         = 1.0f;
    img.vae_tiling_params        = p.vae_tiling_params;
    img.cache                    = &p.cache_params;
    img.hires                    = p.hires_params;
    img.circular_x               = p.circular_x;
    img.circular_y               = p.circular_y;
    ctx.animatediff_frames       = frames;
    const bool ok                = generate_image(&ctx, &img, frames_out, count_out);
    ctx.animatediff_frames       = 0;
    return ok;
}

// The copies of the prepared conditioning that every prompt's condition carries.
void vp_attach(const PipelineContext& ctx, const PreparedLatents& prepared, SDCondition& c, bool negative) {
    c.concat = prepared.concat_latent;
    c.vector = prepared.clip_vision_output;
    if (ctx.version == VERSION_WAN2_2_S2V) {
        c.ref_latents = prepared.ref_latents;
        if (!prepared.s2v_audio_window.empty()) {
            c.extra_tensors = {negative ? sd::Tensor<float>(prepared.s2v_audio_window.shape())
                                        : prepared.s2v_audio_window};
        }
    }
    if (ctx.version == VERSION_MINIMAX_H3) {
        c.ref_latents   = prepared.ref_latents;
        c.extra_tensors = prepared.ref_audio_latents;
        c.extra_records = prepared.ref_layout;
        if (!prepared.keyframe_frame_indices.empty()) {
            std::vector<float> indices(prepared.keyframe_frame_indices.begin(), prepared.keyframe_frame_indices.end());
            c.extra6 = sd::Tensor<float>(std::move(indices));
        }
    }
}

void vp_free_audio(sd_audio_t* audio) {
    if (audio == nullptr) return;
    std::free(audio->data);
    std::free(audio);
}

sd_audio_t* vp_copy_audio(const sd_audio_t& in) {
    const uint64_t count = static_cast<uint64_t>(in.channels) * in.samples;
    if (in.data == nullptr || count == 0) return nullptr;
    auto* out = static_cast<sd_audio_t*>(std::malloc(sizeof(sd_audio_t)));
    if (out == nullptr) return nullptr;
    *out      = in;
    out->data = static_cast<float*>(std::malloc(count * sizeof(float)));
    if (out->data == nullptr) {
        std::free(out);
        return nullptr;
    }
    std::memcpy(out->data, in.data, count * sizeof(float));
    return out;
}

}  // namespace

int ltx_audio_latent_frames(int frames, int fps) {
    GGML_ASSERT(frames > 0);
    GGML_ASSERT(fps > 0);
    return static_cast<int>(std::ceil(static_cast<float>(frames) / static_cast<float>(fps) * 25.0f));
}

sd::Tensor<float> resize_ltx_audio_latent(const sd::Tensor<float>& audio_latent, int frames) {
    if (frames < 1) return {};
    GGML_ASSERT(audio_latent.dim() == 3 || audio_latent.dim() == 4);
    sd::Tensor<float> out({16, frames, 8, 1});
    const int64_t keep = std::min<int64_t>(frames, audio_latent.shape()[1]);
    if (keep < 1) return out;
    sd::Tensor<float> src = audio_latent;
    if (src.dim() == 3) src.unsqueeze_(3);
    sd::ops::slice_assign(&out, 1, 0, keep, sd::ops::slice(src, 1, 0, keep));
    return out;
}

sd_audio_t* audio_tensor_to_sd_audio(const PipelineContext& ctx, const sd::Tensor<float>& waveform) {
    if (waveform.empty() || waveform.dim() < 2) return nullptr;
    const int64_t samples = waveform.shape()[0], channels = waveform.shape()[1];
    if (samples <= 0 || channels <= 0 || samples * channels != waveform.numel()) return nullptr;
    auto* audio = static_cast<sd_audio_t*>(std::malloc(sizeof(sd_audio_t)));
    if (audio == nullptr) return nullptr;
    audio->data = static_cast<float*>(std::malloc(static_cast<size_t>(samples * channels) * sizeof(float)));
    if (audio->data == nullptr) {
        std::free(audio);
        return nullptr;
    }
    audio->sample_rate = ctx.audio_vae ? static_cast<uint32_t>(ctx.audio_vae->output_sample_rate()) : 0u;
    audio->channels    = static_cast<uint32_t>(channels);
    audio->samples     = static_cast<uint64_t>(samples);
    for (int64_t s = 0; s < samples; ++s)
        for (int64_t c = 0; c < channels; ++c) audio->data[s * channels + c] = waveform.data()[c * samples + s];
    return audio;
}

sd_image_t* decode_video_outputs(PipelineContext& ctx, const GenerationRequest& request,
                                 const sd::Tensor<float>& latent, int* frame_count) {
    if (latent.empty()) {
        LOG_ERROR("no latent video to decode");
        return nullptr;
    }
    if (vp_cancelled(ctx, "cancelling video decode")) return nullptr;
    sd::Tensor<float> z   = latent;
    const int64_t channels = get_latent_channel(ctx.version);
    if (vp_is_audio_video(ctx.version) && z.dim() >= 4 && z.shape()[3] > channels) z = sd::ops::slice(z, 3, 0, channels);
    const auto dims = [](const sd::Tensor<float>& t, int i) {
        return static_cast<int>(t.dim() > static_cast<size_t>(i) ? t.shape()[i] : 1);
    };
    LOG_DEBUG("decode_video_outputs latent %dx%dx%dx%d", dims(z, 0), dims(z, 1), dims(z, 2), dims(z, 3));
    const int64_t t0        = ggml_time_ms();
    sd::Tensor<float> video = decode_first_stage(ctx, z, true);
    LOG_INFO("decode_first_stage completed, taking %.2fs", vp_seconds_since(t0));
    if (video.empty()) {
        LOG_ERROR("decode_first_stage failed for video");
        return nullptr;
    }
    if (video.dim() == 4) video.unsqueeze_(2);
    LOG_DEBUG("decode_video_outputs decoded %dx%dx%dx%d", dims(video, 0), dims(video, 1), dims(video, 2),
              dims(video, 3));
    if (request.frames > 0 && request.frames < video.shape()[2]) video = sd::ops::slice(video, 2, 0, request.frames);
    const int64_t n = video.shape()[2];
    auto* frames    = static_cast<sd_image_t*>(std::calloc(static_cast<size_t>(std::max<int64_t>(n, 1)), sizeof(sd_image_t)));
    if (frames == nullptr) return nullptr;
    for (int64_t i = 0; i < n; ++i) frames[i] = tensor_to_sd_image(video, static_cast<int>(i));
    if (frame_count != nullptr) *frame_count = static_cast<int>(n);
    return frames;
}

bool generate_video(PipelineContext* ctx_ptr, const sd_vid_gen_params_t* params_ptr, sd_image_t** frames_out,
                    int* frame_count_out, sd_audio_t** audio_out, int* fps_out) {
    if (ctx_ptr == nullptr || params_ptr == nullptr) return false;
    PipelineContext& ctx = *ctx_ptr;
    // The family's own settings where the request leaves them unset.
    sd_vid_gen_params_t resolved = *params_ptr;
    if (ctx.version == VERSION_HUNYUAN_VIDEO) apply_hunyuan_video_defaults(ctx, resolved);
    if (resolved.sample_params.sample_steps < 1) resolved.sample_params.sample_steps = kDefaultVideoSteps;
    params_ptr = &resolved;
    const bool motion_kind =
        ctx.version == VERSION_SD1 || ctx.version == VERSION_SD1_INPAINT || ctx.version == VERSION_SD1_PIX2PIX;
    if (ctx.motion_module_loaded && motion_kind) {
        return animatediff_video(ctx, *params_ptr, frames_out, frame_count_out, fps_out);
    }
    if (ctx.first_stage_model == nullptr) {
        LOG_ERROR("%s cannot generate videos without an autoencoder", model_version_to_str[ctx.version]);
        return false;
    }

    ctx.cancel_mode.store(SD_CANCEL_NONE, std::memory_order_release);
    const int64_t t0      = ggml_time_ms();
    ctx.vae_tiling_params = params_ptr->vae_tiling_params;
    apply_circular_axes(ctx, params_ptr->circular_x, params_ptr->circular_y);
    GenerationRequest request(ctx, *params_ptr);
    sd::ImagePreprocessor preprocessor(params_ptr->preprocess_rules);
    sd_vid_gen_params_t params = *params_ptr;
    if (!preprocessor.prepare_inputs(params, request.width, request.height)) return false;
    if (fps_out != nullptr) *fps_out = request.fps;

    if (params.hires_params.enabled) {
        if (ctx.version != VERSION_LTXAV) {
            LOG_ERROR("LTX latent spatial upscale is only supported for LTX video models");
            return false;
        }
        if (params.hires_params.upscaler != SD_HIRES_UPSCALER_MODEL) {
            LOG_ERROR("LTX latent spatial upscale currently requires hires upscaler MODEL");
            return false;
        }
        if (params.hires_params.model_path == nullptr || params.hires_params.model_path[0] == '\0') {
            LOG_ERROR("LTX latent spatial upscale is enabled but hires model path was not provided");
            return false;
        }
    }

    vp_seed(ctx, request.seed);
    set_flow_shift(ctx, params.sample_params.flow_shift);
    if (ctx.apply_loras && !ctx.apply_loras(params.loras, params.lora_count)) return false;
    SamplePlan plan(ctx, params, request);
    const sd_sample_params_t& sp = params.sample_params;
    const bool default_schedule  = (sp.custom_sigmas_count <= 0 || sp.custom_sigmas == nullptr) &&
                                  sp.scheduler == SCHEDULER_COUNT;
    if (ctx.version == VERSION_HUNYUAN_VIDEO && default_schedule && is_flow_denoiser(ctx)) {
        plan.sigmas = hunyuan_video_sigmas(plan.total_steps, ctx.flow_shift);
    }

    std::optional<PreparedLatents> prepared = prepare_video_conditioning(ctx, params, request);
    if (!prepared) return false;

    const int64_t t_cond = ggml_time_ms();
    ConditionerParams cp;
    cp.text            = request.prompt;
    cp.clip_skip       = request.clip_skip;
    cp.width           = -1;
    cp.height          = -1;
    cp.zero_out_masked = true;
    cp.ref_images      = prepared->condition_images.empty() ? nullptr : &prepared->condition_images;
    cp.ref_media       = prepared->ref_videos.empty() ? nullptr : &prepared->ref_videos;
    PromptConditions conds;
    {
        struct EndConditioner {
            PipelineContext& c;
            ~EndConditioner() {
                if (c.cond_stage_model) c.cond_stage_model->runner_end();
            }
        } end_conditioner{ctx};
        conds.cond = vp_encode(ctx, cp);
        if (conds.cond.empty()) {
            LOG_ERROR("failed to encode video prompt");
            return false;
        }
        vp_attach(ctx, *prepared, conds.cond, false);
        if (request.use_uncond || request.high_noise_use_uncond) {
            ConditionerParams np = cp;
            np.text              = request.negative_prompt;
            conds.uncond         = vp_encode(ctx, np);
            if (conds.uncond.empty()) {
                LOG_ERROR("failed to encode negative video prompt");
                return false;
            }
            vp_attach(ctx, *prepared, conds.uncond, true);
        }
    }
    LOG_INFO("get_learned_condition completed, taking %.2fs", vp_seconds_since(t_cond));

    if (params.hires_params.enabled) {
        LOG_INFO("generate_video %dx%dx%d -> LTX latent spatial upscale", request.width, request.height, request.frames);
    } else {
        LOG_INFO("generate_video %dx%dx%d", request.width, request.height, request.frames);
    }
    const int64_t t_sample = ggml_time_ms();
    sd::Tensor<float> x     = prepared->init_latent;
    sd::Tensor<float> noise = sd::randn(x.shape(), ctx.rng);
    const int frames_of_x   = static_cast<int>(x.dim() > 2 ? x.shape()[2] : 1);
    const int lw = request.width / request.vae_scale_factor, lh = request.height / request.vae_scale_factor;
    static const SDCondition kNoCondition;

    SampleRequest base;
    base.inverse_noise_scaling = true;
    base.cond                  = &conds.cond;
    base.is_flow               = is_flow_denoiser(ctx);
    base.denoise_mask          = prepared->denoise_mask;
    base.vace_context          = prepared->vace_context;
    base.vace_strength         = request.vace_strength;
    base.frames                = prepared->audio_latent_frames;
    base.fps                   = static_cast<float>(request.fps);
    base.cache_params          = request.cache_params;
    base.preview_last_step     = true;
    base.keyframe_positions    = prepared->keyframe_positions;

    std::vector<float> sigmas = plan.sigmas;
    const int n               = plan.high_noise_sample_steps;
    if (n > 0 && ctx.high_noise_diffusion_model && static_cast<size_t>(n) < sigmas.size()) {
        if (vp_cancelled(ctx, "cancelling generation before high-noise sampling")) return false;
        LOG_DEBUG("sample(high noise) %dx%dx%d", lw, lh, frames_of_x);
        const int64_t t1        = ggml_time_ms();
        SampleRequest run       = base;
        run.diffusion_model     = ctx.high_noise_diffusion_model;
        run.inverse_noise_scaling = false;
        run.init_latent         = x;
        run.noise               = noise;
        run.uncond              = request.high_noise_use_uncond ? &conds.uncond : &kNoCondition;
        run.guidance            = request.high_noise_guidance;
        run.eta                 = plan.high_noise_eta;
        run.shifted_timestep    = 0;
        run.method              = plan.high_noise_sample_method;
        run.extra_sample_args   = plan.high_noise_extra_sample_args;
        run.sigmas.assign(sigmas.begin(), sigmas.begin() + n + 1);
        sd::Tensor<float> out = sample(ctx, run);
        if (out.empty()) {
            LOG_ERROR("sampling(high noise) failed after %.2fs", vp_seconds_since(t1));
            return false;
        }
        LOG_INFO("sampling(high noise) completed, taking %.2fs", vp_seconds_since(t1));
        x = std::move(out);
        noise          = sd::Tensor<float>();
        sigmas         = std::vector<float>(sigmas.begin() + n, sigmas.end());
    }

    if (vp_cancelled(ctx, "cancelling generation before sampling")) return false;
    LOG_DEBUG("sample %dx%dx%d", lw, lh, frames_of_x);
    {
        const int64_t t1      = ggml_time_ms();
        SampleRequest run     = base;
        run.diffusion_model   = ctx.diffusion_model;
        run.init_latent       = x;
        run.noise             = noise;
        run.uncond            = request.use_uncond ? &conds.uncond : &kNoCondition;
        run.guidance          = params.sample_params.guidance;
        run.guidance.txt_cfg  = request.guidance.txt_cfg;  // an unset scale: the family's
        run.eta               = plan.eta;
        run.shifted_timestep  = params.sample_params.shifted_timestep;
        run.method            = plan.sample_method;
        run.extra_sample_args = plan.extra_sample_args;
        run.sigmas            = sigmas;
        sd::Tensor<float> out = sample(ctx, run);
        if (out.empty()) {
            LOG_ERROR("sampling failed after %.2fs", vp_seconds_since(t1));
            return false;
        }
        LOG_INFO("sampling completed, taking %.2fs", vp_seconds_since(t1));
        x = std::move(out);
    }
    GenerationRequest upscaled = request;
    if (params.hires_params.enabled) {
        SampleRequest refine = base;
        refine.uncond        = request.use_uncond ? &conds.uncond : &kNoCondition;
        if (!run_ltx_latent_upscale_refine(ctx, params, plan, refine, *prepared, upscaled, x)) return false;
    }
    LOG_INFO("generating latent video completed, taking %.2fs", vp_seconds_since(t_sample));

    sd_audio_t* audio = nullptr;
    if (ctx.version == VERSION_WAN2_2_S2V && params.audio_inputs_count > 0 && params.audio_inputs != nullptr) {
        const sd_audio_t& track = params.audio_inputs[0];
        audio                   = vp_copy_audio(track);
        if (audio == nullptr) {
            LOG_DEBUG("s2v output audio copy failed (out of memory)");
        } else {
            LOG_DEBUG("s2v output audio: %u Hz, %u channels, %llu samples", audio->sample_rate, audio->channels,
                      static_cast<unsigned long long>(audio->samples));
        }
    }
    if (vp_is_audio_video(ctx.version) && prepared->audio_latent_frames > 0 && ctx.audio_vae) {
        if (vp_cancelled(ctx, "cancelling generation before audio decode")) return false;
        const int64_t t1            = ggml_time_ms();
        const int channels          = get_latent_channel(ctx.version);
        const sd::Tensor<float> lat = ctx.version == VERSION_MINIMAX_H3
                                          ? unpack_minimax_h3_audio_latent(x, prepared->audio_latent_frames, channels)
                                          : unpack_ltx_audio_latent(x, prepared->audio_latent_frames, channels);
        if (!lat.empty()) {
            LOG_DEBUG("decode audio latent %dx%dx%dx%d", static_cast<int>(lat.shape()[0]),
                      static_cast<int>(lat.shape()[1]), static_cast<int>(lat.shape()[2]),
                      static_cast<int>(lat.shape()[3]));
            const sd::Tensor<float> waveform = ctx.audio_vae->decode(ctx.n_threads, lat);
            if (waveform.empty()) {
                LOG_WARN("audio latent decode failed; continuing with silent video output");
            } else {
                audio = audio_tensor_to_sd_audio(ctx, waveform);
            }
            LOG_INFO("decoding audio latent completed, taking %.2fs", vp_seconds_since(t1));
        }
    }
    if (prepared->keyframe_latent_frames > 0 && x.dim() > 2) {
        const int64_t e = prepared->keyframe_latent_start >= 1 ? prepared->keyframe_latent_start
                                                               : x.shape()[2] - prepared->keyframe_latent_frames;
        x = sd::ops::slice(x, 2, 0, e);
    }
    if (prepared->trim_front_latent_frames > 0 && x.dim() > 2) {
        x = sd::ops::slice(x, 2, prepared->trim_front_latent_frames, x.shape()[2]);
    }
    if (vp_cancelled(ctx, "cancelling generation before video decode")) {
        vp_free_audio(audio);
        return false;
    }
    int count          = 0;
    sd_image_t* frames = decode_video_outputs(ctx, upscaled, x, &count);
    LOG_DEBUG("decode_video_outputs returned %s", frames != nullptr ? "frames" : "nullptr (failed)");
    if (frames == nullptr) {
        vp_free_audio(audio);
        return false;
    }
    if (ctx.lora_stat) ctx.lora_stat();
    LOG_INFO("generate_video completed in %.2fs", vp_seconds_since(t0));
    if (frames_out != nullptr) {
        *frames_out = frames;
    } else {
        for (int i = 0; i < count; ++i) std::free(frames[i].data);
        std::free(frames);
    }
    if (frame_count_out != nullptr) *frame_count_out = count;
    if (audio != nullptr && ctx.version == VERSION_WAN2_2_S2V) {
        const auto keep = static_cast<uint64_t>(std::floor(static_cast<double>(count) / request.fps *
                                                           static_cast<double>(audio->sample_rate)));
        LOG_DEBUG("s2v audio truncate: %llu samples -> %llu (video %llu frames @ %d fps)",
                  static_cast<unsigned long long>(audio->samples), static_cast<unsigned long long>(keep),
                  static_cast<unsigned long long>(count), request.fps);
        if (keep > 0 && keep < audio->samples) audio->samples = keep;
    }
    if (audio_out != nullptr) {
        *audio_out = audio;
    } else {
        vp_free_audio(audio);
    }
    return true;
}

}  // namespace sd::pipeline
