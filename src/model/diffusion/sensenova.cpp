#include "model/diffusion/sensenova.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <variant>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/dit.h"
#include "model/common/dit_embedders.h"
#include "model/common/embedding.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/te/llm.h"

namespace SenseNovaU1 {

namespace {

constexpr size_t kSenseNovaGraphNodes = 327680;
constexpr const char* kGenSuffix      = "_mot_gen";

std::string snu_branch_name(const std::string& name, Branch branch) {
    return branch == GENERATION ? name + kGenSuffix : name;
}

template <typename T>
std::shared_ptr<T> snu_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* snu_unary(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, ggml_tensor* x) {
    return snu_child<UnaryBlock>(parent, name)->forward(ctx, x);
}

bool snu_ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One rotary step over the whole first extent of t [n_dims, heads, L].
ggml_tensor* snu_rope(ggml_context* c, ggml_tensor* t, ggml_tensor* pos, int mode, int64_t n_ctx, float base) {
    return ggml_rope_ext(c, t, pos, nullptr, static_cast<int>(t->ne[0]), mode, static_cast<int>(n_ctx), base, 1.0f,
                         0.0f, 1.0f, 32.0f, 1.0f);
}

// Contiguous copy of features [start, start + n) of every row of t [d, a, b].
ggml_tensor* snu_features(ggml_context* c, ggml_tensor* t, int64_t start, int64_t n) {
    return ggml_cont(c, ggml_view_3d(c, t, n, t->ne[1], t->ne[2], t->nb[1], t->nb[2],
                                     static_cast<size_t>(start) * ggml_element_size(t)));
}

}  // namespace

SenseNovaU1Config detect_sensenova_config(const String2TensorStorage& map, const std::string& prefix_in) {
    SenseNovaU1Config c;
    const std::string prefix = prefix_in.empty() ? std::string() : prefix_in + ".";
    const std::string layers = prefix + "language_model.model.layers.";
    const int64_t num_layers =
        count_named_blocks(map, {layers, "", "SenseNova U1.5 layer", BlockLimit::kSenseNova});
    for (const auto& [name, ts] : map) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const int64_t* ne = ts.ne;
        if (snu_ends_with(name, "language_model.model.embed_tokens.weight") && ts.n_dims == 2) {
            c.hidden_size = ne[0];
            c.vocab_size  = ne[1];
        } else if (snu_ends_with(name, "language_model.model.layers.0.mlp.gate_proj.weight") && ts.n_dims == 2) {
            c.intermediate_size = ne[1];
        } else if (snu_ends_with(name, "language_model.model.layers.0.self_attn.q_proj.weight") && ts.n_dims == 2) {
            c.num_heads = ne[1] / c.head_dim;
        } else if (snu_ends_with(name, "language_model.model.layers.0.self_attn.k_proj.weight") && ts.n_dims == 2) {
            c.num_kv_heads = ne[1] / c.head_dim;
        } else if (snu_ends_with(name, "fm_modules.vision_model_mot_gen.embeddings.patch_embedding.weight") &&
                   ts.n_dims == 4) {
            c.patch_size  = ne[0];
            c.in_channels = ne[2];
            c.vision_dim  = ne[3];
        } else if (snu_ends_with(name, "fm_modules.vision_model_mot_gen.embeddings.dense_embedding.weight") &&
                   ts.n_dims == 4) {
            c.merge_size = ne[0];
        }
    }
    c.num_layers      = num_layers > 0 ? num_layers : 42;
    c.has_noise_scale = map.find(prefix + "fm_modules.noise_scale_embedder.mlp.0.weight") != map.end();
    LOG_TRACE("sensenova-u1.5: layers=%lld, hidden=%lld, intermediate=%lld, heads=%lld, kv_heads=%lld, patch=%lldx%lld",
              (long long)c.num_layers, (long long)c.hidden_size, (long long)c.intermediate_size,
              (long long)c.num_heads, (long long)c.num_kv_heads, (long long)c.patch_size, (long long)c.merge_size);
    return c;
}

