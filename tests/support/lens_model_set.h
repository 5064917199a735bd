// Test helper for the Lens family: a small GPT-OSS-style tokenizer.json (byte characters of
// printable ASCII and the newline, no merges, the chat template's special tokens) and the
// tensors of a small Lens network under the real names ("model.diffusion_model.", which the
// model-kind detection reads as Lens).
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "model/diffusion/lens.h"
#include "support/block_test_util.h"
#include "support/sd1_model_set.h"

namespace lens_set {

// Writes the tokenizer; ids 0..95 are the characters, then "<|start|>", "<|message|>", "<|end|>",
// "<|channel|>".
inline bool write_tokenizer(const std::string& path) {
    auto quoted = [](char c) {
        if (c == '"') return std::string("\"\\\"\"");
        if (c == '\\') return std::string("\"\\\\\"");
        if (c == '\n') return std::string("\"\\n\"");
        return "\"" + std::string(1, c) + "\"";
    };
    std::string vocab;
    int id = 0;
    auto add = [&](char c) {
        if (id > 0) vocab += ",";
        vocab += quoted(c) + ":" + std::to_string(id);
        ++id;
    };
    for (char c = ' '; c <= '~'; ++c) add(c);
    add('\n');
    std::string added;
    for (const char* special : {"<|start|>", "<|message|>", "<|end|>", "<|channel|>"}) {
        added += std::string(added.empty() ? "" : ",") + "{\"id\":" + std::to_string(id++) + ",\"content\":\"" +
                 special +
                 "\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":true}";
    }
    std::ofstream out(path);
    out << "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":[" << added
        << "],\"normalizer\":null,\"pre_tokenizer\":null,\"post_processor\":null,\"decoder\":null,"
           "\"model\":{\"type\":\"BPE\",\"dropout\":null,\"unk_token\":null,\"continuing_subword_prefix\":null,"
           "\"end_of_word_suffix\":null,\"fuse_unk\":false,\"byte_fallback\":false,\"vocab\":{"
        << vocab << "},\"merges\":[]}}\n";
    return out.good();
}

// A Lens network of width 64 (one head of 64, the width the fixed rotary axes need), 8 latent
// channels in and 2 out per patch element, one block and `text_layers` text layers of 2880.
inline Lens::LensConfig small_config(int32_t text_layers = 1) {
    Lens::LensConfig c;
    c.in_channels          = 8;
    c.out_channels         = 2;
    c.num_layers           = 1;
    c.attention_head_dim   = 64;
    c.num_attention_heads  = 1;
    c.selected_layer_count = text_layers;
    return c;
}

// Every tensor of the network of `config`, named with the prefix "model.diffusion_model".
inline std::vector<sd1_set::TensorSpec> diffusion_tensors(const Lens::LensConfig& config = small_config(),
                                                          ggml_type weight_type = GGML_TYPE_F32) {
    Lens::LensModel model(config);
    return sd1_set::block_tensor_specs(model, "model.diffusion_model", weight_type);
}

// The catalogue (F32) of a file holding the network of `config`.
inline String2TensorStorage catalogue(const Lens::LensConfig& config) {
    String2TensorStorage map;
    for (const auto& t : diffusion_tensors(config)) map[t.name] = bt::storage_entry(t.name, t.type, t.ne);
    return map;
}

}  // namespace lens_set
