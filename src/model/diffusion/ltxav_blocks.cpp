// The blocks and the network of the LTX audio-video transformer (declared in ltxav.h).
#include <algorithm>
#include <string>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/feed_forward.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"
#include "model/common/timestep_embedding.h"
#include "model/diffusion/ltxav.h"

namespace LTXV {

namespace {

constexpr float kLTXAVNormEps = 1e-6f;

template <typename T>
std::shared_ptr<T> ltxav_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* ltxav_unary(const GGMLBlock& parent, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ltxav_child<UnaryBlock>(parent, name)->forward(ctx, x);
}

ggml_tensor* ltxav_norm(ggml_context* c, ggml_tensor* x) { return ggml_rms_norm(c, ggml_ext_cont(c, x), kLTXAVNormEps); }

// A table parameter [dim, rows] in the catalogue's type, F32 when absent.
ggml_tensor* ltxav_table(ggml_context* ctx, const String2TensorStorage& storage, const std::string& name,
                         int64_t dim, int64_t rows) {
    return ggml_new_tensor_2d(ctx, catalogue_tensor_type(storage, name, GGML_TYPE_F32), dim, rows);
}

ggml_tensor* ltxav_f32(ggml_context* c, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(c, t, GGML_TYPE_F32);
}

// A piece [D, 1, T] as x [D, N, B] takes it: token by token when T = N and B = 1.
ggml_tensor* ltxav_per_token(ggml_context* c, ggml_tensor* x, ggml_tensor* p) {
    if (p->ne[2] == x->ne[1] && x->ne[2] == 1 && p->ne[2] > 1) return ggml_reshape_3d(c, p, p->ne[0], p->ne[2], 1);
    return p;
}

// q or k [I, N, B] rotated by a per-head table of heads·N rows, or one table of N rows for every head.
ggml_tensor* ltxav_rotate(ggml_context* c, ggml_tensor* x, ggml_tensor* pe, int64_t heads, int64_t dim_head) {
    GGML_ASSERT(x->ne[0] == heads * dim_head);
    const int64_t N = x->ne[1], B = x->ne[2];
    x               = ggml_ext_cont(c, x);
    if (pe->ne[3] == heads * N) {
        ggml_tensor* t = Rope::apply(c, ggml_reshape_4d(c, x, dim_head, 1, heads * N, B), pe, false);
        return ggml_reshape_3d(c, t, heads * dim_head, N, B);
    }
    ggml_tensor* t = Rope::apply(c, ggml_reshape_4d(c, x, dim_head, heads, N, B), pe, false);  // [d, N, h·B]
    t              = ggml_cont(c, ggml_permute(c, ggml_reshape_4d(c, t, dim_head, N, heads, B), 0, 2, 1, 3));
    return ggml_reshape_3d(c, t, heads * dim_head, N, B);
}

}  // namespace

// ---------------------------------------------------------------- modulation

std::vector<ggml_tensor*> modulation_chunks(ggml_context* c, ggml_tensor* table, int64_t first_row, ggml_tensor* mod,
                                            int64_t rows) {
    const int64_t D = table->ne[0];
    const int64_t T = mod->ne[1];
    GGML_ASSERT(mod->ne[0] == rows * D);
    table          = ltxav_f32(c, table);
    ggml_tensor* t = ggml_view_3d(c, table, D, rows, 1, table->nb[1], table->nb[1] * rows,
                                  static_cast<size_t>(first_row) * table->nb[1]);
    ggml_tensor* sum = ggml_add(c, ggml_reshape_3d(c, ggml_ext_cont(c, mod), D, rows, T), ggml_cont(c, t));
    std::vector<ggml_tensor*> pieces;
    for (int64_t i = 0; i < rows; ++i) {
        pieces.push_back(ggml_cont(c, ggml_view_3d(c, sum, D, 1, T, sum->nb[1], sum->nb[2],
                                                   static_cast<size_t>(i) * sum->nb[1])));
    }
    return pieces;
}

ggml_tensor* modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    x = ggml_add(c, x, ggml_mul(c, x, ltxav_per_token(c, x, scale)));
    return ggml_add(c, x, ltxav_per_token(c, x, shift));
}

ggml_tensor* gated_residual(ggml_context* c, ggml_tensor* x, ggml_tensor* y, ggml_tensor* gate) {
    return ggml_add(c, x, ggml_mul(c, y, ltxav_per_token(c, y, gate)));
}

