#include "model/diffusion/ideogram4.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/embedding.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"

namespace Ideogram4 {

namespace {

constexpr size_t kIdeogram4GraphNodes = 65536;
constexpr float kIdeogram4ImagePosition = 65536.0f;

template <typename T>
T& i4_child(const GGMLBlock& parent, const std::string& name) {
    return *std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* i4_apply(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, ggml_tensor* x) {
    return i4_child<UnaryBlock>(parent, name).forward(ctx, x);
}

// [K, T] with K = p·p·A read as (i1, i2, a), i1 fastest, to a fastest then i1 then i2, and back:
// both directions swap the outermost and innermost of the four axes.
ggml_tensor* i4_swap_channel_order(ggml_context* c, ggml_tensor* x, int64_t inner, int64_t p, int64_t outer) {
    x = ggml_reshape_4d(c, ggml_ext_cont(c, x), inner, p, p, outer);
    return ggml_cont(c, ggml_permute(c, x, 3, 1, 2, 0));  // [outer, p, p, inner]
}

}  // namespace

Ideogram4Config detect_ideogram4_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                                        const Ideogram4Config& base) {
    Ideogram4Config c     = base;
    const std::string pat = prefix.empty() ? "layers." : prefix + ".layers.";
    const int64_t layers =
        count_named_blocks(tensor_storage_map, {pat, "", "Ideogram 4 layer", BlockLimit::kIdeogram4});
    if (layers > 0) {
        c.num_layers = layers;
        LOG_DEBUG("ideogram4: num_layers = %lld, emb_dim = %lld, num_heads = %lld, intermediate_size = %lld",
                  static_cast<long long>(c.num_layers), static_cast<long long>(c.emb_dim),
                  static_cast<long long>(c.num_heads), static_cast<long long>(c.intermediate_size));
    }
    return c;
}

Rope::Ids ideogram4_position_ids(int64_t text_tokens, int64_t h, int64_t w, Rope::CircularPositions* positions) {
    Rope::Ids ids;
    ids.reserve(static_cast<size_t>(text_tokens + h * w));
    for (int64_t i = 0; i < text_tokens; ++i) {
        const float p = static_cast<float>(i);
        ids.push_back({p, p, p});
    }
    for (int64_t r = 0; r < h; ++r) {
        for (int64_t col = 0; col < w; ++col) {
            ids.push_back({kIdeogram4ImagePosition, kIdeogram4ImagePosition + static_cast<float>(r),
                           kIdeogram4ImagePosition + static_cast<float>(col)});
        }
    }
    if (positions != nullptr) {
        positions->token_count += static_cast<uint64_t>(text_tokens);
        Rope::add_circular_region(positions, h, w, 1);
    }
    return ids;
}

std::vector<int64_t> ideogram4_frequency_axes(const Ideogram4Config& config) {
    GGML_ASSERT(config.mrope_section.size() >= 3);
    const int64_t d = config.head_dim() / 2;
    std::vector<int64_t> axes(static_cast<size_t>(d), 0);
    for (int64_t j = 0; j < d; ++j) {
        if (j % 3 == 1 && j < 3 * static_cast<int64_t>(config.mrope_section[1])) {
            axes[static_cast<size_t>(j)] = 1;
        } else if (j % 3 == 2 && j < 3 * static_cast<int64_t>(config.mrope_section[2])) {
            axes[static_cast<size_t>(j)] = 2;
        }
    }
    return axes;
}

Ideogram4Transformer::Ideogram4Transformer(const Ideogram4Config& config) : config(config) {
    const int64_t D           = config.emb_dim;
    blocks["input_proj"]      = std::make_shared<Linear>(config.in_channels, D, true);
    blocks["llm_cond_norm"]   = std::make_shared<RMSNorm>(config.llm_cond_dim, 1e-6f);
    blocks["llm_cond_proj"]   = std::make_shared<Linear>(config.llm_cond_dim, D, true);
    blocks["t_embedding"]     = std::make_shared<Ideogram4EmbedScalar>(D);
    blocks["adaln_proj"]      = std::make_shared<Linear>(D, config.adaln_dim, true);
    blocks["embed_image_indicator"] = std::make_shared<Embedding>(D, 2);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<Ideogram4TransformerBlock>(
            D, config.num_heads, config.intermediate_size, config.adaln_dim, config.norm_eps);
    }
    blocks["final_layer"] = std::make_shared<Ideogram4FinalLayer>(D, config.in_channels, config.adaln_dim);
}

