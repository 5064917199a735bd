#include "model/diffusion/anima.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/dit.h"
#include "model/common/embedding.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"
#include "model/common/timestep_embedding.h"
#include "model/diffusion/flux_position_ids.h"

namespace Anima {

namespace {

constexpr size_t kAnimaGraphNodes = 65536;
constexpr float kAnimaEps         = 1e-6f;

template <typename T>
std::shared_ptr<T> anima_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

std::shared_ptr<UnaryBlock> anima_unary(const GGMLBlock& parent, const std::string& name) {
    return anima_child<UnaryBlock>(parent, name);
}

// Part k of `parts` equal feature chunks of m [parts·dim, N], as [dim, 1, N].
ggml_tensor* anima_chunk(ggml_context* c, ggml_tensor* m, int64_t dim, int64_t k) {
    const int64_t n    = m->ne[1];
    ggml_tensor* view = ggml_view_2d(c, m, dim, n, m->nb[1], static_cast<size_t>(k * dim) * ggml_element_size(m));
    return ggml_reshape_3d(c, ggml_cont(c, view), dim, 1, n);
}

// "2"("1"(SiLU(emb))), plus the first `width` features of temb when given.
ggml_tensor* anima_modulation(GGMLRunnerContext* ctx, const GGMLBlock& norm, ggml_tensor* emb, ggml_tensor* temb,
                              int64_t width) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* m  = anima_unary(norm, "1")->forward(ctx, ggml_silu(c, emb));
    m               = anima_unary(norm, "2")->forward(ctx, m);
    if (temb != nullptr) {
        ggml_tensor* t = temb->ne[0] == width ? temb : ggml_view_2d(c, temb, width, temb->ne[1], temb->nb[1], 0);
        m              = ggml_add(c, m, ggml_cont(c, t));
    }
    return m;
}

// n + n·scale + shift.
ggml_tensor* anima_modulate(ggml_context* c, ggml_tensor* n, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_add(c, ggml_add(c, n, ggml_mul(c, n, scale)), shift);
}

// x [W, H, C, 1] with a zero channel appended, padded to whole patches and cut into tokens
// (channel slowest inside a token).
ggml_tensor* anima_patch_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, int p) {
    ggml_context* c = ctx->ctx;
    x               = ggml_concat(c, x, ggml_ext_zeros(c, x->ne[0], x->ne[1], 1, x->ne[3]), 2);
    x               = dit_pad_to_patch(ctx, x, p);
    return dit_patchify(c, x, p, p, true);
}

int64_t anima_round_up(int64_t v, int64_t p) { return (v + p - 1) / p * p; }

}  // namespace

AnimaConfig detect_anima_config(const String2TensorStorage& tensor_storage_map, const std::string& net_prefix) {
    AnimaConfig c;
    const std::string search = net_prefix.empty() ? "blocks." : net_prefix + ".blocks.";
    const int64_t count = count_named_blocks(tensor_storage_map, {"", search, "Anima block", BlockLimit::kAnima});
    if (count > 0) {
        c.num_layers = count;
        LOG_DEBUG("anima: num_layers = %lld, hidden_size = %lld, num_heads = %lld, head_dim = %lld",
                  static_cast<long long>(c.num_layers), static_cast<long long>(c.hidden_size),
                  static_cast<long long>(c.num_heads), static_cast<long long>(c.head_dim));
    }
    return c;
}

std::vector<float> image_rope_bases(const AnimaConfig& config) {
    const float ratios[] = {1.0f, 4.0f, 4.0f};
    std::vector<float> bases;
    for (size_t a = 0; a < config.axes_dim.size(); ++a) {
        const float r = a < 3 ? ratios[a] : 1.0f;
        const float d = static_cast<float>(config.axes_dim[a]);
        const float theta = static_cast<float>(config.theta);
        bases.push_back(r != 1.0f && config.axes_dim[a] >= 3 ? theta * powf(r, d / (d - 2.0f)) : theta);
    }
    return bases;
}

