#include "model/diffusion/qwen_image_2_1.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/common/block_numbers.h"
#include "model/common/dit.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/timestep_embedding.h"
#include "model_io/weight_types.h"

namespace Qwen {

namespace {

constexpr size_t kQwen21GraphNodes   = 40960;
constexpr const char* kQwen21Family  = "qwen_image_2_1";

std::shared_ptr<UnaryBlock> q21_unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

// Tokens [start, end) of a [features, L, N] sequence.
ggml_tensor* q21_tokens(ggml_context* ctx, ggml_tensor* x, int64_t start, int64_t end) {
    return ggml_ext_slice(ctx, x, 1, start, end, true);
}

// Column c of a [features, 2] tensor as [features, 1].
ggml_tensor* q21_column(ggml_context* ctx, ggml_tensor* m, int64_t c) {
    return ggml_cont(ctx, ggml_view_2d(ctx, m, m->ne[0], 1, m->nb[1], static_cast<size_t>(c) * m->nb[1]));
}

// Tokens from P on times f[0] (the step's time), tokens before P times f[1] (time zero).
ggml_tensor* q21_modulate(ggml_context* ctx, ggml_tensor* y, const std::array<ggml_tensor*, 2>& f, int64_t prefix) {
    const int64_t L = y->ne[1];
    if (prefix <= 0) return ggml_mul(ctx, y, f[0]);
    ggml_tensor* head = ggml_mul(ctx, q21_tokens(ctx, y, 0, prefix), f[1]);
    if (prefix >= L) return head;
    return ggml_concat(ctx, head, ggml_mul(ctx, q21_tokens(ctx, y, prefix, L), f[0]), 1);
}

// The rotary axes 16, 56 and 56 need heads of 128; the hidden width must hold whole heads.
const QwenImage21Config& q21_checked(const QwenImage21Config& c) {
    if (c.head_dim != 128 || c.hidden_size <= 0 || c.hidden_size % c.head_dim != 0) {
        throw std::invalid_argument("Qwen Image 2.1: head width " + std::to_string(c.head_dim) + " and hidden size " +
                                    std::to_string(c.hidden_size) + " do not fit the rotary axes 16, 56, 56");
    }
    if (c.in_channels <= 0 || c.out_channels <= 0 || c.context_dim <= 0 || c.mlp_hidden <= 0) {
        throw std::invalid_argument("Qwen Image 2.1: the model file gives a width below 1");
    }
    return c;
}

int64_t q21_extent(const String2TensorStorage& storage, const std::string& prefix, const std::string& name, int i,
                   int64_t fallback) {
    const TensorStorage* t = find_prefixed_tensor_storage({storage, prefix}, name);
    return t != nullptr ? t->ne[i] : fallback;
}

}  // namespace

QwenImage21Config detect_qwen_image_2_1_config(const String2TensorStorage& storage, const std::string& prefix) {
    QwenImage21Config c;
    c.in_channels  = q21_extent(storage, prefix, "img_in.weight", 0, c.in_channels);
    c.out_channels = q21_extent(storage, prefix, "proj_out.weight", 1, c.out_channels);
    c.hidden_size  = q21_extent(storage, prefix, "img_in.weight", 1, c.hidden_size);
    c.context_dim  = q21_extent(storage, prefix, "txt_in.in_layer.weight", 0, c.context_dim);
    c.head_dim     = q21_extent(storage, prefix, "transformer_blocks.0.attn.norm_q.weight", 0, c.head_dim);
    const std::string gate_up = "transformer_blocks.0.img_mlp.gate_up.weight";
    if (const TensorStorage* t = find_prefixed_tensor_storage({storage, prefix}, gate_up)) {
        c.gated_mlp  = true;
        c.mlp_hidden = t->ne[1] / 2;
    } else {
        c.mlp_hidden = q21_extent(storage, prefix, "transformer_blocks.0.img_mlp.proj.weight", 1, c.mlp_hidden);
    }
    const int64_t layers = count_named_blocks(
        storage, {prefix + ".transformer_blocks.", "", "Qwen Image 2.1 block", BlockLimit::kQwenImage21});
    if (layers > 0) {
        c.num_layers = static_cast<int32_t>(layers);
        LOG_DEBUG("qwen_image_2_1: layers = %d, hidden_size = %lld, context_dim = %lld", c.num_layers,
                  static_cast<long long>(c.hidden_size), static_cast<long long>(c.context_dim));
    }
    return c;
}

QwenImage21TokenLayout build_qwen_image_2_1_layout(int64_t n, const std::vector<int32_t>& slots,
                                                   const std::vector<std::pair<int64_t, int64_t>>& grids) {
    if (!slots.empty() && static_cast<int64_t>(slots.size()) != n) {
        throw std::runtime_error("Qwen Image 2.1: invalid image token layout");
    }
    QwenImage21TokenLayout layout;
    int64_t tokens = 0;
    float p        = 0.0f;
    int32_t r      = 0;
    auto picture   = [&](int64_t H, int64_t W, int64_t text_index, int32_t slot) {
        layout.segments.push_back({tokens, tokens + H * W, text_index, slot});
        Rope::add_circular_region(&layout.circular, H, W, 1);
        tokens += H * W;
        const float h0 = static_cast<float>((H + 1) / 2), w0 = static_cast<float>((W + 1) / 2);
        for (int64_t i = 0; i < H; ++i) {
            for (int64_t j = 0; j < W; ++j) {
                layout.positions.push_back({p, static_cast<float>(i) - h0, static_cast<float>(j) - w0});
            }
        }
        p += static_cast<float>(std::max(H, W));
    };
    const int64_t refs = static_cast<int64_t>(grids.size()) - 1;
    if (n <= 0) {
        if (refs != 0) throw std::runtime_error("Qwen Image 2.1: missing reference image slots");
    } else {
        for (int64_t c = 0; c < n;) {
            const int32_t v = slots.empty() ? 0 : slots[static_cast<size_t>(c)];
            int64_t e       = c + 1;
            while (e < n && (slots.empty() || slots[static_cast<size_t>(e)] == v)) ++e;
            const int64_t L = e - c;
            if (v == 0) {
                layout.segments.push_back({tokens, tokens + L, c, -1});
                layout.circular.token_count += static_cast<uint64_t>(L);
                tokens += L;
                for (int64_t k = 0; k < L; ++k, p += 1.0f) layout.positions.push_back({p, p, p});
            } else {
                // The next reference, with four latent pixels per placeholder token.
                const bool next = v == r + 1 && v <= refs;
                const auto [H, W] = next ? grids[static_cast<size_t>(r)] : std::pair<int64_t, int64_t>{0, 0};
                if (!next || H * W != 4 * L) {
                    throw std::runtime_error(
                        "Qwen Image 2.1: vision slots and reference latents must have matching sizes");
                }
                picture(H, W, c, r);
                r = v;
            }
            c = e;
        }
        if (r != refs) throw std::runtime_error("Qwen Image 2.1: missing reference image slots");
    }
    layout.prefix_count = tokens;
    picture(grids.back().first, grids.back().second, n, r);
    return layout;
}

std::vector<std::vector<float>> qwen_image_2_1_masks(const QwenImage21TokenLayout& layout) {
    std::vector<std::vector<float>> masks;
    for (const QwenImage21Segment& s : layout.segments) {
        if (s.slot >= 0) {
            masks.emplace_back();
            continue;
        }
        const int64_t rows = s.end - s.start;
        std::vector<float> m(static_cast<size_t>(rows * s.end), 0.0f);
        for (int64_t q = 0; q < rows; ++q) {
            std::fill(m.begin() + q * s.end + s.start + q + 1, m.begin() + (q + 1) * s.end,
                      -std::numeric_limits<float>::infinity());
        }
        masks.push_back(std::move(m));
    }
    return masks;
}

QwenImage21PrefixCache QwenImage21PrefixCache::for_block(int i) const {
    QwenImage21PrefixCache c = *this;
    c.key += "." + std::to_string(i);
    c.segment_name = std::string(kQwen21Family) + ".transformer_blocks." + std::to_string(i);
    return c;
}

ggml_tensor* QwenImage21ZeroCenterRMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    if (ctx->weight_adapter) w = ctx->weight_adapter->patch_weight(ctx->ctx, ctx->backend, w, prefix + "weight");
    x = ggml_rms_norm(ctx->ctx, x, eps);
    return ggml_mul(ctx->ctx, x, ggml_scale_bias(ctx->ctx, w, 1.0f, 1.0f));
}

