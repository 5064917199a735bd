// SDXL given as split components: a diffusion-model file beside separate clip_l and clip_g files
// (their own checkpoints' naming) and an autoencoder file. The set is the SDXL layout at the
// smallest widths it allows: the UNet of the UNet goldens with a 128-wide context (two 64-wide
// text encoders) and a label embedding sized for a 64-wide pooled vector, two encoder layers each
// (the penultimate layer is read) and the full token table at 64 columns.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"

namespace {

constexpr int64_t kWidth   = 64;   // each text encoder
constexpr int64_t kContext = 128;  // both encoders side by side
constexpr int64_t kPooled  = 64;   // projected pooled vector of clip_g

std::vector<sd1_set::TensorSpec> unet_specs() { return sd1_set::sdxl_unet_tensors(kContext, kPooled); }

// A CLIP text tower in its checkpoint's naming ("text_model."), optionally with its projection.
std::vector<sd1_set::TensorSpec> clip_specs(bool projection) {
    const std::string p = "text_model.";
    std::vector<sd1_set::TensorSpec> out = {
        {p + "embeddings.token_embedding.weight", {kWidth, 49408}, GGML_TYPE_F16},
        {p + "embeddings.position_embedding.weight", {kWidth, 77}},
    };
    for (int l = 0; l < 2; ++l) {
        const std::string q = p + "encoder.layers." + std::to_string(l) + ".";
        for (const char* proj : {"k_proj", "v_proj", "q_proj", "out_proj"}) {
            out.push_back({q + "self_attn." + proj + ".weight", {kWidth, kWidth}});
            out.push_back({q + "self_attn." + proj + ".bias", {kWidth}});
        }
        for (const char* ln : {"layer_norm1", "layer_norm2"}) {
            out.push_back({q + ln + ".weight", {kWidth}});
            out.push_back({q + ln + ".bias", {kWidth}});
        }
        out.push_back({q + "mlp.fc1.weight", {kWidth, 4 * kWidth}});
        out.push_back({q + "mlp.fc1.bias", {4 * kWidth}});
        out.push_back({q + "mlp.fc2.weight", {4 * kWidth, kWidth}});
        out.push_back({q + "mlp.fc2.bias", {kWidth}});
    }
    out.push_back({p + "final_layer_norm.weight", {kWidth}});
    out.push_back({p + "final_layer_norm.bias", {kWidth}});
    if (projection) out.push_back({"text_projection.weight", {kWidth, kPooled}});
    return out;
}

struct SdxlFiles {
    std::string unet, clip_l, clip_g, vae;
};

SdxlFiles cached_sdxl_files() {
    const auto dir = sd_test::process_dir() / "sdxl-split-v2";
    std::filesystem::create_directories(dir);
    SdxlFiles f{(dir / "unet.gguf").string(), (dir / "clip_l.gguf").string(), (dir / "clip_g.gguf").string(),
                sd1_set::cached_split_files("sd1-split").vae};
    auto write = [](const std::string& path, const std::vector<sd1_set::TensorSpec>& specs) {
        if (!std::filesystem::exists(path)) { EXPECT_TRUE(sd1_set::write_single_file(path, specs, 3)) << path; }
    };
    write(f.unet, unet_specs());
    write(f.clip_l, clip_specs(false));
    write(f.clip_g, clip_specs(true));
    return f;
}

TEST(DiffusionEngineSdxlSplit, DetectsBuildsAndRunsTheSplitComponents) {
    const SdxlFiles files = cached_sdxl_files();
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads            = 2;
    p.auto_fit             = false;
    p.diffusion_model_path = files.unet.c_str();
    p.clip_l_path          = files.clip_l.c_str();
    p.clip_g_path          = files.clip_g.c_str();
    p.vae_path             = files.vae.c_str();
    RazezoRozudizedGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&p)) << log.problems();
    EXPECT_EQ(engine.version, VERSION_SDXL);
    EXPECT_EQ(log.count("Version: SDXL ", SD_LOG_INFO), 1);
    EXPECT_EQ(log.count("loading clip_l from '" + files.clip_l + "'", SD_LOG_INFO), 1);
    EXPECT_EQ(log.count("loading clip_g from '" + files.clip_g + "'", SD_LOG_INFO), 1);
    ASSERT_TRUE(engine.cond_stage_model);
    ASSERT_TRUE(engine.diffusion_model);
    EXPECT_TRUE(engine.first_stage_model);
    // The encoders' weights are registered under the names the SDXL conditioner reads.
    const std::set<std::string> names = engine.model_manager->tensor_names();
    EXPECT_EQ(names.count("cond_stage_model.transformer.text_model.embeddings.token_embedding.weight"), 1u);
    EXPECT_EQ(names.count("cond_stage_model.1.transformer.text_model.embeddings.token_embedding.weight"), 1u);

    ConditionerParams prompt;
    prompt.text            = "a cat on a mat";
    prompt.width           = 64;
    prompt.height          = 64;
    const SDCondition cond = engine.get_learned_condition(prompt);
    ASSERT_FALSE(cond.context.values().empty()) << log.problems();
    EXPECT_EQ(cond.context.shape()[0], kContext);
    ASSERT_EQ(cond.vector.values().size(), static_cast<size_t>(kPooled + 6 * 256));

    sd::Tensor<float> x({8, 8, 4, 1});
    for (size_t i = 0; i < x.values().size(); ++i) x.values()[i] = std::sin(0.1f * static_cast<float>(i));
    sd::Tensor<float> t({1}, {500.0f});
    DiffusionParams dp;
    dp.x         = &x;
    dp.timesteps = &t;
    dp.context   = &cond.context;
    dp.pooled    = &cond.vector;
    dp.extra     = make_diffusion_extra(engine.version);
    const std::vector<float> out = engine.diffusion_model->compute(2, dp).values();
    ASSERT_EQ(out.size(), x.values().size()) << log.problems();
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
