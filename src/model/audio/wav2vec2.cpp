/*
 * Builds and runs the graph that turns a waveform into the stacked hidden states of a speech
 * Transformer. The runner's constructor picks the layout from the tensor map, checks the
 * positional convolution's shapes and only then initialises the blocks. On each run compute
 * rejects input shorter than a frame, normalises the samples and has build_graph chain feature
 * encoder, projection and Transformer encoder. The convolutions work on tensors with time first,
 * the projection and the Transformer on tensors with channels first, so the code swaps the first
 * two extents at each border. The names of the child blocks form the tensor names looked up in the
 * model file and cannot be changed freely.
 */
#include "model/audio/wav2vec2.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/attention.h"
#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace Wav2Vec2 {

namespace {

// Shared by the feature encoder and wav2vec2_frame_count, so both follow a change here. The
// strides multiply to 5·2^6 = 320 samples per frame. One frame sees 10 + 2·5 + 2·10 + 2·20 + 2·40
// + 1·80 + 1·160 = 400 samples.
constexpr int kConvKernels[7] = {10, 3, 3, 3, 3, 2, 2};
constexpr int kConvStrides[7] = {5, 2, 2, 2, 2, 2, 2};

// The cast is unchecked, so the named child must really be a UnaryBlock; a name that was not
// registered makes at() throw.
ggml_tensor* w2v_unary(const GGMLBlock& parent, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name))->forward(ctx, x);
}

// Swap the first two extents and copy.
ggml_tensor* w2v_swap01(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

void w2v_conv_children(GGMLBlock& b, int64_t in, int64_t out, int kernel, int stride, bool bias) {
    b.blocks["conv"] = std::make_shared<Conv1d>(in, out, kernel, stride, 0, 1, 1, bias, true);
}

// The weight-norm pair the positional convolution needs, with its shapes: a file without them is
// refused before the blocks (which assert them) are built.
void check_positional_convolution(const String2TensorStorage& map, const std::string& prefix, int64_t E) {
    // The presence of weight_g alone decides between the two naming schemes.
    // Wav2Vec2PositionalConvEmbedding::init_params decides the same way, and the two must stay in
    // step or this check would vouch for other tensors than those loaded.
    const bool old_names = map.contains(prefix + "conv.weight_g");
    const std::string g  = prefix + (old_names ? "conv.weight_g" : "conv.parametrizations.weight.original0");
    const std::string v  = prefix + (old_names ? "conv.weight_v" : "conv.parametrizations.weight.original1");
    auto gi = map.find(g), vi = map.find(v);
    if (gi == map.end() || vi == map.end()) {
        throw std::runtime_error("wav2vec2: the model file lacks the positional convolution's weights (" +
                                 (gi == map.end() ? g : v) + ")");
    }
    const int64_t* gn = gi->second.ne;
    const int64_t* vn = vi->second.ne;
    // E / 16 is the number of input channels per group: 64 for a width of 1024, 48 for 768. The
    // literals 128 and 16 repeat kernel_size_ and groups_ of the positional block.
    if (gn[0] != 128 || gn[1] != 1 || gn[2] != 1 || gn[3] != 1 || vn[0] != 128 || vn[1] != E / 16 || vn[2] != E ||
        vn[3] != 1) {
        throw std::runtime_error("wav2vec2: the positional convolution's weights are not [128, 1, 1] and [128, " +
                                 std::to_string(E / 16) + ", " + std::to_string(E) + "]");
    }
}

}  // namespace

Wav2Vec2Config detect_wav2vec2_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    Wav2Vec2Config config;
    auto it = tensor_storage_map.find(prefix + "encoder.layer_norm.bias");
    if (it == tensor_storage_map.end()) {
        LOG_WARN("wav2vec2: %sencoder.layer_norm.bias not found, using large defaults", prefix.c_str());
        return config;
    }
    const int64_t width = it->second.ne[0];
    if (width == 768) {
        config.embed_dim         = 768;
        config.num_heads         = 12;
        config.num_layers        = 12;
        config.feat_extract_norm = "group";
        config.conv_bias         = false;
        config.stable_layer_norm = false;
    } else if (width != 1024) {
        // The width found is not taken over: a file 512 wide still gets embed_dim 1024, and its
        // positional weights are then measured against 1024.
        LOG_WARN("wav2vec2: unsupported embed_dim %lld, using large defaults", static_cast<long long>(width));
    }
    return config;
}

