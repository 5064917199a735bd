#include "model/diffusion/qwen_image.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/dit.h"
#include "model/common/embedding.h"
#include "model/common/feed_forward.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace Qwen {

namespace {

constexpr size_t kQwenGraphNodes      = 20480;
constexpr int kQwenTimestepDim        = 256;
constexpr float kQwenOutProjScale     = 1.0f / 32.0f;
constexpr float kQwenAttentionKVScale = 1.0f / 128.0f;
const char* const kZeroCondMarker     = "__index_timestep_zero__";

std::shared_ptr<UnaryBlock> qwen_unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

template <typename T>
std::shared_ptr<T> qwen_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

bool qwen_accumulates_f32(ggml_backend_t backend) {
    return backend != nullptr && (sd_backend_is(backend, "vulkan") || sd_backend_is(backend, "rocm"));
}

// The [D, 1, N] modulation chunk k of params [k_count·D, columns] read from column `first` on.
ggml_tensor* qwen_chunk(ggml_context* c, ggml_tensor* params, int64_t dim, int64_t k, int64_t first, int64_t batch) {
    ggml_tensor* v = ggml_view_2d(c, params, dim, batch, params->nb[1],
                                  static_cast<size_t>(k * dim) * ggml_element_size(params) +
                                      static_cast<size_t>(first) * params->nb[1]);
    return ggml_reshape_3d(c, ggml_cont(c, v), dim, 1, batch);
}

// (x + x·scale) + shift; shift and scale broadcast over the tokens ([D, 1, N]) or per token.
ggml_tensor* qwen_modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_add(c, ggml_add(c, x, ggml_mul(c, x, scale)), shift);
}

}  // namespace

const sd::Tensor<float>& qwen_image_context(const DiffusionParams& diffusion_params) {
    static const sd::Tensor<float> empty;
    return diffusion_params.context != nullptr ? *diffusion_params.context : empty;
}

ggml_tensor* qwen_image_rotary_input(GGMLRunner* runner, const QwenImageParams& params,
                                     Rope::PositionEmbedding& embedding, std::vector<float>& table) {
    const std::vector<float> thetas(params.axes_dim.size(), static_cast<float>(params.theta));
    const std::vector<int> axes(params.axes_dim.begin(), params.axes_dim.end());
    embedding.values = Rope::build_embedding(embedding.ids, embedding.batch_size, thetas, axes,
                                             Rope::TableLayout::MATRIX, &embedding.frequencies);
    table               = Rope::apply_circular_regions(runner, embedding);
    const int64_t n_pos = static_cast<int64_t>(table.size()) / params.axes_dim_sum / 2;
    ggml_tensor* pe = ggml_new_tensor_4d(runner->compute_ctx, GGML_TYPE_F32, 2, 2, params.axes_dim_sum / 2, n_pos);
    runner->set_backend_tensor_data(pe, table.data());
    return pe;
}

QwenImageParams detect_qwen_image_params(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    QwenImageParams p;
    p.num_layers  = 0;
    p.zero_cond_t = false;
    for (const auto& entry : tensor_storage_map) {
        const std::string& name = entry.first;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.find(kZeroCondMarker) != std::string::npos) p.zero_cond_t = true;
    }
    p.num_layers = static_cast<int>(count_named_blocks(
        tensor_storage_map, {prefix, "transformer_blocks.", "Qwen Image block", BlockLimit::kQwenImage}));
    LOG_DEBUG("qwen_image: num_layers = %d, zero_cond_t = %s", p.num_layers, p.zero_cond_t ? "true" : "false");
    return p;
}

