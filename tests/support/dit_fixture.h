// Test helper for the transformer networks' fixtures (tools/gen_mmdit_goldens.py,
// tools/gen_pixart_goldens.py): a tensor list "name ne0 ne1 ..." in file order, records
// "@name count values..." and comments "# ...". Also the parameter fill of those scripts
// (fill(n, name_seed(name)) times a scale, F16 tensors rounded) for a runner's CPU buffer.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "ggml-backend.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"

namespace dit_test {

struct Fixture {
    std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
    std::map<std::string, std::vector<float>> records;
    std::vector<std::string> comments;

    const std::vector<float>& record(const std::string& name) const {
        auto it = records.find(name);
        if (it == records.end()) {
            ADD_FAILURE() << "no record " << name;
            static const std::vector<float> empty;
            return empty;
        }
        return it->second;
    }
    String2TensorStorage catalogue(ggml_type type = GGML_TYPE_F32) const {
        String2TensorStorage map;
        for (const auto& [name, ne] : tensors) map[name] = bt::storage_entry(name, type, ne);
        return map;
    }
};

inline Fixture read_fixture(const std::string& path) {
    Fixture f;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/" + path);
    EXPECT_TRUE(in.good()) << "missing fixture " << path;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            f.comments.push_back(line);
            continue;
        }
        std::istringstream ls(line);
        std::string name;
        ls >> name;
        if (name[0] == '@') {
            size_t n = 0;
            ls >> n;
            std::vector<float> v(n);
            for (auto& e : v) ls >> e;
            f.records[name.substr(1)] = std::move(v);
            continue;
        }
        std::vector<int64_t> ne;
        int64_t d = 0;
        while (ls >> d) ne.push_back(d);
        f.tensors.emplace_back(name, ne);
    }
    return f;
}

inline std::vector<float> scaled_fill(int64_t n, const std::string& name, float scale) {
    std::vector<float> v = bt::fill(n, bt::name_seed(name));
    for (auto& e : v) e *= scale;
    return v;
}

inline void upload(ggml_tensor* t, const std::vector<float>& v) {
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
        ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
    } else {
        ASSERT_EQ(t->type, GGML_TYPE_F32);
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
}

// The runner's parameters are exactly the fixture's tensors, with the same extents.
template <typename Runner>
void expect_same_tensors(Runner& runner, const Fixture& fixture, const std::string& prefix) {
    std::map<std::string, ggml_tensor*> tensors;
    runner.collect_param_tensors(tensors, prefix);
    EXPECT_EQ(tensors.size(), fixture.tensors.size());
    for (const auto& [name, ne] : fixture.tensors) {
        auto it = tensors.find(name);
        if (it == tensors.end()) {
            ADD_FAILURE() << "the network has no " << name;
            continue;
        }
        std::vector<int64_t> got = bt::extents(it->second);
        std::vector<int64_t> want = ne;
        while (want.size() > 1 && want.back() == 1) want.pop_back();
        EXPECT_EQ(got, want) << name;
    }
}

// Allocates a runner's parameters on `backend` and fills them by name; the caller frees the buffer.
template <typename Runner>
ggml_backend_buffer_t fill_runner(Runner& runner, ggml_backend_t backend, graph_test::RecordingManager& manager,
                                  const std::string& prefix, float scale) {
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner.params_ctx, backend);
    std::map<std::string, ggml_tensor*> tensors;
    runner.collect_param_tensors(tensors, prefix);
    for (auto& [name, t] : tensors) {
        upload(t, scaled_fill(ggml_nelements(t), name, scale));
        manager.registered.insert(t);
    }
    return buffer;
}

// A block tree initialised in a data-holding graph context, filled by name like the fixtures.
inline void init_scaled(bt::Graph& g, GGMLBlock& block, const std::string& prefix, float scale,
                        const String2TensorStorage& storage = {}) {
    block.init(g.ctx(), storage, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    for (auto& [name, t] : tensors) bt::Graph::set(t, scaled_fill(ggml_nelements(t), name, scale));
}

// A value tensor of fill(n, seed) times scale.
inline sd::Tensor<float> value(std::vector<int64_t> shape, double seed, float scale = 0.25f) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> v = bt::fill(n, seed);
    for (auto& e : v) e *= scale;
    return sd::Tensor<float>(shape, v);
}

}  // namespace dit_test
