/*
 * Builds the ggml graph nodes of a transformer in which an image stream and an instruction stream
 * exchange information. Constructors register children in `blocks` under the tensor names of the
 * model file; the forward methods look them up by the same names, so the two sides must change
 * together. A combined embedder turns timesteps and captions into a conditioning vector and
 * caption tokens. The conditioning vector then drives the scales and gates of the modulated
 * blocks, which wrap the attention and feed-forward layers in residual sums. Both attention
 * classes share one path: project, split into heads, norm and rotate q and k, attend, project
 * back.
 */
#include "model/diffusion/boogu_blocks.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/backend/backend_manager.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"
#include "model/common/timestep_embedding.h"

namespace Boogu {

namespace {

std::shared_ptr<UnaryBlock> boogu_unary(const GGMLBlock& parent, const std::string& name) {
    // The cast is unchecked: the name must belong to a child whose forward takes a single tensor,
    // such as a linear or a norm. A name that was never registered makes at() throw.
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

template <typename T>
std::shared_ptr<T> boogu_child(const GGMLBlock& parent, const std::string& name) {
    // Serves children whose forward takes more than one tensor, or whose own members are needed. T
    // must be the type the constructor stored under this name, because nothing verifies it at run
    // time.
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

// A [d, N] modulation vector as [d, 1, N], applied to every token.
ggml_tensor* boogu_per_item(ggml_context* c, ggml_tensor* v) { return ggml_reshape_3d(c, v, v->ne[0], 1, v->ne[1]); }

// x · tanh(gate) with the gate applied to every token.
ggml_tensor* boogu_gated(ggml_context* c, ggml_tensor* x, ggml_tensor* gate) {
    // tanh keeps the gate strictly between -1 and 1, so a branch can be damped or inverted but not
    // amplified; a gate of 0 removes the branch. The gate goes second because ggml_mul broadcasts
    // its second operand over the first.
    return ggml_mul(c, x, boogu_per_item(c, ggml_tanh(c, gate)));
}

// x + x · scale (+ shift), each modulation vector applied to every token.
ggml_tensor* boogu_scaled(ggml_context* c, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift = nullptr) {
    // Written as x + x · scale, so a scale of 0 leaves x as it is. With x = 2, scale = 0.5 and
    // shift = 1 the result is 2 + 1 + 1 = 4.
    ggml_tensor* y = ggml_add(c, x, ggml_mul(c, x, boogu_per_item(c, scale)));
    return shift == nullptr ? y : ggml_add(c, y, boogu_per_item(c, shift));
}

// The named linear, switched to 32-bit accumulation on Vulkan and ROCm back ends.
ggml_tensor* boogu_wide_linear(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name,
                               ggml_tensor* x) {
    auto linear = boogu_child<Linear>(parent, name);
    // The flag is set on the shared child itself before forward builds the multiplication, and it
    // is not cleared again here. With a null backend the linear keeps its current setting.
    if (ctx->backend != nullptr && (sd_backend_is(ctx->backend, "vulkan") || sd_backend_is(ctx->backend, "rocm"))) {
        linear->force_prec_f32 = true;
    }
    return linear->forward(ctx, x);
}

// The linear of x viewed as heads [head_dim, heads, L, N].
ggml_tensor* boogu_heads(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, ggml_tensor* x,
                         int64_t head_dim) {
    ggml_tensor* y = boogu_unary(parent, name)->forward(ctx, x);
    // The head count comes from the projected width, so one helper serves queries and the narrower
    // keys and values. With head_dim 64, a 512-wide to_q gives 8 heads and a 128-wide to_k gives
    // 2. ggml can reshape only contiguous data, hence the ggml_ext_cont first.
    return ggml_reshape_4d(ctx->ctx, ggml_ext_cont(ctx->ctx, y), head_dim, y->ne[0] / head_dim, y->ne[1], y->ne[2]);
}

// Normed and rotated q and k ([head_dim, L, heads·N]) with v ([head_dim, heads, L, N]) through
// multi-head attention -> [heads·head_dim, L, N].
ggml_tensor* boogu_attend(GGMLRunnerContext* ctx, const GGMLBlock& parent, ggml_tensor* q, ggml_tensor* k,
                          ggml_tensor* v, ggml_tensor* pe, int64_t num_heads, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    // The norms work along head_dim, before the heads are regrouped by the rotation, so their
    // width does not depend on the number of heads. One pe table rotates both q and k, so it has
    // to fit the token count of each; v carries no position.
    q               = Rope::apply(c, boogu_unary(parent, "norm_q")->forward(ctx, q), pe, true);
    k               = Rope::apply(c, boogu_unary(parent, "norm_k")->forward(ctx, k), pe, true);
    return ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->use_flash_attention, 1.0f);
}

}  // namespace

int64_t lumina_ffn_width(int64_t inner, int64_t multiple_of) {
    // Integer division after adding multiple_of - 1 rounds up: 1000 with 256 gives 1255 / 256 = 4,
    // so 1024, while 1024 stays 1024. multiple_of must be positive, since zero would divide by
    // zero.
    return multiple_of * ((inner + multiple_of - 1) / multiple_of);
}

LuminaCombinedTimestepCaptionEmbedding::LuminaCombinedTimestepCaptionEmbedding(int64_t hidden_size,
                                                                               int64_t cap_feat_dim,
                                                                               int frequency_dim, float eps,
                                                                               float timestep_scale)
    : frequency_dim(frequency_dim), timestep_scale(timestep_scale) {
    // The conditioning vector is capped at 1024 features: a hidden size of 2048 gives 1024, one of
    // 768 stays 768. The transformer blocks below apply the same minimum to their own dim for the
    // modulation input, and the two widths have to agree.
    const int64_t a            = std::min<int64_t>(hidden_size, 1024);
    blocks["timestep_embedder"] = std::make_shared<Qwen::TimestepEmbedding>(frequency_dim, a, a, 0, true);
    // The norm comes before the projection, so it has the width of the incoming caption features
    // and not hidden_size.
    blocks["caption_embedder.0"] = std::make_shared<RMSNorm>(cap_feat_dim, eps);
    blocks["caption_embedder.1"] = std::make_shared<Linear>(cap_feat_dim, hidden_size, true);
}

std::pair<ggml_tensor*, ggml_tensor*> LuminaCombinedTimestepCaptionEmbedding::forward(GGMLRunnerContext* ctx,
                                                                                      ggml_tensor* timesteps,
                                                                                      ggml_tensor* caption) {
    // frequency_dim is also the input width given to timestep_embedder in the constructor, so both
    // must come from the same value.
    ggml_tensor* e    = ggml_ext_timestep_embedding(ctx->ctx, timesteps, frequency_dim, 10000, timestep_scale);
    ggml_tensor* temb = boogu_child<Qwen::TimestepEmbedding>(*this, "timestep_embedder")->forward(ctx, e);
    // The caption path does not read the timestep, so the returned tokens depend on the caption
    // alone even though both results leave together.
    ggml_tensor* cap  = boogu_unary(*this, "caption_embedder.1")
                           ->forward(ctx, boogu_unary(*this, "caption_embedder.0")->forward(ctx, caption));
    return {temb, cap};
}

LuminaRMSNormZero::LuminaRMSNormZero(int64_t dim, int64_t cond_dim, float eps) {
    // One projection yields the four modulation vectors at once, which is why it is 4 · dim wide.
    blocks["linear"] = std::make_shared<Linear>(cond_dim, 4 * dim, true);
    blocks["norm"]   = std::make_shared<RMSNorm>(dim, eps);
}

std::array<ggml_tensor*, 4> LuminaRMSNormZero::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond) {
    ggml_context* c = ctx->ctx;
    // The SiLU makes a new node instead of overwriting cond, because the same conditioning vector
    // is read by several modulation layers in one graph.
    ggml_tensor* v  = boogu_unary(*this, "linear")->forward(ctx, ggml_silu(c, cond));  // [4d, N]
    // The split runs along the features, and its order is part of the weight layout. With dim = 2,
    // features 0-1 are the attention scale, 2-3 its gate, 4-5 the feed-forward scale and 6-7 its
    // gate.
    const auto m    = ggml_ext_chunk(c, v, 4, 0, true);  // scale_msa, gate_msa, scale_mlp, gate_mlp
    ggml_tensor* n  = boogu_unary(*this, "norm")->forward(ctx, x);
    // The first scale is already applied here. The other three vectors are returned raw: the tanh
    // on a gate is added later by boogu_gated.
    return {boogu_scaled(c, n, m[0]), m[1], m[2], m[3]};
}

Attention::Attention(int64_t query_dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, float eps)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads) {
    // Queries get num_heads heads, keys and values num_kv_heads. With 8 and 2 heads of 64 features
    // the widths are 512 and 128, and each key/value head serves 4 query heads. num_heads must
    // therefore be a multiple of num_kv_heads.
    blocks["to_q"]     = std::make_shared<Linear>(query_dim, num_heads * head_dim, false);
    blocks["to_k"]     = std::make_shared<Linear>(query_dim, num_kv_heads * head_dim, false);
    blocks["to_v"]     = std::make_shared<Linear>(query_dim, num_kv_heads * head_dim, false);
    blocks["norm_q"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out.0"] = std::make_shared<Linear>(num_heads * head_dim, query_dim, false);
}

ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* kv, ggml_tensor* pe,
                                ggml_tensor* mask) {
    // Queries come from x, keys and values from kv. The blocks in this namespace pass the same
    // tensor for both, which keeps the token counts in step with the single pe table.
    ggml_tensor* q = boogu_heads(ctx, *this, "to_q", x, head_dim);
    ggml_tensor* k = boogu_heads(ctx, *this, "to_k", kv, head_dim);
    ggml_tensor* v = boogu_heads(ctx, *this, "to_v", kv, head_dim);
    ggml_tensor* o = boogu_attend(ctx, *this, q, k, v, pe, num_heads, mask);
    return boogu_wide_linear(ctx, *this, "to_out.0", o);
}

