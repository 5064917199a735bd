#include "model/diffusion/minimax_h3.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/ggml_tensor_utils.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/dit.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"

namespace MiniMaxH3 {

namespace {

constexpr size_t kH3GraphNodes = 131072;
constexpr float kH3FrameStep   = 5.0f / 3.0f;  // one video frame in audio-frame position units
constexpr int kH3FrameGroup[5] = {1, 4, 4, 4, 4};

template <typename T>
std::shared_ptr<T> h3_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* h3_unary(const GGMLBlock& parent, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return h3_child<UnaryBlock>(parent, name)->forward(ctx, x);
}

// Tokens [begin, end) of x [width, L, ...].
ggml_tensor* h3_tokens(ggml_context* c, ggml_tensor* x, int64_t begin, int64_t end) {
    return ggml_view_2d(c, x, x->ne[0], end - begin, x->nb[1], static_cast<size_t>(begin) * x->nb[1]);
}

// Vector `index` of width values of m viewed flat.
ggml_tensor* h3_vector(ggml_context* c, ggml_tensor* m, int64_t width, int64_t index) {
    return ggml_view_1d(c, m, width, static_cast<size_t>(index * width) * ggml_element_size(m));
}

ggml_tensor* h3_append(ggml_context* c, ggml_tensor* acc, ggml_tensor* piece) {
    return acc == nullptr ? piece : ggml_concat(c, acc, piece, 1);
}

float h3_step(int64_t frame) { return kH3FrameStep * static_cast<float>(kH3FrameGroup[frame % 5]); }

}  // namespace

// ---- Configuration ----

int64_t count_blocks(const String2TensorStorage& tensor_storage_map, const std::string& start) {
    return count_named_blocks(tensor_storage_map, {start, "", "MiniMax-H3 block", BlockLimit::kMiniMaxH3});
}

MiniMaxH3Config detect_minimax_h3_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    MiniMaxH3Config c;
    const TensorStorageLookup lookup{tensor_storage_map, prefix};
    auto find = [&](const char* name) { return find_prefixed_tensor_storage(lookup, name); };
    if (const TensorStorage* t = find("video_patch_proj.weight")) {
        c.hidden            = t->ne[1];
        c.video_in_channels = t->ne[0] / 4;
    }
    if (const TensorStorage* t = find("audio_patch_proj.weight")) c.audio_in_channels = t->ne[0];
    const std::string head = prefix.empty() ? "" : prefix + ".";
    c.layers               = count_blocks(tensor_storage_map, head + "blocks.");
    c.refiner_layers       = count_blocks(tensor_storage_map, head + "token_refiner.blocks.");
    if (const TensorStorage* t = find("blocks.0.attn.q_norm.weight")) c.head_dim = t->ne[0];
    if (const TensorStorage* t = find("blocks.0.attn.qkv_proj.weight")) {
        c.heads = c.head_dim != 0 ? t->ne[1] / (3 * c.head_dim) : 0;
    }
    if (const TensorStorage* t = find("blocks.0.mlp.fc1.weight")) c.ffn = t->ne[1] / 2;
    if (const TensorStorage* t = find("condition_proj.weight")) c.text_dim = t->ne[0];
    if (const TensorStorage* t = find("adaln_t_table")) {
        c.time_dim    = t->ne[0];
        c.adaln_curve = t->ne[1];
    } else {
        if (const TensorStorage* in = find("time_embedder.proj_in.weight")) {
            c.time_freq_dim = in->ne[0];
            c.time_hidden   = in->ne[1];
        }
        if (const TensorStorage* out = find("time_embedder.proj_out.weight")) c.time_dim = out->ne[1];
    }
    if (const TensorStorage* t = find("rope.inv_freq")) c.rope_freqs = t->ne[0];
    LOG_DEBUG("minimax_h3: layers=%lld, hidden=%lld, heads=%lld, head_dim=%lld, ffn=%lld, adaln_curve=%lld",
              static_cast<long long>(c.layers), static_cast<long long>(c.hidden), static_cast<long long>(c.heads),
              static_cast<long long>(c.head_dim), static_cast<long long>(c.ffn),
              static_cast<long long>(c.adaln_curve));
    return c;
}

// ---- Token layout ----

std::pair<std::vector<float>, std::vector<float>> make_spatial_grids(int64_t width, int64_t height) {
    const float c = std::sqrt(static_cast<float>(width * height));
    auto axis     = [c](int64_t a) {
        std::vector<float> v;
        const int64_t n = a / 2;
        if (a < 2 || n < 1) return v;
        const float e      = static_cast<float>(a) / c;
        const float step   = e / static_cast<float>(n);
        const float offset = (1.0f - e) * 0.5f;
        for (int64_t x = 0; x < n; ++x) v.push_back((static_cast<float>(x) * step + offset) * 32.0f);
        return v;
    };
    return {axis(height), axis(width)};
}

int64_t time_row_index(std::vector<float>& times, float value) {
    for (size_t i = 0; i < times.size(); ++i) {
        if (times[i] == value) return static_cast<int64_t>(i);
    }
    times.push_back(value);
    return static_cast<int64_t>(times.size()) - 1;
}

void push_position(std::vector<float>& positions, float t, float h, float w) {
    positions.push_back(t);
    positions.push_back(h);
    positions.push_back(w);
}

