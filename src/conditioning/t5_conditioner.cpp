/*
 * Turns a prompt into T5 hidden states plus an additive attention mask. tokenize produces three
 * parallel vectors (ids, weights, mask) padded by the tokenizer, and compute_condition slices them
 * into chunks of chunk_len, encodes each slice and joins the results along the tokens. The base
 * class forwards runner settings to the shared t5 pointer, which the constructor leaves null when
 * the catalogue holds no T5 names, so each path tests it first.
 */
#include "conditioning/t5_conditioner.h"

#include <cmath>
#include <limits>
#include <utility>

#include "conditioning/prompt_attention.h"
#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"
#include "core/tensor/tensor_ops.h"
#include "tokenizers/t5_unigram_tokenizer.h"

const std::string kT5EncoderPrefix = "text_encoders.t5xxl.transformer";

// One name containing the text anywhere is enough, whatever its prefix; whether the encoder's
// tensors are complete is not checked here.
bool has_t5_encoder(const String2TensorStorage& map) {
    for (const auto& [name, storage] : map) {
        if (name.find("text_encoders.t5xxl") != std::string::npos) return true;
    }
    return false;
}

T5CLIPEmbedder::T5CLIPEmbedder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                               bool use_mask, int32_t mask_pad, bool is_umt5,
                               const std::shared_ptr<DeviceResidencyManager>& manager, const char* model_args,
                               std::shared_ptr<Tokenizer> given_tokenizer)
    : tokenizer(given_tokenizer ? std::move(given_tokenizer) : std::make_shared<T5UniGramTokenizer>(is_umt5)),
      use_mask(use_mask),
      mask_pad(mask_pad) {
    // Model arguments are applied after the initialisers, so they override what the caller passed.
    // The use_mask and mask_pad parameters shadow the members, hence the explicit this.
    for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
        bool ok = true;
        if (key == "chroma_use_t5_mask") {
            ok = parse_strict_bool(value, this->use_mask);
        } else if (key == "chroma_t5_encoder_mask_pad") {
            ok = parse_strict_bool(value, this->encoder_mask_pad);
        } else if (key == "chroma_t5_mask_pad") {
            // Parsed into a temporary so that a malformed number leaves the earlier mask_pad in
            // place.
            int pad = 0;
            ok      = parse_strict_int(value, pad);
            if (ok) this->mask_pad = pad;
        }
        if (!ok) LOG_WARN("ignoring invalid Chroma T5 model arg '%s=%s'", key.c_str(), value.c_str());
    }
    if (has_t5_encoder(tensor_storage_map)) {
        t5 = std::make_shared<T5Runner>(backend, manager, tensor_storage_map, kT5EncoderPrefix, is_umt5);
        return;
    }
    LOG_WARN("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!");
}

std::shared_ptr<T5CLIPEmbedder> T5CLIPEmbedder::make_chroma(ggml_backend_t backend,
                                                            const String2TensorStorage& tensor_storage_map,
                                                            const std::shared_ptr<DeviceResidencyManager>& manager,
                                                            const char* model_args) {
    return std::make_shared<T5CLIPEmbedder>(backend, tensor_storage_map, true, 1, false, manager, model_args);
}

void T5RunnerConditioner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (t5) t5->get_param_tensors(tensors, kT5EncoderPrefix);
}
// Offers the same tensors under the same prefix as get_param_tensors, so the whole encoder is a
// candidate for row splitting.
void T5RunnerConditioner::get_row_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (t5) t5->get_param_tensors(tensors, kT5EncoderPrefix);
}
void T5RunnerConditioner::set_max_graph_vram_bytes(uint64_t bytes) {
    if (t5) t5->max_graph_vram_bytes = bytes;
}
void T5RunnerConditioner::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    if (t5) t5->set_runtime_backends(backends);
}
void T5RunnerConditioner::set_graph_cut_layer_split_enabled(bool enabled) {
    if (t5) t5->set_graph_cut_layer_split_enabled(enabled);
}
void T5RunnerConditioner::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    if (t5) t5->set_graph_cut_layer_split_backend_vram_limits(limits);
}
void T5RunnerConditioner::set_flash_attention_enabled(bool enabled) {
    if (t5) t5->use_flash_attention = enabled;
}
void T5RunnerConditioner::set_scale_overrides(float linear_scale, float attention_scale) {
    if (!t5) return;
    t5->linear_scale_override    = linear_scale;
    t5->attention_scale_override = attention_scale;
}
void T5RunnerConditioner::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    if (t5) t5->weight_adapter = adapter;
}
void T5RunnerConditioner::runner_end() {
    if (t5) t5->runner_end();
}

