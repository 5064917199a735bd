// The engine program on a small PiD model file whose configuration names no "tokenizer": the PiD
// prompt encoder needs an external Gemma 2 tokenizer, so a drawing job loads the engine and answers
// the conditioner's refusal (the network's widths are fixed far above a test-sized set: the drawing
// with the tokenizer named is in tests/slow/pid_draw_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

TEST(PiDProgram, DrawingJobAnswersTheTokenizerRefusal) {
    const std::filesystem::path dir = sd_test::temp_dir("pid-program");
    const std::string model         = (dir / "pid.gguf").string();
    const std::vector<sd1_set::TensorSpec> specs = {
        {"model.diffusion_model.net.lq_proj.latent_proj.0.weight", {3, 3, 16, 8}, GGML_TYPE_F16},
        {"text_encoders.llm.model.embed_tokens.weight", {64, 128}, GGML_TYPE_F16},
    };
    ASSERT_TRUE(sd1_set::write_single_file(model, specs));
    const std::string out = (dir / "out.png").string();

    const nlohmann::json config = {{"threads", 2}, {"models", {{"draw", {{"model", model}}}}}};
    sd_test::Engine e({"--config", config.dump()});
    e.write(sd_test::draw_job("p1", out, 64, 64).dump() + "\n");
    sd_test::expect_load_refused(e, "p1", "failed to build model runners: PiD requires an external Gemma 2 tokenizer.json",
                                 "pass --tokenizer FILE or set sd_ctx_params_t::tokenizer");
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(out));
    std::filesystem::remove_all(dir);
}

}  // namespace
