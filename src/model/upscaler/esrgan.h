// ESRGAN: the residual-in-residual dense network (RRDBNet) of the picture upscaler as a model
// runner. Scale (1, 2 or 4) and depth are read from the model file's tensor names; every other
// width is fixed, so a file with other widths is refused when its tensors are checked against the
// network's shapes. The graph carries cut marks after the prelude, every RRDB block, the body, each
// upsampling and the end, so the runtime may run it in segments within a memory budget.
// Parameters live in the runner's parameter context and are filled by the residency manager.
// Detection never fails; construction refuses a depth the catalogue cannot hold; a failed run
// answers an empty tensor (the status is the runner's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/block.h"

struct ESRGANConfig {
    int32_t scale       = 4;   // detected: 1, 2 or 4
    int32_t num_block   = 23;  // detected
    int32_t num_in_ch   = 3;
    int32_t num_out_ch  = 3;
    int32_t num_feat    = 64;
    int32_t num_grow_ch = 32;
};

// Scale from conv_up1 / conv_up2, depth from the highest "body.<i>." index plus one; the defaults
// stand when nothing recognisable is found.
ESRGANConfig detect_esrgan_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

// Five 3x3 convolutions, each seeing x followed by the outputs of the ones before it:
// x [W, H, F, N] -> x + 0.2 · conv5(...).
class ResidualDenseBlock : public GGMLBlock {
public:
    ResidualDenseBlock(int num_feat, int num_grow_ch);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// x -> x + 0.2 · rdb3(rdb2(rdb1(x))).
class RRDB : public GGMLBlock {
public:
    RRDB(int num_feat, int num_grow_ch);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// [W, H, num_in_ch, N] -> [scale·W, scale·H, num_out_ch, N]; no input normalisation, no clamping.
class RRDBNet : public GGMLBlock {
public:
    explicit RRDBNet(const ESRGANConfig& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    ESRGANConfig config;
};

class ESRGAN : public GGMLRunner {
public:
    // Throws std::invalid_argument when the detected depth exceeds BlockLimit::kESRGAN or is more
    // than the catalogue's tensors can hold (30 per block).
    ESRGAN(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
           const std::shared_ptr<DeviceResidencyManager>& manager);
    ~ESRGAN() override;

    std::string describe() const override { return "esrgan"; }

    // x [W, H, num_in_ch, N] -> [scale·W, scale·H, num_out_ch, N]; empty when the run failed.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x);

    int scale() const { return config.scale; }

    ESRGANConfig config;
    std::unique_ptr<RRDBNet> rrdb_net;
};
