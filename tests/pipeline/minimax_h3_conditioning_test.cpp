// MiniMax-H3 conditioning on a network-free video autoencoder and a recording audio autoencoder:
// keyframes, reference pictures, videos and sound clips, the reference video length and size
// rules, the resampled sound, the noised reference latents and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "api/sd_api.h"
#include "core/tensor/tensor_ops.h"
#include "model/vae/audio_vae.h"
#include "pipeline/model_pass.h"
#include "pipeline/video/video.h"
#include "model/diffusion/minimax_h3.h"
#include "pipeline_test_util.h"
#include "runtime/image_convert.h"
#include "runtime/random_generators.h"
#include "support/log_capture.h"

namespace minimax_h3_conditioning_test {
namespace {

using namespace sd::pipeline;

// Encodes [W, H, T, 3, 1] to [W/16, H/16, L, 24, 1] (L = 1 for one frame, else (T-5)/17*5+2), every
// value the first input value; records each input. Decodes to black frames.
class FakeH3VAE : public VAE {
public:
    explicit FakeH3VAE(ggml_backend_t backend)
        : VAE(VERSION_MINIMAX_H3, backend, "first_stage_model", std::make_shared<graph_test::RecordingManager>()) {}
    std::string get_desc() const override { return "fake minimax-h3 vae"; }
    int get_encoder_output_channels(int) override { return 24; }
    // One entry point serves both directions. Decoding returns before anything is recorded, so
    // inputs and frame_values describe encodes only. A shape that is not five-dimensional, or a
    // set fail flag, gives an empty tensor, which the refusal test expects the pipeline to report
    // as a failed encode.
    sd::Tensor<float> _compute(int, const sd::Tensor<float>& in, bool decode_graph) override {
        const auto& s = in.shape();
        if (s.size() != 5 || fail) return {};
        if (decode_graph) {
            // Inverse of the encoder length for clips of 5 + 17k frames: 7 latent frames give (7 -
            // 2) / 5 * 17 + 5 = 22. One or two latent frames both give 5, so a single picture does
            // not come back as one frame.
            const int64_t T = s[2] <= 2 ? 5 : (s[2] - 2) / 5 * 17 + 5;
            return sd::Tensor<float>({s[0] * 16, s[1] * 16, T, 3, 1});
        }
        inputs.push_back(s);
        frame_values.push_back({});
        // Takes one value per frame along axis 2. That is enough to tell which source frame was
        // used, because the test frames are constant.
        for (int64_t t = 0; t < s[2]; ++t) frame_values.back().push_back(sd::ops::slice(in, 2, t, t + 1).values()[0]);
        // 22 frames give 17 / 17 * 5 + 2 = 7 latent frames and 5 frames give 2. The division
        // truncates, so frame counts between two valid lengths fall to the lower one.
        const int64_t L = s[2] == 1 ? 1 : (s[2] - 5) / 17 * 5 + 2;
        // The whole latent takes the first input value, which lets a test compute the expected
        // latent from one pixel byte. The lower bound of 1 keeps inputs under 16 pixels from
        // producing an empty axis.
        return sd::Tensor<float>::full({std::max<int64_t>(s[0] / 16, 1), std::max<int64_t>(s[1] / 16, 1), L, 24, 1},
                                       in.values()[0]);
    }
    // This and the two conversions below pass the tensor through unchanged, so prepared latents
    // can be compared with the encoder output without undoing any scaling.
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& m, const std::shared_ptr<RNG>&) override { return m; }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& z) override { return z; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& z) override { return z; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}

    std::vector<std::vector<int64_t>> inputs;
    std::vector<std::vector<float>> frame_values;  // first value of every input frame, in [-1, 1]
    bool fail = false;
};

