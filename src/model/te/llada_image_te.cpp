#include "model/te/llada_image_te.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/base/log.h"
#include "model/common/block_numbers.h"
#include "model/common/block_private.h"
#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace LLaDAImageTE {

namespace {

template <typename T>
std::shared_ptr<T> child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

const TensorStorage* find(const String2TensorStorage& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// Extent i of the named tensor, or fallback when the file has no such tensor.
int64_t extent(const String2TensorStorage& map, const std::string& name, int i, int64_t fallback) {
    const TensorStorage* t = find(map, name);
    return t == nullptr ? fallback : t->ne[i];
}

// One more than the largest index N of the names "<head>N.", or fallback when there is none.
int64_t count_blocks(const String2TensorStorage& map, const std::string& head, int64_t fallback) {
    const int64_t n = count_named_blocks(map, {head, "", "LLaDA-Image encoder block", BlockLimit::kLLaDAImageTE});
    return n > 0 ? n : fallback;
}

void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

void require_heads(const std::string& who, int64_t width, int64_t heads) {
    require(width > 0 && width % heads == 0,
            who + ": width " + std::to_string(width) + " is not a multiple of its " + std::to_string(heads) + " heads");
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// Rank 1 to 5 and the given extent 0 (any when width is 0); logs what is wrong.
bool check_input(const std::string& who, const sd::Tensor<float>& x, int64_t width, const char* what) {
    if (x.dim() < 1 || x.dim() > 5 || x.numel() == 0) {
        LOG_ERROR("%s: the input needs 1 to 5 extents and some values, it has shape %s", who.c_str(),
                  shape_text(x.shape()).c_str());
        return false;
    }
    if (width > 0 && x.shape()[0] != width) {
        LOG_ERROR("%s: %s of width %lld expected, the input has shape %s", who.c_str(), what,
                  static_cast<long long>(width), shape_text(x.shape()).c_str());
        return false;
    }
    return true;
}

// The input as a 4-D graph tensor, a fifth extent folded into the fourth.
ggml_tensor* graph_input(ggml_context* ctx, const sd::Tensor<float>& x) {
    int64_t ne[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < x.shape().size(); ++i) ne[i < 4 ? i : 3] *= x.shape()[i];
    return ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
}

sd::Tensor<float> shaped(std::optional<sd::Tensor<float>> out, std::vector<int64_t> shape) {
    if (!out || out->empty()) return {};
    if (out->numel() != sd::numel(shape)) {
        LOG_ERROR("a result of %lld values does not fill the expected shape %s", static_cast<long long>(out->numel()),
                  shape_text(shape).c_str());
        return {};
    }
    out->reshape_(std::move(shape));
    return std::move(*out);
}

}  // namespace

// ---- configuration -------------------------------------------------------------------------------

QueryFormerConfig detect_query_former_config(const String2TensorStorage& map, const std::string& prefix) {
    QueryFormerConfig c;
    const std::string p = prefix + ".";
    c.hidden_size       = extent(map, p + "meta_queries", 0, c.hidden_size);
    c.num_queries       = extent(map, p + "meta_queries", 1, c.num_queries);
    c.num_blocks        = count_blocks(map, p + "query_blocks.", c.num_blocks);
    c.mlp_size          = extent(map, p + "query_blocks.0.mlp.fc1.weight", 1, c.mlp_size);
    require(c.num_queries > 0 && c.mlp_size > 0, prefix + ": empty query or feed-forward tensors");
    require_heads(prefix, c.hidden_size, c.num_heads);
    return c;
}

TextProjectionConfig detect_text_projection_config(const String2TensorStorage& map, const std::string& prefix) {
    TextProjectionConfig c;
    const std::string p = prefix + ".";
    c.hidden_size       = extent(map, p + "layers.0.self_attn.q_proj.weight", 0, c.hidden_size);
    c.mlp_size          = extent(map, p + "layers.0.mlp.fc1.weight", 1, c.mlp_size);
    c.num_layers        = count_blocks(map, p + "layers.", c.num_layers);
    c.output_size       = extent(map, p + "projector.weight", 1, c.output_size);
    require(c.mlp_size > 0 && c.output_size > 0, prefix + ": empty feed-forward or projector tensors");
    require_heads(prefix, c.hidden_size, c.num_heads);
    return c;
}

SigVQConfig detect_sigvq_config(const String2TensorStorage& map, const std::string& prefix) {
    SigVQConfig c;
    const std::string p = prefix + ".";
    if (const TensorStorage* w = find(map, p + "visual.patch_embed.proj.weight")) {
        require(w->n_dims == 4 && w->ne[0] == w->ne[1] && w->ne[0] > 0 && w->ne[0] <= 1024,
                prefix + ": the patch embedding needs a square kernel [p, p, channels, width]");
        c.patch_size  = static_cast<int32_t>(w->ne[0]);
        c.in_channels = w->ne[2];
        c.hidden_size = w->ne[3];
    }
    if (const TensorStorage* t = find(map, p + "visual.embeddings.position_embedding.weight")) {
        const int64_t side = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(t->ne[1]))));
        require(side > 0 && side * side == t->ne[1],
                prefix + ": the position table has " + std::to_string(t->ne[1]) + " rows, not a square grid");
        require(t->ne[0] == c.hidden_size, prefix + ": the position table's width differs from the patch width");
        c.image_size = side * c.patch_size;
    }
    c.mlp_size   = extent(map, p + "visual.blocks.0.mlp.fc1.weight", 1, c.mlp_size);
    c.num_blocks = count_blocks(map, p + "visual.blocks.", c.num_blocks);
    c.code_dim   = extent(map, p + "vqmodel.quantize.embedding.weight", 0, c.code_dim);
    c.num_codes  = extent(map, p + "vqmodel.quantize.embedding.weight", 1, c.num_codes);
    c.prior_dim  = extent(map, p + "prior_token_embedding.weight", 0, c.prior_dim);
    require(extent(map, p + "prior_token_embedding.weight", 1, c.num_codes) == c.num_codes,
            prefix + ": the prior embedding and the codebook hold different numbers of codes");
    require(c.in_channels > 0 && c.mlp_size > 0 && c.code_dim > 0 && c.num_codes > 0 && c.prior_dim > 0,
            prefix + ": empty tensors");
    require_heads(prefix, c.hidden_size, c.num_heads);
    return c;
}

