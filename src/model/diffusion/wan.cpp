#include "model/diffusion/wan.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <tuple>
#include <string>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "ggml-cpu.h"
#include "model/common/block_numbers.h"
#include "model/common/conv.h"
#include "model/common/dit.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"
#include "model/diffusion/wan_s2v.h"

namespace WAN {

namespace {

constexpr size_t kWanGraphNodes = 10240;

template <typename T>
std::shared_ptr<T> wan_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* wan_unary(const GGMLBlock& parent, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return wan_child<UnaryBlock>(parent, name)->forward(ctx, x);
}

// Row k of e [dim, K, F, 1] as [dim, 1, F, 1].
ggml_tensor* wan_row(ggml_context* c, ggml_tensor* e, int64_t k) {
    return ggml_cont(c, ggml_view_4d(c, e, e->ne[0], 1, e->ne[2], e->ne[3], e->nb[1], e->nb[2], e->nb[3],
                                     static_cast<size_t>(k) * e->nb[1]));
}

// y + y·scale + shift, per frame.
ggml_tensor* wan_modulate(ggml_context* c, ggml_tensor* y, ggml_tensor* shift, ggml_tensor* scale) {
    y = ggml_add(c, y, mul_per_frame(c, y, scale));
    return add_per_frame(c, y, shift);
}

std::shared_ptr<UnaryBlock> wan_norm_or_identity(bool on, int64_t dim, float eps) {
    if (on) return std::make_shared<RMSNorm>(dim, eps);
    return std::make_shared<Identity>();
}

// The "modulation" tensor: the stored type of a catalogue entry under prefix + "weight", else F32.
ggml_tensor* wan_modulation(ggml_context* ctx, const String2TensorStorage& storage, const std::string& prefix,
                            int64_t dim, int64_t rows) {
    const ggml_type type = catalogue_tensor_type(storage, prefix + "weight", GGML_TYPE_F32);
    return ggml_new_tensor_3d(ctx, type, dim, rows, 1);
}

struct WanSizeClass {
    const char* description;
    int64_t in_dim, dim, ffn_dim, out_dim, num_heads;
};

WanSizeClass wan_size_class(const WanParams& p, SDVersion version) {
    const WanSizeClass big{"", 16, 5120, 13824, 16, 40};
    const WanSizeClass small{"", 16, 1536, 8960, 16, 12};
    auto with = [](WanSizeClass c, const char* name, int64_t in_dim) {
        c.description = name;
        c.in_dim      = in_dim;
        return c;
    };
    if (p.num_layers == 40) {
        if (version == VERSION_WAN2_2_S2V) return with(big, "Wan2.2-S2V-14B", 16);
        if (p.model_type != "t2v" && p.flf_pos_embed_token_number > 0) return with(big, "Wan2.1-FLF2V-14B", 36);
        if (p.model_type != "t2v") return with(big, "Wan2.1-I2V-14B", 36);
        if (version == VERSION_WAN2_2_I2V) return with(big, "Wan2.2-I2V-14B", 36);
        if (p.vace_layers > 0) return with(big, "Wan2.x-VACE-14B", 16);
        return with(big, "Wan2.x-T2V-14B", 16);
    }
    if (p.num_layers == 30) {
        if (version == VERSION_WAN2_2_TI2V) return {"Wan2.2-TI2V-5B", 48, 3072, 14336, 48, 24};
        if (p.vace_layers > 0) return with(small, "Wan2.1-VACE-1.3B", 16);
        if (p.model_type == "i2v") return with(small, "Wan2.1-I2V-1.3B", 36);
        return with(small, "Wan2.1-T2V-1.3B", 16);
    }
    throw std::runtime_error("invalid num_layers(" + std::to_string(p.num_layers) + ") of wan");
}

}  // namespace

WanParams detect_wan_params(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                            SDVersion version, std::string* description) {
    WanParams p;
    const std::string head = prefix.empty() ? "" : prefix + ".";
    p.num_layers = static_cast<int32_t>(
        count_named_blocks(tensor_storage_map, {head + "blocks.", "", "Wan block", BlockLimit::kWan}));
    p.vace_layers = static_cast<int32_t>(
        count_named_blocks(tensor_storage_map, {head + "vace_blocks.", "", "Wan block", BlockLimit::kWan}));
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.find("blocks.") != std::string::npos) continue;
        if (name.find("img_emb") != std::string::npos) p.model_type = "i2v";
        if (name.find("audio_injector") != std::string::npos || name.find("casual_audio_encoder") != std::string::npos) {
            p.model_type          = "s2v";
            p.audio_inject_layers = {0, 4, 8, 12, 16, 20, 24, 27, 30, 33, 36, 39};
        }
        if (name.find("img_emb.emb_pos") != std::string::npos) p.flf_pos_embed_token_number = 514;
    }
    const WanSizeClass size = wan_size_class(p, version);
    p.in_dim    = size.in_dim;
    p.dim       = size.dim;
    p.ffn_dim   = size.ffn_dim;
    p.out_dim   = size.out_dim;
    p.num_heads = size.num_heads;
    p.freq_dim  = 256;
    p.eps       = 1e-6f;
    LOG_DEBUG("wan: model_type = %s, num_layers = %d, vace_layers = %d, dim = %lld, ffn_dim = %lld, num_heads = %lld",
              p.model_type.c_str(), p.num_layers, p.vace_layers, static_cast<long long>(p.dim),
              static_cast<long long>(p.ffn_dim), static_cast<long long>(p.num_heads));
    if (description != nullptr) *description = size.description;
    return p;
}

