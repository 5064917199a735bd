// The engine program on a small Qwen Image set at the kind's fixed widths (a one-layer Qwen2.5-VL
// text model at the context width 3584 with a quantised vocabulary table, a one-block network, the
// standard Wan autoencoder; tests/support/qwen_image_model_set.h): it loads as "Qwen Image" and
// draws a picture of the asked size in two steps; so does the layered kind's set.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/qwen_image_model_set.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

TEST(QwenImageProgram, DrawsWithASmallQwenImageSet) {
    const qwen_set::Files f = qwen_set::cached_qwen_image_set();
    const std::string out   = (sd_test::temp_dir("qwen-image") / "o.png").string();
    sd_test::Engine e({"--config",
                       json({{"diffusion_model", f.diffusion}, {"llm", f.llm}, {"vae", f.vae}, {"threads", 2}}).dump()});
    e.write(sd_test::draw_job("q", out, 64, 64).dump() + "\n");
    sd_test::expect_drawn(e, "q", "Qwen Image", out, 64, 64);
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

// The layered kind draws its layers on the frame axis of a 5-D latent; the program writes the first.
TEST(QwenImageProgram, DrawsWithASmallQwenImageLayeredSet) {
    const qwen_set::Files f = qwen_set::cached_qwen_image_set(true);
    const std::string out   = (sd_test::temp_dir("qwen-image-layered") / "o.png").string();
    sd_test::Engine e({"--config",
                       json({{"diffusion_model", f.diffusion}, {"llm", f.llm}, {"vae", f.vae}, {"threads", 2}}).dump()});
    e.write(sd_test::draw_job("l", out, 64, 64).dump() + "\n");
    sd_test::expect_drawn(e, "l", "Qwen Image Layered", out, 64, 64);
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
