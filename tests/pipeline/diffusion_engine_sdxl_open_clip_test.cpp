// An SDXL single file conditions the UNet on the same vectors whether its second text encoder is
// stored in open_clip's layout (names under "conditioner.embedders.1.model.", the right-multiplied
// projection P as "text_projection") or in the Hugging Face layout (its own names, the linear
// weight Pᵀ as "text_projection.weight"). The projection is square, as in the published bigG
// tower, so only the names tell the layouts apart. The set is the smallest SDXL layout: two
// 64-wide encoders of two layers, the UNet of the UNet goldens and the small autoencoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "support/clip_layouts.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"

namespace {

constexpr int64_t kEncoderWidth = 64;

// A text tower in the engine's names below `prefix` (fused attention), with its projection.
std::vector<sd1_set::TensorSpec> sdxl_tower_specs(const std::string& prefix, bool projection) {
    const int64_t w = kEncoderWidth;
    std::vector<sd1_set::TensorSpec> out = {
        {prefix + "embeddings.token_embedding.weight", {w, 49408}, GGML_TYPE_F16},
        {prefix + "embeddings.position_embedding.weight", {w, 77}},
    };
    for (int l = 0; l < 2; ++l) {
        const std::string q = prefix + "encoder.layers." + std::to_string(l) + ".";
        out.push_back({q + "self_attn.in_proj.weight", {w, 3 * w}});
        out.push_back({q + "self_attn.in_proj.bias", {3 * w}});
        out.push_back({q + "self_attn.out_proj.weight", {w, w}});
        out.push_back({q + "self_attn.out_proj.bias", {w}});
        for (const char* ln : {"layer_norm1", "layer_norm2"}) {
            out.push_back({q + ln + ".weight", {w}});
            out.push_back({q + ln + ".bias", {w}});
        }
        out.push_back({q + "mlp.fc1.weight", {w, 4 * w}});
        out.push_back({q + "mlp.fc1.bias", {4 * w}});
        out.push_back({q + "mlp.fc2.weight", {4 * w, w}});
        out.push_back({q + "mlp.fc2.bias", {w}});
    }
    out.push_back({prefix + "final_layer_norm.weight", {w}});
    out.push_back({prefix + "final_layer_norm.bias", {w}});
    if (projection) out.push_back({prefix + "text_projection", {w, w}});
    return out;
}

// The same weights in either layout: each value comes from its engine name, whatever the stored name.
std::string write_sdxl_layout_file(bool open_clip) {
    const auto path = sd_test::process_dir() / (open_clip ? "sdxl-open-clip.gguf" : "sdxl-hf.gguf");
    const std::string clip_l = "cond_stage_model.transformer.text_model.";
    const std::string clip_g = "cond_stage_model.1.transformer.text_model.";
    std::vector<sd1_set::TensorSpec> specs = sd1_set::sdxl_unet_tensors(2 * kEncoderWidth, kEncoderWidth);
    for (auto& s : specs) s.name.insert(0, "model.diffusion_model.");
    for (const auto& s : sd1_set::vae_tensors(GGML_TYPE_F16)) specs.push_back(s);
    for (const auto& s : sdxl_tower_specs(clip_l, false)) specs.push_back(s);
    for (const auto& s : sdxl_tower_specs(clip_g, true)) specs.push_back(s);

    sd1_set::TensorBatch batch(sd1_set::TensorBatch::bytes_for(specs));
    std::vector<TensorWriteInfo> infos;
    for (const auto& s : specs) {
        std::string stored = s.name;
        sd1_set::TensorBatch::Edit edit;
        if (s.name.starts_with(clip_l)) stored = "conditioner.embedders.0.transformer.text_model." + s.name.substr(clip_l.size());
        if (s.name == clip_g + "text_projection") {
            stored = "cond_stage_model.1.transformer.text_projection.weight";
            if (open_clip) {
                stored = "conditioner.embedders.1.model.text_projection";
                edit   = [](const sd1_set::TensorSpec&, std::vector<float>& v) {
                    v = clip_layouts::matrix("", kEncoderWidth, kEncoderWidth, v, true).values;
                };
            }
        } else if (open_clip && s.name.starts_with(clip_g)) {
            stored = "conditioner.embedders.1.model." + clip_layouts::open_clip_name(s.name.substr(clip_g.size()));
        }
        infos.push_back(batch.add(stored, s, s.ne, 5, edit));
    }
    std::string err;
    EXPECT_TRUE(write_gguf_file(path.string(), infos, &err)) << err;
    return path.string();
}

TEST(DiffusionEngineSdxlOpenClip, BothLayoutsGiveTheSameConditioning) {
    SDCondition conds[2];
    for (bool open_clip : {false, true}) {
        SCOPED_TRACE(open_clip ? "open_clip" : "Hugging Face");
        const std::string path = write_sdxl_layout_file(open_clip);
        sd_ctx_params_t p;
        sd_ctx_params_init(&p);
        p.n_threads  = 2;
        p.auto_fit   = false;
        p.model_path = path.c_str();
        RazezoRozudizedGGML engine;
        LogCapture log;
        ASSERT_TRUE(engine.init(&p)) << log.problems();
        EXPECT_EQ(engine.version, VERSION_SDXL);
        ConditionerParams prompt;
        prompt.text   = "a lighthouse at dusk";
        prompt.width  = 64;
        prompt.height = 64;
        conds[open_clip] = engine.get_learned_condition(prompt);
        ASSERT_EQ(conds[open_clip].vector.values().size(), static_cast<size_t>(kEncoderWidth + 6 * 256)) << log.problems();
        ASSERT_EQ(conds[open_clip].context.shape()[0], 2 * kEncoderWidth);
    }
    bt::expect_near_all(conds[1].vector.values(), conds[0].vector.values(), 1e-6f, "pooled and size vector");
    bt::expect_near_all(conds[1].context.values(), conds[0].context.values(), 1e-6f, "hidden states");
}

}  // namespace
