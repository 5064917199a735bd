#include "model/diffusion/mmdit.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/dit.h"
#include "model/common/dit_embedders.h"
#include "model/common/feed_forward.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace {


std::shared_ptr<UnaryBlock> unary_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

template <typename T>
std::shared_ptr<T> child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

int64_t isqrt_exact(int64_t n) {
    if (n < 0) return -1;
    int64_t r = 0;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r * r == n ? r : -1;
}

// adaLN modulation: pieces of the projected SiLU(c), each [h, 1, N] to broadcast over tokens.
std::vector<ggml_tensor*> modulation(GGMLRunnerContext* ctx, const GGMLBlock& block, ggml_tensor* c, int pieces) {
    ggml_context* g = ctx->ctx;
    ggml_tensor* m  = unary_child(block, "adaLN_modulation.1")->forward(ctx, ggml_silu(g, c));
    std::vector<ggml_tensor*> out = ggml_ext_chunk(g, m, pieces, 0, true);
    for (auto& piece : out) piece = ggml_reshape_3d(g, piece, piece->ne[0], 1, piece->ne[1]);
    return out;
}

ggml_tensor* modulate(ggml_context* g, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_add(g, ggml_add(g, x, ggml_mul(g, x, scale)), shift);
}

}  // namespace

MMDiTConfig detect_mmdit_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    MMDiTConfig c;
    bool any_rule = false, hidden_found = false, context_found = false, pos_found = false;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const int n = ts.n_dims;
        if (contains(name, "x_embedder.proj.weight") && n == 4) {
            c.patch_size  = static_cast<int32_t>(ts.ne[0]);
            c.in_channels = ts.ne[2];
            c.hidden_size = ts.ne[3];
            any_rule = hidden_found = true;
        } else if (contains(name, "t_embedder.mlp.0.weight") && n == 2) {
            c.hidden_size = ts.ne[1];
            any_rule = hidden_found = true;
        } else if (contains(name, "y_embedder.mlp.0.weight") && n == 2) {
            c.adm_in_channels = ts.ne[0];
            c.hidden_size     = ts.ne[1];
            any_rule = hidden_found = true;
        } else if (contains(name, "context_embedder.weight") && n == 2) {
            c.context_size      = ts.ne[0];
            c.context_embed_dim = ts.ne[1];
            any_rule = context_found = true;
        } else if (contains(name, "final_layer.linear.weight") && n == 2) {
            c.hidden_size = ts.ne[0];
            const int64_t p2 = static_cast<int64_t>(c.patch_size) * c.patch_size;
            if (p2 > 0) c.out_channels = ts.ne[1] / p2;
            any_rule = hidden_found = true;
        } else if (contains(name, "pos_embed") && (n == 3 || n == 2)) {
            // [h, rows, 1] as stored; GGUF readers drop the trailing extent of 1.
            c.hidden_size   = ts.ne[0];
            c.pos_embed_len = ts.ne[1];
            const int64_t side = isqrt_exact(ts.ne[1]);
            if (side >= 0) c.pos_embed_max_size = side;
            any_rule = hidden_found = pos_found = true;
        }
        const size_t at = name.find("joint_blocks.");
        if (at == std::string::npos) continue;
        const std::string rest = name.substr(at + 13);
        if (contains(rest, "attn.ln")) c.qk_norm = contains(rest, ".bias") ? "ln" : "rms";
    }
    const BlockStack joint{prefix, "joint_blocks.", "MMDiT joint block", BlockLimit::kMMDiT};
    if (const int64_t blocks = count_named_blocks(tensor_storage_map, joint); blocks > 0) {
        c.num_layers = std::max(c.num_layers, blocks);
        any_rule     = true;
    }
    const std::vector<int64_t> second_attention = named_block_numbers(tensor_storage_map, joint, "attn2");
    const bool has_attn2                        = !second_attention.empty();
    if (has_attn2) c.num_mmdit_x_layers = second_attention.back() + 1;
    if (has_attn2 && !pos_found) {
        c.pos_embed_max_size *= 2;
        c.pos_embed_len *= 4;
    }
    if (!hidden_found || c.hidden_size <= 0) c.hidden_size = 64 * c.num_layers;
    if (!context_found || c.context_embed_dim <= 0) c.context_embed_dim = c.hidden_size;
    if (any_rule) {
        LOG_DEBUG("mmdit: num_layers = %lld, num_mmdit_x_layers = %lld, hidden_size = %lld, patch_size = %d, "
                  "in_channels = %lld, out_channels = %lld, context_size = %lld, adm_in_channels = %lld, "
                  "qk_norm = %s",
                  (long long)c.num_layers, (long long)c.num_mmdit_x_layers, (long long)c.hidden_size, c.patch_size,
                  (long long)c.in_channels, (long long)c.out_channels, (long long)c.context_size,
                  (long long)c.adm_in_channels, c.qk_norm.empty() ? "none" : c.qk_norm.c_str());
    }
    return c;
}

