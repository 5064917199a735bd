// A drawing context on a tiny LLaDA-Image model file: the LLaDA-Image network (width 256, one main
// layer, one layer per refiner) under the real tensor names, the small LLaDA2 text encoder and
// connectors of the prompt encoder's tests (tests/data/te/llada_image), and the 32-channel KL
// autoencoder of the Flux 2 latents at a quarter of its widths. The kind is detected and named,
// its row builds the prompt encoder and the network, and a 64 x 64 request runs two steps to a
// picture. LLaDA-Image needs a tokenizer.json, for which the engine program's configuration has
// no key, so the drawing goes through the library interface with the context's `tokenizer`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "model/diffusion/llada_image.h"
#include "support/golden_file.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace llada_model_test {

const std::string kTokenizerFile = std::string(SD_TEST_DATA_DIR) + "/te/llada_image/tokenizer.json";

std::vector<sd1_set::TensorSpec> network_tensors() {
    LLaDAImage::LLaDAImageConfig c;
    c.hidden_size        = 256;
    c.num_heads          = 2;
    c.num_kv_heads       = 2;
    c.num_layers         = 1;
    c.num_refiner_layers = 1;
    c.cap_feat_dim       = 40;  // the small text projection's width
    c.semantic_feat_dim  = 24;  // the small SigVQ's prior width
    LLaDAImage::LLaDAImageModel model(c);
    return sd1_set::block_tensor_specs(model, "model.diffusion_model", GGML_TYPE_F16);
}

// The text encoder and connectors under the names and extents of the prompt encoder's tests.
std::vector<sd1_set::TensorSpec> prompt_encoder_tensors() {
    std::vector<sd1_set::TensorSpec> out;
    for (const auto& [key, values] : load_golden_records<double>("te/llada_image/embedder.txt")) {
        if (key.rfind("param:", 0) != 0) continue;
        out.push_back({key.substr(6), std::vector<int64_t>(values.begin(), values.end()), GGML_TYPE_F32});
    }
    return out;
}

// The quarter-width KL autoencoder with 32 latent channels.
std::vector<sd1_set::TensorSpec> autoencoder_tensors() {
    std::vector<sd1_set::TensorSpec> out;
    for (auto t : sd1_set::vae_tensors(GGML_TYPE_F16)) {
        const std::string& n = t.name;
        if (n == "first_stage_model.decoder.conv_in.weight") t.ne[2] = 32;
        if (n == "first_stage_model.encoder.conv_out.weight") t.ne[3] = 64;
        if (n == "first_stage_model.encoder.conv_out.bias") t.ne[0] = 64;
        if (n == "first_stage_model.quant_conv.weight") t.ne = {1, 1, 64, 64};
        if (n == "first_stage_model.quant_conv.bias") t.ne = {64};
        if (n == "first_stage_model.post_quant_conv.weight") t.ne = {1, 1, 32, 32};
        if (n == "first_stage_model.post_quant_conv.bias") t.ne = {32};
        out.push_back(t);
    }
    return out;
}

TEST(LLaDAImageModel, TinyModelSetDrawsAPicture) {
    const auto dir         = sd_test::temp_dir("llada-image-model");
    const std::string path = (dir / "llada_image.gguf").string();
    std::vector<sd1_set::TensorSpec> specs = network_tensors();
    for (const auto& v : prompt_encoder_tensors()) specs.push_back(v);
    for (const auto& v : autoencoder_tensors()) specs.push_back(v);
    ASSERT_TRUE(sd1_set::write_single_file(path, specs));

    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads  = 2;
    p.auto_fit   = false;
    p.model_path = path.c_str();
    p.tokenizer  = kTokenizerFile.c_str();
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(sd_get_model_version_name(ctx), "LLaDA-Image");

    sd_img_gen_params_t req;
    sd_img_gen_params_init(&req);
    req.prompt                     = "a red fox";
    req.width                      = 64;
    req.height                     = 64;
    req.sample_params.sample_steps = 2;
    sd_image_t* images             = nullptr;
    int count                      = 0;
    const bool drawn               = generate_image(ctx, &req, &images, &count);
    if (!drawn) {
        for (const auto& l : log.lines()) {
            if (l.level >= SD_LOG_WARN) ADD_FAILURE() << l.text;
        }
    }
    ASSERT_TRUE(drawn);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(images[0].width, 64u);
    EXPECT_EQ(images[0].height, 64u);
    EXPECT_EQ(images[0].channel, 3u);
    EXPECT_GE(log.count("llada_image executing"), 2);  // one denoising call per step at least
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
