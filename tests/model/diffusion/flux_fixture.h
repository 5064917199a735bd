// Test helper for the Flux tests: the fixtures of tools/gen_flux_goldens.py (tests/data/flux/),
// "tensor <name> <ne...>" parameter lines and "value <name> <count> <values...>" records, with
// the catalogue of their parameters and the value records as engine tensors.
#pragma once

#include <gtest/gtest.h>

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
