// The engine program on the small Qwen Image 2.1 set (tests/support/qwen_image_model_set.h): it
// loads as "Qwen Image 2.1" and draws 64x64 pictures in two steps: from noise, from an initial
// picture under a mask (its three channels encoded by the four-channel autoencoder) and with a
// reference picture (vision tower tokens at the prompt's placeholders, its latent before the
// target's). An autoencoder of another latent width in the set is refused with the reason in the
// reply, and the program goes on.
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

// A 64x64 picture with a fixed pattern; with one channel a mask over its lower half.
std::string pattern_png(const std::filesystem::path& dir, const std::string& name, uint32_t channels) {
    const std::string path = (dir / name).string();
    std::vector<uint8_t> px(64 * 64 * channels);
    for (size_t i = 0; i < px.size(); ++i) {
        px[i] = static_cast<uint8_t>(channels == 1 ? (i < px.size() / 2 ? 0 : 255) : (i * 7) % 251);
    }
    EXPECT_TRUE(write_png(path, sd_image_t{64, 64, channels, px.data()}));
    return path;
}

TEST(QwenImage21Program, DrawsRepaintsAndEditsWithTheSmallSet) {
    const auto dir         = sd_test::temp_dir("qwen21");
    const std::string pic  = pattern_png(dir, "pic.png", 3);
    const std::string mask = pattern_png(dir, "mask.png", 1);
    const std::string out  = (dir / "o.png").string();
    sd_test::Engine e({"--config", qwen21_engine("").dump()});
    const struct {
        const char* id;
        json extra;
    } jobs[] = {
        {"noise", json::object()},
        {"repaint", {{"no_init", false}, {"init", pic}, {"mask", mask}, {"strength", 0.5}}},
        {"edit", {{"ref", pic}}},
    };
    bool first = true;
    for (const auto& j : jobs) {
        SCOPED_TRACE(j.id);
        json job = sd_test::draw_job(j.id, out, 64, 64);
        job.update(j.extra);
        e.write(job.dump() + "\n");
        sd_test::expect_drawn(e, j.id, first ? "Qwen Image 2.1" : "", out, 64, 64);
        first = false;
    }
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

TEST(QwenImage21Program, RefusesASixteenChannelAutoencoder) {
    const std::string out = (sd_test::temp_dir("qwen21-vae") / "o.png").string();
    sd_test::Engine e({"--config", qwen21_engine(qwen_set::cached_wan_vae(true)).dump()});
    e.write(sd_test::draw_job("q", out, 64, 64).dump() + "\n");
    // The reason names an autoencoder tensor of the kind that the 16-channel file lacks.
    sd_test::expect_load_refused(e, "q", "VAE tensor 'first_stage_model.", "is missing");
    // The program still answers.
    e.write(json({{"id", "again"}, {"out", out}, {"w", 8}, {"h", 8}, {"steps", 0}}).dump() + "\n");
    EXPECT_EQ(e.event().value("id", ""), "again");
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
