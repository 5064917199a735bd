#include "model/diffusion/pixart.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/conv.h"
#include "model/common/dit.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace PixArt {

namespace {


std::shared_ptr<UnaryBlock> unary_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

// A modulation table [h, rows] in the catalogue's type when that type can hold rows of h values.
ggml_tensor* new_table(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, const std::string& name,
                       int64_t h, int64_t rows) {
    ggml_type type      = catalogue_tensor_type(tensor_storage_map, name, GGML_TYPE_F32);
    const int64_t block = ggml_blck_size(type);
    if (block <= 0 || h % block != 0) type = GGML_TYPE_F32;
    return ggml_new_tensor_2d(ctx, type, h, rows);
}

ggml_tensor* table_f32(GGMLRunnerContext* ctx, ggml_tensor* table) {
    return table->type == GGML_TYPE_F32 ? table : ggml_ext_cast_f32(ctx->ctx, ctx->backend, table);
}

ggml_tensor* modulate(ggml_context* g, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_add(g, ggml_add(g, x, ggml_mul(g, x, scale)), shift);
}

// table [h, k] + t [k·h, 1] as k pieces [h, 1, 1].
std::vector<ggml_tensor*> modulation(GGMLRunnerContext* ctx, ggml_tensor* table, ggml_tensor* t, int64_t h, int k) {
    ggml_context* g = ctx->ctx;
    ggml_tensor* m  = ggml_add(g, ggml_reshape_3d(g, table_f32(ctx, table), h, k, 1),
                               ggml_reshape_3d(g, ggml_ext_cont(g, t), h, t->ne[0] / h, 1));
    m               = ggml_reshape_2d(g, ggml_cont(g, m), h * k, 1);
    std::vector<ggml_tensor*> out = ggml_ext_chunk(g, m, k, 0, true);
    for (auto& piece : out) piece = ggml_reshape_3d(g, piece, h, 1, 1);
    return out;
}


}  // namespace

PixArtConfig detect_pixart_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    PixArtConfig c;
    const TensorStorageLookup lookup{tensor_storage_map, prefix};
    if (const TensorStorage* ts = find_prefixed_tensor_storage(lookup, "x_embedder.proj.weight")) {
        c.in_channels = ts->ne[2];
        c.hidden_size = ts->ne[3];
        c.patch_size  = ts->ne[0];
    }
    if (const TensorStorage* ts = find_prefixed_tensor_storage(lookup, "final_layer.linear.weight")) {
        const int64_t p2 = c.patch_size * c.patch_size;
        if (p2 > 0) c.out_channels = ts->ne[1] / p2;
    }
    if (const TensorStorage* ts = find_prefixed_tensor_storage(lookup, "y_embedder.y_proj.fc1.weight")) {
        c.caption_channels = ts->ne[0];
    }
    if (const TensorStorage* ts = find_prefixed_tensor_storage(lookup, "blocks.0.cross_attn.kv_linear.weight")) {
        c.context_dim = ts->ne[0];
    }
    if (const TensorStorage* ts = find_prefixed_tensor_storage(lookup, "blocks.0.mlp.fc1.weight")) {
        c.mlp_hidden = ts->ne[1];
    }
    if (find_prefixed_tensor_storage(lookup, "csize_embedder.mlp.0.weight") != nullptr) {
        LOG_WARN("pixart: resolution/aspect-ratio micro conditions are not supported; output may differ from the "
                 "reference");
    }
    const int64_t count =
        count_named_blocks(tensor_storage_map, {prefix + ".blocks.", "", "PixArt block", BlockLimit::kPixArt});
    if (count > 0) {
        c.layers = static_cast<int32_t>(count);
        LOG_DEBUG("pixart: layers = %d, hidden_size = %lld", c.layers, (long long)c.hidden_size);
    }
    return c;
}

void apply_pixart_model_args(PixArtConfig& config, const std::string& model_args) {
    for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
        bool ok = true;
        if (key == "pixart_pos_embed_base_size") {
            int v = 0;
            ok    = parse_strict_int(value, v);
            if (ok) config.pos_embed_base_size = v;
        } else if (key == "pixart_interpolation_scale") {
            float v = 0.0f;
            ok      = parse_strict_float(value, v);
            if (ok) config.interpolation_scale = v;
        } else {
            continue;
        }
        if (!ok) LOG_WARN("ignoring invalid PixArt model arg '%s=%s'", key.c_str(), value.c_str());
    }
}

