#include "model/diffusion/lingbot_video.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/dit.h"
#include "model/common/expert_mix.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/timestep_embedding.h"

namespace LingBotVideo {

namespace {

constexpr size_t kLingBotGraphNodes   = 65536;
constexpr float kLingBotMinTopkSum    = 0.00006103515625f;  // 2^-14
constexpr float kLingBotMaskedPenalty = 1e9f;
constexpr int64_t kLingBotGroupScoreK = 2;  // the group score adds its two best experts

template <typename T>
std::shared_ptr<T> lb_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* lb_unary(const GGMLBlock& parent, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return lb_child<UnaryBlock>(parent, name)->forward(ctx, x);
}

bool lb_ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// x·(1 + scale) + shift.
ggml_tensor* lb_modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_add(c, ggml_add(c, x, ggml_mul(c, x, scale)), shift);
}

// The catalogue type of an expert tensor, F32 when absent or when its blocks do not divide rows of `ne0`.
ggml_type lb_expert_type(const String2TensorStorage& map, const std::string& name, int64_t ne0) {
    const ggml_type t     = catalogue_tensor_type(map, name, GGML_TYPE_F32);
    const int64_t block = ggml_blck_size(t);
    return block > 0 && ne0 % block == 0 ? t : GGML_TYPE_F32;
}

// Refuses (std::runtime_error) what the blocks cannot build or run.
void check_lingbot_video_config(const LingBotVideoConfig& c) {
    auto refuse = [](const std::string& why) { throw std::runtime_error("lingbot_video: " + why); };
    if (c.depth > BlockLimit::kLingBotVideo) {
        refuse("the model file names block " + std::to_string(c.depth - 1) + ", beyond the " +
               std::to_string(BlockLimit::kLingBotVideo) + " the network can hold");
    }
    if (c.num_heads < 1 || c.hidden_size % c.num_heads != 0) {
        refuse("a width of " + std::to_string(c.hidden_size) + " does not split into " + std::to_string(c.num_heads) +
               " attention heads");
    }
    if (c.hidden_size / c.num_heads != c.axes_dim_sum) {
        refuse("attention heads of " + std::to_string(c.hidden_size / c.num_heads) + " cannot take the " +
               std::to_string(c.axes_dim_sum) + "-wide rotary table");
    }
}

}  // namespace

LingBotVideoConfig detect_lingbot_video_config(const String2TensorStorage& tensor_storage_map,
                                               const std::string& prefix) {
    LingBotVideoConfig c;
    const int64_t V = c.patch_volume();
    if (tensor_storage_map.empty()) c.depth = 24;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (lb_ends_with(name, "patch_embedder.weight")) {
            if (ts.n_dims == 2) {
                c.hidden_size = ts.ne[1];
                if (ts.ne[0] % V == 0) c.in_channels = ts.ne[0] / V;
            }
        } else if (lb_ends_with(name, "text_embedder.linear_1.weight")) {
            if (ts.n_dims == 2) c.text_dim = ts.ne[0];
        } else if (lb_ends_with(name, "time_embedder.linear_1.weight")) {
            if (ts.n_dims == 2) c.freq_dim = ts.ne[0];
        } else if (lb_ends_with(name, "blocks.0.attn.norm_q.weight")) {
            if (ts.n_dims == 1 && ts.ne[0] >= 1) c.num_heads = c.hidden_size / ts.ne[0];
        } else if (name.find(".attn.to_q.bias") != std::string::npos) {
            c.qkv_bias = true;
        } else if (name.find(".ffn.gate_proj.weight") != std::string::npos) {
            if (ts.n_dims == 2) c.ffn_dim = ts.ne[1];
        } else if (lb_ends_with(name, "proj_out.weight")) {
            if (ts.n_dims == 2 && V >= 1) c.out_channels = ts.ne[1] / V;
        }
    }
    const BlockStack blocks{prefix, "blocks.", "LingBot block", BlockLimit::kLingBotVideo};
    c.depth = std::max(c.depth, count_named_blocks(tensor_storage_map, blocks));
    for (int64_t i : named_block_numbers(tensor_storage_map, blocks, ".ffn.experts.w1")) c.sparse_layers.insert(i);
    if (c.depth == 0) c.depth = 24;
    c.axes_dim_sum = 0;
    for (int32_t a : c.axes_dim) c.axes_dim_sum += a;
    if (!c.sparse_layers.empty()) {
        c.num_experts           = 128;
        c.num_experts_per_tok   = 8;
        c.moe_intermediate_size = 768;
        c.n_shared_experts      = 1;
        c.norm_topk_prob        = true;
        c.route_scale           = 2.5f;
        c.n_group               = 4;
        c.topk_group            = 2;
    }
    LOG_DEBUG("lingbot_video: depth = %lld, hidden_size = %lld, heads = %lld, text_dim = %lld, experts = %lld, "
              "experts_per_tok = %lld, n_group = %lld, topk_group = %lld, route_scale = %.2f, sparse_layers = %zu",
              (long long)c.depth, (long long)c.hidden_size, (long long)c.num_heads, (long long)c.text_dim,
              (long long)c.num_experts, (long long)c.num_experts_per_tok, (long long)c.n_group,
              (long long)c.topk_group, c.route_scale, c.sparse_layers.size());
    return c;
}

