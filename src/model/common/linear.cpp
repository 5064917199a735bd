/*
 * Chooses a linear layer's storage from the catalogue and turns an input into product nodes to
 * match. init_params must run first, since it creates the tensors and records the scale flag,
 * rotation group and name prefix that forward reads. In forward an FP8 weight may first become
 * BF16; float and quantised weights then take the scaled or the plain route, and int8 weights the
 * quantised-input route. LoRA outputs join on each route when an adapter is set.
 */
#include "model/common/linear.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "ggml-backend.h"
#include "model/common/block_private.h"
#include "model/common/ggml_extend.h"

using block_detail::patched;

namespace {

bool is_f8(ggml_type type) {
    return type == GGML_TYPE_F8_E4M3 || type == GGML_TYPE_F8_E5M2;
}

int64_t storage_nelements(const TensorStorage& ts) {
    int64_t n = 1;
    for (int i = 0; i < SD_MAX_DIMS; ++i) n *= ts.ne[i];
    return n;
}

// 64 goes to 16, 4, 1 and passes, 8 stops at 2 and fails, and 1 passes without a division. The
// early return matters for 0, which would otherwise loop forever.
bool is_power_of_4(int n) {
    if (n < 1) return false;
    while (n % 4 == 0) n /= 4;
    return n == 1;
}

}  // namespace

Linear::Linear(int64_t in_features, int64_t out_features, bool bias, bool force_f32, bool force_prec_f32, float scale)
    : in_features(in_features),
      out_features(out_features),
      bias(bias),
      force_f32(force_f32),
      force_prec_f32(force_prec_f32),
      scale(scale) {}

void Linear::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix_in) {
    prefix             = std::move(prefix_in);
    has_weight_scale   = false;
    convrot            = false;
    convrot_group_size = 0;

    const std::string weight_name = prefix + "weight";
    ggml_type wtype               = catalogue_tensor_type(tensor_storage_map, weight_name, GGML_TYPE_F32);
    const int64_t block           = ggml_blck_size(wtype);
    // Rows must hold whole blocks: with blocks of 32, a width of 320 keeps the type and 100 falls
    // back to F32. force_f32 on an int8 tensorwise entry ends in the type error below.
    if (force_f32 || block <= 0 || in_features % block != 0) wtype = GGML_TYPE_F32;
    params["weight"] = ggml_new_tensor_2d(ctx, wtype, in_features, out_features);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);

    auto scale_it = tensor_storage_map.find(prefix + "weight_scale");
    if (scale_it != tensor_storage_map.end()) {
        const int64_t scale_nelements = storage_nelements(scale_it->second);
        if (!(scale_nelements == 1 || scale_nelements == out_features)) {
            throw std::runtime_error("tensor '" + prefix + "weight_scale' has " + std::to_string(scale_nelements) +
                                     " elements: scale_nelements == 1 || scale_nelements == out_features failed");
        }
        params["weight_scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, scale_nelements);
        has_weight_scale       = true;
    }

    // The int8 product needs the per-row factors, whether or not the entry carries the int8 flag.
    if (wtype == GGML_TYPE_I8 && !has_weight_scale) {
        throw std::runtime_error("int8 weight '" + weight_name + "': has_weight_scale failed");
    }
    auto weight_it = tensor_storage_map.find(weight_name);
    if (weight_it != tensor_storage_map.end() && weight_it->second.is_int8_tensorwise) {
        if (wtype != GGML_TYPE_I8) {
            throw std::runtime_error("int8 tensorwise weight '" + weight_name + "': wtype == GGML_TYPE_I8 failed");
        }
        if (!has_weight_scale) {
            throw std::runtime_error("int8 tensorwise weight '" + weight_name + "': has_weight_scale failed");
        }
        convrot            = weight_it->second.convrot;
        convrot_group_size = weight_it->second.convrot_group_size;
        // The power test comes first and rejects 0, so the remainder never divides by zero. For a
        // width of 320, group 64 passes and group 256 fails with 64 left over.
        if (convrot && !(is_power_of_4(convrot_group_size) && convrot_group_size <= 256 &&
                         in_features % convrot_group_size == 0)) {
            throw std::runtime_error("int8 tensorwise weight '" + weight_name + "': rotation group size " +
                                     std::to_string(convrot_group_size) +
                                     " must be a power of 4 of at most 256 dividing the input width");
        }
    }
}