std::vector<float> pixart_pos_embed(const PixArtConfig& config, int64_t gw, int64_t gh) {
    const int64_t h = config.hidden_size;
    std::vector<float> table(static_cast<size_t>(gw * gh * h), 0.0f);
    if (gw <= 0 || gh <= 0 || h <= 3) return table;
    const int64_t q    = h / 4;
    const float base   = static_cast<float>(config.pos_embed_base_size);
    const float scale  = config.interpolation_scale;
    std::vector<float> omega(static_cast<size_t>(q));
    for (int64_t k = 0; k < q; ++k) {
        omega[k] = static_cast<float>(1.0 / std::pow(10000.0, static_cast<double>(k) / static_cast<double>(q)));
    }
    for (int64_t i = 0; i < gh; ++i) {
        const float r = static_cast<float>(i) / (static_cast<float>(gh) / base) / scale;
        for (int64_t j = 0; j < gw; ++j) {
            const float c = static_cast<float>(j) / (static_cast<float>(gw) / base) / scale;
            float* row    = table.data() + (i * gw + j) * h;
            for (int64_t k = 0; k < q; ++k) {
                row[k]         = std::sin(c * omega[k]);
                row[q + k]     = std::cos(c * omega[k]);
                row[2 * q + k] = std::sin(r * omega[k]);
                row[3 * q + k] = std::cos(r * omega[k]);
            }
        }
    }
    return table;
}

PixArtTimestepEmbedding::PixArtTimestepEmbedding(int64_t hidden_size) {
    blocks["mlp.0"] = std::make_shared<Linear>(256, hidden_size);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden_size, hidden_size);
}

ggml_tensor* PixArtTimestepEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* t_freq) {
    ggml_tensor* x = unary_child(*this, "mlp.0")->forward(ctx, t_freq);
    x              = ggml_silu_inplace(ctx->ctx, x);
    return unary_child(*this, "mlp.2")->forward(ctx, x);
}

PixArtAttention::PixArtAttention(int64_t dim, int64_t num_heads, bool self_attention, int64_t kv_dim)
    : num_heads(num_heads), self_attention(self_attention) {
    if (self_attention) {
        blocks["qkv"] = std::make_shared<Linear>(dim, 3 * dim);
    } else {
        blocks["q_linear"]  = std::make_shared<Linear>(dim, dim);
        blocks["kv_linear"] = std::make_shared<Linear>(kv_dim, 2 * dim);
    }
    blocks["proj"] = std::make_shared<Linear>(dim, dim);
}

ggml_tensor* PixArtAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* kv, ggml_tensor* mask) {
    ggml_context* g = ctx->ctx;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
    if (self_attention) {
        auto qkv = ggml_ext_chunk(g, unary_child(*this, "qkv")->forward(ctx, x), 3, 0, true);
        q = qkv[0], k = qkv[1], v = qkv[2];
        mask = nullptr;
    } else {
        q       = unary_child(*this, "q_linear")->forward(ctx, x);
        auto kv2 = ggml_ext_chunk(g, unary_child(*this, "kv_linear")->forward(ctx, kv), 2, 0, true);
        k = kv2[0], v = kv2[1];
    }
    ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, false, ctx->use_flash_attention, 1.0f);
    return unary_child(*this, "proj")->forward(ctx, o);
}

PixArtBlock::PixArtBlock(int64_t hidden_size, int64_t num_heads, int64_t context_dim, int64_t mlp_hidden)
    : hidden_size(hidden_size) {
    blocks["attn"]       = std::make_shared<PixArtAttention>(hidden_size, num_heads, true, hidden_size);
    blocks["cross_attn"] = std::make_shared<PixArtAttention>(hidden_size, num_heads, false, context_dim);
    blocks["mlp.fc1"]    = std::make_shared<Linear>(hidden_size, mlp_hidden);
    blocks["mlp.fc2"]    = std::make_shared<Linear>(mlp_hidden, hidden_size);
}

void PixArtBlock::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    params["scale_shift_table"] = new_table(ctx, tensor_storage_map, prefix + "scale_shift_table", hidden_size, 6);
}