PositionInterpolation interpolate_positions(int64_t grid, int64_t rows, int64_t cols) {
    PositionInterpolation out;
    if (grid < 1 || rows < 1 || cols < 1) return out;
    for (auto& v : out.index) v.reserve(static_cast<size_t>(rows * cols));
    for (auto& v : out.weight) v.reserve(static_cast<size_t>(rows * cols));
    auto clamp = [grid](int64_t v) { return std::min(std::max<int64_t>(v, 0), grid - 1); };
    const double G = static_cast<double>(grid);
    for (int64_t i = 0; i < rows; ++i) {
        const double sy   = (static_cast<double>(i) + 0.5) * G / static_cast<double>(rows) - 0.5;
        const double y0   = std::floor(sy);
        const double fy   = sy - y0;
        const int64_t ra  = clamp(static_cast<int64_t>(y0));
        const int64_t rb  = clamp(static_cast<int64_t>(y0) + 1);
        for (int64_t j = 0; j < cols; ++j) {
            const double sx  = (static_cast<double>(j) + 0.5) * G / static_cast<double>(cols) - 0.5;
            const double x0  = std::floor(sx);
            const double fx  = sx - x0;
            const int64_t ca = clamp(static_cast<int64_t>(x0));
            const int64_t cb = clamp(static_cast<int64_t>(x0) + 1);
            const int64_t at[4] = {ra * grid + ca, ra * grid + cb, rb * grid + ca, rb * grid + cb};
            const double w[4]   = {(1 - fy) * (1 - fx), (1 - fy) * fx, fy * (1 - fx), fy * fx};
            for (int k = 0; k < 4; ++k) {
                out.index[k].push_back(static_cast<int32_t>(at[k]));
                out.weight[k].push_back(static_cast<float>(w[k]));
            }
        }
    }
    return out;
}

// ---- query former --------------------------------------------------------------------------------

QueryAttention::QueryAttention(int64_t hidden, int64_t heads) : hidden(hidden), heads(heads) {
    blocks["out_proj"] = std::make_shared<Linear>(hidden, hidden, true);
}

