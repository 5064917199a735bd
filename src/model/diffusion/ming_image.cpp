#include "model/diffusion/ming_image.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/dit.h"
#include "model/common/dit_embedders.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace MingImage {

namespace {

constexpr size_t kMingGraphNodes      = 20480;
constexpr float kMingQkNormEps        = 1e-5f;
constexpr float kMingAttentionKVScale = 1.0f / 128.0f;
constexpr float kMingW2Scale          = 1.0f / 128.0f;
constexpr int64_t kMingCaptionAlign   = 32;

template <typename T>
std::shared_ptr<T> ming_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* ming_linear(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, ggml_tensor* x) {
    return ming_child<UnaryBlock>(parent, name)->forward(ctx, x);
}

bool ming_backend_is_rocm(ggml_backend_t backend) { return backend != nullptr && sd_backend_is(backend, "rocm"); }

bool ming_backend_accumulates_f32(ggml_backend_t backend) {
    return backend != nullptr && (sd_backend_is(backend, "vulkan") || sd_backend_is(backend, "rocm"));
}

// The leading decimal index after `key` in name, plus one; 0 when the key is absent.
int64_t ming_count_after(const std::string& name, const std::string& key) {
    const size_t at = name.find(key);
    if (at == std::string::npos) return 0;
    return std::atoll(name.c_str() + at + key.size()) + 1;
}

// [dim, M] modulation vector applied to x [dim, L, N]: per token when M is L, else per batch item.
ggml_tensor* ming_broadcast(ggml_context* c, ggml_tensor* m, int64_t tokens) {
    if (m->ne[1] == tokens) return m;
    return ggml_reshape_3d(c, ggml_ext_cont(c, m), m->ne[0], 1, m->ne[1]);
}

}  // namespace

MingImageConfig detect_ming_image_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    MingImageConfig c;
    int64_t layers = 0, noise_refiners = 0, context_refiners = 0, found_head_dim = 0, fused_rows = 0;
    auto ends_with = [](const std::string& s, const std::string& suffix) {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (ends_with(name, "x_embedder.weight") && ts.n_dims == 2) {
            c.hidden_size = ts.ne[1];
            c.in_channels = ts.ne[0] / (c.patch_size * c.patch_size);
        } else if (ends_with(name, "cap_embedder.1.weight") && ts.n_dims == 2) {
            c.cap_feat_dim = ts.ne[0];
            c.hidden_size  = ts.ne[1];
        } else if (ends_with(name, "layers.0.attention.q_norm.weight") && ts.n_dims == 1) {
            found_head_dim = ts.ne[0];
        } else if (ends_with(name, "layers.0.attention.qkv.weight") && ts.n_dims == 2) {
            fused_rows = ts.ne[1];
        } else if (ends_with(name, "final_layer.linear.weight") && ts.n_dims == 2) {
            c.out_channels = ts.ne[1] / (c.patch_size * c.patch_size);
        }
        layers           = std::max(layers, ming_count_after(name, "layers."));
        noise_refiners   = std::max(noise_refiners, ming_count_after(name, "noise_refiner."));
        context_refiners = std::max(context_refiners, ming_count_after(name, "context_refiner."));
    }
    if (layers > 0) c.num_layers = layers;
    if (noise_refiners > 0 || context_refiners > 0) c.num_refiner_layers = std::max(noise_refiners, context_refiners);
    if (found_head_dim > 0) {
        c.head_dim  = found_head_dim;
        c.num_heads = c.hidden_size / c.head_dim;
        if (fused_rows > 0) {
            const int64_t k = (fused_rows / c.head_dim - c.num_heads) / 2;
            c.num_kv_heads  = k >= 2 ? k : 1;
        }
    }
    LOG_DEBUG("z_image: num_layers = %lld, num_refiner_layers = %lld, hidden_size = %lld, num_heads = %lld, "
              "num_kv_heads = %lld, in_channels = %lld, out_channels = %lld",
              (long long)c.num_layers, (long long)c.num_refiner_layers, (long long)c.hidden_size,
              (long long)c.num_heads, (long long)c.num_kv_heads, (long long)c.in_channels,
              (long long)c.out_channels);
    c.separate_qkv = find_prefixed_tensor_storage({tensor_storage_map, prefix}, "layers.0.attention.qkv.weight") == nullptr;
    return c;
}

