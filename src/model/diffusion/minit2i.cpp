#include "model/diffusion/minit2i.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "ggml-backend.h"
#include "model/common/block_numbers.h"
#include "model/common/conv.h"
#include "model/common/dit.h"
#include "model/common/dit_embedders.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"

namespace MiniT2I {

namespace {

constexpr size_t kMiniT2IGraphNodes  = 196608;
constexpr float kMiniT2INormEps      = 1e-6f;
constexpr float kMiniT2IRopeTheta    = 10000.0f;

template <typename T>
std::shared_ptr<T> mt_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* mt_unary(const GGMLBlock& parent, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return mt_child<UnaryBlock>(parent, name)->forward(ctx, x);
}

bool mt_ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// q, k, v of a fused projection [3·h·d, L, N] as views [d, h, L, N].
std::vector<ggml_tensor*> mt_qkv_views(ggml_context* c, ggml_tensor* t, int64_t heads, int64_t d) {
    const size_t es = ggml_element_size(t);
    std::vector<ggml_tensor*> out;
    for (int64_t k = 0; k < 3; ++k) {
        out.push_back(ggml_view_4d(c, t, d, heads, t->ne[1], t->ne[2], static_cast<size_t>(d) * es, t->nb[1],
                                   t->nb[2], static_cast<size_t>(k * heads * d) * es));
    }
    return out;
}

// Attention over q, k [d, h, L, N] (normed) and v [d, h, L, N] with the half-split rotary table pe.
ggml_tensor* mt_attention(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pe,
                          int64_t heads) {
    ggml_context* c = ctx->ctx;
    q               = Rope::apply(c, q, pe, false);  // [d, L, h·N]
    k               = Rope::apply(c, k, pe, false);
    return ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->use_flash_attention, 1.0f);
}

std::vector<float> mt_flat(const std::vector<std::vector<float>>& rows) {
    std::vector<float> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

}  // namespace

MiniT2IConfig detect_minit2i_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    MiniT2IConfig c;
    c.double_blocks = 0;
    c.txt_blocks    = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (mt_ends_with(name, "img_embedder.proj1.weight") && ts.n_dims == 4) {
            c.patch_size     = ts.ne[0];
            c.in_channels    = ts.ne[2];
            c.bottleneck_dim = ts.ne[3];
        } else if (mt_ends_with(name, "img_embedder.proj2.weight") && ts.n_dims == 4) {
            c.bottleneck_dim = ts.ne[2];
            c.hidden_size    = ts.ne[3];
        } else if (mt_ends_with(name, "txt_embedder.weight") && ts.n_dims == 2) {
            c.txt_in_dim      = ts.ne[0];
            c.txt_hidden_size = ts.ne[1];
        } else if (mt_ends_with(name, "pooled_embedder.weight") && ts.n_dims == 2) {
            c.cond_dim = ts.ne[1];
        } else if (mt_ends_with(name, "double_blocks.0.img_qkv.weight") && ts.n_dims == 2) {
            c.hidden_size = ts.ne[0];
            if (ts.ne[0] == 1248) {
                c.num_heads = 24, c.head_dim = 52;
            } else if (ts.ne[0] == 768) {
                c.num_heads = 12, c.head_dim = 64;
            } else if (ts.ne[1] > 2) {
                c.num_heads = std::max<int64_t>(1, ts.ne[1] / 192), c.head_dim = 64;
            }
        } else if (mt_ends_with(name, "final_layer.linear.weight") && ts.n_dims == 2) {
            c.hidden_size = ts.ne[0];
            if (c.patch_size != 0) c.in_channels = ts.ne[1] / (c.patch_size * c.patch_size);
        }
    }
    c.double_blocks =
        count_named_blocks(tensor_storage_map, {prefix, "double_blocks.", "MiniT2I block", BlockLimit::kMiniT2I});
    c.txt_blocks =
        count_named_blocks(tensor_storage_map, {prefix, "txt_preamble_blocks.", "MiniT2I block", BlockLimit::kMiniT2I});
    if (c.double_blocks <= 0) c.double_blocks = c.hidden_size == 1248 ? 23 : 17;
    if (c.txt_blocks <= 0) c.txt_blocks = 2;
    if (c.head_dim <= 0 || c.num_heads <= 0) {
        c.head_dim  = c.hidden_size == 1248 ? 52 : 64;
        c.num_heads = c.hidden_size / c.head_dim;
    }
    LOG_DEBUG("minit2i: hidden_size=%lld, txt_hidden_size=%lld, heads=%lld, head_dim=%lld, double_blocks=%lld, "
              "txt_blocks=%lld, patch=%lld, in_channels=%lld",
              (long long)c.hidden_size, (long long)c.txt_hidden_size, (long long)c.num_heads, (long long)c.head_dim,
              (long long)c.double_blocks, (long long)c.txt_blocks, (long long)c.patch_size, (long long)c.in_channels);
    return c;
}