std::vector<float> build_image_pe(const GGMLRunner* runner, const AnimaConfig& config, int64_t width, int64_t height,
                                  const std::vector<sd::Tensor<float>>& ref_latents) {
    const int p = config.patch_size;
    Rope::RefSizes refs;
    for (const auto& r : ref_latents) refs.emplace_back(r.shape()[0], r.shape()[1]);
    Rope::PositionEmbedding embedding;
    embedding.batch_size = 1;
    embedding.ids        = Flux::build_position_ids(
        static_cast<int>(anima_round_up(height, p)), static_cast<int>(anima_round_up(width, p)), p, 1,
        static_cast<int>(config.axes_dim.size()), 0, {}, 1.0f, refs, Rope::RefIndexMode::FIXED, false,
        &embedding.positions);
    const std::vector<int> axes(config.axes_dim.begin(), config.axes_dim.end());
    embedding.values = Rope::build_embedding(embedding.ids, 1, image_rope_bases(config), axes,
                                             Rope::TableLayout::MATRIX, &embedding.frequencies);
    if (runner == nullptr) return std::move(embedding.values);
    return Rope::apply_circular_regions(runner, embedding);
}

std::vector<float> build_sequence_pe(int64_t n, int dim, float theta) {
    std::vector<float> positions(static_cast<size_t>(std::max<int64_t>(n, 0)));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<float>(i);
    std::vector<float> out;
    for (const auto& row : Rope::axis_rotation_table(positions, dim, theta)) out.insert(out.end(), row.begin(), row.end());
    return out;
}

XEmbedder::XEmbedder(int64_t in_features, int64_t hidden) {
    blocks["proj.1"] = std::make_shared<Linear>(in_features, hidden, false);
}

ggml_tensor* XEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* tokens) {
    return anima_unary(*this, "proj.1")->forward(ctx, tokens);
}

TimestepEmbedder::TimestepEmbedder(int64_t hidden, int64_t out) {
    blocks["1"] = std::make_shared<Qwen::TimestepEmbedding>(hidden, hidden, out, 0, false);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* emb) {
    return anima_child<Qwen::TimestepEmbedding>(*this, "1")->forward(ctx, emb);
}

AdaLayerNormZero::AdaLayerNormZero(int64_t hidden, int64_t lora_dim) : hidden(hidden) {
    blocks["norm"] = std::make_shared<LayerNorm>(hidden, kAnimaEps, false, false);
    blocks["1"]    = std::make_shared<Linear>(hidden, lora_dim, false);
    blocks["2"]    = std::make_shared<Linear>(lora_dim, 3 * hidden, false);
}

std::pair<ggml_tensor*, ggml_tensor*> AdaLayerNormZero::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                ggml_tensor* emb, ggml_tensor* temb) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* m  = anima_modulation(ctx, *this, emb, temb, 3 * hidden);
    ggml_tensor* n  = anima_unary(*this, "norm")->forward(ctx, x);
    return {anima_modulate(c, n, anima_chunk(c, m, hidden, 0), anima_chunk(c, m, hidden, 1)),
            anima_chunk(c, m, hidden, 2)};
}

AdaLayerNorm::AdaLayerNorm(int64_t hidden, int64_t lora_dim) : hidden(hidden) {
    blocks["norm"] = std::make_shared<LayerNorm>(hidden, kAnimaEps, false, false);
    blocks["1"]    = std::make_shared<Linear>(hidden, lora_dim, false);
    blocks["2"]    = std::make_shared<Linear>(lora_dim, 2 * hidden, false);
}

ggml_tensor* AdaLayerNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, ggml_tensor* temb) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* m  = anima_modulation(ctx, *this, emb, temb, 2 * hidden);
    ggml_tensor* n  = anima_unary(*this, "norm")->forward(ctx, x);
    return anima_modulate(c, n, anima_chunk(c, m, hidden, 0), anima_chunk(c, m, hidden, 1));
}