T5CLIPEmbedder::Tokens T5CLIPEmbedder::tokenize(const std::string& text, size_t min_length, size_t max_length) {
    const WeightedPrompt pieces = parse_prompt_attention(text);
    LOG_DEBUG("parse '%s' to %s", text.c_str(), render_prompt_attention(pieces).c_str());
    // Tested after the debug line, so the parsed prompt is logged even without an encoder.
    if (!t5) return {};
    Tokens out;
    for (const auto& [piece, weight] : pieces) {
        if (is_prompt_break({piece, weight})) continue;  // a chunk mark elsewhere; never a weight
        std::vector<int32_t> ids;
        if (!tokenizer->encode(piece, ids)) return {};
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
        // Each id gets the weight of its piece, which keeps both vectors the same length;
        // compute_condition refuses them otherwise.
        out.weights.insert(out.weights.end(), ids.size(), weight);
    }
    // The count is checked before padding, while it is still the prompt's own number of tokens.
    if (!prompt_tokens_fit(out.ids.size(), "T5 text encoder")) return {};
    tokenizer->pad_tokens(out.ids, &out.weights, &out.mask, min_length, max_length, true);
    // Turns the tokenizer's keep/drop mask into an additive one: 1 becomes 0, which leaves an
    // attention score as it is, and 0 becomes minus infinity, which gives that position no weight
    // after the softmax.
    for (float& m : out.mask) m = m > 0.0f ? 0.0f : -std::numeric_limits<float>::infinity();
    return out;
}

SDCondition T5CLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    // With the default chunk_len, both limits are 512.
    Tokens tokens = tokenize(params.text, chunk_len, chunk_len);
    if (tokens.ids.empty()) return {};
    return compute_condition(n_threads, tokens, params.clip_skip, params.zero_out_masked);
}

SDCondition T5CLIPEmbedder::compute_condition(int n_threads, const Tokens& tokens, int, bool zero_out_masked) {
    if (!t5 || tokens.ids.size() != tokens.weights.size() || tokens.ids.size() != tokens.mask.size()) return {};
    const int64_t t0    = ggml_time_ms();
    // Whole chunks only: 1024 ids make two, while fewer than chunk_len make none and lead to the
    // empty result below.
    const size_t chunks = tokens.ids.size() / chunk_len;

    // The returned mask: the first mask_pad hidden (padding) positions made visible.
    sd::Tensor<float> mask(tokens.mask);
    // The counter runs over the whole mask, not per chunk. With mask_pad 1 and 10 visible tokens
    // out of 512, position 10 becomes 0 and positions 11 to 511 stay hidden. A mask_pad of zero or
    // less stops at the first element and opens nothing.
    int32_t unmasked = 0;
    for (float& m : mask.values()) {
        if (unmasked >= mask_pad) break;
        if (std::isinf(m)) {
            m = 0.0f;
            ++unmasked;
        }
    }
    // Bound by reference, so mask may be moved into the result only after the loop has finished
    // with it.
    const std::vector<float>& encoder_mask = encoder_mask_pad ? mask.values() : tokens.mask;

    sd::Tensor<float> context;
    for (size_t c = 0; c < chunks; ++c) {
        const auto begin = static_cast<std::ptrdiff_t>(c * chunk_len);
        const auto end   = begin + static_cast<std::ptrdiff_t>(chunk_len);
        sd::Tensor<int> ids(std::vector<int>(tokens.ids.begin() + begin, tokens.ids.begin() + end));
        // Taken from the original mask, not the opened one, so zero_out_masked also clears the
        // padding positions that the returned mask shows.
        std::vector<float> chunk_mask(tokens.mask.begin() + begin, tokens.mask.begin() + end);
        sd::Tensor<float> hidden =
            t5->compute(n_threads, ids,
                        use_mask ? sd::Tensor<float>(std::vector<float>(encoder_mask.begin() + begin,
                                                                        encoder_mask.begin() + end))
                                 : sd::Tensor<float>(),
                        false);
        if (hidden.empty()) {
            LOG_ERROR("T5 encoding failed at chunk %zu/%zu", c + 1, chunks);
            // Chunks already encoded are dropped with it; a partial context would not match the
            // length of the mask.
            return {};
        }
        hidden = apply_token_weights(std::move(hidden),
                                     std::vector<float>(tokens.weights.begin() + begin, tokens.weights.begin() + end));
        // Runs after the weights are applied, so hidden rows end as exact zeros. Features are the
        // first dimension: with a width of 4096, token 3 covers floats 12288 to 16383.
        if (zero_out_masked) {
            const int64_t width = hidden.shape()[0];
            float* data         = hidden.data();
            for (size_t t = 0; t < chunk_len; ++t) {
                if (chunk_mask[t] < 0.0f) std::fill(data + t * width, data + (t + 1) * width, 0.0f);
            }
        }
        LOG_DEBUG("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
        // Dimension 1 is the token axis, so two chunks of [4096, 512] become [4096, 1024] in
        // prompt order.
        context = c == 0 ? std::move(hidden) : sd::ops::concat(context, hidden, 1);
    }
    if (context.empty()) return {};

    SDCondition result;
    result.context = std::move(context);
    result.vector  = std::move(mask);
    return result;
}
