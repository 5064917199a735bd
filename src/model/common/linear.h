// The weight-carrying linear layer, x·Wᵀ + b over dimension 0 of any shape, with weights of float,
// quantised, FP8 and int8-tensorwise types. The weight keeps its catalogue type when that type's
// blocks divide the input width (else F32); an FP8 weight the back end cannot multiply is cast
// to BF16 in the graph; a catalogue weight_scale (one or one per row) multiplies the output; an
// int8 tensorwise weight runs the int8 product, with its input quantised (and rotated) once per
// graph. The runner context's weight adapter adds LoRA outputs, and its scale override replaces
// the block's scale. init throws std::runtime_error on a weight_scale of another size and on an
// int8 entry without its scale, of another type or with a bad rotation group; forward only adds
// nodes. The tensors belong to the contexts passed in.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"
#include "model/common/block.h"

class Linear : public UnaryBlock {
public:
    Linear(int64_t in_features, int64_t out_features, bool bias = true, bool force_f32 = false,
           bool force_prec_f32 = false, float scale = 1.0f);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_features;
    int64_t out_features;
    bool bias;
    bool force_f32;
    bool force_prec_f32;
    bool has_weight_scale      = false;
    bool convrot               = false;
    int32_t convrot_group_size = 0;
    float scale;
    std::string prefix;
};
