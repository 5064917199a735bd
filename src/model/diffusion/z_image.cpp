#include "model/diffusion/z_image.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/dit.h"
#include "model/common/dit_embedders.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace ZImage {

namespace {

constexpr size_t kZImageGraphNodes   = 20480;
constexpr int64_t kZImageSeqMultiple = 32;
constexpr float kZImageKVScale       = 1.0f / 128.0f;
constexpr float kZImageW2Scale       = 1.0f / 128.0f;
constexpr float kZImageRocmOutScale  = 1.0f / 16.0f;
constexpr float kZImageQKNormEps     = 1e-5f;  // the published attention's q/k RMS norms

template <typename T>
std::shared_ptr<T> zi_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* zi_unary(const GGMLBlock& parent, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return zi_child<UnaryBlock>(parent, name)->forward(ctx, x);
}

int64_t zi_pad_count(int64_t n) { return (kZImageSeqMultiple - n % kZImageSeqMultiple) % kZImageSeqMultiple; }

bool zi_ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Part k of m [parts·dim, M] as [dim, 1, M] (one vector per batch item) or [dim, L, 1] (per token).
ggml_tensor* zi_mod_part(ggml_context* c, ggml_tensor* m, int64_t dim, int64_t k, int64_t tokens) {
    const int64_t cols = m->ne[1];
    ggml_tensor* v = ggml_cont(c, ggml_view_2d(c, m, dim, cols, m->nb[1], static_cast<size_t>(k * dim) * m->nb[0]));
    return cols == tokens ? ggml_reshape_3d(c, v, dim, cols, 1) : ggml_reshape_3d(c, v, dim, 1, cols);
}

// x·(1 + scale).
ggml_tensor* zi_scale(ggml_context* c, ggml_tensor* x, ggml_tensor* scale) { return ggml_add(c, x, ggml_mul(c, x, scale)); }

}  // namespace

ZImageConfig detect_z_image_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    ZImageConfig c;
    const int64_t p2 = static_cast<int64_t>(c.patch_size) * c.patch_size;
    int64_t found_head_dim = 0, qkv_rows = 0, key_rows = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (zi_ends_with(name, "x_embedder.weight") && ts.n_dims == 2) {
            c.hidden_size = ts.ne[1];
            c.in_channels = ts.ne[0] / p2;
        } else if (zi_ends_with(name, "cap_embedder.1.weight") && ts.n_dims == 2) {
            c.cap_feat_dim = ts.ne[0];
            c.hidden_size  = ts.ne[1];
        } else if (zi_ends_with(name, "layers.0.attention.q_norm.weight") && ts.n_dims == 1) {
            found_head_dim = ts.ne[0];
        } else if (zi_ends_with(name, "layers.0.attention.qkv.weight") && ts.n_dims == 2) {
            qkv_rows = ts.ne[1];
        } else if (zi_ends_with(name, "layers.0.attention.qkv.weight.1") && ts.n_dims == 2) {
            key_rows = ts.ne[1];  // a diffusers file's to_k: the fused name then holds the query rows only
        } else if (zi_ends_with(name, "final_layer.linear.weight") && ts.n_dims == 2) {
            c.out_channels = ts.ne[1] / p2;
        }
    }
    auto count = [&](const char* key) {
        return count_named_blocks(tensor_storage_map, {prefix, key, "Z-Image block", BlockLimit::kZImage});
    };
    const int64_t layers           = count("layers.");
    const int64_t noise_refiners   = count("noise_refiner.");
    const int64_t context_refiners = count("context_refiner.");
    if (layers > 0) c.num_layers = layers;
    if (noise_refiners > 0 || context_refiners > 0) c.num_refiner_layers = std::max(noise_refiners, context_refiners);
    if (found_head_dim > 0) {
        c.head_dim  = found_head_dim;
        c.num_heads = c.hidden_size / c.head_dim;
        if (key_rows > 0) {
            c.num_kv_heads = std::max<int64_t>(key_rows / c.head_dim, 1);
        } else if (qkv_rows > 0) {
            const int64_t k = (qkv_rows / c.head_dim - c.num_heads) / 2;
            c.num_kv_heads  = k >= 2 ? k : 1;
        }
    }
    LOG_DEBUG("z_image: num_layers = %lld, num_refiner_layers = %lld, hidden_size = %lld, num_heads = %lld, "
              "num_kv_heads = %lld, in_channels = %lld, out_channels = %lld",
              (long long)c.num_layers, (long long)c.num_refiner_layers, (long long)c.hidden_size,
              (long long)c.num_heads, (long long)c.num_kv_heads, (long long)c.in_channels, (long long)c.out_channels);
    return c;
}