QwenImage21TextProjection::QwenImage21TextProjection(int64_t context_dim, int64_t hidden_size) {
    blocks["text_norm"] = std::make_shared<QwenImage21ZeroCenterRMSNorm>(context_dim);
    blocks["in_layer"]  = std::make_shared<Linear>(context_dim, hidden_size, false);
    blocks["out_layer"] = std::make_shared<Linear>(hidden_size, hidden_size, false);
}

ggml_tensor* QwenImage21TextProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* context) {
    ggml_tensor* x = q21_unary(*this, "text_norm")->forward(ctx, context);
    x              = ggml_ext_gelu(ctx->ctx, q21_unary(*this, "in_layer")->forward(ctx, x));
    return q21_unary(*this, "out_layer")->forward(ctx, x);
}

QwenImage21Attention::QwenImage21Attention(int64_t hidden_size, int64_t head_dim)
    : QwenImageAttention(hidden_size, head_dim, hidden_size / head_dim, hidden_size, hidden_size, false, false, 1e-6f) {
    // The text stream of the joint attention; "to_out.0" keeps its input pre-scale of 1/32.
    for (const char* name : {"add_q_proj", "add_k_proj", "add_v_proj", "norm_added_q", "norm_added_k", "to_add_out"}) {
        blocks.erase(name);
    }
}

