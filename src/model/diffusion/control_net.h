// ControlNet: a copy of the UNet encoder (time and label embedding, input blocks, middle block)
// steered by a control picture. The hint encoder turns the [8w, 8h, 3, N] picture into a
// [w, h, model_channels, N] map added after the first convolution; one 1x1 zero convolution per
// encoder output and one after the middle block give the residuals the UNet adds to its skips and
// middle output (13 for the SD 1.x/2.x layouts, 10 for SDXL). The layout follows the base model's
// kind, not the file. The hint encoding is computed once and kept in the runner's cache under
// "controlnet.guided_hint" until reset_hint_cache (called after every sampling run).
// compute returns nothing when the graph run failed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/block.h"
#include "model_io/model_kind.h"

class ControlNetBlock : public GGMLBlock {
public:
    // model_channels other than 320 (time embedding 4x as wide) serve small test networks.
    explicit ControlNetBlock(SDVersion version = VERSION_SD1, int model_channels = 320);

    // x [w, h, in_channels, N], hint [8w, 8h, hint_channels, N] (unused when guided_hint is given),
    // timesteps [N]; context [context_dim, L, N or 1] and y [adm_in_channels, N or 1] may be null.
    // Returns the hint encoding, then the residuals in encoder order, the middle one last.
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* hint,
                                      ggml_tensor* guided_hint, ggml_tensor* timesteps, ggml_tensor* context,
                                      ggml_tensor* y);
    ggml_tensor* input_hint_block_forward(GGMLRunnerContext* ctx, ggml_tensor* hint, ggml_tensor* emb,
                                          ggml_tensor* context);
    ggml_tensor* resblock_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb);
    ggml_tensor* attention_layer_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                         ggml_tensor* context);

    SDVersion version;
    int in_channels                    = 4;
    int hint_channels                  = 3;
    int num_res_blocks                 = 2;
    std::vector<int> attention_resolutions = {4, 2, 1};
    std::vector<int> channel_mult          = {1, 2, 4, 4};
    std::vector<int> transformer_depth     = {1, 1, 1, 1};
    int time_embed_dim                 = 1280;
    int num_heads                      = 8;
    int num_head_channels              = -1;
    int context_dim                    = 768;
    bool use_linear_projection         = false;
    int model_channels                 = 320;
    int adm_in_channels                = 2816;

private:
    bool has_label_emb() const { return version >= VERSION_SDXL && version <= VERSION_SVD; }
    bool attention_at(int ds) const;
    std::pair<int64_t, int64_t> heads_for(int64_t channels) const;
};

class ControlNet : public GGMLRunner {
public:
    ControlNet(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, SDVersion version,
               const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
               int model_channels = 320);
    ~ControlNet() override;

    std::string describe() const override { return "control_net"; }

    // hint [8w, 8h, 3, 1] with values in 0..1; context and y may be empty.
    std::optional<std::vector<sd::Tensor<float>>> compute(int n_threads, const sd::Tensor<float>& x,
                                                          const sd::Tensor<float>& hint,
                                                          const sd::Tensor<float>& timesteps,
                                                          const sd::Tensor<float>& context,
                                                          const sd::Tensor<float>& y);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& hint,
                             const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context,
                             const sd::Tensor<float>& y);
    // Forgets the cached hint encoding and the residuals of the last run.
    void reset_hint_cache();

    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
        control_net.collect_param_tensors(tensors, prefix);
    }

    ControlNetBlock control_net;
    std::vector<ggml_tensor*> controls;
    ggml_tensor* guided_hint = nullptr;
    std::vector<sd::Tensor<float>> outputs;
    bool guided_hint_cached = false;
    std::string prefix;
};