namespace {

// Frame by frame from t0 (each frame at t, rows outer, columns inner); the time after the last
// frame when `advance`, else every frame at t0.
float h3_video_positions(std::vector<float>& pos, float t0, int64_t frames, const std::vector<float>& rows,
                         const std::vector<float>& cols, bool advance) {
    float t = t0;
    for (int64_t i = 0; i < frames; ++i) {
        for (float h : rows) {
            for (float w : cols) push_position(pos, t, h, w);
        }
        if (advance) t += h3_step(i);
    }
    return t;
}

void h3_audio_positions(std::vector<float>& pos, float t0, int64_t frames, const std::vector<float>& cols) {
    const float first = cols.empty() ? 0.0f : cols.front();
    const float last  = cols.empty() ? 0.0f : cols.back();
    for (const float c : {first, last}) {
        for (int64_t j = 0; j < frames; ++j) push_position(pos, t0 + static_cast<float>(j), 0.0f, c);
    }
}

}  // namespace

TokenLayout build_token_layout(const LayoutRequest& r) {
    TokenLayout out;
    std::vector<float>& times = out.time_values;
    const int64_t i_v         = time_row_index(times, 1.0f - r.video_level);
    const int64_t i_a         = time_row_index(times, 1.0f - r.audio_level);
    const int64_t i_c         = time_row_index(times, std::max(1.0f - r.video_level, 0.999f));
    const int64_t i_r         = time_row_index(times, std::max(1.0f - r.audio_level, 1.0f));

    int64_t offset = 0;
    auto add       = [&](int64_t count, SegmentKind kind, int32_t source, int64_t row) {
        out.segments.push_back({offset, offset + count, kind, source});
        out.spans.push_back({offset, offset + count, row});
        offset += count;
    };

    // Text.
    const int64_t L = r.text_tokens;
    for (int64_t i = 0; i < L; ++i) push_position(out.positions, static_cast<float>(i), 0.0f, 0.0f);
    out.segments.push_back({0, L, SegmentKind::Text, -1});
    if (r.context_streams.empty()) {
        out.spans.push_back({0, L, 3 * i_v + kStreamText});
    } else if (L > 0) {
        if (static_cast<int64_t>(r.context_streams.size()) < L) {
            throw std::out_of_range("the context stream list has " + std::to_string(r.context_streams.size()) +
                                    " entries for " + std::to_string(L) + " context tokens");
        }
        int64_t start = 0;
        for (int64_t i = 1; i <= L; ++i) {
            if (i == L || r.context_streams[i] != r.context_streams[start]) {
                out.spans.push_back({start, i, 3 * i_v + r.context_streams[start]});
                start = i;
            }
        }
    }
    offset  = L;
    float Q = static_cast<float>(L);

    const auto [rows, cols] = make_spatial_grids(r.width, r.height);
    auto tokens_of          = [](const std::vector<int64_t>& e) { return e[2] * (e[1] / 2) * (e[0] / 2); };

    if (!r.reference_blocks.empty()) {
        for (const ReferenceBlock& block : r.reference_blocks) {
            const float R                    = Q;
            const std::vector<int64_t>* video = nullptr;
            if (block.video_index >= 0) {
                if (block.video_index >= static_cast<int32_t>(r.condition_videos.size())) {
                    throw std::invalid_argument("reference block video " + std::to_string(block.video_index) +
                                                " is beyond the " + std::to_string(r.condition_videos.size()) +
                                                " condition videos");
                }
                video = &r.condition_videos[block.video_index];
            }
            const bool with_audio = block.kind == ReferenceKind::Audio || block.kind == ReferenceKind::VideoWithAudio;
            if (block.audio_index < 0) {
                if (with_audio) throw std::invalid_argument("an audio reference block names no audio");
                Q = R;
            } else {
                if (block.audio_index >= static_cast<int32_t>(r.condition_audio_frames.size())) {
                    throw std::invalid_argument("reference block audio " + std::to_string(block.audio_index) +
                                                " is beyond the " + std::to_string(r.condition_audio_frames.size()) +
                                                " condition audios");
                }
                Q = R;
                if (with_audio) {
                    const int64_t F = r.condition_audio_frames[block.audio_index];
                    const std::vector<float> own_cols =
                        video != nullptr ? make_spatial_grids((*video)[0], (*video)[1]).second : cols;
                    h3_audio_positions(out.positions, R, F, own_cols);
                    add(2 * F, SegmentKind::ConditionAudio, block.audio_index, 3 * i_r + kStreamAudio);
                    Q = F > 0 ? R + static_cast<float>(F) : R;
                }
            }
            if (block.kind == ReferenceKind::Audio) continue;
            if (video == nullptr) throw std::invalid_argument("a picture or video reference block names no video");
            const auto [vrows, vcols] = make_spatial_grids((*video)[0], (*video)[1]);
            const float X = h3_video_positions(out.positions, R, (*video)[2], vrows, vcols, true);
            add(tokens_of(*video), SegmentKind::ConditionVideo, block.video_index, 3 * i_c + kStreamVideo);
            Q = block.kind == ReferenceKind::Image ? std::max(Q, R + 1.0f) : std::max(Q, X);
        }
    } else {
        float S = 0.0f;
        for (int64_t i = 0; i < r.frames; ++i) S += h3_step(i);
        for (size_t k = 0; k < r.condition_videos.size(); ++k) {
            bool at_end = false;
            if (!r.condition_at_end.empty()) {
                if (k >= r.condition_at_end.size()) {
                    throw std::out_of_range("the keyframe position list has " +
                                            std::to_string(r.condition_at_end.size()) + " entries for " +
                                            std::to_string(r.condition_videos.size()) + " keyframes");
                }
                at_end = r.condition_at_end[k] != 0;
            }
            const float t             = at_end ? Q + S - kH3FrameStep : Q;
            const auto& e             = r.condition_videos[k];
            const auto [krows, kcols] = make_spatial_grids(e[0], e[1]);
            h3_video_positions(out.positions, t, e[2], krows, kcols, false);
            add(tokens_of(e), SegmentKind::ConditionVideo, static_cast<int32_t>(k), 3 * i_c + kStreamVideo);
        }
    }

    // Noisy audio, then the noisy video.
    h3_audio_positions(out.positions, Q, r.audio_frames, cols);
    out.final_audio = {offset, offset + 2 * r.audio_frames, i_a};
    add(2 * r.audio_frames, SegmentKind::Audio, -1, 3 * i_a + kStreamAudio);
    h3_video_positions(out.positions, Q, r.frames, rows, cols, true);
    const int64_t video_tokens = r.frames * (r.height / 2) * (r.width / 2);
    out.final_video            = {offset, offset + video_tokens, i_v};
    add(video_tokens, SegmentKind::Video, -1, 3 * i_v + kStreamVideo);

    if (r.adaln_curve > 0) {
        const int64_t K = r.adaln_curve;
        for (float t : times) {
            const float u    = std::min(std::max(t, 0.0f), 1.0f);
            const float pos  = u * static_cast<float>(K - 1);
            const int64_t i0 = std::min(static_cast<int64_t>(std::floor(pos)), K - 2);
            out.idx0.push_back(static_cast<int32_t>(i0));
            out.idx1.push_back(static_cast<int32_t>(i0 + 1));
            out.weights.push_back(pos - static_cast<float>(i0));
        }
    }
    return out;
}