void check_minit2i_config(const MiniT2IConfig& c) {
    auto refuse = [](const std::string& why) { throw std::runtime_error("minit2i: " + why); };
    const std::pair<const char*, int64_t> sizes[] = {
        {"patch size", c.patch_size},       {"picture channel count", c.in_channels},
        {"text input width", c.txt_in_dim}, {"picture width", c.hidden_size},
        {"text width", c.txt_hidden_size},  {"condition width", c.cond_dim},
        {"head count", c.num_heads},        {"head width", c.head_dim},
        {"bottleneck width", c.bottleneck_dim}};
    for (const auto& [what, value] : sizes) {
        if (value < 1) refuse("the model file gives a " + std::string(what) + " of " + std::to_string(value));
    }
    if (c.double_blocks > BlockLimit::kMiniT2I || c.txt_blocks > BlockLimit::kMiniT2I) {
        refuse("the model file names block " + std::to_string(std::max(c.double_blocks, c.txt_blocks) - 1) +
               ", beyond the " + std::to_string(BlockLimit::kMiniT2I) + " a stack can hold");
    }
    if (c.hidden_size % 4 != 0) {
        refuse("a picture width of " + std::to_string(c.hidden_size) +
               " cannot take the 2-D sine-cosine table (a multiple of 4 is needed)");
    }
    if (c.head_dim % 4 != 0) {
        refuse("heads of " + std::to_string(c.head_dim) +
               " cannot take the 2-D rotary table (a multiple of 4 is needed)");
    }
}

std::vector<float> sincos_2d_table(int64_t dim, int64_t g) {
    GGML_ASSERT(dim % 4 == 0);
    const int64_t q = dim / 4;
    std::vector<double> omega(static_cast<size_t>(q));
    for (int64_t k = 0; k < q; ++k) {
        omega[static_cast<size_t>(k)] = 1.0 / std::pow(10000.0, static_cast<double>(k) / static_cast<double>(q));
    }
    std::vector<float> out(static_cast<size_t>(dim * g * g));
    for (int64_t r = 0; r < g; ++r) {
        for (int64_t col = 0; col < g; ++col) {
            float* t = &out[static_cast<size_t>((r * g + col) * dim)];
            for (int64_t k = 0; k < q; ++k) {
                const double w = omega[static_cast<size_t>(k)];
                t[k]           = static_cast<float>(std::sin(static_cast<double>(col) * w));
                t[q + k]       = static_cast<float>(std::cos(static_cast<double>(col) * w));
                t[2 * q + k]   = static_cast<float>(std::sin(static_cast<double>(r) * w));
                t[3 * q + k]   = static_cast<float>(std::cos(static_cast<double>(r) * w));
            }
        }
    }
    return out;
}

std::vector<float> text_rotary_table(int64_t length, int64_t head_dim) {
    std::vector<float> positions(static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i) positions[static_cast<size_t>(i)] = static_cast<float>(i);
    return mt_flat(Rope::axis_rotation_table(positions, static_cast<int>(head_dim), kMiniT2IRopeTheta));
}

std::vector<float> grid_rotary_table(int64_t g, int64_t head_dim, bool circular_x, bool circular_y) {
    GGML_ASSERT(head_dim % 4 == 0);
    Rope::PositionEmbedding e;
    e.batch_size = 1;
    // Ids (0, row, column); the first axis takes no frequencies.
    e.ids         = Rope::image_ids(static_cast<int>(g), static_cast<int>(g), 1, 1, 3, 0, 0, 0, &e.positions);
    const int half = static_cast<int>(head_dim / 2);
    e.values = Rope::build_embedding(e.ids, 1, std::vector<float>(3, kMiniT2IRopeTheta), {0, half, half},
                                     Rope::TableLayout::MATRIX, &e.frequencies);
    return Rope::apply_circular_regions(circular_x, circular_y, e);
}

int64_t swiglu_width(int64_t dim, float mlp_ratio) {
    return static_cast<int64_t>(static_cast<float>(dim) * mlp_ratio);
}

