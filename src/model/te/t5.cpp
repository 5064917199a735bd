#include "model/te/t5.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "model/common/embedding.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/block_numbers.h"

namespace {

template <typename T>
std::shared_ptr<T> child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

// prefix + "." + name, else prefix + name; only 2-D entries count.
const TensorStorage* find_t5_tensor(const String2TensorStorage& map, const std::string& prefix,
                                    const std::string& name) {
    auto it = map.find(prefix + "." + name);
    if (it == map.end()) it = map.find(prefix + name);
    if (it == map.end() || it->second.n_dims != 2) return nullptr;
    return &it->second;
}

}  // namespace

T5Config detect_t5_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix, bool is_umt5) {
    T5Config c;
    if (is_umt5) {
        c.vocab_size                     = 256384;
        c.first_block_relative_bias_only = false;
    }
    if (const TensorStorage* t = find_t5_tensor(tensor_storage_map, prefix, "shared.weight")) {
        c.model_dim  = t->ne[0];
        c.vocab_size = t->ne[1];
    }
    if (const TensorStorage* t = find_t5_tensor(tensor_storage_map, prefix, "encoder.block.0.layer.0.SelfAttention.q.weight")) {
        c.model_dim = t->ne[0];
        c.inner_dim = t->ne[1];
        if (c.inner_dim % 64 == 0) c.num_heads = c.inner_dim / 64;
    }
    if (const TensorStorage* t = find_t5_tensor(tensor_storage_map, prefix, "encoder.block.0.layer.1.DenseReluDense.wi_0.weight")) {
        c.model_dim = t->ne[0];
        c.ff_dim    = t->ne[1];
    }

    std::string search = prefix;
    if (!search.empty() && search.back() != '.') search += ".";
    search += "encoder.block.";
    const int64_t n =
        count_named_blocks(tensor_storage_map, {search, "", "T5 block", BlockLimit::kT5, "the encoder"}, true);
    if (n > 0) c.num_layers = n;
    return c;
}

int32_t t5_relative_position_bucket(int32_t r, int32_t num_buckets, int32_t max_distance) {
    const int32_t half = num_buckets / 2;
    int32_t bucket     = r > 0 ? half : 0;
    const int32_t n    = r < 0 ? -r : r;
    const int32_t max_exact = half / 2;
    if (n < max_exact) return bucket + n;
    const float large = logf(static_cast<float>(n) / static_cast<float>(max_exact)) /
                        logf(static_cast<float>(max_distance) / static_cast<float>(max_exact)) *
                        static_cast<float>(half - max_exact);
    return bucket + std::min(half - 1, max_exact + static_cast<int32_t>(large));
}

std::vector<int32_t> compute_relative_position_buckets(int64_t lq, int64_t lk) {
    std::vector<int32_t> out(static_cast<size_t>(lq * lk));
    for (int64_t i = 0; i < lq; ++i) {
        for (int64_t j = 0; j < lk; ++j) {
            out[static_cast<size_t>(i * lk + j)] = t5_relative_position_bucket(static_cast<int32_t>(j - i));
        }
    }
    return out;
}

void T5LayerNorm::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
}

ggml_tensor* T5LayerNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_rms_norm(ctx->ctx, x, eps);
    return ggml_mul(ctx->ctx, x, params["weight"]);
}

T5DenseGatedActDense::T5DenseGatedActDense(int64_t model_dim, int64_t ff_dim) {
    blocks["wi_0"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    blocks["wi_1"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    blocks["wo"]   = std::make_shared<Linear>(ff_dim, model_dim, false, false, false, 1.0f / 32.0f);
}

ggml_tensor* T5DenseGatedActDense::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = ggml_ext_gelu(ctx->ctx, child<Linear>(*this, "wi_0")->forward(ctx, x), true);
    ggml_tensor* h    = ggml_mul(ctx->ctx, gate, child<Linear>(*this, "wi_1")->forward(ctx, x));
    return child<Linear>(*this, "wo")->forward(ctx, h);
}

T5LayerFF::T5LayerFF(int64_t model_dim, int64_t ff_dim) {
    blocks["DenseReluDense"] = std::make_shared<T5DenseGatedActDense>(model_dim, ff_dim);
    blocks["layer_norm"]     = std::make_shared<T5LayerNorm>(model_dim);
}

ggml_tensor* T5LayerFF::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = child<T5LayerNorm>(*this, "layer_norm")->forward(ctx, x);
    return ggml_add(ctx->ctx, x, child<T5DenseGatedActDense>(*this, "DenseReluDense")->forward(ctx, h));
}

