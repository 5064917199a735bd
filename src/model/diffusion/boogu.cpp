#include "model/diffusion/boogu.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/dit.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/diffusion/qwen_image.h"

namespace Boogu {

namespace {

constexpr size_t kBooguGraphNodes     = 65536;
constexpr int kBooguFrequencyDim      = 256;
constexpr int64_t kBooguIndexRows     = 5;

bool boogu_ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int64_t boogu_block_count(const String2TensorStorage& storage, const std::string& prefix, const std::string& key) {
    return count_named_blocks(storage, {prefix, key, "Boogu Image layer", BlockLimit::kBooguImage});
}

template <typename T>
std::shared_ptr<T> boogu_net_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

std::string boogu_fail_text(const std::string& what) { return "Boogu Image: " + what; }

}  // namespace

BooguImageParams detect_boogu_image_params(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    BooguImageParams p;
    const int64_t pp = static_cast<int64_t>(p.patch_size) * p.patch_size;
    int64_t head     = 0;
    int64_t key      = 0;
    for (const auto& entry : tensor_storage_map) {
        const std::string& name = entry.first;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const TensorStorage& t = entry.second;
        const auto is          = [&](const char* tail, int dims) {
            return t.n_dims == dims && boogu_ends_with(name, tail);
        };
        if (is("x_embedder.weight", 2)) {
            p.in_channels = t.ne[0] / pp;
            p.hidden_size = t.ne[1];
        } else if (is("time_caption_embed.caption_embedder.1.weight", 2)) {
            p.cap_feat_dim = t.ne[0];
            p.hidden_size  = t.ne[1];
        } else if (is("single_stream_layers.0.attn.norm_q.weight", 1) ||
                   is("double_stream_layers.0.img_self_attn.norm_q.weight", 1)) {
            head = t.ne[0];
        } else if (is("single_stream_layers.0.attn.to_k.weight", 2) ||
                   is("double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight", 2)) {
            key = t.ne[1];
        } else if (is("norm_out.linear_2.weight", 2)) {
            p.out_channels = t.ne[1] / pp;
        }
    }
    p.num_layers = std::max<int64_t>(1, boogu_block_count(tensor_storage_map, prefix, "single_stream_layers."));
    p.num_double_stream_layers = boogu_block_count(tensor_storage_map, prefix, "double_stream_layers.");
    int64_t refiners           = 1;
    for (const char* k : {"noise_refiner.", "ref_image_refiner.", "context_refiner."}) {
        refiners = std::max(refiners, boogu_block_count(tensor_storage_map, prefix, k));
    }
    p.num_refiner_layers = refiners;
    if (head > 0) {
        p.head_dim  = head;
        p.num_heads = p.hidden_size / head;
        p.rope_dim  = head;
        if (key > 0) p.num_kv_heads = key / head;
        if (head % 3 == 0) {
            const int32_t third = static_cast<int32_t>(head / 3);
            p.axes_dim          = {third, third, third};
        }
    }
    p.adaln_dim = std::min<int64_t>(p.hidden_size, 1024);
    LOG_DEBUG("boogu_image: layers=%lld, double_stream_layers=%lld, refiner_layers=%lld, hidden=%lld, heads=%lld, "
              "kv_heads=%lld, head_dim=%lld, in_channels=%lld, out_channels=%lld",
              (long long)p.num_layers, (long long)p.num_double_stream_layers, (long long)p.num_refiner_layers,
              (long long)p.hidden_size, (long long)p.num_heads, (long long)p.num_kv_heads, (long long)p.head_dim,
              (long long)p.in_channels, (long long)p.out_channels);
    return p;
}

void check_boogu_image_params(const BooguImageParams& p) {
    const std::string d = std::to_string(p.head_dim);
    if (p.head_dim < 1 || p.head_dim % 3 != 0) {
        throw std::invalid_argument(boogu_fail_text("head width " + d +
                                                    " is not a multiple of 3, so the three rotary axes cannot "
                                                    "cover the heads"));
    }
    int64_t axes = 0;
    bool even    = true;
    for (int32_t a : p.axes_dim) {
        axes += a;
        even = even && a % 2 == 0;
    }
    if (!even || axes != p.rope_dim) {
        throw std::invalid_argument(boogu_fail_text("head width " + d + " does not split into three even rotary axes"));
    }
    if (p.hidden_size < 1 || p.num_heads < 1 || p.hidden_size % p.num_heads != 0 ||
        p.hidden_size / p.num_heads != p.rope_dim) {
        throw std::invalid_argument(boogu_fail_text("hidden size " + std::to_string(p.hidden_size) + " does not hold " +
                                                    std::to_string(p.num_heads) + " heads of " + d));
    }
    if (p.num_kv_heads < 1 || p.num_heads % p.num_kv_heads != 0) {
        throw std::invalid_argument(boogu_fail_text(std::to_string(p.num_heads) + " heads cannot share " +
                                                    std::to_string(p.num_kv_heads) + " key/value heads"));
    }
    if (p.in_channels < 1 || p.out_channels < 1 || p.cap_feat_dim < 1) {
        throw std::invalid_argument(boogu_fail_text("latent channels " + std::to_string(p.in_channels) + " in, " +
                                                    std::to_string(p.out_channels) + " out and caption width " +
                                                    std::to_string(p.cap_feat_dim) + " must be at least 1"));
    }
    for (int64_t n : {p.num_layers, p.num_double_stream_layers, p.num_refiner_layers}) {
        if (n > BlockLimit::kBooguImage) {
            throw std::invalid_argument(boogu_fail_text("a stack of " + std::to_string(n) + " layers is more than " +
                                                        std::to_string(BlockLimit::kBooguImage)));
        }
    }
}

Rope::Ids boogu_image_position_ids(int64_t text_length, const Rope::RefSizes& references, int64_t width,
                                   int64_t height, int patch, Rope::CircularPositions* regions) {
    Rope::Ids ids;
    for (int64_t i = 0; i < text_length; ++i) {
        const float v = static_cast<float>(i);
        ids.push_back({v, v, v});
    }
    if (regions != nullptr) regions->token_count += static_cast<uint64_t>(text_length);
    int64_t offset  = text_length;
    const auto grid = [&](int64_t w_latent, int64_t h_latent) {
        const int64_t h = (h_latent + patch - 1) / patch;
        const int64_t w = (w_latent + patch - 1) / patch;
        if (regions != nullptr) Rope::add_circular_region(regions, h, w, 1, 1.0f, 1.0f);
        for (int64_t r = 0; r < h; ++r) {
            for (int64_t c = 0; c < w; ++c) {
                ids.push_back({static_cast<float>(offset), static_cast<float>(r), static_cast<float>(c)});
            }
        }
        offset += std::max(h, w);
    };
    for (const auto& [w, h] : references) grid(w, h);
    grid(width, height);
    return ids;
}

BooguImageModel::BooguImageModel(const BooguImageParams& params) : params(params) {
    const int64_t h  = params.hidden_size;
    const int64_t pp = static_cast<int64_t>(params.patch_size) * params.patch_size;
    blocks["x_embedder"]               = std::make_shared<Linear>(params.in_channels * pp, h, true);
    blocks["ref_image_patch_embedder"] = std::make_shared<Linear>(params.in_channels * pp, h, true);
    blocks["time_caption_embed"]       = std::make_shared<LuminaCombinedTimestepCaptionEmbedding>(
        h, params.cap_feat_dim, kBooguFrequencyDim, params.norm_eps, params.timestep_scale);
    const auto block = [&](bool modulation) {
        return std::make_shared<BooguImageTransformerBlock>(h, params.num_heads, params.num_kv_heads,
                                                            params.multiple_of, modulation, params.norm_eps);
    };
    for (int64_t i = 0; i < params.num_refiner_layers; ++i) {
        const std::string n          = std::to_string(i);
        blocks["noise_refiner." + n]     = block(true);
        blocks["ref_image_refiner." + n] = block(true);
        blocks["context_refiner." + n]   = block(false);
    }
    for (int64_t i = 0; i < params.num_double_stream_layers; ++i) {
        blocks["double_stream_layers." + std::to_string(i)] = std::make_shared<BooguImageDoubleStreamBlock>(
            h, params.num_heads, params.num_kv_heads, params.multiple_of, params.norm_eps);
    }
    for (int64_t i = 0; i < params.num_layers; ++i) blocks["single_stream_layers." + std::to_string(i)] = block(true);
    blocks["norm_out"] = std::make_shared<LuminaLayerNormContinuous>(h, params.adaln_dim, params.out_channels * pp);
}

void BooguImageModel::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    GGMLBlock::params["image_index_embedding"] =
        ggml_new_tensor_2d(ctx, GGML_TYPE_F32, params.hidden_size, kBooguIndexRows);
}