namespace {

// x op m, m per latent frame when it is [width, 1, F] with F > 1.
ggml_tensor* wan_per_frame(ggml_context* ctx, ggml_tensor* x, ggml_tensor* m,
                           ggml_tensor* (*op)(ggml_context*, ggml_tensor*, ggml_tensor*)) {
    if (m->ne[1] != 1 || m->ne[2] <= 1 || m->ne[3] != 1) return op(ctx, x, m);
    const int64_t F = m->ne[2];
    GGML_ASSERT(x->ne[1] % F == 0);
    ggml_tensor* v = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), x->ne[0], x->ne[1] / F, F, x->ne[2]);
    return ggml_reshape_3d(ctx, op(ctx, v, m), x->ne[0], x->ne[1], x->ne[2]);
}

}  // namespace

ggml_tensor* mul_per_frame(ggml_context* ctx, ggml_tensor* x, ggml_tensor* m) {
    return wan_per_frame(ctx, x, m, ggml_mul);
}

ggml_tensor* add_per_frame(ggml_context* ctx, ggml_tensor* x, ggml_tensor* m) {
    return wan_per_frame(ctx, x, m, ggml_add);
}

WanSelfAttention::WanSelfAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps)
    : num_heads(num_heads), head_dim(dim / num_heads) {
    for (const char* name : {"q", "k", "v", "o"}) blocks[name] = std::make_shared<Linear>(dim, dim, true);
    blocks["norm_q"] = wan_norm_or_identity(qk_norm, dim, eps);
    blocks["norm_k"] = wan_norm_or_identity(qk_norm, dim, eps);
}

ggml_tensor* WanSelfAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    const int64_t L = x->ne[1], B = x->ne[2];
    auto heads      = [&](ggml_tensor* t) { return ggml_reshape_4d(c, ggml_ext_cont(c, t), head_dim, num_heads, L, B); };
    ggml_tensor* q  = heads(wan_unary(*this, "norm_q", ctx, wan_unary(*this, "q", ctx, x)));
    ggml_tensor* k  = heads(wan_unary(*this, "norm_k", ctx, wan_unary(*this, "k", ctx, x)));
    ggml_tensor* v  = heads(wan_unary(*this, "v", ctx, x));
    q               = Rope::apply(c, q, pe, true);  // [head_dim, L, heads·B]
    k               = Rope::apply(c, k, pe, true);
    ggml_tensor* a  = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->use_flash_attention);
    return wan_unary(*this, "o", ctx, a);
}

WanT2VCrossAttention::WanT2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps)
    : WanCrossAttention(dim, num_heads, qk_norm, eps) {}

ggml_tensor* WanT2VCrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, int64_t) {
    ggml_tensor* q = wan_unary(*this, "norm_q", ctx, wan_unary(*this, "q", ctx, x));
    ggml_tensor* k = wan_unary(*this, "norm_k", ctx, wan_unary(*this, "k", ctx, context));
    ggml_tensor* v = wan_unary(*this, "v", ctx, context);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->use_flash_attention);
    return wan_unary(*this, "o", ctx, a);
}

WanI2VCrossAttention::WanI2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps)
    : WanCrossAttention(dim, num_heads, qk_norm, eps) {
    blocks["k_img"]      = std::make_shared<Linear>(dim, dim, true);
    blocks["v_img"]      = std::make_shared<Linear>(dim, dim, true);
    blocks["norm_k_img"] = wan_norm_or_identity(qk_norm, dim, eps);
}

