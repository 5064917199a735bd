// The video pipeline on a recording network, a network-free video autoencoder and a prompt encoder
// of fixed output: the packed audio-video latent, the audio autoencoder interface, the per-family
// conditioning of the Wan kinds (image-to-video, first/last frame, VACE, TI2V, speech-to-video),
// Hunyuan Video's image-to-video pictures and vision states and its sampling defaults, frame
// alignment, the high-noise/main split of one schedule, the refusals before model work,
// cancellation and the frame rate handed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "api/sd_api.h"
#include "core/tensor/tensor_ops.h"
#include "model/diffusion/hunyuan_video.h"
#include "model/vae/audio_vae.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/video/hunyuan_video_defaults.h"
#include "pipeline/video/hunyuan_video_pictures.h"
#include "pipeline/video/packed_latent.h"
#include "pipeline/video/video.h"
#include "pipeline_test_util.h"
#include "runtime/random_generators.h"
#include "support/dit_golden.h"
#include "support/log_capture.h"

namespace video_pipeline_test {
namespace {

using namespace sd::pipeline;

sd::Tensor<float> ramp(std::vector<int64_t> shape, float start = 0.0f) {
    sd::Tensor<float> t(std::move(shape));
    for (size_t i = 0; i < t.values().size(); ++i) t.values()[i] = start + 0.001f * static_cast<float>(i);
    return t;
}

bool all_zero(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// ---- packed latent ---------------------------------------------------------------------------

TEST(PackedAudioVideoLatent, PackAndUnpackRoundTripBothLayouts) {
    struct Case {
        std::vector<int64_t> video;
        bool minimax;
        int frames;
        int64_t extra;  // ceil(audio values / plane)
    };
    const Case cases[] = {
        {{4, 3, 2, 128, 1}, false, 5, 27},  // LTX [16, 5, 8, 1]: 640 values over a 24-cell plane
        {{4, 3, 2, 128}, false, 3, 16},     // 384 / 24
        {{2, 2, 7, 24, 1}, true, 9, 21},    // MiniMax-H3 [9, 2, 32, 1]: 576 / 28 -> 20.6
        {{8, 8, 1, 24}, true, 1, 1},        // 64 values fill exactly one channel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        const sd::Tensor<float> video = ramp(c.video, 1.0f);
        const sd::Tensor<float> audio = c.minimax ? ramp({c.frames, 2, 32, 1}, -3.0f) : ramp({16, c.frames, 8, 1}, -3.0f);
        const sd::Tensor<float> packed = pack_ltx_av_latent(video, audio);
        std::vector<int64_t> want       = c.video;
        want[3] += c.extra;
        ASSERT_EQ(packed.shape(), want);
        EXPECT_EQ(sd::ops::slice(packed, 3, 0, c.video[3]).values(), video.values());
        const int64_t tail = packed.numel() - video.numel() - audio.numel();
        for (int64_t i = 0; i < tail; ++i) EXPECT_EQ(packed.values()[packed.numel() - 1 - i], 0.0f);
        const int cv                   = static_cast<int>(c.video[3]);
        const sd::Tensor<float> back   = c.minimax ? unpack_minimax_h3_audio_latent(packed, c.frames, cv)
                                                   : unpack_ltx_audio_latent(packed, c.frames, cv);
        EXPECT_EQ(back.shape(), audio.shape());
        EXPECT_EQ(back.values(), audio.values());
    }
}

TEST(PackedAudioVideoLatent, EmptyAndShortCases) {
    const sd::Tensor<float> video = ramp({4, 4, 2, 128, 1});
    const sd::Tensor<float> audio = ramp({16, 4, 8, 1});
    EXPECT_EQ(pack_ltx_av_latent(video, {}).values(), video.values());
    EXPECT_EQ(pack_ltx_av_latent(video, {}).shape(), video.shape());
    const sd::Tensor<float> packed = pack_ltx_av_latent(video, audio);
    EXPECT_TRUE(unpack_ltx_audio_latent(packed, 0, 128).empty());
    EXPECT_TRUE(unpack_ltx_audio_latent(video, 4, 128).empty());        // no extra channels
    EXPECT_TRUE(unpack_ltx_audio_latent(packed, 40, 128).empty());      // fewer values than asked for
    EXPECT_TRUE(unpack_minimax_h3_audio_latent({}, 4, 24).empty());
    EXPECT_FALSE(unpack_ltx_audio_latent(packed, 4, 128).empty());
    // A larger plane (after a spatial upscale) needs fewer extra channels for the same audio.
    const sd::Tensor<float> wide = pack_ltx_av_latent(ramp({8, 8, 2, 128, 1}), audio);
    EXPECT_EQ(packed.shape()[3] - 128, 16);
    EXPECT_EQ(wide.shape()[3] - 128, 4);
}

TEST(PackedAudioVideoLatent, JointMaskCoversTheAudioChannels) {
    const sd::Tensor<float> video = ramp({4, 4, 2, 128, 1});
    const sd::Tensor<float> audio = ramp({16, 5, 8, 1});  // 640 values over 32 cells: 20 channels
    sd::Tensor<float> mask({4, 4, 2, 1, 1});
    sd::ops::fill_slice(&mask, 2, 1, 2, 0.25f);
    const sd::Tensor<float> joint = joint_av_denoise_mask(mask, video, audio);
    ASSERT_EQ(joint.shape(), (std::vector<int64_t>{4, 4, 2, 148, 1}));
    for (int64_t c = 0; c < 148; ++c) {
        const sd::Tensor<float> ch = sd::ops::slice(joint, 3, c, c + 1);
        if (c >= 128) {
            for (float v : ch.values()) EXPECT_EQ(v, 1.0f);
        } else {
            EXPECT_EQ(ch.values(), mask.values());
        }
    }
    EXPECT_EQ(joint_av_denoise_mask(joint, video, audio).shape(), joint.shape());  // already widened
    EXPECT_EQ(joint_av_denoise_mask(mask, video, {}).shape(), mask.shape());
    EXPECT_TRUE(joint_av_denoise_mask({}, video, audio).empty());
    const sd::Tensor<float> full = joint_av_denoise_mask(sd::Tensor<float>::full({4, 4, 2, 128, 1}, 0.5f), video, audio);
    EXPECT_EQ(full.shape()[3], 148);
    EXPECT_EQ(full.values().front(), 0.5f);
    EXPECT_EQ(full.values().back(), 1.0f);
}

TEST(PackedAudioVideoLatentDeathTest, BrokenShapesStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(pack_ltx_av_latent(ramp({4, 4, 128}), ramp({16, 2, 8, 1})), "video_latent.dim.. == 4");
    EXPECT_DEATH(pack_ltx_av_latent(ramp({4, 4, 2, 8, 2}), ramp({16, 2, 8, 1})), "video_latent.shape...4. == 1");
    EXPECT_DEATH(pack_ltx_av_latent(ramp({4, 4, 2, 8}), ramp({16, 2, 8, 2})), "audio_latent.shape...3. == 1");
    EXPECT_DEATH(joint_av_denoise_mask(ramp({4, 4, 2, 3}), ramp({4, 4, 2, 8}), ramp({16, 2, 8})),
                 "mask_ch == 1 \\|\\| mask_ch == video_ch");
}

// ---- audio autoencoder interface -------------------------------------------------------------

// Decodes a latent [n] to a stereo waveform [n, 2, 1, 1]: channel 0 the values, channel 1 their negatives.
class DecodeOnlyAudioVAE : public AudioVAERunner {
public:
    explicit DecodeOnlyAudioVAE(ggml_backend_t backend)
        : AudioVAERunner(backend, std::make_shared<graph_test::RecordingManager>()) {}
    std::string describe() const override { return "decode-only audio vae"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    uint64_t param_bytes() override { return 0; }
    sd::Tensor<float> decode(int, const sd::Tensor<float>& latent) override {
        ++decodes;
        const int64_t n = latent.numel();
        sd::Tensor<float> out({n, 2, 1, 1});
        for (int64_t i = 0; i < n; ++i) {
            out.values()[i]     = latent.values()[i];
            out.values()[n + i] = -latent.values()[i];
        }
        return out;
    }
    int output_sample_rate() override { return 16000; }
    int decodes = 0;
};

TEST(AudioAutoencoderInterface, DefaultsAndInterleavedTrack) {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    {
        auto vae = std::make_shared<DecodeOnlyAudioVAE>(backend);
        EXPECT_TRUE(vae->encode(1, sd::Tensor<float>::full({32, 1, 2}, 0.1f)).empty());
        EXPECT_EQ(vae->input_sample_rate(), 16000);

        PipelineContext ctx;
        ctx.audio_vae                     = vae;
        const sd::Tensor<float> waveform  = vae->decode(1, sd::Tensor<float>(std::vector<float>{0.1f, 0.2f, 0.3f}));
        sd_audio_t* audio                 = audio_tensor_to_sd_audio(ctx, waveform);
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->sample_rate, 16000u);
        EXPECT_EQ(audio->channels, 2u);
        EXPECT_EQ(audio->samples, 3u);
        const std::vector<float> interleaved(audio->data, audio->data + 6);
        EXPECT_EQ(interleaved, (std::vector<float>{0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}));
        free_sd_audio(audio);
        EXPECT_EQ(audio_tensor_to_sd_audio(ctx, {}), nullptr);
        ctx.audio_vae.reset();
        audio = audio_tensor_to_sd_audio(ctx, waveform);
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->sample_rate, 0u);
        free_sd_audio(audio);
    }
    ggml_backend_free(backend);
}

TEST(LtxAudioLatentLength, FramesAndResize) {
    EXPECT_EQ(ltx_audio_latent_frames(121, 24), 127);  // ceil(121 / 24 * 25)
    EXPECT_EQ(ltx_audio_latent_frames(24, 24), 25);
    const sd::Tensor<float> a = ramp({16, 4, 8, 1}, 1.0f);
    const sd::Tensor<float> longer = resize_ltx_audio_latent(a, 6);
    ASSERT_EQ(longer.shape(), (std::vector<int64_t>{16, 6, 8, 1}));
    EXPECT_EQ(sd::ops::slice(longer, 1, 0, 4).values(), a.values());
    EXPECT_TRUE(all_zero(sd::ops::slice(longer, 1, 4, 6).values()));
    EXPECT_EQ(resize_ltx_audio_latent(a, 2).values(), sd::ops::slice(a, 1, 0, 2).values());
    EXPECT_TRUE(resize_ltx_audio_latent(a, 0).empty());
}

// ---- the pipeline on test doubles ------------------------------------------------------------

// Encodes [W, H, T, 3, 1] pixels to [W/8, H/8, (T-1)/4+1, C, 1] by sampling frame 4t (t = 0: frame 0)
// at each cell's corner, latent channel c taking pixel channel c % 3; decodes [W', H', L, C, 1] to
// [8W', 8H', 4L-3, 3, 1] by repeating. Records every graph input (in [-1, 1]).
class FakeWanVAE : public VAE {
public:
    FakeWanVAE(SDVersion version, ggml_backend_t backend, int channels)
        : VAE(version, backend, "first_stage_model", std::make_shared<graph_test::RecordingManager>()),
          channels_(channels) {}
    std::string get_desc() const override { return "fake wan vae"; }
    int get_encoder_output_channels(int) override { return channels_; }
    sd::Tensor<float> _compute(int, const sd::Tensor<float>& in, bool decode_graph) override {
        const int f   = get_scale_factor();
        const auto& s = in.shape();
        if (s.size() != 5) return {};
        if (decode_graph) {
            ++decodes;
            decoded_frames.push_back(s[2]);
            const int64_t T = 4 * s[2] - 3;
            sd::Tensor<float> out({s[0] * f, s[1] * f, T, 3, 1});
            for (int64_t c = 0; c < 3; ++c)
                for (int64_t t = 0; t < T; ++t)
                    for (int64_t y = 0; y < s[1] * f; ++y)
                        for (int64_t x = 0; x < s[0] * f; ++x)
                            out.values()[((c * T + t) * s[1] * f + y) * s[0] * f + x] =
                                in.values()[((c * s[2] + (t + 3) / 4) * s[1] + y / f) * s[0] + x / f];
            return out;
        }
        encoded.push_back(in);
        const int64_t W = s[0] / f, H = s[1] / f, L = (s[2] - 1) / 4 + 1;
        sd::Tensor<float> out({W, H, L, channels_, 1});
        for (int64_t c = 0; c < channels_; ++c)
            for (int64_t t = 0; t < L; ++t)
                for (int64_t y = 0; y < H; ++y)
                    for (int64_t x = 0; x < W; ++x)
                        out.values()[((c * L + t) * H + y) * W + x] =
                            in.values()[(((c % 3) * s[2] + 4 * t) * s[1] + y * f) * s[0] + x * f];
        return out;
    }
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& m, const std::shared_ptr<RNG>&) override { return m; }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& z) override { return z; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& z) override { return z; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}

