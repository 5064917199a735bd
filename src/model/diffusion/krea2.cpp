#include "model/diffusion/krea2.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/dit.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/diffusion/flux_position_ids.h"

namespace Krea2 {

namespace {

constexpr size_t kKreaGraphNodes = 65536;
// Wider than any published size is taken for a damaged file.
constexpr int64_t kKreaMaxWidth = int64_t{1} << 20;

template <typename T>
std::shared_ptr<T> krea_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

std::shared_ptr<UnaryBlock> krea_unary(const GGMLBlock& parent, const std::string& name) {
    return krea_child<UnaryBlock>(parent, name);
}

bool krea_ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool krea_starts_with(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

std::string krea_name(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

// x + x·scale + shift.
ggml_tensor* krea_modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
    return ggml_add(c, ggml_add(c, x, ggml_mul(c, x, scale)), shift);
}

// The parameter, patched by the runtime weight adapter under name when one is set.
ggml_tensor* krea_adapted(GGMLRunnerContext* ctx, ggml_tensor* w, const std::string& name) {
    if (ctx->weight_adapter) return ctx->weight_adapter->patch_weight(ctx->ctx, ctx->backend, w, name);
    return w;
}

// Sizes no graph can be built from are refused with a sentence.
void check_krea2_config(const Krea2Config& c) {
    auto fail = [](const std::string& what) { throw std::runtime_error("Krea2: " + what); };
    for (int64_t v : {c.features, c.in_channels, c.out_channels, c.text_dim, c.text_layers, c.heads, c.kv_heads,
                      c.text_heads, c.text_kv_heads}) {
        if (v < 1 || v > kKreaMaxWidth) fail("the model file gives a width of " + std::to_string(v));
    }
    if (c.layers > BlockLimit::kKrea2) {
        fail("the model file names block " + std::to_string(c.layers - 1) + ", more than " +
             std::to_string(BlockLimit::kKrea2) + " blocks");
    }
    auto heads = [&](const char* what, int64_t width, int64_t h, int64_t kv) {
        if (width % h != 0) {
            fail(std::string(what) + " width " + std::to_string(width) + " does not split into " + std::to_string(h) +
                 " heads");
        }
        if (h % kv != 0) {
            fail(std::string(what) + " heads " + std::to_string(h) + " do not share " + std::to_string(kv) +
                 " key/value heads evenly");
        }
    };
    heads("block", c.features, c.heads, c.kv_heads);
    heads("text", c.text_dim, c.text_heads, c.text_kv_heads);
    const int64_t d = c.features / c.heads;
    if (d < 16 || d % 2 != 0) {
        fail("head width " + std::to_string(d) + " leaves the three rotary axes no even widths");
    }
}

}  // namespace

int64_t count_blocks(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                     const std::string& head) {
    const std::string start = prefix.empty() ? head : prefix + "." + head;
    return count_named_blocks(tensor_storage_map, {start, "", "Krea 2 block", BlockLimit::kKrea2});
}

int64_t swiglu_width(int64_t dim, int64_t mult) {
    const int64_t h = mult * (2 * dim / 3);
    return (h + 127) / 128 * 128;
}

Krea2Config detect_krea2_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    Krea2Config c;
    const int64_t p2         = static_cast<int64_t>(c.patch_size) * c.patch_size;
    const std::string blocks = prefix.empty() ? "blocks." : prefix + ".blocks.";
    int64_t hd = 0, thd = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (!krea_starts_with(name, prefix)) continue;
        const bool own = krea_starts_with(name, blocks);
        auto is        = [&](const char* tail, int dims) { return ts.n_dims == dims && krea_ends_with(name, tail); };
        if (is("first.weight", 2)) {
            c.in_channels = c.out_channels = ts.ne[0] / p2;
            c.features                     = ts.ne[1];
        } else if (own && is("blocks.0.attn.qknorm.qnorm.scale", 1)) {
            hd = ts.ne[0];
        } else if (own && is("blocks.0.attn.wq.weight", 2)) {
            if (hd > 0) c.heads = ts.ne[1] / hd;
        } else if (own && is("blocks.0.attn.wk.weight", 2)) {
            if (hd > 0) c.kv_heads = ts.ne[1] / hd;
        } else if (is("txtfusion.projector.weight", 2)) {
            c.text_layers = ts.ne[0];
        } else if (is("txtfusion.layerwise_blocks.0.prenorm.scale", 1)) {
            c.text_dim = ts.ne[0];
        } else if (is("txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", 1)) {
            thd = ts.ne[0];
        } else if (is("txtfusion.layerwise_blocks.0.attn.wq.weight", 2)) {
            if (thd > 0) c.text_heads = ts.ne[1] / thd;
        } else if (is("txtfusion.layerwise_blocks.0.attn.wk.weight", 2)) {
            if (thd > 0) c.text_kv_heads = ts.ne[1] / thd;
        } else if (is("last.linear.weight", 2)) {
            c.out_channels = ts.ne[1] / p2;
        }
    }
    c.layers = std::max<int64_t>(1, count_blocks(tensor_storage_map, prefix, "blocks."));
    auto find = [&](const std::string& name) -> const TensorStorage* {
        auto it = tensor_storage_map.find(krea_name(prefix, name));
        return it == tensor_storage_map.end() || it->second.n_dims != 2 ? nullptr : &it->second;
    };
    if (hd > 0) {
        if (c.features > 0) c.heads = c.features / hd;
        if (const TensorStorage* wk = find("blocks.0.attn.wk.weight")) c.kv_heads = wk->ne[1] / hd;
    }
    if (thd > 0) {
        if (c.text_dim > 0) c.text_heads = c.text_dim / thd;
        if (const TensorStorage* wk = find("txtfusion.layerwise_blocks.0.attn.wk.weight")) {
            c.text_kv_heads = wk->ne[1] / thd;
        }
    }
    const int64_t d = c.heads > 0 ? c.features / c.heads : 0;
    const int64_t q = d / 16;
    c.axes_dim      = {static_cast<int32_t>(d - 12 * q), static_cast<int32_t>(6 * q), static_cast<int32_t>(6 * q)};
    c.axes_dim_sum  = c.axes_dim[0] + c.axes_dim[1] + c.axes_dim[2];
    LOG_DEBUG("krea2: layers=%lld, features=%lld, heads=%lld, kv_heads=%lld, text_dim=%lld, text_layers=%lld, "
              "text_heads=%lld, text_kv_heads=%lld, channels=%lld",
              static_cast<long long>(c.layers), static_cast<long long>(c.features), static_cast<long long>(c.heads),
              static_cast<long long>(c.kv_heads), static_cast<long long>(c.text_dim),
              static_cast<long long>(c.text_layers), static_cast<long long>(c.text_heads),
              static_cast<long long>(c.text_kv_heads), static_cast<long long>(c.in_channels));
    return c;
}

