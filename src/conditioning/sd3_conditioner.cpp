/*
 * Builds the text condition from up to three encoders, CLIP-L, CLIP-G and T5, of which any may be
 * absent. The constructor creates only the runners whose weights appear in the tensor map. A
 * request is tokenized into three parallel lists of ids and weights, always in that order, and
 * then encoded in chunks of 77 positions. An absent encoder contributes zeros of its usual width,
 * so the layout stays the same. The settings methods reach the runners that exist through one
 * shared list.
 */
#include "conditioning/sd3_conditioner.h"

#include <algorithm>

#include "conditioning/prompt_attention.h"
#include "core/base/log.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

// These prefixes serve both to load an encoder and to name its tensors in get_param_tensors, so
// the two uses must stay the same.
const std::string kClipLPrefix = "text_encoders.clip_l.transformer.text_model";
const std::string kClipGPrefix = "text_encoders.clip_g.transformer.text_model";
const std::string kT5Prefix    = "text_encoders.t5xxl.transformer";
constexpr int64_t kChunk       = 77;

// One encoder's hidden states for a chunk as [width, 77] values (zeros when it has none).
struct ChunkStates {
    // The values lie token after token: token t starts at t * width.
    int64_t width = 0;
    std::vector<float> values;
};

ChunkStates zeros(int64_t width) { return {width, std::vector<float>(static_cast<size_t>(width * kChunk), 0.0f)}; }

}  // namespace

SD3CLIPEmbedder::SD3CLIPEmbedder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                 const std::shared_ptr<DeviceResidencyManager>& manager,
                                 const TokenizerConfig& tokenizer_config, const std::vector<CLIPTextConfig>& clip_sizes)
    : t5_tokenizer(std::make_shared<T5UniGramTokenizer>(false)) {
    bool use_l = false, use_g = false, use_t5 = false;
    // One matching tensor name is enough to switch an encoder on, and the text may stand anywhere
    // in the name.
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.find("text_encoders.clip_l") != std::string::npos) {
            use_l = true;
        } else if (name.find("text_encoders.clip_g") != std::string::npos) {
            use_g = true;
        } else if (name.find("text_encoders.t5xxl") != std::string::npos) {
            use_t5 = true;
        }
    }
    if (!use_l && !use_g && !use_t5) {
        // With no runner, tokenize gives three empty lists and compute_condition returns the empty
        // result because there is no full chunk.
        LOG_WARN("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!");
        return;
    }
    // Entry 0 of clip_sizes belongs to CLIP-L and entry 1 to CLIP-G; a shorter list falls back to
    // the standard sizes.
    auto size_of = [&](size_t i, CLIPVersion v) { return i < clip_sizes.size() ? clip_sizes[i] : clip_text_config(v); };
    if (use_l) {
        clip_l_tokenizer = tokenizer_config.create(TokenizerConfig::CLIP_L, 49408, 49407, false, true);
        // The built-in tokenizer steps in when the configuration supplies none. Both are given the
        // same padding id, 49407 here and 0 for CLIP-G below.
        if (!clip_l_tokenizer) clip_l_tokenizer = std::make_shared<CLIPTokenizer>(49407);
        clip_l = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kClipLPrefix, size_of(0, VIT_L_14),
                                                       false, false, manager);
    }
    if (use_g) {
        clip_g_tokenizer = tokenizer_config.create(TokenizerConfig::CLIP_G, 49408, 0, false, true);
        if (!clip_g_tokenizer) clip_g_tokenizer = std::make_shared<CLIPTokenizer>(0);
        clip_g = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kClipGPrefix,
                                                       size_of(1, VIT_BIGG_14), false, false, manager);
    }
    if (use_t5) t5 = std::make_shared<T5Runner>(backend, manager, tensor_storage_map, kT5Prefix, false);
}

