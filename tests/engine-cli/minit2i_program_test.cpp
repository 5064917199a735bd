// The engine program on the tiny MiniT2I set (tests/support/minit2i_model_set.h): it loads as
// "MiniT2I" (T5 encoder, MiniT2I network, identity autoencoder) and draws a 64x64 picture in two
// steps; a job for a picture that is not square is refused by the network with its reason in the
// reply, and the next job still draws.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/minit2i_model_set.h"
#include "support/temp_dir.h"

namespace minit2i_program_test {

using nlohmann::json;

// The job's last event after its start and steps.
json finish(sd_test::Engine& e) {
    json ev;
    for (std::string l; !(l = e.line()).empty();) {
        ev = json::parse(l);
        if (ev["ev"] != "start" && ev["ev"] != "step" && ev["ev"] != "work") break;
    }
    return ev;
}

TEST(MiniT2IProgram, DrawsWithATinySetAndRefusesPicturesThatAreNotSquare) {
    const std::filesystem::path dir = sd_test::temp_dir("program-minit2i");
    const std::string model         = (dir / "minit2i.gguf").string();
    ASSERT_TRUE(minit2i_set::write_single_file(model));
    const std::string out = (dir / "o.png").string();
    sd_test::Engine e({"--config", json({{"model", model}, {"threads", 2}}).dump()});
    e.write(sd_test::draw_job("m", out, 64, 64).dump() + "\n");
    sd_test::expect_drawn(e, "m", "MiniT2I", out, 64, 64);

    const std::string refused = (dir / "refused.png").string();
    e.write(sd_test::draw_job("wide", refused, 64, 32).dump() + "\n");
    json ev = finish(e);
    EXPECT_EQ(ev["ev"], "error") << ev.dump();
    EXPECT_EQ(ev["id"], "wide");
    EXPECT_EQ(ev["msg"], "nothing was drawn: minit2i: MiniT2I draws square pictures only; 64x32 was asked");
    EXPECT_FALSE(std::filesystem::exists(refused));

    std::filesystem::remove(out);
    e.write(sd_test::draw_job("again", out, 64, 64).dump() + "\n");
    sd_test::expect_drawn(e, "again", "", out, 64, 64);
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace minit2i_program_test