    std::vector<sd::Tensor<float>> encoded;
    std::vector<int64_t> decoded_frames;
    int decodes = 0;

private:
    int channels_;
};

// Answers velocity 0 (the flow latent stays put) and records what every pass received.
class RecordingWan : public DiffusionModelRunner {
public:
    RecordingWan(ggml_backend_t backend, std::string description)
        : DiffusionModelRunner(backend, "model.diffusion_model", std::make_shared<graph_test::RecordingManager>()),
          description_(std::move(description)) {}
    std::string describe() const override { return description_; }
    sd::Tensor<float> compute(int, const DiffusionParams& p) override {
        ++calls;
        timesteps.push_back(p.timesteps->values()[0]);
        first_values.push_back(p.x->values()[0]);
        frames.push_back(p.x->shape()[2]);
        concat_channels.push_back(p.c_concat != nullptr ? p.c_concat->shape()[3] : 0);
        const auto* wan = diffusion_extra_or_null<WanExtra>(p);
        vace_frames.push_back(wan != nullptr && wan->vace_context != nullptr ? wan->vace_context->front().shape()[2] : 0);
        audio_frames.push_back(wan != nullptr && wan->audio_embed != nullptr ? wan->audio_embed->shape()[1] : 0);
        const auto* hunyuan = diffusion_extra_or_null<HunyuanVideoExtra>(p);
        vision_states.push_back(hunyuan != nullptr && hunyuan->vision_context != nullptr ? *hunyuan->vision_context
                                                                                          : sd::Tensor<float>());
        if (on_call) on_call(calls);
        return sd::Tensor<float>(p.x->shape());
    }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
    int calls = 0;
    std::vector<float> timesteps, first_values;
    std::vector<int64_t> frames, concat_channels, vace_frames, audio_frames;
    std::vector<sd::Tensor<float>> vision_states;
    std::function<void(int)> on_call;

private:
    std::string description_;
};