// Applies the output length of an unpadded convolution seven times. 400 samples give 79, 39, 19,
// 9, 4, 2 and 1; 16000 samples give 3199, 1599, 799, 399, 199, 99 and 49.
int64_t wav2vec2_frame_count(int64_t samples) {
    int64_t L = samples;
    for (int i = 0; i < 7; ++i) {
        // Needed because integer division rounds towards zero: 399 samples reach the last layer as
        // L = 1, where (1 - 2) / 2 + 1 would claim one frame.
        if (L < kConvKernels[i]) return 0;
        L = (L - kConvKernels[i]) / kConvStrides[i] + 1;
    }
    return L;
}

Wav2Vec2LayerNormConvLayer::Wav2Vec2LayerNormConvLayer(int64_t in, int64_t out, int kernel, int stride, bool bias) {
    w2v_conv_children(*this, in, out, kernel, stride, bias);
    blocks["layer_norm"] = std::make_shared<LayerNorm>(out);
}

ggml_tensor* Wav2Vec2LayerNormConvLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x               = w2v_unary(*this, "conv", ctx, x);  // [L, M, 1]
    // LayerNorm works along the first extent, so the channels are moved there and moved back
    // afterwards for the next convolution. Each swap copies, which gives the in-place GELU a
    // buffer of its own to overwrite.
    x               = w2v_unary(*this, "layer_norm", ctx, w2v_swap01(c, x));
    return ggml_gelu_erf_inplace(c, w2v_swap01(c, x));
}

Wav2Vec2GroupNormConvLayer::Wav2Vec2GroupNormConvLayer(int64_t in, int64_t out, int kernel, int stride, bool bias) {
    w2v_conv_children(*this, in, out, kernel, stride, bias);
    // As many groups as channels, so each channel is normalised over time on its own.
    blocks["layer_norm"] = std::make_shared<GroupNorm>(out, out, 1e-5f, true);
}

ggml_tensor* Wav2Vec2GroupNormConvLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x               = w2v_unary(*this, "conv", ctx, x);  // [L, M, 1]
    const int64_t L = x->ne[0], M = x->ne[1];
    // ggml's group norm takes the channels from the third extent, hence [L, M, 1] becomes [L, 1,
    // M, 1] for the call and is folded back after it.
    x = std::static_pointer_cast<GroupNorm>(blocks.at("layer_norm"))->forward(ctx, ggml_reshape_4d(c, x, L, 1, M, 1));
    return ggml_gelu_erf_inplace(c, ggml_cont(c, ggml_reshape_3d(c, x, L, M, 1)));
}

Wav2Vec2NoLayerNormConvLayer::Wav2Vec2NoLayerNormConvLayer(int64_t in, int64_t out, int kernel, int stride,
                                                           bool bias) {
    w2v_conv_children(*this, in, out, kernel, stride, bias);
}

ggml_tensor* Wav2Vec2NoLayerNormConvLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_gelu_erf_inplace(ctx->ctx, ggml_cont(ctx->ctx, w2v_unary(*this, "conv", ctx, x)));
}

Wav2Vec2FeatureEncoder::Wav2Vec2FeatureEncoder(const Wav2Vec2Config& config) {
    // The branches below treat whatever is not "layer" as "group", so a misspelt value has to stop
    // here.
    GGML_ASSERT(config.feat_extract_norm == "layer" || config.feat_extract_norm == "group");
    const int64_t M = config.conv_dim;
    for (int i = 0; i < 7; ++i) {
        const int64_t in = i == 0 ? 1 : M;
        std::shared_ptr<GGMLBlock> layer;
        if (config.feat_extract_norm == "layer") {
            layer = std::make_shared<Wav2Vec2LayerNormConvLayer>(in, M, kConvKernels[i], kConvStrides[i],
                                                                 config.conv_bias);
        } else if (i == 0) {
            // In the "group" layout only the first convolution has a norm; the other six go from
            // convolution straight to GELU.
            layer = std::make_shared<Wav2Vec2GroupNormConvLayer>(in, M, kConvKernels[i], kConvStrides[i],
                                                                 config.conv_bias);
        } else {
            layer = std::make_shared<Wav2Vec2NoLayerNormConvLayer>(in, M, kConvKernels[i], kConvStrides[i],
                                                                   config.conv_bias);
        }
        blocks["conv_layers." + std::to_string(i)] = layer;
    }
}

ggml_tensor* Wav2Vec2FeatureEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int i = 0; i < 7; ++i) x = w2v_unary(*this, "conv_layers." + std::to_string(i), ctx, x);
    // This is a view with swapped strides, not a copy; Wav2Vec2FeatureProjection::forward makes it
    // contiguous before its norm.
    return ggml_transpose(ctx->ctx, x);  // [M, T, 1]
}