// ---- Blocks ----

TimeEmbedder::TimeEmbedder(int64_t time_freq_dim, int64_t time_hidden, int64_t time_dim) {
    blocks["proj_in"]  = std::make_shared<Linear>(time_freq_dim, time_hidden, true, true);
    blocks["proj_out"] = std::make_shared<Linear>(time_hidden, time_dim, true, true);
}

ggml_tensor* TimeEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return h3_unary(*this, "proj_out", ctx, ggml_silu(ctx->ctx, h3_unary(*this, "proj_in", ctx, x)));
}

Attention::Attention(int64_t hidden, int64_t heads, int64_t head_dim, float qk_norm_eps)
    : heads(heads), head_dim(head_dim) {
    blocks["qkv_proj"] = std::make_shared<Linear>(hidden, 3 * heads * head_dim, false);
    blocks["q_norm"]   = std::make_shared<RMSNorm>(head_dim, qk_norm_eps);
    blocks["k_norm"]   = std::make_shared<RMSNorm>(head_dim, qk_norm_eps);
    blocks["out_proj"] = std::make_shared<Linear>(heads * head_dim, hidden, false);
}

ggml_tensor* apply_partial_rope(ggml_context* c, ggml_tensor* x, ggml_tensor* pe) {
    const int64_t rot = 2 * pe->ne[2];
    GGML_ASSERT(rot <= x->ne[0]);
    const int64_t d = x->ne[0], heads = x->ne[1], L = x->ne[2];
    if (rot == d) return Rope::apply(c, x, pe, false);
    ggml_tensor* head = ggml_cont(c, ggml_view_4d(c, x, rot, heads, L, 1, x->nb[1], x->nb[2], x->nb[3], 0));
    ggml_tensor* tail = ggml_view_4d(c, x, d - rot, heads, L, 1, x->nb[1], x->nb[2], x->nb[3],
                                     static_cast<size_t>(rot) * ggml_element_size(x));
    tail = ggml_cont(c, ggml_ext_torch_permute(c, tail, 0, 2, 1, 3));  // [d - R, L, heads]
    head = Rope::apply(c, head, pe, false);                            // [R, L, heads]
    return ggml_concat(c, head, ggml_reshape_3d(c, tail, d - rot, L, heads), 0);
}

ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* c     = ctx->ctx;
    const int64_t L     = x->ne[1];
    const int64_t width = heads * head_dim;
    ggml_tensor* qkv    = h3_unary(*this, "qkv_proj", ctx, x);
    auto part           = [&](int64_t i) {
        ggml_tensor* t = ggml_view_2d(c, qkv, width, L, qkv->nb[1], static_cast<size_t>(i * width) * ggml_element_size(qkv));
        return ggml_reshape_4d(c, ggml_cont(c, t), head_dim, heads, L, 1);
    };
    ggml_tensor* q = h3_unary(*this, "q_norm", ctx, part(0));
    ggml_tensor* k = h3_unary(*this, "k_norm", ctx, part(1));
    ggml_tensor* v = part(2);
    if (pe != nullptr) {
        q = apply_partial_rope(c, q, pe);
        k = apply_partial_rope(c, k, pe);
    } else {
        q = ggml_reshape_3d(c, ggml_cont(c, ggml_ext_torch_permute(c, q, 0, 2, 1, 3)), head_dim, L, heads);
        k = ggml_reshape_3d(c, ggml_cont(c, ggml_ext_torch_permute(c, k, 0, 2, 1, 3)), head_dim, L, heads);
    }
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->use_flash_attention, 1.0f / 128.0f);
    return h3_unary(*this, "out_proj", ctx, a);
}