AnimaAttention::AnimaAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t head_dim,
                               std::string output_name)
    : heads(heads), head_dim(head_dim), output_name(std::move(output_name)) {
    const int64_t inner = heads * head_dim;
    blocks["q_proj"]          = std::make_shared<Linear>(query_dim, inner, false);
    blocks["k_proj"]          = std::make_shared<Linear>(context_dim, inner, false);
    blocks["v_proj"]          = std::make_shared<Linear>(context_dim, inner, false);
    blocks["q_norm"]          = std::make_shared<RMSNorm>(head_dim, kAnimaEps);
    blocks["k_norm"]          = std::make_shared<RMSNorm>(head_dim, kAnimaEps);
    blocks[this->output_name] = std::make_shared<Linear>(inner, query_dim, false);
}

ggml_tensor* AnimaAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                     ggml_tensor* q_pe, ggml_tensor* k_pe) {
    ggml_context* c     = ctx->ctx;
    ggml_tensor* source = context != nullptr ? context : x;
    const int64_t N = x->ne[2], Lq = x->ne[1], Lk = source->ne[1];
    auto heads_of = [&](const char* name, ggml_tensor* in, int64_t L) {
        ggml_tensor* y = anima_unary(*this, name)->forward(ctx, in);
        return ggml_reshape_4d(c, ggml_ext_cont(c, y), head_dim, heads, L, N);
    };
    ggml_tensor* q = anima_unary(*this, "q_norm")->forward(ctx, heads_of("q_proj", x, Lq));
    ggml_tensor* k = anima_unary(*this, "k_norm")->forward(ctx, heads_of("k_proj", source, Lk));
    ggml_tensor* v = heads_of("v_proj", source, Lk);
    ggml_tensor* a = nullptr;
    if (q_pe != nullptr || k_pe != nullptr) {
        q = Rope::apply(c, q, q_pe != nullptr ? q_pe : k_pe, false);  // [hd, Lq, heads·N]
        k = Rope::apply(c, k, k_pe != nullptr ? k_pe : q_pe, false);
        a = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->use_flash_attention, 1.0f);
    } else {
        q = ggml_reshape_3d(c, ggml_ext_cont(c, q), head_dim * heads, Lq, N);
        k = ggml_reshape_3d(c, ggml_ext_cont(c, k), head_dim * heads, Lk, N);
        v = ggml_reshape_3d(c, v, head_dim * heads, Lk, N);
        a = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, false, ctx->use_flash_attention, 1.0f);
    }
    return anima_unary(*this, output_name)->forward(ctx, a);
}

AnimaMLP::AnimaMLP(int64_t hidden, int64_t inner) {
    blocks["layer1"] = std::make_shared<Linear>(hidden, inner, false);
    blocks["layer2"] = std::make_shared<Linear>(inner, hidden, false);
}

ggml_tensor* AnimaMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_gelu_erf_inplace(ctx->ctx, anima_unary(*this, "layer1")->forward(ctx, x));
    return anima_unary(*this, "layer2")->forward(ctx, x);
}

