#include "model/diffusion/hunyuan_video.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/block_private.h"
#include "model/common/dit.h"
#include "model/common/dit_embedders.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"
#include "model/diffusion/flux_blocks.h"
#include "model/diffusion/wan.h"

namespace Hunyuan {

namespace {

using block_detail::unary;

constexpr size_t kHunyuanGraphNodes = 65536;
constexpr int kHunyuanTimeDim       = 256;

bool hy_ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

template <typename T>
std::shared_ptr<T> hy_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* hy_time_embedding(GGMLRunnerContext* ctx, ggml_tensor* t, float factor) {
    return ggml_ext_timestep_embedding(ctx->ctx, t, kHunyuanTimeDim, 10000, factor);
}

}  // namespace

float hunyuan_embedded_guidance(float scale) {
    const float held = ggml_bf16_to_fp32(ggml_fp32_to_bf16(scale));
    return ggml_bf16_to_fp32(ggml_fp32_to_bf16(held * 1000.0f));
}

HunyuanVideoConfig detect_hunyuan_video_config(const String2TensorStorage& tensor_storage_map,
                                               const std::string& prefix) {
    HunyuanVideoConfig config;
    const std::string head = prefix.empty() ? "" : prefix + ".";
    auto under             = [&](const std::string& name) { return name.compare(0, head.size(), head) == 0; };

    int64_t bias_width = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (under(name) && hy_ends_with(name, "img_in.proj.bias")) {
            bias_width = ts.ne[0];
            break;
        }
    }
    config.depth = static_cast<int>(count_named_blocks(
        tensor_storage_map, {head, "double_blocks.", "Hunyuan Video double block", BlockLimit::kHunyuanVideo}));
    config.single_depth = static_cast<int>(count_named_blocks(
        tensor_storage_map, {head, "single_blocks.", "Hunyuan Video single block", BlockLimit::kHunyuanVideo}));
    bool detected      = false;
    int64_t head_width = -1;  // the key norm's width, when the file has one
    for (const auto& [name, ts] : tensor_storage_map) {
        if (!under(name)) continue;
        if (hy_ends_with(name, "img_in.proj.weight") && ts.n_dims == 5) {
            config.patch_size  = {static_cast<int>(ts.ne[2]), static_cast<int>(ts.ne[1]), static_cast<int>(ts.ne[0])};
            config.in_channels = ts.ne[3];
            config.hidden_size = ts.ne[4];
            detected           = true;
        } else if (hy_ends_with(name, "img_in.proj.weight") && ts.n_dims == 4) {
            config.patch_size = {static_cast<int>(ts.ne[2]), static_cast<int>(ts.ne[1]), static_cast<int>(ts.ne[0])};
            if (bias_width > 0 && ts.ne[3] % bias_width == 0) {
                config.hidden_size = bias_width;
                config.in_channels = ts.ne[3] / bias_width;
            }
            detected = true;
        } else if (hy_ends_with(name, "txt_in.input_embedder.weight")) {
            config.context_in_dim = ts.ne[0];
            detected              = true;
        } else if (hy_ends_with(name, "vector_in.in_layer.weight")) {
            config.vec_in_dim = ts.ne[0];
        } else if (hy_ends_with(name, "vision_in.proj.0.weight")) {
            config.vision_in_dim = ts.ne[0];
        } else if (hy_ends_with(name, "double_blocks.0.img_attn.norm.key_norm.scale") ||
                   hy_ends_with(name, "double_blocks.0.img_attn.norm.key_norm.weight")) {
            head_width = ts.ne[0];
        } else if (hy_ends_with(name, "double_blocks.0.img_mlp.0.weight") && ts.ne[0] > 0) {
            config.mlp_ratio = static_cast<float>(ts.ne[1]) / static_cast<float>(ts.ne[0]);
        }
        if (name.find("guidance_in.") != std::string::npos) config.guidance_embed = true;
        if (name.find("byt5_in.") != std::string::npos) config.use_byt5 = true;
        if (name.find("time_r_in.") != std::string::npos) config.use_time_r = true;
    }

