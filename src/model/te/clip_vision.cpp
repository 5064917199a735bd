#include "model/te/clip_vision.h"

#include <memory>
#include <stdexcept>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/ggml_extend.h"
#include "model/common/norm.h"
#include "model/common/block_numbers.h"

namespace {

std::shared_ptr<UnaryBlock> child_unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

}  // namespace

CLIPVisionConfig clip_vision_config(CLIPVersion version) {
    CLIPVisionConfig c;
    switch (version) {
        case VIT_L_14:
            c.hidden_size = 1024, c.intermediate_size = 4096, c.n_layer = 24, c.projection_dim = 768;
            break;
        case VIT_BIGG_14:
            c.hidden_size = 1664, c.intermediate_size = 8192, c.n_layer = 48, c.projection_dim = 768;
            break;
        case VIT_H_14:
        default:
            break;
    }
    // The published towers: quick GELU in ViT-L/14, exact GELU in ViT-H/14 and ViT-bigG/14.
    c.activation = version == VIT_L_14 ? CLIPActivation::QUICK_GELU : CLIPActivation::GELU_ERF;
    return c;
}

CLIPVisionEmbeddings::CLIPVisionEmbeddings(const CLIPVisionConfig& config) : config(config) {}

void CLIPVisionEmbeddings::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["patch_embedding.weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, config.patch_size, config.patch_size,
                                                          config.num_channels, config.hidden_size);
    params["class_embedding"]        = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
    params["position_embedding.weight"] =
        ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.hidden_size, config.num_positions());
}

ggml_tensor* CLIPVisionEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values) {
    const int64_t image_size = config.image_size, num_channels = config.num_channels;
    GGML_ASSERT(pixel_values->ne[0] == image_size && pixel_values->ne[1] == image_size &&
                pixel_values->ne[2] == num_channels);
    ggml_context* c     = ctx->ctx;
    const int64_t N     = pixel_values->ne[3];
    const int64_t dim   = config.hidden_size;
    const int patch     = static_cast<int>(config.patch_size);
    ggml_tensor* patches = ggml_ext_conv_2d(c, pixel_values, params["patch_embedding.weight"], nullptr, patch, patch,
                                            0, 0, 1, 1, ctx->conv2d_direct);  // [grid, grid, dim, N]
    patches = ggml_reshape_3d(c, patches, config.num_patches(), dim, N);
    patches = ggml_cont(c, ggml_permute(c, patches, 1, 0, 2, 3));  // [dim, patches, N]

    ggml_tensor* class_embed = ggml_reshape_3d(c, params["class_embedding"], dim, 1, 1);
    class_embed = ggml_repeat(c, class_embed, ggml_new_tensor_3d(c, GGML_TYPE_F32, dim, 1, N));  // [dim, 1, N]
    ggml_tensor* x = ggml_concat(c, class_embed, patches, 1);                                      // [dim, positions, N]
    return ggml_add(c, x, params["position_embedding.weight"]);
}

CLIPProjection::CLIPProjection(int64_t in_features, int64_t out_features, bool transpose_weight)
    : in_features(in_features), out_features(out_features), transpose_weight(transpose_weight) {}

void CLIPProjection::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map,
                                 std::string prefix) {
    const ggml_type wtype = catalogue_tensor_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F32);
    params["weight"]      = transpose_weight ? ggml_new_tensor_2d(ctx, wtype, out_features, in_features)
                                             : ggml_new_tensor_2d(ctx, wtype, in_features, out_features);
}

ggml_tensor* CLIPProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    if (transpose_weight) w = ggml_cont(ctx->ctx, ggml_transpose(ctx->ctx, w));
    return ggml_ext_linear(ctx->ctx, x, w, nullptr);
}

CLIPVisionModel::CLIPVisionModel(const CLIPVisionConfig& config, bool fused_qkv) : config(config) {
    blocks["embeddings"]     = std::make_shared<CLIPVisionEmbeddings>(config);
    blocks["pre_layernorm"]  = std::make_shared<LayerNorm>(config.hidden_size, 1e-5f);
    blocks["encoder"]        = std::make_shared<CLIPEncoder>(config.n_layer, config.hidden_size, config.n_head,
                                                             config.intermediate_size, config.activation, fused_qkv);
    blocks["post_layernorm"] = std::make_shared<LayerNorm>(config.hidden_size, 1e-5f);
}

ggml_tensor* CLIPVisionModel::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, bool return_pooled,
                                      int clip_skip) {
    auto embeddings = std::static_pointer_cast<CLIPVisionEmbeddings>(blocks["embeddings"]);
    auto encoder    = std::static_pointer_cast<CLIPEncoder>(blocks["encoder"]);
    ggml_tensor* x  = child_unary(*this, "pre_layernorm")->forward(ctx, embeddings->forward(ctx, pixel_values));
    sd::ggml_graph_cut::mark_graph_cut(x, "clip_vision.prelude", "x");
    x              = encoder->forward(ctx, x, nullptr, clip_skip, "clip_vision");
    ggml_tensor* y = child_unary(*this, "post_layernorm")->forward(ctx, x);
    GGML_ASSERT(x->ne[3] == 1);
    if (!return_pooled) return x;
    // The class position of every picture.
    return ggml_cont(ctx->ctx, ggml_view_2d(ctx->ctx, y, y->ne[0], y->ne[2], y->nb[2], 0));
}

