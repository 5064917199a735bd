/*
 * Stores the token table and looks up its rows by id. init_params has to run before forward, as it
 * creates the weight that forward reads.
 */
#include "model/common/embedding.h"

#include "model/common/block_private.h"
#include "model/common/ggml_extend.h"

using block_detail::fitting_type;

Embedding::Embedding(int64_t embedding_dim, int64_t num_embeddings)
    : embedding_dim(embedding_dim), num_embeddings(num_embeddings) {}

void Embedding::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    ggml_type wtype = catalogue_tensor_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F32);
    switch (wtype) {
        case GGML_TYPE_F16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
        case GGML_TYPE_BF16:
            break;
        // Any type not listed above, such as F64, is stored as F32.
        default:
            wtype = GGML_TYPE_F32;
            break;
    }
    // Q4_K packs 256 values per block, so a row width of 768 keeps it while 384 falls back to F32.
    wtype            = fitting_type(wtype, embedding_dim, GGML_TYPE_F32);
    params["weight"] = ggml_new_tensor_2d(ctx, wtype, embedding_dim, num_embeddings);
}

ggml_op Embedding::param_op(const std::string& name) {
    return name == "weight" ? GGML_OP_GET_ROWS : GGML_OP_NONE;
}

ggml_tensor* Embedding::forward(GGMLRunnerContext* ctx, ggml_tensor* ids) {
    const int64_t L = ids->ne[0], N = ids->ne[1];
    // ggml_get_rows matches axis 1 of the ids with axis 2 of the table, which is 1 here, so a
    // batch must be flattened first. Ids [77, 2] become 154 rows, then [embedding_dim, 77, 2].
    ggml_tensor* flat = ggml_reshape_1d(ctx->ctx, ggml_ext_cont(ctx->ctx, ids), L * N);
    ggml_tensor* rows = ggml_get_rows(ctx->ctx, params["weight"], flat);
    return ggml_reshape_3d(ctx->ctx, rows, embedding_dim, L, N);
}
