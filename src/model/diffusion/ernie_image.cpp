#include "model/diffusion/ernie_image.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/conv.h"
#include "model/common/dit.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/timestep_embedding.h"

namespace ErnieImage {

namespace {

constexpr size_t kErnieGraphNodes = 40960;
// Wider than any published size is taken for a damaged file.
constexpr int64_t kErnieMaxWidth = int64_t{1} << 20;

template <typename T>
std::shared_ptr<T> ernie_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

std::shared_ptr<UnaryBlock> ernie_unary(const GGMLBlock& parent, const std::string& name) {
    return ernie_child<UnaryBlock>(parent, name);
}

bool ernie_ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The [D, 1, B] chunk k of v [k_count·D, B].
ggml_tensor* ernie_chunk(ggml_context* c, ggml_tensor* v, int64_t dim, int64_t k) {
    const int64_t batch = v->ne[1];
    ggml_tensor* view   = ggml_view_2d(c, v, dim, batch, v->nb[1], static_cast<size_t>(k * dim) * ggml_element_size(v));
    return ggml_reshape_3d(c, ggml_cont(c, view), dim, 1, batch);
}

// x + x·scale + shift.
ggml_tensor* ernie_modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_add(c, ggml_add(c, x, ggml_mul(c, x, scale)), shift);
}

// Sizes no graph can be built from are refused with a sentence.
void check_ernie_config(const ErnieImageConfig& c) {
    auto fail = [](const std::string& what) { throw std::runtime_error("Ernie Image: " + what); };
    for (int64_t v : {c.hidden_size, c.num_heads, c.ffn_hidden_size, c.in_channels, c.out_channels, c.text_dim}) {
        if (v < 1 || v > kErnieMaxWidth) fail("the model file gives a width of " + std::to_string(v));
    }
    if (c.num_layers > BlockLimit::kErnieImage) {
        fail("the model file names layer " + std::to_string(c.num_layers - 1) + ", more than " +
             std::to_string(BlockLimit::kErnieImage) + " layers");
    }
    if (c.patch_size < 1 || c.patch_size > 64) fail("patch size " + std::to_string(c.patch_size));
    if (c.hidden_size % c.num_heads != 0) {
        fail("hidden size " + std::to_string(c.hidden_size) + " does not split into " + std::to_string(c.num_heads) +
             " heads");
    }
    if (c.head_dim() < c.rot_dim) {
        fail("hidden size " + std::to_string(c.hidden_size) + " in " + std::to_string(c.num_heads) +
             " heads leaves no room for the " + std::to_string(c.rot_dim) + " rotary entries of a head");
    }
}

}  // namespace

ErnieImageConfig detect_ernie_image_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    ErnieImageConfig c;
    c.num_layers            = 0;
    int64_t head_width      = 0;
    int64_t final_out       = -1;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (ernie_ends_with(name, "x_embedder.proj.weight") && ts.n_dims == 4) {
            c.patch_size  = static_cast<int32_t>(ts.ne[0]);
            c.in_channels = ts.ne[2];
            c.hidden_size = ts.ne[3];
        } else if (ernie_ends_with(name, "text_proj.weight") && ts.n_dims == 2) {
            c.text_dim = ts.ne[0];
        } else if (ernie_ends_with(name, "layers.0.self_attention.norm_q.weight")) {
            head_width = ts.ne[0];
        } else if (ernie_ends_with(name, "layers.0.mlp.gate_proj.weight") && ts.n_dims == 2) {
            c.ffn_hidden_size = ts.ne[1];
        } else if (ernie_ends_with(name, "final_linear.weight") && ts.n_dims == 2) {
            final_out = ts.ne[1];
        }
    }
    const int64_t layers =
        count_named_blocks(tensor_storage_map, {prefix, "layers.", "ERNIE-Image layer", BlockLimit::kErnieImage});
    c.num_layers = layers > 0 ? layers : 36;
    if (head_width > 0) c.num_heads = c.hidden_size / head_width;
    if (final_out >= 0 && c.patch_size > 0) {
        c.out_channels = final_out / (static_cast<int64_t>(c.patch_size) * c.patch_size);
    }
    c.rot_dim = 0;
    for (int32_t a : c.axes_dim) c.rot_dim += a;
    LOG_DEBUG("ernie_image: num_layers = %lld, hidden_size = %lld, num_heads = %lld, ffn_hidden_size = %lld, "
              "in_channels = %lld, out_channels = %lld",
              static_cast<long long>(c.num_layers), static_cast<long long>(c.hidden_size),
              static_cast<long long>(c.num_heads), static_cast<long long>(c.ffn_hidden_size),
              static_cast<long long>(c.in_channels), static_cast<long long>(c.out_channels));
    return c;
}