LingBotVideoMLP::LingBotVideoMLP(int64_t dim, int64_t hidden_dim) {
    blocks["gate_proj"] = std::make_shared<Linear>(dim, hidden_dim, false);
    blocks["up_proj"]   = std::make_shared<Linear>(dim, hidden_dim, false);
    blocks["down_proj"] = std::make_shared<Linear>(hidden_dim, dim, false);
}

ggml_tensor* LingBotVideoMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h =
        ggml_swiglu_split(ctx->ctx, lb_unary(*this, "gate_proj", ctx, x), lb_unary(*this, "up_proj", ctx, x));
    return lb_unary(*this, "down_proj", ctx, h);
}

LingBotVideoSparseMoeBlock::LingBotVideoSparseMoeBlock(const LingBotVideoConfig& c)
    : hidden_size(c.hidden_size),
      intermediate_size(c.moe_intermediate_size),
      num_experts(c.num_experts),
      num_experts_per_tok(c.num_experts_per_tok),
      has_shared_experts(c.n_shared_experts > 0),
      norm_topk_prob(c.norm_topk_prob),
      route_scale(c.route_scale),
      n_group(c.n_group),
      topk_group(c.topk_group) {
    if (n_group > 1) {
        GGML_ASSERT(num_experts % n_group == 0);
        const int64_t per_group = num_experts / n_group;
        group_expert_mask_vec.assign(static_cast<size_t>(num_experts * n_group), 0.0f);
        for (int64_t g = 0; g < n_group; ++g) {
            for (int64_t e = g * per_group; e < (g + 1) * per_group; ++e) {
                group_expert_mask_vec[static_cast<size_t>(g * num_experts + e)] = 1.0f;
            }
        }
    }
    if (has_shared_experts) {
        blocks["shared_experts"] =
            std::make_shared<LingBotVideoMLP>(hidden_size, intermediate_size * c.n_shared_experts);
    }
}

