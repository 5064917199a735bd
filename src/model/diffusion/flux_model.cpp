#include "model/diffusion/flux_model.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "model/common/conv.h"
#include "model/common/dit.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/diffusion/flux_blocks.h"
#include "model/diffusion/flux_chroma.h"
#include "model/diffusion/flux_sefi_pulid.h"

namespace Flux {

namespace {

constexpr int64_t kModulationRows = 344;

template <typename T>
std::shared_ptr<T> child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

std::shared_ptr<UnaryBlock> unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

bool skipped(const std::vector<int>& skip_layers, int layer) {
    return std::find(skip_layers.begin(), skip_layers.end(), layer) != skip_layers.end();
}

ggml_tensor* patchify(GGMLRunnerContext* ctx, ggml_tensor* x, int p) {
    return dit_patchify(ctx->ctx, dit_pad_to_patch(ctx, x, p), p, p, true);
}

// The one-element view at `index` of a 1-D tensor.
ggml_tensor* element(ggml_context* ctx, ggml_tensor* t, int64_t index) {
    return ggml_view_1d(ctx, t, 1, static_cast<size_t>(index) * t->nb[0]);
}

}  // namespace

int Flux::pulid_block_count(const FluxConfig& c) {
    return (c.depth + c.pulid_double_interval - 1) / c.pulid_double_interval +
           (c.depth_single_blocks + c.pulid_single_interval - 1) / c.pulid_single_interval;
}

Flux::Flux(const FluxConfig& cfg) : config(cfg) {
    const int64_t e   = config.hidden_size;
    const int p       = config.patch_size;
    const bool bias   = !config.disable_bias;
    if (config.version == VERSION_CHROMA_RADIANCE) {
        const int k            = config.fake_patch_size_x2 ? p / 2 : p;
        blocks["img_in_patch"] = std::make_shared<Conv2d>(config.in_channels, e, std::pair<int, int>{k, k},
                                                          std::pair<int, int>{k, k}, std::pair<int, int>{0, 0},
                                                          std::pair<int, int>{1, 1}, true);
    } else {
        blocks["img_in"] = std::make_shared<Linear>(config.in_channels, e, bias);
    }
    if (config.is_chroma) {
        blocks["distilled_guidance_layer"] = std::make_shared<ChromaApproximator>(config.chroma_approximator_in_dim, e);
    } else if (config.is_sefi) {
        blocks["dual_time_embed"] = std::make_shared<SefiImage::SefiDualTimestepEmbeddings>(256, e);
    } else {
        blocks["time_in"] = std::make_shared<MLPEmbedder>(256, e, bias);
        if (config.vec_in_dim > 0) blocks["vector_in"] = std::make_shared<MLPEmbedder>(config.vec_in_dim, e, bias);
        if (config.guidance_embed) blocks["guidance_in"] = std::make_shared<MLPEmbedder>(256, e, bias);
    }
    if (config.use_txt_norm) blocks["txt_norm"] = std::make_shared<RMSNorm>(config.context_in_dim, 1e-6f);
    blocks["txt_in"] = std::make_shared<Linear>(config.context_in_dim, e, bias);
    for (int i = 0; i < config.depth; ++i) {
        blocks["double_blocks." + std::to_string(i)] = std::make_shared<DoubleStreamBlock>(
            e, config.num_heads, i, config.qkv_bias, config.is_chroma, config.share_modulation, bias, config.mlp_ratio,
            config.use_yak_mlp, config.use_mlp_silu_act);
    }
    for (int i = 0; i < config.depth_single_blocks; ++i) {
        blocks["single_blocks." + std::to_string(i)] = std::make_shared<SingleStreamBlock>(
            e, config.num_heads, i, config.is_chroma, config.share_modulation, bias, config.mlp_ratio,
            config.use_yak_mlp, config.use_mlp_silu_act);
    }
    if (config.version == VERSION_CHROMA_RADIANCE) {
        blocks["nerf_image_embedder"] =
            std::make_shared<NerfEmbedder>(config.in_channels, config.nerf_hidden_size, config.nerf_max_freqs);
        for (int i = 0; i < config.nerf_depth; ++i) {
            blocks["nerf_blocks." + std::to_string(i)] =
                std::make_shared<NerfGLUBlock>(e, config.nerf_hidden_size, config.nerf_mlp_ratio);
        }
        blocks["nerf_final_layer_conv"] = std::make_shared<NerfFinalLayerConv>(config.nerf_hidden_size, config.in_channels);
    } else {
        blocks["final_layer"] = std::make_shared<LastLayer>(e, 1, config.out_channels, config.is_chroma, bias, 0);
    }
    if (config.share_modulation) {
        blocks["double_stream_modulation_img"] = std::make_shared<Modulation>(e, true, bias);
        blocks["double_stream_modulation_txt"] = std::make_shared<Modulation>(e, true, bias);
        blocks["single_stream_modulation"]     = std::make_shared<Modulation>(e, false, bias);
    }
    if (config.use_pulid) {
        const int n = pulid_block_count(config);
        for (int k = 0; k < n; ++k) {
            blocks["pulid_ca." + std::to_string(k)] = std::make_shared<PuLIDPerceiverAttentionCA>(e, 128, 16, 2048);
        }
    }
}

ggml_tensor* Flux::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                           ggml_tensor* c_concat, ggml_tensor* y, ggml_tensor* guidance, float identity_weight,
                           ggml_tensor* pe, ggml_tensor* mod_index_arange, ggml_tensor* dct,
                           const std::vector<ggml_tensor*>& ref_latents, const std::vector<int>& skip_layers,
                           ggml_tensor* identity) {
    if (config.version == VERSION_CHROMA_RADIANCE) {
        return forward_pixels(ctx, x, timesteps, context, y, guidance, identity_weight, pe, mod_index_arange, dct,
                              skip_layers, identity);
    }
    return forward_latent(ctx, x, timesteps, context, c_concat, y, guidance, identity_weight, pe, mod_index_arange,
                          ref_latents, skip_layers, identity);
}