TransformerBlock::TransformerBlock(int64_t hidden, int64_t context_dim, int64_t heads, int64_t head_dim,
                                   int64_t mlp_ratio, int64_t lora_dim) {
    blocks["adaln_modulation_self_attn"]  = std::make_shared<AdaLayerNormZero>(hidden, lora_dim);
    blocks["self_attn"]                   = std::make_shared<AnimaAttention>(hidden, hidden, heads, head_dim, "output_proj");
    blocks["adaln_modulation_cross_attn"] = std::make_shared<AdaLayerNormZero>(hidden, lora_dim);
    blocks["cross_attn"] = std::make_shared<AnimaAttention>(hidden, context_dim, heads, head_dim, "output_proj");
    blocks["adaln_modulation_mlp"] = std::make_shared<AdaLayerNormZero>(hidden, lora_dim);
    blocks["mlp"]                  = std::make_shared<AnimaMLP>(hidden, mlp_ratio * hidden);
}

ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                       ggml_tensor* emb, ggml_tensor* temb, ggml_tensor* image_pe) {
    ggml_context* c = ctx->ctx;
    auto [h, g]     = anima_child<AdaLayerNormZero>(*this, "adaln_modulation_self_attn")->forward(ctx, x, emb, temb);
    x = ggml_add(c, x, ggml_mul(c, anima_child<AnimaAttention>(*this, "self_attn")->forward(ctx, h, nullptr, image_pe,
                                                                                          image_pe), g));
    std::tie(h, g) = anima_child<AdaLayerNormZero>(*this, "adaln_modulation_cross_attn")->forward(ctx, x, emb, temb);
    x = ggml_add(c, x, ggml_mul(c, anima_child<AnimaAttention>(*this, "cross_attn")->forward(ctx, h, context, nullptr,
                                                                                           nullptr), g));
    std::tie(h, g) = anima_child<AdaLayerNormZero>(*this, "adaln_modulation_mlp")->forward(ctx, x, emb, temb);
    return ggml_add(c, x, ggml_mul(c, anima_child<AnimaMLP>(*this, "mlp")->forward(ctx, h), g));
}

FinalLayer::FinalLayer(int64_t hidden, int64_t patch, int64_t out_channels) {
    blocks["adaln_modulation"] = std::make_shared<AdaLayerNorm>(hidden, 256);
    blocks["linear"]           = std::make_shared<Linear>(hidden, patch * patch * out_channels, false);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, ggml_tensor* temb) {
    x = anima_child<AdaLayerNorm>(*this, "adaln_modulation")->forward(ctx, x, emb, temb);
    return anima_unary(*this, "linear")->forward(ctx, x);
}

AdapterMLP::AdapterMLP(int64_t dim, int64_t inner) {
    blocks["0"] = std::make_shared<Linear>(dim, inner, true);
    blocks["2"] = std::make_shared<Linear>(inner, dim, true);
}

ggml_tensor* AdapterMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_gelu_erf_inplace(ctx->ctx, anima_unary(*this, "0")->forward(ctx, x));
    return anima_unary(*this, "2")->forward(ctx, x);
}

LLMAdapterBlock::LLMAdapterBlock(int64_t model_dim, int64_t context_dim, int64_t heads, int64_t head_dim) {
    blocks["norm_self_attn"]  = std::make_shared<RMSNorm>(model_dim, kAnimaEps);
    blocks["self_attn"]       = std::make_shared<AnimaAttention>(model_dim, model_dim, heads, head_dim, "o_proj");
    blocks["norm_cross_attn"] = std::make_shared<RMSNorm>(model_dim, kAnimaEps);
    blocks["cross_attn"]      = std::make_shared<AnimaAttention>(model_dim, context_dim, heads, head_dim, "o_proj");
    blocks["norm_mlp"]        = std::make_shared<RMSNorm>(model_dim, kAnimaEps);
    blocks["mlp"]             = std::make_shared<AdapterMLP>(model_dim, 4 * model_dim);
}

ggml_tensor* LLMAdapterBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                      ggml_tensor* target_pe, ggml_tensor* source_pe) {
    ggml_context* c = ctx->ctx;
    auto norm       = [&](const char* name, ggml_tensor* t) { return anima_unary(*this, name)->forward(ctx, t); };
    x = ggml_add(c, x, anima_child<AnimaAttention>(*this, "self_attn")->forward(ctx, norm("norm_self_attn", x), nullptr,
                                                                              target_pe, target_pe));
    x = ggml_add(c, x, anima_child<AnimaAttention>(*this, "cross_attn")->forward(ctx, norm("norm_cross_attn", x),
                                                                               context, target_pe, source_pe));
    return ggml_add(c, x, anima_child<AdapterMLP>(*this, "mlp")->forward(ctx, norm("norm_mlp", x)));
}

