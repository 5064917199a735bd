// Test helper: a small SDXL set whose prompt embedding has the 2048 columns the PhotoMaker fuse
// module needs (CLIP-L and CLIP-G text towers at their published widths, 768 and 1280, two layers
// each with a narrow MLP), the UNet of the UNet goldens with that context width and a few layers
// scaled so that its pictures follow the prompt embedding, the small SD 1.x autoencoder, and a
// PhotoMaker file of the first form (its picture tower cut to one layer with a 64-wide MLP).
// Values are a fixed function of the tensor name (sd1_set::tensor_values). Written once into the
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"

namespace pm_set {

constexpr int64_t kClipL   = 768;
constexpr int64_t kClipG   = 1280;
constexpr int64_t kContext = kClipL + kClipG;
constexpr int64_t kPooled  = kClipG;  // the published square projection

inline std::vector<sd1_set::TensorSpec> unet_specs() { return sd1_set::sdxl_unet_tensors(kContext, kPooled); }

// With the fill's small weights alone the UNet draws the same picture for every prompt: its
// features reach the output norm far below the norm's epsilon, which leaves the output near its
// last bias, and its cross-attention, near uniform over the tokens, adds about the same vector at
// every position, which the following norms take out again. A larger output norm scale, sharper
// cross-attention (queries and keys) and much stronger cross-attention values let each token of the
// prompt embedding, the fused ID token among them, move the picture by many levels.
inline void unet_following_the_context(const sd1_set::TensorSpec& t, std::vector<float>& v) {
    auto has         = [&](const char* part) { return t.name.find(part) != std::string::npos; };
    const float gain = t.name == "out.0.weight"                     ? 1000.0f
                       : has(".attn2.to_q.") || has(".attn2.to_k.") ? 8.0f
                       : has(".attn2.to_v.")                        ? 64.0f
                       : has(".attn2.to_out.")                      ? 4000.0f
                                                                    : 1.0f;
    for (float& x : v) x *= gain;
}

// A CLIP text tower in its checkpoint's naming ("text_model."), optionally with its projection.
inline std::vector<sd1_set::TensorSpec> clip_specs(int64_t width, bool projection) {
    const std::string p = "text_model.";
    std::vector<sd1_set::TensorSpec> out = {
        {p + "embeddings.token_embedding.weight", {width, 49408}, GGML_TYPE_Q4_0},
        {p + "embeddings.position_embedding.weight", {width, 77}},
    };
    for (int l = 0; l < 2; ++l) {
        const std::string q = p + "encoder.layers." + std::to_string(l) + ".";
        for (const char* proj : {"k_proj", "v_proj", "q_proj", "out_proj"}) {
            out.push_back({q + "self_attn." + proj + ".weight", {width, width}, GGML_TYPE_F16});
            out.push_back({q + "self_attn." + proj + ".bias", {width}});
        }
        for (const char* ln : {"layer_norm1", "layer_norm2"}) {
            out.push_back({q + ln + ".weight", {width}});
            out.push_back({q + ln + ".bias", {width}});
        }
        out.push_back({q + "mlp.fc1.weight", {width, 64}});
        out.push_back({q + "mlp.fc1.bias", {64}});
        out.push_back({q + "mlp.fc2.weight", {64, width}});
        out.push_back({q + "mlp.fc2.bias", {width}});
    }
    out.push_back({p + "final_layer_norm.weight", {width}});
    out.push_back({p + "final_layer_norm.bias", {width}});
    if (projection) out.push_back({"text_projection.weight", {width, kPooled}});
    return out;
}

// The PhotoMaker weights of the first form, in the file's own naming (the engine reads them below "pmid.").
inline std::vector<sd1_set::TensorSpec> photomaker_specs() {
    const int64_t h = 1024;
    const std::string v = "vision_model.";
    std::vector<sd1_set::TensorSpec> out = {
        {v + "embeddings.patch_embedding.weight", {14, 14, 3, h}, GGML_TYPE_F16},
        {v + "embeddings.class_embedding", {h}},
        {v + "embeddings.position_embedding.weight", {h, 257}},
        {v + "pre_layernorm.weight", {h}},
        {v + "pre_layernorm.bias", {h}},
    };
    const std::string q = v + "encoder.layers.0.";
    for (const char* proj : {"k_proj", "v_proj", "q_proj", "out_proj"}) {
        out.push_back({q + "self_attn." + proj + ".weight", {h, h}, GGML_TYPE_F16});
        out.push_back({q + "self_attn." + proj + ".bias", {h}});
    }
    for (const char* ln : {"layer_norm1", "layer_norm2"}) {
        out.push_back({q + ln + ".weight", {h}});
        out.push_back({q + ln + ".bias", {h}});
    }
    out.push_back({q + "mlp.fc1.weight", {h, 64}});
    out.push_back({q + "mlp.fc1.bias", {64}});
    out.push_back({q + "mlp.fc2.weight", {64, h}});
    out.push_back({q + "mlp.fc2.bias", {h}});
    out.push_back({v + "post_layernorm.weight", {h}});
    out.push_back({v + "post_layernorm.bias", {h}});
    out.push_back({"visual_projection.weight", {h, 768}, GGML_TYPE_F16});
    out.push_back({"visual_projection_2.weight", {h, 1280}, GGML_TYPE_F16});
    for (const auto& [name, in] : {std::pair<std::string, int64_t>{"mlp1", 2 * kContext}, {"mlp2", kContext}}) {
        const std::string m = "fuse_module." + name + ".";
        out.push_back({m + "layernorm.weight", {in}});
        out.push_back({m + "layernorm.bias", {in}});
        out.push_back({m + "fc1.weight", {in, kContext}, GGML_TYPE_F16});
        out.push_back({m + "fc1.bias", {kContext}});
        out.push_back({m + "fc2.weight", {kContext, kContext}, GGML_TYPE_F16});
        out.push_back({m + "fc2.bias", {kContext}});
    }
    out.push_back({"fuse_module.layer_norm.weight", {kContext}});
    out.push_back({"fuse_module.layer_norm.bias", {kContext}});
    return out;
}

struct Files {
    std::string unet, clip_l, clip_g, vae, photomaker;
};

inline Files cached_files() {
    const auto dir = sd_test::process_dir() / "photomaker-sdxl";
    std::filesystem::create_directories(dir);
    Files f{(dir / "unet.gguf").string(), (dir / "clip_l.gguf").string(), (dir / "clip_g.gguf").string(),
            sd1_set::cached_split_files("sd1-split").vae, (dir / "photomaker.gguf").string()};
    auto write = [](const std::string& path, const std::vector<sd1_set::TensorSpec>& specs,
                    const sd1_set::TensorBatch::Edit& edit = {}) {
        if (!std::filesystem::exists(path)) {
            EXPECT_TRUE(sd1_set::write_single_file(path, specs, 5, edit)) << path;
        }
    };
    write(f.unet, unet_specs(), unet_following_the_context);
    write(f.clip_l, clip_specs(kClipL, false));
    write(f.clip_g, clip_specs(kClipG, true));
    write(f.photomaker, photomaker_specs());
    return f;
}

// The warnings and errors of a log, for failure messages.
inline std::string problems(const LogCapture& log) {
    std::string out;
    for (const auto& l : log.lines()) {
        if (l.level >= SD_LOG_WARN) out += l.text + "\n";
    }
    return out;
}

inline sd_ctx_params_t set_params(const Files& f, const char* photomaker) {
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads            = 3;
    p.auto_fit             = false;
    p.diffusion_model_path = f.unet.c_str();
    p.clip_l_path          = f.clip_l.c_str();
    p.clip_g_path          = f.clip_g.c_str();
    p.vae_path             = f.vae.c_str();
    p.photo_maker_path     = photomaker;
    return p;
}

// One 48 x 40 RGB face picture.
struct IdPicture {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(48 * 40 * 3);
    sd_image_t image{48, 40, 3, nullptr};
    IdPicture() {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 37 + i / 144 * 11) % 251);
        image.data = bytes.data();
    }
};

}  // namespace pm_set