ggml_tensor* BooguImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                      ggml_tensor* context, ggml_tensor* pe, const std::vector<ggml_tensor*>& refs) {
    ggml_context* c = ctx->ctx;
    const int p     = params.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    GGML_ASSERT(N == 1);
    const int64_t h = (H + p - 1) / p, w = (W + p - 1) / p;

    ggml_tensor* t  = ggml_sub(c, ggml_ext_ones_like(c, timesteps), timesteps);
    const auto emb  = boogu_net_child<LuminaCombinedTimestepCaptionEmbedding>(*this, "time_caption_embed")
                         ->forward(ctx, t, context);
    ggml_tensor* temb = emb.first;   // [adaln_dim, N]
    ggml_tensor* txt  = emb.second;  // [hidden, T, N]

    const auto patches = [&](ggml_tensor* latent) {
        return dit_patchify(c, dit_pad_to_patch(ctx, latent, p), p, p, false);
    };
    ggml_tensor* img = boogu_net_child<Linear>(*this, "x_embedder")->forward(ctx, patches(x));
    std::vector<ggml_tensor*> ref_tokens;
    ggml_tensor* index_rows = GGMLBlock::params.at("image_index_embedding");
    for (size_t k = 0; k < refs.size(); ++k) {
        const int64_t row = std::min<int64_t>(static_cast<int64_t>(k), kBooguIndexRows - 1);
        GGML_ASSERT(row >= 0 && row < kBooguIndexRows);
        ggml_tensor* index = ggml_view_3d(c, index_rows, index_rows->ne[0], 1, 1, index_rows->nb[1], index_rows->nb[1],
                                          static_cast<size_t>(row) * index_rows->nb[1]);
        auto embedder = boogu_net_child<Linear>(*this, "ref_image_patch_embedder");
        ref_tokens.push_back(ggml_add(c, embedder->forward(ctx, patches(refs[k])), index));
    }

    const int64_t txt_len = txt->ne[1];
    int64_t ref_len       = 0;
    for (ggml_tensor* r : ref_tokens) ref_len += r->ne[1];
    const int64_t img_len = img->ne[1];
    GGML_ASSERT(pe->ne[3] == txt_len + ref_len + img_len);
    ggml_tensor* txt_pe = ggml_ext_slice(c, pe, 3, 0, txt_len, true);
    ggml_tensor* img_pe = ggml_ext_slice(c, pe, 3, txt_len + ref_len, pe->ne[3], true);

    const auto layer = [&](const std::string& name) {
        return boogu_net_child<BooguImageTransformerBlock>(*this, name);
    };
    for (int64_t i = 0; i < params.num_refiner_layers; ++i) {
        const std::string name = "context_refiner." + std::to_string(i);
        txt                    = layer(name)->forward(ctx, txt, txt_pe, nullptr);
        sd::ggml_graph_cut::mark_graph_cut(txt, "boogu." + name, "txt");
    }
    for (int64_t i = 0; i < params.num_refiner_layers; ++i) {
        const std::string name = "noise_refiner." + std::to_string(i);
        img                    = layer(name)->forward(ctx, img, img_pe, temb);
        sd::ggml_graph_cut::mark_graph_cut(img, "boogu." + name, "img");
    }
    // Each reference picture is refined on its own, attending only to its own tokens.
    ggml_tensor* ref = nullptr;
    int64_t ref_at   = txt_len;
    for (size_t k = 0; k < ref_tokens.size(); ++k) {
        ggml_tensor* r      = ref_tokens[k];
        const int64_t n     = r->ne[1];
        ggml_tensor* ref_pe = ggml_ext_slice(c, pe, 3, ref_at, ref_at + n, true);
        for (int64_t i = 0; i < params.num_refiner_layers; ++i) {
            const std::string name = "ref_image_refiner." + std::to_string(i);
            r                      = layer(name)->forward(ctx, r, ref_pe, temb);
            sd::ggml_graph_cut::mark_graph_cut(r, "boogu." + name, "ref_img." + std::to_string(k));
        }
        ref = ref == nullptr ? r : ggml_concat(c, ref, r, 1);
        ref_at += n;
    }
    if (ref != nullptr) img = ggml_concat(c, ref, img, 1);

    ggml_tensor* stream_pe = ggml_ext_slice(c, pe, 3, txt_len, txt_len + img->ne[1], true);
    for (int64_t i = 0; i < params.num_double_stream_layers; ++i) {
        const std::string name = "double_stream_layers." + std::to_string(i);
        auto block             = boogu_net_child<BooguImageDoubleStreamBlock>(*this, name);
        auto out               = block->forward(ctx, img, txt, pe, stream_pe, temb);
        img      = out.first;
        txt      = out.second;
        sd::ggml_graph_cut::mark_graph_cut(img, "boogu." + name, "img");
        sd::ggml_graph_cut::mark_graph_cut(txt, "boogu." + name, "txt");
    }

    ggml_tensor* hidden = ggml_concat(c, txt, img, 1);
    for (int64_t i = 0; i < params.num_layers; ++i) {
        const std::string name = "single_stream_layers." + std::to_string(i);
        hidden                 = layer(name)->forward(ctx, hidden, pe, temb);
        sd::ggml_graph_cut::mark_graph_cut(hidden, "boogu." + name, "hidden_states");
    }

    ggml_tensor* out = boogu_net_child<LuminaLayerNormContinuous>(*this, "norm_out")->forward(ctx, hidden, temb);
    out              = ggml_ext_slice(c, out, 1, out->ne[1] - img_len, out->ne[1], true);
    out              = dit_unpatchify(c, out, h, w, p, p, false);  // [w·p, h·p, C_out, 1]
    if (out->ne[0] != W) out = ggml_ext_slice(c, out, 0, 0, W, true);
    if (out->ne[1] != H) out = ggml_ext_slice(c, out, 1, 0, H, true);
    return ggml_scale(c, out, -1.0f);
}