Wav2Vec2FeatureProjection::Wav2Vec2FeatureProjection(int64_t conv_dim, int64_t embed_dim) {
    blocks["layer_norm"] = std::make_shared<LayerNorm>(conv_dim);
    blocks["projection"] = std::make_shared<Linear>(conv_dim, embed_dim, true);
}

ggml_tensor* Wav2Vec2FeatureProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = w2v_unary(*this, "layer_norm", ctx, ggml_cont(ctx->ctx, x));
    return w2v_unary(*this, "projection", ctx, x);
}

Wav2Vec2PositionalConvEmbedding::Wav2Vec2PositionalConvEmbedding(int64_t embed_dim) : embed_dim_(embed_dim) {
    // A grouped convolution splits the channels evenly, so the width must be a multiple of 16.
    GGML_ASSERT(embed_dim_ > 0 && embed_dim_ % groups_ == 0);
}

// Creates the parameters by hand, because the kernel is stored as a magnitude g and a direction v
// instead of one weight. The names chosen here are kept in g_name and v_name, and forward looks
// the tensors up by them, so this must run before forward.
void Wav2Vec2PositionalConvEmbedding::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map,
                                                  std::string prefix) {
    if (tensor_storage_map.contains(prefix + "conv.weight_g")) {
        g_name = "conv.weight_g";
        v_name = "conv.weight_v";
    } else {
        g_name = "conv.parametrizations.weight.original0";
        v_name = "conv.parametrizations.weight.original1";
    }
    auto g = tensor_storage_map.find(prefix + g_name);
    auto v = tensor_storage_map.find(prefix + v_name);
    GGML_ASSERT(g != tensor_storage_map.end() && v != tensor_storage_map.end());
    GGML_ASSERT(g->second.ne[0] == kernel_size_ && g->second.ne[1] == 1 && g->second.ne[2] == 1 &&
                g->second.ne[3] == 1);
    GGML_ASSERT(v->second.ne[0] == kernel_size_ && v->second.ne[1] == embed_dim_ / groups_ &&
                v->second.ne[2] == embed_dim_ && v->second.ne[3] == 1);
    params[g_name] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kernel_size_, 1, 1);
    // Unlike g, v need not be F32; forward casts it before doing arithmetic on it.
    const ggml_type vtype = catalogue_tensor_type(tensor_storage_map, prefix + v_name, GGML_TYPE_F32);
    params[v_name] = ggml_new_tensor_3d(ctx, vtype, kernel_size_, embed_dim_ / groups_, embed_dim_);
    has_bias       = tensor_storage_map.contains(prefix + "conv.bias");
    if (has_bias) params["conv.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, embed_dim_);
}

// Rebuilds the kernel as w = g · v / |v| in the graph, then runs the grouped convolution over
// time. The result is only the position term; Wav2Vec2Encoder::forward adds it to x.
ggml_tensor* Wav2Vec2PositionalConvEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* v  = params.at(v_name);
    if (v->type != GGML_TYPE_F32) v = ggml_cast(c, v, GGML_TYPE_F32);
    const int64_t K = v->ne[0], inner = v->ne[1] * v->ne[2];
    // Per kernel tap k: the norm of v over the input and output channels.
    ggml_tensor* sq   = ggml_cont(c, ggml_transpose(c, ggml_reshape_2d(c, ggml_sqr(c, v), K, inner)));  // [inner, K]
    // ggml_sum_rows sums along the first extent, which is why the squares were transposed. The
    // sums come out as [1, K] and are reshaped to [K, 1, 1] to line up with g and to broadcast
    // over v. With E = 1024 each of the 128 norms covers 64 · 1024 = 65536 values.
    ggml_tensor* norm = ggml_reshape_3d(c, ggml_sqrt(c, ggml_sum_rows(c, sq)), K, 1, 1);
    ggml_tensor* w    = ggml_mul(c, v, ggml_div(c, params.at(g_name), norm));

    const int64_t T = x->ne[1];
    ggml_tensor* h  = ggml_ext_conv_1d(c, w2v_swap01(c, x), w, has_bias ? params.at("conv.bias") : nullptr, 1,
                                       kernel_size_ / 2, 1, groups_, true);  // [T + 1, E, 1]
    h = ggml_gelu_erf(c, h);
    // An even kernel padded by half its size on both sides yields one frame too many: T = 49 gives
    // 49 + 128 - 128 + 1 = 50. The view drops the last one so that the result can be added to x.
    // It keeps the row stride of T + 1, and the copy in w2v_swap01 packs it.
    h = ggml_view_3d(c, h, T, h->ne[1], h->ne[2], h->nb[1], h->nb[2], 0);
    return w2v_swap01(c, h);
}

