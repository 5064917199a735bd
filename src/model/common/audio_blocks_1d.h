// One-dimensional blocks of the audio waveform generators: 1-D convolution and transposed
// convolution, the Snake-beta activation and the anti-aliased activation around it (up-sample by 2
// through a learned filter, Snake-beta, low-pass filter and down-sample by 2), with the filter
// up-sampling and replicate padding they are made of and the residual step of the AMP blocks.
// Signals are [T, ch, N] or [T, ch, 1, 1], time fastest. The checks are invariants of the graph
// being built (they stop the process with the condition text); nothing here reads user input.
#pragma once

#include <cstdint>
#include <string>

#include "ggml-backend.h"
#include "ggml.h"
#include "model/common/block.h"

namespace LTXV {

// The type a half-precision weight is created with: the catalogue's type for the full name (its
// conversion type when set), BF16 read as F16; F16 when the name is absent.
ggml_type audio_weight_type(const String2TensorStorage& tensor_storage_map, const std::string& name);

// The settings both 1-D convolutions hold.
class Conv1DShape : public UnaryBlock {
public:
    Conv1DShape(int64_t in_channels, int64_t out_channels, int kernel_size, int stride = 1, int padding = 0,
                int dilation = 1, bool bias = true);

    int64_t in_channels;
    int64_t out_channels;
    int kernel_size;
    int stride;
    int padding;
    int dilation;
    bool bias;
};

// "weight" [kernel, in, out] (catalogue type), "bias" F32 [out]. Output length
// (T + 2·padding − dilation·(kernel − 1) − 1) / stride + 1; activations are unfolded in F32.
class Conv1D : public Conv1DShape {
public:
    using Conv1DShape::Conv1DShape;
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "weight" F32 [kernel, out, in] whatever the file stores, "bias" F32 [out]. Output length
// (T − 1)·stride + kernel − 2·padding; dilation must be 1.
class ConvTranspose1D : public Conv1DShape {
public:
    using Conv1DShape::Conv1DShape;
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// y = x + sin²(exp(alpha)·x) / (exp(beta) + eps), per channel; "alpha" and "beta" F32 [channels].
class SnakeBeta1D : public UnaryBlock {
public:
    SnakeBeta1D(int64_t channels, float eps = 1e-9f);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t channels;
    float eps;
};

// Anti-aliased Snake-beta: up-sample by 2 with "upsample.filter" (F32 [12, 1, 1]), the child
// "act", low-pass and down-sample by 2 with "downsample.lowpass.filter" ([12, 1, 1], catalogue
// type). One filter of each kind serves every channel; T samples in, T out.
class Activation1D : public GGMLBlock {
public:
    explicit Activation1D(int64_t channels);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t channels;
    int up_ratio         = 2;
    int down_ratio       = 2;
    int up_kernel_size   = 12;
    int down_kernel_size = 12;
};

// x with its first sample repeated `left` times before it and its last `right` times after it.
ggml_tensor* replicate_pad_1d(ggml_context* ctx, ggml_tensor* x, int left, int right);

// Per-channel transposed convolution of x [n, ch, 1, 1] at stride `ratio` with one shared filter
// of K taps, times `ratio`: K + ratio·(n − 1) samples, as a zero-stuffed signal correlated with the
// reversed filter.
ggml_tensor* upsample_1d_with_filter(ggml_context* ctx, ggml_tensor* x, ggml_tensor* filter, int ratio);

// x repeated to the four extents; half-precision tensors go through F32 on Vulkan back ends.
ggml_tensor* repeat_on_backend(ggml_backend_t backend, ggml_context* ctx, ggml_tensor* x, int64_t ne0, int64_t ne1,
                               int64_t ne2, int64_t ne3);

// One step of an AMP residual block: x + second(act_b(first(act_a(x)))).
ggml_tensor* amp_residual_step(GGMLRunnerContext* ctx, ggml_tensor* x, Activation1D& act_a, UnaryBlock& first,
                               Activation1D& act_b, UnaryBlock& second);

// Bytes of the parameters of the block tree.
int64_t block_param_bytes(const GGMLBlock& block);

}  // namespace LTXV