ggml_tensor* QwenImage21Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                           const QwenImage21TokenLayout& layout,
                                           const std::vector<ggml_tensor*>& masks,
                                           const QwenImage21PrefixCache& cache) {
    ggml_context* c     = ctx->ctx;
    auto heads_of       = project_heads(ctx, x, "to_q", "to_k", "to_v", "norm_q", "norm_k");
    const int64_t d     = dim_head;
    const int64_t heads = heads_of[0]->ne[1];
    const int64_t L     = heads_of[0]->ne[2];
    ggml_tensor* q      = Rope::apply(c, heads_of[0], pe, true);  // [d, L, heads]
    ggml_tensor* k      = Rope::apply(c, heads_of[1], pe, true);
    ggml_tensor* v      = heads_of[2];                             // [d, heads, L, 1]

    auto attend = [&](ggml_tensor* qs, ggml_tensor* ks, ggml_tensor* vs, ggml_tensor* mask) {
        bool used_flash = false;
        ggml_tensor* a  = ggml_ext_attention_ext(ctx, qs, ks, vs, heads, mask, true, ctx->use_flash_attention, 1.0f,
                                                 &used_flash);
        if (cache.check != nullptr) *cache.check = *cache.check && used_flash;
        return a;  // [heads·d, Lq, 1]
    };

    if (cache.mode == QwenImage21CacheMode::REUSE) {
        ggml_tensor* prefix_k = ctx->get_cache ? ctx->get_cache(cache.key + ".k") : nullptr;
        ggml_tensor* prefix_v = ctx->get_cache ? ctx->get_cache(cache.key + ".v") : nullptr;
        GGML_ASSERT(prefix_k != nullptr && prefix_v != nullptr);
        if (prefix_k->type != k->type) prefix_k = ggml_cast(c, prefix_k, k->type);
        if (prefix_v->type != v->type) prefix_v = ggml_cast(c, prefix_v, v->type);
        const int64_t P   = cache.token_count;
        ggml_tensor* keys = ggml_concat(c, ggml_reshape_4d(c, prefix_k, d, P, heads, 1),
                                        ggml_reshape_4d(c, k, d, L, heads, 1), 1);
        ggml_tensor* vals = ggml_concat(c, ggml_reshape_4d(c, prefix_v, d, heads, P, 1), v, 2);
        ggml_tensor* a    = attend(q, ggml_reshape_3d(c, keys, d, P + L, heads), vals, nullptr);
        return image_output(ctx, a);
    }

    if (cache.mode == QwenImage21CacheMode::BUILD) {
        const int64_t P = cache.token_count;
        ggml_build_forward_expand(ctx->graph, q);
        auto store = [&](ggml_tensor* t, const char* name) {
            if (cache.storage_type != GGML_TYPE_F32) t = ggml_cast(c, t, cache.storage_type);
            sd::ggml_graph_cut::mark_graph_cut(t, cache.segment_name, name);
            if (ctx->cache) ctx->cache(cache.key + "." + name, t);
        };
        store(ggml_cont_2d(c, ggml_view_3d(c, k, d, P, heads, k->nb[1], k->nb[2], 0), d * heads, P), "k");
        store(ggml_cont_2d(c, ggml_view_3d(c, v, d, heads, P, v->nb[1], v->nb[2], 0), d * heads, P), "v");
    }

    std::vector<ggml_tensor*> outs;
    for (size_t i = 0; i < layout.segments.size(); ++i) {
        const QwenImage21Segment& s = layout.segments[i];
        ggml_tensor* qs = ggml_cont(c, ggml_view_3d(c, q, d, s.end - s.start, heads, q->nb[1], q->nb[2],
                                                    static_cast<size_t>(s.start) * q->nb[1]));
        ggml_tensor* ks = ggml_cont(c, ggml_view_3d(c, k, d, s.end, heads, k->nb[1], k->nb[2], 0));
        ggml_tensor* vs = ggml_view_4d(c, v, d, heads, s.end, 1, v->nb[1], v->nb[2], v->nb[3], 0);
        outs.push_back(attend(qs, ks, vs, i < masks.size() ? masks[i] : nullptr));
    }
    ggml_tensor* a = ggml_ext_vec_concat(c, outs, 1);
    return image_output(ctx, a);
}

