// Helpers the block files of this folder share: the adapter-patched view of a parameter, the
// catalogue-type fallback for widths a type's blocks do not divide, and the typed lookup of a
// unary child. Private to src/model/common; nothing here fails (a missing child name throws
// std::out_of_range from the map).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ggml.h"
#include "model/common/block.h"

namespace block_detail {

// The parameter as the graph uses it: through the runner context's weight adapter when set.
inline ggml_tensor* patched(GGMLRunnerContext* ctx, ggml_tensor* t, const std::string& name) {
    if (t == nullptr || !ctx->weight_adapter) return t;
    return ctx->weight_adapter->patch_weight(ctx->ctx, ctx->backend, t, name);
}

// A catalogue type whose blocks do not divide the row width cannot hold the tensor (a model whose
// tensor does not match the network): the block's default type is used and loading reports the shape.
inline ggml_type fitting_type(ggml_type type, int64_t ne0, ggml_type fallback) {
    const int64_t block = ggml_blck_size(type);
    return block > 0 && ne0 % block == 0 ? type : fallback;
}

inline std::shared_ptr<UnaryBlock> unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

}  // namespace block_detail
