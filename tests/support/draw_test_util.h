// Drawing through the library interface in the tests of the model kinds: a small request and one
// drawing checked for a single RGB picture of the requested size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "api/sd_api.h"
#include "support/log_capture.h"

namespace sd_test {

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

}  // namespace sd_test