QwenImage21TransformerBlock::QwenImage21TransformerBlock(const QwenImage21Config& config)
    : gated_mlp(config.gated_mlp) {
    const int64_t D    = config.hidden_size;
    blocks["img_norm1"] = std::make_shared<LayerNorm>(D, 1e-6f, false, false);
    blocks["img_norm2"] = std::make_shared<LayerNorm>(D, 1e-6f, false, false);
    blocks["attn"]      = std::make_shared<QwenImage21Attention>(D, config.head_dim);
    if (gated_mlp) {
        blocks["img_mlp.gate_up"] = std::make_shared<Linear>(D, 2 * config.mlp_hidden, false);
    } else {
        blocks["img_mlp.proj"]       = std::make_shared<Linear>(D, config.mlp_hidden, false);
        blocks["img_mlp.gate_layer"] = std::make_shared<Linear>(D, config.mlp_hidden, false);
    }
    blocks["img_mlp.out"] = std::make_shared<Linear>(config.mlp_hidden, D, false);
}

ggml_tensor* QwenImage21TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* h,
                                                  const QwenImage21Modulation& mod, ggml_tensor* pe,
                                                  const QwenImage21TokenLayout& layout,
                                                  const std::vector<ggml_tensor*>& masks,
                                                  const QwenImage21PrefixCache& cache) {
    ggml_context* c = ctx->ctx;
    const int64_t P = cache.mode == QwenImage21CacheMode::REUSE ? 0 : layout.prefix_count;
    auto attn       = std::static_pointer_cast<QwenImage21Attention>(blocks.at("attn"));

    ggml_tensor* n1 = q21_unary(*this, "img_norm1")->forward(ctx, h);
    ggml_tensor* a  = attn->forward(ctx, q21_modulate(c, n1, mod.scale[0], P), pe, layout, masks, cache);
    h              = ggml_add(c, h, q21_modulate(c, a, mod.gate[1], P));
    ggml_tensor* g = q21_modulate(c, q21_unary(*this, "img_norm2")->forward(ctx, h), mod.scale[2], P);
    ggml_tensor* y = nullptr;
    if (gated_mlp) {
        ggml_tensor* u     = q21_unary(*this, "img_mlp.gate_up")->forward(ctx, g);
        const int64_t half = u->ne[0] / 2;
        ggml_tensor* u0    = ggml_ext_slice(c, u, 0, 0, half, true);
        ggml_tensor* u1    = ggml_ext_slice(c, u, 0, half, 2 * half, true);
        y                  = ggml_mul(c, u1, ggml_silu(c, u0));
    } else {
        y = ggml_mul(c, q21_unary(*this, "img_mlp.proj")->forward(ctx, g),
                     ggml_silu(c, q21_unary(*this, "img_mlp.gate_layer")->forward(ctx, g)));
    }
    return ggml_add(c, h, q21_modulate(c, q21_unary(*this, "img_mlp.out")->forward(ctx, y), mod.gate[3], P));
}