T5Attention::T5Attention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_attention_bias)
    : model_dim(model_dim),
      inner_dim(inner_dim),
      num_heads(num_heads),
      has_relative_attention_bias(has_relative_attention_bias) {
    blocks["q"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["k"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["v"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["o"] = std::make_shared<Linear>(inner_dim, model_dim, false);
    if (has_relative_attention_bias) {
        blocks["relative_attention_bias"] = std::make_shared<Embedding>(num_heads, relative_attention_num_buckets);
    }
}

ggml_tensor* T5Attention::compute_bias(GGMLRunnerContext* ctx, ggml_tensor* buckets, int64_t lq, int64_t lk) {
    auto table     = child<Embedding>(*this, "relative_attention_bias");
    ggml_tensor* b = table->forward(ctx, buckets);            // [heads, Lq * Lk, 1]
    b              = ggml_reshape_3d(ctx->ctx, b, num_heads, lk, lq);
    b              = ggml_permute(ctx->ctx, b, 2, 0, 1, 3);  // [Lk, Lq, heads]
    return ggml_cont(ctx->ctx, b);
}

std::pair<ggml_tensor*, ggml_tensor*> T5Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* bias,
                                                           ggml_tensor* mask, ggml_tensor* buckets) {
    ggml_tensor* q = child<Linear>(*this, "q")->forward(ctx, x);
    ggml_tensor* k = child<Linear>(*this, "k")->forward(ctx, x);
    ggml_tensor* v = child<Linear>(*this, "v")->forward(ctx, x);
    if (buckets != nullptr && has_relative_attention_bias) bias = compute_bias(ctx, buckets, x->ne[1], x->ne[1]);

    ggml_tensor* attn_mask = mask;
    if (bias != nullptr) attn_mask = mask != nullptr ? ggml_add(ctx->ctx, bias, mask) : bias;

    // T5 scores are the plain dot product; the attention helper divides by sqrt(head width).
    k              = ggml_scale_inplace(ctx->ctx, k, std::sqrt(static_cast<float>(inner_dim / num_heads)));
    ggml_tensor* y = ggml_ext_attention_ext(ctx, q, k, v, num_heads, attn_mask, false, false, 1.0f);
    return {child<Linear>(*this, "o")->forward(ctx, y), bias};
}

T5LayerSelfAttention::T5LayerSelfAttention(int64_t model_dim, int64_t inner_dim, int64_t num_heads,
                                           bool has_relative_attention_bias) {
    blocks["SelfAttention"] =
        std::make_shared<T5Attention>(model_dim, inner_dim, num_heads, has_relative_attention_bias);
    blocks["layer_norm"] = std::make_shared<T5LayerNorm>(model_dim);
}

std::pair<ggml_tensor*, ggml_tensor*> T5LayerSelfAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                    ggml_tensor* bias, ggml_tensor* mask,
                                                                    ggml_tensor* buckets) {
    ggml_tensor* h = child<T5LayerNorm>(*this, "layer_norm")->forward(ctx, x);
    auto [y, b]    = child<T5Attention>(*this, "SelfAttention")->forward(ctx, h, bias, mask, buckets);
    return {ggml_add(ctx->ctx, x, y), b};
}

T5Block::T5Block(int64_t model_dim, int64_t inner_dim, int64_t ff_dim, int64_t num_heads,
                 bool has_relative_attention_bias) {
    blocks["layer.0"] =
        std::make_shared<T5LayerSelfAttention>(model_dim, inner_dim, num_heads, has_relative_attention_bias);
    blocks["layer.1"] = std::make_shared<T5LayerFF>(model_dim, ff_dim);
}

std::pair<ggml_tensor*, ggml_tensor*> T5Block::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* bias,
                                                       ggml_tensor* mask, ggml_tensor* buckets) {
    auto [y, b] = child<T5LayerSelfAttention>(*this, "layer.0")->forward(ctx, x, bias, mask, buckets);
    return {child<T5LayerFF>(*this, "layer.1")->forward(ctx, y), b};
}

T5Stack::T5Stack(int64_t num_layers, int64_t model_dim, int64_t inner_dim, int64_t ff_dim, int64_t num_heads,
                 bool first_block_relative_bias_only)
    : num_layers(num_layers) {
    for (int64_t i = 0; i < num_layers; ++i) {
        const bool own_bias = i == 0 || !first_block_relative_bias_only;
        blocks["block." + std::to_string(i)] =
            std::make_shared<T5Block>(model_dim, inner_dim, ff_dim, num_heads, own_bias);
    }
    blocks["final_layer_norm"] = std::make_shared<T5LayerNorm>(model_dim);
}

ggml_tensor* T5Stack::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* mask,
                              ggml_tensor* buckets, const std::string& cut_prefix) {
    for (int64_t i = 0; i < num_layers; ++i) {
        auto block        = child<T5Block>(*this, "block." + std::to_string(i));
        std::tie(x, bias) = block->forward(ctx, x, bias, mask, buckets);
        if (!cut_prefix.empty()) {
            sd::ggml_graph_cut::mark_graph_cut(x, cut_prefix + ".block." + std::to_string(i), "x");
        }
    }
    return child<T5LayerNorm>(*this, "final_layer_norm")->forward(ctx, x);
}

T5::T5(const T5Config& config) : config(config) {
    blocks["encoder"] = std::make_shared<T5Stack>(config.num_layers, config.model_dim, config.inner_dim,
                                                  config.ff_dim, config.num_heads,
                                                  config.first_block_relative_bias_only);
    blocks["shared"] = std::make_shared<Embedding>(config.model_dim, config.vocab_size);
}