void QueryAttention::init_params(ggml_context* ctx, const String2TensorStorage& map, std::string p) {
    prefix                = p;
    const ggml_type wtype = block_detail::fitting_type(
        catalogue_tensor_type(map, p + "in_proj_weight", GGML_TYPE_F32), hidden, GGML_TYPE_F32);
    params["in_proj_weight"] = ggml_new_tensor_2d(ctx, wtype, hidden, 3 * hidden);
    params["in_proj_bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3 * hidden);
}

ggml_tensor* QueryAttention::forward(GGMLRunnerContext* rctx, ggml_tensor* q, ggml_tensor* kv) {
    ggml_context* ctx = rctx->ctx;
    ggml_tensor* w    = block_detail::patched(rctx, params["in_proj_weight"], prefix + "in_proj_weight");
    ggml_tensor* b    = block_detail::patched(rctx, params["in_proj_bias"], prefix + "in_proj_bias");
    // Rows 0..h-1 of the fused projection give the queries, h..2h-1 the keys, 2h..3h-1 the values.
    auto project = [&](ggml_tensor* x, int64_t part) {
        ggml_tensor* wp = ggml_view_2d(ctx, w, hidden, hidden, w->nb[1], static_cast<size_t>(part * hidden) * w->nb[1]);
        ggml_tensor* bp = ggml_view_1d(ctx, b, hidden, static_cast<size_t>(part * hidden) * b->nb[0]);
        return ggml_add(ctx, ggml_mul_mat(ctx, wp, x), bp);
    };
    ggml_tensor* Q = project(q, 0);
    ggml_tensor* K = project(kv, 1);
    ggml_tensor* V = project(kv, 2);
    ggml_tensor* a = ggml_ext_attention_ext(rctx, Q, K, V, heads, nullptr, false, rctx->use_flash_attention, 1.0f);
    return child<Linear>(*this, "out_proj")->forward(rctx, a);
}

QueryFormerBlock::QueryFormerBlock(const QueryFormerConfig& c) {
    blocks["norm_q"]     = std::make_shared<LayerNorm>(c.hidden_size, c.eps, false, false);
    blocks["norm_k"]     = std::make_shared<LayerNorm>(c.hidden_size, c.eps, false, false);
    blocks["cross_attn"] = std::make_shared<QueryAttention>(c.hidden_size, c.num_heads);
    blocks["norm1"]      = std::make_shared<LayerNorm>(c.hidden_size, c.eps, false, false);
    blocks["mlp.fc1"]    = std::make_shared<Linear>(c.hidden_size, c.mlp_size, true);
    blocks["mlp.fc2"]    = std::make_shared<Linear>(c.mlp_size, c.hidden_size, true);
}

ggml_tensor* QueryFormerBlock::forward(GGMLRunnerContext* rctx, ggml_tensor* x, ggml_tensor* context) {
    ggml_context* ctx = rctx->ctx;
    // Both residuals add to the normalised values, not to the block input.
    ggml_tensor* q  = child<LayerNorm>(*this, "norm_q")->forward(rctx, x);
    ggml_tensor* kv = child<LayerNorm>(*this, "norm_k")->forward(rctx, context);
    ggml_tensor* e  = ggml_add(ctx, q, child<QueryAttention>(*this, "cross_attn")->forward(rctx, q, kv));
    ggml_tensor* f  = child<LayerNorm>(*this, "norm1")->forward(rctx, e);
    ggml_tensor* m  = child<Linear>(*this, "mlp.fc1")->forward(rctx, f);
    m               = child<Linear>(*this, "mlp.fc2")->forward(rctx, ggml_gelu(ctx, m));
    return ggml_add(ctx, f, m);
}

QueryFormerModel::QueryFormerModel(const QueryFormerConfig& c) : config(c) {
    for (int64_t i = 0; i < c.num_blocks; ++i) {
        blocks["query_blocks." + std::to_string(i)] = std::make_shared<QueryFormerBlock>(c);
    }
}

void QueryFormerModel::init_params(ggml_context* ctx, const String2TensorStorage&, std::string p) {
    prefix                 = p;
    params["meta_queries"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.hidden_size, config.num_queries);
}

ggml_tensor* QueryFormerModel::forward(GGMLRunnerContext* rctx, ggml_tensor* context) {
    ggml_context* ctx = rctx->ctx;
    ggml_tensor* x    = block_detail::patched(rctx, params["meta_queries"], prefix + "meta_queries");
    x                 = ggml_reshape_3d(ctx, x, config.hidden_size, config.num_queries, 1);
    if (context->ne[2] > 1) {
        x = ggml_repeat(ctx, x, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], context->ne[2]));
    }
    for (int64_t i = 0; i < config.num_blocks; ++i) {
        x = child<QueryFormerBlock>(*this, "query_blocks." + std::to_string(i))->forward(rctx, x, context);
    }
    return x;
}