void apply_qwen_image_model_args(QwenImageParams& params, const char* model_args) {
    for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
        if (key != "qwen_image_zero_cond_t") continue;
        bool on = false;
        if (!parse_strict_bool(value, on)) {
            LOG_WARN("ignoring invalid Qwen Image model arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        if (on) params.zero_cond_t = true;
    }
}

QwenTimestepProjEmbeddings::QwenTimestepProjEmbeddings(int64_t embedding_dim, bool use_additional_t_cond)
    : use_additional_t_cond(use_additional_t_cond) {
    blocks["timestep_embedder"] =
        std::make_shared<TimestepEmbedding>(kQwenTimestepDim, embedding_dim, embedding_dim, 0, true);
    if (use_additional_t_cond) blocks["addition_t_embedding"] = std::make_shared<Embedding>(embedding_dim, 2);
}

ggml_tensor* QwenTimestepProjEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps,
                                                 ggml_tensor* addition_t_cond) {
    ggml_tensor* proj = ggml_ext_timestep_embedding(ctx->ctx, timesteps, kQwenTimestepDim, 10000, 1.0f);
    ggml_tensor* temb = qwen_child<TimestepEmbedding>(*this, "timestep_embedder")->forward(ctx, proj);
    if (use_additional_t_cond) {
        GGML_ASSERT(addition_t_cond != nullptr);
        temb = ggml_add(ctx->ctx, temb, qwen_unary(*this, "addition_t_embedding")->forward(ctx, addition_t_cond));
    }
    return temb;
}

QwenImageAttention::QwenImageAttention(int64_t query_dim, int64_t dim_head, int64_t num_heads, int64_t out_dim,
                                       int64_t out_context_dim, bool bias, bool out_bias, float eps)
    : dim_head(dim_head) {
    const int64_t inner = out_dim > 0 ? out_dim : num_heads * dim_head;
    for (const char* name : {"to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj"}) {
        blocks[name] = std::make_shared<Linear>(query_dim, inner, bias);
    }
    for (const char* name : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim_head, eps);
    }
    blocks["to_out.0"]   = std::make_shared<Linear>(inner, out_dim > 0 ? out_dim : query_dim, out_bias, false, false,
                                                    kQwenOutProjScale);
    blocks["to_add_out"] = std::make_shared<Linear>(inner, out_context_dim > 0 ? out_context_dim : query_dim,
                                                    out_bias, false, false, kQwenOutProjScale);
}

std::vector<ggml_tensor*> QwenImageAttention::project_heads(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                            const char* q_name, const char* k_name,
                                                            const char* v_name, const char* q_norm,
                                                            const char* k_norm) {
    ggml_context* c = ctx->ctx;
    std::vector<ggml_tensor*> out;
    for (const char* name : {q_name, k_name, v_name}) {
        ggml_tensor* y = qwen_unary(*this, name)->forward(ctx, x);  // [heads·dim_head, L, N]
        out.push_back(ggml_reshape_4d(c, ggml_ext_cont(c, y), dim_head, y->ne[0] / dim_head, y->ne[1], y->ne[2]));
    }
    out[0] = qwen_unary(*this, q_norm)->forward(ctx, out[0]);
    out[1] = qwen_unary(*this, k_norm)->forward(ctx, out[1]);
    return out;
}

ggml_tensor* QwenImageAttention::image_output(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto out = qwen_child<Linear>(*this, "to_out.0");
    if (qwen_accumulates_f32(ctx->backend)) out->force_prec_f32 = true;
    return out->forward(ctx, x);
}

std::pair<ggml_tensor*, ggml_tensor*> QwenImageAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                  ggml_tensor* txt, ggml_tensor* pe,
                                                                  ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto img_h      = project_heads(ctx, img, "to_q", "to_k", "to_v", "norm_q", "norm_k");
    auto txt_h      = project_heads(ctx, txt, "add_q_proj", "add_k_proj", "add_v_proj", "norm_added_q", "norm_added_k");
    const int64_t heads = img_h[0]->ne[1];

    ggml_tensor* q = ggml_concat(c, txt_h[0], img_h[0], 2);  // [dim_head, heads, Lt + Li, N]
    ggml_tensor* k = ggml_concat(c, txt_h[1], img_h[1], 2);
    ggml_tensor* v = ggml_concat(c, txt_h[2], img_h[2], 2);
    q              = Rope::apply(c, q, pe, true);  // [dim_head, L, heads·N]
    k              = Rope::apply(c, k, pe, true);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->use_flash_attention,
                                            kQwenAttentionKVScale);  // [heads·dim_head, L, N]

    const int64_t lt   = txt->ne[1], li = img->ne[1];
    ggml_tensor* txt_a = ggml_cont(c, ggml_view_3d(c, a, a->ne[0], lt, a->ne[2], a->nb[1], a->nb[2], 0));
    ggml_tensor* img_a = ggml_cont(c, ggml_view_3d(c, a, a->ne[0], li, a->ne[2], a->nb[1], a->nb[2],
                                                   static_cast<size_t>(lt) * a->nb[1]));
    return {image_output(ctx, img_a), qwen_unary(*this, "to_add_out")->forward(ctx, txt_a)};
}

