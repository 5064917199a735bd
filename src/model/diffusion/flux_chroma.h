// The blocks of the Chroma variants. ChromaApproximator computes every modulation row of a step
// at once (an RMS-normalised residual perceptron over [in_dim, N, R] rows). The radiance pixel
// head turns the transformer's patch tokens back into pixels: NerfEmbedder embeds each patch's
// pixels with their cosine position features, NerfGLUBlock applies a gated perceptron whose
// weights are generated per patch from its token (columns L2-normalised), and NerfFinalLayerConv
// normalises each pixel and maps the picture to the output channels with a 3x3 convolution.
// Only graph nodes are added; extents are the caller's to keep consistent. Tensors belong to the
// contexts passed in.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "model/common/block.h"

namespace Flux {

class ChromaApproximator : public GGMLBlock {
public:
    // hidden_dim is 5120 in every published model; smaller widths serve tests.
    ChromaApproximator(int64_t in_dim, int64_t out_dim, int64_t hidden_dim = 5120);
    // x [in_dim, N, R] -> [out_dim, N, R].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t hidden_dim;
    int64_t n_layers = 5;
};

class NerfEmbedder : public GGMLBlock {
public:
    NerfEmbedder(int64_t in_channels, int64_t hidden_size_input, int64_t max_freqs);
    // x [C, P², B], pos [F², P², 1, 1] -> [X, P², B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pos);
};

class NerfGLUBlock : public GGMLBlock {
public:
    NerfGLUBlock(int64_t hidden_size_s, int64_t hidden_size_x, int64_t mlp_ratio);
    // x [X, P², B], s [hidden_size_s, B] -> [X, P², B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* s);

    int64_t mlp_ratio;
};

class NerfFinalLayerConv : public GGMLBlock {
public:
    NerfFinalLayerConv(int64_t hidden_size, int64_t out_channels);
    // x [w, h, X, n] -> [w, h, out_channels, n].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

}  // namespace Flux
