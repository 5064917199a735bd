// A drawing context on a small Flux model file (the Flux network at a small width under the real
// tensor names, the 16-channel KL autoencoder at a quarter of its widths, a one-block T5 of width
// 64 and no CLIP-L): the kind is detected, the Flux row builds its runners, and a text-to-image
// request runs through the sampling loop's denoising calls of the Flux runner to a picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "model/diffusion/flux_model.h"
#include "model/te/t5.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

// The F16 matrices and F32 vectors of a block tree under `prefix`.
std::vector<sd1_set::TensorSpec> tree_tensors(GGMLBlock& block, const std::string& prefix) {
    ggml_context* ctx = ggml_init({size_t{1} << 20, nullptr, true});
    block.init(ctx, {}, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    std::vector<sd1_set::TensorSpec> out;
    for (const auto& [name, t] : tensors) {
        sd1_set::TensorSpec s{name, {}, ggml_n_dims(t) >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32};
        for (int i = 0; i < ggml_n_dims(t); ++i) s.ne.push_back(t->ne[i]);
        out.push_back(s);
    }
    ggml_free(ctx);
    return out;
}

// A T5 encoder of width 64 (one head of 64, one block) with the published vocabulary.
std::vector<sd1_set::TensorSpec> t5_tensors() {
    T5Config c;
    c.num_layers = 1;
    c.model_dim  = 64;
    c.inner_dim  = 64;
    c.ff_dim     = 128;
    c.num_heads  = 1;
    T5 net(c);
    return tree_tensors(net, "text_encoders.t5xxl.transformer");
}

// The tensors of a Flux network of width 128 (one head of 128), one block of each kind, text
// states of the small T5's width and the pooled vector of the published layout.
std::vector<sd1_set::TensorSpec> flux_tensors() {
    Flux::FluxConfig c;
    c.hidden_size         = 128;
    c.num_heads           = 1;
    c.depth               = 1;
    c.depth_single_blocks = 1;
    c.guidance_embed      = true;
    c.context_in_dim      = 64;
    Flux::Flux net(c);
    return tree_tensors(net, "model.diffusion_model");
}

// The quarter-width KL autoencoder with 16 latent channels and no quantisation convolutions.
std::vector<sd1_set::TensorSpec> flux_vae_tensors() {
    std::vector<sd1_set::TensorSpec> out;
    for (auto t : sd1_set::vae_tensors(GGML_TYPE_F16)) {
        if (t.name.find("quant_conv.") != std::string::npos) continue;
        if (t.name == "first_stage_model.decoder.conv_in.weight") t.ne[2] = 16;
        if (t.name == "first_stage_model.encoder.conv_out.weight") t.ne[3] = 32;
        if (t.name == "first_stage_model.encoder.conv_out.bias") t.ne[0] = 32;
        out.push_back(t);
    }
    return out;
}

TEST(FluxModel, SmallFluxFileDrawsAPicture) {
    const auto dir = sd_test::temp_dir("flux-model");
    const std::string path = (dir / "flux.gguf").string();
    std::vector<sd1_set::TensorSpec> specs = flux_tensors();
    for (const auto& v : flux_vae_tensors()) specs.push_back(v);
    for (const auto& v : t5_tensors()) specs.push_back(v);
    ASSERT_TRUE(sd1_set::write_single_file(path, specs));

    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads  = 2;
    p.auto_fit   = false;
    p.model_path = path.c_str();
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(sd_get_model_version_name(ctx), "Flux");
    EXPECT_TRUE(sd_ctx_supports_image_generation(ctx));

    sd_img_gen_params_t req;
    sd_img_gen_params_init(&req);
    req.prompt                     = "a red house";
    req.width                      = 64;
    req.height                     = 64;
    req.sample_params.sample_steps = 2;
    sd_image_t* images             = nullptr;
    int count                      = 0;
    const bool drawn = generate_image(ctx, &req, &images, &count);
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
    EXPECT_GE(log.count("flux executing"), 2);  // one denoising call per step at least
    free_sd_images(images, count);
    free_sd_ctx(ctx);
    EXPECT_EQ(log.count("failed", SD_LOG_ERROR), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
