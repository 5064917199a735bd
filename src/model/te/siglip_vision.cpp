#include "model/te/siglip_vision.h"

#include <stdexcept>
#include <utility>

#include "model/common/attention.h"
#include "model/common/ggml_extend.h"
#include "model/common/norm.h"
#include "model/te/clip.h"
#include "model/common/block_numbers.h"

namespace {

std::shared_ptr<UnaryBlock> sg_unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

}  // namespace

SiglipEncoderLayer::SiglipEncoderLayer(const SiglipVisionConfig& c) {
    blocks["self_attn"]   = std::make_shared<MultiheadAttention>(c.hidden_size, c.n_head, true, true);
    blocks["layer_norm1"] = std::make_shared<LayerNorm>(c.hidden_size, c.eps);
    blocks["layer_norm2"] = std::make_shared<LayerNorm>(c.hidden_size, c.eps);
    blocks["mlp"]         = std::make_shared<CLIPMLP>(c.hidden_size, c.intermediate_size, CLIPActivation::GELU);
}

ggml_tensor* SiglipEncoderLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto attn = std::static_pointer_cast<MultiheadAttention>(blocks["self_attn"]);
    auto mlp  = std::static_pointer_cast<CLIPMLP>(blocks["mlp"]);
    x         = ggml_add(ctx->ctx, x, attn->forward(ctx, sg_unary(*this, "layer_norm1")->forward(ctx, x)));
    return ggml_add(ctx->ctx, x, mlp->forward(ctx, sg_unary(*this, "layer_norm2")->forward(ctx, x)));
}

SiglipVisionModel::SiglipVisionModel(const SiglipVisionConfig& c) : config(c) {
    for (int64_t i = 0; i < c.n_layer; ++i) {
        blocks["encoder.layers." + std::to_string(i)] = std::make_shared<SiglipEncoderLayer>(c);
    }
    blocks["post_layernorm"] = std::make_shared<LayerNorm>(c.hidden_size, c.eps);
}

void SiglipVisionModel::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map,
                                    std::string prefix) {
    const int64_t patch = config.patch_size;
    // A half-precision kernel rounds the pixels it reads to half precision too: only a file that
    // stores it so gets one.
    const std::string kernel = "embeddings.patch_embedding.weight";
    const ggml_type stored   = catalogue_tensor_type(tensor_storage_map, prefix + kernel, GGML_TYPE_F32);
    params[kernel]           = ggml_new_tensor_4d(ctx, stored == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32, patch,
                                                  patch, config.num_channels, config.hidden_size);
    params["embeddings.patch_embedding.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
    params["embeddings.position_embedding.weight"] =
        ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.hidden_size, config.num_patches());
}

ggml_tensor* SiglipVisionModel::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values) {
    GGML_ASSERT(pixel_values->ne[0] == config.image_size && pixel_values->ne[1] == config.image_size &&
                pixel_values->ne[2] == config.num_channels);
    ggml_context* c   = ctx->ctx;
    const int64_t N   = pixel_values->ne[3];
    const int64_t dim = config.hidden_size;
    const int patch   = static_cast<int>(config.patch_size);
    ggml_tensor* x    = ggml_ext_conv_2d(c, pixel_values, params["embeddings.patch_embedding.weight"],
                                         params["embeddings.patch_embedding.bias"], patch, patch, 0, 0, 1, 1,
                                         ctx->conv2d_direct);  // [grid, grid, dim, N]
    x = ggml_reshape_3d(c, x, config.num_patches(), dim, N);
    x = ggml_cont(c, ggml_permute(c, x, 1, 0, 2, 3));  // [dim, patches, N], rows of the grid in order
    x = ggml_add(c, x, params["embeddings.position_embedding.weight"]);
    for (int64_t i = 0; i < config.n_layer; ++i) {
        auto layer = std::static_pointer_cast<SiglipEncoderLayer>(blocks["encoder.layers." + std::to_string(i)]);
        x          = layer->forward(ctx, x);
    }
    return sg_unary(*this, "post_layernorm")->forward(ctx, x);
}

SiglipVisionRunner::SiglipVisionRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                       const SiglipVisionConfig& config,
                                       const std::shared_ptr<DeviceResidencyManager>& manager, std::string prefix)
    : GGMLRunner(backend, manager), prefix(std::move(prefix)), model(config) {
    model.init(params_ctx, tensor_storage_map, this->prefix + ".vision_model");
}

void SiglipVisionRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.collect_param_tensors(tensors, prefix + ".vision_model");
}

ggml_cgraph* SiglipVisionRunner::build_graph(const sd::Tensor<float>& pixel_values) {
    ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    GGML_ASSERT(pixel_values.dim() > 0 && pixel_values.dim() <= 4);
    int64_t ne[4]     = {1, 1, 1, 1};
    const auto& shape = pixel_values.shape();
    for (size_t i = 0; i < shape.size(); ++i) ne[i] = shape[i];
    ggml_tensor* x = ggml_new_tensor(compute_ctx, GGML_TYPE_F32, 4, ne);
    set_backend_tensor_data(x, pixel_values.data());
    GGMLRunnerContext rctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&rctx, x));
    return gf;
}

sd::Tensor<float> SiglipVisionRunner::compute(int n_threads, const sd::Tensor<float>& pixel_values) {
    auto builder = [&]() { return build_graph(pixel_values); };
    auto result  = GGMLRunner::compute(builder, n_threads, true);
    return result ? std::move(*result) : sd::Tensor<float>();
}

SiglipVisionConfig siglip_vision_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    SiglipVisionConfig c;
    const std::string p      = prefix + ".vision_model.";
    const std::string layers = p + "encoder.layers.";
    const int64_t n = count_named_blocks(tensor_storage_map, {layers, "", "SigLIP vision layer", c.n_layer, "the encoder"}, true);
    if (n > 0) c.n_layer = n;
    auto it = tensor_storage_map.find(p + "embeddings.position_embedding.weight");
    if (it != tensor_storage_map.end() && (it->second.ne[0] != c.hidden_size || it->second.ne[1] != c.num_patches())) {
        throw std::runtime_error("tensor '" + it->first + "' is " + std::to_string(it->second.ne[0]) + " x " +
                                 std::to_string(it->second.ne[1]) + "; the SigLIP vision tower has " +
                                 std::to_string(c.num_patches()) + " positions " + std::to_string(c.hidden_size) +
                                 " wide");
    }
    return c;
}

bool catalogue_has_siglip_vision(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    const std::string p = prefix + ".vision_model.embeddings.";
    return tensor_storage_map.find(p + "position_embedding.weight") != tensor_storage_map.end() &&
           tensor_storage_map.find(p + "class_embedding") == tensor_storage_map.end();
}
