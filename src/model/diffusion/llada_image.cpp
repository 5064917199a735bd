#include "model/diffusion/llada_image.h"

#include <algorithm>
#include <cstdlib>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/dit.h"
#include "model/common/dit_embedders.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/diffusion/z_image.h"

namespace LLaDAImage {

namespace {

constexpr size_t kLLaDAGraphNodes    = 20480;
constexpr const char* kLLaDAFamily  = "llada_image";

int64_t llada_pad32(int64_t n) { return (n + 31) / 32 * 32; }

bool llada_ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int64_t llada_block_count(const String2TensorStorage& storage, const std::string& prefix, const std::string& key) {
    return count_named_blocks(storage, {prefix, key, "LLaDA-Image block", BlockLimit::kLLaDAImage});
}

std::shared_ptr<UnaryBlock> llada_unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

std::shared_ptr<ZImage::JointTransformerBlock> llada_block(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<ZImage::JointTransformerBlock>(parent.blocks.at(name));
}

// n rows (k + first, 0, 0), then (0, 0, 0) rows up to a multiple of 32; not wrapped.
void llada_text_rows(Rope::Ids& ids, int64_t n, int64_t first, Rope::CircularPositions* circular) {
    const int64_t padded = llada_pad32(n);
    for (int64_t k = 0; k < padded; ++k) {
        ids.push_back({k < n ? static_cast<float>(first + k) : 0.0f, 0.0f, 0.0f});
    }
    circular->token_count += static_cast<uint64_t>(padded);
}

// The latent grid at first-axis index `index` (a wrap-around region), then (0, 0, 0) pad rows.
void llada_image_rows(Rope::Ids& ids, int64_t h, int64_t w, int patch, int64_t index,
                      Rope::CircularPositions* circular) {
    Rope::Ids grid = Rope::image_ids(static_cast<int>(h), static_cast<int>(w), patch, 1, 3, static_cast<int>(index),
                                     0, 0, circular);
    const int64_t n = static_cast<int64_t>(grid.size());
    ids.insert(ids.end(), grid.begin(), grid.end());
    for (int64_t k = n; k < llada_pad32(n); ++k) ids.push_back({0.0f, 0.0f, 0.0f});
    circular->token_count += static_cast<uint64_t>(llada_pad32(n) - n);
}

int64_t llada_grid_tokens(int64_t h, int64_t w, int p) { return ((h + p / 2) / p) * ((w + p / 2) / p); }

// An F32 input of the runner's compute context; a tensor without data is a broken invariant.
ggml_tensor* llada_input(GGMLRunner* runner, const sd::Tensor<float>& tensor) {
    GGML_ASSERT(tensor.dim() > 0 && tensor.dim() <= 5);
    return make_input_tensor_f32(runner, tensor);
}

}  // namespace

LLaDAImageConfig detect_llada_image_config(const String2TensorStorage& storage, const std::string& prefix) {
    LLaDAImageConfig c;
    const int64_t p2 = static_cast<int64_t>(c.patch_size) * c.patch_size;
    int64_t q_width = 0, k_width = 0;
    for (const auto& [name, ts] : storage) {
        if (name.compare(0, prefix.size(), prefix) != 0 || ts.n_dims != 2) continue;
        if (llada_ends_with(name, "x_embedder.weight")) {
            c.in_channels = p2 > 0 ? ts.ne[0] / p2 : 0;
            c.hidden_size = ts.ne[1];
        } else if (llada_ends_with(name, "cap_embedder.1.weight")) {
            c.cap_feat_dim = ts.ne[0];
            c.hidden_size  = ts.ne[1];
        } else if (llada_ends_with(name, "sigvq_embedder.1.weight")) {
            c.semantic_feat_dim = ts.ne[0];
        } else if (llada_ends_with(name, "layers.0.attention.to_q.weight")) {
            q_width = ts.ne[1];
        } else if (llada_ends_with(name, "layers.0.attention.to_k.weight")) {
            k_width = ts.ne[1];
        } else if (llada_ends_with(name, "final_layer.linear.weight")) {
            c.out_channels = p2 > 0 ? ts.ne[1] / p2 : 0;
        }
    }
    const int64_t layers = llada_block_count(storage, prefix, "layers.");
    if (layers > 0) c.num_layers = layers;
    const int64_t refiners = std::max(llada_block_count(storage, prefix, "noise_refiner."),
                                      llada_block_count(storage, prefix, "context_refiner."));
    if (refiners > 0) c.num_refiner_layers = refiners;
    if (q_width > 0) {
        c.num_heads    = q_width / c.head_dim;
        c.num_kv_heads = k_width > 0 ? k_width / c.head_dim : c.num_heads;
    } else if (k_width > 0) {
        c.num_kv_heads = k_width / c.head_dim;
    }
    LOG_DEBUG("llada_image: num_layers = %lld, num_refiner_layers = %lld, hidden_size = %lld, num_heads = %lld, "
              "num_kv_heads = %lld, in_channels = %lld, out_channels = %lld, cap_feat_dim = %lld, "
              "semantic_feat_dim = %lld",
              static_cast<long long>(c.num_layers), static_cast<long long>(c.num_refiner_layers),
              static_cast<long long>(c.hidden_size), static_cast<long long>(c.num_heads),
              static_cast<long long>(c.num_kv_heads), static_cast<long long>(c.in_channels),
              static_cast<long long>(c.out_channels), static_cast<long long>(c.cap_feat_dim),
              static_cast<long long>(c.semantic_feat_dim));
    return c;
}

Rope::Ids llada_image_t2i_ids(int64_t n, int64_t h, int64_t w, int patch, Rope::CircularPositions* circular) {
    Rope::Ids ids;
    llada_text_rows(ids, n, 1, circular);
    llada_image_rows(ids, h, w, patch, llada_pad32(n) + 1, circular);
    return ids;
}

Rope::Ids llada_image_edit_ids(int64_t n, int64_t h, int64_t w, int patch, int64_t s,
                               Rope::CircularPositions* circular) {
    Rope::Ids ids;
    llada_text_rows(ids, n, 1, circular);
    llada_text_rows(ids, n, n + 3, circular);
    llada_image_rows(ids, h, w, patch, n + 1, circular);
    llada_image_rows(ids, h, w, patch, 2 * n + 3, circular);
    if (s > 0) {
        const int64_t before = 2 * llada_pad32(n) + 2 * llada_pad32(llada_grid_tokens(h, w, patch));
        llada_text_rows(ids, s, before + 1, circular);
    }
    return ids;
}

LLaDAImageModel::LLaDAImageModel(const LLaDAImageConfig& c) : config(c) {
    const int64_t D  = c.hidden_size;
    const int64_t p2 = static_cast<int64_t>(c.patch_size) * c.patch_size;
    blocks["x_embedder"]          = std::make_shared<Linear>(p2 * c.in_channels, D, true);
    blocks["t_embedder"]          = std::make_shared<TimestepEmbedder>(std::min<int64_t>(D, 1024), 256, 256);
    blocks["cap_embedder.0"]      = std::make_shared<RMSNorm>(c.cap_feat_dim, c.norm_eps, false);
    blocks["cap_embedder.1"]      = std::make_shared<Linear>(c.cap_feat_dim, D, true);
    blocks["semantic_embedder.0"] = std::make_shared<RMSNorm>(c.semantic_feat_dim, c.norm_eps, false);
    blocks["semantic_embedder.1"] = std::make_shared<Linear>(c.semantic_feat_dim, D, true);
    blocks["sigvq_embedder.0"]    = std::make_shared<RMSNorm>(c.semantic_feat_dim, c.norm_eps, false);
    blocks["sigvq_embedder.1"]    = std::make_shared<Linear>(c.semantic_feat_dim, D, true);
    auto block = [&](bool modulation) {
        return std::make_shared<ZImage::JointTransformerBlock>(0, D, c.head_dim, c.num_heads, c.num_kv_heads,
                                                               c.multiple_of, c.qk_norm, c.ffn_dim_multiplier,
                                                               c.norm_eps, 1e-6f, modulation, false, true);
    };
    for (int64_t i = 0; i < c.num_refiner_layers; ++i) {
        blocks["noise_refiner." + std::to_string(i)]   = block(true);
        blocks["context_refiner." + std::to_string(i)] = block(false);
        blocks["sigvq_refiner." + std::to_string(i)]   = block(false);
    }
    for (int64_t i = 0; i < c.num_layers; ++i) blocks["layers." + std::to_string(i)] = block(true);
    blocks["final_layer"] = std::make_shared<ZImage::FinalLayer>(D, c.patch_size, c.out_channels);
}

void LLaDAImageModel::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    for (const char* name : {"cap_pad_token", "x_pad_token", "sigvq_pad_token"}) {
        params[name] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
    }
}

