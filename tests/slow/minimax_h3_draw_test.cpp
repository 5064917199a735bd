// MiniMax-H3 end to end through the library's generate_video (the engine program asks for no
// videos): the small network with the two-layer Qwen3-VL text model and both autoencoders at the
// family's widths (tests/support/minimax_h3_model_set.h). 22 frames at 32x32 from the prompt, 5
// from an init picture and 22 between a first and a last picture (keyframes the video autoencoder
// encodes), two steps each, come back at 24 frames per second with a 32 kHz stereo track of 800
// samples per audio latent frame (40 latent frames per second of video). The files are written into the process
// folder and deleted afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "support/draw_test_util.h"
#include "support/log_capture.h"
#include "support/minimax_h3_model_set.h"

namespace {

TEST(MiniMaxH3Draw, FramesAndAStereoTrackFromThePromptAndFromKeyframes) {
    minimax_h3_set::SetFiles files;
    const sd_ctx_params_t cp = files.context_params();
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    ASSERT_NE(ctx, nullptr) << log.problems();
    EXPECT_STREQ(sd_get_model_version_name(ctx), "MiniMax-H3");
    EXPECT_TRUE(sd_ctx_supports_video_generation(ctx));

    sd_test::RampPicture picture(32);
    struct Case {
        const char* name;
        int frames;
        bool start, end;   // keyframes
        const char* mode;  // the conditioning's mode line
    };
    for (const Case& c : {Case{"prompt, 22 frames", 22, false, false, nullptr},
                          Case{"init picture, 5 frames", 5, true, false, "MiniMax-H3 I2VA"},
                          Case{"first and last pictures, 22 frames", 22, true, true, "MiniMax-H3 FL2VA"}}) {
        SCOPED_TRACE(c.name);
        sd_vid_gen_params_t p =
            sd_test::small_video_request("a drum roll on a tin roof", "silence", c.frames, 24, 2.0f, 7);
        p.width               = 32;
        p.height              = 32;
        if (c.start) p.init_image = picture.image;
        if (c.end) p.end_image = picture.image;
        sd_image_t* frames = nullptr;
        sd_audio_t* audio  = nullptr;
        int count = 0, audio_count = -1, fps = 0;
        log.clear();
        ASSERT_TRUE(generate_video(ctx, &p, &frames, &count, &audio, &audio_count, &fps)) << log.problems();
        if (c.mode != nullptr) {
            EXPECT_TRUE(log.contains(c.mode, SD_LOG_INFO));
        } else {
            EXPECT_FALSE(log.contains("2VA", SD_LOG_INFO));
        }
        // Each keyframe goes through the video autoencoder's encoder.
        EXPECT_EQ(log.count("computing vae encode graph completed"), int{c.start} + int{c.end});
        EXPECT_EQ(count, c.frames);
        EXPECT_EQ(fps, 24);
        sd_test::expect_video_frames(p, frames, count);
        free_sd_images(frames, count);

        ASSERT_NE(audio, nullptr) << log.problems();
        EXPECT_EQ(audio_count, 1);
        EXPECT_EQ(audio->sample_rate, 32000u);
        EXPECT_EQ(audio->channels, 2u);
        const int latent_frames = static_cast<int>(std::lround(c.frames * 40.0 / 24.0));
        EXPECT_EQ(audio->samples, static_cast<uint64_t>(800 * latent_frames));
        const uint64_t values = audio->samples * audio->channels;
        const auto [lo, hi]   = std::minmax_element(audio->data, audio->data + values);
        EXPECT_TRUE(std::all_of(audio->data, audio->data + values, [](float v) { return std::isfinite(v); }));
        EXPECT_GE(*lo, -1.0f);
        EXPECT_LE(*hi, 1.0f);
        EXPECT_GT(*hi - *lo, 1e-3f);
        // The two channels decode from their own halves of the latent.
        float stereo = 0.0f;
        for (uint64_t i = 0; i < audio->samples; ++i) {
            stereo = std::max(stereo, std::fabs(audio->data[2 * i] - audio->data[2 * i + 1]));
        }
        EXPECT_GT(stereo, 1e-3f);
        free_sd_audio(audio);
    }
    free_sd_ctx(ctx);
}

}  // namespace
