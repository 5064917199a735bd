// Test helper for the Flux tests: the fixtures of tools/gen_flux_goldens.py (tests/data/flux/),
// "tensor <name> <ne...>" parameter lines and "value <name> <count> <values...>" records, with
// the catalogue of their parameters and the value records as engine tensors.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "model/common/block.h"
#include "support/block_test_util.h"

namespace flux_test {

struct Fixture {
    std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;  // in file order
    std::map<std::string, std::vector<float>> values;

    const std::vector<float>& value(const std::string& name) const {
        auto it = values.find(name);
        if (it == values.end()) {
            ADD_FAILURE() << "no record " << name;
            static const std::vector<float> none;
            return none;
        }
        return it->second;
    }
    // A record as an engine tensor of the given shape (dimension 0 first).
    sd::Tensor<float> tensor(const std::string& name, std::vector<int64_t> shape) const {
        return sd::Tensor<float>(std::move(shape), value(name));
    }
    // The catalogue of the parameters whose names start with `head`, F32.
    String2TensorStorage catalogue(const std::string& head = "") const {
        String2TensorStorage map;
        for (const auto& [name, ne] : tensors) {
            if (name.compare(0, head.size(), head) == 0) map[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
        }
        return map;
    }
};

inline Fixture read_fixture(const std::string& file) {
    Fixture f;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/flux/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind, name;
        ls >> kind >> name;
        if (kind == "tensor") {
            std::vector<int64_t> ne;
            int64_t d = 0;
            while (ls >> d) ne.push_back(d);
            f.tensors.emplace_back(name, ne);
        } else if (kind == "value") {
            size_t n = 0;
            ls >> n;
            std::vector<float> v(n);
            for (auto& e : v) ls >> e;
            f.values[name] = std::move(v);
        }
    }
    return f;
}

}  // namespace flux_test

#include "support/param_fill.h"

namespace flux_test {

// The parameter fill of tools/sdref/fill.py for every parameter of a block tree initialised in
// the graph harness's context (F16 tensors rounded on the way in).
inline void fill_block(bt::Graph& g, GGMLBlock& block, const std::string& prefix,
                       const String2TensorStorage& storage = {}) {
    block.init(g.ctx(), storage, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    for (auto& [name, t] : tensors) {
        std::vector<float> v = pf::hash_fill(ggml_nelements(t), name);
        const int dims       = ggml_n_dims(t);
        if (dims >= 2) {
            const float gain = static_cast<float>(1.0 / std::sqrt(static_cast<double>(ggml_nelements(t) / t->ne[dims - 1])));
            for (float& x : v) x *= gain;
        }
        bt::Graph::set(t, v);
    }
}

// The block's parameters (names and extents) as the fixture lists them under `head`.
inline void expect_same_tensors(GGMLBlock& block, const std::string& prefix, const Fixture& f, const std::string& head) {
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    size_t listed = 0;
    for (const auto& [name, ne] : f.tensors) {
        if (name.compare(0, head.size(), head) != 0) continue;
        ++listed;
        auto it = tensors.find(name);
        ASSERT_NE(it, tensors.end()) << "missing " << name;
        EXPECT_EQ(bt::extents(it->second), ne) << name;
    }
    EXPECT_EQ(tensors.size(), listed) << head;
}

// A graph input holding a fixture record, of the given extents.
inline ggml_tensor* input(bt::Graph& g, const Fixture& f, const std::string& name, const std::vector<int64_t>& ne) {
    ggml_tensor* t = g.new_tensor(GGML_TYPE_F32, ne);
    bt::Graph::set(t, f.value(name));
    return t;
}

inline ggml_tensor* input(bt::Graph& g, const std::vector<float>& values, const std::vector<int64_t>& ne) {
    ggml_tensor* t = g.new_tensor(GGML_TYPE_F32, ne);
    bt::Graph::set(t, values);
    return t;
}

}  // namespace flux_test
