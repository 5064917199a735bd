// Test helpers of the LTX video autoencoder: the parameter fill of the PyTorch reference
// (tools/gen_ltx_vae_goldens.py: the hash fill scaled by gain/sqrt(fan-in) of the PyTorch shape,
// "std-of-means" = 1 + 0.5·hash, "timestep_scale_multiplier" = 1000), for blocks in a data-holding
// graph and for a runner whose parameters live in a CPU buffer.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/vae/ltx_vae.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"
#include "support/wan_vae_test_util.h"

namespace ltx_test {

const std::string kPrefix = "first_stage_model";

// The golden fill of one parameter (tools/gen_ltx_vae_goldens.py); fan_in 0 takes the tensor's own.
inline std::vector<float> golden_values(const std::string& name, const ggml_tensor* t, int64_t fan_in, pf::FillScale scale) {
    const int64_t n      = ggml_nelements(t);
    std::vector<float> v = pf::hash_fill(n, name);
    auto ends_with       = [&](const std::string& s) {
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (ends_with("std-of-means")) {
        for (float& x : v) x = 1.0f + 0.5f * x;
    } else if (ends_with("timestep_scale_multiplier")) {
        for (float& x : v) x = 1000.0f;
    } else if (ggml_n_dims(t) >= 2) {
        if (fan_in == 0) fan_in = n / t->ne[ggml_n_dims(t) - 1];
        const float gain = static_cast<float>(scale.gain / std::sqrt(static_cast<double>(fan_in)));
        for (float& x : v) x *= gain;
    } else if (ends_with(".bias")) {
        for (float& x : v) x *= static_cast<float>(scale.bias_scale);
    }
    return v;
}

// The fan-in of each 3-D kernel [kw, kh, kt, in·out] is in·kt·kh·kw.
inline std::map<const ggml_tensor*, int64_t> kernel_fan_ins(GGMLBlock& root) {
    std::map<const ggml_tensor*, int64_t> out;
    std::vector<GGMLBlock*> all;
    root.collect_blocks(all);
    for (GGMLBlock* b : all) {
        if (auto* conv = dynamic_cast<Conv3d*>(b)) {
            const ggml_tensor* w = conv->params.at("weight");
            out[w]               = ggml_nelements(w) / conv->out_channels;
        }
    }
    return out;
}

// A block built in a data-holding graph, its parameters filled like the reference's.
inline void init_golden_block(bt::Graph& g, GGMLBlock& block, const std::string& prefix, pf::FillScale scale) {
    block.init(g.ctx(), {}, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    const auto fan_ins = kernel_fan_ins(block);
    for (auto& [name, t] : tensors) {
        auto it = fan_ins.find(t);
        bt::Graph::set(t, golden_values(name, t, it == fan_ins.end() ? 0 : it->second,
                                        scale));
    }
}

// A runner whose parameters live in a CPU buffer, filled like the reference's.
struct FilledLTX {
    FilledLTX(ggml_backend_t backend, const String2TensorStorage& storage, pf::FillScale scale, bool decode_only = false,
              std::shared_ptr<graph_test::RecordingManager> recording = nullptr)
        : manager(recording ? std::move(recording) : std::make_shared<graph_test::RecordingManager>()),
          vae(std::make_unique<LTXVideoVAE>(backend, storage, kPrefix, decode_only, VERSION_LTXAV, manager)) {
        std::map<std::string, ggml_tensor*> tensors;
        vae->get_param_tensors(tensors);
        const auto fan_ins = kernel_fan_ins(vae->model);
        buffer             = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend);
        for (const auto& [name, t] : tensors) {
            manager->registered.insert(t);
            auto it = fan_ins.find(t);
            std::vector<float> v =
                golden_values(name, t, it == fan_ins.end() ? 0 : it->second, scale);
            if (t->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(v.size());
                ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
                ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
            } else {
                ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
            }
        }
    }
    ~FilledLTX() {
        vae.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
    }
    FilledLTX(const FilledLTX&)            = delete;
    FilledLTX& operator=(const FilledLTX&) = delete;

    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<LTXVideoVAE> vae;
    ggml_backend_buffer_t buffer = nullptr;
};

}  // namespace ltx_test