ggml_tensor* PixArtBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t0, ggml_tensor* y,
                                  ggml_tensor* mask) {
    ggml_context* g = ctx->ctx;
    auto m          = modulation(ctx, params["scale_shift_table"], t0, hidden_size, 6);
    auto attn       = std::static_pointer_cast<PixArtAttention>(blocks.at("attn"));
    auto cross      = std::static_pointer_cast<PixArtAttention>(blocks.at("cross_attn"));
    ggml_tensor* a  = modulate(g, ggml_norm(g, x, 1e-6f), m[0], m[1]);
    x               = ggml_add(g, x, ggml_mul(g, attn->forward(ctx, a, a, nullptr), m[2]));
    x               = ggml_add(g, x, cross->forward(ctx, x, y, mask));
    ggml_tensor* h  = modulate(g, ggml_norm(g, x, 1e-6f), m[3], m[4]);
    h               = unary_child(*this, "mlp.fc1")->forward(ctx, h);
    h               = ggml_ext_gelu(g, h, true);
    h               = unary_child(*this, "mlp.fc2")->forward(ctx, h);
    return ggml_add(g, x, ggml_mul(g, h, m[5]));
}

PixArtModel::PixArtModel(const PixArtConfig& cfg) : config(cfg) {
    const int64_t h = config.hidden_size;
    const int p     = static_cast<int>(config.patch_size);
    if (p < 1 || config.num_heads < 1 || h % config.num_heads != 0) {
        throw std::invalid_argument("pixart: a width of " + std::to_string(h) + " does not split into " +
                                    std::to_string(config.num_heads) + " heads, or the patch size " +
                                    std::to_string(config.patch_size) + " is not positive");
    }
    blocks["x_embedder.proj"] = std::make_shared<Conv2d>(config.in_channels, h, std::pair<int, int>{p, p},
                                                         std::pair<int, int>{p, p}, std::pair<int, int>{0, 0},
                                                         std::pair<int, int>{1, 1}, true);
    blocks["t_embedder"]            = std::make_shared<PixArtTimestepEmbedding>(h);
    blocks["t_block.1"]             = std::make_shared<Linear>(h, 6 * h);
    blocks["y_embedder.y_proj.fc1"] = std::make_shared<Linear>(config.caption_channels, h);
    blocks["y_embedder.y_proj.fc2"] = std::make_shared<Linear>(h, config.context_dim);
    for (int32_t i = 0; i < config.layers; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<PixArtBlock>(h, config.num_heads, config.context_dim, config.mlp_hidden);
    }
    blocks["final_layer.norm_final"] = std::make_shared<LayerNorm>(h, 1e-6f, false);
    blocks["final_layer.linear"]     = std::make_shared<Linear>(h, (int64_t)p * p * config.out_channels);
}

void PixArtModel::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    params["final_layer.scale_shift_table"] =
        new_table(ctx, tensor_storage_map, prefix + "final_layer.scale_shift_table", config.hidden_size, 2);
}

ggml_tensor* PixArtModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* context,
                                  ggml_tensor* pos, ggml_tensor* mask) {
    ggml_context* g = ctx->ctx;
    const int64_t h = config.hidden_size;
    const int p     = static_cast<int>(config.patch_size);

    ggml_tensor* tokens = unary_child(*this, "x_embedder.proj")->forward(ctx, x);  // [gw, gh, h, 1]
    const int64_t gw = tokens->ne[0], gh = tokens->ne[1];
    tokens = ggml_cont(g, ggml_ext_torch_permute(g, tokens, 2, 0, 1, 3));
    tokens = ggml_reshape_3d(g, tokens, h, gw * gh, 1);
    tokens = ggml_add(g, tokens, pos);

    ggml_tensor* temb = std::static_pointer_cast<PixArtTimestepEmbedding>(blocks.at("t_embedder"))
                            ->forward(ctx, ggml_ext_timestep_embedding(g, t, 256, 10000, 1.0f));
    ggml_tensor* t0 = unary_child(*this, "t_block.1")->forward(ctx, ggml_silu(g, temb));
    ggml_tensor* y  = unary_child(*this, "y_embedder.y_proj.fc1")->forward(ctx, context);
    y               = ggml_ext_gelu(g, y, true);
    y               = unary_child(*this, "y_embedder.y_proj.fc2")->forward(ctx, y);

    for (int32_t i = 0; i < config.layers; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        tokens = std::static_pointer_cast<PixArtBlock>(blocks.at(name))->forward(ctx, tokens, t0, y, mask);
        sd::ggml_graph_cut::mark_graph_cut(tokens, "pixart." + name, "h");
    }

    auto m         = modulation(ctx, params["final_layer.scale_shift_table"], temb, h, 2);
    ggml_tensor* n = unary_child(*this, "final_layer.norm_final")->forward(ctx, tokens);
    tokens         = unary_child(*this, "final_layer.linear")->forward(ctx, modulate(g, n, m[0], m[1]));
    return dit_unpatchify(g, tokens, gh, gw, p, p, false);
}