QwenImage21Model::QwenImage21Model(const QwenImage21Config& config) : config(config) {
    const int64_t D = config.hidden_size;
    blocks["time_text_embed.timestep_embedder"] = std::make_shared<TimestepEmbedding>(256, D, D, 0, false);
    blocks["txt_in"]          = std::make_shared<QwenImage21TextProjection>(config.context_dim, D);
    blocks["img_in"]          = std::make_shared<Linear>(config.in_channels, D, false);
    blocks["modulation.1"]    = std::make_shared<Linear>(D, 4 * D, false);
    blocks["norm_out.linear"] = std::make_shared<Linear>(D, D, false);
    blocks["norm_out.norm"]   = std::make_shared<LayerNorm>(D, 1e-6f, false, false);
    blocks["proj_out"]        = std::make_shared<Linear>(D, config.out_channels, false);
    for (int i = 0; i < config.num_layers; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<QwenImage21TransformerBlock>(config);
    }
}

ggml_tensor* QwenImage21Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                       ggml_tensor* context, const std::vector<ggml_tensor*>& refs, ggml_tensor* pe,
                                       const QwenImage21TokenLayout& layout, const std::vector<ggml_tensor*>& masks,
                                       const QwenImage21PrefixCache& cache) {
    ggml_context* c    = ctx->ctx;
    const int64_t W    = x->ne[0], H = x->ne[1];
    const bool reuse   = cache.mode == QwenImage21CacheMode::REUSE;
    auto time_embedder = std::static_pointer_cast<TimestepEmbedding>(blocks.at("time_text_embed.timestep_embedder"));
    ggml_tensor* sinusoid = ggml_ext_timestep_embedding(c, timesteps, 256, 10000, 1.0f);
    ggml_tensor* s        = ggml_silu(c, time_embedder->forward(ctx, sinusoid));  // [D, 2]: t, then 0

    QwenImage21Modulation mod;
    std::vector<ggml_tensor*> m = ggml_ext_chunk(c, q21_unary(*this, "modulation.1")->forward(ctx, s), 4, 0);
    for (size_t i = 0; i < 4; ++i) {
        for (int64_t col = 0; col < 2; ++col) {
            ggml_tensor* v  = q21_column(c, m[i], col);
            mod.scale[i][static_cast<size_t>(col)] = ggml_scale_bias(c, v, 1.0f, 1.0f);
            mod.gate[i][static_cast<size_t>(col)]  = ggml_tanh(c, v);
        }
    }

    auto image_tokens = [&](ggml_tensor* latent) {
        return q21_unary(*this, "img_in")->forward(ctx, dit_patchify(c, latent, 1, 1));  // [D, H·W, 1]
    };
    ggml_tensor* h = nullptr;
    if (reuse) {
        h = image_tokens(x);
    } else {
        auto txt_in       = std::static_pointer_cast<QwenImage21TextProjection>(blocks.at("txt_in"));
        ggml_tensor* text = context != nullptr ? txt_in->forward(ctx, context) : nullptr;
        std::vector<ggml_tensor*> parts;
        for (const QwenImage21Segment& seg : layout.segments) {
            if (seg.slot < 0) {
                parts.push_back(q21_tokens(c, text, seg.text_index, seg.text_index + seg.end - seg.start));
            } else {
                const size_t slot = static_cast<size_t>(seg.slot);
                parts.push_back(image_tokens(slot < refs.size() ? refs[slot] : x));
            }
        }
        h = ggml_ext_vec_concat(c, parts, 1);
    }
    sd::ggml_graph_cut::mark_graph_cut(h, std::string(kQwen21Family) + ".prelude", "joint");

    for (int i = 0; i < config.num_layers; ++i) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        auto block             = std::static_pointer_cast<QwenImage21TransformerBlock>(blocks.at(name));
        h                      = block->forward(ctx, h, mod, pe, layout, masks, cache.for_block(i));
        sd::ggml_graph_cut::mark_graph_cut(h, std::string(kQwen21Family) + "." + name, "joint");
    }
    if (!reuse) h = q21_tokens(c, h, layout.prefix_count, h->ne[1]);

    ggml_tensor* e = q21_unary(*this, "norm_out.linear")->forward(ctx, q21_column(c, s, 0));
    h              = ggml_mul(c, q21_unary(*this, "norm_out.norm")->forward(ctx, h), ggml_scale_bias(c, e, 1.0f, 1.0f));
    h              = q21_unary(*this, "proj_out")->forward(ctx, h);  // [out_channels, H·W, 1]
    return dit_unpatchify(c, h, H, W, 1, 1);
}

