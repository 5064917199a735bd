// Shared helpers of the transformer-family block tests: golden tables by file, flattened position
// ids, the rotary table as a graph input, and the offload cuts a graph marks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "model/common/rope.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"

namespace dit_golden {

// The record `name` of the float golden file `path` (below tests/data), loaded once per file.
inline const std::vector<float>& record(const std::string& path, const std::string& name) {
    static std::map<std::string, std::map<std::string, std::vector<float>>> tables;
    auto it = tables.find(path);
    if (it == tables.end()) it = tables.emplace(path, load_golden_records<float>(path)).first;
    return golden_record(it->second, name);
}

// The catalogue of the records "<head><tensor name>" of `path` (each holding the tensor's extents):
// four-dimensional tensors as `conv_type`, the others as F32.
inline String2TensorStorage record_catalogue(const std::string& path, const std::string& head,
                                             ggml_type conv_type = GGML_TYPE_F16) {
    String2TensorStorage map;
    for (const auto& [key, ne] : load_golden_records<float>(path)) {
        if (key.rfind(head, 0) != 0) continue;
        const std::string name = key.substr(head.size());
        map[name] = bt::storage_entry(name, ne.size() == 4 ? conv_type : GGML_TYPE_F32,
                                      std::vector<int64_t>(ne.begin(), ne.end()));
    }
    return map;
}

// Every collected parameter is a catalogue entry with the entry's extents, and none is missing.
inline void expect_catalogue_params(const std::map<std::string, ggml_tensor*>& tensors,
                                    const String2TensorStorage& storage) {
    EXPECT_EQ(tensors.size(), storage.size());
    for (const auto& [name, t] : tensors) {
        auto it = storage.find(name);
        ASSERT_NE(it, storage.end()) << name;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t->ne[i], it->second.ne[i] > 0 ? it->second.ne[i] : 1) << name;
    }
}

// The position ids row after row.
inline std::vector<float> flat_ids(const Rope::Ids& ids) {
    std::vector<float> v;
    for (const auto& row : ids) v.insert(v.end(), row.begin(), row.end());
    return v;
}

// The rotary table of `ids` (one theta for every axis) as a graph input: [2, 2, rot_dim / 2, S] for
// the matrix layout, [rot_dim, 1, S, 2] for the planes layout.
inline ggml_tensor* rotary_input(bt::Graph& g, const Rope::Ids& ids, float theta, const std::vector<int>& axes,
                                 Rope::TableLayout layout = Rope::TableLayout::MATRIX) {
    int64_t sum = 0;
    for (int a : axes) sum += a;
    const std::vector<float> v = Rope::build_embedding(ids, 1, std::vector<float>(axes.size(), theta), axes, layout);
    const int64_t s            = static_cast<int64_t>(ids.size());
    ggml_tensor* t = g.new_tensor(GGML_TYPE_F32, layout == Rope::TableLayout::PLANES ? std::vector<int64_t>{sum, 1, s, 2}
                                                                                      : std::vector<int64_t>{2, 2, sum / 2, s});
    bt::Graph::set(t, v);
    return t;
}

// The names of the runner cuts ("ggml_runner_cut:<name>|") in the graph of `out`; views of a cut
// tensor carry its name with a suffix and are left out.
inline std::set<std::string> graph_cuts(ggml_context* ctx, ggml_tensor* out) {
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 20000, false);
    ggml_build_forward_expand(gf, out);
    std::set<std::string> cuts;
    const std::string mark = "ggml_runner_cut:";
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const std::string name = ggml_get_name(ggml_graph_node(gf, i));
        if (name.rfind(mark, 0) == 0 && name.back() == '|') cuts.insert(name.substr(mark.size()));
    }
    return cuts;
}

}  // namespace dit_golden