SwiGLUMlp::SwiGLUMlp(int64_t dim, int64_t width) : hidden((width + 7) / 8 * 8) {
    blocks["w1"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["w2"] = std::make_shared<Linear>(hidden, dim, false);
}

ggml_tensor* SwiGLUMlp::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = ggml_swiglu_split(ctx->ctx, mt_unary(*this, "w1", ctx, x), mt_unary(*this, "w3", ctx, x));
    return mt_unary(*this, "w2", ctx, h);
}

BottleneckPatchEmbed::BottleneckPatchEmbed(int64_t patch, int64_t in_channels, int64_t bottleneck, int64_t hidden) {
    const int p     = static_cast<int>(patch);
    blocks["proj1"] = std::make_shared<Conv2d>(in_channels, bottleneck, std::pair<int, int>{p, p},
                                               std::pair<int, int>{p, p}, std::pair<int, int>{0, 0},
                                               std::pair<int, int>{1, 1}, false);
    blocks["proj2"] = std::make_shared<Conv2d>(bottleneck, hidden, std::pair<int, int>{1, 1});
}

ggml_tensor* BottleneckPatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* y  = mt_unary(*this, "proj2", ctx, mt_unary(*this, "proj1", ctx, x));  // [w, h, D, N]
    y               = ggml_reshape_3d(c, y, y->ne[0] * y->ne[1], y->ne[2], y->ne[3]);
    return ggml_cont(c, ggml_permute(c, y, 1, 0, 2, 3));  // [D, w·h, N]
}

PlainTextTransformerBlock::PlainTextTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim,
                                                     float mlp_ratio)
    : num_heads(num_heads), head_dim(head_dim) {
    const int64_t inner = num_heads * head_dim;
    blocks["norm1"]     = std::make_shared<RMSNorm>(dim, kMiniT2INormEps);
    blocks["norm2"]     = std::make_shared<RMSNorm>(dim, kMiniT2INormEps);
    blocks["qkv"]       = std::make_shared<Linear>(dim, 3 * inner, true);
    blocks["attn_proj"] = std::make_shared<Linear>(inner, dim, true);
    blocks["mlp"]       = std::make_shared<SwiGLUMlp>(dim, swiglu_width(dim, mlp_ratio));
    blocks["q_norm"]    = std::make_shared<RMSNorm>(head_dim, kMiniT2INormEps);
    blocks["k_norm"]    = std::make_shared<RMSNorm>(head_dim, kMiniT2INormEps);
}

ggml_tensor* PlainTextTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    auto qkv        = mt_qkv_views(c, mt_unary(*this, "qkv", ctx, mt_unary(*this, "norm1", ctx, x)), num_heads,
                                   head_dim);
    ggml_tensor* q  = mt_unary(*this, "q_norm", ctx, qkv[0]);
    ggml_tensor* k  = mt_unary(*this, "k_norm", ctx, qkv[1]);
    ggml_tensor* a  = mt_attention(ctx, q, k, qkv[2], pe, num_heads);
    x               = ggml_add(c, x, mt_unary(*this, "attn_proj", ctx, a));
    return ggml_add(c, x, mt_child<SwiGLUMlp>(*this, "mlp")->forward(ctx, mt_unary(*this, "norm2", ctx, x)));
}

DoubleStreamDiTBlock::DoubleStreamDiTBlock(int64_t hidden, int64_t txt_hidden, int64_t num_heads, int64_t head_dim,
                                           float mlp_ratio)
    : num_heads(num_heads), head_dim(head_dim) {
    const int64_t inner     = num_heads * head_dim;
    blocks["img_norm1"]     = std::make_shared<RMSNorm>(hidden, kMiniT2INormEps);
    blocks["img_norm2"]     = std::make_shared<RMSNorm>(hidden, kMiniT2INormEps);
    blocks["txt_norm1"]     = std::make_shared<RMSNorm>(txt_hidden, kMiniT2INormEps);
    blocks["txt_norm2"]     = std::make_shared<RMSNorm>(txt_hidden, kMiniT2INormEps);
    blocks["img_qkv"]       = std::make_shared<Linear>(hidden, 3 * inner, true);
    blocks["txt_qkv"]       = std::make_shared<Linear>(txt_hidden, 3 * inner, true);
    blocks["q_norm"]        = std::make_shared<RMSNorm>(head_dim, kMiniT2INormEps);
    blocks["k_norm"]        = std::make_shared<RMSNorm>(head_dim, kMiniT2INormEps);
    blocks["img_attn_proj"] = std::make_shared<Linear>(inner, hidden, true);
    blocks["txt_attn_proj"] = std::make_shared<Linear>(inner, txt_hidden, true);
    blocks["img_mlp"]       = std::make_shared<SwiGLUMlp>(hidden, swiglu_width(hidden, mlp_ratio));
    blocks["txt_mlp"]       = std::make_shared<SwiGLUMlp>(txt_hidden, swiglu_width(txt_hidden, mlp_ratio));
}