QwenImage21Runner::QwenImage21Runner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                     const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                                     const char* model_args)
    : DiffusionModelRunner(backend, prefix, manager),
      config(detect_qwen_image_2_1_config(tensor_storage_map, prefix)),
      model(q21_checked(config)) {
    parse_model_args(model_args);
    model.init(params_ctx, tensor_storage_map, prefix);
}

void QwenImage21Runner::parse_model_args(const char* model_args) {
    for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
        if (key == "qwen_image_2_1_prefix_cache") {
            bool on = prefix_cache_enabled;
            if (parse_strict_bool(value, on)) {
                prefix_cache_enabled = on;
            } else {
                LOG_WARN("ignoring invalid Qwen Image 2.1 model arg '%s=%s'", key.c_str(), value.c_str());
            }
        } else if (key == "qwen_image_2_1_prefix_cache_type") {
            if (value == "auto") {
                prefix_cache_auto = true;
                continue;
            }
            const sd_type_t sd_type = weight_type_from_name(value.c_str());
            if (sd_type == SD_TYPE_COUNT) {
                LOG_WARN("ignoring unknown Qwen Image 2.1 cache type '%s'", value.c_str());
                continue;
            }
            const ggml_type type = sd_type_to_ggml_type(sd_type);
            if (!cache_type_convertible(type)) {
                LOG_WARN("ignoring Qwen Image 2.1 cache type '%s': runtime conversion to and from F32 is unavailable",
                         value.c_str());
                continue;
            }
            const long long block = ggml_blck_size(type);
            if (block <= 0 || config.hidden_size % block != 0) {
                LOG_WARN("ignoring Qwen Image 2.1 cache type '%s': block size %lld does not divide hidden size %lld",
                         value.c_str(), block, static_cast<long long>(config.hidden_size));
                continue;
            }
            prefix_cache_auto = false;
            prefix_cache_type = type;
        }
    }
}

bool QwenImage21Runner::cache_type_convertible(ggml_type type) {
    if (type == GGML_TYPE_F32) return true;
    if (type < 0 || type >= GGML_TYPE_COUNT) return false;
    const ggml_type_traits* traits = ggml_get_type_traits(type);
    const ggml_type_traits_cpu* cpu = ggml_get_type_traits_cpu(type);
    if (traits == nullptr || traits->to_float == nullptr || cpu == nullptr || cpu->from_float == nullptr) return false;
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (dev == nullptr) return false;
    ggml_init_params params = {3 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx       = ggml_init(params);
    if (ctx == nullptr) return false;
    ggml_tensor* src  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ggml_blck_size(type));
    ggml_tensor* to   = ggml_cast(ctx, src, type);
    ggml_tensor* back = ggml_cast(ctx, to, GGML_TYPE_F32);
    const bool ok     = ggml_backend_dev_supports_op(dev, to) && ggml_backend_dev_supports_op(dev, back);
    ggml_free(ctx);
    return ok;
}

void QwenImage21Runner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

bool QwenImage21Runner::prefix_cache_complete(const QwenImage21PrefixCache& cache) const {
    for (int i = 0; i < config.num_layers; ++i) {
        const std::string key = cache.for_block(i).key;
        for (const char* part : {".k", ".v"}) {
            const ggml_tensor* t = runner_cache.get(key + part);
            if (t == nullptr || t->type != cache.storage_type || t->ne[0] != config.hidden_size ||
                t->ne[1] != cache.token_count || t->ne[2] != 1 || t->ne[3] != 1) {
                return false;
            }
        }
    }
    return true;
}

