// A drawing context on a tiny LLaDA-Image model file (tests/support/llada_image_model_set.h): the
// kind is detected and named, its row builds the prompt encoder and the network, and a 64 x 64
// request runs two steps to a picture, without and with a reference picture, with the context's
// `tokenizer` (a LLaDA2 tokenizer.json, which LLaDA-Image needs).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "support/draw_test_util.h"
#include "support/llada_image_model_set.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace llada_model_test {

TEST(LLaDAImageModel, TinyModelSetDrawsAPicture) {
    const auto dir         = sd_test::temp_dir("llada-image-model");
    const std::string path = (dir / "llada_image.gguf").string();
    ASSERT_TRUE(llada_set::write_single_file(path));

    sd_ctx_params_t p = sd_test::small_context_params(path.c_str());
    p.tokenizer  = llada_set::kTokenizerFile.c_str();
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(sd_get_model_version_name(ctx), "LLaDA-Image");

    sd_img_gen_params_t req = sd_test::small_draw_request("a red fox");
    ASSERT_NO_FATAL_FAILURE(sd_test::draw_one_picture(ctx, req, log));
    EXPECT_GE(log.count("llada_image executing"), 2);  // one denoising call per step at least
    sd_image_t* images = nullptr;
    int count          = 0;

    // Editing: the reference reaches SigVQ through the prompt encoder and the network as a latent.
    std::vector<uint8_t> pixels(48 * 40 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 37) % 251);
    sd_image_t ref{48, 40, 3, pixels.data()};
    req.ref_images       = &ref;
    req.ref_images_count = 1;
    images               = nullptr;
    count                = 0;
    LogCapture edit_log;
    ASSERT_TRUE(generate_image(ctx, &req, &images, &count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(images[0].width, 64u);
    EXPECT_EQ(images[0].height, 64u);
    EXPECT_GE(edit_log.count("llada_image_sigvq executing"), 1);
    EXPECT_EQ(edit_log.count("SigVQ features without a reference latent"), 0);
    EXPECT_EQ(edit_log.count("reference latent must have the shape"), 0);
    free_sd_images(images, count);
    free_sd_ctx(ctx);
    EXPECT_EQ(log.count("failed", SD_LOG_ERROR), 0);

    // Without a tokenizer.json the context is not made, with the prompt encoder's reason.
    sd_ctx_params_init(&p);
    p.n_threads  = 2;
    p.auto_fit   = false;
    p.model_path = path.c_str();
    LogCapture refusal;
    EXPECT_EQ(new_sd_ctx(&p), nullptr);
    EXPECT_EQ(refusal.count("LLaDA-Image requires an external LLaDA2 tokenizer.json", SD_LOG_ERROR), 1);
    std::filesystem::remove_all(dir);
}

}  // namespace llada_model_test