KreaRMSNorm::KreaRMSNorm(int64_t dim, float eps) : dim(dim), eps(eps) {}

void KreaRMSNorm::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix          = std::move(prefix_in);
    params["scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
}

ggml_tensor* KreaRMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* s  = krea_adapted(ctx, params["scale"], prefix + "scale.weight");
    ggml_tensor* w  = ggml_add(c, s, ggml_ext_ones(c, dim, 1, 1, 1));
    return ggml_mul(c, ggml_rms_norm(c, x, eps), w);
}

KreaAttention::KreaAttention(int64_t dim, int64_t heads, int64_t kv_heads, float eps)
    : dim(dim), heads(heads), kv_heads(kv_heads), head_dim(heads > 0 ? dim / heads : 0) {
    blocks["wq"]           = std::make_shared<Linear>(dim, heads * head_dim, false);
    blocks["wk"]           = std::make_shared<Linear>(dim, kv_heads * head_dim, false);
    blocks["wv"]           = std::make_shared<Linear>(dim, kv_heads * head_dim, false);
    blocks["gate"]         = std::make_shared<Linear>(dim, dim, false);
    blocks["qknorm.qnorm"] = std::make_shared<KreaRMSNorm>(head_dim, eps);
    blocks["qknorm.knorm"] = std::make_shared<KreaRMSNorm>(head_dim, eps);
    blocks["wo"]           = std::make_shared<Linear>(dim, dim, false);
}

