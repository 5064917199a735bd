// Hunyuan Video end to end through the library's generate_video (the engine program asks for no
// videos): a small Hunyuan network in the published tensor names (one double block 256 wide in two
// heads of the rotary width, the token refiner, the ByT5 mapper and the condition-type rows; 65
// input and 32 latent channels), a Qwen2.5-VL text model of 27 layers (the prompt's hidden states
// come from layer 26) at width 64 with the built-in vocabulary, a ByT5 encoder of one block at its
// fixed width 1472, and the published Hunyuan Video autoencoder. A prompt with a quoted text (the
// glyph states join the text tokens) draws nine frames at 64x64 in two steps, from the text alone
// and from a start picture; the frames are written as PNG files. The files are written into the process folder and deleted afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "model/diffusion/hunyuan_video.h"
#include "model/te/siglip_vision.h"
#include "model_io/names/name_conversion.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/qwen_image_model_set.h"
#include "support/temp_dir.h"
#include "support/video_draw_util.h"
#include "support/wan_vae_test_util.h"

namespace {

using sd1_set::TensorSpec;

// The engine's name of a tensor back to the published layout's.
std::string published_name(std::string name) {
    static const std::vector<std::pair<std::string, std::string>> pieces = {
        {"_mod.lin.", "_mod.linear."},
        {"_attn.norm.query_norm.scale", "_attn_q_norm.weight"},
        {"_attn.norm.key_norm.scale", "_attn_k_norm.weight"},
        {"_attn.qkv.", "_attn_qkv."},
        {"_attn.proj.", "_attn_proj."},
        {"mlp.0.", "mlp.fc1."},
        {"mlp.2.", "mlp.fc2."},
        {"time_in.in_layer.", "time_in.mlp.0."},
        {"time_in.out_layer.", "time_in.mlp.2."},
        {"t_embedder.in_layer.", "t_embedder.mlp.0."},
        {"t_embedder.out_layer.", "t_embedder.mlp.2."},
        {"c_embedder.in_layer.", "c_embedder.linear_1."},
        {"c_embedder.out_layer.", "c_embedder.linear_2."},
    };
    for (const auto& [from, to] : pieces) {
        const size_t at = name.find(from);
        if (at != std::string::npos) name.replace(at, from.size(), to);
    }
    return name;
}

constexpr int64_t kTextWidth = 64;

// The small network from its own block tree, named as published; every name converts back to the
// engine's on loading.
std::vector<TensorSpec> hunyuan_tensors(int64_t vision_in_dim = 0) {
    Hunyuan::HunyuanVideoConfig c;
    c.hidden_size             = 256;
    c.num_heads               = 2;
    c.context_in_dim          = kTextWidth;
    c.depth                   = 1;
    c.use_byt5                = true;
    c.use_cond_type_embedding = true;
    c.vision_in_dim           = vision_in_dim;
    Hunyuan::HunyuanVideoModel model(c);
    bt::CtxHolder holder(true, size_t{64} << 20);
    model.init(holder.ctx, {}, "");
    std::map<std::string, ggml_tensor*> tensors;
    model.collect_param_tensors(tensors, "");
    std::vector<TensorSpec> out;
    for (const auto& [name, t] : tensors) {
        const std::string published = published_name(name);
        EXPECT_EQ(convert_hunyuan_video_to_original_flux(published), name) << published;
        const std::vector<int64_t> ne = bt::extents(t);
        // The patch convolution as a 4-D kernel [pw, ph, pt, in·out] beside its bias.
        out.push_back({published, ne, name == "img_in.proj.weight" ? GGML_TYPE_F16 : sd_test::video_set_type(ne)});
    }
    return out;
}

// One ByT5 block at its fixed widths (1472 wide, six heads of 64, feed-forward 3584), 384 byte pieces.
std::vector<TensorSpec> byt5_tensors() {
    T5Config c;
    c.num_layers = 1;
    c.model_dim = 1472, c.inner_dim = 384, c.ff_dim = 3584, c.num_heads = 6, c.vocab_size = 384;
    return sd_test::t5_encoder_tensors(c);
}

// The published autoencoder, F16 kernels; the 3-D kernels are written 5-D (the reader folds them),
// so that their values scale with the whole fan-in.
std::vector<TensorSpec> autoencoder_tensors() {
    const std::string head = "first_stage_model.";
    std::vector<TensorSpec> out;
    for (const auto& [name, ne] : wan_test::published_names("hunyuan_video_vae_names.txt")) {
        out.push_back({name.substr(head.size()), ne, ne.size() >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32});
    }
    return out;
}

TEST(HunyuanVideoDraw, TextAndPictureToVideoNineFramesAtSixtyFourWithGlyphText) {
    const auto& dir         = sd_test::process_dir();
    const std::string net   = (dir / "hunyuan-video-small.gguf").string();
    const std::string llm   = (dir / "qwen2.5vl-27.gguf").string();
    const std::string byt5  = (dir / "byt5-one-block.gguf").string();
    const std::string vae   = (dir / "hunyuan-video-vae.safetensors").string();
    std::string err;
    ASSERT_TRUE(qwen_set::write_streamed(net, hunyuan_tensors(), 1, &err)) << err;
    ASSERT_TRUE(qwen_set::write_streamed(
        llm, qwen_set::llm_text_tensors(LLM::LLMArch::QWEN2_5_VL, 27, kTextWidth, 96, GGML_TYPE_F16, GGML_TYPE_F16), 2,
        &err))
        << err;
    ASSERT_TRUE(qwen_set::write_streamed(byt5, byt5_tensors(), 3, &err)) << err;
    ASSERT_TRUE(qwen_set::write_streamed(vae, autoencoder_tensors(), 4, &err)) << err;

    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.n_threads            = 4;
    cp.auto_fit             = false;
    cp.diffusion_model_path = net.c_str();
    cp.llm_path             = llm.c_str();
    cp.t5xxl_path           = byt5.c_str();
    cp.vae_path             = vae.c_str();
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    ASSERT_NE(ctx, nullptr) << log.problems();
    EXPECT_STREQ(sd_get_model_version_name(ctx), "Hunyuan Video");
    EXPECT_TRUE(sd_ctx_supports_video_generation(ctx));
    EXPECT_TRUE(log.contains("HunyuanVideo blocks: 1 double, 0 single"));

    const sd_vid_gen_params_t p =
        sd_test::small_video_request("a shop sign reading \"OPEN\" at dusk", "", 9, 24, 3.0f, 5);
    sd_test::draw_video(ctx, p, log, dir, "hunyuan-frame");
    // The quoted text went through the ByT5 encoder (the negative prompt has none).
    EXPECT_EQ(log.count("t5 compute buffer size"), 1);

    // From a start picture: its latent and the kept-frame mask fill the network's 65 channels.
    std::vector<uint8_t> bytes(64 * 64 * 3);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7) % 251);
    sd_vid_gen_params_t i2v = p;
    i2v.init_image          = sd_image_t{64, 64, 3, bytes.data()};
    log.clear();
    sd_test::draw_video(ctx, i2v, log, dir, "hunyuan-i2v-frame");
    EXPECT_TRUE(log.contains("Hunyuan Video IMG2VID", SD_LOG_INFO));
    EXPECT_TRUE(log.contains("generate_video 64x64x9"));
    free_sd_ctx(ctx);
    for (const std::string& f : {net, llm, byt5, vae}) std::filesystem::remove(f);
}