void check_sensenova_config(const SenseNovaU1Config& c) {
    auto refuse = [](const std::string& why) { throw std::runtime_error("SenseNova U1.5: " + why); };
    if (c.hidden_size != kPixelDecoderWidth) {
        refuse("the pixel decoder has fixed widths that take a model width of 4096, and this file's width is " +
               std::to_string(c.hidden_size));
    }
    if (c.num_heads < 1 || c.num_kv_heads < 1 || c.num_heads % c.num_kv_heads != 0) {
        refuse(std::to_string(c.num_heads) + " query heads cannot share " + std::to_string(c.num_kv_heads) +
               " key/value heads");
    }
    if (c.intermediate_size < 1 || c.vocab_size < 1 || c.in_channels != 3 || c.patch_size < 1 ||
        c.merge_size < 1 || c.vision_dim < 2 || c.vision_dim % 2 != 0 || c.patch_size > 64 || c.merge_size > 8) {
        refuse("the file's picture embedding or language-model sizes are not ones this network can run");
    }
}

// ---------------------------------------------------------------- language model

Attention::Attention(const SenseNovaU1Config& cfg, int64_t layer) : config(cfg), layer(layer) {
    const int64_t D = cfg.hidden_size, d = cfg.head_dim;
    for (Branch b : {UNDERSTANDING, GENERATION}) {
        blocks[snu_branch_name("q_proj", b)]    = std::make_shared<Linear>(D, cfg.num_heads * d, false);
        blocks[snu_branch_name("k_proj", b)]    = std::make_shared<Linear>(D, cfg.num_kv_heads * d, false);
        blocks[snu_branch_name("v_proj", b)]    = std::make_shared<Linear>(D, cfg.num_kv_heads * d, false);
        blocks[snu_branch_name("o_proj", b)]    = std::make_shared<Linear>(cfg.num_heads * d, D, false);
        for (const char* n : {"q_norm", "k_norm", "q_norm_hw", "k_norm_hw"}) {
            blocks[snu_branch_name(n, b)] = std::make_shared<LLM::LLMRMSNorm>(d / 2, cfg.rms_eps, false);
        }
    }
}

ggml_tensor* Attention::rotate(GGMLRunnerContext* ctx, ggml_tensor* t, const Positions& pos, const std::string& norm,
                               Branch branch) {
    ggml_context* c   = ctx->ctx;
    const int64_t d   = t->ne[0];
    ggml_tensor* time = snu_unary(ctx, *this, snu_branch_name(norm, branch), snu_features(c, t, 0, d / 2));
    time              = snu_rope(c, time, pos.t, GGML_ROPE_TYPE_NEOX, config.rope_t_context, config.rope_t_theta);
    ggml_tensor* hw   = snu_unary(ctx, *this, snu_branch_name(norm + "_hw", branch), snu_features(c, t, d / 2, d / 2));
    ggml_tensor* row  = snu_rope(c, snu_features(c, hw, 0, d / 4), pos.h, GGML_ROPE_TYPE_NEOX, config.rope_hw_context,
                                 config.rope_hw_theta);
    ggml_tensor* col  = snu_rope(c, snu_features(c, hw, d / 4, d / 4), pos.w, GGML_ROPE_TYPE_NEOX,
                                 config.rope_hw_context, config.rope_hw_theta);
    return ggml_concat(c, ggml_concat(c, time, row, 0), col, 0);
}

ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, const Positions& pos, ggml_tensor* mask,
                                Branch branch, const std::string& prefix_name) {
    ggml_context* c   = ctx->ctx;
    const int64_t d   = config.head_dim, h = config.num_heads, g = config.num_kv_heads, L = x->ne[1];
    ggml_tensor* q    = ggml_reshape_3d(c, snu_unary(ctx, *this, snu_branch_name("q_proj", branch), x), d, h, L);
    ggml_tensor* k    = ggml_reshape_3d(c, snu_unary(ctx, *this, snu_branch_name("k_proj", branch), x), d, g, L);
    ggml_tensor* v    = ggml_reshape_3d(c, snu_unary(ctx, *this, snu_branch_name("v_proj", branch), x), d, g, L);
    q                 = rotate(ctx, q, pos, "q_norm", branch);
    k                 = rotate(ctx, k, pos, "k_norm", branch);
    const std::string name = prefix_name + "." + std::to_string(layer);
    if (branch == UNDERSTANDING) {
        v = ggml_cont(c, v);
        if (ctx->cache) {
            ctx->cache(name + ".k", k);
            ctx->cache(name + ".v", v);
        }
        if (ctx->graph != nullptr) ggml_build_forward_expand(ctx->graph, q);
    } else {
        ggml_tensor* prefix_k = ctx->get_cache ? ctx->get_cache(name + ".k") : nullptr;
        ggml_tensor* prefix_v = ctx->get_cache ? ctx->get_cache(name + ".v") : nullptr;
        GGML_ASSERT(prefix_k != nullptr && prefix_v != nullptr);
        k = ggml_concat(c, prefix_k, k, 2);
        v = ggml_concat(c, prefix_v, v, 2);
    }
    const int64_t M = k->ne[2];
    ggml_tensor* a  = ggml_ext_attention_ext(c, ctx->backend, ggml_reshape_3d(c, q, d * h, L, 1),
                                             ggml_reshape_3d(c, ggml_ext_cont(c, k), d * g, M, 1),
                                             ggml_reshape_3d(c, ggml_ext_cont(c, v), d * g, M, 1), h, mask, false,
                                             ctx->use_flash_attention, 1.0f, false);
    return snu_unary(ctx, *this, snu_branch_name("o_proj", branch), a);
}