MMDiTSelfAttention::MMDiTSelfAttention(int64_t dim, int64_t num_heads, const std::string& qk_norm, bool qkv_bias,
                                       bool pre_only)
    : num_heads(num_heads), pre_only(pre_only), qk_norm(qk_norm) {
    const int64_t head_dim = dim / num_heads;
    blocks["qkv"]          = std::make_shared<Linear>(dim, dim * 3, qkv_bias);
    if (!pre_only) blocks["proj"] = std::make_shared<Linear>(dim, dim);
    if (qk_norm == "ln") {
        blocks["ln_q"] = std::make_shared<LayerNorm>(head_dim, 1e-6f);
        blocks["ln_k"] = std::make_shared<LayerNorm>(head_dim, 1e-6f);
    } else if (qk_norm == "rms") {
        blocks["ln_q"] = std::make_shared<RMSNorm>(head_dim, 1e-6f);
        blocks["ln_k"] = std::make_shared<RMSNorm>(head_dim, 1e-6f);
    }
}

std::vector<ggml_tensor*> MMDiTSelfAttention::pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ctx;
    std::vector<ggml_tensor*> qkv = split_qkv(g, unary_child(*this, "qkv")->forward(ctx, x));
    if (blocks.count("ln_q")) {
        const int64_t dim = qkv[0]->ne[0], L = qkv[0]->ne[1], N = qkv[0]->ne[2];
        for (int k = 0; k < 2; ++k) {
            ggml_tensor* t = ggml_reshape_4d(g, ggml_ext_cont(g, qkv[k]), dim / num_heads, num_heads, L, N);
            t              = unary_child(*this, k == 0 ? "ln_q" : "ln_k")->forward(ctx, t);
            qkv[k]         = ggml_reshape_3d(g, t, dim, L, N);
        }
    }
    return qkv;
}

ggml_tensor* MMDiTSelfAttention::post_attention(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(!pre_only);
    return unary_child(*this, "proj")->forward(ctx, x);
}

DismantledBlock::DismantledBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                                 bool qkv_bias, bool pre_only, bool self_attn)
    : num_heads(num_heads), pre_only(pre_only), self_attn(self_attn) {
    blocks["norm1"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
    blocks["attn"]  = std::make_shared<MMDiTSelfAttention>(hidden_size, num_heads, qk_norm, qkv_bias, pre_only);
    if (self_attn) {
        blocks["attn2"] = std::make_shared<MMDiTSelfAttention>(hidden_size, num_heads, qk_norm, qkv_bias, false);
    }
    if (!pre_only) {
        blocks["norm2"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
        const int64_t mlp_hidden = static_cast<int64_t>(static_cast<float>(hidden_size) * mlp_ratio);
        blocks["mlp"]   = std::make_shared<Mlp>(hidden_size, mlp_hidden, hidden_size, true);
    }
    const int64_t k = self_attn ? 9 : (pre_only ? 2 : 6);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden_size, k * hidden_size);
}

DismantledBlock::Prepared DismantledBlock::pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g = ctx->ctx;
    auto attn       = child<MMDiTSelfAttention>(*this, "attn");
    ggml_tensor* n  = unary_child(*this, "norm1")->forward(ctx, x);
    Prepared p;
    if (self_attn) {
        auto m = modulation(ctx, *this, c, 9);
        p.qkv  = attn->pre_attention(ctx, modulate(g, n, m[0], m[1]));
        p.qkv2 = child<MMDiTSelfAttention>(*this, "attn2")->pre_attention(ctx, modulate(g, n, m[6], m[7]));
        p.saved = {x, m[2], m[3], m[4], m[5], m[8]};
        return p;
    }
    auto m = modulation(ctx, *this, c, pre_only ? 2 : 6);
    p.qkv  = attn->pre_attention(ctx, modulate(g, n, m[0], m[1]));
    if (!pre_only) p.saved = {x, m[2], m[3], m[4], m[5]};
    return p;
}