ggml_tensor* LLaDAImageModel::embed(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* y) {
    return llada_unary(*this, name + ".1")->forward(ctx, llada_unary(*this, name + ".0")->forward(ctx, y));
}

ggml_tensor* LLaDAImageModel::pad_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, const std::string& pad_name) {
    const int64_t pad = llada_pad32(x->ne[1]) - x->ne[1];
    if (pad == 0) return x;
    ggml_tensor* token = ggml_reshape_4d(ctx->ctx, params.at(pad_name), config.hidden_size, 1, 1, 1);
    ggml_tensor* rows  = ggml_repeat_4d(ctx->ctx, token, config.hidden_size, pad, x->ne[2], 1);
    return ggml_concat(ctx->ctx, x, rows, 1);
}

ggml_tensor* LLaDAImageModel::patchify(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int p = config.patch_size;
    return dit_patchify(ctx->ctx, dit_pad_to_patch(ctx, x, p), p, p, false);
}

ggml_tensor* LLaDAImageModel::unpatchify(GGMLRunnerContext* ctx, ggml_tensor* tokens, int64_t W, int64_t H) {
    const int p     = config.patch_size;
    ggml_context* c = ctx->ctx;
    ggml_tensor* x  = dit_unpatchify(c, tokens, (H + p - 1) / p, (W + p - 1) / p, p, p, false);
    x               = ggml_ext_slice(c, x, 1, 0, H);
    x               = ggml_ext_slice(c, x, 0, 0, W);
    return ggml_ext_scale(c, x, -1.0f);
}