BooguImageRunner::BooguImageRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                   const std::string& prefix, SDVersion,
                                   const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      params([&] {
          BooguImageParams p = detect_boogu_image_params(tensor_storage_map, prefix);
          check_boogu_image_params(p);
          return p;
      }()),
      model(params) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void BooguImageRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> BooguImageRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps,
                   Qwen::qwen_image_context(diffusion_params), diffusion_ref_latents(diffusion_params));
}

sd::Tensor<float> BooguImageRunner::compute(int n_threads, const sd::Tensor<float>& x,
                                            const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context,
                                            const TensorFList& ref_latents) {
    auto builder = [&]() { return build_graph(x, timesteps, context, ref_latents); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* BooguImageRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_in,
                                           const sd::Tensor<float>& context_tensor, const TensorFList& ref_latents_in) {
    ggml_cgraph* gf        = new_graph_custom(kBooguGraphNodes);
    ggml_tensor* x         = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    ggml_tensor* context   = make_input_tensor_f32(this, context_tensor);
    std::vector<ggml_tensor*> refs;
    refs.reserve(ref_latents_in.size());
    for (const auto& ref : ref_latents_in) refs.push_back(make_input_tensor_f32(this, ref));

    GGML_ASSERT(x->ne[3] == 1);
    GGML_ASSERT(!context_tensor.empty());
    Rope::RefSizes ref_sizes;
    for (const ggml_tensor* r : refs) ref_sizes.emplace_back(r->ne[0], r->ne[1]);
    Rope::PositionEmbedding embedding;
    embedding.batch_size = 1;
    embedding.ids = boogu_image_position_ids(context->ne[1], ref_sizes, x->ne[0], x->ne[1], params.patch_size,
                                             &embedding.positions);
    // The rotary input of the Qwen image networks with this network's base, axes and width.
    Qwen::QwenImageParams rotary;
    rotary.theta        = params.rope_theta;
    rotary.axes_dim     = params.axes_dim;
    rotary.axes_dim_sum = static_cast<int32_t>(params.rope_dim);
    ggml_tensor* pe     = Qwen::qwen_image_rotary_input(this, rotary, embedding, pe_vec);

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out       = model.forward(&rctx, x, timesteps, context, pe, refs);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace Boogu