// ---- text projection -----------------------------------------------------------------------------

TextProjectionAttention::TextProjectionAttention(int64_t hidden, int64_t heads, float eps)
    : hidden(hidden), heads(heads), eps(eps) {
    for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        blocks[n] = std::make_shared<Linear>(hidden, hidden, true);
    }
    blocks["q_norm"] = std::make_shared<RMSNorm>(hidden / heads, eps, false);
    blocks["k_norm"] = std::make_shared<RMSNorm>(hidden / heads, eps, false);
}

ggml_tensor* TextProjectionAttention::forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
    ggml_context* ctx = rctx->ctx;
    const int64_t d = hidden / heads, L = x->ne[1], B = x->ne[2];
    auto per_head_norm = [&](ggml_tensor* t, const char* norm) {
        t = ggml_reshape_4d(ctx, t, d, heads, L, B);
        t = child<RMSNorm>(*this, norm)->forward(rctx, t);
        return ggml_reshape_3d(ctx, t, hidden, L, B);
    };
    ggml_tensor* q = per_head_norm(child<Linear>(*this, "q_proj")->forward(rctx, x), "q_norm");
    ggml_tensor* k = per_head_norm(child<Linear>(*this, "k_proj")->forward(rctx, x), "k_norm");
    ggml_tensor* v = child<Linear>(*this, "v_proj")->forward(rctx, x);
    ggml_tensor* a = ggml_ext_attention_ext(rctx, q, k, v, heads, nullptr, false, rctx->use_flash_attention, 1.0f);
    return child<Linear>(*this, "out_proj")->forward(rctx, a);
}

TextProjectionBlock::TextProjectionBlock(const TextProjectionConfig& c) {
    blocks["self_attn"]   = std::make_shared<TextProjectionAttention>(c.hidden_size, c.num_heads, c.eps);
    blocks["layer_norm1"] = std::make_shared<RMSNorm>(c.hidden_size, c.eps, false);
    blocks["layer_norm2"] = std::make_shared<RMSNorm>(c.hidden_size, c.eps, false);
    blocks["mlp.fc1"]     = std::make_shared<Linear>(c.hidden_size, c.mlp_size, true);
    blocks["mlp.fc2"]     = std::make_shared<Linear>(c.mlp_size, c.hidden_size, true);
}

ggml_tensor* TextProjectionBlock::forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
    ggml_context* ctx = rctx->ctx;
    ggml_tensor* h    = child<RMSNorm>(*this, "layer_norm1")->forward(rctx, x);
    x                 = ggml_add(ctx, x, child<TextProjectionAttention>(*this, "self_attn")->forward(rctx, h));
    h                 = child<RMSNorm>(*this, "layer_norm2")->forward(rctx, x);
    h                 = child<Linear>(*this, "mlp.fc1")->forward(rctx, h);
    h                 = child<Linear>(*this, "mlp.fc2")->forward(rctx, ggml_gelu(ctx, h));
    return ggml_add(ctx, x, h);
}

TextProjectionModel::TextProjectionModel(const TextProjectionConfig& c) : config(c) {
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<TextProjectionBlock>(c);
    }
    blocks["projector"] = std::make_shared<Linear>(c.hidden_size, c.output_size, true);
}

ggml_tensor* TextProjectionModel::forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
    for (int64_t i = 0; i < config.num_layers; ++i) {
        x = child<TextProjectionBlock>(*this, "layers." + std::to_string(i))->forward(rctx, x);
    }
    return child<Linear>(*this, "projector")->forward(rctx, x);
}

// ---- SigVQ ---------------------------------------------------------------------------------------

SigVQAttention::SigVQAttention(int64_t hidden, int64_t heads) : heads(heads) {
    blocks["qkv"]  = std::make_shared<Linear>(hidden, 3 * hidden, true);
    blocks["proj"] = std::make_shared<Linear>(hidden, hidden, true);
}

