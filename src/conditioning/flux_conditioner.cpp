/*
 * Turns a prompt into the context and pooled vector of a Flux condition. The prompt is split into
 * weighted pieces, each piece is tokenized for every encoder present, and the padded ids are then
 * encoded: CLIP-L gives the pooled vector, T5 gives the context chunk by chunk. The two halves
 * meet in a list with a fixed order, CLIP-L first and T5 second, which is read back by position.
 * Either encoder may be absent, so each use tests its pointer and the setters loop over the
 * runners that exist. Failures travel upwards as an empty list or an empty condition.
 */
#include "conditioning/flux_conditioner.h"

#include <algorithm>

#include "conditioning/prompt_attention.h"
#include "core/base/log.h"
#include "core/base/parallel_executor.h"
#include "core/tensor/tensor_ops.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

const std::string kClipPrefix = "text_encoders.clip_l.transformer.text_model";
const std::string kT5Prefix   = "text_encoders.t5xxl.transformer";
constexpr size_t kClipTokens  = 77;

}  // namespace

FluxCLIPEmbedder::FluxCLIPEmbedder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                   const std::shared_ptr<DeviceResidencyManager>& manager,
                                   const TokenizerConfig& tokenizer_config, const CLIPTextConfig* clip_size)
    : t5_tokenizer(std::make_shared<T5UniGramTokenizer>(false)) {
    bool use_clip_l = false, use_t5 = false;
    for (const auto& [name, storage] : tensor_storage_map) {
        // One tensor whose name contains the prefix is enough to count an encoder as present.
        if (name.find("text_encoders.clip_l") != std::string::npos) {
            use_clip_l = true;
        } else if (name.find("text_encoders.t5xxl") != std::string::npos) {
            use_t5 = true;
        }
    }
    if (!use_clip_l && !use_t5) {
        LOG_WARN("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!");
        // Both runners stay null here. The object is still usable: the setters loop over nothing,
        // and encoding yields two empty pairs, which compute_condition turns into the empty
        // condition because work is 0.
        return;
    }
    if (!use_clip_l) {
        LOG_WARN("clip_l text encoder not found! Prompt adherence might be degraded.");
    } else {
        const auto slot = tokenizer_config.has(TokenizerConfig::CLIP_L) ? TokenizerConfig::CLIP_L : TokenizerConfig::MAIN;
        // Prefers a tokenizer configured for CLIP-L, then the main one, then the built-in one. It
        // is set only together with clip_l, so testing clip_l elsewhere also guards
        // clip_tokenizer.
        clip_tokenizer  = tokenizer_config.create(slot, 49408, 49407, false, true);
        if (!clip_tokenizer) clip_tokenizer = std::make_shared<CLIPTokenizer>(49407);
        const CLIPTextConfig size = clip_size ? *clip_size : clip_text_config(VIT_L_14);
        clip_l = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kClipPrefix, size, true, false,
                                                       manager);
    }
    if (use_t5) {
        t5 = std::make_shared<T5Runner>(backend, manager, tensor_storage_map, kT5Prefix, false);
    } else {
        LOG_WARN("t5xxl text encoder not found! Prompt adherence might be degraded.");
    }
}

// The pointers are borrowed from the shared members, so the list is rebuilt for each call and must
// not outlive them.
std::vector<GGMLRunner*> FluxCLIPEmbedder::runners() {
    std::vector<GGMLRunner*> out;
    if (clip_l) out.push_back(clip_l.get());
    if (t5) out.push_back(t5.get());
    return out;
}

void FluxCLIPEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (clip_l) clip_l->get_param_tensors(tensors, kClipPrefix);
    if (t5) t5->get_param_tensors(tensors, kT5Prefix);
}
// Offers only the T5 tensors for row splitting; the CLIP-L tensors are left out even when that
// encoder is loaded.
void FluxCLIPEmbedder::get_row_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (t5) t5->get_param_tensors(tensors, kT5Prefix);
}
void FluxCLIPEmbedder::set_max_graph_vram_bytes(uint64_t bytes) {
    for (auto* r : runners()) r->max_graph_vram_bytes = bytes;
}
void FluxCLIPEmbedder::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    for (auto* r : runners()) r->set_runtime_backends(backends);
}
void FluxCLIPEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    for (auto* r : runners()) r->set_graph_cut_layer_split_enabled(enabled);
}
void FluxCLIPEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    for (auto* r : runners()) r->set_graph_cut_layer_split_backend_vram_limits(limits);
}
void FluxCLIPEmbedder::set_flash_attention_enabled(bool enabled) {
    for (auto* r : runners()) r->use_flash_attention = enabled;
}
void FluxCLIPEmbedder::set_scale_overrides(float linear_scale, float attention_scale) {
    for (auto* r : runners()) {
        r->linear_scale_override    = linear_scale;
        r->attention_scale_override = attention_scale;
    }
}
void FluxCLIPEmbedder::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    for (auto* r : runners()) r->weight_adapter = adapter;
}
void FluxCLIPEmbedder::runner_end() {
    for (auto* r : runners()) r->runner_end();
}