// The pointers do not own the runners and are collected anew on each call, so the setters need no
// null checks of their own.
std::vector<GGMLRunner*> SD3CLIPEmbedder::runners() {
    std::vector<GGMLRunner*> out;
    if (clip_l) out.push_back(clip_l.get());
    if (clip_g) out.push_back(clip_g.get());
    if (t5) out.push_back(t5.get());
    return out;
}

void SD3CLIPEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (clip_l) clip_l->get_param_tensors(tensors, kClipLPrefix);
    if (clip_g) clip_g->get_param_tensors(tensors, kClipGPrefix);
    if (t5) t5->get_param_tensors(tensors, kT5Prefix);
}
// Only T5 tensors are offered here; the CLIP encoders are left out.
void SD3CLIPEmbedder::get_row_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (t5) t5->get_param_tensors(tensors, kT5Prefix);
}
void SD3CLIPEmbedder::set_max_graph_vram_bytes(uint64_t bytes) {
    for (auto* r : runners()) r->max_graph_vram_bytes = bytes;
}
void SD3CLIPEmbedder::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    for (auto* r : runners()) r->set_runtime_backends(backends);
}
void SD3CLIPEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    for (auto* r : runners()) r->set_graph_cut_layer_split_enabled(enabled);
}
void SD3CLIPEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    for (auto* r : runners()) r->set_graph_cut_layer_split_backend_vram_limits(limits);
}
void SD3CLIPEmbedder::set_flash_attention_enabled(bool enabled) {
    for (auto* r : runners()) r->use_flash_attention = enabled;
}
void SD3CLIPEmbedder::set_scale_overrides(float linear_scale, float attention_scale) {
    for (auto* r : runners()) {
        r->linear_scale_override    = linear_scale;
        r->attention_scale_override = attention_scale;
    }
}
void SD3CLIPEmbedder::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    for (auto* r : runners()) r->weight_adapter = adapter;
}
void SD3CLIPEmbedder::runner_end() {
    for (auto* r : runners()) r->runner_end();
}

// Returns one pair per encoder, with empty lists for an absent one, or an empty vector on failure.
// Callers must tell these two apart.
std::vector<SD3CLIPEmbedder::TokenPair> SD3CLIPEmbedder::tokenize(const std::string& text, size_t min_length,
                                                                 size_t max_length, bool split_into_chunks) {
    const WeightedPrompt pieces = parse_prompt_attention(text);
    LOG_DEBUG("parse '%s' to %s", text.c_str(), render_prompt_attention(pieces).c_str());
    std::vector<TokenPair> pairs(3);
    const TokenCallback decline = [](std::string&, std::vector<int32_t>&) { return false; };
    // Presence is judged by the runner and not the tokenizer, because the T5 tokenizer is created
    // even without T5 weights.
    const std::pair<Tokenizer*, bool> encoders[3] = {
        {clip_l_tokenizer.get(), clip_l != nullptr}, {clip_g_tokenizer.get(), clip_g != nullptr}, {t5_tokenizer.get(), t5 != nullptr}};
    for (const auto& [piece, weight] : pieces) {
        if (is_prompt_break({piece, weight})) continue;  // a chunk mark elsewhere; never a weight
        for (size_t e = 0; e < 3; ++e) {
            if (!encoders[e].second) continue;
            std::vector<int32_t> ids;
            const bool ok = e < 2 ? encoders[e].first->encode(piece, ids, decline) : encoders[e].first->encode(piece, ids);
            if (!ok) return {};
            pairs[e].first.insert(pairs[e].first.end(), ids.begin(), ids.end());
            // Each id gets the weight of its piece, so three ids from a piece at 1.1 add three
            // values of 1.1. Both lists must keep the same length.
            pairs[e].second.insert(pairs[e].second.end(), ids.size(), weight);
        }
    }
    const char* const names[3] = {"CLIP-L text encoder", "CLIP-G text encoder", "T5 text encoder"};
    for (size_t e = 0; e < 3; ++e) {
        // Lengths are checked before padding, while the lists still hold only the prompt's own
        // tokens.
        if (encoders[e].second && !prompt_tokens_fit(pairs[e].first.size(), names[e])) return {};
    }
    for (size_t e = 0; e < 3; ++e) {
        if (!encoders[e].second) continue;
        // Ids and weights are padded in one call so that they stay aligned. T5 ignores the
        // caller's choice about chunks.
        encoders[e].first->pad_tokens(pairs[e].first, &pairs[e].second, nullptr, min_length, max_length,
                                      e < 2 ? split_into_chunks : true);
    }
    return pairs;
}