// ---------------------------------------------------------------- attention

CrossAttention::CrossAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t dim_head, bool gated)
    : heads(heads), dim_head(dim_head) {
    const int64_t inner = heads * dim_head;
    blocks["q_norm"]    = std::make_shared<RMSNorm>(inner, kLTXAVNormEps);
    blocks["k_norm"]    = std::make_shared<RMSNorm>(inner, kLTXAVNormEps);
    blocks["to_q"]      = std::make_shared<Linear>(query_dim, inner, true);
    blocks["to_k"]      = std::make_shared<Linear>(context_dim, inner, true);
    blocks["to_v"]      = std::make_shared<Linear>(context_dim, inner, true);
    if (gated) blocks["to_gate_logits"] = std::make_shared<Linear>(query_dim, heads, true);
    blocks["to_out.0"] = std::make_shared<Linear>(inner, query_dim, true);
}

ggml_tensor* CrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                                     ggml_tensor* pe, ggml_tensor* k_pe) {
    ggml_context* c   = ctx->ctx;
    ggml_tensor* src  = context != nullptr ? context : x;
    ggml_tensor* q    = ltxav_unary(*this, "q_norm", ctx, ltxav_unary(*this, "to_q", ctx, x));
    ggml_tensor* k    = ltxav_unary(*this, "k_norm", ctx, ltxav_unary(*this, "to_k", ctx, src));
    ggml_tensor* v    = ltxav_unary(*this, "to_v", ctx, src);
    if (pe != nullptr) {
        q = ltxav_rotate(c, q, pe, heads, dim_head);
        k = ltxav_rotate(c, k, k_pe != nullptr ? k_pe : pe, heads, dim_head);
    }
    ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, false, ctx->use_flash_attention);
    if (blocks.count("to_gate_logits") != 0) {
        const int64_t N = o->ne[1], B = o->ne[2];
        ggml_tensor* g  = ggml_scale(c, ggml_sigmoid(c, ltxav_unary(*this, "to_gate_logits", ctx, x)), 2.0f);
        g               = ggml_reshape_4d(c, ggml_ext_cont(c, g), 1, heads, N, B);
        o               = ggml_mul(c, ggml_reshape_4d(c, ggml_ext_cont(c, o), dim_head, heads, N, B), g);
        o               = ggml_reshape_3d(c, o, heads * dim_head, N, B);
    }
    return ltxav_unary(*this, "to_out.0", ctx, o);
}

AdaLayerNormSingle::AdaLayerNormSingle(int64_t dim, int64_t rows) : dim(dim), rows(rows) {
    blocks["emb.timestep_embedder"] = std::make_shared<TimestepEmbedder>(dim, 256);
    blocks["linear"]                = std::make_shared<Linear>(dim, rows * dim, true, true);
}

std::pair<ggml_tensor*, ggml_tensor*> AdaLayerNormSingle::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    ggml_tensor* emb = ltxav_child<TimestepEmbedder>(*this, "emb.timestep_embedder")->forward(ctx, t);
    ggml_tensor* mod = ltxav_unary(*this, "linear", ctx, ggml_silu(ctx->ctx, emb));
    return {mod, emb};
}

// ---------------------------------------------------------------- text connector

BasicTransformerBlock1D::BasicTransformerBlock1D(int64_t dim, int64_t heads, int64_t dim_head, bool gated,
                                                 bool ff_bias) {
    blocks["attn1"] = std::make_shared<CrossAttention>(dim, dim, heads, dim_head, gated);
    blocks["ff"]    = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GELU, false, ff_bias);
}

ggml_tensor* BasicTransformerBlock1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                              ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    x = ggml_add(c, x, ltxav_child<CrossAttention>(*this, "attn1")->forward(ctx, ltxav_norm(c, x), nullptr, mask, pe));
    return ggml_add(c, x, ltxav_child<FeedForward>(*this, "ff")->forward(ctx, ltxav_norm(c, x)));
}

Embeddings1DConnector::Embeddings1DConnector(const ConnectorSettings& s) : settings(s) {
    for (int64_t i = 0; i < settings.num_layers; ++i) {
        blocks["transformer_1d_blocks." + std::to_string(i)] = std::make_shared<BasicTransformerBlock1D>(
            settings.dim, settings.num_heads, settings.head_dim, settings.gated_attention, settings.ff_bias);
    }
}

