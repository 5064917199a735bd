#include "model/diffusion/lens.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/timestep_embedding.h"

namespace Lens {

namespace {

constexpr size_t kLensGraphNodes   = 40960;
constexpr int kLensTimestepDim     = 256;
constexpr float kLensKVScale       = 1.0f / 128.0f;
constexpr float kLensBlockNormEps  = 1e-6f;
constexpr float kLensHeadNormEps   = 1e-5f;

ggml_tensor* lens_unary(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, ggml_tensor* x) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name))->forward(ctx, x);
}

template <typename T>
T& lens_child(const GGMLBlock& parent, const std::string& name) {
    return *std::static_pointer_cast<T>(parent.blocks.at(name));
}

bool lens_ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The six modulation pieces of "<stream>_mod.1"(SiLU(temb)), each [dim, 1, N].
std::vector<ggml_tensor*> lens_modulation(GGMLRunnerContext* ctx, const GGMLBlock& block, const std::string& name,
                                          ggml_tensor* silu_temb) {
    std::vector<ggml_tensor*> parts = ggml_ext_chunk(ctx->ctx, lens_unary(ctx, block, name, silu_temb), 6, 0);
    for (ggml_tensor*& p : parts) p = Ideogram4::ideogram4_broadcast(ctx->ctx, p);
    return parts;
}

// norm(x)·(1 + scale) + shift.
ggml_tensor* lens_modulate(ggml_context* c, ggml_tensor* normed, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_add(c, ggml_add(c, normed, ggml_mul(c, normed, scale)), shift);
}

}  // namespace

LensConfig detect_lens_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    LensConfig cfg;
    cfg.num_layers      = 0;
    int64_t model_width = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (lens_ends_with(name, "img_in.weight") && ts.n_dims == 2) {
            cfg.in_channels = ts.ne[0];
            model_width     = ts.ne[1];
        } else if (lens_ends_with(name, "txt_in.weight") && ts.n_dims == 2) {
            cfg.selected_layer_count = static_cast<int32_t>(ts.ne[0] / cfg.text_hidden_size);
        } else if (lens_ends_with(name, "proj_out.weight") && ts.n_dims == 2) {
            const int64_t p2 = static_cast<int64_t>(cfg.patch_size) * cfg.patch_size;
            cfg.out_channels = p2 == 0 ? 0 : ts.ne[1] / p2;
        } else if (lens_ends_with(name, "transformer_blocks.0.attn.norm_q.weight") && ts.n_dims == 1) {
            cfg.attention_head_dim = ts.ne[0];
        }
    }
    cfg.num_layers = static_cast<int32_t>(
        count_named_blocks(tensor_storage_map, {prefix, "transformer_blocks.", "Lens block", BlockLimit::kLens}));
    if (cfg.num_layers == 0) cfg.num_layers = 48;
    if (model_width > 0 && cfg.attention_head_dim > 0) cfg.num_attention_heads = model_width / cfg.attention_head_dim;
    cfg.axes_dim_sum = std::accumulate(cfg.axes_dim.begin(), cfg.axes_dim.end(), 0);
    LOG_DEBUG("lens: num_layers = %d, selected_layer_count = %d, hidden_size = %lld, num_attention_heads = %lld, "
              "attention_head_dim = %lld, in_channels = %lld, out_channels = %lld",
              cfg.num_layers, cfg.selected_layer_count, static_cast<long long>(cfg.hidden_size()),
              static_cast<long long>(cfg.num_attention_heads), static_cast<long long>(cfg.attention_head_dim),
              static_cast<long long>(cfg.in_channels), static_cast<long long>(cfg.out_channels));
    return cfg;
}

Rope::Ids lens_position_ids(int64_t width, int64_t height, int batch, int64_t text_length,
                            Rope::CircularPositions* regions) {
    const int h = static_cast<int>(height), w = static_cast<int>(width);
    const Rope::Ids img =
        Rope::image_ids(h, w, 1, batch, 3, 0, Rope::centred_grid_start(h), Rope::centred_grid_start(w), regions);
    const int64_t start = std::max(height / 2, width / 2);
    Rope::Ids txt;
    txt.reserve(static_cast<size_t>(batch) * static_cast<size_t>(std::max<int64_t>(text_length, 0)));
    for (int b = 0; b < batch; ++b) {
        for (int64_t j = 0; j < text_length; ++j) {
            const float p = static_cast<float>(start + j);
            txt.push_back({p, p, p});
        }
    }
    if (regions != nullptr) regions->token_count += static_cast<uint64_t>(std::max<int64_t>(text_length, 0));
    return Rope::concat_ids(img, txt, batch);
}

LensTimestepProjEmbeddings::LensTimestepProjEmbeddings(int64_t hidden) {
    blocks["timestep_embedder"] = std::make_shared<Qwen::TimestepEmbedding>(kLensTimestepDim, hidden, hidden, 0, true);
}

ggml_tensor* LensTimestepProjEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ctx, t, kLensTimestepDim, 10000, 1000.0f);
    return lens_child<Qwen::TimestepEmbedding>(*this, "timestep_embedder").forward(ctx, e);
}

