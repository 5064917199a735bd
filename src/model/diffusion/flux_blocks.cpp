/*
 * Builds the ggml nodes of the Flux transformer blocks. Constructors register child layers by name
 * in `blocks` and the forward methods look them up with the same strings, so a rename must be made
 * in both places. The two stream blocks follow one pattern: normalise, shift and scale, run
 * attention or a perceptron, then gate the result and add it to the input. The modulation values
 * are handed in by the caller, read as rows of a pruned table, or computed by the block's own
 * Modulation child, and all three arrive as ModulationOut records.
 */
#include "model/diffusion/flux_blocks.h"

#include <memory>

#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"

namespace Flux {

namespace {

// The cast is unchecked, so the child registered under this name must really be a UnaryBlock.
std::shared_ptr<UnaryBlock> unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

// For children with methods beyond a plain forward; T must be the type the constructor registered,
// as nothing verifies it.
template <typename T>
std::shared_ptr<T> child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

// Three [D, H, L, N] views of a [3·E + ..., L, N] projection, starting at features 0, E and 2·E.
std::vector<ggml_tensor*> head_views(ggml_context* ctx, ggml_tensor* t, int64_t hidden, int64_t heads) {
    // hidden must be a multiple of heads, otherwise the division drops features from every view.
    const int64_t d   = hidden / heads;
    const size_t es   = ggml_element_size(t);
    std::vector<ggml_tensor*> out;
    for (int64_t k = 0; k < 3; ++k) {
        // Splits the features into heads without copying. The token stride stays that of t, so
        // each view steps over the features it does not own. With hidden = 6 and heads = 2, d is
        // 3, the second view starts at feature 6 and its second head at feature 9.
        out.push_back(ggml_view_4d(ctx, t, d, heads, t->ne[1], t->ne[2], static_cast<size_t>(d) * es, t->nb[1],
                                   t->nb[2], static_cast<size_t>(k * hidden) * es));
    }
    return out;
}

// Reads consecutive rows in the order shift, scale, gate, three for one sub-layer or six for two.
// The result has two entries either way; without `two` the second keeps its null pointers and must
// not be used.
std::vector<ModulationOut> pruned_mods(ggml_context* ctx, ggml_tensor* vec, int64_t first, bool two) {
    std::vector<ModulationOut> mods(2);
    mods[0] = {modulation_row(ctx, vec, first), modulation_row(ctx, vec, first + 1), modulation_row(ctx, vec, first + 2)};
    if (two) {
        mods[1] = {modulation_row(ctx, vec, first + 3), modulation_row(ctx, vec, first + 4),
                   modulation_row(ctx, vec, first + 5)};
    }
    return mods;
}

}  // namespace

ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    // The reshape to [E, 1, N] lets ggml repeat the values over the token dimension. ggml_reshape
    // needs contiguous data, and shift and scale may be views into a larger tensor, so they pass
    // through ggml_ext_cont first.
    shift = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, shift), shift->ne[0], 1, shift->ne[1]);
    scale = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, scale), scale->ne[0], 1, scale->ne[1]);
    // Scale is an offset from 1, so zero shift and zero scale leave x unchanged; x = 2, scale =
    // 0.5 and shift = 1 give 4.
    x     = ggml_add(ctx, x, ggml_mul(ctx, x, scale));
    return ggml_add(ctx, x, shift);
}

// Unlike the scale in modulate, the gate multiplies directly: a zero gate removes the sub-layer's
// contribution and leaves only the residual path.
ggml_tensor* apply_gate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gate) {
    gate = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, gate), gate->ne[0], 1, gate->ne[1]);
    return ggml_mul(ctx, x, gate);
}

ggml_tensor* modulation_row(ggml_context* ctx, ggml_tensor* vec, int64_t index) {
    // index must be below vec->ne[2]. The result is a view, so it shares its data with vec.
    return ggml_view_2d(ctx, vec, vec->ne[0], vec->ne[1], vec->nb[1], static_cast<size_t>(index) * vec->nb[2]);
}

RMSNorm::RMSNorm(int64_t hidden_size, float eps) : hidden_size(hidden_size), eps(eps) {}

void RMSNorm::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    // forward builds the weight's name for the adapter from this prefix and "scale", joined with
    // no separator.
    prefix          = std::move(prefix_in);
    params["scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
}