void Embeddings1DConnector::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    if (settings.num_registers > 0) {
        params["learnable_registers"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, settings.dim, settings.num_registers);
    }
}

int64_t Embeddings1DConnector::extended_length(int64_t L) const {
    const int64_t R = settings.num_registers;
    if (R < 1) return L;
    return R * ((std::max<int64_t>(L, 1024) + R - 1) / R);
}

ggml_tensor* Embeddings1DConnector::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                            ggml_tensor* mask) {
    ggml_context* c  = ctx->ctx;
    const int64_t L  = x->ne[1];
    const int64_t Lx = extended_length(L);
    auto reg         = params.find("learnable_registers");
    if (reg != params.end() && L < Lx) {
        const int64_t D = settings.dim, R = settings.num_registers, B = x->ne[2];
        ggml_tensor* tiled = ggml_repeat_4d(c, reg->second, D, R, Lx / R, 1);
        tiled              = ggml_reshape_2d(c, tiled, D, Lx);
        ggml_tensor* tail  = ggml_ext_slice(c, tiled, 1, L, Lx, true);
        if (B > 1) tail = ggml_repeat_4d(c, tail, D, Lx - L, B, 1);
        x = ggml_concat(c, x, tail, 1);
    }
    for (int64_t i = 0; i < settings.num_layers; ++i) {
        x = ltxav_child<BasicTransformerBlock1D>(*this, "transformer_1d_blocks." + std::to_string(i))
                ->forward(ctx, x, pe, mask);
    }
    return ltxav_norm(c, x);
}

// ---------------------------------------------------------------- text projection

CaptionProjection::CaptionProjection(int64_t in_features, int64_t width) {
    blocks["linear_1"] = std::make_shared<Linear>(in_features, width, true);
    blocks["linear_2"] = std::make_shared<Linear>(width, width, true);
}

ggml_tensor* CaptionProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_gelu(ctx->ctx, ltxav_unary(*this, "linear_1", ctx, x));
    return ltxav_unary(*this, "linear_2", ctx, x);
}

// ---------------------------------------------------------------- joint block

BasicAVTransformerBlock::BasicAVTransformerBlock(int64_t dim, int64_t audio_dim, int64_t heads, int64_t audio_heads,
                                                 int64_t dim_head, int64_t audio_dim_head, int64_t context_dim,
                                                 int64_t audio_context_dim, bool gated, bool prompt_modulation,
                                                 bool ff_bias, bool audio_ff_bias)
    : dim(dim), audio_dim(audio_dim), prompt_modulation(prompt_modulation), rows(prompt_modulation ? 9 : 6) {
    auto attn = [&](int64_t q, int64_t k, int64_t h, int64_t d) {
        return std::make_shared<CrossAttention>(q, k, h, d, gated);
    };
    blocks["attn1"]               = attn(dim, dim, heads, dim_head);
    blocks["audio_attn1"]         = attn(audio_dim, audio_dim, audio_heads, audio_dim_head);
    blocks["attn2"]               = attn(dim, context_dim, heads, dim_head);
    blocks["audio_attn2"]         = attn(audio_dim, audio_context_dim, audio_heads, audio_dim_head);
    blocks["audio_to_video_attn"] = attn(dim, audio_dim, audio_heads, audio_dim_head);
    blocks["video_to_audio_attn"] = attn(audio_dim, dim, audio_heads, audio_dim_head);
    using Act                     = FeedForward::Activation;
    blocks["ff"]       = std::make_shared<FeedForward>(dim, dim, 4, Act::GELU, false, ff_bias);
    blocks["audio_ff"] = std::make_shared<FeedForward>(audio_dim, audio_dim, 4, Act::GELU, false, audio_ff_bias);
}

void BasicAVTransformerBlock::init_params(ggml_context* ctx, const String2TensorStorage& storage, std::string prefix) {
    auto table = [&](const char* name, int64_t width, int64_t n) {
        params[name] = ltxav_table(ctx, storage, prefix + name, width, n);
    };
    table("scale_shift_table", dim, rows);
    table("audio_scale_shift_table", audio_dim, rows);
    if (prompt_modulation) {
        table("prompt_scale_shift_table", dim, 2);
        table("audio_prompt_scale_shift_table", audio_dim, 2);
    }
    table("scale_shift_table_a2v_ca_audio", audio_dim, 5);
    table("scale_shift_table_a2v_ca_video", dim, 5);
}