LensJointAttention::LensJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, float eps)
    : head_dim(head_dim), num_heads(num_heads) {
    const int64_t inner = head_dim * num_heads;
    blocks["img_qkv"] = std::make_shared<Linear>(dim, 3 * inner, true);
    blocks["txt_qkv"] = std::make_shared<Linear>(dim, 3 * inner, true);
    for (const char* name : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"}) {
        blocks[name] = std::make_shared<RMSNorm>(head_dim, eps);
    }
    blocks["to_out.0"]   = std::make_shared<Linear>(inner, dim, true);
    blocks["to_add_out"] = std::make_shared<Linear>(inner, dim, true);
}

std::pair<ggml_tensor*, ggml_tensor*> LensJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                  ggml_tensor* txt, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    auto heads      = [&](const char* proj, const char* q_norm, const char* k_norm, ggml_tensor* x) {
        std::vector<ggml_tensor*> qkv = split_qkv(c, lens_unary(ctx, *this, proj, x));
        for (ggml_tensor*& t : qkv) t = ggml_reshape_4d(c, ggml_cont(c, t), head_dim, num_heads, x->ne[1], x->ne[2]);
        qkv[0] = lens_unary(ctx, *this, q_norm, qkv[0]);
        qkv[1] = lens_unary(ctx, *this, k_norm, qkv[1]);
        return qkv;
    };
    auto img_h = heads("img_qkv", "norm_q", "norm_k", img);
    auto txt_h = heads("txt_qkv", "norm_added_q", "norm_added_k", txt);
    ggml_tensor* q = Rope::apply(c, ggml_concat(c, img_h[0], txt_h[0], 2), pe, true);  // [head_dim, L, heads·N]
    ggml_tensor* k = Rope::apply(c, ggml_concat(c, img_h[1], txt_h[1], 2), pe, true);
    ggml_tensor* v = ggml_concat(c, img_h[2], txt_h[2], 2);                           // [head_dim, heads, L, N]
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, true, ctx->use_flash_attention,
                                            kLensKVScale);  // [heads·head_dim, L, N]

    const int64_t ni = img->ne[1], nt = txt->ne[1];
    ggml_tensor* img_a = ggml_cont(c, ggml_view_3d(c, a, a->ne[0], ni, a->ne[2], a->nb[1], a->nb[2], 0));
    ggml_tensor* txt_a = ggml_cont(c, ggml_view_3d(c, a, a->ne[0], nt, a->ne[2], a->nb[1], a->nb[2],
                                                   static_cast<size_t>(ni) * a->nb[1]));
    return {lens_unary(ctx, *this, "to_out.0", img_a), lens_unary(ctx, *this, "to_add_out", txt_a)};
}

LensAdaLayerNormContinuous::LensAdaLayerNormContinuous(int64_t dim, float eps)
    : Qwen::AdaLayerNormContinuous(dim, dim, false, true, eps) {}

LensTransformerBlock::LensTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float eps) {
    const int64_t inner = (dim / 3) * 8;
    for (const std::string s : {"img", "txt"}) {
        blocks[s + "_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
        blocks[s + "_norm1"] = std::make_shared<RMSNorm>(dim, eps);
        blocks[s + "_norm2"] = std::make_shared<RMSNorm>(dim, eps);
        blocks[s + "_mlp"]   = std::make_shared<LensGateMLP>(dim, inner);
    }
    blocks["attn"] = std::make_shared<LensJointAttention>(dim, head_dim, num_heads, kLensHeadNormEps);
}

std::pair<ggml_tensor*, ggml_tensor*> LensTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                    ggml_tensor* txt, ggml_tensor* temb,
                                                                    ggml_tensor* pe) {
    ggml_context* c   = ctx->ctx;
    ggml_tensor* s    = ggml_silu(c, temb);
    const auto img_mod = lens_modulation(ctx, *this, "img_mod.1", s);
    const auto txt_mod = lens_modulation(ctx, *this, "txt_mod.1", s);

    ggml_tensor* img_a = lens_modulate(c, lens_unary(ctx, *this, "img_norm1", img), img_mod[0], img_mod[1]);
    ggml_tensor* txt_a = lens_modulate(c, lens_unary(ctx, *this, "txt_norm1", txt), txt_mod[0], txt_mod[1]);
    auto att           = lens_child<LensJointAttention>(*this, "attn").forward(ctx, img_a, txt_a, pe);
    img                = ggml_add(c, img, ggml_mul(c, att.first, img_mod[2]));
    txt                = ggml_add(c, txt, ggml_mul(c, att.second, txt_mod[2]));

    ggml_tensor* img_m = lens_modulate(c, lens_unary(ctx, *this, "img_norm2", img), img_mod[3], img_mod[4]);
    ggml_tensor* txt_m = lens_modulate(c, lens_unary(ctx, *this, "txt_norm2", txt), txt_mod[3], txt_mod[4]);
    img = ggml_add(c, img, ggml_mul(c, lens_child<LensGateMLP>(*this, "img_mlp").forward(ctx, img_m), img_mod[5]));
    txt = ggml_add(c, txt, ggml_mul(c, lens_child<LensGateMLP>(*this, "txt_mlp").forward(ctx, txt_m), txt_mod[5]));
    return {img, txt};
}