ggml_tensor* RMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["scale"];
    // Only the local pointer is replaced, so the stored parameter stays as it is and the adapter
    // is asked again for each graph.
    if (ctx->weight_adapter) w = ctx->weight_adapter->patch_weight(ctx->ctx, ctx->backend, w, prefix + "scale");
    x = ggml_rms_norm(ctx->ctx, x, eps);
    // Writing in place touches the fresh result of ggml_rms_norm, not the caller's x.
    return ggml_mul_inplace(ctx->ctx, x, w);
}

// dim is the width of one head, not of the model, because the norms run on queries and keys
// already split into heads.
QKNorm::QKNorm(int64_t dim) {
    blocks["query_norm"] = std::make_shared<RMSNorm>(dim, 1e-6f);
    blocks["key_norm"]   = std::make_shared<RMSNorm>(dim, 1e-6f);
}

ggml_tensor* QKNorm::query_norm(GGMLRunnerContext* ctx, ggml_tensor* x) { return unary(*this, "query_norm")->forward(ctx, x); }

ggml_tensor* QKNorm::key_norm(GGMLRunnerContext* ctx, ggml_tensor* x) { return unary(*this, "key_norm")->forward(ctx, x); }

// Three values (shift, scale, gate) for each sub-layer: a double block has attention and
// perceptron, hence 6, a single block has one fused sub-layer, hence 3.
Modulation::Modulation(int64_t dim, bool is_double, bool bias) : is_double(is_double), multiplier(is_double ? 6 : 3) {
    blocks["lin"] = std::make_shared<Linear>(dim, dim * multiplier, bias);
}

std::vector<ModulationOut> Modulation::forward(GGMLRunnerContext* ctx, ggml_tensor* vec) {
    ggml_tensor* out = unary(*this, "lin")->forward(ctx, ggml_silu(ctx->ctx, vec));  // [m·E, N]
    const int64_t e  = out->ne[0] / multiplier;
    // The linear layer emits the sets side by side, [m·E, N]. Reshaping to [E, m, N] and swapping
    // the last two dimensions gives [E, N, m], the layout of the pruned table, so pruned_mods can
    // read it from row 0.
    out = ggml_reshape_3d(ctx->ctx, ggml_ext_cont(ctx->ctx, out), e, multiplier, out->ne[1]);
    out = ggml_cont(ctx->ctx, ggml_ext_torch_permute(ctx->ctx, out, 0, 2, 1, 3));  // [E, N, m]
    return pruned_mods(ctx->ctx, out, 0, is_double);
}

MLPEmbedder::MLPEmbedder(int64_t in_dim, int64_t hidden_dim, bool bias) {
    blocks["in_layer"]  = std::make_shared<Linear>(in_dim, hidden_dim, bias);
    blocks["out_layer"] = std::make_shared<Linear>(hidden_dim, hidden_dim, bias);
}

ggml_tensor* MLPEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_silu_inplace(ctx->ctx, unary(*this, "in_layer")->forward(ctx, x));
    return unary(*this, "out_layer")->forward(ctx, x);
}

MLP::MLP(int64_t hidden_size, int64_t mlp_hidden_dim, bool use_mlp_silu_act, bool bias)
    : use_mlp_silu_act(use_mlp_silu_act) {
    // The gated activation multiplies one half of its input by the other and so halves the width.
    // The first layer is doubled to make up for it, and layer "2" takes mlp_hidden_dim features in
    // both cases.
    blocks["0"] = std::make_shared<Linear>(hidden_size, use_mlp_silu_act ? 2 * mlp_hidden_dim : mlp_hidden_dim, bias);
    blocks["2"] = std::make_shared<Linear>(mlp_hidden_dim, hidden_size, bias);
}

ggml_tensor* MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = unary(*this, "0")->forward(ctx, x);
    h = use_mlp_silu_act ? ggml_ext_silu_act(ctx->ctx, h, true) : ggml_ext_gelu(ctx->ctx, h, true);
    return unary(*this, "2")->forward(ctx, h);
}

YakMLP::YakMLP(int64_t hidden_size, int64_t mlp_hidden_dim, bool bias) {
    blocks["gate_proj"] = std::make_shared<Linear>(hidden_size, mlp_hidden_dim, bias);
    blocks["up_proj"]   = std::make_shared<Linear>(hidden_size, mlp_hidden_dim, bias);
    blocks["down_proj"] = std::make_shared<Linear>(mlp_hidden_dim, hidden_size, bias);
}

ggml_tensor* YakMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Both projections read the same x. The in-place activation overwrites only the output of
    // gate_proj, so x is still intact for up_proj.
    ggml_tensor* gate = ggml_silu_inplace(ctx->ctx, unary(*this, "gate_proj")->forward(ctx, x));
    ggml_tensor* up   = unary(*this, "up_proj")->forward(ctx, x);
    return unary(*this, "down_proj")->forward(ctx, ggml_mul(ctx->ctx, up, gate));
}