sd::Tensor<float> QwenImage21Runner::run(int n_threads, const sd::Tensor<float>& x_in, float timestep,
                                         const sd::Tensor<float>& context_in, const TensorFList& refs_in,
                                         const QwenImage21TokenLayout& layout, const QwenImage21PrefixCache& record) {
    attention_check_             = true;
    QwenImage21PrefixCache cache = record;
    cache.check = prefix_cache_auto && cache.storage_type == GGML_TYPE_F16 ? &attention_check_ : nullptr;
    const bool reuse = cache.mode == QwenImage21CacheMode::REUSE;

    const int64_t first = reuse ? layout.prefix_count : 0;
    Rope::PositionEmbedding embedding;
    embedding.batch_size = 1;
    for (size_t i = static_cast<size_t>(first); i < layout.positions.size(); ++i) {
        const auto& pos = layout.positions[i];
        embedding.ids.push_back({pos[0], pos[1], pos[2]});
    }
    for (const Rope::CircularRegion& region : layout.circular.regions) {
        if (static_cast<int64_t>(region.begin) < first) continue;
        Rope::CircularRegion shifted = region;
        shifted.begin -= static_cast<uint64_t>(first);
        embedding.positions.regions.push_back(shifted);
    }
    embedding.positions.token_count = layout.circular.token_count - static_cast<uint64_t>(first);
    const std::vector<int> axes(config.axes_dim.begin(), config.axes_dim.end());
    embedding.values = Rope::build_embedding(embedding.ids, 1, {10000.0f, 10000.0f, 10000.0f}, axes,
                                             Rope::TableLayout::MATRIX, &embedding.frequencies);
    pe_vec           = Rope::apply_circular_regions(this, embedding);
    const int64_t n_pos = static_cast<int64_t>(embedding.ids.size());
    mask_vecs        = reuse ? std::vector<std::vector<float>>() : qwen_image_2_1_masks(layout);
    timestep_vec     = {timestep, 0.0f};
    last_cache_mode  = cache.mode;

    auto builder = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(kQwen21GraphNodes);
        ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, config.head_dim / 2, n_pos);
        set_backend_tensor_data(pe, pe_vec.data());
        std::vector<ggml_tensor*> masks;
        for (size_t i = 0; i < mask_vecs.size(); ++i) {
            ggml_tensor* m = nullptr;
            if (!mask_vecs[i].empty()) {
                const QwenImage21Segment& s = layout.segments[i];
                m = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, s.end, s.end - s.start);
                set_backend_tensor_data(m, mask_vecs[i].data());
            }
            masks.push_back(m);
        }
        std::vector<ggml_tensor*> refs;
        if (!reuse) {
            for (const auto& r : refs_in) refs.push_back(make_input_tensor_f32(this, r));
        }
        ggml_tensor* x = make_input_tensor_f32(this, x_in);
        ggml_tensor* t = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, 2);
        set_backend_tensor_data(t, timestep_vec.data());
        ggml_tensor* context = reuse ? nullptr : make_input_tensor_f32(this, context_in);
        GGMLRunnerContext rctx = get_context(gf);
        ggml_tensor* out = model.forward(&rctx, x, t, context, refs, pe, layout, masks, cache);
        ggml_build_forward_expand(gf, out);
        last_graph_nodes = gf->n_nodes;
        if (!attention_check_) return nullptr;
        return gf;
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), 4);
}