void LingBotVideoSparseMoeBlock::init_params(ggml_context* ctx, const String2TensorStorage& map, std::string prefix) {
    const int64_t D = hidden_size, I = intermediate_size, E = num_experts;
    params["router.weight"] = ggml_new_tensor_2d(ctx, lb_expert_type(map, prefix + "router.weight", D), D, E);
    has_correction_bias     = map.find(prefix + "router.e_score_correction_bias") != map.end();
    if (has_correction_bias) params["router.e_score_correction_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    params["experts.w1"] = ggml_new_tensor_3d(ctx, lb_expert_type(map, prefix + "experts.w1", D), D, I, E);
    params["experts.w2"] = ggml_new_tensor_3d(ctx, lb_expert_type(map, prefix + "experts.w2", I), I, D, E);
    params["experts.w3"] = ggml_new_tensor_3d(ctx, lb_expert_type(map, prefix + "experts.w3", D), D, I, E);
}

ggml_tensor* LingBotVideoSparseMoeBlock::route(GGMLRunnerContext* rctx, ggml_tensor* choice_scores) {
    ggml_context* c = rctx->ctx;
    const int k     = static_cast<int>(num_experts_per_tok);
    if (n_group <= 1 || topk_group <= 0) return ggml_argsort_top_k(c, choice_scores, k);
    GGML_ASSERT(choice_scores->ne[0] == num_experts);
    GGML_ASSERT(num_experts % n_group == 0);
    GGML_ASSERT(topk_group > 0 && topk_group <= n_group);
    GGML_ASSERT(!group_expert_mask_vec.empty());
    const int64_t experts_per_group = num_experts / n_group, group_score_k = kLingBotGroupScoreK;
    GGML_ASSERT(experts_per_group >= group_score_k);
    const int64_t T = choice_scores->ne[1];

    ggml_tensor* grouped = ggml_reshape_2d(c, ggml_ext_cont(c, choice_scores), experts_per_group, n_group * T);
    ggml_tensor* best2   = ggml_argsort_top_k(c, grouped, static_cast<int>(group_score_k));
    ggml_tensor* scores  = ggml_sum_rows(c, moe_gather_values(c, grouped, best2));           // [1, G·T]
    ggml_tensor* kept    = ggml_argsort_top_k(c, ggml_reshape_2d(c, scores, n_group, T),
                                              static_cast<int>(topk_group));                 // [Kg, T]

    ggml_tensor* mask = ggml_new_tensor_3d(c, GGML_TYPE_F32, num_experts, n_group, 1);
    rctx->set_input_data(mask, group_expert_mask_vec.data());
    ggml_tensor* rows    = ggml_get_rows(c, ggml_repeat_4d(c, mask, num_experts, n_group, T, 1), kept);  // [E, Kg, T]
    ggml_tensor* allowed = ggml_view_2d(c, rows, num_experts, T, rows->nb[2], 0);
    for (int64_t g = 1; g < topk_group; ++g) {
        const size_t offset = static_cast<size_t>(g) * rows->nb[1];
        allowed             = ggml_add(c, allowed, ggml_view_2d(c, rows, num_experts, T, rows->nb[2], offset));
    }
    if (topk_group == 1) allowed = ggml_cont(c, allowed);
    ggml_tensor* penalty = ggml_scale_bias(c, allowed, kLingBotMaskedPenalty, -kLingBotMaskedPenalty);
    return ggml_argsort_top_k(c, ggml_add(c, choice_scores, penalty), k);
}

ggml_tensor* LingBotVideoSparseMoeBlock::forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
    GGML_ASSERT(num_experts > 0);
    GGML_ASSERT(num_experts_per_tok > 0 && num_experts_per_tok <= num_experts);
    ggml_context* c = rctx->ctx;
    const int64_t L = x->ne[1], N = x->ne[2], T = L * N, k = num_experts_per_tok;
    ggml_tensor* x2     = ggml_reshape_2d(c, ggml_ext_cont(c, x), hidden_size, T);
    ggml_tensor* scores = ggml_sigmoid(c, ggml_mul_mat(c, params["router.weight"], x2));  // [E, T]
    ggml_tensor* choice = has_correction_bias ? ggml_add(c, scores, params["router.e_score_correction_bias"]) : scores;
    ggml_tensor* idx    = route(rctx, choice);                                                  // [k, T]
    ggml_tensor* w      = moe_gather_values(c, scores, idx);                                    // [k, T]
    if (norm_topk_prob && k > 1) {
        w = ggml_div(c, w, ggml_clamp(c, ggml_sum_rows(c, w), kLingBotMinTopkSum, FLT_MAX));
    }
    if (route_scale != 1.0f) w = ggml_scale(c, w, route_scale);

    ggml_tensor* xe  = ggml_reshape_3d(c, x2, hidden_size, 1, T);
    ggml_tensor* g   = ggml_mul_mat_id(c, params["experts.w1"], xe, idx);  // [I, k, T]
    ggml_tensor* u   = ggml_mul_mat_id(c, params["experts.w3"], xe, idx);
    ggml_tensor* d   = ggml_mul_mat_id(c, params["experts.w2"], ggml_swiglu_split(c, g, u), idx);  // [D, k, T]
    ggml_tensor* out = moe_weighted_slot_sum(c, d, ggml_reshape_3d(c, w, 1, k, T));
    out              = ggml_reshape_3d(c, out, hidden_size, L, N);
    if (has_shared_experts) out = ggml_add(c, out, lb_unary(*this, "shared_experts", rctx, x));
    return out;
}