ggml_tensor* Linear::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // A zero or negative override leaves the block's own scale in use.
    const float scale_in_use = ctx->linear_scale_override > 0.0f ? ctx->linear_scale_override : scale;
    ggml_tensor* w           = params["weight"];
    ggml_tensor* b           = bias ? params["bias"] : nullptr;

    WeightAdapter::ForwardParams fp;
    fp.op_type        = WeightAdapter::ForwardParams::op_type_t::OP_LINEAR;
    fp.force_prec_f32 = force_prec_f32;
    fp.scale          = scale_in_use;

    if (is_f8(w->type)) {
        bool cast = true;
        if (ctx->backend != nullptr) {
            // The trial node only serves to ask the back end; the result does not depend on it, so
            // it is not computed with the graph. With no back end to ask, the cast is made.
            ggml_tensor* trial = ggml_mul_mat(ctx->ctx, w, x);
            if (force_prec_f32) ggml_prec_set_acc(trial, GGML_PREC_F32);
            cast = !ggml_backend_supports_op(ctx->backend, trial);
        }
        if (cast) w = ggml_cast(ctx->ctx, w, GGML_TYPE_BF16);
    }

    if (w->type != GGML_TYPE_I8) {
        if (has_weight_scale) {
            // The bias is held back because the scale applies to the product alone: y =
            // (x·Wᵀ)·weight_scale + b. LoRA outputs are also added after the scaling.
            ggml_tensor* y = ggml_ext_linear(ctx->ctx, x, w, nullptr, force_prec_f32, scale_in_use);
            y              = ggml_mul(ctx->ctx, y, params["weight_scale"]);
            if (ctx->weight_adapter) {
                y = ctx->weight_adapter->add_lora_outputs(ctx->ctx, ctx->backend, x, w, y, prefix, fp);
                b = patched(ctx, b, prefix + "bias");
            }
            if (b != nullptr) y = ggml_add_inplace(ctx->ctx, y, b);
            return y;
        }
        if (ctx->weight_adapter) {
            return ctx->weight_adapter->forward_with_lora(ctx->ctx, ctx->backend, x, w, b, prefix, fp);
        }
        return ggml_ext_linear(ctx->ctx, x, w, b, force_prec_f32, scale_in_use);
    }

    // The cast helper needs contiguous input, hence the copy before it.
    if (x->type != GGML_TYPE_F32) x = ggml_ext_cast_f32(ctx->ctx, ctx->backend, ggml_ext_cont(ctx->ctx, x));
    x = ggml_ext_cont(ctx->ctx, x);
    if (ctx->weight_adapter && b != nullptr) b = patched(ctx, b, prefix + "bias");
    ggml_tensor* input = x;
    if (convrot && scale_in_use == 1.0f) {
        // Layers fed the same tensor with the same group size share one quantised node. The key is
        // the pointer after ggml_ext_cont, so a contiguous F32 input can hit, while a view copied
        // on each call misses. Entries must not outlive the context that owns the tensors.
        const auto key = std::make_pair(x, static_cast<int>(convrot_group_size));
        auto it        = ctx->quantized_inputs.find(key);
        if (it == ctx->quantized_inputs.end()) {
            it = ctx->quantized_inputs.emplace(key, ggml_quantize_i8_convrot(ctx->ctx, x, convrot_group_size)).first;
        }
        input = it->second;
    }
    ggml_tensor* y = ggml_ext_linear_i8_tensorwise(ctx->ctx, input, w, params["weight_scale"], b,
                                                   convrot ? convrot_group_size : 0, scale_in_use);
    if (ctx->weight_adapter) {
        // LoRA gets the float x, not the quantised and rotated input.
        y = ctx->weight_adapter->add_lora_outputs(ctx->ctx, ctx->backend, x, w, y, prefix, fp);
    }
    return y;
}
