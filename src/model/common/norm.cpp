/*
 * Creates the affine parameters of three normalisations and adds their nodes to the graph. Each
 * init_params stores the name prefix, and forward joins it to the parameter name so that the
 * adapter can find its patch; init_params must therefore run before forward. The catalogue is not
 * consulted, so the parameters are F32 whatever type the model file holds.
 */
#include "model/common/norm.h"

#include <utility>

#include "model/common/block_private.h"
#include "model/common/ggml_extend.h"

using block_detail::patched;

LayerNorm::LayerNorm(int64_t normalized_shape, float eps, bool elementwise_affine, bool bias)
    : normalized_shape(normalized_shape), eps(eps), elementwise_affine(elementwise_affine), bias(bias) {}

void LayerNorm::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix = std::move(prefix_in);
    if (elementwise_affine) {
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, normalized_shape);
        // A bias exists only together with a weight; without elementwise_affine the bias flag has
        // no effect.
        if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, normalized_shape);
    }
}

ggml_tensor* LayerNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
    if (elementwise_affine) {
        w = patched(ctx, params["weight"], prefix + "weight");
        if (bias) b = patched(ctx, params["bias"], prefix + "bias");
    }
    // Null w and b leave the plain normalisation, without scale or shift.
    return ggml_ext_layer_norm(ctx->ctx, x, w, b, eps);
}

GroupNorm::GroupNorm(int64_t num_groups, int64_t num_channels, float eps, bool affine)
    : num_groups(num_groups), num_channels(num_channels), eps(eps), affine(affine) {}

void GroupNorm::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix = std::move(prefix_in);
    if (affine) {
        // One factor and one offset per channel, not per group: 320 channels in 32 groups still
        // take 320 of each.
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
        params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
    }
}

ggml_tensor* GroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
    if (affine) {
        w = patched(ctx, params["weight"], prefix + "weight");
        b = patched(ctx, params["bias"], prefix + "bias");
    }
    return ggml_ext_group_norm(ctx->ctx, x, w, b, static_cast<int>(num_groups), eps);
}

RMSNorm::RMSNorm(int64_t hidden_size, float eps, bool elementwise_affine)
    : hidden_size(hidden_size), eps(eps), elementwise_affine(elementwise_affine) {}

void RMSNorm::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix = std::move(prefix_in);
    if (elementwise_affine) params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
}

ggml_tensor* RMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_rms_norm(ctx->ctx, x, eps);
    // Multiplying in place overwrites the node made by ggml_rms_norm just above, not the caller's
    // x.
    if (elementwise_affine) x = ggml_mul_inplace(ctx->ctx, x, patched(ctx, params["weight"], prefix + "weight"));
    return x;
}