std::pair<ggml_tensor*, ggml_tensor*> BasicAVTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* vx,
                                                                       ggml_tensor* ax, ggml_tensor* video_context,
                                                                       ggml_tensor* audio_context,
                                                                       const AVModulations& m, const AVTables& pe) {
    ggml_context* c = ctx->ctx;
    auto attn       = [&](const char* name) { return ltxav_child<CrossAttention>(*this, name); };
    // Text cross-attention of one stream, with the prompt modulation when the model has it.
    auto text_attention = [&](ggml_tensor* x, ggml_tensor* context, const char* name, const char* prompt_table,
                              ggml_tensor* prompt_mod, const std::vector<ggml_tensor*>& mods) {
        if (!prompt_modulation) return ggml_add(c, x, attn(name)->forward(ctx, ltxav_norm(c, x), context, nullptr, nullptr));
        // Without a prompt AdaLN the context takes the table's own shift and scale.
        std::vector<ggml_tensor*> p;
        if (prompt_mod != nullptr) {
            p = modulation_chunks(c, params[prompt_table], 0, prompt_mod, 2);
        } else {
            ggml_tensor* t = ltxav_f32(c, params[prompt_table]);
            for (int64_t i = 0; i < 2; ++i) {
                p.push_back(ggml_cont(c, ggml_view_3d(c, t, t->ne[0], 1, 1, t->nb[1], t->nb[1],
                                                      static_cast<size_t>(i) * t->nb[1])));
            }
        }
        ggml_tensor* q = modulate(c, ltxav_norm(c, x), mods[6], mods[7]);
        ggml_tensor* o = attn(name)->forward(ctx, q, modulate(c, context, p[0], p[1]), nullptr, nullptr);
        return gated_residual(c, x, o, mods[8]);
    };

    const auto cv = modulation_chunks(c, params["scale_shift_table"], 0, m.v_mod, rows);
    ggml_tensor* y = attn("attn1")->forward(ctx, modulate(c, ltxav_norm(c, vx), cv[0], cv[1]), nullptr, nullptr,
                                            pe.video);
    vx = gated_residual(c, vx, y, cv[2]);
    vx = text_attention(vx, video_context, "attn2", "prompt_scale_shift_table", m.v_prompt, cv);

    if (ax != nullptr && ggml_nelements(ax) > 0 && ax->ne[1] > 0) {
        const auto ca = modulation_chunks(c, params["audio_scale_shift_table"], 0, m.a_mod, rows);
        y  = attn("audio_attn1")->forward(ctx, modulate(c, ltxav_norm(c, ax), ca[0], ca[1]), nullptr, nullptr,
                                         pe.audio);
        ax = gated_residual(c, ax, y, ca[2]);
        ax = text_attention(ax, audio_context, "audio_attn2", "audio_prompt_scale_shift_table", m.a_prompt, ca);

        ggml_tensor* vn = ltxav_norm(c, vx);
        ggml_tensor* an = ltxav_norm(c, ax);
        ggml_tensor* video_table = params["scale_shift_table_a2v_ca_video"];
        ggml_tensor* audio_table = params["scale_shift_table_a2v_ca_audio"];
        const auto tv = modulation_chunks(c, video_table, 0, m.av_video, 4);
        const auto ta = modulation_chunks(c, audio_table, 0, m.av_audio, 4);
        const auto gv = modulation_chunks(c, video_table, 4, m.a2v_gate, 1);
        const auto ga = modulation_chunks(c, audio_table, 4, m.v2a_gate, 1);

        ggml_tensor* o = attn("audio_to_video_attn")->forward(ctx, modulate(c, vn, tv[1], tv[0]),
                                                              modulate(c, an, ta[1], ta[0]), nullptr,
                                                              pe.video_cross, pe.audio_cross);
        vx = gated_residual(c, vx, o, gv[0]);
        o  = attn("video_to_audio_attn")->forward(ctx, modulate(c, an, ta[3], ta[2]), modulate(c, vn, tv[3], tv[2]),
                                                 nullptr, pe.audio_cross, pe.video_cross);
        ax = gated_residual(c, ax, o, ga[0]);

        y  = ltxav_child<FeedForward>(*this, "audio_ff")->forward(ctx, modulate(c, ltxav_norm(c, ax), ca[3], ca[4]));
        ax = gated_residual(c, ax, y, ca[5]);
    } else {
        ax = nullptr;
    }
    y  = ltxav_child<FeedForward>(*this, "ff")->forward(ctx, modulate(c, ltxav_norm(c, vx), cv[3], cv[4]));
    vx = gated_residual(c, vx, y, cv[5]);
    return {vx, ax};
}