// One layer of the published SigLIP tower (1152 wide, 729 positions at 384 pixels) in the published
// file names, with the unread pooling head.
std::vector<TensorSpec> siglip_tensors() {
    SiglipVisionConfig c;
    c.n_layer    = 1;
    auto backend = graph_test::make_cpu_backend();
    SiglipVisionRunner shapes(backend.get(), {}, c, std::make_shared<graph_test::RecordingManager>());
    std::map<std::string, ggml_tensor*> tensors;
    shapes.get_param_tensors(tensors);
    std::vector<TensorSpec> out;
    const std::string head = "cond_stage_model.transformer.";
    for (const auto& [name, t] : tensors) {
        const std::vector<int64_t> ne = bt::extents(t);
        out.push_back({name.substr(head.size()), ne, ne.size() >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32});
    }
    out.push_back({"vision_model.head.probe", {1152, 1, 1}, GGML_TYPE_F32});
    return out;
}

// Image-to-video of a network with vision_in and the SigLIP file as the vision model: the tower
// runs on the start picture and its states reach the network.
TEST(HunyuanVideoDraw, PictureToVideoWithTheSigLIPVisionTower) {
    const auto& dir         = sd_test::process_dir();
    const std::string net   = (dir / "hunyuan-video-vision.gguf").string();
    const std::string llm   = (dir / "qwen2.5vl-27-vision.gguf").string();
    const std::string vae   = (dir / "hunyuan-video-vae-vision.safetensors").string();
    const std::string tower = (dir / "siglip-one-layer.safetensors").string();
    std::string err;
    ASSERT_TRUE(qwen_set::write_streamed(net, hunyuan_tensors(1152), 5, &err)) << err;
    ASSERT_TRUE(qwen_set::write_streamed(
        llm, qwen_set::llm_text_tensors(LLM::LLMArch::QWEN2_5_VL, 27, kTextWidth, 96, GGML_TYPE_F16, GGML_TYPE_F16), 2,
        &err))
        << err;
    ASSERT_TRUE(qwen_set::write_streamed(vae, autoencoder_tensors(), 4, &err)) << err;
    ASSERT_TRUE(qwen_set::write_streamed(tower, siglip_tensors(), 6, &err)) << err;

    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.n_threads            = 4;
    cp.auto_fit             = false;
    cp.diffusion_model_path = net.c_str();
    cp.llm_path             = llm.c_str();
    cp.vae_path             = vae.c_str();
    cp.clip_vision_path     = tower.c_str();
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    ASSERT_NE(ctx, nullptr) << log.problems();
    std::vector<uint8_t> bytes(80 * 64 * 3);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 11) % 253);
    sd_vid_gen_params_t p = sd_test::small_video_request("a red kite over a beach", "", 5, 24, 3.0f, 2);
    p.init_image          = sd_image_t{80, 64, 3, bytes.data()};
    sd_test::draw_video(ctx, p, log, dir, "hunyuan-vision-frame");
    EXPECT_TRUE(log.contains("Hunyuan Video IMG2VID", SD_LOG_INFO));
    EXPECT_GE(log.count("siglip_vision compute buffer size"), 1) << log.problems();
    EXPECT_FALSE(log.contains("without its SigLIP vision encoder"));
    free_sd_ctx(ctx);
    for (const std::string& f : {net, llm, vae, tower}) std::filesystem::remove(f);
}

}  // namespace