ggml_tensor* Ideogram4Transformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                           ggml_tensor* context, ggml_tensor* pe, ggml_tensor* indicator) {
    ggml_context* c = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    const int64_t p = config.patch_size, A = config.ae_channels;
    GGML_ASSERT(N == 1);
    GGML_ASSERT(C == config.ae_channels * config.patch_size * config.patch_size);

    ggml_tensor* img = ggml_reshape_2d(c, ggml_ext_cont(c, x), W * H, C);  // channel planes
    img              = i4_swap_channel_order(c, img, W * H, p, A);  // [A, p, p, W·H]
    img              = ggml_reshape_3d(c, img, C, W * H, 1);
    ggml_tensor* tokens = i4_apply(ctx, *this, "input_proj", img);         // [D, W·H, 1]

    int64_t L = 0;
    if (context != nullptr) {
        if (ggml_n_dims(context) <= 2) context = ggml_reshape_3d(c, context, context->ne[0], context->ne[1], 1);
        GGML_ASSERT(context->ne[0] % LLM_HIDDEN_STATE_LAYERS == 0);
        L               = context->ne[1];
        const int64_t u = context->ne[0] / LLM_HIDDEN_STATE_LAYERS;
        ggml_tensor* t  = ggml_reshape_3d(c, ggml_ext_cont(c, context), u, LLM_HIDDEN_STATE_LAYERS, L);
        t = ggml_reshape_3d(c, ggml_cont(c, ggml_permute(c, t, 1, 0, 2, 3)), context->ne[0], L, 1);  // l + 13·k
        t = i4_apply(ctx, *this, "llm_cond_norm", t);
        t = i4_apply(ctx, *this, "llm_cond_proj", t);
        tokens = ggml_concat(c, t, tokens, 1);
    }
    tokens = ggml_add(c, tokens, i4_apply(ctx, *this, "embed_image_indicator", indicator));

    ggml_tensor* m = i4_child<Ideogram4EmbedScalar>(*this, "t_embedding").forward(ctx, timesteps);
    m              = ggml_silu(c, i4_apply(ctx, *this, "adaln_proj", m));  // [adaln_dim, 1]

    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        tokens = i4_child<Ideogram4TransformerBlock>(*this, name).forward(ctx, tokens, pe, m);
        sd::ggml_graph_cut::mark_graph_cut(tokens, "ideogram4." + name, "hidden");
    }
    ggml_tensor* out = i4_child<Ideogram4FinalLayer>(*this, "final_layer").forward(ctx, tokens, m);
    if (L > 0) out = ggml_ext_slice(c, out, 1, L, out->ne[1], true);
    GGML_ASSERT(out->ne[2] == 1);
    GGML_ASSERT(out->ne[0] == config.ae_channels * config.patch_size * config.patch_size);
    GGML_ASSERT(out->ne[1] == H * W);
    out = i4_swap_channel_order(c, out, A, p, W * H);  // [W·H, p, p, A]
    out = ggml_reshape_4d(c, out, W, H, C, 1);
    return ggml_ext_scale(c, out, -1.0f);
}

Ideogram4Runner::Ideogram4Runner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                 const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                                 const Ideogram4Config& base)
    : DiffusionModelRunner(backend, prefix, manager),
      config(detect_ideogram4_config(tensor_storage_map, prefix, base)),
      model(config),
      uncond_prefix(prefix + ".uncond") {
    model.init(params_ctx, tensor_storage_map, prefix);
    for (const auto& entry : tensor_storage_map) {
        if (entry.first.compare(0, uncond_prefix.size(), uncond_prefix) != 0) continue;
        LOG_DEBUG("using uncond model");
        uncond_model = std::make_unique<Ideogram4Transformer>(config);
        uncond_model->init(params_ctx, tensor_storage_map, uncond_prefix);
        break;
    }
}

void Ideogram4Runner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
    if (uncond_model) uncond_model->collect_param_tensors(tensors, uncond_prefix);
}

