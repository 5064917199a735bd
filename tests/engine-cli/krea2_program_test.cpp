// The engine program on the small Krea 2 set (tests/support/krea2_model_set.h: network, Qwen3-VL
// text encoder with its vision tower and the Wan autoencoder in the published naming): it loads as
// "Krea2" and draws 64x64 pictures in two steps from a prompt, and edits with a reference picture
// under the kind's default preset, krea2_ostris_edit (the picture through the vision tower into the
// prompt and its latent as reference tokens of the network, modulated for timestep 0). The other
// preset, krea2_edit, whose vision input is 768x768, is drawn in tests/slow/krea2_program_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pictures.h"
#include "support/engine_process.h"
#include "support/krea2_model_set.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

TEST(Krea2Program, DrawsAndEditsWithTheSmallSet) {
    const auto dir        = sd_test::temp_dir("krea2-program");
    const std::string out = (dir / "o.png").string();
    const std::string ref = (dir / "ref.png").string();
    std::vector<uint8_t> px(64 * 64 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7) % 251);
    ASSERT_TRUE(write_png(ref, sd_image_t{64, 64, 3, px.data()}));

    sd_test::Engine e({"--config", krea2_set::engine_config().dump()});
    const struct {
        const char* id;
        json extra;
    } jobs[] = {
        {"draw", json::object()},
        {"ostris", {{"ref", ref}}},
    };
    bool first = true;
    for (const auto& j : jobs) {
        SCOPED_TRACE(j.id);
        json job = sd_test::draw_job(j.id, out, 64, 64);
        job.update(j.extra);
        e.write(job.dump() + "\n");
        sd_test::expect_drawn(e, j.id, first ? "Krea2" : "", out, 64, 64);
        first = false;
    }
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