    auto has = [&](const std::string& name) { return tensor_storage_map.find(head + name) != tensor_storage_map.end(); };
    config.use_cond_type_embedding = has("cond_type_embedding.weight");
    auto final_linear              = tensor_storage_map.find(head + "final_layer.linear.weight");
    if (final_linear != tensor_storage_map.end()) {
        const int64_t volume =
            static_cast<int64_t>(config.patch_size[0]) * config.patch_size[1] * config.patch_size[2];
        config.out_channels = volume == 0 ? 0 : final_linear->second.ne[1] / volume;
    }
    config.qkv_bias = has("double_blocks.0.img_attn.qkv.bias");
    // The heads follow from the final width, wherever the key norm sits in the file's order.
    if (head_width >= 0) config.num_heads = head_width == 0 ? 0 : static_cast<int>(config.hidden_size / head_width);

    if (config.num_heads <= 0 || config.hidden_size % config.num_heads != 0) {
        throw std::runtime_error("hunyuan video: the width " + std::to_string(config.hidden_size) +
                                 " does not split into " + std::to_string(config.num_heads) + " attention heads");
    }
    if (config.hidden_size / config.num_heads != config.axes_dim_sum) {
        throw std::runtime_error("hunyuan video: the attention heads are " +
                                 std::to_string(config.hidden_size / config.num_heads) +
                                 " wide, the rotary positions take heads of " + std::to_string(config.axes_dim_sum));
    }
    if (config.patch_size[0] <= 0 || config.patch_size[1] <= 0 || config.patch_size[2] <= 0 ||
        config.out_channels <= 0 || config.in_channels < config.out_channels) {
        throw std::runtime_error("hunyuan video: the patch embedding or the final layer has no usable shape");
    }
    if (detected) {
        LOG_DEBUG("hunyuan video: depth = %d, single depth = %d, in_channels = %lld, out_channels = %lld, "
                  "hidden_size = %lld, context_in_dim = %lld, patch_size = %dx%dx%d",
                  config.depth, config.single_depth, static_cast<long long>(config.in_channels),
                  static_cast<long long>(config.out_channels), static_cast<long long>(config.hidden_size),
                  static_cast<long long>(config.context_in_dim), config.patch_size[0], config.patch_size[1],
                  config.patch_size[2]);
    }
    return config;
}

IndividualTokenRefinerBlock::IndividualTokenRefinerBlock(int64_t heads, int64_t head_dim, float mlp_ratio,
                                                         bool qkv_bias)
    : heads(heads) {
    const int64_t D               = heads * head_dim;
    const int64_t M               = static_cast<int64_t>(static_cast<float>(D) * mlp_ratio);
    blocks["norm1"]               = std::make_shared<LayerNorm>(D, 1e-6f, true, true);
    blocks["self_attn.qkv"]       = std::make_shared<Linear>(D, 3 * D, qkv_bias);
    blocks["self_attn.proj"]      = std::make_shared<Linear>(D, D, qkv_bias);
    blocks["norm2"]               = std::make_shared<LayerNorm>(D, 1e-6f, true, true);
    blocks["mlp.0"]               = std::make_shared<Linear>(D, M, true);
    blocks["mlp.2"]               = std::make_shared<Linear>(M, D, true);
    blocks["adaLN_modulation.1"]  = std::make_shared<Linear>(D, 2 * D, true);
}

ggml_tensor* IndividualTokenRefinerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond,
                                                  ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto qkv        = split_qkv(c, unary(*this, "self_attn.qkv")->forward(ctx, unary(*this, "norm1")->forward(ctx, x)));
    ggml_tensor* a  = ggml_ext_attention_ext(ctx, qkv[0], qkv[1], qkv[2], heads, mask, false,
                                             ctx->use_flash_attention, 1.0f);
    a               = unary(*this, "self_attn.proj")->forward(ctx, a);
    ggml_tensor* g  = unary(*this, "adaLN_modulation.1")->forward(ctx, ggml_silu(c, cond));
    auto gates      = ggml_ext_chunk(c, g, 2, 0, true);
    x               = ggml_add(c, x, Flux::apply_gate(c, a, gates[0]));
    ggml_tensor* m  = unary(*this, "mlp.0")->forward(ctx, unary(*this, "norm2")->forward(ctx, x));
    m               = unary(*this, "mlp.2")->forward(ctx, ggml_silu(c, m));
    return ggml_add(c, x, Flux::apply_gate(c, m, gates[1]));
}

