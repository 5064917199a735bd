/*
 * Computes self-attention by projecting one input to q, k and v, passing them to the shared
 * attention helper and projecting the result back. The constructor registers either one fused
 * projection or three separate ones, and forward must take the same branch, since it looks the
 * children up by the names stored then.
 */
#include "model/common/attention.h"

#include <memory>
#include <utility>

#include "model/common/block_private.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"

using block_detail::unary;

MultiheadAttention::MultiheadAttention(int64_t embed_dim, int64_t num_heads, bool qkv_bias, bool out_bias,
                                       bool fused_qkv, std::string q_name, std::string k_name, std::string v_name,
                                       std::string in_proj_name, std::string out_proj_name)
    : embed_dim(embed_dim),
      num_heads(num_heads),
      fused_qkv(fused_qkv),
      q_name(std::move(q_name)),
      k_name(std::move(k_name)),
      v_name(std::move(v_name)),
      in_proj_name(std::move(in_proj_name)),
      out_proj_name(std::move(out_proj_name)) {
    if (fused_qkv) {
        // The this-> is needed: the parameter of the same name hides the member and has already
        // been moved from. At a width of 1024 the fused layer puts out 3072 values, 1024 each for
        // q, k and v.
        blocks[this->in_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim * 3, qkv_bias);
    } else {
        blocks[this->q_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_bias);
        blocks[this->k_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_bias);
        blocks[this->v_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_bias);
    }
    blocks[this->out_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, out_bias);
}

ggml_tensor* MultiheadAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask) {
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
    if (fused_qkv) {
        auto qkv = split_qkv(ctx->ctx, unary(*this, in_proj_name)->forward(ctx, x));
        q        = qkv[0];
        k        = qkv[1];
        v        = qkv[2];
    } else {
        q = unary(*this, q_name)->forward(ctx, x);
        k = unary(*this, k_name)->forward(ctx, x);
        v = unary(*this, v_name)->forward(ctx, x);
    }
    // q, k and v all come from x, so the result keeps its width and length and fits the output
    // projection.
    ggml_tensor* y = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, false, false, 1.0f);
    return unary(*this, out_proj_name)->forward(ctx, y);
}