ggml_tensor* SigVQAttention::forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
    ggml_tensor* qkv = child<Linear>(*this, "qkv")->forward(rctx, x);
    auto parts       = ggml_ext_chunk(rctx->ctx, qkv, 3, 0, true);
    ggml_tensor* a   = ggml_ext_attention_ext(rctx, parts[0], parts[1], parts[2], heads, nullptr, false,
                                              rctx->use_flash_attention, 1.0f);
    return child<Linear>(*this, "proj")->forward(rctx, a);
}

SigVQBlock::SigVQBlock(const SigVQConfig& c) {
    blocks["norm1"]   = std::make_shared<LayerNorm>(c.hidden_size, c.eps, true, true);
    blocks["norm2"]   = std::make_shared<LayerNorm>(c.hidden_size, c.eps, true, true);
    blocks["attn"]    = std::make_shared<SigVQAttention>(c.hidden_size, c.num_heads);
    blocks["mlp.fc1"] = std::make_shared<Linear>(c.hidden_size, c.mlp_size, true);
    blocks["mlp.fc2"] = std::make_shared<Linear>(c.mlp_size, c.hidden_size, true);
}

ggml_tensor* SigVQBlock::forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
    ggml_context* ctx = rctx->ctx;
    ggml_tensor* h    = child<LayerNorm>(*this, "norm1")->forward(rctx, x);
    x                 = ggml_add(ctx, x, child<SigVQAttention>(*this, "attn")->forward(rctx, h));
    h                 = child<LayerNorm>(*this, "norm2")->forward(rctx, x);
    h                 = child<Linear>(*this, "mlp.fc1")->forward(rctx, h);
    h                 = child<Linear>(*this, "mlp.fc2")->forward(rctx, ggml_gelu_erf(ctx, h));
    return ggml_add(ctx, x, h);
}

SigVQModel::SigVQModel(const SigVQConfig& c) : config(c) {
    blocks["visual.patch_embed.proj"] = std::make_shared<Conv2d>(
        c.in_channels, c.hidden_size, std::pair<int, int>{c.patch_size, c.patch_size},
        std::pair<int, int>{c.patch_size, c.patch_size}, std::pair<int, int>{0, 0}, std::pair<int, int>{1, 1}, true);
    for (int64_t i = 0; i < c.num_blocks; ++i) {
        blocks["visual.blocks." + std::to_string(i)] = std::make_shared<SigVQBlock>(c);
    }
    blocks["vqmodel.quant_conv"] = std::make_shared<Conv2d>(c.hidden_size, c.code_dim, std::pair<int, int>{1, 1});
    blocks["prior_projector.net.0.proj"] = std::make_shared<Linear>(c.prior_dim, c.prior_dim, true);
    blocks["prior_projector.net.2"]      = std::make_shared<Linear>(c.prior_dim, c.prior_dim, true);
}

void SigVQModel::init_params(ggml_context* ctx, const String2TensorStorage&, std::string p) {
    prefix             = p;
    const int64_t grid = config.grid_side();
    params["visual.embeddings.position_embedding.weight"] =
        ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.hidden_size, grid * grid);
    params["vqmodel.quantize.embedding.weight"] =
        ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.code_dim, config.num_codes);
    params["prior_token_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.prior_dim, config.num_codes);
}

