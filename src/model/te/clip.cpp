#include "model/te/clip.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "model/common/block_numbers.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace {

std::shared_ptr<UnaryBlock> child_unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

const TensorStorage* stored(const String2TensorStorage& storage, const std::string& name) {
    auto it = storage.find(name);
    return it == storage.end() ? nullptr : &it->second;
}

[[noreturn]] void refuse(const std::string& tensor, const std::string& what) {
    throw std::runtime_error("tensor '" + tensor + "' " + what);
}

// The sizes a text tower can run with: the conditioners address every vocabulary row and 77
// positions, and the attention splits the width into whole heads.
const CLIPTextConfig& checked_text_config(const CLIPTextConfig& c, const String2TensorStorage& storage,
                                          const std::string& prefix) {
    const std::string p     = prefix.empty() ? prefix : prefix + ".";
    const std::string token = p + "embeddings.token_embedding.weight";
    if (c.hidden_size <= 0 || c.hidden_size > kClipMaxWidth) {
        refuse(token, "gives the CLIP text encoder a width of " + std::to_string(c.hidden_size) +
                          ", outside 1 to " + std::to_string(kClipMaxWidth));
    }
    if (c.n_head <= 0 || c.hidden_size % c.n_head != 0) {
        refuse(token, "gives a width of " + std::to_string(c.hidden_size) + " that does not split into " +
                          std::to_string(c.n_head) + " attention heads");
    }
    if (c.intermediate_size <= 0 || c.intermediate_size > 8 * kClipMaxWidth) {
        refuse(p + "encoder.layers.0.mlp.fc1.weight",
               "gives the CLIP text encoder a feed-forward width of " + std::to_string(c.intermediate_size));
    }
    if (c.n_layer <= 0 || c.n_layer > BlockLimit::kClipText) {
        refuse(p + "encoder.layers.0.self_attn.out_proj.weight",
               "belongs to a CLIP text encoder of " + std::to_string(c.n_layer) + " layers, outside 1 to " +
                   std::to_string(BlockLimit::kClipText));
    }
    if (c.n_token != 77) {
        refuse(p + "embeddings.position_embedding.weight",
               "holds " + std::to_string(c.n_token) + " positions; the CLIP text encoder reads 77");
    }
    if (c.with_projection && (c.projection_dim <= 0 || c.projection_dim > kClipMaxWidth)) {
        refuse(p + "text_projection", "gives a projection width of " + std::to_string(c.projection_dim));
    }
    if (const TensorStorage* t = stored(storage, token); t != nullptr && t->ne[1] < c.vocab_size) {
        refuse(token, "holds " + std::to_string(t->ne[1]) + " token rows, fewer than the " +
                          std::to_string(c.vocab_size) + " of the CLIP vocabulary");
    }
    return c;
}

}  // namespace

CLIPTextConfig clip_text_config(CLIPVersion version) {
    CLIPTextConfig c;
    switch (version) {
        case VIT_H_14:
            c.hidden_size       = 1024;
            c.intermediate_size = 4096;
            c.n_head            = 16;
            c.n_layer           = 24;
            break;
        case VIT_BIGG_14:
            c.hidden_size       = 1280;
            c.intermediate_size = 5120;
            c.n_head            = 20;
            c.n_layer           = 32;
            c.with_projection   = true;
            break;
        case VIT_L_14:
        default:
            break;
    }
    c.use_gelu = c.hidden_size == 1024 || c.hidden_size == 1280;
    return c;
}

CLIPEmbeddings::CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size, int64_t num_positions, bool force_clip_f32)
    : embed_dim(embed_dim), vocab_size(vocab_size), num_positions(num_positions), force_clip_f32(force_clip_f32) {}

void CLIPEmbeddings::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map,
                                 std::string prefix) {
    ggml_type token_wtype = GGML_TYPE_F32;
    if (!force_clip_f32) {
        token_wtype = catalogue_tensor_type(tensor_storage_map, prefix + "token_embedding.weight", GGML_TYPE_F32);
        switch (token_wtype) {
            case GGML_TYPE_F16:
            case GGML_TYPE_BF16:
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
                break;
            default:
                token_wtype = GGML_TYPE_F32;
                break;
        }
        // A type whose blocks do not divide the row width cannot hold the table.
        if (embed_dim % ggml_blck_size(token_wtype) != 0) token_wtype = GGML_TYPE_F32;
    }
    params["token_embedding.weight"]    = ggml_new_tensor_2d(ctx, token_wtype, embed_dim, vocab_size);
    params["position_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, num_positions);
}

ggml_op CLIPEmbeddings::param_op(const std::string& name) {
    return name == "token_embedding.weight" ? GGML_OP_GET_ROWS : GGML_OP_NONE;
}

ggml_tensor* CLIPEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* custom_table) {
    ggml_tensor* position_embed_weight = params["position_embedding.weight"];
    GGML_ASSERT(input_ids->ne[0] == position_embed_weight->ne[1]);
    ggml_tensor* table = custom_table != nullptr ? custom_table : params["token_embedding.weight"];
    const int64_t L = input_ids->ne[0], N = input_ids->ne[1];
    ggml_tensor* flat = ggml_reshape_1d(ctx->ctx, ggml_ext_cont(ctx->ctx, input_ids), L * N);
    ggml_tensor* x    = ggml_reshape_3d(ctx->ctx, ggml_get_rows(ctx->ctx, table, flat), embed_dim, L, N);
    return ggml_add(ctx->ctx, x, position_embed_weight);
}