IndividualTokenRefiner::IndividualTokenRefiner(int64_t heads, int64_t head_dim, int depth, float mlp_ratio,
                                               bool qkv_bias)
    : depth(depth) {
    for (int i = 0; i < depth; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<IndividualTokenRefinerBlock>(heads, head_dim, mlp_ratio, qkv_bias);
    }
}

ggml_tensor* IndividualTokenRefiner::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond,
                                             ggml_tensor* mask) {
    for (int i = 0; i < depth; ++i) {
        x = hy_child<IndividualTokenRefinerBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, x, cond, mask);
    }
    return x;
}

TokenRefiner::TokenRefiner(int64_t in_dim, int64_t heads, int64_t head_dim, int depth, float mlp_ratio,
                           bool qkv_bias) {
    const int64_t D                   = heads * head_dim;
    blocks["input_embedder"]          = std::make_shared<Linear>(in_dim, D, true);
    blocks["t_embedder"]              = std::make_shared<Flux::MLPEmbedder>(kHunyuanTimeDim, D, true);
    blocks["c_embedder"]              = std::make_shared<Flux::MLPEmbedder>(in_dim, D, true);
    blocks["individual_token_refiner"] =
        std::make_shared<IndividualTokenRefiner>(heads, head_dim, depth, mlp_ratio, qkv_bias);
}

ggml_tensor* TokenRefiner::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                   ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* t  = unary(*this, "t_embedder")->forward(ctx, hy_time_embedding(ctx, timesteps, 1.0f));  // [D, N]
    // The mean over every token: [C, L, N] -> [L, C, N] -> row sums [1, C, N] -> [C, N].
    ggml_tensor* p = ggml_sum_rows(c, ggml_cont(c, ggml_ext_torch_permute(c, x, 1, 0, 2, 3)));
    p              = ggml_scale(c, ggml_reshape_2d(c, p, x->ne[0], x->ne[2]), 1.0f / static_cast<float>(x->ne[1]));
    ggml_tensor* cond = ggml_add(c, t, unary(*this, "c_embedder")->forward(ctx, p));
    ggml_tensor* h    = unary(*this, "input_embedder")->forward(ctx, x);
    return hy_child<IndividualTokenRefiner>(*this, "individual_token_refiner")->forward(ctx, h, cond, mask);
}

ByT5Mapper::ByT5Mapper(int64_t in_dim, int64_t out_dim) {
    blocks["layernorm"] = std::make_shared<LayerNorm>(in_dim, 1e-5f, true, true);
    blocks["fc1"]       = std::make_shared<Linear>(in_dim, 2048, true);
    blocks["fc2"]       = std::make_shared<Linear>(2048, 2048, true);
    blocks["fc3"]       = std::make_shared<Linear>(2048, out_dim, true);
}

ggml_tensor* ByT5Mapper::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x               = unary(*this, "fc1")->forward(ctx, unary(*this, "layernorm")->forward(ctx, x));
    x               = unary(*this, "fc2")->forward(ctx, ggml_gelu_erf(c, x));
    return unary(*this, "fc3")->forward(ctx, ggml_gelu_erf(c, x));
}

