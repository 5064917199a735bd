// Test helper of the end-to-end video tests through the library's generate_video: the request of
// nine 64x64 frames in two Euler steps with a negative prompt, and the checks of a silent result.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "api/sd_api.h"
#include "support/log_capture.h"

namespace video_draw {

inline sd_vid_gen_params_t nine_frame_request(int fps) {
    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                         = "sea waves at dusk";
    p.negative_prompt                = "fog";
    p.width                          = 64;
    p.height                         = 64;
    p.seed                           = 11;
    p.video_frames                   = 9;
    p.fps                            = fps;
    p.sample_params.sample_steps     = 2;
    p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg = 3.0f;
    return p;
}

// Generates p and checks nine 64x64 RGB frames at p's frame rate without a sound track; a broken
// run (NaN latents) decodes to one flat colour, so no frame may be flat. The frames go to *frames
// (free_sd_images with *count).
inline void expect_silent_nine_frames(sd_ctx_t* ctx, const sd_vid_gen_params_t& p, const LogCapture& log,
                                      sd_image_t** frames, int* count) {
    sd_audio_t* audio = nullptr;
    int audio_count = -1, fps = 0;
    *frames         = nullptr;
    *count          = 0;
    ASSERT_TRUE(generate_video(ctx, &p, frames, count, &audio, &audio_count, &fps)) << log.problems();
    EXPECT_EQ(*count, 9);
    EXPECT_EQ(fps, p.fps);
    EXPECT_EQ(audio, nullptr);
    EXPECT_EQ(audio_count, 0);
    EXPECT_TRUE(log.contains("generate_video 64x64x9"));
    for (int i = 0; i < *count; ++i) {
        SCOPED_TRACE(i);
        const sd_image_t& f = (*frames)[i];
        EXPECT_EQ(f.width, 64u);
        EXPECT_EQ(f.height, 64u);
        EXPECT_EQ(f.channel, 3u);
        const uint8_t* px = f.data;
        EXPECT_FALSE(std::all_of(px, px + 64 * 64 * 3, [&](uint8_t v) { return v == px[0]; }));
    }
}

}  // namespace video_draw
