// Drawing a Ming-Image picture through the library functions and through the engine program, whose
// configuration names the tokenizer.json this kind needs ("tokenizer"): a generated single file in the kind's tensor names with the
// text encoder at its fixed sizes (backbone 20 x 2048 with 16 small experts, connector 28 x 1536,
// small feed-forward widths), a network of the fixed width 3840 with one refiner of each kind and
// one layer, and the 2-D Wan autoencoder with four picture channels; the small character tokenizer
// of the conditioner tests. The context reports the kind, and two Euler steps give a 64 x 64 picture
// of four channels.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "model/diffusion/ming_image.h"
#include "model/te/ming_image_te.h"
#include "support/engine_process.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/wan_vae_test_util.h"

namespace ming_image_draw_test {
namespace {

using sd1_set::TensorSpec;

MingImageTE::MingImageTextConfig full_text_config() {
    MingImageTE::MingImageTextConfig c;
    c.backbone                       = LLM::preset_config(LLM::LLMArch::BAILING_MOE);
    c.backbone.num_layers            = 20;
    c.backbone.intermediate_size     = 64;
    c.backbone.num_experts           = 16;
    c.backbone.moe_intermediate_size = 32;
    c.connector                      = LLM::preset_config(LLM::LLMArch::QWEN2);
    c.connector.num_layers           = 28;
    c.connector.intermediate_size    = 64;
    return c;
}

bool stored_f32(const std::string& name) {
    for (const char* part : {".mlp.gate.weight", ".mlp.image_gate.weight", "query_tokens_dict", "t_embedder.",
                             "final_layer.linear.weight"}) {
        if (name.find(part) != std::string::npos) return true;
    }
    return false;
}

std::vector<TensorSpec> model_tensors() {
    std::vector<TensorSpec> out;
    MingImageTE::MingImageTextModel text(full_text_config());
    for (auto t : sd1_set::block_tensor_specs(text, "text_encoders.llm", GGML_TYPE_Q8_0)) {
        if (t.name.find("embed_tokens") != std::string::npos) t.type = GGML_TYPE_Q4_0;
        if (stored_f32(t.name)) t.type = GGML_TYPE_F32;
        out.push_back(t);
    }
    MingImage::MingImageConfig net_config;
    net_config.num_layers         = 1;
    net_config.num_refiner_layers = 1;
    net_config.separate_qkv       = false;
    MingImage::MingImageModel net(net_config);
    for (auto t : sd1_set::block_tensor_specs(net, "model.diffusion_model", GGML_TYPE_Q4_0)) {
        if (stored_f32(t.name)) t.type = GGML_TYPE_F32;
        out.push_back(t);
    }
    for (const auto& [name, ne] : wan_test::published_names("wan_names_layered.txt")) {
        out.push_back({name, wan_test::folded(ne), ne.size() >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32});
    }
    return out;
}

TEST(MingImageDrawTest, TwoStepsThroughTheContext) {
    const auto path = sd_test::process_dir() / "ming-image.gguf";
    if (!std::filesystem::exists(path)) ASSERT_TRUE(sd1_set::write_single_file(path.string(), model_tensors(), 1));
    const std::string tokenizer = std::string(SD_TEST_DATA_DIR) + "/ming_image/tokenizer.json";
    const std::string model     = path.string();
    LogCapture log;
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads  = 4;
    p.auto_fit   = false;
    p.model_path = model.c_str();
    p.tokenizer  = tokenizer.c_str();
    sd_ctx_t* ctx = new_sd_ctx(&p);
    ASSERT_NE(ctx, nullptr) << log.problems();
    EXPECT_STREQ(sd_get_model_version_name(ctx), "Ming-Image");
    EXPECT_TRUE(log.contains("ming_image_te: queries = 256, caption_dim = 2560, diffusion_dim = 3840", SD_LOG_DEBUG));

    sd_img_gen_params_t r;
    sd_img_gen_params_init(&r);
    r.prompt                      = "a red circle";
    r.width                       = 64;
    r.height                      = 64;
    r.seed                        = 7;
    r.sample_params.sample_steps  = 2;
    r.sample_params.sample_method = EULER_SAMPLE_METHOD;
    sd_image_t* images = nullptr;
    int count          = 0;
    ASSERT_TRUE(generate_image(ctx, &r, &images, &count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(images[0].width, 64u);
    EXPECT_EQ(images[0].height, 64u);
    EXPECT_EQ(images[0].channel, 4u);  // the kind decodes four picture channels
    ASSERT_NE(images[0].data, nullptr);
    free_sd_images(images, count);
    free_sd_ctx(ctx);
    for (const auto& l : log.lines()) {
        if (l.level >= SD_LOG_ERROR) ADD_FAILURE() << l.text;
    }
}

TEST(MingImageDrawTest, TwoStepsThroughTheEngineProgram) {
    const auto path = sd_test::process_dir() / "ming-image.gguf";
    if (!std::filesystem::exists(path)) ASSERT_TRUE(sd1_set::write_single_file(path.string(), model_tensors(), 1));
    const std::string tokenizer = std::string(SD_TEST_DATA_DIR) + "/ming_image/tokenizer.json";
    const std::string out       = (sd_test::process_dir() / "ming-image.png").string();
    sd_test::Engine e(
        {"--config", nlohmann::json({{"model", path.string()}, {"tokenizer", tokenizer}, {"threads", 4}}).dump()});
    e.write(sd_test::draw_job("m", out, 64, 64).dump() + "\n");
    const nlohmann::json ready = e.event_after("load");
    ASSERT_EQ(ready.value("ev", ""), "ready") << ready.dump() << e.errors();
    EXPECT_EQ(ready["model"], "Ming-Image");
    EXPECT_EQ(e.event()["ev"], "start");
    nlohmann::json ev = e.event();
    while (ev.value("ev", "") == "step" || ev.value("ev", "") == "work") ev = e.event();
    ASSERT_EQ(ev.value("ev", ""), "done") << ev.dump() << e.errors();
    LoadedPicture drawn;
    ASSERT_TRUE(load_picture(out, 3, drawn));
    EXPECT_EQ(drawn.width(), 64);
    EXPECT_EQ(drawn.height(), 64);
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
}  // namespace ming_image_draw_test