Rope::Ids ming_image_position_ids(int64_t width, int64_t height, int patch, int64_t condition_length,
                                  Rope::CircularPositions* positions) {
    const int64_t lc = (condition_length + kMingCaptionAlign - 1) / kMingCaptionAlign * kMingCaptionAlign;
    Rope::Ids ids(static_cast<size_t>(condition_length), std::vector<float>(3, 0.0f));
    for (int64_t k = 0; k < condition_length; ++k) ids[static_cast<size_t>(k)][0] = static_cast<float>(k + 1);
    if (positions != nullptr) positions->token_count += static_cast<uint64_t>(condition_length);
    const Rope::Ids img = Rope::image_ids(static_cast<int>(height), static_cast<int>(width), patch, 1, 3,
                                          static_cast<int>(lc + 1), 0, 0, false, positions);
    return Rope::concat_ids(ids, img, 1);
}

JointAttention::JointAttention(int64_t hidden, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads,
                               bool qk_norm, bool separate_qkv, float qk_norm_eps)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads), qk_norm(qk_norm),
      separate_qkv(separate_qkv) {
    if (separate_qkv) {
        blocks["to_q"]     = std::make_shared<Linear>(hidden, head_dim * num_heads, false);
        blocks["to_k"]     = std::make_shared<Linear>(hidden, head_dim * num_kv_heads, false);
        blocks["to_v"]     = std::make_shared<Linear>(hidden, head_dim * num_kv_heads, false);
        blocks["to_out.0"] = std::make_shared<Linear>(head_dim * num_heads, hidden, false);
    } else {
        blocks["qkv"] = std::make_shared<Linear>(hidden, head_dim * (num_heads + 2 * num_kv_heads), false);
        blocks["out"] = std::make_shared<Linear>(head_dim * num_heads, hidden, false);
    }
    if (qk_norm) {
        blocks["q_norm"] = std::make_shared<RMSNorm>(head_dim, qk_norm_eps, true);
        blocks["k_norm"] = std::make_shared<RMSNorm>(head_dim, qk_norm_eps, true);
    }
}

ggml_tensor* JointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* c   = ctx->ctx;
    const int64_t L   = x->ne[1], N = x->ne[2];
    const char* out_name = separate_qkv ? "to_out.0" : "out";
    if (ming_backend_is_rocm(ctx->backend)) {
        auto out            = ming_child<Linear>(*this, out_name);
        out->scale          = 1.0f / 16.0f;
        out->force_prec_f32 = true;
        for (const char* name : {"qkv", "to_q", "to_k", "to_v"}) {
            if (blocks.count(name) != 0) ming_child<Linear>(*this, name)->force_prec_f32 = true;
        }
    }
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
    if (separate_qkv) {
        q = ggml_reshape_4d(c, ggml_ext_cont(c, ming_linear(ctx, *this, "to_q", x)), head_dim, num_heads, L, N);
        k = ggml_reshape_4d(c, ggml_ext_cont(c, ming_linear(ctx, *this, "to_k", x)), head_dim, num_kv_heads, L, N);
        v = ggml_reshape_4d(c, ggml_ext_cont(c, ming_linear(ctx, *this, "to_v", x)), head_dim, num_kv_heads, L, N);
    } else {
        ggml_tensor* y = ggml_ext_cont(c, ming_linear(ctx, *this, "qkv", x));
        y              = ggml_reshape_4d(c, y, head_dim, num_heads + 2 * num_kv_heads, L, N);
        auto heads     = [&](int64_t first, int64_t count) {
            return ggml_cont(c, ggml_view_4d(c, y, head_dim, count, L, N, y->nb[1], y->nb[2], y->nb[3],
                                                 static_cast<size_t>(first) * y->nb[1]));
        };
        q = heads(0, num_heads);
        k = heads(num_heads, num_kv_heads);
        v = heads(num_heads + num_kv_heads, num_kv_heads);
    }
    if (qk_norm) {
        q = ming_linear(ctx, *this, "q_norm", q);
        k = ming_linear(ctx, *this, "k_norm", k);
    }
    q              = Rope::apply(c, q, pe, true);  // [head_dim, L, heads·N]
    k              = Rope::apply(c, k, pe, true);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, true, ctx->use_flash_attention,
                                            kMingAttentionKVScale);  // [heads·head_dim, L, N]
    return ming_linear(ctx, *this, out_name, a);
}