ggml_tensor* WanI2VCrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                           int64_t context_img_len) {
    ggml_context* c = ctx->ctx;
    GGML_ASSERT(context_img_len > 0 && context_img_len < context->ne[1]);
    ggml_tensor* img = ggml_ext_slice(c, context, 1, 0, context_img_len);
    ggml_tensor* txt = ggml_ext_slice(c, context, 1, context_img_len, context->ne[1]);
    ggml_tensor* q   = wan_unary(*this, "norm_q", ctx, wan_unary(*this, "q", ctx, x));
    ggml_tensor* k   = wan_unary(*this, "norm_k", ctx, wan_unary(*this, "k", ctx, txt));
    ggml_tensor* v   = wan_unary(*this, "v", ctx, txt);
    ggml_tensor* ki  = wan_unary(*this, "norm_k_img", ctx, wan_unary(*this, "k_img", ctx, img));
    ggml_tensor* vi  = wan_unary(*this, "v_img", ctx, img);
    ggml_tensor* a   = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->use_flash_attention);
    ggml_tensor* ai  = ggml_ext_attention_ext(ctx, q, ki, vi, num_heads, nullptr, false, ctx->use_flash_attention);
    return wan_unary(*this, "o", ctx, ggml_add(c, a, ai));
}

WanAttentionBlock::WanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads,
                                     bool qk_norm, bool cross_attn_norm, float eps)
    : dim(dim) {
    blocks["norm1"]     = std::make_shared<LayerNorm>(dim, eps, false, false);
    blocks["self_attn"] = std::make_shared<WanSelfAttention>(dim, num_heads, qk_norm, eps);
    if (cross_attn_norm) {
        blocks["norm3"] = std::make_shared<LayerNorm>(dim, eps, true, true);
    } else {
        blocks["norm3"] = std::make_shared<Identity>();
    }
    if (t2v_cross_attn) {
        blocks["cross_attn"] = std::make_shared<WanT2VCrossAttention>(dim, num_heads, qk_norm, eps);
    } else {
        blocks["cross_attn"] = std::make_shared<WanI2VCrossAttention>(dim, num_heads, qk_norm, eps);
    }
    blocks["norm2"] = std::make_shared<LayerNorm>(dim, eps, false, false);
    blocks["ffn.0"] = std::make_shared<Linear>(dim, ffn_dim, true);
    blocks["ffn.2"] = std::make_shared<Linear>(ffn_dim, dim, true);
}

void WanAttentionBlock::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map,
                                    std::string prefix) {
    params["modulation"] = wan_modulation(ctx, tensor_storage_map, prefix, dim, 6);
}

ggml_tensor* WanAttentionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e, ggml_tensor* pe,
                                        ggml_tensor* context, int64_t context_img_len) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* m  = params["modulation"];
    if (m->type != GGML_TYPE_F32) m = ggml_cast(c, m, GGML_TYPE_F32);
    e = ggml_add(c, e, m);  // [dim, 6, F, 1]
    ggml_tensor* y = wan_modulate(c, wan_unary(*this, "norm1", ctx, x), wan_row(c, e, 0), wan_row(c, e, 1));
    y = wan_child<WanSelfAttention>(*this, "self_attn")->forward(ctx, y, pe);
    x = ggml_add(c, x, mul_per_frame(c, y, wan_row(c, e, 2)));
    y = wan_child<WanCrossAttention>(*this, "cross_attn")
            ->forward(ctx, wan_unary(*this, "norm3", ctx, x), context, context_img_len);
    x = ggml_add(c, x, y);
    y = wan_modulate(c, wan_unary(*this, "norm2", ctx, x), wan_row(c, e, 3), wan_row(c, e, 4));
    y = wan_unary(*this, "ffn.2", ctx, ggml_ext_gelu(c, wan_unary(*this, "ffn.0", ctx, y)));
    return ggml_add(c, x, mul_per_frame(c, y, wan_row(c, e, 5)));
}

VaceWanAttentionBlock::VaceWanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads,
                                             bool qk_norm, bool cross_attn_norm, float eps, int32_t block_id)
    : WanAttentionBlock(t2v_cross_attn, dim, ffn_dim, num_heads, qk_norm, cross_attn_norm, eps), block_id(block_id) {
    if (block_id == 0) blocks["before_proj"] = std::make_shared<Linear>(dim, dim, true);
    blocks["after_proj"] = std::make_shared<Linear>(dim, dim, true);
}

std::pair<ggml_tensor*, ggml_tensor*> VaceWanAttentionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* u,
                                                                     ggml_tensor* x0, ggml_tensor* e, ggml_tensor* pe,
                                                                     ggml_tensor* context, int64_t context_img_len) {
    if (block_id == 0) u = ggml_add(ctx->ctx, wan_unary(*this, "before_proj", ctx, u), x0);
    u = WanAttentionBlock::forward(ctx, u, e, pe, context, context_img_len);
    return {wan_unary(*this, "after_proj", ctx, u), u};
}