LLMAdapter::LLMAdapter(int64_t source_dim, int64_t target_dim, int64_t model_dim, int64_t num_layers,
                       int64_t num_heads)
    : num_layers(num_layers) {
    blocks["embed"] = std::make_shared<Embedding>(target_dim, kAdapterVocab);
    for (int64_t i = 0; i < num_layers; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<LLMAdapterBlock>(model_dim, source_dim, num_heads, model_dim / num_heads);
    }
    blocks["out_proj"] = std::make_shared<Linear>(model_dim, target_dim, true);
    blocks["norm"]     = std::make_shared<RMSNorm>(target_dim, kAnimaEps);
}

ggml_tensor* LLMAdapter::forward(GGMLRunnerContext* ctx, ggml_tensor* source, ggml_tensor* target_ids,
                                 ggml_tensor* target_pe, ggml_tensor* source_pe) {
    GGML_ASSERT(target_ids != nullptr);
    if (ggml_n_dims(target_ids) == 1) target_ids = ggml_reshape_2d(ctx->ctx, target_ids, target_ids->ne[0], 1);
    ggml_tensor* x = anima_unary(*this, "embed")->forward(ctx, target_ids);
    for (int64_t i = 0; i < num_layers; ++i) {
        x = anima_child<LLMAdapterBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, x, source, target_pe,
                                                                                     source_pe);
    }
    return anima_unary(*this, "norm")->forward(ctx, anima_unary(*this, "out_proj")->forward(ctx, x));
}

AnimaNet::AnimaNet(const AnimaConfig& config) : config(config) {
    const int64_t D = config.hidden_size, p = config.patch_size;
    blocks["x_embedder"]       = std::make_shared<XEmbedder>(p * p * (config.in_channels + 1), D);
    blocks["t_embedder"]       = std::make_shared<TimestepEmbedder>(D, 3 * D);
    blocks["t_embedding_norm"] = std::make_shared<RMSNorm>(D, kAnimaEps);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<TransformerBlock>(D, config.context_dim, config.num_heads, config.head_dim, 4, 256);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(D, p, config.out_channels);
    blocks["llm_adapter"] = std::make_shared<LLMAdapter>(config.context_dim, config.context_dim, config.context_dim,
                                                         kAdapterLayers, kAdapterHeads);
}