ggml_tensor* Flux::forward_latent(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                  ggml_tensor* context, ggml_tensor* c_concat, ggml_tensor* y, ggml_tensor* guidance,
                                  float identity_weight, ggml_tensor* pe, ggml_tensor* mod_index_arange,
                                  const std::vector<ggml_tensor*>& ref_latents, const std::vector<int>& skip_layers,
                                  ggml_tensor* identity) {
    ggml_context* c   = ctx->ctx;
    const int p       = config.patch_size;
    GGML_ASSERT(x->ne[3] == 1);
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    const int64_t h = (H + (p - H % p) % p) / p, w = (W + (p - W % p) % p) / p;

    ggml_tensor* img    = patchify(ctx, x, p);  // [C·p², h·w, 1]
    const int64_t n_img = img->ne[1];
    auto add_channels   = [&](int64_t from, int64_t to) {
        ggml_tensor* part = ggml_ext_slice(c, c_concat, 2, from, to, true);
        img               = ggml_concat(c, img, patchify(ctx, part, p), 0);
    };
    if (config.version == VERSION_FLUX_FILL) {
        GGML_ASSERT(c_concat != nullptr);
        add_channels(0, C);
        add_channels(C, C + 64);
    } else if (config.version == VERSION_FLUX_CONTROLS) {
        GGML_ASSERT(c_concat != nullptr);
        img = ggml_concat(c, img, patchify(ctx, c_concat, p), 0);
    } else if (config.version == VERSION_FLEX_2) {
        GGML_ASSERT(c_concat != nullptr);
        add_channels(0, C);
        add_channels(C, C + 1);
        add_channels(C + 1, 2 * C + 1);
    }
    for (ggml_tensor* ref : ref_latents) img = ggml_concat(c, img, patchify(ctx, ref, p), 1);

    ggml_tensor* out = forward_orig(ctx, img, context, timesteps, y, guidance, identity_weight, pe, mod_index_arange,
                                    skip_layers, identity);
    if (out->ne[1] > n_img) out = ggml_view_3d(c, out, out->ne[0], n_img, out->ne[2], out->nb[1], out->nb[2], 0);
    out = dit_unpatchify(c, ggml_ext_cont(c, out), h, w, p, p, true);  // [w·p, h·p, C_out, 1]
    if (out->ne[0] != W || out->ne[1] != H) {
        out = ggml_cont(c, ggml_view_4d(c, out, W, H, out->ne[2], out->ne[3], out->nb[1], out->nb[2], out->nb[3], 0));
    }
    return out;
}