Head::Head(int64_t dim, int64_t out_dim, std::array<int, 3> patch_size, float eps) : dim(dim) {
    blocks["norm"] = std::make_shared<LayerNorm>(dim, eps, false, false);
    blocks["head"] = std::make_shared<Linear>(
        dim, out_dim * patch_size[0] * patch_size[1] * patch_size[2], true);
}

void Head::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    params["modulation"] = wan_modulation(ctx, tensor_storage_map, prefix, dim, 2);
}

ggml_tensor* Head::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* m  = params["modulation"];
    if (m->type != GGML_TYPE_F32) m = ggml_cast(c, m, GGML_TYPE_F32);
    const int64_t F = e->ne[1];
    e = ggml_repeat_4d(c, ggml_reshape_4d(c, ggml_ext_cont(c, e), dim, 1, F, 1), dim, 2, F, 1);
    e = ggml_add(c, e, m);
    ggml_tensor* y = wan_modulate(c, wan_unary(*this, "norm", ctx, x), wan_row(c, e, 0), wan_row(c, e, 1));
    return wan_unary(*this, "head", ctx, y);
}

MLPProj::MLPProj(int64_t in_dim, int64_t out_dim, int64_t flf_pos_embed_token_number)
    : in_dim(in_dim), flf_pos_embed_token_number(flf_pos_embed_token_number) {
    blocks["proj.0"] = std::make_shared<LayerNorm>(in_dim, 1e-5f, true, true);
    blocks["proj.1"] = std::make_shared<Linear>(in_dim, in_dim, true);
    blocks["proj.3"] = std::make_shared<Linear>(in_dim, out_dim, true);
    blocks["proj.4"] = std::make_shared<LayerNorm>(out_dim, 1e-5f, true, true);
}

void MLPProj::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    if (flf_pos_embed_token_number > 0) {
        params["emb_pos"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, in_dim, flf_pos_embed_token_number, 1);
    }
}

ggml_tensor* MLPProj::forward(GGMLRunnerContext* ctx, ggml_tensor* image_embeds) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* x  = image_embeds;
    if (flf_pos_embed_token_number > 0) {
        GGML_ASSERT(x->ne[1] == flf_pos_embed_token_number);
        x = ggml_add(c, x, params["emb_pos"]);
    }
    x = wan_unary(*this, "proj.1", ctx, wan_unary(*this, "proj.0", ctx, x));
    x = wan_unary(*this, "proj.3", ctx, ggml_gelu_erf(c, x));
    return wan_unary(*this, "proj.4", ctx, x);
}

Wan::Wan(const WanParams& p) : params(p) {
    const int64_t D = params.dim;
    blocks["patch_embedding"] = std::make_shared<Conv3d>(params.in_dim, D, params.patch_size, params.patch_size);
    blocks["text_embedding.0"]  = std::make_shared<Linear>(params.text_dim, D, true);
    blocks["text_embedding.2"]  = std::make_shared<Linear>(D, D, true);
    blocks["time_embedding.0"]  = std::make_shared<Linear>(params.freq_dim, D, true);
    blocks["time_embedding.2"]  = std::make_shared<Linear>(D, D, true);
    blocks["time_projection.1"] = std::make_shared<Linear>(D, 6 * D, true);
    const bool t2v_cross = params.model_type != "i2v";
    for (int32_t i = 0; i < params.num_layers; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<WanAttentionBlock>(
            t2v_cross, D, params.ffn_dim, params.num_heads, params.qk_norm, params.cross_attn_norm, params.eps);
    }
    blocks["head"] = std::make_shared<Head>(D, params.out_dim, params.patch_size, params.eps);
    if (params.model_type == "i2v") {
        blocks["img_emb"] = std::make_shared<MLPProj>(kClipVisionDim, D, params.flf_pos_embed_token_number);
    }
    if (params.vace_layers > 0) {
        if (params.vace_layers > params.num_layers || params.num_layers % params.vace_layers != 0) {
            throw std::runtime_error("wan: " + std::to_string(params.vace_layers) +
                                     " VACE blocks do not divide the " + std::to_string(params.num_layers) +
                                     " main blocks");
        }
        const bool vace_t2v = params.model_type == "t2v";
        for (int32_t n = 0; n < params.vace_layers; ++n) {
            blocks["vace_blocks." + std::to_string(n)] = std::make_shared<VaceWanAttentionBlock>(
                vace_t2v, D, params.ffn_dim, params.num_heads, params.qk_norm, params.cross_attn_norm, params.eps, n);
        }
        const int32_t step = params.num_layers / params.vace_layers;
        params.vace_layers_mapping.clear();
        for (int32_t n = 0; n * step < params.num_layers; ++n) params.vace_layers_mapping[n * step] = n;
        blocks["vace_patch_embedding"] =
            std::make_shared<Conv3d>(params.vace_in_dim, D, params.patch_size, params.patch_size);
    }
    if (params.model_type == "s2v") {
        blocks["casual_audio_encoder"] =
            std::make_shared<WanCausalAudioEncoder>(params.audio_dim, D, params.num_audio_token, kWanAudioLayers);
        blocks["audio_injector"] = std::make_shared<WanAudioInjector>(
            D, params.num_heads, static_cast<int32_t>(params.audio_inject_layers.size()), params.qk_norm, params.eps);
        params.audio_inject_mapping.clear();
        for (size_t k = 0; k < params.audio_inject_layers.size(); ++k) {
            params.audio_inject_mapping[params.audio_inject_layers[k]] = static_cast<int32_t>(k);
        }
    }
}