class FixedConditioner : public pipeline_test::StubConditioner {
public:
    SDCondition get_learned_condition(int, const ConditionerParams& p) override {
        ++calls;
        zero_flags.push_back(p.zero_out_masked);
        ref_counts.push_back(p.ref_images != nullptr ? p.ref_images->size() : 0);
        SDCondition c;
        c.context = sd::Tensor<float>::full({8, 2, 1}, 0.5f);
        return c;
    }
    void runner_end() override { ++ends; }
    int calls = 0, ends = 0;
    std::vector<bool> zero_flags;
    std::vector<size_t> ref_counts;
};

// A picture of constant bytes.
struct Picture {
    std::vector<uint8_t> bytes;
    sd_image_t image{};
    Picture(int w, int h, uint8_t value) : bytes(static_cast<size_t>(w * h * 3), value) {
        image = sd_image_t{static_cast<uint32_t>(w), static_cast<uint32_t>(h), 3, bytes.data()};
    }
};

struct VideoPipeline {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    PipelineContext ctx;
    std::shared_ptr<RecordingWan> runner;
    std::shared_ptr<RecordingWan> high_noise;
    std::shared_ptr<FakeWanVAE> vae;
    std::shared_ptr<FixedConditioner> conditioner = std::make_shared<FixedConditioner>();
    std::vector<bool> clip_zero_flags;

    explicit VideoPipeline(const std::string& description, SDVersion v = VERSION_WAN2, bool with_high_noise = false) {
        runner          = std::make_shared<RecordingWan>(backend, description);
        vae             = std::make_shared<FakeWanVAE>(v, backend, get_latent_channel(v));
        ctx.version     = v;
        ctx.n_threads   = 1;
        ctx.rng         = std::make_shared<PhiloxRNG>();
        ctx.sampler_rng = ctx.rng;
        ctx.denoiser    = std::make_shared<DiscreteFlowDenoiser>();
        ctx.diffusion_model   = runner;
        ctx.first_stage_model = vae;
        ctx.cond_stage_model  = conditioner;
        if (with_high_noise) {
            high_noise                     = std::make_shared<RecordingWan>(backend, description);
            ctx.high_noise_diffusion_model = high_noise;
        }
        ctx.clip_vision_output = [this](const sd::Tensor<float>& image, bool, int, bool zero) {
            clip_zero_flags.push_back(zero);
            return zero ? sd::Tensor<float>({16, 257}) : sd::Tensor<float>::full({16, 257}, image.values()[0]);
        };
    }
    ~VideoPipeline() {
        ctx.diffusion_model.reset();
        ctx.high_noise_diffusion_model.reset();
        ctx.first_stage_model.reset();
        ctx.cond_stage_model.reset();
        runner.reset();
        high_noise.reset();
        vae.reset();
        ggml_backend_free(backend);
    }
    VideoPipeline(const VideoPipeline&)            = delete;
    VideoPipeline& operator=(const VideoPipeline&) = delete;

    sd_vid_gen_params_t request(int frames = 9, int steps = 2) {
        sd_vid_gen_params_t p;
        sd_vid_gen_params_init(&p);
        p.prompt                         = "waves";
        p.negative_prompt                = "";
        p.width                          = 16;
        p.height                         = 16;
        p.seed                           = 3;
        p.video_frames                   = frames;
        p.sample_params.sample_steps     = steps;
        p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
        p.sample_params.guidance.txt_cfg = 1.0f;
        return p;
    }
    struct Result {
        bool ok   = false;
        int count = 0;
        int fps   = -1;
        sd_audio_t* audio = nullptr;
    };
    Result run(const sd_vid_gen_params_t& p) {
        Result r;
        sd_image_t* frames = nullptr;
        r.ok               = generate_video(&ctx, &p, &frames, &r.count, &r.audio, &r.fps);
        free_sd_images(frames, r.count);
        return r;
    }
};

// Values of latent channel `c`, frame `t` of a 5-D tensor.
std::vector<float> plane_of(const sd::Tensor<float>& t, int64_t frame, int64_t channel) {
    return sd::ops::slice(sd::ops::slice(t, 3, channel, channel + 1), 2, frame, frame + 1).values();
}

bool all_equal(const std::vector<float>& v, float value) {
    for (float x : v) {
        if (x != value) return false;
    }
    return !v.empty();
}

TEST(VideoConditioning, ImageToVideoWithoutPictureHasZeroClipAndZeroMask) {
    VideoPipeline pipe("Wan2.1-I2V-1.3B");
    sd_vid_gen_params_t p = pipe.request(9);
    GenerationRequest request(pipe.ctx, p);
    const auto prepared = prepare_video_conditioning(pipe.ctx, p, request);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(pipe.clip_zero_flags, std::vector<bool>{true});
    EXPECT_EQ(prepared->clip_vision_output.shape(), (std::vector<int64_t>{16, 257}));
    EXPECT_TRUE(all_equal(prepared->clip_vision_output.values(), 0.0f));
    ASSERT_EQ(prepared->concat_latent.shape(), (std::vector<int64_t>{2, 2, 3, 4 + 16, 1}));
    EXPECT_TRUE(all_equal(sd::ops::slice(prepared->concat_latent, 3, 0, 4).values(), 0.0f));
    // The encoded video is the 0.5 grey (0 after the autoencoder's [-1, 1] mapping).
    EXPECT_TRUE(all_equal(sd::ops::slice(prepared->concat_latent, 3, 4, 20).values(), 0.0f));
    EXPECT_EQ(prepared->init_latent.shape(), (std::vector<int64_t>{2, 2, 3, 16, 1}));
}