std::pair<ggml_tensor*, ggml_tensor*> DoubleStreamDiTBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                    ggml_tensor* txt, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    auto iq = mt_qkv_views(c, mt_unary(*this, "img_qkv", ctx, mt_unary(*this, "img_norm1", ctx, img)), num_heads,
                           head_dim);
    auto tq = mt_qkv_views(c, mt_unary(*this, "txt_qkv", ctx, mt_unary(*this, "txt_norm1", ctx, txt)), num_heads,
                           head_dim);
    // Text first, as in the joint table.
    ggml_tensor* q = ggml_concat(c, mt_unary(*this, "q_norm", ctx, tq[0]), mt_unary(*this, "q_norm", ctx, iq[0]), 2);
    ggml_tensor* k = ggml_concat(c, mt_unary(*this, "k_norm", ctx, tq[1]), mt_unary(*this, "k_norm", ctx, iq[1]), 2);
    ggml_tensor* v = ggml_concat(c, tq[2], iq[2], 2);
    ggml_tensor* a = mt_attention(ctx, q, k, v, pe, num_heads);  // [h·d, L + Li, N]

    const int64_t lt = txt->ne[1], li = img->ne[1];
    ggml_tensor* txt_a = ggml_view_3d(c, a, a->ne[0], lt, a->ne[2], a->nb[1], a->nb[2], 0);
    ggml_tensor* img_a = ggml_view_3d(c, a, a->ne[0], li, a->ne[2], a->nb[1], a->nb[2], static_cast<size_t>(lt) * a->nb[1]);
    img = ggml_add(c, img, mt_unary(*this, "img_attn_proj", ctx, ggml_cont(c, img_a)));
    txt = ggml_add(c, txt, mt_unary(*this, "txt_attn_proj", ctx, ggml_cont(c, txt_a)));
    img = ggml_add(c, img, mt_child<SwiGLUMlp>(*this, "img_mlp")->forward(ctx, mt_unary(*this, "img_norm2", ctx, img)));
    txt = ggml_add(c, txt, mt_child<SwiGLUMlp>(*this, "txt_mlp")->forward(ctx, mt_unary(*this, "txt_norm2", ctx, txt)));
    return {img, txt};
}

FinalLayer::FinalLayer(int64_t hidden, int64_t out_width) {
    blocks["norm_final"] = std::make_shared<RMSNorm>(hidden, kMiniT2INormEps);
    blocks["linear"]     = std::make_shared<Linear>(hidden, out_width, true);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return mt_unary(*this, "linear", ctx, mt_unary(*this, "norm_final", ctx, x));
}

MMJiT::MMJiT(const MiniT2IConfig& config) : config(config) {
    const MiniT2IConfig& c = config;
    blocks["img_embedder"]    = std::make_shared<BottleneckPatchEmbed>(c.patch_size, c.in_channels, c.bottleneck_dim,
                                                                    c.hidden_size);
    blocks["txt_embedder"]    = std::make_shared<Linear>(c.txt_in_dim, c.txt_hidden_size, false);
    blocks["t_embedder"]      = std::make_shared<TimestepEmbedder>(c.cond_dim, 256);
    blocks["pooled_embedder"] = std::make_shared<Linear>(c.txt_in_dim, c.cond_dim, false);
    for (int64_t i = 0; i < c.txt_blocks; ++i) {
        blocks["txt_preamble_blocks." + std::to_string(i)] =
            std::make_shared<PlainTextTransformerBlock>(c.txt_hidden_size, c.num_heads, c.head_dim, c.mlp_ratio);
    }
    for (int64_t i = 0; i < c.double_blocks; ++i) {
        blocks["double_blocks." + std::to_string(i)] = std::make_shared<DoubleStreamDiTBlock>(
            c.hidden_size, c.txt_hidden_size, c.num_heads, c.head_dim, c.mlp_ratio);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.hidden_size, c.patch_size * c.patch_size * c.in_channels);
}

