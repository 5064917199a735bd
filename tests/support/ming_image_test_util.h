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

using bt::block_catalogue;
using bt::tensor_catalogue;

// A runner on a CPU back end with its parameters filled by name.
template <typename Runner>
struct FilledMingRunner : pf::OwnedFilledRunner<Runner> {
    template <typename Make, typename Collect>
    FilledMingRunner(Make make, Collect collect) : pf::OwnedFilledRunner<Runner>(make, collect) {}
    String2TensorStorage catalogue() const { return tensor_catalogue(this->tensors); }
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