AdaLayerNormContinuous::AdaLayerNormContinuous(int64_t embedding_dim, int64_t conditioning_embedding_dim,
                                               bool elementwise_affine, bool bias, float eps) {
    blocks["norm"]   = std::make_shared<LayerNorm>(embedding_dim, eps, elementwise_affine, bias);
    blocks["linear"] = std::make_shared<Linear>(conditioning_embedding_dim, embedding_dim * 2, bias);
}

ggml_tensor* AdaLayerNormContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond) {
    ggml_context* c   = ctx->ctx;
    ggml_tensor* emb  = qwen_unary(*this, "linear")->forward(ctx, ggml_silu(c, cond));  // [2D, N]
    const int64_t dim = emb->ne[0] / 2, batch = emb->ne[1];
    ggml_tensor* scale = qwen_chunk(c, emb, dim, 0, 0, batch);
    ggml_tensor* shift = qwen_chunk(c, emb, dim, 1, 0, batch);
    return qwen_modulate(c, qwen_unary(*this, "norm")->forward(ctx, x), shift, scale);
}

QwenImageTransformerBlock::QwenImageTransformerBlock(int64_t dim, int64_t num_attention_heads,
                                                     int64_t attention_head_dim, bool zero_cond_t, float eps)
    : zero_cond_t(zero_cond_t) {
    for (const std::string s : {"img", "txt"}) {
        blocks[s + "_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
        blocks[s + "_norm1"] = std::make_shared<LayerNorm>(dim, eps, false, false);
        blocks[s + "_norm2"] = std::make_shared<LayerNorm>(dim, eps, false, false);
        blocks[s + "_mlp"]   = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GELU, true, true);
    }
    blocks["attn"] = std::make_shared<QwenImageAttention>(dim, attention_head_dim, num_attention_heads, 0, 0, true,
                                                          true, eps);
}

std::pair<ggml_tensor*, ggml_tensor*> QwenImageTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                         ggml_tensor* txt, ggml_tensor* temb,
                                                                         ggml_tensor* pe,
                                                                         ggml_tensor* modulate_index) {
    ggml_context* c     = ctx->ctx;
    const int64_t batch = img->ne[2];
    const int64_t dim   = img->ne[0];

    ggml_tensor* silu_temb  = ggml_silu(c, temb);
    ggml_tensor* img_params = qwen_unary(*this, "img_mod.1")->forward(ctx, silu_temb);  // [6D, N or 2N]
    std::vector<ggml_tensor*> img_mod(6);
    if (modulate_index != nullptr) {
        // Per token: index 0 takes the step's time (columns 0..N-1), index 1 time zero (N..2N-1).
        const int64_t tokens = img->ne[1];
        ggml_tensor* r       = ggml_reshape_3d(c, modulate_index, 1, tokens, 1);
        for (int64_t k = 0; k < 6; ++k) {
            ggml_tensor* real = qwen_chunk(c, img_params, dim, k, 0, batch);
            ggml_tensor* zero = qwen_chunk(c, img_params, dim, k, batch, batch);
            ggml_tensor* diff = ggml_repeat_4d(c, ggml_sub(c, zero, real), dim, tokens, batch, 1);
            img_mod[static_cast<size_t>(k)] = ggml_add(c, ggml_mul(c, diff, r), real);
        }
    } else {
        for (int64_t k = 0; k < 6; ++k) img_mod[static_cast<size_t>(k)] = qwen_chunk(c, img_params, dim, k, 0, batch);
    }
    // The text stream always uses the step's time.
    ggml_tensor* txt_params = qwen_unary(*this, "txt_mod.1")->forward(ctx, silu_temb);
    std::vector<ggml_tensor*> txt_mod(6);
    for (int64_t k = 0; k < 6; ++k) txt_mod[static_cast<size_t>(k)] = qwen_chunk(c, txt_params, dim, k, 0, batch);

    ggml_tensor* img_m = qwen_modulate(c, qwen_unary(*this, "img_norm1")->forward(ctx, img), img_mod[0], img_mod[1]);
    ggml_tensor* txt_m = qwen_modulate(c, qwen_unary(*this, "txt_norm1")->forward(ctx, txt), txt_mod[0], txt_mod[1]);
    auto attn          = qwen_child<QwenImageAttention>(*this, "attn")->forward(ctx, img_m, txt_m, pe, nullptr);
    img                = ggml_add(c, img, ggml_mul(c, attn.first, img_mod[2]));
    txt                = ggml_add(c, txt, ggml_mul(c, attn.second, txt_mod[2]));

    ggml_tensor* img_h = qwen_modulate(c, qwen_unary(*this, "img_norm2")->forward(ctx, img), img_mod[3], img_mod[4]);
    img = ggml_add(c, img, ggml_mul(c, qwen_child<FeedForward>(*this, "img_mlp")->forward(ctx, img_h), img_mod[5]));
    ggml_tensor* txt_h = qwen_modulate(c, qwen_unary(*this, "txt_norm2")->forward(ctx, txt), txt_mod[3], txt_mod[4]);
    txt = ggml_add(c, txt, ggml_mul(c, qwen_child<FeedForward>(*this, "txt_mlp")->forward(ctx, txt_h), txt_mod[5]));
    return {img, txt};
}