MLP::MLP(int64_t hidden, int64_t ffn) {
    blocks["fc1"] = std::make_shared<Linear>(hidden, 2 * ffn, false, false, true, 1.0f / 128.0f);
    blocks["fc2"] = std::make_shared<Linear>(ffn, hidden, false, false, true, 1.0f / 128.0f);
}

ggml_tensor* MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = h3_unary(*this, "fc1", ctx, x);
    auto halves     = ggml_ext_chunk(c, h, 2, 0, true);
    return h3_unary(*this, "fc2", ctx, ggml_mul(c, ggml_silu(c, halves[0]), halves[1]));
}

TokenRefinerBlock::TokenRefinerBlock(const MiniMaxH3Config& config) {
    blocks["norm1"] = std::make_shared<RMSNorm>(config.hidden, config.norm_eps);
    blocks["norm2"] = std::make_shared<RMSNorm>(config.hidden, config.norm_eps);
    blocks["attn"]  = std::make_shared<Attention>(config.hidden, config.heads, config.head_dim, config.qk_norm_eps);
    blocks["mlp"]   = std::make_shared<MLP>(config.hidden, config.ffn);
}

ggml_tensor* TokenRefinerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = ggml_add(c, x, h3_child<Attention>(*this, "attn")->forward(ctx, h3_unary(*this, "norm1", ctx, x), nullptr));
    return ggml_add(c, h, h3_unary(*this, "mlp", ctx, h3_unary(*this, "norm2", ctx, h)));
}

TokenRefiner::TokenRefiner(const MiniMaxH3Config& config) : layers(config.refiner_layers) {
    for (int64_t i = 0; i < layers; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<TokenRefinerBlock>(config);
    }
    blocks["final_norm"] = std::make_shared<RMSNorm>(config.hidden, config.final_norm_eps);
}

ggml_tensor* TokenRefiner::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int64_t i = 0; i < layers; ++i) {
        x = h3_child<TokenRefinerBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, x);
        sd::ggml_graph_cut::mark_graph_cut(x, "minimax_h3.token_refiner.blocks." + std::to_string(i), "hidden_states");
    }
    return h3_unary(*this, "final_norm", ctx, x);
}

AdaLayerNormModulation::AdaLayerNormModulation(int64_t time_dim, int64_t width, int64_t chunks, int64_t streams,
                                               bool silu_first, bool f32_weight)
    : width(width), chunks(chunks), streams(streams), silu_first(silu_first) {
    blocks["linear"] = std::make_shared<Linear>(time_dim, chunks * streams * width, true, f32_weight);
}

ggml_tensor* AdaLayerNormModulation::forward(GGMLRunnerContext* ctx, ggml_tensor* u) {
    if (silu_first) u = ggml_silu(ctx->ctx, u);
    return h3_unary(*this, "linear", ctx, u);
}

ggml_tensor* modulate_spans(ggml_context* c, ggml_tensor* x, ggml_tensor* m, const std::vector<ModulationSpan>& spans,
                            int64_t chunks, int64_t shift, int64_t scale) {
    const int64_t width = x->ne[0];
    ggml_tensor* out    = nullptr;
    for (const ModulationSpan& s : spans) {
        if (s.end <= s.begin) continue;
        ggml_tensor* t = h3_tokens(c, x, s.begin, s.end);
        t = ggml_add(c, ggml_add(c, t, ggml_mul(c, t, h3_vector(c, m, width, s.row * chunks + scale))),
                     h3_vector(c, m, width, s.row * chunks + shift));
        out = h3_append(c, out, t);
    }
    return out;
}

ggml_tensor* gated_residual_spans(ggml_context* c, ggml_tensor* x, ggml_tensor* y, ggml_tensor* m,
                                  const std::vector<ModulationSpan>& spans, int64_t chunks, int64_t gate) {
    const int64_t width = x->ne[0];
    ggml_tensor* out    = nullptr;
    for (const ModulationSpan& s : spans) {
        if (s.end <= s.begin) continue;
        ggml_tensor* g = h3_vector(c, m, width, s.row * chunks + gate);
        out = h3_append(c, out, ggml_add(c, h3_tokens(c, x, s.begin, s.end), ggml_mul(c, h3_tokens(c, y, s.begin, s.end), g)));
    }
    return out;
}

TransformerBlock::TransformerBlock(const MiniMaxH3Config& config) : config(config) {
    blocks["norm1"]      = std::make_shared<RMSNorm>(config.hidden, config.norm_eps);
    blocks["norm2"]      = std::make_shared<RMSNorm>(config.hidden, config.norm_eps);
    blocks["attn"]       = std::make_shared<Attention>(config.hidden, config.heads, config.head_dim, config.qk_norm_eps);
    blocks["mlp"]        = std::make_shared<MLP>(config.hidden, config.ffn);
    blocks["adaln_proj"] = std::make_shared<AdaLayerNormModulation>(config.time_dim, config.hidden, 6, 3,
                                                                    config.adaln_curve <= 0, config.adaln_curve > 0);
}

ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* u,
                                       const std::vector<ModulationSpan>& spans, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* m  = h3_child<AdaLayerNormModulation>(*this, "adaln_proj")->forward(ctx, u);
    ggml_tensor* y  = modulate_spans(c, h3_unary(*this, "norm1", ctx, x), m, spans, 6, 0, 1);
    x = gated_residual_spans(c, x, h3_child<Attention>(*this, "attn")->forward(ctx, y, pe), m, spans, 6, 2);
    y = modulate_spans(c, h3_unary(*this, "norm2", ctx, x), m, spans, 6, 3, 4);
    return gated_residual_spans(c, x, h3_unary(*this, "mlp", ctx, y), m, spans, 6, 5);
}