// ---------------------------------------------------------------- network

LTXAVModelBlock::LTXAVModelBlock(const LTXAVConfig& cfg) : config(cfg) {
    const int64_t D = config.hidden_size, Da = config.audio_hidden_size;
    const int64_t n = config.prompt_modulation ? 9 : 6;
    blocks["patchify_proj"]       = std::make_shared<Linear>(config.in_channels, D, true, true);
    blocks["audio_patchify_proj"] = std::make_shared<Linear>(config.audio_in_channels, Da, true, true);
    blocks["adaln_single"]        = std::make_shared<AdaLayerNormSingle>(D, n);
    blocks["audio_adaln_single"]  = std::make_shared<AdaLayerNormSingle>(Da, n);
    if (config.prompt_modulation && config.prompt_adaln) {
        blocks["prompt_adaln_single"]       = std::make_shared<AdaLayerNormSingle>(D, 2);
        blocks["audio_prompt_adaln_single"] = std::make_shared<AdaLayerNormSingle>(Da, 2);
    }
    blocks["av_ca_video_scale_shift_adaln_single"] = std::make_shared<AdaLayerNormSingle>(D, 4);
    blocks["av_ca_a2v_gate_adaln_single"]          = std::make_shared<AdaLayerNormSingle>(D, 1);
    blocks["av_ca_audio_scale_shift_adaln_single"] = std::make_shared<AdaLayerNormSingle>(Da, 4);
    blocks["av_ca_v2a_gate_adaln_single"]          = std::make_shared<AdaLayerNormSingle>(Da, 1);
    if (config.video_connector.present) {
        blocks["video_embeddings_connector"] = std::make_shared<Embeddings1DConnector>(config.video_connector);
    }
    if (config.audio_connector.present) {
        blocks["audio_embeddings_connector"] = std::make_shared<Embeddings1DConnector>(config.audio_connector);
    }
    if (config.caption_projection) {
        blocks["caption_projection"] = std::make_shared<CaptionProjection>(config.caption_channels, D);
    }
    if (config.audio_caption_projection) {
        blocks["audio_caption_projection"] = std::make_shared<CaptionProjection>(config.caption_channels, Da);
    }
    const bool gated = config.gated_self_attention || config.gated_cross_attention;
    for (int64_t i = 0; i < config.num_layers; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<BasicAVTransformerBlock>(
            D, Da, config.num_attention_heads, config.audio_num_attention_heads, config.attention_head_dim,
            config.audio_attention_head_dim, config.cross_attention_dim, config.audio_cross_attention_dim, gated,
            config.prompt_modulation, config.ff_bias, config.audio_ff_bias);
    }
    blocks["norm_out"]       = std::make_shared<LayerNorm>(D, 1e-6f, false);
    blocks["proj_out"]       = std::make_shared<Linear>(D, config.out_channels, true, true);
    blocks["audio_norm_out"] = std::make_shared<LayerNorm>(Da, 1e-6f, false);
    blocks["audio_proj_out"] = std::make_shared<Linear>(Da, config.audio_out_channels, true, true);
}

void LTXAVModelBlock::init_params(ggml_context* ctx, const String2TensorStorage& storage, std::string prefix) {
    params["scale_shift_table"]       = ltxav_table(ctx, storage, prefix + "scale_shift_table", config.hidden_size, 2);
    params["audio_scale_shift_table"] =
        ltxav_table(ctx, storage, prefix + "audio_scale_shift_table", config.audio_hidden_size, 2);
    if (config.keyframe_embedding) {
        params["keyframes_abs_pos_embedding"] =
            ltxav_table(ctx, storage, prefix + "keyframes_abs_pos_embedding", config.hidden_size, 1);
    }
}