TransformerBlock::TransformerBlock(const SenseNovaU1Config& cfg, int64_t layer) {
    for (Branch b : {UNDERSTANDING, GENERATION}) {
        blocks[snu_branch_name("input_layernorm", b)] =
            std::make_shared<LLM::LLMRMSNorm>(cfg.hidden_size, cfg.rms_eps, false);
        blocks[snu_branch_name("post_attention_layernorm", b)] =
            std::make_shared<LLM::LLMRMSNorm>(cfg.hidden_size, cfg.rms_eps, false);
        blocks[snu_branch_name("mlp", b)] = std::make_shared<LLM::MLP>(cfg.hidden_size, cfg.intermediate_size);
    }
    blocks["self_attn"] = std::make_shared<Attention>(cfg, layer);
}

ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, const Positions& pos,
                                       ggml_tensor* mask, Branch branch, const std::string& prefix_name) {
    ggml_tensor* n = snu_unary(ctx, *this, snu_branch_name("input_layernorm", branch), x);
    x = ggml_add(ctx->ctx, snu_child<Attention>(*this, "self_attn")->forward(ctx, n, pos, mask, branch, prefix_name),
                 x);
    n = snu_unary(ctx, *this, snu_branch_name("post_attention_layernorm", branch), x);
    return ggml_add(ctx->ctx, snu_child<LLM::MLP>(*this, snu_branch_name("mlp", branch))->forward(ctx, n), x);
}

TextModel::TextModel(const SenseNovaU1Config& cfg) : config(cfg) {
    blocks["embed_tokens"] = std::make_shared<Embedding>(cfg.hidden_size, cfg.vocab_size);
    for (int64_t i = 0; i < cfg.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<TransformerBlock>(cfg, i);
    }
    blocks["norm"]                      = std::make_shared<LLM::LLMRMSNorm>(cfg.hidden_size, cfg.rms_eps, false);
    blocks[std::string("norm") + kGenSuffix] = std::make_shared<LLM::LLMRMSNorm>(cfg.hidden_size, cfg.rms_eps, false);
}

ggml_tensor* TextModel::forward_embed_tokens(GGMLRunnerContext* ctx, ggml_tensor* ids) {
    return snu_unary(ctx, *this, "embed_tokens", ids);
}

