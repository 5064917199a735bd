// A drawing context on a small Lens model file (the Lens network under the real tensor names and a
// GPT-OSS token table): the kind is detected as Lens and the context is refused with the
// conditioner's messages, without the external tokenizer it needs and with a
// tokenizer whose padding id (199999, fixed for GPT-OSS) lies beyond the file's token table.
// Drawing needs a token table of 200000 rows of the fixed width 2880 (tests/slow/lens_draw_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "support/draw_test_util.h"
#include "support/lens_model_set.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

TEST(LensModel, ContextIsRefusedWithTheTokenizerMessages) {
    const auto dir          = sd_test::temp_dir("lens-model");
    const std::string path  = (dir / "lens.gguf").string();
    const std::string tok   = (dir / "tokenizer.json").string();
    std::vector<sd1_set::TensorSpec> specs = lens_set::diffusion_tensors(lens_set::small_config(), GGML_TYPE_F16);
    specs.push_back({"text_encoders.llm.model.embed_tokens.weight", {64, 128}, GGML_TYPE_F16});
    ASSERT_TRUE(sd1_set::write_single_file(path, specs));
    ASSERT_TRUE(lens_set::write_tokenizer(tok));

    struct Case {
        const char* tokenizer;
        std::string error;
    };
    const Case cases[] = {
        {nullptr,
         "failed to build model runners: Lens requires an external GPT-OSS tokenizer.json; pass --tokenizer FILE or "
         "set sd_ctx_params_t::tokenizer"},
        {tok.c_str(), "failed to build model runners: failed to load tokenizer '" + tok +
                          "': tokenizer.json: padding ID exceeds text encoder vocabulary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokenizer ? "small tokenizer" : "no tokenizer");
        sd_ctx_params_t p = sd_test::small_context_params(path.c_str());
        p.tokenizer  = c.tokenizer;
        LogCapture log;
        sd_ctx_t* ctx = new_sd_ctx(&p);
        EXPECT_EQ(ctx, nullptr);
        if (ctx != nullptr) free_sd_ctx(ctx);
        EXPECT_TRUE(log.contains("Lens")) << "kind not named";
        EXPECT_EQ(log.count(c.error, SD_LOG_ERROR), 1) << c.error;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