CLIPMLP::CLIPMLP(int64_t d_model, int64_t intermediate_size, CLIPActivation activation) : activation(activation) {
    blocks["fc1"] = std::make_shared<Linear>(d_model, intermediate_size, true);
    blocks["fc2"] = std::make_shared<Linear>(intermediate_size, d_model, true);
}

ggml_tensor* CLIPMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = child_unary(*this, "fc1")->forward(ctx, x);
    switch (activation) {
        case CLIPActivation::QUICK_GELU: x = ggml_ext_gelu_quick(ctx->ctx, x, true); break;
        case CLIPActivation::GELU: x = ggml_ext_gelu(ctx->ctx, x, true); break;
        case CLIPActivation::GELU_ERF: x = ggml_gelu_erf_inplace(ctx->ctx, ggml_ext_cont(ctx->ctx, x)); break;
    }
    return child_unary(*this, "fc2")->forward(ctx, x);
}

CLIPLayer::CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, CLIPActivation activation,
                     bool fused_qkv) {
    blocks["self_attn"]   = std::make_shared<MultiheadAttention>(d_model, n_head, true, true, fused_qkv);
    blocks["layer_norm1"] = std::make_shared<LayerNorm>(d_model, 1e-5f);
    blocks["layer_norm2"] = std::make_shared<LayerNorm>(d_model, 1e-5f);
    blocks["mlp"]         = std::make_shared<CLIPMLP>(d_model, intermediate_size, activation);
}

ggml_tensor* CLIPLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask) {
    auto attn = std::static_pointer_cast<MultiheadAttention>(blocks["self_attn"]);
    auto mlp  = std::static_pointer_cast<CLIPMLP>(blocks["mlp"]);
    x = ggml_add(ctx->ctx, x, attn->forward(ctx, child_unary(*this, "layer_norm1")->forward(ctx, x), mask));
    x = ggml_add(ctx->ctx, x, mlp->forward(ctx, child_unary(*this, "layer_norm2")->forward(ctx, x)));
    return x;
}

CLIPEncoder::CLIPEncoder(int64_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size,
                         CLIPActivation activation, bool fused_qkv)
    : n_layer(n_layer) {
    for (int64_t i = 0; i < n_layer; ++i) {
        blocks["layers." + std::to_string(i)] =
            std::make_shared<CLIPLayer>(d_model, n_head, intermediate_size, activation, fused_qkv);
    }
}

int CLIPEncoder::layers_run(int clip_skip) const {
    const int all = static_cast<int>(n_layer);
    if (clip_skip <= 0) return all;
    const int n = all - clip_skip + 1;
    return n < 0 ? all : n;
}

ggml_tensor* CLIPEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask, int clip_skip,
                                  const std::string& cut_prefix) {
    const int n = layers_run(clip_skip);
    for (int i = 0; i < n; ++i) {
        auto layer = std::static_pointer_cast<CLIPLayer>(blocks["layers." + std::to_string(i)]);
        x          = layer->forward(ctx, x, mask);
        if (!cut_prefix.empty()) sd::ggml_graph_cut::mark_graph_cut(x, cut_prefix + ".layers." + std::to_string(i), "x");
    }
    return x;
}

CLIPTextModel::CLIPTextModel(const CLIPTextConfig& config, bool with_final_ln, bool force_clip_f32, bool fused_qkv)
    : config(config), with_final_ln(with_final_ln), fused_qkv(fused_qkv) {
    blocks["embeddings"] =
        std::make_shared<CLIPEmbeddings>(config.hidden_size, config.vocab_size, config.n_token, force_clip_f32);
    blocks["encoder"] =
        std::make_shared<CLIPEncoder>(config.n_layer, config.hidden_size, config.n_head, config.intermediate_size,
                                      config.use_gelu ? CLIPActivation::GELU : CLIPActivation::QUICK_GELU, fused_qkv);
    blocks["final_layer_norm"] = std::make_shared<LayerNorm>(config.hidden_size, 1e-5f);
}

// The projection is a linear weight [hidden, projection]: the Hugging Face layout's
// "text_projection.weight"; open_clip's right-multiplied matrix is read transposed into it.
void CLIPTextModel::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    if (config.with_projection) {
        params["text_projection"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.hidden_size, config.projection_dim);
    }
}

ggml_tensor* CLIPTextModel::token_embedding_weight() {
    return std::static_pointer_cast<CLIPEmbeddings>(blocks["embeddings"])->token_embedding_weight();
}