ggml_tensor* DismantledBlock::post_attention(GGMLRunnerContext* ctx, ggml_tensor* attn, ggml_tensor* attn2,
                                             const Prepared& p) {
    GGML_ASSERT(!pre_only);
    ggml_context* g = ctx->ctx;
    ggml_tensor* x  = p.saved[0];
    x = ggml_add(g, x, ggml_mul(g, child<MMDiTSelfAttention>(*this, "attn")->post_attention(ctx, attn), p.saved[1]));
    if (attn2 != nullptr) {
        GGML_ASSERT(self_attn);
        ggml_tensor* o2 = child<MMDiTSelfAttention>(*this, "attn2")->post_attention(ctx, attn2);
        x               = ggml_add(g, x, ggml_mul(g, o2, p.saved[5]));
    }
    ggml_tensor* m = modulate(g, unary_child(*this, "norm2")->forward(ctx, x), p.saved[2], p.saved[3]);
    m              = child<Mlp>(*this, "mlp")->forward(ctx, m);
    return ggml_add(g, x, ggml_mul(g, m, p.saved[4]));
}

JointBlock::JointBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                       bool qkv_bias, bool pre_only, bool self_attn)
    : num_heads(num_heads) {
    blocks["context_block"] =
        std::make_shared<DismantledBlock>(hidden_size, num_heads, mlp_ratio, qk_norm, qkv_bias, pre_only, false);
    blocks["x_block"] =
        std::make_shared<DismantledBlock>(hidden_size, num_heads, mlp_ratio, qk_norm, qkv_bias, false, self_attn);
}

std::pair<ggml_tensor*, ggml_tensor*> JointBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* context,
                                                          ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g    = ctx->ctx;
    auto context_block = child<DismantledBlock>(*this, "context_block");
    auto x_block       = child<DismantledBlock>(*this, "x_block");
    const auto cp      = context_block->pre_attention(ctx, context, c);
    const auto xp      = x_block->pre_attention(ctx, x, c);
    ggml_tensor* qkv[3];
    for (int k = 0; k < 3; ++k) qkv[k] = ggml_concat(g, cp.qkv[k], xp.qkv[k], 1);
    ggml_tensor* attn = ggml_ext_attention_ext(ctx, qkv[0], qkv[1], qkv[2], num_heads, nullptr, false,
                                               ctx->use_flash_attention, 1.0f);
    const int64_t l_text = context->ne[1], l_img = x->ne[1];
    ggml_tensor* context_attn =
        ggml_view_3d(g, attn, attn->ne[0], l_text, attn->ne[2], attn->nb[1], attn->nb[2], 0);
    ggml_tensor* x_attn =
        ggml_view_3d(g, attn, attn->ne[0], l_img, attn->ne[2], attn->nb[1], attn->nb[2], l_text * attn->nb[1]);

    ggml_tensor* new_context = context_block->pre_only ? nullptr
                                                       : context_block->post_attention(ctx, context_attn, nullptr, cp);
    ggml_tensor* attn2 = nullptr;
    if (x_block->self_attn) {
        attn2 = ggml_ext_attention_ext(ctx, xp.qkv2[0], xp.qkv2[1], xp.qkv2[2], num_heads, nullptr, false,
                                       ctx->use_flash_attention, 1.0f);
    }
    return {new_context, x_block->post_attention(ctx, x_attn, attn2, xp)};
}

MMDiTFinalLayer::MMDiTFinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels) {
    blocks["norm_final"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
    blocks["linear"] = std::make_shared<Linear>(hidden_size, (int64_t)patch_size * patch_size * out_channels, true, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden_size, 2 * hidden_size);
}

ggml_tensor* MMDiTFinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    auto m         = modulation(ctx, *this, c, 2);
    ggml_tensor* n = unary_child(*this, "norm_final")->forward(ctx, x);
    return unary_child(*this, "linear")->forward(ctx, modulate(ctx->ctx, n, m[0], m[1]));
}

