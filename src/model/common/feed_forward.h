// Perceptron and feed-forward blocks under their model-file names: Mlp (fc1, GELU, fc2), the GELU
// and GEGLU input projections ("proj") and FeedForward (activation projection "net.0", output
// projection "net.2"). On Vulkan and ROCm back ends the output projection accumulates in F32.
// Only graph nodes are added; nothing here fails on its own. The tensors belong to the contexts
// passed in.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "model/common/block.h"

class Mlp : public GGMLBlock {
public:
    // hidden and out of -1 mean in.
    Mlp(int64_t in_features, int64_t hidden_features = -1, int64_t out_features = -1, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class GELU : public UnaryBlock {
public:
    GELU(int64_t dim_in, int64_t dim_out, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class GEGLU : public UnaryBlock {
public:
    GEGLU(int64_t dim_in, int64_t dim_out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t dim_in;
    int64_t dim_out;
};

class FeedForward : public GGMLBlock {
public:
    enum class Activation : int {
        GEGLU = 0,
        GELU  = 1,
    };
    // precision: the output projection runs at scale 1/128 (an F16 overflow guard).
    FeedForward(int64_t dim, int64_t dim_out, int64_t mult = 4, Activation activation = Activation::GEGLU,
                bool precision = false, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};