void check_z_image_config(const ZImageConfig& c, bool time_width_fixed) {
    auto refuse = [](const std::string& why) { throw std::runtime_error("z_image: " + why); };
    if (c.num_layers > BlockLimit::kZImage || c.num_refiner_layers > BlockLimit::kZImage) {
        refuse("the model file names block " + std::to_string(std::max(c.num_layers, c.num_refiner_layers) - 1) +
               ", beyond the " + std::to_string(BlockLimit::kZImage) + " a stack can hold");
    }
    if (c.head_dim != c.axes_dim_sum) {
        refuse("attention heads of " + std::to_string(c.head_dim) + " cannot take the " +
               std::to_string(c.axes_dim_sum) + "-wide rotary table");
    }
    if (time_width_fixed && c.hidden_size < 256) {
        refuse("a model width of " + std::to_string(c.hidden_size) + " is below the 256 of the time embedding");
    }
    if (c.num_heads < 1 || c.num_kv_heads < 1 || c.num_heads % c.num_kv_heads != 0) {
        refuse(std::to_string(c.num_heads) + " query heads cannot share " + std::to_string(c.num_kv_heads) +
               " key/value heads");
    }
}

int64_t feed_forward_width(int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier) {
    int64_t w = hidden_dim;
    if (ffn_dim_multiplier > 0.0f) w = static_cast<int64_t>(static_cast<float>(hidden_dim) * ffn_dim_multiplier);
    return multiple_of * ((w + multiple_of - 1) / multiple_of);
}

JointAttention::JointAttention(int64_t hidden_size, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads,
                               bool qk_norm, bool norm_weight, bool separate_qkv, float qk_norm_eps)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads), qk_norm(qk_norm), separate_qkv(separate_qkv) {
    if (separate_qkv) {
        blocks["to_q"]     = std::make_shared<Linear>(hidden_size, head_dim * num_heads, false);
        blocks["to_k"]     = std::make_shared<Linear>(hidden_size, head_dim * num_kv_heads, false);
        blocks["to_v"]     = std::make_shared<Linear>(hidden_size, head_dim * num_kv_heads, false);
        blocks["to_out.0"] = std::make_shared<Linear>(head_dim * num_heads, hidden_size, false);
    } else {
        blocks["qkv"] = std::make_shared<Linear>(hidden_size, head_dim * (num_heads + 2 * num_kv_heads), false);
        blocks["out"] = std::make_shared<Linear>(head_dim * num_heads, hidden_size, false);
    }
    if (qk_norm) {
        blocks["q_norm"] = std::make_shared<RMSNorm>(head_dim, qk_norm_eps, norm_weight);
        blocks["k_norm"] = std::make_shared<RMSNorm>(head_dim, qk_norm_eps, norm_weight);
    }
}

