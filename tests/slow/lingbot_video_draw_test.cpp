// LingBot Video end to end through the library's generate_video (the engine program asks for no
// videos): a small LingBot network under its published tensor names (width 128 with one head of
// 128, two blocks, the second sparse, so with the fixed 128 experts of 768 and the router's
// correction bias), the small Qwen3-VL text encoder with its vision tower, and the standard Wan
// autoencoder. Nine frames at 64x64 in two steps, from the prompt alone and from an init picture
// (which the vision tower reads and the first latent frame keeps). The files are written into the
// process folder and deleted afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "model/diffusion/lingbot_video.h"
#include "support/draw_test_util.h"
#include "support/log_capture.h"
#include "support/qwen_image_model_set.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

using sd1_set::TensorSpec;

// The network's tensors named as in the published files, the patch embedding first (the head count
// is read from the width known when the first block's query norm comes).
std::vector<TensorSpec> lingbot_tensors() {
    LingBotVideo::LingBotVideoConfig c;
    c.hidden_size = 128, c.num_heads = 1, c.depth = 2, c.ffn_dim = 256, c.text_dim = qwen_set::kQwen21TextWidth;
    c.sparse_layers = {1}, c.num_experts = 128, c.num_experts_per_tok = 8, c.moe_intermediate_size = 768;
    c.n_shared_experts = 1, c.route_scale = 2.5f, c.n_group = 4, c.topk_group = 2;
    LingBotVideo::LingBotVideoModel model(c);
    std::vector<TensorSpec> specs = sd1_set::block_tensor_specs(model, "", GGML_TYPE_F16);
    specs.push_back({"blocks.1.ffn.router.e_score_correction_bias", {128}, GGML_TYPE_F32});
    std::stable_partition(specs.begin(), specs.end(),
                          [](const TensorSpec& t) { return t.name == "patch_embedder.weight"; });
    return specs;
}

TEST(LingBotVideoDraw, NineFramesFromThePromptAndFromAnInitPicture) {
    const auto& dir         = sd_test::process_dir();
    const std::string net   = (dir / "lingbot-video.gguf").string();
    std::string err;
    ASSERT_TRUE(qwen_set::write_streamed(net, lingbot_tensors(), 3, &err)) << err;
    const std::string llm = qwen_set::cached_qwen21_text_encoder();
    const std::string vae = qwen_set::cached_wan_vae(false);

    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.n_threads            = 4;
    cp.auto_fit             = false;
    cp.diffusion_model_path = net.c_str();
    cp.llm_path             = llm.c_str();
    cp.vae_path             = vae.c_str();
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    ASSERT_NE(ctx, nullptr) << log.problems();
    EXPECT_STREQ(sd_get_model_version_name(ctx), "LingBot Video");
    EXPECT_TRUE(sd_ctx_supports_video_generation(ctx));
    EXPECT_TRUE(log.contains("lingbot_video: depth = 2, hidden_size = 128, heads = 1, text_dim = 64, experts = 128, "
                             "experts_per_tok = 8, n_group = 4, topk_group = 2, route_scale = 2.50, sparse_layers = 1",
                             SD_LOG_DEBUG));

    sd_test::RampPicture picture(64);
    for (const bool from_picture : {false, true}) {
        SCOPED_TRACE(from_picture ? "init picture" : "prompt alone");
        sd_vid_gen_params_t p = sd_test::small_video_request("a paper boat drifting on a pond", "", 9, 16, 2.0f, 5);
        if (from_picture) p.init_image = picture.image;
        sd_image_t* frames = nullptr;
        sd_audio_t* audio  = nullptr;
        int count = 0, audio_count = -1, fps = 0;
        log.clear();
        ASSERT_TRUE(generate_video(ctx, &p, &frames, &count, &audio, &audio_count, &fps)) << log.problems();
        EXPECT_EQ(fps, 16);
        EXPECT_EQ(audio, nullptr);
        EXPECT_TRUE(log.contains("generate_video 64x64x9"));
        EXPECT_EQ(log.contains("LingBot Video IMG2VID", SD_LOG_INFO), from_picture);
        EXPECT_EQ(log.contains("LingBotVideoI2VPipeline", SD_LOG_INFO), from_picture);
        EXPECT_EQ(count, 9);
        sd_test::expect_video_frames(p, frames, count);
        free_sd_images(frames, count);
    }
    free_sd_ctx(ctx);
    for (const std::string& f : {net, llm, vae}) std::filesystem::remove(f);
}

}  // namespace