LensModel::LensModel(const LensConfig& config) : config(config) {
    const int64_t hidden      = config.hidden_size();
    blocks["time_text_embed"] = std::make_shared<LensTimestepProjEmbeddings>(hidden);
    blocks["img_in"]          = std::make_shared<Linear>(config.in_channels, hidden, true);
    blocks["txt_in"] = std::make_shared<Linear>(config.text_hidden_size * config.selected_layer_count, hidden, true);
    for (int i = 0; i < config.selected_layer_count; ++i) {
        blocks["txt_norm." + std::to_string(i)] = std::make_shared<RMSNorm>(config.text_hidden_size, 1e-5f);
    }
    for (int i = 0; i < config.num_layers; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<LensTransformerBlock>(
            hidden, config.num_attention_heads, config.attention_head_dim, kLensBlockNormEps);
    }
    blocks["norm_out"] = std::make_shared<LensAdaLayerNormContinuous>(hidden, 1e-6f);
    blocks["proj_out"] = std::make_shared<Linear>(
        hidden, config.out_channels * static_cast<int64_t>(config.patch_size) * config.patch_size, true);
}

ggml_tensor* LensModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* context,
                                ggml_tensor* pe) {
    GGML_ASSERT(context != nullptr);
    ggml_context* c     = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], B = x->ne[3];

    ggml_tensor* temb = lens_child<LensTimestepProjEmbeddings>(*this, "time_text_embed").forward(ctx, t);
    ggml_tensor* tokens =
        ggml_cont(c, ggml_ext_torch_permute(c, ggml_reshape_3d(c, ggml_ext_cont(c, x), W * H, C, B), 1, 0, 2, 3));
    ggml_tensor* img = lens_unary(ctx, *this, "img_in", tokens);  // [hidden, W·H, B]

    std::vector<ggml_tensor*> layers = ggml_ext_chunk(c, context, config.selected_layer_count, 0);
    for (size_t i = 0; i < layers.size(); ++i) {
        layers[i] = lens_unary(ctx, *this, "txt_norm." + std::to_string(i), layers[i]);
    }
    ggml_tensor* txt = lens_unary(ctx, *this, "txt_in", ggml_ext_vec_concat(c, layers, 0));
    sd::ggml_graph_cut::mark_graph_cut(img, "lens.prelude", "img");
    sd::ggml_graph_cut::mark_graph_cut(txt, "lens.prelude", "txt");

    for (int i = 0; i < config.num_layers; ++i) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        auto out               = lens_child<LensTransformerBlock>(*this, name).forward(ctx, img, txt, temb, pe);
        img                    = out.first;
        txt                    = out.second;
        sd::ggml_graph_cut::mark_graph_cut(img, "lens." + name, "img");
        sd::ggml_graph_cut::mark_graph_cut(txt, "lens." + name, "txt");
    }
    img              = lens_child<LensAdaLayerNormContinuous>(*this, "norm_out").forward(ctx, img, temb);
    ggml_tensor* out = lens_unary(ctx, *this, "proj_out", img);  // [C_out·p², W·H, B]
    out              = ggml_cont(c, ggml_ext_torch_permute(c, out, 1, 0, 2, 3));
    return ggml_reshape_4d(c, out, W, H, out->ne[1], B);
}

LensRunner::LensRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                       const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config(detect_lens_config(tensor_storage_map, prefix)),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void LensRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> LensRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps,
                   Qwen::qwen_image_context(diffusion_params));
}

sd::Tensor<float> LensRunner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                      const sd::Tensor<float>& context) {
    auto builder = [&]() { return build_graph(x, timesteps, context); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* LensRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_in,
                                     const sd::Tensor<float>& context_tensor) {
    ggml_cgraph* gf        = new_graph_custom(kLensGraphNodes);
    ggml_tensor* x         = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    GGML_ASSERT(x->ne[3] == 1);
    GGML_ASSERT(!context_tensor.empty());
    ggml_tensor* context = make_input_tensor_f32(this, context_tensor);

    const int batch = static_cast<int>(x->ne[3]);
    Rope::PositionEmbedding embedding;
    embedding.batch_size = batch;
    embedding.ids        = lens_position_ids(x->ne[0], x->ne[1], batch, context->ne[1], &embedding.positions);
    Qwen::QwenImageParams rotary;
    rotary.theta        = config.theta;
    rotary.axes_dim     = config.axes_dim;
    rotary.axes_dim_sum = config.axes_dim_sum;
    ggml_tensor* pe     = Qwen::qwen_image_rotary_input(this, rotary, embedding, pe_vec);

    GGMLRunnerContext rctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&rctx, x, timesteps, context, pe));
    return gf;
}

}  // namespace Lens