void MMJiT::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    const ggml_type type = catalogue_tensor_type(tensor_storage_map, prefix + "mask_token", GGML_TYPE_F32);
    params["mask_token"] = ggml_new_tensor_3d(ctx, type, config.txt_in_dim, 1, 1);
}

ggml_tensor* MMJiT::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                            ggml_tensor* pos_embed, ggml_tensor* txt_pe, ggml_tensor* joint_pe) {
    ggml_context* c = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], p = config.patch_size;
    if (mask != nullptr) {
        // Padding tokens become the learned mask token.
        ggml_tensor* m     = ggml_repeat(c, ggml_reshape_3d(c, mask, 1, mask->ne[0], mask->ne[1]), context);
        ggml_tensor* token = params["mask_token"];
        if (token->type != GGML_TYPE_F32) token = ggml_ext_cast_f32(c, ctx->backend, token);
        ggml_tensor* pad   = ggml_mul(c, ggml_repeat(c, token, context), ggml_scale_bias(c, m, -1.0f, 1.0f));
        context            = ggml_add(c, ggml_mul(c, context, m), pad);
    }
    ggml_tensor* img = mt_child<BottleneckPatchEmbed>(*this, "img_embedder")->forward(ctx, x);
    img              = ggml_add(c, img, pos_embed);
    ggml_tensor* txt = mt_unary(*this, "txt_embedder", ctx, context);

    for (int64_t i = 0; i < config.txt_blocks; ++i) {
        const std::string name = "txt_preamble_blocks." + std::to_string(i);
        txt = mt_child<PlainTextTransformerBlock>(*this, name)->forward(ctx, txt, txt_pe);
        sd::ggml_graph_cut::mark_graph_cut(txt, "minit2i." + name, "txt");
    }
    for (int64_t i = 0; i < config.double_blocks; ++i) {
        const std::string name = "double_blocks." + std::to_string(i);
        std::tie(img, txt)     = mt_child<DoubleStreamDiTBlock>(*this, name)->forward(ctx, img, txt, joint_pe);
        sd::ggml_graph_cut::mark_graph_cut(img, "minit2i." + name, "x");
        sd::ggml_graph_cut::mark_graph_cut(txt, "minit2i." + name, "txt");
    }
    // The head runs over text and picture, of which the picture part is kept. It works token by
    // token, so with a text of another width the picture tokens alone give that part.
    auto head        = mt_child<FinalLayer>(*this, "final_layer");
    ggml_tensor* out = nullptr;
    if (txt->ne[0] == img->ne[0]) {
        out = head->forward(ctx, ggml_concat(c, txt, img, 1));
        out = ggml_ext_slice(c, out, 1, txt->ne[1], txt->ne[1] + img->ne[1], true);
    } else {
        out = head->forward(ctx, img);
    }
    return dit_unpatchify(c, out, H / p, W / p, static_cast<int>(p), static_cast<int>(p), false);
}

MiniT2IRunner::MiniT2IRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                             const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config([&] {
          MiniT2IConfig c = detect_minit2i_config(tensor_storage_map, prefix);
          check_minit2i_config(c);
          return c;
      }()),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

MiniT2IRunner::~MiniT2IRunner() { free_position_cache(); }

void MiniT2IRunner::free_position_cache() {
    if (position_cache_buffer != nullptr) ggml_backend_buffer_free(position_cache_buffer);
    if (position_cache_ctx != nullptr) ggml_free(position_cache_ctx);
    position_cache_buffer = nullptr;
    position_cache_ctx    = nullptr;
    pos_embed = txt_pe = joint_pe = nullptr;
    cache_grid = cache_length = cache_hidden = cache_head_dim = -1;
}

void MiniT2IRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