// Each encoder's ids and weights grow in step, because the padding and the later weighting pair
// them by position. One piece that cannot be encoded discards the whole prompt.
std::vector<FluxCLIPEmbedder::TokenPair> FluxCLIPEmbedder::tokenize(const std::string& text, size_t min_length,
                                                                   size_t max_length) {
    const WeightedPrompt pieces = parse_prompt_attention(text);
    LOG_DEBUG("parse '%s' to %s", text.c_str(), render_prompt_attention(pieces).c_str());
    TokenPair clip, t5_pair;
    const TokenCallback decline = [](std::string&, std::vector<int32_t>&) { return false; };
    for (const auto& [piece, weight] : pieces) {
        if (is_prompt_break({piece, weight})) continue;  // a chunk mark elsewhere; never a weight
        std::vector<int32_t> ids;
        if (clip_l) {
            if (!clip_tokenizer->encode(piece, ids, decline)) return {};
            clip.first.insert(clip.first.end(), ids.begin(), ids.end());
            // The piece's weight is repeated once per token: three ids at weight 1.1 append 1.1
            // three times.
            clip.second.insert(clip.second.end(), ids.size(), weight);
        }
        if (t5) {
            if (!t5_tokenizer->encode(piece, ids)) return {};
            t5_pair.first.insert(t5_pair.first.end(), ids.begin(), ids.end());
            t5_pair.second.insert(t5_pair.second.end(), ids.size(), weight);
        }
    }
    // Counted before padding, so the limit applies to the prompt's own tokens. A missing encoder
    // has 0 tokens and passes.
    if (!prompt_tokens_fit(clip.first.size(), "CLIP-L text encoder") ||
        !prompt_tokens_fit(t5_pair.first.size(), "T5 text encoder")) {
        return {};
    }
    if (clip_l) clip_tokenizer->pad_tokens(clip.first, &clip.second, nullptr, kClipTokens, kClipTokens, true);
    if (t5) t5_tokenizer->pad_tokens(t5_pair.first, &t5_pair.second, nullptr, min_length, max_length, true);
    return {std::move(clip), std::move(t5_pair)};
}

SDCondition FluxCLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    // Both lengths are chunk_len because compute_condition cuts the T5 ids into pieces of that
    // size. Of params, only the text, clip_skip and zero_out_masked affect the result; sizes and
    // reference images are not read.
    auto pairs = tokenize(params.text, chunk_len, chunk_len);
    if (pairs.empty()) return {};
    return compute_condition(n_threads, pairs, params.clip_skip, params.zero_out_masked);
}

SDCondition FluxCLIPEmbedder::compute_condition(int n_threads, const std::vector<TokenPair>& pairs, int clip_skip,
                                                bool zero_out_masked) {
    if (pairs.size() != 2) return {};
    // The default clip_skip of -1, like any other value below 1, becomes 2.
    if (clip_skip < 1) clip_skip = 2;
    const int64_t t0       = ggml_time_ms();
    const auto& clip_ids   = pairs[0].first;
    const auto& t5_ids     = pairs[1].first;
    const auto& t5_weights = pairs[1].second;
    // With CLIP-L alone the T5 ids are empty, yet work is set to one chunk so that a context of
    // zeros is still produced. With T5, 512 ids give work 512 and two chunks.
    const size_t work      = std::max(t5_ids.size(), clip_ids.empty() ? size_t{0} : chunk_len);
    if (work < chunk_len || t5_weights.size() != t5_ids.size()) return {};
    const size_t chunks = work / chunk_len;

    sd::Tensor<float> pooled;
    if (clip_l && clip_ids.size() >= kClipTokens) {
        // Only the first 77 ids reach CLIP-L, so prompt text beyond that window influences the
        // context but not the pooled vector.
        const std::vector<int32_t> first(clip_ids.begin(), clip_ids.begin() + kClipTokens);
        const size_t pool_idx = pooled_token_index(first, clip_tokenizer->eos_token_id);
        pooled = clip_l->compute(n_threads, sd::Tensor<int>(std::vector<int>(first.begin(), first.end())), 0, nullptr,
                                 pool_idx, true, clip_skip);
        if (pooled.empty()) {
            LOG_ERROR("Flux CLIP-L encoding failed");
            return {};
        }
    } else {
        // Keeps the pooled vector at its usual length when CLIP-L is absent.
        pooled = sd::Tensor<float>({768});
    }

    sd::Tensor<float> context;
    for (size_t i = 0; i < chunks; ++i) {
        sd::Tensor<float> hidden;
        if (t5 && t5_ids.size() >= (i + 1) * chunk_len) {
            // Chunk 1 covers ids 256 up to, but not including, 512.
            const auto begin = static_cast<std::ptrdiff_t>(i * chunk_len);
            const auto end   = begin + static_cast<std::ptrdiff_t>(chunk_len);
            hidden = t5->compute(n_threads, sd::Tensor<int>(std::vector<int>(t5_ids.begin() + begin, t5_ids.begin() + end)),
                                 sd::Tensor<float>(), false);
            if (hidden.empty()) {
                LOG_ERROR("Flux T5 encoding failed at chunk %d/%zu", static_cast<int>(i + 1), chunks);
                return {};
            }
            // The weights are cut with the same bounds as the ids, which satisfies the token count
            // assertion in apply_token_weights. The mean is restored for each chunk separately, so
            // strong weights in one chunk do not rescale another.
            hidden = apply_token_weights(std::move(hidden),
                                         std::vector<float>(t5_weights.begin() + begin, t5_weights.begin() + end));
            // Clears every element of the chunk but keeps its shape, so the context has its normal
            // size. The pooled vector is not touched, and a failed T5 run has already returned
            // above.
            if (zero_out_masked) {
                float* data = hidden.data();
                sd::parallel_for(0, hidden.numel(), sd::kElementGrain, [&](int64_t b, int64_t e) {
                    std::fill(data + b, data + e, 0.0f);
                });
            }
        } else {
            hidden = sd::Tensor<float>({4096, static_cast<int64_t>(chunk_len)});
        }
        LOG_DEBUG("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
        // Joins along the token axis: two chunks of [4096, 256] become [4096, 512]. The first
        // chunk is moved in because there is no context yet to append to.
        context = i == 0 ? std::move(hidden) : sd::ops::concat(context, hidden, 1);
    }

    SDCondition result;
    result.context = std::move(context);
    result.vector  = std::move(pooled);
    return result;
}