LingBotVideoAttention::LingBotVideoAttention(int64_t dim, int64_t num_heads, bool qkv_bias, bool out_bias, float eps)
    : num_heads(num_heads), head_dim(dim / num_heads) {
    for (const char* name : {"to_q", "to_k", "to_v"}) {
        blocks[name] = std::make_shared<Linear>(dim, num_heads * head_dim, qkv_bias);
    }
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_dim, eps, true);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_dim, eps, true);
    blocks["to_out"] = std::make_shared<Linear>(num_heads * head_dim, dim, out_bias);
}

ggml_tensor* LingBotVideoAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                            ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    const int64_t L = x->ne[1], N = x->ne[2];
    auto heads      = [&](const char* name) {
        return ggml_reshape_4d(c, lb_unary(*this, name, ctx, x), head_dim, num_heads, L, N);
    };
    ggml_tensor* q  = Rope::apply(c, lb_unary(*this, "norm_q", ctx, heads("to_q")), pe, true);  // [Dh, L, heads·N]
    ggml_tensor* k  = Rope::apply(c, lb_unary(*this, "norm_k", ctx, heads("to_k")), pe, true);
    ggml_tensor* v  = heads("to_v");
    ggml_tensor* a  = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->use_flash_attention, 1.0f);
    return lb_unary(*this, "to_out", ctx, a);
}

LingBotVideoTextEmbedder::LingBotVideoTextEmbedder(int64_t text_dim, int64_t dim, float eps) {
    blocks["norm"]     = std::make_shared<RMSNorm>(text_dim, eps, true);
    blocks["linear_1"] = std::make_shared<Linear>(text_dim, dim, true);
    blocks["linear_2"] = std::make_shared<Linear>(dim, dim, true);
}

ggml_tensor* LingBotVideoTextEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* context) {
    ggml_tensor* h = lb_unary(*this, "linear_1", ctx, lb_unary(*this, "norm", ctx, context));
    return lb_unary(*this, "linear_2", ctx, ggml_silu(ctx->ctx, h));
}

LingBotVideoBlock::LingBotVideoBlock(const LingBotVideoConfig& c, bool sparse)
    : hidden_size(c.hidden_size), sparse(sparse) {
    const int64_t D = c.hidden_size;
    blocks["norm1"] = std::make_shared<RMSNorm>(D, c.eps, true);
    blocks["attn"]  = std::make_shared<LingBotVideoAttention>(D, c.num_heads, c.qkv_bias, c.out_bias, c.eps);
    for (const char* name : {"norm_post_attn", "norm2", "norm_post_ffn"}) {
        blocks[name] = std::make_shared<RMSNorm>(D, c.eps, true);
    }
    if (sparse) {
        blocks["ffn"] = std::make_shared<LingBotVideoSparseMoeBlock>(c);
    } else {
        blocks["ffn"] = std::make_shared<LingBotVideoMLP>(D, c.ffn_dim);
    }
}

void LingBotVideoBlock::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["scale_shift_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6 * hidden_size, 1);
}