HunyuanVideoModel::HunyuanVideoModel(const HunyuanVideoConfig& cfg) : config(cfg) {
    const int64_t D = config.hidden_size, H = config.num_heads;
    const auto& p   = config.patch_size;
    blocks["txt_in"] = std::make_shared<TokenRefiner>(config.context_in_dim, H, D / H, 2, 4.0f, true);
    blocks["img_in"] = std::make_shared<PatchEmbed>(p[0], p[1], p[2], config.in_channels, D, true, true, false);
    blocks["time_in"] = std::make_shared<Flux::MLPEmbedder>(kHunyuanTimeDim, D, true);
    if (config.vec_in_dim > 0) blocks["vector_in"] = std::make_shared<Flux::MLPEmbedder>(config.vec_in_dim, D, true);
    if (config.vision_in_dim > 0) blocks["vision_in"] = std::make_shared<WAN::MLPProj>(config.vision_in_dim, D);
    if (config.guidance_embed) blocks["guidance_in"] = std::make_shared<Flux::MLPEmbedder>(kHunyuanTimeDim, D, true);
    if (config.use_byt5) blocks["byt5_in"] = std::make_shared<ByT5Mapper>(kByT5Dim, D);
    if (config.use_time_r) blocks["time_r_in"] = std::make_shared<Flux::MLPEmbedder>(kHunyuanTimeDim, D, true);
    for (int i = 0; i < config.depth; ++i) {
        blocks["double_blocks." + std::to_string(i)] = std::make_shared<Flux::DoubleStreamBlock>(
            D, H, i, config.qkv_bias, false, false, true, config.mlp_ratio, false, false);
    }
    for (int i = 0; i < config.single_depth; ++i) {
        blocks["single_blocks." + std::to_string(i)] = std::make_shared<Flux::SingleStreamBlock>(
            D, H, i, false, false, true, config.mlp_ratio, false, false);
    }
    blocks["final_layer"] = std::make_shared<Flux::LastLayer>(D, 1, config.out_channels, false, true,
                                                              static_cast<int64_t>(p[0]) * p[1] * p[2]);
}

void HunyuanVideoModel::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map,
                                    std::string prefix) {
    if (!config.use_cond_type_embedding) return;
    const std::string name = prefix + "cond_type_embedding.weight";
    const ggml_type type   = catalogue_tensor_type(tensor_storage_map, name, GGML_TYPE_F32);
    params["cond_type_embedding.weight"] =
        ggml_new_tensor_2d(ctx, block_detail::fitting_type(type, config.hidden_size, GGML_TYPE_F32),
                           config.hidden_size, 3);
}

ggml_tensor* HunyuanVideoModel::add_cond_type(GGMLRunnerContext* ctx, ggml_tensor* tokens, int64_t row) {
    if (!config.use_cond_type_embedding) return tokens;
    ggml_context* c   = ctx->ctx;
    ggml_tensor* w    = params.at("cond_type_embedding.weight");
    ggml_tensor* r    = ggml_view_2d(c, w, w->ne[0], 1, w->nb[1], static_cast<size_t>(row) * w->nb[1]);
    if (r->type != tokens->type) r = ggml_cast(c, ggml_cont(c, r), tokens->type);
    r = ggml_reshape_3d(c, ggml_cont(c, r), w->ne[0], 1, 1);
    return ggml_add(c, tokens, ggml_repeat(c, r, tokens));
}

int64_t HunyuanVideoModel::text_positions(int64_t context_tokens, int64_t byt5_tokens, int64_t vision_tokens) const {
    int64_t n = context_tokens;
    if (config.use_byt5) n += byt5_tokens;
    if (config.vision_in_dim > 0) n += vision_tokens;
    return n;
}

ggml_tensor* HunyuanVideoModel::unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t t_len, int64_t h_len,
                                           int64_t w_len) {
    const auto& p = config.patch_size;
    GGML_ASSERT(x->ne[0] % (static_cast<int64_t>(p[0]) * p[1] * p[2]) == 0);
    // A token's features run channel-major: ((c·pt + k)·ph + i)·pw + j.
    return dit_unpatchify_3d(ctx, x, t_len, h_len, w_len, p[0], p[1], p[2], true);
}

