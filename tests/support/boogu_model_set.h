// Test helper: a small Boogu Image model set as three safetensors files (diffusion network, text
// encoder, autoencoder) in the published naming, written once per test process
// (sd_test::process_dir()): the Boogu network 96 wide (4 heads of 24 over 2 key/value heads, one
// layer in each stack, 16 latent channels, a text context of the text model's width); a two-layer Qwen3-VL text model 64 wide with every row of the published vocabulary (the
// built-in tokenizer's ids need them) and the small vision tower of the LLM goldens, its merger
// widened to the text width; the 16-channel KL autoencoder of sd3_model_set.h. Values as in
// sd1_model_set.h; matrices F16, vectors F32. A second set has a network whose heads the rotary
// axes cannot cover.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "model/diffusion/boogu.h"
#include "model/te/llm.h"
#include "model_io/writers/model_writers.h"
#include "support/llm_test_util.h"
#include "support/sd1_model_set.h"
#include "support/sd3_model_set.h"
#include "support/temp_dir.h"

namespace boogu_set {

using sd1_set::TensorSpec;

inline constexpr int64_t kTextWidth = 64;

inline Boogu::BooguImageParams network_params() {
    Boogu::BooguImageParams p;
    p.hidden_size              = 96;
    p.num_layers               = 1;
    p.num_double_stream_layers = 1;
    p.num_refiner_layers       = 1;
    p.num_heads                = 4;
    p.num_kv_heads             = 2;
    p.head_dim = p.rope_dim    = 24;
    p.axes_dim                 = {8, 8, 8};
    p.cap_feat_dim             = kTextWidth;
    p.adaln_dim                = 96;
    return p;
}

// heads_of_64 gives the network two heads of 64 (128 wide), which its rotary axes cannot cover.
inline std::vector<TensorSpec> network_tensors(bool heads_of_64 = false) {
    Boogu::BooguImageParams p = network_params();
    if (heads_of_64) {
        p.hidden_size = p.adaln_dim = 128;
        p.num_heads                 = 2;
        p.num_kv_heads              = 1;
        p.head_dim = p.rope_dim     = 64;
    }
    Boogu::BooguImageModel model(p);
    std::vector<TensorSpec> out = sd1_set::block_tensor_specs(model, "model.diffusion_model", GGML_TYPE_F16);
    for (auto& t : out) {
        if (t.name == "model.diffusion_model.image_index_embedding") t.type = GGML_TYPE_F32;
    }
    return out;
}

// The catalogue entries of a case of the LLM goldens as specs (matrices F16).
inline std::vector<TensorSpec> catalogue_specs(const String2TensorStorage& map) {
    std::vector<TensorSpec> out;
    for (const auto& [name, ts] : map) {
        TensorSpec t{name, {}, ts.n_dims >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32};
        for (int i = 0; i < ts.n_dims; ++i) t.ne.push_back(ts.ne[i]);
        out.push_back(t);
    }
    return out;
}

inline std::vector<TensorSpec> text_encoder_tensors() {
    std::vector<TensorSpec> out =
        catalogue_specs(llm_test::small_catalogue(LLM::LLMArch::QWEN3_VL, 2, kTextWidth, 96, 151936));
    String2TensorStorage tower;
    for (const auto& [name, ts] : llm_test::catalogue(llm_test::load_case("qwen3vl_vision"))) {
        if (name.find(".visual.") != std::string::npos) tower[name] = ts;
    }
    for (TensorSpec t : catalogue_specs(tower)) {
        if (t.name.find(".visual.merger.mlp.2.") != std::string::npos) t.ne.back() = kTextWidth;
        out.push_back(t);
    }
    return out;
}

// The three parts, each under its own prefix.
inline std::vector<TensorSpec> set_tensors(bool heads_of_64 = false) {
    std::vector<TensorSpec> out = network_tensors(heads_of_64);
    for (const auto& t : text_encoder_tensors()) out.push_back(t);
    for (const auto& t : sd3_set::model_tensors()) {
        if (t.name.rfind("first_stage_model.", 0) == 0) out.push_back(t);
    }
    return out;
}

// One safetensors file; tensors of five extents (the vision tower's patch embedding) are held flat.
inline bool write_safetensors_set(const std::string& path, const std::vector<TensorSpec>& specs, uint32_t seed = 1) {
    sd1_set::TensorBatch batch(sd1_set::TensorBatch::bytes_for(specs));
    std::vector<TensorWriteInfo> infos;
    for (const auto& s : specs) {
        int64_t n = 1;
        for (int64_t e : s.ne) n *= e;
        TensorWriteInfo info = batch.add(s.name, s, s.ne.size() <= 4 ? s.ne : std::vector<int64_t>{n}, seed);
        info.n_dims          = static_cast<int32_t>(s.ne.size());
        for (size_t i = 0; i < s.ne.size(); ++i) info.ne[i] = s.ne[i];
        infos.push_back(info);
    }
    std::string err;
    const bool ok = write_safetensors_file(path, infos, &err);
    EXPECT_TRUE(ok) << err;
    return ok;
}

// The files of a set as the engine program's configuration names them.
struct Files {
    std::string diffusion, llm, vae;
};

// The set as three files in the published naming (the prefix of each part taken off, as the loader
// puts it back for the file's role).
inline Files cached_set_files(bool heads_of_64 = false) {
    const std::string tag = heads_of_64 ? "boogu-heads64-" : "boogu-";
    const struct {
        const char* head;
        const char* name;
    } parts[] = {{"model.diffusion_model.", "diffusion"}, {"text_encoders.llm.", "llm"}, {"first_stage_model.", "vae"}};
    std::vector<std::string> paths;
    const std::vector<TensorSpec> all = set_tensors(heads_of_64);
    for (const auto& part : parts) {
        const auto path = sd_test::process_dir() / (tag + part.name + ".safetensors");
        paths.push_back(path.string());
        if (std::filesystem::exists(path)) continue;
        const std::string head = part.head;
        std::vector<TensorSpec> specs;
        for (TensorSpec t : all) {
            if (t.name.rfind(head, 0) != 0) continue;
            t.name = t.name.substr(head.size());
            specs.push_back(t);
        }
        write_safetensors_set(path.string(), specs);
    }
    return {paths[0], paths[1], paths[2]};
}

}  // namespace boogu_set
