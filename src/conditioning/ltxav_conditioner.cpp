/*
 * Turns a prompt into the conditioning tensor for a joint audio and video model. The text is split
 * into weighted pieces, tokenized and padded, then run through a Gemma encoder whose hidden states
 * are gathered for each token, normalised and projected to the final width. One weight name in the
 * checkpoint picks both the projection layout and the matching normalisation, so the embedder and
 * the projection runner have to read it alike. A failed step returns an empty tensor, which the
 * callers pass upward. The remaining methods forward runtime settings to the encoder and, where
 * they apply, to the projection.
 */
#include "conditioning/ltxav_conditioner.h"

#include <algorithm>
#include <cmath>

#include "conditioning/prompt_attention.h"
#include "core/base/log.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "tokenizers/gemma_tokenizer.h"

namespace {

// Finite on purpose: a row may hide all its positions, and softmax over nothing but minus infinity
// gives NaN. Two of these added together reach half the lowest float, so the sum cannot overflow
// either.
constexpr float kHide = -8.5070587e37f;  // a quarter of the lowest float

// Reads one dimension from the checkpoint, or the fallback when the tensor is absent or has too
// few dimensions.
int64_t extent(const String2TensorStorage& map, const std::string& name, int i, int64_t fallback) {
    auto it = map.find(name);
    return it == map.end() || it->second.n_dims <= i ? fallback : it->second.ne[i];
}

}  // namespace

// The split layout has two heads with bias and ignores out; the other has one head without bias
// and ignores the video and audio widths.
LTXAVTextProjection::LTXAVTextProjection(bool split, int64_t in, int64_t video_out, int64_t audio_out, int64_t out)
    : split_audio_video(split) {
    if (split) {
        blocks["video_aggregate_embed"] = std::make_shared<Linear>(in, video_out, true);
        blocks["audio_aggregate_embed"] = std::make_shared<Linear>(in, audio_out, true);
        // sqrt(4096 / 3840) and sqrt(2048 / 3840), the published widths over the state width.
        video_scale = 1.0327955f;
        audio_scale = 0.7302968f;
    } else {
        blocks["projection"] = std::make_shared<Linear>(in, out, false);
    }
}

// In the split layout the input is scaled rather than the output, which leaves the bias unscaled.
// Video features come first along dimension 0, so widths of 4096 and 2048 give 6144 values per
// token.
ggml_tensor* LTXAVTextProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto lin = [&](const char* n) { return std::static_pointer_cast<Linear>(blocks.at(n)); };
    if (!split_audio_video) return lin("projection")->forward(ctx, x);
    ggml_tensor* v = lin("video_aggregate_embed")->forward(ctx, ggml_scale(ctx->ctx, x, video_scale));
    ggml_tensor* a = lin("audio_aggregate_embed")->forward(ctx, ggml_scale(ctx->ctx, x, audio_scale));
    return ggml_concat(ctx->ctx, v, a, 0);
}

LTXAVTextProjectionRunner::LTXAVTextProjectionRunner(ggml_backend_t backend, const String2TensorStorage& map,
                                                     const std::string& prefix,
                                                     const std::shared_ptr<DeviceResidencyManager>& manager)
    : GGMLRunner(backend, manager), prefix(prefix) {
    const bool split = map.find(prefix + ".video_aggregate_embed.weight") != map.end();
    if (split) {
        // For a linear weight, ne[0] is the input width and ne[1] the output width.
        in_width = extent(map, prefix + ".video_aggregate_embed.weight", 0, 188160);
        block    = std::make_unique<LTXAVTextProjection>(
            true, in_width, extent(map, prefix + ".video_aggregate_embed.weight", 1, 4096),
            extent(map, prefix + ".audio_aggregate_embed.weight", 1, 2048), 0);
    } else {
        in_width = extent(map, prefix + ".projection.weight", 0, 188160);
        block    = std::make_unique<LTXAVTextProjection>(false, in_width, 0, 0,
                                                         extent(map, prefix + ".projection.weight", 1, 3840));
    }
    block->init(params_ctx, map, prefix);
}

void LTXAVTextProjectionRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    block->collect_param_tensors(tensors, prefix);
}

// Input that is empty or has more than five dimensions yields an empty tensor, the same result as
// a failed run.
sd::Tensor<float> LTXAVTextProjectionRunner::compute(int n_threads, const sd::Tensor<float>& input, bool release) {
    if (input.empty() || input.dim() > 5) return {};
    auto builder = [&]() {
        ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
        int64_t ne[4]   = {1, 1, 1, 1};
        // ggml tensors have four dimensions, so a fifth is folded into the last: a shape ending in
        // 2, 3 gives ne[3] = 6.
        for (size_t i = 0; i < input.shape().size(); ++i) ne[i < 4 ? i : 3] *= input.shape()[i];
        ggml_tensor* x = ggml_new_tensor(compute_ctx, GGML_TYPE_F32, 4, ne);
        set_backend_tensor_data(x, input.data());
        GGMLRunnerContext rctx = get_context(gf);
        ggml_build_forward_expand(gf, block->forward(&rctx, x));
        return gf;
    };
    auto out = GGMLRunner::compute(builder, n_threads, release);
    return out ? std::move(*out) : sd::Tensor<float>();
}

// Looks for a per-layer scalar first, then for a query projection in layer 5 twice as wide as in
// layer 0, such as 8192 against 4096. Without either sign the answer is Gemma 3.
LLM::LLMArch detect_ltxav_gemma_arch(const String2TensorStorage& map, const std::string& p) {
    if (map.find(p + ".model.layers.0.layer_scalar") != map.end()) return LLM::LLMArch::GEMMA4_12B;
    auto l5 = map.find(p + ".model.layers.5.self_attn.q_proj.weight");
    auto l0 = map.find(p + ".model.layers.0.self_attn.q_proj.weight");
    if (l5 != map.end() && l0 != map.end() && l5->second.ne[1] == 2 * l0->second.ne[1]) return LLM::LLMArch::GEMMA4_12B;
    return LLM::LLMArch::GEMMA3_12B;
}

LTXAVEmbedder::LTXAVEmbedder(ggml_backend_t backend, const String2TensorStorage& map, const std::string& llm_prefix,
                             const std::string& projection_prefix,
                             const std::shared_ptr<DeviceResidencyManager>& manager,
                             const TokenizerConfig& tokenizer_config)
    : llm_prefix(llm_prefix), projection_prefix(projection_prefix) {
    const LLM::LLMArch arch = detect_ltxav_gemma_arch(map, llm_prefix);
    LOG_INFO("ltxav text encoder: %s", arch == LLM::LLMArch::GEMMA4_12B ? "gemma 4" : "gemma 3");
    llm       = std::make_shared<LLM::LLMRunner>(arch, backend, map, llm_prefix, false, manager);
    // Needs the encoder to exist already, because the vocabulary size comes from its config.
    tokenizer = tokenizer_config.create(TokenizerConfig::MAIN, llm->config.vocab_size, 0, true, false);
    if (!tokenizer) tokenizer = std::make_shared<GemmaTokenizer>("", "");
    // Same test as in the projection runner; if the two disagreed, the states would be normalised
    // for the wrong layout.
    split_audio_video = map.find(projection_prefix + ".video_aggregate_embed.weight") != map.end();
    projection        = std::make_shared<LTXAVTextProjectionRunner>(backend, map, projection_prefix, manager);
}