ggml_tensor* KreaAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto wo         = krea_child<Linear>(*this, "wo");
    if (ctx->backend != nullptr && (sd_backend_is(ctx->backend, "vulkan") || sd_backend_is(ctx->backend, "rocm"))) {
        wo->force_prec_f32 = true;
    }
    const int64_t L = x->ne[1], N = x->ne[2];
    auto heads_of   = [&](const char* name, int64_t n) {
        ggml_tensor* y = krea_unary(*this, name)->forward(ctx, x);
        return ggml_reshape_4d(c, ggml_ext_cont(c, y), head_dim, n, L, N);
    };
    ggml_tensor* q = krea_unary(*this, "qknorm.qnorm")->forward(ctx, heads_of("wq", heads));
    ggml_tensor* k = krea_unary(*this, "qknorm.knorm")->forward(ctx, heads_of("wk", kv_heads));
    ggml_tensor* v = heads_of("wv", kv_heads);
    ggml_tensor* a = nullptr;
    if (pe != nullptr) {
        q = Rope::apply(c, q, pe, true);  // [head_dim, L, heads·N]
        k = Rope::apply(c, k, pe, true);
        a = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->use_flash_attention, 1.0f);
    } else {
        q = ggml_reshape_3d(c, ggml_cont(c, q), heads * head_dim, L, N);
        k = ggml_reshape_3d(c, ggml_cont(c, k), kv_heads * head_dim, L, N);
        v = ggml_reshape_3d(c, ggml_cont(c, v), kv_heads * head_dim, L, N);
        a = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, false, ctx->use_flash_attention, 1.0f);
    }
    a = ggml_mul(c, a, ggml_sigmoid(c, krea_unary(*this, "gate")->forward(ctx, x)));
    return wo->forward(ctx, a);
}

KreaSwiGLU::KreaSwiGLU(int64_t dim, int64_t mult) {
    const int64_t h = swiglu_width(dim, mult);
    blocks["gate"]  = std::make_shared<Linear>(dim, h, false);
    blocks["up"]    = std::make_shared<Linear>(dim, h, false);
    blocks["down"]  = std::make_shared<Linear>(h, dim, false);
}

ggml_tensor* KreaSwiGLU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c  = ctx->ctx;
    ggml_tensor* g   = ggml_silu(c, krea_unary(*this, "gate")->forward(ctx, x));
    ggml_tensor* up  = krea_unary(*this, "up")->forward(ctx, x);
    return krea_unary(*this, "down")->forward(ctx, ggml_mul(c, g, up));
}

KreaDoubleSharedModulation::KreaDoubleSharedModulation(int64_t dim) : dim(dim) {}

void KreaDoubleSharedModulation::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix        = std::move(prefix_in);
    params["lin"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6 * dim);
}

std::vector<ggml_tensor*> KreaDoubleSharedModulation::forward(GGMLRunnerContext* ctx, ggml_tensor* shared) {
    ggml_tensor* l = krea_adapted(ctx, params["lin"], prefix + "lin.weight");
    ggml_tensor* s = ggml_add(ctx->ctx, shared, l);
    return ggml_ext_chunk(ctx->ctx, s, 6, 0, true);
}

KreaSingleStreamBlock::KreaSingleStreamBlock(const Krea2Config& config) {
    const int64_t d   = config.features;
    blocks["mod"]      = std::make_shared<KreaDoubleSharedModulation>(d);
    blocks["prenorm"]  = std::make_shared<KreaRMSNorm>(d, config.eps);
    blocks["postnorm"] = std::make_shared<KreaRMSNorm>(d, config.eps);
    blocks["attn"]     = std::make_shared<KreaAttention>(d, config.heads, config.kv_heads, config.eps);
    blocks["mlp"]      = std::make_shared<KreaSwiGLU>(d, config.mlp_mult);
}