ggml_tensor* LLaDAImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* y,
                                      ggml_tensor* pe) {
    const int64_t W = x->ne[0], H = x->ne[1];
    return unpatchify(ctx, forward_tokens(ctx, patchify(ctx, x), t, y, pe), W, H);
}

ggml_tensor* LLaDAImageModel::forward_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* y,
                                             ggml_tensor* pe) {
    ggml_context* c     = ctx->ctx;
    const std::string f = kLLaDAFamily;
    auto t_embedder     = std::static_pointer_cast<TimestepEmbedder>(blocks.at("t_embedder"));
    ggml_tensor* t_emb  = t_embedder->forward(ctx, t);
    ggml_tensor* txt    = embed(ctx, "cap_embedder", y);
    ggml_tensor* img    = llada_unary(*this, "x_embedder")->forward(ctx, x);
    sd::ggml_graph_cut::mark_graph_cut(txt, f + ".prelude", "txt");
    sd::ggml_graph_cut::mark_graph_cut(img, f + ".prelude", "img");
    sd::ggml_graph_cut::mark_graph_cut(t_emb, f + ".prelude", "t_emb");
    const int64_t n_img = img->ne[1];
    txt                 = pad_tokens(ctx, txt, "cap_pad_token");
    img                 = pad_tokens(ctx, img, "x_pad_token");
    GGML_ASSERT(txt->ne[1] + img->ne[1] == pe->ne[3]);
    const int64_t Lc     = txt->ne[1];
    ggml_tensor* pe_txt  = ggml_ext_slice(c, pe, 3, 0, Lc);
    ggml_tensor* pe_img  = ggml_ext_slice(c, pe, 3, Lc, pe->ne[3]);
    const int64_t layers = config.num_refiner_layers;
    for (int64_t i = 0; i < layers; ++i) {
        const std::string name = "context_refiner." + std::to_string(i);
        txt                    = llada_block(*this, name)->forward(ctx, txt, pe_txt, nullptr, nullptr);
        sd::ggml_graph_cut::mark_graph_cut(txt, f + "." + name, "txt");
    }
    for (int64_t i = 0; i < layers; ++i) {
        const std::string name = "noise_refiner." + std::to_string(i);
        img                    = llada_block(*this, name)->forward(ctx, img, pe_img, nullptr, t_emb);
        sd::ggml_graph_cut::mark_graph_cut(img, f + "." + name, "img");
    }
    ggml_tensor* seq = ggml_concat(c, txt, img, 1);
    sd::ggml_graph_cut::mark_graph_cut(seq, f + ".prelude", "txt_img");
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        seq                    = llada_block(*this, name)->forward(ctx, seq, pe, nullptr, t_emb);
        sd::ggml_graph_cut::mark_graph_cut(seq, f + "." + name, "txt_img");
    }
    auto final_layer = std::static_pointer_cast<ZImage::FinalLayer>(blocks.at("final_layer"));
    ggml_tensor* out = final_layer->forward(ctx, seq, t_emb);
    return ggml_ext_slice(c, out, 1, Lc, Lc + n_img);
}