ggml_tensor* SigVQModel::features(GGMLRunnerContext* rctx, ggml_tensor* picture, ggml_tensor* const index[4],
                                  ggml_tensor* const weight[4]) {
    ggml_context* ctx = rctx->ctx;
    const int64_t h   = config.hidden_size;

    // Patches, one token per patch in row-major order of the patch grid. The patch columns stay in
    // single precision (the convolution route would round the picture to 16 bits).
    auto embed      = child<Conv2d>(*this, "visual.patch_embed.proj");
    ggml_tensor* pw = block_detail::patched(rctx, embed->params["weight"], embed->prefix + "weight");
    ggml_tensor* pb = block_detail::patched(rctx, embed->params["bias"], embed->prefix + "bias");
    const int p     = config.patch_size;
    ggml_tensor* im = ggml_im2col(ctx, pw, picture, p, p, 0, 0, 1, 1, true, GGML_TYPE_F32);  // [p*p*C, W', H', B]
    const int64_t g = im->ne[1] * im->ne[2], B = im->ne[3];
    ggml_tensor* t  = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, pw, im->ne[0], h), ggml_reshape_2d(ctx, im, im->ne[0], g * B));
    t               = ggml_reshape_3d(ctx, ggml_add(ctx, t, pb), h, g, B);  // [h, g, B]

    // Learned positions resampled onto the patch grid: four weighted row gathers.
    ggml_tensor* table = block_detail::patched(rctx, params["visual.embeddings.position_embedding.weight"],
                                               prefix + "visual.embeddings.position_embedding.weight");
    ggml_tensor* pos   = nullptr;
    for (int k = 0; k < 4; ++k) {
        ggml_tensor* corner = ggml_mul(ctx, ggml_get_rows(ctx, table, index[k]), weight[k]);
        pos                 = pos == nullptr ? corner : ggml_add(ctx, pos, corner);
    }
    t = ggml_add(ctx, t, pos);

    for (int64_t i = 0; i < config.num_blocks; ++i) {
        t = child<SigVQBlock>(*this, "visual.blocks." + std::to_string(i))->forward(rctx, t);
    }

    // A 1 x 1 convolution over a row of tokens is a product with the flattened kernel.
    auto quant      = child<Conv2d>(*this, "vqmodel.quant_conv");
    ggml_tensor* qw = block_detail::patched(rctx, quant->params["weight"], quant->prefix + "weight");
    ggml_tensor* qb = block_detail::patched(rctx, quant->params["bias"], quant->prefix + "bias");
    ggml_tensor* z  = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, qw, h, config.code_dim), t);
    return ggml_add(ctx, z, qb);  // [code_dim, g, B]
}

ggml_tensor* SigVQModel::forward(GGMLRunnerContext* rctx, ggml_tensor* picture, ggml_tensor* const index[4],
                                 ggml_tensor* const weight[4]) {
    ggml_context* ctx = rctx->ctx;
    ggml_tensor* z    = features(rctx, picture, index, weight);
    const int64_t g = z->ne[1], B = z->ne[2];

    // Nearest code by cosine similarity.
    ggml_tensor* codebook = block_detail::patched(rctx, params["vqmodel.quantize.embedding.weight"],
                                                  prefix + "vqmodel.quantize.embedding.weight");
    ggml_tensor* cn       = ggml_l2_norm(ctx, codebook, 1e-12f);
    ggml_tensor* zn       = ggml_l2_norm(ctx, ggml_reshape_2d(ctx, z, config.code_dim, g * B), 1e-12f);
    ggml_tensor* codes    = ggml_argmax(ctx, ggml_mul_mat(ctx, cn, zn));  // [g * B]

    ggml_tensor* prior = block_detail::patched(rctx, params["prior_token_embedding.weight"],
                                               prefix + "prior_token_embedding.weight");
    ggml_tensor* e     = ggml_get_rows(ctx, prior, codes);  // [prior, g * B]
    e                  = child<Linear>(*this, "prior_projector.net.0.proj")->forward(rctx, e);
    e                  = child<Linear>(*this, "prior_projector.net.2")->forward(rctx, ggml_silu(ctx, e));
    return ggml_reshape_3d(ctx, e, config.prior_dim, g, B);
}

// ---- runners -------------------------------------------------------------------------------------

QueryFormerRunner::QueryFormerRunner(ggml_backend_t backend, const String2TensorStorage& map, const std::string& prefix,
                                     const std::shared_ptr<DeviceResidencyManager>& manager)
    : GGMLRunner(backend, manager), config(detect_query_former_config(map, prefix)), prefix(prefix) {
    model = std::make_unique<QueryFormerModel>(config);
    model->init(params_ctx, map, prefix);
}

void QueryFormerRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model->collect_param_tensors(tensors, prefix);
}

sd::Tensor<float> QueryFormerRunner::compute(int n_threads, const sd::Tensor<float>& input) {
    if (!check_input(describe(), input, config.hidden_size, "token embeddings")) return {};
    std::vector<int64_t> shape = input.shape();
    if (shape.size() < 2) shape.push_back(1);
    auto builder = [&]() {
        ggml_cgraph* gf = new_graph_custom(16384);
        ggml_tensor* x  = graph_input(compute_ctx, input);
        set_backend_tensor_data(x, input.data());
        GGMLRunnerContext rctx = get_context(gf);
        x                      = ggml_reshape_3d(compute_ctx, x, x->ne[0], x->ne[1], x->ne[2] * x->ne[3]);
        ggml_build_forward_expand(gf, model->forward(&rctx, x));
        return gf;
    };
    shape[0] = config.hidden_size;
    shape[1] = config.num_queries;
    return shaped(GGMLRunner::compute(builder, n_threads, true), shape);
}