void Wan::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    if (params.model_type == "s2v") {
        GGMLBlock::params["trainable_cond_mask.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, params.dim, 3);
    }
}

// Tokens [dim, t·h·w, 1] of a padded latent through a patch convolution.
static ggml_tensor* wan_tokens(GGMLRunnerContext* ctx, const GGMLBlock& net, const std::string& name,
                               ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* y  = wan_unary(net, name, ctx, x);  // [w, h, t, dim]
    y = ggml_reshape_3d(c, y, y->ne[0] * y->ne[1] * y->ne[2], y->ne[3], 1);
    return ggml_cont(c, ggml_transpose(c, y));
}

ggml_tensor* Wan::forward_orig(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                               ggml_tensor* pe, ggml_tensor* clip_fea, ggml_tensor* vace_context, float vace_strength,
                               ggml_tensor* audio_embed, ggml_tensor* ref_latent) {
    ggml_context* c = ctx->ctx;
    const int64_t D = params.dim;
    const int64_t T = (x->ne[2] + params.patch_size[0] / 2) / params.patch_size[0];
    x = wan_tokens(ctx, *this, "patch_embedding", x);
    const int64_t L = x->ne[1];

    // Speech-to-video: per-frame audio tokens, the token mask, reference tokens at timestep zero.
    ggml_tensor* audio_local  = nullptr;
    ggml_tensor* audio_global = nullptr;
    if (params.model_type == "s2v") {
        if (audio_embed != nullptr) {
            GGML_ASSERT(audio_embed->ne[1] == T * 4);
            std::tie(audio_local, audio_global) =
                wan_child<WanCausalAudioEncoder>(*this, "casual_audio_encoder")->forward(ctx, audio_embed);
            GGML_ASSERT(audio_local->ne[2] == T);
        }
        ggml_tensor* mask = GGMLBlock::params["trainable_cond_mask.weight"];
        auto mask_row     = [&](int64_t row) { return ggml_view_1d(c, mask, D, static_cast<size_t>(row) * mask->nb[1]); };
        x = ggml_add(c, x, mask_row(0));
        if (ref_latent != nullptr) {
            ggml_tensor* r = ggml_add(c, wan_tokens(ctx, *this, "patch_embedding", ref_latent), mask_row(1));
            x              = ggml_concat(c, x, r, 1);
            GGML_ASSERT(timesteps->ne[0] == T);
            const int64_t ref_frames = (ref_latent->ne[2] + params.patch_size[0] / 2) / params.patch_size[0];
            timesteps = ggml_concat(c, timesteps, ggml_ext_zeros(c, ref_frames, 1, 1, 1), 0);
        }
    }

    ggml_tensor* e = ggml_ext_timestep_embedding(c, timesteps, static_cast<int>(params.freq_dim), 10000, 1.0f);
    e = wan_unary(*this, "time_embedding.2", ctx, ggml_silu(c, wan_unary(*this, "time_embedding.0", ctx, e)));
    const int64_t F  = e->ne[1];
    ggml_tensor* e0  = wan_unary(*this, "time_projection.1", ctx, ggml_silu(c, e));  // [6·dim, F]
    e0               = ggml_reshape_4d(c, e0, D, 6, F, 1);

    context = wan_unary(*this, "text_embedding.2", ctx, ggml_ext_gelu(c, wan_unary(*this, "text_embedding.0", ctx,
                                                                                   context)));
    int64_t context_img_len = 0;
    if (clip_fea != nullptr) {
        context_img_len = clip_fea->ne[1];
        if (params.model_type == "i2v") {
            ggml_tensor* img = wan_child<MLPProj>(*this, "img_emb")->forward(ctx, clip_fea);
            context          = ggml_concat(c, img, context, 1);
        }
    }

    ggml_tensor* u = nullptr;
    if (params.vace_layers > 0) {
        GGML_ASSERT(vace_context != nullptr);
        u = wan_tokens(ctx, *this, "vace_patch_embedding", vace_context);
        GGML_ASSERT(u->ne[1] == x->ne[1]);
    }
    ggml_tensor* x0 = x;
    sd::ggml_graph_cut::mark_graph_cut(x, "wan.prelude", "x");
    if (u != nullptr) sd::ggml_graph_cut::mark_graph_cut(u, "wan.prelude", "c");
    for (int32_t i = 0; i < params.num_layers; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        x = wan_child<WanAttentionBlock>(*this, name)->forward(ctx, x, e0, pe, context, context_img_len);
        auto hint_at = params.vace_layers_mapping.find(i);
        if (u != nullptr && hint_at != params.vace_layers_mapping.end()) {
            auto vace = wan_child<VaceWanAttentionBlock>(*this, "vace_blocks." + std::to_string(hint_at->second));
            auto [hint, next] = vace->forward(ctx, u, x0, e0, pe, context, context_img_len);
            u = next;
            x = ggml_add(c, x, ggml_scale(c, hint, vace_strength));
            // The VACE tokens change only here; a tensor carries one cut name.
            sd::ggml_graph_cut::mark_graph_cut(u, "wan." + name, "c");
        }
        auto inject_at = params.audio_inject_mapping.find(i);
        if (audio_local != nullptr && inject_at != params.audio_inject_mapping.end()) {
            x = wan_child<WanAudioInjector>(*this, "audio_injector")
                    ->forward(ctx, x, L, T, inject_at->second, audio_local, audio_global);
        }
        sd::ggml_graph_cut::mark_graph_cut(x, "wan." + name, "x");
    }
    return wan_child<Head>(*this, "head")->forward(ctx, x, e);
}

