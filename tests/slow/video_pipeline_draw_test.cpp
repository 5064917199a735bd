// The video pipeline end to end through the library's generate_video (the engine program asks for no
// videos): a 1.3B-class Wan text-to-video network (30 blocks 1536 wide, Q8_0 GGUF, published tensor
// names), a UMT5 encoder of one block at its fixed width 4096 with an eight-piece vocabulary and a
// test-written tokenizer.json, and the standard Wan autoencoder. Nine frames at 64x64 in two steps
// come back with their frame rate and no sound track, and are written as PNG files. The files are
// written into the process folder and deleted afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "support/block_test_util.h"
#include "support/draw_test_util.h"
#include "support/log_capture.h"
#include "support/qwen_image_model_set.h"
#include "support/temp_dir.h"
#include "support/video_draw_util.h"

namespace {

using sd1_set::TensorSpec;

// The Wan 2.1 text-to-video network of the 1.3B size class, named as in the published files.
std::vector<TensorSpec> wan_1_3b_tensors() {
    constexpr int64_t D = 1536, F = 8960, text = 4096, freq = 256, in = 16, out = 16;
    std::vector<TensorSpec> t;
    auto linear = [&](const std::string& name, int64_t i, int64_t o) {
        t.push_back({name + ".weight", {i, o}, sd_test::video_set_type({i, o})});
        t.push_back({name + ".bias", {o}, GGML_TYPE_F32});
    };
    t.push_back({"patch_embedding.weight", {2, 2, 1, in * D}, GGML_TYPE_F16});
    t.push_back({"patch_embedding.bias", {D}, GGML_TYPE_F32});
    linear("text_embedding.0", text, D);
    linear("text_embedding.2", D, D);
    linear("time_embedding.0", freq, D);
    linear("time_embedding.2", D, D);
    linear("time_projection.1", D, 6 * D);
    for (int b = 0; b < 30; ++b) {
        const std::string p = "blocks." + std::to_string(b) + ".";
        for (const char* attn : {"self_attn", "cross_attn"}) {
            for (const char* proj : {"q", "k", "v", "o"}) linear(p + attn + "." + proj, D, D);
            t.push_back({p + attn + ".norm_q.weight", {D}, GGML_TYPE_F32});
            t.push_back({p + attn + ".norm_k.weight", {D}, GGML_TYPE_F32});
        }
        t.push_back({p + "norm3.weight", {D}, GGML_TYPE_F32});
        t.push_back({p + "norm3.bias", {D}, GGML_TYPE_F32});
        linear(p + "ffn.0", D, F);
        linear(p + "ffn.2", F, D);
        t.push_back({p + "modulation", {D, 6, 1}, GGML_TYPE_F32});
    }
    linear("head.head", D, out * 4);
    t.push_back({"head.modulation", {D, 2, 1}, GGML_TYPE_F32});
    return t;
}

constexpr int64_t kPieces = 8;

// One UMT5 block at the fixed widths, from the encoder's own block tree; the tables in F16.
std::vector<TensorSpec> umt5_tensors() {
    T5Config c;
    c.num_layers                     = 1;
    c.vocab_size                     = kPieces;
    c.first_block_relative_bias_only = false;
    return sd_test::t5_encoder_tensors(c);
}

bool write_umt5_tokenizer(const std::string& path) {
    std::ofstream(path) << R"({"model":{"type":"Unigram","unk_id":2,"vocab":[["<pad>",0.0],["</s>",0.0],)"
                           R"(["<unk>",0.0],["\u2581sea",-1.0],["\u2581waves",-1.5],["\u2581at",-2.0],)"
                           R"(["\u2581dusk",-2.0],["\u2581fog",-2.0]]},)"
                           R"("pre_tokenizer":{"type":"Metaspace","replacement":"\u2581","add_prefix_space":true}})";
    return std::filesystem::exists(path);
}

TEST(VideoPipelineDraw, WanTextToVideoNineFramesAtSixtyFour) {
    const auto& dir          = sd_test::process_dir();
    const std::string wan    = (dir / "wan-1.3b-q8_0.gguf").string();
    const std::string umt5   = (dir / "umt5-one-block.gguf").string();
    const std::string tok    = (dir / "umt5-tokenizer.json").string();
    std::string err;
    ASSERT_TRUE(qwen_set::write_streamed(wan, wan_1_3b_tensors(), 1, &err)) << err;
    ASSERT_TRUE(qwen_set::write_streamed(umt5, umt5_tensors(), 2, &err)) << err;
    ASSERT_TRUE(write_umt5_tokenizer(tok));
    const std::string vae = qwen_set::cached_wan_vae(false);

    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.n_threads            = 4;
    cp.auto_fit             = false;
    cp.diffusion_model_path = wan.c_str();
    cp.t5xxl_path           = umt5.c_str();
    cp.vae_path             = vae.c_str();
    cp.tokenizer            = tok.c_str();
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    ASSERT_NE(ctx, nullptr) << log.problems();
    EXPECT_STREQ(sd_get_model_version_name(ctx), "Wan 2.x");
    EXPECT_TRUE(sd_ctx_supports_video_generation(ctx));
    EXPECT_TRUE(log.contains("Wan2.1-T2V-1.3B"));

    const sd_vid_gen_params_t p = sd_test::small_video_request("sea waves at dusk", "fog", 9, 12, 3.0f, 11);
    sd_test::draw_video(ctx, p, log, dir, "wan-frame");
    EXPECT_TRUE(log.contains("generate_video 64x64x9"));
    free_sd_ctx(ctx);
    for (const std::string& f : {wan, umt5, tok, vae}) std::filesystem::remove(f);
}

}  // namespace
