// The engine program on the small Krea 2 set (tests/support/krea2_model_set.h) edits a 64x64
// picture in two steps under the krea2_edit preset: the reference picture reaches the vision tower
// at 768x768 and the network as reference tokens under the shared modulation (no timestep-0 set).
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

TEST(Krea2ProgramSlow, EditsUnderTheKrea2EditPreset) {
    const auto dir        = sd_test::temp_dir("krea2-edit-program");
    const std::string out = (dir / "o.png").string();
    const std::string ref = (dir / "ref.png").string();
    std::vector<uint8_t> px(64 * 64 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 5) % 253);
    ASSERT_TRUE(write_png(ref, sd_image_t{64, 64, 3, px.data()}));
    sd_test::Engine e({"--config", krea2_set::engine_config().dump()});
    nlohmann::json job = sd_test::draw_job("edit", out, 64, 64);
    job["ref"]         = ref;
    job["ref_args"]    = "preset=krea2_edit";
    e.write(job.dump() + "\n");
    sd_test::expect_drawn(e, "edit", "Krea2", out, 64, 64);
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