int64_t GatedFeedForward::inner_width(int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier) {
    int64_t w = hidden_dim;
    if (ffn_dim_multiplier > 0.0f) w = static_cast<int64_t>(static_cast<float>(hidden_dim) * ffn_dim_multiplier);
    return multiple_of * ((w + multiple_of - 1) / multiple_of);
}

GatedFeedForward::GatedFeedForward(int64_t dim, int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier) {
    const int64_t w = inner_width(hidden_dim, multiple_of, ffn_dim_multiplier);
    blocks["w1"]    = std::make_shared<Linear>(dim, w, false);
    blocks["w2"]    = std::make_shared<Linear>(w, dim, false, false, false, kMingW2Scale);
    blocks["w3"]    = std::make_shared<Linear>(dim, w, false);
}

ggml_tensor* GatedFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (ming_backend_accumulates_f32(ctx->backend)) ming_child<Linear>(*this, "w2")->force_prec_f32 = true;
    ggml_tensor* h = ggml_swiglu_split(ctx->ctx, ming_linear(ctx, *this, "w1", x), ming_linear(ctx, *this, "w3", x));
    return ming_linear(ctx, *this, "w2", h);
}

JointTransformerBlock::JointTransformerBlock(const MingImageConfig& cfg, bool modulation) : modulation(modulation) {
    const int64_t dim   = cfg.hidden_size;
    blocks["attention"] = std::make_shared<JointAttention>(dim, cfg.head_dim, cfg.num_heads, cfg.num_kv_heads,
                                                           cfg.qk_norm, cfg.separate_qkv, kMingQkNormEps);
    blocks["feed_forward"] =
        std::make_shared<GatedFeedForward>(dim, dim, cfg.multiple_of, cfg.ffn_dim_multiplier);
    for (const char* name : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, cfg.norm_eps, true);
    }
    if (modulation) blocks["adaLN_modulation.0"] = std::make_shared<Linear>(cfg.adaln_dim(), 4 * dim, true);
}

ggml_tensor* JointTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                            ggml_tensor* adaln) {
    ggml_context* c = ctx->ctx;
    auto attention  = ming_child<JointAttention>(*this, "attention");
    auto ffn        = ming_child<GatedFeedForward>(*this, "feed_forward");
    if (!modulation) {
        GGML_ASSERT(adaln == nullptr);
        ggml_tensor* a = ming_linear(ctx, *this, "attention_norm1", x);
        ggml_tensor* h = ggml_add(c, x, ming_linear(ctx, *this, "attention_norm2", attention->forward(ctx, a, pe)));
        ggml_tensor* f = ffn->forward(ctx, ming_linear(ctx, *this, "ffn_norm1", h));
        return ggml_add(c, h, ming_linear(ctx, *this, "ffn_norm2", f));
    }
    GGML_ASSERT(adaln != nullptr);
    ggml_tensor* m = ming_linear(ctx, *this, "adaLN_modulation.0", adaln);  // [4·dim, M]
    auto parts     = ggml_ext_chunk(c, m, 4, 0);
    for (auto& part : parts) part = ming_broadcast(c, part, x->ne[1]);
    ggml_tensor* a = ming_linear(ctx, *this, "attention_norm1", x);
    a              = ggml_add(c, a, ggml_mul(c, a, parts[0]));
    a              = ming_linear(ctx, *this, "attention_norm2", attention->forward(ctx, a, pe));
    ggml_tensor* h = ggml_add(c, x, ggml_mul(c, a, ggml_tanh(c, parts[1])));
    ggml_tensor* f = ming_linear(ctx, *this, "ffn_norm1", h);
    f              = ggml_add(c, f, ggml_mul(c, f, parts[2]));
    f              = ming_linear(ctx, *this, "ffn_norm2", ffn->forward(ctx, f));
    return ggml_add(c, h, ggml_mul(c, f, ggml_tanh(c, parts[3])));
}

