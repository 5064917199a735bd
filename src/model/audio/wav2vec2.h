// Wav2Vec2::Wav2Vec2ModelRunner: the Wav2Vec2 speech encoder that turns a mono 16 kHz waveform into
// the hidden states of every encoder layer, one 1024- or 768-wide vector per 20 ms frame. Seven
// 1-D convolutions make 512-channel frames (one per 320 samples), a projection lifts them to the
// model width, a weight-normalised grouped convolution adds relative positions, and a Transformer
// encoder of 12 (base) or 24 (large) layers follows. The layout is chosen from the width of
// "encoder.layer_norm.bias" under the prefix: base is post-norm with a group-normalised first
// convolution and no convolution bias, large is pre-norm with layer-normalised convolutions.
// The runner refuses a file whose positional-convolution weights are missing or misshapen
// (std::runtime_error) and a waveform shorter than one frame (logged, empty result); an empty
// waveform stops the process through the tensor library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/block.h"

namespace Wav2Vec2 {

struct Wav2Vec2Config {
    int64_t embed_dim             = 1024;
    int64_t conv_dim              = 512;
    int32_t num_heads             = 16;
    int32_t num_layers            = 24;
    std::string feat_extract_norm = "layer";  // "layer" or "group"
    bool conv_bias                = true;
    bool stable_layer_norm        = true;  // pre-norm layers and a final norm after them
};

// The base set when prefix + "encoder.layer_norm.bias" is 768 wide, else the large set (with a
// warning when the tensor is missing or of another width). The prefix ends with a dot.
Wav2Vec2Config detect_wav2vec2_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

// Frames the feature extractor makes of n samples (0 below 400).
int64_t wav2vec2_frame_count(int64_t samples);

class Wav2Vec2LayerNormConvLayer : public UnaryBlock {
public:
    Wav2Vec2LayerNormConvLayer(int64_t in, int64_t out, int kernel, int stride, bool bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Wav2Vec2GroupNormConvLayer : public UnaryBlock {
public:
    Wav2Vec2GroupNormConvLayer(int64_t in, int64_t out, int kernel, int stride, bool bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Wav2Vec2NoLayerNormConvLayer : public UnaryBlock {
public:
    Wav2Vec2NoLayerNormConvLayer(int64_t in, int64_t out, int kernel, int stride, bool bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Wav2Vec2FeatureEncoder : public UnaryBlock {
public:
    explicit Wav2Vec2FeatureEncoder(const Wav2Vec2Config& config);
    // x [n, 1, 1] -> [conv_dim, T, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Wav2Vec2FeatureProjection : public UnaryBlock {
public:
    Wav2Vec2FeatureProjection(int64_t conv_dim, int64_t embed_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Wav2Vec2PositionalConvEmbedding : public UnaryBlock {
public:
    explicit Wav2Vec2PositionalConvEmbedding(int64_t embed_dim);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // h [E, T, 1] -> [E, T, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t embed_dim_;
    int kernel_size_ = 128;
    int groups_      = 16;
    std::string g_name;
    std::string v_name;
    bool has_bias = false;
};

class Wav2Vec2FeedForward : public UnaryBlock {
public:
    explicit Wav2Vec2FeedForward(int64_t embed_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Wav2Vec2EncoderLayer : public UnaryBlock {
public:
    Wav2Vec2EncoderLayer(int64_t embed_dim, int32_t num_heads, bool stable_layer_norm);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    bool stable_layer_norm;
};

class Wav2Vec2Encoder : public GGMLBlock {
public:
    Wav2Vec2Encoder(int64_t embed_dim, int32_t num_heads, int32_t num_layers, bool stable_layer_norm);
    // h [E, T, 1] -> [E, T, 1]; *all_layers (when given) the num_layers + 1 hidden states
    // [E, T, num_layers + 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor** all_layers = nullptr);

    int32_t num_layers;
    bool stable_layer_norm;
};

class Wav2Vec2Model : public GGMLBlock {
public:
    explicit Wav2Vec2Model(const Wav2Vec2Config& config);
    // waveform [n, 1, 1] -> the encoder output [E, T, 1]; see Wav2Vec2Encoder::forward.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor** all_layers = nullptr);

    Wav2Vec2Config config;
};

class Wav2Vec2ModelRunner : public GGMLRunner {
public:
    Wav2Vec2ModelRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                        const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager);

    std::string describe() const override { return "wav2vec2"; }
    // Parameters under the runner's prefix (without its trailing dot) plus `prefix`'s.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // The normalised waveform's graph.
    ggml_cgraph* build_graph(const sd::Tensor<float>& waveform);
    // A mono 16 kHz waveform -> [embed_dim, T, num_layers + 1]; empty on a failed run and (logged)
    // for fewer than 400 samples.
    sd::Tensor<float> compute(int n_threads, const std::vector<float>& mono_waveform);

    Wav2Vec2Config config;
    Wav2Vec2Model model;
    std::string prefix;
};

// Zero mean, unit (population) variance with an epsilon of 1e-7, as the encoder takes it.
sd::Tensor<float> normalize_wav2vec2_waveform(const std::vector<float>& samples);

}  // namespace Wav2Vec2