void MiniT2IRunner::ensure_position_cache(int64_t g, int64_t length) {
    if (g == cache_grid && length == cache_length && config.hidden_size == cache_hidden &&
        config.head_dim == cache_head_dim && circular_pad_x == cache_circular_x && circular_pad_y == cache_circular_y &&
        pos_embed != nullptr && txt_pe != nullptr && joint_pe != nullptr) {
        return;
    }
    free_position_cache();
    const std::vector<float> pos = sincos_2d_table(config.hidden_size, g);
    std::vector<float> joint     = text_rotary_table(length, config.head_dim);
    const std::vector<float> txt = joint;
    const std::vector<float> grid = grid_rotary_table(g, config.head_dim, circular_pad_x, circular_pad_y);
    joint.insert(joint.end(), grid.begin(), grid.end());

    ggml_init_params ip{3 * ggml_tensor_overhead(), nullptr, true};
    position_cache_ctx = ggml_init(ip);
    GGML_ASSERT(position_cache_ctx != nullptr);
    const int64_t half = config.head_dim / 2;
    pos_embed = ggml_new_tensor_3d(position_cache_ctx, GGML_TYPE_F32, config.hidden_size, g * g, 1);
    txt_pe    = ggml_new_tensor_4d(position_cache_ctx, GGML_TYPE_F32, 2, 2, half, length);
    joint_pe  = ggml_new_tensor_4d(position_cache_ctx, GGML_TYPE_F32, 2, 2, half, length + g * g);
    ggml_set_name(pos_embed, "minit2i.pos_embed");
    ggml_set_name(txt_pe, "minit2i.txt_pe");
    ggml_set_name(joint_pe, "minit2i.joint_pe");
    position_cache_buffer = ggml_backend_alloc_ctx_tensors(position_cache_ctx, runtime_backend);
    GGML_ASSERT(position_cache_buffer != nullptr);
    ggml_backend_buffer_set_usage(position_cache_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_backend_tensor_set(pos_embed, pos.data(), 0, ggml_nbytes(pos_embed));
    ggml_backend_tensor_set(txt_pe, txt.data(), 0, ggml_nbytes(txt_pe));
    ggml_backend_tensor_set(joint_pe, joint.data(), 0, ggml_nbytes(joint_pe));
    ggml_backend_synchronize(runtime_backend);
    cache_grid       = g;
    cache_length     = length;
    cache_hidden     = config.hidden_size;
    cache_head_dim   = config.head_dim;
    cache_circular_x = circular_pad_x;
    cache_circular_y = circular_pad_y;
    ++cache_builds;
}

sd::Tensor<float> MiniT2IRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    GGML_ASSERT(diffusion_params.context != nullptr);
    const MiniT2IExtra* extra = &diffusion_extra<MiniT2IExtra>(diffusion_params);
    GGML_ASSERT(extra->mask != nullptr);
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, *diffusion_params.context,
                   *extra->mask);
}

sd::Tensor<float> MiniT2IRunner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>&,
                                         const sd::Tensor<float>& context, const sd::Tensor<float>& mask) {
    const auto& xs = x.shape();
    const auto& cs = context.shape();
    const int64_t W = xs.size() > 0 ? xs[0] : 0, H = xs.size() > 1 ? xs[1] : 0;
    const int64_t C = xs.size() > 2 ? xs[2] : 1, p = config.patch_size;
    auto refuse = [](const std::string& why) {
        LOG_ERROR("minit2i: %s", why.c_str());
        return sd::Tensor<float>();
    };
    const std::string size = std::to_string(W) + "x" + std::to_string(H);
    if (W != H) return refuse("MiniT2I draws square pictures only; " + size + " was asked");
    if (W < p || W % p != 0) {
        return refuse("the picture sides must be multiples of the " + std::to_string(p) + "-pixel patch; " + size +
                      " was asked");
    }
    if (C != config.in_channels) {
        return refuse("the picture has " + std::to_string(C) + " channels, the network takes " +
                      std::to_string(config.in_channels));
    }
    if (cs.empty() || cs[0] != config.txt_in_dim) {
        return refuse("the text context is " + std::to_string(cs.empty() ? 0 : cs[0]) +
                      " wide, the network takes " + std::to_string(config.txt_in_dim));
    }
    const int64_t length = cs.size() > 1 ? cs[1] : 1;
    if (mask.numel() != length * (cs.size() > 2 ? cs[2] : 1)) {
        return refuse("the text mask has " + std::to_string(mask.numel()) + " values for " + std::to_string(length) +
                      " text tokens");
    }
    auto builder = [&]() { return build_graph(x, context, mask); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* MiniT2IRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& context_tensor,
                                        const sd::Tensor<float>& mask_tensor) {
    ggml_cgraph* gf      = new_graph_custom(kMiniT2IGraphNodes);
    ggml_tensor* x       = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* context = make_input_tensor_f32(this, context_tensor);
    ggml_tensor* mask    = make_input_tensor_f32(this, mask_tensor);
    if (mask != nullptr) mask = ggml_reshape_2d(compute_ctx, mask, context->ne[1], context->ne[2]);
    ensure_position_cache(x->ne[1] / config.patch_size, context->ne[1]);
    GGMLRunnerContext rctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&rctx, x, context, mask, pos_embed, txt_pe, joint_pe));
    return gf;
}

}  // namespace MiniT2I
