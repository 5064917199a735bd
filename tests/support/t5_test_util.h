// Test helpers for the T5 encoder and the conditioners that use it: the small encoder sizes and the
// weight fill rule of tools/gen_t5_goldens.py, a catalogue from which detect_t5_config reads those
// sizes, and the filling of a T5 runner's parameters.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/te/t5.h"
#include "support/block_test_util.h"
#include "support/clip_test_util.h"

namespace t5_test {

inline const std::string kPrefix = "text_encoders.t5xxl.transformer";

// The small T5 (2 blocks) and UMT5 (3 blocks) of the goldens: width 96, two heads of 64, feed-forward 64.
inline T5Config small_config(bool umt5) {
    T5Config c;
    c.num_layers = umt5 ? 3 : 2;
    c.model_dim = 96, c.inner_dim = 128, c.ff_dim = 64, c.num_heads = 2, c.vocab_size = 32128;
    c.first_block_relative_bias_only = !umt5;
    return c;
}

// Catalogue entries (F32) for every tensor of the block tree of c under prefix.
inline String2TensorStorage catalogue(const T5Config& c, const std::string& prefix = kPrefix) {
    T5 model(c);
    bt::CtxHolder holder(true, size_t{16} << 20);
    model.init(holder.ctx, {}, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    model.collect_param_tensors(tensors, prefix);
    String2TensorStorage map;
    for (const auto& [name, t] : tensors) map[name] = bt::storage_entry(name, GGML_TYPE_F32, bt::extents(t));
    return map;
}

// ne in the tensor library's order (row width first).
inline std::vector<float> weight_values(const std::string& name, const std::vector<int64_t>& ne) {
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    std::vector<float> v = bt::fill(n, bt::name_seed(name));
    if (clip_test::ends_with(name, "layer_norm.weight")) {
        for (float& x : v) x = 1.0f + 0.2f * x;
    } else if (!clip_test::ends_with(name, "relative_attention_bias.weight") &&
               !clip_test::ends_with(name, "shared.weight")) {
        const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(ne[0])));
        for (float& x : v) x = x * scale;
    }
    return v;
}

// T5 tensors by the rule above, all others by the CLIP rule.
inline std::vector<float> any_weight_values(const std::string& name, const std::vector<int64_t>& ne) {
    return name.rfind("text_encoders.t5xxl", 0) == 0 ? weight_values(name, ne) : clip_test::weight_values(name, ne);
}

inline ggml_backend_buffer_t fill_runner(T5Runner& runner, graph_test::RecordingManager* manager,
                                         const std::string& prefix = kPrefix) {
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, prefix);
    return clip_test::fill_runner(runner, tensors, manager, weight_values);
}

}  // namespace t5_test