SelfAttention::SelfAttention(int64_t dim, int64_t num_heads, bool qkv_bias, bool proj_bias) : num_heads(num_heads) {
    blocks["qkv"]  = std::make_shared<Linear>(dim, dim * 3, qkv_bias);
    blocks["norm"] = std::make_shared<QKNorm>(dim / num_heads);
    blocks["proj"] = std::make_shared<Linear>(dim, dim, proj_bias);
}

// Stops short of the attention itself, because DoubleStreamBlock must first join the tokens of
// both streams. Values are left unnormalised, and rotary positions are applied after the join.
std::vector<ggml_tensor*> SelfAttention::pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* qkv = unary(*this, "qkv")->forward(ctx, x);  // [3E, L, N]
    const int64_t e  = qkv->ne[0] / 3;
    auto views       = head_views(ctx->ctx, qkv, e, num_heads);
    auto norm        = child<QKNorm>(*this, "norm");
    views[0]         = norm->query_norm(ctx, views[0]);
    views[1]         = norm->key_norm(ctx, views[1]);
    return views;
}

ggml_tensor* SelfAttention::post_attention(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return unary(*this, "proj")->forward(ctx, x);
}

int64_t mlp_hidden_dim(int64_t hidden_size, float mlp_ratio) {
    // The cast cuts the fraction off rather than rounding: 10 · 2.75 = 27.5 gives 27.
    return static_cast<int64_t>(static_cast<float>(hidden_size) * mlp_ratio);
}