QwenImageModel::QwenImageModel(const QwenImageParams& params, std::shared_ptr<QwenTimestepProjEmbeddings> time_text_embed)
    : params(params) {
    const int64_t inner = params.inner_dim();
    if (!time_text_embed) {
        time_text_embed = std::make_shared<QwenTimestepProjEmbeddings>(inner, params.use_additional_t_cond);
    }
    blocks["time_text_embed"] = time_text_embed;
    blocks["txt_norm"]        = std::make_shared<RMSNorm>(params.joint_attention_dim, 1e-6f);
    blocks["img_in"]          = std::make_shared<Linear>(params.in_channels, inner, true);
    blocks["txt_in"]          = std::make_shared<Linear>(params.joint_attention_dim, inner, true);
    for (int i = 0; i < params.num_layers; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<QwenImageTransformerBlock>(
            inner, params.num_attention_heads, params.attention_head_dim, params.zero_cond_t, 1e-6f);
    }
    blocks["norm_out"] = std::make_shared<AdaLayerNormContinuous>(inner, inner, false, true, 1e-6f);
    blocks["proj_out"] = std::make_shared<Linear>(
        inner, static_cast<int64_t>(params.patch_size) * params.patch_size * params.out_channels, true);
}

ggml_tensor* QwenImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* addition_t_cond, ggml_tensor* context, ggml_tensor* pe,
                                     const std::vector<ggml_tensor*>& ref_latents, ggml_tensor* modulate_index) {
    ggml_context* c       = ctx->ctx;
    const int p           = params.patch_size;
    const int64_t batch   = addition_t_cond != nullptr ? ggml_nelements(addition_t_cond) : x->ne[3];
    const bool frame_mode = x->ne[3] != 1;
    const int64_t frames  = frame_mode ? x->ne[2] : 1;
    const int64_t W = x->ne[0], H = x->ne[1];
    const int64_t h = (H + p - 1) / p, w = (W + p - 1) / p;

    auto patch_tokens = [&](ggml_tensor* latent) -> ggml_tensor* {
        latent = dit_pad_to_patch(ctx, latent, p);
        if (!frame_mode) return dit_patchify(c, latent, p, p, true);
        if (latent->ne[3] == 1) latent = ggml_reshape_4d(c, latent, latent->ne[0], latent->ne[1], 1, latent->ne[2]);
        ggml_tensor* t = dit_patchify_3d(c, latent, 1, p, p, batch, true);  // [C·p², tokens, N, 1]
        return ggml_reshape_3d(c, t, t->ne[0], t->ne[1], t->ne[2]);
    };

    ggml_tensor* img_tokens = patch_tokens(x);
    const int64_t image_count = img_tokens->ne[1];
    for (ggml_tensor* ref : ref_latents) img_tokens = ggml_concat(c, img_tokens, patch_tokens(ref), 1);

    // Transformer core.
    auto time_embed   = qwen_child<QwenTimestepProjEmbeddings>(*this, "time_text_embed");
    ggml_tensor* temb = time_embed->forward(ctx, timesteps, addition_t_cond);  // [D, N]
    if (params.zero_cond_t) {
        ggml_tensor* temb0 = time_embed->forward(ctx, ggml_ext_zeros_like(c, timesteps), addition_t_cond);
        temb               = ggml_concat(c, temb, temb0, 1);  // [D, 2N]
    }
    ggml_tensor* img = qwen_unary(*this, "img_in")->forward(ctx, img_tokens);
    ggml_tensor* txt = qwen_unary(*this, "txt_in")->forward(ctx, qwen_unary(*this, "txt_norm")->forward(ctx, context));
    sd::ggml_graph_cut::mark_graph_cut(img, "qwen_image.prelude", "img");
    sd::ggml_graph_cut::mark_graph_cut(txt, "qwen_image.prelude", "txt");

    for (int i = 0; i < params.num_layers; ++i) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        auto out = qwen_child<QwenImageTransformerBlock>(*this, name)->forward(ctx, img, txt, temb, pe, modulate_index);
        img      = out.first;
        txt      = out.second;
        sd::ggml_graph_cut::mark_graph_cut(img, "qwen_image." + name, "img");
        sd::ggml_graph_cut::mark_graph_cut(txt, "qwen_image." + name, "txt");
    }
    if (params.zero_cond_t) temb = ggml_cont(c, ggml_view_2d(c, temb, temb->ne[0], batch, temb->nb[1], 0));
    img = qwen_child<AdaLayerNormContinuous>(*this, "norm_out")->forward(ctx, img, temb);
    ggml_tensor* out = qwen_unary(*this, "proj_out")->forward(ctx, img);  // [p²·C_out, tokens, N]

    if (out->ne[1] > image_count) out = ggml_ext_slice(c, out, 1, 0, image_count, true);
    out = frame_mode ? dit_unpatchify_3d(c, out, frames, h, w, 1, p, p, true) : dit_unpatchify(c, out, h, w, p, p, true);
    if (out->ne[0] != W) out = ggml_ext_slice(c, out, 0, 0, W, true);
    if (out->ne[1] != H) out = ggml_ext_slice(c, out, 1, 0, H, true);
    return out;
}