FinalLayer::FinalLayer(int64_t hidden, int patch_size, int64_t out_channels) {
    const int64_t cond_dim       = hidden < 256 ? hidden : 256;
    blocks["norm_final"]         = std::make_shared<LayerNorm>(hidden, 1e-6f, false, false);
    blocks["linear"]             = std::make_shared<Linear>(hidden, patch_size * patch_size * out_channels, true, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(cond_dim, hidden, true);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* s  = ming_broadcast(c, ming_linear(ctx, *this, "adaLN_modulation.1", ggml_silu(c, cond)), x->ne[1]);
    ggml_tensor* y  = ming_linear(ctx, *this, "norm_final", x);
    y               = ggml_add(c, y, ggml_mul(c, y, s));
    return ming_linear(ctx, *this, "linear", y);
}

MingImageModel::MingImageModel(const MingImageConfig& cfg) : config(cfg) {
    const int64_t patch_in = static_cast<int64_t>(cfg.patch_size) * cfg.patch_size * cfg.in_channels;
    blocks["x_embedder"]     = std::make_shared<Linear>(patch_in, cfg.hidden_size, true);
    blocks["t_embedder"]     = std::make_shared<TimestepEmbedder>(1024, 256, cfg.adaln_dim());
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(cfg.cap_feat_dim, cfg.norm_eps, true);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(cfg.cap_feat_dim, cfg.hidden_size, true);
    for (int64_t i = 0; i < cfg.num_refiner_layers; ++i) {
        blocks["noise_refiner." + std::to_string(i)]   = std::make_shared<JointTransformerBlock>(cfg, true);
        blocks["context_refiner." + std::to_string(i)] = std::make_shared<JointTransformerBlock>(cfg, false);
    }
    for (int64_t i = 0; i < cfg.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<JointTransformerBlock>(cfg, true);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(cfg.hidden_size, cfg.patch_size, cfg.out_channels);
}

ggml_tensor* MingImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* query, ggml_tensor* direct, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    const int p     = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    ggml_tensor* padded = dit_pad_to_patch(ctx, x, p);
    const int64_t h = padded->ne[1] / p, w = padded->ne[0] / p;
    ggml_tensor* img = ming_linear(ctx, *this, "x_embedder", dit_patchify(c, padded, p, p, false));
    const int64_t li = img->ne[1];

    ggml_tensor* txt = ming_linear(ctx, *this, "cap_embedder.1", ming_linear(ctx, *this, "cap_embedder.0", query));
    txt              = ggml_concat(c, txt, direct, 1);
    const int64_t lg = txt->ne[1];
    GGML_ASSERT(lg + li == pe->ne[3]);
    ggml_tensor* t_emb = ming_child<TimestepEmbedder>(*this, "t_embedder")->forward(ctx, timesteps);

    if (config.num_refiner_layers > 0) {
        ggml_tensor* txt_pe = ggml_ext_slice(c, pe, 3, 0, lg);
        ggml_tensor* img_pe = ggml_ext_slice(c, pe, 3, lg, lg + li);
        for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
            const std::string index = std::to_string(i);
            txt = ming_child<JointTransformerBlock>(*this, "context_refiner." + index)->forward(ctx, txt, txt_pe, nullptr);
            sd::ggml_graph_cut::mark_graph_cut(txt, "ming_image.context_refiner." + index, "txt");
        }
        for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
            const std::string index = std::to_string(i);
            img = ming_child<JointTransformerBlock>(*this, "noise_refiner." + index)->forward(ctx, img, img_pe, t_emb);
            sd::ggml_graph_cut::mark_graph_cut(img, "ming_image.noise_refiner." + index, "img");
        }
    }
    ggml_tensor* s = ggml_concat(c, txt, img, 1);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        s = ming_child<JointTransformerBlock>(*this, name)->forward(ctx, s, pe, t_emb);
        sd::ggml_graph_cut::mark_graph_cut(s, "ming_image." + name, "combined");
    }
    ggml_tensor* y = ggml_ext_slice(c, s, 1, lg, lg + li);
    y              = ming_child<FinalLayer>(*this, "final_layer")->forward(ctx, y, t_emb);
    y              = dit_unpatchify(c, y, h, w, p, p, false);
    if (y->ne[0] != W) y = ggml_ext_slice(c, y, 0, 0, W);
    if (y->ne[1] != H) y = ggml_ext_slice(c, y, 1, 0, H);
    return ggml_scale(c, y, -1.0f);
}