ggml_tensor* TextModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, const Positions& pos, ggml_tensor* mask,
                                Branch branch, const std::string& prefix_name) {
    const std::string cut = branch == GENERATION ? "snu15.gen.layers." : "snu15.prefix.layers.";
    for (int64_t i = 0; i < config.num_layers; ++i) {
        x = snu_child<TransformerBlock>(*this, "layers." + std::to_string(i))
                ->forward(ctx, x, pos, mask, branch, prefix_name);
        sd::ggml_graph_cut::mark_graph_cut(x, cut + std::to_string(i), "x");
    }
    return snu_unary(ctx, *this, snu_branch_name("norm", branch), x);
}

// ---------------------------------------------------------------- picture blocks

void StorageConv2d::init_params(ggml_context* ctx, const String2TensorStorage& map, std::string prefix_in) {
    prefix         = std::move(prefix_in);
    ggml_type type = catalogue_tensor_type(map, prefix + "weight", GGML_TYPE_F16);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && type != GGML_TYPE_BF16) type = GGML_TYPE_F16;
    params["weight"] = ggml_new_tensor_4d(ctx, type, kernel_size.second, kernel_size.first, in_channels, out_channels);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

ggml_tensor* apply_feature_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* position_x,
                                ggml_tensor* position_y, int64_t n_ctx, float base) {
    GGML_ASSERT(x->ne[0] % 2 == 0);
    ggml_context* c     = ctx->ctx;
    const int64_t half  = x->ne[0] / 2, T = x->ne[1];
    ggml_tensor* x3     = ggml_reshape_3d(c, ggml_ext_cont(c, x), x->ne[0], 1, T);
    ggml_tensor* first  = snu_rope(c, snu_features(c, x3, 0, half), position_x, GGML_ROPE_TYPE_NORMAL, n_ctx, base);
    ggml_tensor* second = snu_rope(c, snu_features(c, x3, half, half), position_y, GGML_ROPE_TYPE_NORMAL, n_ctx, base);
    return ggml_reshape_3d(c, ggml_concat(c, first, second, 0), x->ne[0], T, 1);
}

ggml_tensor* pixel_shuffle(ggml_context* ctx, ggml_tensor* x, int upscale_factor) {
    GGML_ASSERT(x->ne[2] % (upscale_factor * upscale_factor) == 0);
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    ggml_tensor* t  = ggml_cont(ctx, ggml_ext_torch_permute(ctx, x, 2, 0, 1, 3));  // [C, W, H, 1]
    t               = ggml_reshape_3d(ctx, t, C, W * H, 1);
    return dit_unpatchify(ctx, t, H, W, upscale_factor, upscale_factor, true);
}

VisionEmbeddings::VisionEmbeddings(const SenseNovaU1Config& cfg) : config(cfg) {
    const int p = static_cast<int>(cfg.patch_size), r = static_cast<int>(cfg.merge_size);
    blocks["patch_embedding"] = std::make_shared<StorageConv2d>(cfg.in_channels, cfg.vision_dim, std::pair{p, p},
                                                                std::pair{p, p}, std::pair{0, 0});
    blocks["dense_embedding"] = std::make_shared<StorageConv2d>(cfg.vision_dim, cfg.hidden_size, std::pair{r, r},
                                                                std::pair{r, r}, std::pair{0, 0});
}

ggml_tensor* VisionEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* position_x,
                                       ggml_tensor* position_y) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* a  = ggml_gelu_erf(c, snu_unary(ctx, *this, "patch_embedding", x));  // [W/p, H/p, Cv, 1]
    const int64_t wp = a->ne[0], hp = a->ne[1], cv = a->ne[2];
    a = ggml_cont(c, ggml_ext_torch_permute(c, ggml_reshape_3d(c, a, wp * hp, cv, 1), 1, 0, 2, 3));  // [Cv, T, 1]
    a = apply_feature_rope(ctx, a, position_x, position_y, config.rope_hw_context, config.rope_hw_theta);
    a = ggml_cont(c, ggml_ext_torch_permute(c, ggml_reshape_4d(c, a, cv, wp, hp, 1), 1, 2, 0, 3));  // [W/p, H/p, Cv]
    ggml_tensor* b   = snu_unary(ctx, *this, "dense_embedding", a);  // [W/32, H/32, D, 1]
    const int64_t m  = b->ne[0] * b->ne[1];
    return ggml_cont(c, ggml_ext_torch_permute(c, ggml_reshape_3d(c, b, m, b->ne[2], 1), 1, 0, 2, 3));
}