MMDiT::MMDiT(const MMDiTConfig& cfg) : config(cfg) {
    const int64_t h = config.hidden_size;
    if (config.patch_size < 1 || config.num_layers < 1 || h % config.num_layers != 0) {
        throw std::invalid_argument("mmdit: a width of " + std::to_string(h) + " does not split into " +
                                    std::to_string(config.num_layers) + " heads, or the patch size " +
                                    std::to_string(config.patch_size) + " is not positive");
    }
    blocks["x_embedder"] = std::make_shared<PatchEmbed>(config.patch_size, config.in_channels, h, true, true, true, false);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(h, 256, 0);
    if (config.adm_in_channels != -1) blocks["y_embedder"] = std::make_shared<VectorEmbedder>(config.adm_in_channels, h);
    blocks["context_embedder"] = std::make_shared<Linear>(config.context_size, config.context_embed_dim, true, true);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        blocks["joint_blocks." + std::to_string(i)] =
            std::make_shared<JointBlock>(h, config.num_layers, config.mlp_ratio, config.qk_norm, true,
                                         i == config.num_layers - 1, i < config.num_mmdit_x_layers);
    }
    blocks["final_layer"] = std::make_shared<MMDiTFinalLayer>(h, config.patch_size, config.out_channels);
}

void MMDiT::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["pos_embed"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.hidden_size, config.pos_embed_len, 1);
}

ggml_tensor* MMDiT::cropped_pos_embed(GGMLRunnerContext* ctx, int64_t H, int64_t W) {
    ggml_context* g   = ctx->ctx;
    const int64_t p   = config.patch_size;
    const int64_t h   = (H + p - 1) / p;
    const int64_t w   = (W + p - 1) / p;
    const int64_t M   = config.pos_embed_max_size;
    GGML_ASSERT(h <= config.pos_embed_max_size && h > 0);
    GGML_ASSERT(w <= config.pos_embed_max_size && w > 0);
    GGML_ASSERT(M * M == config.pos_embed_len);
    const int64_t top = (M - h) / 2, left = (M - w) / 2;
    ggml_tensor* table = ggml_reshape_3d(g, params["pos_embed"], config.hidden_size, M, M);
    table              = ggml_ext_slice(g, table, 2, top, top + h, true);
    table              = ggml_ext_slice(g, table, 1, left, left + w, true);
    return ggml_reshape_3d(g, table, config.hidden_size, w * h, 1);
}

ggml_tensor* MMDiT::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* y,
                            ggml_tensor* context, const std::vector<int32_t>& skip_layers) {
    ggml_context* g = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1];
    const int p     = config.patch_size;

    ggml_tensor* tokens = child<PatchEmbed>(*this, "x_embedder")->forward(ctx, x);
    tokens              = ggml_add(g, tokens, cropped_pos_embed(ctx, H, W));
    ggml_tensor* c      = child<TimestepEmbedder>(*this, "t_embedder")->forward(ctx, t);
    if (y != nullptr && config.adm_in_channels != -1) {
        c = ggml_add(g, c, child<VectorEmbedder>(*this, "y_embedder")->forward(ctx, y));
    }
    if (context != nullptr) context = unary_child(*this, "context_embedder")->forward(ctx, context);
    sd::ggml_graph_cut::mark_graph_cut(tokens, "mmdit.prelude", "x");
    sd::ggml_graph_cut::mark_graph_cut(c, "mmdit.prelude", "c");
    sd::ggml_graph_cut::mark_graph_cut(context, "mmdit.prelude", "context");

    for (int64_t i = 0; i < config.num_layers; ++i) {
        bool skip = false;
        for (int32_t s : skip_layers) skip = skip || static_cast<uint32_t>(s) == static_cast<uint64_t>(i);
        if (skip) continue;
        const std::string name = "joint_blocks." + std::to_string(i);
        auto out = child<JointBlock>(*this, name)->forward(ctx, context, tokens, c);
        context  = out.first;
        tokens   = out.second;
        sd::ggml_graph_cut::mark_graph_cut(context, "mmdit." + name, "context");
        sd::ggml_graph_cut::mark_graph_cut(tokens, "mmdit." + name, "x");
    }

    tokens = child<MMDiTFinalLayer>(*this, "final_layer")->forward(ctx, tokens, c);
    const int64_t hp = (H + p - 1) / p, wp = (W + p - 1) / p;
    ggml_tensor* out = dit_unpatchify(g, tokens, hp, wp, p, p, false);
    out              = ggml_ext_slice(g, out, 1, 0, H, true);
    return ggml_ext_slice(g, out, 0, 0, W, true);
}