FinalLayer::FinalLayer(const MiniMaxH3Config& config) : config(config) {
    blocks["norm"]       = std::make_shared<RMSNorm>(config.hidden, config.final_norm_eps);
    blocks["adaln_proj"] = std::make_shared<AdaLayerNormModulation>(config.time_dim, config.hidden, 2, 1,
                                                                    config.adaln_curve <= 0, config.adaln_curve > 0);
    blocks["video_out"]  = std::make_shared<Linear>(config.hidden, config.video_in_channels * config.patch_volume(),
                                                    true, true);
    blocks["audio_out"]  = std::make_shared<Linear>(config.hidden, config.audio_in_channels, true, true);
}

std::pair<ggml_tensor*, ggml_tensor*> FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* u,
                                                          const ModulationSpan& video, const ModulationSpan& audio) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* m  = h3_child<AdaLayerNormModulation>(*this, "adaln_proj")->forward(ctx, u);
    auto read       = [&](const ModulationSpan& s, const char* out) -> ggml_tensor* {
        if (s.end <= s.begin) return nullptr;
        ggml_tensor* t = h3_unary(*this, "norm", ctx, ggml_cont(c, h3_tokens(c, x, s.begin, s.end)));
        t = ggml_add(c, ggml_add(c, t, ggml_mul(c, t, h3_vector(c, m, config.hidden, 2 * s.row + 1))),
                     h3_vector(c, m, config.hidden, 2 * s.row));
        return h3_unary(*this, out, ctx, t);
    };
    return {read(video, "video_out"), read(audio, "audio_out")};
}

// ---- Network ----

