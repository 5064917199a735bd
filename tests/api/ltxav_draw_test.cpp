// The LTX audio-video family end to end through the library's generate_video (the engine program
// asks for no videos): a small audio-video network (128 latent channels, video 64 wide and audio 32
// wide in two gated heads each, both text connectors with registers, two joint blocks) in the
// published tensor names, a one-layer Gemma 3 text model 64 wide with the split text projection
// (a 40-wide video and a 32-wide audio context) and the character-level tokenizer.json of the test
// data, and the small LTX autoencoder of the autoencoder tests. Nine frames at 64x64 in two steps
// come back with their frame rate and, as the audio decoder is not part of this build, without a
// sound track. The files are written into the process folder and deleted afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "model/diffusion/ltxav.h"
#include "support/block_test_util.h"
#include "support/draw_test_util.h"
#include "support/llm_test_util.h"
#include "support/log_capture.h"
#include "support/qwen_image_model_set.h"
#include "support/temp_dir.h"

namespace {

using sd1_set::TensorSpec;

constexpr int64_t kTextWidth = 64, kTextLayers = 1;

// The network's block tree of a small configuration, under the names of the published files.
std::vector<TensorSpec> ltxav_network_tensors() {
    LTXV::LTXAVConfig c;
    c.hidden_size                = 64;
    c.cross_attention_dim        = 40;
    c.num_attention_heads        = 2;
    c.attention_head_dim         = 32;
    c.num_layers                 = 2;
    c.audio_hidden_size          = 32;
    c.audio_cross_attention_dim  = 32;
    c.audio_num_attention_heads  = 2;
    c.audio_attention_head_dim   = 16;
    c.video_connector            = {true, 40, 2, 20, 1, 4, true};
    c.audio_connector            = {true, 32, 2, 16, 1, 4, true};
    c.gated_self_attention       = true;
    c.gated_cross_attention      = true;
    LTXV::LTXAVModelBlock net(c);
    bt::CtxHolder holder(true, size_t{16} << 20);
    net.init(holder.ctx, {}, "");
    std::map<std::string, ggml_tensor*> tensors;
    net.collect_param_tensors(tensors, "");
    std::vector<TensorSpec> out;
    for (const auto& [name, t] : tensors) out.push_back({name, bt::extents(t), GGML_TYPE_F32});
    return out;
}

// Gemma 3 of one layer with the split projection of its two stacked hidden states.
std::vector<TensorSpec> text_encoder_tensors() {
    std::vector<TensorSpec> out;
    const std::string head = llm_test::kPrefix + ".";
    for (const auto& [name, ts] :
         llm_test::small_catalogue(LLM::LLMArch::GEMMA3_12B, kTextLayers, kTextWidth, 128, 128)) {
        TensorSpec t{name.substr(head.size()), {}, GGML_TYPE_F32};
        for (int i = 0; i < ts.n_dims; ++i) t.ne.push_back(ts.ne[i]);
        out.push_back(t);
    }
    const int64_t in = kTextWidth * (kTextLayers + 1);
    for (const auto& [branch, width] : {std::make_pair("video", int64_t{40}), std::make_pair("audio", int64_t{32})}) {
        const std::string p = std::string("text_embedding_projection.") + branch + "_aggregate_embed.";
        out.push_back({p + "weight", {in, width}, GGML_TYPE_F32});
        out.push_back({p + "bias", {width}, GGML_TYPE_F32});
    }
    return out;
}

// The small LTX autoencoder of the autoencoder tests (its published extents), below its prefix.
std::vector<TensorSpec> autoencoder_tensors() {
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/vae/ltx_names_tiny.txt");
    EXPECT_TRUE(in.good());
    std::vector<TensorSpec> out;
    const std::string prefix = "first_stage_model.";
    std::string name, extents;
    while (in >> name >> extents) {
        TensorSpec t{name.substr(prefix.size()), {}, GGML_TYPE_F32};
        std::stringstream ss(extents);
        for (std::string part; std::getline(ss, part, ',');) t.ne.push_back(std::stoll(part));
        if (t.ne.size() >= 4) t.type = GGML_TYPE_F16;
        out.push_back(t);
    }
    return out;
}

TEST(LTXAVDraw, TextToVideoNineFramesAtSixtyFourWithoutSound) {
    const auto& dir        = sd_test::process_dir();
    const std::string net  = (dir / "ltxav-small.safetensors").string();
    const std::string te   = (dir / "gemma3-one-layer.safetensors").string();
    const std::string vae  = (dir / "ltx-vae-small.safetensors").string();
    const std::string tok  = std::string(SD_TEST_DATA_DIR) + "/te/llada_image/tokenizer.json";
    std::string err;
    ASSERT_TRUE(qwen_set::write_streamed(net, ltxav_network_tensors(), 1, &err)) << err;
    ASSERT_TRUE(qwen_set::write_streamed(te, text_encoder_tensors(), 2, &err)) << err;
    ASSERT_TRUE(qwen_set::write_streamed(vae, autoencoder_tensors(), 3, &err)) << err;

    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.n_threads            = 4;
    cp.auto_fit             = false;
    cp.diffusion_model_path = net.c_str();
    cp.llm_path             = te.c_str();
    cp.vae_path             = vae.c_str();
    cp.tokenizer            = tok.c_str();
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    ASSERT_NE(ctx, nullptr) << log.problems();
    EXPECT_STREQ(sd_get_model_version_name(ctx), "LTXAV");
    EXPECT_TRUE(sd_ctx_supports_video_generation(ctx));
    EXPECT_TRUE(log.contains("ltxav: num_layers = 2, hidden_size = 64, num_attention_heads = 2, audio_hidden_size = "
                             "32, audio_num_attention_heads = 2"));

    sd_vid_gen_params_t p = sd_test::small_video_request("sea waves at dusk", "fog", 9, 24, 3.0f, 11);
    sd_image_t* frames    = nullptr;
    sd_audio_t* audio     = nullptr;
    int count = 0, audio_count = -1, fps = 0;
    ASSERT_TRUE(generate_video(ctx, &p, &frames, &count, &audio, &audio_count, &fps)) << log.problems();
    EXPECT_EQ(count, 9);
    EXPECT_EQ(fps, 24);
    EXPECT_EQ(audio, nullptr);  // silent: no audio decoder in this set
    EXPECT_EQ(audio_count, 0);
    sd_test::expect_video_frames(p, frames, count);
    free_sd_images(frames, count);

    // A start picture conditions the first frame and the clip still draws.
    std::vector<uint8_t> pixels(64 * 64 * 3, 128);
    p.init_image = {64, 64, 3, pixels.data()};
    ASSERT_TRUE(generate_video(ctx, &p, &frames, &count, &audio, &audio_count, &fps)) << log.problems();
    EXPECT_EQ(count, 9);
    sd_test::expect_video_frames(p, frames, count);
    free_sd_images(frames, count);
    free_sd_ctx(ctx);
    for (const std::string& f : {net, te, vae}) std::filesystem::remove(f);
}

}  // namespace