LuminaFeedForward::LuminaFeedForward(int64_t dim, int64_t inner_dim, int64_t multiple_of) {
    // linear_1 and linear_3 share the rounded width because their outputs are multiplied element
    // by element.
    const int64_t w    = lumina_ffn_width(inner_dim, multiple_of);
    blocks["linear_1"] = std::make_shared<Linear>(dim, w, false);
    blocks["linear_2"] = std::make_shared<Linear>(w, dim, false);
    blocks["linear_3"] = std::make_shared<Linear>(dim, w, false);
}

ggml_tensor* LuminaFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = ggml_mul(c, ggml_silu(c, boogu_unary(*this, "linear_1")->forward(ctx, x)),
                               boogu_unary(*this, "linear_3")->forward(ctx, x));
    // A product of two activations can far exceed either factor: 300 · 300 = 90000 is already
    // beyond 65504, the largest half-precision value. The projection back therefore goes through
    // the wide linear.
    return boogu_wide_linear(ctx, *this, "linear_2", h);
}

BooguImageTransformerBlock::BooguImageTransformerBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads,
                                                       int64_t multiple_of, bool modulation, float eps)
    : modulation(modulation) {
    // The head width is a truncating division, so dim should be a multiple of num_heads. The norms
    // inside the attention use a fixed 1e-5, independent of the eps passed for the block's own
    // norms.
    blocks["attn"]         = std::make_shared<Attention>(dim, dim / num_heads, num_heads, num_kv_heads, 1e-5f);
    blocks["feed_forward"] = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple_of);
    // "norm1" holds a different type depending on the flag. forward picks its unchecked cast by
    // the same member, so `modulation` must not change after construction.
    if (modulation) {
        blocks["norm1"] = std::make_shared<LuminaRMSNormZero>(dim, std::min<int64_t>(dim, 1024), eps);
    } else {
        blocks["norm1"] = std::make_shared<RMSNorm>(dim, eps);
    }
    for (const char* name : {"ffn_norm1", "norm2", "ffn_norm2"}) blocks[name] = std::make_shared<RMSNorm>(dim, eps);
}