TEST(VideoConditioning, FirstAndLastFrameMaskChannels) {
    VideoPipeline pipe("Wan2.1-FLF2V-14B");
    Picture first(16, 16, 255), last(16, 16, 0);
    sd_vid_gen_params_t p = pipe.request(9);
    p.init_image          = first.image;
    p.end_image           = last.image;
    GenerationRequest request(pipe.ctx, p);
    const auto prepared = prepare_video_conditioning(pipe.ctx, p, request);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(pipe.clip_zero_flags, (std::vector<bool>{false, false}));
    EXPECT_EQ(prepared->clip_vision_output.shape(), (std::vector<int64_t>{16, 514}));
    const sd::Tensor<float>& concat = prepared->concat_latent;
    for (int64_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(all_equal(plane_of(concat, 0, c), 1.0f));
        EXPECT_TRUE(all_equal(plane_of(concat, 1, c), 0.0f));
        EXPECT_TRUE(all_equal(plane_of(concat, 2, c), c == 3 ? 1.0f : 0.0f));
    }
    // Frame 0 of the encoded video is the white start picture, the last one the black end picture.
    EXPECT_TRUE(all_equal(plane_of(concat, 0, 4), 1.0f));
    EXPECT_TRUE(all_equal(plane_of(concat, 1, 4), 0.0f));
    EXPECT_TRUE(all_equal(plane_of(concat, 2, 4), -1.0f));
}

TEST(VideoConditioning, VaceControlFramesAndReferencePicture) {
    {
        VideoPipeline pipe("Wan2.1-VACE-1.3B");
        std::vector<Picture> control;
        for (int i = 0; i < 10; ++i) control.emplace_back(16, 16, 255);
        std::vector<sd_image_t> images;
        for (auto& c : control) images.push_back(c.image);
        sd_vid_gen_params_t p  = pipe.request(33);
        p.control_frames       = images.data();
        p.control_frames_count = static_cast<int>(images.size());
        GenerationRequest request(pipe.ctx, p);
        const auto prepared = prepare_video_conditioning(pipe.ctx, p, request);
        ASSERT_TRUE(prepared.has_value());
        ASSERT_EQ(pipe.vae->encoded.size(), 2u);  // inactive, then reactive
        const sd::Tensor<float>& reactive = pipe.vae->encoded[1];
        ASSERT_EQ(reactive.shape(), (std::vector<int64_t>{16, 16, 33, 3, 1}));
        for (int64_t f = 0; f < 33; ++f) {
            SCOPED_TRACE(f);
            // Graph inputs are in [-1, 1]: control frames 1, the grey rest 0.
            EXPECT_TRUE(all_equal(sd::ops::slice(reactive, 2, f, f + 1).values(), f < 10 ? 1.0f : 0.0f));
        }
        EXPECT_TRUE(all_equal(pipe.vae->encoded[0].values(), 0.0f));
        EXPECT_EQ(prepared->vace_context.shape(), (std::vector<int64_t>{2, 2, 9, 2 * 16 + 64, 1}));
        EXPECT_EQ(prepared->trim_front_latent_frames, 0);
        EXPECT_EQ(request.frames, 33);
    }
    {
        VideoPipeline pipe("Wan2.1-VACE-1.3B");
        Picture ref(16, 16, 255);
        sd_vid_gen_params_t p = pipe.request(81);
        p.init_image          = ref.image;
        GenerationRequest request(pipe.ctx, p);
        const auto prepared = prepare_video_conditioning(pipe.ctx, p, request);
        ASSERT_TRUE(prepared.has_value());
        EXPECT_EQ(request.frames, 85);
        EXPECT_EQ(prepared->trim_front_latent_frames, 1);
        EXPECT_EQ(prepared->init_latent.shape()[2], 22);
        const sd::Tensor<float>& vace = prepared->vace_context;
        ASSERT_EQ(vace.shape(), (std::vector<int64_t>{2, 2, 22, 96, 1}));
        EXPECT_TRUE(all_equal(plane_of(vace, 0, 0), 1.0f));    // the reference latent
        EXPECT_TRUE(all_equal(plane_of(vace, 0, 16), 0.0f));   // its zero half
        EXPECT_TRUE(all_equal(plane_of(vace, 0, 95), 0.0f));   // no mask on the reference frame
        EXPECT_TRUE(all_equal(plane_of(vace, 1, 95), 1.0f));
    }
}

TEST(VideoConditioning, TextAndImageToVideoMask) {
    {
        VideoPipeline pipe("Wan2.2-TI2V-5B", VERSION_WAN2_2_TI2V);
        Picture first(32, 32, 255);
        sd_vid_gen_params_t p = pipe.request(9);
        p.width = p.height = 32;
        p.init_image        = first.image;
        GenerationRequest request(pipe.ctx, p);
        const auto prepared = prepare_video_conditioning(pipe.ctx, p, request);
        ASSERT_TRUE(prepared.has_value());
        ASSERT_EQ(prepared->init_latent.shape(), (std::vector<int64_t>{2, 2, 3, 48, 1}));
        ASSERT_EQ(prepared->denoise_mask.shape(), (std::vector<int64_t>{2, 2, 3, 1, 1}));
        EXPECT_TRUE(all_equal(plane_of(prepared->denoise_mask, 0, 0), 0.0f));
        EXPECT_TRUE(all_equal(plane_of(prepared->denoise_mask, 1, 0), 1.0f));
        EXPECT_TRUE(all_equal(plane_of(prepared->denoise_mask, 2, 0), 1.0f));
        EXPECT_TRUE(all_equal(plane_of(prepared->init_latent, 0, 47), 1.0f));
        EXPECT_TRUE(all_equal(plane_of(prepared->init_latent, 1, 47), 0.0f));
        EXPECT_TRUE(prepared->concat_latent.empty());
    }
    {
        VideoPipeline pipe("Wan2.2-TI2V-5B", VERSION_WAN2_2_TI2V);
        sd_vid_gen_params_t p = pipe.request(9);
        p.width = p.height = 32;
        GenerationRequest request(pipe.ctx, p);
        const auto prepared = prepare_video_conditioning(pipe.ctx, p, request);
        ASSERT_TRUE(prepared.has_value());
        EXPECT_TRUE(prepared->denoise_mask.empty());
        EXPECT_TRUE(pipe.vae->encoded.empty());
        EXPECT_TRUE(all_equal(prepared->init_latent.values(), 0.0f));
    }
}