MingImageRunner::MingImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                 const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config(detect_ming_image_config(tensor_storage_map, prefix)),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void MingImageRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> MingImageRunner::compute(int n_threads, const DiffusionParams& params) {
    const auto* extra = std::get_if<MingImageExtra>(&params.extra);
    GGML_ASSERT(extra != nullptr);
    if (params.ref_latents != nullptr && !params.ref_latents->empty()) {
        LOG_ERROR("Ming-Image reference-image conditioning is not supported");
        return {};
    }
    if (params.context == nullptr || extra->direct_condition == nullptr) {
        LOG_ERROR("Ming-Image requires both query and direct text conditions");
        return {};
    }
    // Widths of another text encoder than the file's network expects (a mixed-up file).
    const sd::Tensor<float>& query  = *params.context;
    const sd::Tensor<float>& direct = *extra->direct_condition;
    if (query.dim() < 2 || direct.dim() < 2 || query.shape()[0] != config.cap_feat_dim ||
        direct.shape()[0] != config.hidden_size) {
        LOG_ERROR("Ming-Image conditions of widths %lld and %lld do not fit the network (%lld and %lld)",
                  query.dim() > 0 ? (long long)query.shape()[0] : 0LL,
                  direct.dim() > 0 ? (long long)direct.shape()[0] : 0LL, (long long)config.cap_feat_dim,
                  (long long)config.hidden_size);
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    auto builder = [&]() { return build_graph(x, *params.timesteps, query, direct); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* MingImageRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_in,
                                          const sd::Tensor<float>& query_in, const sd::Tensor<float>& direct_in) {
    ggml_cgraph* gf        = new_graph_custom(kMingGraphNodes);
    ggml_tensor* x         = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    ggml_tensor* query     = make_input_tensor_f32(this, query_in);
    ggml_tensor* direct    = make_input_tensor_f32(this, direct_in);
    GGML_ASSERT(x->ne[3] == 1);

    Rope::PositionEmbedding embedding;
    embedding.batch_size = 1;
    embedding.ids = ming_image_position_ids(x->ne[0], x->ne[1], config.patch_size, query->ne[1] + direct->ne[1],
                                            &embedding.positions);
    const std::vector<float> thetas(config.axes_dim.size(), static_cast<float>(config.theta));
    const std::vector<int> axes(config.axes_dim.begin(), config.axes_dim.end());
    embedding.values = Rope::build_embedding(embedding.ids, 1, thetas, axes, Rope::TableLayout::MATRIX,
                                             &embedding.frequencies);
    pe_vec              = Rope::apply_circular_regions(this, embedding);
    const int64_t n_pos = static_cast<int64_t>(pe_vec.size()) / config.axes_dim_sum / 2;
    ggml_tensor* pe     = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2, n_pos);
    set_backend_tensor_data(pe, pe_vec.data());

    GGMLRunnerContext rctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&rctx, x, timesteps, query, direct, pe));
    return gf;
}

}  // namespace MingImage