ggml_tensor* Wan::unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t t_len, int64_t h_len, int64_t w_len) {
    const auto& p = params.patch_size;
    return dit_unpatchify_3d(ctx, x, t_len, h_len, w_len, p[0], p[1], p[2], false);
}

ggml_tensor* Wan::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                          ggml_tensor* pe, ggml_tensor* clip_fea, ggml_tensor* time_dim_concat,
                          ggml_tensor* vace_context, float vace_strength, int N, ggml_tensor* audio_embed,
                          ggml_tensor* ref_latent) {
    GGML_ASSERT(N == 1);
    ggml_context* c  = ctx->ctx;
    const int pt = params.patch_size[0], ph = params.patch_size[1], pw = params.patch_size[2];
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    auto pad = [&](ggml_tensor* t) {
        const int dw = static_cast<int>((pw - t->ne[0] % pw) % pw);
        const int dh = static_cast<int>((ph - t->ne[1] % ph) % ph);
        const int dt = static_cast<int>((pt - t->ne[2] % pt) % pt);
        if (dw == 0 && dh == 0 && dt == 0) return t;
        return ggml_ext_pad(c, t, dw, dh, dt, 0, ctx->circular_pad_x, ctx->circular_pad_y);
    };
    x = pad(x);
    if (time_dim_concat != nullptr) x = ggml_concat(c, x, pad(time_dim_concat), 2);
    if (vace_context != nullptr) vace_context = pad(vace_context);
    const int64_t t_len = (x->ne[2] + pt / 2) / pt;
    const int64_t h_len = (H + ph / 2) / ph;
    const int64_t w_len = (W + pw / 2) / pw;
    ggml_tensor* out = forward_orig(ctx, x, timesteps, context, pe, clip_fea, vace_context, vace_strength,
                                    audio_embed, ref_latent);
    if (ref_latent != nullptr) out = ggml_ext_slice(c, out, 1, 0, t_len * h_len * w_len, true);
    out = unpatchify(c, out, t_len, h_len, w_len);  // [w·pw, h·ph, t·pt, out_dim]
    if (out->ne[0] != W) out = ggml_ext_slice(c, out, 0, 0, W);
    if (out->ne[1] != H) out = ggml_ext_slice(c, out, 1, 0, H);
    if (out->ne[2] != T) out = ggml_ext_slice(c, out, 2, 0, T);
    return out;
}

WanRunner::WanRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                     const std::string& prefix, SDVersion version,
                     const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      params(detect_wan_params(tensor_storage_map, prefix, version, &description)),
      wan(params) {
    LOG_INFO("%s", description.c_str());
    params = wan.params;
    wan.init(params_ctx, tensor_storage_map, prefix);
    // the patch embedding (and VACE's) direct on the CPU: no column expansion of the latent
    conv3d_direct = ggml_backend_is_cpu(backend);
}

void WanRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    wan.collect_param_tensors(tensors, p);
}

std::vector<float> WanRunner::build_pe(int T, int H, int W, int t_offset) const {
    const auto& p       = params.patch_size;
    const Rope::Ids ids = Rope::video_ids(T, H, W, p[0], p[1], p[2], 1, t_offset, false);
    const std::vector<float> thetas(3, static_cast<float>(params.theta));
    const std::vector<int> axes(params.axes_dim.begin(), params.axes_dim.end());
    return Rope::build_embedding(ids, 1, thetas, axes);
}

sd::Tensor<float> WanRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    const WanExtra& extra = diffusion_extra<WanExtra>(diffusion_params);
    static const sd::Tensor<float> none;
    auto or_none = [](const sd::Tensor<float>* t) -> const sd::Tensor<float>& { return t != nullptr ? *t : none; };
    const sd::Tensor<float>& vace =
        extra.vace_context != nullptr && !extra.vace_context->empty() ? extra.vace_context->front() : none;
    const sd::Tensor<float>& ref_latent =
        params.model_type == "s2v" && diffusion_params.ref_latents != nullptr && !diffusion_params.ref_latents->empty()
            ? diffusion_params.ref_latents->front()
            : none;
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, or_none(diffusion_params.context),
                   or_none(diffusion_params.pooled), or_none(diffusion_params.c_concat), none, vace,
                   extra.vace_strength, or_none(extra.audio_embed), ref_latent);
}