ggml_tensor* JointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c          = ctx->ctx;
    const int64_t L          = x->ne[1], N = x->ne[2];
    const char* const out_nm = separate_qkv ? "to_out.0" : "out";
    if (ctx->backend != nullptr && sd_backend_is(ctx->backend, "rocm")) {
        auto out            = zi_child<Linear>(*this, out_nm);
        out->scale          = kZImageRocmOutScale;
        out->force_prec_f32 = true;
        for (const char* name : {"qkv", "to_q", "to_k", "to_v"}) {
            if (blocks.count(name) != 0) zi_child<Linear>(*this, name)->force_prec_f32 = true;
        }
    }
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
    if (separate_qkv) {
        q = ggml_reshape_4d(c, zi_unary(*this, "to_q", ctx, x), head_dim, num_heads, L, N);
        k = ggml_reshape_4d(c, zi_unary(*this, "to_k", ctx, x), head_dim, num_kv_heads, L, N);
        v = ggml_reshape_4d(c, zi_unary(*this, "to_v", ctx, x), head_dim, num_kv_heads, L, N);
    } else {
        ggml_tensor* y = zi_unary(*this, "qkv", ctx, x);  // [head_dim·(heads + 2·kv), L, N]
        y              = ggml_reshape_4d(c, y, head_dim, num_heads + 2 * num_kv_heads, L, N);
        const size_t es = ggml_element_size(y);
        q = ggml_view_4d(c, y, head_dim, num_heads, L, N, y->nb[1], y->nb[2], y->nb[3], 0);
        k = ggml_view_4d(c, y, head_dim, num_kv_heads, L, N, y->nb[1], y->nb[2], y->nb[3],
                         static_cast<size_t>(head_dim * num_heads) * es);
        v = ggml_view_4d(c, y, head_dim, num_kv_heads, L, N, y->nb[1], y->nb[2], y->nb[3],
                         static_cast<size_t>(head_dim * (num_heads + num_kv_heads)) * es);
    }
    if (qk_norm) {
        q = zi_unary(*this, "q_norm", ctx, q);
        k = zi_unary(*this, "k_norm", ctx, k);
    }
    q = Rope::apply(c, q, pe, true);  // [head_dim, L, heads·N]
    k = Rope::apply(c, k, pe, true);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->use_flash_attention,
                                            kZImageKVScale);  // [heads·head_dim, L, N]
    return zi_unary(*this, out_nm, ctx, a);
}

FeedForward::FeedForward(int64_t dim, int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier) {
    const int64_t w = feed_forward_width(hidden_dim, multiple_of, ffn_dim_multiplier);
    blocks["w1"]    = std::make_shared<Linear>(dim, w, false);
    blocks["w2"]    = std::make_shared<Linear>(w, dim, false, false, false, kZImageW2Scale);
    blocks["w3"]    = std::make_shared<Linear>(dim, w, false);
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (ctx->backend != nullptr && (sd_backend_is(ctx->backend, "vulkan") || sd_backend_is(ctx->backend, "rocm"))) {
        zi_child<Linear>(*this, "w2")->force_prec_f32 = true;
    }
    ggml_tensor* h = ggml_swiglu_split(ctx->ctx, zi_unary(*this, "w1", ctx, x), zi_unary(*this, "w3", ctx, x));
    return zi_unary(*this, "w2", ctx, h);
}

JointTransformerBlock::JointTransformerBlock(int, int64_t dim, int64_t head_dim, int64_t num_heads,
                                             int64_t num_kv_heads, int64_t multiple_of, bool qk_norm,
                                             float ffn_dim_multiplier, float norm_eps, float qk_norm_eps,
                                             bool modulation, bool norm_weight, bool separate_qkv)
    : modulation(modulation) {
    blocks["attention"]    = std::make_shared<JointAttention>(dim, head_dim, num_heads, num_kv_heads, qk_norm,
                                                              norm_weight, separate_qkv, qk_norm_eps);
    blocks["feed_forward"] = std::make_shared<FeedForward>(dim, dim, multiple_of, ffn_dim_multiplier);
    for (const char* name : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, norm_eps, norm_weight);
    }
    if (modulation) blocks["adaLN_modulation.0"] = std::make_shared<Linear>(std::min<int64_t>(dim, 256), 4 * dim, true);
}