Wav2Vec2FeedForward::Wav2Vec2FeedForward(int64_t embed_dim) {
    blocks["intermediate_dense"] = std::make_shared<Linear>(embed_dim, 4 * embed_dim, true);
    blocks["output_dense"]       = std::make_shared<Linear>(4 * embed_dim, embed_dim, true);
}

ggml_tensor* Wav2Vec2FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_ext_gelu(ctx->ctx, w2v_unary(*this, "intermediate_dense", ctx, x), true);
    return w2v_unary(*this, "output_dense", ctx, x);
}

// Both norm orders use the same children, so the flag changes the path through forward but not the
// tensor names.
Wav2Vec2EncoderLayer::Wav2Vec2EncoderLayer(int64_t embed_dim, int32_t num_heads, bool stable_layer_norm)
    : stable_layer_norm(stable_layer_norm) {
    blocks["attention"]        = std::make_shared<MultiheadAttention>(embed_dim, num_heads, true, true, false);
    blocks["layer_norm"]       = std::make_shared<LayerNorm>(embed_dim);
    blocks["final_layer_norm"] = std::make_shared<LayerNorm>(embed_dim);
    blocks["feed_forward"]     = std::make_shared<Wav2Vec2FeedForward>(embed_dim);
}

ggml_tensor* Wav2Vec2EncoderLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    auto attention  = std::static_pointer_cast<MultiheadAttention>(blocks.at("attention"));
    // Pre-norm: each sub-block reads a normalised copy while the residual x stays unnormalised,
    // which is why the encoder adds a norm after the last layer.
    if (stable_layer_norm) {
        x = ggml_add(c, x, attention->forward(ctx, w2v_unary(*this, "layer_norm", ctx, x)));
        return ggml_add(c, x, w2v_unary(*this, "feed_forward", ctx, w2v_unary(*this, "final_layer_norm", ctx, x)));
    }
    // Post-norm: the sum of residual and sub-block output is normalised, so x leaves each half
    // already normalised. In both orders layer_norm belongs to attention and final_layer_norm to
    // the feed-forward part.
    x = w2v_unary(*this, "layer_norm", ctx, ggml_add(c, x, attention->forward(ctx, x)));
    return w2v_unary(*this, "final_layer_norm", ctx, ggml_add(c, x, w2v_unary(*this, "feed_forward", ctx, x)));
}

Wav2Vec2Encoder::Wav2Vec2Encoder(int64_t embed_dim, int32_t num_heads, int32_t num_layers, bool stable_layer_norm)
    : num_layers(num_layers), stable_layer_norm(stable_layer_norm) {
    blocks["pos_conv_embed"] = std::make_shared<Wav2Vec2PositionalConvEmbedding>(embed_dim);
    for (int32_t i = 0; i < num_layers; ++i) {
        blocks["layers." + std::to_string(i)] =
            std::make_shared<Wav2Vec2EncoderLayer>(embed_dim, num_heads, stable_layer_norm);
    }
    blocks["layer_norm"] = std::make_shared<LayerNorm>(embed_dim);
}

// The one layer_norm child sits before the layers in the post-norm layout and after them in the
// pre-norm layout. Swapping the two places would still build a graph, but with wrong values.
ggml_tensor* Wav2Vec2Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor** all_layers) {
    ggml_context* c = ctx->ctx;
    x               = ggml_add(c, x, w2v_unary(*this, "pos_conv_embed", ctx, x));
    if (!stable_layer_norm) x = w2v_unary(*this, "layer_norm", ctx, x);
    std::vector<ggml_tensor*> states;
    for (int32_t i = 0; i < num_layers; ++i) {
        // Saved before the layer runs, so state 0 is the input of the first layer and state i the
        // output of layer i - 1. The tensors are read again by the concatenation, so a layer must
        // not overwrite its input in place.
        states.push_back(x);
        x = w2v_unary(*this, "layers." + std::to_string(i), ctx, x);
    }
    if (stable_layer_norm) x = w2v_unary(*this, "layer_norm", ctx, x);
    // The last state is taken after the final norm, if there is one, and is the same tensor as the
    // return value. With 24 layers this makes 25 states, joined along the third extent to [E, T,
    // 25].
    states.push_back(x);
    if (all_layers != nullptr) *all_layers = ggml_ext_vec_concat(c, states, 2);
    return x;
}

