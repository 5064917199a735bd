// Test helper: a small SD3 model file (GGUF, engine naming) under the real tensor names: a CLIP-L
// tower of the published width with one layer (no CLIP-G, no T5: the conditioner fills their
// parts with zeros), the small MMDiT of tests/data/mmdit/sd3_small_tensors.txt (published text
// widths) and the 16-channel KL autoencoder without quantisation convolutions at a quarter of the
// standard widths. Values as in sd1_model_set.h.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sd1_model_set.h"

namespace sd3_set {

using sd1_set::TensorSpec;

inline std::vector<TensorSpec> mmdit_tensors() {
    std::vector<TensorSpec> out;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/mmdit/sd3_small_tensors.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string name;
        ls >> name;
        if (name.empty()) continue;
        TensorSpec t{name, {}, GGML_TYPE_F32};
        for (int64_t d; ls >> d;) t.ne.push_back(d);
        out.push_back(t);
    }
    return out;
}

inline std::vector<TensorSpec> model_tensors() {
    std::vector<TensorSpec> out;
    sd1_set::Options o;
    for (auto t : sd1_set::clip_tensors(o)) {
        t.name = "text_encoders.clip_l.transformer." + t.name.substr(std::string("cond_stage_model.transformer.").size());
        out.push_back(t);
    }
    for (const auto& t : mmdit_tensors()) out.push_back(t);
    for (auto t : sd1_set::vae_tensors(GGML_TYPE_F16)) {
        if (t.name.find("quant_conv") != std::string::npos) continue;
        if (t.name == "first_stage_model.encoder.conv_out.weight") t.ne[3] = 32;
        if (t.name == "first_stage_model.encoder.conv_out.bias") t.ne[0] = 32;
        if (t.name == "first_stage_model.decoder.conv_in.weight") t.ne[2] = 16;
        out.push_back(t);
    }
    return out;
}

inline std::string cached_single_file(const std::string& tag) {
    const auto path = sd_test::process_dir() / (tag + ".gguf");
    if (!std::filesystem::exists(path)) sd1_set::write_single_file(path.string(), model_tensors(), 1);
    return path.string();
}

}  // namespace sd3_set