PixelDecoder::PixelDecoder(int64_t hidden_size) {
    blocks["conv1"] = std::make_shared<StorageConv2d>(hidden_size / 4, 1024, std::pair{3, 3}, std::pair{1, 1},
                                                      std::pair{1, 1});
    blocks["conv2"] = std::make_shared<StorageConv2d>(256, 192, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
}

ggml_tensor* PixelDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x               = ggml_gelu_erf(c, snu_unary(ctx, *this, "conv1", pixel_shuffle(c, x, 2)));
    x               = snu_unary(ctx, *this, "conv2", pixel_shuffle(c, x, 2));
    return pixel_shuffle(c, x, 8);
}

// ---------------------------------------------------------------- model and runner

SenseNovaU1Model::SenseNovaU1Model(const SenseNovaU1Config& cfg) : config(cfg) {
    blocks["language_model.model"]                       = std::make_shared<TextModel>(cfg);
    blocks["fm_modules.vision_model_mot_gen.embeddings"] = std::make_shared<VisionEmbeddings>(cfg);
    const int freq = static_cast<int>(cfg.timestep_freq_dim);
    blocks["fm_modules.timestep_embedder"] = std::make_shared<TimestepEmbedder>(cfg.hidden_size, freq, 0, false);
    if (cfg.has_noise_scale) {
        blocks["fm_modules.noise_scale_embedder"] = std::make_shared<TimestepEmbedder>(cfg.hidden_size, freq, 0, false);
    }
    blocks["fm_modules.fm_head"] = std::make_shared<PixelDecoder>(cfg.hidden_size);
}

ggml_tensor* SenseNovaU1Model::forward_generation(GGMLRunnerContext* ctx, const GenerationInputs& in,
                                                  const std::string& prefix_name) {
    ggml_context* c = ctx->ctx;
    const int64_t D = config.hidden_size;
    ggml_tensor* tokens = snu_child<VisionEmbeddings>(*this, "fm_modules.vision_model_mot_gen.embeddings")
                              ->forward(ctx, in.x, in.position_x, in.position_y);
    auto embed = [&](const char* name, ggml_tensor* v) {
        return ggml_reshape_3d(c, snu_child<TimestepEmbedder>(*this, name)->forward(ctx, v), D, 1, 1);
    };
    tokens = ggml_add(c, tokens, embed("fm_modules.timestep_embedder", in.timesteps));
    if (config.has_noise_scale) tokens = ggml_add(c, tokens, embed("fm_modules.noise_scale_embedder", in.noise_scale));
    sd::ggml_graph_cut::mark_graph_cut(tokens, "snu15.gen.prelude", "x");
    ggml_tensor* h = snu_child<TextModel>(*this, "language_model.model")
                         ->forward(ctx, tokens, in.image, nullptr, GENERATION, prefix_name);
    const int64_t stride = config.image_token_stride();
    const int64_t w32 = in.x->ne[0] / stride, h32 = in.x->ne[1] / stride;
    h = ggml_cont(c, ggml_ext_torch_permute(c, ggml_reshape_4d(c, h, D, w32, h32, 1), 1, 2, 0, 3));
    ggml_tensor* pred = snu_child<PixelDecoder>(*this, "fm_modules.fm_head")->forward(ctx, h);
    const float divisor = std::max(1.0f - in.t, config.min_one_minus_t);
    return ggml_scale(c, ggml_sub(c, pred, in.x), 1.0f / divisor);
}

float noise_scale(const SenseNovaU1Config& config, int64_t picture_tokens) {
    const float s = std::sqrt(static_cast<float>(picture_tokens) / config.noise_scale_base_tokens);
    return std::min(s, config.noise_scale_max) / config.noise_scale_max;
}

