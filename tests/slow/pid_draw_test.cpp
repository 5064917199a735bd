// A PiD model set draws through the library interface and through the engine program, whose
// configuration names the external Gemma 2 tokenizer the PiD prompt encoder needs ("tokenizer"):
// the PiD network at its fixed widths
// (hidden 1536, 14 patch blocks and 2 pixel blocks, pixel attention 1152) with a narrow patch
// feed-forward and low-quality projection, matrices stored as 4-bit blocks; a one-layer Gemma 2
// text encoder of the fixed width 2304 with a small token table; the 16-channel autoencoder at a
// quarter of its widths, which encodes the reference picture into the low-quality latent; and a
// small tokenizer.json written here. The kind is named PiD and a 64x64 picture is drawn in two
// steps from a reference picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "model/diffusion/pid.h"
#include "model/te/llm.h"
#include "model/vae/auto_encoder_kl.h"
#include "pictures.h"
#include "support/block_test_util.h"
#include "support/draw_test_util.h"
#include "support/engine_process.h"
#include "support/lens_model_set.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

std::vector<sd1_set::TensorSpec> pid_set_tensors() {
    Pid::PiDConfig net;
    net.patch_mlp_hidden_dim = 64;
    net.lq_hidden_dim        = 32;
    net.lq_latent_channels   = 16;
    Pid::PixelDiT dit(net);
    std::vector<sd1_set::TensorSpec> out;
    for (auto t : sd1_set::block_tensor_specs(dit, "model.diffusion_model.net", GGML_TYPE_F16)) {
        const bool forced_f32 = t.name.find("t_embedder.mlp") != std::string::npos;
        if (t.ne.size() == 2 && t.ne[0] % 32 == 0 && !forced_f32) t.type = GGML_TYPE_Q4_0;
        if (forced_f32) t.type = GGML_TYPE_F32;
        out.push_back(t);
    }

    LLM::LLMConfig c    = LLM::preset_config(LLM::LLMArch::GEMMA2_2B);
    c.num_layers        = 1;
    c.intermediate_size = 64;
    c.vocab_size        = 256;
    LLM::LLM text(c, false, false);
    for (auto t : sd1_set::block_tensor_specs(text, "text_encoders.llm", GGML_TYPE_F16)) out.push_back(t);

    String2TensorStorage quarter;
    const std::string conv_in = "first_stage_model.decoder.conv_in.weight";
    quarter[conv_in]          = bt::storage_entry(conv_in, GGML_TYPE_F16, {3, 3, 16, 128});
    AutoEncoderKLModel vae(VERSION_PID, false, false, quarter, "first_stage_model", false);
    for (auto t : sd1_set::block_tensor_specs(vae, "first_stage_model", GGML_TYPE_F16)) out.push_back(t);
    return out;
}

TEST(PiDDraw, SmallSetDrawsAPictureFromAReferenceThroughTheLibrary) {
    const auto dir = sd_test::temp_dir("pid-draw");
    struct RemovedAtExit {  // the set is some 450 MB: removed on every way out
        std::filesystem::path path;
        ~RemovedAtExit() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{dir};
    const std::string path      = (dir / "pid.gguf").string();
    const std::string tokenizer = (dir / "tokenizer.json").string();
    ASSERT_TRUE(sd1_set::write_single_file(path, pid_set_tensors()));
    ASSERT_TRUE(lens_set::write_tokenizer(tokenizer));

    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads  = 4;
    p.auto_fit   = false;
    p.model_path = path.c_str();
    p.tokenizer  = tokenizer.c_str();
    LogCapture log;
    sd_ctx_t* ctx = new_sd_ctx(&p);
    ASSERT_NE(ctx, nullptr) << log.problems();
    EXPECT_STREQ(sd_get_model_version_name(ctx), "PiD");
    EXPECT_TRUE(log.contains("pid: version = 1, patch_depth = 14, pixel_depth = 2, patch_mlp_hidden_dim = 64, "
                             "lq_latent_channels = 16, lq_hidden_dim = 32, lq_latent_down_factor = 8, "
                             "lq_latent_unpatchify_factor = 1, lq_interval = 2"));

    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 37) % 251);
    sd_image_t reference{64, 64, 3, pixels.data()};
    sd_img_gen_params_t req = sd_test::small_draw_request("a red house");
    req.ref_images          = &reference;
    req.ref_images_count    = 1;
    ASSERT_NO_FATAL_FAILURE(sd_test::draw_one_picture(ctx, req, log));

    // Without the reference the request is refused.
    sd_img_gen_params_t bare = sd_test::small_draw_request("a red house");
    sd_image_t* images       = nullptr;
    int count                = 0;
    EXPECT_FALSE(generate_image(ctx, &bare, &images, &count));
    EXPECT_TRUE(log.contains("PiD requires a reference image", SD_LOG_ERROR));
    free_sd_ctx(ctx);
}

TEST(PiDDraw, SmallSetDrawsFromAReferenceThroughTheEngineProgram) {
    const auto dir = sd_test::temp_dir("pid-program-draw");
    struct RemovedAtExit {
        std::filesystem::path path;
        ~RemovedAtExit() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{dir};
    const std::string path      = (dir / "pid.gguf").string();
    const std::string tokenizer = (dir / "tokenizer.json").string();
    const std::string ref       = (dir / "ref.png").string();
    const std::string out       = (dir / "out.png").string();
    ASSERT_TRUE(sd1_set::write_single_file(path, pid_set_tensors()));
    ASSERT_TRUE(lens_set::write_tokenizer(tokenizer));
    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 37) % 251);
    ASSERT_TRUE(write_png(ref, sd_image_t{64, 64, 3, pixels.data()}));

    sd_test::Engine e({"--config", nlohmann::json({{"model", path}, {"tokenizer", tokenizer}, {"threads", 4}}).dump()});
    nlohmann::json job = sd_test::draw_job("p", out, 64, 64);
    job["ref"]         = ref;
    e.write(job.dump() + "\n");
    ASSERT_NO_FATAL_FAILURE(sd_test::expect_drawn(e, "p", "PiD", out, 64, 64));
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