MiniMaxH3Transformer3DModel::MiniMaxH3Transformer3DModel(const MiniMaxH3Config& config) : config(config) {
    blocks["video_patch_proj"] = std::make_shared<Linear>(config.video_in_channels * config.patch_volume(),
                                                          config.hidden, true, true);
    blocks["audio_patch_proj"] = std::make_shared<Linear>(config.audio_in_channels, config.hidden, true, true);
    blocks["condition_proj"]   = std::make_shared<Linear>(config.text_dim, config.hidden, true);
    if (config.adaln_curve <= 0) {
        blocks["time_embedder"] = std::make_shared<TimeEmbedder>(config.time_freq_dim, config.time_hidden,
                                                                 config.time_dim);
    }
    blocks["token_refiner"] = std::make_shared<TokenRefiner>(config);
    for (int64_t i = 0; i < config.layers; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<TransformerBlock>(config);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(config);
}

void MiniMaxH3Transformer3DModel::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["rope.inv_freq"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.rope_freqs);
    if (config.adaln_curve > 0) {
        params["adaln_t_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.time_dim, config.adaln_curve);
    }
}

ggml_tensor* MiniMaxH3Transformer3DModel::encode_context(GGMLRunnerContext* ctx, ggml_tensor* context) {
    if (context->ne[0] == config.hidden) return context;
    GGML_ASSERT(context->ne[0] == config.text_dim);
    ggml_tensor* h = h3_unary(*this, "condition_proj", ctx, context);
    sd::ggml_graph_cut::mark_graph_cut(h, "minimax_h3.condition_proj", "hidden_states");
    return h3_child<TokenRefiner>(*this, "token_refiner")->forward(ctx, h);
}

ggml_tensor* MiniMaxH3Transformer3DModel::time_embedding(GGMLRunnerContext* ctx, const NetworkInputs& in) {
    ggml_context* c = ctx->ctx;
    if (config.adaln_curve <= 0) return h3_child<TimeEmbedder>(*this, "time_embedder")->forward(ctx, in.sinusoidal);
    ggml_tensor* table = params.at("adaln_t_table");
    ggml_tensor* r0    = ggml_get_rows(c, table, in.idx0);
    ggml_tensor* r1    = ggml_get_rows(c, table, in.idx1);
    return ggml_add(c, r0, ggml_mul(c, ggml_sub(c, r1, r0), in.weights));
}

ggml_tensor* MiniMaxH3Transformer3DModel::rope_table(GGMLRunnerContext* ctx, ggml_tensor* positions) {
    ggml_context* c   = ctx->ctx;
    const int64_t rf  = config.rope_freqs;
    const int64_t N   = positions->ne[1];
    ggml_tensor* f    = ggml_repeat_4d(c, ggml_reshape_2d(c, params.at("rope.inv_freq"), rf, 1), rf, N, 1, 1);
    ggml_tensor* theta = nullptr;
    for (int64_t a = 0; a < 3; ++a) {
        ggml_tensor* row = ggml_cont(c, ggml_view_2d(c, positions, 1, N, positions->nb[1],
                                                     static_cast<size_t>(a) * ggml_element_size(positions)));
        ggml_tensor* t   = ggml_mul(c, f, row);
        theta            = theta == nullptr ? t : ggml_concat(c, theta, t, 0);
    }
    theta             = ggml_reshape_3d(c, theta, 1, 3 * rf, N);
    ggml_tensor* cs   = ggml_cos(c, theta);
    ggml_tensor* sn   = ggml_sin(c, theta);
    ggml_tensor* tab  = ggml_concat(c, ggml_concat(c, cs, ggml_scale(c, sn, -1.0f), 0), ggml_concat(c, sn, cs, 0), 0);
    return ggml_reshape_4d(c, tab, 2, 2, 3 * rf, N);
}

std::pair<ggml_tensor*, ggml_tensor*> MiniMaxH3Transformer3DModel::forward(GGMLRunnerContext* ctx,
                                                                           const NetworkInputs& in,
                                                                           const TokenLayout& layout) {
    ggml_context* c = ctx->ctx;
    const int pt = config.patch_size[0], ph = config.patch_size[1], pw = config.patch_size[2];

    // All video tokens through one projection: the condition videos, then the noisy video.
    std::vector<std::pair<int64_t, int64_t>> video_ranges;
    ggml_tensor* vt = nullptr;
    int64_t n_v     = 0;
    auto add_video  = [&](ggml_tensor* x) {
        ggml_tensor* t = dit_patchify_3d(c, x, pt, ph, pw, 1, true);
        t              = ggml_reshape_2d(c, t, t->ne[0], t->ne[1]);
        video_ranges.emplace_back(n_v, n_v + t->ne[1]);
        n_v += t->ne[1];
        vt = h3_append(c, vt, t);
    };
    for (ggml_tensor* x : in.condition_videos) add_video(x);
    add_video(in.video);
    const auto noisy_video = video_ranges.back();
    video_ranges.pop_back();
    ggml_tensor* V = h3_unary(*this, "video_patch_proj", ctx, vt);

    std::vector<std::pair<int64_t, int64_t>> audio_ranges;
    ggml_tensor* at = nullptr;
    int64_t n_a     = 0;
    auto add_audio  = [&](ggml_tensor* a) {
        ggml_tensor* t = ggml_cont(c, ggml_ext_torch_permute(c, a, 2, 0, 1, 3));  // [Ca, F, 2, 1]
        t              = ggml_reshape_2d(c, t, t->ne[0], t->ne[1] * t->ne[2]);
        audio_ranges.emplace_back(n_a, n_a + t->ne[1]);
        n_a += t->ne[1];
        at = h3_append(c, at, t);
    };
    for (ggml_tensor* a : in.condition_audios) add_audio(a);
    add_audio(in.audio);
    const auto noisy_audio = audio_ranges.back();
    audio_ranges.pop_back();
    ggml_tensor* A = h3_unary(*this, "audio_patch_proj", ctx, at);

    ggml_tensor* E = encode_context(ctx, in.context);
    E              = ggml_reshape_2d(c, E, E->ne[0], E->ne[1]);

    ggml_tensor* h = nullptr;
    for (const SequenceSegment& s : layout.segments) {
        if (s.end <= s.begin) continue;
        ggml_tensor* piece = nullptr;
        switch (s.kind) {
            case SegmentKind::Text: piece = E; break;
            case SegmentKind::ConditionVideo:
                GGML_ASSERT(s.source_index >= 0 && s.source_index < static_cast<int32_t>(video_ranges.size()));
                piece = h3_tokens(c, V, video_ranges[s.source_index].first, video_ranges[s.source_index].second);
                break;
            case SegmentKind::ConditionAudio:
                GGML_ASSERT(s.source_index >= 0 && s.source_index < static_cast<int32_t>(audio_ranges.size()));
                piece = h3_tokens(c, A, audio_ranges[s.source_index].first, audio_ranges[s.source_index].second);
                break;
            case SegmentKind::Audio: piece = h3_tokens(c, A, noisy_audio.first, noisy_audio.second); break;
            default: piece = h3_tokens(c, V, noisy_video.first, noisy_video.second); break;
        }
        GGML_ASSERT(piece->ne[1] == s.end - s.begin);
        h = h3_append(c, h, piece);
    }
    GGML_ASSERT(h != nullptr);
    h = ggml_cont(c, h);

    ggml_tensor* u  = time_embedding(ctx, in);
    ggml_tensor* pe = rope_table(ctx, in.positions);
    for (int64_t i = 0; i < config.layers; ++i) {
        h = h3_child<TransformerBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, h, u, layout.spans, pe);
        sd::ggml_graph_cut::mark_graph_cut(h, "minimax_h3.blocks." + std::to_string(i), "hidden_states");
    }
    auto [v_out, a_out] = h3_child<FinalLayer>(*this, "final_layer")->forward(ctx, h, u, layout.final_video,
                                                                              layout.final_audio);
    const int64_t W = in.video->ne[0], H = in.video->ne[1], T = in.video->ne[2];
    ggml_tensor* video = dit_unpatchify_3d(c, v_out, T / pt, H / ph, W / pw, pt, ph, pw, true);
    video              = ggml_scale(c, video, -1.0f);
    const int64_t F    = in.audio->ne[0];
    ggml_tensor* audio = ggml_reshape_4d(c, a_out, a_out->ne[0], F, 2, 1);
    audio              = ggml_scale(c, ggml_cont(c, ggml_ext_torch_permute(c, audio, 1, 2, 0, 3)), -1.0f);
    return {video, audio};
}

// ---- Runner ----