ggml_tensor* T5::forward(GGMLRunnerContext* ctx, ggml_tensor* ids, ggml_tensor* mask, ggml_tensor* buckets) {
    ggml_tensor* x = child<Embedding>(*this, "shared")->forward(ctx, ids);
    sd::ggml_graph_cut::mark_graph_cut(x, "t5.prelude", "x");
    return child<T5Stack>(*this, "encoder")->forward(ctx, x, nullptr, mask, buckets, "t5");
}

namespace {

// The sizes the blocks can be built with: nonzero widths and whole heads of 64.
const T5Config& checked_t5_config(const T5Config& c, const std::string& prefix) {
    const std::string p = prefix.empty() || prefix.back() == '.' ? prefix : prefix + ".";
    auto refuse         = [&](const std::string& tensor, const std::string& what) {
        throw std::runtime_error("tensor '" + p + tensor + "' " + what);
    };
    auto outside = [](int64_t v, int64_t limit) { return v <= 0 || v > limit; };
    if (outside(c.model_dim, kT5MaxWidth)) {
        refuse("shared.weight", "gives the T5 encoder a width of " + std::to_string(c.model_dim));
    }
    if (outside(c.vocab_size, int64_t{1} << 24)) {
        refuse("shared.weight", "gives the T5 encoder " + std::to_string(c.vocab_size) + " token rows");
    }
    if (outside(c.inner_dim, kT5MaxWidth) || c.num_heads <= 0 || c.inner_dim != c.num_heads * 64) {
        refuse("encoder.block.0.layer.0.SelfAttention.q.weight",
               "gives an attention width of " + std::to_string(c.inner_dim) + ", which is no whole number of " +
                   "64-wide heads");
    }
    if (outside(c.ff_dim, 8 * kT5MaxWidth)) {
        refuse("encoder.block.0.layer.1.DenseReluDense.wi_0.weight",
               "gives a feed-forward width of " + std::to_string(c.ff_dim));
    }
    if (outside(c.num_layers, BlockLimit::kT5)) {
        refuse("encoder.block.0.layer.0.layer_norm.weight",
               "belongs to a T5 encoder of " + std::to_string(c.num_layers) + " blocks, outside 1 to " +
                   std::to_string(BlockLimit::kT5));
    }
    return c;
}

}  // namespace

T5Runner::T5Runner(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager,
                   const String2TensorStorage& tensor_storage_map, const std::string& prefix, bool is_umt5)
    : GGMLRunner(backend, manager),
      config(checked_t5_config(detect_t5_config(tensor_storage_map, prefix, is_umt5), prefix)),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void T5Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    model.collect_param_tensors(tensors, prefix);
}

namespace {

ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, const std::vector<int64_t>& shape) {
    GGML_ASSERT(!shape.empty() && shape.size() <= 5);
    int64_t ne[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < shape.size(); ++i) ne[i < 4 ? i : 3] *= shape[i];
    return ggml_new_tensor(ctx, type, 4, ne);
}

}  // namespace

ggml_cgraph* T5Runner::build_graph(const sd::Tensor<int>& input_ids_tensor, const sd::Tensor<float>& mask_tensor) {
    ggml_cgraph* gf        = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);  // plus what a weight adapter adds
    ggml_tensor* input_ids = graph_input(compute_ctx, GGML_TYPE_I32, input_ids_tensor.shape());
    set_backend_tensor_data(input_ids, input_ids_tensor.data());
    ggml_tensor* mask = nullptr;
    if (!mask_tensor.empty()) {
        mask = graph_input(compute_ctx, GGML_TYPE_F32, mask_tensor.shape());
        set_backend_tensor_data(mask, mask_tensor.data());
    }

    const int64_t L           = input_ids->ne[0];
    relative_position_buckets = compute_relative_position_buckets(L, L);
    ggml_tensor* buckets      = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, L * L);
    set_backend_tensor_data(buckets, relative_position_buckets.data());

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out       = model.forward(&rctx, input_ids, mask, buckets);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> T5Runner::compute(int n_threads, const sd::Tensor<int>& input_ids,
                                    const sd::Tensor<float>& attention_mask, bool release_after) {
    for (int id : input_ids.values()) {
        if (id < 0 || id >= config.vocab_size) {
            LOG_ERROR("t5: token id %d is outside the vocabulary of %lld rows", id,
                      static_cast<long long>(config.vocab_size));
            return {};
        }
    }
    if (!attention_mask.empty() && attention_mask.numel() != input_ids.numel()) {
        LOG_ERROR("t5: attention mask of %lld values for %lld tokens", static_cast<long long>(attention_mask.numel()),
                  static_cast<long long>(input_ids.numel()));
        return {};
    }
    if (input_ids.empty()) return {};
    auto builder = [&]() { return build_graph(input_ids, attention_mask); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, release_after), 3);
}
