// Test helpers of the Hunyuan Video autoencoder: the configuration with every width divided by 16,
// and blocks and runners whose parameters are filled like the PyTorch reference's
// (tools/gen_hunyuan_video_vae_goldens.py: the hash fill by full name, 3-D kernels scaled by
// 1/sqrt(in·kt·kh·kw), gammas unscaled).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/vae/hunyuan_video_vae.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/param_fill.h"
#include "support/wan_vae_test_util.h"

namespace hunyuan_test {

const std::string kPrefix = "first_stage_model";
// Its first record holds the fill's gain and bias scale.
inline const char* const kGolden = "hunyuan_video_vae_golden.txt";

// Every width of the published configuration divided by 16, two latent channels.
inline Hunyuan::HunyuanVideoVAEConfig tiny() {
    Hunyuan::HunyuanVideoVAEConfig c;
    c.latent_channels  = 2;
    c.encoder_channels = {8, 16, 32, 64, 64};
    c.decoder_channels = {64, 64, 32, 16, 8};
    return c;
}

// Weight tensor -> fan-in of every 3-D convolution in the tree.
inline std::map<const ggml_tensor*, int64_t> conv_fan_ins(GGMLBlock& root) {
    std::vector<GGMLBlock*> all;
    root.collect_blocks(all);
    std::map<const ggml_tensor*, int64_t> out;
    for (GGMLBlock* b : all) {
        auto* conv = dynamic_cast<Conv3d*>(b);
        if (conv == nullptr || conv->params.count("weight") == 0) continue;  // not initialised
        ggml_tensor* w = conv->params.at("weight");
        out[w]         = ggml_nelements(w) / conv->out_channels;
    }
    return out;
}

inline int64_t fan_in_of(const std::map<const ggml_tensor*, int64_t>& fans, const ggml_tensor* t) {
    auto it = fans.find(t);
    return it != fans.end() ? it->second : 0;
}

// Initialises a block tree in the graph's context and fills it like the reference (with the fill
// scale recorded in the golden file).
inline void fill_block(bt::Graph& g, GGMLBlock& block, const std::string& prefix, const char* golden = kGolden) {
    block.init(g.ctx(), {}, prefix);
    const std::map<const ggml_tensor*, int64_t> fans = conv_fan_ins(block);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    for (const auto& [name, t] : tensors) {
        bt::Graph::set(t, pf::param_values(t, name, wan_test::golden_fill(golden), fan_in_of(fans, t)));
    }
}

// A runner (encoder requested) whose parameters are filled like the reference's, in a CPU buffer,
// convolving with 32-bit inputs as the reference computes.
struct FilledHunyuan {
    FilledHunyuan(ggml_backend_t backend, const String2TensorStorage& storage,
                  const Hunyuan::HunyuanVideoVAEConfig& config = tiny())
        : manager(std::make_shared<graph_test::RecordingManager>()),
          vae(std::make_unique<Hunyuan::HunyuanVideoVAERunner>(backend, storage, kPrefix, false,
                                                               VERSION_HUNYUAN_VIDEO, config, manager)) {
        std::map<const ggml_tensor*, int64_t> fans = conv_fan_ins(vae->decoder);
        for (const auto& [t, f] : conv_fan_ins(vae->encoder)) fans[t] = f;
        vae->get_param_tensors(tensors);
        buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend);
        for (const auto& [name, t] : tensors) {
            manager->registered.insert(t);
            pf::fill_tensor(t, name, wan_test::golden_fill(kGolden), fan_in_of(fans, t));
        }
        vae->conv3d_direct = true;
    }
    ~FilledHunyuan() {
        vae.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
    }
    FilledHunyuan(const FilledHunyuan&)            = delete;
    FilledHunyuan& operator=(const FilledHunyuan&) = delete;

    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<Hunyuan::HunyuanVideoVAERunner> vae;
    std::map<std::string, ggml_tensor*> tensors;
    ggml_backend_buffer_t buffer = nullptr;
};

}  // namespace hunyuan_test