ggml_tensor* apply_rotary_emb(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe) {
    const int64_t head_dim = x->ne[0], heads = x->ne[1], S = x->ne[2], B = x->ne[3];
    const int64_t rot_dim = pe->ne[0];
    GGML_ASSERT(rot_dim <= head_dim);
    GGML_ASSERT(rot_dim % 2 == 0);
    GGML_ASSERT(pe->ne[1] == 1 && pe->ne[2] == S && pe->ne[3] == 2);
    x                 = ggml_ext_cont(ctx, x);
    const size_t es   = ggml_element_size(x);
    const int64_t half = rot_dim / 2;
    auto part = [&](ggml_tensor* t, int64_t width, int64_t first) {
        return ggml_cont(ctx, ggml_view_4d(ctx, t, width, heads, S, B, t->nb[1], t->nb[2], t->nb[3],
                                           static_cast<size_t>(first) * es));
    };
    ggml_tensor* xr      = rot_dim == head_dim ? x : part(x, rot_dim, 0);
    ggml_tensor* x1      = part(x, half, 0);
    ggml_tensor* x2      = part(x, half, half);
    ggml_tensor* rotated = ggml_concat(ctx, ggml_neg(ctx, x2), x1, 0);
    ggml_tensor* cos = ggml_view_4d(ctx, pe, rot_dim, 1, S, 1, pe->nb[1], pe->nb[2], pe->nb[3], 0);
    ggml_tensor* sin = ggml_view_4d(ctx, pe, rot_dim, 1, S, 1, pe->nb[1], pe->nb[2], pe->nb[3], pe->nb[3]);
    ggml_tensor* out = ggml_add(ctx, ggml_mul(ctx, xr, cos), ggml_mul(ctx, rotated, sin));
    if (rot_dim == head_dim) return out;
    return ggml_concat(ctx, out, part(x, head_dim - rot_dim, rot_dim), 0);
}

Rope::Ids ernie_image_position_ids(int64_t h_len, int64_t w_len, int64_t text_length,
                                   Rope::CircularPositions* positions) {
    Rope::Ids ids;
    ids.reserve(static_cast<size_t>(h_len * w_len + text_length));
    const float l = static_cast<float>(text_length);
    for (int64_t r = 0; r < h_len; ++r) {
        for (int64_t c = 0; c < w_len; ++c) ids.push_back({l, static_cast<float>(r), static_cast<float>(c)});
    }
    for (int64_t j = 0; j < text_length; ++j) ids.push_back({static_cast<float>(j), 0.0f, 0.0f});
    if (positions != nullptr) {
        Rope::add_circular_region(positions, h_len, w_len, 1, 1.0f, 1.0f);
        positions->token_count += static_cast<uint64_t>(text_length);
    }
    return ids;
}

ErnieImageAttention::ErnieImageAttention(int64_t dim, int64_t num_heads, int64_t head_dim, float eps)
    : num_heads(num_heads), head_dim(head_dim) {
    const int64_t inner = num_heads * head_dim;
    for (const char* name : {"to_q", "to_k", "to_v"}) blocks[name] = std::make_shared<Linear>(dim, inner, false);
    blocks["norm_q"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out.0"] = std::make_shared<Linear>(inner, dim, false);
}

ggml_tensor* ErnieImageAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    const int64_t S = x->ne[1], B = x->ne[2];
    auto heads_of   = [&](const char* name) {
        ggml_tensor* y = ernie_unary(*this, name)->forward(ctx, x);
        return ggml_reshape_4d(c, ggml_ext_cont(c, y), head_dim, num_heads, S, B);
    };
    ggml_tensor* q = ernie_unary(*this, "norm_q")->forward(ctx, heads_of("to_q"));
    ggml_tensor* k = ernie_unary(*this, "norm_k")->forward(ctx, heads_of("to_k"));
    ggml_tensor* v = heads_of("to_v");
    auto batched   = [&](ggml_tensor* t) {
        t = ggml_cont(c, ggml_ext_torch_permute(c, apply_rotary_emb(c, t, pe), 0, 2, 1, 3));  // [hd, S, heads, B]
        return ggml_reshape_3d(c, t, head_dim, S, num_heads * B);
    };
    ggml_tensor* a = ggml_ext_attention_ext(ctx, batched(q), batched(k), v, num_heads, nullptr, true,
                                            ctx->use_flash_attention, 1.0f);  // [heads·hd, S, B]
    return ernie_unary(*this, "to_out.0")->forward(ctx, a);
}

ErnieImageFeedForward::ErnieImageFeedForward(int64_t dim, int64_t ffn_dim) {
    blocks["gate_proj"]  = std::make_shared<Linear>(dim, ffn_dim, false);
    blocks["up_proj"]    = std::make_shared<Linear>(dim, ffn_dim, false);
    blocks["linear_fc2"] = std::make_shared<Linear>(ffn_dim, dim, false);
}

