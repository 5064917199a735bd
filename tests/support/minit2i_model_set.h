// Test helper: a tiny MiniT2I model set as one GGUF file under the real tensor names: a T5 encoder
// of one block, 32 wide with one 64-wide head (the published vocabulary rows), and the network
// under "model.diffusion_model.model.net" (patch 16, bottleneck 16, picture and text 64 wide with
// one head of 64, text input 32, one text and one double block). No autoencoder: the kind draws
// pixels. Values as in sd1_model_set.h; matrices F16.
#pragma once

#include <string>
#include <vector>

#include "model/diffusion/minit2i.h"
#include "model/te/t5.h"
#include "support/sd1_model_set.h"

namespace minit2i_set {

using sd1_set::TensorSpec;

inline MiniT2I::MiniT2IConfig network_config() {
    MiniT2I::MiniT2IConfig c;
    c.patch_size = 16, c.in_channels = 3, c.bottleneck_dim = 16, c.hidden_size = 64, c.txt_hidden_size = 64;
    c.txt_in_dim = 32, c.cond_dim = 32, c.num_heads = 1, c.head_dim = 64, c.txt_blocks = 1, c.double_blocks = 1;
    return c;
}

inline std::vector<TensorSpec> model_tensors() {
    T5Config t5c;
    t5c.num_layers = 1, t5c.model_dim = 32, t5c.inner_dim = 64, t5c.ff_dim = 64, t5c.num_heads = 1;
    t5c.vocab_size = 32128;
    T5 t5(t5c);
    std::vector<TensorSpec> out = sd1_set::block_tensor_specs(t5, "text_encoders.t5xxl.transformer");
    MiniT2I::MMJiT net(network_config());
    for (const auto& t : sd1_set::block_tensor_specs(net, "model.diffusion_model.model.net", GGML_TYPE_F16)) {
        out.push_back(t);
    }
    return out;
}

inline bool write_single_file(const std::string& path) { return sd1_set::write_single_file(path, model_tensors()); }

}  // namespace minit2i_set
