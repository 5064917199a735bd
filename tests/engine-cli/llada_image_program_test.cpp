// The engine program on a tiny LLaDA-Image model set (tests/support/llada_image_model_set.h): its
// prompt encoder needs a LLaDA2 tokenizer.json. With the configuration's "tokenizer" the set loads
// as LLaDA-Image and draws; without it a drawing job answers that the model could not be loaded,
// with the encoder's reason, and the program keeps serving.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/llada_image_model_set.h"
#include "support/temp_dir.h"

namespace llada_program_test {

using nlohmann::json;

TEST(EngineProgramLLaDAImage, DrawsWithTheConfiguredTokenizer) {
    const std::filesystem::path dir = sd_test::temp_dir("program-llada-image-tokenizer");
    const std::string model         = (dir / "llada_image.gguf").string();
    ASSERT_TRUE(llada_set::write_single_file(model));
    const std::string out = (dir / "o.png").string();
    sd_test::Engine e({"--config", json({{"model", model}, {"tokenizer", llada_set::kTokenizerFile}, {"threads", 2}}).dump()});
    e.write(sd_test::draw_job("l", out, 64, 64).dump() + "\n");
    ASSERT_NO_FATAL_FAILURE(sd_test::expect_drawn(e, "l", "LLaDA-Image", out, 64, 64));
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
    const std::string log = e.errors();
    EXPECT_EQ(log.find("is not known"), std::string::npos) << log;
    std::filesystem::remove_all(dir);
}

TEST(EngineProgramLLaDAImage, WithoutATokenizerTheModelIsNotLoaded) {
    const std::filesystem::path dir = sd_test::temp_dir("program-llada-image");
    const std::string model         = (dir / "llada_image.gguf").string();
    ASSERT_TRUE(llada_set::write_single_file(model));
    sd_test::Engine e({"--config", json({{"model", model}, {"threads", 2}}).dump()});
    const json job = {{"id", "l"},     {"no_init", true}, {"w", 64},          {"h", 64},
                      {"prompt", "a red fox"}, {"steps", 2}, {"sampler", "euler"}, {"out", (dir / "o.png").string()}};
    for (const char* id : {"l", "again"}) {
        json j = job;
        j["id"] = id;
        e.write(j.dump() + "\n");
        json ev;
        for (std::string l; !(l = e.line()).empty();) {
            ev = json::parse(l);
            if (ev["ev"] != "load") break;
        }
        ASSERT_EQ(ev["ev"], "error") << ev.dump() << e.errors();
        EXPECT_EQ(ev["id"], id);
        const std::string msg = ev.value("msg", "");
        EXPECT_EQ(msg.rfind("the draw model could not be loaded", 0), 0u) << msg;
        EXPECT_NE(msg.find("LLaDA-Image requires an external LLaDA2 tokenizer.json"), std::string::npos) << msg;
    }
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace llada_program_test