LTXAVEmbedder::Tokens LTXAVEmbedder::tokenize(const std::string& prompt) {
    // An empty prompt becomes one empty piece of weight 1, so it still passes through encoding and
    // padding.
    WeightedPrompt pieces = prompt.empty() ? WeightedPrompt{{"", 1.0f}} : parse_prompt_attention(prompt);
    Tokens t;
    for (const auto& [text, weight] : pieces) {
        std::vector<int32_t> ids;
        if (!tokenizer->encode(text, ids)) return {};
        t.ids.insert(t.ids.end(), ids.begin(), ids.end());
        // Keeps weights parallel to ids: a piece of weight 1.2 that encodes to three ids adds 1.2
        // three times.
        t.weights.insert(t.weights.end(), ids.size(), weight);
    }
    // Checked before padding, so the prompt's own tokens are what counts.
    if (!prompt_tokens_fit(t.ids.size(), "Gemma text encoder")) return {};
    tokenizer->pad_tokens(t.ids, &t.weights, &t.mask, 1024, 100000000, false);
    return t;
}

sd::Tensor<float> LTXAVEmbedder::compute_condition(int n_threads, const std::string& prompt) {
    const Tokens t = tokenize(prompt);
    if (t.ids.empty()) return {};
    const int64_t n = static_cast<int64_t>(t.ids.size());
    // Row q holds what token q may attend to, with k varying fastest. With four tokens and the
    // first one padding, row 2 hides k = 0 as padding and k = 3 as future, leaving 1 and 2
    // visible. Row 0 is hidden throughout.
    sd::Tensor<float> mask({n, n});
    for (int64_t q = 0; q < n; ++q) {
        for (int64_t k = 0; k < n; ++k) {
            float v = 0.0f;
            if (t.mask[static_cast<size_t>(k)] == 0.0f) v += kHide;
            if (k > q) v += kHide;
            mask.values()[static_cast<size_t>(q * n + k)] = v;
        }
    }
    const int64_t width = llm->config.hidden_size, states = llm->config.num_layers + 1;
    // Compared before the encoder runs, so a mismatched checkpoint fails without the cost of a
    // full pass.
    if (width * states != projection->in_width) {
        LOG_ERROR("ltxav: the text encoder returns %lld values per token, the projection expects %lld",
                  static_cast<long long>(width * states), static_cast<long long>(projection->in_width));
        return {};
    }
    sd::Tensor<float> hidden =
        llm->compute(n_threads, sd::Tensor<int>(std::vector<int>(t.ids.begin(), t.ids.end())), mask, {}, {}, true, false);
    if (hidden.empty()) {
        LOG_ERROR("ltxav: text encoder run failed");
        return {};
    }
    // Done while the padded positions are still present, since the weights were padded together
    // with the ids.
    hidden = apply_token_weights(std::move(hidden), t.weights);
    int64_t valid = 0;
    for (float m : t.mask) valid += m > 0.0f ? 1 : 0;
    if (valid == 0) {
        LOG_ERROR("ltxav: the prompt has no valid token");
        return {};
    }
    // [width, states, valid] -> per token the states of one feature side by side: [states, width, valid].
    const int64_t first = n - valid;
    std::vector<float> x(static_cast<size_t>(states * width * valid));
    const float* h = hidden.data();
    // Takes the last valid tokens, which relies on padding sitting in front. With n = 1024 and 12
    // valid tokens, first is 1012 and output token 0 is encoder token 1012.
    for (int64_t tk = 0; tk < valid; ++tk) {
        for (int64_t l = 0; l < states; ++l) {
            for (int64_t f = 0; f < width; ++f) {
                // Swaps the state and feature axes. With 3 states, width 4 and first = 0, state 2
                // of feature 1 in token 0 moves from index 9 to index 5.
                x[static_cast<size_t>((tk * width + f) * states + l)] = h[((first + tk) * states + l) * width + f];
            }
        }
    }
    // Has to use the same index formula as the copy above.
    auto at = [&](int64_t l, int64_t f, int64_t tk) -> float& {
        return x[static_cast<size_t>((tk * width + f) * states + l)];
    };
    for (int64_t l = 0; l < states; ++l) {
        if (split_audio_video) {
            for (int64_t tk = 0; tk < valid; ++tk) {
                double s = 0.0;
                for (int64_t f = 0; f < width; ++f) s += static_cast<double>(at(l, f, tk)) * at(l, f, tk);
                // Divides by the root mean square of one token in one state: values 3 and 4 have a
                // mean square of 12.5, giving a scale near 0.283. The small term keeps an all-zero
                // vector from dividing by zero.
                const float scale = 1.0f / std::sqrt(static_cast<float>(s / static_cast<double>(width)) + 1e-6f);
                for (int64_t f = 0; f < width; ++f) at(l, f, tk) *= scale;
            }
        } else {
            double sum = 0.0;
            // Seeding from token 0 needs at least one valid token, which the earlier return
            // guarantees.
            float lo = at(l, 0, 0), hi = lo;
            for (int64_t tk = 0; tk < valid; ++tk) {
                for (int64_t f = 0; f < width; ++f) {
                    const float v = at(l, f, tk);
                    sum += v;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            const float mean  = static_cast<float>(sum / static_cast<double>(valid * width));
            // Mean and range cover the whole state across the valid tokens, so padding cannot
            // shift them. Values from 0 to 4 with mean 1 get a scale of about 2 and end up between
            // -2 and 6. A constant state has no range, and the small term then avoids a division
            // by zero.
            const float scale = 8.0f / (hi - lo + 1e-6f);
            for (int64_t tk = 0; tk < valid; ++tk) {
                for (int64_t f = 0; f < width; ++f) at(l, f, tk) = scale * (at(l, f, tk) - mean);
            }
        }
    }
    // The states of a feature are adjacent in x, so the first two axes merge into one of states *
    // width without moving data; this equals in_width by the check above.
    return projection->compute(n_threads, sd::Tensor<float>({states * width, valid}, std::move(x)), false);
}

// Reads just the text from params and fills just the context; a failure gives a default condition,
// so callers should test whether the context is empty.
SDCondition LTXAVEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0 = ggml_time_ms();
    sd::Tensor<float> out = compute_condition(n_threads, params.text);
    if (out.empty()) return {};
    LOG_DEBUG("computing LTXAV condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
    SDCondition c;
    c.context = std::move(out);
    return c;
}

void LTXAVEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm->get_param_tensors(tensors, llm_prefix);
    projection->get_param_tensors(tensors);
}
void LTXAVEmbedder::get_param_ops(std::map<ggml_tensor*, ggml_op>& ops) { llm->model->collect_param_ops(ops); }
// Offers the encoder's weights alone for row splitting; the projection's are left out.
void LTXAVEmbedder::get_row_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm->get_param_tensors(tensors, llm_prefix);
}
// Each runner gets the full limit; it is not divided between them.
void LTXAVEmbedder::set_max_graph_vram_bytes(uint64_t bytes) {
    llm->max_graph_vram_bytes        = bytes;
    projection->max_graph_vram_bytes = bytes;
}
// Affects the encoder alone, as do the two layer split setters below; the projection stays on the
// backend given at construction.
void LTXAVEmbedder::set_runtime_backends(const std::vector<ggml_backend_t>& backends) { llm->set_runtime_backends(backends); }
void LTXAVEmbedder::set_graph_cut_layer_split_enabled(bool enabled) { llm->set_graph_cut_layer_split_enabled(enabled); }
void LTXAVEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    llm->set_graph_cut_layer_split_backend_vram_limits(limits);
}
void LTXAVEmbedder::set_flash_attention_enabled(bool enabled) {
    llm->use_flash_attention        = enabled;
    projection->use_flash_attention = enabled;
}
void LTXAVEmbedder::set_scale_overrides(float linear_scale, float attention_scale) {
    // The casts to the common base let one loop set both runners, keeping their overrides equal.
    for (GGMLRunner* r : {static_cast<GGMLRunner*>(llm.get()), static_cast<GGMLRunner*>(projection.get())}) {
        r->linear_scale_override    = linear_scale;
        r->attention_scale_override = attention_scale;
    }
}
void LTXAVEmbedder::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    llm->weight_adapter        = adapter;
    projection->weight_adapter = adapter;
}
void LTXAVEmbedder::runner_end() {
    llm->runner_end();
    projection->runner_end();
}