sd::Tensor<float> WanRunner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                     const sd::Tensor<float>& context, const sd::Tensor<float>& clip_fea,
                                     const sd::Tensor<float>& c_concat, const sd::Tensor<float>& time_dim_concat,
                                     const sd::Tensor<float>& vace_context, float vace_strength,
                                     const sd::Tensor<float>& audio_embed, const sd::Tensor<float>& ref_latent) {
    auto refuse = [](const std::string& why) {
        LOG_ERROR("wan: %s", why.c_str());
        return sd::Tensor<float>();
    };
    auto ext = [](const sd::Tensor<float>& t, size_t i) -> int64_t {
        return i < t.shape().size() ? t.shape()[i] : 1;
    };
    if (x.dim() < 4) return refuse("the latent must be a video [W, H, T, channels]");
    if (ext(x, 4) != 1) return refuse("one video at a time");
    const int64_t channels = ext(x, 3) + (c_concat.empty() ? 0 : ext(c_concat, 3));
    if (!c_concat.empty() && (ext(c_concat, 0) != ext(x, 0) || ext(c_concat, 1) != ext(x, 1) ||
                              ext(c_concat, 2) != ext(x, 2))) {
        return refuse("the concatenated latent differs in size from the latent");
    }
    if (channels != params.in_dim) {
        return refuse("the latent has " + std::to_string(channels) + " channels, " + description + " takes " +
                      std::to_string(params.in_dim));
    }
    if (context.empty()) return refuse("a text context is needed");
    if (ext(context, 0) != params.text_dim) {
        return refuse("the text context is " + std::to_string(ext(context, 0)) + " wide, the network takes " +
                      std::to_string(params.text_dim));
    }
    const auto& p       = params.patch_size;
    const int64_t t_len = (ext(x, 2) + p[0] - 1) / p[0];
    if (timesteps.numel() != 1 && timesteps.numel() != t_len) {
        return refuse("the timesteps number " + std::to_string(timesteps.numel()) + ", neither one nor one per " +
                      "latent frame (" + std::to_string(t_len) + ")");
    }
    if (params.model_type == "i2v") {
        if (clip_fea.empty()) return refuse(description + " needs the CLIP image embedding");
        if (ext(clip_fea, 0) != kClipVisionDim) {
            return refuse("the CLIP image embedding is " + std::to_string(ext(clip_fea, 0)) + " wide, not " +
                          std::to_string(kClipVisionDim));
        }
        if (params.flf_pos_embed_token_number > 0 && ext(clip_fea, 1) != params.flf_pos_embed_token_number) {
            return refuse("the CLIP image embedding has " + std::to_string(ext(clip_fea, 1)) +
                          " tokens, the image position table " + std::to_string(params.flf_pos_embed_token_number) +
                          " rows (first and last frame)");
        }
    }
    if (params.vace_layers > 0) {
        if (vace_context.empty()) return refuse(description + " needs a VACE context");
        if (vace_context.dim() < 4 || ext(vace_context, 3) != params.vace_in_dim || ext(vace_context, 0) != ext(x, 0) ||
            ext(vace_context, 1) != ext(x, 1) || ext(vace_context, 2) != ext(x, 2)) {
            return refuse("the VACE context must have the latent's frames, height and width and " +
                          std::to_string(params.vace_in_dim) + " channels");
        }
    }
    if (params.model_type == "s2v" && !audio_embed.empty()) {
        if (audio_embed.dim() != 3 || ext(audio_embed, 0) != params.audio_dim || ext(audio_embed, 1) != 4 * t_len ||
            ext(audio_embed, 2) != kWanAudioLayers) {
            return refuse("the audio features must be [" + std::to_string(params.audio_dim) + ", " +
                          std::to_string(4 * t_len) + ", " + std::to_string(kWanAudioLayers) +
                          "]: four frames per latent frame of every feature layer");
        }
    }
    if (params.model_type == "s2v" && !ref_latent.empty()) {
        if (ref_latent.dim() < 4 || ext(ref_latent, 4) != 1 || ext(ref_latent, 3) != params.in_dim ||
            ext(ref_latent, 0) != ext(x, 0) || ext(ref_latent, 1) != ext(x, 1) || ext(x, 0) % p[2] != 0 ||
            ext(x, 1) % p[1] != 0 || ext(ref_latent, 2) % p[0] != 0) {
            return refuse("the reference latent must have the latent's width and height (whole patches) and " +
                          std::to_string(params.in_dim) + " channels");
        }
        if (timesteps.numel() != t_len) {
            return refuse("a reference latent needs one timestep per latent frame (" + std::to_string(t_len) + ")");
        }
    }
    auto builder = [&]() {
        return build_graph(x, timesteps, context, clip_fea, c_concat, time_dim_concat, vace_context, vace_strength,
                           params.model_type == "s2v" ? audio_embed : sd::Tensor<float>(),
                           params.model_type == "s2v" ? ref_latent : sd::Tensor<float>());
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* WanRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_tensor,
                                    const sd::Tensor<float>& context_tensor, const sd::Tensor<float>& clip_fea_tensor,
                                    const sd::Tensor<float>& c_concat_tensor,
                                    const sd::Tensor<float>& time_dim_concat_tensor,
                                    const sd::Tensor<float>& vace_context_tensor, float vace_strength,
                                    const sd::Tensor<float>& audio_embed_tensor,
                                    const sd::Tensor<float>& ref_latent_tensor) {
    ggml_cgraph* gf              = new_graph_custom(kWanGraphNodes);
    ggml_tensor* x               = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps       = make_input_tensor_f32(this, timesteps_tensor);
    ggml_tensor* context         = make_input_tensor_f32(this, context_tensor);
    ggml_tensor* clip_fea        = make_input_tensor_f32(this, clip_fea_tensor);
    ggml_tensor* c_concat        = make_input_tensor_f32(this, c_concat_tensor);
    ggml_tensor* time_dim_concat = make_input_tensor_f32(this, time_dim_concat_tensor);
    ggml_tensor* vace_context    = make_input_tensor_f32(this, vace_context_tensor);
    ggml_tensor* audio_embed     = make_input_tensor_f32(this, audio_embed_tensor);
    ggml_tensor* ref_latent      = make_input_tensor_f32(this, ref_latent_tensor);

    int frames = static_cast<int>(x->ne[2]);
    if (time_dim_concat != nullptr) frames += static_cast<int>(time_dim_concat->ne[2]);
    pe_vec = build_pe(frames, static_cast<int>(x->ne[1]), static_cast<int>(x->ne[0]), 0);
    if (ref_latent != nullptr) {
        const std::vector<float> ref_pe = build_pe(static_cast<int>(ref_latent->ne[2]), static_cast<int>(ref_latent->ne[1]),
                                                   static_cast<int>(ref_latent->ne[0]), s2v_reference_frame_offset(frames));
        pe_vec.insert(pe_vec.end(), ref_pe.begin(), ref_pe.end());
    }
    const int64_t half = params.axes_dim_sum / 2;
    const int64_t P    = static_cast<int64_t>(pe_vec.size()) / params.axes_dim_sum / 2;
    ggml_tensor* pe    = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, half, P);
    set_backend_tensor_data(pe, pe_vec.data());

    if (c_concat != nullptr) x = ggml_concat(compute_ctx, x, c_concat, 3);
    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out = wan.forward(&rctx, x, timesteps, context, pe, clip_fea, time_dim_concat, vace_context,
                                   vace_strength, 1, audio_embed, ref_latent);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace WAN