uint64_t prefix_key(const std::vector<int32_t>& ids) {
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    uint64_t key              = 0x14650fb0739d0383ULL;
    for (int32_t id : ids) {
        const uint32_t u = static_cast<uint32_t>(id);
        for (int b = 0; b < 4; ++b) key = (key ^ ((u >> (8 * b)) & 0xffu)) * kPrime;
    }
    return (key ^ static_cast<uint64_t>(ids.size())) * kPrime;
}

std::string prefix_name(uint64_t key) { return "snu15." + std::to_string(key); }

SenseNovaU1Runner::SenseNovaU1Runner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                     const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config([&] {
          SenseNovaU1Config c = detect_sensenova_config(tensor_storage_map, prefix);
          check_sensenova_config(c);
          return c;
      }()),
      model(config) {
    prefix_keys.max_load_factor(1.0f);
    model.init(params_ctx, tensor_storage_map, prefix);
}

void SenseNovaU1Runner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> SenseNovaU1Runner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    const SenseNovaU1Extra* extra = std::get_if<SenseNovaU1Extra>(&diffusion_params.extra);
    GGML_ASSERT(extra != nullptr);
    GGML_ASSERT(extra->input_ids != nullptr);
    if (extra->input_ids->values().empty()) {
        LOG_ERROR("SenseNova U1.5: the prompt gave no token ids");
        return {};
    }
    std::vector<int32_t> ids;
    ids.reserve(extra->input_ids->values().size());
    for (float v : extra->input_ids->values()) {
        if (!(v >= 0.0f && v < static_cast<float>(config.vocab_size)) || v != std::floor(v)) {
            LOG_ERROR("SenseNova U1.5: prompt token id %g is outside the model's vocabulary of %lld", v,
                      (long long)config.vocab_size);
            return {};
        }
        ids.push_back(static_cast<int32_t>(v));
    }
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, ids);
}

sd::Tensor<float> SenseNovaU1Runner::compute(int n_threads, const sd::Tensor<float>& x,
                                             const sd::Tensor<float>& timesteps, const std::vector<int32_t>& ids) {
    std::string name;
    if (!ensure_prefix_cache(n_threads, ids, &name)) return {};
    const int64_t n = static_cast<int64_t>(ids.size());
    auto builder    = [&]() { return build_generation_graph(x, timesteps, name, n); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

bool SenseNovaU1Runner::ensure_prefix_cache(int n_threads, const std::vector<int32_t>& ids, std::string* name) {
    const uint64_t key = prefix_key(ids);
    *name              = prefix_name(key);
    if (prefix_keys.count(key) != 0 && runner_cache.get(*name + ".0.k") != nullptr) return true;
    if (prefix_keys.size() > 1) {
        free_cache_ctx_and_buffer();
        prefix_keys.clear();
    }
    const std::string prefix_name_copy = *name;
    auto builder = [&]() { return build_prefix_graph(ids, prefix_name_copy); };
    ++prefix_runs;
    LOG_INFO("SenseNova U1.5: computing the prompt prefix of %zu tokens", ids.size());
    if (!GGMLRunner::compute(builder, n_threads, false, true)) {
        LOG_ERROR("SenseNova U1.5 prefix cache computation failed");
        return false;
    }
    prefix_keys.insert(key);
    return true;
}

ggml_cgraph* SenseNovaU1Runner::build_prefix_graph(const std::vector<int32_t>& ids, const std::string& name) {
    ggml_cgraph* gf = new_graph_custom(kSenseNovaGraphNodes);
    const int64_t n = static_cast<int64_t>(ids.size());
    ids_data        = ids;
    position_t.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) position_t[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    position_h.assign(static_cast<size_t>(n), 0);
    position_w.assign(static_cast<size_t>(n), 0);
    prefix_mask.assign(static_cast<size_t>(n * n), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = i + 1; j < n; ++j) {
            prefix_mask[static_cast<size_t>(i * n + j)] = -std::numeric_limits<float>::infinity();
        }
    }
    auto input_i32 = [&](const char* tensor_name, std::vector<int32_t>& data) {
        ggml_tensor* t = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, n);
        ggml_set_name(t, tensor_name);
        set_backend_tensor_data(t, data.data());
        return t;
    };
    ggml_tensor* input_ids = input_i32("snu15.prefix.input_ids", ids_data);
    Positions pos{input_i32("snu15.prefix.position_t", position_t), input_i32("snu15.prefix.position_h", position_h),
                  input_i32("snu15.prefix.position_w", position_w)};
    ggml_tensor* mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, n, n);
    ggml_set_name(mask, "snu15.prefix.attention_mask");
    set_backend_tensor_data(mask, prefix_mask.data());

    GGMLRunnerContext rctx = get_context(gf);
    auto text              = snu_child<TextModel>(model, "language_model.model");
    ggml_tensor* e         = text->forward_embed_tokens(&rctx, input_ids);
    e                      = ggml_reshape_3d(compute_ctx, e, config.hidden_size, n, 1);
    ggml_build_forward_expand(gf, text->forward(&rctx, e, pos, mask, UNDERSTANDING, name));
    return gf;
}