ggml_tensor* KreaSingleStreamBlock::forward(GGMLRunnerContext*, ggml_tensor*) {
    GGML_ABORT("KreaSingleStreamBlock requires conditioning");
}

ggml_tensor* KreaSingleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* shared,
                                            ggml_tensor* pe, ggml_tensor* ref_shared, int64_t split) {
    ggml_context* c = ctx->ctx;
    auto mod        = krea_child<KreaDoubleSharedModulation>(*this, "mod");
    auto attn       = krea_child<KreaAttention>(*this, "attn");
    const std::vector<ggml_tensor*> m = mod->forward(ctx, shared);
    const int64_t T                   = x->ne[1];
    const bool two_sets               = ref_shared != nullptr && split >= 0 && split < T;
    std::vector<ggml_tensor*> r;
    if (two_sets) r = mod->forward(ctx, ref_shared);
    // f(tokens, set) over all tokens with one set, or over P and R with their own sets.
    auto by_part = [&](ggml_tensor* t, auto&& f) {
        if (!two_sets) return f(t, m);
        if (split == 0) return f(t, r);
        ggml_tensor* p = f(ggml_ext_slice(c, t, 1, 0, split, true), m);
        ggml_tensor* q = f(ggml_ext_slice(c, t, 1, split, T, true), r);
        return ggml_concat(c, p, q, 1);
    };
    using ModSet = std::vector<ggml_tensor*>;
    ggml_tensor* h = by_part(krea_unary(*this, "prenorm")->forward(ctx, x),
                             [&](ggml_tensor* t, const ModSet& s) { return krea_modulate(c, t, s[0], s[1]); });
    ggml_tensor* a = attn->forward(ctx, h, pe, nullptr);
    ggml_tensor* x1 =
        ggml_add(c, x, by_part(a, [&](ggml_tensor* t, const ModSet& s) { return ggml_mul(c, t, s[2]); }));
    ggml_tensor* u = by_part(krea_unary(*this, "postnorm")->forward(ctx, x1),
                             [&](ggml_tensor* t, const ModSet& s) { return krea_modulate(c, t, s[3], s[4]); });
    ggml_tensor* f = krea_unary(*this, "mlp")->forward(ctx, u);
    return ggml_add(c, x1, by_part(f, [&](ggml_tensor* t, const ModSet& s) { return ggml_mul(c, t, s[5]); }));
}

KreaTextFusionBlock::KreaTextFusionBlock(int64_t dim, int64_t heads, int64_t kv_heads, int64_t mult, float eps) {
    blocks["prenorm"]  = std::make_shared<KreaRMSNorm>(dim, eps);
    blocks["postnorm"] = std::make_shared<KreaRMSNorm>(dim, eps);
    blocks["attn"]     = std::make_shared<KreaAttention>(dim, heads, kv_heads, eps);
    blocks["mlp"]      = std::make_shared<KreaSwiGLU>(dim, mult);
}

ggml_tensor* KreaTextFusionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* a  = krea_child<KreaAttention>(*this, "attn")
                         ->forward(ctx, krea_unary(*this, "prenorm")->forward(ctx, x), nullptr, nullptr);
    ggml_tensor* h = ggml_add(c, x, a);
    return ggml_add(c, h, krea_unary(*this, "mlp")->forward(ctx, krea_unary(*this, "postnorm")->forward(ctx, h)));
}

KreaTextFusionTransformer::KreaTextFusionTransformer(const Krea2Config& config) : config(config) {
    for (const char* i : {"0", "1"}) {
        for (const char* kind : {"layerwise_blocks.", "refiner_blocks."}) {
            blocks[std::string(kind) + i] = std::make_shared<KreaTextFusionBlock>(
                config.text_dim, config.text_heads, config.text_kv_heads, config.mlp_mult, config.eps);
        }
    }
    blocks["projector"] = std::make_shared<Linear>(config.text_layers, 1, false);
}