PixArtRunner::PixArtRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                           const std::string& prefix, const std::string& model_args,
                           const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config([&] {
          PixArtConfig c = detect_pixart_config(tensor_storage_map, prefix);
          apply_pixart_model_args(c, model_args);
          return c;
      }()),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void PixArtRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> PixArtRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    static const sd::Tensor<float> empty;
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps,
                   diffusion_params.context ? *diffusion_params.context : empty,
                   diffusion_params.pooled ? *diffusion_params.pooled : empty);
}

sd::Tensor<float> PixArtRunner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                        const sd::Tensor<float>& context, const sd::Tensor<float>& mask) {
    if (context.empty()) {
        LOG_ERROR("pixart: the network needs the text context; none was given");
        return {};
    }
    const int64_t batch = x.dim() >= 4 ? x.shape()[3] : 1;
    if (batch != 1) {
        LOG_ERROR("pixart: the network runs one picture at a time, got a batch of %lld", (long long)batch);
        return {};
    }
    const int64_t channels = x.dim() >= 3 ? x.shape()[2] : 1;
    if (channels != config.in_channels || context.shape()[0] != config.caption_channels) {
        LOG_ERROR("pixart: the network takes %lld latent channels and %lld-wide text features, got %lld and %lld",
                  (long long)config.in_channels, (long long)config.caption_channels, (long long)channels,
                  (long long)context.shape()[0]);
        return {};
    }
    const int64_t text_tokens = context.dim() >= 2 ? context.shape()[1] : 1;
    if (!mask.empty() && static_cast<int64_t>(mask.numel()) != text_tokens) {
        LOG_ERROR("pixart: the text mask has %lld values for %lld text tokens", (long long)mask.numel(),
                  (long long)text_tokens);
        return {};
    }
    const int64_t p = config.patch_size;
    if (x.dim() < 2 || p <= 0 || x.shape()[0] / p <= 0 || x.shape()[1] / p <= 0) {
        LOG_ERROR("pixart: the latent is smaller than one patch");
        return {};
    }
    auto builder = [&]() { return build_graph(x, timesteps, context, mask); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* PixArtRunner::build_graph(const sd::Tensor<float>& x_in, const sd::Tensor<float>& timesteps_in,
                                       const sd::Tensor<float>& context_in, const sd::Tensor<float>& mask_in) {
    ggml_cgraph* gf        = new_graph_custom(20480);
    ggml_tensor* x         = make_input_tensor_f32(this, x_in);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    GGML_ASSERT(x->ne[3] == 1);
    GGML_ASSERT(!context_in.empty());
    ggml_tensor* context = make_input_tensor_f32(this, context_in);
    ggml_tensor* mask    = make_input_tensor_f32(this, mask_in);
    if (mask != nullptr) mask = ggml_reshape_4d(compute_ctx, mask, ggml_nelements(mask), 1, 1, 1);

    const int64_t p  = config.patch_size;
    const int64_t gw = x->ne[0] / p, gh = x->ne[1] / p;
    pos_buffer       = pixart_pos_embed(config, gw, gh);
    ggml_tensor* pos = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, config.hidden_size, gw * gh, 1);
    set_backend_tensor_data(pos, pos_buffer.data());

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out       = model.forward(&rctx, x, timesteps, context, pos, mask);
    out = ggml_ext_slice(compute_ctx, out, 2, 0, config.in_channels, true);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace PixArt
