// MiniMax-H3 conditioning of a video request: keyframes (start and/or end picture) or references
// (pictures, videos with optional sound, sound clips), each encoded and lightly noised into the
// reference lists the prompt encoder and the network read.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/video/video.h"
#include "runtime/image_convert.h"
#include "runtime/random_generators.h"

namespace sd::pipeline {
namespace {

constexpr int kH3RefFps            = 24;
constexpr int64_t kH3AudioHop      = 800;
constexpr double kH3VideoMaxArea   = 1032192.0;
constexpr double kH3VideoShortSide = 768.0;

// Halves away from zero, in double precision.
int64_t h3_nearest(double x) { return static_cast<int64_t>(std::llround(x)); }

int64_t h3_round32(double side) { return std::max<int64_t>(h3_nearest(side / 32.0) * 32, 32); }

// A picture at its own size with 3 channels; empty without data or when no rule converts it.
sd::Tensor<float> h3_rgb(const sd_image_t& image) {
    if (image.data == nullptr || image.width == 0 || image.height == 0) return {};
    try {
        return ensure_image_tensor_channels(sd_image_to_tensor(image), 3);
    } catch (const std::invalid_argument&) {
        return {};
    }
}

sd::Tensor<float> h3_resize(const sd::Tensor<float>& picture, int64_t w, int64_t h) {
    return sd::ops::interpolate(picture, {w, h, picture.shape()[2], picture.shape()[3]},
                                sd::ops::InterpolateMode::Nearest);
}

// A picture [W, H, C, N] as a one-frame video [W, H, 1, C, N].
sd::Tensor<float> h3_as_frame(sd::Tensor<float> picture) {
    const auto s = picture.shape();
    picture.reshape_({s[0], s[1], 1, s[2], s.size() > 3 ? s[3] : 1});
    return picture;
}

bool h3_encode_reference_audio(PipelineContext& ctx, const sd_audio_t& track, int* audio_index,
                               PreparedLatents& out) {
    if (!ctx.audio_vae) {
        LOG_ERROR("MiniMax-H3 Ref2VA audio requires --audio-vae with encoder weights");
        return false;
    }
    const int R = ctx.audio_vae->input_sample_rate();
    if (track.data == nullptr || track.samples == 0 || track.channels == 0 || track.sample_rate == 0 || R <= 0) {
        LOG_ERROR("invalid MiniMax-H3 reference audio");
        return false;
    }
    const int64_t n = minimax_h3_resampled_length(track.samples, track.sample_rate, R);
    if (n > static_cast<int64_t>(INT32_MAX)) {
        LOG_ERROR("invalid MiniMax-H3 reference audio");
        return false;
    }
    const int64_t padded = (n + kH3AudioHop - 1) / kH3AudioHop * kH3AudioHop;
    sd::Tensor<float> waveform({padded, 1, 2, 1});
    float* left        = waveform.data();
    float* right       = waveform.data() + padded;
    const int64_t last = static_cast<int64_t>(track.samples) - 1;
    const int64_t ch   = track.channels;
    const int64_t rc   = ch > 1 ? 1 : 0;
    const double step  = static_cast<double>(track.sample_rate) / R;
    for (int64_t i = 0; i < n; ++i) {
        const double g    = static_cast<double>(i) * step;
        const int64_t i0  = std::min(last, static_cast<int64_t>(std::floor(g)));
        const int64_t i1  = std::min(last, i0 + 1);
        const double frac = g - static_cast<double>(i0);
        auto at           = [&](int64_t frame, int64_t c) { return static_cast<double>(track.data[frame * ch + c]); };
        auto lerp         = [&](int64_t c) {
            const double v = at(i0, c) + (at(i1, c) - at(i0, c)) * frac;
            return static_cast<float>(std::clamp(v, -1.0, 1.0));
        };
        left[i]  = lerp(0);
        right[i] = lerp(rc);
    }
    sd::Tensor<float> latent = ctx.audio_vae->encode(ctx.n_threads, waveform);
    if (latent.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 reference audio");
        return false;
    }
    out.ref_audio_latents.push_back(std::move(latent));
    *audio_index = static_cast<int>(out.ref_audio_latents.size()) - 1;
    return true;
}

bool h3_reference_image(PipelineContext& ctx, const GenerationRequest& request, const sd_image_t& image, int number,
                        PreparedLatents& out) {
    sd::Tensor<float> picture = h3_rgb(image);
    if (picture.empty()) {
        LOG_ERROR("failed to load MiniMax-H3 reference image %d", number);
        return false;
    }
    const double w = static_cast<double>(picture.shape()[0]), h = static_cast<double>(picture.shape()[1]);
    const double s = std::min(std::sqrt(static_cast<double>(request.width) * request.height / (w * h)), 1.0);
    picture        = h3_resize(picture, h3_round32(w * s), h3_round32(h * s));
    const sd::Tensor<float> latent = encode_first_stage(ctx, h3_as_frame(picture));
    if (latent.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 reference image %d", number);
        return false;
    }
    out.ref_latents.push_back(noise_reference_latent(latent, request));
    out.ref_layout.push_back({0, static_cast<int32_t>(out.ref_latents.size()) - 1, -1});
    out.ref_videos.push_back(RefMediaItem{0, {picture}, {}});
    return true;
}

bool h3_reference_video(PipelineContext& ctx, const GenerationRequest& request, const sd_ref_video_t& video,
                        int number, PreparedLatents& out) {
    if (video.frames == nullptr || video.frame_count < 1) {
        LOG_ERROR("invalid MiniMax-H3 reference video %d", number);
        return false;
    }
    const int rate  = video.fps < 1 ? kH3RefFps : video.fps;
    const int64_t g = minimax_h3_reference_video_length(video.frame_count, rate, request.frames);
    if (g < 5) {
        LOG_ERROR("MiniMax-H3 reference video %d needs at least 5 frames at 24 fps", number);
        return false;
    }
    const sd::Tensor<float> first = h3_rgb(video.frames[0]);
    if (first.empty()) {
        LOG_ERROR("invalid first frame in MiniMax-H3 reference video %d", number);
        return false;
    }
    const auto [tw, th] = minimax_h3_reference_video_size(first.shape()[0], first.shape()[1]);
    sd::Tensor<float> clip({tw, th, g, 3, 1});
    RefMediaItem record{1, {}, {}};
    for (int64_t j = 0; j < g; ++j) {
        const int64_t src = std::min<int64_t>(video.frame_count - 1, j * rate / kH3RefFps);
        sd::Tensor<float> frame = src == 0 ? first : h3_rgb(video.frames[src]);
        if (frame.empty()) {
            LOG_ERROR("invalid frame %d in MiniMax-H3 reference video %d", static_cast<int>(src) + 1, number);
            return false;
        }
        frame = h3_resize(frame, tw, th);
        sd::ops::slice_assign(&clip, 2, j, j + 1, h3_as_frame(frame));
        if (j % 12 == 0) {
            record.frames.push_back(std::move(frame));
            record.samples.push_back(static_cast<float>(j) / kH3RefFps);
        }
    }
    const sd::Tensor<float> latent = encode_first_stage(ctx, clip);
    if (latent.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 reference video %d", number);
        return false;
    }
    int32_t kind = 1, audio_index = -1;
    if (video.audio.data != nullptr && video.audio.samples != 0) {
        int index = -1;
        if (!h3_encode_reference_audio(ctx, video.audio, &index, out)) return false;
        out.ref_videos.push_back(RefMediaItem{2, {}, {}});
        kind        = 3;
        audio_index = index;
    }
    out.ref_videos.push_back(std::move(record));
    out.ref_latents.push_back(noise_reference_latent(latent, request));
    out.ref_layout.push_back({kind, static_cast<int32_t>(out.ref_latents.size()) - 1, audio_index});
    return true;
}

bool h3_keyframe(PipelineContext& ctx, const GenerationRequest& request, const sd::Tensor<float>& picture,
                 int pixel_frame, const char* name, PreparedLatents& out) {
    if (picture.empty()) return true;
    const sd::Tensor<float> latent = encode_first_stage(ctx, h3_as_frame(picture));
    if (latent.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 %s keyframe", name);
        return false;
    }
    out.condition_images.push_back(picture);
    out.ref_latents.push_back(noise_reference_latent(latent, request));
    out.keyframe_frame_indices.push_back(pixel_frame);
    return true;
}

}  // namespace

sd::Tensor<float> noise_reference_latent(const sd::Tensor<float>& latent, const GenerationRequest& request) {
    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed(static_cast<uint64_t>(request.seed));
    const sd::Tensor<float> eps = sd::randn_like(latent, rng);
    return latent * 0.999f + eps * (1.0f - 0.999f);
}

int minimax_h3_audio_latent_frames(int frames, int fps) {
    GGML_ASSERT(frames > 0 && fps > 0);
    return static_cast<int>(std::max<int64_t>(h3_nearest(static_cast<double>(frames) * 40.0 / fps), 1));
}

int64_t minimax_h3_reference_video_length(int frame_count, int fps, int request_frames) {
    const int64_t n = h3_nearest(static_cast<double>(frame_count) * kH3RefFps / fps);
    const int64_t m = std::min<int64_t>(n, request_frames);
    if (m < 5) return 0;
    return m - (m - 5) % 17;
}

std::pair<int64_t, int64_t> minimax_h3_reference_video_size(int64_t width, int64_t height) {
    const double a = static_cast<double>(width) / static_cast<double>(height);
    double w = a >= 1.0 ? kH3VideoShortSide * a : kH3VideoShortSide;
    double h = a >= 1.0 ? kH3VideoShortSide : kH3VideoShortSide / a;
    if (w * h > kH3VideoMaxArea) {
        const double k = std::sqrt(kH3VideoMaxArea / (w * h));
        w *= k;
        h *= k;
    }
    int64_t tw = h3_round32(w), th = h3_round32(h);
    if (tw * th > width * height) {
        tw = h3_round32(static_cast<double>(width));
        th = h3_round32(static_cast<double>(height));
    }
    return {tw, th};
}

int64_t minimax_h3_resampled_length(uint64_t frames, uint32_t rate, int target_rate) {
    return std::max<int64_t>(h3_nearest(static_cast<double>(target_rate) * static_cast<double>(frames) / rate), 1);
}

bool prepare_minimax_h3_conditioning(PipelineContext& ctx, const sd_vid_gen_params_t& params,
                                     const GenerationRequest& request, const sd::Tensor<float>& start,
                                     const sd::Tensor<float>& end, PreparedLatents& out) {
    const int images = params.ref_images_count, videos = params.ref_videos_count, clips = params.audio_inputs_count;
    if (images < 0 || videos < 0 || clips < 0 || (images > 0 && params.ref_images == nullptr) ||
        (videos > 0 && params.ref_videos == nullptr) || (clips > 0 && params.audio_inputs == nullptr)) {
        LOG_ERROR("invalid MiniMax-H3 Ref2VA input arrays");
        return false;
    }
    const int audio_frames  = minimax_h3_audio_latent_frames(request.frames, request.fps);
    out.audio_latent        = sd::Tensor<float>({audio_frames, 2, 32, 1});
    out.audio_latent_frames = audio_frames;

    const bool references = images > 0 || videos > 0 || clips > 0;
    if (references && (!start.empty() || !end.empty())) {
        LOG_ERROR("MiniMax-H3 keyframes and Ref2VA references cannot be used together");
        return false;
    }
    if (params.control_frames_count > 0 && params.control_frames != nullptr) {
        LOG_ERROR("MiniMax-H3 control_frames are not implemented");
        return false;
    }
    if (!references) {
        if (!start.empty() && !end.empty()) {
            LOG_INFO("MiniMax-H3 FL2VA");
        } else if (!start.empty()) {
            LOG_INFO("MiniMax-H3 I2VA");
        } else if (!end.empty()) {
            LOG_INFO("MiniMax-H3 end-frame conditioning");
        }
        return h3_keyframe(ctx, request, start, 0, "start", out) &&
               h3_keyframe(ctx, request, end, request.frames - 1, "end", out);
    }
    LOG_INFO("MiniMax-H3 Ref2VA: %d image(s), %d video(s), %d audio clip(s)", images, videos, clips);
    for (int i = 0; i < images; ++i) {
        if (!h3_reference_image(ctx, request, params.ref_images[i], i + 1, out)) return false;
    }
    for (int i = 0; i < videos; ++i) {
        if (!h3_reference_video(ctx, request, params.ref_videos[i], i + 1, out)) return false;
    }
    for (int i = 0; i < clips; ++i) {
        int index = -1;
        if (!h3_encode_reference_audio(ctx, params.audio_inputs[i], &index, out)) return false;
        out.ref_videos.push_back(RefMediaItem{2, {}, {}});
        out.ref_layout.push_back({2, -1, index});
    }
    return true;
}

}  // namespace sd::pipeline
