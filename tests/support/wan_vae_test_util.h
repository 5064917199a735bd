// Test helpers of the Wan autoencoder: catalogues read from the published name lists
// (tests/data/vae/wan_names_*.txt, PyTorch extents reversed; 5-D convolution kernels folded as the
// safetensors reader folds them), a runner whose parameters are filled like the PyTorch reference
// (tools/sdref/wan_vae.py: 1/sqrt(fan-in) of the PyTorch shape, RMS gammas flat and unscaled), and
// the comparison against its golden records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/vae/wan_vae.h"
#include "support/block_test_util.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"

namespace wan_test {

const std::string kVaePrefix = "first_stage_model";

// A data file: a bare name is one of tests/data/vae, a path is relative to tests/data.
inline std::string vae_data_file(const std::string& file) {
    return file.find('/') == std::string::npos ? "vae/" + file : file;
}

// name -> extents (fastest first) of a name list.
inline std::map<std::string, std::vector<int64_t>> published_names(const std::string& file) {
    std::map<std::string, std::vector<int64_t>> out;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/" + vae_data_file(file));
    EXPECT_TRUE(in.good()) << file;
    std::string name, extents;
    while (in >> name >> extents) {
        std::vector<int64_t> ne;
        std::stringstream ss(extents);
        for (std::string part; std::getline(ss, part, ',');) ne.push_back(std::stoll(part));
        out[name] = ne;
    }
    return out;
}

// Five extents fold the last two into one, as the model readers store a 3-D convolution kernel.
inline std::vector<int64_t> folded(std::vector<int64_t> ne) {
    if (ne.size() == 5) {
        ne[3] *= ne[4];
        ne.pop_back();
    }
    return ne;
}

inline String2TensorStorage catalogue(const std::string& file) {
    String2TensorStorage storage;
    for (const auto& [name, ne] : published_names(file)) {
        storage[name] = bt::storage_entry(name, ne.size() >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32, folded(ne));
    }
    return storage;
}

inline const std::vector<float>& golden(const std::string& file, const std::string& name) {
    static std::map<std::string, std::map<std::string, std::vector<float>>> tables;
    auto it = tables.find(file);
    if (it == tables.end()) it = tables.emplace(file, load_golden_records<float>(vae_data_file(file))).first;
    static const std::vector<float> none;
    auto rec = it->second.find(name);
    if (rec == it->second.end()) {
        ADD_FAILURE() << "no golden record " << name << " in " << file;
        return none;
    }
    return rec->second;
}

inline pf::FillScale golden_fill(const std::string& file) {
    const std::vector<float>& v = golden(file, "fill_gain_bias");
    return v.size() == 2 ? pf::FillScale{v[0], v[1]} : pf::FillScale{2.0, 0.1};
}

// Largest difference within tol of the largest golden magnitude.
inline void expect_close(const sd::Tensor<float>& got, const std::string& file, const std::string& name, float tol) {
    const std::vector<float>& want = golden(file, name);
    ASSERT_EQ(got.values().size(), want.size()) << name;
    float scale = 0.0f, worst = 0.0f;
    for (float w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got.values()[i] - want[i]));
    EXPECT_LE(worst, tol * scale) << name << ": largest difference " << worst << " of " << scale;
}

inline sd::Tensor<float> filled(std::vector<int64_t> shape, double seed) {
    const int64_t n = sd::numel(shape);
    return sd::Tensor<float>(std::move(shape), bt::fill(n, seed));
}

// A runner with its parameters in a CPU buffer, filled like the reference's.
struct FilledWan {
    FilledWan(ggml_backend_t backend, SDVersion version, const String2TensorStorage& storage, pf::FillScale scale,
              const WAN::WanVAEConfig* config = nullptr, bool decode_only = false)
        : manager(std::make_shared<graph_test::RecordingManager>()) {
        if (config != nullptr) {
            vae = std::make_unique<WAN::WanVAERunner>(backend, storage, kVaePrefix, decode_only, version, *config, manager);
        } else {
            vae = std::make_unique<WAN::WanVAERunner>(backend, storage, kVaePrefix, decode_only, version, manager);
        }
        // The fan-in of a 3-D kernel [kw, kh, kt, in·out] is in·kt·kh·kw.
        std::map<ggml_tensor*, int64_t> outputs;
        std::vector<GGMLBlock*> all;
        vae->model.collect_blocks(all);
        for (GGMLBlock* b : all) {
            if (auto* conv = dynamic_cast<WAN::CausalConv3d*>(b)) outputs[conv->params.at("weight")] = conv->out_channels;
        }
        std::map<std::string, ggml_tensor*> tensors;
        vae->get_param_tensors(tensors);
        buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend);
        for (const auto& [name, t] : tensors) {
            manager->registered.insert(t);
            if (name.size() > 5 && name.compare(name.size() - 5, 5, "gamma") == 0) {
                const std::vector<float> v = pf::hash_fill(ggml_nelements(t), name);
                ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
                continue;
            }
            auto it = outputs.find(t);
            pf::fill_tensor(t, name, scale, it != outputs.end() ? ggml_nelements(t) / it->second : 0);
        }
    }
    ~FilledWan() {
        vae.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
    }
    FilledWan(const FilledWan&)            = delete;
    FilledWan& operator=(const FilledWan&) = delete;

    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<WAN::WanVAERunner> vae;
    ggml_backend_buffer_t buffer = nullptr;
};

}  // namespace wan_test
