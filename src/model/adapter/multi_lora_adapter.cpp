/*
 * Adds the effect of a list of LoRA models to a layer while its graph is built, by one of three
 * routes. patch_weight folds the deltas into the weight, low-rank ones included; forward_with_lora
 * folds in the other deltas, runs the layer itself and adds the low-rank products to its output;
 * add_lora_outputs leaves the weight alone and corrects an output the caller already has. The
 * first two share patch, whose with_low_rank flag keeps a low-rank model from counting in both
 * weight and output.
 */
#include "model/adapter/multi_lora_adapter.h"

#include <utility>

#include "model/common/ggml_extend.h"

MultiLoraAdapter::MultiLoraAdapter(std::vector<std::shared_ptr<LoraModel>> loras) : loras_(std::move(loras)) {}

ggml_tensor* MultiLoraAdapter::patch(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* weight,
                                     const std::string& name, bool with_low_rank) {
    for (const auto& lora : loras_) {
        ggml_tensor* delta = lora->get_weight_diff(name, backend, ctx, weight, with_low_rank);
        if (delta == nullptr) continue;
        // Runs at most once per call, as the weight is F32 afterwards; a weight no model has a
        // delta for is returned as the same tensor, with its type unchanged.
        if (weight->type != GGML_TYPE_F32 && weight->type != GGML_TYPE_F16) {
            weight = ggml_ext_cast_f32(ctx, backend, weight);
        }
        weight = ggml_add(ctx, weight, delta);
    }
    return weight;
}

ggml_tensor* MultiLoraAdapter::patch_weight(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* weight,
                                            const std::string& name) {
    return patch(ctx, backend, weight, name, true);
}

ggml_tensor* MultiLoraAdapter::forward_with_lora(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x,
                                                 ggml_tensor* w, ggml_tensor* b, const std::string& prefix,
                                                 const ForwardParams& fp) {
    // False, because the loop below adds the low-rank part to the output; true would count it
    // twice.
    w = patch(ctx, backend, w, prefix + "weight", false);
    if (b != nullptr) b = patch(ctx, backend, b, prefix + "bias", false);

    ggml_tensor* out = nullptr;
    if (fp.op_type == ForwardParams::op_type_t::OP_CONV2D) {
        const auto& c = fp.conv2d;
        out = ggml_ext_conv_2d(ctx, x, w, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.direct, c.circular_x, c.circular_y,
                               c.scale);
    } else {
        out = ggml_ext_linear(ctx, x, w, b, fp.force_prec_f32, fp.scale);
    }
    for (const auto& lora : loras_) {
        ggml_tensor* c = lora->forward_low_rank(ctx, backend, x, w, fp, prefix + "weight");
        if (c != nullptr) out = ggml_add_inplace(ctx, out, c);
    }
    return out;
}

ggml_tensor* MultiLoraAdapter::add_lora_outputs(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x,
                                                ggml_tensor* w, ggml_tensor* out, const std::string& prefix,
                                                const ForwardParams& fp) {
    for (const auto& lora : loras_) {
        ggml_tensor* delta = lora->get_weight_diff(prefix + "weight", backend, ctx, w, false);
        if (delta != nullptr) {
            GGML_ASSERT(fp.op_type == ForwardParams::op_type_t::OP_LINEAR);
            // x·(W + D) = x·W + x·D, so the delta runs as a linear layer of its own, without a
            // bias. The in-place add overwrites the caller's out.
            out = ggml_add_inplace(ctx, out, ggml_ext_linear(ctx, x, delta, nullptr, fp.force_prec_f32, fp.scale));
        }
        ggml_tensor* c = lora->forward_low_rank(ctx, backend, x, w, fp, prefix + "weight");
        if (c != nullptr) out = ggml_add_inplace(ctx, out, c);
    }
    return out;
}

size_t MultiLoraAdapter::extra_graph_nodes() {
    // Two models of 300 and 200 tensors give 10240 + 3000 + 2000 = 15240.
    size_t n = 10240;
    for (const auto& lora : loras_) n += 10 * lora->tensor_count();
    return n;
}