TextProjectionRunner::TextProjectionRunner(ggml_backend_t backend, const String2TensorStorage& map,
                                           const std::string& prefix,
                                           const std::shared_ptr<DeviceResidencyManager>& manager)
    : GGMLRunner(backend, manager), config(detect_text_projection_config(map, prefix)), prefix(prefix) {
    model = std::make_unique<TextProjectionModel>(config);
    model->init(params_ctx, map, prefix);
}

void TextProjectionRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model->collect_param_tensors(tensors, prefix);
}

sd::Tensor<float> TextProjectionRunner::compute(int n_threads, const sd::Tensor<float>& input) {
    if (!check_input(describe(), input, config.hidden_size, "hidden states")) return {};
    auto builder = [&]() {
        ggml_cgraph* gf = new_graph_custom(16384);
        ggml_tensor* x  = graph_input(compute_ctx, input);
        set_backend_tensor_data(x, input.data());
        GGMLRunnerContext rctx = get_context(gf);
        x                      = ggml_reshape_3d(compute_ctx, x, x->ne[0], x->ne[1], x->ne[2] * x->ne[3]);
        ggml_build_forward_expand(gf, model->forward(&rctx, x));
        return gf;
    };
    std::vector<int64_t> shape = input.shape();
    shape[0]                   = config.output_size;
    return shaped(GGMLRunner::compute(builder, n_threads, true), shape);
}

SigVQRunner::SigVQRunner(ggml_backend_t backend, const String2TensorStorage& map, const std::string& prefix,
                         const std::shared_ptr<DeviceResidencyManager>& manager)
    : GGMLRunner(backend, manager), config(detect_sigvq_config(map, prefix)), prefix(prefix) {
    model = std::make_unique<SigVQModel>(config);
    model->init(params_ctx, map, prefix);
}

void SigVQRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model->collect_param_tensors(tensors, prefix);
}

sd::Tensor<float> SigVQRunner::compute(int n_threads, const sd::Tensor<float>& input) { return run(n_threads, input, false); }

sd::Tensor<float> SigVQRunner::compute_features(int n_threads, const sd::Tensor<float>& input) {
    return run(n_threads, input, true);
}

sd::Tensor<float> SigVQRunner::run(int n_threads, const sd::Tensor<float>& input, bool features_only) {
    if (!check_input(describe(), input, 0, "picture")) return {};
    const auto& s          = input.shape();
    const int64_t channels = s.size() >= 3 ? s[2] : 1;
    const int64_t cols     = s[0] / config.patch_size;
    const int64_t rows     = s.size() >= 2 ? s[1] / config.patch_size : 0;
    if (channels != config.in_channels || cols < 1 || rows < 1) {
        LOG_ERROR("%s: a picture [W, H, %lld, B] of at least %d x %d pixels expected, the input has shape %s",
                  describe().c_str(), static_cast<long long>(config.in_channels), config.patch_size, config.patch_size,
                  shape_text(s).c_str());
        return {};
    }
    int64_t batch = 1;
    for (size_t i = 3; i < s.size(); ++i) batch *= s[i];
    positions = interpolate_positions(config.grid_side(), rows, cols);
    auto builder = [&]() {
        ggml_cgraph* gf = new_graph_custom(16384);
        ggml_tensor* x  = graph_input(compute_ctx, input);
        set_backend_tensor_data(x, input.data());
        ggml_tensor* index[4];
        ggml_tensor* weight[4];
        for (int k = 0; k < 4; ++k) {
            index[k]  = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, rows * cols);
            weight[k] = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, 1, rows * cols);
            set_backend_tensor_data(index[k], positions.index[k].data());
            set_backend_tensor_data(weight[k], positions.weight[k].data());
        }
        GGMLRunnerContext rctx = get_context(gf);
        ggml_build_forward_expand(gf, features_only ? model->features(&rctx, x, index, weight)
                                                    : model->forward(&rctx, x, index, weight));
        return gf;
    };
    return shaped(GGMLRunner::compute(builder, n_threads, true),
                  {features_only ? config.code_dim : config.prior_dim, rows * cols, batch});
}

}  // namespace LLaDAImageTE