ggml_tensor* KreaTextFusionTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* cond) {
    ggml_context* c = ctx->ctx;
    const int64_t L = cond->ne[1], N = cond->ne[2];
    ggml_tensor* y  = ggml_reshape_3d(c, ggml_ext_cont(c, cond), config.text_dim, config.text_layers, L * N);
    y               = krea_unary(*this, "layerwise_blocks.0")->forward(ctx, y);
    y               = krea_unary(*this, "layerwise_blocks.1")->forward(ctx, y);
    y               = ggml_cont(c, ggml_ext_torch_permute(c, y, 1, 0, 2, 3));  // [text_layers, text_dim, L·N]
    y               = krea_unary(*this, "projector")->forward(ctx, y);       // [1, text_dim, L·N]
    ggml_tensor* z  = ggml_reshape_3d(c, y, config.text_dim, L, N);
    z               = krea_unary(*this, "refiner_blocks.0")->forward(ctx, z);
    return krea_unary(*this, "refiner_blocks.1")->forward(ctx, z);
}

KreaTextMLP::KreaTextMLP(const Krea2Config& config) {
    blocks["0"] = std::make_shared<KreaRMSNorm>(config.text_dim, config.eps);
    blocks["1"] = std::make_shared<Linear>(config.text_dim, config.features, true);
    blocks["3"] = std::make_shared<Linear>(config.features, config.features, true);
}

ggml_tensor* KreaTextMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = krea_unary(*this, "1")->forward(ctx, krea_unary(*this, "0")->forward(ctx, x));
    return krea_unary(*this, "3")->forward(ctx, ggml_ext_gelu(ctx->ctx, h, true));
}

KreaTimeMLP::KreaTimeMLP(const Krea2Config& config) {
    blocks["0"] = std::make_shared<Linear>(config.time_dim, config.features, true);
    blocks["2"] = std::make_shared<Linear>(config.features, config.features, true);
}

ggml_tensor* KreaTimeMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* e) {
    return krea_unary(*this, "2")->forward(ctx, ggml_ext_gelu(ctx->ctx, krea_unary(*this, "0")->forward(ctx, e)));
}

KreaTProj::KreaTProj(const Krea2Config& config) {
    blocks["1"] = std::make_shared<Linear>(config.features, 6 * config.features, true);
}

ggml_tensor* KreaTProj::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    return krea_unary(*this, "1")->forward(ctx, ggml_ext_gelu(ctx->ctx, t));
}

KreaFinalModulation::KreaFinalModulation(int64_t dim) : dim(dim) {}

void KreaFinalModulation::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix        = std::move(prefix_in);
    params["lin"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dim, 2);
}

std::pair<ggml_tensor*, ggml_tensor*> KreaFinalModulation::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* l  = krea_adapted(ctx, params["lin"], prefix + "lin.weight");
    ggml_tensor* s  = ggml_add(c, l, ggml_reshape_2d(c, ggml_ext_cont(c, t), dim, 1));  // [dim, 2]
    return {ggml_ext_slice(c, s, 1, 0, 1, true), ggml_ext_slice(c, s, 1, 1, 2, true)};
}

KreaLastLayer::KreaLastLayer(const Krea2Config& config) {
    const int64_t d      = config.features;
    const int64_t p2     = static_cast<int64_t>(config.patch_size) * config.patch_size;
    blocks["norm"]       = std::make_shared<KreaRMSNorm>(d, config.eps);
    blocks["linear"]     = std::make_shared<Linear>(d, config.out_channels * p2, true);
    blocks["modulation"] = std::make_shared<KreaFinalModulation>(d);
}

