// The engine program on the small Qwen Image 2.1 set (tests/support/qwen_image_model_set.h): it
// loads as "Qwen Image 2.1" and draws a 64x64 picture in two steps, from noise and with a
// reference picture; an autoencoder of another
// latent width in the set is refused with the reason in the reply, and the program goes on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "support/engine_process.h"
#include "support/qwen_image_model_set.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

json qwen21_engine(const std::string& vae) {
    const qwen_set::Files f = qwen_set::cached_qwen21_set();
    return {{"diffusion_model", f.diffusion}, {"llm", f.llm}, {"vae", vae.empty() ? f.vae : vae}, {"threads", 2}};
}

TEST(QwenImage21Program, DrawsWithTheSmallSet) {
    const std::string out = (sd_test::temp_dir("qwen21") / "o.png").string();
    sd_test::Engine e({"--config", qwen21_engine("").dump()});
    e.write(sd_test::draw_job("q", out, 64, 64).dump() + "\n");
    sd_test::expect_drawn(e, "q", "Qwen Image 2.1", out, 64, 64);
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

// A reference picture goes through the vision tower (its tokens at the prompt's placeholders) and
// the autoencoder (its latent before the target's in the network's sequence).
TEST(QwenImage21Program, EditsWithAReferencePicture) {
    const auto dir        = sd_test::temp_dir("qwen21-edit");
    const std::string ref = (dir / "ref.png").string();
    std::vector<uint8_t> px(64 * 64 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7) % 251);
    ASSERT_TRUE(write_png(ref, sd_image_t{64, 64, 3, px.data()}));
    const std::string out = (dir / "o.png").string();
    sd_test::Engine e({"--config", qwen21_engine("").dump()});
    json job   = sd_test::draw_job("edit", out, 64, 64);
    job["ref"] = ref;
    e.write(job.dump() + "\n");
    sd_test::expect_drawn(e, "edit", "Qwen Image 2.1", out, 64, 64);
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

TEST(QwenImage21Program, RefusesASixteenChannelAutoencoder) {
    const std::string out = (sd_test::temp_dir("qwen21-vae") / "o.png").string();
    json config           = qwen21_engine(qwen_set::cached_wan_vae(true));
    sd_test::Engine e({"--config", config.dump()});
    e.write(sd_test::draw_job("q", out, 64, 64).dump() + "\n");
    const json reply = e.event_after("load");
    EXPECT_EQ(reply.value("ev", ""), "error") << reply.dump();
    EXPECT_EQ(reply.value("id", ""), "q");
    const std::string msg = reply.value("msg", "");
    // The reason names the stored autoencoder tensor whose shape does not fit the kind's.
    EXPECT_EQ(msg.rfind("the draw model could not be loaded: VAE tensor 'first_stage_model.", 0), 0u) << msg;
    EXPECT_NE(msg.find("has wrong shape"), std::string::npos) << msg;
    // The program still answers.
    e.write(json({{"id", "again"}, {"out", out}, {"w", 8}, {"h", 8}, {"steps", 0}}).dump() + "\n");
    EXPECT_EQ(e.event().value("id", ""), "again");
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