// LingBot Video keeps the encoded init picture in the first latent frame (mask 0 there) and hands
// the picture to the prompt encoder; the end picture is not used.
TEST(VideoConditioning, LingBotInitPictureKeepsTheFirstFrame) {
    {
        VideoPipeline pipe("lingbot_video", VERSION_LINGBOT_VIDEO);
        Picture first(16, 16, 255), last(16, 16, 0);
        sd_vid_gen_params_t p = pipe.request(9);
        p.init_image          = first.image;
        p.end_image           = last.image;
        GenerationRequest request(pipe.ctx, p);
        LogCapture log;
        const auto prepared = prepare_video_conditioning(pipe.ctx, p, request);
        ASSERT_TRUE(prepared.has_value());
        EXPECT_TRUE(log.contains("LingBot Video IMG2VID", SD_LOG_INFO));
        EXPECT_TRUE(log.contains("encode_first_stage completed, taking", SD_LOG_INFO));
        EXPECT_EQ(pipe.vae->encoded.size(), 1u);  // the init picture alone
        ASSERT_EQ(prepared->init_latent.shape(), (std::vector<int64_t>{2, 2, 3, 16, 1}));
        ASSERT_EQ(prepared->denoise_mask.shape(), (std::vector<int64_t>{2, 2, 3, 1, 1}));
        EXPECT_TRUE(all_equal(plane_of(prepared->denoise_mask, 0, 0), 0.0f));
        EXPECT_TRUE(all_equal(plane_of(prepared->denoise_mask, 1, 0), 1.0f));
        EXPECT_TRUE(all_equal(plane_of(prepared->denoise_mask, 2, 0), 1.0f));
        EXPECT_TRUE(all_equal(plane_of(prepared->init_latent, 0, 0), 1.0f));
        EXPECT_TRUE(all_equal(plane_of(prepared->init_latent, 2, 0), 0.0f));  // not the end picture
        ASSERT_EQ(prepared->condition_images.size(), 1u);
        EXPECT_TRUE(all_equal(prepared->condition_images[0].values(), 1.0f));
        EXPECT_TRUE(prepared->concat_latent.empty());

        // Through the pipeline the prompt encoder receives the picture.
        ASSERT_TRUE(pipe.run(p).ok);
        ASSERT_FALSE(pipe.conditioner->ref_counts.empty());
        EXPECT_EQ(pipe.conditioner->ref_counts.front(), 1u);
    }
    {
        VideoPipeline pipe("lingbot_video", VERSION_LINGBOT_VIDEO);
        sd_vid_gen_params_t p = pipe.request(9);
        GenerationRequest request(pipe.ctx, p);
        const auto prepared = prepare_video_conditioning(pipe.ctx, p, request);
        ASSERT_TRUE(prepared.has_value());
        EXPECT_TRUE(prepared->denoise_mask.empty());
        EXPECT_TRUE(prepared->condition_images.empty());
        EXPECT_TRUE(pipe.vae->encoded.empty());
    }
}

TEST(VideoConditioning, SpeechToVideoRefusals) {
    VideoPipeline pipe("Wan2.2-S2V-14B", VERSION_WAN2_2_S2V);
    std::vector<float> samples(4800, 0.1f);
    sd_audio_t tracks[2] = {{48000, 1, 4800, samples.data()}, {48000, 1, 4800, samples.data()}};
    sd_vid_gen_params_t p = pipe.request(9);
    p.audio_inputs        = tracks;
    p.audio_inputs_count  = 2;
    GenerationRequest request(pipe.ctx, p);
    LogCapture log;
    EXPECT_FALSE(prepare_video_conditioning(pipe.ctx, p, request).has_value());
    EXPECT_TRUE(log.contains("Wan2.2 S2V supports a single driving audio track", SD_LOG_ERROR));
    p.audio_inputs_count = 1;
    EXPECT_FALSE(prepare_video_conditioning(pipe.ctx, p, request).has_value());
    EXPECT_TRUE(log.contains("S2V audio conditioning requires --audio-encoder (wav2vec2)", SD_LOG_ERROR));
    p.audio_inputs_count = 0;
    const auto prepared  = prepare_video_conditioning(pipe.ctx, p, request);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_TRUE(prepared->s2v_audio_window.empty());
}

TEST(VideoConditioning, SpeechWindowBucketsTheFeatures) {
    // 2 layers of 50 feature frames (one second) of width 3: feature value = layer * 1000 + frame.
    sd::Tensor<float> embedding({3, 50, 2});
    for (int64_t l = 0; l < 2; ++l)
        for (int64_t a = 0; a < 50; ++a)
            for (int64_t f = 0; f < 3; ++f) embedding.values()[(l * 50 + a) * 3 + f] = 1000.0f * l + a;
    const sd::Tensor<float> window = s2v_audio_window(embedding, 8);
    ASSERT_EQ(window.shape(), (std::vector<int64_t>{3, 8, 2}));
    // Frame j takes resampled frame round(30 j / 16) of a 50 -> 30 per second linear resampling.
    EXPECT_FLOAT_EQ(window.values()[0], 0.0f);
    EXPECT_GT(window.values()[(1 * 8 + 0) * 3], 999.0f);
    EXPECT_TRUE(s2v_audio_window(embedding, 0).empty());
    EXPECT_TRUE(s2v_audio_window(sd::Tensor<float>({3, 0, 2}), 8).empty());
}

// Hunyuan Video: each picture encoded alone into the first or last frame of a zero latent, a
// one-channel mask of those frames after it; no picture, no conditioning latent.
TEST(VideoConditioning, HunyuanVideoStartAndEndPictures) {
    struct Case {
        bool start, end;
    };
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(std::to_string(c.start) + std::to_string(c.end));
        VideoPipeline pipe("hunyuan_video", VERSION_HUNYUAN_VIDEO);
        Picture first(16, 16, 255), last(16, 16, 0);
        sd_vid_gen_params_t p = pipe.request(9);
        if (c.start) p.init_image = first.image;
        if (c.end) p.end_image = last.image;
        GenerationRequest request(pipe.ctx, p);
        LogCapture log;
        const auto prepared = prepare_video_conditioning(pipe.ctx, p, request);
        ASSERT_TRUE(prepared.has_value());
        const std::vector<int64_t> latent = prepared->init_latent.shape();
        ASSERT_EQ(latent.size(), 5u);
        if (!c.start && !c.end) {
            EXPECT_TRUE(prepared->concat_latent.empty());
            EXPECT_TRUE(pipe.vae->encoded.empty());
            continue;
        }
        EXPECT_TRUE(log.contains("Hunyuan Video IMG2VID", SD_LOG_INFO));
        // One encode per picture, each a single frame.
        ASSERT_EQ(pipe.vae->encoded.size(), static_cast<size_t>(c.start) + static_cast<size_t>(c.end));
        for (const auto& e : pipe.vae->encoded) EXPECT_EQ(e.shape()[2], 1);
        const sd::Tensor<float>& concat = prepared->concat_latent;
        const int64_t C = latent[3], T = latent[2];
        ASSERT_EQ(concat.shape(), (std::vector<int64_t>{latent[0], latent[1], T, C + 1, 1}));
        ASSERT_EQ(T, 3);
        for (int64_t t = 0; t < T; ++t) {
            SCOPED_TRACE(t);
            const bool kept_start = c.start && t == 0, kept_end = c.end && t == T - 1;
            EXPECT_TRUE(all_equal(plane_of(concat, t, C), kept_start || kept_end ? 1.0f : 0.0f));
            // White start picture, black end picture ([-1, 1] after the autoencoder's mapping).
            EXPECT_TRUE(all_equal(plane_of(concat, t, 0), kept_start ? 1.0f : kept_end ? -1.0f : 0.0f));
        }
    }
}