// A 32 kHz encoder answering [n/800, 2, 32, 1] zeros; records every waveform.
class FakeH3AudioVAE : public AudioVAERunner {
public:
    explicit FakeH3AudioVAE(ggml_backend_t backend)
        : AudioVAERunner(backend, std::make_shared<graph_test::RecordingManager>()) {}
    std::string describe() const override { return "fake minimax-h3 audio vae"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    uint64_t param_bytes() override { return 0; }
    // The waveform is stored before the fail check, so a refused clip is still recorded. Integer
    // division by 800 means fewer than 800 samples would give a latent of length 0.
    sd::Tensor<float> encode(int, const sd::Tensor<float>& waveform) override {
        waveforms.push_back(waveform);
        if (fail) return {};
        return sd::Tensor<float>({waveform.shape()[0] / 800, 2, 32, 1});
    }
    sd::Tensor<float> decode(int, const sd::Tensor<float>&) override { return {}; }
    // The rate that reference sound is expected to be resampled to: the resampling test counts its
    // samples at 32 kHz.
    int output_sample_rate() override { return 32000; }
    std::vector<sd::Tensor<float>> waveforms;
    bool fail = false;
};

// Frames of constant bytes, frame i holding value base + i.
struct Frames {
    // Owns the pixels that images points into, so the object has to outlive each sd_image_t taken
    // from it. The image records in a copy would still point at the buffers of the source.
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<sd_image_t> images;
    // The cast to a byte wraps above 255, so base + count - 1 has to stay within 255 for the
    // frames to keep rising values.
    Frames(int count, int w, int h, int base = 0) {
        for (int i = 0; i < count; ++i)
            bytes.emplace_back(static_cast<size_t>(w) * h * 3, static_cast<uint8_t>(base + i));
        for (auto& b : bytes) images.push_back(sd_image_t{static_cast<uint32_t>(w), static_cast<uint32_t>(h), 3, b.data()});
    }
};

// Interleaved float samples with their track record.
struct Track {
    std::vector<float> data;
    sd_audio_t audio{};
    // The sample count is per channel: 1600 floats in two channels make 800. The record is built
    // from the member, not from the moved-from parameter, and its data pointer is valid only while
    // this object lives.
    Track(uint32_t rate, uint32_t channels, std::vector<float> samples) : data(std::move(samples)) {
        audio = sd_audio_t{rate, channels, data.size() / channels, data.data()};
    }
};

// Pipeline context with fake autoencoders. The typed pointers share ownership with those in ctx,
// so a test can set fail flags and read the recordings while the pipeline sees only the base
// types.
struct H3Context {
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    PipelineContext ctx;
    std::shared_ptr<FakeH3VAE> vae;
    std::shared_ptr<FakeH3AudioVAE> audio;

    explicit H3Context(bool with_audio = true) {
        vae                   = std::make_shared<FakeH3VAE>(backend);
        ctx.version           = VERSION_MINIMAX_H3;
        ctx.n_threads         = 1;
        ctx.rng               = std::make_shared<PhiloxRNG>();
        ctx.first_stage_model = vae;
        // Without this branch ctx.audio_vae and audio both stay null, which is how the refusal for
        // a missing audio autoencoder is reached.
        if (with_audio) {
            audio         = std::make_shared<FakeH3AudioVAE>(backend);
            ctx.audio_vae = audio;
        }
    }
    // Members are destroyed only after this body has run, so both references to each autoencoder
    // are dropped here first. Otherwise the runners would outlive the backend they were built on.
    ~H3Context() {
        ctx.first_stage_model.reset();
        ctx.audio_vae.reset();
        vae.reset();
        audio.reset();
        ggml_backend_free(backend);
    }
    // A copy would hold the same backend pointer and free it a second time.
    H3Context(const H3Context&)            = delete;
    H3Context& operator=(const H3Context&) = delete;