ggml_cgraph* SenseNovaU1Runner::build_generation_graph(const sd::Tensor<float>& x_in,
                                                       const sd::Tensor<float>& timesteps_in, const std::string& name,
                                                       int64_t n_prompt) {
    ggml_cgraph* gf = new_graph_custom(kSenseNovaGraphNodes);
    GenerationInputs in;
    in.x         = make_input_tensor_f32(this, x_in);
    in.timesteps = make_input_tensor_f32(this, timesteps_in);
    ggml_tensor* x = in.x;
    GGML_ASSERT(x->ne[3] == 1);
    GGML_ASSERT(x->ne[0] % config.image_token_stride() == 0);
    GGML_ASSERT(x->ne[1] % config.image_token_stride() == 0);
    in.t = timesteps_in.values().empty() ? 0.0f : timesteps_in.values()[0];

    auto input_i32 = [&](const char* tensor_name, std::vector<int32_t>& data) {
        ggml_tensor* t = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, static_cast<int64_t>(data.size()));
        ggml_set_name(t, tensor_name);
        set_backend_tensor_data(t, data.data());
        return t;
    };
    const int64_t w16 = x->ne[0] / config.patch_size, h16 = x->ne[1] / config.patch_size;
    vision_x.resize(static_cast<size_t>(w16 * h16));
    vision_y.resize(static_cast<size_t>(w16 * h16));
    for (int64_t i = 0; i < w16 * h16; ++i) {
        vision_x[static_cast<size_t>(i)] = static_cast<int32_t>(i % w16);
        vision_y[static_cast<size_t>(i)] = static_cast<int32_t>(i / w16);
    }
    in.position_x = input_i32("snu15.vision.position_x", vision_x);
    in.position_y = input_i32("snu15.vision.position_y", vision_y);

    const int64_t w32 = x->ne[0] / config.image_token_stride(), h32 = x->ne[1] / config.image_token_stride();
    const int64_t m = w32 * h32;
    if (config.has_noise_scale) {
        noise_scale_value = {noise_scale(config, m)};
        in.noise_scale    = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, 1);
        ggml_set_name(in.noise_scale, "snu15.noise_scale");
        set_backend_tensor_data(in.noise_scale, noise_scale_value.data());
    }
    position_t.assign(static_cast<size_t>(m), static_cast<int32_t>(n_prompt));
    position_h.resize(static_cast<size_t>(m));
    position_w.resize(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) {
        position_h[static_cast<size_t>(i)] = static_cast<int32_t>(i / w32);
        position_w[static_cast<size_t>(i)] = static_cast<int32_t>(i % w32);
    }
    in.image = {input_i32("snu15.image.position_t", position_t), input_i32("snu15.image.position_h", position_h),
                input_i32("snu15.image.position_w", position_w)};

    GGMLRunnerContext rctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward_generation(&rctx, in, name));
    return gf;
}

}  // namespace SenseNovaU1
