// The engine program on the small Z-Image set (tests/support/z_image_model_set.h): it loads as
// "Z-Image" (qwen3 text model, Z-Image network, 16-channel KL autoencoder) and draws a 64x64
// picture in two steps; a job with a reference picture is refused by the network with its reason
// in the reply, and the next job still draws.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pictures.h"
#include "support/engine_process.h"
#include "support/temp_dir.h"
#include "support/z_image_model_set.h"

namespace z_image_program_test {

using nlohmann::json;

json drawing(const std::string& id, const std::string& out) {
    return {{"id", id},   {"no_init", true},     {"w", 64},
            {"h", 64},    {"steps", 2},          {"cfg", 3},
            {"sampler", "euler"}, {"prompt", "a red circle"}, {"out", out}};
}

// The job's last event after its start and steps (and the load events of a first job).
json finish(sd_test::Engine& e) {
    json ev;
    for (std::string l; !(l = e.line()).empty();) {
        ev = json::parse(l);
        if (ev["ev"] != "load" && ev["ev"] != "start" && ev["ev"] != "step" && ev["ev"] != "work" &&
            ev["ev"] != "ready")
            break;
    }
    return ev;
}

TEST(ZImageProgram, DrawsWithTheSmallSetAndRefusesReferencePictures) {
    const std::filesystem::path dir = sd_test::temp_dir("program-z-image");
    const std::string model         = z_image_set::cached_single_file();
    const std::string out           = (dir / "o.png").string();
    sd_test::Engine e({"--config", json({{"model", model}, {"threads", 2}}).dump()});
    e.write(drawing("z", out).dump() + "\n");
    json ev;
    for (std::string l; !(l = e.line()).empty();) {
        ev = json::parse(l);
        if (ev["ev"] != "load") break;
    }
    ASSERT_EQ(ev["ev"], "ready") << ev.dump() << e.errors();
    EXPECT_EQ(ev["model"], "Z-Image");
    ev = finish(e);
    ASSERT_EQ(ev["ev"], "done") << ev.dump() << e.errors();
    LoadedPicture drawn;
    ASSERT_TRUE(load_picture(out, 3, drawn));
    EXPECT_EQ(drawn.width(), 64);
    EXPECT_EQ(drawn.height(), 64);

    const std::string ref = (dir / "ref.png").string();
    std::vector<uint8_t> px(64 * 64 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7) % 251);
    ASSERT_TRUE(write_png(ref, sd_image_t{64, 64, 3, px.data()}));
    const std::string refused = (dir / "refused.png").string();
    json edit                 = drawing("edit", refused);
    edit["ref"]               = ref;
    e.write(edit.dump() + "\n");
    ev = finish(e);
    EXPECT_EQ(ev["ev"], "error") << ev.dump();
    EXPECT_EQ(ev["id"], "edit");
    EXPECT_EQ(ev["msg"], "nothing was drawn: z_image: this network takes no reference images: the Z-Image model "
                         "gives their latent tokens no positions; draw without reference images");
    EXPECT_FALSE(std::filesystem::exists(refused));

    std::filesystem::remove(out);
    e.write(drawing("again", out).dump() + "\n");
    ev = finish(e);
    EXPECT_EQ(ev["ev"], "done") << ev.dump();
    EXPECT_TRUE(std::filesystem::exists(out));
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

// The refusal of reference pictures comes before the job's pictures, prompt and weights are
// touched: with the weights loaded on first use, the job's "start" is followed by its "error" at
// once, and the log shows no prompt encoding, no request setup and no weight loading.
TEST(ZImageProgram, AReferenceJobIsRefusedBeforeAnyModelWork) {
    const std::filesystem::path dir = sd_test::temp_dir("program-z-image-ref");
    const std::string model         = z_image_set::cached_single_file();
    const std::string ref           = (dir / "ref.png").string();
    std::vector<uint8_t> px(32 * 32 * 3, 90);
    ASSERT_TRUE(write_png(ref, sd_image_t{32, 32, 3, px.data()}));
    sd_test::Engine e(
        {"--config", json({{"model", model}, {"threads", 2}, {"eager", false}, {"verbose", true}}).dump()});
    json edit = drawing("edit", (dir / "refused.png").string());
    edit["ref"] = ref;
    e.write(edit.dump() + "\n");
    const json ready = e.event_after("load");
    ASSERT_EQ(ready.value("ev", ""), "ready") << ready.dump() << e.errors();
    e.errors();  // what the load logged
    EXPECT_EQ(e.event()["ev"], "start");
    const json ev = e.event();
    EXPECT_EQ(ev.value("ev", ""), "error") << ev.dump();
    EXPECT_EQ(ev.value("msg", ""), "nothing was drawn: z_image: this network takes no reference images: the Z-Image "
                                   "model gives their latent tokens no positions; draw without reference images");
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
    const std::string log = e.errors();
    for (const char* work : {"generate_image", "get_learned_condition", "EDIT mode", "loading tensors"}) {
        EXPECT_EQ(log.find(work), std::string::npos) << work << "\n" << log;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace z_image_program_test
