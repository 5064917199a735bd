// A Lens model set draws through the library interface and through the engine program, whose
// configuration names the external tokenizer Lens needs ("tokenizer"): the Lens network of width 64 under the real tensor names, a
// one-layer GPT-OSS text encoder of the fixed width 2880 whose token table reaches the fixed
// padding id 199999 (stored as 4-bit blocks), the 32-channel autoencoder at a quarter of its
// widths, and a small tokenizer.json written here. The kind is named Lens and a 64x64 picture is
// drawn in two steps through the Lens runner.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "model/te/llm.h"
#include "model/vae/auto_encoder_kl.h"
#include "model_io/writers/model_writers.h"
#include "support/block_test_util.h"
#include "support/draw_test_util.h"
#include "support/engine_process.h"
#include "support/lens_model_set.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

const std::string kLensTokenTable = "text_encoders.llm.model.embed_tokens.weight";
constexpr int64_t kLensVocab      = 200064;

std::vector<sd1_set::TensorSpec> lens_text_encoder_tensors() {
    LLM::LLMConfig c    = LLM::preset_config(LLM::LLMArch::GPT_OSS_20B);
    c.num_layers        = 1;
    c.intermediate_size = 32;
    c.vocab_size        = kLensVocab;
    LLM::LLM model(c, false, false);
    return sd1_set::block_tensor_specs(model, "text_encoders.llm", GGML_TYPE_F16);
}

std::vector<sd1_set::TensorSpec> lens_vae_tensors() {
    String2TensorStorage quarter;
    const std::string conv_in = "first_stage_model.decoder.conv_in.weight";
    quarter[conv_in]          = bt::storage_entry(conv_in, GGML_TYPE_F16, {3, 3, 32, 128});
    AutoEncoderKLModel vae(VERSION_LENS, false, false, quarter, "first_stage_model", false);
    return sd1_set::block_tensor_specs(vae, "first_stage_model", GGML_TYPE_F16);
}

// The set in one GGUF file; the token table is written as 4-bit blocks of 256 tiled rows so that
// no full-precision copy of it is made.
bool write_lens_set(const std::string& path) {
    Lens::LensConfig net = lens_set::small_config();
    net.in_channels      = 128;
    net.out_channels     = 32;
    std::vector<sd1_set::TensorSpec> specs = lens_set::diffusion_tensors(net, GGML_TYPE_F16);
    for (const auto& t : lens_vae_tensors()) specs.push_back(t);
    std::vector<sd1_set::TensorSpec> small;
    sd1_set::TensorSpec table;
    for (const auto& t : lens_text_encoder_tensors()) {
        if (t.name == kLensTokenTable) {
            table = t;
        } else {
            specs.push_back(t);
        }
    }
    EXPECT_EQ(table.ne, (std::vector<int64_t>{2880, kLensVocab}));
    sd1_set::TensorBatch batch(sd1_set::TensorBatch::bytes_for(specs));
    std::vector<TensorWriteInfo> infos;
    for (const auto& s : specs) infos.push_back(batch.add(s.name, s, s.ne, 1));

    const size_t row_bytes = ggml_row_size(GGML_TYPE_Q4_0, 2880);
    ggml_context* ctx = ggml_init({row_bytes * kLensVocab + ggml_tensor_overhead() + 1024, nullptr, false});
    infos.push_back(sd1_set::tiled_q4_table(ctx, kLensTokenTable, 2880, kLensVocab, 256, 7));
    std::string err;
    const bool ok = write_gguf_file(path, infos, &err);
    EXPECT_TRUE(ok) << err;
    ggml_free(ctx);
    return ok;
}

TEST(LensDraw, SmallSetDrawsAPictureThroughTheLibrary) {
    const auto dir = sd_test::temp_dir("lens-draw");
    struct RemovedAtExit {  // the set is some 400 MB: removed on every way out
        std::filesystem::path path;
        ~RemovedAtExit() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{dir};
    const std::string path      = (dir / "lens.gguf").string();
    const std::string tokenizer = (dir / "tokenizer.json").string();
    ASSERT_TRUE(write_lens_set(path));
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
    EXPECT_STREQ(sd_get_model_version_name(ctx), "Lens");

    const sd_img_gen_params_t req = sd_test::small_draw_request("a red house");
    ASSERT_NO_FATAL_FAILURE(sd_test::draw_one_picture(ctx, req, log));
    EXPECT_GE(log.count("lens executing"), 2);  // one denoising call per step at least
    free_sd_ctx(ctx);
    EXPECT_EQ(log.count("failed", SD_LOG_ERROR), 0);
}

TEST(LensDraw, SmallSetDrawsThroughTheEngineProgramWithTheTokenizerKey) {
    const auto dir = sd_test::temp_dir("lens-program-draw");
    struct RemovedAtExit {
        std::filesystem::path path;
        ~RemovedAtExit() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{dir};
    const std::string path      = (dir / "lens.gguf").string();
    const std::string tokenizer = (dir / "tokenizer.json").string();
    const std::string out       = (dir / "out.png").string();
    ASSERT_TRUE(write_lens_set(path));
    ASSERT_TRUE(lens_set::write_tokenizer(tokenizer));
    sd_test::Engine e({"--config", nlohmann::json({{"model", path}, {"tokenizer", tokenizer}, {"threads", 4}}).dump()});
    e.write(sd_test::draw_job("l", out, 64, 64).dump() + "\n");
    ASSERT_NO_FATAL_FAILURE(sd_test::expect_drawn(e, "l", "Lens", out, 64, 64));
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