SDCondition SD3CLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    // The minimum and maximum lengths are both one chunk.
    auto pairs = tokenize(params.text, kChunk, kChunk, true);
    if (pairs.empty()) return {};
    return compute_condition(n_threads, pairs, params.clip_skip, params.zero_out_masked);
}

SDCondition SD3CLIPEmbedder::compute_condition(int n_threads, const std::vector<TokenPair>& pairs, int clip_skip,
                                               bool zero_out_masked) {
    if (pairs.size() != 3) return {};
    for (const auto& [ids, weights] : pairs) {
        // Later bounds checks look only at the ids, so a shorter weight list would be read past
        // its end.
        if (ids.size() != weights.size()) return {};
    }
    // Any value below 1, such as -1, is replaced by 2.
    if (clip_skip < 1) clip_skip = 2;
    const int64_t t0 = ggml_time_ms();
    size_t count     = 0;
    // The longest list sets the number of chunks. Division rounds down, so 154 positions give 2
    // chunks and fewer than 77 give the empty result.
    for (const auto& pair : pairs) count = std::max(count, pair.first.size());
    if (count < static_cast<size_t>(kChunk)) return {};
    const size_t chunks = count / kChunk;

    const int64_t l_width  = clip_l ? clip_l->model.config.hidden_size : 768;
    const int64_t g_width  = clip_g ? clip_g->model.config.hidden_size : 1280;
    const int64_t t5_width = t5 ? t5->config.model_dim : 4096;
    // Rows must hold either both CLIP states side by side or one T5 state. With the fallback sizes
    // this is max(768 + 1280, 4096) = 4096.
    const int64_t width    = std::max(l_width + g_width, t5_width);

    // Hidden states of one encoder for chunk c with its weights applied, or zeros.
    bool failed = false;
    // Copies exactly 77 ids without a bounds check, so the list must reach (c + 1) * 77.
    auto chunk_ids = [&](size_t e, size_t c) {
        const auto begin = pairs[e].first.begin() + static_cast<std::ptrdiff_t>(c * kChunk);
        return sd::Tensor<int>(std::vector<int>(begin, begin + kChunk));
    };
    auto chunk_weights = [&](size_t e, size_t c) {
        const auto begin = pairs[e].second.begin() + static_cast<std::ptrdiff_t>(c * kChunk);
        return std::vector<float>(begin, begin + kChunk);
    };
    // Only complete chunks count: chunk 1 needs at least 154 ids. An encoder whose list ends
    // earlier gives zeros for the later chunks.
    auto has_chunk = [&](size_t e, size_t c) { return pairs[e].first.size() >= (c + 1) * kChunk; };
    // A failed run sets the shared flag and still returns zeros of the right size; the chunk loop
    // turns the flag into an error after all encoders have been tried.
    auto clip_states = [&](CLIPTextModelRunner* runner, size_t e, size_t c, int64_t w) {
        if (runner == nullptr || !has_chunk(e, c)) return zeros(w);
        sd::Tensor<float> h = runner->compute(n_threads, chunk_ids(e, c), 0, nullptr, 0, false, clip_skip);
        if (h.empty()) {
            failed = true;
            return zeros(w);
        }
        h = apply_token_weights(std::move(h), chunk_weights(e, c));
        return ChunkStates{w, std::move(h.values())};
    };
    // Runs the encoder a second time on the first chunk, now asking for the pooled vector at the
    // position found from the end token's id. Token weights are not applied to it.
    auto pooled_of = [&](CLIPTextModelRunner* runner, Tokenizer* tok, size_t e, int64_t w) {
        // Zeros keep the place of an absent encoder, so the other one's values stay at the same
        // offset in the joined vector.
        if (runner == nullptr) return std::vector<float>(static_cast<size_t>(w), 0.0f);
        sd::Tensor<int> ids = chunk_ids(e, 0);
        const size_t idx    = pooled_token_index(std::vector<int32_t>(ids.values().begin(), ids.values().end()),
                                                 tok->eos_token_id);
        sd::Tensor<float> p = runner->compute(n_threads, ids, 0, nullptr, idx, true, clip_skip);
        if (p.empty()) failed = true;
        return p.values();
    };

    std::vector<float> context;
    std::vector<float> pooled;
    for (size_t c = 0; c < chunks; ++c) {
        const ChunkStates hl = clip_states(clip_l.get(), 0, c, l_width);
        const ChunkStates hg = clip_states(clip_g.get(), 1, c, g_width);
        ChunkStates ht       = zeros(t5_width);
        if (t5 && has_chunk(2, c)) {
            // The mask argument is an empty tensor, so no padding mask is built here.
            sd::Tensor<float> h = t5->compute(n_threads, chunk_ids(2, c), sd::Tensor<float>(), false);
            if (h.empty()) {
                failed = true;
            } else {
                ht.values = apply_token_weights(std::move(h), chunk_weights(2, c)).values();
            }
        }
        // The pooled vector comes from the first chunk alone; text in later chunks affects only
        // the context.
        if (c == 0) {
            pooled = pooled_of(clip_l.get(), clip_l_tokenizer.get(), 0, l_width);
            const auto pg = pooled_of(clip_g.get(), clip_g_tokenizer.get(), 1, g_width);
            // The order is CLIP-L then CLIP-G: with the fallback widths, values 0 to 767 and 768
            // to 2047.
            pooled.insert(pooled.end(), pg.begin(), pg.end());
        }
        // One check covers the hidden states and the pooled vectors. A failure drops the chunks
        // already finished rather than returning a partial context.
        if (failed) {
            LOG_ERROR("SD3 text encoding failed at chunk %zu/%zu", c + 1, chunks);
            return {};
        }
        // The time runs from the start of the call, so later chunks include the earlier ones.
        LOG_DEBUG("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));

        // [width, 2 x 77]: CLIP-L | CLIP-G | zeros per token, then T5 | zeros per token.
        std::vector<float> chunk(static_cast<size_t>(width * 2 * kChunk), 0.0f);
        // When set, the context stays all zero but keeps its full size; the encoders have still
        // run and the pooled vector keeps its values.
        if (!zero_out_masked) {
            for (int64_t t = 0; t < kChunk; ++t) {
                float* row = chunk.data() + t * width;
                std::copy_n(hl.values.data() + t * l_width, l_width, row);
                std::copy_n(hg.values.data() + t * g_width, g_width, row + l_width);
                // T5 rows follow the 77 CLIP rows, so T5 token 0 lands in row 77. Columns that no
                // copy reaches keep their zeros.
                std::copy_n(ht.values.data() + t * t5_width, t5_width, chunk.data() + (kChunk + t) * width);
            }
        }
        context.insert(context.end(), chunk.begin(), chunk.end());
    }

    SDCondition result;
    // Each chunk adds 154 rows, so two chunks give 308. The shape must match the number of values
    // gathered in the loop.
    result.context = sd::Tensor<float>({width, static_cast<int64_t>(chunks) * 2 * kChunk, 1}, std::move(context));
    result.vector  = sd::Tensor<float>(std::move(pooled));
    return result;
}