Wav2Vec2Model::Wav2Vec2Model(const Wav2Vec2Config& config) : config(config) {
    blocks["feature_extractor"]  = std::make_shared<Wav2Vec2FeatureEncoder>(config);
    blocks["feature_projection"] = std::make_shared<Wav2Vec2FeatureProjection>(config.conv_dim, config.embed_dim);
    blocks["encoder"] = std::make_shared<Wav2Vec2Encoder>(config.embed_dim, config.num_heads, config.num_layers,
                                                          config.stable_layer_norm);
}

ggml_tensor* Wav2Vec2Model::forward(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor** all_layers) {
    ggml_tensor* x = w2v_unary(*this, "feature_extractor", ctx, waveform);
    x              = w2v_unary(*this, "feature_projection", ctx, x);
    return std::static_pointer_cast<Wav2Vec2Encoder>(blocks.at("encoder"))->forward(ctx, x, all_layers);
}

Wav2Vec2ModelRunner::Wav2Vec2ModelRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                         const std::string& prefix_in,
                                         const std::shared_ptr<DeviceResidencyManager>& manager)
    : GGMLRunner(backend, manager),
      config(detect_wav2vec2_config(tensor_storage_map, prefix_in)),
      model(config),
      prefix(prefix_in) {
    // Must come before model.init: init_params checks the same shapes with assertions, which end
    // the process, whereas this throws an exception the caller can catch.
    check_positional_convolution(tensor_storage_map, prefix + "encoder.pos_conv_embed.", config.embed_dim);
    std::string block_prefix = prefix;
    if (!block_prefix.empty() && block_prefix.back() == '.') block_prefix.pop_back();
    model.init(params_ctx, tensor_storage_map, block_prefix);
    LOG_INFO("%s", describe().c_str());
}

void Wav2Vec2ModelRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // The dot is stripped just as in the constructor, so that the collected names match those the
    // blocks were initialised under.
    std::string block_prefix = prefix;
    if (!block_prefix.empty() && block_prefix.back() == '.') block_prefix.pop_back();
    model.collect_param_tensors(tensors, block_prefix);
}

// The samples must not be empty, since both averages divide by n; compute asserts this beforehand.
// Sums are kept in double to limit rounding over long audio. Samples {1, 3} have mean 2 and
// variance 1 and become about {-1, 1}.
sd::Tensor<float> normalize_wav2vec2_waveform(const std::vector<float>& samples) {
    const size_t n = samples.size();
    sd::Tensor<float> out({static_cast<int64_t>(n), 1, 1});
    double mean = 0.0;
    for (float s : samples) mean += s;
    mean /= static_cast<double>(n);
    double var = 0.0;
    for (float s : samples) var += (s - mean) * (s - mean);
    var /= static_cast<double>(n);
    // The epsilon keeps the factor finite for constant input: with zero variance it is about 3162,
    // and every output is 0.
    const float f = static_cast<float>(1.0 / std::sqrt(var + 1e-7));
    for (size_t i = 0; i < n; ++i) out.data()[i] = static_cast<float>((samples[i] - mean) * f);
    return out;
}

ggml_cgraph* Wav2Vec2ModelRunner::build_graph(const sd::Tensor<float>& waveform) {
    ggml_cgraph* gf        = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    ggml_tensor* x         = make_input_tensor_f32(this, waveform);
    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* all_layers = nullptr;
    // The returned encoder output is ignored because it is also the last slice of all_layers, so
    // expanding that one tensor pulls in the whole network.
    model.forward(&rctx, x, &all_layers);
    GGML_ASSERT(all_layers != nullptr);
    ggml_build_forward_expand(gf, all_layers);
    return gf;
}

sd::Tensor<float> Wav2Vec2ModelRunner::compute(int n_threads, const std::vector<float>& mono_waveform) {
    GGML_ASSERT(!mono_waveform.empty());
    // Tested before a graph is built, because a convolution given less than its kernel length has
    // no output frame.
    if (wav2vec2_frame_count(static_cast<int64_t>(mono_waveform.size())) < 1) {
        LOG_ERROR("wav2vec2: the driving audio has %zu samples at 16 kHz, fewer than the 400 of one frame",
                  mono_waveform.size());
        return {};
    }
    const sd::Tensor<float> waveform = normalize_wav2vec2_waveform(mono_waveform);
    // The lambda holds waveform by reference, so the tensor has to outlive the GGMLRunner::compute
    // call that uses it.
    auto builder                     = [&]() { return build_graph(waveform); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, true, false), 3);
}

}  // namespace Wav2Vec2