ggml_tensor* LLaDAImageModel::forward_edit_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t,
                                                  ggml_tensor* y, ggml_tensor* s, ggml_tensor* r, ggml_tensor* pe) {
    ggml_context* c      = ctx->ctx;
    auto t_embedder      = std::static_pointer_cast<TimestepEmbedder>(blocks.at("t_embedder"));
    ggml_tensor* t_noisy = t_embedder->forward(ctx, t);
    ggml_tensor* t_clean = t_embedder->forward(ctx, ggml_scale(c, t, 0.0f));
    auto rows            = [&](ggml_tensor* e, int64_t n) { return ggml_repeat_4d(c, e, e->ne[0], n, 1, 1); };

    ggml_tensor* cap      = pad_tokens(ctx, embed(ctx, "cap_embedder", y), "cap_pad_token");
    const int64_t cap_len = cap->ne[1];
    ggml_tensor* caps     = ggml_concat(c, cap, cap, 1);
    auto x_embedder       = llada_unary(*this, "x_embedder");
    ggml_tensor* ref      = pad_tokens(ctx, x_embedder->forward(ctx, r), "x_pad_token");
    ggml_tensor* img      = x_embedder->forward(ctx, x);
    const int64_t n_img   = img->ne[1];
    img                   = pad_tokens(ctx, img, "x_pad_token");
    const int64_t img_len = img->ne[1];
    ggml_tensor* imgs     = ggml_concat(c, ref, img, 1);
    ggml_tensor* sig      = s != nullptr ? pad_tokens(ctx, embed(ctx, "sigvq_embedder", s), "sigvq_pad_token") : nullptr;
    const int64_t sig_len = sig != nullptr ? sig->ne[1] : 0;
    GGML_ASSERT(cap_len * 2 + img_len * 2 + sig_len == pe->ne[3]);

    ggml_tensor* m_img  = ggml_concat(c, rows(t_clean, img_len), rows(t_noisy, img_len), 1);
    const int64_t a     = 2 * cap_len, b = a + 2 * img_len;
    ggml_tensor* pe_cap = ggml_ext_slice(c, pe, 3, 0, a);
    ggml_tensor* pe_img = ggml_ext_slice(c, pe, 3, a, b);
    const int64_t n_ref = config.num_refiner_layers;
    for (int64_t i = 0; i < n_ref; ++i) {
        caps = llada_block(*this, "context_refiner." + std::to_string(i))->forward(ctx, caps, pe_cap, nullptr, nullptr);
    }
    for (int64_t i = 0; i < n_ref; ++i) {
        imgs = llada_block(*this, "noise_refiner." + std::to_string(i))->forward(ctx, imgs, pe_img, nullptr, m_img);
    }
    std::vector<ggml_tensor*> parts = {caps, imgs};
    std::vector<ggml_tensor*> mods  = {rows(t_clean, cap_len), rows(t_noisy, cap_len), m_img};
    if (sig != nullptr) {
        ggml_tensor* pe_sig = ggml_ext_slice(c, pe, 3, b, pe->ne[3]);
        for (int64_t i = 0; i < n_ref; ++i) {
            sig = llada_block(*this, "sigvq_refiner." + std::to_string(i))->forward(ctx, sig, pe_sig, nullptr, nullptr);
        }
        parts.push_back(sig);
        mods.push_back(rows(t_clean, sig_len));
    }
    ggml_tensor* seq = ggml_ext_vec_concat(c, parts, 1);
    ggml_tensor* m   = ggml_ext_vec_concat(c, mods, 1);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        seq                    = llada_block(*this, name)->forward(ctx, seq, pe, nullptr, m);
        sd::ggml_graph_cut::mark_graph_cut(seq, std::string(kLLaDAFamily) + "." + name, "seq");
    }
    auto final_layer    = std::static_pointer_cast<ZImage::FinalLayer>(blocks.at("final_layer"));
    ggml_tensor* out    = final_layer->forward(ctx, seq, m);
    const int64_t first = 2 * cap_len + img_len;
    return ggml_ext_slice(c, out, 1, first, first + n_img);
}

LLaDAImageRunner::LLaDAImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                   const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config(detect_llada_image_config(tensor_storage_map, prefix)),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void LLaDAImageRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