namespace {

MiniMaxH3Config h3_checked_config(const String2TensorStorage& storage, const std::string& prefix) {
    MiniMaxH3Config c = detect_minimax_h3_config(storage, prefix);
    if (c.adaln_curve == 1) {
        throw std::runtime_error("minimax_h3: the time table adaln_t_table has a single row; at least two are needed");
    }
    if (6 * c.rope_freqs > c.head_dim) {
        throw std::runtime_error("minimax_h3: " + std::to_string(c.rope_freqs) +
                                 " rotary frequencies per axis rotate more than the " + std::to_string(c.head_dim) +
                                 " dimensions of a head");
    }
    if (c.heads < 1 || c.head_dim < 1 || c.hidden < 1) {
        throw std::runtime_error("minimax_h3: the model file gives no attention heads");
    }
    return c;
}

std::vector<int32_t> h3_int_list(const sd::Tensor<float>* t) {
    std::vector<int32_t> v;
    if (t == nullptr) return v;
    for (float e : t->values()) v.push_back(static_cast<int32_t>(e));
    return v;
}

int64_t h3_extent(const sd::Tensor<float>& t, size_t i) { return i < t.shape().size() ? t.shape()[i] : 1; }

}  // namespace

MiniMaxH3Runner::MiniMaxH3Runner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                 const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config(h3_checked_config(tensor_storage_map, prefix)),
      net(config) {
    net.init(params_ctx, tensor_storage_map, prefix);
}

void MiniMaxH3Runner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    net.collect_param_tensors(tensors, p);
}

std::pair<float, float> MiniMaxH3Runner::noise_levels(float timestep, float video_shift, float audio_shift) {
    const float v  = std::min(std::max(timestep / 1000.0f, 1e-6f), 1.0f);
    const float a  = video_shift, b = audio_shift;
    const float w0 = v / (a + (1.0f - a) * v);
    const float w  = b * w0 / (1.0f + (b - 1.0f) * w0);
    return {v, w};
}

std::pair<sd::Tensor<float>, sd::Tensor<float>> MiniMaxH3Runner::split_packed_latent(const sd::Tensor<float>& packed,
                                                                                     int64_t audio_frames) const {
    GGML_ASSERT(packed.dim() == 4 || packed.dim() == 5);
    const int64_t W = packed.shape()[0], H = packed.shape()[1], T = packed.shape()[2];
    const int64_t Cv           = config.video_in_channels;
    const int64_t video_values = W * H * T * Cv;
    const int64_t audio_values = audio_frames >= 1 ? 2 * audio_frames * config.audio_in_channels : 0;
    GGML_ASSERT(packed.numel() >= video_values + audio_values);
    const std::vector<float>& all = packed.values();
    sd::Tensor<float> video({W, H, T, Cv, 1}, std::vector<float>(all.begin(), all.begin() + video_values));
    sd::Tensor<float> audio;
    if (audio_frames >= 1) {
        audio = sd::Tensor<float>({audio_frames, 2, config.audio_in_channels, 1},
                                  std::vector<float>(all.begin() + video_values,
                                                     all.begin() + video_values + audio_values));
    }
    return {std::move(video), std::move(audio)};
}

ggml_tensor* MiniMaxH3Runner::pack_outputs(ggml_context* c, ggml_tensor* video, ggml_tensor* audio) {
    const int64_t p = video->ne[0] * video->ne[1] * video->ne[2];
    const int64_t d = ggml_nelements(audio);
    ggml_tensor* a  = ggml_reshape_1d(c, ggml_cont(c, audio), d);
    const int64_t padding = (p - d % p) % p;
    if (padding > 0) a = ggml_pad(c, a, static_cast<int>(padding), 0, 0, 0);
    a = ggml_reshape_4d(c, a, video->ne[0], video->ne[1], video->ne[2], (d + padding) / p);
    return ggml_concat(c, video, a, 3);
}

