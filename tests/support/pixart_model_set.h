// Test helper: a small PixArt model file (GGUF, engine naming) under the real tensor names: a T5
// encoder of one block, 32 wide with one 64-wide head (the published vocabulary rows), the small
// PixArt network of tests/data/pixart/pixart_golden_plain.txt (64 wide, caption width 32) and the
// 4-channel KL autoencoder of sd1_model_set.h. Values as in sd1_model_set.h.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model/te/t5.h"
#include "support/block_test_util.h"
#include "support/dit_fixture.h"
#include "support/sd1_model_set.h"

namespace pixart_set {

using sd1_set::TensorSpec;

inline std::vector<TensorSpec> t5_tensors() {
    T5Config c;
    c.num_layers = 1, c.model_dim = 32, c.inner_dim = 64, c.ff_dim = 64, c.num_heads = 1, c.vocab_size = 32128;
    T5 model(c);
    return sd1_set::block_tensor_specs(model, "text_encoders.t5xxl.transformer");
}

inline std::vector<TensorSpec> model_tensors() {
    std::vector<TensorSpec> out = t5_tensors();
    for (const auto& [name, ne] : dit_test::read_fixture("pixart/pixart_golden_plain.txt").tensors) {
        out.push_back({name, ne, GGML_TYPE_F32});
    }
    for (const auto& t : sd1_set::vae_tensors(GGML_TYPE_F16)) out.push_back(t);
    return out;
}

inline bool write_single_file(const std::string& path) { return sd1_set::write_single_file(path, model_tensors()); }

}  // namespace pixart_set