ggml_tensor* KreaLastLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t) {
    const auto [scale, shift] = krea_child<KreaFinalModulation>(*this, "modulation")->forward(ctx, t);
    ggml_tensor* h = krea_modulate(ctx->ctx, krea_unary(*this, "norm")->forward(ctx, x), scale, shift);
    return krea_unary(*this, "linear")->forward(ctx, h);
}

Krea2Model::Krea2Model(const Krea2Config& config) : config(config) {
    const int64_t p2    = static_cast<int64_t>(config.patch_size) * config.patch_size;
    blocks["first"]     = std::make_shared<Linear>(config.in_channels * p2, config.features, true);
    blocks["tmlp"]      = std::make_shared<KreaTimeMLP>(config);
    blocks["txtfusion"] = std::make_shared<KreaTextFusionTransformer>(config);
    blocks["txtmlp"]    = std::make_shared<KreaTextMLP>(config);
    blocks["tproj"]     = std::make_shared<KreaTProj>(config);
    for (int64_t i = 0; i < config.layers; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<KreaSingleStreamBlock>(config);
    }
    blocks["last"] = std::make_shared<KreaLastLayer>(config);
}

ggml_tensor* Krea2Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                 ggml_tensor* context, ggml_tensor* pe, const std::vector<ggml_tensor*>& refs,
                                 bool force_ref_timestep_zero) {
    ggml_context* c   = ctx->ctx;
    const int p       = config.patch_size;
    const int64_t N   = x->ne[3];
    GGML_ASSERT(N == 1);
    const int64_t W = x->ne[0], H = x->ne[1];
    const int64_t h = (H + p - 1) / p, w = (W + p - 1) / p;
    ggml_tensor* tokens = dit_patchify(c, dit_pad_to_patch(ctx, x, p), p, p);
    const int64_t n_img = h * w;
    for (ggml_tensor* ref : refs) {
        tokens = ggml_concat(c, tokens, dit_patchify(c, dit_pad_to_patch(ctx, ref, p), p, p), 1);
    }
    ggml_tensor* img = krea_unary(*this, "first")->forward(ctx, tokens);

    auto time_vector = [&](ggml_tensor* t) {
        ggml_tensor* e = ggml_ext_timestep_embedding(c, t, static_cast<int>(config.time_dim), 10000, 1000.0f);
        ggml_tensor* v = krea_unary(*this, "tmlp")->forward(ctx, e);  // [d, N]
        return ggml_reshape_3d(c, v, config.features, 1, v->ne[1]);
    };
    ggml_tensor* temb    = time_vector(timesteps);
    auto tproj           = krea_unary(*this, "tproj");
    ggml_tensor* mod     = tproj->forward(ctx, temb);
    ggml_tensor* ref_mod = nullptr;
    if (!refs.empty() && force_ref_timestep_zero) {
        ref_mod = tproj->forward(ctx, time_vector(ggml_scale(c, timesteps, 0.0f)));
    }

    ggml_tensor* txt = krea_unary(*this, "txtmlp")->forward(ctx, krea_unary(*this, "txtfusion")->forward(ctx, context));
    const int64_t L  = txt->ne[1];
    ggml_tensor* seq = ggml_concat(c, txt, img, 1);
    for (int64_t i = 0; i < config.layers; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        seq = krea_child<KreaSingleStreamBlock>(*this, name)->forward(ctx, seq, mod, pe, ref_mod, L + n_img);
        sd::ggml_graph_cut::mark_graph_cut(seq, "krea2." + name, "hidden_states");
    }
    ggml_tensor* out = ggml_ext_slice(c, seq, 1, L, L + n_img, true);
    out              = krea_child<KreaLastLayer>(*this, "last")->forward(ctx, out, temb);
    out              = dit_unpatchify(c, out, h, w, p, p);  // [w·p, h·p, C, 1]
    if (w * p != W) out = ggml_ext_slice(c, out, 0, 0, W, true);
    if (h * p != H) out = ggml_ext_slice(c, out, 1, 0, H, true);
    return out;
}

