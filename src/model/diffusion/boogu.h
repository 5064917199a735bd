// Boogu::BooguImageRunner: the denoising network of Boogu Image. The caption and the timestep (seen
// as 1 − t) are embedded; text, picture and reference tokens each pass their own refiners; double-
// stream layers run the image stream (references, then the picture) beside the text stream with a
// joint attention; single-stream layers finish on text + image. The prediction is the negated
// output. Hyper-parameters are read from the catalogue at construction (debug line
// "boogu_image: ..."); widths the rotary table or the heads cannot serve are refused there with
// std::invalid_argument. Each compute builds a graph from host-made position ids and rotary table.
// Failures: an empty result (logged) for a failed graph; missing x or timesteps, an x of several
// pictures and an empty context stop the process through the tensor library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/rope.h"
#include "model/diffusion/boogu_blocks.h"
#include "model/diffusion/model.h"

namespace Boogu {

struct BooguImageParams {
    int32_t patch_size               = 2;
    int64_t in_channels              = 16;
    int64_t out_channels             = 16;
    int64_t hidden_size              = 3360;
    int64_t num_layers               = 32;
    int64_t num_double_stream_layers = 8;
    int64_t num_refiner_layers       = 2;
    int64_t num_heads                = 28;
    int64_t num_kv_heads             = 7;
    int64_t head_dim                 = 120;  // as detected; the blocks use hidden_size / num_heads
    int64_t multiple_of              = 256;
    int64_t cap_feat_dim             = 4096;
    int64_t adaln_dim                = 1024;
    int32_t rope_theta               = 10000;
    float timestep_scale             = 1000.0f;
    float norm_eps                   = 1e-5f;
    std::vector<int32_t> axes_dim    = {40, 40, 40};
    int64_t rope_dim                 = 120;
};

// Widths from the tensor extents, layer counts from the block indices; logged at debug level.
BooguImageParams detect_boogu_image_params(const String2TensorStorage& tensor_storage_map, const std::string& prefix);
// Throws std::invalid_argument with the reason when the network cannot run on these widths: a head
// width that is not a multiple of 3 or whose thirds are odd (the rotary axes would not cover the
// heads), heads that do not divide the hidden width or cannot share the key/value heads.
void check_boogu_image_params(const BooguImageParams& params);

// Position ids of one call, text then references then the picture: text token i (i, i, i); each
// grid of ceil(size / p) patches (o, row, column) with o = text length, advanced by max(h, w) after
// each reference. Each grid becomes a wrap-around region when regions is given.
Rope::Ids boogu_image_position_ids(int64_t text_length, const Rope::RefSizes& references, int64_t width,
                                   int64_t height, int patch, Rope::CircularPositions* regions = nullptr);

class BooguImageModel : public GGMLBlock {
public:
    explicit BooguImageModel(const BooguImageParams& params);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [W, H, C, 1], timesteps [1] (0..1), context [cap_feat_dim, T, 1], pe [2, 2, rope_dim/2, tokens]
    // of text, references and picture, refs [W_r, H_r, C, 1] -> the prediction [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, const std::vector<ggml_tensor*>& refs);

    BooguImageParams params;
};

class BooguImageRunner : public DiffusionModelRunner {
public:
    BooguImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                     SDVersion version, const std::shared_ptr<DeviceResidencyManager>& manager);
    ~BooguImageRunner() override = default;

    std::string describe() const override { return "boogu_image"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const TensorFList& ref_latents);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const TensorFList& ref_latents);

    using GGMLRunner::compute;

    BooguImageParams params;
    BooguImageModel model;
    std::vector<float> pe_vec;
};

}  // namespace Boogu
