// Token embedding: a table of num_embeddings rows of embedding_dim values whose rows are gathered
// by id. The table keeps its catalogue type when it is F16, BF16 or a quantised type that row
// gathering reads and whose blocks divide the row width; otherwise it is F32. Its parameter
// reports the row-gathering operation for weight placement. An id outside the table stops the
// process when the graph is computed (the tensor library's check). The tensor belongs to the
// context passed to init.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"
#include "model/common/block.h"

class Embedding : public UnaryBlock {
public:
    // Row width first, then the row count (the vocabulary size).
    Embedding(int64_t embedding_dim, int64_t num_embeddings);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_op param_op(const std::string& name) override;
    // ids [L, N] (I32) -> [embedding_dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* ids) override;

    int64_t embedding_dim;
    int64_t num_embeddings;
};
