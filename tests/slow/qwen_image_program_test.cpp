// The engine program on small Qwen Image sets at the kind's fixed widths (a one-layer Qwen2.5-VL
// text model at the context width 3584 with a quantised vocabulary table, a one-block network, the
// standard Wan autoencoder; tests/support/qwen_image_model_set.h): each loads as its kind and draws
// a picture of the asked size in two steps, Qwen Image also with a reference picture. The layered
// kind draws its layers on the frame axis of a 5-D latent (four-channel autoencoder); the program
// writes the first. The 64-channel autoencoder of Qwen Image 2.1 in such a set is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "support/engine_process.h"
#include "support/qwen_image_model_set.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

TEST(QwenImageProgram, DrawsWithSmallQwenImageSets) {
    const auto dir        = sd_test::temp_dir("qwen-image");
    const std::string ref = (dir / "ref.png").string();
    std::vector<uint8_t> px(64 * 48 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7) % 251);
    ASSERT_TRUE(write_png(ref, sd_image_t{64, 48, 3, px.data()}));
    const struct {
        bool layered;
        const char* kind;
        bool edit;  // with a reference picture (vision tower and reference latent)
    } cases[] = {{false, "Qwen Image", false}, {false, "Qwen Image", true}, {true, "Qwen Image Layered", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.edit ? ", edit" : ""));
        const qwen_set::Files f = qwen_set::cached_qwen_image_set(c.layered);
        const std::string out   = (dir / "o.png").string();
        sd_test::Engine e({"--config", json({{"diffusion_model", f.diffusion}, {"llm", f.llm}, {"vae", f.vae},
                                             {"threads", 2}})
                                           .dump()});
        json job = sd_test::draw_job("q", out, 64, 64);
        if (c.edit) job["ref"] = ref;
        e.write(job.dump() + "\n");
        sd_test::expect_drawn(e, "q", c.kind, out, 64, 64);
        e.close_input();
        EXPECT_EQ(e.wait(), 0);
    }
}

// The 64-channel autoencoder of Qwen Image 2.1 in a Qwen Image set is refused with the reason: a
// tensor of the 16-channel layout that the file lacks.
TEST(QwenImageProgram, RefusesTheSixtyFourChannelAutoencoder) {
    const qwen_set::Files f = qwen_set::cached_qwen_image_set();
    const std::string out   = (sd_test::temp_dir("qwen-image-vae") / "o.png").string();
    sd_test::Engine e({"--config", json({{"diffusion_model", f.diffusion}, {"llm", f.llm},
                                         {"vae", qwen_set::cached_qwen21_vae()}, {"threads", 2}})
                                       .dump()});
    e.write(sd_test::draw_job("q", out, 64, 64).dump() + "\n");
    sd_test::expect_load_refused(e, "q", "VAE tensor 'first_stage_model.", "is missing");
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