ggml_tensor* ErnieImageFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = ggml_gelu_erf(ctx->ctx, ernie_unary(*this, "gate_proj")->forward(ctx, x));
    ggml_tensor* up   = ernie_unary(*this, "up_proj")->forward(ctx, x);
    return ernie_unary(*this, "linear_fc2")->forward(ctx, ggml_mul(ctx->ctx, up, gate));
}

ErnieImageSharedAdaLNBlock::ErnieImageSharedAdaLNBlock(int64_t dim, int64_t num_heads, int64_t ffn_dim, float eps) {
    blocks["adaLN_sa_ln"]    = std::make_shared<RMSNorm>(dim, eps);
    blocks["self_attention"] = std::make_shared<ErnieImageAttention>(dim, num_heads, dim / num_heads, eps);
    blocks["adaLN_mlp_ln"]   = std::make_shared<RMSNorm>(dim, eps);
    blocks["mlp"]            = std::make_shared<ErnieImageFeedForward>(dim, ffn_dim);
}

ggml_tensor* ErnieImageSharedAdaLNBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                                 const ErnieImageModulation& mod) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* a  = ernie_modulate(c, ernie_unary(*this, "adaLN_sa_ln")->forward(ctx, x), mod.attn_shift,
                                     mod.attn_scale);
    a = ernie_child<ErnieImageAttention>(*this, "self_attention")->forward(ctx, a, pe);
    x = ggml_add(c, x, ggml_mul(c, a, mod.attn_gate));
    ggml_tensor* f = ernie_modulate(c, ernie_unary(*this, "adaLN_mlp_ln")->forward(ctx, x), mod.ffn_shift,
                                    mod.ffn_scale);
    f = ernie_child<ErnieImageFeedForward>(*this, "mlp")->forward(ctx, f);
    return ggml_add(c, x, ggml_mul(c, f, mod.ffn_gate));
}

ErnieImageAdaLNContinuous::ErnieImageAdaLNContinuous(int64_t dim, float eps) {
    blocks["norm"]   = std::make_shared<LayerNorm>(dim, eps, false, false);
    blocks["linear"] = std::make_shared<Linear>(dim, 2 * dim, true);
}

ggml_tensor* ErnieImageAdaLNContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb) {
    ggml_context* c   = ctx->ctx;
    ggml_tensor* emb  = ernie_unary(*this, "linear")->forward(ctx, temb);  // [2D, B]
    const int64_t dim = emb->ne[0] / 2;
    return ernie_modulate(c, ernie_unary(*this, "norm")->forward(ctx, x), ernie_chunk(c, emb, dim, 1),
                          ernie_chunk(c, emb, dim, 0));
}

ErnieImageModel::ErnieImageModel(const ErnieImageConfig& config) : config(config) {
    const int64_t D = config.hidden_size;
    const int p     = config.patch_size;
    blocks["x_embedder.proj"] = std::make_shared<Conv2d>(config.in_channels, D, std::pair{p, p}, std::pair{p, p});
    if (config.text_dim != D) blocks["text_proj"] = std::make_shared<Linear>(config.text_dim, D, false);
    blocks["time_embedding"]     = std::make_shared<Qwen::TimestepEmbedding>(D, D, D, 0, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(D, 6 * D, true);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] =
            std::make_shared<ErnieImageSharedAdaLNBlock>(D, config.num_heads, config.ffn_hidden_size, config.eps);
    }
    blocks["final_norm"]   = std::make_shared<ErnieImageAdaLNContinuous>(D, config.eps);
    blocks["final_linear"] = std::make_shared<Linear>(D, static_cast<int64_t>(p) * p * config.out_channels, true);
}