ggml_tensor* HunyuanVideoModel::forward_core(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                             ggml_tensor* timesteps, ggml_tensor* pe, ggml_tensor* guidance,
                                             ggml_tensor* y, ggml_tensor* byt5_context, ggml_tensor* vision_context,
                                             ggml_tensor* timestep_r, int N) {
    GGML_ASSERT(N == 1);
    ggml_context* c  = ctx->ctx;
    ggml_tensor* img = hy_child<PatchEmbed>(*this, "img_in")->forward(ctx, x);  // [D, L_img, 1]
    ggml_tensor* txt = hy_child<TokenRefiner>(*this, "txt_in")->forward(ctx, context, timesteps);
    ggml_tensor* vec = unary(*this, "time_in")->forward(ctx, hy_time_embedding(ctx, timesteps, 1.0f));
    if (timestep_r != nullptr && config.use_time_r) {
        vec = ggml_add(c, vec, unary(*this, "time_r_in")->forward(ctx, hy_time_embedding(ctx, timestep_r, 1000.0f)));
    }
    if (y != nullptr && config.vec_in_dim > 0) vec = ggml_add(c, vec, unary(*this, "vector_in")->forward(ctx, y));
    if (guidance != nullptr && config.guidance_embed) {
        vec = ggml_add(c, vec, unary(*this, "guidance_in")->forward(ctx, hy_time_embedding(ctx, guidance, 1.0f)));
    }
    txt = add_cond_type(ctx, txt, 0);
    if (byt5_context != nullptr && config.use_byt5) {
        ggml_tensor* b = add_cond_type(ctx, unary(*this, "byt5_in")->forward(ctx, byt5_context), 1);
        txt = config.use_cond_type_embedding ? ggml_concat(c, b, txt, 1) : ggml_concat(c, txt, b, 1);
    }
    if (vision_context != nullptr && config.vision_in_dim > 0) {
        ggml_tensor* v = add_cond_type(ctx, hy_child<WAN::MLPProj>(*this, "vision_in")->forward(ctx, vision_context), 2);
        txt            = ggml_concat(c, v, txt, 1);
    }
    for (int i = 0; i < config.depth; ++i) {
        auto block = hy_child<Flux::DoubleStreamBlock>(*this, "double_blocks." + std::to_string(i));
        std::tie(img, txt) = block->forward(ctx, img, txt, vec, pe, nullptr, {}, {});
    }
    if (config.single_depth > 0) {
        const int64_t lt = txt->ne[1], li = img->ne[1];
        ggml_tensor* s   = ggml_concat(c, txt, img, 1);
        for (int i = 0; i < config.single_depth; ++i) {
            s = hy_child<Flux::SingleStreamBlock>(*this, "single_blocks." + std::to_string(i))
                    ->forward(ctx, s, vec, pe, nullptr, {});
        }
        img = ggml_view_3d(c, s, s->ne[0], li, s->ne[2], s->nb[1], s->nb[2], static_cast<size_t>(lt) * s->nb[1]);
    }
    return hy_child<Flux::LastLayer>(*this, "final_layer")->forward(ctx, img, vec);
}

ggml_tensor* HunyuanVideoModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                        ggml_tensor* context, ggml_tensor* pe, ggml_tensor* guidance, ggml_tensor* y,
                                        ggml_tensor* byt5_context, ggml_tensor* vision_context,
                                        ggml_tensor* timestep_r, int N) {
    GGML_ASSERT(N == 1);
    ggml_context* c = ctx->ctx;
    const int pt = config.patch_size[0], ph = config.patch_size[1], pw = config.patch_size[2];
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    const int dw = static_cast<int>((pw - W % pw) % pw);
    const int dh = static_cast<int>((ph - H % ph) % ph);
    const int dt = static_cast<int>((pt - T % pt) % pt);
    if (dw != 0 || dh != 0 || dt != 0) x = ggml_ext_pad(c, x, dw, dh, dt, 0);
    ggml_tensor* out = forward_core(ctx, x, context, timesteps, pe, guidance, y, byt5_context, vision_context,
                                    timestep_r, N);
    out = unpatchify(c, out, (T + dt) / pt, (H + dh) / ph, (W + dw) / pw);  // [Wp·pw, Hp·ph, Tp·pt, Co]
    if (out->ne[2] != T) out = ggml_ext_slice(c, out, 2, 0, T, true);
    if (out->ne[1] != H) out = ggml_ext_slice(c, out, 1, 0, H, true);
    if (out->ne[0] != W) out = ggml_ext_slice(c, out, 0, 0, W, true);
    return out;
}

HunyuanVideoRunner::HunyuanVideoRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                       const std::string& prefix, SDVersion,
                                       const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config(detect_hunyuan_video_config(tensor_storage_map, prefix)),
      model(config) {
    LOG_INFO("HunyuanVideo blocks: %d double, %d single", config.depth, config.single_depth);
    model.init(params_ctx, tensor_storage_map, prefix);
}

void HunyuanVideoRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