Rope::Ids qwen_image_position_ids(int64_t width, int64_t height, int frames, int patch, int batch, int64_t text_length,
                                  const Rope::RefSizes& references, Rope::RefIndexMode mode,
                                  Rope::CircularPositions* regions, bool layered) {
    auto grid_half = [patch](int64_t w, int64_t h) {
        return std::max((h + patch / 2) / patch, (w + patch / 2) / patch) / 2;
    };
    int64_t half = grid_half(width, height);
    for (const auto& [rw, rh] : references) half = std::max(half, grid_half(rw, rh));
    if (layered) half = std::max<int64_t>(half, frames);
    const float start = static_cast<float>(half);
    Rope::Ids txt(static_cast<size_t>(batch) * static_cast<size_t>(text_length), std::vector<float>(3, 0.0f));
    for (size_t r = 0; r < txt.size(); ++r) {
        const float id = start + static_cast<float>(r % static_cast<size_t>(std::max<int64_t>(text_length, 1)));
        txt[r]         = {id, id, id};
    }
    if (regions != nullptr) regions->token_count += static_cast<uint64_t>(text_length);
    const Rope::Ids img = Rope::video_ids(frames, static_cast<int>(height), static_cast<int>(width), 1, patch, patch,
                                          batch, 0, true, regions);
    Rope::Ids ids = Rope::concat_ids(txt, img, batch);
    if (!references.empty()) {
        // Increase counts 1, 2, ...; decrease -1, -2, ... (it steps before use); fixed stays at 1.
        const int start_index = mode == Rope::RefIndexMode::DECREASE ? 0 : 1;
        const Rope::Ids refs =
            Rope::ref_image_ids(patch, batch, 3, start_index, references, mode, 1.0f, true, 0, regions);
        ids = Rope::concat_ids(ids, refs, batch);
    }
    return ids;
}