// The maker's pictures of the start picture (tools/gen_hunyuan_video_vision_goldens.py): the
// autoencoder's (Lanczos cover resize, exact centre crop) and the vision tower's (PIL's rounded crop
// box, a pixel wider at 21 x 16; the picture as it is at its own size; bicubic to the square).
TEST(VideoConditioning, HunyuanVideoStartPictureAsTheMakerPreparesIt) {
    auto golden = [](const std::string& name) { return dit_golden::record("hunyuan_video/vision.txt", name); };
    const std::vector<float>& hwc = golden("picture");
    ASSERT_EQ(hwc.size(), 37u * 23u * 3u);
    std::vector<uint8_t> bytes(hwc.begin(), hwc.end());
    const sd_image_t image{37, 23, 3, bytes.data()};
    const sd::picture8::Picture8 picture = picture8_of(image);
    auto as_hwc = [](const sd::picture8::Picture8& p) {
        std::vector<float> v;
        for (int64_t y = 0; y < p.height; ++y)
            for (int64_t x = 0; x < p.width; ++x)
                for (int64_t c = 0; c < p.channels; ++c) v.push_back(p.values[x + p.width * (y + p.height * c)]);
        return v;
    };
    for (const auto& [w, h] : {std::pair{32, 16}, std::pair{21, 16}}) {
        const std::string name = std::to_string(w) + "x" + std::to_string(h);
        SCOPED_TRACE(name);
        const sd::picture8::Picture8 c = hunyuan_condition_picture(picture, w, h);
        EXPECT_EQ(c.width, w);
        EXPECT_EQ(c.height, h);
        EXPECT_EQ(as_hwc(c), golden("condition_" + name));
    }
    EXPECT_EQ(hunyuan_vision_picture(picture, 21, 16).width, 22);
    for (const auto& [w, h] : {std::pair{21, 16}, std::pair{37, 23}}) {
        const std::string name = std::to_string(w) + "x" + std::to_string(h);
        SCOPED_TRACE(name);
        const sd::Tensor<float> pixels = hunyuan_vision_pixels(picture, w, h, 28);
        ASSERT_EQ(pixels.shape(), (std::vector<int64_t>{28, 28, 3, 1}));
        const std::vector<float>& want = golden("vision_" + name);
        ASSERT_EQ(pixels.values().size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(pixels.values()[i], want[i], 1e-6f) << i;
    }
}

// Image-to-video with the vision tower: the start picture's states reach the network in both
// guidance passes; the tower reads the maker's vision pixels of the start picture.
TEST(VideoConditioning, HunyuanVideoVisionStatesOfTheStartPicture) {
    VideoPipeline pipe("hunyuan_video", VERSION_HUNYUAN_VIDEO);
    std::vector<sd::Tensor<float>> seen;
    pipe.ctx.siglip_image_size    = 28;
    pipe.ctx.siglip_vision_output = [&](const sd::Tensor<float>& pixels) {
        seen.push_back(pixels);
        sd::Tensor<float> states({8, 4});
        for (int64_t i = 0; i < states.numel(); ++i) states.values()[i] = pixels.values()[i * 97] + 0.01f * i;
        return states;
    };
    std::vector<uint8_t> bytes(48 * 32 * 3);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 37) % 251);
    sd_vid_gen_params_t p            = pipe.request(5, 2);
    p.width                          = 32;
    p.height                         = 32;
    p.init_image                     = sd_image_t{48, 32, 3, bytes.data()};
    p.sample_params.guidance.txt_cfg = 3.0f;
    ASSERT_TRUE(pipe.run(p).ok);
    ASSERT_EQ(seen.size(), 1u);
    const sd::Tensor<float> want = hunyuan_vision_pixels(picture8_of(p.init_image), 32, 32, 28);
    EXPECT_EQ(seen[0].values(), want.values());
    ASSERT_EQ(pipe.runner->vision_states.size(), 4u);  // two steps, each conditional and unconditional
    for (const auto& v : pipe.runner->vision_states) {
        ASSERT_EQ(v.shape(), (std::vector<int64_t>{8, 4}));
        EXPECT_FLOAT_EQ(v.values()[5], want.values()[5 * 97] + 0.05f);
    }
    // Text to video sends none; a failing tower fails the request.
    VideoPipeline t2v("hunyuan_video", VERSION_HUNYUAN_VIDEO);
    t2v.ctx.siglip_vision_output = pipe.ctx.siglip_vision_output;
    ASSERT_TRUE(t2v.run(t2v.request(5, 1)).ok);
    for (const auto& v : t2v.runner->vision_states) EXPECT_TRUE(v.empty());
    VideoPipeline broken("hunyuan_video", VERSION_HUNYUAN_VIDEO);
    broken.ctx.siglip_vision_output = [](const sd::Tensor<float>&) { return sd::Tensor<float>(); };
    LogCapture log;
    EXPECT_FALSE(broken.run(p).ok);
    EXPECT_TRUE(log.contains("failed to compute the Hunyuan Video vision states of the start picture", SD_LOG_ERROR));
    EXPECT_EQ(broken.runner->calls, 0);
}

// LTXAV text to video: a silent audio latent of ceil(frames / fps x 25) frames is packed behind
// the video channels; control frames are refused.
TEST(VideoConditioning, LTXAVTextToVideoPacksASilentAudioLatent) {
    VideoPipeline pipe("ltxav", VERSION_LTXAV);
    sd_vid_gen_params_t p = pipe.request(9);
    p.fps                 = 24;
    {
        GenerationRequest request(pipe.ctx, p);
        const auto prepared = prepare_video_conditioning(pipe.ctx, p, request);
        ASSERT_TRUE(prepared.has_value());
        EXPECT_EQ(prepared->audio_latent_frames, 10);
        EXPECT_EQ(prepared->audio_latent.shape(), (std::vector<int64_t>{16, 10, 8, 1}));
        const auto& s       = prepared->init_latent.shape();
        const int64_t plane = s[0] * s[1] * s[2];
        EXPECT_EQ(s[3], 128 + (1280 + plane - 1) / plane);
        EXPECT_TRUE(all_equal(prepared->init_latent.values(), 0.0f));
        EXPECT_TRUE(prepared->denoise_mask.empty());
    }
    // Control frames are refused (pictures and keyframes have their own tests).
    Picture frame(16, 16, 200);
    sd_vid_gen_params_t q = p;
    q.control_frames       = &frame.image;
    q.control_frames_count = 1;
    GenerationRequest request(pipe.ctx, q);
    LogCapture log;
    EXPECT_FALSE(prepare_video_conditioning(pipe.ctx, q, request).has_value());
    EXPECT_TRUE(log.contains("LTXAV control_frames are not implemented", SD_LOG_ERROR));
}

