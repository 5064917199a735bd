// Drawing through the library interface in the tests of the model kinds: a small request and one
// drawing checked for a single RGB picture of the requested size; a small video request and its
// frames checked for size and for content.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "api/sd_api.h"
#include "support/log_capture.h"

namespace sd_test {

// Context settings of a small single-file test model: two threads, no fitting to a device.
inline sd_ctx_params_t small_context_params(const char* model_path) {
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads  = 2;
    p.auto_fit   = false;
    p.model_path = model_path;
    return p;
}

// A `size` x `size` RGB picture of a diagonal colour ramp.
struct RampPicture {
    explicit RampPicture(int size) : bytes(static_cast<size_t>(size) * size * 3), image{0, 0, 3, nullptr} {
        for (int i = 0; i < size * size * 3; ++i) {
            const int x = i / 3 % size, y = i / 3 / size, ch = i % 3;
            bytes[static_cast<size_t>(i)] = static_cast<uint8_t>((x + y + ch * size * 5 / 8) * 128 / size);
        }
        image.width  = static_cast<uint32_t>(size);
        image.height = static_cast<uint32_t>(size);
        image.data   = bytes.data();
    }
    RampPicture(const RampPicture&)            = delete;
    RampPicture& operator=(const RampPicture&) = delete;

    std::vector<uint8_t> bytes;
    sd_image_t image;
};

// A `width` x `height` request of `prompt` in two steps.
inline sd_img_gen_params_t small_draw_request(const char* prompt, int width = 64, int height = 64) {
    sd_img_gen_params_t req;
    sd_img_gen_params_init(&req);
    req.prompt                     = prompt;
    req.width                      = width;
    req.height                     = height;
    req.sample_params.sample_steps = 2;
    return req;
}

// Draws `req` on `ctx` and expects one RGB picture of the requested size; a failed drawing reports
// the warnings and errors of `log`.
inline void draw_one_picture(sd_ctx_t* ctx, const sd_img_gen_params_t& req, const LogCapture& log) {
    sd_image_t* images = nullptr;
    int count          = 0;
    const bool drawn   = generate_image(ctx, &req, &images, &count);
    ASSERT_TRUE(drawn) << log.problems();
    ASSERT_EQ(count, 1);
    EXPECT_EQ(images[0].width, static_cast<uint32_t>(req.width));
    EXPECT_EQ(images[0].height, static_cast<uint32_t>(req.height));
    EXPECT_EQ(images[0].channel, 3u);
    free_sd_images(images, count);
}

// A 64x64 video request of `prompt` with `frames` frames at `fps` in two Euler steps.
inline sd_vid_gen_params_t small_video_request(const char* prompt, const char* negative_prompt, int frames, int fps,
                                               float cfg, int64_t seed) {
    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                         = prompt;
    p.negative_prompt                = negative_prompt;
    p.width                          = 64;
    p.height                         = 64;
    p.seed                           = seed;
    p.video_frames                   = frames;
    p.fps                            = fps;
    p.sample_params.sample_steps     = 2;
    p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg = cfg;
    return p;
}

// Each of `count` frames is an RGB picture of the request's size, not of one flat colour (a broken
// run, NaN latents, decodes to one).
inline void expect_video_frames(const sd_vid_gen_params_t& p, const sd_image_t* frames, int count) {
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].width, static_cast<uint32_t>(p.width));
        EXPECT_EQ(frames[i].height, static_cast<uint32_t>(p.height));
        EXPECT_EQ(frames[i].channel, 3u);
        const uint8_t* px = frames[i].data;
        const size_t n    = static_cast<size_t>(frames[i].width) * frames[i].height * frames[i].channel;
        EXPECT_FALSE(std::all_of(px, px + n, [&](uint8_t v) { return v == px[0]; }));
    }
}

}  // namespace sd_test