ggml_tensor* JointTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask,
                                            ggml_tensor* adaln_input) {
    ggml_context* c = ctx->ctx;
    auto attention  = zi_child<JointAttention>(*this, "attention");
    auto ffn        = zi_child<FeedForward>(*this, "feed_forward");
    if (!modulation) {
        GGML_ASSERT(adaln_input == nullptr);
        ggml_tensor* a = attention->forward(ctx, zi_unary(*this, "attention_norm1", ctx, x), pe, mask);
        ggml_tensor* h = ggml_add(c, x, zi_unary(*this, "attention_norm2", ctx, a));
        ggml_tensor* f = ffn->forward(ctx, zi_unary(*this, "ffn_norm1", ctx, h));
        return ggml_add(c, h, zi_unary(*this, "ffn_norm2", ctx, f));
    }
    GGML_ASSERT(adaln_input != nullptr);
    const int64_t dim      = x->ne[0], tokens = x->ne[1];
    ggml_tensor* m         = zi_unary(*this, "adaLN_modulation.0", ctx, adaln_input);  // [4·dim, M]
    ggml_tensor* scale_msa = zi_mod_part(c, m, dim, 0, tokens);
    ggml_tensor* gate_msa  = ggml_tanh(c, zi_mod_part(c, m, dim, 1, tokens));
    ggml_tensor* scale_mlp = zi_mod_part(c, m, dim, 2, tokens);
    ggml_tensor* gate_mlp  = ggml_tanh(c, zi_mod_part(c, m, dim, 3, tokens));

    ggml_tensor* a = zi_scale(c, zi_unary(*this, "attention_norm1", ctx, x), scale_msa);
    a              = zi_unary(*this, "attention_norm2", ctx, attention->forward(ctx, a, pe, mask));
    ggml_tensor* h = ggml_add(c, x, ggml_mul(c, a, gate_msa));
    ggml_tensor* f = zi_scale(c, zi_unary(*this, "ffn_norm1", ctx, h), scale_mlp);
    f              = zi_unary(*this, "ffn_norm2", ctx, ffn->forward(ctx, f));
    return ggml_add(c, h, ggml_mul(c, f, gate_mlp));
}

std::shared_ptr<JointTransformerBlock> make_joint_block(const ZImageConfig& c, bool modulation,
                                                        float qk_norm_eps, bool separate_qkv) {
    return std::make_shared<JointTransformerBlock>(0, c.hidden_size, c.head_dim, c.num_heads, c.num_kv_heads,
                                                   c.multiple_of, c.qk_norm, c.ffn_dim_multiplier, c.norm_eps,
                                                   qk_norm_eps, modulation, true, separate_qkv);
}

FinalLayer::FinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels) {
    blocks["norm_final"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false, false);
    blocks["linear"] = std::make_shared<Linear>(hidden_size, static_cast<int64_t>(patch_size) * patch_size * out_channels,
                                                true, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(std::min<int64_t>(hidden_size, 256), hidden_size, true);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* s  = zi_unary(*this, "adaLN_modulation.1", ctx, ggml_silu(c, cond));  // [hidden, M]
    s               = zi_mod_part(c, s, x->ne[0], 0, x->ne[1]);
    ggml_tensor* y  = zi_scale(c, zi_unary(*this, "norm_final", ctx, x), s);
    return zi_unary(*this, "linear", ctx, y);
}

ZImageModel::ZImageModel(const ZImageConfig& config) : config(config) {
    const int64_t hidden = config.hidden_size;
    const int64_t p2     = static_cast<int64_t>(config.patch_size) * config.patch_size;
    blocks["x_embedder"]     = std::make_shared<Linear>(p2 * config.in_channels, hidden, true);
    blocks["t_embedder"]     = std::make_shared<TimestepEmbedder>(std::min<int64_t>(hidden, 1024), 256, 256);
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(config.cap_feat_dim, config.norm_eps, true);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(config.cap_feat_dim, hidden, true);
    auto block = [&](bool modulation) { return make_joint_block(config, modulation, kZImageQKNormEps, false); };
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        blocks["noise_refiner." + std::to_string(i)]   = block(true);
        blocks["context_refiner." + std::to_string(i)] = block(false);
    }
    for (int64_t i = 0; i < config.num_layers; ++i) blocks["layers." + std::to_string(i)] = block(true);
    blocks["final_layer"] = std::make_shared<FinalLayer>(hidden, config.patch_size, config.out_channels);
}