namespace {

// The output layer of one stream: norm, the shift and scale of its table over the embedded timesteps, projection.
ggml_tensor* ltxav_output(GGMLRunnerContext* ctx, const GGMLBlock& net, ggml_tensor* x, ggml_tensor* table,
                          ggml_tensor* emb, const char* norm, const char* proj) {
    ggml_context* c    = ctx->ctx;
    const int64_t D    = table->ne[0];
    ggml_tensor* e     = ggml_reshape_3d(c, ggml_ext_cont(c, emb), D, 1, emb->ne[1]);
    table              = ltxav_f32(c, table);
    ggml_tensor* shift = ggml_add(c, e, ggml_view_2d(c, table, D, 1, table->nb[1], 0));
    ggml_tensor* scale = ggml_add(c, e, ggml_view_2d(c, table, D, 1, table->nb[1], table->nb[1]));
    x                  = modulate(c, ltxav_unary(net, norm, ctx, x), shift, scale);
    return ltxav_unary(net, proj, ctx, x);
}

}  // namespace

std::pair<ggml_tensor*, ggml_tensor*> LTXAVModelBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* video,
                                                               ggml_tensor* audio, ggml_tensor* timestep,
                                                               ggml_tensor* audio_timesteps, ggml_tensor* context,
                                                               const AVTables& pe, ggml_tensor* video_connector_pe,
                                                               ggml_tensor* audio_connector_pe,
                                                               ggml_tensor* video_sigma, ggml_tensor* audio_sigma) {
    ggml_context* c  = ctx->ctx;
    ggml_tensor* vx  = video;
    GGML_ASSERT(vx->ne[3] % config.in_channels == 0);
    const int64_t W = video->ne[0], H = video->ne[1], T = video->ne[2], B = video->ne[3] / config.in_channels;
    const int64_t N = W * H * T;
    vx = ggml_cont(c, ggml_transpose(c, ggml_reshape_3d(c, ggml_ext_cont(c, vx), N, config.in_channels, B)));
    vx = ltxav_unary(*this, "patchify_proj", ctx, vx);  // [D, N, B]

    auto keyframe = params.find("keyframes_abs_pos_embedding");
    if (config.keyframe_embedding && keyframe != params.end()) {
        const int64_t K = W * H;
        ggml_tensor* e  = ltxav_f32(c, keyframe->second);
        if (K > 0 && N >= K) {
            if (N == K) {
                vx = ggml_add(c, vx, e);
            } else {
                ggml_tensor* head = ggml_add(c, ggml_ext_slice(c, vx, 1, 0, K, true), e);
                vx                = ggml_concat(c, head, ggml_ext_slice(c, vx, 1, K, N, true), 1);
            }
        }
    }

    ggml_tensor* ax = nullptr;
    if (audio != nullptr && ggml_nelements(audio) > 0 && audio->ne[1] > 0) {
        const int64_t F = audio->ne[1], Ba = audio->ne[3];
        ax = ggml_cont(c, ggml_permute(c, audio, 0, 2, 1, 3));  // [bins, channels, F, B']
        ax = ggml_reshape_3d(c, ax, audio->ne[0] * audio->ne[2], F, Ba);
        ax = ltxav_unary(*this, "audio_patchify_proj", ctx, ax);
    }
    const bool with_audio = ax != nullptr;

    ggml_tensor* video_context = nullptr;
    ggml_tensor* audio_context = nullptr;
    if (context != nullptr) {
        const int64_t c0 = context->ne[0], c1 = context->ne[1];
        bool bypass      = false;
        if (c0 == config.cross_attention_dim + config.audio_cross_attention_dim) {
            video_context = ggml_ext_slice(c, context, 0, 0, config.cross_attention_dim, true);
            if (with_audio) audio_context = ggml_ext_slice(c, context, 0, config.cross_attention_dim, c0, true);
            bypass = c1 >= 1024;
        } else if (c0 == 2 * config.caption_channels) {
            video_context = ggml_ext_slice(c, context, 0, 0, config.caption_channels, true);
            if (with_audio) audio_context = ggml_ext_slice(c, context, 0, config.caption_channels, c0, true);
        } else {
            video_context = context;
            if (with_audio) audio_context = context;
        }
        if (!bypass) {
            if (blocks.count("video_embeddings_connector") != 0 && video_context->ne[0] == config.video_connector.dim) {
                video_context = ltxav_child<Embeddings1DConnector>(*this, "video_embeddings_connector")
                                    ->forward(ctx, video_context, video_connector_pe);
            }
            if (with_audio && blocks.count("audio_embeddings_connector") != 0 &&
                audio_context->ne[0] == config.audio_connector.dim) {
                audio_context = ltxav_child<Embeddings1DConnector>(*this, "audio_embeddings_connector")
                                    ->forward(ctx, audio_context, audio_connector_pe);
            }
        }
        if (config.caption_projection) {
            video_context = ltxav_child<CaptionProjection>(*this, "caption_projection")->forward(ctx, video_context);
        }
        if (with_audio && config.audio_caption_projection) {
            audio_context =
                ltxav_child<CaptionProjection>(*this, "audio_caption_projection")->forward(ctx, audio_context);
        }
    }

    GGML_ASSERT(timestep != nullptr);
    // Each stream's own timesteps (one per token or one for all) and its noise level (one value).
    if (video_sigma == nullptr) {
        GGML_ASSERT(timestep->ne[0] == 1 && "a video with per-token timesteps needs its sigma");
        video_sigma = timestep;
    }
    if (audio_sigma == nullptr) {
        audio_sigma = audio_timesteps != nullptr && audio_timesteps->ne[0] == 1 ? audio_timesteps : video_sigma;
    }
    ggml_tensor* J = audio_timesteps != nullptr ? audio_timesteps : audio_sigma;
    auto ada       = [&](const char* name, ggml_tensor* t) {
        return ltxav_child<AdaLayerNormSingle>(*this, name)->forward(ctx, t);
    };
    // Every modulation sees its timesteps scaled by timestep_scale: a stream's own modulation and its
    // cross-modal shift and scale take its timesteps, its prompt modulation its noise level; the gate
    // of a cross-modal attention takes the other stream's noise level, scaled by av_ca_timestep_scale.
    const float s = config.timestep_scale;
    const float g = config.av_ca_timestep_scale;
    AVModulations m;
    auto [v_mod, v_emb] = ada("adaln_single", ggml_scale(c, timestep, s));
    auto [a_mod, a_emb] = ada("audio_adaln_single", ggml_scale(c, J, s));
    m.v_mod             = v_mod;
    m.a_mod             = a_mod;
    if (config.prompt_modulation && config.prompt_adaln) {
        m.v_prompt = ada("prompt_adaln_single", ggml_scale(c, video_sigma, s)).first;
        m.a_prompt = ada("audio_prompt_adaln_single", ggml_scale(c, audio_sigma, s)).first;
    }
    m.av_video = ada("av_ca_video_scale_shift_adaln_single", ggml_scale(c, timestep, s)).first;
    m.a2v_gate = ada("av_ca_a2v_gate_adaln_single", ggml_scale(c, audio_sigma, g)).first;
    m.av_audio = ada("av_ca_audio_scale_shift_adaln_single", ggml_scale(c, J, s)).first;
    m.v2a_gate = ada("av_ca_v2a_gate_adaln_single", ggml_scale(c, video_sigma, g)).first;

    sd::ggml_graph_cut::mark_graph_cut(vx, "ltxav.prelude", "vx");
    sd::ggml_graph_cut::mark_graph_cut(ax, "ltxav.prelude", "ax");
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        std::tie(vx, ax) = ltxav_child<BasicAVTransformerBlock>(*this, name)
                               ->forward(ctx, vx, ax, video_context, audio_context, m, pe);
        sd::ggml_graph_cut::mark_graph_cut(vx, "ltxav." + name, "vx");
        sd::ggml_graph_cut::mark_graph_cut(ax, "ltxav." + name, "ax");
    }

    ggml_tensor* v_out = ltxav_output(ctx, *this, vx, params["scale_shift_table"], v_emb, "norm_out", "proj_out");
    v_out = ggml_cont(c, ggml_transpose(c, v_out));  // [N, out, B]
    v_out = ggml_reshape_4d(c, v_out, W, H, T, config.out_channels * B);
    ggml_tensor* a_out = nullptr;
    if (with_audio) {
        a_out = ltxav_output(ctx, *this, ax, params["audio_scale_shift_table"], a_emb, "audio_norm_out",
                             "audio_proj_out");  // [out, F, B']
        const int64_t F = a_out->ne[1], Ba = a_out->ne[2];
        a_out = ggml_reshape_4d(c, a_out, config.audio_mel_bins, config.audio_latent_channels, F, Ba);
        a_out = ggml_cont(c, ggml_permute(c, a_out, 0, 2, 1, 3));
    }
    return {v_out, a_out};
}

}  // namespace LTXV
