// UNetModelRunner: the denoising network of the Stable Diffusion 1.x, 2.x, XL and SVD kinds
// behind the diffusion-runner interface. The constructor detects the configuration from the kind and the
// catalogue (detect_unet_config), builds the block tree and creates its parameter headers in the
// runner's parameter context (the residency manager makes them resident when a graph runs).
// compute builds a new graph per call and returns the output with x's rank, or an empty tensor
// when the graph run failed. Missing x or timesteps or another family record stop the process
// through the tensor library's assertion; the constructor throws std::invalid_argument for
// layouts the tree does not build (motion modules). Image-prompt tokens reach the
// cross-attentions that carry image-prompt projections through the graph context.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "model/diffusion/model.h"
#include "model/diffusion/unet_config.h"
#include "model/diffusion/unet_model.h"

class UNetModelRunner : public DiffusionModelRunner {
public:
    UNetModelRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                    SDVersion version, const std::shared_ptr<DeviceResidencyManager>& manager);
    ~UNetModelRunner() override = default;

    std::string describe() const override { return "unet"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    // Not for the video kinds, whose dimension 3 holds the frames of one video.
    bool takes_sample_batch() const override;

    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                              const sd::Tensor<float>& y, int num_video_frames, const TensorFList& controls,
                              float control_strength, const sd::Tensor<float>& ip_tokens, float ip_scale);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                             const sd::Tensor<float>& y, int num_video_frames, const TensorFList& controls,
                             float control_strength, const sd::Tensor<float>& ip_tokens, float ip_scale);

    using GGMLRunner::compute;

    UNetConfig config;
    UnetModelBlock unet;
};
