// The run-time LoRA interface that runners hand to their blocks: adds adapter differences to
// weights and low-rank output paths to layer results while a graph is built. Implemented by the
// LoRA adapters; the runner base only needs the extra graph capacity it reports.
#pragma once

#include <cstdint>
#include <string>

#include "ggml-backend.h"
#include "ggml.h"

class WeightAdapter {
public:
    struct ForwardParams {
        enum class op_type_t : int32_t {
            OP_LINEAR = 0,
            OP_CONV2D = 1,
        };
        struct conv2d_params_t {
            int32_t s0        = 1;
            int32_t s1        = 1;
            int32_t p0        = 0;
            int32_t p1        = 0;
            int32_t d0        = 1;
            int32_t d1        = 1;
            bool direct       = false;
            bool circular_x   = false;
            bool circular_y   = false;
            float scale       = 1.0f;
        };

        op_type_t op_type    = op_type_t::OP_LINEAR;
        bool force_prec_f32  = false;
        float scale          = 1.0f;
        conv2d_params_t conv2d;
    };

    virtual ggml_tensor* patch_weight(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* weight,
                                      const std::string& name) = 0;
    virtual ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w,
                                           ggml_tensor* b, const std::string& prefix,
                                           const ForwardParams& forward_params) = 0;
    virtual ggml_tensor* add_lora_outputs(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w,
                                          ggml_tensor* out, const std::string& prefix,
                                          const ForwardParams& forward_params) = 0;
    // Extra graph capacity the adapters' nodes need.
    virtual size_t extra_graph_nodes() = 0;

protected:
    ~WeightAdapter() = default;
};