TEST(VideoPipelineRun, FramesAlignToFourKPlusOneAndFpsIsHandedOut) {
    VideoPipeline pipe("Wan2.1-T2V-1.3B");
    sd_vid_gen_params_t p = pipe.request(12);
    p.fps                 = 12;
    LogCapture log;
    const auto r = pipe.run(p);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(log.contains("align video frames from 12 to 9", SD_LOG_WARN));
    EXPECT_EQ(r.count, 9);
    EXPECT_EQ(r.fps, 12);
    EXPECT_EQ(r.audio, nullptr);
    EXPECT_EQ(pipe.runner->calls, 2);
    EXPECT_EQ(pipe.runner->frames, (std::vector<int64_t>{3, 3}));
    EXPECT_EQ(pipe.vae->decoded_frames, std::vector<int64_t>{3});
    EXPECT_EQ(pipe.conditioner->zero_flags, std::vector<bool>{true});
    EXPECT_EQ(pipe.conditioner->ends, 1);
}

TEST(VideoPipelineRun, SpeechToVideoRunsAtSixteenFps) {
    VideoPipeline pipe("Wan2.2-S2V-14B", VERSION_WAN2_2_S2V);
    sd_vid_gen_params_t p = pipe.request(9);
    p.fps                 = 30;
    const auto r          = pipe.run(p);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.fps, 16);
}

TEST(VideoPipelineRun, SpeechToVideoHandsOutTheDrivingTrackCutToTheVideo) {
    VideoPipeline pipe("Wan2.2-S2V-14B", VERSION_WAN2_2_S2V);
    pipe.ctx.audio_encoder_loaded = true;
    int embeddings                = 0;
    pipe.ctx.audio_embedding      = [&](const sd_audio_t&) {
        ++embeddings;
        return sd::Tensor<float>::full({4, 250, 2}, 0.5f);  // 5 s of features, 2 layers
    };
    std::vector<float> samples(2 * 48000 * 5, 0.25f);
    sd_audio_t track      = {48000, 2, 48000 * 5, samples.data()};
    sd_vid_gen_params_t p = pipe.request(33, 1);
    p.audio_inputs        = &track;
    p.audio_inputs_count  = 1;
    const auto r          = pipe.run(p);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(embeddings, 1);
    EXPECT_EQ(pipe.runner->audio_frames, std::vector<int64_t>{36});  // 9 latent frames x 4
    ASSERT_NE(r.audio, nullptr);
    EXPECT_EQ(r.audio->sample_rate, 48000u);
    EXPECT_EQ(r.audio->channels, 2u);
    EXPECT_EQ(r.audio->samples, 99000u);  // 33 frames at 16 fps
    EXPECT_EQ(r.audio->data[2 * 99000 - 1], 0.25f);
    free_sd_audio(r.audio);
}

TEST(VideoPipelineRun, HighNoisePassTakesTheFirstSigmasAndTheMainPassGetsNoFreshNoise) {
    VideoPipeline pipe("Wan2.2-I2V-14B", VERSION_WAN2_2_I2V, true);
    std::vector<float> sigmas = {1.0f, 0.95f, 0.9f, 0.8f, 0.5f, 0.2f, 0.0f};
    sd_vid_gen_params_t p     = pipe.request(5);
    p.sample_params.custom_sigmas       = sigmas.data();
    p.sample_params.custom_sigmas_count = static_cast<int>(sigmas.size());
    p.sample_params.sample_steps        = 6;
    p.high_noise_sample_params.sample_method    = EULER_SAMPLE_METHOD;
    p.high_noise_sample_params.guidance.txt_cfg = 1.0f;
    LogCapture log;
    const auto r = pipe.run(p);
    ASSERT_TRUE(r.ok);
    // The first sigma below the 0.875 boundary is index 3: three high-noise steps, three main ones.
    auto t = [&](float s) { return pipe.ctx.denoiser->sigma_to_t(s); };
    ASSERT_EQ(pipe.high_noise->calls, 3);
    ASSERT_EQ(pipe.runner->calls, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(pipe.high_noise->timesteps[i], t(sigmas[i]));
        EXPECT_FLOAT_EQ(pipe.runner->timesteps[i], t(sigmas[3 + i]));
    }
    // The velocity is 0, so without fresh noise the main pass starts where the high-noise pass began.
    EXPECT_FLOAT_EQ(pipe.runner->first_values[0], pipe.high_noise->first_values[0]);
    EXPECT_EQ(pipe.runner->concat_channels[0], 4 + 16);
}

TEST(VideoPipelineRun, HiresOnWanIsRefusedBeforeModelWork) {
    VideoPipeline pipe("Wan2.1-T2V-1.3B");
    sd_vid_gen_params_t p        = pipe.request(9);
    p.hires_params.enabled       = true;
    p.hires_params.upscaler      = SD_HIRES_UPSCALER_MODEL;
    p.hires_params.model_path    = "/nonexistent/upsampler.safetensors";
    p.hires_params.scale         = 2.0f;
    LogCapture log;
    const auto r = pipe.run(p);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(log.contains("LTX latent spatial upscale is only supported for LTX video models", SD_LOG_ERROR));
    EXPECT_EQ(pipe.runner->calls, 0);
    EXPECT_EQ(pipe.conditioner->calls, 0);
    EXPECT_TRUE(pipe.vae->encoded.empty());
    EXPECT_EQ(pipe.vae->decodes, 0);
    EXPECT_EQ(r.fps, 16);  // written once the inputs are prepared
}

TEST(VideoPipelineRun, CancellingStopsBetweenSteps) {
    VideoPipeline pipe("Wan2.1-T2V-1.3B");
    pipe.runner->on_call = [&](int call) {
        if (call == 2) pipe.ctx.cancel_mode.store(SD_CANCEL_ALL);
    };
    LogCapture log;
    const auto r = pipe.run(pipe.request(9, 5));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(pipe.runner->calls, 2);
    EXPECT_TRUE(log.contains("sampling failed after", SD_LOG_ERROR));
    EXPECT_EQ(pipe.vae->decodes, 0);

    // Keeping finished work does not stop a video.
    VideoPipeline keep("Wan2.1-T2V-1.3B");
    keep.runner->on_call = [&](int) { keep.ctx.cancel_mode.store(SD_CANCEL_NEW_ONLY); };
    EXPECT_TRUE(keep.run(keep.request(9, 3)).ok);
    EXPECT_EQ(keep.runner->calls, 3);

    // The decode step refuses on its own too.
    pipe.ctx.cancel_mode.store(SD_CANCEL_ALL);
    GenerationRequest request(pipe.ctx, pipe.request(9));
    int count = -1;
    EXPECT_EQ(decode_video_outputs(pipe.ctx, request, sd::Tensor<float>({2, 2, 3, 16, 1}), &count), nullptr);
    EXPECT_TRUE(log.contains("cancelling video decode", SD_LOG_ERROR));
}

