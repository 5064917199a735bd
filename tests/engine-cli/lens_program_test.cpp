// The engine program on a small Lens model file whose configuration names no "tokenizer": the
// Lens prompt encoder needs an external GPT-OSS tokenizer, so a drawing job loads the engine and
// answers the conditioner's refusal (a set that draws, with the tokenizer named, is large:
// tests/slow/lens_draw_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/lens_model_set.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

TEST(LensProgram, DrawingJobAnswersTheTokenizerRefusal) {
    const std::filesystem::path dir = sd_test::temp_dir("lens-program");
    const std::string model         = (dir / "lens.gguf").string();
    std::vector<sd1_set::TensorSpec> specs = lens_set::diffusion_tensors(lens_set::small_config(), GGML_TYPE_F16);
    specs.push_back({"text_encoders.llm.model.embed_tokens.weight", {64, 128}, GGML_TYPE_F16});
    ASSERT_TRUE(sd1_set::write_single_file(model, specs));
    const std::string out = (dir / "out.png").string();

    const nlohmann::json config = {{"threads", 2}, {"models", {{"draw", {{"model", model}}}}}};
    sd_test::Engine e({"--config", config.dump()});
    const nlohmann::json job = {{"id", "l1"}, {"prompt", "a red house"}, {"w", 64}, {"h", 64}, {"steps", 2},
                                {"out", out}};
    e.write(job.dump() + "\n");
    EXPECT_EQ(e.line(), R"({"ev":"load","name":"draw","p":0})");
    std::string answer = e.line();
    while (nlohmann::json::parse(answer).value("ev", "") == "load") answer = e.line();
    EXPECT_EQ(answer, nlohmann::json({{"ev", "error"},
                                      {"id", "l1"},
                                      {"msg", "the draw model could not be loaded: failed to build model runners: "
                                              "Lens requires an external GPT-OSS tokenizer.json; pass --tokenizer "
                                              "FILE or set sd_ctx_params_t::tokenizer"}})
                          .dump());
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(out));
    std::filesystem::remove_all(dir);
}

}  // namespace
