#include "model/diffusion/ming_image.h"

#include <memory>
#include <string>
#include <variant>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/dit.h"
#include "model/common/dit_embedders.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace MingImage {

namespace {

constexpr size_t kMingGraphNodes    = 20480;
constexpr float kMingQkNormEps      = 1e-5f;
constexpr int64_t kMingCaptionAlign = 32;

template <typename T>
std::shared_ptr<T> ming_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

std::shared_ptr<ZImage::JointTransformerBlock> ming_block_at(const GGMLBlock& parent, const std::string& name) {
    return ming_child<ZImage::JointTransformerBlock>(parent, name);
}

ggml_tensor* ming_linear(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, ggml_tensor* x) {
    return ming_child<UnaryBlock>(parent, name)->forward(ctx, x);
}

}  // namespace

MingImageConfig detect_ming_image_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    MingImageConfig c;
    static_cast<ZImage::ZImageConfig&>(c) = ZImage::detect_z_image_config(tensor_storage_map, prefix);
    c.separate_qkv =
        find_prefixed_tensor_storage({tensor_storage_map, prefix}, "layers.0.attention.qkv.weight") == nullptr;
    return c;
}

Rope::Ids ming_image_position_ids(int64_t width, int64_t height, int patch, int64_t condition_length,
                                  Rope::CircularPositions* positions) {
    const int64_t lc = (condition_length + kMingCaptionAlign - 1) / kMingCaptionAlign * kMingCaptionAlign;
    Rope::Ids ids(static_cast<size_t>(condition_length), std::vector<float>(3, 0.0f));
    for (int64_t k = 0; k < condition_length; ++k) ids[static_cast<size_t>(k)][0] = static_cast<float>(k + 1);
    if (positions != nullptr) positions->token_count += static_cast<uint64_t>(condition_length);
    const Rope::Ids img = Rope::image_ids(static_cast<int>(height), static_cast<int>(width), patch, 1, 3,
                                          static_cast<int>(lc + 1), 0, 0, positions);
    return Rope::concat_ids(ids, img, 1);
}

std::shared_ptr<ZImage::JointTransformerBlock> ming_image_block(const MingImageConfig& config, bool modulation) {
    return ZImage::make_joint_block(config, modulation, kMingQkNormEps, config.separate_qkv);
}

MingImageModel::MingImageModel(const MingImageConfig& cfg) : config(cfg) {
    const int64_t patch_in = static_cast<int64_t>(cfg.patch_size) * cfg.patch_size * cfg.in_channels;
    blocks["x_embedder"]     = std::make_shared<Linear>(patch_in, cfg.hidden_size, true);
    blocks["t_embedder"]     = std::make_shared<TimestepEmbedder>(1024, 256, cfg.adaln_dim());
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(cfg.cap_feat_dim, cfg.norm_eps, true);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(cfg.cap_feat_dim, cfg.hidden_size, true);
    for (int64_t i = 0; i < cfg.num_refiner_layers; ++i) {
        blocks["noise_refiner." + std::to_string(i)]   = ming_image_block(cfg, true);
        blocks["context_refiner." + std::to_string(i)] = ming_image_block(cfg, false);
    }
    for (int64_t i = 0; i < cfg.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = ming_image_block(cfg, true);
    }
    blocks["final_layer"] = std::make_shared<ZImage::FinalLayer>(cfg.hidden_size, cfg.patch_size, cfg.out_channels);
}