CLIPVisionModelProjection::CLIPVisionModelProjection(const CLIPVisionConfig& config, bool transpose_proj_w,
                                                     bool fused_qkv)
    : config(config) {
    blocks["vision_model"] = std::make_shared<CLIPVisionModel>(config, fused_qkv);
    blocks["visual_projection"] =
        std::make_shared<CLIPProjection>(config.hidden_size, config.projection_dim, transpose_proj_w);
}

ggml_tensor* CLIPVisionModelProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values,
                                                bool return_pooled, int clip_skip) {
    auto model     = std::static_pointer_cast<CLIPVisionModel>(blocks["vision_model"]);
    ggml_tensor* x = model->forward(ctx, pixel_values, return_pooled, clip_skip);
    if (return_pooled) x = child_unary(*this, "visual_projection")->forward(ctx, x);
    return x;
}

namespace {

const char* const kVisionPrefix = "cond_stage_model.transformer";

const TensorStorage* stored(const String2TensorStorage& storage, const std::string& name) {
    auto it = storage.find(name);
    return it == storage.end() ? nullptr : &it->second;
}

// The stored layers must be numbered 0 to n - 1 with n at most the tower's layer count, and the
// embeddings must be as wide as the tower.
const CLIPVisionConfig& checked_vision_config(const CLIPVisionConfig& c, const String2TensorStorage& storage) {
    const std::string p      = std::string(kVisionPrefix) + ".vision_model.";
    const std::string layers = p + "encoder.layers.";
    count_named_blocks(storage, {layers, "", "CLIP vision layer", c.n_layer, "the encoder"}, true);
    for (const char* name : {"embeddings.class_embedding", "embeddings.position_embedding.weight"}) {
        const TensorStorage* t = stored(storage, p + name);
        if (t != nullptr && t->ne[0] != c.hidden_size) {
            throw std::runtime_error("tensor '" + p + name + "' is " + std::to_string(t->ne[0]) +
                                     " wide; the CLIP vision tower is " + std::to_string(c.hidden_size) + " wide");
        }
    }
    return c;
}

}  // namespace

CLIPVersion clip_vision_version(const String2TensorStorage& tensor_storage_map) {
    const TensorStorage* t =
        stored(tensor_storage_map, std::string(kVisionPrefix) + ".vision_model.embeddings.class_embedding");
    if (t == nullptr) return VIT_H_14;
    for (CLIPVersion v : {VIT_L_14, VIT_H_14, VIT_BIGG_14}) {
        if (clip_vision_config(v).hidden_size == t->ne[0]) return v;
    }
    return VIT_H_14;
}

FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(ggml_backend_t backend,
                                                   const String2TensorStorage& tensor_storage_map,
                                                   const std::shared_ptr<DeviceResidencyManager>& manager)
    : FrozenCLIPVisionEmbedder(backend, tensor_storage_map,
                               clip_vision_config(clip_vision_version(tensor_storage_map)), manager) {}

FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(ggml_backend_t backend,
                                                   const String2TensorStorage& tensor_storage_map,
                                                   const CLIPVisionConfig& config,
                                                   const std::shared_ptr<DeviceResidencyManager>& manager)
    : GGMLRunner(backend, manager),
      vision_model(checked_vision_config(config, tensor_storage_map), false,
                   clip_catalogue_has_fused_attention(tensor_storage_map, kVisionPrefix)) {
    vision_model.init(params_ctx, tensor_storage_map, prefix);
}

void FrozenCLIPVisionEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors,
                                                 const std::string& name_prefix) {
    vision_model.collect_param_tensors(tensors, name_prefix);
}

ggml_cgraph* FrozenCLIPVisionEmbedder::build_graph(const sd::Tensor<float>& pixel_values, bool return_pooled,
                                                   int clip_skip) {
    ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    GGML_ASSERT(pixel_values.dim() > 0 && pixel_values.dim() <= 5);
    int64_t ne[4]     = {1, 1, 1, 1};
    const auto& shape = pixel_values.shape();
    for (size_t i = 0; i < shape.size(); ++i) ne[i < 4 ? i : 3] *= shape[i];
    ggml_tensor* x = ggml_new_tensor(compute_ctx, GGML_TYPE_F32, 4, ne);
    set_backend_tensor_data(x, pixel_values.data());
    GGMLRunnerContext rctx = get_context(gf);
    ggml_build_forward_expand(gf, vision_model.forward(&rctx, x, return_pooled, clip_skip));
    return gf;
}

sd::Tensor<float> FrozenCLIPVisionEmbedder::compute(int n_threads, const sd::Tensor<float>& pixel_values,
                                                    bool return_pooled, int clip_skip) {
    auto builder = [&]() { return build_graph(pixel_values, return_pooled, clip_skip); };
    auto result  = GGMLRunner::compute(builder, n_threads, true);
    return result ? std::move(*result) : sd::Tensor<float>();
}