ggml_tensor* LingBotVideoBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mod, ggml_tensor* pe,
                                        ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    // mod is [6D, L, 1] (one vector per token) or [6D, 1, 1] (the same for every token).
    const std::vector<ggml_tensor*> m = ggml_ext_chunk(c, ggml_add(c, mod, params["scale_shift_table"]), 6, 0);
    ggml_tensor* h = lb_modulate(c, lb_unary(*this, "norm1", ctx, x), m[0], m[1]);
    ggml_tensor* a = lb_child<LingBotVideoAttention>(*this, "attn")->forward(ctx, h, pe, mask);
    x              = ggml_add(c, x, ggml_mul(c, lb_unary(*this, "norm_post_attn", ctx, a), ggml_tanh(c, m[2])));
    h              = lb_modulate(c, lb_unary(*this, "norm2", ctx, x), m[3], m[4]);
    ggml_tensor* f = lb_unary(*this, "norm_post_ffn", ctx, lb_unary(*this, "ffn", ctx, h));
    return ggml_add(c, x, ggml_mul(c, f, ggml_tanh(c, m[5])));
}

LingBotVideoModel::LingBotVideoModel(const LingBotVideoConfig& config) : config(config) {
    const int64_t D = config.hidden_size, V = config.patch_volume();
    blocks["patch_embedder"] = std::make_shared<Linear>(config.in_channels * V, D, config.patch_bias);
    blocks["time_embedder"] = std::make_shared<Qwen::TimestepEmbedding>(config.freq_dim, D, D, 0, config.time_bias);
    blocks["time_modulation.1"] = std::make_shared<Linear>(D, 6 * D, true);
    blocks["text_embedder"]     = std::make_shared<LingBotVideoTextEmbedder>(config.text_dim, D, config.eps);
    for (int64_t i = 0; i < config.depth; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<LingBotVideoBlock>(config, config.sparse_layers.count(i) != 0);
    }
    blocks["norm_out"]              = std::make_shared<LayerNorm>(D, config.eps, false, false);
    blocks["norm_out_modulation.1"] = std::make_shared<Linear>(D, 2 * D, true);
    blocks["proj_out"]              = std::make_shared<Linear>(D, config.out_channels * V, true);
}

ggml_tensor* LingBotVideoModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                        ggml_tensor* context, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    GGML_ASSERT(context != nullptr);
    GGML_ASSERT(x->ne[3] == config.in_channels);
    GGML_ASSERT(x->ne[2] % config.patch_t == 0);
    GGML_ASSERT(x->ne[1] % config.patch_h == 0);
    GGML_ASSERT(x->ne[0] % config.patch_w == 0);
    const int64_t t = x->ne[2] / config.patch_t, h = x->ne[1] / config.patch_h, w = x->ne[0] / config.patch_w;

    ggml_tensor* tokens = dit_patchify_3d(c, x, config.patch_t, config.patch_h, config.patch_w, 1);
    tokens              = ggml_reshape_3d(c, tokens, tokens->ne[0], tokens->ne[1], 1);
    ggml_tensor* img    = lb_unary(*this, "patch_embedder", ctx, tokens);
    ggml_tensor* txt    = lb_child<LingBotVideoTextEmbedder>(*this, "text_embedder")->forward(ctx, context);
    const int64_t L_img = img->ne[1];
    ggml_tensor* s      = ggml_concat(c, img, txt, 1);

    // Every token takes the same timestep, so one modulation vector serves them all.
    ggml_tensor* t_freq = ggml_ext_timestep_embedding(c, timesteps, static_cast<int>(config.freq_dim), 10000, 1.0f);
    ggml_tensor* temb   = lb_child<Qwen::TimestepEmbedding>(*this, "time_embedder")->forward(ctx, t_freq);  // [D, 1]
    ggml_tensor* act    = ggml_silu(c, temb);
    ggml_tensor* mod    = lb_unary(*this, "time_modulation.1", ctx, act);  // [6D, 1]
    mod                 = ggml_reshape_3d(c, mod, mod->ne[0], 1, 1);

    sd::ggml_graph_cut::mark_graph_cut(s, "lingbot_video.prelude", "hidden_states");
    for (int64_t i = 0; i < config.depth; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        s = lb_child<LingBotVideoBlock>(*this, name)->forward(ctx, s, mod, pe, nullptr);
        sd::ggml_graph_cut::mark_graph_cut(s, "lingbot_video." + name, "hidden_states");
    }
    const std::vector<ggml_tensor*> m = ggml_ext_chunk(c, lb_unary(*this, "norm_out_modulation.1", ctx, act), 2, 0);
    // Only the video tokens are turned back into a latent.
    ggml_tensor* v   = ggml_ext_slice(c, s, 1, 0, L_img, true);
    ggml_tensor* out = lb_modulate(c, lb_unary(*this, "norm_out", ctx, v), m[0], m[1]);
    out              = lb_unary(*this, "proj_out", ctx, out);
    return dit_unpatchify_3d(c, out, t, h, w, config.patch_t, config.patch_h, config.patch_w);
}