std::vector<float> HunyuanVideoRunner::build_pe(int64_t text_len, int T, int H, int W) const {
    const auto& p       = config.patch_size;
    const Rope::Ids txt = Rope::text_ids(1, static_cast<int>(text_len), 3, {});
    const Rope::Ids vid = Rope::video_ids(T, H, W, p[0], p[1], p[2], 1, 0, false);
    return Rope::build_embedding(Rope::concat_ids(txt, vid, 1), 1, std::vector<float>(3, config.theta),
                                 config.axes_dim);
}

sd::Tensor<float> HunyuanVideoRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    GGML_ASSERT(diffusion_params.context != nullptr);
    const HunyuanVideoExtra& extra = diffusion_extra<HunyuanVideoExtra>(diffusion_params);
    static const sd::Tensor<float> none;
    auto or_none = [](const sd::Tensor<float>* t) -> const sd::Tensor<float>& { return t != nullptr ? *t : none; };
    const sd::Tensor<float>& timestep_r =
        extra.timestep_r != nullptr && !extra.timestep_r->empty() ? extra.timestep_r->front() : none;
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, *diffusion_params.context,
                   or_none(diffusion_params.c_concat), or_none(diffusion_params.pooled), or_none(extra.guidance),
                   or_none(extra.byt5_context), or_none(extra.vision_context), timestep_r);
}