ggml_tensor* AnimaNet::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                               ggml_tensor* image_pe, ggml_tensor* target_ids, ggml_tensor* target_weights,
                               ggml_tensor* target_pe, ggml_tensor* source_pe, const std::vector<ggml_tensor*>& refs) {
    GGML_ASSERT(x->ne[3] == 1);
    ggml_context* c = ctx->ctx;
    const int p     = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    const int64_t w_len = anima_round_up(W, p) / p, h_len = anima_round_up(H, p) / p;
    const int64_t n_img = w_len * h_len;

    ggml_tensor* tokens = anima_patch_tokens(ctx, x, p);
    for (ggml_tensor* ref : refs) tokens = ggml_concat(c, tokens, anima_patch_tokens(ctx, ref, p), 1);
    ggml_tensor* h = anima_child<XEmbedder>(*this, "x_embedder")->forward(ctx, tokens);

    ggml_tensor* emb = ggml_ext_timestep_embedding(c, timesteps, static_cast<int>(config.hidden_size), 10000, 1.0f);
    ggml_tensor* temb = anima_child<TimestepEmbedder>(*this, "t_embedder")->forward(ctx, emb);
    ggml_tensor* embedded_timestep = anima_unary(*this, "t_embedding_norm")->forward(ctx, emb);

    if (target_ids != nullptr) {
        context = anima_child<LLMAdapter>(*this, "llm_adapter")->forward(ctx, context, target_ids, target_pe, source_pe);
        const int64_t n = context->ne[1];
        if (target_weights != nullptr) {
            context = ggml_mul(c, context, ggml_reshape_3d(c, target_weights, 1, n, 1));
        }
        // Padded with zeros to the 512 tokens the network was trained on; a longer one is kept whole.
        if (n < kContextTokens) {
            context = ggml_concat(c, context, ggml_ext_zeros(c, context->ne[0], kContextTokens - n, 1, 1), 1);
        }
    }

    // A graph input is copied so that the cut names a node of the graph.
    if (context != nullptr && context->op == GGML_OP_NONE) context = ggml_cont(c, context);
    sd::ggml_graph_cut::mark_graph_cut(h, "anima.prelude", "x");
    sd::ggml_graph_cut::mark_graph_cut(embedded_timestep, "anima.prelude", "embedded_timestep");
    sd::ggml_graph_cut::mark_graph_cut(temb, "anima.prelude", "temb");
    sd::ggml_graph_cut::mark_graph_cut(context, "anima.prelude", "context");
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        h = anima_child<TransformerBlock>(*this, name)->forward(ctx, h, context, embedded_timestep, temb, image_pe);
        sd::ggml_graph_cut::mark_graph_cut(h, "anima." + name, "x");
    }
    if (h->ne[1] != n_img) h = ggml_ext_slice(c, h, 1, 0, n_img, true);
    ggml_tensor* out = anima_child<FinalLayer>(*this, "final_layer")->forward(ctx, h, embedded_timestep, temb);
    out              = dit_unpatchify(c, out, h_len, w_len, p, p, false);  // [W_pad, H_pad, C, 1]
    if (out->ne[0] != W) out = ggml_ext_slice(c, out, 0, 0, W, true);
    if (out->ne[1] != H) out = ggml_ext_slice(c, out, 1, 0, H, true);
    return out;
}

AnimaRunner::AnimaRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                         const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : AnimaRunner(backend, tensor_storage_map, prefix, AnimaConfig{}, manager) {}

AnimaRunner::AnimaRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                         const std::string& prefix, const AnimaConfig& widths,
                         const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config([&] {
          AnimaConfig c = widths;
          c.num_layers  = detect_anima_config(tensor_storage_map, prefix + ".net").num_layers;
          if (c.num_layers > BlockLimit::kAnima) {
              throw std::runtime_error("Anima: the model file names block " + std::to_string(c.num_layers - 1) +
                                       ", more than " + std::to_string(BlockLimit::kAnima) + " blocks");
          }
          return c;
      }()),
      net(config) {
    net.init(params_ctx, tensor_storage_map, prefix + ".net");
}

void AnimaRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    net.collect_param_tensors(tensors, p + ".net");
}

sd::Tensor<float> AnimaRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    const AnimaExtra& extra = diffusion_extra<AnimaExtra>(diffusion_params);
    static const sd::Tensor<float> none;
    auto or_none = [](const sd::Tensor<float>* t) -> const sd::Tensor<float>& { return t != nullptr ? *t : none; };
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, or_none(diffusion_params.context),
                   or_none(extra.target_input_ids), or_none(extra.target_weights),
                   diffusion_ref_latents(diffusion_params));
}