Rope::Ids lingbot_video_position_ids(const LingBotVideoConfig& config, int64_t frames, int64_t height, int64_t width,
                                     int64_t text_len) {
    Rope::Ids ids = Rope::video_ids(static_cast<int>(frames), static_cast<int>(height), static_cast<int>(width),
                                    config.patch_t, config.patch_h, config.patch_w, 1,
                                    static_cast<int>(text_len + 1), false, nullptr);
    for (int64_t i = 1; i <= text_len; ++i) ids.push_back({static_cast<float>(i), 0.0f, 0.0f});
    return ids;
}

LingBotVideoRunner::LingBotVideoRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                       const std::string& prefix,
                                       const std::shared_ptr<DeviceResidencyManager>& manager, const std::string&)
    : DiffusionModelRunner(backend, prefix, manager),
      config([&] {
          LingBotVideoConfig c = detect_lingbot_video_config(tensor_storage_map, prefix);
          check_lingbot_video_config(c);
          return c;
      }()),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void LingBotVideoRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> LingBotVideoRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    static const sd::Tensor<float> no_context;
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps,
                   diffusion_params.context != nullptr ? *diffusion_params.context : no_context);
}

sd::Tensor<float> LingBotVideoRunner::compute(int n_threads, const sd::Tensor<float>& x,
                                              const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context) {
    auto builder = [&]() { return build_graph(x, timesteps, context); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* LingBotVideoRunner::build_graph(const sd::Tensor<float>& x_tensor,
                                             const sd::Tensor<float>& timesteps_tensor,
                                             const sd::Tensor<float>& context_tensor) {
    ggml_cgraph* gf        = new_graph_custom(kLingBotGraphNodes);
    ggml_tensor* x         = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_tensor);
    GGML_ASSERT(x_tensor.dim() == 5);
    GGML_ASSERT(x->ne[3] == config.in_channels);
    GGML_ASSERT(!context_tensor.empty());
    ggml_tensor* context = make_input_tensor_f32(this, context_tensor);
    const int64_t N      = x_tensor.shape()[4];
    GGML_ASSERT(N == 1);

    const Rope::Ids ids = lingbot_video_position_ids(config, x->ne[2], x->ne[1], x->ne[0], context->ne[1]);
    const std::vector<int> axes(config.axes_dim.begin(), config.axes_dim.end());
    pe_vec = Rope::build_embedding(ids, 1, std::vector<float>(axes.size(), static_cast<float>(config.rope_theta)), axes,
                                   Rope::TableLayout::MATRIX);
    ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2,
                                         static_cast<int64_t>(ids.size()));
    set_backend_tensor_data(pe, pe_vec.data());

    GGMLRunnerContext rctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&rctx, x, timesteps, context, pe));
    return gf;
}

}  // namespace LingBotVideo