    // Small request that already fits the model's rules: both sides are multiples of 32 and 22 is
    // 5 + 17. The noise check for reference pictures repeats the seed 11, so the two have to
    // change together.
    sd_vid_gen_params_t params(int frames = 22) const {
        sd_vid_gen_params_t p;
        sd_vid_gen_params_init(&p);
        p.prompt       = "surf";
        p.width        = 64;
        p.height       = 32;
        p.seed         = 11;
        p.video_frames = frames;
        p.fps          = 24;
        return p;
    }
    // Builds the request from the same parameters and then runs the conditioning step. A refusal
    // comes back as an empty optional.
    std::optional<PreparedLatents> prepare(const sd_vid_gen_params_t& p) {
        GenerationRequest request(ctx, p);
        return prepare_video_conditioning(ctx, p, request);
    }
};

TEST(MiniMaxH3Conditioning, FpsIsForcedTo24) {
    H3Context h;
    sd_vid_gen_params_t p = h.params();
    // The parameters are not rewritten; the effective rate is read from the request built from
    // them.
    p.fps                 = 30;
    LogCapture log;
    const GenerationRequest request(h.ctx, p);
    EXPECT_EQ(request.fps, 24);
    EXPECT_TRUE(log.contains("MiniMax-H3 uses 24 fps; overriding requested fps 30", SD_LOG_WARN));
}

// Each row spoils one thing in an otherwise valid request and must give both an empty result and
// its own error message. The media are declared outside the loop because the parameters keep only
// raw pointers to them.
TEST(MiniMaxH3Conditioning, Refusals) {
    Frames pictures(4, 32, 32);
    Track mono(32000, 1, std::vector<float>(100, 0.1f));
    // Four frames already at 24 fps, one below the minimum of 5, so resampling cannot be what
    // makes the clip too short.
    sd_ref_video_t short_video{pictures.images.data(), 4, 24, {}};
    sd_ref_video_t null_video{nullptr, 4, 24, {}};
    // The copy shares the sample buffer with mono; only the rate is spoiled, so the refusal can
    // come from nothing else.
    sd_audio_t no_rate = mono.audio;
    no_rate.sample_rate = 0;
    struct Case {
        const char* message;
        std::function<void(sd_vid_gen_params_t&)> set;
        // The defaults let most rows leave out the last two fields. Only the audio autoencoder
        // rows set them.
        bool audio_vae = true;
        bool audio_fails = false;
    };
    // The input array rows cover a negative count and a positive count whose pointer was left
    // unset; the conflict rows cover a start picture with a reference picture and an end picture
    // with a sound.
    const std::vector<Case> cases = {
        {"MiniMax-H3 keyframes and Ref2VA references cannot be used together",
         [&](sd_vid_gen_params_t& p) {
             p.init_image       = pictures.images[0];
             p.ref_images       = pictures.images.data();
             p.ref_images_count = 1;
         }},
        {"MiniMax-H3 keyframes and Ref2VA references cannot be used together",
         [&](sd_vid_gen_params_t& p) {
             p.end_image          = pictures.images[0];
             p.audio_inputs       = &mono.audio;
             p.audio_inputs_count = 1;
         }},
        {"invalid MiniMax-H3 Ref2VA input arrays", [&](sd_vid_gen_params_t& p) { p.ref_videos_count = -1; }},
        {"invalid MiniMax-H3 Ref2VA input arrays", [&](sd_vid_gen_params_t& p) { p.ref_images_count = 2; }},
        {"MiniMax-H3 control_frames are not implemented",
         [&](sd_vid_gen_params_t& p) {
             p.control_frames       = pictures.images.data();
             p.control_frames_count = 1;
         }},
        {"MiniMax-H3 reference video 1 needs at least 5 frames at 24 fps",
         [&](sd_vid_gen_params_t& p) {
             p.ref_videos       = &short_video;
             p.ref_videos_count = 1;
         }},
        {"invalid MiniMax-H3 reference video 1",
         [&](sd_vid_gen_params_t& p) {
             p.ref_videos       = &null_video;
             p.ref_videos_count = 1;
         }},
        {"MiniMax-H3 Ref2VA audio requires --audio-vae with encoder weights",
         [&](sd_vid_gen_params_t& p) {
             p.audio_inputs       = &mono.audio;
             p.audio_inputs_count = 1;
         },
         false},
        {"invalid MiniMax-H3 reference audio",
         [&](sd_vid_gen_params_t& p) {
             p.audio_inputs       = &no_rate;
             p.audio_inputs_count = 1;
         }},
        {"failed to encode MiniMax-H3 reference audio",
         [&](sd_vid_gen_params_t& p) {
             p.audio_inputs       = &mono.audio;
             p.audio_inputs_count = 1;
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh context for each row keeps a fail flag or a recorded input from carrying over
        // into the next one.
        H3Context h(c.audio_vae);
        // The pointer is null in the row that runs without an audio autoencoder.
        if (h.audio) h.audio->fail = c.audio_fails;
        sd_vid_gen_params_t p = h.params();
        c.set(p);
        LogCapture log;
        EXPECT_FALSE(h.prepare(p).has_value());
        EXPECT_TRUE(log.contains(c.message, SD_LOG_ERROR));
    }
    // A failing video autoencoder has no field in the table, so it is checked separately. A start
    // keyframe is enough to reach the encoder.
    H3Context h;
    h.vae->fail           = true;
    sd_vid_gen_params_t p = h.params();
    p.init_image          = pictures.images[0];
    LogCapture log;
    EXPECT_FALSE(h.prepare(p).has_value());
    EXPECT_TRUE(log.contains("failed to encode MiniMax-H3 start keyframe", SD_LOG_ERROR));
}

TEST(MiniMaxH3Conditioning, ReferenceVideoLengthAndSizeRules) {
    struct Length {
        int count, fps, request, expected;
    };
    // The clip is counted at 24 fps, capped by the request and lowered to 5 + 17k. 30 frames at 30
    // fps are 24, hence 22; 10 are 8, hence 5; 200 are capped at 39, which is 5 + 2 * 17. 38 falls
    // to 22 while 39 stays, and 4 gives 0, meaning too short.
    for (const Length& c : {Length{30, 30, 121, 22}, Length{10, 30, 121, 5}, Length{4, 24, 121, 0},
                            Length{200, 24, 39, 39}, Length{38, 24, 121, 22}, Length{39, 24, 121, 39}}) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(minimax_h3_reference_video_length(c.count, c.fps, c.request), c.expected);
    }
    struct Size {
        int64_t w, h, tw, th;
    };
    // The expected sides are multiples of 32, and swapping the input sides swaps the result. Small
    // clips are not enlarged to the target: 100 goes down to 96 and 60 up to 64, while 10 ends at
    // 32 and not at 0.
    for (const Size& c : {Size{1920, 1080, 1344, 768}, Size{1080, 1920, 768, 1344}, Size{1024, 1024, 768, 768},
                          Size{100, 60, 96, 64}, Size{10, 10, 32, 32}}) {
        SCOPED_TRACE(c.w);
        EXPECT_EQ(minimax_h3_reference_video_size(c.w, c.h), std::make_pair(c.tw, c.th));
    }
}

// 30 frames at 30 fps become 22 frames at 24 fps, frame j from source floor(j * 30 / 24); the
// prompt encoder gets frames 0 and 12 at 0 s and 0.5 s.
TEST(MiniMaxH3Conditioning, ReferenceVideoResamplesTo24Fps) {
    H3Context h;
    // Frame i holds byte 10 + i, from 10 to 39, so each source frame can be recognised by its
    // value.
    Frames frames(30, 64, 32, 10);
    sd_ref_video_t video{frames.images.data(), 30, 30, {}};
    // 121 requested frames are more than the clip can give, so the clip alone decides the length.
    sd_vid_gen_params_t p = h.params(121);
    p.ref_videos          = &video;
    p.ref_videos_count    = 1;
    LogCapture log;
    const auto prepared = h.prepare(p);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_TRUE(log.contains("MiniMax-H3 Ref2VA: 0 image(s), 1 video(s), 0 audio clip(s)", SD_LOG_INFO));
    ASSERT_EQ(h.vae->inputs.size(), 1u);
    EXPECT_EQ(h.vae->inputs[0], (std::vector<int64_t>{64, 32, 22, 3, 1}));  // its own size, below the target area
    for (int j = 0; j < 22; ++j) {
        SCOPED_TRACE(j);
        // Integer arithmetic does the floor: j = 12 reads source frame 15, byte 25, and j = 21
        // reads frame 26, byte 36.
        const float byte = static_cast<float>(10 + j * 30 / 24);
        EXPECT_NEAR(h.vae->frame_values[0][j], 2.0f * byte / 255.0f - 1.0f, 1e-5f);
    }
    ASSERT_EQ(prepared->ref_videos.size(), 1u);
    const RefMediaItem& record = prepared->ref_videos[0];
    EXPECT_EQ(record.kind, 1);
    ASSERT_EQ(record.frames.size(), 2u);
    EXPECT_EQ(record.frames[1].shape(), (std::vector<int64_t>{64, 32, 3, 1}));
    // The prompt encoder gets pixels in [0, 1], unlike the autoencoder, whose input is in [-1, 1].
    EXPECT_NEAR(record.frames[1].values()[0], static_cast<float>(10 + 15) / 255.0f, 1e-6f);
    EXPECT_EQ(record.samples, (std::vector<float>{0.0f, 0.5f}));
    ASSERT_EQ(prepared->ref_layout.size(), 1u);
    // A layout entry is kind, index of the visual latent and index of the sound latent; -1 means
    // there is none. This is a video without sound.
    EXPECT_EQ(prepared->ref_layout[0], (std::array<int32_t, 3>{1, 0, -1}));
    ASSERT_EQ(prepared->ref_latents.size(), 1u);
    // 64 / 16 by 32 / 16, with 22 frames encoded to 7.
    EXPECT_EQ(prepared->ref_latents[0].shape(), (std::vector<int64_t>{4, 2, 7, 24, 1}));
}

TEST(MiniMaxH3Conditioning, FullHdFirstFrameIsBroughtTo1344x768) {
    H3Context h;
    Frames frames(5, 1920, 1080, 100);
    // 1600 floats are 800 samples per channel, exactly one latent step of the fake audio encoder.
    Track stereo(32000, 2, std::vector<float>(1600, 0.25f));
    // The frame rate of 0 is accepted and the clip is not resampled: all five frames are expected
    // at the encoder.
    sd_ref_video_t video{frames.images.data(), 5, 0, stereo.audio};
    sd_vid_gen_params_t p = h.params(22);
    p.ref_videos          = &video;
    p.ref_videos_count    = 1;
    const auto prepared   = h.prepare(p);
    ASSERT_TRUE(prepared.has_value());
    ASSERT_EQ(h.vae->inputs.size(), 1u);
    EXPECT_EQ(h.vae->inputs[0], (std::vector<int64_t>{1344, 768, 5, 3, 1}));
    // The clip's own sound: a sound record before the video record, layout kind 3.
    ASSERT_EQ(prepared->ref_videos.size(), 2u);
    EXPECT_EQ(prepared->ref_videos[0].kind, 2);
    EXPECT_EQ(prepared->ref_videos[1].kind, 1);
    EXPECT_EQ(prepared->ref_layout, (std::vector<std::array<int32_t, 3>>{{3, 0, 0}}));
    ASSERT_EQ(prepared->ref_audio_latents.size(), 1u);
}

// A mono track is duplicated into both channels; 1 s at 44.1 kHz becomes 32,000 samples at 32 kHz.
// A stereo track keeps its right channel, linearly interpolated and clamped to [-1, 1].
TEST(MiniMaxH3Conditioning, ReferenceSoundIsResampledToTheEncoderRate) {
    H3Context h;
    std::vector<float> ramp(44100);
    // Each sample holds its own position as a fraction of the second, so an output value shows
    // directly which source position it was read from.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 44100.0f;
    Track mono(44100, 1, ramp);
    std::vector<float> lr;
    for (int i = 0; i < 8; ++i) {
        lr.push_back(0.1f * i);
        // The right channel swings between a value outside [-1, 1] and one inside it, which shows
        // both the clamping and its order relative to the interpolation.
        lr.push_back(i % 2 == 0 ? 2.0f : -0.5f);
    }
    Track stereo(16000, 2, lr);
    std::vector<sd_audio_t> clips = {mono.audio, stereo.audio};
    sd_vid_gen_params_t p         = h.params();
    p.audio_inputs                = clips.data();
    p.audio_inputs_count          = 2;
    EXPECT_EQ(minimax_h3_resampled_length(44100, 44100, 32000), 32000);
    const auto prepared = h.prepare(p);
    ASSERT_TRUE(prepared.has_value());
    ASSERT_EQ(h.audio->waveforms.size(), 2u);
    const sd::Tensor<float>& a = h.audio->waveforms[0];
    ASSERT_EQ(a.shape(), (std::vector<int64_t>{32000, 1, 2, 1}));
    // Axis 2 is the channel, so this compares left with right.
    EXPECT_EQ(sd::ops::slice(a, 2, 0, 1).values(), sd::ops::slice(a, 2, 1, 2).values());
    for (int64_t i : {0, 1, 31999}) {
        SCOPED_TRACE(i);
        // Output i sits at source position i * 44100 / 32000. The last one, 31999, falls at about
        // 44098.6, between the last two samples.
        const double g = i * 44100.0 / 32000.0;
        EXPECT_NEAR(a.values()[i], std::min(g, 44099.0) / 44100.0, 1e-6);
    }
    // 8 samples at 16 kHz: 16 samples at 32 kHz, padded to 800.
    const sd::Tensor<float>& b = h.audio->waveforms[1];
    ASSERT_EQ(b.shape(), (std::vector<int64_t>{800, 1, 2, 1}));
    const float* left  = b.data();
    // Samples of one channel are contiguous, so the right channel starts one padded length, 800,
    // after the left.
    const float* right = b.data() + 800;
    EXPECT_NEAR(left[3], 0.15f, 1e-6f);   // halfway between samples 1 and 2
    EXPECT_NEAR(right[0], 1.0f, 1e-6f);   // 2.0 clamped
    // (2.0 - 0.5) / 2 = 0.75. Clamping the samples before interpolating would give (1.0 - 0.5) / 2
    // = 0.25 instead.
    EXPECT_NEAR(right[1], 0.75f, 1e-6f);  // halfway between 2.0 and -0.5, then clamped
    EXPECT_NEAR(right[2], -0.5f, 1e-6f);
    // Output 15 lies at source position 7.5, beyond the last sample, 7, so that sample is used
    // alone.
    EXPECT_NEAR(right[15], -0.5f, 1e-6f);  // the last sample repeats
    // The first value after the 16 real samples: the padding is silence, not a repeat of the last
    // sample.
    EXPECT_EQ(left[16], 0.0f);
    // Kind 2 is a sound on its own, so the visual index is -1 and the sound index counts the
    // clips.
    EXPECT_EQ(prepared->ref_layout, (std::vector<std::array<int32_t, 3>>{{2, -1, 0}, {2, -1, 1}}));
    EXPECT_TRUE(prepared->ref_latents.empty());
}

// Two identical reference pictures: each brought to a multiple of 32 within the request's area and
// noised with the same sequence of the request seed.
TEST(MiniMaxH3Conditioning, ReferencePicturesAreScaledAndLightlyNoised) {
    H3Context h;
    Frames pictures(1, 200, 100, 128);
    // Both entries point at the same pixels, so any difference between the two latents could come
    // only from the noise.
    std::vector<sd_image_t> refs = {pictures.images[0], pictures.images[0]};
    sd_vid_gen_params_t p        = h.params();
    p.ref_images                 = refs.data();
    p.ref_images_count           = 2;
    const auto prepared          = h.prepare(p);
    ASSERT_TRUE(prepared.has_value());
    // s = sqrt(64 * 32 / 20000); 200 s = 64.0, 100 s = 32.0.
    ASSERT_EQ(h.vae->inputs.size(), 2u);
    EXPECT_EQ(h.vae->inputs[0], (std::vector<int64_t>{64, 32, 1, 3, 1}));
    ASSERT_EQ(prepared->ref_latents.size(), 2u);
    EXPECT_EQ(prepared->ref_latents[0].values(), prepared->ref_latents[1].values());
    // A constant picture stays constant when scaled, so the fake encoder fills the latent with
    // this one value.
    const float z = 2.0f * 128.0f / 255.0f - 1.0f;
    auto rng      = std::make_shared<PhiloxRNG>();
    // A fresh generator with the request seed reproduces the noise. Both latents match this one
    // sequence, so the second picture must not continue where the first stopped.
    rng->manual_seed(11);
    const sd::Tensor<float> eps = sd::randn_like(prepared->ref_latents[0], rng);
    for (size_t i = 0; i < eps.values().size(); ++i) {
        EXPECT_NEAR(prepared->ref_latents[0].values()[i], 0.999f * z + 0.001f * eps.values()[i], 1e-6f);
    }
    EXPECT_EQ(prepared->ref_layout, (std::vector<std::array<int32_t, 3>>{{0, 0, -1}, {0, 1, -1}}));
    ASSERT_EQ(prepared->ref_videos.size(), 2u);
    // The prompt encoder gets the picture at its scaled size, not the original 200 by 100.
    EXPECT_EQ(prepared->ref_videos[0].frames[0].shape(), (std::vector<int64_t>{64, 32, 3, 1}));
    // This list is filled by keyframes; reference pictures must not appear in it.
    EXPECT_TRUE(prepared->condition_images.empty());
}

TEST(MiniMaxH3Conditioning, KeyframesAndTheAudioLatent) {
    Frames pictures(2, 64, 32, 50);
    struct Case {
        bool start, end;
        const char* log;
        std::vector<int32_t> indices;
    };
    // Positions are pixel frames, so the end picture of a 97-frame request sits at 96, also when
    // there is no start picture.
    for (const Case& c : {Case{true, true, "MiniMax-H3 FL2VA", {0, 96}}, Case{true, false, "MiniMax-H3 I2VA", {0}},
                          Case{false, true, "MiniMax-H3 end-frame conditioning", {96}}}) {
        SCOPED_TRACE(c.log);
        H3Context h;
        sd_vid_gen_params_t p = h.params(97);
        if (c.start) p.init_image = pictures.images[0];
        if (c.end) p.end_image = pictures.images[1];
        GenerationRequest request(h.ctx, p);
        // 97 is not of the form 5 + 17k, so the count is set here to hold whatever length the
        // constructor chose. The expected position 96 and audio length 162 both depend on it.
        request.frames = 97;
        // An empty tensor stands for a keyframe that was not given.
        const sd::Tensor<float> start = c.start ? sd_image_to_tensor(pictures.images[0]) : sd::Tensor<float>();
        const sd::Tensor<float> end   = c.end ? sd_image_to_tensor(pictures.images[1]) : sd::Tensor<float>();
        PreparedLatents out;
        LogCapture log;
        ASSERT_TRUE(prepare_minimax_h3_conditioning(h.ctx, p, request, start, end, out));
        EXPECT_TRUE(log.contains(c.log, SD_LOG_INFO));
        EXPECT_EQ(out.keyframe_frame_indices, c.indices);
        EXPECT_EQ(out.condition_images.size(), c.indices.size());
        EXPECT_EQ(out.ref_latents.size(), c.indices.size());
        // Keyframes travel by their frame indices; the layout is for references only.
        EXPECT_TRUE(out.ref_layout.empty());
        EXPECT_EQ(out.audio_latent.shape(), (std::vector<int64_t>{162, 2, 32, 1}));  // round(97 * 40 / 24)
        EXPECT_EQ(out.audio_latent_frames, 162);
    }
    EXPECT_EQ(minimax_h3_audio_latent_frames(1, 24), 2);
    // 3 * 40 / 240 is 0.5 and must give 1, not 0, while the line above takes 1.67 to 2.
    EXPECT_EQ(minimax_h3_audio_latent_frames(3, 240), 1);
    // Through the pipeline step the audio latent is packed behind the video latent.
    H3Context h;
    sd_vid_gen_params_t p = h.params(22);
    const auto prepared   = h.prepare(p);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->audio_latent_frames, 37);  // round(22 * 40 / 24) = 36.67
    // The video latent alone has 24 channels, so a larger channel axis shows that the audio was
    // added there.
    EXPECT_GT(prepared->init_latent.shape()[3], 24);
}

// Records the MiniMax-H3 record of every pass.
class RecordingH3 : public DiffusionModelRunner {
public:
    explicit RecordingH3(ggml_backend_t backend)
        : DiffusionModelRunner(backend, "model.diffusion_model", std::make_shared<graph_test::RecordingManager>()) {}
    std::string describe() const override { return "recording minimax-h3"; }
    // Each call overwrites all recorded fields, so they describe the last pass only. Without the
    // model's record it returns an empty tensor, which makes the tests' success checks fail.
    sd::Tensor<float> compute(int, const DiffusionParams& p) override {
        const auto* h3 = diffusion_extra_or_null<MiniMaxH3Extra>(p);
        if (h3 == nullptr) return {};
        blocks.clear();
        if (h3->reference_blocks != nullptr) {
            for (const auto& b : *h3->reference_blocks)
                blocks.push_back({static_cast<int32_t>(b.kind), b.video_index, b.audio_index});
        }
        audios    = h3->condition_audios != nullptr ? h3->condition_audios->size() : 0;
        // A null pointer and an empty tensor both end up as an empty vector, so a test cannot tell
        // them apart here.
        at_end    = h3->condition_at_end != nullptr ? h3->condition_at_end->values() : std::vector<float>();
        videos    = p.ref_latents != nullptr ? p.ref_latents->size() : 0;
        return sd::Tensor<float>(p.x->shape());
    }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
    std::vector<std::array<int32_t, 3>> blocks;
    size_t audios = 0, videos = 0;
    std::vector<float> at_end;
};

// The pipeline's condition carries the layout, the sound latents and the keyframe positions; the
// model pass hands them to the network as reference blocks, condition audios and end flags.
TEST(MiniMaxH3Conditioning, ModelPassHandsTheReferencesToTheNetwork) {
    H3Context h;
    // Declared after the context, so it is destroyed before the context frees the backend.
    RecordingH3 runner(h.backend);
    SDCondition c;
    c.context       = sd::Tensor<float>({8, 3, 1});
    c.ref_latents   = {sd::Tensor<float>({2, 2, 1, 24, 1}), sd::Tensor<float>({2, 2, 2, 24, 1})};
    c.extra_tensors = {sd::Tensor<float>({1, 2, 32, 1})};
    // A picture using latent 0, then a video using latent 1 with sound 0. The visual index runs
    // over ref_latents across kinds and does not restart for videos.
    c.extra_records = {{0, 0, -1}, {3, 1, 0}};
    const sd::Tensor<float> x({2, 2, 2, 25, 1});
    const sd::Tensor<float> t(std::vector<float>{500.0f});
    DiffusionParams params;
    params.x         = &x;
    params.timesteps = &t;
    ModelPassContext pass;
    pass.ctx             = &h.ctx;
    pass.diffusion_model = &runner;
    pass.params          = &params;
    pass.x_in            = &x;
    pass.timesteps       = &t;
    ModelPassArgs args;
    args.condition = &c;
    ASSERT_FALSE(run_model_pass(pass, args).empty());
    EXPECT_EQ(runner.blocks, c.extra_records);
    EXPECT_EQ(runner.audios, 1u);
    EXPECT_EQ(runner.videos, 2u);
    EXPECT_TRUE(runner.at_end.empty());

    SDCondition keyframes;
    keyframes.context     = c.context;
    keyframes.ref_latents = {c.ref_latents[0], c.ref_latents[0]};
    // The positions are expected at the network unchanged, as 0 and 96, and not reduced to flags
    // of 0 and 1.
    keyframes.extra6      = sd::Tensor<float>(std::vector<float>{0.0f, 96.0f});
    args.condition        = &keyframes;
    ASSERT_FALSE(run_model_pass(pass, args).empty());
    // The same runner served the pass with references, so this also shows that nothing is carried
    // over between passes.
    EXPECT_TRUE(runner.blocks.empty());
    EXPECT_EQ(runner.audios, 0u);
    EXPECT_EQ(runner.at_end, (std::vector<float>{0.0f, 96.0f}));
}

class MediaConditioner : public pipeline_test::StubConditioner {
public:
    // Notes what the prompt encoder was offered and answers with a constant context, so no text
    // model is needed. The kinds are cleared on each call and therefore belong to the last one.
    SDCondition get_learned_condition(int, const ConditionerParams& p) override {
        media_kinds.clear();
        if (p.ref_media != nullptr) {
            for (const auto& m : *p.ref_media) media_kinds.push_back(m.kind);
        }
        pictures = p.ref_images != nullptr ? p.ref_images->size() : 0;
        SDCondition c;
        c.context = sd::Tensor<float>::full({8, 2, 1}, 0.5f);
        return c;
    }
    std::vector<int32_t> media_kinds;
    size_t pictures = 0;
};

// A whole Ref2VA request: the prompt encoder sees the picture and video records, the network
// the reference latents, the sound latent of the video and the layout.
TEST(MiniMaxH3Conditioning, Ref2VARequestReachesPromptEncoderAndNetwork) {
    H3Context h;
    auto runner      = std::make_shared<RecordingH3>(h.backend);
    auto conditioner = std::make_shared<MediaConditioner>();
    h.ctx.sampler_rng       = h.ctx.rng;
    h.ctx.denoiser          = std::make_shared<DiscreteFlowDenoiser>();
    h.ctx.diffusion_model   = runner;
    h.ctx.cond_stage_model  = conditioner;
    Frames picture(1, 64, 32, 90);
    Frames clip(5, 64, 32, 20);
    Track sound(32000, 2, std::vector<float>(1600, 0.1f));
    sd_ref_video_t video{clip.images.data(), 5, 24, sound.audio};
    sd_vid_gen_params_t p            = h.params(22);
    p.negative_prompt                = "";
    p.ref_images                     = picture.images.data();
    p.ref_images_count               = 1;
    p.ref_videos                     = &video;
    p.ref_videos_count               = 1;
    p.sample_params.sample_steps     = 1;
    p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg = 1.0f;
    sd_image_t* frames = nullptr;
    int count = 0, fps = 0;
    sd_audio_t* audio  = nullptr;
    const bool ok      = generate_video(&h.ctx, &p, &frames, &count, &audio, &fps);
    // The outputs are freed before the assertions, because a failing ASSERT returns from the test
    // at once.
    free_sd_images(frames, count);
    free_sd_audio(audio);
    // The destructor of the context frees the backend but does not reset this pointer first, so
    // the reference has to go here. The local runner still keeps the recordings alive for the
    // checks below.
    h.ctx.diffusion_model.reset();
    h.ctx.cond_stage_model.reset();
    ASSERT_TRUE(ok);
    // Picture, then the clip's sound, then the clip itself: the sound record comes directly before
    // its video.
    EXPECT_EQ(conditioner->media_kinds, (std::vector<int32_t>{0, 2, 1}));
    // Pictures reach the prompt encoder as media records and must not be passed a second time as
    // plain reference images.
    EXPECT_EQ(conditioner->pictures, 0u);
    EXPECT_EQ(runner->videos, 2u);
    EXPECT_EQ(runner->audios, 1u);
    // The picture takes visual latent 0, which moves the video to 1; its sound is the only one and
    // has index 0.
    EXPECT_EQ(runner->blocks, (std::vector<std::array<int32_t, 3>>{{0, 0, -1}, {3, 1, 0}}));
}

}  // namespace
}  // namespace minimax_h3_conditioning_test