ggml_tensor* LLaDAImageRunner::upload_pe(const Rope::Ids& ids, Rope::CircularPositions circular) {
    Rope::PositionEmbedding embedding;
    embedding.ids        = ids;
    embedding.batch_size = 1;
    embedding.positions  = std::move(circular);
    const float theta    = static_cast<float>(config.theta);
    const std::vector<int> axes(config.axes_dim.begin(), config.axes_dim.end());
    embedding.values = Rope::build_embedding(embedding.ids, 1, {theta, theta, theta}, axes, Rope::TableLayout::MATRIX,
                                             &embedding.frequencies);
    pe_vec           = Rope::apply_circular_regions(this, embedding);
    const int64_t L  = static_cast<int64_t>(pe_vec.size()) / config.axes_dim_sum / 2;
    ggml_tensor* pe  = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2, L);
    set_backend_tensor_data(pe, pe_vec.data());
    return pe;
}

ggml_cgraph* LLaDAImageRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps,
                                           const sd::Tensor<float>& context_tensor) {
    ggml_cgraph* gf = new_graph_custom(kLLaDAGraphNodes);
    ggml_tensor* x  = llada_input(this, x_tensor);
    ggml_tensor* t  = llada_input(this, timesteps);
    GGML_ASSERT(x->ne[3] == 1);
    GGML_ASSERT(!context_tensor.empty());
    ggml_tensor* y = llada_input(this, context_tensor);
    Rope::CircularPositions circular;
    ggml_tensor* pe = upload_pe(llada_image_t2i_ids(y->ne[1], x->ne[1], x->ne[0], config.patch_size, &circular),
                                std::move(circular));
    GGMLRunnerContext rctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&rctx, x, t, y, pe));
    return gf;
}

ggml_cgraph* LLaDAImageRunner::build_edit_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps,
                                                const sd::Tensor<float>& context_tensor,
                                                const sd::Tensor<float>& sigvq, const sd::Tensor<float>& ref) {
    ggml_cgraph* gf = new_graph_custom(kLLaDAGraphNodes);
    ggml_tensor* x  = llada_input(this, x_tensor);
    ggml_tensor* t  = llada_input(this, timesteps);
    ggml_tensor* y  = llada_input(this, context_tensor);
    ggml_tensor* r  = llada_input(this, ref);
    ggml_tensor* s  = sigvq.empty() ? nullptr : llada_input(this, sigvq);
    GGML_ASSERT(x->ne[3] == 1);
    Rope::CircularPositions circular;
    const Rope::Ids ids = llada_image_edit_ids(y->ne[1], x->ne[1], x->ne[0], config.patch_size,
                                               s != nullptr ? s->ne[1] : 0, &circular);
    ggml_tensor* pe        = upload_pe(ids, std::move(circular));
    GGMLRunnerContext rctx = get_context(gf);
    const int64_t W = x->ne[0], H = x->ne[1];
    ggml_tensor* out = model.forward_edit_tokens(&rctx, model.patchify(&rctx, x), t, y, s, model.patchify(&rctx, r), pe);
    ggml_build_forward_expand(gf, model.unpatchify(&rctx, out, W, H));
    return gf;
}

sd::Tensor<float> LLaDAImageRunner::compute(int n_threads, const sd::Tensor<float>& x,
                                            const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context) {
    auto builder = [&]() { return build_graph(x, timesteps, context); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

sd::Tensor<float> LLaDAImageRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    const sd::Tensor<float>& x  = *diffusion_params.x;
    const sd::Tensor<float>& ts = *diffusion_params.timesteps;
    static const sd::Tensor<float> none;
    const sd::Tensor<float>& context = diffusion_params.context != nullptr ? *diffusion_params.context : none;
    const LLaDAImageExtra* extra     = diffusion_extra_or_null<LLaDAImageExtra>(diffusion_params);
    const bool has_sigvq = extra != nullptr && extra->sigvq_features != nullptr && !extra->sigvq_features->empty();
    const bool has_ref   = diffusion_params.ref_latents != nullptr && !diffusion_params.ref_latents->empty();
    if (!has_ref) {
        if (has_sigvq) {
            LOG_WARN("llada_image: SigVQ features without a reference latent are not supported; falling back to text "
                     "to image");
        }
        return compute(n_threads, x, ts, context);
    }
    const sd::Tensor<float>& ref = diffusion_params.ref_latents->front();
    if (ref.shape() != x.shape()) {
        LOG_ERROR("llada_image: the reference latent must have the shape of the latent");
        return {};
    }
    const sd::Tensor<float>& sigvq = has_sigvq ? *extra->sigvq_features : none;
    auto builder = [&]() { return build_edit_graph(x, ts, context, sigvq, ref); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

}  // namespace LLaDAImage