ggml_tensor* BooguImageTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                                 ggml_tensor* temb, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto attn       = boogu_child<Attention>(*this, "attn");
    auto ff         = boogu_child<LuminaFeedForward>(*this, "feed_forward");
    // Each branch is normed on the way in and again on the way out before it joins the residual
    // sum. The feed-forward starts from x1, so it already sees the attention result.
    if (!modulation) {
        ggml_tensor* n  = boogu_unary(*this, "norm1")->forward(ctx, x);
        ggml_tensor* x1 = ggml_add(c, x, boogu_unary(*this, "norm2")->forward(ctx, attn->forward(ctx, n, n, pe, mask)));
        ggml_tensor* z  = ff->forward(ctx, boogu_unary(*this, "ffn_norm1")->forward(ctx, x1));
        return ggml_add(c, x1, boogu_unary(*this, "ffn_norm2")->forward(ctx, z));
    }
    // m[0] is the normed and scaled input, m[1] the attention gate, m[2] the feed-forward scale
    // and m[3] its gate.
    const auto m    = boogu_child<LuminaRMSNormZero>(*this, "norm1")->forward(ctx, x, temb);
    ggml_tensor* y  = attn->forward(ctx, m[0], m[0], pe, mask);
    ggml_tensor* x1 = ggml_add(c, x, boogu_gated(c, boogu_unary(*this, "norm2")->forward(ctx, y), m[1]));
    // The scale is applied after ffn_norm1 here, whereas the double-stream block scales before
    // that norm. Swapping the order would feed different values to the same weights.
    ggml_tensor* z  = ff->forward(ctx, boogu_scaled(c, boogu_unary(*this, "ffn_norm1")->forward(ctx, x1), m[2]));
    return ggml_add(c, x1, boogu_gated(c, boogu_unary(*this, "ffn_norm2")->forward(ctx, z), m[3]));
}