ggml_tensor* Flux::forward_pixels(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                  ggml_tensor* context, ggml_tensor* y, ggml_tensor* guidance, float identity_weight,
                                  ggml_tensor* pe, ggml_tensor* mod_index_arange, ggml_tensor* dct,
                                  const std::vector<int>& skip_layers, ggml_tensor* identity) {
    ggml_context* c = ctx->ctx;
    const int p     = config.patch_size;
    GGML_ASSERT(x->ne[3] == 1);
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    ggml_tensor* x_pad = dit_pad_to_patch(ctx, x, p);
    const int64_t Wp = x_pad->ne[0], Hp = x_pad->ne[1];

    ggml_tensor* src = x_pad;
    if (config.fake_patch_size_x2) src = ggml_interpolate(c, x_pad, W / 2, H / 2, C, 1, GGML_SCALE_MODE_BILINEAR);
    ggml_tensor* img = unary(*this, "img_in_patch")->forward(ctx, src);  // [w, h, E, 1]
    img = ggml_reshape_3d(c, img, img->ne[0] * img->ne[1], img->ne[2], 1);
    img = ggml_cont(c, ggml_transpose(c, img));  // [E, w·h, 1]

    ggml_tensor* s = forward_orig(ctx, img, context, timesteps, y, guidance, identity_weight, pe, mod_index_arange,
                                  skip_layers, identity);  // [E, B, 1]
    const int64_t B = s->ne[1];

    ggml_tensor* pixels = dit_patchify(c, x_pad, p, p, true);  // [C·p², B, 1]
    pixels = ggml_reshape_3d(c, pixels, static_cast<int64_t>(p) * p, C, B);
    pixels = ggml_cont(c, ggml_ext_torch_permute(c, pixels, 1, 0, 2, 3));  // [C, p², B]
    s      = ggml_reshape_2d(c, ggml_ext_cont(c, s), s->ne[0], B);

    ggml_tensor* h = child<NerfEmbedder>(*this, "nerf_image_embedder")->forward(ctx, pixels, dct);
    for (int i = 0; i < config.nerf_depth; ++i) {
        h = child<NerfGLUBlock>(*this, "nerf_blocks." + std::to_string(i))->forward(ctx, h, s);
    }
    const int64_t X = h->ne[0];
    h = ggml_cont(c, ggml_ext_torch_permute(c, h, 1, 0, 2, 3));  // [p², X, B]
    h = ggml_reshape_3d(c, h, static_cast<int64_t>(p) * p * X, B, 1);
    h = dit_unpatchify(c, h, Hp / p, Wp / p, p, p, true);  // [W', H', X, 1]
    ggml_tensor* out = child<NerfFinalLayerConv>(*this, "nerf_final_layer_conv")->forward(ctx, h);
    if (config.x0_prediction) out = ggml_div(c, ggml_sub(c, x_pad, out), timesteps);
    return out;
}