sd::Tensor<float> AnimaRunner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                       const sd::Tensor<float>& context, const sd::Tensor<float>& target_ids,
                                       const sd::Tensor<float>& target_weights,
                                       const std::vector<sd::Tensor<float>>& refs) {
    // What the model files and the conditioning decide is checked here; the graph would stop the
    // process on it.
    if (x.dim() < 3 || x.shape()[2] != config.in_channels) {
        LOG_ERROR("anima: the latent has %lld channels, the network takes %lld",
                  static_cast<long long>(x.dim() >= 3 ? x.shape()[2] : 1), static_cast<long long>(config.in_channels));
        return {};
    }
    for (const auto& r : refs) {
        if (r.dim() < 3 || r.shape()[2] != config.in_channels || (r.dim() >= 4 && r.shape()[3] != 1)) {
            LOG_ERROR("anima: a reference latent is not one latent of %lld channels",
                      static_cast<long long>(config.in_channels));
            return {};
        }
    }
    if (context.empty() || context.dim() < 2) {
        LOG_ERROR("anima: the text context is empty; the prompt gave no conditioning");
        return {};
    }
    if (context.shape()[0] != config.context_dim || (context.dim() >= 3 && context.shape()[2] != 1)) {
        LOG_ERROR("anima: the text context is %lld wide, the network takes %lld",
                  static_cast<long long>(context.shape()[0]), static_cast<long long>(config.context_dim));
        return {};
    }
    if (!target_ids.empty()) {
        for (float id : target_ids.values()) {
            if (!(id >= 0.0f && id < static_cast<float>(kAdapterVocab))) {
                LOG_ERROR("anima: target token id %g is outside the adapter's %lld rows", static_cast<double>(id),
                          static_cast<long long>(kAdapterVocab));
                return {};
            }
        }
        if (!target_weights.empty() && target_weights.numel() != target_ids.numel()) {
            LOG_ERROR("anima: %lld target weights for %lld target ids", static_cast<long long>(target_weights.numel()),
                      static_cast<long long>(target_ids.numel()));
            return {};
        }
    }
    auto builder = [&]() { return build_graph(x, timesteps, context, target_ids, target_weights, refs); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* AnimaRunner::build_graph(const sd::Tensor<float>& x_in, const sd::Tensor<float>& timesteps_in,
                                      const sd::Tensor<float>& context_in, const sd::Tensor<float>& target_ids_in,
                                      const sd::Tensor<float>& target_weights_in,
                                      const std::vector<sd::Tensor<float>>& refs_in) {
    ggml_tensor* x              = make_input_tensor_f32(this, x_in);
    ggml_tensor* timesteps      = make_input_tensor_f32(this, timesteps_in);
    ggml_tensor* context        = make_input_tensor_f32(this, context_in);
    ggml_tensor* target_weights = make_input_tensor_f32(this, target_weights_in);
    if (target_weights != nullptr) target_weights = ggml_reshape_1d(compute_ctx, target_weights, ggml_nelements(target_weights));
    ggml_tensor* target_ids = nullptr;
    if (!target_ids_in.empty()) {
        target_ids_vec.assign(target_ids_in.values().begin(), target_ids_in.values().end());
        target_ids = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, static_cast<int64_t>(target_ids_vec.size()));
        set_backend_tensor_data(target_ids, target_ids_vec.data());
    }
    std::vector<ggml_tensor*> refs;
    for (const auto& r : refs_in) refs.push_back(make_input_tensor_f32(this, r));
    GGML_ASSERT(x->ne[3] == 1);
    ggml_cgraph* gf = new_graph_custom(kAnimaGraphNodes);

    image_pe_vec = build_image_pe(this, config, x->ne[0], x->ne[1], refs_in);
    const int64_t half = config.head_dim / 2;
    ggml_tensor* image_pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, half,
                                               static_cast<int64_t>(image_pe_vec.size()) / (4 * half));
    set_backend_tensor_data(image_pe, image_pe_vec.data());

    ggml_tensor* target_pe = nullptr;
    ggml_tensor* source_pe = nullptr;
    if (target_ids != nullptr) {
        const int64_t adapter_head = config.context_dim / kAdapterHeads;
        auto sequence_input        = [&](std::vector<float>& store, int64_t n) {
            store          = build_sequence_pe(n, static_cast<int>(adapter_head));
            ggml_tensor* t = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, adapter_head / 2, n);
            set_backend_tensor_data(t, store.data());
            return t;
        };
        target_pe = sequence_input(target_pe_vec, target_ids->ne[0]);
        source_pe = sequence_input(source_pe_vec, context->ne[1]);
    }

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out = net.forward(&rctx, x, timesteps, context, image_pe, target_ids, target_weights, target_pe,
                                   source_pe, refs);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace Anima