sd::Tensor<float> QwenImage21Runner::compute(int n_threads, const DiffusionParams& p) {
    const sd::Tensor<float>* x   = p.x;
    const sd::Tensor<float>* ctx = p.context;
    const sd::Tensor<float>* ts  = p.timesteps;
    if (x == nullptr || x->empty() || x->dim() != 4 || x->shape()[2] != config.in_channels || x->shape()[3] != 1 ||
        ctx == nullptr || ctx->empty() || ctx->dim() < 2 || ctx->shape()[0] != config.context_dim || ts == nullptr ||
        ts->numel() != 1) {
        LOG_ERROR("Qwen Image 2.1 requires an image latent and text conditioning with batch size 1");
        return {};
    }
    static const TensorFList no_refs;
    const TensorFList& refs = p.ref_image_params.pass_to_dit && p.ref_latents != nullptr ? *p.ref_latents : no_refs;
    std::vector<std::pair<int64_t, int64_t>> grids;
    for (const auto& r : refs) {
        if (r.dim() != 4 || r.shape()[2] != config.in_channels || r.shape()[3] != 1) {
            LOG_ERROR("Qwen Image 2.1: invalid reference latent shape");
            return {};
        }
        grids.emplace_back(r.shape()[1], r.shape()[0]);
    }
    grids.emplace_back(x->shape()[1], x->shape()[0]);

    const QwenImage21Params* extra = diffusion_extra_or_null<QwenImage21Params>(p);
    std::vector<int32_t> slots;
    QwenImage21TokenLayout layout;
    try {
        if (extra != nullptr && extra->vision_slots != nullptr) {
            for (float v : extra->vision_slots->values()) {
                if (!(v >= 0.0f && v < 65536.0f) || v != std::floor(v)) {
                    throw std::runtime_error("Qwen Image 2.1: invalid image token layout");
                }
                slots.push_back(static_cast<int32_t>(v));
            }
        }
        layout = build_qwen_image_2_1_layout(ctx->shape()[1], slots, grids);
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        return {};
    }

    if (!runner_active()) {
        cache_disabled_for_run = false;
        f32_forced_for_run     = false;
    }
    QwenImage21PrefixCache cache;
    const uint64_t prefix_id = extra != nullptr ? extra->prefix_id : 0;
    if (prefix_cache_enabled && extra != nullptr && !cache_disabled_for_run && prefix_id != 0 &&
        layout.prefix_count >= 1) {
        cache.key = "qwen_image_2_1.prefix." + std::to_string(prefix_id) + ".circular." +
                    (circular_pad_x ? "1" : "0") + (circular_pad_y ? "1" : "0");
        cache.token_count = layout.prefix_count;
        if (!prefix_cache_auto) {
            cache.storage_type = prefix_cache_type;
        } else {
            const bool plain_scale = attention_scale_override <= 0.0f || attention_scale_override == 1.0f;
            cache.storage_type     = !f32_forced_for_run && use_flash_attention && !use_sage_attention && plain_scale
                                         ? GGML_TYPE_F16
                                         : GGML_TYPE_F32;
        }
        cache.mode = prefix_cache_complete(cache) ? QwenImage21CacheMode::REUSE : QwenImage21CacheMode::BUILD;
    }

    const float t            = ts->values()[0];
    sd::Tensor<float> result = run(n_threads, *x, t, *ctx, refs, layout, cache);
    if (result.empty() && !attention_check_) {
        free_cache_ctx_and_buffer();
        f32_forced_for_run = true;
        cache.storage_type = GGML_TYPE_F32;
        cache.mode         = QwenImage21CacheMode::BUILD;
        LOG_TRACE("Qwen Image 2.1: Flash Attention unavailable; using F32 prefix caching for this sampling run");
        result = run(n_threads, *x, t, *ctx, refs, layout, cache);
    }
    if (result.empty()) {
        if (last_status == GGML_STATUS_ALLOC_FAILED &&
            (cache.mode != QwenImage21CacheMode::NO_CACHE || runner_cache.entry_count() > 0)) {
            free_cache_ctx_and_buffer();
            cache_disabled_for_run = true;
            LOG_WARN("Qwen Image 2.1: insufficient memory for prefix caching; retrying without it for this sampling "
                     "run");
            return run(n_threads, *x, t, *ctx, refs, layout, QwenImage21PrefixCache());
        }
        return result;
    }
    if (cache.mode == QwenImage21CacheMode::BUILD) {
        if (prefix_cache_complete(cache)) {
            LOG_TRACE("Qwen Image 2.1: cached prefix %llu (%lld tokens, %s)",
                      static_cast<unsigned long long>(prefix_id), static_cast<long long>(cache.token_count),
                      ggml_type_name(cache.storage_type));
        } else {
            free_cache_ctx_and_buffer();
            cache_disabled_for_run = true;
            LOG_WARN("Qwen Image 2.1: incomplete prefix cache; disabling it for this sampling run");
        }
    }
    return result;
}

}  // namespace Qwen