void ZImageModel::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["cap_pad_token"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
    params["x_pad_token"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
}

ggml_tensor* ZImageModel::forward_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                         ggml_tensor* caption, ggml_tensor* pe) {
    ggml_context* c      = ctx->ctx;
    const int64_t hidden = config.hidden_size;
    ggml_tensor* t_emb   = zi_child<TimestepEmbedder>(*this, "t_embedder")->forward(ctx, timesteps);  // [256, N]
    ggml_tensor* txt = zi_unary(*this, "cap_embedder.1", ctx, zi_unary(*this, "cap_embedder.0", ctx, caption));
    ggml_tensor* img = zi_unary(*this, "x_embedder", ctx, x);
    sd::ggml_graph_cut::mark_graph_cut(txt, "z_image.prelude", "txt");
    sd::ggml_graph_cut::mark_graph_cut(img, "z_image.prelude", "img");
    sd::ggml_graph_cut::mark_graph_cut(t_emb, "z_image.prelude", "t_emb");

    const int64_t Lt = txt->ne[1], Li = img->ne[1];
    auto pad         = [&](ggml_tensor* seq, const char* token, int64_t count) {
        if (count == 0) return seq;
        ggml_tensor* t = ggml_reshape_3d(c, params[token], hidden, 1, 1);
        return ggml_concat(c, seq, ggml_repeat_4d(c, t, hidden, count, seq->ne[2], 1), 1);
    };
    txt = pad(txt, "cap_pad_token", zi_pad_count(Lt));
    img = pad(img, "x_pad_token", zi_pad_count(Li));
    GGML_ASSERT(txt->ne[1] + img->ne[1] == pe->ne[3]);
    const int64_t txt_len = txt->ne[1];
    ggml_tensor* txt_pe   = ggml_ext_slice(c, pe, 3, 0, txt_len, true);
    ggml_tensor* img_pe   = ggml_ext_slice(c, pe, 3, txt_len, pe->ne[3], true);

    if (config.num_refiner_layers > 0) {
        for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
            const std::string name = "context_refiner." + std::to_string(i);
            txt = zi_child<JointTransformerBlock>(*this, name)->forward(ctx, txt, txt_pe, nullptr, nullptr);
            sd::ggml_graph_cut::mark_graph_cut(txt, "z_image." + name, "txt");
        }
        for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
            const std::string name = "noise_refiner." + std::to_string(i);
            img = zi_child<JointTransformerBlock>(*this, name)->forward(ctx, img, img_pe, nullptr, t_emb);
            sd::ggml_graph_cut::mark_graph_cut(img, "z_image." + name, "img");
        }
    }
    ggml_tensor* s = ggml_concat(c, txt, img, 1);
    sd::ggml_graph_cut::mark_graph_cut(s, "z_image.prelude", "txt_img");
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        s = zi_child<JointTransformerBlock>(*this, name)->forward(ctx, s, pe, nullptr, t_emb);
        sd::ggml_graph_cut::mark_graph_cut(s, "z_image." + name, "txt_img");
    }
    s = zi_child<FinalLayer>(*this, "final_layer")->forward(ctx, s, t_emb);
    return ggml_ext_slice(c, s, 1, txt_len, txt_len + Li, true);
}

ggml_tensor* ZImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                  ggml_tensor* caption, ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents) {
    ggml_context* c = ctx->ctx;
    const int p     = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    const int64_t h = (H + p - 1) / p, w = (W + p - 1) / p;
    ggml_tensor* tokens   = dit_patchify(c, dit_pad_to_patch(ctx, x, p), p, p, false);
    const int64_t n_image = tokens->ne[1];
    for (ggml_tensor* ref : ref_latents) {
        tokens = ggml_concat(c, tokens, dit_patchify(c, dit_pad_to_patch(ctx, ref, p), p, p, false), 1);
    }
    ggml_tensor* y = forward_tokens(ctx, tokens, timesteps, caption, pe);
    if (y->ne[1] > n_image) y = ggml_ext_slice(c, y, 1, 0, n_image, true);
    y = dit_unpatchify(c, y, h, w, p, p, false);
    if (y->ne[0] != W) y = ggml_ext_slice(c, y, 0, 0, W, true);
    if (y->ne[1] != H) y = ggml_ext_slice(c, y, 1, 0, H, true);
    return ggml_scale(c, y, -1.0f);
}