sd::Tensor<float> MiniMaxH3Runner::compute(int n_threads, const DiffusionParams& params) {
    GGML_ASSERT(params.x != nullptr && params.timesteps != nullptr && params.context != nullptr);
    const DiffusionParams& p = params;
    const MiniMaxH3Extra& extra = diffusion_extra<MiniMaxH3Extra>(p);
    static const TensorFList empty_conditions;
    static const std::vector<ReferenceBlock> empty_reference_blocks;
    const TensorFList& condition_videos = p.ref_latents != nullptr ? *p.ref_latents : empty_conditions;
    const TensorFList& condition_audios = extra.condition_audios != nullptr ? *extra.condition_audios : empty_conditions;
    const std::vector<ReferenceBlock>& refs =
        extra.reference_blocks != nullptr ? *extra.reference_blocks : empty_reference_blocks;

    auto refuse = [](const std::string& why) {
        LOG_ERROR("minimax_h3: %s", why.c_str());
        return sd::Tensor<float>();
    };
    const sd::Tensor<float>& x       = *p.x;
    const sd::Tensor<float>& context = *p.context;
    if (x.dim() != 4 && x.dim() != 5) return refuse("the latent must be a packed video [W, H, T, channels]");
    if (h3_extent(x, 4) != 1) return refuse("one video at a time");
    if (extra.audio_frames < 1) return refuse("the request has no audio frames");
    const int64_t W = x.shape()[0], H = x.shape()[1], T = x.shape()[2];
    const int64_t needed = W * H * T * config.video_in_channels + 2 * int64_t{extra.audio_frames} * config.audio_in_channels;
    if (x.numel() < needed) {
        return refuse("the packed latent holds " + std::to_string(x.numel()) + " values, the video and " +
                      std::to_string(extra.audio_frames) + " audio frames need " + std::to_string(needed));
    }
    const int ph = config.patch_size[1], pw = config.patch_size[2], pt = config.patch_size[0];
    auto fits_patches = [&](const sd::Tensor<float>& t) {
        return h3_extent(t, 0) % pw == 0 && h3_extent(t, 1) % ph == 0 && h3_extent(t, 2) % pt == 0;
    };
    if (!fits_patches(x)) return refuse("the latent's width and height must be even");
    if (context.empty()) return refuse("a text context is needed");
    if (h3_extent(context, 0) != config.hidden && h3_extent(context, 0) != config.text_dim) {
        return refuse("the text context is " + std::to_string(h3_extent(context, 0)) + " wide, the network takes " +
                      std::to_string(config.text_dim));
    }
    if (context.dim() > 3 || h3_extent(context, 2) != 1) return refuse("one text context at a time");
    if (p.timesteps->empty()) return refuse("no timestep");
    if (extra.video_shift <= 0.0f || extra.audio_shift <= 0.0f) return refuse("the flow shifts must be positive");

    LayoutRequest request;
    request.text_tokens = h3_extent(context, 1);
    std::tie(request.video_level, request.audio_level) =
        noise_levels(p.timesteps->values()[0], extra.video_shift, extra.audio_shift);
    request.width  = W;
    request.height = H;
    request.frames = T;
    for (const auto& v : condition_videos) {
        if (v.dim() < 3 || v.dim() > 5 || h3_extent(v, 3) != config.video_in_channels || h3_extent(v, 4) != 1 ||
            !fits_patches(v)) {
            return refuse("a condition video must be [W, H, T, " + std::to_string(config.video_in_channels) +
                          "] with even width and height");
        }
        request.condition_videos.push_back({v.shape()[0], v.shape()[1], h3_extent(v, 2)});
    }
    for (const auto& a : condition_audios) {
        if (a.dim() < 3 || a.dim() > 4 || h3_extent(a, 1) != 2 || h3_extent(a, 2) != config.audio_in_channels ||
            h3_extent(a, 3) != 1) {
            return refuse("a condition audio must be [F, 2, " + std::to_string(config.audio_in_channels) + ", 1]");
        }
        request.condition_audio_frames.push_back(a.shape()[0]);
    }
    request.context_streams  = h3_int_list(extra.context_streams);
    request.condition_at_end = h3_int_list(extra.condition_at_end);
    request.reference_blocks = refs;
    request.audio_frames     = extra.audio_frames;
    request.adaln_curve      = config.adaln_curve;
    for (int32_t s : request.context_streams) {
        if (s < 0 || s > 2) return refuse("context stream " + std::to_string(s) + " is none of 0, 1 and 2");
    }
    TokenLayout layout;
    try {
        layout = build_token_layout(request);
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
    auto builder = [&]() {
        return build_graph(p, condition_videos, condition_audios, layout, extra.video_shift, extra.audio_shift,
                           request.video_level, request.audio_level);
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* MiniMaxH3Runner::build_graph(const DiffusionParams& p, const TensorFList& condition_videos,
                                          const TensorFList& condition_audios, const TokenLayout& layout,
                                          float video_shift, float audio_shift, float v, float w) {
    const MiniMaxH3Extra& extra = diffusion_extra<MiniMaxH3Extra>(p);
    auto [video, audio]         = split_packed_latent(*p.x, extra.audio_frames);
    video_input_cache           = std::move(video);
    audio_input_cache           = std::move(audio);
    GGML_ASSERT(!audio_input_cache.empty());
    GGML_ASSERT(!p.context->empty());

    ggml_cgraph* gf = new_graph_custom(kH3GraphNodes);
    NetworkInputs in;
    in.video   = make_input_tensor_f32(this, video_input_cache);
    in.audio   = make_input_tensor_f32(this, audio_input_cache);
    in.context = make_input_tensor_f32(this, *p.context);
    for (const auto& t : condition_videos) in.condition_videos.push_back(make_input_tensor_f32(this, t));
    for (const auto& t : condition_audios) in.condition_audios.push_back(make_input_tensor_f32(this, t));
    ggml_tensor* audio_in = ggml_scale(compute_ctx, in.audio, w / v);
    in.audio              = audio_in;

    positions_cache = layout.positions;
    in.positions    = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, 3, layout.tokens());
    set_backend_tensor_data(in.positions, positions_cache.data());
    const int64_t n_t = static_cast<int64_t>(layout.time_values.size());
    if (config.adaln_curve > 0) {
        idx0_cache    = layout.idx0;
        idx1_cache    = layout.idx1;
        weights_cache = layout.weights;
        in.idx0       = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, n_t);
        in.idx1       = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, n_t);
        in.weights    = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, 1, n_t);
        set_backend_tensor_data(in.idx0, idx0_cache.data());
        set_backend_tensor_data(in.idx1, idx1_cache.data());
        set_backend_tensor_data(in.weights, weights_cache.data());
    } else {
        time_input_cache = sd::Tensor<float>(
            {config.time_freq_dim, n_t},
            timestep_embedding(layout.time_values, static_cast<int>(config.time_freq_dim), 10000, true, 1.0f));
        in.sinusoidal = make_input_tensor_f32(this, time_input_cache);
    }

    GGMLRunnerContext rctx = get_context(gf);
    auto [video_pred, audio_pred] = net.forward(&rctx, in, layout);
    const float r = video_shift / audio_shift;
    ggml_tensor* audio_out =
        ggml_add(compute_ctx, ggml_scale(compute_ctx, audio_in, 1.0f - r),
                 ggml_scale(compute_ctx, audio_pred, 1.0f + (r - 1.0f) * w));
    ggml_build_forward_expand(gf, pack_outputs(compute_ctx, video_pred, audio_out));
    return gf;
}

}  // namespace MiniMaxH3