DoubleStreamBlock::DoubleStreamBlock(int64_t hidden_size, int64_t num_heads, int32_t idx, bool qkv_bias,
                                     bool prune_mod, bool share_modulation, bool bias, float mlp_ratio,
                                     bool use_yak_mlp, bool use_mlp_silu_act)
    : prune_mod(prune_mod), idx(idx), num_heads(num_heads) {
    const int64_t m = mlp_hidden_dim(hidden_size, mlp_ratio);
    for (const std::string s : {"img", "txt"}) {
        // With pruned or shared modulation no such child exists. For shared modulation forward
        // must therefore receive non-empty records, since its fallback would look this child up.
        if (!prune_mod && !share_modulation) blocks[s + "_mod"] = std::make_shared<Modulation>(hidden_size, true, true);
        blocks[s + "_norm1"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
        blocks[s + "_attn"]  = std::make_shared<SelfAttention>(hidden_size, num_heads, qkv_bias, bias);
        blocks[s + "_norm2"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
        // The Yak form takes precedence; use_mlp_silu_act matters only without it.
        if (use_yak_mlp) {
            blocks[s + "_mlp"] = std::make_shared<YakMLP>(hidden_size, m, bias);
        } else {
            blocks[s + "_mlp"] = std::make_shared<MLP>(hidden_size, m, use_mlp_silu_act, bias);
        }
    }
}

// Each stream makes its queries, keys and values with its own weights, one attention runs over
// both token sets, and the result is cut apart again for each stream's own projection and
// perceptron.
std::pair<ggml_tensor*, ggml_tensor*> DoubleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                 ggml_tensor* txt, ggml_tensor* vec, ggml_tensor* pe,
                                                                 ggml_tensor* mask,
                                                                 std::vector<ModulationOut> img_mods,
                                                                 std::vector<ModulationOut> txt_mods) {
    ggml_context* c = ctx->ctx;
    if (img_mods.empty()) {
        // Each double block owns six rows per stream: idx 2 reads image rows 126 to 131 and,
        // below, text rows 240 to 245. The two streams are decided separately, so a caller may
        // supply records for just one.
        img_mods = prune_mod ? pruned_mods(c, vec, 114 + 6 * idx, true)
                             : child<Modulation>(*this, "img_mod")->forward(ctx, vec);
    }
    if (txt_mods.empty()) {
        txt_mods = prune_mod ? pruned_mods(c, vec, 228 + 6 * idx, true)
                             : child<Modulation>(*this, "txt_mod")->forward(ctx, vec);
    }
    auto img_attn = child<SelfAttention>(*this, "img_attn");
    auto txt_attn = child<SelfAttention>(*this, "txt_attn");

    ggml_tensor* img_m = modulate(c, unary(*this, "img_norm1")->forward(ctx, img), img_mods[0].shift, img_mods[0].scale);
    auto img_qkv       = img_attn->pre_attention(ctx, img_m);
    ggml_tensor* txt_m = modulate(c, unary(*this, "txt_norm1")->forward(ctx, txt), txt_mods[0].shift, txt_mods[0].scale);
    auto txt_qkv       = txt_attn->pre_attention(ctx, txt_m);

    // Joined along the token dimension with text first. The rows of pe and the split after the
    // attention depend on this order, so all three must change together.
    ggml_tensor* q = ggml_concat(c, txt_qkv[0], img_qkv[0], 2);  // [D, H, Lt + Li, N]
    ggml_tensor* k = ggml_concat(c, txt_qkv[1], img_qkv[1], 2);
    ggml_tensor* v = ggml_concat(c, txt_qkv[2], img_qkv[2], 2);
    // Rotation comes after the join because pe is indexed by position in the joint sequence. Only
    // queries and keys are rotated; values carry no position.
    q              = Rope::apply(c, q, pe, true);  // [D, L, H·N]
    k              = Rope::apply(c, k, pe, true);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->use_flash_attention, 1.0f);

    const int64_t lt = txt->ne[1], li = img->ne[1];
    // Undoes the join: with 3 text and 5 image tokens the text view covers tokens 0 to 2 and the
    // image view starts at byte 3 · nb[1].
    ggml_tensor* txt_a = ggml_view_3d(c, a, a->ne[0], lt, a->ne[2], a->nb[1], a->nb[2], 0);
    ggml_tensor* img_a = ggml_view_3d(c, a, a->ne[0], li, a->ne[2], a->nb[1], a->nb[2], static_cast<size_t>(lt) * a->nb[1]);

    // Record 0 serves the attention and record 1 the perceptron. The second norm must read img
    // after this addition, so the perceptron sees the attention's result.
    img = ggml_add(c, img, apply_gate(c, img_attn->post_attention(ctx, img_a), img_mods[0].gate));
    ggml_tensor* img_h = modulate(c, unary(*this, "img_norm2")->forward(ctx, img), img_mods[1].shift, img_mods[1].scale);
    img = ggml_add(c, img, apply_gate(c, unary(*this, "img_mlp")->forward(ctx, img_h), img_mods[1].gate));

    // The text stream repeats the steps with its own weights. It takes nothing from the updated
    // img; the streams met only in the joint attention.
    txt = ggml_add(c, txt, apply_gate(c, txt_attn->post_attention(ctx, txt_a), txt_mods[0].gate));
    ggml_tensor* txt_h = modulate(c, unary(*this, "txt_norm2")->forward(ctx, txt), txt_mods[1].shift, txt_mods[1].scale);
    txt = ggml_add(c, txt, apply_gate(c, unary(*this, "txt_mlp")->forward(ctx, txt_h), txt_mods[1].gate));
    return {img, txt};
}

