// Test helpers for the LLM text encoder: the case files of tools/gen_llm_goldens.py (tensor list,
// inputs, hidden states), a catalogue built from a case's tensor list, and the parameter fill rule
// of that script: the integer hash of tools/sdref/fill.py per full name; matrices and stacked
// experts scaled by 1/sqrt(row width); norm weights and layer scalars 1 + 0.25 h; biases, expert
// biases and sinks 0.5 h.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/te/llm.h"
#include "support/block_test_util.h"
#include "support/clip_test_util.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"

namespace llm_test {

inline const std::string kPrefix = "text_encoders.llm";

inline bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline std::vector<float> weight_values(const std::string& name, const std::vector<int64_t>& ne) {
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    std::vector<float> v = pf::hash_fill(n, name);
    if (ne.size() >= 2) {
        const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(ne[0])));
        for (float& x : v) x *= scale;
    } else if (ends_with(name, ".bias") || ends_with(name, "expert_bias") || ends_with(name, "sinks")) {
        for (float& x : v) x *= 0.5f;
    } else {
        for (float& x : v) x = 1.0f + 0.25f * x;
    }
    return v;
}

using Records = std::map<std::string, std::vector<double>>;

inline Records load_case(const std::string& name) { return load_golden_records<double>("te/llm/" + name + ".txt"); }

// The case's tensors as F32 catalogue entries, in the order of the file's records.
inline String2TensorStorage catalogue(const Records& r) {
    String2TensorStorage map;
    for (const auto& [key, values] : r) {
        if (key.rfind("param:", 0) != 0) continue;
        const std::string name = key.substr(6);
        std::vector<int64_t> ne(values.begin(), values.end());
        map[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
    }
    return map;
}

inline std::vector<float> as_float(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }
inline std::vector<int> as_int(const std::vector<double>& v) {
    std::vector<int> out;
    for (double x : v) out.push_back(static_cast<int>(std::lround(x)));
    return out;
}

// Hidden-state rows [F] of `rows` out of [F, T, ...].
inline std::vector<float> select_rows(const std::vector<float>& all, int64_t features, const std::vector<int>& rows) {
    std::vector<float> out;
    for (int r : rows) {
        out.insert(out.end(), all.begin() + static_cast<int64_t>(r) * features,
                   all.begin() + static_cast<int64_t>(r + 1) * features);
    }
    return out;
}

// |got - want| <= tol x (largest |want|) everywhere.
inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    float scale = 0.0f;
    for (float w : want) scale = std::max(scale, std::fabs(w));
    size_t bad = 0;
    float worst = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) {
        const float e = std::fabs(got[i] - want[i]);
        worst         = std::max(worst, e);
        if (!(e <= tol * scale)) ++bad;
    }
    EXPECT_EQ(bad, 0u) << what << ": worst error " << worst << " against scale " << scale;
}

// Runs one case file of tools/gen_llm_goldens.py through an LLMRunner of arch with filled
// parameters and compares the chosen hidden-state rows within tolerance x the largest value.
inline void check_golden_case(const std::string& file, LLM::LLMArch arch, int threads, bool flash = false,
                              float tolerance = 1e-4f) {
    using namespace LLM;

    const auto r        = load_case(file);
    ASSERT_FALSE(r.empty());
    const String2TensorStorage cat = catalogue(r);
    auto backend                   = graph_test::make_cpu_backend();
    auto manager                   = std::make_shared<graph_test::RecordingManager>();
    LLMRunner runner(arch, backend.get(), cat, kPrefix, false, manager);
    runner.use_flash_attention = flash;
    EXPECT_EQ(runner.describe(), arch_name(arch));

    // The block tree asks for exactly the tensors of the reference.
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    std::set<std::string> want_names, got_names;
    for (const auto& [name, ts] : cat) want_names.insert(name);
    for (const auto& [name, t] : tensors) got_names.insert(name);
    EXPECT_EQ(got_names, want_names);
    for (const auto& [name, t] : tensors) {
        auto it = cat.find(name);
        if (it == cat.end()) continue;
        EXPECT_EQ(ggml_nelements(t), it->second.nelements()) << name;
    }
    clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get(), weight_values));

    const sd::Tensor<int> ids(as_int(r.at("ids")));
    const int64_t T = ids.numel();
    std::set<int> out_layers;
    for (int l : as_int(r.at("out_layers"))) out_layers.insert(l);
    const bool all_hidden   = r.at("meta")[0] != 0.0;
    const int64_t features  = static_cast<int64_t>(r.at("meta")[1]);
    const int64_t hidden    = runner.config.hidden_size;

    ImageEmbeds images;
    DeepstackEmbeds deep;
    std::vector<ImageGrid> grids;
    for (const auto& [key, values] : r) {
        if (key.rfind("image:", 0) == 0) {
            const int index = std::stoi(key.substr(6));
            const int64_t n = static_cast<int64_t>(values.size()) / hidden;
            images.emplace_back(index, sd::Tensor<float>({hidden, n}, as_float(values)));
        } else if (key.rfind("deep:", 0) == 0) {
            const size_t colon = key.find(':', 5);
            const size_t layer = std::stoul(key.substr(5, colon - 5));
            const int index    = std::stoi(key.substr(colon + 1));
            if (deep.size() <= layer) deep.resize(layer + 1);
            const int64_t n = static_cast<int64_t>(values.size()) / hidden;
            deep[layer].emplace_back(index, sd::Tensor<float>({hidden, n}, as_float(values)));
        } else if (key == "grid") {
            const auto g = as_int(values);
            grids.push_back({g[0], g[1], g[2], g[3]});
        }
    }
    const sd::Tensor<float> out =
        runner.compute(threads, ids, {}, images, out_layers, all_hidden, false, deep, grids);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{features, T}));
    const auto rows = as_int(r.at("rows"));
    expect_close(select_rows(out.values(), features, rows), as_float(r.at("out")), tolerance,
                           file);
    runner.runner_end();
}

}  // namespace llm_test

namespace llm_test {

// F32 catalogue entries of a text model of arch with the given sizes under "text_encoders.llm".
inline String2TensorStorage small_catalogue(LLM::LLMArch arch, int64_t layers, int64_t hidden, int64_t inter,
                                            int64_t vocab) {
    LLM::LLMConfig c     = LLM::preset_config(arch);
    c.num_layers         = layers;
    c.hidden_size        = hidden;
    c.intermediate_size  = inter;
    c.vocab_size         = vocab;
    LLM::LLM model(c, false, false);
    bt::CtxHolder holder(true, size_t{64} << 20);
    model.init(holder.ctx, {}, kPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    model.collect_param_tensors(tensors, kPrefix);
    String2TensorStorage map;
    for (const auto& [name, t] : tensors) map[name] = bt::storage_entry(name, GGML_TYPE_F32, bt::extents(t));
    return map;
}

}  // namespace llm_test