TEST(VideoPipelineRun, VaceReferenceFrameIsTrimmedBeforeDecoding) {
    VideoPipeline pipe("Wan2.1-VACE-1.3B");
    Picture ref(16, 16, 255);
    sd_vid_gen_params_t p = pipe.request(81, 1);
    p.init_image          = ref.image;
    const auto r          = pipe.run(p);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(pipe.runner->frames, std::vector<int64_t>{22});
    EXPECT_EQ(pipe.runner->vace_frames, std::vector<int64_t>{22});
    EXPECT_EQ(pipe.vae->decoded_frames, std::vector<int64_t>{21});
    EXPECT_EQ(r.count, 81);
}

TEST(VideoPipelineRun, AnimateDiffNeedsAFrame) {
    VideoPipeline pipe("unused", VERSION_SD1);
    pipe.ctx.motion_module_loaded = true;
    sd_vid_gen_params_t p         = pipe.request(0);
    p.fps                         = 0;
    LogCapture log;
    const auto r = pipe.run(p);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(log.contains("AnimateDiff: --video-frames must be >= 1", SD_LOG_ERROR));
    EXPECT_EQ(r.fps, 1);
}

// ---- Hunyuan Video sampling defaults (tools/gen_hunyuan_video_schedule_goldens.py) ----------

nlohmann::json hunyuan_schedule_goldens() {
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/hunyuan_video/schedule.json");
    EXPECT_TRUE(in.good());
    return nlohmann::json::parse(in);
}

// Every transformer version of the maker's table: guidance, flow shift, steps and its sigmas.
TEST(HunyuanVideoDefaults, TheMakersTablePerResolutionTaskAndFile) {
    const auto g = hunyuan_schedule_goldens();
    ASSERT_EQ(g["versions"].size(), 9u);
    for (const auto& v : g["versions"]) {
        SCOPED_TRACE(v["version"].get<std::string>());
        HunyuanVideoFile file;
        file.guidance_distilled    = v["guidance_distilled"].get<bool>();
        file.step_distilled        = v["step_distilled"].get<bool>();
        const HunyuanVideoDefaults d = hunyuan_video_defaults(v["width"].get<int>(), v["height"].get<int>(),
                                                              v["image_to_video"].get<bool>(), file);
        EXPECT_EQ(d.guidance, v["guidance"].get<float>());
        EXPECT_EQ(d.flow_shift, v["flow_shift"].get<float>());
        EXPECT_EQ(d.steps, v["steps"].get<int>());
        const auto want = v["sigmas"].get<std::vector<double>>();
        const auto got  = hunyuan_video_sigmas(d.steps, d.flow_shift);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
    }
    // Portrait sizes and sizes between the two classes go by area.
    EXPECT_EQ(hunyuan_video_defaults(480, 848, false, {}).flow_shift, 5.0f);
    EXPECT_EQ(hunyuan_video_defaults(720, 1280, false, {}).flow_shift, 9.0f);
    EXPECT_EQ(hunyuan_video_defaults(960, 960, true, {}).flow_shift, 7.0f);
    EXPECT_EQ(hunyuan_video_defaults(640, 640, true, {}).flow_shift, 5.0f);
    EXPECT_TRUE(hunyuan_video_sigmas(0, 5.0f).empty());
}

TEST(HunyuanVideoDefaults, EmbeddedGuidanceAsTheMakersBfloat16TensorHoldsIt) {
    const auto g = hunyuan_schedule_goldens();
    ASSERT_GE(g["embedded_guidance"].size(), 4u);
    for (const auto& c : g["embedded_guidance"]) {
        const float scale = c["scale"].get<float>();
        EXPECT_EQ(Hunyuan::hunyuan_embedded_guidance(scale), c["embedded"].get<float>()) << scale;
    }
    EXPECT_EQ(Hunyuan::hunyuan_embedded_guidance(6.0f), Hunyuan::kHunyuanDefaultGuidance);
}

// A request that leaves steps, guidance, shift and schedule unset samples the maker's defaults;
// what the request sets stays.
TEST(HunyuanVideoDefaults, UnsetRequestSettingsFollowTheTable) {
    const auto g = hunyuan_schedule_goldens();
    struct Case {
        const char* version;
        bool picture;
    };
    for (const Case c : {Case{"480p_t2v", false}, Case{"720p_i2v", true}}) {
        SCOPED_TRACE(c.version);
        nlohmann::json want;
        for (const auto& v : g["versions"]) {
            if (v["version"] == c.version) want = v;
        }
        ASSERT_FALSE(want.is_null());
        VideoPipeline pipe("hunyuan_video", VERSION_HUNYUAN_VIDEO);
        Picture first(want["width"].get<int>(), want["height"].get<int>(), 128);
        sd_vid_gen_params_t p;
        sd_vid_gen_params_init(&p);
        p.prompt        = "waves";
        p.width         = want["width"].get<int>();
        p.height        = want["height"].get<int>();
        p.video_frames  = 1;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        if (c.picture) p.init_image = first.image;
        ASSERT_TRUE(pipe.run(p).ok);
        const auto sigmas = want["sigmas"].get<std::vector<double>>();
        const int steps   = want["steps"].get<int>();
        // Guidance 6: a conditional and an unconditional pass per step.
        ASSERT_EQ(pipe.runner->calls, 2 * steps);
        EXPECT_EQ(pipe.conditioner->calls, 2);
        EXPECT_FLOAT_EQ(pipe.ctx.flow_shift, want["flow_shift"].get<float>());
        for (int i = 0; i < steps; ++i) {
            EXPECT_NEAR(pipe.runner->timesteps[2 * i], sigmas[i] * 1000.0, 1e-3) << i;
        }
    }
    // Set values are kept: 3 steps without guidance at shift 2 on the "simple" schedule.
    VideoPipeline pipe("hunyuan_video", VERSION_HUNYUAN_VIDEO);
    sd_vid_gen_params_t p = pipe.request(1, 3);
    p.sample_params.flow_shift = 2.0f;
    p.sample_params.scheduler  = SIMPLE_SCHEDULER;
    ASSERT_TRUE(pipe.run(p).ok);
    ASSERT_EQ(pipe.runner->calls, 3);
    EXPECT_FLOAT_EQ(pipe.ctx.flow_shift, 2.0f);
    EXPECT_NEAR(pipe.runner->timesteps[1], 2.0 * 0.667 / (1.0 + 0.667) * 1000.0, 1e-2);
}

}  // namespace
}  // namespace video_pipeline_test