ggml_tensor* Flux::forward_orig(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* context,
                                ggml_tensor* timesteps, ggml_tensor* y, ggml_tensor* guidance, float identity_weight,
                                ggml_tensor* pe, ggml_tensor* mod_index_arange, const std::vector<int>& skip_layers,
                                ggml_tensor* identity) {
    ggml_context* c = ctx->ctx;
    if (blocks.count("img_in")) img = unary(*this, "img_in")->forward(ctx, img);
    const int64_t li = img->ne[1];

    ggml_tensor* vec  = nullptr;
    ggml_tensor* mask = nullptr;
    if (config.is_chroma) {
        GGML_ASSERT(mod_index_arange != nullptr);
        const int64_t n = timesteps->ne[0];
        ggml_tensor* t  = ggml_ext_timestep_embedding(c, timesteps, 16, 10000, 1000.0f);
        ggml_tensor* g  = ggml_ext_timestep_embedding(c, guidance, 16, 10000, 1000.0f);
        ggml_tensor* m  = ggml_ext_timestep_embedding(c, mod_index_arange, 32, 10000, 1000.0f);  // [32, 344]
        m               = ggml_repeat_4d(c, ggml_reshape_3d(c, m, 32, kModulationRows, 1), 32, kModulationRows, n, 1);
        ggml_tensor* tg = ggml_reshape_3d(c, ggml_concat(c, t, g, 0), 32, 1, n);
        tg              = ggml_repeat_4d(c, tg, 32, kModulationRows, n, 1);
        ggml_tensor* in = ggml_concat(c, tg, m, 0);                             // [64, 344, N]
        in              = ggml_cont(c, ggml_ext_torch_permute(c, in, 0, 2, 1, 3));  // [64, N, 344]
        vec             = child<ChromaApproximator>(*this, "distilled_guidance_layer")->forward(ctx, in);
        if (y != nullptr) mask = ggml_pad(c, y, static_cast<int>(li), 0, 0, 0);
    } else if (config.is_sefi) {
        vec = child<SefiImage::SefiDualTimestepEmbeddings>(*this, "dual_time_embed")
                  ->forward(ctx, element(c, timesteps, 0), element(c, timesteps, 1));
    } else {
        vec = unary(*this, "time_in")->forward(ctx, ggml_ext_timestep_embedding(c, timesteps, 256, 10000, 1000.0f));
        if (config.guidance_embed) {
            GGML_ASSERT(guidance != nullptr);
            ggml_tensor* g = ggml_ext_timestep_embedding(c, guidance, 256, 10000, 1000.0f);
            vec            = ggml_add(c, vec, unary(*this, "guidance_in")->forward(ctx, g));
        }
        if (config.vec_in_dim > 0) vec = ggml_add(c, vec, unary(*this, "vector_in")->forward(ctx, y));
    }

    std::vector<ModulationOut> img_mods, txt_mods, single_mods;
    if (config.share_modulation) {
        img_mods    = child<Modulation>(*this, "double_stream_modulation_img")->forward(ctx, vec);
        txt_mods    = child<Modulation>(*this, "double_stream_modulation_txt")->forward(ctx, vec);
        single_mods = child<Modulation>(*this, "single_stream_modulation")->forward(ctx, vec);
    }

    if (config.use_txt_norm) context = unary(*this, "txt_norm")->forward(ctx, context);
    ggml_tensor* txt = unary(*this, "txt_in")->forward(ctx, context);

    sd::ggml_graph_cut::mark_graph_cut(img, "flux.prelude", "img");
    sd::ggml_graph_cut::mark_graph_cut(txt, "flux.prelude", "txt");
    sd::ggml_graph_cut::mark_graph_cut(vec, "flux.prelude", "vec");

    bool pulid = identity != nullptr && config.use_pulid;
    if (pulid && !skip_layers.empty()) {
        LOG_WARN("PuLID + skip_layers is not supported; disabling PuLID for this generation.");
        pulid = false;
    }
    if (pulid) {
        // The identity comes from a file of the request: one that does not fit the cross-attention
        // is left out instead of stopping the graph build.
        const int64_t width = child<PuLIDPerceiverAttentionCA>(*this, "pulid_ca.0")->kv_dim;
        if (identity->ne[0] != width || identity->ne[2] != img->ne[2] || identity->ne[3] != 1) {
            LOG_WARN("PuLID identity embedding [%lld, %lld, %lld] does not fit the network (width %lld, batch %lld); "
                     "disabling PuLID for this generation.",
                     static_cast<long long>(identity->ne[0]), static_cast<long long>(identity->ne[1]),
                     static_cast<long long>(identity->ne[2]), static_cast<long long>(width),
                     static_cast<long long>(img->ne[2]));
            pulid = false;
        }
    }
    int k = 0;
    auto pulid_step = [&](ggml_tensor* tokens) {
        auto ca = child<PuLIDPerceiverAttentionCA>(*this, "pulid_ca." + std::to_string(k));
        return ggml_add(c, tokens, ggml_scale(c, ca->forward(ctx, identity, tokens), identity_weight));
    };

    for (int i = 0; i < config.depth; ++i) {
        if (skipped(skip_layers, i)) continue;
        const std::string name = "double_blocks." + std::to_string(i);
        auto block             = child<DoubleStreamBlock>(*this, name);
        auto out               = block->forward(ctx, img, txt, vec, pe, mask, img_mods, txt_mods);
        img                    = out.first;
        txt                    = out.second;
        sd::ggml_graph_cut::mark_graph_cut(img, "flux." + name, "img");
        sd::ggml_graph_cut::mark_graph_cut(txt, "flux." + name, "txt");
        if (pulid && i % config.pulid_double_interval == 0) {
            img = pulid_step(img);
            sd::ggml_graph_cut::mark_graph_cut(img, "flux.pulid_ca." + std::to_string(k), "img");
            ++k;
        }
    }

    ggml_tensor* x   = ggml_concat(c, txt, img, 1);
    const int64_t lt = txt->ne[1];
    for (int i = 0; i < config.depth_single_blocks; ++i) {
        if (skipped(skip_layers, config.depth + i)) continue;
        const std::string name = "single_blocks." + std::to_string(i);
        x = child<SingleStreamBlock>(*this, name)->forward(ctx, x, vec, pe, mask, single_mods);
        sd::ggml_graph_cut::mark_graph_cut(x, "flux." + name, "txt_img");
        if (pulid && i % config.pulid_single_interval == 0) {
            ggml_tensor* t    = ggml_view_3d(c, x, x->ne[0], lt, x->ne[2], x->nb[1], x->nb[2], 0);
            ggml_tensor* rest = ggml_view_3d(c, x, x->ne[0], x->ne[1] - lt, x->ne[2], x->nb[1], x->nb[2],
                                             static_cast<size_t>(lt) * x->nb[1]);
            x = ggml_concat(c, t, pulid_step(ggml_cont(c, rest)), 1);
            sd::ggml_graph_cut::mark_graph_cut(x, "flux.pulid_ca." + std::to_string(k), "txt_img");
            ++k;
        }
    }

    img = ggml_view_3d(c, x, x->ne[0], li, x->ne[2], x->nb[1], x->nb[2], static_cast<size_t>(lt) * x->nb[1]);
    if (blocks.count("final_layer")) img = child<LastLayer>(*this, "final_layer")->forward(ctx, img, vec);
    return img;
}

}  // namespace Flux