sd::Tensor<float> Ideogram4Runner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    static const sd::Tensor<float> no_context;
    const bool use_uncond = uncond_model != nullptr && diffusion_params.context == nullptr &&
                            diffusion_params.pooled != nullptr && !diffusion_params.pooled->empty();
    const sd::Tensor<float>& context = diffusion_params.context != nullptr ? *diffusion_params.context : no_context;
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, context, use_uncond);
}

sd::Tensor<float> Ideogram4Runner::compute(int n_threads, const sd::Tensor<float>& x,
                                           const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context,
                                           bool use_uncond) {
    // Widths from the other model files (autoencoder, text encoder) are checked here; the graph
    // would stop the process on them.
    if (x.dim() < 3 || x.shape()[2] != config.in_channels) {
        LOG_ERROR("ideogram4: the latent has %lld channels, the network takes %lld",
                  static_cast<long long>(x.dim() >= 3 ? x.shape()[2] : 1), static_cast<long long>(config.in_channels));
        return {};
    }
    if (!context.empty() && context.shape()[0] != config.llm_cond_dim) {
        LOG_ERROR("ideogram4: the text context is %lld wide, the network takes %lld",
                  static_cast<long long>(context.shape()[0]), static_cast<long long>(config.llm_cond_dim));
        return {};
    }
    auto builder = [&]() { return build_graph(x, timesteps, context, use_uncond); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* Ideogram4Runner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_in,
                                          const sd::Tensor<float>& context_tensor, bool use_uncond) {
    ggml_cgraph* gf        = new_graph_custom(kIdeogram4GraphNodes);
    ggml_tensor* x         = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    GGML_ASSERT(x->ne[3] == 1);
    Ideogram4Transformer& net = use_uncond && uncond_model ? *uncond_model : model;
    ggml_tensor* context      = context_tensor.empty() ? nullptr : make_input_tensor_f32(this, context_tensor);
    const int64_t L = context != nullptr ? context->ne[1] : 0;
    const int64_t W = x->ne[0], H = x->ne[1];

    const int64_t head_dim = config.head_dim();
    GGML_ASSERT(head_dim % 2 == 0);
    const std::vector<int64_t> axes = ideogram4_frequency_axes(config);
    const int64_t d                 = head_dim / 2;
    Rope::PositionEmbedding embedding;
    embedding.batch_size = 1;
    embedding.ids        = ideogram4_position_ids(L, H, W, &embedding.positions);
    std::vector<double> omega(static_cast<size_t>(d));
    for (int64_t j = 0; j < d; ++j) {
        omega[static_cast<size_t>(j)] = std::pow(static_cast<double>(config.rope_theta),
                                                 -2.0 * static_cast<double>(j) / static_cast<double>(head_dim));
        embedding.frequencies.push_back({axes[static_cast<size_t>(j)], static_cast<float>(omega[static_cast<size_t>(j)])});
    }
    const int64_t T = L + W * H;
    embedding.values.resize(static_cast<size_t>(T * d * 4));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t j = 0; j < d; ++j) {
            // Image positions near 65536 need the angle in double precision.
            const size_t axis = static_cast<size_t>(axes[static_cast<size_t>(j)]);
            const double a    = embedding.ids[static_cast<size_t>(t)][axis] * omega[static_cast<size_t>(j)];
            const float cs = static_cast<float>(std::cos(a)), sn = static_cast<float>(std::sin(a));
            float* dst     = &embedding.values[static_cast<size_t>((t * d + j) * 4)];
            dst[0]         = cs;
            dst[1]         = -sn;
            dst[2]         = sn;
            dst[3]         = cs;
        }
    }
    pe_vec          = Rope::apply_circular_regions(this, embedding);
    ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, d, T);
    set_backend_tensor_data(pe, pe_vec.data());

    indicator_vec.assign(static_cast<size_t>(T), 1);
    std::fill(indicator_vec.begin(), indicator_vec.begin() + L, 0);
    ggml_tensor* indicator = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_I32, T, 1);
    set_backend_tensor_data(indicator, indicator_vec.data());

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out       = net.forward(&rctx, x, timesteps, context, pe, indicator);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace Ideogram4
