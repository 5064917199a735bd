// Test helpers for the CLIP encoders and conditioner: the small tower sizes and the weight fill
// rule of tools/gen_clip_goldens.py, a reader of its golden files, and the filling of a runner's
// parameters (allocated on the runner's back end and registered with a recording manager).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/te/clip.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"

namespace clip_test {

inline CLIPTextConfig small_tower(const std::string& tower) {
    CLIPTextConfig c;
    if (tower == "L") {
        c.hidden_size = 32, c.intermediate_size = 64, c.n_head = 4, c.n_layer = 3;
    } else if (tower == "H") {
        c.hidden_size = 48, c.intermediate_size = 96, c.n_head = 4, c.n_layer = 3, c.use_gelu = true;
    } else {
        c.hidden_size = 40, c.intermediate_size = 80, c.n_head = 5, c.n_layer = 3, c.use_gelu = true;
        c.with_projection = true, c.projection_dim = 40;
    }
    return c;
}

inline bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ne in the tensor library's order (row width first).
inline std::vector<float> weight_values(const std::string& name, const std::vector<int64_t>& ne) {
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    std::vector<float> v = bt::fill(n, bt::name_seed(name));
    // The rule is chosen once per tensor: the tables are large.
    float scale = 0.1f, offset = 0.0f;
    if (ends_with(name, "token_embedding.weight")) {
        scale = 1.0f;
    } else if (ends_with(name, "position_embedding.weight")) {
    } else if (ends_with(name, "norm1.weight") || ends_with(name, "norm2.weight") ||
               ends_with(name, "final_layer_norm.weight")) {
        scale = 0.2f, offset = 1.0f;
    } else if (ne.size() == 2) {
        scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(ne[0])));
    }
    for (float& x : v) x = offset + scale * x;
    return v;
}

using FillRule = std::function<std::vector<float>(const std::string&, const std::vector<int64_t>&)>;

// Allocates the runner's parameters on its back end and fills them by the rule (F16 or F32).
inline ggml_backend_buffer_t fill_runner(GGMLRunner& runner, const std::map<std::string, ggml_tensor*>& tensors,
                                         graph_test::RecordingManager* manager, const FillRule& rule = weight_values) {
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner.params_ctx, runner.runtime_backend);
    for (const auto& [name, t] : tensors) {
        std::vector<int64_t> ne;
        for (int i = 0; i < ggml_n_dims(t); ++i) ne.push_back(t->ne[i]);
        const auto v = rule(name, ne);
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> half(v.size());
            ggml_fp32_to_fp16_row(v.data(), half.data(), static_cast<int64_t>(v.size()));
            ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
        if (manager != nullptr) manager->registered.insert(t);
    }
    return buffer;
}

struct BufferFree {
    void operator()(ggml_backend_buffer_t b) const {
        if (b) ggml_backend_buffer_free(b);
    }
};
using BufferPtr = std::unique_ptr<ggml_backend_buffer, BufferFree>;

// One record of a golden file: its header words and its named value lists.
struct GoldenRecord {
    std::vector<std::string> header;
    std::string rest;  // the header text after the first `fixed` words
    std::map<std::string, std::vector<double>> values;
};

// Records start at lines whose first word is `record`; "<key> <n> <values>" lines belong to the last one.
inline std::vector<GoldenRecord> read_golden(const std::string& file, const std::string& record, size_t fixed) {
    std::vector<GoldenRecord> out;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/te/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == record) {
            GoldenRecord r;
            std::string word;
            for (size_t i = 0; i < fixed && ls >> word; ++i) r.header.push_back(word);
            std::getline(ls, r.rest);
            if (!r.rest.empty() && r.rest[0] == ' ') r.rest.erase(0, 1);
            out.push_back(std::move(r));
            continue;
        }
        size_t n = 0;
        ls >> n;
        std::vector<double> v(n);
        for (auto& x : v) ls >> x;
        if (!out.empty()) out.back().values[key] = std::move(v);
    }
    return out;
}

inline std::vector<float> as_float(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

}  // namespace clip_test