sd::Tensor<float> HunyuanVideoRunner::compute(int n_threads, const sd::Tensor<float>& x,
                                              const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context,
                                              const sd::Tensor<float>& c_concat, const sd::Tensor<float>& y,
                                              const sd::Tensor<float>& guidance,
                                              const sd::Tensor<float>& byt5_context,
                                              const sd::Tensor<float>& vision_context,
                                              const sd::Tensor<float>& timestep_r) {
    auto refuse = [](const std::string& why) {
        LOG_ERROR("hunyuan video: %s", why.c_str());
        return sd::Tensor<float>();
    };
    auto ext = [](const sd::Tensor<float>& t, size_t i) -> int64_t {
        return i < t.shape().size() ? t.shape()[i] : 1;
    };
    auto n   = [](int64_t v) { return std::to_string(v); };
    if (x.dim() < 4 || x.dim() > 5) return refuse("the latent must be a video [W, H, T, channels]");
    if (ext(x, 4) != 1) return refuse("one video at a time");
    if (ext(x, 3) != config.out_channels) {
        return refuse("the latent has " + n(ext(x, 3)) + " channels, the network predicts " + n(config.out_channels));
    }
    int64_t channels = ext(x, 3);
    if (!c_concat.empty()) {
        if (c_concat.dim() < 4 || ext(c_concat, 0) != ext(x, 0) || ext(c_concat, 1) != ext(x, 1) ||
            ext(c_concat, 2) != ext(x, 2) || ext(c_concat, 4) != 1) {
            return refuse("the concatenated latent differs in size from the latent");
        }
        channels += ext(c_concat, 3);
    }
    if (channels > config.in_channels) {
        return refuse("the latent and its conditioning have " + n(channels) + " channels, the network takes " +
                      n(config.in_channels));
    }
    if (timesteps.numel() != 1) return refuse("one timestep per call");
    if (context.empty() || context.dim() > 3 || ext(context, 2) != 1) {
        return refuse("a text context [width, tokens] is needed");
    }
    if (ext(context, 0) != config.context_in_dim) {
        return refuse("the text context is " + n(ext(context, 0)) + " wide, the network takes " +
                      n(config.context_in_dim));
    }
    auto one_value = [](const sd::Tensor<float>& t) { return t.empty() || t.numel() == 1; };
    if (!one_value(guidance) || !one_value(timestep_r)) return refuse("the guidance and the second timestep are one value each");
    if (config.use_byt5 && !byt5_context.empty() && (ext(byt5_context, 0) != kByT5Dim || byt5_context.dim() > 3)) {
        return refuse("the glyph-text states are " + n(ext(byt5_context, 0)) + " wide, not " + n(kByT5Dim));
    }
    if (config.vision_in_dim > 0 && !vision_context.empty() &&
        (ext(vision_context, 0) != config.vision_in_dim || vision_context.dim() > 3)) {
        return refuse("the vision states are " + n(ext(vision_context, 0)) + " wide, the network takes " +
                      n(config.vision_in_dim));
    }
    if (config.vec_in_dim > 0 && !y.empty() && y.numel() != config.vec_in_dim) {
        return refuse("the pooled vector has " + n(y.numel()) + " values, the network takes " + n(config.vec_in_dim));
    }
    // Inputs the network has no layer for are left out of the graph.
    static const sd::Tensor<float> none;
    const sd::Tensor<float>& y_used      = config.vec_in_dim > 0 ? y : none;
    // guidance_in embeds the guidance scale times 1000 as the maker's bfloat16 tensor holds it (the
    // scale rounded, then the product); without one, the value the network was distilled at.
    const sd::Tensor<float> g_used =
        !config.guidance_embed ? none
        : guidance.empty()     ? sd::Tensor<float>(std::vector<float>{kHunyuanDefaultGuidance})
                               : sd::Tensor<float>(std::vector<float>{hunyuan_embedded_guidance(guidance.data()[0])});
    const sd::Tensor<float>& byt5_used   = config.use_byt5 ? byt5_context : none;
    const sd::Tensor<float>& vision_used = config.vision_in_dim > 0 ? vision_context : none;
    const sd::Tensor<float>& r_used      = config.use_time_r ? timestep_r : none;
    auto builder = [&]() {
        return build_graph(x, timesteps, context, c_concat, y_used, g_used, byt5_used, vision_used, r_used);
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* HunyuanVideoRunner::build_graph(const sd::Tensor<float>& x_tensor,
                                             const sd::Tensor<float>& timesteps_tensor,
                                             const sd::Tensor<float>& context_tensor,
                                             const sd::Tensor<float>& c_concat_tensor, const sd::Tensor<float>& y_tensor,
                                             const sd::Tensor<float>& guidance_tensor,
                                             const sd::Tensor<float>& byt5_tensor,
                                             const sd::Tensor<float>& vision_tensor,
                                             const sd::Tensor<float>& timestep_r_tensor) {
    ggml_cgraph* gf     = new_graph_custom(kHunyuanGraphNodes);
    ggml_tensor* x      = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* t      = make_input_tensor_f32(this, timesteps_tensor);
    ggml_tensor* ctx    = make_input_tensor_f32(this, context_tensor);
    ggml_tensor* concat = make_input_tensor_f32(this, c_concat_tensor);
    ggml_tensor* y      = make_input_tensor_f32(this, y_tensor);
    ggml_tensor* g      = make_input_tensor_f32(this, guidance_tensor);
    ggml_tensor* byt5   = make_input_tensor_f32(this, byt5_tensor);
    ggml_tensor* vision = make_input_tensor_f32(this, vision_tensor);
    ggml_tensor* r      = make_input_tensor_f32(this, timestep_r_tensor);

    GGML_ASSERT(x->ne[3] == config.out_channels);
    if (concat != nullptr) x = ggml_concat(compute_ctx, x, concat, 3);
    GGML_ASSERT(x->ne[3] <= config.in_channels);
    if (x->ne[3] < config.in_channels) {
        x = ggml_ext_pad(compute_ctx, x, 0, 0, 0, static_cast<int>(config.in_channels - x->ne[3]));
    }
    if (y != nullptr) y = ggml_reshape_2d(compute_ctx, y, config.vec_in_dim, 1);

    const int64_t text_len = model.text_positions(ctx->ne[1], byt5 != nullptr ? byt5->ne[1] : 0,
                                                  vision != nullptr ? vision->ne[1] : 0);
    pe_vec = build_pe(text_len, static_cast<int>(x->ne[2]), static_cast<int>(x->ne[1]), static_cast<int>(x->ne[0]));
    const int64_t half = config.axes_dim_sum / 2;
    const int64_t P    = static_cast<int64_t>(pe_vec.size()) / config.axes_dim_sum / 2;
    ggml_tensor* pe    = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, half, P);
    set_backend_tensor_data(pe, pe_vec.data());

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out       = model.forward(&rctx, x, t, ctx, pe, g, y, byt5, vision, r, 1);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace Hunyuan