BooguImageJointAttention::BooguImageJointAttention(int64_t query_dim, int64_t head_dim, int64_t num_heads,
                                                   int64_t num_kv_heads)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads) {
    // One pair of head norms serves both streams, as they run on the already joined sequence.
    blocks["norm_q"]   = std::make_shared<RMSNorm>(head_dim, 1e-5f);
    blocks["norm_k"]   = std::make_shared<RMSNorm>(head_dim, 1e-5f);
    // Its input is the query_dim-wide result of the per-stream "_out" projections, so num_heads ·
    // head_dim has to equal query_dim.
    blocks["to_out.0"] = std::make_shared<Linear>(num_heads * head_dim, query_dim, false);
    for (const std::string s : {"img", "instruct"}) {
        blocks["processor." + s + "_to_q"] = std::make_shared<Linear>(query_dim, num_heads * head_dim, false);
        blocks["processor." + s + "_to_k"] = std::make_shared<Linear>(query_dim, num_kv_heads * head_dim, false);
        blocks["processor." + s + "_to_v"] = std::make_shared<Linear>(query_dim, num_kv_heads * head_dim, false);
        blocks["processor." + s + "_out"]  = std::make_shared<Linear>(num_heads * head_dim, query_dim, false);
    }
}

ggml_tensor* BooguImageJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                               ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* qkv[3];
    const char* parts[3] = {"_to_q", "_to_k", "_to_v"};
    for (int i = 0; i < 3; ++i) {
        // Text is placed before image on the token axis, matching the order of pe. With 5 text and
        // 16 image tokens, positions 0-4 are text and 5-20 image; the split after attention relies
        // on this.
        ggml_tensor* t = boogu_heads(ctx, *this, std::string("processor.instruct") + parts[i], txt, head_dim);
        ggml_tensor* m = boogu_heads(ctx, *this, std::string("processor.img") + parts[i], img, head_dim);
        qkv[i]         = ggml_concat(c, t, m, 2);  // [head_dim, heads, Lt + Li, N]
    }
    ggml_tensor* o      = boogu_attend(ctx, *this, qkv[0], qkv[1], qkv[2], pe, num_heads, mask);
    const int64_t lt    = txt->ne[1];
    // The attention result has merged its heads, so tokens now lie on axis 1 and no longer on axis
    // 2. Each stream passes through its own output projection before the shared to_out.0.
    ggml_tensor* o_txt  = ggml_ext_slice(c, o, 1, 0, lt, true);
    ggml_tensor* o_img  = ggml_ext_slice(c, o, 1, lt, o->ne[1], true);
    ggml_tensor* joined = ggml_concat(c, boogu_unary(*this, "processor.instruct_out")->forward(ctx, o_txt),
                                      boogu_unary(*this, "processor.img_out")->forward(ctx, o_img), 1);
    return boogu_wide_linear(ctx, *this, "to_out.0", joined);
}

BooguImageDoubleStreamBlock::BooguImageDoubleStreamBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads,
                                                         int64_t multiple_of, float eps) {
    const int64_t hd = dim / num_heads;
    // This is the width of temb that the five modulation layers below expect.
    const int64_t a  = std::min<int64_t>(dim, 1024);
    blocks["img_instruct_attn"] = std::make_shared<BooguImageJointAttention>(dim, hd, num_heads, num_kv_heads);
    blocks["img_self_attn"]     = std::make_shared<Attention>(dim, hd, num_heads, num_kv_heads, 1e-5f);
    for (const char* name : {"img_feed_forward", "instruct_feed_forward"}) {
        blocks[name] = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple_of);
    }
    for (const char* name : {"img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2"}) {
        blocks[name] = std::make_shared<LuminaRMSNormZero>(dim, a, eps);
    }
    for (const char* name : {"img_attn_norm", "img_self_attn_norm", "img_ffn_norm1", "img_ffn_norm2",
                             "instruct_attn_norm", "instruct_ffn_norm1", "instruct_ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, eps);
    }
}