ggml_tensor* MingImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* query, ggml_tensor* direct, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    const int p     = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    ggml_tensor* padded = dit_pad_to_patch(ctx, x, p);
    const int64_t h = padded->ne[1] / p, w = padded->ne[0] / p;
    ggml_tensor* img = ming_linear(ctx, *this, "x_embedder", dit_patchify(c, padded, p, p, false));
    const int64_t li = img->ne[1];

    ggml_tensor* txt = ming_linear(ctx, *this, "cap_embedder.1", ming_linear(ctx, *this, "cap_embedder.0", query));
    txt              = ggml_concat(c, txt, direct, 1);
    const int64_t lg = txt->ne[1];
    GGML_ASSERT(lg + li == pe->ne[3]);
    ggml_tensor* t_emb = ming_child<TimestepEmbedder>(*this, "t_embedder")->forward(ctx, timesteps);

    if (config.num_refiner_layers > 0) {
        ggml_tensor* txt_pe = ggml_ext_slice(c, pe, 3, 0, lg);
        ggml_tensor* img_pe = ggml_ext_slice(c, pe, 3, lg, lg + li);
        for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
            const std::string index = std::to_string(i);
            txt = ming_block_at(*this, "context_refiner." + index)->forward(ctx, txt, txt_pe, nullptr, nullptr);
            sd::ggml_graph_cut::mark_graph_cut(txt, "ming_image.context_refiner." + index, "txt");
        }
        for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
            const std::string index = std::to_string(i);
            img = ming_block_at(*this, "noise_refiner." + index)->forward(ctx, img, img_pe, nullptr, t_emb);
            sd::ggml_graph_cut::mark_graph_cut(img, "ming_image.noise_refiner." + index, "img");
        }
    }
    ggml_tensor* s = ggml_concat(c, txt, img, 1);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        s = ming_block_at(*this, name)->forward(ctx, s, pe, nullptr, t_emb);
        sd::ggml_graph_cut::mark_graph_cut(s, "ming_image." + name, "combined");
    }
    ggml_tensor* y = ggml_ext_slice(c, s, 1, lg, lg + li);
    y              = ming_child<ZImage::FinalLayer>(*this, "final_layer")->forward(ctx, y, t_emb);
    y              = dit_unpatchify(c, y, h, w, p, p, false);
    if (y->ne[0] != W) y = ggml_ext_slice(c, y, 0, 0, W);
    if (y->ne[1] != H) y = ggml_ext_slice(c, y, 1, 0, H);
    return ggml_scale(c, y, -1.0f);
}

MingImageRunner::MingImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                 const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config([&] {
          MingImageConfig c = detect_ming_image_config(tensor_storage_map, prefix);
          ZImage::check_z_image_config(c, false);  // the time embedding follows the model width
          return c;
      }()),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void MingImageRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> MingImageRunner::compute(int n_threads, const DiffusionParams& params) {
    const auto* extra = std::get_if<MingImageExtra>(&params.extra);
    GGML_ASSERT(extra != nullptr);
    if (params.ref_latents != nullptr && !params.ref_latents->empty()) {
        LOG_ERROR("Ming-Image reference-image conditioning is not supported");
        return {};
    }
    if (params.context == nullptr || extra->direct_condition == nullptr) {
        LOG_ERROR("Ming-Image requires both query and direct text conditions");
        return {};
    }
    // Widths of another text encoder than the file's network expects (a mixed-up file).
    const sd::Tensor<float>& query  = *params.context;
    const sd::Tensor<float>& direct = *extra->direct_condition;
    if (query.dim() < 2 || direct.dim() < 2 || query.shape()[0] != config.cap_feat_dim ||
        direct.shape()[0] != config.hidden_size) {
        LOG_ERROR("Ming-Image conditions of widths %lld and %lld do not fit the network (%lld and %lld)",
                  query.dim() > 0 ? (long long)query.shape()[0] : 0LL,
                  direct.dim() > 0 ? (long long)direct.shape()[0] : 0LL, (long long)config.cap_feat_dim,
                  (long long)config.hidden_size);
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    auto builder = [&]() { return build_graph(x, *params.timesteps, query, direct); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* MingImageRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_in,
                                          const sd::Tensor<float>& query_in, const sd::Tensor<float>& direct_in) {
    ggml_cgraph* gf        = new_graph_custom(kMingGraphNodes);
    ggml_tensor* x         = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    ggml_tensor* query     = make_input_tensor_f32(this, query_in);
    ggml_tensor* direct    = make_input_tensor_f32(this, direct_in);
    GGML_ASSERT(x->ne[3] == 1);

    Rope::PositionEmbedding embedding;
    embedding.batch_size = 1;
    embedding.ids = ming_image_position_ids(x->ne[0], x->ne[1], config.patch_size, query->ne[1] + direct->ne[1],
                                            &embedding.positions);
    const std::vector<float> thetas(config.axes_dim.size(), static_cast<float>(config.theta));
    const std::vector<int> axes(config.axes_dim.begin(), config.axes_dim.end());
    embedding.values = Rope::build_embedding(embedding.ids, 1, thetas, axes, Rope::TableLayout::MATRIX,
                                             &embedding.frequencies);
    pe_vec              = Rope::apply_circular_regions(this, embedding);
    const int64_t n_pos = static_cast<int64_t>(pe_vec.size()) / config.axes_dim_sum / 2;
    ggml_tensor* pe     = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2, n_pos);
    set_backend_tensor_data(pe, pe_vec.data());

    GGMLRunnerContext rctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&rctx, x, timesteps, query, direct, pe));
    return gf;
}

}  // namespace MingImage