Rope::Ids krea2_position_ids(int64_t height, int64_t width, int patch, int64_t text_length,
                             const Rope::RefSizes& refs, Rope::RefIndexMode mode, Rope::CircularPositions* regions) {
    return Flux::build_position_ids(static_cast<int>(height), static_cast<int>(width), patch, 1, 3,
                                    static_cast<int>(text_length), {}, 1.0f, refs, mode, false, regions);
}

Krea2Runner::Krea2Runner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                         const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config([&] {
          Krea2Config c = detect_krea2_config(tensor_storage_map, prefix);
          check_krea2_config(c);
          return c;
      }()),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void Krea2Runner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> Krea2Runner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    static const sd::Tensor<float> no_context;
    const sd::Tensor<float>& context = diffusion_params.context != nullptr ? *diffusion_params.context : no_context;
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, context,
                   diffusion_ref_latents(diffusion_params), diffusion_params.ref_image_params);
}

sd::Tensor<float> Krea2Runner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                       const sd::Tensor<float>& context,
                                       const std::vector<sd::Tensor<float>>& ref_latents,
                                       const RefImageParams& ref_params) {
    // Widths that come from other model files (the text encoder's, the autoencoder's) are checked
    // here; the graph would stop the process on them.
    auto channels_fit = [&](const sd::Tensor<float>& t, const char* what) {
        if (t.dim() < 3 || t.shape()[2] == config.in_channels) return true;
        LOG_ERROR("krea2: the %s has %lld channels, the network takes %lld", what,
                  static_cast<long long>(t.shape()[2]), static_cast<long long>(config.in_channels));
        return false;
    };
    if (!channels_fit(x, "latent")) return {};
    for (const auto& ref : ref_latents) {
        if (!channels_fit(ref, "reference latent")) return {};
    }
    const int64_t text_width = config.text_dim * config.text_layers;
    if (!context.empty() && context.shape()[0] != text_width) {
        LOG_ERROR("krea2: the text context is %lld wide, the network takes %lld (%lld layers of %lld)",
                  static_cast<long long>(context.shape()[0]), static_cast<long long>(text_width),
                  static_cast<long long>(config.text_layers), static_cast<long long>(config.text_dim));
        return {};
    }
    auto builder = [&]() { return build_graph(x, timesteps, context, ref_latents, ref_params); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* Krea2Runner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_in,
                                      const sd::Tensor<float>& context_tensor,
                                      const std::vector<sd::Tensor<float>>& ref_latents,
                                      const RefImageParams& ref_params) {
    ggml_cgraph* gf        = new_graph_custom(kKreaGraphNodes);
    ggml_tensor* x         = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    GGML_ASSERT(x->ne[3] == 1);
    GGML_ASSERT(!context_tensor.empty());
    ggml_tensor* context = make_input_tensor_f32(this, context_tensor);
    std::vector<ggml_tensor*> refs;
    Rope::RefSizes ref_sizes;
    for (const auto& r : ref_latents) {
        refs.push_back(make_input_tensor_f32(this, r));
        ref_sizes.emplace_back(refs.back()->ne[0], refs.back()->ne[1]);
    }

    Rope::PositionEmbedding embedding;
    embedding.batch_size = 1;
    embedding.ids = krea2_position_ids(x->ne[1], x->ne[0], config.patch_size, context->ne[1], ref_sizes,
                                       ref_params.ref_index_mode, &embedding.positions);
    const std::vector<int> axes(config.axes_dim.begin(), config.axes_dim.end());
    embedding.values = Rope::build_embedding(embedding.ids, 1, {config.theta, config.theta, config.theta}, axes,
                                             Rope::TableLayout::MATRIX, &embedding.frequencies);
    pe_vec           = Rope::apply_circular_regions(this, embedding);
    const int64_t T  = static_cast<int64_t>(embedding.ids.size());
    ggml_tensor* pe  = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2, T);
    set_backend_tensor_data(pe, pe_vec.data());

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out = model.forward(&rctx, x, timesteps, context, pe, refs, ref_params.force_ref_timestep_zero);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace Krea2