ggml_tensor* ErnieImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                      ggml_tensor* context, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    const int p     = config.patch_size;
    const int64_t D = config.hidden_size;
    GGML_ASSERT(context != nullptr);
    GGML_ASSERT(x->ne[1] % config.patch_size == 0 && x->ne[0] % config.patch_size == 0);
    const int64_t w_len = x->ne[0] / p, h_len = x->ne[1] / p, B = x->ne[3];

    ggml_tensor* img = ernie_unary(*this, "x_embedder.proj")->forward(ctx, x);  // [w, h, D, B]
    img = ggml_reshape_3d(c, img, w_len * h_len, D, B);
    img = ggml_cont(c, ggml_ext_torch_permute(c, img, 1, 0, 2, 3));  // [D, h·w, B]
    ggml_tensor* txt = context;
    if (blocks.count("text_proj") != 0) txt = ernie_unary(*this, "text_proj")->forward(ctx, context);
    ggml_tensor* hidden = ggml_concat(c, img, txt, 1);  // [D, S, B]

    // Sinusoidal features with the sines first.
    ggml_tensor* feat = ggml_ext_timestep_embedding(c, timesteps, static_cast<int>(D), 10000, 1.0f);  // [D, B]
    const int64_t half = D / 2;
    ggml_tensor* cosines = ggml_view_2d(c, feat, half, feat->ne[1], feat->nb[1], 0);
    ggml_tensor* sines   = ggml_view_2d(c, feat, D - half, feat->ne[1], feat->nb[1],
                                        static_cast<size_t>(half) * ggml_element_size(feat));
    feat = ggml_concat(c, ggml_cont(c, sines), ggml_cont(c, cosines), 0);
    ggml_tensor* temb = ernie_child<Qwen::TimestepEmbedding>(*this, "time_embedding")->forward(ctx, feat);

    ggml_tensor* m = ernie_unary(*this, "adaLN_modulation.1")->forward(ctx, ggml_silu(c, temb));  // [6D, B]
    const ErnieImageModulation mod{ernie_chunk(c, m, D, 0), ernie_chunk(c, m, D, 1), ernie_chunk(c, m, D, 2),
                                   ernie_chunk(c, m, D, 3), ernie_chunk(c, m, D, 4), ernie_chunk(c, m, D, 5)};

    sd::ggml_graph_cut::mark_graph_cut(hidden, "ernie_image.prelude", "hidden_states");
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        hidden = ernie_child<ErnieImageSharedAdaLNBlock>(*this, name)->forward(ctx, hidden, pe, mod);
        sd::ggml_graph_cut::mark_graph_cut(hidden, "ernie_image." + name, "hidden_states");
    }
    hidden = ernie_child<ErnieImageAdaLNContinuous>(*this, "final_norm")->forward(ctx, hidden, temb);
    ggml_tensor* out = ernie_unary(*this, "final_linear")->forward(ctx, hidden);  // [p²·C, S, B]
    out = ggml_ext_slice(c, out, 1, 0, h_len * w_len, true);
    return dit_unpatchify(c, out, h_len, w_len, p, p, false);
}

ErnieImageRunner::ErnieImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                   const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config([&] {
          ErnieImageConfig c = detect_ernie_image_config(tensor_storage_map, prefix);
          check_ernie_config(c);
          return c;
      }()),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void ErnieImageRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> ErnieImageRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    static const sd::Tensor<float> no_context;
    const sd::Tensor<float>& context = diffusion_params.context != nullptr ? *diffusion_params.context : no_context;
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, context);
}

sd::Tensor<float> ErnieImageRunner::compute(int n_threads, const sd::Tensor<float>& x,
                                            const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context) {
    // Widths that come from the model files (the text encoder's, the autoencoder's) are checked
    // here; the graph would stop the process on them.
    if (x.dim() >= 3 && x.shape()[2] != config.in_channels) {
        LOG_ERROR("ernie_image: the latent has %lld channels, the network takes %lld",
                  static_cast<long long>(x.shape()[2]), static_cast<long long>(config.in_channels));
        return {};
    }
    if (!context.empty() && context.shape()[0] != config.text_dim) {
        LOG_ERROR("ernie_image: the text context is %lld wide, the network takes %lld",
                  static_cast<long long>(context.shape()[0]), static_cast<long long>(config.text_dim));
        return {};
    }
    auto builder = [&]() { return build_graph(x, timesteps, context); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* ErnieImageRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_in,
                                           const sd::Tensor<float>& context_tensor) {
    ggml_cgraph* gf        = new_graph_custom(kErnieGraphNodes);
    ggml_tensor* x         = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    GGML_ASSERT(x->ne[3] == 1);
    GGML_ASSERT(!context_tensor.empty());
    ggml_tensor* context = make_input_tensor_f32(this, context_tensor);

    const int p = config.patch_size;
    Rope::PositionEmbedding embedding;
    embedding.batch_size = 1;
    embedding.layout     = Rope::TableLayout::PLANES;
    embedding.ids        = ernie_image_position_ids(x->ne[1] / p, x->ne[0] / p, context->ne[1], &embedding.positions);
    const std::vector<float> thetas(config.axes_dim.size(), static_cast<float>(config.rope_theta));
    const std::vector<int> axes(config.axes_dim.begin(), config.axes_dim.end());
    embedding.values = Rope::build_embedding(embedding.ids, 1, thetas, axes, Rope::TableLayout::PLANES,
                                             &embedding.frequencies);
    pe_vec           = Rope::apply_circular_regions(this, embedding);
    const int64_t S  = static_cast<int64_t>(embedding.ids.size());
    ggml_tensor* pe  = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, config.rot_dim, 1, S, 2);
    set_backend_tensor_data(pe, pe_vec.data());

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out       = model.forward(&rctx, x, timesteps, context, pe);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace ErnieImage