// The member mlp_hidden_dim hides the function of the same name, which is why the initialiser
// calls it with its namespace.
SingleStreamBlock::SingleStreamBlock(int64_t hidden_size, int64_t num_heads, int32_t idx, bool prune_mod,
                                     bool share_modulation, bool bias, float mlp_ratio, bool use_yak_mlp,
                                     bool use_mlp_silu_act)
    : num_heads(num_heads),
      hidden_size(hidden_size),
      mlp_hidden_dim(Flux::mlp_hidden_dim(hidden_size, mlp_ratio)),
      prune_mod(prune_mod),
      idx(idx),
      use_yak_mlp(use_yak_mlp),
      use_mlp_silu_act(use_mlp_silu_act),
      mlp_mult_factor(use_yak_mlp || use_mlp_silu_act ? 2 : 1) {
    // One product yields queries, keys, values and the perceptron's input. With hidden_size 8,
    // mlp_hidden_dim 32 and factor 2 that is 24 + 64 = 88 features. A gated activation brings 64
    // back to 32, so linear2 takes 8 + 32 = 40.
    blocks["linear1"]  = std::make_shared<Linear>(hidden_size, 3 * hidden_size + mlp_hidden_dim * mlp_mult_factor, bias);
    blocks["linear2"]  = std::make_shared<Linear>(hidden_size + mlp_hidden_dim, hidden_size, bias);
    blocks["norm"]     = std::make_shared<QKNorm>(hidden_size / num_heads);
    blocks["pre_norm"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
    if (!prune_mod && !share_modulation) blocks["modulation"] = std::make_shared<Modulation>(hidden_size, false, true);
}

// Attention and perceptron run side by side on the same modulated input and share one shift, scale
// and gate, unlike the double block, where the perceptron follows the attention.
ggml_tensor* SingleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec, ggml_tensor* pe,
                                        ggml_tensor* mask, std::vector<ModulationOut> mods) {
    ggml_context* c = ctx->ctx;
    ModulationOut mod;
    // Records from the caller win over both other sources, and only the first is read.
    if (!mods.empty()) {
        mod = mods[0];
    } else if (prune_mod) {
        // Three rows per block, so idx 5 reads rows 15 to 17.
        mod = pruned_mods(c, vec, 3 * idx, false)[0];
    } else {
        mod = child<Modulation>(*this, "modulation")->forward(ctx, vec)[0];
    }
    ggml_tensor* x_m = modulate(c, unary(*this, "pre_norm")->forward(ctx, x), mod.shift, mod.scale);
    ggml_tensor* y   = unary(*this, "linear1")->forward(ctx, x_m);  // [3E + M·f, L, N]
    // The width is passed in because y also holds the perceptron's features, so a third of
    // y->ne[0] would be wrong here.
    auto qkv         = head_views(c, y, hidden_size, num_heads);
    auto norm        = child<QKNorm>(*this, "norm");
    ggml_tensor* q   = Rope::apply(c, norm->query_norm(ctx, qkv[0]), pe, true);
    ggml_tensor* k   = Rope::apply(c, norm->key_norm(ctx, qkv[1]), pe, true);
    // The values were never reshaped, so their second dimension is still the head count.
    ggml_tensor* a   = ggml_ext_attention_ext(ctx, q, k, qkv[2], qkv[2]->ne[1], mask, true, ctx->use_flash_attention, 1.0f);

    const size_t es = ggml_element_size(y);
    // The perceptron's features start right after the three attention parts, and the row stride
    // stays that of y.
    ggml_tensor* m  = ggml_view_3d(c, y, mlp_hidden_dim * mlp_mult_factor, y->ne[1], y->ne[2], y->nb[1], y->nb[2],
                                   static_cast<size_t>(3 * hidden_size) * es);
    ggml_tensor* act = nullptr;
    // Every branch must leave mlp_hidden_dim features, the width linear2 was built for: the gated
    // forms halve a doubled input, while GELU keeps its width.
    if (use_yak_mlp) {
        act = ggml_ext_silu_act(c, m, false);
    } else if (use_mlp_silu_act) {
        act = ggml_ext_silu_act(c, m, true);
    } else {
        act = ggml_ext_gelu(c, m, true);
    }
    // Joined along the features, attention first; the columns of linear2's weight are tied to this
    // order.
    ggml_tensor* out = unary(*this, "linear2")->forward(ctx, ggml_concat(c, a, act, 0));
    return ggml_add(c, x, apply_gate(c, out, mod.gate));
}

LastLayer::LastLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels, bool prune_mod, bool bias,
                     int64_t patch_volume)
    : prune_mod(prune_mod) {
    // A positive patch_volume replaces the square of patch_size as the number of output positions
    // per token. With 16 channels, patch_size 2 gives 64 outputs, but patch_volume 1 gives 16.
    const int64_t p        = patch_volume > 0 ? patch_volume : patch_size * patch_size;
    blocks["norm_final"]   = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
    blocks["linear"]       = std::make_shared<Linear>(hidden_size, out_channels * p, bias);
    if (!prune_mod) blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden_size, 2 * hidden_size, bias);
}

ggml_tensor* LastLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec) {
    ggml_context* c    = ctx->ctx;
    ggml_tensor* shift = nullptr;
    ggml_tensor* scale = nullptr;
    if (prune_mod) {
        // Counted from the end of the table, so these rows follow its size: with 344 rows they are
        // 342 and 343. The order is shift, then scale; there is no gate because this layer has no
        // residual path.
        shift = modulation_row(c, vec, vec->ne[2] - 2);
        scale = modulation_row(c, vec, vec->ne[2] - 1);
    } else {
        ggml_tensor* m = unary(*this, "adaLN_modulation.1")->forward(ctx, ggml_silu(c, vec));
        // The projection is 2·E wide; its first half is the shift and its second the scale, the
        // same order as in the pruned rows.
        auto halves    = ggml_ext_chunk(c, m, 2, 0, true);
        shift          = halves[0];
        scale          = halves[1];
    }
    return unary(*this, "linear")->forward(ctx, modulate(c, unary(*this, "norm_final")->forward(ctx, x), shift, scale));
}

}  // namespace Flux
