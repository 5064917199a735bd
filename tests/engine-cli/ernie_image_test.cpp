// The engine program on a tiny Ernie Image model set (tests/support/ernie_image_model_set.h): the
// load answers "ready" with the kind's name, and a drawing job of two steps writes a 64x64 picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "pictures.h"
#include "support/engine_process.h"
#include "support/ernie_image_model_set.h"
#include "support/temp_dir.h"

namespace ernie_engine_test {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(EngineProgramErnieImage, DrawsWithATinyModelSet) {
    const fs::path dir      = sd_test::temp_dir("program-ernie");
    const std::string model = (dir / "ernie.gguf").string();
    ASSERT_TRUE(ernie_set::write_single_file(model));
    const std::string out = (dir / "o.png").string();
    sd_test::Engine e({"--config", json({{"model", model}, {"threads", 2}}).dump()});
    e.write(json({{"id", "e"},
                  {"no_init", true},
                  {"w", 64},
                  {"h", 64},
                  {"prompt", "a red circle"},
                  {"steps", 2},
                  {"cfg", 4},
                  {"sampler", "euler"},
                  {"out", out}})
                .dump() +
            "\n");
    json ev;
    for (std::string l; !(l = e.line()).empty();) {
        ev = json::parse(l);
        if (ev["ev"] != "load") break;
    }
    ASSERT_EQ(ev["ev"], "ready") << ev.dump() << e.errors();
    EXPECT_EQ(ev["model"], "Ernie Image");
    EXPECT_EQ(e.line(), R"({"ev":"start","id":"e"})");
    int steps = 0;
    for (std::string l; !(l = e.line()).empty();) {
        ev = json::parse(l);
        if (ev["ev"] == "work") continue;
        if (ev["ev"] != "step") break;
        ++steps;
        EXPECT_EQ(ev["i"], steps);
        EXPECT_EQ(ev["n"], 2);
    }
    EXPECT_EQ(steps, 2);
    ASSERT_EQ(ev["ev"], "done") << ev.dump() << e.errors();
    EXPECT_EQ(ev["out"], out);
    LoadedPicture drawn;
    ASSERT_TRUE(load_picture(out, 3, drawn));
    EXPECT_EQ(drawn.width(), 64);
    EXPECT_EQ(drawn.height(), 64);
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace ernie_engine_test
