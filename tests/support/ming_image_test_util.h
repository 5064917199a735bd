// Test helpers of Ming-Image: the small network configuration of the PyTorch goldens
// (tools/gen_ming_image_goldens.py), the catalogue of a block tree, and the text encoder at the
// reduced widths of tools/gen_ming_image_te_goldens.py on a CPU back end, filled by name.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "model/diffusion/ming_image.h"
#include "model/te/ming_image_te.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"

namespace ming_test {

inline const std::string kTePrefix = "text_encoders.llm";

// Width 256 (heads of 128), 1 refiner of each kind, 2 layers, caption width 40, 4 latent channels.
inline MingImage::MingImageConfig small_network_config(bool separate, int64_t kv_heads) {
    MingImage::MingImageConfig c;
    c.hidden_size        = 256;
    c.in_channels        = 4;
    c.out_channels       = 4;
    c.num_layers         = 2;
    c.num_refiner_layers = 1;
    c.num_heads          = 2;
    c.num_kv_heads       = kv_heads;
    c.cap_feat_dim       = 40;
    c.separate_qkv       = separate;
    return c;
}

// Parameter tensors as a model file lists them (F32 entries).
inline String2TensorStorage tensor_catalogue(const std::map<std::string, ggml_tensor*>& tensors) {
    String2TensorStorage map;
    for (const auto& [name, t] : tensors) map[name] = bt::storage_entry(name, GGML_TYPE_F32, bt::extents(t));
    return map;
}

inline String2TensorStorage block_catalogue(GGMLBlock& block, const std::string& prefix) {
    bt::Graph g(size_t{64} << 20);
    block.init(g.ctx(), {}, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    return tensor_catalogue(tensors);
}

// A runner on a CPU back end with its parameters filled by name.
template <typename Runner>
struct FilledMingRunner {
    template <typename Make, typename Collect>
    FilledMingRunner(Make make, Collect collect)
        : backend(graph_test::make_cpu_backend()), manager(std::make_shared<graph_test::RecordingManager>()) {
        runner = make(backend.get(), manager);
        collect(*runner, tensors);
        buffer = pf::fill_params(runner->params_ctx, backend.get(), tensors, *manager);
    }
    ~FilledMingRunner() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
    }
    FilledMingRunner(const FilledMingRunner&)            = delete;
    FilledMingRunner& operator=(const FilledMingRunner&) = delete;
    String2TensorStorage catalogue() const { return tensor_catalogue(tensors); }

    graph_test::BackendPtr backend;
    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<Runner> runner;
    std::map<std::string, ggml_tensor*> tensors;
    ggml_backend_buffer_t buffer = nullptr;
};

// The network of a catalogue under "model.diffusion_model".
struct NetworkRunner : FilledMingRunner<MingImage::MingImageRunner> {
    explicit NetworkRunner(const String2TensorStorage& map)
        : FilledMingRunner(
              [&](ggml_backend_t b, const std::shared_ptr<graph_test::RecordingManager>& m) {
                  return std::make_unique<MingImage::MingImageRunner>(b, map, "model.diffusion_model", m);
              },
              [](MingImage::MingImageRunner& r, std::map<std::string, ggml_tensor*>& t) {
                  r.collect_param_tensors(t, "model.diffusion_model");
              }) {}
};

// Backbone 20 x 128 (2 heads, 1 key/value head, 16 experts of 16), connector 28 x 128 (1 head),
// caption width 40, condition width 256 (the small networks of the network tests).
inline MingImageTE::MingImageTextConfig reduced_config() {
    MingImageTE::MingImageTextConfig c;
    c.backbone                       = LLM::preset_config(LLM::LLMArch::BAILING_MOE);
    c.backbone.num_layers            = 20;
    c.backbone.hidden_size           = 128;
    c.backbone.intermediate_size     = 64;
    c.backbone.num_heads             = 2;
    c.backbone.num_kv_heads          = 1;
    c.backbone.num_experts           = 16;
    c.backbone.num_experts_per_tok   = 2;
    c.backbone.moe_intermediate_size = 16;
    c.backbone.num_shared_experts    = 1;
    c.backbone.first_k_dense_replace = 1;
    c.connector                      = LLM::preset_config(LLM::LLMArch::QWEN2);
    c.connector.num_layers           = 28;
    c.connector.hidden_size          = 128;
    c.connector.intermediate_size    = 64;
    c.connector.num_heads            = 1;
    c.connector.num_kv_heads         = 1;
    c.caption_dim                    = 40;
    c.diffusion_dim                  = 256;
    return c;
}

struct ReducedTextRunner : FilledMingRunner<MingImageTE::MingImageTextRunner> {
    ReducedTextRunner()
        : FilledMingRunner(
              [](ggml_backend_t b, const std::shared_ptr<graph_test::RecordingManager>& m) {
                  return std::make_unique<MingImageTE::MingImageTextRunner>(b, String2TensorStorage{}, kTePrefix, m,
                                                                           reduced_config());
              },
              [](MingImageTE::MingImageTextRunner& r, std::map<std::string, ggml_tensor*>& t) {
                  r.get_param_tensors(t);
              }) {}
};

}  // namespace ming_test