Rope::PositionEmbedding build_position_embedding(int64_t height, int64_t width, int patch_size, int batch,
                                                 int64_t caption_length, int theta,
                                                 const std::vector<int32_t>& axes_dim) {
    Rope::PositionEmbedding e;
    e.batch_size     = batch;
    const int64_t lc = caption_length + zi_pad_count(caption_length);
    Rope::Ids txt(static_cast<size_t>(batch * lc), std::vector<float>(3, 0.0f));
    for (size_t r = 0; r < txt.size(); ++r) txt[r][0] = static_cast<float>(r % static_cast<size_t>(lc) + 1);
    e.positions.token_count = static_cast<uint64_t>(lc);
    Rope::Ids img = Rope::image_ids(static_cast<int>(height), static_cast<int>(width), patch_size, batch, 3,
                                    static_cast<int>(lc + 1), 0, 0, &e.positions);
    const size_t per_item = img.size() / static_cast<size_t>(std::max(batch, 1));
    const int64_t pad     = zi_pad_count(static_cast<int64_t>(per_item));
    e.positions.token_count += per_item + static_cast<uint64_t>(pad);
    if (pad > 0) {
        img = Rope::concat_ids(img, Rope::Ids(static_cast<size_t>(batch * pad), std::vector<float>(3, 0.0f)), batch);
    }
    e.ids = Rope::concat_ids(txt, img, batch);
    const std::vector<int> axes(axes_dim.begin(), axes_dim.end());
    e.values = Rope::build_embedding(e.ids, batch, std::vector<float>(axes.size(), static_cast<float>(theta)), axes,
                                     Rope::TableLayout::MATRIX, &e.frequencies);
    return e;
}

ZImageRunner::ZImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                           const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config([&] {
          ZImageConfig c = detect_z_image_config(tensor_storage_map, prefix);
          check_z_image_config(c, true);
          return c;
      }()),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void ZImageRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> ZImageRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    static const sd::Tensor<float> no_caption;
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps,
                   diffusion_params.context != nullptr ? *diffusion_params.context : no_caption,
                   diffusion_ref_latents(diffusion_params), diffusion_params.ref_image_params.ref_index_mode);
}

sd::Tensor<float> ZImageRunner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                        const sd::Tensor<float>& context, const TensorFList& ref_latents,
                                        Rope::RefIndexMode) {
    if (!ref_latents.empty()) {
        LOG_ERROR("%s", kNoReferencePictures);
        return {};
    }
    auto builder = [&]() { return build_graph(x, timesteps, context, ref_latents); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* ZImageRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_in,
                                       const sd::Tensor<float>& context_tensor, const TensorFList& ref_latents_in) {
    ggml_cgraph* gf        = new_graph_custom(kZImageGraphNodes);
    ggml_tensor* x         = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    GGML_ASSERT(x->ne[3] == 1);
    GGML_ASSERT(!context_tensor.empty());
    ggml_tensor* context = make_input_tensor_f32(this, context_tensor);
    std::vector<ggml_tensor*> refs;
    for (const auto& ref : ref_latents_in) refs.push_back(make_input_tensor_f32(this, ref));

    Rope::PositionEmbedding e = build_position_embedding(x->ne[1], x->ne[0], config.patch_size,
                                                         static_cast<int>(x->ne[3]), context->ne[1], config.theta,
                                                         config.axes_dim);
    pe_vec                    = Rope::apply_circular_regions(this, e);
    const int64_t n_pos       = static_cast<int64_t>(pe_vec.size()) / (2 * config.axes_dim_sum);
    ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2, n_pos);
    set_backend_tensor_data(pe, pe_vec.data());

    GGMLRunnerContext rctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&rctx, x, timesteps, context, pe, refs));
    return gf;
}

}  // namespace ZImage