MMDiTRunner::MMDiTRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                         const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config(detect_mmdit_config(tensor_storage_map, prefix)),
      mmdit(config) {
    mmdit.init(params_ctx, tensor_storage_map, prefix);
}

void MMDiTRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    mmdit.collect_param_tensors(tensors, p);
}

sd::Tensor<float> MMDiTRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    const MMDiTExtra& extra = diffusion_extra<MMDiTExtra>(diffusion_params);
    static const std::vector<int32_t> empty_skip_layers;
    static const sd::Tensor<float> empty;
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps,
                   diffusion_params.context ? *diffusion_params.context : empty,
                   diffusion_params.pooled ? *diffusion_params.pooled : empty,
                   extra.skip_layers ? *extra.skip_layers : empty_skip_layers);
}

sd::Tensor<float> MMDiTRunner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                       const sd::Tensor<float>& context, const sd::Tensor<float>& y,
                                       std::vector<int32_t> skip_layers) {
    if (context.empty()) {
        LOG_ERROR("mmdit: the joint blocks need the text context; none was given");
        return {};
    }
    const int64_t M = config.pos_embed_max_size;
    if (M * M != config.pos_embed_len) {
        LOG_ERROR("mmdit: the position table of %lld rows is not a square grid", (long long)config.pos_embed_len);
        return {};
    }
    const int64_t channels = x.dim() >= 3 ? x.shape()[2] : 1;
    const int64_t width    = context.shape()[0];
    if (channels != config.in_channels || width != config.context_size) {
        LOG_ERROR("mmdit: the network takes %lld latent channels and %lld-wide text features, got %lld and %lld",
                  (long long)config.in_channels, (long long)config.context_size, (long long)channels,
                  (long long)width);
        return {};
    }
    const int64_t batch = x.dim() >= 4 ? x.shape()[3] : 1;
    const int64_t context_batch = context.dim() >= 3 ? context.shape()[2] : 1;
    const bool pooled_fits = y.empty() || config.adm_in_channels == -1 ||
                             (y.shape()[0] == config.adm_in_channels && y.numel() == config.adm_in_channels * batch);
    if (context_batch != batch || !pooled_fits) {
        LOG_ERROR("mmdit: the text features and the pooled vector must come one per latent of the batch of %lld, "
                  "the pooled vector %lld wide",
                  (long long)batch, (long long)config.adm_in_channels);
        return {};
    }
    const int64_t p = config.patch_size;
    const int64_t W = x.dim() >= 1 ? x.shape()[0] : 0, H = x.dim() >= 2 ? x.shape()[1] : 0;
    const int64_t h = (H + p - 1) / p, w = (W + p - 1) / p;
    if (h <= 0 || w <= 0 || h > M || w > M) {
        LOG_ERROR("mmdit: a %lldx%lld latent makes a %lldx%lld patch grid; the position table covers at most %lldx%lld",
                  (long long)W, (long long)H, (long long)w, (long long)h, (long long)M, (long long)M);
        return {};
    }
    auto builder = [&]() { return build_graph(x, timesteps, context, y, skip_layers); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* MMDiTRunner::build_graph(const sd::Tensor<float>& x_in, const sd::Tensor<float>& timesteps_in,
                                      const sd::Tensor<float>& context_in, const sd::Tensor<float>& y_in,
                                      const std::vector<int32_t>& skip_layers) {
    ggml_cgraph* gf        = new_graph_custom(10240);
    ggml_tensor* x         = make_input_tensor_f32(this, x_in);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    ggml_tensor* context   = make_input_tensor_f32(this, context_in);
    ggml_tensor* y         = make_input_tensor_f32(this, y_in);
    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out       = mmdit.forward(&rctx, x, timesteps, y, context, skip_layers);
    ggml_build_forward_expand(gf, out);
    return gf;
}