std::pair<ggml_tensor*, ggml_tensor*> BooguImageDoubleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                           ggml_tensor* txt, ggml_tensor* pe,
                                                                           ggml_tensor* img_pe, ggml_tensor* temb) {
    ggml_context* c = ctx->ctx;
    // The modulation layers read the unmodified block inputs, so no branch sees another branch's
    // result within this block.
    auto mod        = [&](const char* name, ggml_tensor* x) {
        return boogu_child<LuminaRMSNormZero>(*this, name)->forward(ctx, x, temb);
    };
    auto norm = [&](const char* name, ggml_tensor* x) { return boogu_unary(*this, name)->forward(ctx, x); };
    const auto i1 = mod("img_norm1", img);  // (i1, g_attn, s_mlp, g_mlp)
    const auto i2 = mod("img_norm2", img);  // (i2, shift_i, -, -)
    const auto i3 = mod("img_norm3", img);  // (i3, g_self, -, -)
    // The text layers use the slots as the image ones do: t1 holds the input, attention gate,
    // feed-forward scale and feed-forward gate, and t2 holds the feed-forward input and its shift.
    const auto t1 = mod("instruct_norm1", txt);
    const auto t2 = mod("instruct_norm2", txt);

    auto joint         = boogu_child<BooguImageJointAttention>(*this, "img_instruct_attn");
    ggml_tensor* j     = joint->forward(ctx, i1[0], t1[0], pe);
    const int64_t lt   = txt->ne[1];
    ggml_tensor* j_txt = ggml_ext_slice(c, j, 1, 0, lt, true);
    ggml_tensor* j_img = ggml_ext_slice(c, j, 1, lt, j->ne[1], true);
    // This second attention covers image tokens alone, so it takes img_pe; pe also has rows for
    // the text tokens.
    ggml_tensor* s     = boogu_child<Attention>(*this, "img_self_attn")->forward(ctx, i3[0], i3[0], img_pe);

    auto img_ff = boogu_child<LuminaFeedForward>(*this, "img_feed_forward");
    // The scale comes from the first modulation layer and the shift from the gate slot of the
    // second. Both are applied before img_ffn_norm1, so the feed-forward receives normed values.
    ggml_tensor* img_f =
        norm("img_ffn_norm2", img_ff->forward(ctx, norm("img_ffn_norm1", boogu_scaled(c, i2[0], i1[2], i2[1]))));
    // Three gated branches are added to the original image tokens: joint attention, self-attention
    // and feed-forward. Each has its own output norm, applied before the gate.
    ggml_tensor* img_out = ggml_add(c, img, boogu_gated(c, norm("img_attn_norm", j_img), i1[1]));
    img_out              = ggml_add(c, img_out, boogu_gated(c, norm("img_self_attn_norm", s), i3[1]));
    img_out              = ggml_add(c, img_out, boogu_gated(c, img_f, i1[3]));

    auto txt_ff = boogu_child<LuminaFeedForward>(*this, "instruct_feed_forward");
    ggml_tensor* txt_f = norm("instruct_ffn_norm2",
                              txt_ff->forward(ctx, norm("instruct_ffn_norm1", boogu_scaled(c, t2[0], t1[2], t2[1]))));
    // The text stream adds two branches, having no self-attention of its own.
    ggml_tensor* txt_out = ggml_add(c, txt, boogu_gated(c, norm("instruct_attn_norm", j_txt), t1[1]));
    txt_out              = ggml_add(c, txt_out, boogu_gated(c, txt_f, t1[3]));
    return {img_out, txt_out};
}

LuminaLayerNormContinuous::LuminaLayerNormContinuous(int64_t dim, int64_t cond_dim, int64_t out_dim) {
    // A single dim-wide vector is produced: the output norm is scaled but neither shifted nor
    // gated.
    blocks["linear_1"] = std::make_shared<Linear>(cond_dim, dim, true);
    blocks["norm"]     = std::make_shared<LayerNorm>(dim, 1e-6f, false, false);
    blocks["linear_2"] = std::make_shared<Linear>(dim, out_dim, true);
}

ggml_tensor* LuminaLayerNormContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond) {
    ggml_context* c     = ctx->ctx;
    ggml_tensor* scale  = boogu_unary(*this, "linear_1")->forward(ctx, ggml_silu(c, cond));
    ggml_tensor* normed = boogu_scaled(c, boogu_unary(*this, "norm")->forward(ctx, x), scale);
    return boogu_unary(*this, "linear_2")->forward(ctx, normed);
}

}  // namespace Boogu