std::vector<float> qwen_image_modulate_index(int64_t width, int64_t height, int patch, const Rope::RefSizes& references) {
    auto tokens = [patch](int64_t w, int64_t h) {
        return static_cast<size_t>(((h + patch / 2) / patch) * ((w + patch / 2) / patch));
    };
    std::vector<float> index(tokens(width, height), 0.0f);
    for (const auto& [w, h] : references) index.insert(index.end(), tokens(w, h), 1.0f);
    return index;
}

QwenImageRunner::QwenImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                 const std::string& prefix, SDVersion version,
                                 const std::shared_ptr<DeviceResidencyManager>& manager, const char* model_args)
    : DiffusionModelRunner(backend, prefix, manager),
      params([&] {
          QwenImageParams p = detect_qwen_image_params(tensor_storage_map, prefix);
          apply_qwen_image_model_args(p, model_args);
          if (version == VERSION_QWEN_IMAGE_LAYERED) p.use_additional_t_cond = true;
          return p;
      }()),
      model(params),
      version(version) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void QwenImageRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> QwenImageRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, qwen_image_context(diffusion_params),
                   diffusion_ref_latents(diffusion_params), diffusion_params.ref_image_params.ref_index_mode);
}

sd::Tensor<float> QwenImageRunner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                           const sd::Tensor<float>& context, const TensorFList& ref_latents,
                                           Rope::RefIndexMode ref_index_mode) {
    if (params.zero_cond_t && x.dim() == 5) {
        LOG_ERROR("qwen_image: the per-token time of zero_cond_t is not defined for a layered latent; "
                  "run this model without qwen_image_zero_cond_t or with a four-dimensional latent");
        return {};
    }
    auto builder = [&]() { return build_graph(x, timesteps, context, ref_latents, ref_index_mode); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* QwenImageRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_in,
                                          const sd::Tensor<float>& context_tensor, const TensorFList& ref_latents_in,
                                          Rope::RefIndexMode ref_index_mode) {
    ggml_cgraph* gf        = new_graph_custom(kQwenGraphNodes);
    ggml_tensor* x         = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    ggml_tensor* context   = make_input_tensor_f32(this, context_tensor);
    std::vector<ggml_tensor*> ref_latents;
    ref_latents.reserve(ref_latents_in.size());
    for (const auto& ref : ref_latents_in) ref_latents.push_back(make_input_tensor_f32(this, ref));

    GGML_ASSERT(x != nullptr);
    GGML_ASSERT(x->ne[3] == 1 || x_tensor.dim() == 5);
    GGML_ASSERT(!context_tensor.empty());
    const int frames    = x_tensor.dim() == 5 ? static_cast<int>(x_tensor.shape()[2]) : 1;
    const int batch     = x_tensor.dim() == 5 ? static_cast<int>(x_tensor.shape()[4]) : static_cast<int>(x->ne[3]);

    ggml_tensor* addition_t_cond = nullptr;
    if (version == VERSION_QWEN_IMAGE_LAYERED) {
        additional_t_cond_vec.assign(static_cast<size_t>(batch), 0);
        addition_t_cond = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, batch);
        set_backend_tensor_data(addition_t_cond, additional_t_cond_vec.data());
        ref_index_mode = Rope::RefIndexMode::DECREASE;
    }

    const int p = params.patch_size;
    Rope::RefSizes ref_sizes;
    for (const ggml_tensor* ref : ref_latents) ref_sizes.emplace_back(ref->ne[0], ref->ne[1]);
    Rope::PositionEmbedding embedding;
    embedding.batch_size = batch;
    embedding.ids = qwen_image_position_ids(x->ne[0], x->ne[1], frames, p, batch, context->ne[1], ref_sizes,
                                            ref_index_mode, &embedding.positions,
                                            version == VERSION_QWEN_IMAGE_LAYERED);
    ggml_tensor* pe = qwen_image_rotary_input(this, params, embedding, pe_vec);

    ggml_tensor* modulate_index = nullptr;
    if (params.zero_cond_t) {
        modulate_index_vec = qwen_image_modulate_index(x->ne[0], x->ne[1], p, ref_sizes);
        modulate_index = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, static_cast<int64_t>(modulate_index_vec.size()));
        set_backend_tensor_data(modulate_index, modulate_index_vec.data());
    }

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out = model.forward(&rctx, x, timesteps, addition_t_cond, context, pe, ref_latents, modulate_index);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace Qwen