ggml_tensor* CLIPTextModel::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* table,
                                    ggml_tensor* mask, size_t pool_idx, bool return_pooled, int clip_skip) {
    auto embeddings = std::static_pointer_cast<CLIPEmbeddings>(blocks["embeddings"]);
    auto encoder    = std::static_pointer_cast<CLIPEncoder>(blocks["encoder"]);
    ggml_tensor* x  = embeddings->forward(ctx, input_ids, table);
    sd::ggml_graph_cut::mark_graph_cut(x, "clip_text.prelude", "x");
    x = encoder->forward(ctx, x, mask, return_pooled ? -1 : clip_skip, "clip_text");
    if (return_pooled || with_final_ln) x = child_unary(*this, "final_layer_norm")->forward(ctx, x);
    if (!return_pooled) return x;

    ggml_tensor* pooled = ggml_view_1d(ctx->ctx, x, config.hidden_size, x->nb[1] * pool_idx);
    auto it             = params.find("text_projection");
    if (it != params.end() && it->second != nullptr) {
        return ggml_ext_linear(ctx->ctx, pooled, it->second, nullptr);
    }
    LOG_DEBUG("identity projection");
    return pooled;
}

bool clip_catalogue_has_fused_attention(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.rfind(prefix, 0) == 0 && name.find("self_attn.in_proj") != std::string::npos) return true;
    }
    return false;
}

CLIPTextModelRunner::CLIPTextModelRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                         const std::string& prefix, CLIPVersion version, bool with_final_ln,
                                         bool force_clip_f32, const std::shared_ptr<DeviceResidencyManager>& manager)
    : CLIPTextModelRunner(backend, tensor_storage_map, prefix, clip_text_config(version), with_final_ln,
                          force_clip_f32, manager) {}

CLIPTextModelRunner::CLIPTextModelRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                         const std::string& prefix, const CLIPTextConfig& config, bool with_final_ln,
                                         bool force_clip_f32, const std::shared_ptr<DeviceResidencyManager>& manager)
    : GGMLRunner(backend, manager),
      model(checked_text_config(config, tensor_storage_map, prefix), with_final_ln, force_clip_f32,
            clip_catalogue_has_fused_attention(tensor_storage_map, prefix)) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void CLIPTextModelRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    model.collect_param_tensors(tensors, prefix);
}

ggml_cgraph* CLIPTextModelRunner::build_graph(const sd::Tensor<int>& input_ids_tensor, int num_custom_embeddings,
                                              const void* custom_embeddings_data, size_t max_token_idx,
                                              bool return_pooled, int clip_skip) {
    ggml_cgraph* gf = new_graph_custom(2048);
    GGML_ASSERT(input_ids_tensor.dim() > 0 && input_ids_tensor.dim() <= 5);
    int64_t ne[4] = {1, 1, 1, 1};
    const auto& shape = input_ids_tensor.shape();
    for (size_t i = 0; i < shape.size(); ++i) ne[i < 4 ? i : 3] *= shape[i];
    ggml_tensor* input_ids = ggml_new_tensor(compute_ctx, GGML_TYPE_I32, 4, ne);
    set_backend_tensor_data(input_ids, input_ids_tensor.data());

    GGMLRunnerContext rctx   = get_context(gf);
    rctx.short_cpu_attention = true;  // 77 tokens
    ggml_tensor* table       = nullptr;
    if (num_custom_embeddings > 0 && custom_embeddings_data != nullptr) {
        ggml_tensor* token_table = model.token_embedding_weight();
        ggml_tensor* custom      = ggml_new_tensor_2d(compute_ctx, token_table->type, model.config.hidden_size,
                                                      num_custom_embeddings);
        set_backend_tensor_data(custom, custom_embeddings_data);
        table = ggml_concat(compute_ctx, token_table, custom, 1);
    }

    if (input_ids->ne[0] > model.config.n_token) {
        GGML_ASSERT(input_ids->ne[0] % model.config.n_token == 0);
        input_ids = ggml_reshape_2d(compute_ctx, input_ids, model.config.n_token,
                                    ggml_nelements(input_ids) / model.config.n_token);
    }

    const int64_t n = input_ids->ne[0];
    attention_mask_vec.assign(static_cast<size_t>(n * n), 0.0f);
    for (int64_t q = 0; q < n; ++q) {
        for (int64_t k = q + 1; k < n; ++k) {
            attention_mask_vec[static_cast<size_t>(q * n + k)] = -std::numeric_limits<float>::infinity();
        }
    }
    ggml_tensor* mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, n, n);
    set_backend_tensor_data(mask, attention_mask_vec.data());

    ggml_tensor* out = model.forward(&rctx, input_ids, table, mask, max_token_idx, return_pooled, clip_skip);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> CLIPTextModelRunner::compute(int n_threads, const sd::Tensor<int>& input_ids,
                                               int num_custom_embeddings, const void* custom_embeddings_data,
                                               size_t max_token_idx, bool return_pooled, int clip_skip,
                                               bool release_after) {
    auto builder = [&]() {
        return build_graph(input_ids, num_custom_embeddings, custom_embeddings_data, max_token_idx, return_pooled,
                           clip_skip);
    };
    auto result = GGMLRunner::compute(builder, n_threads, release_after);
    if (return_pooled) return result ? std::move(*result) : sd::Tensor<float>();
    return sd::restore_output_rank(std::move(result), 3);
}
